// The cancel-safe queue in which notification requests wait, oldest first.
#include "DeviceRecord.h"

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
