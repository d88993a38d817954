// Packet planning and buffer setup: sizes per microframe from the rate or the
// feedback value, packet and period counts per buffer size.
#include "EngineFixture.h"

namespace {

class PacketPlan : public EngineFixture {
protected:
    void Configure(ULONG rate, ULONG frames) {
        Command(ConfigurationGroup, CfgStopStreaming);
        engine->sampleRate = rate;
        engine->bufferFrames = frames;
        ASSERT_EQ(SetupBuffers(engine), STATUS_SUCCESS);
    }
};

TEST_F(PacketPlan, At48kEveryPacketCarriesSixFrames) {
    Configure(48000, 256);
    EXPECT_EQ(engine->packets, 16u);
    EXPECT_EQ(engine->planTotal, 96u);
    for (int i = 0; i < 1000; ++i) EXPECT_EQ(NextPacket(engine), 6u);
}

TEST_F(PacketPlan, At44k1TheSequenceStartsAsDesignedAndIsExactOverEightyThousandMicroframes) {
    Configure(44100, 32);
    EXPECT_EQ(engine->packets, 8u);
    engine->microframeAcc = 0;
    const ULONG expected[] = {5, 5, 6, 5, 6};
    for (ULONG e : expected) EXPECT_EQ(NextPacket(engine), e);
    // The first extra frame comes one packet after the accumulator passes a
    // whole frame, so from then on every 80000 microframes carry 441000.
    uint64_t total = 0;
    for (int i = 0; i < 80000; ++i) total += NextPacket(engine);
    EXPECT_EQ(total, 441000u);
    total = 0;
    for (int i = 0; i < 80000; ++i) total += NextPacket(engine);
    EXPECT_EQ(total, 441000u);
}

TEST_F(PacketPlan, FeedbackElevenSamplesPerMicroframePacesElevenPerPacket) {
    Configure(88200, 256);
    const ULONG feedback = 0x000B0000;  // 11.0 samples per microframe in 16.16
    SetPace(engine, feedback >> 16, feedback & 0xFFFF, 65536);
    for (int i = 0; i < 100; ++i) EXPECT_EQ(NextPacket(engine), 11u);
}

TEST_F(PacketPlan, PacketAndPeriodCountsFollowTheBufferSize) {
    struct Row {
        ULONG frames, packets, periods;
    };
    const Row rows[] = {{32, 8, 8}, {64, 8, 4}, {95, 8, 4}, {96, 16, 8}, {256, 16, 8}, {2048, 16, 8}};
    for (const auto& r : rows) {
        Configure(48000, r.frames);
        EXPECT_EQ(engine->packets, r.packets) << r.frames;
        EXPECT_EQ(engine->recPeriods.capacity, r.periods) << r.frames;
        EXPECT_EQ(engine->playPeriods.elementSize, r.frames * 16) << r.frames;
    }
}

}  // namespace
