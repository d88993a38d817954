// The streaming engine's lifetime, start, stop and settings.
#include "EngineInternal.h"

#include "DeviceRecord.h"

namespace {

// ---------------------------------------------------------------- streams
// Among the isochronous pipes: the last OUT pipe (playback), the last IN pipe
// with packets above 4 bytes (capture), the last IN pipe of exactly 4 (feedback).
const USBD_PIPE_INFORMATION* PickPipe(const UsbState& usb, TransferKind kind) {
    const USBD_PIPE_INFORMATION* chosen = nullptr;
    for (ULONG i = 0; i < usb.pipeCount; ++i) {
        const USBD_PIPE_INFORMATION& p = usb.pipes[i];
        if (p.PipeType != UsbdPipeTypeIsochronous) continue;
        const bool in = (p.EndpointAddress & 0x80) != 0;
        switch (kind) {
        case TransferKind::Playback:
            if (!in) chosen = &p;
            break;
        case TransferKind::Capture:
            if (in && p.MaximumPacketSize > 4) chosen = &p;
            break;
        case TransferKind::Feedback:
            if (in && p.MaximumPacketSize == 4) chosen = &p;
            break;
        }
    }
    return chosen;
}

// Frames the playback endpoint takes in one microframe, within the transfer
// buffer's share of a packet.
ULONG MaxPacketFrames(const UsbState& usb) {
    const USBD_PIPE_INFORMATION* play = PickPipe(usb, TransferKind::Playback);
    const ULONG endpointFrames = play ? play->MaximumPacketSize / kWireBytesPerFrame : kMaxFramesPerPacket;
    return endpointFrames < kMaxFramesPerPacket ? endpointFrames : kMaxFramesPerPacket;
}

bool AnyStream(const Engine* e) { return e->playStream || e->recStream || e->feedbackStream; }

// Playback transfers to keep in flight: U, or more when the stack's path
// needs it. A transfer is resubmitted once it completed, which may be
// `completion` ms after its last frame, and must then reach the stack `send`
// ms before its own first frame, behind the others still queued:
// (n - 1) x transfer length >= send + completion.
ULONG PlaybackTransfers(const Engine* e, const USBD_PIPE_INFORMATION* pipe) {
    const ULONG asked = ClampTransferCount(e->settings.transferCount);
    ULONG sendMs = 1, completionMs = 0;  // what an xHCI stack needs, should it not say
    GetPipePathDelays(e->lowerDevice, pipe->PipeHandle, &sendMs, &completionMs);
    const ULONG transferMs = e->planner.Packets() / 8 ? e->planner.Packets() / 8 : 1;
    const ULONG needed = 1 + (sendMs + completionMs + transferMs - 1) / transferMs;
    const ULONG count = asked > needed ? asked : needed;
    return count < kMaxTransfers ? count : kMaxTransfers;
}

IsoStream* OpenStream(Engine* e, TransferKind kind, const USBD_PIPE_INFORMATION* pipe, NTSTATUS* status) {
    IsoStreamConfig c{};
    c.kind = kind;
    c.lowerDevice = e->lowerDevice;
    c.pipe = pipe;
    c.owner = e;
    c.stopping = &e->stopping;
    switch (kind) {
    case TransferKind::Playback:
        c.transferCount = PlaybackTransfers(e, pipe);
        c.requests = e->playRequests;
        c.buffers = e->transferBuffers;
        c.bufferCapacity = kTransferBufferSize;
        c.prepare = PreparePlaybackLocked;
        c.completed = PlaybackCompleted;
        c.alive = &e->playAlive;
        break;
    case TransferKind::Capture:
        c.transferCount = kCaptureTransfers;
        c.requests = e->recRequests;
        c.buffers = e->transferBuffers + kMaxTransfers;
        c.bufferCapacity = kTransferBufferSize;
        c.prepare = PrepareCaptureFirst;
        c.completed = CaptureCompleted;
        c.alive = &e->recAlive;
        break;
    case TransferKind::Feedback:
        c.transferCount = kFeedbackTransfers;
        c.requests = e->feedbackRequests;
        c.buffers = e->feedbackSlots;
        c.bufferCapacity = kFeedbackSlotBytes;
        c.prepare = PrepareFeedbackFirst;
        c.completed = FeedbackCompleted;
        c.alive = &e->recAlive;
        break;
    }
    ResetPipe(e->lowerDevice, pipe->PipeHandle);
    return CreateIsoStream(c, status);
}

void PublishSettings(Engine* e) {
    e->status->bufferFrames = e->settings.bufferFrames;
    e->status->sampleRate = e->settings.sampleRate;
    e->status->transferCount = e->settings.transferCount;
    e->callbacks.settingsChanged(e->callbacks.context, e->settings);
}

// Packet count per transfer and period count per ring for B and R.
NTSTATUS SetupBuffers(Engine* e) {
    const ULONG b = B(e);
    const ULONG R = e->settings.sampleRate;
    e->mixCarry = 0;
    e->status->StoreBusyWord(0);
    e->usb->firstStreamAlternate = 2;
    e->usb->secondStreamAlternate = 2;
    const ULONG ms = R / 1000;
    const ULONG msUp = (R + 999) / 1000;
    const ULONG packets = b >= 2 * ms ? 16 : 8;
    ULONG periods = (b < msUp || b >= 2 * ms) ? 8 : 4;
    if (b < msUp && b >= 2 * ms) periods = 16;
    const SIZE_T bytes = SIZE_T{periods} * b * kPeriodBytesPerFrame;
    if (bytes > kPeriodStorageBytes || b == 0) return STATUS_NO_MEMORY;
    if (e->recPeriods.Init(b * kPeriodBytesPerFrame, periods, e->recPeriodStorage, true) != 0 ||
        e->playPeriods.Init(b * kPeriodBytesPerFrame, periods, e->playPeriodStorage, true) != 0)
        return STATUS_NO_MEMORY;
    // Positions inside a period belong to the rings just laid out.
    ClearPeriodState(e, true);
    e->planner.Start(R, packets, MaxPacketFrames(*e->usb));
    e->lastFeedback = 0;
    e->status->ClearMeters();
    e->callbacks.periodsReset(e->callbacks.context, PeriodReset::RingsLaidOut);
    return STATUS_SUCCESS;
}

// Sends the rate to the device; R follows only when the device took it.
NTSTATUS SendSampleRate(Engine* e, ULONG rate) {
    const NTSTATUS status = SetDeviceSampleRate(e->lowerDevice, rate);
    if (NT_SUCCESS(status)) {
        e->settings.sampleRate = rate;
        PublishSettings(e);
        SetBufferSize(e, B(e));
    }
    e->callbacks.rateSent(e->callbacks.context);
    return NT_SUCCESS(status) ? STATUS_SUCCESS : STATUS_DEVICE_DATA_ERROR;
}

void FreeIfAllocated(void* p, ULONG tag) {
    if (p) ExFreePoolWithTag(p, tag);
}

}  // namespace

// ---------------------------------------------------------------- lifetime
NTSTATUS CreateEngine(PDEVICE_OBJECT lowerDevice, UsbState* usb, StatusBlock* status, const EngineSettings& initial,
                      const EngineCallbacks& callbacks, Engine** out) {
    *out = nullptr;
    auto* e = static_cast<Engine*>(ExAllocatePoolWithTag(NonPagedPool, sizeof(Engine), kTagState));
    if (!e) return STATUS_INSUFFICIENT_RESOURCES;
    std::memset(static_cast<void*>(e), 0, sizeof *e);
    e->lowerDevice = lowerDevice;
    e->usb = usb;
    e->status = status;
    e->callbacks = callbacks;
    e->settings = initial;
    KeInitializeEvent(&e->controlLock, SynchronizationEvent, TRUE);
    KeInitializeSpinLock(&e->playLock);
    KeInitializeSpinLock(&e->recLock);
    KeInitializeSpinLock(&e->feedbackLock);
    bool ok = true;
    const CHAR stackSize = static_cast<CHAR>(lowerDevice ? lowerDevice->StackSize + 1 : 2);
    for (ULONG i = 0; i < kMaxTransfers && ok; ++i) {
        e->playRequests[i] = IoAllocateIrp(stackSize, FALSE);
        e->recRequests[i] = IoAllocateIrp(stackSize, FALSE);
        e->feedbackRequests[i] = IoAllocateIrp(stackSize, FALSE);
        ok = e->playRequests[i] && e->recRequests[i] && e->feedbackRequests[i];
    }
    for (ULONG i = 0; i < 2 * kMaxTransfers && ok; ++i) {
        e->transferBuffers[i] = static_cast<UCHAR*>(ExAllocatePoolWithTag(NonPagedPool, kTransferBufferSize, kTagUsb));
        ok = e->transferBuffers[i] != nullptr;
        if (ok) std::memset(e->transferBuffers[i], 0, kTransferBufferSize);
    }
    if (ok) {
        e->feedbackValues =
            static_cast<UCHAR*>(ExAllocatePoolWithTag(NonPagedPool, kFeedbackSlotBytes * kFeedbackTransfers, kTagUsb));
        e->recPeriodStorage = ExAllocatePoolWithTag(NonPagedPool, kPeriodStorageBytes, kTagUsb);
        e->playPeriodStorage = ExAllocatePoolWithTag(NonPagedPool, kPeriodStorageBytes, kTagUsb);
        ok = e->feedbackValues && e->recPeriodStorage && e->playPeriodStorage;
    }
    if (!ok) {
        DestroyEngine(e);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    std::memset(e->feedbackValues, 0, kFeedbackSlotBytes * kFeedbackTransfers);
    for (ULONG i = 0; i < kFeedbackTransfers; ++i) e->feedbackSlots[i] = e->feedbackValues + kFeedbackSlotBytes * i;
    e->planner.Start(e->settings.sampleRate, 8, kMaxFramesPerPacket);
    PublishSettings(e);
    *out = e;
    return STATUS_SUCCESS;
}

void DestroyEngine(Engine* e) {
    while (AnyStream(e)) {
        Stop(e);
        LARGE_INTEGER wait;
        wait.QuadPart = -10000;  // 1 ms
        KeDelayExecutionThread(KernelMode, FALSE, &wait);
    }
    for (ULONG i = 0; i < kMaxTransfers; ++i) {
        if (e->playRequests[i]) IoFreeIrp(e->playRequests[i]);
        if (e->recRequests[i]) IoFreeIrp(e->recRequests[i]);
        if (e->feedbackRequests[i]) IoFreeIrp(e->feedbackRequests[i]);
    }
    for (UCHAR* b : e->transferBuffers) FreeIfAllocated(b, kTagUsb);
    FreeIfAllocated(e->feedbackValues, kTagUsb);
    FreeIfAllocated(e->recPeriodStorage, kTagUsb);
    FreeIfAllocated(e->playPeriodStorage, kTagUsb);
    ExFreePoolWithTag(e, kTagState);
}

void LockEngine(Engine* e) { KeWaitForSingleObject(&e->controlLock, Executive, KernelMode, FALSE, nullptr); }
void UnlockEngine(Engine* e) { KeSetEvent(&e->controlLock, IO_NO_INCREMENT, FALSE); }

void LockStreams(Engine* e) {
    KeAcquireSpinLockAtDpcLevel(&e->playLock);
    KeAcquireSpinLockAtDpcLevel(&e->recLock);
}

void UnlockStreams(Engine* e) {
    KeReleaseSpinLockFromDpcLevel(&e->recLock);
    KeReleaseSpinLockFromDpcLevel(&e->playLock);
}

// ---------------------------------------------------------------- start and stop
NTSTATUS Start(Engine* e) {
    // A stream left from a start that half failed, or whose transfers died,
    // still completes into the period rings: the rings are laid out again
    // only once every stream is gone.
    if (ReadAcquire(&e->running) || AnyStream(e)) Stop(e);
    if (AnyStream(e)) {
        // Another caller is inside Stop: its streams are not ours to re-lay.
        InterlockedExchange(&e->running, 1);
        return STATUS_INVALID_PARAMETER;
    }
    NTSTATUS status = SetupBuffers(e);
    if (!NT_SUCCESS(status)) return status;
    SelectStreamingInterfaces(e->lowerDevice, *e->usb);
    SendSampleRate(e, e->settings.sampleRate);
    // The endpoint's packet limit is known once its alternate is selected.
    e->planner.Start(e->settings.sampleRate, e->planner.Packets(), MaxPacketFrames(*e->usb));

    InterlockedExchange(&e->stopping, 0);
    InterlockedExchange(&e->running, 0);
    ClearPeriodState(e, true);
    e->status->StoreBusyWord(0);
    e->status->ClearMeters();

    const USBD_PIPE_INFORMATION* playPipe = PickPipe(*e->usb, TransferKind::Playback);
    const USBD_PIPE_INFORMATION* recPipe = PickPipe(*e->usb, TransferKind::Capture);
    const USBD_PIPE_INFORMATION* feedbackPipe = PickPipe(*e->usb, TransferKind::Feedback);
    if (!recPipe && !playPipe) {
        Stop(e);
        return STATUS_INVALID_PARAMETER;
    }
    status = STATUS_SUCCESS;
    if (feedbackPipe) e->feedbackStream = OpenStream(e, TransferKind::Feedback, feedbackPipe, &status);
    if (recPipe) e->recStream = OpenStream(e, TransferKind::Capture, recPipe, &status);
    if (playPipe) e->playStream = OpenStream(e, TransferKind::Playback, playPipe, &status);
    // All or nothing: streams left running beside one that could not be
    // created would look like a stopped engine while they still complete.
    if ((feedbackPipe && !e->feedbackStream) || (recPipe && !e->recStream) || (playPipe && !e->playStream)) {
        Stop(e);
        return NT_SUCCESS(status) ? STATUS_UNSUCCESSFUL : status;
    }
    InterlockedExchange(&e->running, 1);
    return status;
}

void Stop(Engine* e) {
    const bool hadPlayback = e->playStream != nullptr;
    if (hadPlayback) ClearPeriodState(e, true);
    e->status->StoreBusyWord(0);
    if (InterlockedCompareExchange(&e->stopGuard, 1, 0) == 0) {
        InterlockedExchange(&e->running, 0);
        StopIsoStream(e->playStream);
        StopIsoStream(e->recStream);
        StopIsoStream(e->feedbackStream);
        e->status->ClearMeters();
        InterlockedExchange(&e->stopGuard, 0);
    }
    // The mixer's history is cleared once no playback completion can add to it.
    if (hadPlayback && !e->playStream) e->callbacks.periodsReset(e->callbacks.context, PeriodReset::PlaybackStopped);
    if (!AnyStream(e) && e->usb->configHandle) DeselectStreamingInterfaces(e->lowerDevice, *e->usb);
    InterlockedExchange(&e->stopping, 1);
}

void MarkStopping(Engine* e) { InterlockedExchange(&e->stopping, 1); }

bool IsRunning(const Engine* e) { return ReadAcquire(&e->running) != 0; }

bool HasPlaybackStream(const Engine* e) { return e->playStream != nullptr; }

bool StreamsAlive(Engine* e) {
    // Fewer than two transfers in flight cannot keep a stream on time.
    if (e->playStream && Outstanding(e->playStream) < 2) InterlockedExchange(&e->playAlive, 0);
    if (e->recStream && Outstanding(e->recStream) < 2) InterlockedExchange(&e->recAlive, 0);
    return ReadAcquire(&e->playAlive) && ReadAcquire(&e->recAlive);
}

void ClearPeriodState(Engine* e, bool positions) {
    KIRQL irql;
    KeAcquireSpinLock(&e->playLock, &irql);
    e->playNeedsMix = 0;
    if (positions) e->playPos = 0;
    KeReleaseSpinLock(&e->playLock, irql);
    KeAcquireSpinLock(&e->recLock, &irql);
    e->recPeriodDone = 0;
    if (positions) e->recPos = 0;
    KeReleaseSpinLock(&e->recLock, irql);
}

void ClearBufferHalves(Engine* e, bool restart) {
    ClearPeriodState(e, false);
    if (restart) Start(e);
}

void DiscardQueuedPlayback(Engine* e) {
    KIRQL irql;
    KeAcquireSpinLock(&e->playLock, &irql);
    e->playPeriods.Reset();
    e->playPeriods.Clear();
    KeReleaseSpinLock(&e->playLock, irql);
}

// ---------------------------------------------------------------- settings
EngineSettings Settings(const Engine* e) { return e->settings; }


void SetSampleRate(Engine* e, ULONG rate, bool restart, bool anyActive) {
    const ULONG current = e->settings.sampleRate;
    if (!restart && rate == current) return;
    if (anyActive || restart) {
        Stop(e);
        if (rate != current) SendSampleRate(e, rate);
        // R follows the request whether or not the device accepted it.
        e->settings.sampleRate = rate;
        PublishSettings(e);
        Start(e);
    } else if (rate != current) {
        SendSampleRate(e, rate);
    }
}

void SetBufferSize(Engine* e, ULONG frames) {
    // Any stream still completes into the period rings, running or not: all
    // of them stop before the rings are laid out for the new size.
    const bool wasRunning = IsRunning(e) || AnyStream(e);
    if (wasRunning) Stop(e);
    e->settings.bufferFrames = frames <= kMinBufferFrames ? kMinBufferFrames
                               : frames < kMaxBufferFrames ? frames
                                                           : kMaxBufferFrames;
    PublishSettings(e);
    SetupBuffers(e);
    if (wasRunning) {
        Start(e);
        e->callbacks.periodsReset(e->callbacks.context, PeriodReset::RestartedOnNewRings);
    }
    e->callbacks.bufferSizeSet(e->callbacks.context);
}

void Configure(Engine* e, const EngineSettings& settings) {
    if (AnyStream(e)) Stop(e);
    e->settings = settings;
    e->settings.transferCount = ClampTransferCount(settings.transferCount);
    PublishSettings(e);
    SetupBuffers(e);
}

void SetTransferCount(Engine* e, ULONG count) {
    Stop(e);
    e->settings.transferCount = ClampTransferCount(count);
    PublishSettings(e);
    Start(e);
}

// ---------------------------------------------------------------- inspection
EngineSnapshot Inspect(const Engine* e) {
    EngineSnapshot s{};
    // The completions change the plan and the positions on other
    // processors: they are read between two periods.
    auto* engine = const_cast<Engine*>(e);
    KIRQL irql;
    KeRaiseIrql(DISPATCH_LEVEL, &irql);
    LockStreams(engine);
    s.running = IsRunning(e);
    s.settings = e->settings;
    s.packets = e->planner.Packets();
    for (ULONG i = 0; i < s.packets; ++i) s.plan[i] = e->planner.Planned(i);
    s.periods = e->recPeriods.capacity;
    s.periodBytes = e->recPeriods.elementSize;
    s.recPos = e->recPos;
    s.playPos = e->playPos;
    s.playAlive = ReadAcquire(&e->playAlive) != 0;
    s.recAlive = ReadAcquire(&e->recAlive) != 0;
    s.playStream = e->playStream != nullptr;
    s.recStream = e->recStream != nullptr;
    s.feedbackStream = e->feedbackStream != nullptr;
    s.playTransfers = TransferCount(e->playStream);
    s.playOutstanding = Outstanding(e->playStream);
    s.recOutstanding = Outstanding(e->recStream);
    s.feedbackOutstanding = Outstanding(e->feedbackStream);
    for (ULONG k = 0; k < kClients; ++k)
        for (ULONG d = 0; d < kDirections; ++d) s.latePeriods[k][d] = ReadULong64NoFence(&e->latePeriods[k][d]);
    UnlockStreams(engine);
    KeAcquireSpinLockAtDpcLevel(&engine->feedbackLock);
    s.lastFeedback = e->lastFeedback;
    KeReleaseSpinLockFromDpcLevel(&engine->feedbackLock);
    KeLowerIrql(irql);
    return s;
}
