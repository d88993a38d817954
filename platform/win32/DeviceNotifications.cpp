// Device-change and power notifications to windows: the machine's interface
// arrivals and removals become WM_DEVICECHANGE for the windows registered for
// the interface's class, its sleep and wake WM_POWERBROADCAST for every
// top-level window, as Windows sends them.
#include "dbt.h"
#include "win32/HandleTable.h"
#include "win32/MachineConnection.h"
#include "win32/WindowMessages.h"

#include <cstddef>
#include <cstring>
#include <mutex>

namespace win32 {
namespace {
const HandleKind kNotificationKind("device notification");

// As with windows: table handle plus 2, so CloseHandle refuses it.
constexpr uintptr_t kNotificationTag = 2;

class Registration final : public HandleObject {
public:
    Registration(HWND w, bool all, const GUID& c) : HandleObject(kNotificationKind), window(w), allClasses(all), interfaceClass(c) {}
    const HWND window;
    const bool allClasses;
    const GUID interfaceClass;
};

std::mutex g_mutex;
std::map<uintptr_t, std::shared_ptr<Registration>>& Registrations() {
    static auto* r = new std::map<uintptr_t, std::shared_ptr<Registration>>();
    return *r;
}

// The record WM_DEVICECHANGE's lParam points at: the header, the class and
// the interface's path with its terminating null, dbcc_size covering it all.
std::vector<uint8_t> InterfaceRecord(const DeviceChange& change) {
    const size_t nameOffset = offsetof(DEV_BROADCAST_DEVICEINTERFACE_W, dbcc_name);
    const size_t size = nameOffset + (change.path.size() + 1) * sizeof(WCHAR);
    std::vector<uint8_t> record(std::max(size, sizeof(DEV_BROADCAST_DEVICEINTERFACE_W)), 0);
    auto* r = reinterpret_cast<DEV_BROADCAST_DEVICEINTERFACE_W*>(record.data());
    r->dbcc_size = static_cast<DWORD>(size);
    r->dbcc_devicetype = DBT_DEVTYP_DEVICEINTERFACE;
    r->dbcc_reserved = 0;
    r->dbcc_classguid = change.interfaceClass;
    std::memcpy(record.data() + nameOffset, change.path.c_str(), (change.path.size() + 1) * sizeof(WCHAR));
    return record;
}

void OnDeviceChange(const DeviceChange& change) {
    const WPARAM event = change.kind == wire::InterfaceArrival   ? DBT_DEVICEARRIVAL
                         : change.kind == wire::InterfaceRemoval ? DBT_DEVICEREMOVECOMPLETE
                                                                 : 0;
    if (!event) return;
    std::vector<HWND> recipients;
    {
        std::lock_guard<std::mutex> g(g_mutex);
        for (const auto& [h, r] : Registrations())
            if (r->allClasses || r->interfaceClass == change.interfaceClass) recipients.push_back(r->window);
    }
    // Each registration gets its own copy: a procedure may write to it.
    for (HWND w : recipients) SendFromOutside(w, WM_DEVICECHANGE, event, InterfaceRecord(change));
    // And, as Windows does when the device tree changes, every top-level
    // window hears that something changed, with no record.
    for (HWND w : TopLevelWindows()) SendFromOutside(w, WM_DEVICECHANGE, DBT_DEVNODES_CHANGED, {});
}

void OnPowerChange(uint32_t kind) {
    std::vector<WPARAM> events;
    if (kind == wire::Suspending) events = {PBT_APMSUSPEND};
    // A wake the user asked for: the automatic resume first, then the one
    // that says a user is there.
    if (kind == wire::Resumed) events = {PBT_APMRESUMEAUTOMATIC, PBT_APMRESUMESUSPEND};
    for (WPARAM e : events)
        for (HWND w : TopLevelWindows()) SendFromOutside(w, WM_POWERBROADCAST, e, {});
}

void ListenOnce() {
    static std::once_flag once;
    std::call_once(once, [] {
        AddDeviceChangeListener(OnDeviceChange);
        AddPowerChangeListener(OnPowerChange);
    });
}

HDEVNOTIFY Fail(DWORD error) {
    SetLastError(error);
    return nullptr;
}
}  // namespace

void ListenForBroadcasts() {
    ListenOnce();
    // Changes flow from the machine only over a connection: make it now.
    MachineConnection::Get();
}

}  // namespace win32

using namespace win32;

HDEVNOTIFY WINAPI RegisterDeviceNotificationW(HANDLE recipient, LPVOID notificationFilter, DWORD flags) {
    if (flags & DEVICE_NOTIFY_SERVICE_HANDLE) return Fail(ERROR_NOT_SUPPORTED);  // no services here
    if (flags & ~(DEVICE_NOTIFY_SERVICE_HANDLE | DEVICE_NOTIFY_ALL_INTERFACE_CLASSES)) return Fail(ERROR_INVALID_FLAGS);
    const HWND window = static_cast<HWND>(recipient);
    if (!IsWindowOfProcess(window)) return Fail(ERROR_INVALID_WINDOW_HANDLE);
    if (!notificationFilter) return Fail(ERROR_INVALID_PARAMETER);
    const auto* header = static_cast<const DEV_BROADCAST_HDR*>(notificationFilter);
    if (header->dbch_size < sizeof(DEV_BROADCAST_HDR)) return Fail(ERROR_INVALID_DATA);
    // Handle notifications (a file's query-remove) are not served.
    if (header->dbch_devicetype == DBT_DEVTYP_HANDLE) return Fail(ERROR_NOT_SUPPORTED);
    if (header->dbch_devicetype != DBT_DEVTYP_DEVICEINTERFACE ||
        header->dbch_size < sizeof(DEV_BROADCAST_DEVICEINTERFACE_W))
        return Fail(ERROR_INVALID_DATA);
    const auto* filter = static_cast<const DEV_BROADCAST_DEVICEINTERFACE_W*>(notificationFilter);
    auto r = std::make_shared<Registration>(window, (flags & DEVICE_NOTIFY_ALL_INTERFACE_CLASSES) != 0,
                                            filter->dbcc_classguid);
    const auto handle = reinterpret_cast<uintptr_t>(InsertHandle(r));
    {
        std::lock_guard<std::mutex> g(g_mutex);
        Registrations()[handle] = r;
    }
    ListenForBroadcasts();
    SetLastError(ERROR_SUCCESS);
    return reinterpret_cast<HDEVNOTIFY>(handle + kNotificationTag);
}

BOOL WINAPI UnregisterDeviceNotification(HDEVNOTIFY notification) {
    const auto handle = reinterpret_cast<uintptr_t>(notification) - kNotificationTag;
    if (!LookupHandle<Registration>(reinterpret_cast<HANDLE>(handle), kNotificationKind)) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    RemoveHandle(reinterpret_cast<HANDLE>(handle));
    std::lock_guard<std::mutex> g(g_mutex);
    Registrations().erase(handle);
    return TRUE;
}
