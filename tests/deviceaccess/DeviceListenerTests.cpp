// The panel's device listener against the real machine: a thread of this
// test runs the listener window and pumps its messages as the panel's message
// thread does, while the machine unplugs, plugs, sleeps and wakes.
#include "DeviceAccess.h"
#include "MachineHarness.h"
#include "dbt.h"
#include "win32/MachineConnection.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdio>
#include <functional>
#include <future>
#include <mutex>
#include <thread>
#include <unistd.h>

using namespace deviceaccess;

namespace {

// {6C0A2D8E-3F41-4B7A-9E55-0D1C2B3A4F5E}: a class no device here has.
constexpr GUID kOtherInterface = {0x6C0A2D8E, 0x3F41, 0x4B7A, {0x9E, 0x55, 0x0D, 0x1C, 0x2B, 0x3A, 0x4F, 0x5E}};

struct Event {
    int32_t code;
    int32_t count;         // devices in the table as the handler saw it
    bool handlesAnswer;    // every handle still reached its device then
};

std::mutex mutex;
std::condition_variable changed;
std::vector<Event> events;

void Record(void*, DeviceTable* table, int32_t code) {
    Event e{code, table->count, true};
    for (int32_t i = 0; i < table->count; ++i) e.handlesAnswer = e.handlesAnswer && IdentifyDevice(table->handles[i]);
    std::lock_guard<std::mutex> g(mutex);
    events.push_back(e);
    changed.notify_all();
}

std::vector<Event> WaitEvents(size_t count, int seconds = 10) {
    std::unique_lock<std::mutex> lk(mutex);
    changed.wait_for(lk, std::chrono::seconds(seconds), [&] { return events.size() >= count; });
    return events;
}

// The panel's message thread: starts the listener, pumps, and runs work
// handed to it (the listener's window belongs to this thread); tears the
// panel down at the end.
class PanelThread {
public:
    PanelThread() {
        thread_ = std::thread([this] {
            StartDeviceListener(Record, nullptr);
            threadId_.set_value(GetCurrentThreadId());
            MSG m;
            while (GetMessageW(&m, nullptr, 0, 0) > 0) {
                if (m.message == kRunWork && !m.hwnd) {
                    (*reinterpret_cast<std::function<void()>*>(m.lParam))();
                    continue;
                }
                TranslateMessage(&m);
                DispatchMessageW(&m);
            }
            PanelTeardown();
        });
        id_ = threadId_.get_future().get();
    }
    ~PanelThread() {
        PostThreadMessageW(id_, WM_QUIT, 0, 0);
        thread_.join();
    }
    // Runs `work` on the panel's thread and waits for it.
    void Run(std::function<void()> work) {
        std::promise<void> done;
        std::function<void()> call = [&] {
            work();
            done.set_value();
        };
        PostThreadMessageW(id_, kRunWork, 0, reinterpret_cast<LPARAM>(&call));
        done.get_future().get();
    }

private:
    static constexpr UINT kRunWork = WM_APP + 1;
    std::thread thread_;
    std::promise<DWORD> threadId_;
    DWORD id_ = 0;
};

// A device-change broadcast record for a class.
struct Broadcast {
    explicit Broadcast(const GUID& interfaceClass) {
        record.dbcc_size = sizeof record;
        record.dbcc_devicetype = DBT_DEVTYP_DEVICEINTERFACE;
        record.dbcc_classguid = interfaceClass;
    }
    LPARAM Param() { return reinterpret_cast<LPARAM>(&record); }
    DEV_BROADCAST_DEVICEINTERFACE_W record{};
};

// One machine for the suite (a process keeps its connection to the machine it
// first reached); each test leaves the Koralin plugged in.
class DeviceListenerOnMachine : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        machine_ = new koralintest::MachineProcess();
        ASSERT_TRUE(machine_->Start()) << machine_->Log();
    }
    static void TearDownTestSuite() {
        win32::MachineConnection::Reset();
        EXPECT_EQ(machine_->Stop(), 0) << machine_->Log();
        EXPECT_NE(machine_->LastLogLine().find(" 0 pool block(s) outstanding, 0 verifier"), std::string::npos)
            << machine_->Log();
        delete machine_;
    }
    void SetUp() override {
        std::lock_guard<std::mutex> g(mutex);
        events.clear();
    }
    static koralintest::MachineProcess* machine_;
};
koralintest::MachineProcess* DeviceListenerOnMachine::machine_ = nullptr;

TEST_F(DeviceListenerOnMachine, ListenerFollowsRemovalArrivalAndResume) {
    PanelThread panel;
    auto seen = WaitEvents(1);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].code, ZRA_CallbackEvent_DeviceAttached) << "start-up with a device is an attach";
    EXPECT_EQ(seen[0].count, 1);

    // The cable pulled while the panel holds the device open: the handler
    // still reaches it through its handles, then they are closed (which lets
    // the machine finish the removal).
    ASSERT_EQ(win32::MachineControl(wire::CtlSurpriseRemove).status, 0u);
    seen = WaitEvents(2);
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[1].code, ZRA_CallbackEvent_DeviceDetached);
    EXPECT_EQ(seen[1].count, 1);
    panel.Run([] {
        DeviceTable* t = GetDeviceTable(false);
        ASSERT_NE(t, nullptr);
        EXPECT_EQ(t->count, 0);
        EXPECT_EQ(t->handles[0], INVALID_HANDLE_VALUE);
    });

    ASSERT_EQ(win32::MachineControl(wire::CtlPlug).status, 0u);
    seen = WaitEvents(3);
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[2].code, ZRA_CallbackEvent_DeviceAttached);
    EXPECT_EQ(seen[2].count, 1);

    ASSERT_EQ(win32::MachineControl(wire::CtlSleep).status, 0u);
    ASSERT_EQ(win32::MachineControl(wire::CtlWake).status, 0u);
    seen = WaitEvents(4);
    ASSERT_EQ(seen.size(), 4u);
    EXPECT_EQ(seen[3].code, ZRA_CallbackEventkIOMessageSystemHasPoweredOn) << "the suspend itself raises nothing";
}

TEST_F(DeviceListenerOnMachine, BroadcastsForOtherClassesOrWithoutARecordRaiseNothing) {
    PanelThread panel;
    ASSERT_EQ(WaitEvents(1).size(), 1u);
    const HWND window = DeviceListenerWindow();
    ASSERT_NE(window, nullptr);

    Broadcast other(kOtherInterface), ours(kKoralinInterface);
    EXPECT_EQ(SendMessageW(window, WM_DEVICECHANGE, DBT_DEVICEARRIVAL, other.Param()), 0);
    EXPECT_EQ(SendMessageW(window, WM_DEVICECHANGE, DBT_DEVICEREMOVECOMPLETE, other.Param()), 0);
    EXPECT_EQ(SendMessageW(window, WM_DEVICECHANGE, DBT_DEVICEARRIVAL, 0), 0);
    DEV_BROADCAST_HDR volume{sizeof(DEV_BROADCAST_HDR), DBT_DEVTYP_VOLUME, 0};
    EXPECT_EQ(SendMessageW(window, WM_DEVICECHANGE, DBT_DEVICEARRIVAL, reinterpret_cast<LPARAM>(&volume)), 0);
    // Events of our class that the panel does not act on only leave a line.
    std::fflush(stdout);
    char path[] = "/tmp/koralin-listener-XXXXXX";
    const int capture = ::mkstemp(path);
    const int saved = ::dup(1);
    ::dup2(capture, 1);
    SendMessageW(window, WM_DEVICECHANGE, DBT_CONFIGCHANGED, ours.Param());
    SendMessageW(window, WM_DEVICECHANGE, DBT_DEVICEREMOVEPENDING, ours.Param());
    std::fflush(stdout);
    ::dup2(saved, 1);
    ::close(saved);
    char text[128] = {};
    EXPECT_GT(::pread(capture, text, sizeof text - 1, 0), 0);
    ::close(capture);
    ::unlink(path);
    EXPECT_STREQ(text, "DBT_CONFIGCHANGED\nDBT_DEVICEREMOVEPENDING\n");

    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(WaitEvents(1, 0).size(), 1u) << "no event beyond the start-up";
}

TEST_F(DeviceListenerOnMachine, StartWithoutADeviceReportsInitAndLeavesNoTable) {
    ASSERT_EQ(win32::MachineControl(wire::CtlUnplug).status, 0u);
    {
        PanelThread panel;
        const auto seen = WaitEvents(1);
        ASSERT_EQ(seen.size(), 1u);
        EXPECT_EQ(seen[0].code, ZRA_CallbackEvent_Init);
        EXPECT_EQ(seen[0].count, 0);
        panel.Run([] { EXPECT_EQ(GetDeviceTable(false), nullptr); });

        // Plugged in later: the arrival makes a table and reports the device.
        ASSERT_EQ(win32::MachineControl(wire::CtlPlug).status, 0u);
        const auto later = WaitEvents(2);
        ASSERT_EQ(later.size(), 2u);
        EXPECT_EQ(later[1].code, ZRA_CallbackEvent_DeviceAttached);
        EXPECT_EQ(later[1].count, 1);
    }
    // The panel's teardown closed everything: the machine may unplug.
    EXPECT_EQ(GetDeviceTable(false), nullptr);
    EXPECT_EQ(win32::MachineControl(wire::CtlUnplug).status, 0u);
    EXPECT_EQ(win32::MachineControl(wire::CtlPlug).status, 0u);
}

// The panel started before koralind: the machine coming up is the Koralin
// arriving, the machine stopping is it leaving, and a machine started again
// brings it back, each heard through the listener as Windows would tell it.
TEST(DeviceListenerBeforeMachine, AttachesWhenTheMachineComesAndDetachesWhenItGoes) {
    {
        std::lock_guard<std::mutex> g(mutex);
        events.clear();
    }
    koralintest::MachineProcess machine;
    ::setenv("KORALIN_RUNTIME_DIR", machine.RuntimeDir().c_str(), 1);
    PanelThread panel;
    auto seen = WaitEvents(1);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].code, ZRA_CallbackEvent_Init);
    EXPECT_EQ(seen[0].count, 0);
    EXPECT_EQ(win32::MachineConnection::Current(), nullptr);

    for (int round = 1; round <= 2; ++round) {
        SCOPED_TRACE(round == 1 ? "first start" : "second start");
        ASSERT_TRUE(machine.Start()) << machine.Log();
        seen = WaitEvents(2 * round);
        ASSERT_EQ(seen.size(), 2u * round);
        EXPECT_EQ(seen.back().code, ZRA_CallbackEvent_DeviceAttached);
        EXPECT_EQ(seen.back().count, 1);
        EXPECT_TRUE(seen.back().handlesAnswer) << "the handler reaches the device it was told of";
        panel.Run([] {
            DeviceTable* t = GetDeviceTable(false);
            ASSERT_NE(t, nullptr);
            EXPECT_EQ(t->count, 1);
        });

        EXPECT_EQ(machine.Stop(), 0) << machine.Log();
        seen = WaitEvents(2 * round + 1);
        ASSERT_EQ(seen.size(), 2u * round + 1);
        EXPECT_EQ(seen.back().code, ZRA_CallbackEvent_DeviceDetached);
        panel.Run([] {
            DeviceTable* t = GetDeviceTable(false);
            EXPECT_TRUE(t == nullptr || t->count == 0) << "the dead machine's handles are closed";
        });
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_EQ(WaitEvents(6, 0).size(), 5u) << "each coming and going heard once";
}

}  // namespace
