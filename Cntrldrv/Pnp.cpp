// Plug and play and power of the functional device: start builds the device
// state and starts streaming, stop and removal take it down again.
#include "DeviceState.h"

namespace {

NTSTATUS SignalOnCompletion(PDEVICE_OBJECT, PIRP, PVOID context) {
    KeSetEvent(static_cast<PKEVENT>(context), IO_NO_INCREMENT, FALSE);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

// Sends the request down and waits for the lower stack to finish with it.
NTSTATUS ForwardAndWait(DeviceRecord* record, PIRP irp) {
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    IoCopyCurrentIrpStackLocationToNext(irp);
    IoSetCompletionRoutine(irp, SignalOnCompletion, &event, TRUE, TRUE, TRUE);
    NTSTATUS status = IoCallDriver(record->lowerDevice, irp);
    if (status == STATUS_PENDING) {
        KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr);
        status = irp->IoStatus.Status;
    }
    return status;
}

NTSTATUS PassDown(DeviceRecord* record, PIRP irp) {
    IoSkipCurrentIrpStackLocation(irp);
    NTSTATUS status = IoCallDriver(record->lowerDevice, irp);
    IoReleaseRemoveLock(&record->removeLock, irp);
    return status;
}

NTSTATUS CompleteAndRelease(DeviceRecord* record, PIRP irp, NTSTATUS status) {
    irp->IoStatus.Status = status;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    IoReleaseRemoveLock(&record->removeLock, irp);
    return status;
}

NTSTATUS StartDevice(DeviceRecord* record) {
    DeviceState* state = record->state;
    if (!state) {
        NTSTATUS status = CreateDeviceState(record, &state);
        if (!NT_SUCCESS(status)) return status;
        record->state = state;
    }
    LockEngine(state->engine);
    const NTSTATUS status = InitialiseDevice(state, false);
    UnlockEngine(state->engine);
    if (!NT_SUCCESS(status)) {
        DestroyDeviceState(state);
        record->state = nullptr;
        return status;
    }
    IoSetDeviceInterfaceState(&record->interfaceName, TRUE);
    return STATUS_SUCCESS;
}

void TakeDown(DeviceRecord* record) {
    if (record->state) {
        LockEngine(record->state->engine);
        StopDeviceState(record->state);
        Stop(record->state->engine);
        UnlockEngine(record->state->engine);
    }
    IoSetDeviceInterfaceState(&record->interfaceName, FALSE);
}

}  // namespace

NTSTATUS DispatchPnpFunctional(PDEVICE_OBJECT device, PIRP irp) {
    auto* record = RecordOf(device);
    NTSTATUS status = IoAcquireRemoveLock(&record->removeLock, irp);
    if (!NT_SUCCESS(status)) {
        irp->IoStatus.Status = status;
        IoCompleteRequest(irp, IO_NO_INCREMENT);
        return status;
    }
    switch (IoGetCurrentIrpStackLocation(irp)->MinorFunction) {
    case IRP_MN_START_DEVICE:
        status = ForwardAndWait(record, irp);
        if (NT_SUCCESS(status)) status = StartDevice(record);
        if (NT_SUCCESS(status)) record->pnpState = PnpStarted;
        return CompleteAndRelease(record, irp, status);
    case IRP_MN_QUERY_STOP_DEVICE:
    case IRP_MN_QUERY_REMOVE_DEVICE:
        // The WaveRT driver holds the direct-call interface: neither may go.
        if (record->interfaceRefs > 0) return CompleteAndRelease(record, irp, STATUS_DEVICE_BUSY);
        record->previousPnpState = record->pnpState;
        record->pnpState = IoGetCurrentIrpStackLocation(irp)->MinorFunction == IRP_MN_QUERY_STOP_DEVICE
                               ? PnpStopPending
                               : PnpRemovePending;
        irp->IoStatus.Status = STATUS_SUCCESS;
        return PassDown(record, irp);
    case IRP_MN_CANCEL_STOP_DEVICE:
    case IRP_MN_CANCEL_REMOVE_DEVICE:
        record->pnpState = record->previousPnpState;
        irp->IoStatus.Status = STATUS_SUCCESS;
        return PassDown(record, irp);
    case IRP_MN_STOP_DEVICE:
        TakeDown(record);
        record->pnpState = PnpNotStarted;
        irp->IoStatus.Status = STATUS_SUCCESS;
        return PassDown(record, irp);
    case IRP_MN_SURPRISE_REMOVAL:
        record->pnpState = PnpSurpriseRemoved;
        TakeDown(record);
        irp->IoStatus.Status = STATUS_SUCCESS;
        return PassDown(record, irp);
    case IRP_MN_REMOVE_DEVICE: {
        if (record->pnpState != PnpSurpriseRemoved) TakeDown(record);
        record->pnpState = PnpRemoved;
        irp->IoStatus.Status = STATUS_SUCCESS;
        IoSkipCurrentIrpStackLocation(irp);
        status = IoCallDriver(record->lowerDevice, irp);
        IoReleaseRemoveLockAndWait(&record->removeLock, irp);
        if (record->state) DestroyDeviceState(record->state);
        record->state = nullptr;
        RtlFreeUnicodeString(&record->interfaceName);
        IoDetachDevice(record->lowerDevice);
        IoDeleteDevice(device);
        return status;
    }
    default:
        return PassDown(record, irp);
    }
}

NTSTATUS DispatchPowerFunctional(PDEVICE_OBJECT device, PIRP irp) {
    auto* record = RecordOf(device);
    NTSTATUS status = IoAcquireRemoveLock(&record->removeLock, irp);
    if (!NT_SUCCESS(status)) {
        PoStartNextPowerIrp(irp);
        irp->IoStatus.Status = status;
        IoCompleteRequest(irp, IO_NO_INCREMENT);
        return status;
    }
    PoStartNextPowerIrp(irp);
    IoSkipCurrentIrpStackLocation(irp);
    status = PoCallDriver(record->lowerDevice, irp);
    IoReleaseRemoveLock(&record->removeLock, irp);
    return status;
}
