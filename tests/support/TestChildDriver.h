// A stand-in for KoralinWdmRt on KoralinDRV's child device: it attaches to
// the child, asks down its stack for the direct-call interface at start, as
// the WaveRT driver does, and lets go of it at removal. Tests reach the
// interface and what the driver saw through `testchild::g`.
#pragma once

#include "DirectCallInterface.h"
#include "wdm.h"

#include <functional>
#include <vector>

// {A2531017-D136-4FB6-B86C-0545AF2847A3}, as the WaveRT driver names it.
inline constexpr GUID kTestChildDirectCallGuid = {
    0xA2531017, 0xD136, 0x4FB6, {0xB8, 0x6C, 0x05, 0x45, 0xAF, 0x28, 0x47, 0xA3}};

namespace testchild {

struct Extension {
    PDEVICE_OBJECT lower;
};

struct Observed {
    PDEVICE_OBJECT fdo = nullptr;
    PDEVICE_OBJECT child = nullptr;
    USHORT askSize = sizeof(DirectCallInterface);
    USHORT askVersion = 2;  // newer than KoralinDRV's: it answers with its own
    NTSTATUS bindStatus = STATUS_PENDING;
    DirectCallInterface iface{};
    bool holding = false;
    // Lets go of the interface only after its removal went down the stack
    // (the bus driver's removal has dropped a reference by then).
    bool releaseAfterRemoveWentDown = false;
    std::vector<UCHAR> pnpSeen;  // minors that reached this driver, in order
    std::function<void(UCHAR)> onPnp;  // runs as each PnP request reaches this driver
};
inline Observed g;

inline NTSTATUS SignalDone(PDEVICE_OBJECT, PIRP, PVOID event) {
    KeSetEvent(static_cast<PKEVENT>(event), IO_NO_INCREMENT, FALSE);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

// A query-interface request of its own down the stack, as a function driver
// asks its bus driver.
inline NTSTATUS QueryInterface(PDEVICE_OBJECT fdo, const GUID& type, USHORT size, USHORT version, PINTERFACE out) {
    PDEVICE_OBJECT lower = static_cast<Extension*>(fdo->DeviceExtension)->lower;
    PIRP irp = IoAllocateIrp(lower->StackSize, FALSE);
    if (!irp) return STATUS_INSUFFICIENT_RESOURCES;
    irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = IRP_MJ_PNP;
    next->MinorFunction = IRP_MN_QUERY_INTERFACE;
    next->Parameters.QueryInterface.InterfaceType = &type;
    next->Parameters.QueryInterface.Size = size;
    next->Parameters.QueryInterface.Version = version;
    next->Parameters.QueryInterface.Interface = out;
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    IoSetCompletionRoutine(irp, SignalDone, &done, TRUE, TRUE, TRUE);
    if (IoCallDriver(lower, irp) == STATUS_PENDING) KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
    const NTSTATUS status = irp->IoStatus.Status;
    IoFreeIrp(irp);
    return status;
}

inline void Bind() {
    g.iface = DirectCallInterface{};
    g.bindStatus = QueryInterface(g.fdo, kTestChildDirectCallGuid, g.askSize, g.askVersion,
                                  reinterpret_cast<PINTERFACE>(&g.iface));
    g.holding = NT_SUCCESS(g.bindStatus);
}

inline void Release() {
    if (!g.holding) return;
    g.iface.InterfaceDereference(g.iface.context);
    g.holding = false;
}

inline void Send(uint32_t code, DeviceMessage& m) { g.iface.MessageDispatch(g.iface.state, code, &m); }

inline NTSTATUS ForwardAndWait(PDEVICE_OBJECT lower, PIRP irp) {
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    IoCopyCurrentIrpStackLocationToNext(irp);
    IoSetCompletionRoutine(irp, SignalDone, &done, TRUE, TRUE, TRUE);
    if (IoCallDriver(lower, irp) == STATUS_PENDING) KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
    return irp->IoStatus.Status;
}

inline NTSTATUS DispatchPnp(PDEVICE_OBJECT fdo, PIRP irp) {
    PDEVICE_OBJECT lower = static_cast<Extension*>(fdo->DeviceExtension)->lower;
    const UCHAR minor = IoGetCurrentIrpStackLocation(irp)->MinorFunction;
    g.pnpSeen.push_back(minor);
    if (g.onPnp) g.onPnp(minor);
    if (minor == IRP_MN_START_DEVICE) {
        const NTSTATUS status = ForwardAndWait(lower, irp);
        if (NT_SUCCESS(status)) Bind();
        irp->IoStatus.Status = status;
        IoCompleteRequest(irp, IO_NO_INCREMENT);
        return status;
    }
    if (minor == IRP_MN_REMOVE_DEVICE) {
        if (!g.releaseAfterRemoveWentDown) Release();
        IoSkipCurrentIrpStackLocation(irp);
        const NTSTATUS status = IoCallDriver(lower, irp);
        Release();
        IoDetachDevice(lower);
        IoDeleteDevice(fdo);
        g.fdo = nullptr;
        return status;
    }
    if (minor == IRP_MN_QUERY_REMOVE_DEVICE || minor == IRP_MN_QUERY_STOP_DEVICE ||
        minor == IRP_MN_CANCEL_REMOVE_DEVICE || minor == IRP_MN_CANCEL_STOP_DEVICE ||
        minor == IRP_MN_SURPRISE_REMOVAL || minor == IRP_MN_STOP_DEVICE)
        irp->IoStatus.Status = STATUS_SUCCESS;
    IoSkipCurrentIrpStackLocation(irp);
    return IoCallDriver(lower, irp);
}

inline NTSTATUS DispatchPower(PDEVICE_OBJECT fdo, PIRP irp) {
    PoStartNextPowerIrp(irp);
    IoSkipCurrentIrpStackLocation(irp);
    return PoCallDriver(static_cast<Extension*>(fdo->DeviceExtension)->lower, irp);
}

inline NTSTATUS DispatchOther(PDEVICE_OBJECT fdo, PIRP irp) {
    IoSkipCurrentIrpStackLocation(irp);
    return IoCallDriver(static_cast<Extension*>(fdo->DeviceExtension)->lower, irp);
}

inline NTSTATUS AddDevice(PDRIVER_OBJECT driver, PDEVICE_OBJECT child) {
    PDEVICE_OBJECT fdo = nullptr;
    const NTSTATUS status =
        IoCreateDevice(driver, sizeof(Extension), nullptr, FILE_DEVICE_UNKNOWN, FILE_DEVICE_SECURE_OPEN, FALSE, &fdo);
    if (!NT_SUCCESS(status)) return status;
    auto* ext = static_cast<Extension*>(fdo->DeviceExtension);
    ext->lower = IoAttachDeviceToDeviceStack(fdo, child);
    if (!ext->lower) {
        IoDeleteDevice(fdo);
        return STATUS_NO_SUCH_DEVICE;
    }
    fdo->Flags |= DO_POWER_PAGABLE;
    fdo->Flags &= ~DO_DEVICE_INITIALIZING;
    g.fdo = fdo;
    g.child = child;
    return STATUS_SUCCESS;
}

inline NTSTATUS DriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING) {
    driver->DriverExtension->AddDevice = AddDevice;
    for (auto& f : driver->MajorFunction) f = DispatchOther;
    driver->MajorFunction[IRP_MJ_PNP] = DispatchPnp;
    driver->MajorFunction[IRP_MJ_POWER] = DispatchPower;
    return STATUS_SUCCESS;
}

}  // namespace testchild
