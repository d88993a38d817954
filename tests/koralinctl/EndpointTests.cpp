// Windows audio against the machine with real processes: koralind runs the
// drivers and the audio engine model, koralinctl asks it to play and record
// as a Windows program would, two programs at once.
#include "MachineHarness.h"

#include <gtest/gtest.h>
#include <sndfile.h>

#include <algorithm>
#include <cmath>
#include <fcntl.h>
#include <fstream>

namespace {

// koralinctl started with these arguments, output to `log`; its pid.
pid_t Spawn(const std::vector<std::string>& args, const std::string& log) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    std::vector<std::string> argv = {KORALINCTL_PATH};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> raw;
    for (auto& a : argv) raw.push_back(a.data());
    raw.push_back(nullptr);
    pid_t pid = 0;
    if (::posix_spawn(&pid, raw[0], &actions, nullptr, raw.data(), environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

int Wait(pid_t pid) {
    int status = 0;
    if (pid <= 0 || ::waitpid(pid, &status, 0) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

std::string Slurp(const std::string& path) {
    std::ifstream in(path);
    return {std::istreambuf_iterator<char>(in), {}};
}

int Koralinctl(const std::vector<std::string>& args, const std::string& log) { return Wait(Spawn(args, log)); }

TEST(KoralinctlEndpoints, PlayIntoWaveSpeaker1WhileRecordingWaveMic1WithLoopbackOnRecordsTheTone) {
    koralintest::MachineProcess machine;
    ASSERT_TRUE(machine.Start({"--windows-audio"})) << machine.Log();
    const std::string out = machine.Base() + "/out.txt", wav = machine.Base() + "/mic.wav";

    ASSERT_EQ(Koralinctl({"endpoints"}, out), 0) << Slurp(out);
    const std::string list = Slurp(out);
    for (const char* line : {"WaveSpeaker1  render   idle    48000 Hz", "WaveMic3      capture  idle    48000 Hz"})
        EXPECT_NE(list.find(line), std::string::npos) << line << " in\n" << list;

    ASSERT_EQ(Koralinctl({"loopback", "on"}, out), 0) << Slurp(out);
    const std::string playLog = machine.Base() + "/play.txt";
    const pid_t player = Spawn({"play", "WaveSpeaker1", "--tone", "1000", "--seconds", "3"}, playLog);
    ::usleep(500 * 1000);
    EXPECT_EQ(Koralinctl({"record", "WaveMic1", "--out", wav, "--seconds", "1.5"}, out), 0) << Slurp(out);
    EXPECT_EQ(Wait(player), 0) << Slurp(playLog);
    EXPECT_NE(Slurp(playLog).find("played 3.0 s of tone:1000 into WaveSpeaker1 at 48000 Hz (event-driven)"),
              std::string::npos)
        << Slurp(playLog);

    SF_INFO info{};
    SNDFILE* f = sf_open(wav.c_str(), SFM_READ, &info);
    ASSERT_NE(f, nullptr) << Slurp(out);
    EXPECT_EQ(info.samplerate, 48000);
    EXPECT_EQ(info.channels, 2);
    EXPECT_EQ(info.frames, 72000);
    std::vector<int32_t> samples(static_cast<size_t>(info.frames) * 2);
    sf_readf_int(f, samples.data(), info.frames);
    sf_close(f);
    // The second half of the recording: the tone, at the level played. Its
    // period is the median distance between rising zero crossings, so a
    // packet the player was late for on a loaded machine (a stretch of
    // silence) does not change it.
    double sum = 0;
    size_t n = 0;
    std::vector<size_t> rising;
    for (size_t i = samples.size() / 2; i + 2 < samples.size(); i += 2, ++n) {
        const double v = samples[i] / 2147483648.0;
        sum += v * v;
        if (samples[i] < 0 && samples[i + 2] >= 0) rising.push_back(i / 2);
    }
    const double rmsDb = 10 * std::log10(sum / n);
    EXPECT_NEAR(rmsDb, -9.0, 1.0);
    ASSERT_GT(rising.size(), 100u);
    std::vector<size_t> periods;
    for (size_t k = 1; k < rising.size(); ++k) periods.push_back(rising[k] - rising[k - 1]);
    std::nth_element(periods.begin(), periods.begin() + periods.size() / 2, periods.end());
    EXPECT_EQ(periods[periods.size() / 2], 48u) << "48000 Hz / 1000 Hz";

    // A playback endpoint does not record; a recording endpoint is not played into.
    EXPECT_EQ(Koralinctl({"record", "WaveSpeaker1", "--out", wav, "--seconds", "1"}, out), 2);
    EXPECT_EQ(Koralinctl({"play", "WaveSpeaker1"}, out), 2);
    EXPECT_NE(Slurp(out).find("--tone HZ or --wav FILE"), std::string::npos) << Slurp(out);

    // KoralinDRV refuses a safe removal while KoralinWdmRt holds its
    // interface, which it does for as long as it is loaded; the cable still goes.
    EXPECT_EQ(Koralinctl({"machine", "unplug"}, out), 1) << Slurp(out);
    EXPECT_EQ(Koralinctl({"machine", "pull"}, out), 0) << Slurp(out);
    EXPECT_EQ(Koralinctl({"endpoints"}, out), 0) << Slurp(out);
    EXPECT_NE(Slurp(out).find("WaveSpeaker1  render   absent"), std::string::npos) << Slurp(out);

    EXPECT_EQ(machine.Stop(), 0) << machine.Log();
    EXPECT_NE(machine.LastLogLine().find(" 0 pool block(s) outstanding, 0 verifier"), std::string::npos) << machine.Log();
}

// The cable goes while a program plays into WaveSpeaker1: the program learns
// the Koralin went away, and the device's removal waits until its handles on
// the endpoint are closed (they live on KoralinDRV's child, not on the USB
// device), so nothing of the drivers is used after it was freed.
TEST(KoralinctlEndpoints, PullingTheCableWhilePlayingEndsThePlayAndLeavesNothing) {
    koralintest::MachineProcess machine;
    ASSERT_TRUE(machine.Start({"--windows-audio"})) << machine.Log();
    const std::string out = machine.Base() + "/out.txt", playLog = machine.Base() + "/play.txt";
    const pid_t player = Spawn({"play", "WaveSpeaker1", "--tone", "1000", "--seconds", "5"}, playLog);
    ::usleep(800 * 1000);
    EXPECT_EQ(Koralinctl({"machine", "pull"}, out), 0) << Slurp(out);
    EXPECT_EQ(Wait(player), 1) << Slurp(playLog);
    EXPECT_NE(Slurp(playLog).find("the Koralin went away"), std::string::npos) << Slurp(playLog);
    EXPECT_EQ(Koralinctl({"endpoints"}, out), 0) << Slurp(out);
    EXPECT_NE(Slurp(out).find("WaveSpeaker1  render   absent"), std::string::npos) << Slurp(out);
    EXPECT_EQ(machine.Stop(), 0) << machine.Log();
    EXPECT_NE(machine.LastLogLine().find(" 0 pool block(s) outstanding, 0 verifier"), std::string::npos) << machine.Log();
}

}  // namespace
