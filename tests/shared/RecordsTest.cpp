#include <gtest/gtest.h>

#include <cstring>
#include <thread>

#include "ControlRequest.h"
#include "DirectCallInterface.h"
#include "MixerState.h"
#include "StatusBlock.h"

namespace {

template <typename T>
uint32_t U32At(const T& record, size_t offset) {
    uint32_t v;
    std::memcpy(&v, reinterpret_cast<const std::byte*>(&record) + offset, 4);
    return v;
}

// A u32 answer inside a u64 slot lands in the low four bytes and keeps the high four.
TEST(ControlRequest, Low32AnswersKeepTheHighHalf) {
    ControlRequest r{};
    r.slot16 = 0xAAAAAAAA55555555ull;
    ControlRequest::SetLow32(r.slot16, 1);
    EXPECT_EQ(U32At(r, 16), 1u);
    EXPECT_EQ(U32At(r, 20), 0xAAAAAAAAu);
    EXPECT_EQ(ControlRequest::Low32(r.slot16), 1u);
}

// Code 5 of the direct-call messages reads a u32 at 20 and answers one at 24.
TEST(DeviceMessage, U32HalvesAtTwentyAndTwentyFour) {
    DeviceMessage m{};
    m.slot16 = 0x1111111122222222ull;
    m.slot24 = 0x3333333344444444ull;
    EXPECT_EQ(m.U32At20(), 0x11111111u);
    m.SetU32At20(3);
    m.SetU32At24(0xC0000184u);
    EXPECT_EQ(U32At(m, 16), 0x22222222u);
    EXPECT_EQ(U32At(m, 20), 3u);
    EXPECT_EQ(U32At(m, 24), 0xC0000184u);
    EXPECT_EQ(U32At(m, 28), 0x33333333u);
}

TEST(MixerState, MuteAndVolumeFollowTheSharedDirectionShape) {
    MixerState s{};
    for (uint32_t d = 0; d < 2; ++d) {
        for (uint32_t i = 0; i < 4; ++i) {
            s.Mute(d, i) = static_cast<int32_t>(100 + 10 * d + i);
            s.Volume(d, i) = -static_cast<int32_t>(200 + 10 * d + i);
        }
    }
    for (uint32_t d = 0; d < 2; ++d) {
        for (uint32_t i = 0; i < 4; ++i) {
            EXPECT_EQ(U32At(s, 16 + 48 * d + 4 * i), 100 + 10 * d + i);
            EXPECT_EQ(static_cast<int32_t>(U32At(s, 40 + 48 * d + 4 * i)),
                      -static_cast<int32_t>(200 + 10 * d + i));
        }
    }
}

TEST(MixerState, DefaultsAreTheFreshDeviceSettings) {
    const MixerState s = DefaultMixerState();
    EXPECT_EQ(U32At(s, 0), 48000u);
    EXPECT_EQ(U32At(s, 4), 256u);
    EXPECT_EQ(U32At(s, 8), 4u);
    EXPECT_EQ(U32At(s, 112), 1u);
    for (uint32_t i = 0; i < 4; ++i) EXPECT_EQ(U32At(s, 160 + 4 * i), i);
    EXPECT_EQ(U32At(s, 176), 1u);
    // Everything else is zero, routes included.
    for (size_t off = 0; off < kMixerStateSize; off += 4) {
        if (off <= 8 || off == 112 || (off >= 160 && off <= 176)) continue;
        EXPECT_EQ(U32At(s, off), 0u) << "offset " << off;
    }
}

// framesReady is raised by the driver and lowered by the ASIO side at the same time;
// no update may be lost.
TEST(StatusBlock, FramesReadyUpdatesFromTwoSidesAllCount) {
    StatusBlock sb{};
    constexpr int kRounds = 200000;
    std::thread driver([&] {
        for (int i = 0; i < kRounds; ++i) sb.AddFramesReady(256);
    });
    for (int i = 0; i < kRounds; ++i) sb.AddFramesReady(-255);
    driver.join();
    EXPECT_EQ(sb.LoadFramesReady(), kRounds);
    EXPECT_EQ(sb.ExchangeFramesReady(0), kRounds);
    EXPECT_EQ(U32At(sb, 52), 0u);
}

}  // namespace
