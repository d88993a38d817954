// The CallerProcess of a client in its own address space.
#include "machine/RemoteProcess.h"

#include "machine/Wire.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <fcntl.h>
#include <linux/futex.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

namespace machine {
namespace {
constexpr uint64_t kPage = 4096;
// The first address past user space: 2 GiB for a 32-bit Windows process
// without large-address awareness would be stricter; a 32-bit Linux client
// can be given any address below 4 GiB, so that is the bound.
constexpr uint64_t kUserLimit32 = 0x1'0000'0000ull;
constexpr uint64_t kUserLimit64 = 0x7FFF'FFFF'0000ull;

// Whole range mapped with the access asked, by the client's own map list.
// (A probe must not touch the memory: reading /proc is the only way to learn
// whether a page is writable without writing it.)
bool RangeHasAccess(uint32_t pid, uint64_t address, uint64_t length, bool write) {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%u/maps", pid);
    FILE* maps = std::fopen(path, "re");
    if (!maps) return false;
    uint64_t cursor = address;
    const uint64_t end = address + length;
    char line[512];
    while (cursor < end && std::fgets(line, sizeof line, maps)) {
        unsigned long long start = 0, stop = 0;
        char perms[5] = {};
        if (std::sscanf(line, "%llx-%llx %4s", &start, &stop, perms) != 3) continue;
        if (stop <= cursor) continue;
        if (start > cursor) break;  // a hole
        if (perms[0] != 'r' || (write && perms[1] != 'w')) break;
        cursor = stop;
    }
    std::fclose(maps);
    return cursor >= end;
}
}  // namespace

RemoteProcess::RemoteProcess(uint32_t id, uint32_t pid, Post post, int pidfd)
    : id_(id), pid_(pid), pidfd_(pidfd), post_(std::move(post)) {
    if (pidfd_ < 0 && pid_ != 0) pidfd_ = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
}

RemoteProcess::~RemoteProcess() {
    End();
    if (eventWords_) ::munmap(eventWords_, wire::kEventPageBytes);
    if (pidfd_ >= 0) ::close(pidfd_);
}

// A pidfd turns readable when its process exits. Checked before every access
// by number, and after every read, so that what was read came from a process
// alive all along (a dead one does not come back, so its number was not
// reused meanwhile).
bool RemoteProcess::Alive() const {
    if (pidfd_ < 0) return false;
    pollfd p{pidfd_, POLLIN, 0};
    return ::poll(&p, 1, 0) == 0;
}

bool RemoteProcess::Configure(uint32_t pointerBits, uint64_t reserveBase, uint64_t reserveSize) {
    if (pointerBits != 32 && pointerBits != 64) return false;
    const uint64_t limit = pointerBits == 32 ? kUserLimit32 : kUserLimit64;
    if (reserveBase % kPage || reserveSize % kPage || reserveBase == 0 || reserveSize > limit ||
        reserveBase > limit - reserveSize)
        return false;
    std::lock_guard<std::mutex> g(mutex_);
    userLimit_ = limit;
    reserveBase_ = reserveBase;
    reserveSize_ = reserveSize;
    freeRanges_.clear();
    if (reserveSize) freeRanges_[reserveBase] = reserveSize;
    return true;
}

bool RemoteProcess::AttachEventPage(int fd) {
    // Only a memfd that can no longer shrink: a client that truncated the page
    // under the machine would fault it at the next KeSetEvent.
    const int seals = ::fcntl(fd, F_GET_SEALS);
    struct stat st {};
    if (seals < 0 || !(seals & F_SEAL_SHRINK) || ::fstat(fd, &st) != 0 ||
        st.st_size != static_cast<off_t>(wire::kEventPageBytes))
        return false;
    void* p = ::mmap(nullptr, wire::kEventPageBytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (p == MAP_FAILED) return false;
    std::lock_guard<std::mutex> g(mutex_);
    if (eventWords_) ::munmap(eventWords_, wire::kEventPageBytes);
    eventWords_ = static_cast<std::atomic<uint32_t>*>(p);
    return true;
}

// At any IRQL, under the dispatcher lock: a store, a counter and a wake-up.
void RemoteProcess::SignalSlot(uint32_t slot, LONG state) {
    std::atomic<uint32_t>* words = eventWords_;
    if (!words) return;
    words[1 + slot].store(state ? 1u : 0u, std::memory_order_release);
    if (!state) return;
    words[0].fetch_add(1, std::memory_order_acq_rel);
    ::syscall(SYS_futex, reinterpret_cast<uint32_t*>(&words[0]), FUTEX_WAKE, INT_MAX, nullptr, nullptr, 0);
}

NTSTATUS RemoteProcess::RegisterEvent(HANDLE handle, uint32_t slot, bool manualReset) {
    if (slot >= wire::kEventSlots || !handle) return STATUS_INVALID_PARAMETER;
    {
        std::lock_guard<std::mutex> g(mutex_);
        if (!eventWords_ || events_.count(reinterpret_cast<uintptr_t>(handle))) return STATUS_INVALID_HANDLE;
    }
    PKEVENT e = ksim::CreateEventObject(manualReset ? NotificationEvent : SynchronizationEvent, false);
    if (!e) return STATUS_INSUFFICIENT_RESOURCES;
    ksim::SetEventObserver(e, [this, slot](LONG state) { SignalSlot(slot, state); });
    std::lock_guard<std::mutex> g(mutex_);
    events_[reinterpret_cast<uintptr_t>(handle)] = Event{e, slot};
    return STATUS_SUCCESS;
}

int64_t RemoteProcess::ReleaseEvent(HANDLE handle) {
    Event e{};
    {
        std::lock_guard<std::mutex> g(mutex_);
        auto it = events_.find(reinterpret_cast<uintptr_t>(handle));
        if (it == events_.end()) return -1;
        e = it->second;
        events_.erase(it);
    }
    ksim::SetEventObserver(e.object, {});
    ObDereferenceObject(e.object);
    return e.slot;
}

void RemoteProcess::End() {
    std::map<uintptr_t, Event> events;
    {
        std::lock_guard<std::mutex> g(mutex_);
        events.swap(events_);
    }
    for (auto& [h, e] : events) {
        ksim::SetEventObserver(e.object, {});
        ObDereferenceObject(e.object);
    }
}

bool RemoteProcess::InUserSpace(uint64_t address, size_t length) const {
    std::lock_guard<std::mutex> g(mutex_);
    return pid_ != 0 && address >= kPage && length <= userLimit_ && address <= userLimit_ - length;
}

NTSTATUS RemoteProcess::Read(uint64_t address, void* destination, size_t length) {
    if (length == 0) return STATUS_SUCCESS;
    if (!InUserSpace(address, length)) return STATUS_ACCESS_VIOLATION;
    if (!Alive()) return STATUS_ACCESS_VIOLATION;
    iovec local{destination, length};
    iovec remote{reinterpret_cast<void*>(static_cast<uintptr_t>(address)), length};
    const ssize_t n = ::process_vm_readv(static_cast<pid_t>(pid_), &local, 1, &remote, 1, 0);
    return n == static_cast<ssize_t>(length) && Alive() ? STATUS_SUCCESS : STATUS_ACCESS_VIOLATION;
}

NTSTATUS RemoteProcess::Write(uint64_t address, const void* source, size_t length) {
    if (length == 0) return STATUS_SUCCESS;
    if (!InUserSpace(address, length)) return STATUS_ACCESS_VIOLATION;
    // A write cannot be taken back: only the check before it. What remains is
    // a client that exits, is reaped and has its number handed to a new
    // process between this check and the call (the pid space wrapping round
    // within microseconds).
    if (!Alive()) return STATUS_ACCESS_VIOLATION;
    iovec local{const_cast<void*>(source), length};
    iovec remote{reinterpret_cast<void*>(static_cast<uintptr_t>(address)), length};
    const ssize_t n = ::process_vm_writev(static_cast<pid_t>(pid_), &local, 1, &remote, 1, 0);
    return n == static_cast<ssize_t>(length) ? STATUS_SUCCESS : STATUS_ACCESS_VIOLATION;
}

NTSTATUS RemoteProcess::Probe(uint64_t address, size_t length, bool write) {
    if (length == 0) return STATUS_SUCCESS;
    if (!InUserSpace(address, length)) return STATUS_ACCESS_VIOLATION;
    if (!Alive()) return STATUS_ACCESS_VIOLATION;
    return RangeHasAccess(pid_, address, length, write) && Alive() ? STATUS_SUCCESS : STATUS_ACCESS_VIOLATION;
}

NTSTATUS RemoteProcess::ReferenceHandle(HANDLE handle, POBJECT_TYPE type, PVOID* object) {
    std::lock_guard<std::mutex> g(mutex_);
    auto it = events_.find(reinterpret_cast<uintptr_t>(handle));
    if (it == events_.end()) return STATUS_INVALID_HANDLE;
    if (type && type != *ExEventObjectType) return STATUS_OBJECT_TYPE_MISMATCH;
    ObReferenceObject(it->second.object);
    *object = it->second.object;
    return STATUS_SUCCESS;
}

uint64_t RemoteProcess::Map(void* kernelAddress, size_t length) {
    // Only a section's pages whole: the client is given its descriptor, with
    // which it could map every page of it. A part of a bigger block is refused
    // (the driver's MmMapLockedPagesSpecifyCache raises), as is memory that is
    // no section.
    ksim::SectionView section{};
    if (length == 0 || !ksim::FindSection(kernelAddress, length, &section)) return 0;
    const uint64_t pages = (length + kPage - 1) & ~(kPage - 1);
    uint64_t address = 0;
    {
        std::lock_guard<std::mutex> g(mutex_);
        for (auto it = freeRanges_.begin(); it != freeRanges_.end(); ++it) {
            if (it->second < pages) continue;
            address = it->first;
            const uint64_t rest = it->second - pages;
            freeRanges_.erase(it);
            if (rest) freeRanges_[address + pages] = rest;
            break;
        }
        if (!address) return 0;  // the reserve is full: as a full address space
        mappings_[address] = pages;
    }
    // The client maps its own copy of the descriptor; the section lives on in
    // it (and in the mapping) however soon the kernel frees the block.
    const int fd = ::fcntl(section.fd, F_DUPFD_CLOEXEC, 0);
    wire::Writer w;
    w.U64(address).U64(pages).U64(section.offset);
    post_(wire::MapAt, std::move(w.Data()), fd);
    return address;
}

void RemoteProcess::Unmap(uint64_t address) {
    uint64_t pages = 0;
    {
        std::lock_guard<std::mutex> g(mutex_);
        auto it = mappings_.find(address);
        if (it == mappings_.end()) return;
        pages = it->second;
        mappings_.erase(it);
        // The range is free again for the next mapping: the client unmaps it
        // first, as it serves its messages in order.
        auto next = freeRanges_.lower_bound(address);
        uint64_t start = address, size = pages;
        if (next != freeRanges_.end() && next->first == address + pages) {
            size += next->second;
            next = freeRanges_.erase(next);
        }
        if (next != freeRanges_.begin()) {
            auto previous = std::prev(next);
            if (previous->first + previous->second == start) {
                start = previous->first;
                size += previous->second;
                freeRanges_.erase(previous);
            }
        }
        freeRanges_[start] = size;
    }
    wire::Writer w;
    w.U64(address).U64(pages);
    post_(wire::UnmapAt, std::move(w.Data()), -1);
}

size_t RemoteProcess::MappingCount() const {
    std::lock_guard<std::mutex> g(mutex_);
    return mappings_.size();
}

}  // namespace machine
