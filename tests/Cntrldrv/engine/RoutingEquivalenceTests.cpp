// The routing and mixing must not change a single sample when restructured:
// the code as it was before is kept here as the reference, and both run side
// by side on random masks, routes, FIFO and ring positions and samples (fixed
// seed), each on a world of its own; outputs, bus, meters, FIFOs and ASIO
// rings must stay byte for byte the same after every period.
#include "Routing.h"

#include "wdm.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <memory>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

// ------------------------------------------------------------------ reference
// The routing and mixing as they were: one channel at a time through scratch
// copies, strided into the period.
namespace reference {
namespace {

int32_t* BusSlot(RoutingState& r, ULONG client, ULONG channel, ULONG index) {
    return r.bus + ((SIZE_T{client} * kClientChannels + channel) * kBusPeriods + index) * kBusSamples;
}

const RoutingRecord& Route(const RoutingState& r, ULONG client, ULONG channel) {
    return r.mixer->routes[client][channel];
}


bool ValidTarget(const RoutingRecord& route) {
    return route.destType < kClients && route.destIndex < kClientChannels;
}

// Channel `channel` of a FIFO region into `out` (both parts of one that
// wraps), zeros after it.
void Gather(const FrameRing* ring, const RingRegion& r, ULONG channel, ULONG frames, int32_t* __restrict out) {
    const ULONG channels = ring->channels ? ring->channels : 1;
    ULONG f = 0;
    for (const auto& [part, count] : {std::pair{r.first, r.firstCount}, std::pair{r.second, r.secondCount}}) {
        if (!part) continue;
        const auto* __restrict data = reinterpret_cast<const int32_t*>(part) + channel % channels;
        for (ULONG i = 0; i < count && f < frames; ++i, ++f) out[f] = data[SIZE_T{i} * channels];
    }
    for (; f < frames; ++f) out[f] = 0;
}

// A client FIFO's contiguous frames at its read position, or none when fewer
// than `frames` are queued.
const int32_t* FifoSource(FrameRing* ring, ULONG channel, ULONG frames, int32_t* scratch) {
    if (!ring || ring->Fill() < frames) {
        if (ring) ring->pendingRead = 0;
        return nullptr;
    }
    RingRegion r = ring->PeekRead(frames);
    Gather(ring, r, channel, frames, scratch);
    ring->pendingRead = frames;
    return scratch;
}

// An ASIO ring of the shared buffer, its header read once and checked against
// the buffer; empty for a detached entry, a missing buffer or a bad header.
std::optional<SharedRingView> OpenAsioRing(const RoutingState& r, ULONG direction, ULONG channel) {
    auto* header = static_cast<SharedRing*>(ReadPointerAcquire(reinterpret_cast<PVOID const volatile*>(&r.asioRings[direction][channel])));
    if (!header || !r.sharedBase) return std::nullopt;
    return SharedRingView::OpenAddress(r.sharedBase, r.sharedSize, header);
}

// The ASIO playback rings, each opened (its header read and checked against
// the shared buffer) once per period.
struct AsioPlayRings {
    std::optional<SharedRingView> ring[kClientChannels];
    explicit AsioPlayRings(const RoutingState& r) {
        for (ULONG c = 0; c < kClientChannels; ++c) ring[c] = OpenAsioRing(r, kPlayback, c);
    }
};

// Up to `frames` samples of an ASIO playback ring; the count read is kept as
// the ring's pending count and consumed after the period.
const int32_t* AsioSource(const std::optional<SharedRingView>& view, ULONG frames, int32_t* scratch, ULONG* count) {
    *count = 0;
    if (!view) return nullptr;
    RingRegion r = view->PeekRead(frames);
    const ULONG n = r.firstCount;
    if (n) std::memcpy(scratch, r.first, SIZE_T{n} * sizeof(int32_t));
    std::memset(scratch + n, 0, SIZE_T{frames - n} * sizeof(int32_t));
    view->SetPendingCount(n);
    *count = n;
    return scratch;
}

void CopyIntoOutput(int32_t* __restrict period, ULONG output, const int32_t* __restrict src, ULONG frames) {
    int32_t* __restrict d = period + output;
    if (!src) {
        for (ULONG f = 0; f < frames; ++f) d[SIZE_T{f} * kHwChannels] = 0;
        return;
    }
    for (ULONG f = 0; f < frames; ++f) d[SIZE_T{f} * kHwChannels] = src[f];
}

void AddIntoOutput(int32_t* __restrict period, ULONG output, const int32_t* __restrict src, ULONG frames) {
    if (!src) return;
    int32_t* __restrict d = period + output;
    for (ULONG f = 0; f < frames; ++f) d[SIZE_T{f} * kHwChannels] = SaturatingAdd(d[SIZE_T{f} * kHwChannels], src[f]);
}

void ToBus(int32_t* slot, const int32_t* src, ULONG frames, bool copy) {
    if (copy) {
        if (src) {
            std::memcpy(slot, src, SIZE_T{frames} * sizeof(int32_t));
        } else {
            std::memset(slot, 0, SIZE_T{frames} * sizeof(int32_t));
        }
        return;
    }
    if (!src) return;
    for (ULONG f = 0; f < frames; ++f) slot[f] = SaturatingAdd(slot[f], src[f]);
}

// Channel `channel` of a captured period into `out`.
void ExtractChannel(const int32_t* __restrict period, ULONG channel, ULONG frames, int32_t* __restrict out) {
    for (ULONG f = 0; f < frames; ++f) out[f] = period[SIZE_T{f} * kHwChannels + channel];
}

// ------------------------------------------------------------------ playback

// Each output's contributors so far, and which bus destinations this period
// writes (the device inputs' routes count first: they write a period later).
struct MixTally {
    ULONG outputs[kHwChannels] = {};
    ULONG targets[kClients][kClientChannels] = {};
    bool busUsed[kClients][kClientChannels] = {};

    explicit MixTally(const RoutingState& r) {
        for (ULONG c = 0; c < kClientChannels; ++c) {
            const RoutingRecord& route = Route(r, kDeviceInputClient, c);
            if (route.active && ValidTarget(route)) {
                targets[route.destType][route.destIndex]++;
                busUsed[route.destType][route.destIndex] = true;
            }
        }
    }
};

// What client k plays on channel c this period: its FIFO or ASIO ring, or
// nothing (the device-input client has no playback source).
const int32_t* PlaybackSource(RoutingState& r, const AsioPlayRings& asio, ULONG k, ULONG c, ULONG frames) {
    if (k == kWaveRtClient || k == kSpareFifoClient) return FifoSource(r.clientRings[k][kPlayback][c], c, frames, r.scratch);
    if (k == kAsioClient) {
        ULONG n;
        return AsioSource(asio.ring[c], frames, r.scratch, &n);
    }
    return nullptr;
}

// The first contributor to an output copies (a muted route gives silence),
// later ones add with saturation.
void MixIntoOutput(int32_t* period, ULONG output, const int32_t* src, const RoutingRecord& route, ULONG contributors,
                   ULONG frames) {
    if (contributors > 1) {
        AddIntoOutput(period, output, src, frames);
    } else {
        CopyIntoOutput(period, output, route.active && route.muted == 1 ? nullptr : src, frames);
    }
}

void SendToBus(RoutingState& r, MixTally& tally, const RoutingRecord& route, const int32_t* src, ULONG frames) {
    if (!route.active || !ValidTarget(route)) return;
    ULONG& n = tally.targets[route.destType][route.destIndex];
    n++;
    tally.busUsed[route.destType][route.destIndex] = true;
    ToBus(BusSlot(r, route.destType, route.destIndex, r.busWrite[route.destType][route.destIndex]), src, frames, n == 1);
}

// Client channels m and m+1 (of clients 0 and 2) folded onto outputs 0 and 1.
void MirrorPair(RoutingState& r, const AsioPlayRings& asio, int32_t* period, ULONG m, ULONG frames) {
    ULONG count[2];
    for (ULONG j = 0; j < 2; ++j) {
        ULONG clients = 0;
        for (ULONG k = 0; k < kClients; ++k)
            if (ActiveMask(r, k, kPlayback) & (1u << j)) clients++;
        count[j] = 3 * clients;
    }
    int32_t* scratch = r.scratch + kMaxBufferFrames;  // the mirrors' own area
    for (ULONG k : {ULONG{kWaveRtClient}, ULONG{kAsioClient}}) {
        for (ULONG j = 0; j < 2; ++j) {
            const ULONG ch = m + j;
            if (!(ActiveMask(r, k, kPlayback) & (1u << ch))) continue;
            const int32_t* src = nullptr;
            if (k == kWaveRtClient) {
                FrameRing* ring = r.clientRings[kWaveRtClient][kPlayback][ch];
                if (!ring || ring->Fill() == 0) continue;
                Gather(ring, ring->PeekRead(frames), ch, frames, scratch);
                ring->pendingRead = frames;
                src = scratch;
            } else {
                ULONG n = 0;
                src = AsioSource(asio.ring[ch], frames, scratch, &n);
                if (!src || n == 0) continue;
            }
            count[j]++;
            // A muted mirrored channel silences the output it folds onto.
            const RoutingRecord& route = Route(r, k, ch);
            if (route.active && route.muted == 1) {
                CopyIntoOutput(period, j, nullptr, frames);
            } else if (count[j] > 1) {
                AddIntoOutput(period, j, src, frames);
            } else {
                CopyIntoOutput(period, j, src, frames);
            }
        }
    }
}

// What the period read from the FIFOs and ASIO rings is taken off them only
// now, so a mirror reading the same channel saw the same samples.
void ConsumePlaybackSources(RoutingState& r, const AsioPlayRings& asio) {
    for (ULONG k : {ULONG{kWaveRtClient}, ULONG{kSpareFifoClient}}) {
        for (ULONG c = 0; c < kClientChannels; ++c) {
            FrameRing* ring = r.clientRings[k][kPlayback][c];
            if (ring && ring->pendingRead) {
                ring->Consume(ring->pendingRead);
                ring->pendingRead = 0;
            }
        }
    }
    for (const auto& view : asio.ring) {
        if (view && view->PendingCount()) {
            view->Consume(view->PendingCount());
            view->SetPendingCount(0);
        }
    }
}

// ------------------------------------------------------------------ capture

// Writes a capture source into client k's ring of channel c (ASIO ring or FIFO).
void DeliverCapture(RoutingState& r, ULONG k, ULONG c, const int32_t* src, bool silent, ULONG frames) {
    if (k == kAsioClient) {
        if (auto view = OpenAsioRing(r, kCapture, c)) {
            RingRegion w = view->ReserveWrite(frames);
            const ULONG n = w.firstCount;
            if (n && silent) {
                std::memset(w.first, 0, SIZE_T{n} * sizeof(int32_t));
            } else if (n) {
                std::memcpy(w.first, src, SIZE_T{n} * sizeof(int32_t));
            }
            view->CommitWrite(n);
        }
        return;
    }
    FrameRing* ring = r.clientRings[k][kCapture][c];
    if (!ring) return;
    RingRegion w = ring->ReserveWrite(frames);
    if (w.count() == 0) return;
    ring->pendingWrite = w.count();
    if (silent) return;
    const ULONG channels = ring->channels ? ring->channels : 1;
    ULONG f = 0;
    for (const auto& [part, count] : {std::pair{w.first, w.firstCount}, std::pair{w.second, w.secondCount}}) {
        auto* data = reinterpret_cast<int32_t*>(part);
        for (ULONG i = 0; i < count; ++i, ++f) data[SIZE_T{i} * channels + c % channels] = src[f];
    }
}

// The device inputs' own routes into the bus, read a period later.
void SendInputsToBus(RoutingState& r, const int32_t* period, int32_t* scratch, ULONG frames) {
    ULONG contributors[kClients][kClientChannels] = {};
    for (ULONG i = 0; i < kHwChannels; ++i) {
        const RoutingRecord& route = Route(r, kDeviceInputClient, i);
        if (!route.active || !ValidTarget(route)) continue;
        ULONG& n = contributors[route.destType][route.destIndex];
        n++;
        const ULONG read = r.busRead[route.destType][route.destIndex];
        ExtractChannel(period, i, frames, scratch);
        ToBus(BusSlot(r, route.destType, route.destIndex, read), scratch, frames,
              n == 1 && read == r.busWrite[route.destType][route.destIndex]);
    }
}

void CommitCaptureFifos(RoutingState& r) {
    for (ULONG k : {ULONG{kWaveRtClient}, ULONG{kSpareFifoClient}}) {
        for (ULONG c = 0; c < kClientChannels; ++c) {
            FrameRing* ring = r.clientRings[k][kCapture][c];
            if (ring && ring->pendingWrite) {
                ring->CommitWrite(ring->pendingWrite);
                ring->pendingWrite = 0;
            }
        }
    }
}

}  // namespace

void MixPeriod(RoutingState& r, int32_t* period, uint32_t frames) {
    const ULONG B = frames;
    MixTally tally(r);
    const AsioPlayRings asio(r);
    std::memset(period, 0, SIZE_T{B} * kHwChannels * sizeof(int32_t));
    for (ULONG k = 0; k < kClients; ++k) {
        const ULONG mask = ActiveMask(r, k, kPlayback);
        for (ULONG c = 0; c < kClientChannels; ++c) {
            if (!(mask & (1u << c))) continue;
            const int32_t* src = PlaybackSource(r, asio, k, c, B);
            const RoutingRecord& route = Route(r, k, c);
            if (c < kHwChannels) MixIntoOutput(period, c, src, route, ++tally.outputs[c], B);
            SendToBus(r, tally, route, src, B);
        }
    }
    // Each output's meter is that of its final mix before the mirrors; it is
    // taken once, after its last contributor.
    if (r.status->metersOn)
        for (ULONG c = 0; c < kHwChannels; ++c)
            if (tally.outputs[c]) r.status->SetOutMeter(c, MeterByte(period + c, B, kHwChannels));
    for (ULONG s = 0; s < kClients; ++s)
        for (ULONG c = 0; c < kClientChannels; ++c)
            if (tally.busUsed[s][c]) r.busWrite[s][c] = (r.busWrite[s][c] + 1) % kBusPeriods;

    if (r.mixer->mixVirtual12) MirrorPair(r, asio, period, 2, B);
    if (r.mixer->mixVirtual34) MirrorPair(r, asio, period, 4, B);
    ConsumePlaybackSources(r, asio);
}

void RoutePeriod(RoutingState& r, const int32_t* period, uint32_t frames) {
    const ULONG B = frames;
    if (r.status->metersOn)
        for (ULONG i = 0; i < kHwChannels; ++i) r.status->SetInMeter(i, MeterByte(period + i, B, kHwChannels));

    // Capture routing runs beside the mixer on another processor: its own area.
    int32_t* scratch = r.scratch + 2 * kMaxBufferFrames;
    for (ULONG k = 0; k < kClients; ++k) {
        const ULONG mask = ActiveMask(r, k, kCapture);
        for (ULONG c = 0; c < kClientChannels && mask; ++c) {
            if (!(mask & (1u << c))) continue;
            const bool fromBus = Route(r, k, c).incomingCount != 0;
            int32_t* busSlot = nullptr;
            const int32_t* src = scratch;
            if (fromBus) {
                busSlot = BusSlot(r, k, c, r.busRead[k][c]);
                if (r.busRead[k][c] != r.busWrite[k][c]) r.busRead[k][c] = (r.busRead[k][c] + 1) % kBusPeriods;
                src = busSlot;
            } else {
                ExtractChannel(period, c % kHwChannels, B, scratch);
            }
            // Channels 4 and 5 carry only routed audio.
            DeliverCapture(r, k, c, src, c >= kHwChannels && !fromBus, B);
            if (busSlot) std::memset(busSlot, 0, SIZE_T{B} * sizeof(int32_t));
        }
        if (k == kDeviceInputClient) SendInputsToBus(r, period, scratch, B);
    }
    CommitCaptureFifos(r);
}

}  // namespace reference

namespace {

constexpr uint32_t kAsioCapacity = 512;  // samples: small, so periods meet the end of the ring
constexpr size_t kAsioRingBytes = sizeof(SharedRing) + kAsioCapacity * sizeof(int32_t);
constexpr int kNoFifo = -1;

// A sample: full-range values make sums saturate, small ones mix as audio
// does, values near the limits saturate on the next add.
int32_t RandomSample(std::mt19937& rng) {
    const uint32_t v = rng();
    switch (v % 3) {
    case 0: return static_cast<int32_t>(rng());
    case 1: return static_cast<int32_t>(rng() % 0x00200000u) - 0x00100000;
    default: return (v & 8) ? INT32_MAX - static_cast<int32_t>(rng() % 0x01000000u)
                            : INT32_MIN + static_cast<int32_t>(rng() % 0x01000000u);
    }
}

// Each channel at a level of its own, so a meter taken from the wrong channel
// or at the wrong moment shows: samples shifted right by 0 to 11 bits.
struct Levels {
    uint8_t shift[kClientChannels] = {};
    Levels() = default;
    explicit Levels(std::mt19937& rng) {
        for (uint8_t& v : shift) v = static_cast<uint8_t>(rng() % 12);
    }
    int32_t Sample(std::mt19937& rng, uint32_t channel) const { return RandomSample(rng) >> shift[channel % kClientChannels]; }
};

struct FifoSpec {
    uint32_t channels, capacity, read, fill;
};

// Everything that differs between runs, drawn once and built twice.
struct Scenario {
    uint32_t seed = 0;
    uint32_t frames = 0;
    std::vector<FifoSpec> fifos;
    int ring[kClients][kDirections][kClientChannels];  // FIFO index or kNoFifo
    bool sharedBuffer = true;
    bool asioAttached[kDirections][kClientChannels];
    uint32_t asioRead[kDirections][kClientChannels], asioFill[kDirections][kClientChannels];
    uint32_t mask[kClients][kDirections];
    MixerState mixer = DefaultMixerState();
    uint32_t metersOn = 1;
    uint32_t busWrite[kClients][kClientChannels], busRead[kClients][kClientChannels];
};

uint32_t RandomMask(std::mt19937& rng) {
    switch (rng() % 4) {
    case 0: return 0;
    case 1: return kClientChannelBits;
    default: return rng() & kClientChannelBits;
    }
}

void RandomRoutes(MixerState& m, std::mt19937& rng) {
    for (auto& client : m.routes)
        for (RoutingRecord& route : client) {
            route.active = rng() % 2;
            route.incomingCount = rng() % 3 == 0 ? 0 : rng() % 3;
            // Now and then a destination out of range, which routing must skip.
            route.destType = rng() % 9 == 0 ? kClients + rng() % 3 : rng() % kClients;
            route.destIndex = rng() % 9 == 0 ? kClientChannels + rng() % 3 : rng() % kClientChannels;
            route.muted = rng() % 3;  // 2 is not "muted"
        }
    m.mixVirtual12 = rng() % 2;
    m.mixVirtual34 = rng() % 2;
}

Scenario Draw(std::mt19937& rng) {
    static constexpr uint32_t kFrames[] = {32, 33, 47, 64, 96, 100, 255, 256};
    static constexpr uint32_t kChannels[] = {1, 2, 2, 3, 4, 6, 6, 8};
    Scenario s;
    s.seed = rng();
    s.frames = kFrames[rng() % std::size(kFrames)];
    const uint32_t fifos = 1 + rng() % 5;
    for (uint32_t i = 0; i < fifos; ++i) {
        const uint32_t capacity = 64u << (rng() % 5);
        s.fifos.push_back({kChannels[rng() % std::size(kChannels)], capacity, static_cast<uint32_t>(rng() % (2 * capacity)),
                           static_cast<uint32_t>(rng() % (capacity + 1))});
    }
    for (uint32_t k = 0; k < kClients; ++k)
        for (uint32_t d = 0; d < kDirections; ++d) {
            s.mask[k][d] = RandomMask(rng);
            // Client 3's capture table is checked too, though nothing in the
            // system fills it.
            const bool hasTable = k == kWaveRtClient || k == kSpareFifoClient || (k == kDeviceInputClient && d == kCapture);
            // Channels often share one FIFO, as the channels of a stereo stream do.
            const int shared = static_cast<int>(rng() % fifos);
            for (uint32_t c = 0; c < kClientChannels; ++c) {
                const uint32_t pick = rng() % 4;
                s.ring[k][d][c] = !hasTable || pick == 0 ? kNoFifo : pick == 1 ? static_cast<int>(rng() % fifos) : shared;
            }
        }
    s.sharedBuffer = rng() % 8 != 0;
    for (uint32_t d = 0; d < kDirections; ++d)
        for (uint32_t c = 0; c < kClientChannels; ++c) {
            s.asioAttached[d][c] = rng() % 6 != 0;
            s.asioRead[d][c] = rng() % (2 * kAsioCapacity);
            s.asioFill[d][c] = rng() % (kAsioCapacity + 1);
        }
    RandomRoutes(s.mixer, rng);
    s.metersOn = rng() % 4 != 0;
    for (uint32_t k = 0; k < kClients; ++k)
        for (uint32_t c = 0; c < kClientChannels; ++c) {
            s.busWrite[k][c] = rng() % kBusPeriods;
            s.busRead[k][c] = rng() % 3 == 0 ? s.busWrite[k][c] : rng() % kBusPeriods;
        }
    return s;
}

// The bus and scratch memory of a world, allocated once and used by every
// scenario in turn.
struct WorldMemory {
    std::vector<int32_t> bus = std::vector<int32_t>(kBusBytes / sizeof(int32_t));
    std::vector<int32_t> scratch = std::vector<int32_t>(kScratchBytes / sizeof(int32_t));
};

struct World {
    World(const Scenario& s, WorldMemory& memory) : frames(s.frames), mixer(s.mixer), bus(memory.bus) {
        std::mt19937 rng(s.seed);
        asioLevels = Levels(rng);
        InitRouting(r, bus.data(), memory.scratch.data(), &mixer, &status);
        status.metersOn = s.metersOn;
        // Only the first samples of each slot are ever used; the rest stays zero.
        for (size_t slot = 0; slot < kBusSlots; ++slot)
            for (uint32_t i = 0; i < UsedSlotSamples(); ++i) bus[slot * kBusSamples + i] = RandomSample(rng);
        for (uint32_t k = 0; k < kClients; ++k)
            for (uint32_t c = 0; c < kClientChannels; ++c) {
                r.busWrite[k][c] = s.busWrite[k][c];
                r.busRead[k][c] = s.busRead[k][c];
            }
        for (size_t i = 0; i < s.fifos.size(); ++i) {
            const FifoSpec& f = s.fifos[i];
            fifoStorage[i].resize(size_t{f.capacity} * f.channels);
            fifoLevels.emplace_back(rng);
            for (size_t j = 0; j < fifoStorage[i].size(); ++j) fifoStorage[i][j] = fifoLevels[i].Sample(rng, j % f.channels);
            EXPECT_EQ(fifos[i].Init(f.channels * 4, f.capacity, fifoStorage[i].data(), false), 0);
            fifos[i].channels = f.channels;
            fifos[i].readIndex.store(f.read);
            fifos[i].writeIndex.store((f.read + f.fill) & fifos[i].indexMask);
        }
        for (uint32_t k = 0; k < kClients; ++k)
            for (uint32_t d = 0; d < kDirections; ++d)
                for (uint32_t c = 0; c < kClientChannels; ++c)
                    r.clientRings[k][d][c] = s.ring[k][d][c] == kNoFifo ? nullptr : &fifos[s.ring[k][d][c]];
        for (uint32_t d = 0; d < kDirections; ++d)
            for (uint32_t c = 0; c < kClientChannels; ++c) {
                const size_t offset = (d * kClientChannels + c) * kAsioRingBytes;
                EXPECT_EQ(SharedRingView::Format(shared.data(), shared.size(), offset, kAsioCapacity, 0), 0);
                auto* header = reinterpret_cast<SharedRing*>(shared.data() + offset);
                header->readIndex = s.asioRead[d][c];
                header->writeIndex = (s.asioRead[d][c] + s.asioFill[d][c]) & header->indexMask;
                auto* data = reinterpret_cast<int32_t*>(header + 1);
                for (uint32_t i = 0; i < kAsioCapacity; ++i) data[i] = asioLevels.Sample(rng, c);
                if (s.asioAttached[d][c]) r.asioRings[d][c] = header;
            }
        if (s.sharedBuffer) {
            r.sharedBase = shared.data();
            r.sharedSize = shared.size();
        }
        for (uint32_t k = 0; k < kClients; ++k)
            for (uint32_t d = 0; d < kDirections; ++d) SetActiveMask(r, k, d, s.mask[k][d]);
    }
    World(const World&) = delete;
    World& operator=(const World&) = delete;

    uint32_t UsedSlotSamples() const { return frames + 8; }  // and a little past, to see a run overshoot

    // What clients do between periods, the same in every world given the same
    // generator: WaveRT and ASIO write and read their rings, the panel changes
    // masks, routes and switches.
    void Between(std::mt19937 rng) {
        for (size_t i = 0; i < fifoStorage.size(); ++i) {
            FrameRing& f = fifos[i];
            if (rng() % 2) {
                const RingRegion w = f.ReserveWrite(rng() % (2 * frames));
                auto* d = reinterpret_cast<int32_t*>(w.first);
                for (size_t j = 0; j < size_t{w.firstCount} * f.channels; ++j) d[j] = fifoLevels[i].Sample(rng, j % f.channels);
                f.CommitWrite(w.firstCount);
            } else {
                f.Consume(rng() % (2 * frames));
            }
        }
        for (uint32_t d = 0; d < kDirections; ++d)
            for (uint32_t c = 0; c < kClientChannels; ++c) {
                auto view = SharedRingView::Open(shared.data(), shared.size(), (d * kClientChannels + c) * kAsioRingBytes);
                if (rng() % 2) {
                    const RingRegion w = view->ReserveWrite(rng() % (2 * frames));
                    auto* data = reinterpret_cast<int32_t*>(w.first);
                    for (uint32_t j = 0; j < w.firstCount; ++j) data[j] = asioLevels.Sample(rng, c);
                    view->CommitWrite(w.firstCount);
                } else {
                    view->Consume(rng() % (2 * frames));
                }
            }
        if (rng() % 3 == 0) {
            const uint32_t k = rng() % kClients, d = rng() % kDirections;
            SetActiveMask(r, k, d, RandomMask(rng));
        }
        if (rng() % 4 == 0) RandomRoutes(mixer, rng);
        if (rng() % 6 == 0) status.metersOn = !status.metersOn;
    }

    static constexpr size_t kBusSlots = size_t{kClients} * kClientChannels * kBusPeriods;
    static constexpr size_t kMaxFifos = 5;
    const uint32_t frames;
    MixerState mixer;
    StatusBlock status{};
    std::vector<int32_t>& bus;
    std::array<std::vector<int32_t>, kMaxFifos> fifoStorage;
    std::vector<Levels> fifoLevels;
    Levels asioLevels;
    std::array<FrameRing, kMaxFifos> fifos;
    std::vector<uint8_t> shared = std::vector<uint8_t>(kAsioRingBytes * kDirections * kClientChannels);
    RoutingState r{};
};

template <class T>
std::string FirstDifference(const char* what, const T* a, const T* b, size_t count) {
    for (size_t i = 0; i < count; ++i)
        if (a[i] != b[i]) {
            std::ostringstream out;
            out << what << " differs at " << i << ": " << +a[i] << " (reference) vs " << +b[i];
            return out.str();
        }
    return {};
}

// Empty when both worlds hold the same state.
std::string Difference(const World& a, const World& b) {
    std::string d;
    for (size_t slot = 0; slot < World::kBusSlots && d.empty(); ++slot)
        d = FirstDifference(("bus slot " + std::to_string(slot)).c_str(), a.bus.data() + slot * kBusSamples,
                            b.bus.data() + slot * kBusSamples, a.UsedSlotSamples());
    if (d.empty()) d = FirstDifference("busWrite", &a.r.busWrite[0][0], &b.r.busWrite[0][0], kClients * kClientChannels);
    if (d.empty()) d = FirstDifference("busRead", &a.r.busRead[0][0], &b.r.busRead[0][0], kClients * kClientChannels);
    if (d.empty()) d = FirstDifference("output meters", a.status.outMeters, b.status.outMeters, 4);
    if (d.empty()) d = FirstDifference("input meters", a.status.inMeters, b.status.inMeters, 4);
    for (size_t i = 0; i < World::kMaxFifos && d.empty(); ++i) {
        const FrameRing &x = a.fifos[i], &y = b.fifos[i];
        const std::string fifo = "FIFO " + std::to_string(i);
        d = FirstDifference(fifo.c_str(), a.fifoStorage[i].data(), b.fifoStorage[i].data(), a.fifoStorage[i].size());
        const uint32_t fx[] = {x.readIndex.load(), x.writeIndex.load(), x.pendingRead, x.pendingWrite};
        const uint32_t fy[] = {y.readIndex.load(), y.writeIndex.load(), y.pendingRead, y.pendingWrite};
        if (d.empty()) d = FirstDifference((fifo + " read, write, pendingRead, pendingWrite").c_str(), fx, fy, 4);
    }
    if (d.empty()) d = FirstDifference("ASIO shared buffer byte", a.shared.data(), b.shared.data(), a.shared.size());
    return d;
}

// Both kernel sets: the SSE2 loops and, where the processor has them, AVX2
// inside a save of its state, as the driver runs them.
TEST(RoutingEquivalence, RestructuredRoutingAndMixingMatchTheReferenceSampleForSample) {
    XSTATE_SAVE save;
    ASSERT_EQ(KeSaveExtendedProcessorState(XSTATE_MASK_AVX, &save), STATUS_SUCCESS);
    std::mt19937 rng(20240613);
    constexpr int kScenarios = 400;
    constexpr int kPeriods = 6;
    constexpr VectorPaths kPaths[] = {VectorPaths::NoAvx, VectorPaths::All};
    WorldMemory refMemory, nowMemory[std::size(kPaths)];
    for (int n = 0; n < kScenarios; ++n) {
        const Scenario s = Draw(rng);
        World ref(s, refMemory), now0(s, nowMemory[0]), now1(s, nowMemory[1]);
        World* now[] = {&now0, &now1};
        for (int p = 0; p < kPeriods; ++p) {
            const bool mix = rng() % 2;
            std::vector<int32_t> in(size_t{s.frames} * kHwChannels);
            const Levels inputs(rng);
            for (size_t i = 0; i < in.size(); ++i) in[i] = inputs.Sample(rng, i % kHwChannels);
            std::vector<int32_t> outRef(in.size(), 0x5A5A5A5A);
            if (mix) {
                reference::MixPeriod(ref.r, outRef.data(), s.frames);
            } else {
                reference::RoutePeriod(ref.r, in.data(), s.frames);
            }
            for (size_t v = 0; v < std::size(kPaths); ++v) {
                std::vector<int32_t> out(in.size(), 0x5A5A5A5A);
                if (mix) {
                    ::MixPeriod(now[v]->r, out.data(), s.frames, kPaths[v]);
                } else {
                    ::RoutePeriod(now[v]->r, in.data(), s.frames, kPaths[v]);
                }
                std::string d = FirstDifference("period sample", outRef.data(), out.data(), outRef.size());
                if (d.empty()) d = Difference(ref, *now[v]);
                ASSERT_TRUE(d.empty()) << "scenario " << n << " (B = " << s.frames << "), period " << p << ", "
                                       << (mix ? "mixing" : "capture routing") << ", "
                                       << (UsesAvx(kPaths[v]) ? "AVX2" : "SSE2") << " kernels: " << d;
            }
            const std::mt19937 between(rng());
            ref.Between(between);
            for (World* w : now) w->Between(between);
        }
    }
    KeRestoreExtendedProcessorState(&save);
}

}  // namespace
