// Reference-counted kernel objects reached by handle, the caller's process,
// caller-memory copies and MDL mapping.
#include "kernel/KernelSim.h"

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

struct Mapping {
    CallerProcess* process;
};
std::mutex g_mapMutex;
std::map<uint64_t, Mapping>& Mappings() {
    static auto* m = new std::map<uint64_t, Mapping>();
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
bool AdjustDeviceReference(PVOID object, LONG delta);
}

void ObReferenceObject(PVOID object) {
    if (AdjustDeviceReference(object, 1)) return;  // device objects count in their own header
    std::lock_guard<std::mutex> g(g_objectMutex);
    auto it = Objects().find(object);
    if (it == Objects().end()) {
        ReportViolation("object-not-referenced", "ObReferenceObject on something that is not a kernel object");
        return;
    }
    it->second.references++;
}

void ObDereferenceObject(PVOID object) {
    if (AdjustDeviceReference(object, -1)) return;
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

void IoFreeMdl(PMDL mdl) { ExFreePoolWithTag(mdl, kMdlTag); }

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
    if (!caller) return nullptr;
    uint64_t address = caller->Map(mdl->StartVa, mdl->ByteCount);
    if (!address) return nullptr;
    std::lock_guard<std::mutex> g(g_mapMutex);
    Mappings()[address] = Mapping{caller};
    return reinterpret_cast<PVOID>(static_cast<uintptr_t>(address));
}

void MmUnmapLockedPages(PVOID baseAddress, PMDL mdl) {
    // A user mapping is released in the process it was made for, whichever
    // thread releases it (teardown runs on a system thread).
    CallerProcess* process = nullptr;
    uint64_t address = reinterpret_cast<uintptr_t>(baseAddress);
    {
        std::lock_guard<std::mutex> g(g_mapMutex);
        auto it = Mappings().find(address);
        if (it == Mappings().end()) {
            if (baseAddress == mdl->StartVa) return;  // a kernel-mode mapping
            ReportViolation("unmap-unknown", "MmUnmapLockedPages of an address that is not mapped");
            return;
        }
        process = it->second.process;
        Mappings().erase(it);
    }
    if (process) process->Unmap(address);
}

namespace ksim {
// A process going away loses its mappings without the driver's help; the
// driver's later unmap of them is then harmless.
void ForgetMappingsOf(CallerProcess* process) {
    std::lock_guard<std::mutex> g(g_mapMutex);
    for (auto it = Mappings().begin(); it != Mappings().end();) {
        if (it->second.process == process) it->second.process = nullptr;
        ++it;
    }
}
}  // namespace ksim
