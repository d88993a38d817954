// The user-mode handle table and waiting, for the platform's own object
// kinds. A kind is one HandleKind object; a new kind (windows, pipes, modules)
// defines its own and derives from HandleObject, without touching this code.
#pragma once

#include "windows.h"

#include <cstdint>
#include <map>
#include <memory>
#include <string>

namespace win32 {

// One per kind of object, defined once (a static); it enters the registry
// of kinds when constructed.
class HandleKind {
public:
    explicit HandleKind(const char* name);
    const char* Name() const { return name_; }

private:
    const char* name_;
};

class HandleObject {
public:
    explicit HandleObject(const HandleKind& kind) : kind_(kind) {}
    virtual ~HandleObject() = default;
    const HandleKind& Kind() const { return kind_; }
    // CloseHandle of the object's last handle. False: the close failed
    // (GetLastError set); the handle is gone either way, as on Windows.
    virtual bool Close() { return true; }
    // Waitable objects answer these; a change that may satisfy a wait calls
    // NotifyWaiters.
    virtual bool Waitable() const { return false; }
    virtual bool IsSignalled() const { return false; }
    // Takes what a satisfied wait consumes (an auto-reset event's signal);
    // false when it was gone before this waiter got it.
    virtual bool Acquire() { return IsSignalled(); }

private:
    const HandleKind& kind_;
};

HANDLE InsertHandle(std::shared_ptr<HandleObject> object);
std::shared_ptr<HandleObject> LookupHandle(HANDLE handle);
template <class T>
std::shared_ptr<T> LookupHandle(HANDLE handle, const HandleKind& kind) {
    auto object = LookupHandle(handle);
    if (!object || &object->Kind() != &kind) return nullptr;
    return std::static_pointer_cast<T>(object);
}
// Removes the handle and returns its object (null: no such handle).
std::shared_ptr<HandleObject> RemoveHandle(HANDLE handle);
// Open handles by kind name (for tests and leak reports).
std::map<std::string, size_t> HandleCounts();

// Wakes every wait of the process so it looks at its objects again.
void NotifyWaiters();

// The process's page of event words, shared with the machine once connected
// (wire::kEventPageBytes; word 0 counts changes, word 1+slot is a state).
struct EventPage {
    int fd;
    uint32_t* words;
};
EventPage& TheEventPage();
// The slot of an event; null at handle.
int64_t AllocateEventSlot();
void FreeEventSlot(uint32_t slot);

// Win32 errors of kernel statuses (as RtlNtStatusToDosError).
DWORD ErrorOfStatus(uint32_t status);

}  // namespace win32
