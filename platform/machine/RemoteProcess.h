// A client of koralind as the kernel sees its process: caller addresses are
// read and written in the client's own address space (process_vm_readv and
// _writev, which fail cleanly on what is not mapped or not writable), event
// handles are the ones it registered, and kernel memory is mapped into an
// address range the client reserved for it, by a message the client serves.
#pragma once

#include "kernel/KernelSim.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>

namespace machine {

class RemoteProcess final : public ksim::CallerProcess {
public:
    // Queues a frame to the client (never blocks).
    using Post = std::function<void(uint16_t kind, std::vector<uint8_t> payload, int fd)>;
    // `pidfd` (owned from here; -1: opened from `pid`) names the process
    // itself, not its number: once it has exited, its number may belong to
    // another process, and no caller address is reached through it again.
    RemoteProcess(uint32_t id, uint32_t pid, Post post, int pidfd = -1);
    ~RemoteProcess() override;

    // From the hello: the client's address size and the range it keeps free
    // for kernel mappings. False when the range is not user space.
    bool Configure(uint32_t pointerBits, uint64_t reserveBase, uint64_t reserveSize);
    // The client's page of event words (a sealed memfd of wire::kEventPageBytes).
    bool AttachEventPage(int fd);

    NTSTATUS RegisterEvent(HANDLE handle, uint32_t slot, bool manualReset);
    // The client closed an event handle: the kernel object lives on only as
    // long as a driver holds it, no longer reaching the client. The slot it
    // used, or -1 when the handle was no registered event.
    int64_t ReleaseEvent(HANDLE handle);
    // The process ends: its events dropped, its reserve forgotten.
    void End();

    NTSTATUS Read(uint64_t address, void* destination, size_t length) override;
    NTSTATUS Write(uint64_t address, const void* source, size_t length) override;
    NTSTATUS Probe(uint64_t address, size_t length, bool write) override;
    NTSTATUS ReferenceHandle(HANDLE handle, POBJECT_TYPE type, PVOID* object) override;
    uint64_t Map(void* kernelAddress, size_t length) override;
    void Unmap(uint64_t address) override;
    uint32_t Id() const override { return id_; }
    size_t MappingCount() const;

private:
    struct Event {
        PKEVENT object;
        uint32_t slot;
    };
    bool InUserSpace(uint64_t address, size_t length) const;
    bool Alive() const;
    void SignalSlot(uint32_t slot, LONG state);

    const uint32_t id_;
    const uint32_t pid_;
    int pidfd_ = -1;
    Post post_;
    mutable std::mutex mutex_;
    uint64_t userLimit_ = 0;  // first address past the client's user space
    uint64_t reserveBase_ = 0, reserveSize_ = 0;
    std::map<uint64_t, uint64_t> freeRanges_;  // in the reserve: start -> length
    std::map<uint64_t, uint64_t> mappings_;    // start -> length
    std::map<uintptr_t, Event> events_;
    std::atomic<uint32_t>* eventWords_ = nullptr;
};

}  // namespace machine
