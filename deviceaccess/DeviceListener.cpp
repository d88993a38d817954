// The panel's device listener: a hidden window of class "ZRADeviceListener"
// registered for KoralinDRV's interface, whose device-change and power
// broadcasts become device events. It lives on the thread that started it,
// which must pump its messages (the panel's message thread).
#include "DeviceAccess.h"
#include "dbt.h"

#include <cstddef>
#include <cstdio>

namespace deviceaccess {
namespace {

constexpr const WCHAR* kListenerClass = L"ZRADeviceListener";
constexpr DWORD kFilterSize = 32;  // the device-interface broadcast header with its GUID

HWND window_ = nullptr;
HDEVNOTIFY notification_ = nullptr;

// Only a device-interface record carries a class GUID; any other record is
// not about our interface.
bool ForOurInterface(LPARAM lParam) {
    const auto* header = reinterpret_cast<const DEV_BROADCAST_HDR*>(lParam);
    if (!header || header->dbch_devicetype != DBT_DEVTYP_DEVICEINTERFACE ||
        header->dbch_size < offsetof(DEV_BROADCAST_DEVICEINTERFACE_W, dbcc_name))
        return false;
    return reinterpret_cast<const DEV_BROADCAST_DEVICEINTERFACE_W*>(lParam)->dbcc_classguid == kKoralinInterface;
}

const char* Diagnostic(WPARAM event) {
    switch (event) {
    case DBT_DEVICEQUERYREMOVEFAILED: return "DBT_DEVICEQUERYREMOVEFAILED\n";
    case DBT_DEVICEREMOVEPENDING: return "DBT_DEVICEREMOVEPENDING\n";
    case DBT_DEVICETYPESPECIFIC: return "DBT_DEVICETYPESPECIFIC\n";
    case DBT_USERDEFINED: return "DBT_USERDEFINED\n";
    case DBT_QUERYCHANGECONFIG: return "DBT_QUERYCHANGECONFIG\n";
    case DBT_CONFIGCHANGED: return "DBT_CONFIGCHANGED\n";
    case DBT_CONFIGCHANGECANCELED: return "DBT_CONFIGCHANGECANCELED\n";
    default: return nullptr;
    }
}

LRESULT CALLBACK ListenerWindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_POWERBROADCAST && wParam == PBT_APMRESUMESUSPEND) {
        HandleDeviceEvent(ZRA_CallbackEventkIOMessageSystemHasPoweredOn);
    } else if (message == WM_DEVICECHANGE) {
        if (!ForOurInterface(lParam)) return 0;
        if (wParam == DBT_DEVICEARRIVAL) {
            HandleDeviceEvent(ZRA_CallbackEvent_DeviceAttached);
        } else if (wParam == DBT_DEVICEREMOVECOMPLETE) {
            HandleDeviceEvent(ZRA_CallbackEvent_DeviceDetached);
        } else if (const char* line = Diagnostic(wParam)) {
            std::fputs(line, stdout);
            std::fflush(stdout);
        }
    }
    return DefWindowProcW(window, message, wParam, lParam);
}

}  // namespace

void StartDeviceListener(DeviceEventHandler handler, void* context) {
    SetDeviceEventHandler(handler, context);
    const HINSTANCE module = GetModuleHandleW(nullptr);
    WNDCLASSW windowClass{};
    windowClass.lpfnWndProc = ListenerWindowProc;
    windowClass.hInstance = module;
    windowClass.lpszClassName = kListenerClass;
    if (!RegisterClassW(&windowClass) && GetLastError() != ERROR_CLASS_ALREADY_EXISTS) return;
    window_ = CreateWindowExW(0, kListenerClass, L"", 0, 0, 0, 0, 0, nullptr, nullptr, module, nullptr);
    DEV_BROADCAST_DEVICEINTERFACE_W filter{};
    filter.dbcc_size = kFilterSize;
    filter.dbcc_devicetype = DBT_DEVTYP_DEVICEINTERFACE;
    filter.dbcc_classguid = kKoralinInterface;
    // Without notifications the panel still works; it only misses plugging.
    if (window_) notification_ = RegisterDeviceNotificationW(window_, &filter, DEVICE_NOTIFY_WINDOW_HANDLE);
    HandleDeviceEvent(ZRA_CallbackEvent_Init);
}

void StopDeviceListener() {
    if (notification_) UnregisterDeviceNotification(notification_);
    notification_ = nullptr;
    if (window_) DestroyWindow(window_);
    window_ = nullptr;
}

HWND DeviceListenerWindow() { return window_; }

}  // namespace deviceaccess
