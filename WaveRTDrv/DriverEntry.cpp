// KoralinWdmRt's entry points: driver entry, add-device with the control
// interface, device start (the twelve subdevices), the dispatch routines it
// keeps for itself in front of PortCls, and unload. PASSIVE_LEVEL throughout.
#include "ControlRequest.h"
#include "WaveRt.h"

namespace wavert {

void SetAdapterStartRequest(IAdapterCore* core, PIRP irp);

namespace {

UNICODE_STRING g_registryPath;
UNICODE_STRING g_controlLink;  // the last added device's; a second replaces the first
WDFDRIVER g_framework = nullptr;
PDRIVER_UNLOAD g_portClsUnload = nullptr;

constexpr ULONG kMaxSubdevices = 12;
constexpr ULONG kNoticeMinimumLength = 12;  // group at 0, command at 8

void FreeControlLink() {
    if (g_controlLink.Buffer) RtlFreeUnicodeString(&g_controlLink);
    g_controlLink = UNICODE_STRING{};
}

void FreeRegistryPath() {
    if (g_registryPath.Buffer) ExFreePoolWithTag(g_registryPath.Buffer, kTagRegistryPath);
    g_registryPath = UNICODE_STRING{};
}

NTSTATUS Complete(PIRP irp, NTSTATUS status) {
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = 0;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

IAdapterCore* RecordedAdapter(PDEVICE_OBJECT device) { return *AdapterSlotOf(device); }

void BroadcastFormatChange(PDEVICE_OBJECT device) {
    if (IAdapterCore* core = RecordedAdapter(device)) core->BroadcastFormatChange();
}

bool IsControlName(const UNICODE_STRING& name) {
    constexpr size_t kLength = sizeof(kControlReferenceString) / sizeof(WCHAR) - 1;
    if (!name.Buffer || name.Length != (kLength + 1) * sizeof(WCHAR) || name.Buffer[0] != L'\\') return false;
    for (size_t i = 0; i < kLength; ++i) {
        WCHAR a = name.Buffer[i + 1], b = kControlReferenceString[i];
        if (a >= L'a' && a <= L'z') a = static_cast<WCHAR>(a - L'a' + L'A');
        if (b >= L'a' && b <= L'z') b = static_cast<WCHAR>(b - L'a' + L'A');
        if (a != b) return false;
    }
    return true;
}

NTSTATUS DispatchCreate(PDEVICE_OBJECT device, PIRP irp) {
    PFILE_OBJECT file = IoGetCurrentIrpStackLocation(irp)->FileObject;
    if (file && IsControlName(file->FileName)) return Complete(irp, STATUS_SUCCESS);
    return PcDispatchIrp(device, irp);
}

// The rate notices of the panel and the ASIO driver: group 1, command 15
// ("about to change") or 16 ("changed") makes every pin re-announce its
// formats. Nothing comes back in the block.
NTSTATUS DispatchDeviceControl(PDEVICE_OBJECT device, PIRP irp) {
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    if (stack->Parameters.DeviceIoControl.IoControlCode != IOCTL_KRL_NOTIFY) return PcDispatchIrp(device, irp);
    if (stack->Parameters.DeviceIoControl.InputBufferLength < kNoticeMinimumLength || !irp->AssociatedIrp.SystemBuffer)
        return Complete(irp, STATUS_INVALID_PARAMETER);
    const auto* words = static_cast<const uint8_t*>(irp->AssociatedIrp.SystemBuffer);
    uint32_t group, command;
    std::memcpy(&group, words + 0, sizeof group);
    std::memcpy(&command, words + 8, sizeof command);
    if (group == DeviceGroup && (command == WaveRtRateChanging || command == WaveRtRateChanged))
        BroadcastFormatChange(device);
    return Complete(irp, STATUS_SUCCESS);
}

NTSTATUS DispatchInternalDeviceControl(PDEVICE_OBJECT device, PIRP irp) {
    BroadcastFormatChange(device);
    return PcDispatchIrp(device, irp);
}

// Stop and removal let go of the cache before PortCls tears the subdevices
// down, and of the recorded adapter.
NTSTATUS DispatchPnp(PDEVICE_OBJECT device, PIRP irp) {
    const UCHAR minor = IoGetCurrentIrpStackLocation(irp)->MinorFunction;
    if (minor == IRP_MN_REMOVE_DEVICE || minor == IRP_MN_STOP_DEVICE || minor == IRP_MN_SURPRISE_REMOVAL) {
        IAdapterCore** slot = AdapterSlotOf(device);
        if (IAdapterCore* core = *slot) {
            core->ReleaseAllCachedSubdevices();
            *slot = nullptr;
            core->Release();
        }
    }
    return PcDispatchIrp(device, irp);
}

NTSTATUS AddDevice(PDRIVER_OBJECT driver, PDEVICE_OBJECT physicalDevice) {
    UNICODE_STRING reference;
    RtlInitUnicodeString(&reference, kControlReferenceString);
    UNICODE_STRING link{};
    if (NT_SUCCESS(IoRegisterDeviceInterface(physicalDevice, &GUID_WAVERT_CONTROL_INTERFACE, &reference, &link))) {
        FreeControlLink();
        g_controlLink = link;
    }
    return PcAddAdapterDevice(driver, physicalDevice, StartDevice, kMaxSubdevices, kDeviceExtensionSize);
}

void DriverUnload(PDRIVER_OBJECT driver) {
    DbgPrintEx(kDebugComponent, 0, "KORALIN WDM MME [DriverUnload] >>>>>> \n");
    if (g_controlLink.Buffer) IoSetDeviceInterfaceState(&g_controlLink, FALSE);
    FreeRegistryPath();
    FreeControlLink();
    if (g_portClsUnload) g_portClsUnload(driver);
    if (g_framework) WdfObjectDelete(g_framework);
    g_framework = nullptr;
}

}  // namespace

WDFDRIVER FrameworkDriver() { return g_framework; }
UNICODE_STRING* ControlLink() { return &g_controlLink; }

// The subdevices go in the order Windows lists them by: microphones, then
// speakers, each from the third endpoint down to the first.
NTSTATUS StartDevice(PDEVICE_OBJECT device, PIRP irp, PRESOURCELIST) {
    AcquireLink(device);
    LinkOf(device)->word48 = 0;
    IUnknown* unknown = nullptr;
    NTSTATUS status = NewAdapterCore(&unknown, device);
    if (!NT_SUCCESS(status)) return status;
    IAdapterCore* core = nullptr;
    status = unknown->QueryInterface(IID_IAdapterCore, reinterpret_cast<void**>(&core));
    unknown->Release();
    if (!NT_SUCCESS(status)) return status;
    SetAdapterStartRequest(core, irp);
    status = core->Init(device);
    if (NT_SUCCESS(status)) status = PcRegisterAdapterPowerManagement(core, device);
    for (ULONG entry = 3; NT_SUCCESS(status) && entry < 6; ++entry)
        status = core->InstallEndpoint(g_endpointTable[entry], 5 - entry, nullptr, nullptr);
    for (ULONG entry = 0; NT_SUCCESS(status) && entry < 3; ++entry) {
        IUnknown* topologyPort = nullptr;
        IUnknown* wavePort = nullptr;
        status = core->InstallEndpoint(g_endpointTable[entry], 2 - entry, &topologyPort, &wavePort);
        if (NT_SUCCESS(status)) core->SetDiagnosticHelper(topologyPort);
        if (topologyPort) topologyPort->Release();
        if (wavePort) wavePort->Release();
    }
    if (NT_SUCCESS(status)) {
        SetInstallingEndpoint(device, 0);
        if (g_controlLink.Buffer) IoSetDeviceInterfaceState(&g_controlLink, TRUE);
    }
    SetAdapterStartRequest(core, nullptr);
    // Recorded even when a step failed: what was installed stays, and stop or
    // removal releases it. The record keeps the local reference: when
    // initialisation or the power registration failed nobody else holds the
    // object, and the removal that follows a failed start still reads it.
    *AdapterSlotOf(device) = core;
    return status;
}

}  // namespace wavert

using namespace wavert;

NTSTATUS WaveRtDriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING registryPath) {
    DbgPrintEx(kDebugComponent, 0, "[%s][WaveRT Built version - %s %s]----------------------------------\n", "KORALIN",
               __DATE__, __TIME__);
    const USHORT bytes = static_cast<USHORT>(registryPath->Length + sizeof(WCHAR));
    g_registryPath.Buffer = static_cast<PWSTR>(ExAllocatePoolWithTag(PagedPool, bytes, kTagRegistryPath));
    if (!g_registryPath.Buffer) return STATUS_INSUFFICIENT_RESOURCES;
    std::memset(g_registryPath.Buffer, 0, bytes);
    std::memcpy(g_registryPath.Buffer, registryPath->Buffer, registryPath->Length);
    g_registryPath.Length = registryPath->Length;
    g_registryPath.MaximumLength = bytes;

    WDF_DRIVER_CONFIG config;
    WDF_DRIVER_CONFIG_INIT(&config, nullptr);
    config.DriverInitFlags |= WdfDriverInitNoDispatchOverride;
    config.DriverPoolTag = kTagFramework;
    NTSTATUS status = WdfDriverCreate(driver, registryPath, WDF_NO_OBJECT_ATTRIBUTES, &config, &g_framework);
    if (NT_SUCCESS(status)) status = PcInitializeAdapterDriver(driver, registryPath, AddDevice);
    if (!NT_SUCCESS(status)) {
        if (g_framework) WdfObjectDelete(g_framework);
        g_framework = nullptr;
        FreeRegistryPath();
        FreeControlLink();
        return status;
    }
    driver->MajorFunction[IRP_MJ_CREATE] = DispatchCreate;
    driver->MajorFunction[IRP_MJ_DEVICE_CONTROL] = DispatchDeviceControl;
    driver->MajorFunction[IRP_MJ_INTERNAL_DEVICE_CONTROL] = DispatchInternalDeviceControl;
    driver->MajorFunction[IRP_MJ_PNP] = DispatchPnp;
    g_portClsUnload = driver->DriverUnload;
    driver->DriverUnload = DriverUnload;
    return STATUS_SUCCESS;
}
