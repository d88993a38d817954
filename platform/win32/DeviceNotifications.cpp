// Device-change and power notifications to windows: the machine's interface
// arrivals and removals become WM_DEVICECHANGE for the windows registered for
// the interface's class, its sleep and wake WM_POWERBROADCAST for every
// top-level window, as Windows sends them. To a program the machine is where
// its devices live: a machine that comes up while the program listens brings
// its devices in as arrivals, one that goes away takes them out as removals.
#include "dbt.h"
#include "win32/HandleTable.h"
#include "win32/MachineConnection.h"
#include "win32/WindowMessages.h"

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <mutex>
#include <sys/stat.h>
#include <thread>
#include <utility>

namespace win32 {
namespace {
const HandleKind kNotificationKind("device notification");

// As with windows: table handle plus 2, so CloseHandle refuses it.
constexpr uintptr_t kNotificationTag = 2;

class Registration final : public HandleObject {
public:
    Registration(HWND w, const GUID& c) : HandleObject(kNotificationKind), window(w), interfaceClass(c) {}
    const HWND window;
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

void Deliver(const DeviceChange& change) {
    const WPARAM event = change.kind == wire::InterfaceArrival   ? DBT_DEVICEARRIVAL
                         : change.kind == wire::InterfaceRemoval ? DBT_DEVICEREMOVECOMPLETE
                                                                 : 0;
    if (!event) return;
    std::vector<HWND> recipients;
    {
        std::lock_guard<std::mutex> g(g_mutex);
        for (const auto& [h, r] : Registrations())
            if (r->interfaceClass == change.interfaceClass) recipients.push_back(r->window);
    }
    // Each registration gets its own copy: a procedure may write to it.
    for (HWND w : recipients) SendFromOutside(w, WM_DEVICECHANGE, event, InterfaceRecord(change));
    // And, as Windows does when the device tree changes, every top-level
    // window hears that something changed, with no record.
    for (HWND w : TopLevelWindows()) SendFromOutside(w, WM_DEVICECHANGE, DBT_DEVNODES_CHANGED, {});
}

std::vector<GUID> RegisteredClasses() {
    std::vector<GUID> classes;
    std::lock_guard<std::mutex> g(g_mutex);
    for (const auto& [h, r] : Registrations())
        if (std::find(classes.begin(), classes.end(), r->interfaceClass) == classes.end())
            classes.push_back(r->interfaceClass);
    return classes;
}

// The interfaces of the registered classes as this process has heard of them,
// over the connection it hears through. Everything that changes this view
// happens in the order its frames come over that connection (the listing's
// answer too), so the view is the machine's, and a device is announced once.
// Deliveries are made holding g_viewMutex, so that they stay in that order;
// it is taken before g_mutex.
std::mutex g_viewMutex;
MachineConnection* g_heardThrough = nullptr;
// Never destroyed: the watcher and receive threads may still use them while
// the process exits.
std::vector<GUID>& g_listedClasses = *new std::vector<GUID>;              // classes asked for over g_heardThrough
std::map<std::wstring, GUID>& g_present = *new std::map<std::wstring, GUID>;  // their interfaces present, by path

bool Listed(const GUID& interfaceClass) {
    return std::find(g_listedClasses.begin(), g_listedClasses.end(), interfaceClass) != g_listedClasses.end();
}

// Takes the listing's answer, served in order with the connection's changes:
// what arrived or left before it is in the view already and in the listing
// alike. `announce`: the interfaces are news to the program (the machine has
// just come); otherwise they were there when it registered, as on Windows,
// where a registration hears only of later arrivals.
void TakeListing(MachineConnection* c, const GUID& interfaceClass, bool announce, const wire::Frame& f) {
    if (f.header.kind != wire::InterfaceList) return;  // the connection ended first
    wire::Reader r(f.payload.data(), f.payload.size());
    std::vector<std::wstring> paths;
    const uint32_t count = r.U32();
    for (uint32_t i = 0; i < count && r.Ok(); ++i) paths.push_back(r.String());
    if (!r.AtEnd()) return;
    std::lock_guard<std::mutex> g(g_viewMutex);
    if (g_heardThrough != c) return;
    for (const auto& path : paths) {
        if (!g_present.emplace(path, interfaceClass).second) continue;
        if (announce) Deliver({wire::InterfaceArrival, interfaceClass, path, c});
    }
}

// Under g_viewMutex. Asks once per connection and class; the answer comes back
// on whichever thread serves the connection.
void AskForClass(MachineConnection& c, const GUID& interfaceClass, bool announce) {
    if (Listed(interfaceClass)) return;
    g_listedClasses.push_back(interfaceClass);
    const uint64_t tag = c.NewTag();
    c.Expect(tag, [&c, tag, interfaceClass, announce](const wire::Frame& f) {
        c.Forget(tag);
        TakeListing(&c, interfaceClass, announce, f);
    });
    wire::Writer w;
    w.U32(interfaceClass.Data1).U16(interfaceClass.Data2).U16(interfaceClass.Data3).Raw(interfaceClass.Data4, 8);
    w.U32(1);  // present only
    c.Post(wire::ListInterfaces, std::move(w.Data()), tag);
}

// Under g_viewMutex: the machine heard through is gone, and its devices with it.
void MachineWent() {
    const auto present = std::exchange(g_present, {});
    for (const auto& [path, interfaceClass] : present)
        Deliver({wire::InterfaceRemoval, interfaceClass, path, g_heardThrough});
    g_heardThrough = nullptr;
    g_listedClasses.clear();
}

// Under g_viewMutex: a machine reached while the program listens. Its devices
// of the registered classes arrive.
void MachineCame(MachineConnection& c) {
    if (g_heardThrough == &c || !c.Connected()) return;
    if (g_heardThrough) MachineWent();
    g_heardThrough = &c;
    for (const GUID& interfaceClass : RegisteredClasses()) AskForClass(c, interfaceClass, true);
}

void OnDeviceChange(const DeviceChange& change) {
    std::lock_guard<std::mutex> g(g_viewMutex);
    // A connection's changes may be served before the thread that made it
    // says it is up.
    if (change.connection != g_heardThrough) {
        if (!change.connection || !change.connection->Connected()) return;
        MachineCame(*change.connection);
    }
    if (Listed(change.interfaceClass)) {
        if (change.kind == wire::InterfaceArrival) g_present.emplace(change.path, change.interfaceClass);
        if (change.kind == wire::InterfaceRemoval) g_present.erase(change.path);
    }
    Deliver(change);
}

void OnConnection(MachineConnection& c, bool up) {
    std::lock_guard<std::mutex> g(g_viewMutex);
    if (up) MachineCame(c);
    else if (g_heardThrough == &c) MachineWent();
}

// A class registered while a machine is heard: its devices present now were
// there before the registration and are not announced.
void ClassRegistered(const GUID& interfaceClass) {
    std::lock_guard<std::mutex> g(g_viewMutex);
    if (g_heardThrough && g_heardThrough->Connected()) AskForClass(*g_heardThrough, interfaceClass, false);
}

bool Listening() {
    {
        std::lock_guard<std::mutex> g(g_mutex);
        if (!Registrations().empty()) return true;
    }
    return !TopLevelWindows().empty();
}

// While the program listens and no machine is reached, looks for one a few
// times a second, as Windows would tell of a device plugged in meanwhile.
void WatchForMachine() {
    constexpr auto kLookEvery = std::chrono::milliseconds(250);
    for (;;) {
        std::this_thread::sleep_for(kLookEvery);
        if (MachineConnection::Current() || !Listening()) continue;
        struct stat found {};
        const std::string path = wire::SocketPath(wire::DefaultRuntimeDirectory());
        if (::stat(path.c_str(), &found) != 0 || !S_ISSOCK(found.st_mode)) continue;
        MachineConnection::Get();  // OnConnection announces what it brings
    }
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
        AddConnectionListener(OnConnection);
        std::thread(WatchForMachine).detach();
    });
}

HDEVNOTIFY Fail(DWORD error) {
    SetLastError(error);
    return nullptr;
}
}  // namespace

void ListenForBroadcasts() {
    ListenOnce();
    // Changes flow from the machine only over a connection: make it now, or
    // when a machine comes.
    if (MachineConnection* c = MachineConnection::Get()) OnConnection(*c, true);
}

}  // namespace win32

using namespace win32;

HDEVNOTIFY WINAPI RegisterDeviceNotificationW(HANDLE recipient, LPVOID notificationFilter, DWORD flags) {
    if (flags & ~(DEVICE_NOTIFY_SERVICE_HANDLE | DEVICE_NOTIFY_ALL_INTERFACE_CLASSES)) return Fail(ERROR_INVALID_FLAGS);
    if (flags & DEVICE_NOTIFY_SERVICE_HANDLE) return Fail(ERROR_NOT_SUPPORTED);  // no services here
    // The machine is asked for the interfaces of named classes only: a
    // registration for every class would be accepted and then hear nothing.
    if (flags & DEVICE_NOTIFY_ALL_INTERFACE_CLASSES) return Fail(ERROR_NOT_SUPPORTED);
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
    auto r = std::make_shared<Registration>(window, filter->dbcc_classguid);
    // Heard before the registration counts: a machine already reached brings
    // no arrivals for it.
    ListenForBroadcasts();
    const auto handle = reinterpret_cast<uintptr_t>(InsertHandle(r));
    {
        std::lock_guard<std::mutex> g(g_mutex);
        Registrations()[handle] = r;
    }
    ClassRegistered(r->interfaceClass);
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
