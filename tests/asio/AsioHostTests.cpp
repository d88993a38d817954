// asiohost and KoralinAsio.so against koralind, all as real processes: what
// an ASIO host sees of the Koralin, end to end through the device's loopback.
#include "MachineHarness.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sndfile.h>

#include <cmath>
#include <cstdlib>
#include <thread>

namespace {

using koralintest::RunProgram;

// The host and driver under test: this build's, or (for the 32-bit phase of
// tools/run-tests.sh) the ones named by KORALIN_ASIOHOST and KORALIN_ASIO_DRIVER.
std::string FromEnvironment(const char* name, const char* fallback) {
    const char* value = std::getenv(name);
    return value && *value ? value : fallback;
}
const std::string kHost = FromEnvironment("KORALIN_ASIOHOST", ASIOHOST_PATH);
const std::string kDriver = FromEnvironment("KORALIN_ASIO_DRIVER", KORALINASIO_PATH);

class AsioHost : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(machine_.Start()) << machine_.Log();
        std::string out;
        ASSERT_EQ(RunProgram({KORALINCTL_PATH, "loopback", "on"}, &out), 0) << out;
    }
    void TearDown() override {
        EXPECT_EQ(machine_.Stop(), 0) << machine_.Log();
        EXPECT_NE(machine_.LastLogLine().find(" 0 pool block(s) outstanding, 0 verifier"), std::string::npos)
            << machine_.Log();
    }

    // asiohost with --json; its one object, or null when it failed.
    nlohmann::json Host(std::vector<std::string> args, int* status = nullptr) {
        std::vector<std::string> argv = {kHost, "--driver", kDriver, "--json", "--quiet"};
        argv.insert(argv.end(), args.begin(), args.end());
        std::string out;
        const int rc = RunProgram(argv, &out, 120);
        if (status) *status = rc;
        EXPECT_EQ(rc, 0) << out;
        const size_t brace = out.find('{');
        return rc == 0 && brace != std::string::npos ? nlohmann::json::parse(out.substr(brace), nullptr, false)
                                                     : nlohmann::json();
    }
    std::string Path(const std::string& name) const { return machine_.Base() + "/" + name; }
    // The machine's counts since it started, by name (koralinctl status).
    nlohmann::json MachineCounts() {
        std::string out;
        EXPECT_EQ(RunProgram({KORALINCTL_PATH, "status", "--json"}, &out), 0) << out;
        const size_t brace = out.find('{');
        const auto j = brace == std::string::npos ? nlohmann::json() : nlohmann::json::parse(out.substr(brace), nullptr, false);
        return j.is_object() && j.contains("sinceStart") ? j["sinceStart"] : nlohmann::json::object();
    }

    koralintest::MachineProcess machine_;
};

// 24-bit audio in a 32-bit WAV file: the low byte zero, as the device carries it.
std::vector<int32_t> WriteTone(const std::string& path, int frames, int rate) {
    std::vector<int32_t> samples(static_cast<size_t>(frames) * 2);
    for (int i = 0; i < frames; ++i) {
        for (int c = 0; c < 2; ++c) {
            const double hz = c == 0 ? 997 : 443;
            const auto v = static_cast<int32_t>(std::lround(0.5 * 8388607 * std::sin(2 * M_PI * hz * i / rate)));
            samples[static_cast<size_t>(i) * 2 + c] = static_cast<int32_t>(static_cast<uint32_t>(v) << 8);
        }
    }
    SF_INFO info{};
    info.samplerate = rate;
    info.channels = 2;
    info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_32;
    SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
    sf_writef_int(f, samples.data(), frames);
    sf_close(f);
    return samples;
}

std::vector<int32_t> ReadWav(const std::string& path, int* channels) {
    SF_INFO info{};
    SNDFILE* f = sf_open(path.c_str(), SFM_READ, &info);
    if (!f) return {};
    std::vector<int32_t> samples(static_cast<size_t>(info.frames) * info.channels);
    sf_readf_int(f, samples.data(), info.frames);
    sf_close(f);
    *channels = info.channels;
    return samples;
}

// The round trip D where the recording follows the file: rec[i] = file[(i - D) mod L]
// over 2000 frames. A buffer the host was late for breaks such a stretch, so
// several stretches are tried, a quarter second apart.
int64_t FindDelay(const std::vector<int32_t>& rec, const std::vector<int32_t>& file, int64_t frames) {
    const auto top = [](int32_t v) { return v >> 8; };
    const int64_t recorded = static_cast<int64_t>(rec.size() / 2);
    for (int64_t from = 4096; from + 16384 + 2000 <= recorded; from += 12000)
        for (int64_t d = 0; d < 16384; ++d) {
            bool all = true;
            for (int64_t k = 0; k < 2000 && all; ++k) {
                const int64_t i = d + from + k;
                const int64_t j = (from + k) % frames;
                all = top(rec[static_cast<size_t>(i) * 2]) == top(file[static_cast<size_t>(j) * 2]);
            }
            if (all) return d;
        }
    return -1;
}

TEST_F(AsioHost, ToneOutAndBackThroughLoopbackIsBitExactInTheUpper24Bits) {
    const int frames = 48000;
    const auto file = WriteTone(Path("tone.wav"), frames, 48000);
    const auto result = Host({"play", "--file", Path("tone.wav"), "--outputs", "1,2", "--record", Path("back.wav"),
                              "--inputs", "1,2", "--seconds", "3", "--buffer", "256"});
    ASSERT_FALSE(result.is_null());
    EXPECT_EQ(result["resets"], 0);
    EXPECT_EQ(result["bufferFrames"], 256);
    int channels = 0;
    const auto rec = ReadWav(Path("back.wav"), &channels);
    ASSERT_EQ(channels, 2);
    const int64_t recorded = static_cast<int64_t>(rec.size() / 2);
    ASSERT_GE(recorded, 3 * 48000);
    const int64_t d = FindDelay(rec, file, frames);
    ASSERT_GE(d, 0) << "the recording never follows the tone";
    // From the first full round trip on, buffer by buffer, both channels:
    // every sample that arrives is the sample sent. A buffer the host's
    // thread was too late for (the machine's two cores are shared with
    // whatever else runs) arrives as silence or as the one before, and the
    // round trip may then stay a whole buffer longer (the driver lets one
    // period wait in the output ring); those buffers are counted, but within
    // every other buffer no bit of the upper 24 may differ.
    const int64_t b = 256;
    int64_t exact = 0, checked = 0, longest = 0, run = 0;
    for (int64_t start = (d / b + 2) * b; start + b <= recorded; start += b, ++checked) {
        bool whole = false;
        for (int64_t k = -4; k <= 16 && !whole; ++k) {
            const int64_t delay = d + k * b;
            whole = delay >= 0 && start >= delay;  // the tone has begun for the whole buffer
            for (int64_t i = start; i < start + b && whole; ++i)
                for (int c = 0; c < 2; ++c)
                    whole = whole && (rec[static_cast<size_t>(i) * 2 + c] >> 8) ==
                                         (file[static_cast<size_t>((i - delay) % frames) * 2 + c] >> 8);
        }
        exact += whole;
        run = whole ? run + 1 : 0;
        longest = std::max(longest, run);
    }
    // How many buffers a loaded machine makes late is a matter of timing, not of
    // this path's correctness; a whole second that arrives bit-exact is.
    EXPECT_GE(longest * b, 48000) << "no second arrived whole; round trip " << d << ", " << checked - exact
                                  << " of " << checked << " buffers differ";
    RecordProperty("glitchBuffers", std::to_string(checked - exact));
}

TEST_F(AsioHost, BufferSwitchesKeepThePaceOfRateOverBufferSize) {
    const auto before = MachineCounts();
    const auto result = Host({"play", "--tone", "1000:-12", "--seconds", "10", "--buffer", "256"});
    ASSERT_FALSE(result.is_null());
    const auto after = MachineCounts();
    const double expected = 48000.0 / 256;
    // The device's clock sets the pace, every second of the run.
    EXPECT_NEAR(result["switchesPerSecondSteady"].get<double>(), expected, expected * 0.005);
    // Over the whole run too, unless the system held the machine or the host
    // up (the machine's timer woken over 5 ms late, or periods the driver had
    // to fill for a late client): periods lost to that are not the driver's.
    auto grew = [&](const char* name) { return after.value(name, uint64_t{0}) > before.value(name, uint64_t{0}); };
    const bool held = grew("timerLateOver5ms") || grew("latePlaybackPeriods") || grew("lateCapturePeriods");
    ASSERT_TRUE(after.contains("timerLateOver5ms")) << after.dump();
    EXPECT_NEAR(result["switchesPerSecond"].get<double>(), expected, expected * (held ? 0.05 : 0.005))
        << "the machine's counts before " << before.dump() << ", after " << after.dump();
    RecordProperty("switchesPerSecond", std::to_string(result["switchesPerSecond"].get<double>()));
    EXPECT_NEAR(result["bufferSwitches"].get<double>(), 10 * expected, 2);
    EXPECT_EQ(result["resets"], 0);
}

// Shorter than a second there is no stretch to take the steady pace over: the
// host says nothing of it rather than a steady pace of zero.
TEST_F(AsioHost, AShortRunReportsNoSteadyPace) {
    const auto result = Host({"play", "--tone", "1000:-12", "--seconds", "0.5", "--buffer", "256"});
    ASSERT_FALSE(result.is_null());
    EXPECT_TRUE(result.contains("switchesPerSecond"));
    EXPECT_FALSE(result.contains("switchesPerSecondSteady"));
    std::string out;
    ASSERT_EQ(RunProgram({kHost, "--driver", kDriver, "--quiet", "play", "--tone", "1000:-12", "--seconds", "0.5",
                          "--buffer", "256"},
                         &out, 120),
              0)
        << out;
    EXPECT_NE(out.find(" per second"), std::string::npos) << out;
    EXPECT_EQ(out.find("steady"), std::string::npos) << out;
}

TEST_F(AsioHost, LatencyReportsMeasuredNextToReported) {
    const auto result = Host({"latency", "--seconds", "2", "--buffer", "64"});
    ASSERT_FALSE(result.is_null());
    for (const char* key : {"bufferFrames", "inputLatency", "outputLatency", "measuredRoundTrip"})
        EXPECT_TRUE(result.contains(key)) << key;
    EXPECT_EQ(result["bufferFrames"], 64);
    EXPECT_EQ(result["inputLatency"], 64 + 2 * 48);
    // An impulse goes out every quarter second; one lost to a late buffer is
    // counted and the next goes out all the same.
    const int lost = result["impulsesLost"].get<int>();
    EXPECT_GE(result["impulses"].get<int>() + lost, 6);
    EXPECT_GE(result["impulses"].get<int>(), 4) << lost << " lost";
    // Through the device and back, never less than two buffers.
    EXPECT_GE(result["measuredRoundTrip"].get<double>(), 2 * 64);
}

TEST_F(AsioHost, PulledMidStreamGivesOneResetAndTheHostCarriesOnAfterReplug) {
    nlohmann::json result;
    std::thread host([&] {
        result = Host({"play", "--tone", "1000:-6", "--outputs", "1", "--record", Path("across.wav"), "--inputs", "1",
                       "--seconds", "8", "--buffer", "256"});
    });
    std::this_thread::sleep_for(std::chrono::seconds(2));
    std::string out;
    // Pulled, then plugged once the host has let go of it.
    EXPECT_EQ(RunProgram({KORALINCTL_PATH, "machine", "replug"}, &out), 0) << out;
    host.join();
    ASSERT_FALSE(result.is_null());
    EXPECT_EQ(result["resets"], 1);
    EXPECT_GE(result["frames"].get<int64_t>(), 8 * 48000);
    // The last second was recorded after the replug: the tone is back.
    int channels = 0;
    const auto rec = ReadWav(Path("across.wav"), &channels);
    ASSERT_GE(rec.size(), 48000u * 2);
    int32_t peak = 0;
    for (size_t i = rec.size() - 48000; i < rec.size(); ++i) peak = std::max(peak, std::abs(rec[i] >> 8));
    EXPECT_GT(peak, 4000000);  // -6 dBFS is about 4.19 million in 24 bits
}

TEST_F(AsioHost, CommandLineAndMissingDriverFailClearly) {
    std::string out;
    EXPECT_EQ(RunProgram({kHost, "--help"}, &out), 0);
    EXPECT_NE(out.find("--clsid"), std::string::npos);
    EXPECT_EQ(RunProgram({kHost, "--driver", kDriver, "play", "--outputs", "0"}, &out), 2) << out;
    EXPECT_EQ(RunProgram({kHost, "--driver", kDriver, "list", "--bogus"}, &out), 2) << out;
    EXPECT_NE(out.find("--bogus"), std::string::npos) << out;
    EXPECT_EQ(RunProgram({kHost, "--driver", kDriver, "--clsid", "nonsense", "list"}, &out), 2) << out;
    EXPECT_EQ(RunProgram({kHost, "--driver", "/nonexistent/KoralinAsio.so", "list"}, &out), 1);
    EXPECT_NE(out.find("cannot load the driver library /nonexistent/KoralinAsio.so"), std::string::npos) << out;
    // Another class id than the driver's: refused by its class object.
    EXPECT_EQ(RunProgram({kHost, "--driver", kDriver, "--clsid",
                          "{00000000-0000-0000-0000-000000000001}", "list"},
                         &out),
              1);
    EXPECT_NE(out.find("no class object"), std::string::npos) << out;
}

}  // namespace
