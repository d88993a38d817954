// One period at a time: mixing with saturation, the Patchlane bus, mirror
// switches, meters, and applying a new mixer state.
#include "EngineFixture.h"

namespace {

class Routing : public EngineFixture {
protected:
    static constexpr ULONG B = 256;
    void SetUp() override {
        EngineFixture::SetUp();
        // Periods are driven by hand here, not by the streams.
        Command(ConfigurationGroup, CfgStopStreaming);
        engine->playPeriods.Reset();
        engine->recPeriods.Reset();
        SetUpAsioRings();
    }
    void Activate(ULONG client, ULONG direction, ULONG mask) { engine->activeMask[client][direction] = mask; }
    void FillFifo(FrameRing* fifo, ULONG frames, const std::function<int32_t(ULONG frame, ULONG channel)>& value) {
        RingRegion w = fifo->ReserveWrite(frames);
        auto* d = reinterpret_cast<int32_t*>(w.first);
        for (ULONG f = 0; f < w.firstCount; ++f)
            for (ULONG c = 0; c < fifo->channels; ++c) d[f * fifo->channels + c] = value(f, c);
        fifo->CommitWrite(w.firstCount);
    }
    void FillAsio(uint32_t channel, int32_t value, ULONG samples = B) {
        SharedRingView ring = AsioRing(0, channel);
        RingRegion w = ring.ReserveWrite(samples);
        auto* d = reinterpret_cast<int32_t*>(w.first);
        for (ULONG i = 0; i < w.firstCount; ++i) d[i] = value;
        ring.CommitWrite(w.firstCount);
    }
    // The newest mixed period, as device output samples.
    const int32_t* Mixed() {
        return reinterpret_cast<const int32_t*>(engine->playPeriods.PeekRead(1).first);
    }
    std::vector<int32_t> AsioCapture(uint32_t channel) {
        SharedRingView ring = AsioRing(1, channel);
        RingRegion r = ring.PeekRead(ring.Fill());
        std::vector<int32_t> v(r.firstCount);
        if (r.firstCount) std::memcpy(v.data(), r.first, r.firstCount * 4);
        return v;
    }
    std::vector<int32_t> Period(const std::function<int32_t(ULONG frame, ULONG channel)>& value) {
        std::vector<int32_t> p(B * 4);
        for (ULONG f = 0; f < B; ++f)
            for (ULONG c = 0; c < 4; ++c) p[f * 4 + c] = value(f, c);
        return p;
    }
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
    FillFifo(fifo, B, [](ULONG, ULONG) { return 0x60000000; });
    FillAsio(0, 0x60000000);
    Activate(0, 0, 0x1);
    Activate(kAsioClient, 0, 0x1);
    MixPeriod(engine);
    for (ULONG f = 0; f < B; ++f) ASSERT_EQ(Mixed()[f * 4], 0x7FFFFFFF);
    EXPECT_EQ(fifo->Fill(), 0u) << "consumed after the period";
    EXPECT_EQ(AsioRing(0, 0).Fill(), 0u);
    EXPECT_EQ(engine->state->statusBlock->outMeters[0], 127);
}

TEST_F(Routing, AShortFifoContributesNothingAndIsNotConsumed) {
    FrameRing* fifo = AttachFifo(0, 2);
    FillFifo(fifo, B - 1, [](ULONG, ULONG) { return 0x10000000; });
    Activate(0, 0, 0x1);
    MixPeriod(engine);
    for (ULONG f = 0; f < B; ++f) ASSERT_EQ(Mixed()[f * 4], 0);
    EXPECT_EQ(fifo->Fill(), B - 1);
}

TEST_F(Routing, AMutedRouteStaysOffTheOutputAndArrivesOnItsTargetOnePeriodLater) {
    FrameRing* fifo = AttachFifo(0, 2);
    FillFifo(fifo, B, [](ULONG f, ULONG c) { return c == 0 ? static_cast<int32_t>((f + 1) << 8) : 0; });
    Activate(0, 0, 0x1);
    Activate(kAsioClient, 1, 0x10);  // ASIO capture channel 4
    RoutingRecord& r = engine->state->mixer.routes[0][0];
    r = RoutingRecord{1, 0, kAsioClient, 0, 4, 1, 0};
    engine->state->mixer.routes[kAsioClient][4].incomingCount = 1;

    MixPeriod(engine);
    for (ULONG f = 0; f < B; ++f) ASSERT_EQ(Mixed()[f * 4], 0) << "muted: output 0 silent";
    // The capture side of the next period reads what the mixer put on the bus.
    std::vector<int32_t> P = Period([](ULONG, ULONG) { return 0x11111100; });
    RoutePeriod(engine, P.data());
    std::vector<int32_t> got = AsioCapture(4);
    ASSERT_EQ(got.size(), B);
    for (ULONG f = 0; f < B; ++f) ASSERT_EQ(got[f], static_cast<int32_t>((f + 1) << 8));
}

TEST_F(Routing, AsioCaptureChannelsFourAndFiveWithoutRoutesGetZerosOthersGetTheInputs) {
    Activate(kAsioClient, 1, 0x3F);
    std::vector<int32_t> P = Period([](ULONG f, ULONG c) { return static_cast<int32_t>(((c + 1) << 24) | (f << 8)); });
    RoutePeriod(engine, P.data());
    for (uint32_t c = 0; c < 6; ++c) {
        std::vector<int32_t> got = AsioCapture(c);
        ASSERT_EQ(got.size(), B) << c;
        for (ULONG f = 0; f < B; ++f) {
            const int32_t want = c < 4 ? P[f * 4 + c] : 0;
            ASSERT_EQ(got[f], want) << "channel " << c << " frame " << f;
        }
    }
    EXPECT_EQ(engine->state->statusBlock->inMeters[3], 4);
}

TEST_F(Routing, MirrorSwitchesFoldChannelPairsOntoTheFirstTwoOutputs) {
    FrameRing* fifo = AttachFifo(0, 6);
    FillFifo(fifo, B, [](ULONG, ULONG c) { return static_cast<int32_t>((c + 1) << 20); });
    Activate(0, 0, 0b110000);  // channels 4 and 5 only
    engine->state->mixer.mixVirtual34 = 1;
    MixPeriod(engine);
    for (ULONG f = 0; f < B; ++f) {
        ASSERT_EQ(Mixed()[f * 4 + 0], 5 << 20);
        ASSERT_EQ(Mixed()[f * 4 + 1], 6 << 20);
        ASSERT_EQ(Mixed()[f * 4 + 2], 0);
    }
    engine->state->mixer.mixVirtual34 = 0;
}

TEST_F(Routing, DeviceInputRoutesReachTheirTargetThroughTheBus) {
    RoutingRecord& r = engine->state->mixer.routes[kDeviceInputClient][1];
    r = RoutingRecord{1, 0, kAsioClient, 0, 5, 0, 0};
    engine->state->mixer.routes[kAsioClient][5].incomingCount = 1;
    Activate(kAsioClient, 1, 0x20);
    std::vector<int32_t> first = Period([](ULONG f, ULONG c) { return static_cast<int32_t>((c << 24) | (f << 8)); });
    RoutePeriod(engine, first.data());  // writes input 1 into the bus...
    RoutePeriod(engine, first.data());  // ...which the capture side then reads
    std::vector<int32_t> got = AsioCapture(5);
    ASSERT_GE(got.size(), B);
    bool carried = false;
    for (size_t i = 0; i + B <= got.size(); i += B) carried = carried || got[i + 7] == first[7 * 4 + 1];
    EXPECT_TRUE(carried) << "device input 1 arrived on ASIO capture channel 5";
}

TEST_F(Routing, ApplyingAStateSanitisesRoutesRateAndModeRequest) {
    MixerState next = engine->state->mixer;
    next.routes[0][1] = RoutingRecord{1, 0, 2, 0, 7, 0, 0};
    next.routes[1][2] = RoutingRecord{1, 0, 9, 0, 1, 0, 0};
    next.rate = 50000;
    next.channelMap[2] = 9;
    ASSERT_EQ(ApplyMixerState(engine->state, next), STATUS_SUCCESS);
    const MixerState& m = engine->state->mixer;
    EXPECT_EQ(m.routes[0][1].active, 0u);
    EXPECT_EQ(m.routes[0][1].destIndex, 0u);
    EXPECT_EQ(m.routes[1][2].active, 0u);
    EXPECT_EQ(m.routes[1][2].destType, 0u);
    EXPECT_EQ(m.rate, 48000u);
    EXPECT_EQ(device.SampleRate(), 48000u);
    EXPECT_EQ(m.channelMap[2], 2u);
    EXPECT_EQ(engine->state->statusBlock->routingActive, 0u);

    Command(StreamGroup, StrResetPosition, [](ControlRequest& b) { b.slot72 = 1; });
    ASSERT_NE(engine->playStream, nullptr);
    next = engine->state->mixer;
    next.modeRequest = 1;
    ASSERT_EQ(ApplyMixerState(engine->state, next), STATUS_SUCCESS);
    EXPECT_EQ(device.ModeOneCount(), 1u);
    EXPECT_EQ(engine->playStream, nullptr) << "mode 1 stops the engine";
    EXPECT_EQ(engine->state->mixer.modeRequest, 0u);

    next = engine->state->mixer;
    next.loopbackOff = 0;
    ApplyMixerState(engine->state, next);
    EXPECT_TRUE(device.Loopback());
    next.loopbackOff = 1;
    ApplyMixerState(engine->state, next);
    EXPECT_FALSE(device.Loopback());
}

}  // namespace
