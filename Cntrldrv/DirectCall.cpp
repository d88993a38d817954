// The direct-call interface KoralinWdmRt binds to: the 64-byte entry table,
// its reference count, MessageDispatch with every code, and the period
// callbacks the completions run for the WaveRT endpoints.
#include "DeviceState.h"

namespace {

constexpr ULONG kWaveRtChannelsPerEndpoint = 2;
constexpr ULONG kQueueStopAll = 4;  // code 4 with this direction clears the buffer halves
constexpr ULONG kFormatBoth = 3;    // code 5's direction kind: playback and capture
constexpr ULONG kBlockSizeWithoutStatusBlock = 256;
constexpr uint32_t kMsgSetRateRestart = 23;

DeviceRecord* ParentOf(void* context) { return static_cast<DeviceRecord*>(context); }

void InterfaceReference(void* context) { TakeInterfaceReference(ParentOf(context)); }
void InterfaceDereference(void* context) { DropInterfaceReference(ParentOf(context)); }

// A device that is not started (stopped by plug and play, on its way out, or
// gone) or that sleeps: nothing may start the engine or talk to it.
bool DeviceUsable(const DeviceState* s) {
    return s->record->pnpState == PnpStarted && s->record->devicePowerState == PowerDeviceD0;
}

// Codes 3, 4 and 24 name client 0's channels from 2 × endpoint on, `count`
// of them, as far as the client has channels.
struct EndpointChannels {
    ULONG direction, first, count;
};
bool ChannelsOf(const DeviceMessage& m, EndpointChannels* out) {
    const ULONG direction = m.slot0, endpoint = m.slot4;
    if (direction >= kDirections || endpoint >= kClientChannels / kWaveRtChannelsPerEndpoint) return false;
    const ULONG first = kWaveRtChannelsPerEndpoint * endpoint;
    *out = {direction, first, m.slot12 < kClientChannels - first ? m.slot12 : kClientChannels - first};
    return true;
}

void SetChannels(DeviceState* s, const DeviceMessage& m, bool on) {
    EndpointChannels c;
    if (!ChannelsOf(m, &c)) return;
    for (ULONG i = 0; i < c.count; ++i) EnableChannel(s, kWaveRtClient, c.direction, c.first + i, on);
}

void StartChannels(DeviceState* s, const DeviceMessage& m) {
    if (DeviceUsable(s)) SetChannels(s, m, true);
}

void StopChannels(DeviceState* s, const DeviceMessage& m) {
    if (m.slot0 == kQueueStopAll) {
        ClearBufferHalves(s->engine, false);
        return;
    }
    SetChannels(s, m, false);
}

void SetFormat(DeviceState* s, DeviceMessage& m) {
    if (!s->engine) {
        m.SetU32At24(static_cast<uint32_t>(STATUS_INVALID_DEVICE_STATE));
        return;
    }
    if (!DeviceUsable(s)) {
        m.SetU32At24(static_cast<uint32_t>(STATUS_INVALID_DEVICE_REQUEST));
        return;
    }
    const ULONG rate = m.slot4;
    const bool active = AnyActive(s->routing);
    if (active && rate != Settings(s->engine).sampleRate) {
        s->statusBlock->rateRefused = 1;
        m.SetU32At24(static_cast<uint32_t>(STATUS_INVALID_DEVICE_REQUEST));
        return;
    }
    // Wire samples are three bytes for playback, capture or both; nothing to change.
    if (!active) SetSampleRate(s->engine, rate, m.U32At20() == kFormatBoth, false);
    m.SetU32At24(0);
}

void QueryRate(DeviceState* s, DeviceMessage& m) {
    m.slot12 = s->engine ? Settings(s->engine).sampleRate : 0;
    m.slot8 = 0;
    m.slot4 = 0;
}

// Reads only: called at dispatch level too.
void QueryBlockSize(DeviceState* s, DeviceMessage& m) {
    if (!s->statusBlock) m.slot0 = kBlockSizeWithoutStatusBlock;
    else m.slot0 = s->engine ? Settings(s->engine).bufferFrames : 0;
}

void AttachFifo(DeviceState* s, const DeviceMessage& m) {
    EndpointChannels c;
    if (!ChannelsOf(m, &c)) return;
    auto* fifo = reinterpret_cast<FrameRing*>(static_cast<uintptr_t>(m.slot16));
    for (ULONG i = 0; i < c.count; ++i) AttachClientRing(s, kWaveRtClient, c.direction, c.first + i, fifo);
}

void SetPeriodCallback(DeviceState* s, const DeviceMessage& m) {
    const ULONG direction = m.slot0, endpoint = m.slot8;
    if (direction >= kDirections || endpoint >= kEndpointsPerDirection) return;
    PeriodSlot& slot = s->periodSlots[direction * kEndpointsPerDirection + endpoint];
    KIRQL irql;
    KeRaiseIrql(DISPATCH_LEVEL, &irql);
    LockStreams(s->engine);
    slot.period = slot.accumulated = m.slot4;
    slot.routine = reinterpret_cast<PeriodRoutine>(static_cast<uintptr_t>(m.slot24));
    slot.context = reinterpret_cast<void*>(static_cast<uintptr_t>(m.slot32));
    UnlockStreams(s->engine);
    KeLowerIrql(irql);
}

// Codes that may start or stop the engine wait for transfers to drain: they
// run at passive level, one at a time with the control requests.
bool WaitsForTheEngine(uint32_t code) {
    return code == MsgStartChannels || code == MsgStopChannels || code == MsgSetFormat || code == kMsgSetRateRestart;
}

void MessageDispatch(void* context, uint32_t code, DeviceMessage* m) {
    auto* s = static_cast<DeviceState*>(context);
    if (!s || !m) return;
    if (WaitsForTheEngine(code)) {
        if (KeGetCurrentIrql() != PASSIVE_LEVEL) {
            KRL_PRINT("MessageDispatch %i above passive level refused\n", static_cast<int>(code));
            return;
        }
        LockEngine(s->engine);
        switch (code) {
        case MsgStartChannels: StartChannels(s, *m); break;
        case MsgStopChannels: StopChannels(s, *m); break;
        case MsgSetFormat: SetFormat(s, *m); break;
        default:
            if (DeviceUsable(s)) SetSampleRate(s->engine, m->slot0, true, AnyActive(s->routing));
            break;
        }
        UnlockEngine(s->engine);
        return;
    }
    switch (code) {
    case 0:
    case 1:
    case 2:
        break;
    case MsgQueryRate: QueryRate(s, *m); break;
    case MsgQueryBlockSize: QueryBlockSize(s, *m); break;
    case 18: m->slot8 = 0; break;
    case 19: m->slot0 = m->slot4 = 4; break;
    case 20: m->slot0 = m->slot4 = 32; break;
    case 22: m->slot0 = InterlockedExchange(&s->blockQueryAnswered, 1) == 0 ? 1 : 0; break;
    case MsgAttachFifo: AttachFifo(s, *m); break;
    case MsgSetPeriodCallback: SetPeriodCallback(s, *m); break;
    default: KRL_PRINT("No address in MessageDisPatch %i\n", static_cast<int>(code)); break;
    }
}

// Accumulates `frames` into each slot and calls its routine once for every
// whole period reached; the caller holds the direction's streaming lock. A
// routine moves one period per call, so when our transfers carry more than a
// period, calling once per transfer would let the stream fall further behind
// with every call.
void RunSlots(PeriodSlot* slots, ULONG count, ULONG frames) {
    for (ULONG i = 0; i < count; ++i) {
        PeriodSlot& slot = slots[i];
        if (slot.period == 0) continue;
        slot.accumulated += frames;
        while (slot.accumulated >= slot.period) {
            if (slot.routine && slot.context) slot.routine(nullptr, slot.context, slot.period);
            slot.accumulated -= slot.period;
        }
    }
}

}  // namespace

void TakeInterfaceReference(DeviceRecord* parent) { InterlockedIncrement(&parent->interfaceRefs); }

// The child's removal drops a reference the WaveRT side may still release
// itself: the count stops at zero, or query stop and query remove would
// refuse for good.
void DropInterfaceReference(DeviceRecord* parent) {
    for (LONG refs = ReadNoFence(&parent->interfaceRefs); refs > 0;) {
        const LONG seen = InterlockedCompareExchange(&parent->interfaceRefs, refs - 1, refs);
        if (seen == refs) return;
        refs = seen;
    }
}

void FillDirectCallInterface(DeviceRecord* parent, DirectCallInterface* out) {
    out->size = kDirectCallInterfaceSize;
    out->version = kDirectCallInterfaceVersion;
    out->context = parent;
    out->InterfaceReference = InterfaceReference;
    out->InterfaceDereference = InterfaceDereference;
    out->MessageDispatch = MessageDispatch;
    out->state = parent->state;
    out->childIndex = 1;
    out->rateAtStart = parent->rateAtStart;
    out->word60 = 1;
}

// Every playback endpoint's slot runs here, the third one too (KoralinWdmRt
// has a third render endpoint, and it needs its period too).
void RunPlaybackPeriodCallbacks(DeviceState* state, ULONG frames) {
    RunSlots(state->periodSlots + kPlayback * kEndpointsPerDirection, kEndpointsPerDirection, frames);
}

// Capture slots run from the capture completion with the frames just routed
// into the FIFOs, so an event-driven recorder wakes to data that is there.
void RunCapturePeriodCallbacks(DeviceState* state, ULONG frames) {
    RunSlots(state->periodSlots + kCapture * kEndpointsPerDirection, kEndpointsPerDirection, frames);
}
