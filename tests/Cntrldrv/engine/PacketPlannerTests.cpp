// Packet planning on its own, with no device: sizes per microframe from the
// rate or the feedback value, the accumulator over minutes, the packet limit.
#include "PacketPlanner.h"

#include <gtest/gtest.h>

namespace {

TEST(PacketPlanner, At48kEveryPacketCarriesSixFrames) {
    PacketPlanner p;
    p.Start(48000, 16, 100);
    EXPECT_EQ(p.Packets(), 16u);
    EXPECT_EQ(p.PlanTotal(), 96u);
    for (int i = 0; i < 1000; ++i) EXPECT_EQ(p.NextPacket(), 6u);
}

TEST(PacketPlanner, At44k1TheSequenceStartsAsDesignedAndIsExactOverEightyThousandMicroframes) {
    PacketPlanner p;
    p.Start(44100, 0, 100);  // no transfer planned: the sequence starts at the first packet
    const ULONG expected[] = {5, 5, 6, 5, 6};
    for (ULONG e : expected) EXPECT_EQ(p.NextPacket(), e);
    // The first extra frame comes one packet after the accumulator passes a
    // whole frame, so from then on every 80000 microframes carry 441000.
    for (int round = 0; round < 2; ++round) {
        uint64_t total = 0;
        for (int i = 0; i < 80000; ++i) total += p.NextPacket();
        EXPECT_EQ(total, 441000u);
    }
}

TEST(PacketPlanner, FeedbackElevenSamplesPerMicroframePacesElevenPerPacket) {
    PacketPlanner p;
    p.Start(88200, 16, 100);
    p.SetFeedbackPace(0x000B0000);  // 11.0 samples per microframe in 16.16
    for (int i = 0; i < 100; ++i) EXPECT_EQ(p.NextPacket(), 11u);
}

TEST(PacketPlanner, TheFirstFeedbackCarriesTheAccumulatedFractionOver) {
    // 44.1 kHz nominal, then the device reports exactly 5.5125 in 16.16: over
    // the switch no frame may be lost or invented.
    PacketPlanner p;
    p.Start(44100, 0, 100);
    uint64_t total = 0;
    for (int i = 0; i < 1000; ++i) total += p.NextPacket();
    p.SetFeedbackPace((5u << 16) | 0x8333);  // 5.51249... per microframe
    for (int i = 0; i < 8000 * 60; ++i) total += p.NextPacket();
    const double exact = 1000 * 5.5125 + 8000 * 60 * (5.0 + 0x8333 / 65536.0);
    EXPECT_NEAR(static_cast<double>(total), exact, 2.0);
}

TEST(PacketPlanner, NoPacketIsPlannedLargerThanTheLimit) {
    PacketPlanner p;
    p.Start(250000, 16, 26);  // 31.25 frames a microframe, 26 fit the endpoint
    for (ULONG i = 0; i < p.Packets(); ++i) EXPECT_LE(p.Planned(i), 26u);
    for (int i = 0; i < 1000; ++i) EXPECT_EQ(p.NextPacket(), 26u);
    p.SetFeedbackPace(0xFFFF0000);  // a hostile device
    EXPECT_EQ(p.NextPacket(), 26u);
}

TEST(PacketPlanner, NoPacketIsPlannedEmpty) {
    // A rate of a few hertz from a client would plan empty packets, which the
    // host controller refuses: every packet carries a frame at least.
    PacketPlanner p;
    p.Start(7, 16, 26);
    for (ULONG i = 0; i < p.Packets(); ++i) EXPECT_EQ(p.Planned(i), 1u);
    p.SetFeedbackPace(0x104);
    EXPECT_EQ(p.NextPacket(), 1u);
}

TEST(PacketPlanner, TakingThePlanGivesByteOffsetsAndPlansTheNext) {
    PacketPlanner p;
    p.Start(44100, 8, 100);
    ULONG plan[kMaxPackets];
    for (ULONG i = 0; i < 8; ++i) plan[i] = p.Planned(i);
    const ULONG first = p.PlanTotal();
    ULONG offsets[kMaxPackets];
    EXPECT_EQ(p.TakePlan(12, offsets), first);
    ULONG at = 0;
    for (ULONG i = 0; i < 8; ++i) {
        EXPECT_EQ(offsets[i], at * 12) << i;
        at += plan[i];
    }
    EXPECT_GE(p.PlanTotal(), 40u);
    EXPECT_LE(p.PlanTotal(), 48u);
}

}  // namespace
