// Plug and play of the functional device: start builds the device state and
// the child, query stop and query remove are refused while KoralinWdmRt holds
// the direct-call interface, stop, surprise removal and removal take the
// device down, capabilities are copied.
#include "DeviceState.h"

namespace {

constexpr ULONG kCapabilitySurpriseRemovalOk = 1u << 9;
constexpr USHORT kCapabilitiesSize = 64;

NTSTATUS SignalOnCompletion(PDEVICE_OBJECT, PIRP, PVOID context) {
    KeSetEvent(static_cast<PKEVENT>(context), IO_NO_INCREMENT, FALSE);
    return STATUS_MORE_PROCESSING_REQUIRED;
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

void DisableInterface(DeviceRecord* record, bool releaseName) {
    if (!record->interfaceName.Buffer) return;
    IoSetDeviceInterfaceState(&record->interfaceName, FALSE);
    if (releaseName) RtlFreeUnicodeString(&record->interfaceName);
}

// The engine stops and the device state says so to its clients; with
// `releaseDevice` the USB configuration goes too (a plug-and-play stop hands
// the device's resources back).
void TakeDown(DeviceRecord* record, bool releaseDevice) {
    DeviceState* state = record->state;
    if (!state) return;
    LockEngine(state->engine);
    StopDeviceState(state);
    Stop(state->engine);
    if (releaseDevice && state->usb.configHandle) ReleaseConfiguration(record->lowerDevice, state->usb);
    UnlockEngine(state->engine);
}

NTSTATUS StartDevice(DeviceRecord* record, PIRP irp) {
    NTSTATUS status = SendDownAndWait(record, irp);
    if (!NT_SUCCESS(status)) return CompleteAndRelease(record, irp, status);

    // A start after a stop keeps the device state (and with it the interface
    // name and the child): one state per device, from add-device to removal.
    const bool first = record->state == nullptr;
    if (first && !NT_SUCCESS(CreateDeviceState(record, &record->state))) {
        record->state = nullptr;
        return CompleteAndRelease(record, irp, STATUS_INSUFFICIENT_RESOURCES);
    }
    DeviceState* state = record->state;
    LockEngine(state->engine);
    status = InitialiseDevice(state, false);
    UnlockEngine(state->engine);
    if (!NT_SUCCESS(status)) {
        if (first) {
            DestroyDeviceState(state);
            record->state = nullptr;
        }
        return CompleteAndRelease(record, irp, status);
    }
    record->rateAtStart = Settings(state->engine).sampleRate;

    status = record->interfaceName.Buffer ? IoSetDeviceInterfaceState(&record->interfaceName, TRUE)
                                          : STATUS_INVALID_DEVICE_STATE;
    if (NT_SUCCESS(status)) status = CreateChildDevice(record);
    if (!NT_SUCCESS(status)) {
        DisableInterface(record, false);
        TakeDown(record, true);
        return CompleteAndRelease(record, irp, status);
    }
    record->pnpState = PnpStarted;
    record->stoppedByPnp = FALSE;
    return CompleteAndRelease(record, irp, STATUS_SUCCESS);
}

// The lower stack's answer is waited for; `restore` is the state on success.
NTSTATUS CancelAndRestore(DeviceRecord* record, PIRP irp, ULONG restore) {
    const NTSTATUS status = SendDownAndWait(record, irp);
    if (NT_SUCCESS(status)) record->pnpState = restore;
    return CompleteAndRelease(record, irp, status);
}

NTSTATUS QueryCapabilities(DeviceRecord* record, PIRP irp) {
    DEVICE_CAPABILITIES* caps = IoGetCurrentIrpStackLocation(irp)->Parameters.DeviceCapabilities.Capabilities;
    if (!caps || caps->Version == 0 || caps->Size < kCapabilitiesSize)
        return CompleteAndRelease(record, irp, STATUS_UNSUCCESSFUL);
    caps->Flags |= kCapabilitySurpriseRemovalOk;
    const NTSTATUS status = SendDownAndWait(record, irp);
    if (NT_SUCCESS(status)) std::memcpy(&record->capabilities, caps, sizeof record->capabilities);
    // The bus may have cleared it; the device copes with going away unannounced.
    caps->Flags |= kCapabilitySurpriseRemovalOk;
    return CompleteAndRelease(record, irp, status);
}

NTSTATUS RemoveDevice(PDEVICE_OBJECT device, DeviceRecord* record, PIRP irp) {
    if (record->pnpState != PnpSurpriseRemoved) TakeDown(record, false);
    DisableInterface(record, true);
    record->pnpState = PnpRemoved;
    // No request may still be inside the driver when the stack goes.
    IoReleaseRemoveLockAndWait(&record->removeLock, irp);
    irp->IoStatus.Status = STATUS_SUCCESS;
    IoSkipCurrentIrpStackLocation(irp);
    const NTSTATUS status = IoCallDriver(record->lowerDevice, irp);
    if (record->state) DestroyDeviceState(record->state);
    record->state = nullptr;
    DeleteChildDevices(record);
    IoDetachDevice(record->lowerDevice);
    IoDeleteDevice(device);
    return status;
}

}  // namespace

NTSTATUS SendDownAndWait(DeviceRecord* record, PIRP irp) {
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    IoCopyCurrentIrpStackLocationToNext(irp);
    IoSetCompletionRoutine(irp, SignalOnCompletion, &event, TRUE, TRUE, TRUE);
    const bool power = IoGetCurrentIrpStackLocation(irp)->MajorFunction == IRP_MJ_POWER;
    const NTSTATUS sent = power ? PoCallDriver(record->lowerDevice, irp) : IoCallDriver(record->lowerDevice, irp);
    if (sent == STATUS_PENDING) KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr);
    return irp->IoStatus.Status;
}

NTSTATUS DispatchPnpFunctional(PDEVICE_OBJECT device, PIRP irp) {
    auto* record = RecordOf(device);
    NTSTATUS status = IoAcquireRemoveLock(&record->removeLock, irp);
    if (!NT_SUCCESS(status)) {
        irp->IoStatus.Status = status;
        IoCompleteRequest(irp, IO_NO_INCREMENT);
        return status;
    }
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    switch (stack->MinorFunction) {
    case IRP_MN_START_DEVICE:
        return StartDevice(record, irp);
    case IRP_MN_QUERY_REMOVE_DEVICE:
        // KoralinWdmRt holds the direct-call interface: the device may not go.
        if (record->interfaceRefs != 0) return CompleteAndRelease(record, irp, STATUS_UNSUCCESSFUL);
        record->previousPnpState = record->pnpState;
        record->pnpState = PnpRemovePending;
        irp->IoStatus.Status = STATUS_SUCCESS;
        return PassDown(record, irp);
    case IRP_MN_REMOVE_DEVICE:
        return RemoveDevice(device, record, irp);
    case IRP_MN_CANCEL_REMOVE_DEVICE:
        if (record->pnpState == PnpRemovePending) return CancelAndRestore(record, irp, record->previousPnpState);
        irp->IoStatus.Status = STATUS_SUCCESS;
        return PassDown(record, irp);
    case IRP_MN_STOP_DEVICE:
        if (record->pnpState == PnpStopPending) {
            TakeDown(record, true);
            // The name is kept for the next start, which enables it again.
            DisableInterface(record, false);
            record->pnpState = PnpNotStarted;
            record->stoppedByPnp = TRUE;
        }
        irp->IoStatus.Status = STATUS_SUCCESS;
        return PassDown(record, irp);
    case IRP_MN_QUERY_STOP_DEVICE:
        if (record->interfaceRefs != 0) return CompleteAndRelease(record, irp, STATUS_UNSUCCESSFUL);
        if (record->pnpState == PnpStarted) record->pnpState = PnpStopPending;
        irp->IoStatus.Status = STATUS_SUCCESS;
        return PassDown(record, irp);
    case IRP_MN_CANCEL_STOP_DEVICE:
        if (record->pnpState == PnpStopPending) return CancelAndRestore(record, irp, PnpStarted);
        irp->IoStatus.Status = STATUS_SUCCESS;
        return PassDown(record, irp);
    case IRP_MN_QUERY_DEVICE_RELATIONS:
        // Other relation types are not this driver's to answer: they go down untouched.
        if (stack->Parameters.QueryDeviceRelations.Type == BusRelations)
            irp->IoStatus.Status = AddChildrenToRelations(record, irp);
        return PassDown(record, irp);
    case IRP_MN_QUERY_CAPABILITIES:
        return QueryCapabilities(record, irp);
    case IRP_MN_SURPRISE_REMOVAL:
        record->pnpState = PnpSurpriseRemoved;
        // The child is no longer reported; the PnP manager removes its stack,
        // and this device's removal deletes the object.
        record->childrenMissing = TRUE;
        IoInvalidateDeviceRelations(record->physicalDevice, BusRelations);
        TakeDown(record, false);
        DisableInterface(record, true);
        irp->IoStatus.Status = STATUS_SUCCESS;
        return PassDown(record, irp);
    default:
        return PassDown(record, irp);
    }
}
