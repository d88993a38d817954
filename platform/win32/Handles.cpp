// The handle table, the registry of kinds, events, and waiting on any
// waitable object of the process.
#include "win32/HandleTable.h"
#include "win32/MachineConnection.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <ctime>
#include <fcntl.h>
#include <linux/futex.h>
#include <mutex>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <vector>

namespace win32 {
namespace {
std::mutex& TableMutex() {
    static auto* m = new std::mutex();
    return *m;
}
std::map<uintptr_t, std::shared_ptr<HandleObject>>& Table() {
    static auto* t = new std::map<uintptr_t, std::shared_ptr<HandleObject>>();
    return *t;
}
uintptr_t g_nextHandle = 0x104;  // handles are multiples of 4, as on Windows

std::vector<const HandleKind*>& Kinds() {
    static auto* k = new std::vector<const HandleKind*>();
    return *k;
}

thread_local DWORD t_lastError = 0;

std::atomic<uint32_t>* Word(uint32_t index) {
    return reinterpret_cast<std::atomic<uint32_t>*>(&TheEventPage().words[index]);
}
}  // namespace

HandleKind::HandleKind(const char* name) : name_(name) {
    std::lock_guard<std::mutex> g(TableMutex());
    Kinds().push_back(this);
}

HANDLE InsertHandle(std::shared_ptr<HandleObject> object) {
    std::lock_guard<std::mutex> g(TableMutex());
    const uintptr_t h = g_nextHandle;
    g_nextHandle += 4;
    Table()[h] = std::move(object);
    return reinterpret_cast<HANDLE>(h);
}

std::shared_ptr<HandleObject> LookupHandle(HANDLE handle) {
    std::lock_guard<std::mutex> g(TableMutex());
    auto it = Table().find(reinterpret_cast<uintptr_t>(handle));
    return it == Table().end() ? nullptr : it->second;
}

std::shared_ptr<HandleObject> RemoveHandle(HANDLE handle) {
    std::lock_guard<std::mutex> g(TableMutex());
    auto it = Table().find(reinterpret_cast<uintptr_t>(handle));
    if (it == Table().end()) return nullptr;
    auto object = std::move(it->second);
    Table().erase(it);
    return object;
}

std::map<std::string, size_t> HandleCounts() {
    std::lock_guard<std::mutex> g(TableMutex());
    std::map<std::string, size_t> counts;
    for (const auto* kind : Kinds()) counts[kind->Name()] = 0;
    for (const auto& [h, object] : Table()) counts[object->Kind().Name()]++;
    return counts;
}

// ------------------------------------------------------------------ the event page
EventPage& TheEventPage() {
    // A sealed memfd, so that the machine can map it knowing it will not
    // shrink under it; private memory if even that fails (no machine then).
    static EventPage page = [] {
        EventPage p{-1, nullptr};
        p.fd = ::memfd_create("koralin-events", MFD_CLOEXEC | MFD_ALLOW_SEALING);
        if (p.fd >= 0 && ::ftruncate(p.fd, wire::kEventPageBytes) == 0 &&
            ::fcntl(p.fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL) == 0) {
            void* m = ::mmap(nullptr, wire::kEventPageBytes, PROT_READ | PROT_WRITE, MAP_SHARED, p.fd, 0);
            if (m != MAP_FAILED) p.words = static_cast<uint32_t*>(m);
        }
        if (!p.words) {
            if (p.fd >= 0) ::close(p.fd);
            p.fd = -1;
            p.words = static_cast<uint32_t*>(std::calloc(wire::kEventPageBytes, 1));
        }
        return p;
    }();
    return page;
}

namespace {
std::mutex g_slotMutex;
std::vector<uint32_t> g_freeSlots;
uint32_t g_nextSlot = 0;
}  // namespace

int64_t AllocateEventSlot() {
    std::lock_guard<std::mutex> g(g_slotMutex);
    if (!g_freeSlots.empty()) {
        const uint32_t s = g_freeSlots.back();
        g_freeSlots.pop_back();
        return s;
    }
    if (g_nextSlot >= wire::kEventSlots) return -1;
    return g_nextSlot++;
}

void FreeEventSlot(uint32_t slot) {
    std::lock_guard<std::mutex> g(g_slotMutex);
    g_freeSlots.push_back(slot);
}

// A shared futex (no FUTEX_PRIVATE_FLAG): the machine wakes it from its process.
void NotifyWaiters() {
    Word(0)->fetch_add(1, std::memory_order_acq_rel);
    ::syscall(SYS_futex, &TheEventPage().words[0], FUTEX_WAKE, INT_MAX, nullptr, nullptr, 0);
}

// ------------------------------------------------------------------ events
namespace {
const HandleKind kEventKind("event");

class EventObject final : public HandleObject {
public:
    EventObject(uint32_t slot, bool manualReset) : HandleObject(kEventKind), slot_(slot), manualReset_(manualReset) {}
    ~EventObject() override {
        // Released to the machine: the slot is free once it says so (until
        // then a driver's late set could still land in it).
        if (!releaseAwaited_) FreeEventSlot(slot_);
    }
    bool Waitable() const override { return true; }
    bool IsSignalled() const override { return State()->load(std::memory_order_acquire) != 0; }
    bool Acquire() override {
        if (manualReset_) return IsSignalled();
        uint32_t expected = 1;
        return State()->compare_exchange_strong(expected, 0, std::memory_order_acq_rel);
    }
    void Set() {
        State()->store(1, std::memory_order_release);
        NotifyWaiters();
    }
    void Reset() { State()->store(0, std::memory_order_release); }
    // The machine hears of the close only from the connection it was
    // registered with: a connection made since never knew the handle, and
    // refuses news of one it does not know.
    bool Close() override {
        std::lock_guard<std::mutex> g(mutex_);
        closed_ = true;
        if (registeredWith_ && registeredWith_ == MachineConnection::Current()) {
            wire::Writer w;
            w.U64(handle_);
            releaseAwaited_ = registeredWith_->Post(wire::EventClosed, std::move(w.Data()));
        }
        return true;
    }
    // Told to the machine so that a driver given the handle can signal it:
    // once per connection, and never after its close (the process's connect
    // and the thread that made it may both come here).
    void Register(MachineConnection& c, uint64_t handle) {
        std::lock_guard<std::mutex> g(mutex_);
        if (closed_ || registeredWith_ == &c) return;
        handle_ = handle;
        wire::Writer w;
        w.U64(handle).U32(slot_).U32(manualReset_ ? 1 : 0);
        if (c.Post(wire::EventCreated, std::move(w.Data()))) registeredWith_ = &c;
    }

private:
    std::atomic<uint32_t>* State() const { return Word(1 + slot_); }
    const uint32_t slot_;
    const bool manualReset_;
    std::mutex mutex_;
    MachineConnection* registeredWith_ = nullptr;  // connections are never freed: the pointer names one
    bool closed_ = false;
    bool releaseAwaited_ = false;
    uint64_t handle_ = 0;
};
}  // namespace

// Events made before the machine was reached are told to it as it is.
void RegisterEventsWith(MachineConnection& c) {
    std::vector<std::pair<uintptr_t, std::shared_ptr<HandleObject>>> events;
    {
        std::lock_guard<std::mutex> g(TableMutex());
        for (auto& [h, o] : Table())
            if (&o->Kind() == &kEventKind) events.emplace_back(h, o);
    }
    for (auto& [h, o] : events) static_cast<EventObject&>(*o).Register(c, h);
}

// ------------------------------------------------------------------ waits
namespace {
// Whether the objects satisfy the wait now; acquires what they give. For
// waitAll the objects are taken one after the other (a waiter between two
// acquisitions may take the second); the programs here wait on one of
// several objects.
bool TrySatisfy(const std::vector<std::shared_ptr<HandleObject>>& objects, bool waitAll, DWORD* index) {
    if (!waitAll) {
        for (size_t i = 0; i < objects.size(); ++i)
            if (objects[i]->IsSignalled() && objects[i]->Acquire()) {
                *index = static_cast<DWORD>(i);
                return true;
            }
        return false;
    }
    for (const auto& o : objects)
        if (!o->IsSignalled()) return false;
    for (const auto& o : objects) o->Acquire();
    *index = 0;
    return true;
}

int64_t NowMs() {
    timespec t{};
    ::clock_gettime(CLOCK_MONOTONIC, &t);
    return int64_t{t.tv_sec} * 1000 + t.tv_nsec / 1000000;
}

DWORD Wait(const HANDLE* handles, DWORD count, bool waitAll, DWORD milliseconds) {
    if (count == 0 || count > MAXIMUM_WAIT_OBJECTS || !handles) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return WAIT_FAILED;
    }
    std::vector<std::shared_ptr<HandleObject>> objects;
    for (DWORD i = 0; i < count; ++i) {
        HANDLE h = handles[i] == GetCurrentThread() ? nullptr : handles[i];
        auto o = LookupHandle(h);
        if (!o || !o->Waitable()) {
            SetLastError(ERROR_INVALID_HANDLE);
            return WAIT_FAILED;
        }
        objects.push_back(std::move(o));
    }
    const int64_t deadline = milliseconds == INFINITE ? INT64_MAX : NowMs() + milliseconds;
    std::atomic<uint32_t>* changes = Word(0);
    for (;;) {
        const uint32_t seen = changes->load(std::memory_order_acquire);
        DWORD index = 0;
        if (TrySatisfy(objects, waitAll, &index)) return WAIT_OBJECT_0 + index;
        const int64_t now = NowMs();
        if (now >= deadline) return WAIT_TIMEOUT;
        timespec timeout{};
        timespec* t = nullptr;
        if (deadline != INT64_MAX) {
            const int64_t left = deadline - now;
            timeout.tv_sec = static_cast<time_t>(left / 1000);
            timeout.tv_nsec = static_cast<long>((left % 1000) * 1000000);
            t = &timeout;
        }
        ::syscall(SYS_futex, &TheEventPage().words[0], FUTEX_WAIT, seen, t, nullptr, 0);
    }
}
}  // namespace

DWORD ErrorOfStatus(uint32_t status) {
    switch (status) {
    case 0x00000000: return ERROR_SUCCESS;
    case 0x00000103: return ERROR_IO_PENDING;
    case 0x80000005: return ERROR_MORE_DATA;            // STATUS_BUFFER_OVERFLOW
    case 0xC0000001: return ERROR_GEN_FAILURE;          // STATUS_UNSUCCESSFUL
    case 0xC0000002: return ERROR_INVALID_FUNCTION;     // STATUS_NOT_IMPLEMENTED
    case 0xC0000005: return ERROR_NOACCESS;             // STATUS_ACCESS_VIOLATION
    case 0xC0000008: return ERROR_INVALID_HANDLE;       // STATUS_INVALID_HANDLE
    case 0xC000000D: return ERROR_INVALID_PARAMETER;    // STATUS_INVALID_PARAMETER
    case 0xC000000E: return ERROR_FILE_NOT_FOUND;       // STATUS_NO_SUCH_DEVICE
    case 0xC0000010: return ERROR_INVALID_FUNCTION;     // STATUS_INVALID_DEVICE_REQUEST
    case 0xC0000022: return ERROR_ACCESS_DENIED;        // STATUS_ACCESS_DENIED
    case 0xC0000023: return ERROR_INSUFFICIENT_BUFFER;  // STATUS_BUFFER_TOO_SMALL
    case 0xC0000024: return ERROR_INVALID_HANDLE;       // STATUS_OBJECT_TYPE_MISMATCH
    case 0xC0000034: return ERROR_FILE_NOT_FOUND;       // STATUS_OBJECT_NAME_NOT_FOUND
    case 0xC0000056: return ERROR_ACCESS_DENIED;        // STATUS_DELETE_PENDING
    case 0xC0000059: return ERROR_REVISION_MISMATCH;    // STATUS_REVISION_MISMATCH
    case 0xC000009A: return ERROR_NO_SYSTEM_RESOURCES;  // STATUS_INSUFFICIENT_RESOURCES
    case 0xC000009D: return ERROR_DEVICE_NOT_CONNECTED; // STATUS_DEVICE_NOT_CONNECTED
    case 0xC00000AE: return ERROR_BUSY;                 // STATUS_PIPE_BUSY
    case 0xC00000BB: return ERROR_NOT_SUPPORTED;        // STATUS_NOT_SUPPORTED
    case 0xC0000120: return ERROR_OPERATION_ABORTED;    // STATUS_CANCELLED
    case 0xC0000184: return ERROR_BAD_COMMAND;          // STATUS_INVALID_DEVICE_STATE
    case 0x80000011: return ERROR_BUSY;                 // STATUS_DEVICE_BUSY
    default: return ERROR_MR_MID_NOT_FOUND;
    }
}

}  // namespace win32

using namespace win32;

DWORD WINAPI GetLastError() { return t_lastError; }
void WINAPI SetLastError(DWORD error) { t_lastError = error; }

BOOL WINAPI CloseHandle(HANDLE handle) {
    auto object = RemoveHandle(handle);
    if (!object) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    return object->Close() ? TRUE : FALSE;
}

HANDLE WINAPI CreateEventW(LPSECURITY_ATTRIBUTES, BOOL manualReset, BOOL initialState, LPCWSTR name) {
    if (name) {  // named events would be shared between processes: none of ours needs one
        SetLastError(ERROR_NOT_SUPPORTED);
        return nullptr;
    }
    const int64_t slot = AllocateEventSlot();
    if (slot < 0) {
        SetLastError(ERROR_NO_SYSTEM_RESOURCES);
        return nullptr;
    }
    auto event = std::make_shared<EventObject>(static_cast<uint32_t>(slot), manualReset != FALSE);
    if (initialState) event->Set();
    else event->Reset();
    HANDLE h = InsertHandle(event);
    // Only a process that has reached the machine tells it; the rest are told
    // when it connects.
    if (MachineConnection* c = MachineConnection::Current()) event->Register(*c, reinterpret_cast<uintptr_t>(h));
    SetLastError(ERROR_SUCCESS);
    return h;
}

BOOL WINAPI SetEvent(HANDLE handle) {
    auto e = LookupHandle<EventObject>(handle, kEventKind);
    if (!e) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    e->Set();
    return TRUE;
}

BOOL WINAPI ResetEvent(HANDLE handle) {
    auto e = LookupHandle<EventObject>(handle, kEventKind);
    if (!e) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    e->Reset();
    return TRUE;
}

DWORD WINAPI WaitForSingleObject(HANDLE handle, DWORD milliseconds) { return Wait(&handle, 1, false, milliseconds); }

DWORD WINAPI WaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL waitAll, DWORD milliseconds) {
    return Wait(handles, count, waitAll != FALSE, milliseconds);
}
