// What each completed transfer does with periods: capture unpacked into
// period rings and handed to the clients, playback mixed just in time and
// packed, feedback setting the pace.
#include "EngineInternal.h"

#include "WireFormat.h"

namespace {

// The AVX state, saved at most once per completed transfer: when its first
// vector work (conversion or routing) asks for it, and restored when the
// completion's period work is done. Without a save (no AVX2, or a failed
// save) the SSE or scalar paths run.
class VectorState {
public:
    VectorState() = default;
    ~VectorState() {
        if (saved_) KeRestoreExtendedProcessorState(&save_);
    }
    VectorState(const VectorState&) = delete;
    VectorState& operator=(const VectorState&) = delete;

    // The AVX code itself tells the verifier where it runs.
    VectorPaths Paths() {
        if (!asked_) {
            asked_ = true;
            saved_ = UsesAvx(VectorPaths::All) && NT_SUCCESS(KeSaveExtendedProcessorState(XSTATE_MASK_AVX, &save_));
        }
        return saved_ ? VectorPaths::All : VectorPaths::NoAvx;
    }

private:
    XSTATE_SAVE save_{};
    bool asked_ = false;
    bool saved_ = false;
};

// A feedback value far from the nominal rate is no drift to follow: a real
// crystal is off by parts per thousand at most. A device reports 0, or values
// on their way to its rate, while its clock settles, and a faulty one reports
// anything; paced by those, playback would starve or flood it, and a value
// near zero would plan empty packets the host controller refuses. Within 1/32
// (some 3 %) of the nominal pace it is taken.
bool FeedbackPlausible(const Engine* e, ULONG value) {
    const uint64_t nominal = uint64_t{e->settings.sampleRate} * 65536 / 8000;  // 16.16 per microframe
    const uint64_t margin = nominal / 32;
    return value != 0 && value + margin >= nominal && value <= nominal + margin;
}

// Counts a period for each client the callback found late (bit k: client
// k). Only the direction's completion, under its lock, writes the counts.
void CountLate(Engine* e, ULONG direction, uint32_t clients) {
    for (ULONG k = 0; clients; ++k, clients >>= 1) {
        if (!(clients & 1) || k >= kClients) continue;
        volatile ULONG64* count = &e->latePeriods[k][direction];
        WriteULong64NoFence(count, ReadULong64NoFence(count) + 1);
    }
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

// Received packets moved to the front, back to back, as whole frames; their
// total length. A transfer whose packet count is not the engine's carries
// nothing usable. A packet that failed (a wire error, babble, or late) is
// skipped whatever its length says: the stack reports what arrived before the
// failure, and that is no audio. A packet ending in part of a frame keeps its
// whole frames only, or every frame after it would be shifted.
ULONG GatherCapturePackets(Engine* e, IsoTransfer* t) {
    const _URB_ISOCH_TRANSFER* urb = t->urb;
    if (urb->NumberOfPackets != e->planner.Packets()) return 0;
    ULONG total = 0;
    for (ULONG i = 0; i < urb->NumberOfPackets; ++i) {
        if (!USBD_SUCCESS(urb->IsoPacket[i].Status)) continue;
        ULONG length = urb->IsoPacket[i].Length;
        if (length > kCapturePacketStride) length = kCapturePacketStride;
        length -= length % kWireBytesPerFrame;
        if (total != i * kCapturePacketStride) std::memmove(t->buffer + total, t->buffer + i * kCapturePacketStride, length);
        total += length;
    }
    return total;
}

// Unpacks wire frames into the capture period ring. The free periods from the
// write position to the end of the ring's storage lie back to back: each such
// run is converted in one call.
void UnpackIntoPeriods(Engine* e, const UCHAR* src, ULONG frames, VectorState& vector) {
    while (frames > 0) {
        const RingRegion region = e->recPeriods.ReserveWrite(e->recPeriods.capacity);
        if (region.count() == 0) break;  // ring full: the rest of this transfer is lost
        const ULONG room = region.firstCount * B(e) - e->recPos;
        const ULONG n = frames < room ? frames : room;
        auto* at = reinterpret_cast<int32_t*>(region.first) + SIZE_T{e->recPos} * kHwChannels;
        UnpackSamples(src, at, SIZE_T{n} * kHwChannels, vector.Paths());
        src += SIZE_T{n} * kWireBytesPerFrame;
        frames -= n;
        const ULONG filled = (e->recPos + n) / B(e);
        e->recPos = (e->recPos + n) % B(e);
        if (filled) {
            e->recPeriods.CommitWrite(filled);
            e->recPeriodDone = 1;
        }
    }
}

// One period from the clients into the playback ring; with the ring full the

// oldest queued period is rebuilt instead.
void MixOnePeriod(Engine* e, VectorState& vector) {
    RingRegion slot = e->playPeriods.ReserveWrite(1);
    const bool commit = slot.count() == 1;
    auto* period = reinterpret_cast<int32_t*>(commit ? slot.first : e->playPeriods.PeekRead(1).first);
    CountLate(e, kPlayback, e->callbacks.periodDue(e->callbacks.context, period, B(e), vector.Paths()));
    if (commit) e->playPeriods.CommitWrite(1);
}

// Mixes what the transfer about to be packed needs: one period when it is

// shorter than a period, else as many as its frames carry over.
void MixForTransfer(Engine* e, const IsoTransfer* t, VectorState& vector) {
    if (!e->playNeedsMix) return;
    if (t->frames < B(e)) {
        MixOnePeriod(e, vector);
    } else {
        e->mixCarry += static_cast<LONG>(t->frames);
        while (e->mixCarry > 0) {
            e->mixCarry -= static_cast<LONG>(B(e));
            MixOnePeriod(e, vector);
        }
    }
    e->playNeedsMix = 0;
}

// Packs periods into the transfer; an empty ring leaves it silent. The queued
// periods up to the end of the ring's storage lie back to back: each such run
// is converted in one call.
void PackFromPeriods(Engine* e, IsoTransfer* t, VectorState& vector) {
    if (e->playPeriods.Fill() == 0) {
        e->playPos = 0;
        e->playNeedsMix = 1;
        return;
    }
    UCHAR* out = t->buffer;
    ULONG frames = t->frames;
    while (frames > 0) {
        const RingRegion region = e->playPeriods.PeekRead(e->playPeriods.capacity);
        if (region.count() == 0) break;  // the rest stays silent
        const ULONG queued = region.firstCount * B(e) - e->playPos;
        const ULONG n = frames < queued ? frames : queued;
        const auto* at = reinterpret_cast<const int32_t*>(region.first) + SIZE_T{e->playPos} * kHwChannels;
        PackSamples(at, out, SIZE_T{n} * kHwChannels, vector.Paths());
        out += SIZE_T{n} * kWireBytesPerFrame;
        frames -= n;
        const ULONG sent = (e->playPos + n) / B(e);
        e->playPos = (e->playPos + n) % B(e);
        if (sent) e->playPeriods.Consume(sent);
    }
}

}  // namespace

void CaptureCompleted(void* owner, IsoTransfer* t) {
    auto* e = static_cast<Engine*>(owner);
    KeAcquireSpinLockAtDpcLevel(&e->recLock);
    ULONG delivered = 0;
    {
        VectorState vector;  // one save for the conversion and the routing of this transfer
        UnpackIntoPeriods(e, t->buffer, GatherCapturePackets(e, t) / kWireBytesPerFrame, vector);
        std::memset(t->buffer, 0, SIZE_T{e->planner.Packets()} * kCapturePacketStride);
        if (e->recPeriodDone) {
            e->recPeriodDone = 0;
            for (RingRegion ready = e->recPeriods.PeekRead(1); ready.count() != 0; ready = e->recPeriods.PeekRead(1)) {
                CountLate(e, kCapture,
                          e->callbacks.periodCaptured(e->callbacks.context,
                                                      reinterpret_cast<const int32_t*>(ready.first), B(e),
                                                      vector.Paths()));
                e->recPeriods.Consume(1);
                delivered++;
            }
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
    {
        VectorState vector;  // one save for the mixing and the conversion of this transfer
        MixForTransfer(e, t, vector);
        PackFromPeriods(e, t, vector);
    }
    if (e->playPos + t->nextFrames >= B(e)) e->playNeedsMix = 1;
    SubmitTransfer(t);
    KeReleaseSpinLockFromDpcLevel(&e->playLock);
}

void FeedbackCompleted(void* owner, IsoTransfer* t) {
    auto* e = static_cast<Engine*>(owner);
    const USBD_ISO_PACKET_DESCRIPTOR& packet = t->urb->IsoPacket[0];
    // A packet that carried nothing says nothing about the device's rate.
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
