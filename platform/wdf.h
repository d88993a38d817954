// The kernel-mode driver framework calls an audio miniport driver makes: a
// framework driver object that leaves the dispatch table to PortCls, and a
// miniport device wrapped around a device PortCls created. Declared from what
// KoralinWdmRt needs; implemented in platform/portcls.
#pragma once

#include "wdm.h"

struct WDFDRIVER__;
struct WDFDEVICE__;
using WDFDRIVER = WDFDRIVER__*;
using WDFDEVICE = WDFDEVICE__*;
using WDFOBJECT = void*;
using WDF_OBJECT_ATTRIBUTES = void;
constexpr WDF_OBJECT_ATTRIBUTES* WDF_NO_OBJECT_ATTRIBUTES = nullptr;

constexpr ULONG WdfDriverInitNonPnpDriver = 0x00000001;
constexpr ULONG WdfDriverInitNoDispatchOverride = 0x00000002;

using PFN_WDF_DRIVER_DEVICE_ADD = NTSTATUS (*)(WDFDRIVER driver, void* deviceInit);
using PFN_WDF_DRIVER_UNLOAD = void (*)(WDFDRIVER driver);

struct WDF_DRIVER_CONFIG {
    ULONG Size;
    PFN_WDF_DRIVER_DEVICE_ADD EvtDriverDeviceAdd;
    PFN_WDF_DRIVER_UNLOAD EvtDriverUnload;
    ULONG DriverInitFlags;
    ULONG DriverPoolTag;
};
inline void WDF_DRIVER_CONFIG_INIT(WDF_DRIVER_CONFIG* config, PFN_WDF_DRIVER_DEVICE_ADD deviceAdd) {
    *config = WDF_DRIVER_CONFIG{sizeof(WDF_DRIVER_CONFIG), deviceAdd, nullptr, 0, 0};
}

// One framework driver per driver object. Without WdfDriverInitNoDispatchOverride
// the framework takes the dispatch table over, as it does on Windows.
NTSTATUS WdfDriverCreate(PDRIVER_OBJECT driver, PUNICODE_STRING registryPath, WDF_OBJECT_ATTRIBUTES* attributes,
                         WDF_DRIVER_CONFIG* config, WDFDRIVER* out);
// Only for a framework driver created with WdfDriverInitNoDispatchOverride
// (a miniport driver): otherwise STATUS_INVALID_DEVICE_REQUEST.
NTSTATUS WdfDeviceMiniportCreate(WDFDRIVER driver, WDF_OBJECT_ATTRIBUTES* attributes, PDEVICE_OBJECT device,
                                 PDEVICE_OBJECT attachedDevice, PDEVICE_OBJECT physicalDevice, WDFDEVICE* out);
void WdfObjectDelete(WDFOBJECT object);
