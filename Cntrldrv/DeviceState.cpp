// The device state object: status block and its user mappings, event slots,
// the ASIO side's shared buffer and its rings, buffer notifications.
#include "DeviceState.h"

#include "Engine.h"

#include <atomic>

SharedBufferRecord g_sharedBuffer;
// Signalled while free; static so it works before and without DriverEntry.
KEVENT g_sharedBufferLock = {{SynchronizationEvent, 1}};

namespace {

// Memory mapped into a user process is given whole pages, so a process never
// sees the neighbouring pool blocks that share a page with it.
constexpr SIZE_T kPageSize = 4096;
SIZE_T WholePages(SIZE_T bytes) { return (bytes + kPageSize - 1) & ~(kPageSize - 1); }

// Every device state of the driver: the shared buffer is driver-wide, so a
// change made through one device must reach the streams of all of them.
DeviceState* g_firstDevice;

void LockStreams(Engine* e) {
    KeAcquireSpinLockAtDpcLevel(&e->playLock);
    KeAcquireSpinLockAtDpcLevel(&e->recLock);
}

void UnlockStreams(Engine* e) {
    KeReleaseSpinLockFromDpcLevel(&e->recLock);
    KeReleaseSpinLockFromDpcLevel(&e->playLock);
}

// The completion routines read the shared-buffer record and the ring entries
// under playLock and recLock; changing them under both locks of every device
// means that once this returns, no completion of any device still works with
// the old buffer. The caller holds g_sharedBufferLock, which keeps the list.
void PublishSharedBuffer(const SharedBufferRecord& record, bool detachRings) {
    KIRQL irql;
    KeRaiseIrql(DISPATCH_LEVEL, &irql);
    for (DeviceState* d = g_firstDevice; d; d = d->nextDevice) {
        if (!d->engine) continue;
        LockStreams(d->engine);
        if (detachRings)
            for (auto& direction : d->engine->asioRings)
                for (auto& ring : direction) ring = nullptr;
    }
    g_sharedBuffer = record;
    for (DeviceState* d = g_firstDevice; d; d = d->nextDevice)
        if (d->engine) UnlockStreams(d->engine);
    KeLowerIrql(irql);
}

class SharedBufferLock {
public:
    SharedBufferLock() { KeWaitForSingleObject(&g_sharedBufferLock, Executive, KernelMode, FALSE, nullptr); }
    ~SharedBufferLock() { KeSetEvent(&g_sharedBufferLock, IO_NO_INCREMENT, FALSE); }
    SharedBufferLock(const SharedBufferLock&) = delete;
    SharedBufferLock& operator=(const SharedBufferLock&) = delete;
};

std::atomic<uint64_t> g_nextToken{0x5A52410000000001ull};

void ReleaseMapping(StatusMapping& m) {
    if (!m.mdl) return;
    if (m.userAddress) MmUnmapLockedPages(reinterpret_cast<PVOID>(static_cast<uintptr_t>(m.userAddress)), m.mdl);
    IoFreeMdl(m.mdl);
    m = StatusMapping{};
}

}  // namespace

NTSTATUS CreateDeviceState(DeviceRecord* record, DeviceState** out) {
    *out = nullptr;
    auto* state = static_cast<DeviceState*>(ExAllocatePoolWithTag(NonPagedPool, sizeof(DeviceState), kTagState));
    if (!state) return STATUS_INSUFFICIENT_RESOURCES;
    std::memset(static_cast<void*>(state), 0, sizeof *state);
    state->record = record;
    state->mixer = DefaultMixerState();
    KeInitializeSpinLock(&state->eventLock);
    state->statusBlock = static_cast<StatusBlock*>(
        ExAllocatePoolWithTag(NonPagedPool, WholePages(sizeof(StatusBlock)), kTagState));
    if (!state->statusBlock) {
        ExFreePoolWithTag(state, kTagState);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    std::memset(static_cast<void*>(state->statusBlock), 0, WholePages(sizeof(StatusBlock)));
    state->statusBlock->metersOn = state->mixer.metersDefault;
    NTSTATUS status = CreateEngine(state, &state->engine);
    if (!NT_SUCCESS(status)) {
        ExFreePoolWithTag(state->statusBlock, kTagState);
        ExFreePoolWithTag(state, kTagState);
        return status;
    }
    PublishSettings(state->engine);
    {
        SharedBufferLock lock;
        state->nextDevice = g_firstDevice;
        g_firstDevice = state;
    }
    *out = state;
    return STATUS_SUCCESS;
}

void StopDeviceState(DeviceState* state) {
    if (state->engine) InterlockedExchange(&state->engine->stopping, 1);
    PKEVENT slots[kEventSlotCount];
    KIRQL irql;
    KeAcquireSpinLock(&state->eventLock, &irql);
    std::memcpy(slots, state->eventSlots, sizeof slots);
    std::memset(state->eventSlots, 0, sizeof state->eventSlots);
    KeReleaseSpinLock(&state->eventLock, irql);
    if (slots[kEventStopping])
        for (int i = 0; i < 6; ++i) KeSetEvent(slots[kEventStopping], IO_NO_INCREMENT, FALSE);
    for (PKEVENT e : slots)
        if (e) ObDereferenceObject(e);
}

void DestroyDeviceState(DeviceState* state) {
    if (InterlockedExchange(&state->tearingDown, 1)) return;
    if (state->engine) ClearBufferHalves(state->engine, 0);
    ReleaseMapping(state->panelMapping);
    ReleaseMapping(state->asioMapping);
    // Teardown releases the ASIO side's shared buffer (and detaches the rings
    // of every device), then leaves the driver's list.
    {
        SharedBufferLock lock;
        FreeSharedBuffer();
        for (DeviceState** link = &g_firstDevice; *link; link = &(*link)->nextDevice) {
            if (*link == state) {
                *link = state->nextDevice;
                break;
            }
        }
    }
    if (state->engine) DestroyEngine(state->engine);
    state->engine = nullptr;
    for (PKEVENT& e : state->eventSlots) {
        if (e) ObDereferenceObject(e);
        e = nullptr;
    }
    ExFreePoolWithTag(state->statusBlock, kTagState);
    ExFreePoolWithTag(state, kTagState);
}

void MapStatusBlock(DeviceState* state, bool asioSlot, ULONG mode, ControlRequest& block) {
    StatusMapping& slot = asioSlot ? state->asioMapping : state->panelMapping;
    if (asioSlot || mode != 1) ReleaseMapping(slot);
    if (mode != 1) return;
    PMDL mdl = IoAllocateMdl(state->statusBlock, sizeof(StatusBlock), FALSE, FALSE, nullptr);
    if (!mdl) return;
    MmBuildMdlForNonPagedPool(mdl);
    PVOID address = MmMapLockedPagesSpecifyCache(mdl, UserMode, MmCached, nullptr, FALSE, NormalPagePriority);
    if (!address) {
        IoFreeMdl(mdl);
        return;
    }
    // A second panel mapping replaces the recorded one; the older one is
    // released so that nothing is left mapped without a record of it.
    ReleaseMapping(slot);
    slot.mdl = mdl;
    slot.userAddress = reinterpret_cast<uintptr_t>(address);
    slot.token = g_nextToken.fetch_add(1);
    block.slot24 = slot.userAddress;
    block.slot32 = slot.token;
}

NTSTATUS SetEventSlot(DeviceState* state, ULONG slot, HANDLE handle) {
    PKEVENT event = nullptr;
    if (handle) {
        PVOID object = nullptr;
        NTSTATUS status = ObReferenceObjectByHandle(handle, EVENT_MODIFY_STATE, *ExEventObjectType, UserMode,
                                                    &object, nullptr);
        if (!NT_SUCCESS(status)) return status;
        event = static_cast<PKEVENT>(object);
    }
    KIRQL irql;
    KeAcquireSpinLock(&state->eventLock, &irql);
    PKEVENT previous = state->eventSlots[slot];
    state->eventSlots[slot] = event;
    KeReleaseSpinLock(&state->eventLock, irql);
    if (previous) ObDereferenceObject(previous);
    return STATUS_SUCCESS;
}

void SignalEventSlot(DeviceState* state, ULONG slot) {
    KIRQL irql;
    KeAcquireSpinLock(&state->eventLock, &irql);
    if (state->eventSlots[slot]) KeSetEvent(state->eventSlots[slot], IO_NO_INCREMENT, FALSE);
    KeReleaseSpinLock(&state->eventLock, irql);
}

ULONG AsioInUse(DeviceState* state) {
    Engine* engine = state->engine;
    if (engine && (ActiveMask(engine, kAsioClient, 0) || ActiveMask(engine, kAsioClient, 1)))
        return state->statusBlock->LoadBusyWord();
    return 0;
}

bool SharedBufferInUse() {
    for (DeviceState* d = g_firstDevice; d; d = d->nextDevice)
        if (AsioInUse(d)) return true;
    return false;
}

void FreeSharedBuffer() {
    const SharedBufferRecord r = g_sharedBuffer;
    PublishSharedBuffer(SharedBufferRecord{}, true);
    if (!r.kernelAddress) return;
    if (r.mdl) {
        if (r.processAddress) MmUnmapLockedPages(reinterpret_cast<PVOID>(static_cast<uintptr_t>(r.processAddress)), r.mdl);
        IoFreeMdl(r.mdl);
    }
    ExFreePoolWithTag(r.kernelAddress, kTagShared);
}

SharedBufferRecord* FindSharedBuffer(ULONG64 key) {
    if (!g_sharedBuffer.kernelAddress) return nullptr;
    if (g_sharedBuffer.key == key) return &g_sharedBuffer;
    FreeSharedBuffer();
    return nullptr;
}

NTSTATUS AllocSharedBuffer(DeviceState* state, ControlRequest& b) {
    SharedBufferLock lock;
    const ULONG size = b.slot76;
    const ULONG64 resultAddress = b.slot80;
    const ULONG64 key = b.slot112;
    // The result address is checked before anything changes, so a bad one
    // leaves every record as it was.
    if (size != 0 && key != 0 && !NT_SUCCESS(MmProbeCaller(resultAddress, sizeof(ULONG64), TRUE)))
        return STATUS_INVALID_PARAMETER;

    if (b.slot12 == 0 && b.slot24 != 0 && b.slot32 != 0) ReleaseMapping(state->asioMapping);
    SharedBufferRecord* found = key ? FindSharedBuffer(key) : nullptr;
    if (size == 0) {
        FreeSharedBuffer();
        return STATUS_SUCCESS;
    }
    if (found) {
        if (SharedBufferInUse()) {
            const ULONG64 zero = 0;
            MmCopyToCaller(resultAddress, &zero, sizeof zero);
            return STATUS_UNSUCCESSFUL;
        }
        KRL_PRINT("ELSE ASIO DEALLOCATE Clear %X\n", static_cast<ULONG>(key));
        FreeSharedBuffer();
    }
    if (key == 0) return STATUS_SUCCESS;
    if (size > kMaxSharedBufferSize) return STATUS_INSUFFICIENT_RESOURCES;

    const SIZE_T mapped = WholePages(size);
    void* memory = ExAllocatePoolWithTag(NonPagedPoolNx, mapped, kTagShared);
    if (!memory) return STATUS_INSUFFICIENT_RESOURCES;
    // Zeroed before the process can see it: no earlier pool contents leak.
    std::memset(memory, 0, mapped);
    PMDL mdl = IoAllocateMdl(memory, static_cast<ULONG>(mapped), FALSE, FALSE, nullptr);
    if (!mdl) {
        ExFreePoolWithTag(memory, kTagShared);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    MmBuildMdlForNonPagedPool(mdl);
    PVOID user = MmMapLockedPagesSpecifyCache(mdl, UserMode, MmCached, nullptr, FALSE, NormalPagePriority);
    if (!user) {
        IoFreeMdl(mdl);
        ExFreePoolWithTag(memory, kTagShared);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    PublishSharedBuffer(SharedBufferRecord{mdl, memory, reinterpret_cast<uintptr_t>(user), key, size}, false);
    const ULONG64 address = g_sharedBuffer.processAddress;
    MmCopyToCaller(resultAddress, &address, sizeof address);
    return STATUS_SUCCESS;
}

NTSTATUS SetChannelRing(DeviceState* state, ULONG direction, ULONG channel, ULONG64 address, ULONG64 key) {
    if (direction > 1 || channel >= kClientChannels) return STATUS_INVALID_PARAMETER;
    SharedBufferLock lock;
    SharedRing* ring = nullptr;
    if (address != 0) {
        if (SharedBufferRecord* r = FindSharedBuffer(key)) {
            uint32_t offset = static_cast<uint32_t>(address) - static_cast<uint32_t>(r->processAddress);
            // A header that does not lie inside the buffer is never used: the
            // entry stays empty.
            if (offset <= r->size && r->size - offset >= sizeof(SharedRing))
                ring = reinterpret_cast<SharedRing*>(static_cast<uint8_t*>(r->kernelAddress) + offset);
        }
    }
    if (state->engine) InterlockedExchangePointer(reinterpret_cast<PVOID volatile*>(&state->engine->asioRings[direction][channel]), ring);
    return STATUS_SUCCESS;
}

void StartAsioChannels(DeviceState* state, ULONG playMask, ULONG recMask, ULONG on) {
    Engine* engine = state->engine;
    if (!engine) return;
    for (ULONG bit = 0; bit < kClientChannels; ++bit) {
        if (playMask & (1u << bit)) EnableChannel(engine, kAsioClient, 0, bit, on);
        if (recMask & (1u << bit)) EnableChannel(engine, kAsioClient, 1, bit, on);
    }
    if (on) {
        SetActiveMask(engine, kAsioClient, 0, playMask);
        SetActiveMask(engine, kAsioClient, 1, recMask);
        SignalEventSlot(state, kEventAsioStart1);
        SignalEventSlot(state, kEventAsioStart2);
    }
}

void DeliverNotification(Engine* engine, ULONG periods) {
    DeviceState* state = engine->state;
    PIRP irp = TakeOldestNotification(state->record);
    if (!irp) {
        engine->missedNotifications++;
        return;
    }
    state->statusBlock->AddFramesReady(static_cast<int32_t>(engine->bufferFrames * periods));
    auto* block = static_cast<ControlRequest*>(irp->AssociatedIrp.SystemBuffer);
    block->slot32 = static_cast<uint64_t>(KeQueryPerformanceCounter(nullptr).QuadPart);
    ControlRequest::SetLow32(block->slot24, engine->missedNotifications);
    engine->missedNotifications = 0;
    CompleteIrp(irp, STATUS_SUCCESS, kControlRequestSize);
}
