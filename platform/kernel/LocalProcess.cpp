// The test process as "the caller's process": user memory is what it
// registered, handles are its own table.
#include "kernel/KernelSim.h"

#include <cstdlib>

// Simulates a caller process inside the test process: user memory is real heap blocks kept in an
// address-ordered region map, and handles index a private table of reference-counted kernel
// objects. AllocateUser and Map add regions, and Check finds the one region that could hold a
// range, gating Read, Write and Probe. One mutex guards regions, handles, the handle counter and
// the map-failure count. The destructor ends process I/O and detaches driver mappings before
// releasing what the tables still hold.
struct OBJECT_TYPE;

namespace ksim {
PVOID CreateObject(POBJECT_TYPE type, size_t size);
POBJECT_TYPE ObjectType(PVOID object);
void ForgetMappingsOf(CallerProcess* process);

LocalProcess::LocalProcess(uint32_t id) : id_(id) {}

LocalProcess::~LocalProcess() {
    EndProcessIo(this);
    ForgetMappingsOf(this);
    // The tables are swapped out under the lock and released after it, so ObDereferenceObject and
    // free run without mutex_ held.
    std::map<uintptr_t, HandleEntry> handles;
    std::map<uint64_t, Region> regions;
    {
        std::lock_guard<std::mutex> g(mutex_);
        handles.swap(handles_);
        regions.swap(regions_);
    }
    for (auto& [h, e] : handles) ObDereferenceObject(e.object);
    for (auto& [address, region] : regions)
        if (region.owned) std::free(reinterpret_cast<void*>(static_cast<uintptr_t>(address)));
}

uint64_t LocalProcess::AllocateUser(size_t length, Access access) {
    // A zero length still allocates one byte to get a distinct nonzero address; the region records
    // length 0. Zero is returned on allocation failure.
    void* p = std::calloc(1, length ? length : 1);
    if (!p) return 0;
    uint64_t address = reinterpret_cast<uintptr_t>(p);
    std::lock_guard<std::mutex> g(mutex_);
    regions_[address] = Region{length, access, true, 0};
    return address;
}

void LocalProcess::FreeUser(uint64_t address) {
    std::lock_guard<std::mutex> g(mutex_);
    auto it = regions_.find(address);
    // Unknown addresses and mapped kernel ranges, which are not owned, are left alone.
    if (it == regions_.end() || !it->second.owned) return;
    std::free(reinterpret_cast<void*>(static_cast<uintptr_t>(address)));
    regions_.erase(it);
}

bool LocalProcess::Check(uint64_t address, size_t length, int access) const {
    if (length == 0) return true;
    // For example, address 0xFFFFFFFFFFFFFFF0 with length 0x20 sums to 0x10 and is refused.
    if (address + length < address) return false;  // wraps
    std::lock_guard<std::mutex> g(mutex_);
    // Stepping back from upper_bound yields the last region starting at or before address. With a
    // region at 0x1000 of length 0x100, the range 0x1080 to 0x1100 passes, but one byte more
    // fails.
    auto it = regions_.upper_bound(address);
    if (it == regions_.begin()) return false;
    --it;
    uint64_t start = it->first;
    const Region& r = it->second;
    if (address + length > start + r.length) return false;
    // Every requested access bit must be present in the region's access.
    return (r.access & access) == access;
}

NTSTATUS LocalProcess::Read(uint64_t address, void* destination, size_t length) {
    if (!Check(address, length, ReadOnly)) return STATUS_ACCESS_VIOLATION;
    // Region addresses are real pointers in this process, so after Check the caller address is
    // copied directly.
    std::memcpy(destination, reinterpret_cast<void*>(static_cast<uintptr_t>(address)), length);
    return STATUS_SUCCESS;
}

NTSTATUS LocalProcess::Write(uint64_t address, const void* source, size_t length) {
    if (!Check(address, length, ReadWrite)) return STATUS_ACCESS_VIOLATION;
    std::memcpy(reinterpret_cast<void*>(static_cast<uintptr_t>(address)), source, length);
    return STATUS_SUCCESS;
}

NTSTATUS LocalProcess::Probe(uint64_t address, size_t length, bool write) {
    return Check(address, length, write ? ReadWrite : ReadOnly) ? STATUS_SUCCESS : STATUS_ACCESS_VIOLATION;
}

HANDLE LocalProcess::CreateEvent(bool manualReset, bool initialState) {
    PKEVENT e = CreateEventObject(manualReset ? NotificationEvent : SynchronizationEvent, initialState);
    if (!e) return nullptr;
    std::lock_guard<std::mutex> g(mutex_);
    // Handles advance by 4. The table entry owns the object's initial reference until CloseHandle
    // or the destructor drops it.
    uintptr_t h = nextHandle_;
    nextHandle_ += 4;
    handles_[h] = HandleEntry{*ExEventObjectType, e};
    return reinterpret_cast<HANDLE>(h);
}

HANDLE LocalProcess::CreateNonEventHandle() {
    PVOID o = CreateObject(*IoFileObjectType, 16);
    if (!o) return nullptr;
    std::lock_guard<std::mutex> g(mutex_);
    uintptr_t h = nextHandle_;
    nextHandle_ += 4;
    handles_[h] = HandleEntry{*IoFileObjectType, o};
    return reinterpret_cast<HANDLE>(h);
}

void LocalProcess::CloseHandle(HANDLE handle) {
    PVOID object = nullptr;
    {
        std::lock_guard<std::mutex> g(mutex_);
        auto it = handles_.find(reinterpret_cast<uintptr_t>(handle));
        // Closing an unknown or already closed handle does nothing.
        if (it == handles_.end()) return;
        object = it->second.object;
        handles_.erase(it);
    }
    ObDereferenceObject(object);
}

PKEVENT LocalProcess::EventOf(HANDLE handle) const {
    std::lock_guard<std::mutex> g(mutex_);
    auto it = handles_.find(reinterpret_cast<uintptr_t>(handle));
    // Null for unknown handles and for handles to non-event objects.
    if (it == handles_.end() || it->second.type != *ExEventObjectType) return nullptr;
    return static_cast<PKEVENT>(it->second.object);
}

NTSTATUS LocalProcess::ReferenceHandle(HANDLE handle, POBJECT_TYPE type, PVOID* object) {
    std::lock_guard<std::mutex> g(mutex_);
    auto it = handles_.find(reinterpret_cast<uintptr_t>(handle));
    if (it == handles_.end()) return STATUS_INVALID_HANDLE;
    // A null type accepts any object; on success the caller holds an added reference it must drop.
    if (type && it->second.type != type) return STATUS_OBJECT_TYPE_MISMATCH;
    ObReferenceObject(it->second.object);
    *object = it->second.object;
    return STATUS_SUCCESS;
}

void LocalProcess::FailNextMaps(int count) {
    std::lock_guard<std::mutex> g(mutex_);
    failMaps_ = count;
}

uint64_t LocalProcess::Map(void* kernelAddress, size_t length) {
    uint64_t address = reinterpret_cast<uintptr_t>(kernelAddress);
    std::lock_guard<std::mutex> g(mutex_);
    // Each pending failure consumes one Map call, which returns 0 and records nothing.
    if (failMaps_ > 0) {
        --failMaps_;
        return 0;
    }
    // In one address space a kernel range can only appear at its own address,
    // so a second mapping of it shares the first one's address.
    auto it = regions_.find(address);
    if (it != regions_.end()) {
        // An owned heap block at that address, or a length differing from the first mapping,
        // refuses the mapping.
        if (it->second.owned || it->second.length != length) return 0;
        it->second.mappings++;
        return address;
    }
    regions_[address] = Region{length, ReadWrite, false, 1};
    return address;
}

void LocalProcess::Unmap(uint64_t address) {
    std::lock_guard<std::mutex> g(mutex_);
    auto it = regions_.find(address);
    // Each Unmap drops one mapping; the region is removed when the count reaches zero.
    if (it != regions_.end() && !it->second.owned && --it->second.mappings == 0) regions_.erase(it);
}

size_t LocalProcess::MappingCount() const {
    std::lock_guard<std::mutex> g(mutex_);
    size_t n = 0;
    // A range mapped twice counts as 2.
    for (auto& [a, r] : regions_)
        if (!r.owned) n += static_cast<size_t>(r.mappings);
    return n;
}

}  // namespace ksim
