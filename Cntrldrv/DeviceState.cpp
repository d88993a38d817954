// The device state object: its creation and teardown, the engine's callbacks
// into routing and notifications, status block mappings and event slots.
#include "DeviceState.h"

namespace {

DeviceState* StateOf(void* context) { return static_cast<DeviceState*>(context); }

// ---------------------------------------------------------------- engine callbacks
uint32_t OnPeriodCaptured(void* context, const int32_t* period, ULONG frames, VectorPaths paths) {
    return RoutePeriod(StateOf(context)->routing, period, frames, paths);
}

void OnCaptureCompleted(void* context, ULONG periods) {
    DeviceState* s = StateOf(context);
    if (periods) RunCapturePeriodCallbacks(s, periods * Settings(s->engine).bufferFrames);
    if (ActiveMask(s->routing, kAsioClient, kPlayback) || ActiveMask(s->routing, kAsioClient, kCapture))
        DeliverNotification(s, periods);
}

uint32_t OnPeriodDue(void* context, int32_t* period, ULONG frames, VectorPaths paths) {
    return MixPeriod(StateOf(context)->routing, period, frames, paths);
}

void OnSettingsChanged(void* context, const EngineSettings& settings) {
    MixerState& m = StateOf(context)->mixer;
    m.rate = settings.sampleRate;
    m.bufferFrames = settings.bufferFrames;
    m.transferCount = settings.transferCount;
}

void OnRateSent(void* context) { SignalEventSlot(StateOf(context), kEventRateChanged); }

// The playback FIFOs of every active channel start over with the new periods.
// KoralinWdmRt writes them meanwhile under its own lock, so only our side's
// index moves: what was queued at the old rate is dropped. A capture FIFO is
// left as it is: we are its producer, and only its reader may empty it.
void ResetActiveFifos(DeviceState* s) {
    RoutingState& r = s->routing;
    KIRQL irql;
    KeRaiseIrql(DISPATCH_LEVEL, &irql);
    LockStreams(s->engine);
    for (ULONG k : {ULONG{kWaveRtClient}, ULONG{kSpareFifoClient}})
        for (ULONG c = 0; c < kClientChannels; ++c) {
            FrameRing* fifo = r.clientRings[k][kPlayback][c];
            if (!(ActiveMask(r, k, kPlayback) & (1u << c)) || !fifo) continue;
            fifo->DropFilled();   // pendingRead is 0 between periods
            fifo->SetResetFlag(true);  // it starts over
            r.fifoStartSilence[k][c] = 0;
        }
    UnlockStreams(s->engine);
    KeLowerIrql(irql);
}

void OnPeriodsReset(void* context, PeriodReset what) {
    DeviceState* s = StateOf(context);
    switch (what) {
    case PeriodReset::RingsLaidOut:
        s->missedNotifications = 0;
        break;
    case PeriodReset::PlaybackStopped:
        ZeroBus(s->routing);
        break;
    case PeriodReset::RestartedOnNewRings:
        ResetActiveFifos(s);
        break;
    }
}

void OnBufferSizeSet(void* context) { SaveMixerState(StateOf(context)); }

void OnPlaybackPlanned(void* context, ULONG frames) { RunPlaybackPeriodCallbacks(StateOf(context), frames); }

void FreeState(DeviceState* state) {
    if (state->routing.bus) ExFreePoolWithTag(state->routing.bus, kTagUsb);
    if (state->routing.scratch) ExFreePoolWithTag(state->routing.scratch, kTagUsb);
    if (state->statusMemory) ReleaseMappable(state->statusMemory);
    ExFreePoolWithTag(state, kTagState);
}

}  // namespace

NTSTATUS CreateDeviceState(DeviceRecord* record, DeviceState** out) {
    *out = nullptr;
    auto* state = static_cast<DeviceState*>(ExAllocatePoolWithTag(NonPagedPool, sizeof(DeviceState), kTagState));
    if (!state) return STATUS_INSUFFICIENT_RESOURCES;
    std::memset(static_cast<void*>(state), 0, sizeof *state);
    state->record = record;
    state->mixer = DefaultMixerState();
    InitUsbState(state->usb);
    KeInitializeSpinLock(&state->eventLock);
    state->statusMemory = AllocateMappable(sizeof(StatusBlock), kTagState);
    state->statusBlock = state->statusMemory ? static_cast<StatusBlock*>(MappableAddress(state->statusMemory)) : nullptr;
    auto* bus = static_cast<int32_t*>(ExAllocatePoolWithTag(NonPagedPool, kBusBytes, kTagUsb));
    auto* scratch = static_cast<int32_t*>(ExAllocatePoolWithTag(NonPagedPool, kScratchBytes, kTagUsb));
    state->routing.bus = bus;
    state->routing.scratch = scratch;
    if (!state->statusBlock || !bus || !scratch) {
        FreeState(state);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    state->statusBlock->metersOn = state->mixer.metersDefault;
    InitRouting(state->routing, bus, scratch, &state->mixer, state->statusBlock);

    const EngineSettings initial{state->mixer.bufferFrames, state->mixer.rate, state->mixer.transferCount};
    const EngineCallbacks callbacks{state,          OnPeriodCaptured, OnCaptureCompleted, OnPeriodDue,
                                    OnSettingsChanged, OnRateSent,     OnPeriodsReset,     OnBufferSizeSet,
                                    OnPlaybackPlanned};
    const NTSTATUS status =
        CreateEngine(record->lowerDevice, &state->usb, state->statusBlock, initial, callbacks, &state->engine);
    if (!NT_SUCCESS(status)) {
        FreeState(state);
        return status;
    }
    state->bufferUser = SharedBufferUser{state->engine, &state->routing, nullptr};
    RegisterSharedBufferUser(&state->bufferUser);
    *out = state;
    return STATUS_SUCCESS;
}

void StopDeviceState(DeviceState* state) {
    MarkStopping(state->engine);
    SaveMixerState(state);
    PKEVENT slots[kEventSlotCount];
    KIRQL irql;
    KeAcquireSpinLock(&state->eventLock, &irql);
    std::memcpy(slots, state->eventSlots, sizeof slots);
    std::memset(state->eventSlots, 0, sizeof state->eventSlots);
    KeReleaseSpinLock(&state->eventLock, irql);
    if (slots[kEventStopping])
        for (int i = 0; i < 6; ++i) KeSetEvent(slots[kEventStopping], IO_NO_INCREMENT, FALSE);
    for (PKEVENT e : slots)
        if (e) ObDereferenceObject(e);
}

void DestroyDeviceState(DeviceState* state) {
    if (InterlockedExchange(&state->tearingDown, 1)) return;
    ClearBufferHalves(state->engine, false);
    // Removal runs on a system thread: a mapping some handle still holds is
    // unmapped at that handle's cleanup, and the status block stays until then.
    ReleaseStatusMapping(state->panelMapping, nullptr);
    ReleaseStatusMapping(state->asioMapping, nullptr);
    // Teardown releases the ASIO side's shared buffer (detaching the rings of
    // every device), then leaves the driver's list.
    ReleaseSharedBuffer();
    UnregisterSharedBufferUser(&state->bufferUser);
    DestroyEngine(state->engine);
    state->engine = nullptr;
    if (state->usb.configHandle) ReleaseConfiguration(state->record->lowerDevice, state->usb);
    ReleaseUsbCopies(state->usb);
    SaveMixerState(state);
    for (PKEVENT& e : state->eventSlots) {
        if (e) ObDereferenceObject(e);
        e = nullptr;
    }
    FreeState(state);
}

void ReleaseStatusMapping(StatusMapping& m, PFILE_OBJECT caller) {
    ReleaseMapping(m.token, caller);
    m = StatusMapping{};
}

void MapStatusBlock(DeviceState* state, bool asioSlot, ULONG mode, ControlRequest& block, PFILE_OBJECT caller) {
    StatusMapping& slot = asioSlot ? state->asioMapping : state->panelMapping;
    if (asioSlot || mode != 1) ReleaseStatusMapping(slot, caller);
    if (mode != 1) return;
    StatusMapping made{};
    if (!NT_SUCCESS(MapIntoCaller(state->statusMemory, caller, &made.userAddress, &made.token))) return;
    // A second panel mapping replaces the recorded one; the older one is
    // released so that nothing stays mapped without a record of it.
    ReleaseStatusMapping(slot, caller);
    slot = made;
    block.slot24 = slot.userAddress;
    block.slot32 = slot.token;
}

NTSTATUS SetEventSlot(DeviceState* state, ULONG slot, HANDLE handle) {
    PKEVENT event = nullptr;
    if (handle) {
        PVOID object = nullptr;
        NTSTATUS status = ObReferenceObjectByHandle(handle, EVENT_MODIFY_STATE, *ExEventObjectType, UserMode,
                                                    &object, nullptr);
        if (!NT_SUCCESS(status)) return status;
        event = static_cast<PKEVENT>(object);
    }
    KIRQL irql;
    KeAcquireSpinLock(&state->eventLock, &irql);
    PKEVENT previous = state->eventSlots[slot];
    state->eventSlots[slot] = event;
    KeReleaseSpinLock(&state->eventLock, irql);
    if (previous) ObDereferenceObject(previous);
    return STATUS_SUCCESS;
}

void SignalEventSlot(DeviceState* state, ULONG slot) {
    KIRQL irql;
    KeAcquireSpinLock(&state->eventLock, &irql);
    if (state->eventSlots[slot]) KeSetEvent(state->eventSlots[slot], IO_NO_INCREMENT, FALSE);
    KeReleaseSpinLock(&state->eventLock, irql);
}
