// What each completed transfer does with periods: capture unpacked into
// period rings and handed to the clients, playback mixed just in time and
// packed, feedback setting the pace.
#include "EngineInternal.h"

#include "WireFormat.h"

namespace {

// The AVX conversion path runs only inside a save of the AVX state, once per
// completed transfer; without one (a failed save) the SSE or scalar path runs.
class VectorState {
public:
    VectorState() : saved_(UsesAvx(VectorPaths::All) && NT_SUCCESS(KeSaveExtendedProcessorState(XSTATE_MASK_AVX, &save_))) {}
    ~VectorState() {
        if (saved_) KeRestoreExtendedProcessorState(&save_);
    }
    VectorState(const VectorState&) = delete;
    VectorState& operator=(const VectorState&) = delete;

    VectorPaths Paths() const { return saved_ ? VectorPaths::All : VectorPaths::NoAvx; }

private:
    XSTATE_SAVE save_{};
    bool saved_;
};

// A feedback value far from the nominal rate is a device fault, not a drift
// to follow: a real crystal is off by parts per thousand at most, and
// following a value near zero would plan empty packets the host controller
// refuses. Within an eighth of the nominal pace it is taken.
bool FeedbackPlausible(const Engine* e, ULONG value) {
    const uint64_t nominal = uint64_t{e->settings.sampleRate} * 65536 / 8000;  // 16.16 per microframe
    const uint64_t margin = nominal / 8;
    return value != 0 && value + margin >= nominal && value <= nominal + margin;
}

// ---------------------------------------------------------------- preparation

void PreparePlayback(Engine* e, IsoTransfer* t) {
    t->frames = e->planner.TakePlan(kWireBytesPerFrame, t->packetOffsets);
    t->nextFrames = e->planner.PlanTotal();
    t->bufferLength = kWireBytesPerFrame * t->frames;
    std::memset(t->buffer, 0, t->bufferLength);
    BuildIsoUrb(t, e->planner.Packets(), kPlaybackFlags);
}

void PrepareCapture(Engine* e, IsoTransfer* t) {
    for (ULONG i = 0; i < e->planner.Packets(); ++i) t->packetOffsets[i] = i * kCapturePacketStride;
    t->bufferLength = e->planner.Packets() * kCapturePacketStride;
    BuildIsoUrb(t, e->planner.Packets(), kCaptureFlags);
}

void PrepareFeedback(IsoTransfer* t) {
    std::memset(t->buffer, 0, 4);
    t->bufferLength = 4;
    t->packetOffsets[0] = 0;
    BuildIsoUrb(t, 1, kFeedbackFlags);
}

// ---------------------------------------------------------------- completions

// Received packets moved to the front, back to back; their total length. A

// transfer whose packet count is not the engine's carries nothing usable.
ULONG GatherCapturePackets(Engine* e, IsoTransfer* t) {
    const _URB_ISOCH_TRANSFER* urb = t->urb;
    if (urb->NumberOfPackets != e->planner.Packets()) return 0;
    ULONG total = 0;
    for (ULONG i = 0; i < urb->NumberOfPackets; ++i) {
        ULONG length = urb->IsoPacket[i].Length;
        if (length > kCapturePacketStride) length = kCapturePacketStride;
        if (total != i * kCapturePacketStride) std::memmove(t->buffer + total, t->buffer + i * kCapturePacketStride, length);
        total += length;
    }
    return total;
}

// Unpacks wire frames into the capture period rings.
void UnpackIntoPeriods(Engine* e, const UCHAR* src, ULONG frames) {
    const VectorState vector;
    while (frames > 0) {
        RingRegion region = e->recPeriods.ReserveWrite(1);
        if (region.count() == 0) break;  // ring full: the rest of this transfer is lost
        auto* period = reinterpret_cast<int32_t*>(region.first);
        ULONG n = B(e) - e->recPos;
        if (n > frames) n = frames;
        UnpackSamples(src, period + SIZE_T{e->recPos} * kHwChannels, SIZE_T{n} * kHwChannels, vector.Paths());
        src += SIZE_T{n} * kWireBytesPerFrame;
        e->recPos += n;
        frames -= n;
        if (e->recPos == B(e)) {
            e->recPos = 0;
            e->recPeriods.CommitWrite(1);
            e->recPeriodDone = 1;
        }
    }
}

// One period from the clients into the playback ring; with the ring full the

// oldest queued period is rebuilt instead.
void MixOnePeriod(Engine* e) {
    RingRegion slot = e->playPeriods.ReserveWrite(1);
    const bool commit = slot.count() == 1;
    auto* period = reinterpret_cast<int32_t*>(commit ? slot.first : e->playPeriods.PeekRead(1).first);
    e->callbacks.periodDue(e->callbacks.context, period, B(e));
    if (commit) e->playPeriods.CommitWrite(1);
}

// Mixes what the transfer about to be packed needs: one period when it is

// shorter than a period, else as many as its frames carry over.
void MixForTransfer(Engine* e, const IsoTransfer* t) {
    if (!e->playNeedsMix) return;
    if (t->frames < B(e)) {
        MixOnePeriod(e);
    } else {
        e->mixCarry += static_cast<LONG>(t->frames);
        while (e->mixCarry > 0) {
            e->mixCarry -= static_cast<LONG>(B(e));
            MixOnePeriod(e);
        }
    }
    e->playNeedsMix = 0;
}

// Packs periods into the transfer; an empty ring leaves it silent.
void PackFromPeriods(Engine* e, IsoTransfer* t) {
    if (e->playPeriods.Fill() == 0) {
        e->playPos = 0;
        e->playNeedsMix = 1;
        return;
    }
    UCHAR* out = t->buffer;
    ULONG frames = t->frames;
    const VectorState vector;
    while (frames > 0) {
        RingRegion region = e->playPeriods.PeekRead(1);
        if (region.count() == 0) break;  // the rest stays silent
        const auto* period = reinterpret_cast<const int32_t*>(region.first);
        ULONG n = B(e) - e->playPos;
        if (n > frames) n = frames;
        PackSamples(period + SIZE_T{e->playPos} * kHwChannels, out, SIZE_T{n} * kHwChannels, vector.Paths());
        out += SIZE_T{n} * kWireBytesPerFrame;
        e->playPos += n;
        frames -= n;
        if (e->playPos == B(e)) {
            e->playPos = 0;
            e->playPeriods.Consume(1);
        }
    }
}

}  // namespace

void CaptureCompleted(void* owner, IsoTransfer* t) {
    auto* e = static_cast<Engine*>(owner);
    KeAcquireSpinLockAtDpcLevel(&e->recLock);
    UnpackIntoPeriods(e, t->buffer, GatherCapturePackets(e, t) / kWireBytesPerFrame);
    std::memset(t->buffer, 0, SIZE_T{e->planner.Packets()} * kCapturePacketStride);
    ULONG delivered = 0;
    if (e->recPeriodDone) {
        e->recPeriodDone = 0;
        for (RingRegion ready = e->recPeriods.PeekRead(1); ready.count() != 0; ready = e->recPeriods.PeekRead(1)) {
            e->callbacks.periodCaptured(e->callbacks.context, reinterpret_cast<const int32_t*>(ready.first), B(e));
            e->recPeriods.Consume(1);
            delivered++;
        }
    }
    e->callbacks.captureCompleted(e->callbacks.context, delivered);
    KeReleaseSpinLockFromDpcLevel(&e->recLock);
    PrepareCapture(e, t);
    SubmitTransfer(t);
}

void PlaybackCompleted(void* owner, IsoTransfer* t) {
    auto* e = static_cast<Engine*>(owner);
    KeAcquireSpinLockAtDpcLevel(&e->playLock);
    PreparePlayback(e, t);
    e->callbacks.playbackPlanned(e->callbacks.context, t->frames);
    MixForTransfer(e, t);
    PackFromPeriods(e, t);
    if (e->playPos + t->nextFrames >= B(e)) e->playNeedsMix = 1;
    SubmitTransfer(t);
    KeReleaseSpinLockFromDpcLevel(&e->playLock);
}

void FeedbackCompleted(void* owner, IsoTransfer* t) {
    auto* e = static_cast<Engine*>(owner);
    const USBD_ISO_PACKET_DESCRIPTOR& packet = t->urb->IsoPacket[0];
    // A packet that carried nothing says nothing about the device's rate;
    // taking its zero would stop playback until the next good value.
    if (USBD_SUCCESS(packet.Status) && packet.Length >= 3) {
        KeAcquireSpinLockAtDpcLevel(&e->feedbackLock);
        ULONG v;
        std::memcpy(&v, t->buffer, sizeof v);
        if (packet.Length == 3) v &= 0x00FFFFFF;
        if (v != e->lastFeedback && FeedbackPlausible(e, v)) {
            // The value is samples per microframe in 16.16. Its fraction is
            // kept whole: rounding it to whole hertz would let the device's
            // buffer drift empty or full over minutes of streaming.
            e->planner.SetFeedbackPace(v);
            e->lastFeedback = v;
        }
        KeReleaseSpinLockFromDpcLevel(&e->feedbackLock);
    }
    PrepareFeedback(t);
    SubmitTransfer(t);
}

void PreparePlaybackLocked(void* owner, IsoTransfer* t) {
    auto* e = static_cast<Engine*>(owner);
    KIRQL irql;
    KeAcquireSpinLock(&e->playLock, &irql);
    PreparePlayback(e, t);
    KeReleaseSpinLock(&e->playLock, irql);
}

void PrepareCaptureFirst(void* owner, IsoTransfer* t) { PrepareCapture(static_cast<Engine*>(owner), t); }

void PrepareFeedbackFirst(void*, IsoTransfer* t) { PrepareFeedback(t); }
