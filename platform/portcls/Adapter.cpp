// PortCls's side of an adapter driver: initialisation, the adapter device and
// its dispatch (plug and play, power, opens of subdevices), subdevice and
// physical-connection registration. What PortCls refuses on Windows is
// refused here.
#include "PortClsInternal.h"
#include "PortClsSim.h"

#include "kernel/KernelSim.h"

#include <algorithm>
#include <cwctype>

namespace pcsim {
namespace {

// Guards the registration log read and written by RecordRegistration and the two calls after it.
std::mutex g_logMutex;
// Allocated once and never deleted, so the log stays usable even during static destruction.
std::vector<std::wstring>& Registrations() {
    static auto* v = new std::vector<std::wstring>();
    return *v;
}

PDRIVER_UNLOAD g_unused = nullptr;

// Unequal lengths fail at once, then each character is compared after towlower; "WaveSpeaker1"
// matches "wavespeaker1".
bool SameName(const std::wstring& a, const std::wstring& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (std::towlower(a[i]) != std::towlower(b[i])) return false;
    return true;
}

// Installed as the driver's unload routine; it has nothing to release.
void PortClsUnload(PDRIVER_OBJECT) {}

// Returns the status it completes with, so dispatch routines can complete and return in one step.
NTSTATUS CompleteWith(PIRP irp, NTSTATUS status, ULONG_PTR information = 0) {
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = information;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

// Returning STATUS_MORE_PROCESSING_REQUIRED stops completion here, so the IRP stays with
// ForwardAndWait, which reads its status and completes it once more itself.
NTSTATUS SignalDone(PDEVICE_OBJECT, PIRP, PVOID event) {
    KeSetEvent(static_cast<PKEVENT>(event), IO_NO_INCREMENT, FALSE);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

// The current location is copied rather than skipped so the completion routine has a location of
// its own. The wait happens only on STATUS_PENDING, since otherwise SignalDone has already run.
NTSTATUS ForwardAndWait(AdapterDevice* a, PIRP irp) {
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    IoCopyCurrentIrpStackLocationToNext(irp);
    IoSetCompletionRoutine(irp, SignalDone, &done, TRUE, TRUE, TRUE);
    if (IoCallDriver(a->lowerDevice, irp) == STATUS_PENDING)
        KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
    return irp->IoStatus.Status;
}

// No completion routine is set, so the lower driver's completion finishes the IRP and this driver
// does not touch it again.
NTSTATUS PassDown(AdapterDevice* a, PIRP irp) {
    IoSkipCurrentIrpStackLocation(irp);
    return IoCallDriver(a->lowerDevice, irp);
}

// The interfaces PortCls enables for a subdevice: the description's
// categories, or, when it names none, the ones its port kind implies.
std::vector<GUID> CategoriesOf(Port* port) {
    // A null description leaves only the fallback categories: audio with topology, or audio with
    // realtime.
    const PCFILTER_DESCRIPTOR* d = port->description();
    std::vector<GUID> out;
    // Categories the descriptor names are used as given and nothing is derived.
    if (d && d->CategoryCount) {
        for (ULONG i = 0; i < d->CategoryCount; ++i) out.push_back(d->Categories[i]);
        return out;
    }
    out.push_back(KSCATEGORY_AUDIO);
    if (port->kind() == Port::Kind::Topology) {
        out.push_back(KSCATEGORY_TOPOLOGY);
        return out;
    }
    // For a wave port with pin 0 flowing in, pin 1 flowing out and pin 2 a bridge, the result is
    // audio, realtime, render and capture; the bridge pin adds nothing.
    out.push_back(KSCATEGORY_REALTIME);
    bool render = false, capture = false;
    for (ULONG i = 0; d && i < d->PinCount; ++i) {
        const KSPIN_DESCRIPTOR& p = d->Pins[i].KsPinDescriptor;
        // Pins with no communication, or bridge pins, stand for physical connections and are left
        // out of render and capture.
        if (p.Communication == KSPIN_COMMUNICATION_NONE || p.Communication == KSPIN_COMMUNICATION_BRIDGE) continue;
        (p.DataFlow == KSPIN_DATAFLOW_IN ? render : capture) = true;
    }
    if (render) out.push_back(KSCATEGORY_RENDER);
    if (capture) out.push_back(KSCATEGORY_CAPTURE);
    return out;
}

// The UNICODE_STRING points into the stored string without copying, and lengths are in bytes.
// Clearing the list makes a second call do nothing.
void DisableLinks(Subdevice& s) {
    for (auto& link : s.links) {
        UNICODE_STRING u;
        u.Buffer = link.data();
        u.Length = static_cast<USHORT>(link.size() * sizeof(WCHAR));
        u.MaximumLength = u.Length;
        IoSetDeviceInterfaceState(&u, FALSE);
    }
    s.links.clear();
}

// Erasing returns the next iterator, so the loop advances only when it keeps an element. Each
// dropped connection gives back the two references its registration took.
void DropConnectionsOf(AdapterDevice* a, Port* port) {
    auto& c = a->connections;
    for (auto it = c.begin(); it != c.end();) {
        if (PortFrom(it->from) == port || PortFrom(it->to) == port) {
            it->from->Release();
            it->to->Release();
            it = c.erase(it);
        } else {
            ++it;
        }
    }
}

// Stop, surprise removal and removal take every subdevice down; the ports go
// with their last reference (an adapter's cache or an open filter may hold one).
void UnregisterAll(AdapterDevice* a) {
    // Pins are stopped before any connection or subdevice reference is released.
    StopPinsOf(a);
    for (auto& c : a->connections) {
        c.from->Release();
        c.to->Release();
    }
    a->connections.clear();
    for (auto& s : a->subdevices) {
        DisableLinks(s);
        // The port is marked unregistered before the adapter's reference goes, while it is surely
        // still alive.
        s.port->SetRegistered(false);
        s.port->Release();
    }
    a->subdevices.clear();
}

// Start forwards the IRP down first and waits, so the lower stack has started before the adapter's
// startDevice runs; startDevice is given no resources.
NTSTATUS DispatchPnp(AdapterDevice* a, PIRP irp) {
    const UCHAR minor = IoGetCurrentIrpStackLocation(irp)->MinorFunction;
    switch (minor) {
    case IRP_MN_START_DEVICE: {
        NTSTATUS status = ForwardAndWait(a, irp);
        if (NT_SUCCESS(status)) {
            // Cleared here so a device started again after a surprise removal accepts opens.
            a->removed = false;
            status = a->startDevice(a->device, irp, nullptr);
            // Opens succeed only while this holds, and a failed startDevice leaves it false.
            a->started = NT_SUCCESS(status);
        }
        return CompleteWith(irp, status);
    }
    // Stop and removal set a success status before passing down; each tears down every subdevice.
    case IRP_MN_STOP_DEVICE:
        UnregisterAll(a);
        a->started = false;
        irp->IoStatus.Status = STATUS_SUCCESS;
        return PassDown(a, irp);
    case IRP_MN_SURPRISE_REMOVAL:
        a->removed = true;
        UnregisterAll(a);
        a->started = false;
        irp->IoStatus.Status = STATUS_SUCCESS;
        return PassDown(a, irp);
    case IRP_MN_REMOVE_DEVICE: {
        a->removed = true;
        UnregisterAll(a);
        a->started = false;
        if (a->power) {
            a->power->Release();
            a->power = nullptr;
        }
        irp->IoStatus.Status = STATUS_SUCCESS;
        // Passed down before detaching, since the lower device is needed for the call.
        const NTSTATUS status = PassDown(a, irp);
        // Read before the AdapterDevice is destroyed, because the object is needed afterwards.
        PDEVICE_OBJECT device = a->device;
        IoDetachDevice(a->lowerDevice);
        a->~AdapterDevice();
        ExFreePoolWithTag(a, kTagPortCls);
        *static_cast<AdapterDevice**>(device->DeviceExtension) = nullptr;
        // The extension slot was nulled above, so an IRP arriving after this point finds no
        // adapter and fails with STATUS_NO_SUCH_DEVICE.
        IoDeleteDevice(device);
        return status;
    }
    // Query and cancel requests always succeed here.
    case IRP_MN_QUERY_REMOVE_DEVICE:
    case IRP_MN_QUERY_STOP_DEVICE:
    case IRP_MN_CANCEL_REMOVE_DEVICE:
    case IRP_MN_CANCEL_STOP_DEVICE:
        irp->IoStatus.Status = STATUS_SUCCESS;
        return PassDown(a, irp);
    // Passed down with its status untouched.
    default:
        return PassDown(a, irp);
    }
}

// A device set-power goes to the adapter, then to the record in powerState, then to the power
// manager. Each path calls PoStartNextPowerIrp before it completes or passes the IRP down.
NTSTATUS DispatchPower(AdapterDevice* a, PIRP irp) {
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    if (stack->MinorFunction == IRP_MN_SET_POWER && stack->Parameters.Power.Type == DevicePowerState) {
        const POWER_STATE state = stack->Parameters.Power.State;
        if (a->power) a->power->PowerChangeState(state);
        a->powerState = state.DeviceState;
        PoSetPowerState(a->device, DevicePowerState, state);
    }
    // The adapter may veto a queried device state, and a veto completes the IRP here instead of
    // passing it down.
    if (stack->MinorFunction == IRP_MN_QUERY_POWER && stack->Parameters.Power.Type == DevicePowerState && a->power) {
        const NTSTATUS status = a->power->QueryPowerChangeState(stack->Parameters.Power.State);
        if (!NT_SUCCESS(status)) {
            PoStartNextPowerIrp(irp);
            return CompleteWith(irp, status);
        }
    }
    PoStartNextPowerIrp(irp);
    IoSkipCurrentIrpStackLocation(irp);
    return PoCallDriver(a->lowerDevice, irp);
}

// An open names a subdevice by its reference string ("\WaveSpeaker1"); the
// name is compared without regard to case, as object names are.
NTSTATUS DispatchCreate(AdapterDevice* a, PIRP irp) {
    PFILE_OBJECT file = IoGetCurrentIrpStackLocation(irp)->FileObject;
    // The name must hold the leading separator plus at least one character: 2 characters, 4 bytes.
    if (!file || !file->FileName.Buffer || file->FileName.Length < 2 * sizeof(WCHAR))
        return CompleteWith(irp, STATUS_OBJECT_NAME_NOT_FOUND);
    // Names are checked before device state, so a malformed name fails as not found even on a
    // stopped device.
    if (a->removed || !a->started) return CompleteWith(irp, STATUS_DEVICE_NOT_CONNECTED);
    // The first character is dropped. "\WaveSpeaker1" has Length 26, that is 13 characters, which
    // leaves the 12 of "WaveSpeaker1".
    std::wstring name(file->FileName.Buffer + 1, file->FileName.Length / sizeof(WCHAR) - 1);
    auto it = std::find_if(a->subdevices.begin(), a->subdevices.end(),
                           [&](const Subdevice& s) { return SameName(s.name, name); });
    if (it == a->subdevices.end()) return CompleteWith(irp, STATUS_OBJECT_NAME_NOT_FOUND);
    void* memory = ExAllocatePoolWithTag(NonPagedPool, sizeof(FilterInstance), kTagPortCls);
    if (!memory) return CompleteWith(irp, STATUS_INSUFFICIENT_RESOURCES);
    // The filter keeps a reference on its port and is reached again on close through FsContext.
    auto* f = new (memory) FilterInstance{a, it->port, {}, {}};
    it->port->AddRef();
    it->port->FilterOpened();
    file->FsContext = f;
    a->filters.push_back(f);
    return CompleteWith(irp, STATUS_SUCCESS);
}

// Pins are closed before the filter's events are freed, and the port's reference is given up last.
void CloseFilter(FilterInstance* f) {
    while (!f->pins.empty()) ClosePin(f->pins.back());
    {
        // Events are unlinked and freed under the port's eventLock, and only listed entries are
        // removed from their list.
        std::lock_guard<std::mutex> g(f->port->eventLock);
        for (PKSEVENT_ENTRY e : f->events) {
            if (e->Listed) RemoveEntryList(&e->ListEntry);
            ExFreePoolWithTag(e, kTagEvent);
        }
        f->events.clear();
    }
    auto& v = f->adapter->filters;
    v.erase(std::remove(v.begin(), v.end(), f), v.end());
    // FilterClosed comes before Release so the port is surely alive for the call.
    f->port->FilterClosed();
    f->port->Release();
    f->~FilterInstance();
    ExFreePoolWithTag(f, kTagPortCls);
}

NTSTATUS DispatchClose(AdapterDevice*, PIRP irp) {
    PFILE_OBJECT file = IoGetCurrentIrpStackLocation(irp)->FileObject;
    // FsContext is nulled after closing, so a second close of the same file does nothing.
    if (file && file->FsContext) {
        CloseFilter(static_cast<FilterInstance*>(file->FsContext));
        file->FsContext = nullptr;
    }
    return CompleteWith(irp, STATUS_SUCCESS);
}

}  // namespace

// The first pointer-sized slot of the extension holds the AdapterDevice. A null device, a null
// extension, or a slot cleared at removal all give null.
AdapterDevice* AdapterOf(PDEVICE_OBJECT device) {
    return device && device->DeviceExtension ? *static_cast<AdapterDevice**>(device->DeviceExtension) : nullptr;
}

// Appends every successful registration. Unregistering removes nothing; only
// ClearSubdeviceRegistrations empties the log.
void RecordRegistration(const std::wstring& name) {
    std::lock_guard<std::mutex> g(g_logMutex);
    Registrations().push_back(name);
}

// Returns a copy taken under the lock, so the caller may keep it while registrations continue.
std::vector<std::wstring> SubdeviceRegistrations() {
    std::lock_guard<std::mutex> g(g_logMutex);
    return Registrations();
}

void ClearSubdeviceRegistrations() {
    std::lock_guard<std::mutex> g(g_logMutex);
    Registrations().clear();
}

// Names in registration order; an unknown device gives an empty list.
std::vector<std::wstring> Subdevices(PDEVICE_OBJECT device) {
    std::vector<std::wstring> out;
    if (AdapterDevice* a = AdapterOf(device))
        for (auto& s : a->subdevices) out.push_back(s.name);
    return out;
}

// An empty name stands for a port that is connected but not registered as a subdevice of this
// adapter.
std::vector<PhysicalConnectionInfo> PhysicalConnections(PDEVICE_OBJECT device) {
    std::vector<PhysicalConnectionInfo> out;
    AdapterDevice* a = AdapterOf(device);
    if (!a) return out;
    auto nameOf = [&](IUnknown* u) {
        Port* p = PortFrom(u);
        for (auto& s : a->subdevices)
            if (s.port == p) return s.name;
        return std::wstring();
    };
    for (auto& c : a->connections) out.push_back({nameOf(c.from), c.fromPin, nameOf(c.to), c.toPin});
    return out;
}

// Walks up the attachment chain from the physical device and returns the first device whose
// extension holds an adapter.
PDEVICE_OBJECT AdapterDeviceOn(PDEVICE_OBJECT physicalDevice) {
    for (PDEVICE_OBJECT d = physicalDevice ? physicalDevice->AttachedDevice : nullptr; d; d = d->AttachedDevice)
        if (AdapterOf(d)) return d;
    return nullptr;
}

}  // namespace pcsim

using namespace pcsim;

NTSTATUS PcInitializeAdapterDriver(PDRIVER_OBJECT driver, PUNICODE_STRING registryPath, PDRIVER_ADD_DEVICE addDevice) {
    if (!driver || !registryPath || !addDevice) return STATUS_INVALID_PARAMETER;
    // Every major function goes through PcDispatchIrp, which picks the handler by the IRP's own
    // major code.
    for (auto& f : driver->MajorFunction) f = PcDispatchIrp;
    driver->DriverExtension->AddDevice = addDevice;
    driver->DriverUnload = PortClsUnload;
    (void)g_unused;
    return STATUS_SUCCESS;
}

NTSTATUS PcAddAdapterDevice(PDRIVER_OBJECT driver, PDEVICE_OBJECT physicalDevice, PCPFNSTARTDEVICE startDevice,
                            ULONG maxObjects, ULONG deviceExtensionSize) {
    // maxObjects of 0 is rejected, since no subdevice could ever be registered.
    if (!driver || !physicalDevice || !startDevice || maxObjects == 0) return STATUS_INVALID_PARAMETER;
    // 0 means the default size; anything else below 512, such as 256, is rejected.
    if (deviceExtensionSize == 0) deviceExtensionSize = PORT_CLASS_DEVICE_EXTENSION_SIZE;
    if (deviceExtensionSize < PORT_CLASS_DEVICE_EXTENSION_SIZE) return STATUS_INVALID_PARAMETER;
    void* memory = ExAllocatePoolWithTag(NonPagedPool, sizeof(AdapterDevice), kTagPortCls);
    if (!memory) return STATUS_INSUFFICIENT_RESOURCES;
    PDEVICE_OBJECT device = nullptr;
    NTSTATUS status = IoCreateDevice(driver, deviceExtensionSize, nullptr, FILE_DEVICE_KS, FILE_DEVICE_SECURE_OPEN,
                                     FALSE, &device);
    if (!NT_SUCCESS(status)) {
        ExFreePoolWithTag(memory, kTagPortCls);
        return status;
    }
    // The whole extension is zeroed, so the adapter's context slot at
    // PORT_CLASS_ADAPTER_CONTEXT_OFFSET starts null.
    std::memset(device->DeviceExtension, 0, deviceExtensionSize);
    auto* a = new (memory) AdapterDevice();
    a->device = device;
    a->physicalDevice = physicalDevice;
    a->startDevice = startDevice;
    a->maxObjects = maxObjects;
    a->lowerDevice = IoAttachDeviceToDeviceStack(device, physicalDevice);
    // A failed attach undoes the steps in reverse order: object, memory, then device.
    if (!a->lowerDevice) {
        a->~AdapterDevice();
        ExFreePoolWithTag(memory, kTagPortCls);
        IoDeleteDevice(device);
        return STATUS_NO_SUCH_DEVICE;
    }
    *static_cast<AdapterDevice**>(device->DeviceExtension) = a;
    // One more stack location than the lower device, so IRPs carry a location to pass down.
    device->StackSize = static_cast<CHAR>(a->lowerDevice->StackSize + 1);
    device->Flags |= DO_POWER_PAGABLE;
    // Cleared last, once the extension points to a complete adapter.
    device->Flags &= ~DO_DEVICE_INITIALIZING;
    return STATUS_SUCCESS;
}

NTSTATUS PcDispatchIrp(PDEVICE_OBJECT device, PIRP irp) {
    AdapterDevice* a = AdapterOf(device);
    if (!a) return CompleteWith(irp, STATUS_NO_SUCH_DEVICE);
    switch (IoGetCurrentIrpStackLocation(irp)->MajorFunction) {
    case IRP_MJ_PNP:
        return DispatchPnp(a, irp);
    case IRP_MJ_POWER:
        return DispatchPower(a, irp);
    case IRP_MJ_CREATE:
        return DispatchCreate(a, irp);
    case IRP_MJ_CLOSE:
        return DispatchClose(a, irp);
    case IRP_MJ_CLEANUP:
        // Cleanup has no state to release; file state goes at close.
        return CompleteWith(irp, STATUS_SUCCESS);
    case IRP_MJ_SYSTEM_CONTROL:
    case IRP_MJ_INTERNAL_DEVICE_CONTROL:
        // Passed down untouched for the lower drivers to serve.
        return PassDown(a, irp);
    default:
        // Kernel streaming requests reach filters and pins through the KS
        // client (PortClsSim.h); nothing else is served on the device.
        return CompleteWith(irp, STATUS_INVALID_DEVICE_REQUEST);
    }
}

NTSTATUS PcGetPhysicalDeviceObject(PDEVICE_OBJECT device, PDEVICE_OBJECT* physicalDevice) {
    AdapterDevice* a = AdapterOf(device);
    if (!a || !physicalDevice) return STATUS_INVALID_PARAMETER;
    *physicalDevice = a->physicalDevice;
    return STATUS_SUCCESS;
}

NTSTATUS PcRegisterAdapterPowerManagement(IUnknown* unknown, PVOID device) {
    AdapterDevice* a = AdapterOf(static_cast<PDEVICE_OBJECT>(device));
    if (!a || !unknown) return STATUS_INVALID_PARAMETER;
    IAdapterPowerManagement* power = nullptr;
    // QueryInterface adds the reference held in a->power. A later registration releases the
    // earlier one, and removal releases the last.
    const NTSTATUS status = unknown->QueryInterface(IID_IAdapterPowerManagement, reinterpret_cast<void**>(&power));
    if (!NT_SUCCESS(status)) return status;
    if (a->power) a->power->Release();
    a->power = power;
    return STATUS_SUCCESS;
}

NTSTATUS PcRegisterSubdevice(PDEVICE_OBJECT device, PCWSTR name, IUnknown* unknown) {
    AdapterDevice* a = AdapterOf(device);
    Port* port = PortFrom(unknown);
    if (!a || !name || !port) return STATUS_INVALID_PARAMETER;
    // The port must have been initialised on this very device.
    if (!port->initialised() || port->device() != device) return STATUS_INVALID_DEVICE_STATE;
    const std::wstring text(name);
    if (text.empty()) return STATUS_INVALID_PARAMETER;
    for (auto& s : a->subdevices)
        if (SameName(s.name, text) || s.port == port) return STATUS_OBJECT_NAME_COLLISION;
    // With maxObjects 2, a third registration fails here even when its name is new.
    if (a->subdevices.size() >= a->maxObjects) return STATUS_INSUFFICIENT_RESOURCES;
    Subdevice s{text, port, {}};
    UNICODE_STRING reference;
    RtlInitUnicodeString(&reference, name);
    for (const GUID& category : CategoriesOf(port)) {
        UNICODE_STRING link{};
        NTSTATUS status = IoRegisterDeviceInterface(a->physicalDevice, &category, &reference, &link);
        if (NT_SUCCESS(status)) status = IoSetDeviceInterfaceState(&link, TRUE);
        // Any link returned is kept, even one whose enabling failed, so DisableLinks can turn off
        // all the interfaces registered so far.
        if (link.Buffer) {
            s.links.emplace_back(link.Buffer, link.Length / sizeof(WCHAR));
            RtlFreeUnicodeString(&link);
        }
        // On failure no reference is taken and nothing is added, so the caller keeps sole
        // ownership.
        if (!NT_SUCCESS(status)) {
            DisableLinks(s);
            return status;
        }
    }
    // This reference belongs to the subdevice entry and is released by UnregisterSubdeviceOf or
    // UnregisterAll.
    port->AddRef();
    port->SetRegistered(true);
    a->subdevices.push_back(std::move(s));
    RecordRegistration(text);
    return STATUS_SUCCESS;
}

NTSTATUS PcRegisterPhysicalConnection(PDEVICE_OBJECT device, IUnknown* fromPort, ULONG fromPin, IUnknown* toPort,
                                      ULONG toPin) {
    AdapterDevice* a = AdapterOf(device);
    Port* from = PortFrom(fromPort);
    Port* to = PortFrom(toPort);
    // A port cannot connect to itself. Neither port has to be a registered subdevice.
    if (!a || !from || !to || from == to) return STATUS_INVALID_PARAMETER;
    if (!from->initialised() || !to->initialised()) return STATUS_INVALID_DEVICE_STATE;
    // Physical connections join bridge pins of the two filters.
    auto bridge = [](Port* p, ULONG pin) {
        const PCFILTER_DESCRIPTOR* d = p->description();
        // A pin index past PinCount is refused.
        if (pin >= d->PinCount) return false;
        const KSPIN_COMMUNICATION c = d->Pins[pin].KsPinDescriptor.Communication;
        return c == KSPIN_COMMUNICATION_NONE || c == KSPIN_COMMUNICATION_BRIDGE;
    };
    if (!bridge(from, fromPin) || !bridge(to, toPin)) return STATUS_INVALID_PARAMETER;
    // Only the exact tuple clashes; the same pins joined in the other direction are a separate
    // connection.
    for (auto& c : a->connections)
        if (PortFrom(c.from) == from && c.fromPin == fromPin && PortFrom(c.to) == to && c.toPin == toPin)
            return STATUS_OBJECT_NAME_COLLISION;
    // References are taken on the interfaces as passed and released when the connection is
    // dropped.
    fromPort->AddRef();
    toPort->AddRef();
    a->connections.push_back({fromPort, fromPin, toPort, toPin});
    return STATUS_SUCCESS;
}

namespace pcsim {

NTSTATUS UnregisterSubdeviceOf(PDEVICE_OBJECT device, Port* port) {
    AdapterDevice* a = AdapterOf(device);
    if (!a || !port) return STATUS_INVALID_PARAMETER;
    // The match is by port, not by name.
    auto it = std::find_if(a->subdevices.begin(), a->subdevices.end(), [&](const Subdevice& s) { return s.port == port; });
    if (it == a->subdevices.end()) return STATUS_NOT_FOUND;
    // Connections are dropped first, so none is left pointing at an unregistered port.
    DropConnectionsOf(a, port);
    DisableLinks(*it);
    // Kept before erasing, because erase invalidates the iterator; the reference is released only
    // after the entry is gone.
    Port* held = it->port;
    a->subdevices.erase(it);
    held->SetRegistered(false);
    held->Release();
    return STATUS_SUCCESS;
}

// Matches the direction exactly and removes the first match. The duplicate check at registration
// leaves at most one match.
NTSTATUS UnregisterConnectionOf(PDEVICE_OBJECT device, Port* from, ULONG fromPin, Port* to, ULONG toPin) {
    AdapterDevice* a = AdapterOf(device);
    if (!a) return STATUS_INVALID_PARAMETER;
    auto& v = a->connections;
    for (auto it = v.begin(); it != v.end(); ++it) {
        if (PortFrom(it->from) == from && it->fromPin == fromPin && PortFrom(it->to) == to && it->toPin == toPin) {
            it->from->Release();
            it->to->Release();
            v.erase(it);
            return STATUS_SUCCESS;
        }
    }
    return STATUS_NOT_FOUND;
}

}  // namespace pcsim
