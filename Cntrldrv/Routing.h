// Routing and mixing, once per period: a captured period goes to every
// client and the Patchlane bus; a playback period is mixed from every client,
// the mirror pairs folded onto the first two outputs, meters taken. The state
// depends on the shared records only, so it runs without a bus or a device.
#pragma once

#include "Clients.h"
#include "FrameRing.h"
#include "MixerState.h"
#include "SharedRing.h"
#include "StatusBlock.h"
#include "VectorPaths.h"

#include <cstddef>

inline constexpr uint32_t kBusPeriods = 10;
inline constexpr uint32_t kBusSamples = kMaxBufferFrames;

// The history of one Patchlane destination: periods written by the mixer and
// read by capture routing a period later.
inline constexpr size_t kBusBytes = size_t{kClients} * kClientChannels * kBusPeriods * kBusSamples * sizeof(int32_t);
// Scratch planes of one channel each, in two areas since mixing and capture
// routing run at once on two processors. Mixing: one per channel of clients
// 0-2 (a FIFO's channels taken apart, an ASIO ring's run copied when it falls
// short), four output sums, and one for FIFO positions nobody reads. Capture:
// the device inputs taken apart. Planes lie a period and a cache line apart
// (the last term: room to align the first to a cache line).
inline constexpr uint32_t kMixPlanes = 3 * kClientChannels + kHwChannels + 1;
inline constexpr uint32_t kCapturePlanes = kHwChannels;
inline constexpr uint32_t kMaxPlaneStride = kMaxBufferFrames + 16;
inline constexpr size_t kScratchBytes = size_t{kMixPlanes + kCapturePlanes} * kMaxPlaneStride * sizeof(int32_t) + 64;

struct RoutingState {
    // Channels each client has switched on, per direction. Written at passive
    // level, read by the completions: single words.
    uint32_t activeMask[kClients][kDirections];
    // WaveRT-style FIFOs (clients 0 and 1), attached and detached under the
    // streaming locks.
    FrameRing* clientRings[kClients][kDirections][kClientChannels];
    // ASIO ring headers inside the shared buffer, and that buffer as the
    // completions see it; both change only under the streaming locks.
    SharedRing* asioRings[kDirections][kClientChannels];
    void* sharedBase;
    size_t sharedSize;

    int32_t* bus;  // kBusBytes: [client][channel][period][sample]
    uint32_t busWrite[kClients][kClientChannels];
    uint32_t busRead[kClients][kClientChannels];
    int32_t* scratch;  // kScratchBytes
    // Frames each playback FIFO (by its first channel) has played as silence
    // while its stream was starting; the playback completion's own.
    uint32_t fifoStartSilence[kClients][kClientChannels];

    const MixerState* mixer;  // routes and mirror switches
    StatusBlock* status;      // meters switch and meter bytes
};

// `bus` and `scratch` are the caller's memory of kBusBytes and kScratchBytes.
void InitRouting(RoutingState& r, int32_t* bus, int32_t* scratch, const MixerState* mixer, StatusBlock* status);

// Both return the clients (bit k for client k) that were late this period:
// a ring of an active channel that could not take (capture) or give
// (playback) a whole period, so the client lost part of it or the driver
// played silence in its place. A client counts once however many of its
// channels fell short; a channel with no ring attached is not late, nor a
// playback FIFO whose stream is starting (see ShortFifoIsLate).

// Capture: a period of `frames` frames of the device's inputs, four channels
// interleaved. `paths`: the vector code the caller's context allows.
uint32_t RoutePeriod(RoutingState& r, const int32_t* period, uint32_t frames, VectorPaths paths = VectorPaths::NoAvx);
// Playback: writes a period of `frames` frames, four channels interleaved.
uint32_t MixPeriod(RoutingState& r, int32_t* period, uint32_t frames, VectorPaths paths = VectorPaths::NoAvx);

uint32_t ActiveMask(const RoutingState& r, uint32_t client, uint32_t direction);
void SetActiveMask(RoutingState& r, uint32_t client, uint32_t direction, uint32_t mask);
bool AnyActive(const RoutingState& r);
// Any device channel (0-3) of any client, in either direction.
bool AnyHwChannelActive(const RoutingState& r);
// The ASIO side's busy word while it has channels on, else 0.
uint32_t AsioBusyWord(const RoutingState& r);
void ResetBus(RoutingState& r, uint32_t client, uint32_t channel);
void ZeroBus(RoutingState& r);

// Adds with saturation: the sum clamps to the 32-bit range instead of wrapping.
// Branch-free in 32-bit operations so the mixing loops vectorise.
inline int32_t SaturatingAdd(int32_t a, int32_t b) {
    const uint32_t ua = static_cast<uint32_t>(a), ub = static_cast<uint32_t>(b), sum = ua + ub;
    // Overflow: both operands have one sign and the sum the other.
    const uint32_t overflow = 0u - (((ua ^ sum) & (ub ^ sum)) >> 31);
    const uint32_t clamped = (ua >> 31) + 0x7FFFFFFFu;  // INT32_MIN for negative operands
    return static_cast<int32_t>((clamped & overflow) | (sum & ~overflow));
}
uint8_t MeterByte(const int32_t* samples, uint32_t count, uint32_t stride);
