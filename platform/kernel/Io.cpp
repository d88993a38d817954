// Driver and device objects, device stacks, IRPs (allocate, call, complete,
// cancel, free) with verifier checks, remove locks, cancel-safe queues,
// device interfaces and power bookkeeping.
#include <cwctype>
#include "kernel/KernelSim.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <set>

namespace ksim {
void PoolForget(void* p);
PVOID CreateObject(POBJECT_TYPE type, size_t size);

namespace {
constexpr ULONG kDriverTag = MakePoolTag("Drv ");
constexpr ULONG kDeviceTag = MakePoolTag("Devo");
constexpr ULONG kIrpTag = MakePoolTag("Irp ");
constexpr ULONG kNameTag = MakePoolTag("Name");

constexpr ULONG kIrpLive = 0x49525021;   // "IRP!"
constexpr ULONG kIrpFreed = 0xDEADF4EE;
constexpr ULONG kDeviceLive = 0x44455621;
constexpr ULONG kDeviceDeletePending = 0x44454C21;  // deleted, still referenced

enum IrpState : LONG { IrpIdle = 0, IrpInDriver = 1, IrpCompleted = 2 };

std::recursive_mutex g_ioMutex;  // device tree, driver lists, interfaces
KSPIN_LOCK g_cancelLock{nullptr, 0};

// Freed requests stay readable for a while so that a later touch is caught as
// a verifier violation rather than silently reading reused memory.
std::mutex g_quarantineMutex;
std::deque<PIRP>& Quarantine() {
    static auto* q = new std::deque<PIRP>();
    return *q;
}

struct InterfaceEntry {
    InterfaceInfo info;
};
std::vector<InterfaceEntry>& Interfaces() {
    static auto* v = new std::vector<InterfaceEntry>();
    return *v;
}
// Device objects that exist (live or delete pending), under g_ioMutex.
std::set<PDEVICE_OBJECT>& LiveDevices() {
    static auto* s = new std::set<PDEVICE_OBJECT>();
    return *s;
}
std::map<uint64_t, InterfaceListener>& Listeners() {
    static auto* m = new std::map<uint64_t, InterfaceListener>();
    return *m;
}
uint64_t g_nextListener = 1;

std::string Hex(const void* p) {
    char b[32];
    std::snprintf(b, sizeof b, "%p", p);
    return b;
}

bool CheckIrp(PIRP irp, const char* what) {
    if (!irp) {
        ReportViolation("irp-null", std::string(what) + " with a null request");
        return false;
    }
    if (irp->PlatformMagic == kIrpFreed) {
        ReportViolation("irp-freed", std::string(what) + " on a freed request " + Hex(irp));
        return false;
    }
    if (irp->PlatformMagic != kIrpLive) {
        ReportViolation("irp-bad", std::string(what) + " on something that is not a request " + Hex(irp));
        return false;
    }
    return true;
}
}  // namespace

struct PnpNode {
    std::wstring instancePath;
};

PDEVICE_OBJECT TopOfStack(PDEVICE_OBJECT device) {
    std::lock_guard<std::recursive_mutex> g(g_ioMutex);
    while (device->AttachedDevice) device = device->AttachedDevice;
    return device;
}

PDEVICE_OBJECT BottomOfStack(PDEVICE_OBJECT device) {
    std::lock_guard<std::recursive_mutex> g(g_ioMutex);
    while (device->PlatformLowerDevice) device = device->PlatformLowerDevice;
    return device;
}

// Marks a device object as a physical device object, enumerated by its bus
// driver with the given instance path (used in interface names).
void MarkPhysicalDevice(PDEVICE_OBJECT pdo, const std::wstring& instancePath) {
    std::lock_guard<std::recursive_mutex> g(g_ioMutex);
    delete static_cast<PnpNode*>(pdo->PlatformPnpNode);
    pdo->PlatformPnpNode = new PnpNode{instancePath};
    pdo->Flags |= DO_BUS_ENUMERATED_DEVICE;
}

// The instance path a physical device was marked with; false for any other device.
bool InstancePathOf(PDEVICE_OBJECT pdo, std::wstring* path) {
    std::lock_guard<std::recursive_mutex> g(g_ioMutex);
    if (!pdo || pdo->PlatformMagic != kDeviceLive || !pdo->PlatformPnpNode) return false;
    *path = static_cast<PnpNode*>(pdo->PlatformPnpNode)->instancePath;
    return true;
}

void ForgetPhysicalDevice(PDEVICE_OBJECT pdo) {
    std::lock_guard<std::recursive_mutex> g(g_ioMutex);
    delete static_cast<PnpNode*>(pdo->PlatformPnpNode);
    pdo->PlatformPnpNode = nullptr;
}

PDRIVER_OBJECT CreateBuiltinDriver(const wchar_t* name) {
    auto* d = static_cast<PDRIVER_OBJECT>(ExAllocatePoolWithTag(NonPagedPool, sizeof(DRIVER_OBJECT), kDriverTag));
    if (!d) return nullptr;
    std::memset(d, 0, sizeof *d);
    d->DriverExtension = &d->PlatformExtension;
    d->PlatformExtension.DriverObject = d;
    RtlInitUnicodeString(&d->DriverName, name);
    for (auto& f : d->MajorFunction) f = nullptr;
    return d;
}

void DeleteBuiltinDriver(PDRIVER_OBJECT driver) {
    if (driver->DeviceObject)
        ReportViolation("driver-devices-left", "driver object released while it still has devices");
    ExFreePoolWithTag(driver, kDriverTag);
}

static NTSTATUS InvalidRequest(PDEVICE_OBJECT, PIRP irp) {
    NTSTATUS status = irp->IoStatus.Status;
    UCHAR major = IoGetCurrentIrpStackLocation(irp)->MajorFunction;
    if (major != IRP_MJ_PNP && major != IRP_MJ_POWER) status = STATUS_INVALID_DEVICE_REQUEST;
    irp->IoStatus.Status = status;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

PDRIVER_OBJECT LoadDriver(DriverEntryFn entry, const wchar_t* name, NTSTATUS* status) {
    PDRIVER_OBJECT d = CreateBuiltinDriver(name);
    if (!d) {
        *status = STATUS_INSUFFICIENT_RESOURCES;
        return nullptr;
    }
    for (auto& f : d->MajorFunction) f = InvalidRequest;
    UNICODE_STRING registryPath;
    RtlInitUnicodeString(&registryPath, L"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\Koralin");
    *status = entry(d, &registryPath);
    if (!NT_SUCCESS(*status)) {
        DeleteBuiltinDriver(d);
        return nullptr;
    }
    return d;
}

void UnloadDriver(PDRIVER_OBJECT driver) {
    if (driver->DriverUnload) driver->DriverUnload(driver);
    DeleteBuiltinDriver(driver);
}

std::vector<InterfaceInfo> DeviceInterfaces(const GUID& interfaceClass, bool enabledOnly) {
    std::lock_guard<std::recursive_mutex> g(g_ioMutex);
    std::vector<InterfaceInfo> r;
    for (const auto& e : Interfaces())
        if (e.info.interfaceClass == interfaceClass && (!enabledOnly || e.info.enabled)) r.push_back(e.info);
    return r;
}

uint64_t AddInterfaceListener(InterfaceListener listener) {
    std::lock_guard<std::recursive_mutex> g(g_ioMutex);
    uint64_t id = g_nextListener++;
    Listeners()[id] = std::move(listener);
    return id;
}

void RemoveInterfaceListener(uint64_t cookie) {
    std::lock_guard<std::recursive_mutex> g(g_ioMutex);
    Listeners().erase(cookie);
}

}  // namespace ksim

using namespace ksim;

// ------------------------------------------------------------------ strings
void RtlInitUnicodeString(PUNICODE_STRING dest, PCWSTR source) {
    dest->Buffer = const_cast<PWSTR>(source);
    size_t n = source ? std::wcslen(source) * sizeof(WCHAR) : 0;
    dest->Length = static_cast<USHORT>(n);
    dest->MaximumLength = static_cast<USHORT>(source ? n + sizeof(WCHAR) : 0);
}

void RtlFreeUnicodeString(PUNICODE_STRING s) {
    if (s->Buffer) ExFreePoolWithTag(s->Buffer, kNameTag);
    s->Buffer = nullptr;
    s->Length = s->MaximumLength = 0;
}

static bool AllocateUnicode(PUNICODE_STRING out, const std::wstring& text) {
    size_t bytes = (text.size() + 1) * sizeof(WCHAR);
    auto* buffer = static_cast<PWSTR>(ExAllocatePoolWithTag(PagedPool, bytes, kNameTag));
    if (!buffer) return false;
    std::memcpy(buffer, text.c_str(), bytes);
    out->Buffer = buffer;
    out->Length = static_cast<USHORT>(text.size() * sizeof(WCHAR));
    out->MaximumLength = static_cast<USHORT>(bytes);
    return true;
}

// ------------------------------------------------------------------ devices
NTSTATUS IoCreateDevice(PDRIVER_OBJECT driver, ULONG extensionSize, PUNICODE_STRING, ULONG deviceType,
                        ULONG characteristics, BOOLEAN, PDEVICE_OBJECT* device) {
    *device = nullptr;
    size_t total = sizeof(DEVICE_OBJECT) + extensionSize;
    auto* d = static_cast<PDEVICE_OBJECT>(ExAllocatePoolWithTag(NonPagedPool, total, kDeviceTag));
    if (!d) return STATUS_INSUFFICIENT_RESOURCES;
    std::memset(d, 0, total);
    d->Type = 3;
    d->Size = static_cast<USHORT>(sizeof(DEVICE_OBJECT) + extensionSize);
    d->DriverObject = driver;
    d->DeviceType = deviceType;
    d->Characteristics = characteristics;
    d->Flags = DO_DEVICE_INITIALIZING;
    d->StackSize = 1;
    d->DeviceExtension = extensionSize ? reinterpret_cast<char*>(d) + sizeof(DEVICE_OBJECT) : nullptr;
    d->PlatformMagic = kDeviceLive;
    {
        std::lock_guard<std::recursive_mutex> g(g_ioMutex);
        d->NextDevice = driver->DeviceObject;
        driver->DeviceObject = d;
        LiveDevices().insert(d);
    }
    *device = d;
    return STATUS_SUCCESS;
}

// A device object goes when it is deleted and nothing references it any more:
// an open file or a caller of IoGetAttachedDeviceReference keeps a deleted
// device's memory (and extension) alive, and the file's cleanup and close
// still reach its driver, as on Windows.
static bool IsDevice(PDEVICE_OBJECT device) {
    return device && (device->PlatformMagic == kDeviceLive || device->PlatformMagic == kDeviceDeletePending);
}

void IoDeleteDevice(PDEVICE_OBJECT device) {
    {
        std::lock_guard<std::recursive_mutex> g(g_ioMutex);
        if (!device || device->PlatformMagic != kDeviceLive) {
            ReportViolation("device-bad", "IoDeleteDevice on something that is not a live device");
            return;
        }
        if (device->AttachedDevice)
            ReportViolation("device-delete-attached", "deleting a device that another device is attached to");
        if (device->PlatformLowerDevice)
            ReportViolation("device-delete-not-detached", "deleting a device still attached to a lower device");
        PDEVICE_OBJECT* link = &device->DriverObject->DeviceObject;
        while (*link && *link != device) link = &(*link)->NextDevice;
        if (*link) *link = device->NextDevice;
        delete static_cast<PnpNode*>(device->PlatformPnpNode);
        device->PlatformPnpNode = nullptr;
        if (device->ReferenceCount > 0) {
            device->PlatformMagic = kDeviceDeletePending;
            return;
        }
        device->PlatformMagic = 0;
        LiveDevices().erase(device);
    }
    ExFreePoolWithTag(device, kDeviceTag);
}

namespace ksim {
// ObReferenceObject / ObDereferenceObject on a device object. False when
// `object` is no device object.
bool ReferenceDevice(PVOID object) {
    std::lock_guard<std::recursive_mutex> g(g_ioMutex);
    auto* device = static_cast<PDEVICE_OBJECT>(object);
    if (!LiveDevices().count(device)) return false;
    device->ReferenceCount++;
    return true;
}

bool DereferenceDevice(PVOID object) {
    auto* device = static_cast<PDEVICE_OBJECT>(object);
    {
        std::lock_guard<std::recursive_mutex> g(g_ioMutex);
        if (!LiveDevices().count(device)) return false;
        if (device->ReferenceCount <= 0) {
            ReportViolation("object-reference-underflow", "a device object dereferenced more often than referenced");
            return true;
        }
        if (--device->ReferenceCount > 0 || device->PlatformMagic != kDeviceDeletePending) return true;
        device->PlatformMagic = 0;
        LiveDevices().erase(device);
    }
    ExFreePoolWithTag(device, kDeviceTag);
    return true;
}

bool IsDeletePending(PDEVICE_OBJECT device) {
    std::lock_guard<std::recursive_mutex> g(g_ioMutex);
    return device->PlatformMagic == kDeviceDeletePending;
}
}  // namespace ksim

namespace {
std::atomic<bool> g_failNextAttach{false};
}
void ksim::FailNextAttach() { g_failNextAttach = true; }

PDEVICE_OBJECT IoAttachDeviceToDeviceStack(PDEVICE_OBJECT source, PDEVICE_OBJECT target) {
    std::lock_guard<std::recursive_mutex> g(g_ioMutex);
    if (g_failNextAttach.exchange(false)) return nullptr;
    if (!target || target->PlatformMagic != kDeviceLive) return nullptr;
    PDEVICE_OBJECT top = TopOfStack(target);
    top->AttachedDevice = source;
    source->PlatformLowerDevice = top;
    source->StackSize = static_cast<CHAR>(top->StackSize + 1);
    return top;
}

void IoDetachDevice(PDEVICE_OBJECT lower) {
    std::lock_guard<std::recursive_mutex> g(g_ioMutex);
    PDEVICE_OBJECT upper = lower->AttachedDevice;
    if (!upper) {
        ReportViolation("detach-nothing", "IoDetachDevice on a device with nothing attached");
        return;
    }
    upper->PlatformLowerDevice = nullptr;
    lower->AttachedDevice = nullptr;
}

// The top of the stack, referenced: the caller releases it with
// ObDereferenceObject, and until then it is not freed, deleted or not.
PDEVICE_OBJECT IoGetAttachedDeviceReference(PDEVICE_OBJECT device) {
    std::lock_guard<std::recursive_mutex> g(g_ioMutex);
    PDEVICE_OBJECT top = TopOfStack(device);
    top->ReferenceCount++;
    return top;
}

// ------------------------------------------------------------------ dispatch return values
// What a dispatch routine returns must agree with what it did to the request,
// as the verifier checks: STATUS_PENDING only with the request marked pending
// (the I/O manager would otherwise take the request as finished and release
// it under the driver), and a request marked pending only with STATUS_PENDING;
// any other value is the status the request was completed with, and only once
// it was completed. The record of each call lives in IofCallDriver's frame; a
// completion passing the call's stack location writes to it, on any thread.
namespace {
struct DispatchFrame {
    PIRP irp;
    CHAR location;
    bool completed;
    bool markedPending;
    NTSTATUS status;
};
thread_local int t_driverCalls = 0;  // dispatch routines this thread is inside
std::mutex g_frameMutex;
std::vector<DispatchFrame*>& Frames() {
    static auto* v = new std::vector<DispatchFrame*>();
    return *v;
}
// Calls that returned STATUS_PENDING before their request completed. A driver
// that returned the status of the driver below may mark its own location only
// in its completion routine, so the mark is checked when the completion gets
// there.
std::set<std::pair<PIRP, CHAR>>& AwaitingCompletion() {
    static auto* s = new std::set<std::pair<PIRP, CHAR>>();
    return *s;
}

void ReportUnmarkedPending(UCHAR major) {
    char text[120];
    std::snprintf(text, sizeof text, "major 0x%X: STATUS_PENDING returned for a request not marked pending", major);
    ReportViolation("irp-pending-not-marked", text);
}

void RecordCompletion(PIRP irp, CHAR location, PIO_STACK_LOCATION stack) {
    std::unique_lock<std::mutex> g(g_frameMutex);
    const bool marked = (stack->Control & SL_PENDING_RETURNED) != 0;
    if (AwaitingCompletion().erase({irp, location}) && !marked) {
        const UCHAR major = stack->MajorFunction;
        g.unlock();
        ReportUnmarkedPending(major);
        return;
    }
    // Every call still open at this location: a driver that skipped its own
    // location shares it with the one below. A call whose request was
    // completed and sent again from the completion routine stays as it was.
    for (DispatchFrame* f : Frames()) {
        if (f->irp != irp || f->location != location || f->completed) continue;
        f->completed = true;
        f->markedPending = marked;
        f->status = irp->IoStatus.Status;
    }
}

void CheckReturnedStatus(DispatchFrame& frame, NTSTATUS returned, UCHAR major) {
    const char* rule = nullptr;
    char text[200] = {};
    {
        std::lock_guard<std::mutex> g(g_frameMutex);
        auto& frames = Frames();
        frames.erase(std::find(frames.begin(), frames.end(), &frame));
        const auto status = static_cast<unsigned>(returned);
        if (returned == STATUS_PENDING) {
            if (!frame.completed) {
                AwaitingCompletion().insert({frame.irp, frame.location});
            } else if (!frame.markedPending) {
                rule = "irp-pending-not-marked";
                std::snprintf(text, sizeof text, "major 0x%X: STATUS_PENDING returned for a request not marked pending",
                              major);
            }
        } else if (!frame.completed) {
            rule = "irp-returned-not-completed";
            std::snprintf(text, sizeof text, "major 0x%X: 0x%08X returned for a request neither completed nor pending",
                          major, status);
        } else if (frame.markedPending) {
            rule = "irp-marked-pending-not-returned";
            std::snprintf(text, sizeof text, "major 0x%X: request marked pending but 0x%08X returned", major, status);
        } else if (frame.status != returned) {
            rule = "irp-status-mismatch";
            std::snprintf(text, sizeof text, "major 0x%X: completed with 0x%08X but 0x%08X returned", major,
                          static_cast<unsigned>(frame.status), status);
        }
    }
    if (rule) ReportViolation(rule, text);
}
}  // namespace

// ------------------------------------------------------------------ requests
PIRP IoAllocateIrp(CHAR stackSize, BOOLEAN) {
    if (stackSize <= 0) stackSize = 1;
    size_t total = sizeof(IRP) + static_cast<size_t>(stackSize) * sizeof(IO_STACK_LOCATION);
    auto* irp = static_cast<PIRP>(ExAllocatePoolWithTag(NonPagedPool, total, kIrpTag));
    if (!irp) return nullptr;
    std::memset(irp, 0, total);
    irp->PlatformStack = reinterpret_cast<PIO_STACK_LOCATION>(irp + 1);
    irp->Size = static_cast<USHORT>(total);
    irp->StackCount = stackSize;
    IoReuseIrp(irp, STATUS_SUCCESS);
    irp->PlatformMagic = kIrpLive;
    return irp;
}

// A request reused or freed starts its record of dispatch calls afresh.
static void ForgetDispatchCalls(PIRP irp) {
    std::lock_guard<std::mutex> g(g_frameMutex);
    auto& awaiting = AwaitingCompletion();
    awaiting.erase(awaiting.lower_bound({irp, CHAR{-128}}), awaiting.upper_bound({irp, CHAR{127}}));
}

void IoReuseIrp(PIRP irp, NTSTATUS status) {
    if (irp->PlatformMagic == kIrpFreed) {
        ReportViolation("irp-freed", "IoReuseIrp on a freed request");
        return;
    }
    ForgetDispatchCalls(irp);
    if (irp->PlatformState == IrpInDriver) ReportViolation("irp-reuse-in-use", "IoReuseIrp on a request still in use");
    CHAR count = irp->StackCount;
    PIO_STACK_LOCATION stack = irp->PlatformStack;
    std::memset(stack, 0, static_cast<size_t>(count) * sizeof(IO_STACK_LOCATION));
    irp->MdlAddress = nullptr;
    irp->Flags = 0;
    irp->AssociatedIrp.SystemBuffer = nullptr;
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = 0;
    irp->PendingReturned = FALSE;
    __atomic_store_n(&irp->Cancel, static_cast<BOOLEAN>(FALSE), __ATOMIC_SEQ_CST);
    __atomic_store_n(&irp->CancelRoutine, static_cast<PDRIVER_CANCEL>(nullptr), __ATOMIC_SEQ_CST);
    irp->UserBuffer = nullptr;
    std::memset(&irp->Tail, 0, sizeof irp->Tail);
    irp->CurrentLocation = static_cast<CHAR>(count + 1);
    irp->Tail.Overlay.CurrentStackLocation = stack + count;
    irp->PlatformState = IrpIdle;
    irp->PlatformOwner = nullptr;
}

void IoFreeIrp(PIRP irp) {
    if (!CheckIrp(irp, "IoFreeIrp")) return;
    if (irp->PlatformState == IrpInDriver) {
        ReportViolation("irp-free-in-use", "freeing a request that a driver still owns " + Hex(irp));
        return;
    }
    ForgetDispatchCalls(irp);
    irp->PlatformMagic = kIrpFreed;
    PoolForget(irp);
    PIRP evicted = nullptr;
    {
        std::lock_guard<std::mutex> g(g_quarantineMutex);
        Quarantine().push_back(irp);
        if (Quarantine().size() > 256) {
            evicted = Quarantine().front();
            Quarantine().pop_front();
        }
    }
    std::free(evicted);
}

NTSTATUS IofCallDriver(PDEVICE_OBJECT device, PIRP irp) {
    if (!CheckIrp(irp, "IoCallDriver")) return STATUS_INVALID_PARAMETER;
    if (!IsDevice(device)) {
        ReportViolation("call-bad-device", "IoCallDriver to something that is not a device");
        return STATUS_INVALID_PARAMETER;
    }
    irp->CurrentLocation--;
    if (irp->CurrentLocation <= 0) {
        ReportViolation("irp-no-stack", "no stack location left for the next driver");
        irp->CurrentLocation++;
        return STATUS_INVALID_PARAMETER;
    }
    irp->Tail.Overlay.CurrentStackLocation--;
    PIO_STACK_LOCATION stack = irp->Tail.Overlay.CurrentStackLocation;
    stack->DeviceObject = device;
    irp->PlatformState = IrpInDriver;
    PDRIVER_DISPATCH dispatch = device->DriverObject->MajorFunction[stack->MajorFunction];
    if (!dispatch) {
        ReportViolation("no-dispatch", "the driver has no routine for this request");
        return STATUS_INVALID_DEVICE_REQUEST;
    }
    const UCHAR major = stack->MajorFunction;
    DispatchFrame frame{irp, irp->CurrentLocation, false, false, STATUS_SUCCESS};
    {
        std::lock_guard<std::mutex> g(g_frameMutex);
        Frames().push_back(&frame);
    }
    ++t_driverCalls;
    const NTSTATUS returned = dispatch(device, irp);
    --t_driverCalls;
    CheckReturnedStatus(frame, returned, major);
    return returned;
}

bool ksim::InsideDriverCall() { return t_driverCalls > 0; }

namespace ksim {
// Final completion for requests built by the I/O manager (defined there).
void IoManagerFinalCompletion(PIRP irp);
}

void IofCompleteRequest(PIRP irp, KPRIORITY) {
    if (!CheckIrp(irp, "IoCompleteRequest")) return;
    if (irp->PlatformState != IrpInDriver) {
        ReportViolation("irp-double-complete", "completing a request that is not in a driver's hands " + Hex(irp));
        return;
    }
    if (irp->IoStatus.Status == STATUS_PENDING) {
        ReportViolation("irp-complete-pending", "completing a request with STATUS_PENDING");
    }
    if (__atomic_load_n(&irp->CancelRoutine, __ATOMIC_SEQ_CST)) {
        ReportViolation("irp-complete-cancel-routine", "completing a request that still has a cancel routine");
    }
    irp->PlatformState = IrpCompleted;
    for (PIO_STACK_LOCATION stack = irp->Tail.Overlay.CurrentStackLocation; irp->CurrentLocation <= irp->StackCount;
         ++stack) {
        RecordCompletion(irp, irp->CurrentLocation, stack);
        irp->CurrentLocation++;
        irp->Tail.Overlay.CurrentStackLocation++;
        irp->PendingReturned = (stack->Control & SL_PENDING_RETURNED) ? TRUE : FALSE;
        NTSTATUS st = irp->IoStatus.Status;
        bool invoke = stack->CompletionRoutine &&
                      ((NT_SUCCESS(st) && (stack->Control & SL_INVOKE_ON_SUCCESS)) ||
                       (!NT_SUCCESS(st) && (stack->Control & SL_INVOKE_ON_ERROR)) ||
                       (__atomic_load_n(&irp->Cancel, __ATOMIC_SEQ_CST) && (stack->Control & SL_INVOKE_ON_CANCEL)));
        if (invoke) {
            PDEVICE_OBJECT upper = irp->CurrentLocation > irp->StackCount
                                       ? nullptr
                                       : irp->Tail.Overlay.CurrentStackLocation->DeviceObject;
            // Should the routine take the request back, it belongs to the
            // driver above (which may complete it again) or, past the top, to
            // whoever allocated it (who may reuse, resend or free it). The
            // state says so before the call: once a routine has taken the
            // request back, it may be freed on another thread at once, so
            // nothing here may touch it afterwards.
            irp->PlatformState = upper ? IrpInDriver : IrpCompleted;
            NTSTATUS r = stack->CompletionRoutine(upper, irp, stack->Context);
            if (r == STATUS_MORE_PROCESSING_REQUIRED) return;
            irp->PlatformState = IrpCompleted;
        } else if (irp->PendingReturned && irp->CurrentLocation <= irp->StackCount) {
            IoMarkIrpPending(irp);
        }
    }
    if (irp->PlatformOwner) {
        IoManagerFinalCompletion(irp);
        return;
    }
    ReportViolation("irp-no-owner", "a driver-allocated request completed to the top without a routine taking it");
}

void IoAcquireCancelSpinLock(KIRQL* irql) { KeAcquireSpinLock(&g_cancelLock, irql); }
void IoReleaseCancelSpinLock(KIRQL irql) { KeReleaseSpinLock(&g_cancelLock, irql); }

BOOLEAN IoCancelIrp(PIRP irp) {
    if (!CheckIrp(irp, "IoCancelIrp")) return FALSE;
    KIRQL irql;
    IoAcquireCancelSpinLock(&irql);
    __atomic_store_n(&irp->Cancel, static_cast<BOOLEAN>(TRUE), __ATOMIC_SEQ_CST);
    PDRIVER_CANCEL routine = IoSetCancelRoutine(irp, nullptr);
    if (!routine) {
        IoReleaseCancelSpinLock(irql);
        return FALSE;
    }
    irp->CancelIrql = irql;
    routine(IoGetCurrentIrpStackLocation(irp)->DeviceObject, irp);  // releases the cancel lock
    return TRUE;
}

// ------------------------------------------------------------------ remove lock
void IoInitializeRemoveLock(PIO_REMOVE_LOCK lock, ULONG tag, ULONG, ULONG) {
    lock->IoCount = 1;
    lock->Removed = FALSE;
    lock->AllocateTag = tag;
    KeInitializeEvent(&lock->RemoveEvent, NotificationEvent, FALSE);
}

NTSTATUS IoAcquireRemoveLock(PIO_REMOVE_LOCK lock, PVOID) {
    InterlockedIncrement(&lock->IoCount);
    if (lock->Removed) {
        if (InterlockedDecrement(&lock->IoCount) == 0) KeSetEvent(&lock->RemoveEvent, IO_NO_INCREMENT, FALSE);
        return STATUS_DELETE_PENDING;
    }
    return STATUS_SUCCESS;
}

void IoReleaseRemoveLock(PIO_REMOVE_LOCK lock, PVOID) {
    LONG n = InterlockedDecrement(&lock->IoCount);
    if (n < 0) ReportViolation("remove-lock-underflow", "remove lock released more often than acquired");
    if (n == 0) KeSetEvent(&lock->RemoveEvent, IO_NO_INCREMENT, FALSE);
}

void IoReleaseRemoveLockAndWait(PIO_REMOVE_LOCK lock, PVOID tag) {
    lock->Removed = TRUE;
    InterlockedDecrement(&lock->IoCount);  // the bias taken at initialisation
    IoReleaseRemoveLock(lock, tag);        // the caller's own acquisition
    KeWaitForSingleObject(&lock->RemoveEvent, Executive, KernelMode, FALSE, nullptr);
}

// ------------------------------------------------------------------ cancel-safe queue
static void CsqCancelRoutine(PDEVICE_OBJECT, PIRP irp) {
    IoReleaseCancelSpinLock(irp->CancelIrql);
    auto* csq = static_cast<PIO_CSQ>(irp->Tail.Overlay.DriverContext[3]);
    KIRQL irql;
    csq->CsqAcquireLock(csq, &irql);
    csq->CsqRemoveIrp(csq, irp);
    irp->Tail.Overlay.DriverContext[3] = nullptr;
    csq->CsqReleaseLock(csq, irql);
    csq->CsqCompleteCanceledIrp(csq, irp);
}

NTSTATUS IoCsqInitialize(PIO_CSQ csq, IO_CSQ_INSERT_IRP* insert, IO_CSQ_REMOVE_IRP* remove,
                         IO_CSQ_PEEK_NEXT_IRP* peek, IO_CSQ_ACQUIRE_LOCK* acquire, IO_CSQ_RELEASE_LOCK* release,
                         IO_CSQ_COMPLETE_CANCELED_IRP* completeCanceled) {
    csq->Type = 1;
    csq->CsqInsertIrp = insert;
    csq->CsqRemoveIrp = remove;
    csq->CsqPeekNextIrp = peek;
    csq->CsqAcquireLock = acquire;
    csq->CsqReleaseLock = release;
    csq->CsqCompleteCanceledIrp = completeCanceled;
    csq->ReservePointer = nullptr;
    return STATUS_SUCCESS;
}

void IoCsqInsertIrp(PIO_CSQ csq, PIRP irp, IO_CSQ_IRP_CONTEXT* context) {
    if (!CheckIrp(irp, "IoCsqInsertIrp")) return;
    KIRQL irql;
    csq->CsqAcquireLock(csq, &irql);
    irp->Tail.Overlay.DriverContext[3] = csq;
    if (context) {
        context->Irp = irp;
        context->Csq = csq;
    }
    IoMarkIrpPending(irp);
    csq->CsqInsertIrp(csq, irp);
    IoSetCancelRoutine(irp, CsqCancelRoutine);
    if (__atomic_load_n(&irp->Cancel, __ATOMIC_SEQ_CST)) {
        // Cancelled before the routine was in place: take it back out.
        if (IoSetCancelRoutine(irp, nullptr)) {
            csq->CsqRemoveIrp(csq, irp);
            irp->Tail.Overlay.DriverContext[3] = nullptr;
            csq->CsqReleaseLock(csq, irql);
            csq->CsqCompleteCanceledIrp(csq, irp);
            return;
        }
    }
    csq->CsqReleaseLock(csq, irql);
}

PIRP IoCsqRemoveNextIrp(PIO_CSQ csq, PVOID peekContext) {
    KIRQL irql;
    csq->CsqAcquireLock(csq, &irql);
    PIRP irp = csq->CsqPeekNextIrp(csq, nullptr, peekContext);
    while (irp) {
        if (IoSetCancelRoutine(irp, nullptr)) {
            csq->CsqRemoveIrp(csq, irp);
            irp->Tail.Overlay.DriverContext[3] = nullptr;
            break;
        }
        // Its cancellation is in progress; the cancel routine will remove it.
        irp = csq->CsqPeekNextIrp(csq, irp, peekContext);
    }
    csq->CsqReleaseLock(csq, irql);
    return irp;
}

PIRP IoCsqRemoveIrp(PIO_CSQ csq, IO_CSQ_IRP_CONTEXT* context) {
    KIRQL irql;
    csq->CsqAcquireLock(csq, &irql);
    PIRP irp = context->Irp;
    if (irp && IoSetCancelRoutine(irp, nullptr)) {
        csq->CsqRemoveIrp(csq, irp);
        irp->Tail.Overlay.DriverContext[3] = nullptr;
        context->Irp = nullptr;
    } else {
        irp = nullptr;
    }
    csq->CsqReleaseLock(csq, irql);
    return irp;
}

// ------------------------------------------------------------------ device interfaces
static std::wstring GuidText(const GUID& g) {
    wchar_t b[64];
    std::swprintf(b, 64, L"{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", g.Data1, g.Data2, g.Data3, g.Data4[0],
                  g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
    return b;
}

NTSTATUS IoRegisterDeviceInterface(PDEVICE_OBJECT physicalDevice, const GUID* interfaceClass,
                                   PUNICODE_STRING referenceString, PUNICODE_STRING symbolicLinkName) {
    std::lock_guard<std::recursive_mutex> g(g_ioMutex);
    if (!physicalDevice || physicalDevice->PlatformMagic != kDeviceLive || !physicalDevice->PlatformPnpNode)
        return STATUS_INVALID_DEVICE_REQUEST;
    std::wstring instance = static_cast<PnpNode*>(physicalDevice->PlatformPnpNode)->instancePath;
    for (auto& c : instance)
        if (c == L'\\') c = L'#';
    std::wstring ref = referenceString && referenceString->Buffer
                           ? std::wstring(referenceString->Buffer, referenceString->Length / sizeof(WCHAR))
                           : std::wstring();
    std::wstring name = L"\\??\\" + instance + L"#" + GuidText(*interfaceClass);
    if (!ref.empty()) name += L"\\" + ref;
    bool known = false;
    for (auto& e : Interfaces()) {
        if (e.info.symbolicLink == name) {
            known = true;
            e.info.physicalDevice = physicalDevice;
        }
    }
    if (!AllocateUnicode(symbolicLinkName, name)) return STATUS_INSUFFICIENT_RESOURCES;
    if (!known) Interfaces().push_back(InterfaceEntry{InterfaceInfo{*interfaceClass, name, ref, physicalDevice, false}});
    return STATUS_SUCCESS;
}

NTSTATUS IoSetDeviceInterfaceState(PUNICODE_STRING symbolicLinkName, BOOLEAN enable) {
    std::vector<InterfaceListener> listeners;
    InterfaceInfo changed{};
    {
        std::lock_guard<std::recursive_mutex> g(g_ioMutex);
        std::wstring name(symbolicLinkName->Buffer, symbolicLinkName->Length / sizeof(WCHAR));
        auto it = std::find_if(Interfaces().begin(), Interfaces().end(),
                               [&](const InterfaceEntry& e) { return e.info.symbolicLink == name; });
        if (it == Interfaces().end()) return STATUS_OBJECT_NAME_NOT_FOUND;
        bool on = enable != FALSE;
        if (it->info.enabled == on) return STATUS_SUCCESS;
        it->info.enabled = on;
        changed = it->info;
        for (auto& [id, l] : Listeners()) listeners.push_back(l);
    }
    for (auto& l : listeners) l(changed, changed.enabled);
    return STATUS_SUCCESS;
}

namespace ksim {
// Removes every interface of a physical device that is going away.
void ForgetInterfacesOf(PDEVICE_OBJECT pdo) {
    std::lock_guard<std::recursive_mutex> g(g_ioMutex);
    auto& v = Interfaces();
    v.erase(std::remove_if(v.begin(), v.end(), [&](const InterfaceEntry& e) { return e.info.physicalDevice == pdo; }),
            v.end());
}
PDEVICE_OBJECT FindInterfaceDevice(const std::wstring& symbolicLink, bool* enabled) {
    std::lock_guard<std::recursive_mutex> g(g_ioMutex);
    for (auto& e : Interfaces()) {
        if (e.info.symbolicLink == symbolicLink) {
            *enabled = e.info.enabled;
            return e.info.physicalDevice;
        }
    }
    return nullptr;
}

// Object names are matched without regard to case. The link object a device
// interface creates names the device; whatever the opener wrote after it
// (the reference string, or any other name) reaches the driver as the file
// name, as written. An interface with a reference string opens only while
// some interface of that link is enabled.
static bool SameText(const std::wstring& a, const std::wstring& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (std::towlower(a[i]) != std::towlower(b[i])) return false;
    return true;
}

// The physical device behind a link, with a reference the caller drops when
// the link is enabled.
PDEVICE_OBJECT ResolveInterfaceLink(const std::wstring& symbolicLink, std::wstring* fileName, bool* enabled) {
    std::lock_guard<std::recursive_mutex> g(g_ioMutex);
    PDEVICE_OBJECT found = nullptr;
    *enabled = false;
    for (auto& e : Interfaces()) {
        const std::wstring& link = e.info.symbolicLink;
        const size_t baseLength = e.info.referenceString.empty() ? link.size()
                                                                 : link.size() - e.info.referenceString.size() - 1;
        if (symbolicLink.size() < baseLength || !SameText(symbolicLink.substr(0, baseLength), link.substr(0, baseLength)))
            continue;
        if (symbolicLink.size() > baseLength && symbolicLink[baseLength] != L'\\') continue;
        found = e.info.physicalDevice;
        *fileName = symbolicLink.substr(baseLength);
        if (e.info.enabled) *enabled = true;
    }
    // The opener holds the device until its create is sent: a removal that
    // finishes in between must not delete it under the open.
    if (found && *enabled && !ReferenceDevice(found)) {
        found = nullptr;
        *enabled = false;
    }
    return found;
}
}  // namespace ksim

// The power manager (PowerManager.cpp) and the PnP manager (PnpManager.cpp)
// hold the Po* routines and IoInvalidateDeviceRelations.
