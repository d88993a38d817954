// The child device KoralinWdmRt loads on: created at the parent's start,
// reported in its bus relations, answered as its bus driver (identity, plug
// and play, power, query interface) and deleted at the parent's removal.
#include "DeviceState.h"

#include <cwchar>

namespace {

constexpr ULONG kChildIndex = 1;
constexpr UCHAR kMinorUnnamed14 = 0x0E;  // no request of its own; answered like the resource requests

ChildRecord* ChildOf(PDEVICE_OBJECT child) { return static_cast<ChildRecord*>(child->DeviceExtension); }
DeviceRecord* ParentOf(PDEVICE_OBJECT child) { return RecordOf(ChildOf(child)->parent); }

// ---------------------------------------------------------------- identity
// The answer holds the text, its terminating zero and one more zero (a
// one-entry string list where a list is asked for), from paged memory.
NTSTATUS AnswerId(PIRP irp, BUS_QUERY_ID_TYPE type, ULONG index) {
    WCHAR text[32];
    switch (type) {
    case BusQueryDeviceID:
        RtlStringCbPrintfW(text, sizeof text, L"%ls\\%ls_%02d", L"ZRA", L"KORALIN", static_cast<int>(index));
        break;
    case BusQueryHardwareIDs:
        RtlStringCbPrintfW(text, sizeof text, L"%ls%02d", L"ZRA\\KORALIN_", static_cast<int>(index));
        break;
    case BusQueryInstanceID:
        RtlStringCbPrintfW(text, sizeof text, L"%04d", static_cast<int>(index));
        break;
    default:
        return STATUS_NOT_SUPPORTED;
    }
    const size_t characters = std::wcslen(text);
    auto* answer = static_cast<PWSTR>(ExAllocatePoolWithTag(PagedPool, (characters + 2) * sizeof(WCHAR), kTagChild));
    if (!answer) return STATUS_INSUFFICIENT_RESOURCES;
    std::memcpy(answer, text, characters * sizeof(WCHAR));
    answer[characters] = L'\0';
    answer[characters + 1] = L'\0';
    irp->IoStatus.Information = reinterpret_cast<ULONG_PTR>(answer);
    return STATUS_SUCCESS;
}

// A new one-entry list holding the child, replacing any list already there.
NTSTATUS AnswerTargetRelation(PDEVICE_OBJECT child, PIRP irp) {
    auto* list = static_cast<DEVICE_RELATIONS*>(ExAllocatePoolWithTag(PagedPool, sizeof(DEVICE_RELATIONS), kTagChild));
    if (!list) return STATUS_INSUFFICIENT_RESOURCES;
    if (auto* old = reinterpret_cast<DEVICE_RELATIONS*>(irp->IoStatus.Information)) {
        for (ULONG i = 0; i < old->Count; ++i) ObDereferenceObject(old->Objects[i]);
        ExFreePool(old);
    }
    ObReferenceObject(child);
    list->Count = 1;
    list->Objects[0] = child;
    irp->IoStatus.Information = reinterpret_cast<ULONG_PTR>(list);
    return STATUS_SUCCESS;
}

// ---------------------------------------------------------------- forwarding to the parent's stack
// Requests only the real bus can answer (capabilities, configuration space,
// bus information) go to the top of the parent's stack as a new request; its
// answer comes back into the child's.
bool NotSupportedMeansUnsuccessful(UCHAR minor) {
    switch (minor) {
    case IRP_MN_READ_CONFIG:
    case IRP_MN_WRITE_CONFIG:
    case IRP_MN_EJECT:
    case IRP_MN_SET_LOCK:
    case IRP_MN_QUERY_BUS_INFORMATION:
    case IRP_MN_QUERY_LEGACY_BUS_INFORMATION:
        return true;
    default:
        return false;
    }
}

NTSTATUS ForwardedDone(PDEVICE_OBJECT, PIRP forwarded, PVOID context) {
    auto* childIrp = static_cast<PIRP>(context);
    ObDereferenceObject(static_cast<PDEVICE_OBJECT>(childIrp->Tail.Overlay.DriverContext[0]));
    const UCHAR minor = IoGetCurrentIrpStackLocation(childIrp)->MinorFunction;
    const NTSTATUS answer = forwarded->IoStatus.Status;
    if (answer != STATUS_NOT_SUPPORTED) childIrp->IoStatus.Status = answer;
    else if (NotSupportedMeansUnsuccessful(minor)) childIrp->IoStatus.Status = STATUS_UNSUCCESSFUL;
    childIrp->IoStatus.Information = forwarded->IoStatus.Information;
    IoFreeIrp(forwarded);
    IoCompleteRequest(childIrp, IO_NO_INCREMENT);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

NTSTATUS ForwardToParentStack(PDEVICE_OBJECT child, PIRP irp) {
    PDEVICE_OBJECT top = IoGetAttachedDeviceReference(ChildOf(child)->parent);
    // One location more than the top needs (a spare for this driver); the child's
    // request, pending here and so this driver's, carries the reference.
    PIRP forwarded = IoAllocateIrp(static_cast<CHAR>(top->StackSize + 1), FALSE);
    if (!forwarded) {
        ObDereferenceObject(top);
        const NTSTATUS status = irp->IoStatus.Status;
        IoCompleteRequest(irp, IO_NO_INCREMENT);
        return status;
    }
    irp->Tail.Overlay.DriverContext[0] = top;
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(forwarded);
    std::memcpy(next, IoGetCurrentIrpStackLocation(irp), offsetof(IO_STACK_LOCATION, CompletionRoutine));
    next->Control = 0;
    forwarded->IoStatus.Status = STATUS_NOT_SUPPORTED;
    IoSetCompletionRoutine(forwarded, ForwardedDone, irp, TRUE, TRUE, TRUE);
    IoMarkIrpPending(irp);
    IoCallDriver(top, forwarded);
    return STATUS_PENDING;
}

// ---------------------------------------------------------------- query interface
// Returns STATUS_PENDING when the request went to the parent's stack.
NTSTATUS QueryInterface(PDEVICE_OBJECT child, PIRP irp) {
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    const auto& q = stack->Parameters.QueryInterface;
    if (q.InterfaceType && IsEqualGUID(*q.InterfaceType, GUID_KORALIN_DEVICE_INTERFACE)) {
        if (q.Version == 0) return irp->IoStatus.Status;
        if (q.Size < kDirectCallInterfaceSize || !q.Interface) return STATUS_INVALID_PARAMETER;
        DeviceRecord* parent = ParentOf(child);
        if (!parent->state) return STATUS_INVALID_DEVICE_STATE;
        FillDirectCallInterface(parent, reinterpret_cast<DirectCallInterface*>(q.Interface));
        TakeInterfaceReference(parent);
        return STATUS_SUCCESS;
    }
    if (q.InterfaceType && IsEqualGUID(*q.InterfaceType, GUID_BUS_INTERFACE_STANDARD)) {
        // A buffer smaller than the interface is refused rather than written past.
        if (q.Size < sizeof(BUS_INTERFACE_STANDARD) || !q.Interface) return STATUS_INVALID_PARAMETER;
        FillBusInterfaceStandard(reinterpret_cast<BUS_INTERFACE_STANDARD*>(q.Interface), child);
        return STATUS_SUCCESS;
    }
    return ForwardToParentStack(child, irp);
}

}  // namespace

NTSTATUS CreateChildDevice(DeviceRecord* record) {
    // A start after a stop finds its child still there, as the PnP manager does.
    if (record->childCount > 0) return STATUS_SUCCESS;
    PDEVICE_OBJECT child = nullptr;
    const NTSTATUS status = IoCreateDevice(record->driver, sizeof(ChildRecord), nullptr, FILE_DEVICE_BUS_EXTENDER,
                                           FILE_AUTOGENERATED_DEVICE_NAME | FILE_DEVICE_SECURE_OPEN, FALSE, &child);
    if (!NT_SUCCESS(status)) return status;
    ChildRecord* c = ChildOf(child);
    c->flags = kRecordIsChild;
    c->index = kChildIndex;
    c->self = child;
    c->parent = record->self;
    // A child of a power-pageable device must be power-pageable too.
    child->Flags |= DO_POWER_PAGABLE;
    child->Flags &= ~DO_DEVICE_INITIALIZING;
    record->children[0] = child;
    record->childCount = 1;
    record->childrenMissing = FALSE;
    IoInvalidateDeviceRelations(record->physicalDevice, BusRelations);
    return STATUS_SUCCESS;
}

void DeleteChildDevices(DeviceRecord* record) {
    for (ULONG i = 0; i < record->childCount; ++i) IoDeleteDevice(record->children[i]);
    record->childCount = 0;
}

NTSTATUS AddChildrenToRelations(DeviceRecord* record, PIRP irp) {
    auto* old = reinterpret_cast<DEVICE_RELATIONS*>(irp->IoStatus.Information);
    const ULONG existing = old ? old->Count : 0;
    const ULONG reported = record->childrenMissing ? 0 : record->childCount;
    const ULONG room = existing + reported > 0 ? existing + reported : 1;
    auto* list = static_cast<DEVICE_RELATIONS*>(ExAllocatePoolWithTag(
        PagedPool, offsetof(DEVICE_RELATIONS, Objects) + SIZE_T{room} * sizeof(PDEVICE_OBJECT), kTagChild));
    if (!list) return STATUS_INSUFFICIENT_RESOURCES;
    list->Count = 0;
    for (ULONG i = 0; i < existing; ++i) list->Objects[list->Count++] = old->Objects[i];
    if (old) ExFreePool(old);
    for (ULONG i = 0; i < reported; ++i) {
        ObReferenceObject(record->children[i]);
        list->Objects[list->Count++] = record->children[i];
    }
    irp->IoStatus.Information = reinterpret_cast<ULONG_PTR>(list);
    return STATUS_SUCCESS;
}

NTSTATUS DispatchPnpChild(PDEVICE_OBJECT device, PIRP irp) {
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    NTSTATUS status = irp->IoStatus.Status;
    switch (stack->MinorFunction) {
    case IRP_MN_START_DEVICE:
    case IRP_MN_QUERY_REMOVE_DEVICE:
    case IRP_MN_CANCEL_REMOVE_DEVICE:
    case IRP_MN_STOP_DEVICE:
    case IRP_MN_QUERY_STOP_DEVICE:
    case IRP_MN_CANCEL_STOP_DEVICE:
    case IRP_MN_QUERY_RESOURCES:
    case IRP_MN_QUERY_RESOURCE_REQUIREMENTS:
    case IRP_MN_FILTER_RESOURCE_REQUIREMENTS:
    case kMinorUnnamed14:
    case IRP_MN_SURPRISE_REMOVAL:
        status = STATUS_SUCCESS;
        break;
    case IRP_MN_REMOVE_DEVICE: {
        // The object stays until the parent deletes it; the WaveRT driver
        // that bound to the interface is gone, and so is its reference.
        DropInterfaceReference(ParentOf(device));
        status = STATUS_SUCCESS;
        break;
    }
    case IRP_MN_QUERY_DEVICE_RELATIONS:
        if (stack->Parameters.QueryDeviceRelations.Type == TargetDeviceRelation)
            status = AnswerTargetRelation(device, irp);
        break;
    case IRP_MN_QUERY_INTERFACE:
        status = QueryInterface(device, irp);
        if (status == STATUS_PENDING) return status;
        break;
    case IRP_MN_QUERY_ID:
        status = AnswerId(irp, stack->Parameters.QueryId.IdType, ChildOf(device)->index);
        break;
    case IRP_MN_QUERY_CAPABILITIES:
    case IRP_MN_READ_CONFIG:
    case IRP_MN_WRITE_CONFIG:
    case IRP_MN_EJECT:
    case IRP_MN_SET_LOCK:
    case IRP_MN_QUERY_PNP_DEVICE_STATE:
    case IRP_MN_QUERY_BUS_INFORMATION:
    case IRP_MN_DEVICE_USAGE_NOTIFICATION:
    case IRP_MN_QUERY_LEGACY_BUS_INFORMATION:
        return ForwardToParentStack(device, irp);
    default:
        break;  // device text and anything newer: as it came
    }
    irp->IoStatus.Status = status;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

NTSTATUS DispatchPowerChild(PDEVICE_OBJECT device, PIRP irp) {
    PoStartNextPowerIrp(irp);
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    NTSTATUS status = irp->IoStatus.Status;
    switch (stack->MinorFunction) {
    case IRP_MN_WAIT_WAKE:
        status = STATUS_NOT_SUPPORTED;
        break;
    case IRP_MN_SET_POWER:
        if (stack->Parameters.Power.Type == DevicePowerState)
            PoSetPowerState(device, DevicePowerState, stack->Parameters.Power.State);
        status = STATUS_SUCCESS;
        break;
    case IRP_MN_QUERY_POWER:
        status = STATUS_SUCCESS;
        break;
    default:
        break;  // power sequence and anything else: as it came
    }
    irp->IoStatus.Status = status;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}
