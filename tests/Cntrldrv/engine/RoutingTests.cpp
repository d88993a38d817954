// One period at a time, with no bus and no device: mixing with saturation,
// the Patchlane bus, mirror switches and meters, on a routing state of its own
// with an ASIO-style shared buffer and WaveRT-style FIFOs.
#include "Routing.h"
#include "kernel/KernelSim.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace {

class Routing : public ::testing::Test {
protected:
    static constexpr uint32_t B = 256;
    static constexpr uint32_t kRingCapacity = 8192;
    static constexpr size_t kRingBytes = sizeof(SharedRing) + kRingCapacity * 4;

    void SetUp() override {
        status.metersOn = 1;
        InitRouting(r, bus.data(), scratch.data(), &mixer, &status);
        r.sharedBase = shared.data();
        r.sharedSize = shared.size();
        for (uint32_t d = 0; d < kDirections; ++d)
            for (uint32_t c = 0; c < kClientChannels; ++c) {
                const size_t offset = (d * kClientChannels + c) * kRingBytes;
                ASSERT_EQ(SharedRingView::Format(shared.data(), shared.size(), offset, kRingCapacity, 0), 0);
                r.asioRings[d][c] = reinterpret_cast<SharedRing*>(shared.data() + offset);
            }
    }
    void Activate(uint32_t client, uint32_t direction, uint32_t mask) { SetActiveMask(r, client, direction, mask); }
    // A WaveRT-style FIFO of `channels` samples per frame on every channel of client 0.
    FrameRing* AttachFifo(uint32_t direction, uint32_t channels) {
        auto& f = fifos[direction];
        f = std::make_unique<Fifo>();
        f->storage.assign(size_t{32768} * channels * 4, 0);
        EXPECT_EQ(f->ring.Init(channels * 4, 32768, f->storage.data(), true), 0);
        f->ring.channels = channels;
        for (uint32_t c = 0; c < kClientChannels; ++c) r.clientRings[kWaveRtClient][direction][c] = &f->ring;
        return &f->ring;
    }
    void FillFifo(FrameRing* fifo, uint32_t frames, const std::function<int32_t(uint32_t frame, uint32_t channel)>& value) {
        RingRegion w = fifo->ReserveWrite(frames);
        auto* d = reinterpret_cast<int32_t*>(w.first);
        for (uint32_t f = 0; f < w.firstCount; ++f)
            for (uint32_t c = 0; c < fifo->channels; ++c) d[f * fifo->channels + c] = value(f, c);
        fifo->CommitWrite(w.firstCount);
    }
    SharedRingView AsioRing(uint32_t direction, uint32_t channel) {
        auto view = SharedRingView::Open(shared.data(), shared.size(), (direction * kClientChannels + channel) * kRingBytes);
        EXPECT_TRUE(view.has_value());
        return *view;
    }
    void FillAsio(uint32_t channel, int32_t value, uint32_t samples = B) {
        SharedRingView ring = AsioRing(kPlayback, channel);
        RingRegion w = ring.ReserveWrite(samples);
        auto* d = reinterpret_cast<int32_t*>(w.first);
        for (uint32_t i = 0; i < w.firstCount; ++i) d[i] = value;
        ring.CommitWrite(w.firstCount);
    }
    // Mixes one period; `Mixed` then holds it as device output samples.
    void Mix() {
        mixed.assign(size_t{B} * kHwChannels, 0x5A5A5A5A);
        lastLate = MixPeriod(r, mixed.data(), B);
    }
    bool MixPeriodLate() const { return lastLate & (1u << kWaveRtClient); }
    const int32_t* Mixed() const { return mixed.data(); }
    std::vector<int32_t> AsioCapture(uint32_t channel) {
        SharedRingView ring = AsioRing(kCapture, channel);
        RingRegion rr = ring.PeekRead(ring.Fill());
        std::vector<int32_t> v(rr.firstCount);
        if (rr.firstCount) std::memcpy(v.data(), rr.first, rr.firstCount * 4);
        return v;
    }
    std::vector<int32_t> Period(const std::function<int32_t(uint32_t frame, uint32_t channel)>& value) {
        std::vector<int32_t> p(B * 4);
        for (uint32_t f = 0; f < B; ++f)
            for (uint32_t c = 0; c < 4; ++c) p[f * 4 + c] = value(f, c);
        return p;
    }

    struct Fifo {
        FrameRing ring;
        std::vector<uint8_t> storage;
    };
    MixerState mixer = DefaultMixerState();
    StatusBlock status{};
    std::vector<int32_t> bus = std::vector<int32_t>(kBusBytes / sizeof(int32_t));
    std::vector<int32_t> scratch = std::vector<int32_t>(kScratchBytes / sizeof(int32_t));
    std::vector<uint8_t> shared = std::vector<uint8_t>(kRingBytes * kDirections * kClientChannels);
    std::array<std::unique_ptr<Fifo>, 2> fifos;
    std::vector<int32_t> mixed;
    uint32_t lastLate = 0;
    RoutingState r{};
};

TEST(SaturatingAdd, ClampsOnlyOnOverflow) {
    struct Row {
        int32_t a, b, sum;
    };
    const Row rows[] = {
        {0x60000000, 0x60000000, 0x7FFFFFFF},
        {-0x60000000, -0x60000000, INT32_MIN},
        {0x7FFFFFFF, 1, 0x7FFFFFFF},
        {INT32_MIN, -1, INT32_MIN},
        {5, -3, 2},
        {INT32_MIN, 0x7FFFFFFF, -1},
    };
    for (const auto& r : rows) EXPECT_EQ(SaturatingAdd(r.a, r.b), r.sum) << r.a << " + " << r.b;
}

TEST(Meters, PeakIsShiftedAndNegativesCountOneLess) {
    const int32_t loud[] = {0x01000000, -0x02000000, 0x00FFFFFF};
    EXPECT_EQ(MeterByte(loud, 3, 1), 1) << "-0x02000000 counts as 0x01FFFFFF";
    const int32_t full[] = {INT32_MIN};
    EXPECT_EQ(MeterByte(full, 1, 1), 127);
    const int32_t quiet[] = {0x00FFFFFF, -1};
    EXPECT_EQ(MeterByte(quiet, 2, 1), 0);
}

TEST_F(Routing, FirstContributorCopiesLaterOnesAddWithSaturation) {
    FrameRing* fifo = AttachFifo(0, 2);
    FillFifo(fifo, B, [](uint32_t, uint32_t) { return 0x60000000; });
    FillAsio(0, 0x60000000);
    Activate(0, 0, 0x1);
    Activate(kAsioClient, 0, 0x1);
    Mix();
    for (uint32_t f = 0; f < B; ++f) ASSERT_EQ(Mixed()[f * 4], 0x7FFFFFFF);
    EXPECT_EQ(fifo->Fill(), 0u) << "consumed after the period";
    EXPECT_EQ(AsioRing(0, 0).Fill(), 0u);
    EXPECT_EQ(status.outMeters[0], 127);
}

TEST_F(Routing, AShortFifoContributesNothingAndIsNotConsumed) {
    FrameRing* fifo = AttachFifo(0, 2);
    FillFifo(fifo, B - 1, [](uint32_t, uint32_t) { return 0x10000000; });
    Activate(0, 0, 0x1);
    Mix();
    for (uint32_t f = 0; f < B; ++f) ASSERT_EQ(Mixed()[f * 4], 0);
    EXPECT_EQ(fifo->Fill(), B - 1);
}

// The clients a period reports late: a ring of an active channel that cannot
// give (playback) or take (capture) a whole period. A client counts once
// however many of its channels fall short.
TEST_F(Routing, ClientsWhoseRingsFallShortOfAPeriodAreReportedLate) {
    struct Case {
        const char* what;
        uint32_t client, direction, mask;
        uint32_t samples;  // what the playback rings hold, or the room left in the capture rings
        bool detach;       // no ring attached to the active channels
        uint32_t late;
    };
    const Case cases[] = {
        {"ASIO playback, a whole period", kAsioClient, kPlayback, 0x3, B, false, 0},
        {"ASIO playback, one sample short", kAsioClient, kPlayback, 0x3, B - 1, false, 1u << kAsioClient},
        {"ASIO playback, both rings empty", kAsioClient, kPlayback, 0x3, 0, false, 1u << kAsioClient},
        {"ASIO playback, no ring attached", kAsioClient, kPlayback, 0x1, 0, true, 0},
        {"FIFO playback, a whole period", kWaveRtClient, kPlayback, 0x3, B, false, 0},
        {"FIFO playback, one frame short", kWaveRtClient, kPlayback, 0x3, B - 1, false, 1u << kWaveRtClient},
        {"ASIO capture, room for a period", kAsioClient, kCapture, 0x3, B, false, 0},
        {"ASIO capture, one sample less", kAsioClient, kCapture, 0x3, B - 1, false, 1u << kAsioClient},
        {"ASIO capture, no ring attached", kAsioClient, kCapture, 0x1, 0, true, 0},
        {"FIFO capture, room for a period", kWaveRtClient, kCapture, 0x3, B, false, 0},
        {"FIFO capture, full", kWaveRtClient, kCapture, 0x3, 0, false, 1u << kWaveRtClient},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SetUp();
        Activate(c.client, c.direction, c.mask);
        const bool asio = c.client == kAsioClient;
        if (asio && c.detach) r.asioRings[c.direction][0] = nullptr;
        if (!asio) {
            FrameRing* fifo = AttachFifo(c.direction, 2);
            if (c.direction == kPlayback) fifo->SetResetFlag(false);  // its stream has started
            const uint32_t frames = c.direction == kPlayback ? c.samples : 32768 - c.samples;
            FillFifo(fifo, frames, [](uint32_t, uint32_t) { return 1; });
        } else if (!c.detach) {
            for (uint32_t ch = 0; ch < 2; ++ch) {
                SharedRingView ring = AsioRing(c.direction, ch);
                const uint32_t n = c.direction == kPlayback ? c.samples : kRingCapacity - c.samples;
                RingRegion w = ring.ReserveWrite(n);
                ring.CommitWrite(w.firstCount);
            }
        }
        std::vector<int32_t> period(size_t{B} * kHwChannels, 0);
        const uint32_t late = c.direction == kPlayback ? MixPeriod(r, period.data(), B) : RoutePeriod(r, period.data(), B);
        EXPECT_EQ(late, c.late);
    }
}

// A playback FIFO just reset belongs to a stream that is starting: it is not
// late until it has given audio (a whole period, or what a mirror folds), or
// until it has been silent for 20 ms (960 frames at 48 kHz: 3 periods of 256
// are allowed, the 4th is late), and again after every reset.
TEST_F(Routing, AFifoIsLateOnlyOnceItsStreamHasStarted) {
    struct Case {
        const char* what;
        uint32_t channels;  // active, on the FIFO
        bool mirror;        // outputs 1-2 fold channels 3-4
        std::vector<uint32_t> fills;  // frames added before each period
        std::vector<uint32_t> late;   // the periods reported late
    };
    const Case cases[] = {
        {"its first chunk comes within the allowance", 0x3, false, {0, 0, B - 1, 1, 0}, {4}},
        {"it never gives a period", 0x3, false, {0, 0, 0, 0, 0}, {3, 4}},
        {"a mirror folds what a short FIFO holds", 0xC, true, {B / 2, B / 2, B / 2}, {1, 2}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SetUp();
        mixer.mixVirtual12 = c.mirror ? 1 : 0;
        FrameRing* fifo = AttachFifo(kPlayback, 4);
        Activate(kWaveRtClient, kPlayback, c.channels);
        std::vector<uint32_t> late;
        for (uint32_t i = 0; i < c.fills.size(); ++i) {
            FillFifo(fifo, c.fills[i], [](uint32_t, uint32_t) { return 1 << 8; });
            Mix();
            if (MixPeriodLate()) late.push_back(i);
        }
        EXPECT_EQ(late, c.late);
        fifo->Reset();
        Mix();
        EXPECT_FALSE(MixPeriodLate()) << "reset: starting again";
    }
}

// A buffer size that does not divide the FIFO makes a period wrap at its end:
// the period is moved whole, in two parts, in both directions.
TEST_F(Routing, FifoPeriodsThatWrapAtTheEndMoveWhole) {
    constexpr uint32_t kBeforeEnd = 100;
    auto moveTo = [](FrameRing* fifo, uint32_t position) {
        RingRegion w = fifo->ReserveWrite(position);
        fifo->CommitWrite(w.count());
        fifo->Consume(fifo->Fill());
    };
    FrameRing* play = AttachFifo(kPlayback, 2);
    moveTo(play, 32768 - kBeforeEnd);
    uint32_t next = 0;
    RingRegion w = play->ReserveWrite(B);
    ASSERT_EQ(w.firstCount, kBeforeEnd);
    for (const auto& [part, count] : {std::pair{w.first, w.firstCount}, std::pair{w.second, w.secondCount}})
        for (uint32_t f = 0; f < count; ++f, ++next)
            for (uint32_t c = 0; c < 2; ++c) reinterpret_cast<int32_t*>(part)[f * 2 + c] = static_cast<int32_t>((next << 8) | (c + 1));
    play->CommitWrite(B);
    Activate(kWaveRtClient, kPlayback, 0x3);
    Mix();
    for (uint32_t f = 0; f < B; ++f)
        for (uint32_t c = 0; c < 2; ++c)
            ASSERT_EQ(Mixed()[f * 4 + c], static_cast<int32_t>((f << 8) | (c + 1))) << "frame " << f << " output " << c;
    EXPECT_EQ(play->Fill(), 0u);

    FrameRing* record = AttachFifo(kCapture, 2);
    moveTo(record, 32768 - kBeforeEnd);
    Activate(kWaveRtClient, kCapture, 0x3);
    std::vector<int32_t> P = Period([](uint32_t f, uint32_t c) { return static_cast<int32_t>(((c + 1) << 24) | (f << 8)); });
    for (int period = 0; period < 2; ++period) {
        EXPECT_EQ(RoutePeriod(r, P.data(), B), 0u) << "period " << period;
        ASSERT_EQ(record->Fill(), B) << "period " << period;
        RingRegion got = record->PeekRead(B);
        uint32_t f = 0;
        for (const auto& [part, count] : {std::pair{got.first, got.firstCount}, std::pair{got.second, got.secondCount}})
            for (uint32_t i = 0; i < count; ++i, ++f)
                for (uint32_t c = 0; c < 2; ++c)
                    ASSERT_EQ(reinterpret_cast<const int32_t*>(part)[i * 2 + c], P[f * 4 + c]) << "frame " << f;
        record->Consume(B);
    }
}

TEST_F(Routing, AMutedRouteStaysOffTheOutputAndArrivesOnItsTargetOnePeriodLater) {
    FrameRing* fifo = AttachFifo(0, 2);
    FillFifo(fifo, B, [](uint32_t f, uint32_t c) { return c == 0 ? static_cast<int32_t>((f + 1) << 8) : 0; });
    Activate(0, 0, 0x1);
    Activate(kAsioClient, 1, 0x10);  // ASIO capture channel 4
    RoutingRecord& route = mixer.routes[0][0];
    route = RoutingRecord{1, 0, kAsioClient, 0, 4, 1, 0};
    mixer.routes[kAsioClient][4].incomingCount = 1;

    Mix();
    for (uint32_t f = 0; f < B; ++f) ASSERT_EQ(Mixed()[f * 4], 0) << "muted: output 0 silent";
    // The capture side of the next period reads what the mixer put on the bus.
    std::vector<int32_t> P = Period([](uint32_t, uint32_t) { return 0x11111100; });
    RoutePeriod(r, P.data(), B);
    std::vector<int32_t> got = AsioCapture(4);
    ASSERT_EQ(got.size(), B);
    for (uint32_t f = 0; f < B; ++f) ASSERT_EQ(got[f], static_cast<int32_t>((f + 1) << 8));
}

TEST_F(Routing, AsioCaptureChannelsFourAndFiveWithoutRoutesGetZerosOthersGetTheInputs) {
    Activate(kAsioClient, 1, 0x3F);
    std::vector<int32_t> P = Period([](uint32_t f, uint32_t c) { return static_cast<int32_t>(((c + 1) << 24) | (f << 8)); });
    RoutePeriod(r, P.data(), B);
    for (uint32_t c = 0; c < 6; ++c) {
        std::vector<int32_t> got = AsioCapture(c);
        ASSERT_EQ(got.size(), B) << c;
        for (uint32_t f = 0; f < B; ++f) {
            const int32_t want = c < 4 ? P[f * 4 + c] : 0;
            ASSERT_EQ(got[f], want) << "channel " << c << " frame " << f;
        }
    }
    EXPECT_EQ(status.inMeters[3], 4);
}

TEST_F(Routing, MirrorSwitchesFoldChannelPairsOntoTheFirstTwoOutputs) {
    FrameRing* fifo = AttachFifo(0, 6);
    FillFifo(fifo, B, [](uint32_t, uint32_t c) { return static_cast<int32_t>((c + 1) << 20); });
    Activate(0, 0, 0b110000);  // channels 4 and 5 only
    mixer.mixVirtual34 = 1;
    Mix();
    for (uint32_t f = 0; f < B; ++f) {
        ASSERT_EQ(Mixed()[f * 4 + 0], 5 << 20);
        ASSERT_EQ(Mixed()[f * 4 + 1], 6 << 20);
        ASSERT_EQ(Mixed()[f * 4 + 2], 0);
    }
    mixer.mixVirtual34 = 0;
}

TEST_F(Routing, DeviceInputRoutesReachTheirTargetThroughTheBus) {
    RoutingRecord& route = mixer.routes[kDeviceInputClient][1];
    route = RoutingRecord{1, 0, kAsioClient, 0, 5, 0, 0};
    mixer.routes[kAsioClient][5].incomingCount = 1;
    Activate(kAsioClient, 1, 0x20);
    std::vector<int32_t> first = Period([](uint32_t f, uint32_t c) { return static_cast<int32_t>((c << 24) | (f << 8)); });
    RoutePeriod(r, first.data(), B);  // writes input 1 into the bus...
    RoutePeriod(r, first.data(), B);  // ...which the capture side then reads
    std::vector<int32_t> got = AsioCapture(5);
    ASSERT_GE(got.size(), B);
    bool carried = false;
    for (size_t i = 0; i + B <= got.size(); i += B) carried = carried || got[i + 7] == first[7 * 4 + 1];
    EXPECT_TRUE(carried) << "device input 1 arrived on ASIO capture channel 5";
}


TEST_F(Routing, AMutedMirroredChannelSilencesTheOutputItFoldsOnto) {
    FrameRing* fifo = AttachFifo(0, 6);
    FillFifo(fifo, B, [](uint32_t, uint32_t c) { return static_cast<int32_t>((c + 1) << 20); });
    Activate(0, 0, 0b110011);  // outputs 0 and 1 play, and channels 4 and 5 fold onto them
    mixer.mixVirtual34 = 1;
    mixer.routes[kWaveRtClient][4] = RoutingRecord{1, 0, kAsioClient, 0, 0, 1, 0};
    Mix();
    for (uint32_t f = 0; f < B; ++f) {
        ASSERT_EQ(Mixed()[f * 4 + 0], 0) << "the muted channel 4 silences output 0";
        ASSERT_EQ(Mixed()[f * 4 + 1], (2 << 20) + (6 << 20)) << "channel 5 adds to output 1";
    }
}

// The AVX2 kernels may run only inside a save of the extended state. The
// stand-in cannot see the registers, so taking those kernels must say so; a
// period mixed and one routed at dispatch level with no save over them are
// then two verifier violations, as they are corruptions on Windows.
TEST_F(Routing, AvxKernelsAtDispatchLevelWithoutASaveAreReported) {
    if (!UsesAvx(VectorPaths::All)) GTEST_SKIP() << "no AVX2 kernels on this processor";
    Activate(kAsioClient, kPlayback, 0x3);
    Activate(kAsioClient, kCapture, 0x3);
    FillAsio(0, 0x100000);
    std::vector<std::string> rules;
    ksim::SetViolationHandler([&](const ksim::Violation& v) { rules.push_back(v.rule); });
    std::vector<int32_t> period(size_t{B} * kHwChannels);
    KIRQL irql;
    KeRaiseIrql(DISPATCH_LEVEL, &irql);
    MixPeriod(r, period.data(), B, VectorPaths::All);
    RoutePeriod(r, period.data(), B, VectorPaths::All);
    KeLowerIrql(irql);
    ksim::SetViolationHandler(nullptr);
    EXPECT_EQ(std::count(rules.begin(), rules.end(), std::string("avx-without-saved-state")), 2);
}

}  // namespace
