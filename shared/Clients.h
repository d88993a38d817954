// The index spaces every deliverable shares: KoralinDRV's clients, the two
// directions, the channel counts of a client and of the device, and the
// sample rates, period sizes and transfer counts a client may ask for.
#pragma once

#include <cstdint>

enum ClientId : uint32_t {
    kWaveRtClient = 0,
    kSpareFifoClient = 1,  // has a FIFO table like client 0; nothing fills it
    kAsioClient = 2,
    kDeviceInputClient = 3,  // the device's own inputs, as a routing source
};
inline constexpr uint32_t kClients = 4;

enum Direction : uint32_t { kPlayback = 0, kCapture = 1 };
inline constexpr uint32_t kDirections = 2;

inline constexpr uint32_t kClientChannels = 6;  // per client and direction
inline constexpr uint32_t kHwChannels = 4;      // device outputs and inputs
inline constexpr uint32_t kClientChannelBits = (1u << kClientChannels) - 1;
inline constexpr uint32_t kHwChannelBits = (1u << kHwChannels) - 1;

inline constexpr uint32_t kMinBufferFrames = 32;
inline constexpr uint32_t kMaxBufferFrames = 2048;

// The device's clock runs at these rates only.
inline constexpr uint32_t kSupportedRates[] = {44100, 48000, 88200, 96000, 176400, 192000};
constexpr bool IsSupportedRate(uint32_t rate) {
    for (uint32_t r : kSupportedRates)
        if (r == rate) return true;
    return false;
}

// Playback transfers in flight.
inline constexpr uint32_t kMinTransferCount = 2;
inline constexpr uint32_t kMaxTransferCount = 9;
