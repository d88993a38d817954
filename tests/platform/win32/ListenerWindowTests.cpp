// Hidden listener windows hear the machine's device and power changes as a
// Windows program's windows hear them: koralind runs as a real process and
// unplugs, replugs, sleeps and wakes while a thread of this test pumps its
// windows' messages.
#include "KoralinClient.h"
#include "MachineHarness.h"
#include "Win32TestSupport.h"
#include "dbt.h"
#include "win32/MachineConnection.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

using namespace koralintest;

namespace {
// {6C0A2D8E-3F41-4B7A-9E55-0D1C2B3A4F5E}: a class no device here has.
const GUID kOtherInterface = {0x6C0A2D8E, 0x3F41, 0x4B7A, {0x9E, 0x55, 0x0D, 0x1C, 0x2B, 0x3A, 0x4F, 0x5E}};

struct Heard {
    HWND window;
    UINT message;
    WPARAM event;
    bool hasRecord;
    DWORD recordSize, deviceType;
    GUID interfaceClass;
    std::wstring name;
    DWORD thread;
};

std::mutex g_mutex;
std::condition_variable g_changed;
std::vector<Heard> g_heard;

LRESULT CALLBACK ListenerProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_DEVICECHANGE || message == WM_POWERBROADCAST) {
        Heard h{window, message, wParam, lParam != 0, 0, 0, {}, {}, GetCurrentThreadId()};
        if (lParam && message == WM_DEVICECHANGE) {
            const auto* header = reinterpret_cast<const DEV_BROADCAST_HDR*>(lParam);
            h.recordSize = header->dbch_size;
            h.deviceType = header->dbch_devicetype;
            if (header->dbch_devicetype == DBT_DEVTYP_DEVICEINTERFACE) {
                const auto* r = reinterpret_cast<const DEV_BROADCAST_DEVICEINTERFACE_W*>(lParam);
                h.interfaceClass = r->dbcc_classguid;
                h.name = r->dbcc_name;
            }
        }
        std::lock_guard<std::mutex> g(g_mutex);
        g_heard.push_back(h);
        g_changed.notify_all();
    }
    if (message == WM_DESTROY) PostQuitMessage(0);
    return DefWindowProcW(window, message, wParam, lParam);
}

DEV_BROADCAST_DEVICEINTERFACE_W FilterFor(const GUID& interfaceClass) {
    DEV_BROADCAST_DEVICEINTERFACE_W f{};
    f.dbcc_size = sizeof f;
    f.dbcc_devicetype = DBT_DEVTYP_DEVICEINTERFACE;
    f.dbcc_classguid = interfaceClass;
    return f;
}

// A thread with two hidden windows, as the device listeners make them: a
// top-level one registered for the Koralin's interface class and a
// message-only one registered for another class. It pumps until its
// top-level window is closed.
class ListenerThread {
public:
    ListenerThread() {
        thread_ = std::thread([this] { Run(); });
        std::unique_lock<std::mutex> lk(mutex_);
        ready_.wait(lk, [this] { return started_; });
    }
    ~ListenerThread() {
        PostMessageW(koralinWindow, WM_CLOSE, 0, 0);
        thread_.join();
    }
    HWND koralinWindow = nullptr, otherWindow = nullptr;
    HDEVNOTIFY koralinNotification = nullptr;
    DWORD threadId = 0;

private:
    void Run() {
        WNDCLASSW c{};
        c.lpfnWndProc = ListenerProc;
        c.hInstance = GetModuleHandleW(nullptr);
        c.lpszClassName = L"ZRADeviceListener";
        RegisterClassW(&c);  // may exist from an earlier test: that is fine
        koralinWindow = CreateWindowExW(0, L"ZRADeviceListener", L"", 0, 0, 0, 0, 0, nullptr, nullptr, c.hInstance, nullptr);
        otherWindow =
            CreateWindowExW(0, L"ZRADeviceListener", L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, c.hInstance, nullptr);
        auto koralin = FilterFor(kKoralinInterface);
        auto other = FilterFor(kOtherInterface);
        koralinNotification = RegisterDeviceNotificationW(koralinWindow, &koralin, DEVICE_NOTIFY_WINDOW_HANDLE);
        otherNotification_ = RegisterDeviceNotificationW(otherWindow, &other, DEVICE_NOTIFY_WINDOW_HANDLE);
        threadId = GetCurrentThreadId();
        {
            std::lock_guard<std::mutex> g(mutex_);
            started_ = true;
            ready_.notify_all();
        }
        MSG m;
        while (GetMessageW(&m, nullptr, 0, 0) > 0) {
            TranslateMessage(&m);
            DispatchMessageW(&m);
        }
        UnregisterDeviceNotification(otherNotification_);
        if (koralinNotification) UnregisterDeviceNotification(koralinNotification);
        DestroyWindow(otherWindow);
    }

    std::thread thread_;
    std::mutex mutex_;
    std::condition_variable ready_;
    bool started_ = false;
    HDEVNOTIFY otherNotification_ = nullptr;
};

// What the windows heard so far that matches, waiting up to `seconds` for `count` of them.
std::vector<Heard> WaitHeard(const std::function<bool(const Heard&)>& match, size_t count, int seconds = 5) {
    std::unique_lock<std::mutex> lk(g_mutex);
    auto matching = [&] {
        std::vector<Heard> out;
        for (const auto& h : g_heard)
            if (match(h)) out.push_back(h);
        return out;
    };
    g_changed.wait_for(lk, std::chrono::seconds(seconds), [&] { return matching().size() >= count; });
    return matching();
}
}  // namespace

class ListenerWindow : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        machine_ = new MachineProcess();
        ASSERT_TRUE(machine_->Start()) << machine_->Log();
    }
    static void TearDownTestSuite() {
        EXPECT_EQ(machine_->Stop(), 0) << machine_->Log();
        delete machine_;
    }
    void SetUp() override {
        std::lock_guard<std::mutex> g(g_mutex);
        g_heard.clear();
    }
    static MachineProcess* machine_;
};
MachineProcess* ListenerWindow::machine_ = nullptr;

TEST_F(ListenerWindow, HearsRemoveCompleteAndArrivalForItsClassAndNothingForAnother) {
    ListenerThread listener;
    ASSERT_NE(listener.koralinWindow, nullptr);
    ASSERT_NE(listener.koralinNotification, nullptr);
    const auto paths = FindKoralins();
    ASSERT_EQ(paths.size(), 1u);

    ASSERT_EQ(win32::MachineControl(wire::CtlUnplug).status, 0u) << machine_->Log();
    ASSERT_EQ(win32::MachineControl(wire::CtlReplug).status, 0u) << machine_->Log();
    auto withRecord = [](const Heard& h) { return h.message == WM_DEVICECHANGE && h.hasRecord; };
    const auto heard = WaitHeard(withRecord, 2);
    ASSERT_EQ(heard.size(), 2u);
    EXPECT_EQ(heard[0].event, DBT_DEVICEREMOVECOMPLETE);
    EXPECT_EQ(heard[1].event, DBT_DEVICEARRIVAL);
    for (const auto& h : heard) {
        EXPECT_EQ(h.window, listener.koralinWindow);  // never the window registered for another class
        EXPECT_EQ(h.deviceType, DBT_DEVTYP_DEVICEINTERFACE);
        EXPECT_TRUE(h.interfaceClass == kKoralinInterface);
        EXPECT_EQ(h.name, paths[0]);
        EXPECT_EQ(h.recordSize, offsetof(DEV_BROADCAST_DEVICEINTERFACE_W, dbcc_name) + (h.name.size() + 1) * sizeof(WCHAR));
        EXPECT_EQ(h.thread, listener.threadId);  // run by the window's own thread
    }
    // The device came back and is found again where the arrival said.
    EXPECT_EQ(FindKoralins(), std::vector<std::wstring>{heard[1].name});

    // Without the registration the window hears no more of the interface,
    // only, as every top-level window does, that the device tree changed.
    ASSERT_TRUE(UnregisterDeviceNotification(listener.koralinNotification));
    EXPECT_FALSE(UnregisterDeviceNotification(listener.koralinNotification));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    listener.koralinNotification = nullptr;
    ASSERT_EQ(win32::MachineControl(wire::CtlUnplug).status, 0u);
    ASSERT_EQ(win32::MachineControl(wire::CtlReplug).status, 0u);
    auto treeChanged = [](const Heard& h) { return h.message == WM_DEVICECHANGE && h.event == DBT_DEVNODES_CHANGED; };
    const auto changes = WaitHeard(treeChanged, 4);  // two changes before, two now
    EXPECT_GE(changes.size(), 4u);
    for (const auto& h : changes) {
        EXPECT_EQ(h.window, listener.koralinWindow);  // message-only windows hear no broadcast
        EXPECT_FALSE(h.hasRecord);
    }
    // One thread's messages arrive in order: whatever record was sent (to
    // either window) came before the last tree change.
    EXPECT_EQ(WaitHeard(withRecord, 3, 0).size(), 2u);
}

TEST_F(ListenerWindow, SleepAndWakeReachTopLevelWindowsOnly) {
    ListenerThread listener;
    ASSERT_EQ(win32::MachineControl(wire::CtlSleep).status, 0u) << machine_->Log();
    ASSERT_EQ(win32::MachineControl(wire::CtlWake).status, 0u) << machine_->Log();
    auto power = [](const Heard& h) { return h.message == WM_POWERBROADCAST; };
    const auto heard = WaitHeard(power, 3);
    ASSERT_EQ(heard.size(), 3u);
    // A wake the user asked for: the automatic resume, then the one for the user.
    const WPARAM expected[] = {PBT_APMSUSPEND, PBT_APMRESUMEAUTOMATIC, PBT_APMRESUMESUSPEND};
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(heard[i].event, expected[i]);
        EXPECT_EQ(heard[i].window, listener.koralinWindow);
        EXPECT_EQ(heard[i].thread, listener.threadId);
    }
}

TEST(DeviceNotification, RegistrationIsRefusedAsWindowsRefusesIt) {
    WNDCLASSW c{};
    c.lpfnWndProc = DefWindowProcW;
    c.lpszClassName = L"RegistrationRefusals";
    ASSERT_NE(RegisterClassW(&c), 0);
    HWND w = CreateWindowExW(0, c.lpszClassName, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, nullptr, nullptr);
    ASSERT_NE(w, nullptr);
    auto good = FilterFor(kKoralinInterface);
    auto small = good;
    small.dbcc_size = sizeof(DEV_BROADCAST_HDR);
    auto handleKind = good;
    handleKind.dbcc_devicetype = DBT_DEVTYP_HANDLE;
    auto oem = good;
    oem.dbcc_devicetype = DBT_DEVTYP_OEM;
    struct Case {
        const char* what;
        HANDLE recipient;
        void* filter;
        DWORD flags;
        DWORD error;
    };
    const Case cases[] = {
        {"no window", reinterpret_cast<HANDLE>(0x1236), &good, DEVICE_NOTIFY_WINDOW_HANDLE, ERROR_INVALID_WINDOW_HANDLE},
        {"no filter", w, nullptr, DEVICE_NOTIFY_WINDOW_HANDLE, ERROR_INVALID_PARAMETER},
        {"record too small", w, &small, DEVICE_NOTIFY_WINDOW_HANDLE, ERROR_INVALID_DATA},
        {"not an interface record", w, &oem, DEVICE_NOTIFY_WINDOW_HANDLE, ERROR_INVALID_DATA},
        {"file handle notifications", w, &handleKind, DEVICE_NOTIFY_WINDOW_HANDLE, ERROR_NOT_SUPPORTED},
        {"service recipient", w, &good, DEVICE_NOTIFY_SERVICE_HANDLE, ERROR_NOT_SUPPORTED},
        {"every interface class", w, &good, DEVICE_NOTIFY_ALL_INTERFACE_CLASSES, ERROR_NOT_SUPPORTED},
        {"unknown flag", w, &good, 0x100, ERROR_INVALID_FLAGS},
    };
    for (const auto& k : cases) {
        SetLastError(0);
        EXPECT_EQ(RegisterDeviceNotificationW(k.recipient, k.filter, k.flags), nullptr) << k.what;
        EXPECT_EQ(GetLastError(), k.error) << k.what;
    }
    HDEVNOTIFY n = RegisterDeviceNotificationW(w, &good, DEVICE_NOTIFY_WINDOW_HANDLE);
    ASSERT_NE(n, nullptr);
    EXPECT_FALSE(CloseHandle(n));  // not a kernel handle
    EXPECT_TRUE(UnregisterDeviceNotification(n));
    EXPECT_TRUE(DestroyWindow(w));
    EXPECT_TRUE(UnregisterClassW(c.lpszClassName, nullptr));
}
