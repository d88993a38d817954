// Buffer notifications: the cancel-safe queue in which parked requests wait,
// oldest first; parking and replacing; completing one per capture transfer.
#include "DeviceState.h"

namespace {

DeviceRecord* RecordOfQueue(PIO_CSQ csq) { return CONTAINING_RECORD(csq, DeviceRecord, notifyQueue); }

void QueueInsert(PIO_CSQ csq, PIRP irp) { InsertTailList(&RecordOfQueue(csq)->notifyList, &irp->Tail.Overlay.ListEntry); }

void QueueRemove(PIO_CSQ, PIRP irp) { RemoveEntryList(&irp->Tail.Overlay.ListEntry); }

// From `irp` (or the head) forward: the first request of the file object
// given as context, or simply the first one when there is no context.
PIRP QueuePeekNext(PIO_CSQ csq, PIRP irp, PVOID peekContext) {
    LIST_ENTRY* head = &RecordOfQueue(csq)->notifyList;
    for (LIST_ENTRY* e = irp ? irp->Tail.Overlay.ListEntry.Flink : head->Flink; e != head; e = e->Flink) {
        PIRP candidate = CONTAINING_RECORD(e, IRP, Tail.Overlay.ListEntry);
        if (!peekContext || IoGetCurrentIrpStackLocation(candidate)->FileObject == peekContext) return candidate;
    }
    return nullptr;
}

void QueueAcquireLock(PIO_CSQ csq, KIRQL* irql) { KeAcquireSpinLock(&RecordOfQueue(csq)->notifyLock, irql); }

void QueueReleaseLock(PIO_CSQ csq, KIRQL irql) { KeReleaseSpinLock(&RecordOfQueue(csq)->notifyLock, irql); }

void QueueCompleteCancelled(PIO_CSQ, PIRP irp) { CompleteIrp(irp, STATUS_CANCELLED, 0); }

}  // namespace

void InitNotificationQueue(DeviceRecord* record) {
    KeInitializeSpinLock(&record->notifyLock);
    InitializeListHead(&record->notifyList);
    IoCsqInitialize(&record->notifyQueue, QueueInsert, QueueRemove, QueuePeekNext, QueueAcquireLock,
                    QueueReleaseLock, QueueCompleteCancelled);
}

void ParkNotification(DeviceRecord* record, PIRP irp) { IoCsqInsertIrp(&record->notifyQueue, irp, nullptr); }

PIRP TakeOldestNotification(DeviceRecord* record) { return IoCsqRemoveNextIrp(&record->notifyQueue, nullptr); }

PIRP TakeNotificationOf(DeviceRecord* record, PFILE_OBJECT file) {
    return IoCsqRemoveNextIrp(&record->notifyQueue, file);
}

void CancelNotificationsOf(DeviceRecord* record, PFILE_OBJECT file) {
    if (!file) return;  // no context would take every file's requests
    for (PIRP irp = TakeNotificationOf(record, file); irp; irp = TakeNotificationOf(record, file))
        CompleteIrp(irp, STATUS_CANCELLED, 0);
}

NTSTATUS CompleteControlRequest(PIRP irp, NTSTATUS status, ULONG_PTR information) {
    // The I/O manager copies `information` bytes of the system buffer back
    // and never cleared them: what lies beyond the block is zeroed here.
    if (information > kControlRequestSize)
        std::memset(static_cast<uint8_t*>(irp->AssociatedIrp.SystemBuffer) + kControlRequestSize, 0,
                    information - kControlRequestSize);
    return CompleteIrp(irp, status, information);
}

NTSTATUS ParkOrReplace(DeviceRecord* record, PIRP irp, bool replace) {
    PIRP taken = replace ? TakeOldestNotification(record) : nullptr;
    const ULONG outLength = IoGetCurrentIrpStackLocation(irp)->Parameters.DeviceIoControl.OutputBufferLength;
    ParkNotification(record, irp);
    IoReleaseRemoveLock(&record->removeLock, irp);
    if (taken) {
        // The replaced request counts one more, carries the time, and returns
        // never more than its own buffer holds.
        auto* block = static_cast<ControlRequest*>(taken->AssociatedIrp.SystemBuffer);
        ControlRequest::SetLow32(block->slot24, ControlRequest::Low32(block->slot24) + 1);
        block->slot32 = static_cast<uint64_t>(KeQueryPerformanceCounter(nullptr).QuadPart);
        const ULONG takenOut = IoGetCurrentIrpStackLocation(taken)->Parameters.DeviceIoControl.OutputBufferLength;
        CompleteControlRequest(taken, STATUS_SUCCESS, outLength < takenOut ? outLength : takenOut);
    }
    return STATUS_PENDING;
}

void DeliverNotification(DeviceState* state, ULONG periods) {
    PIRP irp = TakeOldestNotification(state->record);
    if (!irp) {
        state->missedNotifications++;
        return;
    }
    state->statusBlock->AddFramesReady(static_cast<int32_t>(Settings(state->engine).bufferFrames * periods));
    auto* block = static_cast<ControlRequest*>(irp->AssociatedIrp.SystemBuffer);
    block->slot32 = static_cast<uint64_t>(KeQueryPerformanceCounter(nullptr).QuadPart);
    ControlRequest::SetLow32(block->slot24, state->missedNotifications);
    state->missedNotifications = 0;
    CompleteControlRequest(irp, STATUS_SUCCESS, kControlRequestSize);
}
