// Isochronous streams: allocation all or nothing, submission, the completion
// rule, and the cancel-and-drain of a stop.
#include "IsoStreams.h"

#include "DeviceRecord.h"

struct IsoStream {
    IsoStreamConfig config;
    volatile LONG outstanding;
    KEVENT drained;
    ULONG transferCount;
    IsoTransfer* transfers[kMaxTransfers];
};

namespace {

NTSTATUS TransferComplete(PDEVICE_OBJECT, PIRP irp, PVOID context);

bool AnyPacketWith(const _URB_ISOCH_TRANSFER& urb, const USBD_STATUS* codes, int count) {
    for (ULONG i = 0; i < urb.NumberOfPackets && i < kMaxPackets; ++i)
        for (int c = 0; c < count; ++c)
            if (urb.IsoPacket[i].Status == codes[c]) return true;
    return false;
}

void Drop(IsoStream* s) {
    volatile LONG* alive = s->config.alive;
    if (InterlockedDecrement(&s->outstanding) == 0) {
        // The record stays until `drained` is signalled: whoever waits on it
        // releases the record only afterwards.
        InterlockedExchange(alive, 0);
        KeSetEvent(&s->drained, IO_NO_INCREMENT, FALSE);
    }
}

NTSTATUS TransferComplete(PDEVICE_OBJECT, PIRP irp, PVOID context) {
    auto* t = static_cast<IsoTransfer*>(context);
    IsoStream* s = t->stream;
    const bool cancelled = ReadBooleanAcquire(&irp->Cancel) || irp->IoStatus.Status == STATUS_CANCELLED;
    const bool stopping = ReadAcquire(s->config.stopping) != 0;
    if (ClassifyCompletion(s->config.kind, irp->IoStatus.Status, cancelled, stopping, *t->urb) ==
        CompletionAction::Drop) {
        Drop(s);
    } else {
        s->config.completed(s->config.owner, t);
    }
    return STATUS_MORE_PROCESSING_REQUIRED;
}

void ReleaseStream(IsoStream* s) {
    for (ULONG i = 0; i < s->transferCount; ++i) {
        IsoTransfer* t = s->transfers[i];
        std::memset(t->buffer, 0, t->bufferCapacity);
        ExFreePoolWithTag(t->urb, kTagUsb);
        ExFreePoolWithTag(t, kTagUsb);
    }
    ExFreePoolWithTag(s, kTagUsb);
}

// Every transfer record and URB, or none.
NTSTATUS AllocateTransfers(IsoStream* s) {
    const IsoStreamConfig& c = s->config;
    for (ULONG i = 0; i < c.transferCount && i < kMaxTransfers; ++i) {
        auto* t = static_cast<IsoTransfer*>(ExAllocatePoolWithTag(NonPagedPool, sizeof(IsoTransfer), kTagUsb));
        auto* urb = t ? static_cast<_URB_ISOCH_TRANSFER*>(
                            ExAllocatePoolWithTag(NonPagedPool, GET_ISO_URB_SIZE(kMaxPackets), kTagUsb))
                      : nullptr;
        if (!urb) {
            if (t) ExFreePoolWithTag(t, kTagUsb);
            return STATUS_INSUFFICIENT_RESOURCES;
        }
        std::memset(static_cast<void*>(t), 0, sizeof *t);
        std::memset(static_cast<void*>(urb), 0, GET_ISO_URB_SIZE(kMaxPackets));
        t->index = i;
        t->request = c.requests[i];
        t->urb = urb;
        t->buffer = c.buffers[i];
        t->bufferCapacity = c.bufferCapacity;
        t->stream = s;
        s->transfers[i] = t;
        s->transferCount = i + 1;
    }
    return STATUS_SUCCESS;
}

}  // namespace

CompletionAction ClassifyCompletion(TransferKind kind, NTSTATUS status, bool cancelled, bool stopping,
                                    const _URB_ISOCH_TRANSFER& urb) {
    if (stopping || cancelled) return CompletionAction::Drop;
    // Packets that say the device is not there: nothing will come back.
    static const USBD_STATUS gone[] = {USBD_STATUS_DEV_NOT_RESPONDING, USBD_STATUS_DEVICE_GONE};
    if (NT_SUCCESS(status)) {
        // A capture whose packets say the device is gone carries nothing
        // worth reading. A transaction error only loses its packet: wires
        // have them now and then, and dropping the transfer for one would
        // wear the stream down to nothing.
        if (kind == TransferKind::Capture && AnyPacketWith(urb, gone, 2)) return CompletionAction::Drop;
        return CompletionAction::Resubmit;
    }
    // Windows' stacks fail a request as a whole when none of its packets
    // went. One submitted too late for its microframes is reused and sent
    // again (the stack starts a fresh stream for it), whichever of the three
    // late codes its packets carry and whatever its kind. So is one whose
    // packets met transaction errors: the feedback transfer has one packet,
    // and the stream would lose a transfer to every error on the wire.
    static const USBD_STATUS again[] = {USBD_STATUS_ISO_NOT_ACCESSED_BY_HW, USBD_STATUS_ISO_NA_LATE_USBPORT,
                                        USBD_STATUS_ISO_NOT_ACCESSED_LATE, USBD_STATUS_XACT_ERROR};
    const bool requestFailed =
        urb.Hdr.Status == USBD_STATUS_CANCELED || urb.Hdr.Status == USBD_STATUS_ISOCH_REQUEST_FAILED;
    return requestFailed && AnyPacketWith(urb, again, 4) && !AnyPacketWith(urb, gone, 2) ? CompletionAction::Resubmit
                                                                                        : CompletionAction::Drop;
}

void BuildIsoUrb(IsoTransfer* t, ULONG packets, ULONG flags) {
    _URB_ISOCH_TRANSFER* urb = t->urb;
    std::memset(static_cast<void*>(urb), 0, GET_ISO_URB_SIZE(kMaxPackets));
    urb->Hdr.Length = static_cast<USHORT>(GET_ISO_URB_SIZE(packets));
    urb->Hdr.Function = URB_FUNCTION_ISOCH_TRANSFER;
    urb->PipeHandle = t->stream->config.pipe->PipeHandle;
    urb->TransferFlags = flags;
    urb->TransferBuffer = t->buffer;
    urb->TransferBufferLength = t->bufferLength;
    urb->NumberOfPackets = packets;
    urb->StartFrame = 0;
    for (ULONG i = 0; i < packets; ++i) urb->IsoPacket[i].Offset = t->packetOffsets[i];
}

NTSTATUS SubmitTransfer(IsoTransfer* t) {
    PIRP irp = t->request;
    IoReuseIrp(irp, STATUS_SUCCESS);
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
    next->Parameters.DeviceIoControl.IoControlCode = IOCTL_INTERNAL_USB_SUBMIT_URB;
    next->Parameters.Others.Argument1 = t->urb;
    IoSetCompletionRoutine(irp, TransferComplete, t, TRUE, TRUE, TRUE);
    return IoCallDriver(t->stream->config.lowerDevice, irp);
}

IsoStream* CreateIsoStream(const IsoStreamConfig& config, NTSTATUS* status) {
    auto* s = static_cast<IsoStream*>(ExAllocatePoolWithTag(NonPagedPool, sizeof(IsoStream), kTagUsb));
    if (!s) {
        *status = STATUS_INSUFFICIENT_RESOURCES;
        return nullptr;
    }
    std::memset(static_cast<void*>(s), 0, sizeof *s);
    s->config = config;
    KeInitializeEvent(&s->drained, NotificationEvent, FALSE);
    if (!NT_SUCCESS(AllocateTransfers(s))) {
        // A stream with fewer transfers than asked is not created at all.
        ReleaseStream(s);
        *status = STATUS_INSUFFICIENT_RESOURCES;
        return nullptr;
    }
    InterlockedExchange(config.alive, 1);
    // Creation holds one count of its own, so the count reaches zero once
    // only: no completion of a transfer dropped meanwhile signals `drained`
    // or touches the record after a release below.
    InterlockedExchange(&s->outstanding, 1);
    for (ULONG i = 0; i < s->transferCount; ++i) {
        IsoTransfer* t = s->transfers[i];
        config.prepare(config.owner, t);
        InterlockedIncrement(&s->outstanding);
        const NTSTATUS submitted = SubmitTransfer(t);
        if (!NT_SUCCESS(submitted) && NT_SUCCESS(*status)) *status = submitted;
    }
    if (InterlockedDecrement(&s->outstanding) == 0) {
        // Every transfer was dropped already.
        InterlockedExchange(config.alive, 0);
        if (NT_SUCCESS(*status)) *status = STATUS_UNSUCCESSFUL;
        ReleaseStream(s);
        return nullptr;
    }
    return s;
}

void StopIsoStream(IsoStream*& s) {
    if (!s) return;
    InterlockedExchange(s->config.stopping, 1);
    for (ULONG i = 0; i < s->transferCount; ++i) IoCancelIrp(s->transfers[i]->request);
    LARGE_INTEGER wait;
    wait.QuadPart = -10 * 10000;  // 10 ms
    KeDelayExecutionThread(KernelMode, FALSE, &wait);
    for (int step = 0; step < 40; ++step) {
        LARGE_INTEGER t;
        t.QuadPart = -100 * 10000;  // 100 ms
        if (KeWaitForSingleObject(&s->drained, Executive, KernelMode, FALSE, &t) == STATUS_SUCCESS) break;
    }
    if (Outstanding(s) != 0) KRL_PRINT("DRV stream drain abandoned with %d outstanding\n", static_cast<int>(Outstanding(s)));
    ReleaseStream(s);
    s = nullptr;
}

LONG Outstanding(const IsoStream* s) { return s ? ReadAcquire(&s->outstanding) : 0; }

ULONG TransferCount(const IsoStream* s) { return s ? s->transferCount : 0; }
