// Once per period: distribute a captured period to every client and the
// Patchlane bus, mix a playback period from every client, fold the mirror
// pairs, compute meters.
#include "Routing.h"

#include "wdm.h"

#include <cstring>
#include <optional>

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

// Channel `channel` of a FIFO region's contiguous part into `out`, zeros after it.
void Gather(const FrameRing* ring, const RingRegion& r, ULONG channel, ULONG frames, int32_t* __restrict out) {
    const ULONG channels = ring->channels ? ring->channels : 1;
    const auto* __restrict data = reinterpret_cast<const int32_t*>(r.first) + channel % channels;
    const ULONG n = r.firstCount < frames ? r.firstCount : frames;
    for (ULONG f = 0; f < n; ++f) out[f] = data[SIZE_T{f} * channels];
    for (ULONG f = n; f < frames; ++f) out[f] = 0;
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
    if (w.count() == 0 || w.second != nullptr) return;
    ring->pendingWrite = w.count();
    if (silent) return;
    const ULONG channels = ring->channels ? ring->channels : 1;
    auto* data = reinterpret_cast<int32_t*>(w.first);
    for (ULONG f = 0; f < w.count(); ++f) data[SIZE_T{f} * channels + c % channels] = src[f];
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

void InitRouting(RoutingState& r, int32_t* bus, int32_t* scratch, const MixerState* mixer, StatusBlock* status) {
    std::memset(static_cast<void*>(&r), 0, sizeof r);
    r.bus = bus;
    r.scratch = scratch;
    r.mixer = mixer;
    r.status = status;
    ZeroBus(r);
}

uint32_t ActiveMask(const RoutingState& r, uint32_t client, uint32_t direction) {
    return ReadULongNoFence(&r.activeMask[client][direction]);
}

void SetActiveMask(RoutingState& r, uint32_t client, uint32_t direction, uint32_t mask) {
    WriteULongNoFence(&r.activeMask[client][direction], mask);
}

bool AnyActive(const RoutingState& r) {
    for (ULONG k = 0; k < kClients; ++k)
        if ((ActiveMask(r, k, kPlayback) | ActiveMask(r, k, kCapture)) & kClientChannelBits) return true;
    return false;
}

bool AnyHwChannelActive(const RoutingState& r) {
    for (ULONG k = 0; k < kClients; ++k)
        if ((ActiveMask(r, k, kPlayback) | ActiveMask(r, k, kCapture)) & kHwChannelBits) return true;
    return false;
}

uint8_t MeterByte(const int32_t* samples, uint32_t count, uint32_t stride) {
    int32_t peak = 0;
    for (ULONG i = 0; i < count; ++i) {
        const int32_t x = samples[SIZE_T{i} * stride];
        const int32_t magnitude = x ^ (x >> 31);  // -x - 1 for negative x, without a branch
        peak = magnitude > peak ? magnitude : peak;
    }
    return static_cast<uint8_t>(peak >> 24);
}

uint32_t AsioBusyWord(const RoutingState& r) {
    if (ActiveMask(r, kAsioClient, kPlayback) || ActiveMask(r, kAsioClient, kCapture)) return r.status->LoadBusyWord();
    return 0;
}

void ResetBus(RoutingState& r, uint32_t client, uint32_t channel) {
    if (client >= kClients || channel >= kClientChannels) return;
    r.busWrite[client][channel] = 0;
    r.busRead[client][channel] = 0;
}

void ZeroBus(RoutingState& r) { std::memset(r.bus, 0, kBusBytes); }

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
