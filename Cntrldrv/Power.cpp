// Power of the functional device: system requests turned into device
// requests by the Windows Driver Model's rules for a function driver, the
// streams stopped before the device sleeps and the device re-initialised
// when it is back at full power.
#include "DeviceState.h"

namespace {

constexpr ULONG kTagPower = MakePoolTag("Zra7");

// What one power request in progress needs between its steps.
struct PowerWork {
    DeviceRecord* record;
    PIRP irp;
    ULONG step;
    NTSTATUS status;
    DEVICE_POWER_STATE deviceStateToAsk;
    DEVICE_POWER_STATE previousDeviceState;
    UCHAR minor;
};

enum PowerStep : ULONG { kAskedDevice = 1, kSentDown = 2 };

// The device state that goes with a system state: D0 for working, and for
// any sleeping state never lighter than D3, whatever the capabilities allow
// (the Koralin keeps no state in D1 or D2 worth waking to).
DEVICE_POWER_STATE DeviceStateFor(const DeviceRecord* record, SYSTEM_POWER_STATE system) {
    if (system == PowerSystemWorking) return PowerDeviceD0;
    const DEVICE_POWER_STATE mapped =
        system < PowerSystemMaximum ? record->capabilities.DeviceState[system] : PowerDeviceUnspecified;
    return mapped < PowerDeviceD3 ? PowerDeviceD3 : mapped;
}

void Finish(PowerWork* work) {
    DeviceRecord* record = work->record;
    PIRP irp = work->irp;
    ExFreePoolWithTag(work, kTagPower);
    IoReleaseRemoveLock(&record->removeLock, irp);
}

// Completes the request with `status` (the next power request may start first).
void CompleteRequest(PowerWork* work, NTSTATUS status) {
    PIRP irp = work->irp;
    irp->IoStatus.Status = status;
    PoStartNextPowerIrp(irp);
    DeviceRecord* record = work->record;
    ExFreePoolWithTag(work, kTagPower);
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    IoReleaseRemoveLock(&record->removeLock, irp);
}

SYSTEM_POWER_STATE SystemStateOf(PIRP irp) {
    return IoGetCurrentIrpStackLocation(irp)->Parameters.Power.State.SystemState;
}

// ---------------------------------------------------------------- waking: down first, then the device
void DeviceDoneAfterSystem(PDEVICE_OBJECT, UCHAR, POWER_STATE, PVOID context, IO_STATUS_BLOCK* status) {
    CompleteRequest(static_cast<PowerWork*>(context), status->Status);
}

NTSTATUS WakingSystemCameBack(PDEVICE_OBJECT, PIRP irp, PVOID context) {
    auto* work = static_cast<PowerWork*>(context);
    if (!NT_SUCCESS(irp->IoStatus.Status)) {
        PoStartNextPowerIrp(irp);
        Finish(work);
        return STATUS_CONTINUE_COMPLETION;
    }
    if (work->minor == IRP_MN_SET_POWER) work->record->systemPowerState = SystemStateOf(irp);
    POWER_STATE d;
    d.DeviceState = work->deviceStateToAsk;
    work->step = kAskedDevice;
    const NTSTATUS status =
        PoRequestPowerIrp(work->record->physicalDevice, work->minor, d, DeviceDoneAfterSystem, work, nullptr);
    if (!NT_SUCCESS(status)) {
        irp->IoStatus.Status = status;
        PoStartNextPowerIrp(irp);
        Finish(work);
        return STATUS_CONTINUE_COMPLETION;
    }
    return STATUS_MORE_PROCESSING_REQUIRED;  // completed when the device request is done
}

// ---------------------------------------------------------------- sleeping: the device first, then down
NTSTATUS SleepingSystemCameBack(PDEVICE_OBJECT, PIRP irp, PVOID context) {
    auto* work = static_cast<PowerWork*>(context);
    if (NT_SUCCESS(irp->IoStatus.Status) && work->minor == IRP_MN_SET_POWER)
        work->record->systemPowerState = SystemStateOf(irp);
    PoStartNextPowerIrp(irp);
    Finish(work);
    return STATUS_CONTINUE_COMPLETION;
}

void DeviceDoneBeforeSystem(PDEVICE_OBJECT, UCHAR, POWER_STATE, PVOID context, IO_STATUS_BLOCK* status) {
    auto* work = static_cast<PowerWork*>(context);
    if (!NT_SUCCESS(status->Status)) {
        CompleteRequest(work, status->Status);
        return;
    }
    work->step = kSentDown;
    PIRP irp = work->irp;
    IoCopyCurrentIrpStackLocationToNext(irp);
    IoSetCompletionRoutine(irp, SleepingSystemCameBack, work, TRUE, TRUE, TRUE);
    PoCallDriver(work->record->lowerDevice, irp);
}

NTSTATUS SystemPower(PowerWork* work) {
    DeviceRecord* record = work->record;
    PIRP irp = work->irp;
    const SYSTEM_POWER_STATE system = SystemStateOf(irp);
    work->deviceStateToAsk = DeviceStateFor(record, system);
    IoMarkIrpPending(irp);
    if (system < static_cast<SYSTEM_POWER_STATE>(record->systemPowerState)) {
        work->step = kSentDown;
        IoCopyCurrentIrpStackLocationToNext(irp);
        IoSetCompletionRoutine(irp, WakingSystemCameBack, work, TRUE, TRUE, TRUE);
        PoCallDriver(record->lowerDevice, irp);
        return STATUS_PENDING;
    }
    POWER_STATE d;
    d.DeviceState = work->deviceStateToAsk;
    work->step = kAskedDevice;
    const NTSTATUS status =
        PoRequestPowerIrp(record->physicalDevice, work->minor, d, DeviceDoneBeforeSystem, work, nullptr);
    if (!NT_SUCCESS(status)) CompleteRequest(work, status);
    return STATUS_PENDING;
}

// ---------------------------------------------------------------- device requests
// Nothing may be in flight to a device the bus is about to suspend.
void StopStreams(DeviceRecord* record) {
    if (!record->state) return;
    LockEngine(record->state->engine);
    Stop(record->state->engine);
    UnlockEngine(record->state->engine);
}

void Reinitialise(DeviceRecord* record) {
    if (!record->state || record->pnpState != PnpStarted) return;
    LockEngine(record->state->engine);
    InitialiseDevice(record->state, true);
    UnlockEngine(record->state->engine);
}

NTSTATUS PassDownAndFinish(PowerWork* work) {
    PIRP irp = work->irp;
    DeviceRecord* record = work->record;
    ExFreePoolWithTag(work, kTagPower);
    PoStartNextPowerIrp(irp);
    IoSkipCurrentIrpStackLocation(irp);
    const NTSTATUS status = PoCallDriver(record->lowerDevice, irp);
    IoReleaseRemoveLock(&record->removeLock, irp);
    return status;
}

NTSTATUS DevicePower(PowerWork* work) {
    DeviceRecord* record = work->record;
    PIRP irp = work->irp;
    const DEVICE_POWER_STATE next = IoGetCurrentIrpStackLocation(irp)->Parameters.Power.State.DeviceState;
    work->previousDeviceState = static_cast<DEVICE_POWER_STATE>(record->devicePowerState);
    if (work->minor != IRP_MN_SET_POWER || next == work->previousDeviceState) return PassDownAndFinish(work);
    POWER_STATE reported;
    reported.DeviceState = next;
    if (next > work->previousDeviceState) {
        // Recorded first: a client request waiting for the engine while the
        // streams stop finds the device asleep and leaves it so.
        record->devicePowerState = next;
        StopStreams(record);
        PoSetPowerState(record->self, DevicePowerState, reported);
        return PassDownAndFinish(work);
    }
    // Raising power: the bus powers the device up first. Power requests
    // reach this power-pageable device at passive level, so it waits here
    // and re-initialises the device in this thread.
    const NTSTATUS status = SendDownAndWait(record, irp);
    if (NT_SUCCESS(status)) {
        record->devicePowerState = next;
        PoSetPowerState(record->self, DevicePowerState, reported);
        if (next == PowerDeviceD0) Reinitialise(record);
    }
    CompleteRequest(work, status);
    return status;
}

}  // namespace

NTSTATUS DispatchPowerFunctional(PDEVICE_OBJECT device, PIRP irp) {
    auto* record = RecordOf(device);
    NTSTATUS status = IoAcquireRemoveLock(&record->removeLock, irp);
    if (!NT_SUCCESS(status)) {
        PoStartNextPowerIrp(irp);
        irp->IoStatus.Status = status;
        IoCompleteRequest(irp, IO_NO_INCREMENT);
        return status;
    }
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    if (stack->MinorFunction != IRP_MN_SET_POWER && stack->MinorFunction != IRP_MN_QUERY_POWER) {
        PoStartNextPowerIrp(irp);
        IoSkipCurrentIrpStackLocation(irp);
        status = PoCallDriver(record->lowerDevice, irp);
        IoReleaseRemoveLock(&record->removeLock, irp);
        return status;
    }
    auto* work = static_cast<PowerWork*>(ExAllocatePoolWithTag(NonPagedPool, sizeof(PowerWork), kTagPower));
    if (!work) {
        PoStartNextPowerIrp(irp);
        irp->IoStatus.Status = STATUS_INSUFFICIENT_RESOURCES;
        IoCompleteRequest(irp, IO_NO_INCREMENT);
        IoReleaseRemoveLock(&record->removeLock, irp);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    *work = PowerWork{record, irp, 0, STATUS_SUCCESS, PowerDeviceUnspecified, PowerDeviceUnspecified,
                      stack->MinorFunction};
    return stack->Parameters.Power.Type == SystemPowerState ? SystemPower(work) : DevicePower(work);
}
