// The driver library's process-wide state: opening and closing the device
// table, the guard that keeps it alive for the buffer and pipe threads, and
// the removal listener window.
#include "AsioDirectSound.h"
#include "dbt.h"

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
bool DeviceRundown::Acquire() {
    users_.fetch_add(1, std::memory_order_acq_rel);
    if (barred_.load(std::memory_order_acquire)) {
        users_.fetch_sub(1, std::memory_order_acq_rel);
        return false;
    }
    return true;
}

void DeviceRundown::Release() { users_.fetch_sub(1, std::memory_order_acq_rel); }

void DeviceRundown::BarAndWait() {
    barred_.store(true, std::memory_order_release);
    // Users hold it for one wake-up or one pipe message: microseconds.
    while (users_.load(std::memory_order_acquire) != 0) std::this_thread::yield();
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
            if (AsioDirectSound* instance = Process().currentInstance.load())
                if (instance->opened.load() == 1) instance->DeviceRemoved();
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
    if (p.listenerWindow) DestroyWindow(p.listenerWindow);
    p.listenerWindow = nullptr;
}

}  // namespace koralinasio
