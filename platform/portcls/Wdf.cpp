// The framework calls of a miniport driver: a framework driver object per
// driver object, and miniport devices over devices another model created.
#include "wdf.h"

#include "kernel/KernelSim.h"

// The framework driver record. The flags and pool tag come from the config, and `devices` counts
// live miniport devices created under it.
struct WDFDRIVER__ {
    PDRIVER_OBJECT driver;
    ULONG flags;
    ULONG poolTag;
    int devices;
};
// Pairs a miniport device object with the framework driver that created it.
struct WDFDEVICE__ {
    WDFDRIVER driver;
    PDEVICE_OBJECT device;
};

namespace {
constexpr ULONG kTagFramework = MakePoolTag("Wdf ");
constexpr ULONG kKindDriver = 1, kKindDevice = 2;
// Every framework object starts with its kind, so WdfObjectDelete can tell them apart.
struct Header {
    ULONG kind;
};
// Every handle given out points at `body`. WdfObjectDelete steps back from it to reach the header.
template <typename T>
struct Object {
    Header header;
    T body;
};

// Completes every request as invalid. It is installed when the framework takes over a driver's
// dispatch table.
NTSTATUS FrameworkDispatch(PDEVICE_OBJECT, PIRP irp) {
    irp->IoStatus.Status = STATUS_INVALID_DEVICE_REQUEST;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return STATUS_INVALID_DEVICE_REQUEST;
}
}  // namespace

NTSTATUS WdfDriverCreate(PDRIVER_OBJECT driver, PUNICODE_STRING registryPath, WDF_OBJECT_ATTRIBUTES*,
                         WDF_DRIVER_CONFIG* config, WDFDRIVER* out) {
    // The config's Size must equal this header's structure size exactly.
    if (!driver || !registryPath || !config || config->Size != sizeof(WDF_DRIVER_CONFIG)) return STATUS_INVALID_PARAMETER;
    auto* o = static_cast<Object<WDFDRIVER__>*>(ExAllocatePoolWithTag(NonPagedPool, sizeof(Object<WDFDRIVER__>), kTagFramework));
    if (!o) return STATUS_INSUFFICIENT_RESOURCES;
    o->header.kind = kKindDriver;
    o->body = WDFDRIVER__{driver, config->DriverInitFlags, config->DriverPoolTag, 0};
    // Without the flag the framework owns the dispatch table, as it does on Windows.
    if (!(config->DriverInitFlags & WdfDriverInitNoDispatchOverride))
        for (auto& f : driver->MajorFunction) f = FrameworkDispatch;
    // The output handle is optional, and it points at the body rather than the header.
    if (out) *out = &o->body;
    return STATUS_SUCCESS;
}

NTSTATUS WdfDeviceMiniportCreate(WDFDRIVER driver, WDF_OBJECT_ATTRIBUTES*, PDEVICE_OBJECT device,
                                 PDEVICE_OBJECT, PDEVICE_OBJECT, WDFDEVICE* out) {
    if (!driver || !device || !out) return STATUS_INVALID_PARAMETER;
    // A miniport device may only be created under a driver created with
    // WdfDriverInitNoDispatchOverride.
    if (!(driver->flags & WdfDriverInitNoDispatchOverride)) return STATUS_INVALID_DEVICE_REQUEST;
    auto* o = static_cast<Object<WDFDEVICE__>*>(ExAllocatePoolWithTag(NonPagedPool, sizeof(Object<WDFDEVICE__>), kTagFramework));
    if (!o) return STATUS_INSUFFICIENT_RESOURCES;
    o->header.kind = kKindDevice;
    o->body = WDFDEVICE__{driver, device};
    // Raised here and lowered when the device object is deleted. Deleting the driver while it is
    // nonzero is reported.
    ++driver->devices;
    *out = &o->body;
    return STATUS_SUCCESS;
}

void WdfObjectDelete(WDFOBJECT object) {
    if (!object) return;
    // Every object type is located through the driver type's body offset.
    auto* header = reinterpret_cast<Header*>(static_cast<char*>(object) - offsetof(Object<WDFDRIVER__>, body));
    if (header->kind == kKindDevice) {
        --reinterpret_cast<Object<WDFDEVICE__>*>(header)->body.driver->devices;
    } else if (header->kind == kKindDriver) {
        // The violation is reported, but the driver record is freed anyway.
        if (reinterpret_cast<Object<WDFDRIVER__>*>(header)->body.devices != 0)
            ksim::ReportViolation("wdf-driver-deleted-with-devices", "framework driver deleted while miniport devices remain");
    } else {
        ksim::ReportViolation("wdf-bad-object", "WdfObjectDelete of something that is no framework object");
        return;
    }
    // The kind is cleared before the block is freed, so the freed memory no longer carries a valid
    // kind.
    header->kind = 0;
    ExFreePoolWithTag(header, kTagFramework);
}
