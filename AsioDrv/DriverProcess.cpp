// The driver library's process-wide state: opening and closing the device
// table, the guard that keeps it alive for the buffer and pipe threads, and
// the removal listener window.
#include "AsioDirectSound.h"
#include "dbt.h"

#include <algorithm>
#include <thread>

namespace koralinasio {

DriverProcess& Process() {
    static DriverProcess* process = new DriverProcess();  // lives as long as the library's code
    return *process;
}

StatusBlock* MappedStatusBlock() {
    return reinterpret_cast<StatusBlock*>(static_cast<uintptr_t>(deviceaccess::HeldAsioMapping().statusBlock));
}

bool IsSupportedRate(double rate) {
    for (int32_t r : kSupportedRates)
        if (rate == r) return true;
    return false;
}

bool IsPowerOfTwo(int32_t v) { return v > 0 && (v & (v - 1)) == 0; }

// ---------------------------------------------------------------- rundown
namespace {
// References this thread holds on the process's one rundown.
thread_local int32_t t_rundownHeld = 0;
}  // namespace

bool DeviceRundown::Acquire() {
    users_.fetch_add(1, std::memory_order_acq_rel);
    if (barred_.load(std::memory_order_acquire)) {
        users_.fetch_sub(1, std::memory_order_acq_rel);
        return false;
    }
    ++t_rundownHeld;
    return true;
}

void DeviceRundown::Release() {
    --t_rundownHeld;
    users_.fetch_sub(1, std::memory_order_acq_rel);
}

void DeviceRundown::BarAndWait() {
    barred_.store(true, std::memory_order_release);
    // Users hold it for one wake-up or one pipe message: microseconds. The
    // caller's own use (a host closing from the callback that use makes)
    // touches nothing of what goes once the host's callback returns.
    while (users_.load(std::memory_order_acquire) != t_rundownHeld) std::this_thread::yield();
}

// ---------------------------------------------------------------- published position
void PublishedPosition::Publish(uint64_t samples, uint64_t ns) {
    const uint32_t s = sequence_.load(std::memory_order_relaxed);
    sequence_.store(s + 1, std::memory_order_relaxed);  // odd: being written
    std::atomic_thread_fence(std::memory_order_release);
    samples_.store(samples, std::memory_order_relaxed);
    ns_.store(ns, std::memory_order_relaxed);
    sequence_.store(s + 2, std::memory_order_release);
}

void PublishedPosition::Read(uint64_t* samples, uint64_t* ns) const {
    for (;;) {
        const uint32_t before = sequence_.load(std::memory_order_acquire);
        *samples = samples_.load(std::memory_order_relaxed);
        *ns = ns_.load(std::memory_order_relaxed);
        std::atomic_thread_fence(std::memory_order_acquire);
        if ((before & 1) == 0 && sequence_.load(std::memory_order_relaxed) == before) return;
        std::this_thread::yield();
    }
}

void DeviceRundown::Reopen() { barred_.store(false, std::memory_order_release); }

// ---------------------------------------------------------------- open and close
void CloseAsioDevicesBarred(bool unmap) {
    DriverProcess& p = Process();
    if (deviceaccess::DeviceTable* t = deviceaccess::GetDeviceTable(false)) {
        if (unmap && deviceaccess::HeldAsioMapping().statusBlock != 0) {
            deviceaccess::SelectDevice(t, 0);
            deviceaccess::MapAsioStatusBlock(0);
        }
        // Closing a handle gives back what it mapped, so a removed device's
        // mapping goes with it even when the unmap above was refused.
        deviceaccess::CloseDevices(t);
        deviceaccess::FreeDeviceTable();
    }
    deviceaccess::HeldAsioMapping().statusBlock = 0;
    p.deviceRemoved.store(false);
}

void CloseAsioDevices(bool unmap) {
    DriverProcess& p = Process();
    p.rundown.BarAndWait();
    CloseAsioDevicesBarred(unmap);
    p.rundown.Reopen();
}

int32_t OpenAsioDevice() {
    DriverProcess& p = Process();
    // Recovery after a removal: the table still holds the removed device's
    // handles, which rediscovery would take for a device.
    if (p.deviceRemoved.load()) CloseAsioDevices(false);
    if (deviceaccess::DeviceTable* t = deviceaccess::GetDeviceTable(false)) {
        if (t->count != 0) return t->count;
        return deviceaccess::OpenDevices(t, deviceaccess::kKoralinInterface);
    }
    deviceaccess::DeviceTable* t = deviceaccess::GetDeviceTable(true);
    if (!t) return -1;
    if (deviceaccess::OpenDevices(t, deviceaccess::kKoralinInterface) == 0) {
        deviceaccess::FreeDeviceTable();
        return -1;
    }
    deviceaccess::SelectDevice(t, 0);
    if (deviceaccess::QueryBusy() != 0) {
        deviceaccess::CloseDevices(t);
        deviceaccess::FreeDeviceTable();
        return -2;
    }
    deviceaccess::HeldAsioMapping().statusBlock = 0;
    deviceaccess::MapAsioStatusBlock(1);
    return 1;
}

// ---------------------------------------------------------------- removal listener
namespace {
constexpr wchar_t kListenerClass[] = L"ZRAASIODeviceListener";

LRESULT CALLBACK ListenerProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_DEVICECHANGE) {
        const auto* header = reinterpret_cast<const DEV_BROADCAST_HDR*>(lParam);
        if (!header || header->dbch_devicetype != DBT_DEVTYP_DEVICEINTERFACE) return 0;
        const auto* record = reinterpret_cast<const DEV_BROADCAST_DEVICEINTERFACE_W*>(lParam);
        if (!(record->dbcc_classguid == deviceaccess::kKoralinInterface)) return 0;
        if (wParam == DBT_DEVICEREMOVECOMPLETE) {
            // Every instance that has the device open hears it once, not only
            // the newest: a host's probe instance beside its streaming one
            // must not take the streaming one's reset. The lock keeps them
            // alive; a host that releases one from its reset callback takes
            // it off the list, which is why a copy is walked.
            DriverProcess& p = Process();
            std::lock_guard<std::recursive_mutex> g(p.instanceLock);
            const std::vector<AsioDirectSound*> instances = p.instances;
            for (AsioDirectSound* instance : instances) {
                const bool live = std::find(p.instances.begin(), p.instances.end(), instance) != p.instances.end();
                if (live && instance->opened.load() == 1) instance->DeviceRemoved();
            }
        }
    }
    return DefWindowProcW(window, message, wParam, lParam);
}
}  // namespace

void StartRemovalListener() {
    DriverProcess& p = Process();
    if (p.listenerWindow) return;
    WNDCLASSW windowClass{};
    windowClass.lpfnWndProc = ListenerProc;
    windowClass.hInstance = p.module;
    windowClass.lpszClassName = kListenerClass;
    if (!RegisterClassW(&windowClass) && GetLastError() != ERROR_CLASS_ALREADY_EXISTS) return;
    p.listenerWindow = CreateWindowExW(0, kListenerClass, L"", 0, 0, 0, 0, 0, nullptr, nullptr, p.module, nullptr);
    if (!p.listenerWindow) return;
    DEV_BROADCAST_DEVICEINTERFACE_W filter{};
    filter.dbcc_size = 32;
    filter.dbcc_devicetype = DBT_DEVTYP_DEVICEINTERFACE;
    filter.dbcc_classguid = deviceaccess::kKoralinInterface;
    p.listenerNotification = RegisterDeviceNotificationW(p.listenerWindow, &filter, DEVICE_NOTIFY_WINDOW_HANDLE);
}

void StopRemovalListener() {
    DriverProcess& p = Process();
    if (p.listenerNotification) UnregisterDeviceNotification(p.listenerNotification);
    p.listenerNotification = nullptr;
    if (!p.listenerWindow) return;
    // Only the window's own thread may destroy it (the last release may come
    // on the buffer thread, from a host's callback): another thread has it
    // closed by that thread's next message.
    if (GetWindowThreadProcessId(p.listenerWindow, nullptr) == GetCurrentThreadId())
        DestroyWindow(p.listenerWindow);
    else
        PostMessageW(p.listenerWindow, WM_CLOSE, 0, 0);
    p.listenerWindow = nullptr;
}

}  // namespace koralinasio
