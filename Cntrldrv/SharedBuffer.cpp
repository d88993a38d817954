// The ASIO side's shared buffer and the rings laid into it. It is one per
// driver while its rings are per device: every change is published to the
// streams of every device, under both of their streaming locks.
#include "SharedBuffer.h"

#include "ControlRequestFields.h"
#include "DeviceRecord.h"
#include "UserMappings.h"

SharedBufferRecord g_sharedBuffer;

namespace {

KEVENT g_sharedBufferLock;        // a synchronization event used as a mutex; passive level
SharedBufferUser* g_firstUser;    // every device's streams, under g_sharedBufferLock

class SharedBufferLock {
public:
    SharedBufferLock() { KeWaitForSingleObject(&g_sharedBufferLock, Executive, KernelMode, FALSE, nullptr); }
    ~SharedBufferLock() { KeSetEvent(&g_sharedBufferLock, IO_NO_INCREMENT, FALSE); }
    SharedBufferLock(const SharedBufferLock&) = delete;
    SharedBufferLock& operator=(const SharedBufferLock&) = delete;
};

// The completion routines read the ring entries and the buffer's window under
// the playback and capture locks; changing them under both locks of every
// device means that once this returns, no completion of any device still
// works with the old buffer. The caller holds g_sharedBufferLock.
void PublishSharedBuffer(const SharedBufferRecord& record, bool detachRings) {
    KIRQL irql;
    KeRaiseIrql(DISPATCH_LEVEL, &irql);
    for (SharedBufferUser* u = g_firstUser; u; u = u->next) {
        LockStreams(u->engine);
        RoutingState& r = *u->routing;
        if (detachRings)
            for (auto& direction : r.asioRings)
                for (auto& ring : direction) ring = nullptr;
        r.sharedBase = record.kernelAddress;
        r.sharedSize = record.size;
    }
    g_sharedBuffer = record;
    for (SharedBufferUser* u = g_firstUser; u; u = u->next) UnlockStreams(u->engine);
    KeLowerIrql(irql);
}

// No device uses the buffer once this returns. Its mapping goes now when
// `caller` made it; a buffer another client (or none: teardown) lets go of
// stays mapped, and allocated, until that client's handle is cleaned up.
void FreeSharedBuffer(PFILE_OBJECT caller) {
    const SharedBufferRecord r = g_sharedBuffer;
    PublishSharedBuffer(SharedBufferRecord{}, true);
    if (!r.memory) return;
    ReleaseMapping(r.mappingToken, caller);
    ReleaseMappable(r.memory);
}

// The buffer under `key`, or null; a buffer under another key is given up.
SharedBufferRecord* FindSharedBuffer(ULONG64 key, PFILE_OBJECT caller) {
    if (!g_sharedBuffer.kernelAddress) return nullptr;
    if (g_sharedBuffer.key == key) return &g_sharedBuffer;
    FreeSharedBuffer(caller);
    return nullptr;
}

// A zeroed buffer of whole pages, mapped into the calling process.
NTSTATUS MapNewBuffer(SIZE_T size, ULONG64 key, PFILE_OBJECT caller, SharedBufferRecord* out) {
    MappableMemory* memory = AllocateMappable(size, kTagShared);
    if (!memory) return STATUS_INSUFFICIENT_RESOURCES;
    ULONG64 user = 0, token = 0;
    const NTSTATUS status = MapIntoCaller(memory, caller, &user, &token);
    if (!NT_SUCCESS(status)) {
        ReleaseMappable(memory);
        return status;
    }
    *out = SharedBufferRecord{memory, MappableAddress(memory), user, key, size, token};
    return STATUS_SUCCESS;
}

}  // namespace

void InitSharedBuffer() {
    KeInitializeEvent(&g_sharedBufferLock, SynchronizationEvent, TRUE);
    g_firstUser = nullptr;
    g_sharedBuffer = SharedBufferRecord{};
}

void RegisterSharedBufferUser(SharedBufferUser* user) {
    SharedBufferLock lock;
    user->next = g_firstUser;
    g_firstUser = user;
    user->routing->sharedBase = g_sharedBuffer.kernelAddress;
    user->routing->sharedSize = g_sharedBuffer.size;
}

void UnregisterSharedBufferUser(SharedBufferUser* user) {
    SharedBufferLock lock;
    for (SharedBufferUser** link = &g_firstUser; *link; link = &(*link)->next) {
        if (*link == user) {
            *link = user->next;
            break;
        }
    }
}

void ReleaseSharedBuffer() {
    SharedBufferLock lock;
    FreeSharedBuffer(nullptr);
}

bool SharedBufferInUse() {
    for (SharedBufferUser* u = g_firstUser; u; u = u->next)
        if (AsioBusyWord(*u->routing)) return true;
    return false;
}

NTSTATUS CheckSharedBufferRequest(ControlRequest& b) {
    // The result address is checked before anything changes, so a bad one
    // leaves every record as it was.
    if (SharedBufferFields::Size(b) != 0 && SharedBufferFields::Key(b) != 0 &&
        !NT_SUCCESS(MmProbeCaller(SharedBufferFields::ResultAddress(b), sizeof(ULONG64), TRUE)))
        return STATUS_INVALID_PARAMETER;
    return STATUS_SUCCESS;
}

NTSTATUS AllocSharedBuffer(ControlRequest& b, PFILE_OBJECT caller) {
    SharedBufferLock lock;
    const ULONG size = SharedBufferFields::Size(b);
    const ULONG64 resultAddress = SharedBufferFields::ResultAddress(b);
    const ULONG64 key = SharedBufferFields::Key(b);
    if (!NT_SUCCESS(CheckSharedBufferRequest(b))) return STATUS_INVALID_PARAMETER;
    SharedBufferRecord* found = key ? FindSharedBuffer(key, caller) : nullptr;
    if (size == 0) {
        FreeSharedBuffer(caller);
        return STATUS_SUCCESS;
    }
    if (found) {
        if (SharedBufferInUse()) {
            const ULONG64 zero = 0;
            MmCopyToCaller(resultAddress, &zero, sizeof zero);
            return STATUS_UNSUCCESSFUL;
        }
        KRL_PRINT("ELSE ASIO DEALLOCATE Clear %X\n", static_cast<ULONG>(key));
        FreeSharedBuffer(caller);
    }
    if (key == 0) return STATUS_SUCCESS;
    if (size > kMaxSharedBufferSize) return STATUS_INSUFFICIENT_RESOURCES;

    SharedBufferRecord fresh{};
    const NTSTATUS status = MapNewBuffer(size, key, caller, &fresh);
    if (!NT_SUCCESS(status)) return status;
    PublishSharedBuffer(fresh, false);
    const ULONG64 address = fresh.processAddress;
    MmCopyToCaller(resultAddress, &address, sizeof address);
    return STATUS_SUCCESS;
}

NTSTATUS SetChannelRing(SharedBufferUser* user, ULONG direction, ULONG channel, ULONG64 address, ULONG64 key,
                        PFILE_OBJECT caller) {
    if (direction >= kDirections || channel >= kClientChannels) return STATUS_INVALID_PARAMETER;
    SharedBufferLock lock;
    SharedRing* ring = nullptr;
    if (address != 0) {
        if (SharedBufferRecord* r = FindSharedBuffer(key, caller)) {
            const uint32_t offset = static_cast<uint32_t>(address) - static_cast<uint32_t>(r->processAddress);
            // A header that does not lie inside the buffer is never used: the
            // entry stays empty.
            if (offset <= r->size && r->size - offset >= sizeof(SharedRing))
                ring = reinterpret_cast<SharedRing*>(static_cast<uint8_t*>(r->kernelAddress) + offset);
        }
    }
    InterlockedExchangePointer(reinterpret_cast<PVOID volatile*>(&user->routing->asioRings[direction][channel]), ring);
    return STATUS_SUCCESS;
}
