// koralin-stream: an ASIO-style client in a process of its own. It finds the
// Koralin through koralind, lays one ring per channel and direction into a
// shared buffer the driver maps into this process, starts ASIO channels 1-2
// both ways and hands what it captures straight back to the outputs, showing
// the meters of the status block while it runs.
#include "DeviceAccess.h"
#include "SharedRing.h"
#include "StatusBlock.h"
#include "machine/Wire.h"
#include "win32/MachineConnection.h"
#include "windows.h"

#include <algorithm>
#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <string>
#include <vector>

namespace da = deviceaccess;

namespace {

struct Options {
    double seconds = 5.0;
    uint32_t bufferFrames = 128;
};

[[noreturn]] void Bad(const std::string& message) {
    std::fprintf(stderr, "koralin-stream: %s (see --help)\n", message.c_str());
    std::exit(2);
}

void Usage() {
    std::puts(
        "usage: koralin-stream [--seconds N] [--buffer FRAMES]\n"
        "Streams through the Koralin of a running koralind as an ASIO host does: what\n"
        "inputs 1-2 capture goes back out on outputs 1-2. Meters are shown while it\n"
        "runs (plain lines when the output is not a terminal).\n"
        "  --seconds N       how long to stream (0.1 to 3600; default 5)\n"
        "  --buffer FRAMES   the device buffer size (8 to 2048; default 128)\n"
        "Exit status: 0 streamed, 1 no machine or device or a refused request, 2 bad command line.");
}

Options Parse(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) Bad(a + " needs a value");
            return argv[++i];
        };
        auto number = [&](const std::string& v, double lo, double hi) {
            char* end = nullptr;
            errno = 0;
            const double d = std::strtod(v.c_str(), &end);
            if (errno || end == v.c_str() || *end || !(d >= lo && d <= hi)) {
                char range[64];
                std::snprintf(range, sizeof range, "%g to %g", lo, hi);
                Bad(a + " takes a number from " + range + ", not '" + v + "'");
            }
            return d;
        };
        if (a == "-h" || a == "--help") {
            Usage();
            std::exit(0);
        } else if (a == "--seconds") {
            o.seconds = number(value(), 0.1, 3600);
        } else if (a == "--buffer") {
            o.bufferFrames = static_cast<uint32_t>(number(value(), 8, 2048));
        } else {
            Bad("unknown option '" + a + "'");
        }
    }
    return o;
}

int Fail(const char* what) {
    std::fprintf(stderr, "koralin-stream: %s\n", what);
    return 1;
}

std::atomic<bool> g_stop{false};

int64_t MonotonicNs() {
    timespec t{};
    ::clock_gettime(CLOCK_MONOTONIC, &t);
    return int64_t{t.tv_sec} * 1'000'000'000 + t.tv_nsec;
}

void SleepUntil(int64_t ns) {
    timespec t{static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
    while (::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &t, nullptr) == EINTR) {
    }
}

// The buffer thread of an ASIO driver runs time-critical; without the right
// to real-time scheduling it runs normally and says so once.
void AskForRealTime() {
    sched_param p{};
    p.sched_priority = 70;
    if (pthread_setschedparam(pthread_self(), SCHED_FIFO, &p) != 0)
        std::fprintf(stderr, "koralin-stream: real-time scheduling refused by the system; streaming with normal "
                             "scheduling\n");
}

std::string MeterBar(uint8_t level) {
    // 0-127 from the status block, drawn as eight steps.
    const int steps = level * 8 / 128;
    return std::string(static_cast<size_t>(steps), '#') + std::string(static_cast<size_t>(8 - steps), '.');
}

}  // namespace

int main(int argc, char** argv) {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    const Options opt = Parse(argc, argv);
    std::signal(SIGINT, [](int) { g_stop = true; });
    std::signal(SIGTERM, [](int) { g_stop = true; });

    da::DeviceTable* table = da::GetDeviceTable(true);
    if (da::OpenDevices(table, da::kKoralinInterface) == 0) {
        da::FreeDeviceTable();
        return Fail("no Koralin found (is koralind running? koralinctl status tells)");
    }
    if (da::QueryBusy()) return Fail("another ASIO client is streaming through the Koralin");
    // Setting the size lays the device's rings out afresh, which costs
    // Windows audio, streaming beside this, a few periods: only a change is sent.
    if (da::GetBufferSize() != opt.bufferFrames && !da::SetBufferSize(opt.bufferFrames))
        return Fail("the device refused the buffer size");
    if (!da::MapAsioStatusBlock(1)) return Fail("the status block could not be mapped");
    const auto* status = reinterpret_cast<const StatusBlock*>(static_cast<uintptr_t>(da::HeldAsioMapping().statusBlock));

    // One ring of 8192 samples per channel and direction, six channels each way.
    constexpr uint32_t kCapacity = 8192;
    constexpr size_t kRingBytes = sizeof(SharedRing) + kCapacity * 4;
    constexpr size_t kSharedBytes = kRingBytes * 12;
    uint64_t shared = 0;
    if (!da::AllocSharedBuffer(&shared, static_cast<uint32_t>(kSharedBytes), 0) || shared == 0)
        return Fail("the shared buffer could not be allocated");
    void* base = reinterpret_cast<void*>(static_cast<uintptr_t>(shared));
    for (uint32_t d = 0; d < 2; ++d)
        for (uint32_t ch = 0; ch < 6; ++ch) {
            const size_t offset = (d * 6 + ch) * kRingBytes;
            SharedRingView::Format(base, kSharedBytes, offset, kCapacity, 0);
            if (!da::SetChannelRing(d, ch, shared + offset)) return Fail("a channel ring was refused");
        }
    auto ring = [&](uint32_t d, uint32_t ch) { return *SharedRingView::Open(base, kSharedBytes, (d * 6 + ch) * kRingBytes); };

    const uint32_t frames = status->bufferFrames;
    std::printf("streaming %.1f s at %u Hz, %u frames a period: inputs 1-2 back out on outputs 1-2\n", opt.seconds,
                status->sampleRate, frames);
    // Playback starts ahead, as a host fills its output buffers before it
    // starts: two periods, plus what the driver mixes at once for a transfer
    // (up to a millisecond), what arrives between two of this loop's
    // millisecond steps, and the milliseconds a real-time thread may wake
    // late (koralinctl status tells how late the machine's own timer was
    // woken): a virtual machine's idle processor wakes one up to 20 ms late
    // several times a minute. With less, the pass-through runs short
    // whenever a step comes late.
    constexpr uint32_t kLateWakeMs = 25;
    const uint32_t perMs = (status->sampleRate + 999) / 1000;
    // Within the ring, with a period's room left for what comes back.
    const uint32_t wanted = (2 * frames + (2 + kLateWakeMs) * perMs + frames - 1) / frames * frames;
    const uint32_t ahead = std::min(wanted, (kCapacity - frames) / frames * frames);
    for (uint32_t ch = 0; ch < 2; ++ch) QueueSilence(ring(0, ch), ahead);
    const int32_t channels[] = {0, 1};
    da::StartChannels(true, 2, channels, 2, channels);

    AskForRealTime();
    // Counted over the streaming alone: setting the device up stops and
    // starts its streams on purpose.
    auto before = win32::MachineStreamCounts();
    const bool terminal = ::isatty(STDOUT_FILENO);
    uint64_t moved = 0;
    const int64_t start = MonotonicNs();
    const int64_t end = start + static_cast<int64_t>(opt.seconds * 1e9);
    int64_t nextMeter = start;
    for (int64_t step = 1; !g_stop; ++step) {
        const int64_t deadline = start + step * 1'000'000;  // every millisecond, by absolute deadlines
        if (deadline > end) break;
        SleepUntil(deadline);
        for (uint32_t ch = 0; ch < 2; ++ch) moved += PassThrough(ring(1, ch), ring(0, ch));
        if (deadline >= nextMeter) {
            nextMeter += terminal ? 100'000'000 : 1'000'000'000;
            uint8_t in[4], out[4];
            for (int i = 0; i < 4; ++i) {
                in[i] = __atomic_load_n(&status->inMeters[i], __ATOMIC_RELAXED);
                out[i] = __atomic_load_n(&status->outMeters[i], __ATOMIC_RELAXED);
            }
            std::printf("%s%5.1f s  in 1 %s 2 %s   out 1 %s 2 %s%s", terminal ? "\r" : "",
                        (deadline - start) / 1e9, MeterBar(in[0]).c_str(), MeterBar(in[1]).c_str(),
                        MeterBar(out[0]).c_str(), MeterBar(out[1]).c_str(), terminal ? "" : "\n");
            std::fflush(stdout);
        }
    }
    if (terminal) std::printf("\n");
    auto after = win32::MachineStreamCounts();  // before the stop, which ends playback with an underrun of its own
    da::StartChannels(false, 2, channels, 2, channels);
    da::AllocSharedBuffer(&shared, 0, da::HeldAsioMapping().statusBlock);
    da::CloseDevices(table);
    da::FreeDeviceTable();
    auto during = [&](const char* name) { return static_cast<unsigned long long>(after[name] - before[name]); };
    std::printf("samples through the client: %llu\n", static_cast<unsigned long long>(moved));
    if (before.empty() || after.empty()) {
        // Zeros here would claim a clean run nobody counted.
        std::printf("late-client periods, underruns and overflows: unknown (the machine did not give its counts)\n");
        return 1;
    }
    std::printf("late-client periods: %llu playback (silence played), %llu capture (missed)",
                during("latePlaybackPeriods"), during("lateCapturePeriods"));
    // A machine that does not say whose they were gets no zeros for it.
    if (before.count("latePlaybackPeriodsAsio") && after.count("latePlaybackPeriodsAsio"))
        std::printf("; of these this client %llu / %llu, Windows audio %llu / %llu", during("latePlaybackPeriodsAsio"),
                    during("lateCapturePeriodsAsio"), during("latePlaybackPeriodsWindowsAudio"),
                    during("lateCapturePeriodsWindowsAudio"));
    std::printf("\n");
    std::printf("device while streaming: %llu underruns, %llu overflows, %llu capture overruns\n",
                during("underruns"), during("overflows"), during("captureOverruns"));
    // What the system added: late wake-ups are where dropouts come from on a
    // machine that is not real-time enough, whatever the driver does.
    if (after.count("timerWakeups"))
        std::printf("machine timer woken late: %llu times by over 1 ms, %llu by over 5 ms, at worst %.1f ms "
                    "(since the machine started, of %llu wake-ups)\n",
                    static_cast<unsigned long long>(after["timerLateOver1ms"]),
                    static_cast<unsigned long long>(after["timerLateOver5ms"]), after["timerWorstLateUs"] / 1000.0,
                    static_cast<unsigned long long>(after["timerWakeups"]));
    return moved ? 0 : 1;
}
