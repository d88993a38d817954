// The main component against the real machine: koralind runs as a process with a 1 kHz
// tone on input 1, the component finds the Koralin through DeviceAccess as the panel
// does, and what it sends is read back from the device.
#include "DeviceAccess.h"
#include "MachineHarness.h"
#include "PanelTestSupport.h"
#include "PresetFile.h"
#include "app/MainComponent.h"
#include "app/PanelSettings.h"
#include "namedpipeapi.h"
#include "win32/MachineConnection.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <thread>

using namespace koralin::panel;
using koralin::panel::test::pump;
namespace dap = deviceaccess::panel;

namespace {

// The device's mixer state, read through the panel's own device table.
MixerState Device()
{
    // Value-initialised, so a failed fetch still returns all zeros; the failure is recorded only
    // as a non-fatal expectation.
    MixerState s{};
    EXPECT_TRUE(dap::FetchMixerImage(&s));
    return s;
}

// Pumps the message loop until `done` holds (at most `ms`).
template <typename F>
bool pumpUntil(F done, int ms = 3000)
{
    // Polls in 20 ms slices, so the wait can overrun `ms` by one slice; the last done() call lets
    // a condition that became true during the final pump still count.
    for (int waited = 0; waited < ms && !done(); waited += 20)
        pump(20);
    return done();
}

// The ticked item texts of a menu and its submenus.
juce::StringArray ticked(const juce::PopupMenu& menu)
{
    juce::StringArray texts;
    // The second argument makes the iterator walk submenus as well, so ticks from the nested rate,
    // count and buffer menus come out as one flat list in menu order.
    for (juce::PopupMenu::MenuItemIterator it(menu, true); it.next();)
        if (it.getItem().isTicked)
            texts.add(it.getItem().text);
    return texts;
}

std::string tempPath(const char* name)
{
    // A path in the system temp folder; each test that uses one removes the file itself at its
    // end.
    return juce::File::getSpecialLocation(juce::File::tempDirectory).getChildFile(name).getFullPathName().toStdString();
}

// One machine process serves the whole suite, started once with a -6 tone at 1 kHz on input 1.
// Each test gets a fresh MainComponent and must leave the device at its starting state for the
// next test.
class PanelOnMachine : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        machine_ = new koralintest::MachineProcess();
        ASSERT_TRUE(machine_->Start({"--input", "1=tone:1000:-6"})) << machine_->Log();
    }
    static void TearDownTestSuite()
    {
        // The shared connection is reset before the process stops. Stop must return 0, and the
        // last log line must report no pool blocks outstanding, so a leak from any test in the
        // suite shows up here.
        win32::MachineConnection::Reset();
        EXPECT_EQ(machine_->Stop(), 0) << machine_->Log();
        EXPECT_NE(machine_->LastLogLine().find(" 0 pool block(s) outstanding, 0 verifier"), std::string::npos)
            << machine_->Log();
        delete machine_;
    }
    void SetUp() override
    {
        main_ = std::make_unique<MainComponent>();
        // The component finds the device asynchronously, so the message loop is pumped for up to 3
        // s before each test starts.
        ASSERT_TRUE(pumpUntil([&] { return main_->showsDevice(); })) << "the Koralin was not found";
    }
    void TearDown() override
    {
        // Each test leaves the device as it found it.
        if (!main_->showsDevice()) {
            win32::MachineControl(wire::CtlPlug);
            win32::MachineControl(wire::CtlReplug);
            pumpUntil([&] { return main_->showsDevice(); });
        }
        // Factory defaults turn loopback off (loopbackOff 1), so loopbackOff is written back to 0
        // afterwards; the later tests expect the machine's start state with loopback on.
        main_->factoryDefaults();
        MixerState s{};
        if (deviceaccess::ReadMixer(&s)) {
            s.loopbackOff = 0;
            deviceaccess::WriteMixer(s);
        }
        main_.reset();
    }

    // Created in SetUpTestSuite and deleted in TearDownTestSuite.
    static koralintest::MachineProcess* machine_;
    std::unique_ptr<MainComponent> main_;
};
koralintest::MachineProcess* PanelOnMachine::machine_ = nullptr;

TEST(DbRule, WholeAndHalfDecibels)
{
    // Volumes count in 1/256 dB: -128 is -0.5 dB, -2688 / 256 = -10.5 and -15360 / 256 = -60;
    // whole values are shown without a ".0".
    const std::pair<int, const char*> cases[] = {{0, "0 dB"},        {-128, "-0.5 dB"},     {-256, "-1 dB"},
                                                 {-15360, "-60 dB"}, {-15232, "-59.5 dB"}, {-2688, "-10.5 dB"}};
    for (const auto& [volume, text] : cases)
        EXPECT_EQ(dBText(volume), text) << volume;
}

TEST_F(PanelOnMachine, AttachMapsTheStatusBlockAndTheMetersMoveWithTheInputTone)
{
    // The driver measures while it streams: a client in a process of its own streams,
    // with the inputs on the device's inputs (loopback off).
    dap::SetLoopbackMode(1);
    // The client streams for 5 s on its own thread and writes its output into `out`; the meter
    // checks happen while it runs, and join waits for it.
    std::string out;
    std::thread client([&] { koralintest::RunProgram({KORALIN_STREAM_PATH, "--seconds", "5"}, &out); });
    ASSERT_NE(main_->statusView(), nullptr);
    EXPECT_EQ(main_->statusView()->metersOn, 1u);
    EXPECT_TRUE(main_->fader(layout::outL).isVisible());
    // The meter rises only while the client streams, so it is pumped for up to 4.5 s; a -6 dBFS
    // tone should settle near 110, so any level over 90 passes.
    EXPECT_TRUE(pumpUntil([&] { return main_->meter(layout::inL).level() > 90; }, 4500))
        << "-6 dBFS on input 1 reads about 110; level " << main_->meter(layout::inL).level() << ", byte "
        << int(main_->statusView()->inMeters[0]);
    // The machine's arguments put no tone on input 2.
    EXPECT_EQ(main_->meter(layout::inR).level(), 0) << "input 2 is silent";
    client.join();
    // Whether every period was on time depends on the machine's load, not on the panel.
    EXPECT_NE(out.find("samples through the client:"), std::string::npos) << out;
}

TEST_F(PanelOnMachine, PullingTheCableHidesTheControlsAndPluggingBringsThemBack)
{
    // A safe removal is refused while the panel holds the device open, as on Windows.
    EXPECT_NE(win32::MachineControl(wire::CtlUnplug).status, 0u);
    // A surprise removal succeeds even while the panel holds the device; the controls are hidden
    // on the message thread, hence the pump until showsDevice is false.
    ASSERT_EQ(win32::MachineControl(wire::CtlSurpriseRemove).status, 0u);
    ASSERT_TRUE(pumpUntil([&] { return !main_->showsDevice(); }));
    EXPECT_EQ(main_->statusView(), nullptr);
    // The fader's parent is checked, so the whole fader group must be hidden.
    EXPECT_FALSE(main_->fader(layout::inL).getParentComponent()->isVisible());
    EXPECT_FALSE(main_->dBLabel(layout::inL).isVisible());
    EXPECT_EQ(main_->meter(layout::inL).level(), 0);
    EXPECT_FALSE(main_->routingWindow().isVisible());
    // The menus still work; the buffer size and transfer count read 0, which no item
    // matches (the rate is the one last read).
    for (const auto& text : ticked(main_->getMenuForIndex(1, "Config")))
        EXPECT_TRUE(text.endsWith("Hz")) << text;

    // Plugging back must bring a fresh status view with the meters on again.
    ASSERT_EQ(win32::MachineControl(wire::CtlPlug).status, 0u);
    ASSERT_TRUE(pumpUntil([&] { return main_->showsDevice(); }));
    EXPECT_NE(main_->statusView(), nullptr);
    EXPECT_EQ(main_->statusView()->metersOn, 1u);
}

TEST_F(PanelOnMachine, FadersSendTheirVolumeAndShowItInDecibels)
{
    struct Case {
        layout::Channel fader;
        int value;
        const char* text;
    };
    for (const Case& c : {Case{layout::inL, -15360, "-60 dB"}, Case{layout::inL, -15232, "-59.5 dB"},
                          Case{layout::inR, 0, "0 dB"}, Case{layout::outL, -128, "-0.5 dB"},
                          Case{layout::outR, -2560, "-10 dB"}}) {
        // Synchronous notification makes the device write and the label update happen before the
        // device is read back.
        main_->fader(c.fader).setValue(c.value, juce::sendNotificationSync);
        MixerState s = Device();
        // Faders up to inR are direction 1 and the rest direction 0; the fader's value mod 2 is
        // taken as the channel.
        const uint32_t direction = c.fader <= layout::inR ? 1 : 0;
        EXPECT_EQ(s.Volume(direction, c.fader % 2), c.value) << c.text;
        EXPECT_EQ(main_->dBLabel(c.fader).getText(), c.text);
    }
}

TEST_F(PanelOnMachine, AMuteClickMutesBothChannelsAndHoldsOffRefreshesForFiftyMilliseconds)
{
    // One mute button sets both output channels; the input mutes must stay 0.
    main_->muteOut().setToggleState(true, juce::sendNotificationSync);
    MixerState s = Device();
    EXPECT_EQ(s.outMute[0], 1);
    EXPECT_EQ(s.outMute[1], 1);
    EXPECT_EQ(s.inMute[0] + s.inMute[1], 0);

    // Another client unmutes and changes a volume; a refresh during the hold-off keeps
    // what the user just did.
    dap::SetMute(0, false);
    dap::SetVolume(0, 0, -1280);
    // The hold-off begins with the click, so the other client's unmute and -1280 volume arrive
    // while it lasts.
    ASSERT_TRUE(main_->holdingOff());
    // The refresh timer is called directly during the hold-off; the user's mute and 0 volume must
    // survive it.
    main_->timerCallback(timerIds::refresh);
    EXPECT_TRUE(main_->muteOut().getToggleState());
    EXPECT_EQ(main_->fader(layout::outL).getValue(), 0.0);

    // The hold-off lasts 50 ms, so 200 ms is ample; afterwards a configuration-changed event shows
    // the other client's unmute and its -1280 volume (-1280 / 256 = -5 dB).
    ASSERT_TRUE(pumpUntil([&] { return !main_->holdingOff(); }, 200));
    main_->deviceEvent(deviceaccess::ZRA_CallbackEvent_ConfigurationChanged);
    ASSERT_TRUE(pumpUntil([&] { return !main_->muteOut().getToggleState(); }, 500));
    EXPECT_EQ(main_->fader(layout::outL).getValue(), -1280.0);
    EXPECT_EQ(main_->dBLabel(layout::outL).getText(), "-5 dB");
}

TEST_F(PanelOnMachine, MenuTicksFollowTheDevice)
{
    // The start state is 48000 Hz, transfer count 4 and a 256-sample buffer; the item texts are
    // padded, so "1024 samples" has one space where "256  samples" has two.
    EXPECT_EQ(ticked(main_->getMenuForIndex(1, "Config")), juce::StringArray({"48000  Hz", "4", "256  samples"}));
    dap::ChangeSampleRate(96000);
    dap::SetTransferCount(6);
    deviceaccess::SetBufferSize(1024);
    EXPECT_EQ(ticked(main_->getMenuForIndex(1, "Config")), juce::StringArray({"96000  Hz", "6", "1024 samples"}));

    // The machine starts with loopback on and no routes.
    EXPECT_EQ(ticked(main_->getMenuForIndex(2, "PATCHLANE")), juce::StringArray({"Loopback"}));
    // A look built on the component reads its status through it; loopback on makes the title grey.
    EXPECT_TRUE(PopupMenuLookandFeel(main_.get()).patchlaneInUse()) << "PATCHLANE title on grey";
    dap::SetLoopbackMode(1);
    EXPECT_TRUE(ticked(main_->getMenuForIndex(2, "PATCHLANE")).isEmpty());
    MixerState routed{};
    // The third field is the destination type and the fifth its index, so this route targets
    // routes[2][0], whose incoming count is set to 1 to match.
    routed.routes[3][0] = {1, 0, 2, 0, 0, 0, 0};
    routed.routes[2][0].incomingCount = 1;
    dap::WriteRouting(routed);
    // Routing is read back asynchronously, so the loop is pumped until routingActive turns
    // nonzero.
    EXPECT_TRUE(pumpUntil([&] { return main_->routingActive() != 0; }));
    EXPECT_EQ(ticked(main_->getMenuForIndex(2, "PATCHLANE")), juce::StringArray({"Routing"}));
}

TEST_F(PanelOnMachine, RateAndLatencyChoicesReachTheDeviceAndARunningAsioDriversPipe)
{
    // The test plays the driver's side: it owns the pipe as its only instance, and a thread
    // accepts two connections with one message each.
    HANDLE server = CreateNamedPipeW(dap::kPanelPipeName, PIPE_ACCESS_DUPLEX,
                                     PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT, 1, 20, 20, 120000, nullptr);
    ASSERT_NE(server, INVALID_HANDLE_VALUE);
    std::vector<std::string> messages;
    std::atomic<int> taken{0};
    std::thread driver([&] {
        for (int i = 0; i < 2; ++i) {
            // ERROR_PIPE_CONNECTED means the panel connected before this call, which counts as
            // connected.
            if (!ConnectNamedPipe(server, nullptr) && GetLastError() != ERROR_PIPE_CONNECTED)
                return;
            char text[32] = {};
            DWORD read = 0;
            ReadFile(server, text, sizeof text, &read, nullptr);
            messages.emplace_back(text, read);
            DisconnectNamedPipe(server);
            ++taken;
        }
    });
    main_->menuItemSelected(menuIds::sampleRateFirst + 3, 1);  // "96000  Hz"
    // Up to 5 s for each message before the next menu choice, which keeps the two messages in
    // order.
    for (int i = 0; i < 500 && taken < 1; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    main_->menuItemSelected(menuIds::latencyFirst + 1, 1);  // "64   samples"
    for (int i = 0; i < 500 && taken < 2; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // One END for each connection that may still be pending, so join cannot hang; the message
    // checks below still fail in that case.
    if (taken < 2) {
        dap::SendPipeMessage("END");  // never leave the reader waiting
        dap::SendPipeMessage("END");
    }
    driver.join();
    CloseHandle(server);
    EXPECT_EQ(Device().rate, 96000u);
    EXPECT_EQ(deviceaccess::GetBufferSize(), 64u);
    ASSERT_EQ(messages.size(), 2u);
    // Each message fills 20 bytes: "sr96000" is 7 characters plus 13 zeros, and "lc64" is 4 plus
    // 16.
    EXPECT_EQ(messages[0], std::string("sr96000") + std::string(13, '\0'));
    EXPECT_EQ(messages[1], std::string("lc64") + std::string(16, '\0'));
}

TEST_F(PanelOnMachine, FactoryDefaultsPutEverySettingBack)
{
    // Offsets pick non-default items from each Config submenu; with a mute, a fader and one route,
    // every setting differs from its default before the reset.
    main_->menuItemSelected(menuIds::sampleRateFirst + 5, 1);
    main_->menuItemSelected(menuIds::usbBufferFirst + 5, 1);
    main_->menuItemSelected(menuIds::latencyFirst + 6, 1);
    main_->muteIn().setToggleState(true, juce::sendNotificationSync);
    main_->fader(layout::outR).setValue(-5120, juce::sendNotificationSync);
    MixerState routed{};
    routed.routes[0][0] = {1, 0, 2, 0, 1, 0, 0};
    routed.routes[2][1].incomingCount = 1;
    dap::WriteRouting(routed);

    main_->menuItemSelected(menuIds::factoryDefaults, 1);
    const MixerState s = Device();
    EXPECT_EQ(s.rate, 48000u);
    EXPECT_EQ(s.transferCount, 4u);
    EXPECT_EQ(deviceaccess::GetBufferSize(), 256u);
    // Factory defaults turn loopback off, which TearDown writes back to on.
    EXPECT_EQ(s.loopbackOff, 1u);
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(s.inMute[i] + s.outMute[i], 0);
        EXPECT_EQ(s.inVolume[i], 0);
        EXPECT_EQ(s.outVolume[i], 0);
    }
    const MixerState zero{};
    // The whole routes block is compared with a zero image, so any route or incoming count left
    // behind fails.
    EXPECT_EQ(std::memcmp(&s.routes, &zero.routes, sizeof zero.routes), 0);
    EXPECT_FALSE(main_->muteIn().getToggleState());
    EXPECT_EQ(main_->fader(layout::outR).getValue(), 0.0);
    EXPECT_TRUE(main_->loopbackSelector().offButton().getToggleState());
}

TEST_F(PanelOnMachine, TheLoopbackSelectorShowsAndSetsTheDeviceMode)
{
    // The machine starts with loopback on (mode 0): opening selects the on button, which
    // announces the choice and writes mode 0 again.
    main_->openLoopbackWindow();
    EXPECT_TRUE(main_->loopbackSelector().onButton().getToggleState());
    EXPECT_FALSE(main_->loopbackSelector().offButton().getToggleState());
    // The click writes mode 1 to the device and stores the selector's setting under the loopback
    // key.
    main_->loopbackSelector().offButton().triggerClick();
    // Device() fetches the device afresh on each poll while the pump lets the write go through.
    ASSERT_TRUE(pumpUntil([] { return Device().loopbackOff == 1; }, 500));
    EXPECT_EQ(main_->settings().getUserSettings()->getIntValue(settingsKeys::loopback, -1), main_->loopbackSetting());
    // Clicking the selected button still sends the mode.
    dap::SetLoopbackMode(0);
    main_->loopbackSelector().offButton().triggerClick();
    EXPECT_TRUE(pumpUntil([] { return Device().loopbackOff == 1; }, 500));

    // No device answers: nothing selected, no curves.
    main_->loopbackSelector().showMode(-1);
    // Mode -1 stands for a device that did not answer: neither button is selected, and shownCurves
    // returns null.
    EXPECT_FALSE(main_->loopbackSelector().onButton().getToggleState());
    EXPECT_FALSE(main_->loopbackSelector().offButton().getToggleState());
    EXPECT_EQ(main_->loopbackSelector().shownCurves(), nullptr);
}

TEST(LoopbackSelector, TheLargeBasePictureServesWindowsWiderThan204Pixels)
{
    PatchlaneLoopbackDialog selector;
    // The heights keep the 157:161 ratio; 204 is the widest window on the small picture and 205
    // the narrowest on the large one.
    for (const auto& [width, large] : {std::pair{157, false}, {204, false}, {205, true}, {314, true}}) {
        selector.setSize(width, width * 161 / 157);
        EXPECT_EQ(selector.usesLargeBase(), large) << width;
    }
}

// ------------------------------------------------------------------ presets
TEST_F(PanelOnMachine, SavingBeforeAnyEditWritesOnlyZeros)
{
    const std::string path = tempPath("fresh.KoralinPatchlane");
    main_->savePreset(juce::File(path));
    std::ifstream in(path, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), {});
    // A preset file is 852 bytes.
    ASSERT_EQ(bytes.size(), 852u);
    for (size_t i = 0; i < bytes.size(); ++i) {
        // Only bytes 132 to 139 may be nonzero in a save made before any edit.
        if (i < 132 || i >= 140) {
            ASSERT_EQ(bytes[i], 0) << "byte " << i;
        }
    }
    // A save records its path in the user settings.
    EXPECT_EQ(main_->settings().getUserSettings()->getValue(settingsKeys::lastPresetPath), juce::String(path));
    std::remove(path.c_str());
}

TEST_F(PanelOnMachine, SavingOverALongerFileRewritesItsStartAndLoadingReadsOnlyThat)
{
    const std::string path = tempPath("longer.KoralinPatchlane");
    { std::ofstream(path, std::ios::binary) << std::string(2000, '\xab'); }
    MixerState drawn{};
    drawn.routes[2][0] = {1, 0, 0, 0, 1, 0, 0};  // ASIOout1 -> WDMin2
    drawn.routes[0][1].incomingCount = 1;
    drawn.mixVirtual12 = 1;
    main_->routingEditor().clear();
    // Clear, load and rebuild put the drawn route into the editor, whose block the save writes.
    main_->routingEditor().load(drawn);
    main_->routingEditor().rebuild();
    main_->savePreset(juce::File(path));

    std::ifstream in(path, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), {});
    ASSERT_EQ(bytes.size(), 2000u);
    // The first 852 bytes equal the editor's block, and the other 1148 keep their 0xab, so the
    // file is not truncated.
    EXPECT_EQ(std::memcmp(bytes.data(), &main_->routingEditor().block(), 852), 0);
    EXPECT_EQ(bytes.substr(852), std::string(2000 - 852, '\xab'));

    // Routing is reset first, so any route found on the device afterwards can only come from the
    // load.
    main_->routingReset();
    main_->loadPreset(juce::File(path));
    const MixerState s = Device();
    EXPECT_EQ(std::memcmp(&s.routes, &drawn.routes, sizeof drawn.routes), 0);
    EXPECT_EQ(s.mixVirtual12, 1u);
    // Loading reads only the first 852 bytes: no inconsistency is shown, and exactly one
    // connection appears.
    EXPECT_EQ(main_->inconsistentPresetsShown(), 0);
    EXPECT_EQ(main_->routingEditor().connections().size(), 1u);
    std::remove(path.c_str());
}

TEST_F(PanelOnMachine, ATwoHundredByteFileLoadsAsIfTheRestWereZero)
{
    const std::string path = tempPath("short.KoralinPatchlane");
    MixerState image{};
    image.routes[0][0] = {1, 0, 2, 0, 3, 0, 0};  // its destination's count lies past byte 200
    image.routes[0][1] = {1, 0, 2, 0, 1, 0, 0};
    image.routes[2][3].incomingCount = 1;
    { std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(&image), 200); }
    // A 200-byte file loads as if zero-padded to 852 bytes: routes[0][0] lies inside and is
    // loaded, while routes[0][1] and the count at routes[2][3] lie beyond and read as 0.
    main_->loadPreset(juce::File(path));
    const MixerState s = Device();
    EXPECT_EQ(s.routes[0][0].active, 1u);
    EXPECT_EQ(s.routes[0][0].destType, 2u);
    EXPECT_EQ(s.routes[0][0].destIndex, 3u);
    EXPECT_EQ(s.routes[0][1].active, 0u) << "beyond the file";
    EXPECT_EQ(s.routes[2][3].incomingCount, 0u);
    // The loaded route points at type 2 index 3, whose incoming count stayed 0, so the editor
    // draws no connection; this is still not reported as inconsistent.
    EXPECT_TRUE(main_->routingEditor().connections().empty()) << "no target takes the route";
    EXPECT_EQ(main_->inconsistentPresetsShown(), 0);
    std::remove(path.c_str());
}

TEST_F(PanelOnMachine, AnInconsistentFileLoadsCorrectedAndSaysSoOnce)
{
    const std::string path = tempPath("bad.KoralinPatchlane");
    MixerState image{};
    image.routes[3][0] = {1, 0, 7, 0, 0, 0, 0};  // destType 7
    image.routes[3][1] = {1, 0, 2, 0, 2, 0, 0};  // PhysicIn2 -> ASIOin3
    image.routes[2][2].incomingCount = 1;
    // The file is written through the preset writer rather than as raw bytes.
    ASSERT_TRUE(patchlane::WritePresetFile(path, image));
    main_->loadPreset(juce::File(path));
    EXPECT_EQ(main_->inconsistentPresetsShown(), 1);
    const MixerState s = Device();
    // The route with destType 7 is cleared completely, while the consistent PhysicIn2 -> ASIOin3
    // route is kept.
    EXPECT_EQ(s.routes[3][0].active, 0u);
    EXPECT_EQ(s.routes[3][0].destType, 0u);
    EXPECT_EQ(s.routes[3][1].active, 1u);
    EXPECT_EQ(main_->routingEditor().connections().size(), 1u);
    std::remove(path.c_str());
}

}  // namespace
