// Reference-counted kernel objects reached by handle, the caller's process,
// caller-memory copies and MDL mapping.
#include "kernel/KernelSim.h"

#include <algorithm>
#include <unordered_map>

struct OBJECT_TYPE {
    const char* name;
};

namespace {
OBJECT_TYPE g_eventType{"Event"};
OBJECT_TYPE g_fileType{"File"};
POBJECT_TYPE g_eventTypePtr = &g_eventType;
POBJECT_TYPE g_fileTypePtr = &g_fileType;
}  // namespace

POBJECT_TYPE* ExEventObjectType = &g_eventTypePtr;
POBJECT_TYPE* IoFileObjectType = &g_fileTypePtr;

namespace ksim {
namespace {
constexpr ULONG kObjectTag = MakePoolTag("Obj ");
struct ObjectRecord {
    POBJECT_TYPE type;
    LONG references;
};
std::mutex g_objectMutex;
std::unordered_map<void*, ObjectRecord>& Objects() {
    static auto* objects = new std::unordered_map<void*, ObjectRecord>();
    return *objects;
}
thread_local CallerProcess* t_caller = nullptr;

// A user mapping of kernel memory: the process it was made in (null once
// that process has ended) and what it maps.
struct Mapping {
    CallerProcess* process;
    PMDL mdl;
    uintptr_t kernelStart;
    size_t length;
};
std::mutex g_mapMutex;
// By user address; in one address space a kernel range appears at one
// address however often it is mapped, so the MDL tells the mappings apart.
std::multimap<uint64_t, Mapping>& Mappings() {
    static auto* m = new std::multimap<uint64_t, Mapping>();
    return *m;
}
}  // namespace

PVOID CreateObject(POBJECT_TYPE type, size_t size) {
    void* body = ExAllocatePoolWithTag(NonPagedPool, size, kObjectTag);
    if (!body) return nullptr;
    std::memset(body, 0, size);
    std::lock_guard<std::mutex> g(g_objectMutex);
    Objects()[body] = ObjectRecord{type, 1};
    return body;
}

POBJECT_TYPE ObjectType(PVOID object) {
    std::lock_guard<std::mutex> g(g_objectMutex);
    auto it = Objects().find(object);
    return it == Objects().end() ? nullptr : it->second.type;
}

PKEVENT CreateEventObject(EVENT_TYPE type, bool initialState) {
    auto* e = static_cast<PKEVENT>(CreateObject(*ExEventObjectType, sizeof(KEVENT)));
    if (e) KeInitializeEvent(e, type, initialState ? TRUE : FALSE);
    return e;
}

CallerProcess* CurrentCaller() { return t_caller; }
CallerScope::CallerScope(CallerProcess* process) : previous_(t_caller) { t_caller = process; }
CallerScope::~CallerScope() { t_caller = previous_; }

}  // namespace ksim

using namespace ksim;

namespace ksim {
bool ReferenceDevice(PVOID object);
bool DereferenceDevice(PVOID object);
}  // namespace ksim

void ObReferenceObject(PVOID object) {
    if (ReferenceDevice(object)) return;
    std::lock_guard<std::mutex> g(g_objectMutex);
    auto it = Objects().find(object);
    if (it == Objects().end()) {
        ReportViolation("object-not-referenced", "ObReferenceObject on something that is not a kernel object");
        return;
    }
    it->second.references++;
}

void ObDereferenceObject(PVOID object) {
    if (DereferenceDevice(object)) return;
    bool release = false;
    {
        std::lock_guard<std::mutex> g(g_objectMutex);
        auto it = Objects().find(object);
        if (it == Objects().end()) {
            ReportViolation("object-not-referenced", "ObDereferenceObject on something that is not a kernel object");
            return;
        }
        if (--it->second.references == 0) {
            Objects().erase(it);
            release = true;
        }
    }
    if (release) ExFreePoolWithTag(object, kObjectTag);
}

NTSTATUS ObReferenceObjectByHandle(HANDLE handle, ACCESS_MASK, POBJECT_TYPE type, KPROCESSOR_MODE, PVOID* object,
                                   PVOID) {
    *object = nullptr;
    CallerProcess* caller = CurrentCaller();
    if (!caller) return STATUS_INVALID_HANDLE;
    return caller->ReferenceHandle(handle, type, object);
}

void ExRaiseStatus(NTSTATUS status) { throw PLATFORM_EXCEPTION{status}; }

NTSTATUS MmCopyFromCaller(PVOID destination, ULONG64 callerAddress, SIZE_T length) {
    CallerProcess* caller = CurrentCaller();
    if (!caller) return STATUS_ACCESS_VIOLATION;
    return caller->Read(callerAddress, destination, length);
}

NTSTATUS MmCopyToCaller(ULONG64 callerAddress, const void* source, SIZE_T length) {
    CallerProcess* caller = CurrentCaller();
    if (!caller) return STATUS_ACCESS_VIOLATION;
    return caller->Write(callerAddress, source, length);
}

NTSTATUS MmProbeCaller(ULONG64 callerAddress, SIZE_T length, BOOLEAN write) {
    CallerProcess* caller = CurrentCaller();
    if (!caller) return STATUS_ACCESS_VIOLATION;
    return caller->Probe(callerAddress, length, write != FALSE);
}

namespace {
constexpr ULONG kMdlTag = MakePoolTag("Mdl ");
}

PMDL IoAllocateMdl(PVOID virtualAddress, ULONG length, BOOLEAN, BOOLEAN, PIRP) {
    auto* mdl = static_cast<PMDL>(ExAllocatePoolWithTag(NonPagedPool, sizeof(MDL), kMdlTag));
    if (!mdl) return nullptr;
    std::memset(mdl, 0, sizeof *mdl);
    mdl->StartVa = virtualAddress;
    mdl->ByteCount = length;
    return mdl;
}

void IoFreeMdl(PMDL mdl) {
    {
        std::lock_guard<std::mutex> g(g_mapMutex);
        for (const auto& [address, m] : Mappings()) {
            if (m.mdl == mdl && m.process) {
                ReportViolation("mdl-freed-while-mapped", "IoFreeMdl of an MDL still mapped into a user process");
                break;
            }
        }
    }
    ExFreePoolWithTag(mdl, kMdlTag);
}

void MmBuildMdlForNonPagedPool(PMDL mdl) { mdl->MappedSystemVa = mdl->StartVa; }

PVOID MmMapLockedPagesSpecifyCache(PMDL mdl, KPROCESSOR_MODE mode, MEMORY_CACHING_TYPE, PVOID, ULONG, ULONG) {
    if (mode == KernelMode) return mdl->StartVa;
    if (KeGetCurrentIrql() > APC_LEVEL) {
        ReportViolation("map-user-at-dispatch", "mapping into a user process above APC level");
        return nullptr;
    }
    // A process is given whole pages: memory that does not start on a page
    // would show it the pool blocks that share its first page.
    if (reinterpret_cast<uintptr_t>(mdl->StartVa) % 4096 != 0) {
        ReportViolation("map-user-partial-page", "mapping memory into a user process that does not start on a page");
        return nullptr;
    }
    CallerProcess* caller = CurrentCaller();
    const uint64_t address = caller ? caller->Map(mdl->StartVa, mdl->ByteCount) : 0;
    if (!address) ExRaiseStatus(STATUS_INSUFFICIENT_RESOURCES);
    std::lock_guard<std::mutex> g(g_mapMutex);
    Mappings().emplace(address, Mapping{caller, mdl, reinterpret_cast<uintptr_t>(mdl->StartVa), mdl->ByteCount});
    return reinterpret_cast<PVOID>(static_cast<uintptr_t>(address));
}

void MmUnmapLockedPages(PVOID baseAddress, PMDL mdl) {
    // A user address means something only in its own process: unmapping runs
    // in the current one, so it must be the process the mapping was made in.
    // From any other (a system thread at teardown, another client's request)
    // Windows would unmap whatever lies at that address there.
    CallerProcess* process = nullptr;
    uint64_t address = reinterpret_cast<uintptr_t>(baseAddress);
    {
        std::lock_guard<std::mutex> g(g_mapMutex);
        auto [first, last] = Mappings().equal_range(address);
        auto it = std::find_if(first, last, [mdl](const auto& entry) { return entry.second.mdl == mdl; });
        if (it == last) {
            if (baseAddress == mdl->StartVa) return;  // a kernel-mode mapping
            ReportViolation("unmap-unknown", "MmUnmapLockedPages of an address that is not mapped");
            return;
        }
        process = it->second.process;
        if (process && process != CurrentCaller()) {
            ReportViolation("unmap-wrong-process",
                            "MmUnmapLockedPages of a user mapping from outside the process that made it");
            return;
        }
        // A mapping whose process has ended was reported then; it is gone.
        Mappings().erase(it);
    }
    if (process) process->Unmap(address);
}

namespace ksim {
// A process that ends with a driver's mapping still in it: Windows stops
// (DRIVER_LEFT_LOCKED_PAGES_IN_PROCESS). Reported; the process loses them.
void ForgetMappingsOf(CallerProcess* process) {
    size_t left = 0;
    {
        std::lock_guard<std::mutex> g(g_mapMutex);
        for (auto& [address, m] : Mappings()) {
            if (m.process != process) continue;
            m.process = nullptr;
            ++left;
        }
    }
    if (left)
        ReportViolation("process-exit-with-mappings",
                        std::to_string(left) + " driver mapping(s) left in a process that ended");
}

// Pool going back while a user process still maps it: the process would see
// whatever the pool hands out next.
void CheckFreedPoolNotMapped(const void* block, size_t length) {
    const auto start = reinterpret_cast<uintptr_t>(block);
    std::lock_guard<std::mutex> g(g_mapMutex);
    for (const auto& [address, m] : Mappings()) {
        if (m.process && m.kernelStart < start + length && start < m.kernelStart + m.length) {
            ReportViolation("pool-freed-while-mapped", "pool freed while a user process still maps it");
            return;
        }
    }
}
}  // namespace ksim
