// The link to KoralinDRV: the direct-call interface asked for down the device
// stack at start, and the two queries every format and pacing decision reads.
#include "WaveRt.h"

namespace wavert {

// {A2531017-D136-4FB6-B86C-0545AF2847A3}
inline constexpr GUID GUID_KORALIN_DIRECT_CALL = {
    0xA2531017, 0xD136, 0x4FB6, {0xB8, 0x6C, 0x05, 0x45, 0xAF, 0x28, 0x47, 0xA3}};

// A synchronous query-interface request to our own device: PortCls passes it
// down to KoralinDRV's child device, which fills the record in the extension.
NTSTATUS AcquireLink(PDEVICE_OBJECT device) {
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    IO_STATUS_BLOCK ioStatus{STATUS_NOT_SUPPORTED, 0};
    PIRP irp = IoBuildSynchronousFsdRequest(IRP_MJ_PNP, device, nullptr, 0, nullptr, &done, &ioStatus);
    if (!irp) return STATUS_INSUFFICIENT_RESOURCES;
    irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
    irp->RequestorMode = KernelMode;
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->MinorFunction = IRP_MN_QUERY_INTERFACE;
    next->Parameters.QueryInterface.InterfaceType = &GUID_KORALIN_DIRECT_CALL;
    next->Parameters.QueryInterface.Size = kDirectCallInterfaceSize;
    next->Parameters.QueryInterface.Version = kDirectCallInterfaceVersion;
    next->Parameters.QueryInterface.Interface = reinterpret_cast<PINTERFACE>(LinkOf(device));
    next->Parameters.QueryInterface.InterfaceSpecificData = nullptr;
    NTSTATUS status = IofCallDriver(device, irp);
    if (status == STATUS_PENDING) {
        KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
        status = ioStatus.Status;
    }
    return status;
}

ULONG QueryRate(const Link& link) {
    if (!link.Present()) return 0;
    DeviceMessage m{};
    Send(link, MsgQueryRate, &m);
    return m.slot12;
}

ULONG QueryBlockSize(const Link& link) {
    DeviceMessage m{};
    Send(link, MsgQueryBlockSize, &m);
    return m.slot0;
}

}  // namespace wavert
