// koralinctl end to end: the program run as a user runs it, against koralind
// running as a process; what it reports is checked against the device's own
// state (read through DeviceAccess, and measured by the machine's analysis).
#include "AsioTonePlayer.h"
#include "DeviceAccess.h"
#include "MachineHarness.h"
#include "namedpipeapi.h"
#include "PresetFile.h"
#include "win32/MachineConnection.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <cmath>
#include <fstream>
#include <thread>

using nlohmann::json;

namespace {

// Holds one koralinctl run: its exit status (-1 when the spawn itself failed, 128 plus the signal
// number when it was killed) and its standard output and error, each captured separately.
struct Outcome {
    int status = -1;
    std::string out, err;
};

// Reads the whole file as text; a path that cannot be opened gives an empty string.
std::string Slurp(const std::string& path) {
    std::ifstream in(path);
    return {std::istreambuf_iterator<char>(in), {}};
}

// koralinctl with these arguments (run in `directory`, else here); its exit
// status, standard output and error apart.
Outcome Koralinctl(const std::vector<std::string>& args, const std::string& directory = {}) {
    // Each run gets its own pair of temporary files, so two runs never mix their output; both are
    // read once the child has exited and are then unlinked.
    char outPath[] = "/tmp/koralinctl-out-XXXXXX", errPath[] = "/tmp/koralinctl-err-XXXXXX";
    const int out = ::mkstemp(outPath), err = ::mkstemp(errPath);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The change of directory happens in the child before exec, so relative paths on its command
    // line resolve against `directory`, not against the test's own directory.
    if (!directory.empty()) posix_spawn_file_actions_addchdir_np(&actions, directory.c_str());
    posix_spawn_file_actions_adddup2(&actions, out, 1);
    posix_spawn_file_actions_adddup2(&actions, err, 2);
    std::vector<std::string> argv = {KORALINCTL_PATH};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> raw;
    for (auto& a : argv) raw.push_back(a.data());
    raw.push_back(nullptr);
    Outcome r;
    pid_t pid = 0;
    // The wait is only reached when the spawn succeeded; otherwise status stays -1 and out and err
    // are read from the still-empty files.
    if (::posix_spawn(&pid, raw[0], &actions, nullptr, raw.data(), environ) == 0) {
        int status = 0;
        ::waitpid(pid, &status, 0);
        r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    posix_spawn_file_actions_destroy(&actions);
    ::close(out);
    ::close(err);
    r.out = Slurp(outPath);
    r.err = Slurp(errPath);
    ::unlink(outPath);
    ::unlink(errPath);
    return r;
}

// Counts newline characters, so a message without a trailing newline counts as zero lines; the
// tests use this to require exactly one terminated line.
size_t Lines(const std::string& text) { return static_cast<size_t>(std::count(text.begin(), text.end(), '\n')); }

// Takes the output of `status --json`; json::parse throws if that output is not JSON, which fails
// the test that called this instead of letting it go on with a wrong value.
json StatusJson() {
    const Outcome r = Koralinctl({"status", "--json"});
    EXPECT_EQ(r.status, 0) << r.err;
    return json::parse(r.out);
}

// The device's own mixer state, read as the panel reads it.
MixerState DeviceState() {
    using namespace deviceaccess;
    // Zero-initialised, so if the open or the read fails, the checks on it see zeros and the
    // EXPECTs above them report the failure.
    MixerState state{};
    // Each call opens the device, reads it and closes and frees everything again, so the test
    // holds nothing open while koralinctl runs.
    DeviceTable* t = GetDeviceTable(true);
    EXPECT_EQ(OpenDevices(t, kKoralinInterface), 1);
    EXPECT_TRUE(ReadMixer(&state));
    CloseDevices(t);
    FreeDeviceTable();
    return state;
}

// All tests in this suite share one koralind process, started once; TearDown restores the factory
// defaults after each test, so every test starts at 48000 Hz, 256 frames, 0 dB, loopback off and
// no routes.
class KoralinctlOnMachine : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        machine_ = new koralintest::MachineProcess();
        // Machine input 1 is given a 1000 Hz tone at -6 dBFS for the whole suite.
        ASSERT_TRUE(machine_->Start({"--input", "1=tone:1000:-6"})) << machine_->Log();
        char base[] = "/tmp/koralinctl-files-XXXXXX";
        // A scratch directory for the preset and wav files the tests write; it is removed when the
        // suite ends.
        files_ = ::mkdtemp(base);
    }
    static void TearDownTestSuite() {
        // The static connection is reset before the machine stops, so nothing of it is still in
        // use when koralind exits.
        win32::MachineConnection::Reset();
        EXPECT_EQ(machine_->Stop(), 0) << machine_->Log();
        // The machine's last log line must report no pool blocks left outstanding once every test
        // has finished.
        EXPECT_NE(machine_->LastLogLine().find(" 0 pool block(s) outstanding, 0 verifier"), std::string::npos)
            << machine_->Log();
        delete machine_;
        std::filesystem::remove_all(files_);
    }
    void TearDown() override {
        // Runs even when the test failed, so a failed test does not leave its settings behind for
        // the next one.
        const Outcome r = Koralinctl({"defaults"});
        EXPECT_EQ(r.status, 0) << r.err;
    }
    static std::string File(const char* name) { return files_ + "/" + name; }

    static koralintest::MachineProcess* machine_;
    static std::string files_;
};
koralintest::MachineProcess* KoralinctlOnMachine::machine_ = nullptr;
std::string KoralinctlOnMachine::files_;

TEST_F(KoralinctlOnMachine, StatusTellsTheDeviceInTextAndJson) {
    // Loopback is off after defaults, so it is switched on here to see "on" in both the text and
    // the JSON.
    ASSERT_EQ(Koralinctl({"loopback", "on"}).status, 0);
    const Outcome text = Koralinctl({"status"});
    ASSERT_EQ(text.status, 0) << text.err;
    EXPECT_EQ(text.err, "");
    for (const char* line : {"Koralin       present\n", "rate          48000 Hz\n", "buffer        256 frames\n",
                             "transfers     4\n", "volume out    L 0 dB, R 0 dB\n", "loopback      on\n"})
        EXPECT_NE(text.out.find(line), std::string::npos) << line << " in\n" << text.out;

    const json j = StatusJson();
    EXPECT_EQ(j["rate"], 48000);
    EXPECT_EQ(j["bufferFrames"], 256);
    EXPECT_EQ(j["transferCount"], 4);
    EXPECT_EQ(j["loopback"], true);
    EXPECT_EQ(j["volumes"]["out"], json::array({0.0, 0.0}));
    EXPECT_EQ(j["mutes"]["in"], false);
    // Four input meters are expected, each a number.
    ASSERT_EQ(j["meters"]["in"].size(), 4u);
    for (const auto& m : j["meters"]["in"]) EXPECT_TRUE(m.is_number());

    // What went wrong while streaming, and how late the system woke the
    // machine's timer: the figures a dropout is explained by.
    EXPECT_NE(text.out.find("\nsince start   "), std::string::npos) << text.out;
    EXPECT_NE(text.out.find("\ntimer         woken late "), std::string::npos) << text.out;
    for (const char* name : {"underruns", "overflows", "captureOverruns", "latePlaybackPeriods", "lateCapturePeriods",
                             "latePlaybackPeriodsAsio", "lateCapturePeriodsAsio", "latePlaybackPeriodsWindowsAudio",
                             "lateCapturePeriodsWindowsAudio", "timerLateOver1ms", "timerLateOver5ms",
                             "timerWorstLateUs"})
        EXPECT_TRUE(j["sinceStart"][name].is_number()) << name;
    // The counters only need to be numbers, but the wakeup count must be above zero.
    EXPECT_GT(j["sinceStart"]["timerWakeups"], 0) << "the bus's timer ran while the device was enumerated";
}

// One setter, what status then says, and what the device's own state holds.
struct Setter {
    // The command line of one setter, checked by the `status` lambda against `status --json` and
    // by the `device` lambda against the mixer state read straight from the device.
    std::vector<std::string> args;
    std::function<void(const json&)> status;
    std::function<void(const MixerState&)> device;
};

TEST_F(KoralinctlOnMachine, EachSetterReachesTheDeviceAndShowsInStatus) {
    const Setter setters[] = {
        {{"set", "rate", "96000"}, [](const json& j) { EXPECT_EQ(j["rate"], 96000); },
         [](const MixerState& s) { EXPECT_EQ(s.rate, 96000u); }},
        {{"set", "buffer", "512"}, [](const json& j) { EXPECT_EQ(j["bufferFrames"], 512); },
         [](const MixerState& s) { EXPECT_EQ(s.bufferFrames, 512u); }},
        {{"set", "transfers", "6"}, [](const json& j) { EXPECT_EQ(j["transferCount"], 6); },
         [](const MixerState& s) { EXPECT_EQ(s.transferCount, 6u); }},
        {{"set", "volume", "out", "-6"}, [](const json& j) { EXPECT_EQ(j["volumes"]["out"], json::array({-6.0, -6.0})); },
         [](const MixerState& s) { EXPECT_EQ(s.outVolume[0], -1536); EXPECT_EQ(s.outVolume[1], -1536); }},
        {{"set", "volume", "in", "-3.5", "--channel", "2"},
         [](const json& j) { EXPECT_EQ(j["volumes"]["in"], json::array({0.0, -3.5})); },
         [](const MixerState& s) { EXPECT_EQ(s.inVolume[0], 0); EXPECT_EQ(s.inVolume[1], -896); }},
        {{"mute", "out", "on"}, [](const json& j) { EXPECT_EQ(j["mutes"]["out"], true); },
         [](const MixerState& s) { EXPECT_EQ(s.outMute[0], 1); EXPECT_EQ(s.outMute[1], 1); }},
        {{"loopback", "on"}, [](const json& j) { EXPECT_EQ(j["loopback"], true); },
         [](const MixerState& s) { EXPECT_EQ(s.loopbackOff, 0u); }},
    };
    // Turned off first, so the last setter's switch to on is an observable change.
    ASSERT_EQ(Koralinctl({"loopback", "off"}).status, 0);
    // The setters are not undone between steps, so each check also shows that the earlier settings
    // are still held; TearDown resets them once at the end.
    for (const Setter& s : setters) {
        SCOPED_TRACE(s.args[0] + " " + s.args[1]);
        const Outcome r = Koralinctl(s.args);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        s.status(StatusJson());
        s.device(DeviceState());
    }
}

TEST_F(KoralinctlOnMachine, TheDevicePlaysAtTheOutputVolumeSet) {
    // The -6 dB is set before the tone starts, so the whole second that is analysed is played at
    // that level.
    ASSERT_EQ(Koralinctl({"set", "volume", "out", "-6"}).status, 0);
    koralintest::AsioTonePlayer player;
    // A full-scale 1000 Hz tone on output channel 0 at 48000 Hz, through the shared ring
    // AsioTonePlayer fills.
    ASSERT_TRUE(player.Start(0, 1000, 48000));
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));  // the analysis covers the last second
    const Outcome r = Koralinctl({"machine", "analyse", "--json"});
    // Stopped before the result is checked, so the channel and the device are given back whichever
    // assertion fails.
    player.Stop();
    ASSERT_EQ(r.status, 0) << r.err;
    const json j = json::parse(r.out);
    ASSERT_EQ(j["outputs"].size(), 4u);
    ASSERT_TRUE(j["outputs"][0]["peakDbfs"].is_number()) << r.out;
    // Full scale minus the -6 dB volume should measure about -6 dBFS peak, within 0.3 dB.
    EXPECT_NEAR(j["outputs"][0]["peakDbfs"].get<double>(), -6.0, 0.3) << r.out;
    EXPECT_NEAR(j["outputs"][0]["hz"].get<double>(), 1000, 10) << r.out;
    // A null peak is how the analysis reports an output that carried no signal.
    EXPECT_TRUE(j["outputs"][1]["peakDbfs"].is_null()) << "output 2 stays silent: " << r.out;
}

TEST_F(KoralinctlOnMachine, RefusedValuesExitNonZeroWithOneLine) {
    // Values out of range for each setting: they are refused with status 1 and leave the device
    // unchanged.
    const std::vector<std::string> refused[] = {
        {"set", "rate", "32000"}, {"set", "buffer", "16"},   {"set", "transfers", "12"},
        {"set", "volume", "out", "3"}, {"set", "volume", "in", "-61"},
    };
    for (const auto& args : refused) {
        const Outcome r = Koralinctl(args);
        EXPECT_EQ(r.status, 1) << args[1];
        EXPECT_EQ(Lines(r.err), 1u) << r.err;
        // rfind from position 0 succeeds only when the error line starts with the program's
        // prefix.
        EXPECT_EQ(r.err.rfind("koralinctl: ", 0), 0u) << r.err;
    }
    // The refused values must not have reached the device: status still shows the defaults.
    const json j = StatusJson();
    EXPECT_EQ(j["rate"], 48000);
    EXPECT_EQ(j["bufferFrames"], 256);
    EXPECT_EQ(j["volumes"]["out"], json::array({0.0, 0.0}));

    // Words the command line does not know: usage, status 2.
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
             {"set", "volume", "sideways", "-3"}, {"mute", "out", "maybe"}, {"routes", "add", "WDMout9", "ASIOin1"}, {"frobnicate"}}) {
        // Words the parser does not know, including the out-of-range route name WDMout9, give
        // status 2 and a single usage line.
        const Outcome r = Koralinctl(args);
        EXPECT_EQ(r.status, 2) << args[0];
        EXPECT_EQ(Lines(r.err), 1u) << r.err;
    }
}

TEST_F(KoralinctlOnMachine, RoutesAreAddedListedAndRemovedByThePanelsNames) {
    ASSERT_EQ(Koralinctl({"routes", "add", "WDMout2", "ASIOin5"}).status, 0);
    ASSERT_EQ(Koralinctl({"routes", "add", "PhysicIn1", "WDMin1"}).status, 0);
    // Besides the routes, the mixVirtual12 switch is turned on; the list shows it together with
    // the three other switches, all still off.
    ASSERT_EQ(Koralinctl({"routes", "mixVirtual12", "on"}).status, 0);
    const Outcome list = Koralinctl({"routes", "list"});
    EXPECT_EQ(list.out, "WDMout2 -> ASIOin5\nPhysicIn1 -> WDMin1\nmixVirtual12 on, mixVirtual34 off, muteWDM off, muteASIO off\n");

    // The device holds them as the editor writes them.
    const MixerState s = DeviceState();
    // The source WDMout2 sits at routes[0][1]; its destination ASIOin5 is written as type 2, index
    // 4 (zero-based), and the destination's own entry at [2][4] counts one incoming route.
    EXPECT_EQ(s.routes[0][1].active, 1u);
    EXPECT_EQ(s.routes[0][1].destType, 2u);
    EXPECT_EQ(s.routes[0][1].destIndex, 4u);
    EXPECT_EQ(s.routes[2][4].incomingCount, 1u);
    // The entry at [0][0] counts one incoming route here, from PhysicIn1 -> WDMin1.
    EXPECT_EQ(s.routes[0][0].incomingCount, 1u);
    EXPECT_EQ(s.mixVirtual12, 1u);
    EXPECT_EQ(StatusJson()["routingActive"], true);

    // A source takes only one route: a second destination is refused, and the message names the
    // one already held.
    const Outcome twice = Koralinctl({"routes", "add", "WDMout2", "ASIOin1"});
    EXPECT_EQ(twice.status, 1);
    EXPECT_EQ(twice.err, "koralinctl: WDMout2 is already routed to ASIOin5 (remove that first)\n");
    // Removing a pair that is not routed fails with status 1; only the exact pair removes the
    // route.
    EXPECT_EQ(Koralinctl({"routes", "remove", "WDMout2", "ASIOin1"}).status, 1);
    ASSERT_EQ(Koralinctl({"routes", "remove", "WDMout2", "ASIOin5"}).status, 0);
    // One route is left after the removal, PhysicIn1 -> WDMin1.
    const json j = json::parse(Koralinctl({"routes", "list", "--json"}).out);
    ASSERT_EQ(j["routes"].size(), 1u);
    EXPECT_EQ(j["routes"][0]["source"], "PhysicIn1");
    ASSERT_EQ(Koralinctl({"routes", "clear"}).status, 0);
    EXPECT_EQ(json::parse(Koralinctl({"routes", "list", "--json"}).out)["routes"].size(), 0u);
}

TEST_F(KoralinctlOnMachine, APresetSavedComesBackAndABadOneIsCorrectedWithTheMessage) {
    // The route saved here is the one loading must bring back later.
    ASSERT_EQ(Koralinctl({"routes", "add", "ASIOout3", "WDMin6"}).status, 0);
    const Outcome save = Koralinctl({"preset", "save", File("mine.KoralinPatchlane")});
    ASSERT_EQ(save.status, 0) << save.err;
    EXPECT_EQ(save.out, "saved the routing to " + File("mine.KoralinPatchlane") + "\n");
    // A saved preset has the fixed size the preset format gives.
    EXPECT_EQ(std::filesystem::file_size(File("mine.KoralinPatchlane")), patchlane::kPresetFileSize);
    ASSERT_EQ(Koralinctl({"routes", "clear"}).status, 0);
    // A different route is set before the load, so the listing after it shows whether the file's
    // routing replaced it.
    ASSERT_EQ(Koralinctl({"routes", "add", "PhysicIn2", "ASIOin2"}).status, 0);
    const Outcome load = Koralinctl({"preset", "load", File("mine.KoralinPatchlane")});
    ASSERT_EQ(load.status, 0) << load.err;
    const std::string listed = Koralinctl({"routes", "list"}).out;
    EXPECT_EQ(listed.substr(0, listed.find('\n') + 1), "ASIOout3 -> WDMin6\n") << listed;

    // A route with destination client 7: loaded switched off, the panel's message, status 1.
    MixerState bad{};
    // Destination client 7 makes this route inconsistent; [2][0] is a well-formed route, and
    // [0][2] carries the incoming count the file holds for it.
    bad.routes[3][0] = {1, 0, 7, 0, 1, 0, 0};
    bad.routes[2][0] = {1, 0, 0, 0, 2, 0, 0};
    bad.routes[0][2].incomingCount = 1;
    // The file is written directly with the preset writer, so the bad content reaches koralinctl
    // unchanged.
    ASSERT_TRUE(patchlane::WritePresetFile(File("bad.KoralinPatchlane"), bad));
    const Outcome refused = Koralinctl({"preset", "load", File("bad.KoralinPatchlane")});
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.err, std::string("koralinctl: ") + patchlane::kInconsistentMessage + "\n");
    const MixerState s = DeviceState();
    // The bad route arrives switched off and without a destination type, while the good one and
    // its incoming count are loaded as they were.
    EXPECT_EQ(s.routes[3][0].active, 0u);
    EXPECT_EQ(s.routes[3][0].destType, 0u);
    EXPECT_EQ(s.routes[2][0].active, 1u) << "the good route of the file is loaded";
    EXPECT_EQ(s.routes[0][2].incomingCount, 1u);

    // A zero-length preset file is refused too, with status 1 and a single error line.
    std::ofstream(File("empty.KoralinPatchlane")).close();
    const Outcome empty = Koralinctl({"preset", "load", File("empty.KoralinPatchlane")});
    EXPECT_EQ(empty.status, 1);
    EXPECT_EQ(Lines(empty.err), 1u);
}

TEST_F(KoralinctlOnMachine, DefaultsAreThePanelsFactoryDefaults) {
    // Every kind of setting is moved off its default, including a route, so the one `defaults`
    // call below has each of them to undo.
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
             {"set", "rate", "44100"}, {"set", "buffer", "1024"}, {"set", "transfers", "7"}, {"set", "volume", "in", "-20"},
             {"mute", "in", "on"}, {"loopback", "on"}, {"routes", "add", "WDMout1", "WDMin2"}})
        ASSERT_EQ(Koralinctl(args).status, 0) << args[0];
    const Outcome r = Koralinctl({"defaults"});
    ASSERT_EQ(r.status, 0) << r.err;
    const json j = StatusJson();
    EXPECT_EQ(j["rate"], 48000);
    EXPECT_EQ(j["bufferFrames"], 256);
    EXPECT_EQ(j["transferCount"], 4);
    EXPECT_EQ(j["volumes"]["in"], json::array({0.0, 0.0}));
    EXPECT_EQ(j["mutes"]["in"], false);
    EXPECT_EQ(j["loopback"], false);
    // The JSON's routes field is a count here, and defaults bring it to zero.
    EXPECT_EQ(j["routes"], 0);
}

// As the panel does, a rate or buffer-size change is told to a running ASIO
// driver: one 20-byte message per connection on its pipe.
TEST_F(KoralinctlOnMachine, RateAndBufferChangesReachARunningAsioDriversPipe) {
    // One instance with 20-byte buffers, the size of one message; the reader thread plays the role
    // of the ASIO driver.
    HANDLE server = CreateNamedPipeW(deviceaccess::panel::kPanelPipeName, PIPE_ACCESS_DUPLEX,
                                     PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT, 1, 20, 20, 120000, nullptr);
    ASSERT_NE(server, INVALID_HANDLE_VALUE);
    std::vector<std::string> messages;
    std::atomic<int> taken{0};
    // Accepts exactly two connections, one per message; ERROR_PIPE_CONNECTED means the client
    // connected before ConnectNamedPipe was called, which still counts as connected.
    std::thread driver([&] {
        for (int i = 0; i < 2; ++i) {
            if (!ConnectNamedPipe(server, nullptr) && GetLastError() != ERROR_PIPE_CONNECTED) return;
            char text[32] = {};
            DWORD read = 0;
            // Reads up to 32 bytes, more than a message holds, so a message longer than 20 bytes
            // would show up in the size checks below.
            ReadFile(server, text, sizeof text, &read, nullptr);
            messages.emplace_back(text, read);
            DisconnectNamedPipe(server);
            ++taken;
        }
    });
    // The pipe has one instance: the next message waits until the driver took the last.
    auto took = [&](int n) {
        // Waits up to 500 times 10 ms, about five seconds, for the reader thread to count the n-th
        // message.
        for (int i = 0; i < 500 && taken < n; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return taken >= n;
    };
    EXPECT_EQ(Koralinctl({"set", "rate", "96000"}).status, 0);
    EXPECT_TRUE(took(1));
    EXPECT_EQ(Koralinctl({"set", "buffer", "64"}).status, 0);
    // Without the two messages the reader may still be waiting for connections, and join would
    // then hang.
    if (!took(2)) {
        deviceaccess::panel::SendPipeMessage("END");  // never leave the reader waiting
        deviceaccess::panel::SendPipeMessage("END");
    }
    driver.join();
    CloseHandle(server);
    ASSERT_EQ(messages.size(), 2u);
    // Each message is padded with NUL bytes to 20: "sr96000" is 7 bytes plus 13, "lc64" is 4 bytes
    // plus 16.
    EXPECT_EQ(messages[0], std::string("sr96000") + std::string(13, '\0'));
    EXPECT_EQ(messages[1], std::string("lc64") + std::string(16, '\0'));
}

TEST_F(KoralinctlOnMachine, MetersPrintPlainLinesWhenNotOnATerminal) {
    // Output goes to a file, not a terminal, so each of the three readings is a plain line, taken
    // 20 apart.
    const Outcome r = Koralinctl({"meters", "--count", "3", "--interval", "20"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(Lines(r.out), 3u) << r.out;
    EXPECT_EQ(r.out.rfind("in ", 0), 0u) << r.out;
    EXPECT_NE(r.out.find(" out "), std::string::npos);
}

TEST_F(KoralinctlOnMachine, WithoutADeviceEveryDeviceCommandSaysSo) {
    // The device goes away through the machine, while koralind keeps running.
    ASSERT_EQ(Koralinctl({"machine", "unplug"}).status, 0);
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
             {"status"}, {"set", "rate", "48000"}, {"routes", "list"}, {"meters", "--count", "1"}}) {
        const Outcome r = Koralinctl(args);
        EXPECT_EQ(r.status, 1) << args[0];
        // Every command that needs the device gives the same single line and status 1.
        EXPECT_EQ(r.err, "koralinctl: no Koralin is plugged into the machine\n") << args[0];
    }
    // A second unplug has nothing left to remove and fails with status 1.
    EXPECT_EQ(Koralinctl({"machine", "unplug"}).status, 1) << "nothing left to unplug";
    const Outcome plug = Koralinctl({"machine", "plug"});
    // Plugging it back matters to the suite: the tests that follow need the device present.
    ASSERT_EQ(plug.status, 0) << plug.err;
    EXPECT_EQ(Koralinctl({"status"}).status, 0);
}

// A second of a 440 Hz tone as a 16-bit mono WAV file.
void WriteToneWav(const std::string& path) {
    // 48000 frames at 48000 Hz make one second; each 16-bit mono frame is 2 bytes, so the data is
    // 96000 bytes.
    constexpr uint32_t kRate = 48000, kFrames = 48000;
    std::ofstream f(path, std::ios::binary);
    auto u32 = [&](uint32_t v) { f.write(reinterpret_cast<const char*>(&v), 4); };
    auto u16 = [&](uint16_t v) { f.write(reinterpret_cast<const char*>(&v), 2); };
    f.write("RIFF", 4);
    // The RIFF size counts everything after this field: 36 header bytes plus the data.
    u32(36 + kFrames * 2);
    f.write("WAVEfmt ", 8);
    // A fmt chunk of 16 bytes holds PCM format, 1 channel, the rate, the byte rate (rate times 2
    // bytes), the block size of 2 bytes and 16 bits per sample.
    u32(16);
    u16(1);  // PCM
    u16(1);
    u32(kRate);
    u32(kRate * 2);
    u16(2);
    u16(16);
    f.write("data", 4);
    u32(kFrames * 2);
    // An amplitude of 8000 keeps the tone well under the 16-bit limit of 32767; the cast through
    // int16_t keeps negative samples in two's complement.
    for (uint32_t i = 0; i < kFrames; ++i) u16(static_cast<uint16_t>(static_cast<int16_t>(8000 * std::sin(2 * M_PI * 440 * i / kRate))));
}

// The machine runs elsewhere: a wav file is the user's, named from where the
// user stands and in any script, and what the machine refuses is told as it said it.
TEST_F(KoralinctlOnMachine, MachineInputTakesTheUsersFileNamesAndRepeatsARefusal) {
    // A directory name with an apostrophe and accented letters, so a name in any script has to
    // reach the machine intact.
    const std::string here = File("sons d'été");
    std::filesystem::create_directory(here);
    WriteToneWav(here + "/tône.wav");
    // Runs inside `here`, so the relative name only works if koralinctl resolves it from the
    // user's current directory.
    const Outcome relative = Koralinctl({"machine", "input", "2", "wav:tône.wav"}, here);
    EXPECT_EQ(relative.status, 0) << relative.err;
    EXPECT_EQ(relative.err, "");

    const Outcome absent = Koralinctl({"machine", "input", "2", "wav:absent.wav"}, here);
    EXPECT_EQ(absent.status, 1);
    // The refusal names the absolute path here + "/absent.wav", so the relative name was resolved
    // before it went to the machine.
    EXPECT_EQ(absent.err.rfind("koralinctl: the machine refused: cannot read " + here + "/absent.wav", 0), 0u)
        << absent.err;

    const Outcome nonsense = Koralinctl({"machine", "input", "2", "tône"});
    EXPECT_EQ(nonsense.status, 1);
    // The machine's own explanation is passed on after "the machine refused: ", with the rejected
    // word quoted as given.
    EXPECT_EQ(nonsense.err, "koralinctl: the machine refused: an input is tone:HZ[:DBFS], wav:PATH, pattern or "
                            "silence, not 'tône'\n");
    // Input 2 is returned to silence so the tests that follow are not played a tone.
    EXPECT_EQ(Koralinctl({"machine", "input", "2", "silence"}).status, 0);
}

// A fresh empty directory, where no koralind is running, serves as the runtime directory.
TEST(Koralinctl, WithoutAMachineItSaysWhereItLooked) {
    char base[] = "/tmp/koralinctl-nomachine-XXXXXX";
    const std::string dir = ::mkdtemp(base);
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
             {"--runtime-dir", dir, "status"}, {"--runtime-dir", dir, "machine", "plug"}}) {
        const Outcome r = Koralinctl(args);
        EXPECT_EQ(r.status, 1);
        // Both a device command and a machine command fail with status 1 and name the directory
        // that was searched.
        EXPECT_EQ(r.err, "koralinctl: no machine is running at " + dir + " (start koralind first)\n");
    }
    std::filesystem::remove_all(dir);
}

// Each help request, at the top level and for commands and subcommands, must print a usage text to
// standard output and exit with status 0.
TEST(Koralinctl, HelpOnEveryCommandExitsZero) {
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
             {"--help"}, {"-h"}, {"status", "--help"}, {"set", "--help"}, {"set", "volume", "--help"},
             {"routes", "add", "--help"}, {"preset", "load", "--help"}, {"meters", "--help"}, {"machine", "input", "--help"}}) {
        const Outcome r = Koralinctl(args);
        EXPECT_EQ(r.status, 0) << args[0];
        EXPECT_NE(r.out.find("Usage"), std::string::npos) << r.out;
    }
    const Outcome top = Koralinctl({"--help"});
    // The top-level help must name every command.
    for (const char* command : {"status", "set", "mute", "loopback", "routes", "preset", "defaults", "meters", "machine"})
        EXPECT_NE(top.out.find(command), std::string::npos) << command;
}

}  // namespace
