// What a client in its own process pays to reach KoralinDRV in koralind: a
// synchronous DeviceIoControl round trip (identification) next to a bare
// Unix-socket ping-pong of 136 bytes between two processes, and the latency
// of a notification from the capture completion in the machine (the time the
// driver stamps into it) to the return of GetQueuedCompletionStatus. Each
// reports its median and 99th percentile; the end line compares the medians.
// Run (tools/run-benchmarks.sh does):
//   cmake --build build-bench --target machine_benchmarks koralind
//   build-bench/benchmarks/machine_benchmarks
#include "KoralinClient.h"
#include "MachineHarness.h"

#include <benchmark/benchmark.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>

namespace {
using Clock = std::chrono::steady_clock;

// Every benchmark clears its own entry before it runs and fills it with one sample per iteration.
// A function-local static is created on first use, so `main` can read the samples after all the
// runs have finished.
std::map<std::string, std::vector<double>>& Samples() {  // microseconds, by benchmark
    static std::map<std::string, std::vector<double>> samples;
    return samples;
}

// The vector is taken by copy, so sorting it leaves the caller's samples in their original order.
// The index is floor(p × size), capped at size − 1. For example, 20000 samples at p = 0.99 give
// index 19800, and 3 samples at p = 0.5 give index 1. An empty vector yields 0.
double Percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

void Report(benchmark::State& st, const std::vector<double>& v) {
    st.counters["median_us"] = Percentile(v, 0.5);
    st.counters["p99_us"] = Percentile(v, 0.99);
}

void BM_UnixSocketPingPong(benchmark::State& st) {
    const auto bytes = static_cast<size_t>(st.range(0));
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
        st.SkipWithError("socketpair");
        return;
    }
    // The child echoes each message back once it has read a full `bytes`. It exits through `_exit`
    // when `recv` reports end-of-stream or an error, or when a `send` comes back short, so it
    // never returns into the benchmark framework.
    const pid_t echo = ::fork();
    if (echo == 0) {
        ::close(pair[0]);
        std::vector<uint8_t> b(bytes);
        for (;;) {
            size_t got = 0;
            while (got < bytes) {
                const ssize_t n = ::recv(pair[1], b.data() + got, bytes - got, 0);
                // End-of-stream arrives when the parent closes `pair[0]` after its loop. That is
                // what lets `waitpid` below return.
                if (n <= 0) ::_exit(0);
                got += static_cast<size_t>(n);
            }
            if (::send(pair[1], b.data(), bytes, MSG_NOSIGNAL) != static_cast<ssize_t>(bytes)) ::_exit(0);
        }
    }
    ::close(pair[1]);
    std::vector<uint8_t> b(bytes, 0x5A);
    auto& v = Samples()["ping-pong"];
    v.clear();
    for (auto _ : st) {
        const auto t0 = Clock::now();
        (void)!::send(pair[0], b.data(), bytes, MSG_NOSIGNAL);
        size_t got = 0;
        while (got < bytes) {
            const ssize_t n = ::recv(pair[0], b.data() + got, bytes - got, 0);
            // If the echo side has gone, the reply is cut short, but the iteration's time is still
            // recorded.
            if (n <= 0) break;
            got += static_cast<size_t>(n);
        }
        // Each sample spans the send and the complete reply.
        v.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    }
    ::close(pair[0]);
    int status;
    ::waitpid(echo, &status, 0);
    Report(st, v);
}
// A fixed iteration count gives each run the same number of samples for its percentiles.
BENCHMARK(BM_UnixSocketPingPong)->Arg(136)->Iterations(20000)->Unit(benchmark::kMicrosecond);

void BM_DeviceIoControlIdentify(benchmark::State& st) {
    const auto paths = koralintest::FindKoralins();
    // Without `FILE_FLAG_OVERLAPPED`, the handle makes every command a blocking call.
    HANDLE device = paths.empty() ? INVALID_HANDLE_VALUE
                                  : CreateFileW(paths[0].c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                                OPEN_EXISTING, 0, nullptr);
    if (device == INVALID_HANDLE_VALUE) {
        st.SkipWithError("no Koralin in the machine");
        return;
    }
    auto& v = Samples()["DeviceIoControl"];
    v.clear();
    for (auto _ : st) {
        // The block is built before `t0`, so only the request itself is timed.
        ControlRequest id = koralintest::Block(DeviceGroup, DevIdentify);
        const auto t0 = Clock::now();
        const DWORD error = koralintest::Command(device, id);
        // The sample is stored before the error check, so a failing iteration's time stays in the
        // vector.
        v.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
        if (error) {
            st.SkipWithError("identify failed");
            break;
        }
    }
    CloseHandle(device);
    Report(st, v);
}
BENCHMARK(BM_DeviceIoControlIdentify)->Iterations(20000)->Unit(benchmark::kMicrosecond);

// Two requests stay parked, so that every capture transfer finds one; each
// completion is measured against the performance counter the driver read
// when it completed it (the machine's counter and the client's are one, as
// on Windows).
void BM_NotificationLatency(benchmark::State& st) {
    const auto paths = koralintest::FindKoralins();
    if (paths.empty()) {
        st.SkipWithError("no Koralin in the machine");
        return;
    }
    // The handle for commands is synchronous. The handle for notifications is overlapped so that
    // requests can stay parked on it, and its completions arrive on `port` with key 1.
    HANDLE device = CreateFileW(paths[0].c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    HANDLE notify = CreateFileW(paths[0].c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                FILE_FLAG_OVERLAPPED, nullptr);
    HANDLE port = CreateIoCompletionPort(notify, nullptr, 1, 0);
    LARGE_INTEGER frequency;
    QueryPerformanceFrequency(&frequency);
    constexpr int kParked = 2;
    OVERLAPPED o[kParked] = {};
    ControlRequest block[kParked];
    // Park clears the block and its `OVERLAPPED`, then issues a notify request whose output is
    // that same block. The request stays pending until the driver completes it.
    auto park = [&](int i) {
        block[i] = koralintest::Block(StreamGroup, NotifyPark);
        o[i] = OVERLAPPED{};
        DWORD bytes;
        DeviceIoControl(notify, IOCTL_KRL_NOTIFY, &block[i], sizeof block[i], &block[i], sizeof block[i], &bytes, &o[i]);
    };
    for (int i = 0; i < kParked; ++i) park(i);
    ControlRequest start = koralintest::Block(StreamGroup, StrStartChannels);
    // Capture mask bit 0 selects the first capture channel. Starting capture is what produces the
    // transfers that complete the parked requests.
    StartChannelsFields::CaptureMask(start) = 1;
    StartChannelsFields::Enable(start) = 1;
    koralintest::Command(device, start);
    auto& v = Samples()["notification"];
    v.clear();
    for (auto _ : st) {
        DWORD bytes;
        ULONG_PTR key;
        LPOVERLAPPED done = nullptr;
        // A one-second timeout stops the loop from hanging when no completion comes.
        const BOOL ok = GetQueuedCompletionStatus(port, &bytes, &key, &done, 1000);
        LARGE_INTEGER now;
        QueryPerformanceCounter(&now);
        if (!ok || !done) {
            st.SkipWithError("no notification within a second");
            break;
        }
        // `done` points into `o`, so its offset from `o` gives the slot (0 or 1) that names the
        // completed block.
        const int i = static_cast<int>(done - o);
        const auto stamped = static_cast<int64_t>(block[i].slot32);
        // Counter ticks are converted to microseconds. For example, 25000 ticks at a frequency of
        // 10000000 give 2500 µs.
        v.push_back(static_cast<double>(now.QuadPart - stamped) * 1e6 / static_cast<double>(frequency.QuadPart));
        // Re-parking the same slot keeps two requests outstanding for the next transfer.
        park(i);
    }
    // The same block, with `Enable` cleared, stops the channels it started.
    StartChannelsFields::Enable(start) = 0;
    koralintest::Command(device, start);
    CloseHandle(notify);  // the parked ones come back cancelled
    CloseHandle(port);
    CloseHandle(device);
    Report(st, v);
}
BENCHMARK(BM_NotificationLatency)->Iterations(3000)->Unit(benchmark::kMicrosecond);
}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    koralintest::MachineProcess machine;
    // The machine has to be running before any benchmark searches for a device. `Log` holds its
    // output for the failure message.
    if (!machine.Start({"--input", "1=tone:1000:-6"})) {
        std::fprintf(stderr, "machine_benchmarks: koralind did not start:\n%s", machine.Log().c_str());
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    const auto& s = Samples();
    // A benchmark filter can leave one of the two out, so the comparison is printed only when both
    // sets of samples exist.
    if (s.count("ping-pong") && s.count("DeviceIoControl")) {
        const double bare = Percentile(s.at("ping-pong"), 0.5);
        const double ioctl = Percentile(s.at("DeviceIoControl"), 0.5);
        std::printf("DeviceIoControl round trip median %.1f us = %.2f x the bare 136-byte ping-pong (%.1f us)\n",
                    ioctl, ioctl / bare, bare);
    }
    if (s.count("notification"))
        std::printf("notification latency: median %.1f us, p99 %.1f us\n", Percentile(s.at("notification"), 0.5),
                    Percentile(s.at("notification"), 0.99));
    // The exit status also reports whether the machine stopped cleanly.
    return machine.Stop() == 0 ? 0 : 1;
}
