// The WaveRT stream. Its position is not a model of a DMA engine: it moves
// exactly by the chunks moved between the cyclic buffer and the FIFO, on each
// period callback from KoralinDRV and each position or packet question, and
// only while the FIFO has room (playback) or data (capture) for a whole chunk.
// One spin lock per stream; KoralinDRV is never called while it is held.
#include "RtStream.h"

#include "Movers.h"
#include "WaveMiniport.h"

namespace wavert {
namespace {

constexpr ULONG kFifoFrames = 32768;
constexpr ULONGLONG kHundredNanosecondsPerSecond = 10'000'000;
constexpr ULONG kMsPerSecond = 1000;
constexpr ULONG kPollingPeriodsPerSecond = 100;  // a polling chunk is 10 ms
constexpr ULONG kBurstPeriodsPerSecond = 1000;   // a polling burst is 1 ms
constexpr ULONG kPollingCeilingChunks = 3;
constexpr ULONG kEventBurstDivisor = 10;
constexpr ULONG kLowWaterCap = 2048;
constexpr ULONG kLowWaterSmallFactor = 5;
constexpr ULONG kLowWaterSmallLimit = 1024;
constexpr ULONG kLowWaterLargeFactor = 2;

// {9D2B6E07-3F1A-4C5E-8B90-71A4C2D3E5F6}: private, what Inspect answers to.
constexpr IID IID_RtStream = {0x9D2B6E07, 0x3F1A, 0x4C5E, {0x8B, 0x90, 0x71, 0xA4, 0xC2, 0xD3, 0xE5, 0xF6}};

ULONG Half(ULONG frames) { return frames / 2 + frames % 2; }

}  // namespace

ULONG LowWaterFrames(ULONG b) {
    if (b >= kLowWaterCap) return kLowWaterCap;
    return kLowWaterSmallFactor * b <= kLowWaterSmallLimit ? b * kLowWaterSmallFactor : b * kLowWaterLargeFactor;
}

Pacing PollingPacing(ULONG rate, ULONG a) {
    Pacing p;
    p.chunkFrames = rate / kPollingPeriodsPerSecond;
    p.chunkBytes = a * p.chunkFrames;
    p.captureChunkFrames = Half(p.chunkFrames);
    p.captureChunkBytes = a * p.captureChunkFrames;
    p.burstBytes = a * (rate / kBurstPeriodsPerSecond);
    // Counted as frames where it is compared, though it is computed in bytes.
    p.ceiling = kPollingCeilingChunks * a * (rate / kPollingPeriodsPerSecond);
    return p;
}

Pacing EventPacingAtAllocation(ULONG rate, ULONG a) {
    Pacing p = PollingPacing(rate, a);  // the same chunks, until the events set their period
    p.burstBytes = 0;
    p.ceiling = p.chunkFrames / 4;
    return p;
}

Pacing EventPacingAtRegistration(ULONG bufferBytes, ULONG notificationCount, ULONG a) {
    const ULONG period = bufferBytes / notificationCount / a;
    Pacing p;
    p.chunkFrames = p.captureChunkFrames = period;
    p.chunkBytes = p.captureChunkBytes = a * period;
    p.burstBytes = a * (period / kEventBurstDivisor);
    p.ceiling = 0;
    return p;
}

RtStream::RtStream() : CUnknown(nullptr) {
    InitializeListHead(&events_);
    KeInitializeSpinLock(&lock_);
}

RtStream::~RtStream() {
    if (countedByMiniport_) miniport_->Uncount(pin_, this);
    // A stream that goes with its events still registered takes its period
    // slot back first: KoralinDRV must not call into freed memory.
    if (periodSlotSet_) {
        DeviceMessage m{};
        m.slot0 = capture_;
        m.slot8 = endpointIndex_;
        Send(link_, MsgSetPeriodCallback, &m);
    }
    while (!IsListEmpty(&events_)) ExFreePoolWithTag(CONTAINING_RECORD(RemoveHeadList(&events_), EventNode, links), kTagWave);
    FreeFifo();
    FreePages();
    if (miniport_) miniport_->Release();
    if (portStream_) portStream_->Release();
    if (format_) ExFreePoolWithTag(format_, kTagWave);
}

STDMETHODIMP RtStream::NonDelegatingQueryInterface(REFIID iid, void** object) {
    if (!object) return STATUS_INVALID_PARAMETER;
    *object = nullptr;
    if (IsEqualIID(iid, IID_IUnknown)) *object = NonDelegating();
    else if (IsEqualIID(iid, IID_IMiniportWaveRTStream) || IsEqualIID(iid, IID_IMiniportWaveRTStreamNotification))
        *object = static_cast<IMiniportWaveRTStreamNotification*>(this);
    else if (capture_ && IsEqualIID(iid, IID_IMiniportWaveRTInputStream))
        *object = static_cast<IMiniportWaveRTInputStream*>(this);
    else if (IsEqualIID(iid, IID_IMiniportWaveRTOutputStream))
        *object = static_cast<IMiniportWaveRTOutputStream*>(this);
    else if (IsEqualIID(iid, IID_IDrmAudioStream))
        *object = static_cast<IDrmAudioStream*>(this);
    else if (IsEqualIID(iid, IID_RtStream))
        *object = this;
    else
        return STATUS_INVALID_PARAMETER;
    NonDelegatingAddRef();
    return STATUS_SUCCESS;
}

DirectCallInterface* RtStream::ExtensionLink() const { return LinkOf(miniport_->adapter()->GetDeviceObject()); }

NTSTATUS RtStream::Init(WaveMiniport* miniport, PPORTWAVERTSTREAM portStream, ULONG pin, ULONG endpointIndex,
                        bool capture, const KSDATAFORMAT* format, const GUID&) {
    const WAVEFORMATEX* w = WaveFormatOf(format);
    if (!w) return STATUS_UNSUCCESSFUL;
    if (!miniport) return STATUS_INVALID_PARAMETER;
    miniport_ = miniport;
    miniport_->AddRef();
    portStream_ = portStream;
    if (portStream_) portStream_->AddRef();
    capture_ = capture;
    endpointIndex_ = endpointIndex;
    pin_ = pin;
    avgBytesPerSec_ = w->nAvgBytesPerSec;
    channels_ = w->nChannels;
    frameBytes_ = channels_ * (w->wBitsPerSample / 8);
    rate_ = w->nSamplesPerSec;
    const ULONG formatBytes = sizeof(WAVEFORMATEX) + w->cbSize;
    format_ = static_cast<WAVEFORMATEX*>(ExAllocatePoolWithTag(NonPagedPool, formatBytes, kTagWave));
    if (!format_) return STATUS_INSUFFICIENT_RESOURCES;
    std::memcpy(format_, w, formatBytes);
    pacing_ = PollingPacing(rate_, frameBytes_);
    burstApplied_ = 0;
    link_ = LinkFrom(ExtensionLink());
    deviceBlockFrames_ = QueryBlockSize(link_);
    lowWaterFrames_ = LowWaterFrames(deviceBlockFrames_);
    if (NT_SUCCESS(miniport_->Count(pin_, this))) countedByMiniport_ = true;
    return STATUS_SUCCESS;
}

// ---------------------------------------------------------------- the advance step
bool RtStream::Advance() {
    if (!bufferBytes_ || !fifoData_) return false;
    const ULONG o = static_cast<ULONG>(linearBytes_ % bufferBytes_);
    ULONG n;
    if (capture_) {
        if (!CaptureChunkWaiting()) return false;
        // Event-driven, a packet goes into the cyclic buffer only where it
        // overwrites none the reader has not taken: our periods can bring
        // several packets at once, and the rest wait in the FIFO until the
        // reader asks for the next.
        if (EventDriven() && UnreadPackets() + (readerHolds_ ? 1 : 0) >= notificationCount_) return false;
        n = pacing_.captureChunkBytes;
        // Counted here, whoever moves it (the period routine, a position or
        // packet-count query, the reader), so packet numbers stay where the data is.
        if (EventDriven()) ++packetCounter_;
    } else {
        if (fifo_.Free() < pacing_.chunkFrames) return false;
        const ULONG queued = fifo_.Fill();
        if (EventDriven()) {
            pacing_.burstBytes = 0;
            if (queued > 2 * deviceBlockFrames_) return false;
        } else if (queued > pacing_.ceiling) {
            return false;
        }
        burstApplied_ = queued < lowWaterFrames_ ? pacing_.burstBytes : 0;
        n = pacing_.chunkBytes + burstApplied_;
    }
    transferredBytes_ += n;
    const bool wide = format_->wBitsPerSample >= 32;
    if (capture_ && wide) FrameCopyCapture(fifo_, bufferAddress_, bufferBytes_, o, n, frameBytes_);
    else if (capture_) Capture16(fifo_, bufferAddress_, bufferBytes_, o, n, frameBytes_, channels_);
    else if (wide) FrameCopyRender(fifo_, bufferAddress_, bufferBytes_, o, n, frameBytes_);
    else Render16(fifo_, bufferAddress_, bufferBytes_, o, n, frameBytes_, channels_);
    // The offset on the device's side leads by the move; the other takes its place.
    ULONGLONG& lead = capture_ ? writeOffset_ : playOffset_;
    ULONGLONG& trail = capture_ ? playOffset_ : writeOffset_;
    trail = lead;
    lead = (lead + n) % bufferBytes_;
    linearBytes_ += n;
    return true;
}

void RtStream::PeriodRoutine(void*, void* context, uint32_t) {
    auto* s = static_cast<RtStream*>(context);
    if (!s) return;
    KIRQL irql;
    KeAcquireSpinLock(&s->lock_, &irql);
    KeQueryPerformanceCounter(nullptr);
    bool wake = false;
    if (s->state_ == KSSTATE_RUN && s->Advance() && s->state_ == KSSTATE_RUN) {
        if (!s->capture_) ++s->packetCounter_;  // capture counts its packets as they move
        if (InterlockedExchange(&s->writePacketSeen_, 0) == 0)
            s->miniport_->adapter()->WriteDiagnosticEvent(eMINIPORT_GLITCH_REPORT, s->linearBytes_,
                                                          s->lastWritePosition_, 1, 0);
        wake = true;
    } else if (s->capture_ && s->state_ == KSSTATE_RUN &&
               (s->UnreadPackets() > 0 || s->CaptureChunkWaiting())) {
        // No room: the reader still holds packets. It is woken all the same,
        // or a reader that takes one packet per wake-up (or a buffer of one
        // packet) would never come back to make room.
        wake = true;
    }
    if (wake)
        for (PLIST_ENTRY l = s->events_.Flink; l != &s->events_; l = l->Flink)
            KeSetEvent(CONTAINING_RECORD(l, EventNode, links)->event, IO_NO_INCREMENT, FALSE);
    KeReleaseSpinLock(&s->lock_, irql);
}

// ---------------------------------------------------------------- state
void RtStream::SendChannels(DeviceMessageCode code, const Link& link) {
    if (!link.Present()) return;
    DeviceMessage m{};
    m.slot0 = capture_;
    m.slot4 = endpointIndex_;
    m.slot8 = pin_;
    m.slot12 = channels_;
    Send(link, code, &m);
}

void RtStream::PositionUpdate(KSAUDIO_POSITION* position) {
    deviceBlockFrames_ = QueryBlockSize(link_);
    lowWaterFrames_ = LowWaterFrames(deviceBlockFrames_);
    KIRQL irql;
    KeAcquireSpinLock(&lock_, &irql);
    if (state_ == KSSTATE_RUN) Advance();
    position->PlayOffset = playOffset_;
    position->WriteOffset = writeOffset_;
    KeReleaseSpinLock(&lock_, irql);
}

STDMETHODIMP_(NTSTATUS) RtStream::SetState(KSSTATE state) {
    switch (state) {
    case KSSTATE_STOP: {
        KIRQL irql;
        KeAcquireSpinLock(&lock_, &irql);
        packetCounter_ = 0;
        lastPacketRead_ = lastPacketWritten_ = 0xFFFFFFFF;
        readerHolds_ = false;
        playOffset_ = writeOffset_ = linearBytes_ = transferredBytes_ = 0;
        lastWritePosition_ = 0;
        KeReleaseSpinLock(&lock_, irql);
        SendChannels(MsgStopChannels, LinkFrom(ExtensionLink()));
        break;
    }
    case KSSTATE_ACQUIRE:
        break;
    case KSSTATE_PAUSE: {
        if (state_ == KSSTATE_RUN) SendChannels(MsgStopChannels, LinkFrom(ExtensionLink()));
        // Under the lock: the state still reads RUN here, so a period
        // routine on another processor may be moving a chunk into the FIFO.
        KIRQL irql;
        KeAcquireSpinLock(&lock_, &irql);
        fifo_.Reset();
        KeReleaseSpinLock(&lock_, irql);
        KSAUDIO_POSITION ignored;
        PositionUpdate(&ignored);  // coming from RUN this may move one more chunk
        break;
    }
    case KSSTATE_RUN: {
        deviceBlockFrames_ = QueryBlockSize(link_);
        SendChannels(MsgStartChannels, miniport_->link());
        LARGE_INTEGER frequency;
        const LARGE_INTEGER counter = KeQueryPerformanceCounter(&frequency);
        // counter × 10^7 / frequency in two halves, so that the product cannot overflow.
        const ULONGLONG f = static_cast<ULONGLONG>(frequency.QuadPart);
        const ULONGLONG c = static_cast<ULONGLONG>(counter.QuadPart);
        const ULONGLONG high = (c >> 32) * kHundredNanosecondsPerSecond;
        const ULONGLONG low = (c & 0xFFFFFFFFull) * kHundredNanosecondsPerSecond;
        const ULONGLONG wholeHigh = high / f, restHigh = high % f;
        runStartTime_ = (wholeHigh << 32) + (((restHigh << 32) + low) / f);
        if (EventDriven()) QueryBlockSize(link_);
        break;
    }
    }
    state_ = state;
    return STATUS_SUCCESS;
}

STDMETHODIMP_(NTSTATUS) RtStream::SetFormat(PKSDATAFORMAT) { return STATUS_NOT_SUPPORTED; }

STDMETHODIMP_(NTSTATUS) RtStream::GetPosition(KSAUDIO_POSITION* position) {
    PositionUpdate(position);
    return STATUS_SUCCESS;
}

STDMETHODIMP_(void) RtStream::GetHWLatency(KSRTAUDIO_HWLATENCY* latency) {
    QueryBlockSize(link_);
    *latency = KSRTAUDIO_HWLATENCY{0, 0, 0};
}

STDMETHODIMP_(NTSTATUS) RtStream::GetPositionRegister(KSRTAUDIO_HWREGISTER*) { return STATUS_NOT_SUPPORTED; }
STDMETHODIMP_(NTSTATUS) RtStream::GetClockRegister(KSRTAUDIO_HWREGISTER*) { return STATUS_NOT_IMPLEMENTED; }

// ---------------------------------------------------------------- buffers
NTSTATUS RtStream::PrepareFifoAndPacing() {
    FreeFifo();  // a second allocation without a release lets the first FIFO go
    const SIZE_T bytes = static_cast<SIZE_T>(channels_) * 4 * kFifoFrames;
    auto* data = static_cast<std::byte*>(ExAllocatePoolWithTag(NonPagedPool, bytes, kTagStreamData));
    if (!data) return STATUS_INSUFFICIENT_RESOURCES;
    fifo_.Init(channels_ * 4, kFifoFrames, data, true);
    fifo_.channels = channels_;
    fifo_.bytesPerSample = format_->wBitsPerSample / 8;
    fifoData_ = data;
    DeviceMessage m{};
    m.slot0 = capture_;
    m.slot4 = endpointIndex_;
    m.slot8 = pin_;
    m.slot12 = channels_;
    m.slot16 = reinterpret_cast<uint64_t>(&fifo_);
    m.slot24 = channels_;
    Send(link_, MsgAttachFifo, &m);
    KIRQL irql;
    KeAcquireSpinLock(&lock_, &irql);
    if (EventDriven()) {
        pacing_ = EventPacingAtAllocation(rate_, frameBytes_);
    } else {
        pacing_ = PollingPacing(rate_, frameBytes_);
        lowWaterFrames_ = LowWaterFrames(deviceBlockFrames_);
    }
    KeReleaseSpinLock(&lock_, irql);
    return STATUS_SUCCESS;
}

// KoralinDRV lets go of the FIFO before its storage goes.
void RtStream::FreeFifo() {
    if (!fifoData_) return;
    DeviceMessage m{};
    m.slot0 = capture_;
    m.slot4 = endpointIndex_;
    m.slot8 = pin_;
    m.slot12 = channels_;
    Send(link_, MsgAttachFifo, &m);
    KIRQL irql;
    KeAcquireSpinLock(&lock_, &irql);
    std::byte* data = fifoData_;
    fifoData_ = nullptr;
    fifo_.Init(0, 0, nullptr, false);
    KeReleaseSpinLock(&lock_, irql);
    ExFreePoolWithTag(data, kTagStreamData);
}

NTSTATUS RtStream::AllocatePages(ULONG bytes, PMDL* mdl) {
    PHYSICAL_ADDRESS high;
    high.QuadPart = 0xFFFFFFFF;
    PMDL m = portStream_ ? portStream_->AllocatePagesForMdl(high, bytes) : nullptr;
    if (!m) return STATUS_UNSUCCESSFUL;
    auto* address = static_cast<UCHAR*>(portStream_->MapAllocatedPages(m, MmCached));
    if (!address) {
        portStream_->FreePagesFromMdl(m);
        return STATUS_UNSUCCESSFUL;
    }
    KIRQL irql;
    KeAcquireSpinLock(&lock_, &irql);
    bufferMdl_ = m;
    bufferAddress_ = address;
    KeReleaseSpinLock(&lock_, irql);
    *mdl = m;
    return STATUS_SUCCESS;
}

void RtStream::FreePages() {
    if (!bufferMdl_) return;
    KIRQL irql;
    KeAcquireSpinLock(&lock_, &irql);
    PMDL mdl = bufferMdl_;
    UCHAR* address = bufferAddress_;
    bufferMdl_ = nullptr;
    bufferAddress_ = nullptr;
    bufferBytes_ = 0;
    KeReleaseSpinLock(&lock_, irql);
    if (address) portStream_->UnmapAllocatedPages(address, mdl);
    portStream_->FreePagesFromMdl(mdl);
}

STDMETHODIMP_(NTSTATUS) RtStream::AllocateAudioBuffer(ULONG requested, PMDL* mdl, ULONG* actualSize, ULONG* offset,
                                                      MEMORY_CACHING_TYPE* cacheType) {
    deviceBlockFrames_ = QueryBlockSize(link_);
    const ULONG blockAlign = format_->nBlockAlign;
    if (requested == 0 || blockAlign == 0 || requested < blockAlign) return STATUS_UNSUCCESSFUL;
    notificationCount_ = 0;
    notificationIntervalMs_ = 0;
    const ULONG bytes = requested - requested % blockAlign;
    NTSTATUS status = PrepareFifoAndPacing();
    if (!NT_SUCCESS(status)) return status;
    FreePages();
    PMDL m = nullptr;
    status = AllocatePages(bytes, &m);
    if (!NT_SUCCESS(status)) {
        FreeFifo();
        return status;
    }
    bufferBytes_ = bytes;
    *mdl = m;
    *actualSize = bytes;
    *offset = 0;
    *cacheType = MmCached;
    return STATUS_SUCCESS;
}

STDMETHODIMP_(NTSTATUS) RtStream::AllocateBufferWithNotification(ULONG count, ULONG requested, PMDL* mdl,
                                                                 ULONG* actualSize, ULONG* offset,
                                                                 MEMORY_CACHING_TYPE* cacheType) {
    const ULONG blockAlign = format_->nBlockAlign;
    if (requested == 0 || blockAlign == 0 || requested < blockAlign) return STATUS_UNSUCCESSFUL;
    if (count == 0 || requested % count != 0) return STATUS_INVALID_PARAMETER;
    const ULONG bytes = requested - requested % blockAlign;
    FreePages();
    PMDL m = nullptr;
    if (!NT_SUCCESS(AllocatePages(bytes, &m))) return STATUS_UNSUCCESSFUL;
    notificationCount_ = count;
    bufferBytes_ = bytes;
    notificationIntervalMs_ = avgBytesPerSec_ ? static_cast<ULONG>(static_cast<ULONGLONG>(bytes) * kMsPerSecond /
                                                                   avgBytesPerSec_ / count)
                                              : 0;
    const NTSTATUS status = PrepareFifoAndPacing();
    if (!NT_SUCCESS(status)) {
        FreePages();
        notificationCount_ = 0;
        return status;
    }
    *mdl = m;
    *actualSize = bytes;
    *offset = 0;
    *cacheType = MmCached;
    return STATUS_SUCCESS;
}

STDMETHODIMP_(void) RtStream::FreeAudioBuffer(PMDL mdl, ULONG) {
    FreeFifo();
    if (mdl && mdl == bufferMdl_) FreePages();
    // Under the lock: a packet query on another thread divides by the count.
    KIRQL irql;
    KeAcquireSpinLock(&lock_, &irql);
    bufferBytes_ = 0;
    notificationCount_ = 0;
    KeReleaseSpinLock(&lock_, irql);
}

STDMETHODIMP_(void) RtStream::FreeBufferWithNotification(PMDL mdl, ULONG size) { FreeAudioBuffer(mdl, size); }

// ---------------------------------------------------------------- notification events
STDMETHODIMP_(NTSTATUS) RtStream::RegisterNotificationEvent(PKEVENT event) {
    if (notificationCount_ == 0) return STATUS_INSUFFICIENT_RESOURCES;
    LARGE_INTEGER frequency;
    KeQueryPerformanceCounter(&frequency);
    const Pacing p = EventPacingAtRegistration(bufferBytes_, notificationCount_, frameBytes_);
    // A packet of no whole frame, or one larger than the FIFO, could never
    // move: the client would wait for an event that never comes.
    if (p.chunkFrames == 0 || p.chunkFrames > kFifoFrames) return STATUS_INVALID_PARAMETER;
    KIRQL irql;
    KeAcquireSpinLock(&lock_, &irql);
    pacing_ = p;
    burstApplied_ = 0;
    qpcFrequency_ = static_cast<ULONGLONG>(frequency.QuadPart);
    KeReleaseSpinLock(&lock_, irql);
    DeviceMessage m{};
    m.slot0 = capture_;
    m.slot4 = p.chunkFrames;
    m.slot8 = endpointIndex_;
    m.slot24 = reinterpret_cast<uint64_t>(&RtStream::PeriodRoutine);
    m.slot32 = reinterpret_cast<uint64_t>(this);
    Send(link_, MsgSetPeriodCallback, &m);
    periodSlotSet_ = link_.Present();

    auto* node = static_cast<EventNode*>(ExAllocatePoolWithTag(NonPagedPool, sizeof(EventNode), kTagWave));
    KeAcquireSpinLock(&lock_, &irql);
    for (PLIST_ENTRY l = events_.Flink; l != &events_; l = l->Flink) {
        if (CONTAINING_RECORD(l, EventNode, links)->event == event) {
            KeReleaseSpinLock(&lock_, irql);
            if (node) ExFreePoolWithTag(node, kTagWave);
            return STATUS_UNSUCCESSFUL;
        }
    }
    if (!node) {
        KeReleaseSpinLock(&lock_, irql);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    node->event = event;
    InsertTailList(&events_, &node->links);
    ++eventCount_;
    KeReleaseSpinLock(&lock_, irql);
    return STATUS_SUCCESS;
}

STDMETHODIMP_(NTSTATUS) RtStream::UnregisterNotificationEvent(PKEVENT event) {
    DeviceMessage m{};
    m.slot0 = capture_;
    m.slot8 = endpointIndex_;
    Send(link_, MsgSetPeriodCallback, &m);
    periodSlotSet_ = false;
    EventNode* found = nullptr;
    KIRQL irql;
    KeAcquireSpinLock(&lock_, &irql);
    for (PLIST_ENTRY l = events_.Flink; l != &events_; l = l->Flink) {
        EventNode* n = CONTAINING_RECORD(l, EventNode, links);
        if (n->event == event) {
            RemoveEntryList(&n->links);
            --eventCount_;
            found = n;
            break;
        }
    }
    KeReleaseSpinLock(&lock_, irql);
    if (!found) return STATUS_NOT_FOUND;
    ExFreePoolWithTag(found, kTagWave);
    return STATUS_SUCCESS;
}

// ---------------------------------------------------------------- packets
STDMETHODIMP_(NTSTATUS) RtStream::GetPacketCount(ULONG* packetCount) {
    if (!EventDriven()) return STATUS_NOT_SUPPORTED;
    KIRQL irql;
    KeAcquireSpinLock(&lock_, &irql);
    if (state_ == KSSTATE_RUN) Advance();
    *packetCount = static_cast<ULONG>(packetCounter_);
    KeReleaseSpinLock(&lock_, irql);
    return STATUS_SUCCESS;
}

STDMETHODIMP_(NTSTATUS) RtStream::GetReadPacket(ULONG* packetNumber, DWORD* flags, ULONG64* performanceCounter,
                                                BOOL* moreData) {
    if (!EventDriven()) return STATUS_NOT_SUPPORTED;
    *flags = 0;
    if (state_ < KSSTATE_PAUSE) return STATUS_INVALID_DEVICE_STATE;
    KIRQL irql;
    KeAcquireSpinLock(&lock_, &irql);
    if (notificationCount_ == 0) {  // the buffer went meanwhile
        KeReleaseSpinLock(&lock_, irql);
        return STATUS_NOT_SUPPORTED;
    }
    // The reader is back: the packet it had is free, and packets waiting in
    // the FIFO move into the room.
    readerHolds_ = false;
    const bool running = capture_ && state_ == KSSTATE_RUN;
    if (running)
        while (Advance()) {
        }
    const ULONGLONG counter = packetCounter_, linear = linearBytes_, start = runStartTime_;
    // Packets finished and not yet read (lastPacketRead is 0xFFFFFFFF after
    // STOP, so the first packet makes one). Several can finish between the
    // reader's wake-ups (a transfer longer than a packet runs the period
    // routine more than once, and the event wakes the reader once): the
    // oldest is handed out first, with more-data, so none is skipped.
    ULONG unread = static_cast<ULONG>(counter - 1) - lastPacketRead_;
    if (counter == 0 || unread == 0) {
        KeReleaseSpinLock(&lock_, irql);
        return STATUS_DEVICE_NOT_READY;
    }
    if (unread > notificationCount_) unread = notificationCount_;
    const ULONG p = static_cast<ULONG>(counter - unread);
    const ULONGLONG packetBytes = bufferBytes_ / notificationCount_;
    // The client's format is taken as given; one that claims no bytes per
    // second times its packets from the start of RUN alone.
    const ULONGLONG finished = counter - unread + 1;
    const ULONGLONG behind =
        avgBytesPerSec_ ? (linear - finished * packetBytes) * kHundredNanosecondsPerSecond / avgBytesPerSec_ : 0;
    *packetNumber = p;
    *performanceCounter = (start - behind) * qpcFrequency_ / kHundredNanosecondsPerSecond;
    *moreData = unread > 1 || (running && CaptureChunkWaiting());
    lastPacketRead_ = p;
    readerHolds_ = true;
    KeReleaseSpinLock(&lock_, irql);
    return STATUS_SUCCESS;
}

STDMETHODIMP_(NTSTATUS) RtStream::SetWritePacket(ULONG packetNumber, DWORD flags, ULONG) {
    if (!EventDriven()) return STATUS_NOT_SUPPORTED;
    KIRQL irql;
    KeAcquireSpinLock(&lock_, &irql);
    const ULONG expected = static_cast<ULONG>(state_ == KSSTATE_RUN ? packetCounter_ + 1 : packetCounter_);
    NTSTATUS status = STATUS_SUCCESS;
    if (packetNumber < expected) status = STATUS_DATA_LATE_ERROR;
    else if (packetNumber > expected) status = STATUS_DATA_OVERRUN;
    else if (flags & KSSTREAM_HEADER_OPTIONSF_ENDOFSTREAM) status = STATUS_INVALID_PARAMETER;
    if (NT_SUCCESS(status)) {
        lastPacketWritten_ = packetNumber;
        const ULONG w = (packetNumber % notificationCount_) * (bufferBytes_ / notificationCount_);
        IAdapterCore* core = miniport_->adapter();
        core->WriteDiagnosticEvent(eMINIPORT_SET_WAVERT_BUFFER_WRITE_POS, linearBytes_, lastWritePosition_, w, 0);
        if (notificationIntervalMs_ > 0 && w == lastWritePosition_)
            core->WriteDiagnosticEvent(eMINIPORT_GLITCH_REPORT, linearBytes_, lastWritePosition_, 3, w);
        lastWritePosition_ = w;
        InterlockedExchange(&writePacketSeen_, 1);
    }
    KeReleaseSpinLock(&lock_, irql);
    return status;
}

STDMETHODIMP_(NTSTATUS) RtStream::GetOutputStreamPresentationPosition(KSAUDIO_PRESENTATION_POSITION* position) {
    if (!EventDriven()) return STATUS_NOT_SUPPORTED;
    KIRQL irql;
    KeAcquireSpinLock(&lock_, &irql);
    const LARGE_INTEGER counter = KeQueryPerformanceCounter(nullptr);
    if (state_ == KSSTATE_RUN) Advance();
    const ULONGLONG transferred = transferredBytes_;
    KeReleaseSpinLock(&lock_, irql);
    position->u64PositionInBlocks = avgBytesPerSec_ ? transferred * rate_ / avgBytesPerSec_ : 0;
    position->u64QPCPosition = static_cast<ULONGLONG>(counter.QuadPart);
    return STATUS_SUCCESS;
}

STDMETHODIMP_(NTSTATUS) RtStream::SetContentId(ULONG contentId, PCDRMRIGHTS) {
    contentId_ = contentId;
    return miniport_->RecomputeDrm();
}

RtStream::Snapshot RtStream::Inspect() {
    KIRQL irql;
    KeAcquireSpinLock(&lock_, &irql);
    Snapshot s{state_,
               pacing_.chunkFrames,
               pacing_.chunkBytes,
               pacing_.captureChunkFrames,
               pacing_.captureChunkBytes,
               pacing_.burstBytes,
               burstApplied_,
               pacing_.ceiling,
               deviceBlockFrames_,
               lowWaterFrames_,
               notificationCount_,
               notificationIntervalMs_,
               bufferBytes_,
               linearBytes_,
               packetCounter_,
               eventCount_,
               &fifo_};
    KeReleaseSpinLock(&lock_, irql);
    return s;
}

RtStream* RtStreamFrom(IUnknown* unknown) {
    void* p = nullptr;
    if (!unknown || !NT_SUCCESS(unknown->QueryInterface(IID_RtStream, &p)) || !p) return nullptr;
    auto* s = static_cast<RtStream*>(p);
    s->Release();
    return s;
}

}  // namespace wavert
