// The audio engine model: format negotiation and the two ways Windows' engine
// feeds a WaveRT pin. Waits go through the kernel's clock, so in virtual time
// the engine's thread is the one that moves the device along.
#include "AudioEngine.h"

#include <algorithm>

namespace audioengine {
namespace {

// Used in two ways: as the time-out for event-driven waits, and as the idle limit for polling and
// duplex. A second of clock time with no packet and no position movement ends streaming through
// Stalled().
constexpr ULONG kStallMs = 1000;  // no progress for this long: the endpoint stopped
// Duplex sleeps this long each round and adds it to its idle count, so 1000 rounds without a
// captured packet reach kStallMs.
constexpr ULONG kDuplexStepMs = 1;

// The range the client accepts: 2 channels, 16 to 32 bits, 1 to 384000 Hz, PCM described by
// WAVEFORMATEX. DataIntersection picks the filter's own format from within it.
KSDATARANGE_AUDIO ClientRange() {
    return KSDATARANGE_AUDIO{{sizeof(KSDATARANGE_AUDIO), 0, 0, 0, KSDATAFORMAT_TYPE_AUDIO, KSDATAFORMAT_SUBTYPE_PCM,
                              KSDATAFORMAT_SPECIFIER_WAVEFORMATEX},
                             2, 16, 32, 1, 384000};
}

// The endpoint's streaming pin and whether it captures.
bool StreamingPin(const PCFILTER_DESCRIPTOR& d, ULONG* pin, bool* capture) {
    // The first pin that is a sink (or both) is the streaming pin. A data flow of OUT means the
    // device produces the data, so the stream captures. No such pin gives false.
    for (ULONG i = 0; i < d.PinCount; ++i) {
        const KSPIN_DESCRIPTOR& p = d.Pins[i].KsPinDescriptor;
        if (p.Communication == KSPIN_COMMUNICATION_SINK || p.Communication == KSPIN_COMMUNICATION_BOTH) {
            *pin = i;
            *capture = p.DataFlow == KSPIN_DATAFLOW_OUT;
            return true;
        }
    }
    return false;
}

// Kernel wait times are in 100 ns units, and a negative value means relative. For example, 5 ms
// becomes -50000.
LARGE_INTEGER Relative(ULONG milliseconds) {
    LARGE_INTEGER t;
    t.QuadPart = -static_cast<LONGLONG>(milliseconds) * 10'000;
    return t;
}

}  // namespace

// Every name gets an entry, even when its filter does not open (present stays false). The rate
// stays 0 when the intersection fails.
std::vector<EndpointState> ListEndpoints(ksim::CallerProcess* process) {
    std::vector<EndpointState> out;
    for (const wchar_t* name : kEndpointNames) {
        EndpointState e;
        e.name = name;
        NTSTATUS status;
        auto filter = pcsim::KsFilter::Open(process, name, &status);
        if (filter) {
            e.present = true;
            ULONG pin = 0;
            if (StreamingPin(filter->Description(), &pin, &e.capture)) {
                KSDATARANGE_AUDIO range = ClientRange();
                KSDATAFORMAT_WAVEFORMATEXTENSIBLE f{};
                ULONG size = 0;
                if (NT_SUCCESS(filter->DataIntersection(pin, &range.DataRange, &f, sizeof f, &size)))
                    e.rate = f.WaveFormatExt.Format.nSamplesPerSec;
                // The instance names the pin. In the answer, the second ULONG is the number of
                // pins open now, so any open pin marks the endpoint in use.
                ULONG instance[2] = {pin, 0};
                ULONG counts[2] = {0, 0};
                ULONG countsSize = sizeof counts;
                if (NT_SUCCESS(filter->Property(KSPROPSETID_Pin, KSPROPERTY_PIN_CINSTANCES, KSPROPERTY_TYPE_GET, instance,
                                                sizeof instance, counts, &countsSize)))
                    e.inUse = counts[1] > 0;
            }
        }
        out.push_back(e);
    }
    return out;
}

NTSTATUS Stream::Open(ksim::CallerProcess* process, const std::wstring& endpoint, const StreamOptions& options,
                      std::unique_ptr<Stream>* out) {
    // Plain new because the constructor is private. On any failure below, the half-built stream is
    // destroyed and *out is left untouched.
    std::unique_ptr<Stream> s(new Stream());
    s->process_ = process;
    s->name_ = endpoint;
    s->options_ = options;
    NTSTATUS status;
    s->filter_ = pcsim::KsFilter::Open(process, endpoint, &status);
    if (!s->filter_) return status;
    if (!StreamingPin(s->filter_->Description(), &s->streamingPin_, &s->capture_)) return STATUS_NOT_SUPPORTED;
    // formatChange_ is a notification event and stays signalled until Reopen clears it.
    // notification_ is a synchronization event, so each wait uses up one signal.
    KeInitializeEvent(&s->formatChange_, NotificationEvent, FALSE);
    KeInitializeEvent(&s->notification_, SynchronizationEvent, FALSE);
    s->filter_->EnableEvent(KSEVENTSETID_PinCapsChange, KSEVENT_PINCAPS_FORMATCHANGE, s->streamingPin_,
                            &s->formatChange_, &s->formatChangeHandle_);
    // The order matters: CreatePin needs the format_ that Negotiate sets, and Prepare needs pin_
    // and frameBytes_.
    status = s->Negotiate();
    if (NT_SUCCESS(status)) status = s->CreatePin();
    if (NT_SUCCESS(status)) status = s->Prepare();
    if (!NT_SUCCESS(status)) return status;
    *out = std::move(s);
    return STATUS_SUCCESS;
}

Stream::~Stream() {
    // The pin closes first, and the event is disabled while its filter still exists.
    pin_.reset();
    if (filter_ && formatChangeHandle_) filter_->DisableEvent(formatChangeHandle_);
    filter_.reset();
}

// What the engine does with a new endpoint: the driver's own format at its
// rate, confirmed by proposing it (or its 16-bit form) before the pin opens.
NTSTATUS Stream::Negotiate() {
    KSDATARANGE_AUDIO range = ClientRange();
    KSDATAFORMAT_WAVEFORMATEXTENSIBLE f{};
    ULONG size = 0;
    NTSTATUS status = filter_->DataIntersection(streamingPin_, &range.DataRange, &f, sizeof f, &size);
    if (!NT_SUCCESS(status)) return status;
    // The answer must fill the whole extensible record. A short or non-extensible answer gives
    // STATUS_NO_MATCH.
    if (size < sizeof f || f.WaveFormatExt.Format.wFormatTag != WAVE_FORMAT_EXTENSIBLE) return STATUS_NO_MATCH;
    // Rewrites the driver's format for 16-bit. For example, 2 channels at 48000 Hz gives
    // nBlockAlign 4 and nAvgBytesPerSec 192000.
    if (options_.bits == 16) {
        WAVEFORMATEX& w = f.WaveFormatExt.Format;
        w.wBitsPerSample = 16;
        w.nBlockAlign = static_cast<USHORT>(w.nChannels * 2);
        w.nAvgBytesPerSec = w.nSamplesPerSec * w.nBlockAlign;
        f.WaveFormatExt.Samples.wValidBitsPerSample = 16;
        f.DataFormat.SampleSize = w.nBlockAlign;
    }
    f.DataFormat.Flags = 0;
    ULONG instance[2] = {streamingPin_, 0};
    ULONG valueSize = sizeof f;
    // If the pin refuses the proposed format, negotiation stops and format_ keeps its previous
    // value.
    status = filter_->Property(KSPROPSETID_Pin, KSPROPERTY_PIN_PROPOSEDATAFORMAT, KSPROPERTY_TYPE_SET, instance,
                               sizeof instance, &f, &valueSize);
    if (!NT_SUCCESS(status)) return status;
    format_ = f;
    // One frame in bytes: 8 for stereo 32-bit, 4 for stereo 16-bit. Every byte count below is kept
    // in whole frames.
    frameBytes_ = f.WaveFormatExt.Format.nBlockAlign;
    return STATUS_SUCCESS;
}

NTSTATUS Stream::CreatePin() { return filter_->CreatePin(streamingPin_, &format_.DataFormat, &pin_); }

NTSTATUS Stream::Prepare() {
    const ULONG rate = Rate();
    NTSTATUS status;
    if (options_.polling) {
        // The size is worked out as rate * ms / 1000 frames, then converted to bytes. For example,
        // 48000 Hz over 100 ms with 8-byte frames gives 4800 frames, or 38400 bytes. bufferBytes_
        // receives what the pin actually allocated.
        status = pin_->AllocateBuffer(rate * options_.pollingBufferMs / 1000 * frameBytes_, &bufferBytes_, &buffer_);
    } else {
        // At 44100 Hz and 10 ms, a packet is 441 frames; with 8-byte frames that is 3528 bytes,
        // and two packets are 7056 bytes.
        packetBytes_ = rate * options_.packetMs / 1000 * frameBytes_;
        status = pin_->AllocateBufferWithNotification(packetBytes_ * options_.packets, options_.packets, &bufferBytes_,
                                                      &buffer_);
        if (NT_SUCCESS(status)) status = pin_->RegisterNotificationEvent(&notification_);
    }
    if (!NT_SUCCESS(status)) return status;
    // The stream is left paused and not running, so the first Play, Record or StartPackets
    // prefills and resets its counters before RUN.
    running_ = false;
    return pin_->SetState(KSSTATE_PAUSE);
}

NTSTATUS Stream::Wait(ULONG milliseconds) {
    LARGE_INTEGER t = Relative(milliseconds);
    // Polling only sleeps. Event-driven waiting returns STATUS_TIMEOUT when no notification comes
    // in time, and callers treat that as a stall.
    if (options_.polling) return KeDelayExecutionThread(KernelMode, FALSE, &t);
    return KeWaitForSingleObject(&notification_, Executive, KernelMode, FALSE, &t);
}

namespace {
// count is in frames and each frame is two samples. In 16-bit form only the upper half of each
// container is kept: 0x12345600 becomes 0x1234.
void WriteFrames(UCHAR* at, const int32_t* frames, size_t count, USHORT bits) {
    if (bits == 32) {
        std::memcpy(at, frames, count * 2 * sizeof(int32_t));
        return;
    }
    for (size_t i = 0; i < count * 2; ++i) {
        const auto s = static_cast<int16_t>(static_cast<uint32_t>(frames[i]) >> 16);
        std::memcpy(at + 2 * i, &s, 2);
    }
}
void ReadFrames(const UCHAR* at, int32_t* frames, size_t count, USHORT bits) {
    if (bits == 32) {
        std::memcpy(frames, at, count * 2 * sizeof(int32_t));
        return;
    }
    for (size_t i = 0; i < count * 2; ++i) {
        int16_t s;
        std::memcpy(&s, at + 2 * i, 2);
        // The reverse of WriteFrames: 0x1234 becomes 0x12340000, and 0xFFFF becomes 0xFFFF0000, so
        // the sign survives.
        frames[i] = static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint16_t>(s)) << 16);
    }
}
}  // namespace

// Event-driven playback: packet 0 written while paused, RUN, then packet 1.
NTSTATUS Stream::StartPackets(const Producer& producer) {
    // Returns at once if already running. Otherwise packet 0 is written and announced before RUN,
    // and ServePackets then fills ahead.
    if (running_) return STATUS_SUCCESS;
    FillPacket(producer, 0);
    NTSTATUS status = pin_->SetWritePacket(0, 0, 0);
    if (NT_SUCCESS(status)) status = pin_->SetState(KSSTATE_RUN);
    if (!NT_SUCCESS(status)) return status;
    nextPacket_ = 1;
    running_ = true;
    ULONG count;
    return ServePackets(producer, &count);
}

void Stream::FillPacket(const Producer& producer, ULONG packet) {
    const size_t n = packetBytes_ / frameBytes_;
    std::vector<int32_t> scratch(n * 2, 0);
    producer(scratch.data(), n);
    // The slot is packet % packets. With 2 packets, packet 5 goes to slot 1, at offset
    // packetBytes_.
    WriteFrames(buffer_ + (packet % options_.packets) * packetBytes_, scratch.data(), n,
                format_.WaveFormatExt.Format.wBitsPerSample);
}

// One packet ahead of the endpoint, into the slot it has just emptied.
NTSTATUS Stream::ServePackets(const Producer& producer, ULONG* count) {
    // count is the number of packets the endpoint has finished. Packets are written through count
    // + 1: with count 3, packet 4 is written into the slot packet 2 held.
    NTSTATUS status = pin_->GetPacketCount(count);
    if (!NT_SUCCESS(status)) return status;
    while (nextPacket_ <= *count + 1) {
        FillPacket(producer, nextPacket_);
        status = pin_->SetWritePacket(nextPacket_, 0, 0);
        if (status == STATUS_DATA_LATE_ERROR) {
            // The endpoint moved on meanwhile (an engine thread late in real
            // time): what it expects now is written next, as the engine
            // skips a glitched packet.
            status = pin_->GetPacketCount(count);
            if (!NT_SUCCESS(status)) return status;
            // Resynchronizes to the packet the endpoint expects next; the loop then writes that
            // packet.
            nextPacket_ = *count + 1;
            continue;
        }
        if (!NT_SUCCESS(status)) return status;
        ++nextPacket_;
    }
    return STATUS_SUCCESS;
}

// Event-driven capture: every packet the endpoint has finished and we have not
// read, oldest first. One wake-up can stand for several packets: the engine
// reads on while the endpoint says there is more.
NTSTATUS Stream::TakePacket(const Consumer& consumer, bool* took) {
    *took = false;
    // The scratch buffer is sized once for a whole packet. Every packet read advances cursor_ by
    // packetBytes_, so a recording ends on a whole packet.
    const size_t n = packetBytes_ / frameBytes_;
    std::vector<int32_t> scratch(n * 2, 0);
    for (BOOL more = TRUE; more;) {
        ULONG packet;
        DWORD flags;
        ULONG64 qpc;
        const NTSTATUS status = pin_->GetReadPacket(&packet, &flags, &qpc, &more);
        // No finished packet is waiting: that is success, and took stays false.
        if (status == STATUS_DEVICE_NOT_READY) return STATUS_SUCCESS;
        if (!NT_SUCCESS(status)) return status;
        ReadFrames(buffer_ + (packet % options_.packets) * packetBytes_, scratch.data(), n,
                   format_.WaveFormatExt.Format.wBitsPerSample);
        consumer(scratch.data(), n);
        cursor_ += packetBytes_;
        *took = true;
    }
    return STATUS_SUCCESS;
}

NTSTATUS Duplex(Stream& speaker, const Producer& producer, Stream& mic, const Consumer& consumer, size_t frames) {
    // Both streams must be event-driven, and the first must play while the second captures.
    if (speaker.options_.polling || mic.options_.polling || speaker.capture_ || !mic.capture_)
        return STATUS_INVALID_PARAMETER;
    NTSTATUS status = speaker.StartPackets(producer);
    if (NT_SUCCESS(status) && !mic.running_) {
        status = mic.pin_->SetState(KSSTATE_RUN);
        // cursor_ is reset only when the microphone starts here. target counts from wherever
        // cursor_ stands.
        mic.cursor_ = 0;
        mic.running_ = true;
    }
    if (!NT_SUCCESS(status)) return status;
    const ULONGLONG target = mic.cursor_ + static_cast<ULONGLONG>(frames) * mic.frameBytes_;
    ULONG idle = 0;
    while (mic.cursor_ < target) {
        LARGE_INTEGER step = Relative(kDuplexStepMs);
        KeDelayExecutionThread(KernelMode, FALSE, &step);
        ULONG count;
        status = speaker.ServePackets(producer, &count);
        bool took = false;
        if (NT_SUCCESS(status)) status = mic.TakePacket(consumer, &took);
        if (!NT_SUCCESS(status)) return status;
        // Only microphone progress resets idle. The speaker being served does not count.
        idle = took ? 0 : idle + kDuplexStepMs;
        if (idle >= kStallMs) return mic.Stalled();
    }
    return STATUS_SUCCESS;
}

NTSTATUS Stream::Play(const Producer& producer, size_t frames) {
    if (capture_) return STATUS_INVALID_DEVICE_REQUEST;
    const USHORT bits = format_.WaveFormatExt.Format.wBitsPerSample;
    std::vector<int32_t> scratch;
    // Fills `bytes` of the buffer from byte offset `at` (within one stretch).
    auto fill = [&](ULONG at, ULONG bytes) {
        const size_t n = bytes / frameBytes_;
        scratch.assign(n * 2, 0);
        producer(scratch.data(), n);
        WriteFrames(buffer_ + at, scratch.data(), n, bits);
    };
    NTSTATUS status;
    if (!options_.polling) {
        const ULONG packetFrames = packetBytes_ / frameBytes_;
        status = StartPackets(producer);
        if (!NT_SUCCESS(status)) return status;
        ULONG startCount = 0;
        pin_->GetPacketCount(&startCount);
        // Rounded up to whole packets: 1000 frames with 480-frame packets needs 3 packets.
        const ULONG wanted = static_cast<ULONG>((frames + packetFrames - 1) / packetFrames);
        // Unsigned subtraction measures how far the endpoint's packet count has advanced since the
        // start.
        for (ULONG count = startCount; count - startCount < wanted;) {
            status = Wait(kStallMs);
            if (status == STATUS_TIMEOUT) return Stalled();
            status = ServePackets(producer, &count);
            if (!NT_SUCCESS(status)) return status;
        }
        return STATUS_SUCCESS;
    }
    if (!running_) {
        // On the first polling run the whole buffer is prefilled, so cursor_ starts one buffer
        // ahead of the endpoint.
        fill(0, bufferBytes_);
        cursor_ = bufferBytes_;
        moved_ = 0;
        lastOffset_ = 0;
        status = pin_->SetState(KSSTATE_RUN);
        if (!NT_SUCCESS(status)) return status;
        running_ = true;
    }
    // The target counts from moved_, so each call plays frames more than the endpoint has already
    // taken.
    const ULONGLONG target = moved_ + static_cast<ULONGLONG>(frames) * frameBytes_;
    ULONG idle = 0;
    while (moved_ < target) {
        Wait(options_.pollIntervalMs);
        status = PollPosition(&idle);
        if (status != STATUS_SUCCESS) return status;
        // Everything the endpoint has taken is written again, ahead of it.
        while (cursor_ < moved_ + bufferBytes_) {
            const ULONG at = static_cast<ULONG>(cursor_ % bufferBytes_);
            const ULONG bytes = static_cast<ULONG>(std::min<ULONGLONG>(bufferBytes_ - at, moved_ + bufferBytes_ - cursor_));
            const ULONG whole = bytes / frameBytes_ * frameBytes_;
            // Only whole frames are written; a partial frame waits for the next poll.
            if (whole == 0) break;
            fill(at, whole);
            cursor_ += whole;
        }
    }
    return STATUS_SUCCESS;
}

NTSTATUS Stream::Record(const Consumer& consumer, size_t frames) {
    if (!capture_) return STATUS_INVALID_DEVICE_REQUEST;
    const USHORT bits = format_.WaveFormatExt.Format.wBitsPerSample;
    std::vector<int32_t> scratch;
    auto take = [&](ULONG at, ULONG bytes) {
        const size_t n = bytes / frameBytes_;
        scratch.assign(n * 2, 0);
        ReadFrames(buffer_ + at, scratch.data(), n, bits);
        consumer(scratch.data(), n);
    };
    NTSTATUS status;
    if (!running_) {
        status = pin_->SetState(KSSTATE_RUN);
        if (!NT_SUCCESS(status)) return status;
        // Capture starts with nothing read and nothing moved, at offset 0.
        cursor_ = moved_ = 0;
        lastOffset_ = 0;
        running_ = true;
    }
    const ULONGLONG target = cursor_ + static_cast<ULONGLONG>(frames) * frameBytes_;
    ULONG idle = 0;
    while (cursor_ < target) {
        // Polling sleeps one poll interval per round. Event-driven waiting allows up to kStallMs
        // for a notification.
        status = Wait(options_.polling ? options_.pollIntervalMs : kStallMs);
        if (!options_.polling) {
            if (status == STATUS_TIMEOUT) return Stalled();
            bool took;
            status = TakePacket(consumer, &took);
            if (!NT_SUCCESS(status)) return status;
            continue;
        }
        status = PollPosition(&idle);
        if (status != STATUS_SUCCESS) return status;
        // Reads everything the endpoint wrote since the last read, splitting at the buffer's end,
        // so cursor_ never passes moved_.
        while (cursor_ < moved_) {
            const ULONG at = static_cast<ULONG>(cursor_ % bufferBytes_);
            const ULONG bytes = static_cast<ULONG>(std::min<ULONGLONG>(bufferBytes_ - at, moved_ - cursor_));
            take(at, bytes);
            cursor_ += bytes;
        }
    }
    return STATUS_SUCCESS;
}

// Polling: one look at the endpoint's position (where playback reads, where
// capture writes); what moved since the last look counts into moved_.
// STATUS_SUCCESS, or why the stream cannot go on.
NTSTATUS Stream::PollPosition(ULONG* idleMs) {
    KSAUDIO_POSITION position;
    const NTSTATUS status = pin_->GetPosition(&position);
    if (!NT_SUCCESS(status)) return status;
    // Playback follows where the endpoint reads, and capture follows where it writes.
    const ULONG offset = static_cast<ULONG>(capture_ ? position.WriteOffset : position.PlayOffset);
    // The movement wraps modulo the buffer. With a 38400-byte buffer, last offset 38000 and new
    // offset 400, delta is 800. The poll interval must therefore stay well under the buffer's
    // length.
    const ULONG delta = (offset + bufferBytes_ - lastOffset_) % bufferBytes_;
    lastOffset_ = offset;
    moved_ += delta;
    *idleMs = delta ? 0 : *idleMs + options_.pollIntervalMs;
    return *idleMs >= kStallMs ? Stalled() : STATUS_SUCCESS;
}

// Nothing moved for a second: the endpoint's own answer if it has one (a
// device gone), else a time-out.
NTSTATUS Stream::Stalled() {
    KSAUDIO_POSITION position;
    const NTSTATUS status = pin_->GetPosition(&position);
    // If the pin still answers, the result is a plain time-out; otherwise it is the pin's own
    // error.
    return NT_SUCCESS(status) ? STATUS_IO_TIMEOUT : status;
}

NTSTATUS Stream::Stop() {
    // Clearing running_ makes the next Play, Record or StartPackets prefill and reset its counters
    // again. The pin stays open and paused.
    running_ = false;
    if (!pin_) return STATUS_SUCCESS;
    return pin_->SetState(KSSTATE_PAUSE);
}

// const_cast because KeReadStateEvent takes a non-const event. The state only reads as signalled,
// and nothing is consumed.
bool Stream::FormatChanged() const { return KeReadStateEvent(const_cast<PKEVENT>(&formatChange_)) != 0; }

ULONG Stream::FormatChangeSignals() const {
    // Reads 0 when the format-change event was never enabled.
    return formatChangeHandle_ ? filter_->EventSignals(formatChangeHandle_) : 0;
}

NTSTATUS Stream::Reopen() {
    pin_.reset();
    running_ = false;
    // The event is cleared before negotiating again, so a change that arrives after this point
    // stays visible through FormatChanged.
    KeClearEvent(&formatChange_);
    NTSTATUS status = Negotiate();
    if (NT_SUCCESS(status)) status = CreatePin();
    // Prepare allocates a new buffer for the new pin and leaves the stream paused and not running.
    if (NT_SUCCESS(status)) status = Prepare();
    return status;
}

}  // namespace audioengine
