// DeviceAccess against the real machine: koralind runs as a process, this
// test is its client through the Win32 platform, as the panel and the ASIO
// driver are.
#include "ControlRequestFields.h"
#include "DeviceAccess.h"
#include "MachineHarness.h"
#include "win32/MachineConnection.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fcntl.h>
#include <functional>
#include <unistd.h>
#include <vector>

using namespace deviceaccess;

namespace {

bool WaitFor(const std::function<bool()>& condition, int milliseconds = 5000) {
    for (int waited = 0; waited < milliseconds; waited += 10) {
        if (condition()) return true;
        usleep(10000);
    }
    return condition();
}

// What a call prints on standard output.
std::string StdoutOf(const std::function<void()>& call) {
    std::fflush(stdout);
    char path[] = "/tmp/koralin-stdout-XXXXXX";
    const int capture = ::mkstemp(path);
    const int saved = ::dup(1);
    ::dup2(capture, 1);
    call();
    std::fflush(stdout);
    ::dup2(saved, 1);
    ::close(saved);
    std::string text(4096, '\0');
    const ssize_t n = ::pread(capture, text.data(), text.size(), 0);
    text.resize(n > 0 ? static_cast<size_t>(n) : 0);
    ::close(capture);
    ::unlink(path);
    return text;
}

// A command of the test's own on the current device, to look at what the library did.
uint32_t QueryActive(uint32_t client, int32_t direction) {
    ControlRequest b{};
    b.group = ConfigurationGroup;
    b.command = CfgQueryActive;
    QueryActiveFields::Client(b) = client;
    QueryActiveFields::Direction(b) = direction;
    DeviceTable* t = GetDeviceTable(false);
    DWORD bytes = 0;
    if (!t || !DeviceIoControl(t->handles[t->current], IOCTL_KRL_COMMAND, &b, sizeof b, &b, sizeof b, &bytes, nullptr))
        return ~0u;
    return QueryActiveFields::Answer(b);
}

struct Event {
    int32_t code;
    int32_t count;
    bool handlesAnswer;
};
std::vector<Event> events;

void RecordEvent(void* context, DeviceTable* table, int32_t code) {
    EXPECT_EQ(context, &events);
    Event e{code, table->count, table->count > 0};
    for (int32_t i = 0; i < table->count; ++i) e.handlesAnswer = e.handlesAnswer && IdentifyDevice(table->handles[i]);
    events.push_back(e);
}

class DeviceAccessOnMachine : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        machine_ = new koralintest::MachineProcess();
        ASSERT_TRUE(machine_->Start({"--input", "1=tone:1000:-6"})) << machine_->Log();
    }
    static void TearDownTestSuite() {
        win32::MachineConnection::Reset();
        EXPECT_EQ(machine_->Stop(), 0) << machine_->Log();
        EXPECT_NE(machine_->LastLogLine().find(" 0 pool block(s) outstanding, 0 verifier"), std::string::npos)
            << machine_->Log();
        delete machine_;
    }
    void SetUp() override { events.clear(); }
    void TearDown() override {
        SetDeviceEventHandler(nullptr, nullptr);
        if (DeviceTable* t = GetDeviceTable(false)) CloseDevices(t);
        FreeDeviceTable();
        EXPECT_TRUE(machine_->Running());
    }

    static DeviceTable* OpenTable() {
        DeviceTable* t = GetDeviceTable(true);
        EXPECT_EQ(OpenDevices(t, kKoralinInterface), 1);
        return t;
    }

    static koralintest::MachineProcess* machine_;
};
koralintest::MachineProcess* DeviceAccessOnMachine::machine_ = nullptr;

TEST_F(DeviceAccessOnMachine, OneDeviceIsFoundOpenedAndSelected) {
    EXPECT_EQ(GetDeviceTable(false), nullptr);
    DeviceTable* t = GetDeviceTable(true);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(GetDeviceTable(false), t);
    for (HANDLE h : t->handles) EXPECT_EQ(h, INVALID_HANDLE_VALUE);
    EXPECT_EQ(OpenDevices(t, kKoralinInterface), 1);
    EXPECT_EQ(t->count, 1);
    EXPECT_EQ(t->current, 0);
    EXPECT_TRUE(IdentifyDevice(t->handles[0]));
    EXPECT_EQ(t->handles[1], INVALID_HANDLE_VALUE);
    SelectDevice(t, 0);
    EXPECT_EQ(t->current, 0);
    SelectDevice(t, 3);  // past the table: the last device
    EXPECT_EQ(t->current, 0);

    // Another interface class finds nothing, and leaves the table empty.
    DeviceTable other{};
    for (HANDLE& h : other.handles) h = INVALID_HANDLE_VALUE;
    EXPECT_EQ(OpenDevices(&other, kWaveRtControlInterface), 0);

    CloseDevices(t);
    EXPECT_EQ(t->count, 0);
    EXPECT_EQ(t->current, 0);
    EXPECT_EQ(t->handles[0], INVALID_HANDLE_VALUE);
}

TEST_F(DeviceAccessOnMachine, WithoutATableEveryWrapperGivesItsNoDeviceValue) {
    ASSERT_EQ(GetDeviceTable(false), nullptr);
    MixerState image{};
    uint64_t address = 5, token = 6;
    EXPECT_EQ(GetBufferSize(), 0u);
    EXPECT_FALSE(SetBufferSize(256));
    EXPECT_FALSE(ReadMixer(&image));
    EXPECT_FALSE(MapPanelStatusBlock(1, &address, &token));
    EXPECT_EQ(QueryBusy(), 0u);
    EXPECT_FALSE(MapAsioStatusBlock(1));
    EXPECT_FALSE(StartChannels(true, 0, nullptr, 0, nullptr));
    EXPECT_EQ(asio::GetTransferCount(), 10u);
    EXPECT_EQ(asio::GetSampleRate(), 0u);
    EXPECT_EQ(panel::GetTransferCount(), 0u);
    EXPECT_EQ(panel::GetVolume(0, 0), 0);
    EXPECT_FALSE(panel::GetMute(1));
    EXPECT_EQ(panel::GetLoopbackMode(), -1);
    EXPECT_FALSE(panel::SetMute(0, true));
    EXPECT_FALSE(panel::SetTransferCount(3));
    EXPECT_EQ(GetDeviceTable(false), nullptr) << "no wrapper makes a table";
}

TEST_F(DeviceAccessOnMachine, ConfigurationWrappersReachTheDriver) {
    OpenTable();
    EXPECT_EQ(GetBufferSize(), 256u);
    EXPECT_TRUE(SetBufferSize(128));
    EXPECT_EQ(GetBufferSize(), 128u);
    EXPECT_FALSE(SetBufferSize(16)) << "the driver refuses fewer than 32 frames";
    EXPECT_EQ(GetBufferSize(), 128u);
    EXPECT_TRUE(SetBufferSize(256));
    EXPECT_EQ(QueryBusy(), 0u);

    uint64_t address = 0, token = 0;
    ASSERT_TRUE(MapPanelStatusBlock(1, &address, &token));
    ASSERT_NE(address, 0u);
    EXPECT_NE(token, 0u);
    const auto* status = reinterpret_cast<const StatusBlock*>(static_cast<uintptr_t>(address));
    EXPECT_EQ(status->sampleRate, 48000u);
    EXPECT_EQ(status->bufferFrames, 256u);
    EXPECT_TRUE(MapPanelStatusBlock(0, &address, &token));

    // The ASIO driver's own mapping: the rate comes from it while it is held.
    ASSERT_TRUE(MapAsioStatusBlock(1));
    ASSERT_NE(HeldAsioMapping().statusBlock, 0u);
    EXPECT_EQ(asio::GetSampleRate(), 48000u);
    EXPECT_TRUE(MapAsioStatusBlock(0));
    HeldAsioMapping() = {};
    EXPECT_EQ(asio::GetSampleRate(), 48000u) << "read from the mixer state";
}

TEST_F(DeviceAccessOnMachine, AsioTransferCountIsTwoToTenElseTen) {
    OpenTable();
    EXPECT_FALSE(asio::SetTransferCount(1));
    EXPECT_FALSE(asio::SetTransferCount(11));
    EXPECT_TRUE(asio::SetTransferCount(9));
    EXPECT_EQ(asio::GetTransferCount(), 9u);
    EXPECT_EQ(panel::GetTransferCount(), 9u);
    EXPECT_TRUE(panel::SetTransferCount(4));
    EXPECT_EQ(asio::GetTransferCount(), 4u);

    // A read that fails: the table is there but holds no device.
    CloseDevices(GetDeviceTable(false));
    EXPECT_EQ(asio::GetTransferCount(), 10u);
    EXPECT_EQ(panel::GetTransferCount(), 0u);
    EXPECT_EQ(panel::GetLoopbackMode(), -1);

    // KoralinDRV keeps its count in 2-9; what the library would make of others.
    struct Case {
        bool read;
        uint32_t field, expected;
    } cases[] = {{true, 1, 10}, {true, 11, 10}, {true, 0, 10}, {true, 2, 2}, {true, 10, 10}, {false, 5, 10}};
    for (const Case& c : cases) EXPECT_EQ(asio::UsableTransferCount(c.read, c.field), c.expected) << c.field;
}

TEST_F(DeviceAccessOnMachine, PanelMixerOperationsChangeTheDevicesState) {
    OpenTable();
    panel::SetVolume(0, 1, -1536.9);  // truncated
    EXPECT_EQ(panel::GetVolume(0, 1), -1536);
    EXPECT_EQ(panel::GetVolume(0, 0), 0);
    EXPECT_TRUE(panel::SetStereoVolume(1, -256));
    EXPECT_EQ(panel::GetVolume(1, 0), -256);
    EXPECT_EQ(panel::GetVolume(1, 1), -256);
    EXPECT_TRUE(panel::SetMute(1, true));
    EXPECT_TRUE(panel::GetMute(1));
    EXPECT_FALSE(panel::GetMute(0));
    EXPECT_TRUE(panel::SetLoopbackMode(1));
    EXPECT_EQ(panel::GetLoopbackMode(), 1);

    MixerState block{};
    block.mixVirtual34 = 1;
    block.routes[3][0] = {1, 0, 2, 0, 1, 0, 0};
    block.routes[2][1].incomingCount = 1;
    block.rate = 96000;  // not part of the routing: must not reach the device
    panel::WriteRouting(block);
    MixerState device{};
    ASSERT_TRUE(panel::FetchMixerImage(&device));
    EXPECT_EQ(device.rate, 48000u);
    EXPECT_EQ(device.mixVirtual34, 1u);
    EXPECT_EQ(device.routes[3][0].destIndex, 1u);
    EXPECT_EQ(device.routes[2][1].incomingCount, 1u);
    EXPECT_EQ(device.inVolume[0], -256) << "the rest of the state stays";
    EXPECT_EQ(device.loopbackOff, 1u);

    // Back to the state the other tests expect.
    panel::WriteRouting(MixerState{});
    panel::SetStereoVolume(0, 0);
    panel::SetStereoVolume(1, 0);
    panel::SetMute(1, false);
    panel::SetLoopbackMode(0);
}

TEST_F(DeviceAccessOnMachine, ChangeSampleRateAnnouncesOnlyWhatTheDeviceTook) {
    OpenTable();
    // KoralinWdmRt is not loaded, so neither notice finds its interface; only
    // the "changed" notice says so, which shows which notices were sent. The
    // empty list's path is opened as Windows opens "": ERROR_PATH_NOT_FOUND.
    bool changed = false;
    EXPECT_EQ(StdoutOf([&] { changed = panel::ChangeSampleRate(96000); }), "Failed to open device. Error 3\n");
    EXPECT_TRUE(changed);
    EXPECT_EQ(panel::GetSampleRate(), 96000u);
    EXPECT_TRUE(panel::ChangeSampleRate(48000));

    // A rate the device does not take: it keeps 48000, and no second notice.
    EXPECT_EQ(StdoutOf([&] { changed = panel::ChangeSampleRate(32000); }), "");
    EXPECT_FALSE(changed);
    EXPECT_EQ(panel::GetSampleRate(), 48000u);
    EXPECT_EQ(NotifyRateChanging(48000, 96000), 0u);
}

TEST_F(DeviceAccessOnMachine, StartChannelsNumbersChannelsInBlocksOfSixPerDevice) {
    OpenTable();
    const int32_t in[] = {1}, out[] = {0, 32 + 2};  // 34 & 31 = 2
    ASSERT_TRUE(StartChannels(true, 1, in, 2, out));
    EXPECT_EQ(QueryActive(kAsioClient, 1), 1u);
    EXPECT_EQ(QueryActive(kAsioClient, 0), 1u);
    ASSERT_TRUE(StartChannels(false, 1, in, 2, out));
    EXPECT_EQ(QueryActive(kAsioClient, -1), 0u);

    // Channel 7 belongs to a second device; with one device nothing is sent.
    const int32_t seventh[] = {7};
    ASSERT_TRUE(StartChannels(true, 1, seventh, 0, nullptr));
    EXPECT_EQ(QueryActive(kAsioClient, -1), 0u);
}

// A request of the test's own to one handle.
uint32_t QueryActiveOn(HANDLE device, uint32_t client, int32_t direction) {
    ControlRequest b{};
    b.group = ConfigurationGroup;
    b.command = CfgQueryActive;
    QueryActiveFields::Client(b) = client;
    QueryActiveFields::Direction(b) = direction;
    DWORD bytes = 0;
    if (!DeviceIoControl(device, IOCTL_KRL_COMMAND, &b, sizeof b, &b, sizeof b, &bytes, nullptr)) return ~0u;
    return QueryActiveFields::Answer(b);
}

TEST_F(DeviceAccessOnMachine, TwoDevicesAreSelectedFromTheEndAndTakeChannelsInBlocksOfSix) {
    constexpr int32_t kSecondKoralin = 2;
    ASSERT_EQ(win32::MachineControl(wire::CtlPlug, kSecondKoralin).status, 0u);
    DeviceTable* t = GetDeviceTable(true);
    ASSERT_TRUE(WaitFor([t] {
        CloseDevices(t);
        return OpenDevices(t, kKoralinInterface) == 2;
    }));
    EXPECT_EQ(t->current, 1);
    SelectDevice(t, 0);
    EXPECT_EQ(t->current, 1);
    SelectDevice(t, 1);
    EXPECT_EQ(t->current, 0);
    SelectDevice(t, 2);
    EXPECT_EQ(t->current, 1);

    // Input channel 7 is the second input of the second block of six, which
    // is device 1 of a loop: handles[0]. Only it is asked, with mask 0x02.
    const int32_t seventh[] = {7};
    ASSERT_TRUE(StartChannels(true, 1, seventh, 0, nullptr));
    EXPECT_EQ(QueryActiveOn(t->handles[0], kAsioClient, 1), 1u);
    EXPECT_EQ(QueryActiveOn(t->handles[0], kAsioClient, 0), 0u);
    EXPECT_EQ(QueryActiveOn(t->handles[1], kAsioClient, -1), 0u) << "nothing sent to handles[1]";
    EXPECT_EQ(t->current, 0) << "the request went through SelectDevice(1)";
    ASSERT_TRUE(StartChannels(false, 1, seventh, 0, nullptr));
    EXPECT_EQ(QueryActiveOn(t->handles[0], kAsioClient, -1), 0u);

    CloseDevices(t);
    FreeDeviceTable();
    const auto unplug = win32::MachineControl(wire::CtlUnplug, kSecondKoralin);
    EXPECT_EQ(unplug.status, 0u) << std::string(unplug.text.begin(), unplug.text.end());
}

TEST_F(DeviceAccessOnMachine, DeviceEventsOpenCloseAndFreeTheTable) {
    SetDeviceEventHandler(RecordEvent, &events);
    // Start-up with the device present is reported as an attach.
    HandleDeviceEvent(ZRA_CallbackEvent_Init);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].code, ZRA_CallbackEvent_DeviceAttached);
    EXPECT_EQ(events[0].count, 1);
    DeviceTable* t = GetDeviceTable(false);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->current, 0);
    HandleDeviceEvent(ZRA_CallbackEventkIOMessageSystemHasPoweredOn);
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[1].code, ZRA_CallbackEventkIOMessageSystemHasPoweredOn);

    // Removal: the handler sees the handles still open, then they are closed
    // and the table stays, empty.
    HandleDeviceEvent(ZRA_CallbackEvent_DeviceDetached);
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[2].code, ZRA_CallbackEvent_DeviceDetached);
    EXPECT_EQ(events[2].count, 1);
    EXPECT_TRUE(events[2].handlesAnswer);
    ASSERT_EQ(GetDeviceTable(false), t);
    EXPECT_EQ(t->count, 0);
    EXPECT_EQ(t->handles[0], INVALID_HANDLE_VALUE);

    // With nothing open the machine lets the device go; a start-up now finds
    // nothing, reports code 4 and leaves no table.
    CloseDevices(t);
    const auto unplug = win32::MachineControl(wire::CtlUnplug);
    ASSERT_TRUE(unplug.reached);
    ASSERT_EQ(unplug.status, 0u) << std::string(unplug.text.begin(), unplug.text.end());
    FreeDeviceTable();
    HandleDeviceEvent(ZRA_CallbackEvent_Init);
    ASSERT_EQ(events.size(), 4u);
    EXPECT_EQ(events[3].code, ZRA_CallbackEvent_Init);
    EXPECT_EQ(events[3].count, 0);
    EXPECT_EQ(GetDeviceTable(false), nullptr);

    // Plugged again: the next event rediscovers it.
    const auto plug = win32::MachineControl(wire::CtlPlug);
    ASSERT_TRUE(plug.reached);
    ASSERT_EQ(plug.status, 0u);
    ASSERT_TRUE(WaitFor([] {
        HandleDeviceEvent(ZRA_CallbackEvent_DeviceAttached);
        return GetDeviceTable(false) != nullptr;
    }));
    EXPECT_EQ(events.back().code, ZRA_CallbackEvent_DeviceAttached);
    EXPECT_EQ(events.back().count, 1);
}

TEST_F(DeviceAccessOnMachine, PanelTeardownGivesBackTheMappingAndFreesTheTable) {
    HandleDeviceEvent(ZRA_CallbackEvent_Init);  // no handler: the table is still made and filled
    DeviceTable* t = GetDeviceTable(false);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->count, 1);
    uint64_t address = 0, token = 0;
    ASSERT_TRUE(MapPanelStatusBlock(1, &address, &token));
    PanelTeardown();
    EXPECT_EQ(GetDeviceTable(false), nullptr);
    // Nothing left holding the device: the machine can unplug it, and plug it back.
    const auto unplug = win32::MachineControl(wire::CtlUnplug);
    EXPECT_EQ(unplug.status, 0u) << std::string(unplug.text.begin(), unplug.text.end());
    EXPECT_EQ(win32::MachineControl(wire::CtlPlug).status, 0u);
}

}  // namespace
