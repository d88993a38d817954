// The power manager: power requests it builds (device requests a driver asks
// for, system requests of a sleep or wake), the power states drivers report,
// and the verifier's view of them: a power request finished without any
// driver having let the next one start is reported.
#include "kernel/PnpManager.h"

#include <map>
#include <set>

namespace ksim {
// Used below only as a test: a device with no instance path is refused as not being a physical
// device object.
bool InstancePathOf(PDEVICE_OBJECT pdo, std::wstring* path);

namespace {

// Guards the four values below; it is released before any driver, completion routine or violation
// report is called.
std::mutex g_powerMutex;
std::map<PDEVICE_OBJECT, DEVICE_POWER_STATE> g_reported;
// PoStartNextPowerIrp adds any request here; an entry is erased only when one of ours finishes or
// when a new request reuses its address.
std::set<PIRP> g_startedNext;  // requests of ours that a driver let the next one follow
// Goes up as each request is sent and down in CheckStartedNext as it finishes.
size_t g_outstanding = 0;
SYSTEM_POWER_STATE g_systemState = PowerSystemWorking;

// Allocated per request and freed by PowerRequestDone, or by SendPowerRequest if no IRP could be
// allocated.
struct PowerRequest {
    PDEVICE_OBJECT physicalDevice;
    PDEVICE_OBJECT top;  // referenced while the request is out
    UCHAR minor;
    POWER_STATE state;
    PREQUEST_POWER_COMPLETE completion;
    PVOID context;
    // Both point into SendSystemPower's stack frame, which stays alive only because that sender
    // waits on the event.
    PKEVENT done;                // system requests: the sender waits
    IO_STATUS_BLOCK* doneStatus;
};

void CheckStartedNext(PIRP irp, UCHAR minor) {
    bool started;
    {
        std::lock_guard<std::mutex> g(g_powerMutex);
        started = g_startedNext.erase(irp) != 0;
        --g_outstanding;
    }
    if (!started)
        ReportViolation("power-irp-no-start-next", "power request (minor " + std::to_string(minor) +
                                                       ") finished without PoStartNextPowerIrp");
}

// The status is copied first because the IRP is freed before the caller's callback runs. The event
// is set last, after `r` is deleted, because waking the sender ends the frame that `done` and
// `doneStatus` point into. Returning STATUS_MORE_PROCESSING_REQUIRED stops the I/O manager from
// completing an IRP that is already freed.
NTSTATUS PowerRequestDone(PDEVICE_OBJECT, PIRP irp, PVOID context) {
    auto* r = static_cast<PowerRequest*>(context);
    IO_STATUS_BLOCK status = irp->IoStatus;
    CheckStartedNext(irp, r->minor);
    IoFreeIrp(irp);
    if (r->completion) r->completion(r->physicalDevice, r->minor, r->state, r->context, &status);
    if (r->doneStatus) *r->doneStatus = status;
    ObDereferenceObject(r->top);
    PKEVENT done = r->done;
    delete r;
    if (done) KeSetEvent(done, IO_NO_INCREMENT, FALSE);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

// A power request of ours to the top of the stack of `physicalDevice`.
NTSTATUS SendPowerRequest(PDEVICE_OBJECT physicalDevice, UCHAR minor, POWER_STATE_TYPE type, POWER_STATE state,
                          PowerRequest* request, PIRP* out) {
    // This reference is dropped in PowerRequestDone, or just below if no IRP could be allocated.
    PDEVICE_OBJECT top = IoGetAttachedDeviceReference(physicalDevice);
    PIRP irp = IoAllocateIrp(top->StackSize, FALSE);
    if (!irp) {
        ObDereferenceObject(top);
        delete request;
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    request->top = top;
    // A request that no driver completes with a status of its own finishes as
    // STATUS_NOT_SUPPORTED.
    irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = IRP_MJ_POWER;
    next->MinorFunction = minor;
    next->Parameters.Power.Type = type;
    next->Parameters.Power.State = state;
    // The routine is called on success, error and cancel alike, so every sent request is freed and
    // counted down.
    IoSetCompletionRoutine(irp, PowerRequestDone, request, TRUE, TRUE, TRUE);
    {
        std::lock_guard<std::mutex> g(g_powerMutex);
        // A PoStartNextPowerIrp recorded for a freed IRP at the same address must not count for
        // this request.
        g_startedNext.erase(irp);  // an address reused from an earlier request
        ++g_outstanding;
    }
    if (out) *out = irp;
    PoCallDriver(top, irp);
    // Once the request is sent, the driver's return value is ignored; the result arrives only
    // through the completion routine.
    return STATUS_PENDING;
}

}  // namespace

// A system power request to the stack of `physicalDevice`, waited for.
NTSTATUS SendSystemPower(PDEVICE_OBJECT physicalDevice, UCHAR minor, SYSTEM_POWER_STATE state) {
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    IO_STATUS_BLOCK status{STATUS_PENDING, 0};
    POWER_STATE s;
    s.SystemState = state;
    auto* request = new PowerRequest{physicalDevice, nullptr, minor, s, nullptr, nullptr, &done, &status};
    const NTSTATUS sent = SendPowerRequest(physicalDevice, minor, SystemPowerState, s, request, nullptr);
    // The only early return is a failed IRP allocation, in which case the request was already
    // deleted.
    if (sent != STATUS_PENDING) return sent;
    KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
    return status.Status;
}

// PoSetSystemState calls this after its set-power requests even if some of them failed; a refused
// query returns before the call, so the recorded state stays as it was.
void SetSystemStateRecord(SYSTEM_POWER_STATE state) {
    std::lock_guard<std::mutex> g(g_powerMutex);
    g_systemState = state;
}

SYSTEM_POWER_STATE PoSystemState() {
    std::lock_guard<std::mutex> g(g_powerMutex);
    return g_systemState;
}

DEVICE_POWER_STATE PoReportedDeviceState(PDEVICE_OBJECT device) {
    std::lock_guard<std::mutex> g(g_powerMutex);
    auto it = g_reported.find(device);
    // A device that never reported a state reads as PowerDeviceUnspecified.
    return it == g_reported.end() ? PowerDeviceUnspecified : it->second;
}

size_t PoOutstandingRequests() {
    std::lock_guard<std::mutex> g(g_powerMutex);
    return g_outstanding;
}

}  // namespace ksim

using namespace ksim;

// A device state is recorded and the earlier one returned, or PowerDeviceUnspecified the first
// time. A system-state call changes nothing and only returns the current state.
POWER_STATE PoSetPowerState(PDEVICE_OBJECT device, POWER_STATE_TYPE type, POWER_STATE state) {
    std::lock_guard<std::mutex> g(g_powerMutex);
    POWER_STATE previous;
    previous.DeviceState = PowerDeviceUnspecified;
    if (type == DevicePowerState) {
        auto it = g_reported.find(device);
        if (it != g_reported.end()) previous.DeviceState = it->second;
        g_reported[device] = state.DeviceState;
    } else {
        previous.SystemState = g_systemState;
    }
    return previous;
}

// Only recorded here; CheckStartedNext looks for it when the request finishes.
void PoStartNextPowerIrp(PIRP irp) {
    std::lock_guard<std::mutex> g(g_powerMutex);
    g_startedNext.insert(irp);
}

NTSTATUS PoCallDriver(PDEVICE_OBJECT device, PIRP irp) {
    // A request that is not a power request is still passed down after the report.
    if (IoGetNextIrpStackLocation(irp)->MajorFunction != IRP_MJ_POWER)
        ReportViolation("po-call-not-power", "PoCallDriver with a request that is not a power request");
    return IoCallDriver(device, irp);
}

NTSTATUS PoRequestPowerIrp(PDEVICE_OBJECT physicalDevice, UCHAR minorFunction, POWER_STATE state,
                           PREQUEST_POWER_COMPLETE completion, PVOID context, PIRP* irp) {
    if (minorFunction != IRP_MN_SET_POWER && minorFunction != IRP_MN_QUERY_POWER && minorFunction != IRP_MN_WAIT_WAKE)
        return STATUS_INVALID_PARAMETER;
    std::wstring path;
    if (!InstancePathOf(physicalDevice, &path)) {
        ReportViolation("po-request-not-pdo", "PoRequestPowerIrp for a device that is not a physical device object");
        return STATUS_INVALID_PARAMETER;
    }
    // No event is set, so the caller does not wait: it gets STATUS_PENDING and later the result
    // through `completion`.
    auto* request = new PowerRequest{physicalDevice, nullptr, minorFunction, state, completion, context, nullptr, nullptr};
    return SendPowerRequest(physicalDevice, minorFunction, DevicePowerState, state, request, irp);
}
