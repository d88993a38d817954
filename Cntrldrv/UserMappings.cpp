// Driver memory mapped into user processes: the memory with its references,
// and the driver's list of mappings, each with the handle that owns it.
#include "UserMappings.h"

// references counts the holder's reference plus one for each live mapping; the last
// ReleaseMappable frees both blocks, and bytes is the page-rounded size that every mapping covers.
struct MappableMemory {
    volatile LONG references;
    ULONG tag;
    SIZE_T bytes;
    void* address;
};

namespace {

constexpr ULONG kTagMapping = MakePoolTag("ZraM");
constexpr SIZE_T kPageSize = 4096;

// userAddress is meaningful only in the process of the handle owner, so a mapping may be unmapped
// only there.
struct UserMapping {
    LIST_ENTRY link;
    PFILE_OBJECT owner;
    MappableMemory* memory;
    PMDL mdl;
    ULONG64 userAddress;
    ULONG64 token;
};

LIST_ENTRY g_mappings;       // every live mapping, under g_mappingLock
KSPIN_LOCK g_mappingLock;
// InterlockedExchangeAdd64 returns the previous value, so MapIntoCaller's "+ 1" makes the first
// token this base plus one, and each later token one more.
volatile LONG64 g_nextToken = 0x5A52410000000000ll;

void TakeReference(MappableMemory* memory) { InterlockedIncrement(&memory->references); }

// Passive level, in the owner's process.
void Unmap(UserMapping* m) {
    MmUnmapLockedPages(reinterpret_cast<PVOID>(static_cast<uintptr_t>(m->userAddress)), m->mdl);
    IoFreeMdl(m->mdl);
    ReleaseMappable(m->memory);
    ExFreePoolWithTag(m, kTagMapping);
}

// Unlinks the first mapping `match` accepts, or returns null.
template <typename Match>
UserMapping* TakeMapping(Match match) {
    KIRQL irql;
    KeAcquireSpinLock(&g_mappingLock, &irql);
    UserMapping* found = nullptr;
    for (LIST_ENTRY* e = g_mappings.Flink; e != &g_mappings; e = e->Flink) {
        auto* m = CONTAINING_RECORD(e, UserMapping, link);
        if (match(*m)) {
            RemoveEntryList(e);
            found = m;
            break;
        }
    }
    KeReleaseSpinLock(&g_mappingLock, irql);
    return found;
}

}  // namespace

void InitUserMappings() {
    InitializeListHead(&g_mappings);
    KeInitializeSpinLock(&g_mappingLock);
}

MappableMemory* AllocateMappable(SIZE_T bytes, ULONG tag) {
    // Rounds up to whole pages; for example, 5000 bytes gives (5000 + 4095) & ~4095 = 8192.
    const SIZE_T pages = (bytes + kPageSize - 1) & ~(kPageSize - 1);
    auto* memory = static_cast<MappableMemory*>(ExAllocatePoolWithTag(NonPagedPoolNx, sizeof(MappableMemory), tag));
    // The data block is only attempted after the header succeeded; either failure frees whatever
    // was allocated and returns null.
    void* address = memory ? ExAllocatePoolWithTag(NonPagedPoolNx, pages, tag) : nullptr;
    if (!address) {
        if (memory) ExFreePoolWithTag(memory, tag);
        return nullptr;
    }
    // Zeroed before any process can see it: no earlier pool contents leak.
    std::memset(address, 0, pages);
    *memory = MappableMemory{1, tag, pages, address};
    return memory;
}

void* MappableAddress(const MappableMemory* memory) { return memory->address; }

void ReleaseMappable(MappableMemory* memory) {
    // Only the reference that reaches zero frees anything: the data block first, then the header.
    if (InterlockedDecrement(&memory->references) != 0) return;
    ExFreePoolWithTag(memory->address, memory->tag);
    ExFreePoolWithTag(memory, memory->tag);
}

NTSTATUS MapIntoCaller(MappableMemory* memory, PFILE_OBJECT owner, ULONG64* userAddress, ULONG64* token) {
    auto* m = static_cast<UserMapping*>(ExAllocatePoolWithTag(NonPagedPool, sizeof(UserMapping), kTagMapping));
    if (!m) return STATUS_INSUFFICIENT_RESOURCES;
    // The MDL spans the whole page-rounded block, so the process sees exactly those zeroed pages.
    PMDL mdl = IoAllocateMdl(memory->address, static_cast<ULONG>(memory->bytes), FALSE, FALSE, nullptr);
    if (!mdl) {
        ExFreePoolWithTag(m, kTagMapping);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    MmBuildMdlForNonPagedPool(mdl);
    // A process that cannot take the mapping raises rather than returns null.
    PVOID address = nullptr;
    NTSTATUS status = STATUS_SUCCESS;
    __try {
        address = MmMapLockedPagesSpecifyCache(mdl, UserMode, MmCached, nullptr, FALSE, NormalPagePriority);
    } __except (EXCEPTION_EXECUTE_HANDLER) {
        status = GetExceptionCode();
    }
    // With no exception but a null address, STATUS_INSUFFICIENT_RESOURCES is returned; either way
    // the MDL and record are freed and no reference is taken.
    if (!address) {
        IoFreeMdl(mdl);
        ExFreePoolWithTag(m, kTagMapping);
        return NT_SUCCESS(status) ? STATUS_INSUFFICIENT_RESOURCES : status;
    }
    // This reference belongs to the mapping and is dropped by Unmap.
    TakeReference(memory);
    *m = UserMapping{{}, owner, memory, mdl, reinterpret_cast<uintptr_t>(address),
                     static_cast<ULONG64>(InterlockedExchangeAdd64(&g_nextToken, 1) + 1)};
    KIRQL irql;
    KeAcquireSpinLock(&g_mappingLock, &irql);
    InsertTailList(&g_mappings, &m->link);
    KeReleaseSpinLock(&g_mappingLock, irql);
    *userAddress = m->userAddress;
    *token = m->token;
    return STATUS_SUCCESS;
}

void ReleaseMapping(ULONG64 token, PFILE_OBJECT caller) {
    // Matching needs both token and owner, so another handle's mapping stays listed until that
    // handle's cleanup.
    if (!token || !caller) return;
    UserMapping* m = TakeMapping([&](const UserMapping& c) { return c.token == token && c.owner == caller; });
    if (m) Unmap(m);
}

void ReleaseMappingsOf(PFILE_OBJECT file) {
    if (!file) return;
    while (UserMapping* m = TakeMapping([&](const UserMapping& c) { return c.owner == file; })) Unmap(m);
}
