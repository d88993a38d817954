// KoralinDRV entry point, add-device and the simple request handlers.
#include "DeviceRecord.h"
#include "SharedBuffer.h"
#include "UserMappings.h"

namespace {

NTSTATUS DispatchCreateClose(PDEVICE_OBJECT, PIRP irp) { return CompleteIrp(irp, STATUS_SUCCESS, 0); }

NTSTATUS DispatchInternalDeviceControl(PDEVICE_OBJECT, PIRP irp) {
    return CompleteIrp(irp, STATUS_INVALID_DEVICE_REQUEST, 0);
}

// Cleanup and system control go down unchanged. In a child's record the place
// of lowerDevice holds the parent, which passes them on to the USB stack.
NTSTATUS DispatchPassDown(PDEVICE_OBJECT device, PIRP irp) {
    IoSkipCurrentIrpStackLocation(irp);
    return IoCallDriver(RecordOf(device)->lowerDevice, irp);
}

// Cleanup: the last handle of a file is closing, in its process, and the I/O
// manager cancels none of its requests: the file's parked notifications are
// completed as cancelled and whatever it mapped is unmapped (a process must
// not end with driver mappings in it). Then the request goes down unchanged.
NTSTATUS DispatchCleanup(PDEVICE_OBJECT device, PIRP irp) {
    auto* record = RecordOf(device);
    if (record->flags & kRecordIsChild) return DispatchPassDown(device, irp);
    PFILE_OBJECT file = IoGetCurrentIrpStackLocation(irp)->FileObject;
    CancelNotificationsOf(record, file);
    ReleaseMappingsOf(file);
    // A removed device has nothing below it any more.
    if (!NT_SUCCESS(IoAcquireRemoveLock(&record->removeLock, irp))) return CompleteIrp(irp, STATUS_SUCCESS, 0);
    IoSkipCurrentIrpStackLocation(irp);
    const NTSTATUS status = IoCallDriver(record->lowerDevice, irp);
    IoReleaseRemoveLock(&record->removeLock, irp);
    return status;
}

NTSTATUS DispatchPnp(PDEVICE_OBJECT device, PIRP irp) {
    if (RecordOf(device)->flags & kRecordIsChild) return DispatchPnpChild(device, irp);
    return DispatchPnpFunctional(device, irp);
}

NTSTATUS DispatchPower(PDEVICE_OBJECT device, PIRP irp) {
    if (RecordOf(device)->flags & kRecordIsChild) return DispatchPowerChild(device, irp);
    return DispatchPowerFunctional(device, irp);
}

void DriverUnload(PDRIVER_OBJECT) { KRL_PRINT("DRV DriverUnload >>>>>>\n"); }

}  // namespace

static_assert(offsetof(ChildRecord, flags) == offsetof(DeviceRecord, flags));
static_assert(offsetof(ChildRecord, parent) == offsetof(DeviceRecord, lowerDevice),
              "pass-down reads lowerDevice from either record kind");

extern "C" NTSTATUS DriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING) {
    KRL_PRINT("[CNTRL Built version - %s %s KORALIN ]----------------------------------\n", __DATE__, __TIME__);
    if (!IoIsWdmVersionAvailable(6, 0)) return STATUS_UNSUCCESSFUL;
    InitSharedBuffer();
    InitUserMappings();

    driver->DriverExtension->AddDevice = AddDevice;
    driver->DriverUnload = DriverUnload;
    driver->MajorFunction[IRP_MJ_CREATE] = DispatchCreateClose;
    driver->MajorFunction[IRP_MJ_CLOSE] = DispatchCreateClose;
    driver->MajorFunction[IRP_MJ_DEVICE_CONTROL] = DispatchDeviceControl;
    driver->MajorFunction[IRP_MJ_INTERNAL_DEVICE_CONTROL] = DispatchInternalDeviceControl;
    driver->MajorFunction[IRP_MJ_CLEANUP] = DispatchCleanup;
    driver->MajorFunction[IRP_MJ_SYSTEM_CONTROL] = DispatchPassDown;
    driver->MajorFunction[IRP_MJ_POWER] = DispatchPower;
    driver->MajorFunction[IRP_MJ_PNP] = DispatchPnp;
    return STATUS_SUCCESS;
}

NTSTATUS AddDevice(PDRIVER_OBJECT driver, PDEVICE_OBJECT physicalDevice) {
    PDEVICE_OBJECT fdo = nullptr;
    NTSTATUS status = IoCreateDevice(driver, sizeof(DeviceRecord), nullptr, FILE_DEVICE_UNKNOWN,
                                     FILE_DEVICE_SECURE_OPEN, FALSE, &fdo);
    if (!NT_SUCCESS(status)) return status;

    auto* record = RecordOf(fdo);
    std::memset(record, 0, sizeof *record);
    record->self = fdo;
    record->physicalDevice = physicalDevice;
    record->driver = driver;
    IoInitializeRemoveLock(&record->removeLock, kTagRemove, 0, 0);
    record->pnpState = PnpNotStarted;

    status = IoRegisterDeviceInterface(physicalDevice, &GUID_KORALIN_DEVICE_INTERFACE, nullptr,
                                       &record->interfaceName);
    if (NT_SUCCESS(status)) {
        record->lowerDevice = IoAttachDeviceToDeviceStack(fdo, physicalDevice);
        if (!record->lowerDevice) status = STATUS_NO_SUCH_DEVICE;
    }
    if (!NT_SUCCESS(status)) {
        if (record->interfaceName.Buffer) RtlFreeUnicodeString(&record->interfaceName);
        if (record->lowerDevice) IoDetachDevice(record->lowerDevice);
        IoDeleteDevice(fdo);
        return status;
    }

    fdo->Flags |= DO_POWER_PAGABLE;
    record->devicePowerState = PowerDeviceD0;
    record->systemPowerState = PowerSystemWorking;
    POWER_STATE d0;
    d0.DeviceState = PowerDeviceD0;
    PoSetPowerState(fdo, DevicePowerState, d0);
    fdo->Flags &= ~DO_DEVICE_INITIALIZING;

    InitNotificationQueue(record);
    return STATUS_SUCCESS;
}
