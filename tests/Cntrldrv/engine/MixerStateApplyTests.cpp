// A new mixer state applied to the device and the engine: what differs is
// sent, routes are sanitised, a mode request stops the engine.
#include "EngineFixture.h"

namespace {

using MixerApply = EngineFixture;

TEST_F(MixerApply, ApplyingAStateSanitisesRoutesRateAndModeRequest) {
    MixerState next = state->mixer;
    // Two routes given destinations out of range; the checks below expect each stored back
    // inactive with the bad destination field zeroed.
    next.routes[0][1] = RoutingRecord{1, 0, 2, 0, 7, 0, 0};
    next.routes[1][2] = RoutingRecord{1, 0, 9, 0, 1, 0, 0};
    // A rate of 50000 and channel-map entry 9 are expected back as 48000 and 2, with the device
    // itself set to 48000.
    next.rate = 50000;
    next.channelMap[2] = 9;
    ASSERT_EQ(ApplyMixerState(state, next), STATUS_SUCCESS);
    const MixerState& m = state->mixer;
    EXPECT_EQ(m.routes[0][1].active, 0u);
    EXPECT_EQ(m.routes[0][1].destIndex, 0u);
    EXPECT_EQ(m.routes[1][2].active, 0u);
    EXPECT_EQ(m.routes[1][2].destType, 0u);
    EXPECT_EQ(m.rate, 48000u);
    EXPECT_EQ(device.SampleRate(), 48000u);
    EXPECT_EQ(m.channelMap[2], 2u);
    EXPECT_EQ(state->statusBlock->routingActive, 0u);

    // A reset with restart brings the playback stream up first, so the mode request has a running
    // engine to stop.
    Command(StreamGroup, StrResetPosition, [](ControlRequest& b) { b.slot72 = 1; });
    ASSERT_TRUE(Snapshot().playStream);
    next = state->mixer;
    next.modeRequest = 1;
    // Mode request 1 reaches the device once, stops the engine and is stored back as 0.
    ASSERT_EQ(ApplyMixerState(state, next), STATUS_SUCCESS);
    EXPECT_EQ(device.ModeOneCount(), 1u);
    EXPECT_FALSE(Snapshot().playStream) << "mode 1 stops the engine";
    EXPECT_EQ(state->mixer.modeRequest, 0u);

    // One copy serves both applies, so they differ only in loopbackOff, where 0 turns the device
    // loopback on.
    next = state->mixer;
    next.loopbackOff = 0;
    ApplyMixerState(state, next);
    EXPECT_TRUE(device.Loopback());
    next.loopbackOff = 1;
    ApplyMixerState(state, next);
    EXPECT_FALSE(device.Loopback());
}

}  // namespace
