// The Patchlane routing as the editor builds and draws it: endpoint names,
// the rebuilt block, and what a loaded block draws.
#include "PatchlaneRoutes.h"

#include <gtest/gtest.h>

using namespace patchlane;

namespace {

// Use only with names known to parse, since the parse result is dereferenced without a check.
Endpoint Src(const char* name) { return *ParseSource(name); }
Endpoint Dst(const char* name) { return *ParseDestination(name); }

TEST(PatchlaneNames, EveryNameParsesBackAndNothingElseDoes) {
    // There are sixteen sources in three groups and twelve destinations in two, and every listed
    // name must come back unchanged after parsing and naming.
    EXPECT_EQ(SourceNames().size(), 4u + 6u + 6u);
    EXPECT_EQ(DestinationNames().size(), 6u + 6u);
    for (const auto& n : SourceNames()) EXPECT_EQ(EndpointName(Src(n.c_str())), n);
    for (const auto& n : DestinationNames()) EXPECT_EQ(EndpointName(Dst(n.c_str())), n);
    // Names count from 1 and indices from 0, so PhysicIn4 is index 3. The last field is false for
    // a source and true for a destination.
    EXPECT_EQ(Src("PhysicIn4"), (Endpoint{kDeviceInputClient, 3, false}));
    EXPECT_EQ(Dst("ASIOin5"), (Endpoint{kAsioClient, 4, true}));
    // These are refused: numbers out of range or zero, a missing or trailing suffix, the wrong
    // case, the empty string, a sign, and ASIOin1, which only names a destination.
    for (const char* bad : {"PhysicIn5", "PhysicIn0", "WDMout7", "WDMout", "WDMout1x", "ASIOin1", "wdmout1", "", "WDMout-1"})
        EXPECT_FALSE(ParseSource(bad)) << bad;
    // Source names are not destinations, ASIOin7 is out of range, and WDMin01x fails on its
    // leading zero and trailing text.
    for (const char* bad : {"WDMout1", "PhysicIn1", "ASIOin7", "WDMin01x"}) EXPECT_FALSE(ParseDestination(bad)) << bad;
}

TEST(PatchlaneRebuild, AConnectionSetsItsSourceRouteAndCountsAtItsDestination) {
    Patchlane p;
    p.connections.push_back({Src("WDMout2"), Dst("ASIOin5")});
    p.connections.push_back({Src("PhysicIn1"), Dst("WDMin1")});
    p.connections.push_back({Src("ASIOout6"), Dst("WDMin1")});
    p.mixVirtual34 = true;
    const MixerState b = RebuildBlock(p);
    // Routes are indexed [client][channel]. WDMout2 is record (0, 1), which turns active and
    // points at ASIOin5 as destType 2, destIndex 4, and that target's own record (2, 4) counts one
    // arrival.
    EXPECT_EQ(b.routes[0][1].active, 1u);
    EXPECT_EQ(b.routes[0][1].destType, 2u);
    EXPECT_EQ(b.routes[0][1].destIndex, 4u);
    EXPECT_EQ(b.routes[2][4].incomingCount, 1u);
    // WDMin1 is record (0, 0), the target of both PhysicIn1 and ASIOout6.
    EXPECT_EQ(b.routes[0][0].incomingCount, 2u) << "two sources into WDMin1";
    EXPECT_EQ(b.routes[3][0].active, 1u);
    EXPECT_EQ(b.mixVirtual12, 0u);
    EXPECT_EQ(b.mixVirtual34, 1u);
    EXPECT_EQ(b.rate, 0u) << "a routing block is zero outside the routing";
}

TEST(PatchlaneRebuild, TheWdmMuteMarksBothWdmClientsOfAConnectedSourceOnly) {
    Patchlane p;
    p.muteWDM = true;
    p.muteASIO = true;
    p.connections.push_back({Src("WDMout3"), Dst("ASIOin1")});
    p.connections.push_back({Src("ASIOout2"), Dst("WDMin2")});
    const MixerState b = RebuildBlock(p);
    // The WDM mute marks channel 2 (WDMout3) in both clients 0 and 1, while the ASIO mute marks
    // the ASIO source's own record (2, 1).
    EXPECT_EQ(b.routes[0][2].muted, 1u);
    EXPECT_EQ(b.routes[1][2].muted, 1u);
    EXPECT_EQ(b.routes[2][1].muted, 1u);
    EXPECT_EQ(b.routes[0][3].muted, 0u) << "an unconnected WDM source sets nothing";
    EXPECT_EQ(b.routes[1][3].muted, 0u);
}

TEST(PatchlaneLoad, ARebuiltBlockDrawsTheSameConnectionsAndToggles) {
    Patchlane p;
    p.muteASIO = true;
    p.mixVirtual12 = true;
    p.connections.push_back({Src("PhysicIn2"), Dst("ASIOin6")});
    p.connections.push_back({Src("ASIOout1"), Dst("WDMin4")});
    // LoadPatchlane reads connections back from the records alone, so the round trip must
    // reproduce both connections and all four toggles.
    const Patchlane back = LoadPatchlane(RebuildBlock(p));
    ASSERT_EQ(back.connections.size(), 2u);
    // Loading walks clients in order: the ASIO source comes before the device input.
    EXPECT_EQ(back.connections[0].source, Src("ASIOout1"));
    EXPECT_EQ(back.connections[0].destination, Dst("WDMin4"));
    EXPECT_EQ(back.connections[1].source, Src("PhysicIn2"));
    EXPECT_TRUE(back.muteASIO);
    EXPECT_FALSE(back.muteWDM);
    EXPECT_TRUE(back.mixVirtual12);
    EXPECT_FALSE(back.mixVirtual34);
}

TEST(PatchlaneLoad, ARouteWhoseTargetTakesNoIncomingRoutesIsNotDrawn) {
    MixerState b{};
    // The record words, in order, are active, incomingCount, destType, word 3, destIndex, muted
    // and word 6.
    b.routes[0][0] = {1, 0, 2, 0, 3, 0, 0};  // target (2, 3) has incomingCount 0
    b.routes[2][0] = {1, 0, 0, 0, 1, 0, 0};
    b.routes[0][1].incomingCount = 1;        // target of (2, 0)
    b.routes[1][4] = {1, 0, 0, 0, 1, 1, 0};  // client 1 draws from WDMout5, its mute is the WDM mute
    b.routes[3][5] = {1, 0, 0, 0, 1, 0, 0};  // device input 6 does not exist
    const Patchlane p = LoadPatchlane(b);
    // Trace: (0, 0) points at (2, 3), which counts nothing, so it is dropped, and (3, 5) is
    // dropped as device input 6. Both (1, 4) and (2, 0) point at (0, 1), which counts one, and
    // both are drawn, client 1 before client 2.
    ASSERT_EQ(p.connections.size(), 2u);
    EXPECT_EQ(p.connections[0].source, Src("WDMout5"));
    EXPECT_EQ(p.connections[1].source, Src("ASIOout1"));
    EXPECT_EQ(p.connections[1].destination, Dst("WDMin2"));
    EXPECT_TRUE(p.muteWDM);
}

}  // namespace
