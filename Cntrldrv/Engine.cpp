// The isochronous streaming engine: packet planning from the feedback value,
// capture unpacking into periods, playback packing from periods, the three
// transfer sets, start, stop, channel activation, rate and buffer size.
#include "Engine.h"

#include "DeviceState.h"
#include "WireFormat.h"

namespace {

constexpr ULONG kFeedbackTransfers = 10;
constexpr ULONG kCaptureTransfers = 10;
constexpr ULONG kFeedbackSlotBytes = 64;  // each feedback transfer's slot in feedbackValues
constexpr ULONG kMaxPeriods = 8;  // rates of 1 kHz and more never need 16
constexpr SIZE_T kPeriodStorageBytes = SIZE_T{kMaxPeriods} * kMaxBufferFrames * kPeriodBytesPerFrame;
constexpr SIZE_T kBusBytes = SIZE_T{kClients} * kClientChannels * kBusPeriods * kBusSamples * sizeof(int32_t);


void ZeroMeters(Engine* e) {
    std::memset(e->state->statusBlock->outMeters, 0, 4);
    std::memset(e->state->statusBlock->inMeters, 0, 4);
}

NTSTATUS TransferComplete(PDEVICE_OBJECT, PIRP irp, PVOID context);

// A rate asked for by a client or a feedback value from the device could plan
// more frames than a transfer buffer holds or the OUT endpoint carries in one
// microframe; no packet is ever planned larger than either (the host
// controller refuses a transfer with an oversized packet).
constexpr ULONG kMaxFramesPerPacket = kTransferBufferSize / (kWireBytesPerFrame * kMaxPackets);
ULONG PlanPacket(Engine* e) {
    const ULONG n = NextPacket(e);
    return n < e->maxPacketFrames ? n : e->maxPacketFrames;
}

void BuildIsoUrb(Transfer* t, ULONG packets, ULONG flags, const ULONG* offsets) {
    _URB_ISOCH_TRANSFER* urb = t->urb;
    std::memset(urb, 0, GET_ISO_URB_SIZE(kMaxPackets));
    urb->Hdr.Length = static_cast<USHORT>(GET_ISO_URB_SIZE(packets));
    urb->Hdr.Function = URB_FUNCTION_ISOCH_TRANSFER;
    urb->PipeHandle = t->stream->pipeHandle;
    urb->TransferFlags = flags;
    urb->TransferBuffer = t->buffer;
    urb->TransferBufferLength = t->bufferLength;
    urb->NumberOfPackets = packets;
    urb->StartFrame = 0;
    for (ULONG i = 0; i < packets; ++i) urb->IsoPacket[i].Offset = offsets[i];
}

NTSTATUS Submit(Transfer* t) {
    PIRP irp = t->request;
    IoReuseIrp(irp, STATUS_SUCCESS);
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
    next->Parameters.DeviceIoControl.IoControlCode = IOCTL_INTERNAL_USB_SUBMIT_URB;
    next->Parameters.Others.Argument1 = t->urb;
    IoSetCompletionRoutine(irp, TransferComplete, t, TRUE, TRUE, TRUE);
    return IoCallDriver(t->stream->device, irp);
}

// ---------------------------------------------------------------- preparation
void PreparePlayback(Engine* e, Transfer* t) {
    ULONG offset = 0;
    for (ULONG i = 0; i < e->packets; ++i) {
        t->packetOffsets[i] = offset * kWireBytesPerFrame;
        offset += e->packetPlan[i];
    }
    t->frames = e->planTotal;
    t->bufferLength = kWireBytesPerFrame * e->planTotal;
    e->planTotal = 0;
    for (ULONG i = 0; i < e->packets; ++i) {
        e->packetPlan[i] = PlanPacket(e);
        e->planTotal += e->packetPlan[i];
    }
    t->nextFrames = e->planTotal;
    std::memset(t->buffer, 0, t->bufferLength);
    BuildIsoUrb(t, e->packets, USBD_START_ISO_TRANSFER_ASAP | USBD_SHORT_TRANSFER_OK, t->packetOffsets);
}

void PrepareCapture(Engine* e, Transfer* t) {
    for (ULONG i = 0; i < e->packets; ++i) t->packetOffsets[i] = i * kCapturePacketStride;
    t->bufferLength = e->packets * kCapturePacketStride;
    BuildIsoUrb(t, e->packets,
                USBD_START_ISO_TRANSFER_ASAP | USBD_SHORT_TRANSFER_OK | USBD_TRANSFER_DIRECTION_IN,
                t->packetOffsets);
}

void PrepareFeedback(Transfer* t) {
    *reinterpret_cast<ULONG*>(t->buffer) = 0;
    t->bufferLength = 4;
    t->packetOffsets[0] = 0;
    BuildIsoUrb(t, 1, USBD_START_ISO_TRANSFER_ASAP | USBD_TRANSFER_DIRECTION_IN, t->packetOffsets);
}

// ---------------------------------------------------------------- completions
void CaptureCompleted(Engine* e, Transfer* t) {
    KeAcquireSpinLockAtDpcLevel(&e->recLock);
    const ULONG B = e->bufferFrames;
    _URB_ISOCH_TRANSFER* urb = t->urb;
    ULONG total = 0;
    if (urb->NumberOfPackets == e->packets) {
        // Received packets are moved to the front, back to back.
        for (ULONG i = 0; i < e->packets; ++i) {
            ULONG length = urb->IsoPacket[i].Length;
            if (length > kCapturePacketStride) length = kCapturePacketStride;
            if (total != i * kCapturePacketStride) std::memmove(t->buffer + total, t->buffer + i * kCapturePacketStride, length);
            total += length;
        }
    }
    ULONG frames = total / kWireBytesPerFrame;
    const UCHAR* src = t->buffer;
    while (frames > 0) {
        RingRegion region = e->recPeriods.ReserveWrite(1);
        if (region.count() == 0) break;  // ring full: the rest of this transfer is lost
        auto* period = reinterpret_cast<int32_t*>(region.first);
        ULONG n = B - e->recPos;
        if (n > frames) n = frames;
        UnpackSamples(src, period + SIZE_T{e->recPos} * kHwChannels, SIZE_T{n} * kHwChannels);
        src += SIZE_T{n} * kWireBytesPerFrame;
        e->recPos += n;
        frames -= n;
        if (e->recPos == B) {
            e->recPos = 0;
            e->recPeriods.CommitWrite(1);
            e->recPeriodDone = 1;
        }
    }
    std::memset(t->buffer, 0, SIZE_T{e->packets} * kCapturePacketStride);
    ULONG delivered = 0;
    if (e->recPeriodDone) {
        e->recPeriodDone = 0;
        for (;;) {
            RingRegion ready = e->recPeriods.PeekRead(1);
            if (ready.count() == 0) break;
            RoutePeriod(e, reinterpret_cast<const int32_t*>(ready.first));
            e->recPeriods.Consume(1);
            delivered++;
        }
    }
    if (ActiveMask(e, kAsioClient, 0) || ActiveMask(e, kAsioClient, 1)) DeliverNotification(e, delivered);
    KeReleaseSpinLockFromDpcLevel(&e->recLock);
    PrepareCapture(e, t);
    Submit(t);
}

void PlaybackCompleted(Engine* e, Transfer* t) {
    KeAcquireSpinLockAtDpcLevel(&e->playLock);
    const ULONG B = e->bufferFrames;
    PreparePlayback(e, t);
    if (e->playNeedsMix) {
        if (t->frames < B) {
            MixPeriod(e);
        } else {
            e->mixCarry += static_cast<LONG>(t->frames);
            while (e->mixCarry > 0) {
                e->mixCarry -= static_cast<LONG>(B);
                MixPeriod(e);
            }
        }
        e->playNeedsMix = 0;
    }
    UCHAR* out = t->buffer;
    ULONG frames = t->frames;
    if (e->playPeriods.Fill() == 0) {
        e->playPos = 0;
        e->playNeedsMix = 1;
    } else {
        while (frames > 0) {
            RingRegion region = e->playPeriods.PeekRead(1);
            if (region.count() == 0) break;  // the rest stays silent
            const int32_t* period = reinterpret_cast<const int32_t*>(region.first);
            ULONG n = B - e->playPos;
            if (n > frames) n = frames;
            PackSamples(period + SIZE_T{e->playPos} * kHwChannels, out, SIZE_T{n} * kHwChannels);
            out += SIZE_T{n} * kWireBytesPerFrame;
            e->playPos += n;
            frames -= n;
            if (e->playPos == B) {
                e->playPos = 0;
                e->playPeriods.Consume(1);
            }
        }
    }
    if (e->playPos + t->nextFrames >= B) e->playNeedsMix = 1;
    Submit(t);
    KeReleaseSpinLockFromDpcLevel(&e->playLock);
}

void FeedbackCompleted(Engine* e, Transfer* t) {
    const USBD_ISO_PACKET_DESCRIPTOR& packet = t->urb->IsoPacket[0];
    // A packet that carried nothing says nothing about the device's rate;
    // taking its zero would stop playback until the next good value.
    if (USBD_SUCCESS(packet.Status) && packet.Length >= 3) {
        KeAcquireSpinLockAtDpcLevel(&e->feedbackLock);
        ULONG v = *reinterpret_cast<const ULONG*>(t->buffer);
        if (packet.Length == 3) v &= 0x00FFFFFF;
        if (v != e->lastFeedback && v != 0) {
            // The value is samples per microframe in 16.16. Its fraction is
            // kept whole: rounding it to whole hertz would let the device's
            // buffer drift empty or full over minutes of streaming.
            SetPace(e, v >> 16, v & 0xFFFF, 65536);
            e->lastFeedback = v;
        }
        KeReleaseSpinLockFromDpcLevel(&e->feedbackLock);
    }
    PrepareFeedback(t);
    Submit(t);
}

bool AnyPacketWith(const _URB_ISOCH_TRANSFER* urb, const USBD_STATUS* codes, int count) {
    for (ULONG i = 0; i < urb->NumberOfPackets && i < kMaxPackets; ++i)
        for (int c = 0; c < count; ++c)
            if (urb->IsoPacket[i].Status == codes[c]) return true;
    return false;
}

void Drop(Stream* s) {
    if (InterlockedDecrement(&s->outstanding) == 0) {
        // The stream record stays until `drained` is signalled: whoever waits
        // on it releases the record only afterwards.
        InterlockedExchange(s->kind == kStreamPlayback ? &s->engine->playAlive : &s->engine->recAlive, 0);
        KeSetEvent(&s->drained, IO_NO_INCREMENT, FALSE);
    }
}

NTSTATUS TransferComplete(PDEVICE_OBJECT, PIRP irp, PVOID context) {
    auto* t = static_cast<Transfer*>(context);
    Stream* s = t->stream;
    Engine* e = s->engine;
    const bool cancelled = __atomic_load_n(&irp->Cancel, __ATOMIC_SEQ_CST) || irp->IoStatus.Status == STATUS_CANCELLED;
    const TransferKind kind = s->feedback ? TransferKind::Feedback
                              : s->kind == kStreamCapture ? TransferKind::Capture
                                                          : TransferKind::Playback;
    if (ClassifyCompletion(kind, irp->IoStatus.Status, cancelled, Stopping(e) != 0, *t->urb) ==
        CompletionAction::Drop) {
        Drop(s);
        return STATUS_MORE_PROCESSING_REQUIRED;
    }
    switch (kind) {
    case TransferKind::Feedback:
        FeedbackCompleted(e, t);
        break;
    case TransferKind::Capture:
        CaptureCompleted(e, t);
        break;
    case TransferKind::Playback:
        PlaybackCompleted(e, t);
        break;
    }
    return STATUS_MORE_PROCESSING_REQUIRED;
}

// ---------------------------------------------------------------- streams
void ReleaseStream(Stream* s) {
    for (ULONG i = 0; i < s->transferCount; ++i) {
        Transfer* t = s->transfers[i];
        if (!t) continue;
        std::memset(t->buffer, 0, t->bufferCapacity);
        if (t->urb) ExFreePoolWithTag(t->urb, kTagUsb);
        ExFreePoolWithTag(t, kTagUsb);
    }
    ExFreePoolWithTag(s, kTagUsb);
}

// Creates a stream of `count` transfers on `pipe` and submits them. Null when
// nothing could be submitted.
Stream* CreateStream(Engine* e, const USBD_PIPE_INFORMATION* pipe, ULONG kind, bool feedback, ULONG count,
                     PIRP* requests, UCHAR* const* buffers, NTSTATUS* status) {
    auto* s = static_cast<Stream*>(ExAllocatePoolWithTag(NonPagedPool, sizeof(Stream), kTagUsb));
    if (!s) {
        *status = STATUS_INSUFFICIENT_RESOURCES;
        return nullptr;
    }
    std::memset(static_cast<void*>(s), 0, sizeof *s);
    s->engine = e;
    s->kind = kind;
    s->feedback = feedback;
    s->device = e->record->lowerDevice;
    s->pipe = pipe;
    s->pipeHandle = pipe->PipeHandle;
    KeInitializeEvent(&s->drained, NotificationEvent, FALSE);
    for (ULONG i = 0; i < count; ++i) {
        auto* t = static_cast<Transfer*>(ExAllocatePoolWithTag(NonPagedPool, sizeof(Transfer), kTagUsb));
        auto* urb = t ? static_cast<_URB_ISOCH_TRANSFER*>(
                            ExAllocatePoolWithTag(NonPagedPool, GET_ISO_URB_SIZE(kMaxPackets), kTagUsb))
                      : nullptr;
        if (!t || !urb) {
            // A stream with fewer transfers than asked is not created at all.
            if (t) ExFreePoolWithTag(t, kTagUsb);
            ReleaseStream(s);
            *status = STATUS_INSUFFICIENT_RESOURCES;
            return nullptr;
        }
        std::memset(static_cast<void*>(t), 0, sizeof *t);
        t->index = i;
        t->request = requests[i];
        t->urb = urb;
        t->buffer = buffers[i];
        t->bufferCapacity = feedback ? kFeedbackSlotBytes : kTransferBufferSize;
        t->stream = s;
        s->transfers[i] = t;
        s->transferCount = i + 1;
    }
    for (ULONG i = 0; i < s->transferCount; ++i) {
        Transfer* t = s->transfers[i];
        if (feedback) {
            PrepareFeedback(t);
        } else if (kind == kStreamCapture) {
            PrepareCapture(e, t);
        } else {
            KIRQL irql;
            KeAcquireSpinLock(&e->playLock, &irql);
            PreparePlayback(e, t);
            KeReleaseSpinLock(&e->playLock, irql);
        }
        InterlockedIncrement(&s->outstanding);
        NTSTATUS st = Submit(t);
        if (!NT_SUCCESS(st)) *status = st;
    }
    if (InterlockedCompareExchange(&s->outstanding, 0, 0) == 0) {
        // Every submitted transfer was dropped. The last drop may still be on
        // another processor between its decrement and signalling `drained`:
        // the record is released only after that signal.
        KeWaitForSingleObject(&s->drained, Executive, KernelMode, FALSE, nullptr);
        if (NT_SUCCESS(*status)) *status = STATUS_UNSUCCESSFUL;
        ReleaseStream(s);
        return nullptr;
    }
    return s;
}

void StopStream(Engine* e, Stream*& s) {
    if (!s) return;
    InterlockedExchange(&e->stopping, 1);
    for (ULONG i = 0; i < s->transferCount; ++i) IoCancelIrp(s->transfers[i]->request);
    LARGE_INTEGER wait;
    wait.QuadPart = -10 * 10000;  // 10 ms
    KeDelayExecutionThread(KernelMode, FALSE, &wait);
    for (int step = 0; step < 40; ++step) {
        LARGE_INTEGER t;
        t.QuadPart = -100 * 10000;  // 100 ms
        if (KeWaitForSingleObject(&s->drained, Executive, KernelMode, FALSE, &t) == STATUS_SUCCESS) break;
    }
    if (s->outstanding != 0) KRL_PRINT("DRV stream drain abandoned with %d outstanding\n", static_cast<int>(s->outstanding));
    ReleaseStream(s);
    s = nullptr;
}

const USBD_PIPE_INFORMATION* PickPipe(const UsbState& usb, bool in, int feedback) {
    const USBD_PIPE_INFORMATION* chosen = nullptr;
    for (ULONG i = 0; i < usb.pipeCount; ++i) {
        const USBD_PIPE_INFORMATION& p = usb.pipes[i];
        if (p.PipeType != UsbdPipeTypeIsochronous) continue;
        bool isIn = (p.EndpointAddress & 0x80) != 0;
        if (isIn != in) continue;
        if (in && feedback == 1 && p.MaximumPacketSize != 4) continue;
        if (in && feedback == 0 && p.MaximumPacketSize <= 4) continue;
        chosen = &p;
    }
    return chosen;
}

bool AnyStream(const Engine* e) { return e->playStream || e->recStream || e->feedbackStream; }

// Frames the playback endpoint takes in one microframe, bounded by the
// transfer buffer's share of a packet.
ULONG MaxPacketFrames(const UsbState& usb) {
    const USBD_PIPE_INFORMATION* play = PickPipe(usb, false, -1);
    const ULONG endpointFrames = play ? play->MaximumPacketSize / kWireBytesPerFrame : kMaxFramesPerPacket;
    return endpointFrames < kMaxFramesPerPacket ? endpointFrames : kMaxFramesPerPacket;
}

// Starts the packet plan afresh at the nominal pace, within the packet size
// the playback endpoint takes (known once its alternate setting is selected).
void PlanFirstTransfer(Engine* e) {
    e->maxPacketFrames = MaxPacketFrames(e->usb);
    e->accUnit = 8000;
    e->microframeAcc = 0;
    e->lastFeedback = 0;
    e->planTotal = 0;
    for (ULONG i = 0; i < e->packets; ++i) {
        e->packetPlan[i] = PlanPacket(e);
        e->planTotal += e->packetPlan[i];
    }
}

// Clears the mixing state (and, when asked, the positions in the current
// periods) under the locks the completions hold while they use them.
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

}  // namespace

CompletionAction ClassifyCompletion(TransferKind kind, NTSTATUS status, bool cancelled, bool stopping,
                                    const _URB_ISOCH_TRANSFER& urb) {
    if (stopping || cancelled) return CompletionAction::Drop;
    if (NT_SUCCESS(status)) {
        // A capture whose packets say the device is gone carries nothing worth reading.
        static const USBD_STATUS gone[] = {USBD_STATUS_DEV_NOT_RESPONDING, USBD_STATUS_XACT_ERROR,
                                           USBD_STATUS_DEVICE_GONE};
        if (kind == TransferKind::Capture && AnyPacketWith(&urb, gone, 3)) return CompletionAction::Drop;
        return CompletionAction::Resubmit;
    }
    // Submitted too late for its microframes: reused and sent again.
    static const USBD_STATUS late[] = {USBD_STATUS_ISO_NOT_ACCESSED_BY_HW};
    const bool requestFailed = urb.Hdr.Status == USBD_STATUS_CANCELED ||
                               (kind == TransferKind::Playback && urb.Hdr.Status == USBD_STATUS_ISOCH_REQUEST_FAILED);
    return requestFailed && AnyPacketWith(&urb, late, 1) ? CompletionAction::Resubmit : CompletionAction::Drop;
}

// ---------------------------------------------------------------- lifetime
NTSTATUS CreateEngine(DeviceState* state, Engine** out) {
    *out = nullptr;
    auto* e = static_cast<Engine*>(ExAllocatePoolWithTag(NonPagedPool, sizeof(Engine), kTagState));
    if (!e) return STATUS_INSUFFICIENT_RESOURCES;
    std::memset(static_cast<void*>(e), 0, sizeof *e);
    e->state = state;
    e->record = state->record;
    e->hwChannels = kHwChannels;
    e->maxPacketFrames = kMaxFramesPerPacket;
    e->bytesPerSample[0] = e->bytesPerSample[1] = 3;
    e->usb.firstStreamInterface = 2;
    e->usb.secondStreamInterface = 1;
    e->bufferFrames = state->mixer.bufferFrames;
    e->sampleRate = state->mixer.rate;
    e->transferCount = state->mixer.transferCount;
    KeInitializeEvent(&e->controlLock, SynchronizationEvent, TRUE);
    KeInitializeSpinLock(&e->playLock);
    KeInitializeSpinLock(&e->recLock);
    KeInitializeSpinLock(&e->feedbackLock);
    bool ok = true;
    CHAR stackSize = static_cast<CHAR>(e->record->lowerDevice ? e->record->lowerDevice->StackSize + 1 : 2);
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
        e->feedbackValues = static_cast<ULONG*>(ExAllocatePoolWithTag(NonPagedPool, kFeedbackSlotBytes * kMaxTransfers, kTagUsb));
        e->recPeriodStorage = ExAllocatePoolWithTag(NonPagedPool, kPeriodStorageBytes, kTagUsb);
        e->playPeriodStorage = ExAllocatePoolWithTag(NonPagedPool, kPeriodStorageBytes, kTagUsb);
        e->busStorage = static_cast<int32_t*>(ExAllocatePoolWithTag(NonPagedPool, kBusBytes, kTagUsb));
        e->scratch = static_cast<int32_t*>(
            ExAllocatePoolWithTag(NonPagedPool, 3 * kMaxBufferFrames * sizeof(int32_t), kTagUsb));
        ok = e->feedbackValues && e->recPeriodStorage && e->playPeriodStorage && e->busStorage && e->scratch;
    }
    if (!ok) {
        DestroyEngine(e);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    std::memset(e->feedbackValues, 0, kFeedbackSlotBytes * kMaxTransfers);
    std::memset(e->busStorage, 0, kBusBytes);
    e->periodStorageBytes = kPeriodStorageBytes;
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
    if (e->usb.configHandle) ReleaseConfiguration(e->record->lowerDevice, e->usb);
    for (ULONG i = 0; i < kMaxTransfers; ++i) {
        if (e->playRequests[i]) IoFreeIrp(e->playRequests[i]);
        if (e->recRequests[i]) IoFreeIrp(e->recRequests[i]);
        if (e->feedbackRequests[i]) IoFreeIrp(e->feedbackRequests[i]);
    }
    for (auto* b : e->transferBuffers)
        if (b) ExFreePoolWithTag(b, kTagUsb);
    if (e->feedbackValues) ExFreePoolWithTag(e->feedbackValues, kTagUsb);
    if (e->recPeriodStorage) ExFreePoolWithTag(e->recPeriodStorage, kTagUsb);
    if (e->playPeriodStorage) ExFreePoolWithTag(e->playPeriodStorage, kTagUsb);
    if (e->busStorage) ExFreePoolWithTag(e->busStorage, kTagUsb);
    if (e->scratch) ExFreePoolWithTag(e->scratch, kTagUsb);
    ExFreePoolWithTag(e, kTagState);
}

// ---------------------------------------------------------------- planning
void SetPace(Engine* e, ULONG wholeSamples, ULONG remainder, ULONG unit) {
    const uint64_t packed = (uint64_t{wholeSamples} << 32) | (uint64_t{unit == 65536 ? 1u : 0u} << 31) |
                            (remainder & 0x7FFFFFFFu);
    __atomic_store_n(&e->pace, packed, __ATOMIC_RELEASE);
}

ULONG NextPacket(Engine* e) {
    const uint64_t pace = __atomic_load_n(&e->pace, __ATOMIC_ACQUIRE);
    const ULONG whole = static_cast<ULONG>(pace >> 32);
    const ULONG unit = (pace >> 31) & 1 ? 65536 : 8000;
    const ULONG remainder = static_cast<ULONG>(pace & 0x7FFFFFFFu);
    // A switch of unit (the first feedback value) carries the accumulated
    // fraction over, so none is lost or invented.
    if (unit != e->accUnit) {
        e->microframeAcc = static_cast<ULONG>(uint64_t{e->microframeAcc} * unit / e->accUnit);
        e->accUnit = unit;
    }
    if (e->microframeAcc < unit) {
        e->microframeAcc += remainder;
        return whole;
    }
    e->microframeAcc = e->microframeAcc + remainder - unit;
    return whole + 1;
}

void PublishSettings(Engine* e) {
    StatusBlock* sb = e->state->statusBlock;
    sb->bufferFrames = e->bufferFrames;
    sb->sampleRate = e->sampleRate;
    sb->transferCount = e->transferCount;
}

void LockEngine(Engine* e) { KeWaitForSingleObject(&e->controlLock, Executive, KernelMode, FALSE, nullptr); }
void UnlockEngine(Engine* e) { KeSetEvent(&e->controlLock, IO_NO_INCREMENT, FALSE); }

NTSTATUS SetupBuffers(Engine* e) {
    StatusBlock* sb = e->state->statusBlock;
    const ULONG B = e->bufferFrames;
    const ULONG R = e->sampleRate;
    e->mixCarry = 0;
    sb->StoreBusyWord(0);
    e->usb.firstStreamAlternate = 2;
    e->usb.secondStreamAlternate = 2;
    const ULONG ms = R / 1000;
    const ULONG msUp = (R + 999) / 1000;
    e->packets = B >= 2 * ms ? 16 : 8;
    ULONG periods = (B < msUp || B >= 2 * ms) ? 8 : 4;
    if (B < msUp && B >= 2 * ms) periods = 16;
    const SIZE_T bytes = SIZE_T{periods} * B * kPeriodBytesPerFrame;
    if (bytes > e->periodStorageBytes || B == 0) return STATUS_NO_MEMORY;
    if (e->recPeriods.Init(B * kPeriodBytesPerFrame, periods, e->recPeriodStorage, true) != 0 ||
        e->playPeriods.Init(B * kPeriodBytesPerFrame, periods, e->playPeriodStorage, true) != 0)
        return STATUS_NO_MEMORY;
    // Positions inside a period belong to the rings just laid out.
    ClearPeriodState(e, true);
    SetPace(e, R / 8000, R % 8000, 8000);
    PlanFirstTransfer(e);
    e->missedNotifications = 0;
    ZeroMeters(e);
    return STATUS_SUCCESS;
}

// ---------------------------------------------------------------- start and stop
NTSTATUS Start(Engine* e) {
    // A stream left from a start that half failed, or whose transfers died,
    // still completes into the period rings: the rings are laid out again
    // only once every stream is gone.
    if (e->running || AnyStream(e)) Stop(e);
    if (AnyStream(e)) {
        // Another caller is inside Stop: its streams are not ours to re-lay.
        InterlockedExchange(&e->running, 1);
        return STATUS_INVALID_PARAMETER;
    }
    NTSTATUS status = SetupBuffers(e);
    if (!NT_SUCCESS(status)) return status;
    PDEVICE_OBJECT lower = e->record->lowerDevice;
    SelectStreamingInterfaces(lower, e->usb);
    EngineSetDeviceSampleRate(e, e->sampleRate);
    PlanFirstTransfer(e);
    InterlockedExchange(&e->stopping, 0);
    InterlockedExchange(&e->running, 0);
    e->playNeedsMix = 0;
    e->recPeriodDone = 0;
    e->recPos = 0;
    e->playPos = 0;
    e->state->statusBlock->StoreBusyWord(0);
    ZeroMeters(e);

    const USBD_PIPE_INFORMATION* playPipe = PickPipe(e->usb, false, -1);
    const USBD_PIPE_INFORMATION* recPipe = PickPipe(e->usb, true, 0);
    const USBD_PIPE_INFORMATION* feedbackPipe = PickPipe(e->usb, true, 1);
    status = STATUS_SUCCESS;
    if (feedbackPipe) {
        ResetPipe(lower, feedbackPipe->PipeHandle);
        UCHAR* slots[kFeedbackTransfers];
        for (ULONG i = 0; i < kFeedbackTransfers; ++i) slots[i] = reinterpret_cast<UCHAR*>(e->feedbackValues) + kFeedbackSlotBytes * i;
        e->feedbackStream = CreateStream(e, feedbackPipe, kStreamCapture, true, kFeedbackTransfers,
                                         e->feedbackRequests, slots, &status);
    }
    if (recPipe) {
        ResetPipe(lower, recPipe->PipeHandle);
        InterlockedExchange(&e->recAlive, 1);
        e->recStream = CreateStream(e, recPipe, kStreamCapture, false, kCaptureTransfers, e->recRequests,
                                    e->transferBuffers + kMaxTransfers, &status);
        if (!e->recStream) InterlockedExchange(&e->recAlive, 0);
    }
    if (playPipe) {
        ResetPipe(lower, playPipe->PipeHandle);
        ULONG U = e->transferCount;
        if (U < 2 || U > 9) U = 2;
        InterlockedExchange(&e->playAlive, 1);
        e->playStream = CreateStream(e, playPipe, kStreamPlayback, false, U, e->playRequests, e->transferBuffers,
                                     &status);
        if (e->playStream) {
            InterlockedExchange(&e->running, 1);
        } else {
            InterlockedExchange(&e->playAlive, 0);
        }
    }
    if (recPipe && !playPipe) InterlockedExchange(&e->running, 1);
    if (!recPipe && !playPipe) {
        Stop(e);
        return STATUS_INVALID_PARAMETER;
    }
    // All or nothing: streams left running beside one that could not be
    // created would look like a stopped engine while they still complete.
    if ((feedbackPipe && !e->feedbackStream) || (recPipe && !e->recStream) || (playPipe && !e->playStream)) {
        Stop(e);
        return NT_SUCCESS(status) ? STATUS_UNSUCCESSFUL : status;
    }
    return status;
}

void Stop(Engine* e) {
    if (e->playStream) {
        ClearPeriodState(e, true);
        ZeroBus(e);
    }
    e->state->statusBlock->StoreBusyWord(0);
    if (InterlockedCompareExchange(&e->stopGuard, 1, 0) == 0) {
        InterlockedExchange(&e->running, 0);
        StopStream(e, e->playStream);
        StopStream(e, e->recStream);
        StopStream(e, e->feedbackStream);
        ZeroMeters(e);
        InterlockedExchange(&e->stopGuard, 0);
    }
    if (!AnyStream(e) && e->usb.configHandle) DeselectStreamingInterfaces(e->record->lowerDevice, e->usb);
    InterlockedExchange(&e->stopping, 1);
}

// ---------------------------------------------------------------- activation
ULONG AnyActive(const Engine* e) {
    const ULONG channelBits = (1u << kClientChannels) - 1;
    for (ULONG k = 0; k < kClients; ++k)
        if ((e->activeMask[k][0] | e->activeMask[k][1]) & channelBits) return 1;
    return 0;
}

ULONG EnableChannel(Engine* e, ULONG client, ULONG direction, ULONG channel, ULONG on) {
    if (!e || !e->state->statusBlock) return 0;
    if (client >= kClients || direction > 1 || channel >= kClientChannels) return 0;
    const ULONG bit = 1u << channel;
    if (on) {
        if (e->playStream && InterlockedCompareExchange(&e->playStream->outstanding, 0, 0) < 2)
            InterlockedExchange(&e->playAlive, 0);
        if (e->recStream && InterlockedCompareExchange(&e->recStream->outstanding, 0, 0) < 2)
            InterlockedExchange(&e->recAlive, 0);
        // A stream that lost its transfers is stopped here and, like an idle
        // engine, started again below.
        const bool deadStream = !e->playAlive || !e->recAlive;
        if (deadStream) Stop(e);
        const ULONG wasActive = AnyActive(e);
        if (client != kAsioClient) SetActiveMask(e, client, direction, ActiveMask(e, client, direction) | bit);
        if (!wasActive || deadStream) {
            if (!e->running) Start(e);
            ClearPeriodState(e, false);
            if (!e->running) SetActiveMask(e, client, direction, ActiveMask(e, client, direction) & ~bit);
        }
    } else {
        SetActiveMask(e, client, direction, ActiveMask(e, client, direction) & ~bit);
        if (!AnyActive(e)) {
            ClearPeriodState(e, e->playStream != nullptr);
            if (e->playStream) ZeroBus(e);
        }
        ZeroMeters(e);
    }
    ResetBus(e, client, channel);
    return 0;
}

void ClearBufferHalves(Engine* e, ULONG restart) {
    if (!e) return;
    ClearPeriodState(e, false);
    if (restart) Start(e);
}

NTSTATUS EngineSetDeviceSampleRate(Engine* e, ULONG rate) {
    NTSTATUS status = SetDeviceSampleRate(e->record->lowerDevice, rate);
    if (NT_SUCCESS(status)) {
        e->sampleRate = rate;
        e->state->mixer.rate = rate;
        PublishSettings(e);
        SetBufferSize(e, e->bufferFrames);
    }
    SignalEventSlot(e->state, kEventRateChanged);
    return NT_SUCCESS(status) ? STATUS_SUCCESS : STATUS_DEVICE_DATA_ERROR;
}

void SetSampleRate(Engine* e, ULONG rate, bool restart) {
    const ULONG current = e->sampleRate;
    if (!restart && rate == current) return;
    if (AnyActive(e) || restart) {
        Stop(e);
        if (rate != current) EngineSetDeviceSampleRate(e, rate);
        e->sampleRate = rate;
        e->state->mixer.rate = rate;
        PublishSettings(e);
        Start(e);
    } else if (rate != current) {
        EngineSetDeviceSampleRate(e, rate);
    }
}

void SetBufferSize(Engine* e, ULONG frames) {
    // Any stream still completes into the period rings, running or not: all
    // of them stop before the rings are laid out for the new size.
    const bool wasRunning = e->running != 0 || AnyStream(e);
    if (wasRunning) Stop(e);
    const ULONG B = frames <= kMinBufferFrames ? kMinBufferFrames : (frames < kMaxBufferFrames ? frames : kMaxBufferFrames);
    e->bufferFrames = B;
    e->state->mixer.bufferFrames = B;
    PublishSettings(e);
    SetupBuffers(e);
    if (wasRunning) {
        Start(e);
        for (ULONG k = 0; k < 2; ++k)
            for (ULONG d = 0; d < 2; ++d)
                for (ULONG c = 0; c < kClientChannels; ++c)
                    if ((e->activeMask[k][d] & (1u << c)) && e->clientRings[k][d][c]) e->clientRings[k][d][c]->Reset();
    }
}

void SetTransferCount(Engine* e, ULONG count) {
    Stop(e);
    const ULONG U = (count >= 2 && count <= 9) ? count : 2;
    e->transferCount = U;
    e->state->mixer.transferCount = U;
    PublishSettings(e);
    Start(e);
}
