// Per-period cost of the streaming path, each figure beside memcpy of as many
// bytes, measured in the same run: 24-bit unpack and pack, RoutePeriod and
// MixPeriod, and the whole path for one period (unpack, route, mix, pack),
// under the heaviest load (every client, channel and route active, both mirror
// switches) and a typical one (ASIO stereo in and out, one WaveRT stereo
// playback stream, no routes). Run with tools/run-benchmarks.sh.
//
// Trustworthy on a shared, noisy machine:
// - every buffer, the kernels' and memcpy's alike, starts on a 64-byte line;
// - a batch of periods is timed with its own clock reads; between batches,
//   outside the timing, the clients write fresh audio into their playback
//   rings (as they do shortly before the driver mixes it) and take what was
//   captured;
// - each batch of the operation is followed by a batch of memcpy touching as
//   many bytes (it copies half the bytes the operation reads plus writes), so
//   both see the same machine speed: `x_memcpy` is the median of the pairs'
//   ratios of times;
// - the figures are medians over batches, so one the scheduler interrupted
//   does not move them; run with repetitions in random interleaving (the
//   script does) and read the median; min and max show the machine's two
//   speed modes.
#include "Routing.h"
#include "WireFormat.h"
#include "wdm.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <random>
#include <vector>

namespace {

// The driver runs its AVX paths inside a save of the AVX state; so do the
// benchmarks, outside the timed loop (the 1 ms transfer times its saves).
class AvxStateSaved {
public:
    AvxStateSaved() { KeSaveExtendedProcessorState(XSTATE_MASK_AVX, &save_); }
    ~AvxStateSaved() { KeRestoreExtendedProcessorState(&save_); }
    AvxStateSaved(const AvxStateSaved&) = delete;
    AvxStateSaved& operator=(const AvxStateSaved&) = delete;

private:
    XSTATE_SAVE save_{};
};

// Memory starting on a 64-byte line, zeroed.
template <class T>
class Aligned {
public:
    explicit Aligned(size_t count)
        : count_(count), data_(static_cast<T*>(std::aligned_alloc(64, (count * sizeof(T) + 63) / 64 * 64))) {
        std::memset(static_cast<void*>(data_.get()), 0, count * sizeof(T));
    }
    T* data() const { return data_.get(); }
    size_t size() const { return count_; }
    T& operator[](size_t i) const { return data_.get()[i]; }

private:
    struct Free {
        void operator()(T* p) const { std::free(p); }
    };
    size_t count_;
    std::unique_ptr<T, Free> data_;
};

// Audio-like samples: 24 bits of signal in the upper bits, well inside full scale.
void FillAudio(int32_t* samples, size_t count, uint32_t seed) {
    std::mt19937 rng(seed);
    for (size_t i = 0; i < count; ++i) samples[i] = (static_cast<int32_t>(rng() % 0x20000000u) - 0x10000000) & ~0xFF;
}

void FillBytes(uint8_t* bytes, size_t count, uint32_t seed) {
    std::mt19937 rng(seed);
    for (size_t i = 0; i < count; ++i) bytes[i] = static_cast<uint8_t>(rng());
}

// Bytes an operation reads and writes per frame: the clients' rings, the bus,
// the period and the wire, not the routing's own scratch planes.
struct Footprint {
    size_t read, written;
};

using Clock = std::chrono::steady_clock;
// A timed stretch of memcpy covers at least this many bytes.
constexpr size_t kTimedBytes = 64 * 1024;

double Seconds(Clock::time_point from, Clock::time_point to) { return std::chrono::duration<double>(to - from).count(); }

double Median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::nth_element(v.begin(), v.begin() + v.size() / 2, v.end());
    return v[v.size() / 2];
}

// Times `batch` calls of `op` per iteration, `prepare` running untimed before
// each batch, then as many copies of memcpy over the same bytes. Reports the
// median batch per period and per frame (a batch the scheduler interrupted
// does not move it), and the median of each batch's ratio to the memcpy batch
// right after it.
template <class Prepare, class Op>
void Measure(benchmark::State& st, uint32_t frames, uint32_t batch, Footprint footprint, Prepare prepare, Op op) {
    const size_t copyBytes = (footprint.read + footprint.written) * frames / 2;
    Aligned<uint8_t> from(copyBytes), to(copyBytes);
    FillBytes(from.data(), copyBytes, 5);
    // Enough copies that the clock reads around them do not count.
    const size_t copies = std::max<size_t>(batch, (kTimedBytes + copyBytes - 1) / copyBytes);
    std::vector<double> opNs, copyNs, ratio;
    for (auto _ : st) {
        prepare(batch);
        const auto start = Clock::now();
        for (uint32_t i = 0; i < batch; ++i) op();
        const auto opDone = Clock::now();
        for (size_t i = 0; i < copies; ++i) {
            std::memcpy(to.data(), from.data(), copyBytes);
            benchmark::ClobberMemory();
        }
        const auto copyDone = Clock::now();
        st.SetIterationTime(Seconds(start, opDone));
        opNs.push_back(1e9 * Seconds(start, opDone) / batch);
        copyNs.push_back(1e9 * Seconds(opDone, copyDone) / static_cast<double>(copies));
        ratio.push_back(opNs.back() / copyNs.back());
    }
    st.counters["ns/period"] = Median(opNs);
    st.counters["ns/frame"] = Median(opNs) / frames;
    st.counters["memcpy_ns/frame"] = Median(copyNs) / frames;
    st.counters["x_memcpy"] = Median(ratio);
}

// Periods per timed batch of routing: the ASIO rings hold 8192 samples, so a
// batch fed at once still fits them.
uint32_t Batch(uint32_t frames) { return std::min<uint32_t>(16, kAsioRingCapacity / frames); }
// Conversions need no feeding: batches of at least 8192 frames.
uint32_t ConversionBatch(uint32_t frames) { return std::max<uint32_t>(16, 8192 / frames); }

void BM_Unpack(benchmark::State& st) {
    const AvxStateSaved avx;
    const auto frames = static_cast<uint32_t>(st.range(0));
    const size_t samples = size_t{frames} * kHwChannels;
    Aligned<uint8_t> wire(samples * 3);
    Aligned<int32_t> period(samples);
    FillBytes(wire.data(), wire.size(), 7);
    Measure(st, frames, ConversionBatch(frames), {3 * kHwChannels, 4 * kHwChannels}, [](uint32_t) {}, [&] {
        UnpackSamples(wire.data(), period.data(), samples);
        benchmark::ClobberMemory();
    });
}

void BM_Pack(benchmark::State& st) {
    const AvxStateSaved avx;
    const auto frames = static_cast<uint32_t>(st.range(0));
    const size_t samples = size_t{frames} * kHwChannels;
    Aligned<int32_t> period(samples);
    Aligned<uint8_t> wire(samples * 3);
    FillAudio(period.data(), samples, 3);
    Measure(st, frames, ConversionBatch(frames), {4 * kHwChannels, 3 * kHwChannels}, [](uint32_t) {}, [&] {
        PackSamples(period.data(), wire.data(), samples);
        benchmark::ClobberMemory();
    });
}

enum class Load { Heaviest, Typical };

// A routing state with its clients' rings, as the driver has it under a load.
// Heaviest: WaveRT and the unused FIFO table with one six-channel FIFO per
// direction for all their channels, ASIO with twelve rings, every mask full,
// all 24 routes on, both mirror switches on. Typical: ASIO channels 0-1 both
// ways, a WaveRT stereo playback FIFO on channels 0-1, no routes.
class Clients {
public:
    Clients(Load load, uint32_t frames) : load_(load), B_(frames) {
        status_.metersOn = 1;
        InitRouting(r_, bus_.data(), scratch_.data(), &mixer_, &status_);
        FillAudio(audio_.data(), audio_.size(), 99);
        const uint32_t fifoChannels = load == Load::Heaviest ? kClientChannels : 2;
        for (uint32_t i = 0; i < kFifos; ++i) {
            storage_[i] = std::make_unique<Aligned<int32_t>>(size_t{kFifoFrames} * fifoChannels);
            FillAudio(storage_[i]->data(), storage_[i]->size(), 100 + i);
            fifos_[i].Init(fifoChannels * 4, kFifoFrames, storage_[i]->data(), false);
            fifos_[i].channels = fifoChannels;
        }
        for (uint32_t d = 0; d < kDirections; ++d)
            for (uint32_t c = 0; c < kClientChannels; ++c) {
                const size_t offset = (d * kClientChannels + c) * kAsioChannelSliceSize;
                SharedRingView::Format(shared_.data(), shared_.size(), offset, kAsioRingCapacity, 0);
                r_.asioRings[d][c] = reinterpret_cast<SharedRing*>(shared_.data() + offset);
                FillAudio(reinterpret_cast<int32_t*>(shared_.data() + offset + kSharedRingSize), kAsioRingCapacity, 200 + c);
            }
        r_.sharedBase = shared_.data();
        r_.sharedSize = shared_.size();
        if (load == Load::Heaviest) {
            for (uint32_t k = 0; k < kClients; ++k)
                for (uint32_t d = 0; d < kDirections; ++d) SetActiveMask(r_, k, d, kClientChannelBits);
            for (uint32_t k : {kWaveRtClient, kSpareFifoClient})
                for (uint32_t d = 0; d < kDirections; ++d)
                    for (uint32_t c = 0; c < kClientChannels; ++c) r_.clientRings[k][d][c] = &fifos_[k * 2 + d];
            for (uint32_t k = 0; k < kClients; ++k)
                for (uint32_t c = 0; c < kClientChannels; ++c) {
                    RoutingRecord& route = mixer_.routes[k][c];
                    route.active = 1;
                    route.incomingCount = 1;
                    route.destType = (k + 1) % kClients;
                    route.destIndex = (c + 1) % kClientChannels;
                }
            mixer_.mixVirtual12 = mixer_.mixVirtual34 = 1;
        } else {
            SetActiveMask(r_, kAsioClient, kPlayback, 0b11);
            SetActiveMask(r_, kAsioClient, kCapture, 0b11);
            SetActiveMask(r_, kWaveRtClient, kPlayback, 0b11);
            r_.clientRings[kWaveRtClient][kPlayback][0] = r_.clientRings[kWaveRtClient][kPlayback][1] = &fifos_[0];
        }
    }
    Clients(const Clients&) = delete;
    Clients& operator=(const Clients&) = delete;

    // What the clients do between batches, untimed: they write `periods`
    // periods of audio into every playback ring, as WaveRT and an ASIO host
    // do shortly before the driver mixes it, and take what was captured.
    void Feed(uint32_t periods) {
        const uint32_t frames = periods * B_;
        for (uint32_t i = 0; i < kFifos; ++i) {
            FrameRing& f = fifos_[i];
            f.Consume(f.Fill());
            if (i % 2 == kPlayback) f.CommitWrite(WriteAudio(f.ReserveWrite(frames), f.elementSize));
        }
        for (uint32_t c = 0; c < kClientChannels; ++c) {
            auto play = SharedRingView::OpenAddress(shared_.data(), shared_.size(), r_.asioRings[kPlayback][c]);
            play->Consume(play->Fill());
            play->CommitWrite(WriteAudio(play->ReserveWrite(frames), sizeof(int32_t)));
            auto rec = SharedRingView::OpenAddress(shared_.data(), shared_.size(), r_.asioRings[kCapture][c]);
            rec->Consume(rec->Fill());
        }
    }

    // Bytes per frame each side reads and writes under this load. Heaviest,
    // mixing: reads two six-channel FIFOs and six ASIO rings; writes the
    // period and 18 bus slots. Capture routing: reads the period, 18 bus slots
    // (client 3 has no FIFO) and the input routes' 4 slots (they add); writes
    // two six-channel FIFOs, six ASIO rings, 24 bus slots cleared and the 4
    // input routes' slots. Typical, mixing: reads a stereo FIFO and two ASIO
    // rings, writes the period; capture: reads the period, writes two rings.
    Footprint Mixing() const { return load_ == Load::Heaviest ? Footprint{72, 16 + 72} : Footprint{16, 16}; }
    Footprint Capture() const {
        return load_ == Load::Heaviest ? Footprint{16 + 72 + 16, 48 + 24 + 96 + 16} : Footprint{16, 8};
    }

    RoutingState& Routing() { return r_; }
    uint32_t Frames() const { return B_; }

private:
    // Audio into a reserved region (both parts when it wraps); returns the
    // frames written.
    uint32_t WriteAudio(const RingRegion& region, size_t bytesPerFrame) {
        const size_t first = region.firstCount * bytesPerFrame, second = region.secondCount * bytesPerFrame;
        const auto* audio = reinterpret_cast<const std::byte*>(audio_.data());
        if (first) std::memcpy(region.first, audio, first);
        if (second) std::memcpy(region.second, audio + first, second);
        return region.count();
    }

    static constexpr uint32_t kFifos = 4;  // clients 0 and 1, each direction
    static constexpr uint32_t kFifoFrames = 32768;
    Load load_;
    uint32_t B_;
    MixerState mixer_ = DefaultMixerState();
    StatusBlock status_{};
    Aligned<int32_t> bus_{kBusBytes / sizeof(int32_t)};
    Aligned<int32_t> scratch_{kScratchBytes / sizeof(int32_t)};
    std::unique_ptr<Aligned<int32_t>> storage_[kFifos];
    FrameRing fifos_[kFifos];
    Aligned<uint8_t> shared_{size_t{kAsioChannelSliceSize} * kDirections * kClientChannels};
    // As much audio as one batch writes into a six-channel FIFO.
    Aligned<int32_t> audio_{size_t{kAsioRingCapacity} * kClientChannels};
    RoutingState r_{};
};

Footprint operator+(Footprint a, Footprint b) { return {a.read + b.read, a.written + b.written}; }

void BM_RoutePeriod(benchmark::State& st) {
    const AvxStateSaved avx;
    Clients clients(static_cast<Load>(st.range(1)), static_cast<uint32_t>(st.range(0)));
    const uint32_t B = clients.Frames();
    Aligned<int32_t> period(size_t{B} * kHwChannels);
    FillAudio(period.data(), period.size(), 9);
    Measure(st, B, Batch(B), clients.Capture(), [&](uint32_t n) { clients.Feed(n); },
            [&] { RoutePeriod(clients.Routing(), period.data(), B, VectorPaths::All); });
}

void BM_MixPeriod(benchmark::State& st) {
    const AvxStateSaved avx;
    Clients clients(static_cast<Load>(st.range(1)), static_cast<uint32_t>(st.range(0)));
    const uint32_t B = clients.Frames();
    Aligned<int32_t> period(size_t{B} * kHwChannels);
    Measure(st, B, Batch(B), clients.Mixing(), [&](uint32_t n) { clients.Feed(n); }, [&] {
        MixPeriod(clients.Routing(), period.data(), B, VectorPaths::All);
        benchmark::ClobberMemory();
    });
}

// Unpack one period, route it, mix one, pack it: what one period costs.
void BM_WholePeriod(benchmark::State& st) {
    const AvxStateSaved avx;
    Clients clients(static_cast<Load>(st.range(1)), static_cast<uint32_t>(st.range(0)));
    const uint32_t B = clients.Frames();
    const size_t samples = size_t{B} * kHwChannels;
    Aligned<uint8_t> wireIn(samples * 3), wireOut(samples * 3);
    Aligned<int32_t> captured(samples), mixed(samples);
    FillBytes(wireIn.data(), wireIn.size(), 11);
    const Footprint conversions{(3 + 4) * kHwChannels, (4 + 3) * kHwChannels};
    Measure(st, B, Batch(B), conversions + clients.Capture() + clients.Mixing(), [&](uint32_t n) { clients.Feed(n); },
            [&] {
                UnpackSamples(wireIn.data(), captured.data(), samples);
                RoutePeriod(clients.Routing(), captured.data(), B, VectorPaths::All);
                MixPeriod(clients.Routing(), mixed.data(), B, VectorPaths::All);
                PackSamples(mixed.data(), wireOut.data(), samples);
                benchmark::ClobberMemory();
            });
    // At 192 kHz one period lasts B / 192000 s: the share of it the path takes.
    st.counters["%_of_192k_period"] = st.counters["ns/period"] / (1e9 * B / 192000.0) * 100;
}

// What the two completions of one 1 ms transfer do at 192 kHz with 32-frame
// periods: 192 frames, six periods, each way. Capture: save the extended
// state, unpack the transfer in one call, route its six periods, restore.
// Playback: save, mix six periods, pack them in one call, restore. Reported
// per period, the saves included.
void BM_Transfer192k(benchmark::State& st) {
    constexpr uint32_t kTransferFrames = 192;
    Clients clients(static_cast<Load>(st.range(1)), static_cast<uint32_t>(st.range(0)));
    const uint32_t B = clients.Frames();
    const uint32_t periods = kTransferFrames / B;
    const size_t samples = size_t{kTransferFrames} * kHwChannels;
    Aligned<uint8_t> wireIn(samples * 3), wireOut(samples * 3);
    Aligned<int32_t> captured(samples), mixed(samples);
    FillBytes(wireIn.data(), wireIn.size(), 13);
    const Footprint conversions{(3 + 4) * kHwChannels, (4 + 3) * kHwChannels};
    KIRQL irql;
    KeRaiseIrql(DISPATCH_LEVEL, &irql);
    Measure(st, kTransferFrames, 1, conversions + clients.Capture() + clients.Mixing(),
            [&](uint32_t) { clients.Feed(periods); },
            [&] {
                XSTATE_SAVE save;
                KeSaveExtendedProcessorState(XSTATE_MASK_AVX, &save);
                UnpackSamples(wireIn.data(), captured.data(), samples, VectorPaths::All);
                for (uint32_t p = 0; p < periods; ++p)
                    RoutePeriod(clients.Routing(), captured.data() + size_t{p} * B * kHwChannels, B, VectorPaths::All);
                KeRestoreExtendedProcessorState(&save);
                KeSaveExtendedProcessorState(XSTATE_MASK_AVX, &save);
                for (uint32_t p = 0; p < periods; ++p)
                    MixPeriod(clients.Routing(), mixed.data() + size_t{p} * B * kHwChannels, B, VectorPaths::All);
                PackSamples(mixed.data(), wireOut.data(), samples, VectorPaths::All);
                KeRestoreExtendedProcessorState(&save);
                benchmark::ClobberMemory();
            });
    KeLowerIrql(irql);
    // Measure reports per transfer here: per period, and its share of one.
    st.counters["ns/period"] = st.counters["ns/period"] / periods;
    st.counters["%_of_192k_period"] = st.counters["ns/period"] / (1e9 * B / 192000.0) * 100;
}

double Smallest(const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); }
double Largest(const std::vector<double>& v) { return *std::max_element(v.begin(), v.end()); }

void Sizes(benchmark::internal::Benchmark* b) {
    b->UseManualTime()->ComputeStatistics("min", Smallest)->ComputeStatistics("max", Largest);
}

// The conversions also at 192 frames: a whole 1 ms transfer at 192 kHz.
void ConversionArgs(benchmark::internal::Benchmark* b) {
    Sizes(b);
    b->ArgName("B");
    for (int frames : {32, 192, 256, 2048}) b->Arg(frames);
}

void LoadArgs(benchmark::internal::Benchmark* b) {
    Sizes(b);
    b->ArgNames({"B", "typical"});
    for (int load : {0, 1})
        for (int frames : {32, 256, 2048}) b->Args({frames, load});
}

}  // namespace

BENCHMARK(BM_Unpack)->Apply(ConversionArgs);
BENCHMARK(BM_Pack)->Apply(ConversionArgs);
BENCHMARK(BM_RoutePeriod)->Apply(LoadArgs);
BENCHMARK(BM_MixPeriod)->Apply(LoadArgs);
BENCHMARK(BM_WholePeriod)->Apply(LoadArgs);
BENCHMARK(BM_Transfer192k)->Apply(Sizes)->ArgNames({"B", "typical"})->Args({32, 0})->Args({32, 1});
BENCHMARK_MAIN();
