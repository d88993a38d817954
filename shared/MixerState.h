// MixerState: the 852-byte record of every device setting, read and written whole by
// clients and stored as one binary value. RoutingRecord: one Patchlane route inside it.
// Only 32-bit words, so 32-bit and 64-bit clients see the same layout.
#pragma once

#include "Clients.h"

#include <bit>
#include <cstddef>
#include <cstdint>
#include <type_traits>

static_assert(std::endian::native == std::endian::little,
              "records are stored as they travel: little-endian");

// Route of client k, channel c: its source is client k's playback channel c (clients
// 0-2) or device input c (client 3).
struct RoutingRecord {
    uint32_t active;         // send the source into the bus of (destType, destIndex)
    uint32_t incomingCount;  // active routes arriving at (k, c); non-zero: capture from the bus
    uint32_t destType;       // destination client 0-3
    uint32_t unused3;
    uint32_t destIndex;      // destination channel 0-5
    uint32_t muted;          // 1: an active playback source stays off the device output
    uint32_t unused6;
};

constexpr uint32_t kRoutingRecordSize = 28;
static_assert(sizeof(RoutingRecord) == kRoutingRecordSize);
static_assert(std::is_trivially_copyable_v<RoutingRecord> && std::is_standard_layout_v<RoutingRecord>);
static_assert(offsetof(RoutingRecord, active) == 0);
static_assert(offsetof(RoutingRecord, incomingCount) == 4);
static_assert(offsetof(RoutingRecord, destType) == 8);
static_assert(offsetof(RoutingRecord, unused3) == 12);
static_assert(offsetof(RoutingRecord, destIndex) == 16);
static_assert(offsetof(RoutingRecord, muted) == 20);
static_assert(offsetof(RoutingRecord, unused6) == 24);

struct MixerState {
    uint32_t rate;           // Hz
    uint32_t bufferFrames;   // 32-2048
    uint32_t transferCount;  // 2-9
    uint32_t unused12;
    int32_t outMute[4];      // non-zero = muted
    uint32_t unused32[2];
    int32_t outVolume[4];    // 1/256 dB; the low 16 bits go to the device
    uint32_t unused56[2];
    int32_t inMute[4];
    uint32_t unused80[2];
    int32_t inVolume[4];
    uint32_t unused104[2];
    uint32_t metersDefault;  // becomes the status block's metersOn at device start
    uint32_t unused116[4];
    uint32_t mixVirtual12;   // fold client channels 3-4 onto outputs 1-2
    uint32_t mixVirtual34;   // fold client channels 5-6 onto outputs 1-2
    uint32_t modeRequest;    // one-shot request for device mode 1
    uint32_t loopbackOff;    // non-zero: loopback off (mode 3); zero: on (mode 2)
    uint32_t unused148[3];
    uint32_t channelMap[4];
    uint32_t unused176;
    RoutingRecord routes[kClients][kClientChannels];

    // Output (d = 0) and input (d = 1) share one shape: mute at 16 + 48d + 4i, volume at
    // 40 + 48d + 4i. The channel is masked to 0-3 so a bad index cannot leave the record.
    int32_t& Mute(uint32_t direction, uint32_t channel) {
        return direction == 0 ? outMute[channel & 3] : inMute[channel & 3];
    }
    int32_t& Volume(uint32_t direction, uint32_t channel) {
        return direction == 0 ? outVolume[channel & 3] : inVolume[channel & 3];
    }
};

constexpr uint32_t kMixerStateSize = 852;

// The settings a device starts with when nothing is stored.
constexpr MixerState DefaultMixerState() {
    MixerState s{};
    s.rate = 48000;
    s.bufferFrames = 256;
    s.transferCount = 4;
    s.metersDefault = 1;
    for (uint32_t i = 0; i < 4; ++i) s.channelMap[i] = i;
    s.unused176 = 1;
    return s;
}

static_assert(sizeof(MixerState) == kMixerStateSize);
static_assert(alignof(MixerState) == 4);
static_assert(std::is_trivially_copyable_v<MixerState> && std::is_standard_layout_v<MixerState>);
static_assert(offsetof(MixerState, rate) == 0);
static_assert(offsetof(MixerState, bufferFrames) == 4);
static_assert(offsetof(MixerState, transferCount) == 8);
static_assert(offsetof(MixerState, unused12) == 12);
static_assert(offsetof(MixerState, outMute) == 16);
static_assert(offsetof(MixerState, unused32) == 32);
static_assert(offsetof(MixerState, outVolume) == 40);
static_assert(offsetof(MixerState, unused56) == 56);
static_assert(offsetof(MixerState, inMute) == 64);
static_assert(offsetof(MixerState, unused80) == 80);
static_assert(offsetof(MixerState, inVolume) == 88);
static_assert(offsetof(MixerState, unused104) == 104);
static_assert(offsetof(MixerState, metersDefault) == 112);
static_assert(offsetof(MixerState, unused116) == 116);
static_assert(offsetof(MixerState, mixVirtual12) == 132);
static_assert(offsetof(MixerState, mixVirtual34) == 136);
static_assert(offsetof(MixerState, modeRequest) == 140);
static_assert(offsetof(MixerState, loopbackOff) == 144);
static_assert(offsetof(MixerState, unused148) == 148);
static_assert(offsetof(MixerState, channelMap) == 160);
static_assert(offsetof(MixerState, unused176) == 176);
static_assert(offsetof(MixerState, routes) == 180);
// Record (k, c) at 180 + 168k + 28c.
static_assert(offsetof(MixerState, routes[1][0]) == 180 + 168);
static_assert(offsetof(MixerState, routes[0][1]) == 180 + 28);
static_assert(offsetof(MixerState, routes[3][5]) == 180 + 168 * 3 + 28 * 5);
static_assert(offsetof(MixerState, routes[3][5]) + sizeof(RoutingRecord) == kMixerStateSize);
// The shared mute/volume shape of the two directions.
static_assert(offsetof(MixerState, inMute) == offsetof(MixerState, outMute) + 48);
static_assert(offsetof(MixerState, inVolume) == offsetof(MixerState, outVolume) + 48);
