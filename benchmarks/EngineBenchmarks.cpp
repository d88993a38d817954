// Per-period cost of the streaming path: 24-bit unpack and pack against memcpy
// of the same bytes, RoutePeriod and MixPeriod with every client, channel and
// route active, and the whole path for one period.
#include "Routing.h"
#include "WireFormat.h"

#include <benchmark/benchmark.h>

#include <random>
#include <vector>

namespace {

// The driver converts inside a save of the AVX state; so does the benchmark,
// outside the timed loop.
class AvxStateSaved {
public:
    AvxStateSaved() { KeSaveExtendedProcessorState(XSTATE_MASK_AVX, &save_); }
    ~AvxStateSaved() { KeRestoreExtendedProcessorState(&save_); }
    AvxStateSaved(const AvxStateSaved&) = delete;
    AvxStateSaved& operator=(const AvxStateSaved&) = delete;

private:
    XSTATE_SAVE save_{};
};

std::vector<uint8_t> RandomBytes(size_t n) {
    std::vector<uint8_t> v(n);
    std::mt19937 rng(7);
    for (auto& b : v) b = static_cast<uint8_t>(rng());
    return v;
}

void BM_Memcpy(benchmark::State& st) {
    const size_t bytes = static_cast<size_t>(st.range(0)) * kWireBytesPerFrame;
    auto src = RandomBytes(bytes);
    std::vector<uint8_t> dst(bytes);
    for (auto _ : st) {
        std::memcpy(dst.data(), src.data(), bytes);
        benchmark::DoNotOptimize(dst.data());
        benchmark::ClobberMemory();
    }
    st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * bytes));
    st.counters["ns/frame"] = benchmark::Counter(static_cast<double>(st.iterations() * st.range(0)),
                                                 benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_Unpack(benchmark::State& st) {
    const AvxStateSaved avx;
    const size_t frames = static_cast<size_t>(st.range(0));
    auto src = RandomBytes(frames * kWireBytesPerFrame);
    std::vector<int32_t> dst(frames * kHwChannels);
    for (auto _ : st) {
        UnpackSamples(src.data(), dst.data(), frames * kHwChannels);
        benchmark::DoNotOptimize(dst.data());
        benchmark::ClobberMemory();
    }
    st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * frames * kWireBytesPerFrame));
    st.counters["ns/frame"] = benchmark::Counter(static_cast<double>(st.iterations() * frames),
                                                 benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_Pack(benchmark::State& st) {
    const AvxStateSaved avx;
    const size_t frames = static_cast<size_t>(st.range(0));
    std::vector<int32_t> src(frames * kHwChannels);
    std::mt19937 rng(3);
    for (auto& s : src) s = static_cast<int32_t>(rng());
    std::vector<uint8_t> dst(frames * kWireBytesPerFrame);
    for (auto _ : st) {
        PackSamples(src.data(), dst.data(), frames * kHwChannels);
        benchmark::DoNotOptimize(dst.data());
        benchmark::ClobberMemory();
    }
    st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * frames * kWireBytesPerFrame));
    st.counters["ns/frame"] = benchmark::Counter(static_cast<double>(st.iterations() * frames),
                                                 benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// Routing with every client, channel and route busy: WaveRT and the unused
// FIFO table with six-channel FIFOs, ASIO with twelve rings in a shared
// buffer, all 24 routes on, both mirror switches on.
struct BusyRouting {
    MixerState mixer = DefaultMixerState();
    StatusBlock status{};
    std::vector<int32_t> bus = std::vector<int32_t>(kBusBytes / sizeof(int32_t));
    std::vector<int32_t> scratch = std::vector<int32_t>(kScratchBytes / sizeof(int32_t));
    std::vector<std::vector<uint8_t>> fifoStorage = std::vector<std::vector<uint8_t>>(4);
    std::vector<FrameRing> fifos = std::vector<FrameRing>(4);
    std::vector<uint8_t> shared;
    std::vector<int32_t> mixed;
    RoutingState r{};
    uint32_t B;

    explicit BusyRouting(uint32_t frames) : mixed(size_t{frames} * kHwChannels), B(frames) {
        status.metersOn = 1;
        InitRouting(r, bus.data(), scratch.data(), &mixer, &status);
        for (uint32_t k = 0; k < kClients; ++k)
            for (uint32_t d = 0; d < kDirections; ++d) SetActiveMask(r, k, d, kClientChannelBits);
        for (uint32_t k = 0; k < 2; ++k) {
            for (uint32_t d = 0; d < kDirections; ++d) {
                const size_t idx = k * 2 + d;
                fifoStorage[idx].assign(size_t{32768} * 6 * 4, 0);
                fifos[idx].Init(6 * 4, 32768, fifoStorage[idx].data(), true);
                fifos[idx].channels = 6;
                for (uint32_t c = 0; c < kClientChannels; ++c) r.clientRings[k][d][c] = &fifos[idx];
            }
        }
        const size_t ringBytes = sizeof(SharedRing) + 8192 * 4;
        shared.assign(ringBytes * 12 + 64, 0);
        r.sharedBase = shared.data();
        r.sharedSize = shared.size();
        for (uint32_t d = 0; d < kDirections; ++d)
            for (uint32_t c = 0; c < kClientChannels; ++c) {
                const size_t offset = (d * kClientChannels + c) * ringBytes;
                SharedRingView::Format(shared.data(), shared.size(), offset, 8192, 0);
                r.asioRings[d][c] = reinterpret_cast<SharedRing*>(shared.data() + offset);
            }
        for (uint32_t k = 0; k < kClients; ++k)
            for (uint32_t c = 0; c < kClientChannels; ++c) {
                RoutingRecord& route = mixer.routes[k][c];
                route.active = 1;
                route.incomingCount = 1;
                route.destType = (k + 1) % kClients;
                route.destIndex = (c + 1) % kClientChannels;
            }
        mixer.mixVirtual12 = mixer.mixVirtual34 = 1;
    }
    // Keeps the playback sources fed so every period finds B frames.
    void Feed() {
        for (uint32_t k = 0; k < 2; ++k) {
            FrameRing& f = fifos[k * 2];
            f.CommitWrite(f.ReserveWrite(B).count());
            FrameRing& cap = fifos[k * 2 + 1];
            cap.Consume(cap.Fill());
        }
        for (uint32_t c = 0; c < kClientChannels; ++c) {
            auto play = SharedRingView::OpenAddress(shared.data(), shared.size(), r.asioRings[kPlayback][c]);
            play->CommitWrite(play->ReserveWrite(B).count());
            auto rec = SharedRingView::OpenAddress(shared.data(), shared.size(), r.asioRings[kCapture][c]);
            rec->Consume(rec->Fill());
        }
    }
};

// Refilling the sources between periods: included in the period benchmarks
// below (pausing the timer costs more than this), reported here on its own.
void BM_Feed(benchmark::State& st) {
    BusyRouting be(static_cast<uint32_t>(st.range(0)));
    for (auto _ : st) be.Feed();
}

void BM_RoutePeriod(benchmark::State& st) {
    BusyRouting be(static_cast<uint32_t>(st.range(0)));
    std::vector<int32_t> period(size_t{be.B} * kHwChannels, 0x123400);
    for (auto _ : st) {
        be.Feed();
        RoutePeriod(be.r, period.data(), be.B);
    }
    st.counters["ns/frame"] = benchmark::Counter(static_cast<double>(st.iterations() * be.B),
                                                 benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_MixPeriod(benchmark::State& st) {
    BusyRouting be(static_cast<uint32_t>(st.range(0)));
    for (auto _ : st) {
        be.Feed();
        MixPeriod(be.r, be.mixed.data(), be.B);
    }
    st.counters["ns/frame"] = benchmark::Counter(static_cast<double>(st.iterations() * be.B),
                                                 benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// Unpack one period, route it, mix one, pack it: what one period costs.
void BM_WholePeriod(benchmark::State& st) {
    const AvxStateSaved avx;
    BusyRouting be(static_cast<uint32_t>(st.range(0)));
    const size_t samples = size_t{be.B} * kHwChannels;
    auto wireIn = RandomBytes(size_t{be.B} * kWireBytesPerFrame);
    std::vector<uint8_t> wireOut(wireIn.size());
    std::vector<int32_t> period(samples);
    for (auto _ : st) {
        be.Feed();
        UnpackSamples(wireIn.data(), period.data(), samples);
        RoutePeriod(be.r, period.data(), be.B);
        MixPeriod(be.r, be.mixed.data(), be.B);
        PackSamples(be.mixed.data(), wireOut.data(), samples);
        benchmark::DoNotOptimize(wireOut.data());
    }
    st.counters["ns/frame"] = benchmark::Counter(static_cast<double>(st.iterations() * be.B),
                                                 benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    // At 192 kHz one period lasts B / 192000 s; report the share of it used.
    st.counters["period_us_at_192k"] = 1e6 * be.B / 192000.0;
}

}  // namespace

BENCHMARK(BM_Memcpy)->Arg(32)->Arg(256)->Arg(2048);
BENCHMARK(BM_Unpack)->Arg(32)->Arg(256)->Arg(2048);
BENCHMARK(BM_Pack)->Arg(32)->Arg(256)->Arg(2048);
BENCHMARK(BM_Feed)->Arg(32)->Arg(2048);
BENCHMARK(BM_RoutePeriod)->Arg(32)->Arg(256)->Arg(2048);
BENCHMARK(BM_MixPeriod)->Arg(32)->Arg(256)->Arg(2048);
BENCHMARK(BM_WholePeriod)->Arg(32)->Arg(256)->Arg(2048);
BENCHMARK_MAIN();
