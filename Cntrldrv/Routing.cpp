// Once per period: distribute a captured period to every client and the
// Patchlane bus, mix a playback period from every client, fold the mirror
// pairs, compute meters; and apply a new mixer state to device and engine.
#include "DeviceState.h"
#include "Engine.h"

#include <optional>

namespace {

constexpr ULONG kRates[] = {44100, 48000, 88200, 96000, 176400, 192000};

int32_t* BusSlot(Engine* e, ULONG client, ULONG channel, ULONG index) {
    return e->busStorage + ((SIZE_T{client} * kClientChannels + channel) * kBusPeriods + index) * kBusSamples;
}

const RoutingRecord& Route(const Engine* e, ULONG client, ULONG channel) {
    return e->state->mixer.routes[client][channel];
}

// Meter bytes live in memory the clients read while the driver writes them:
// one store each.
void PublishMeter(uint8_t& meter, uint8_t value) { __atomic_store_n(&meter, value, __ATOMIC_RELAXED); }

bool ValidTarget(const RoutingRecord& r) { return r.destType < kClients && r.destIndex < kClientChannels; }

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
std::optional<SharedRingView> OpenAsioRing(const Engine* e, ULONG direction, ULONG channel) {
    SharedRing* header = AsioRing(e, direction, channel);
    if (!header || !g_sharedBuffer.kernelAddress) return std::nullopt;
    return SharedRingView::OpenAddress(g_sharedBuffer.kernelAddress, g_sharedBuffer.size, header);
}

// The ASIO playback rings, each opened (its header read and checked against
// the shared buffer) once per period.
struct AsioPlayRings {
    std::optional<SharedRingView> ring[kClientChannels];
    explicit AsioPlayRings(const Engine* e) {
        for (ULONG c = 0; c < kClientChannels; ++c) ring[c] = OpenAsioRing(e, 0, c);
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

}  // namespace

uint8_t MeterByte(const int32_t* samples, ULONG count, ULONG stride) {
    int32_t peak = 0;
    for (ULONG i = 0; i < count; ++i) {
        const int32_t x = samples[SIZE_T{i} * stride];
        const int32_t magnitude = x ^ (x >> 31);  // -x - 1 for negative x, without a branch
        peak = magnitude > peak ? magnitude : peak;
    }
    return static_cast<uint8_t>(peak >> 24);
}

void ResetBus(Engine* e, ULONG client, ULONG channel) {
    if (client >= kClients || channel >= kClientChannels) return;
    e->busWrite[client][channel] = 0;
    e->busRead[client][channel] = 0;
}

void ZeroBus(Engine* e) {
    std::memset(e->busStorage, 0,
                SIZE_T{kClients} * kClientChannels * kBusPeriods * kBusSamples * sizeof(int32_t));
}

void MirrorPair(Engine* e, const AsioPlayRings& asio, int32_t* period, ULONG m) {
    const ULONG B = e->bufferFrames;
    ULONG count[2];
    for (ULONG j = 0; j < 2; ++j) {
        ULONG clients = 0;
        for (ULONG k = 0; k < kClients; ++k)
            if (ActiveMask(e, k, 0) & (1u << j)) clients++;
        count[j] = 3 * clients;
    }
    int32_t* scratch = e->scratch + kMaxBufferFrames;  // the mirrors' own area
    for (ULONG k : {0u, kAsioClient}) {
        for (ULONG j = 0; j < 2; ++j) {
            const ULONG ch = m + j;
            if (!(ActiveMask(e, k, 0) & (1u << ch))) continue;
            const int32_t* src = nullptr;
            if (k == 0) {
                FrameRing* ring = e->clientRings[0][0][ch];
                if (!ring || ring->Fill() == 0) continue;
                Gather(ring, ring->PeekRead(B), ch, B, scratch);
                ring->pendingRead = B;
                src = scratch;
            } else {
                ULONG n = 0;
                src = AsioSource(asio.ring[ch], B, scratch, &n);
                if (!src || n == 0) continue;
            }
            count[j]++;
            const RoutingRecord& r = Route(e, k, ch);
            if (r.active && r.muted == 1) {
                CopyIntoOutput(period, j, nullptr, B);
            } else if (count[j] > 1) {
                AddIntoOutput(period, j, src, B);
            } else {
                CopyIntoOutput(period, j, src, B);
            }
        }
    }
}

void MixPeriod(Engine* e) {
    StatusBlock* sb = e->state->statusBlock;
    const ULONG B = e->bufferFrames;
    ULONG targets[kClients][kClientChannels] = {};
    for (ULONG c = 0; c < kClientChannels; ++c) {
        const RoutingRecord& r = Route(e, kDeviceInputClient, c);
        if (r.active && ValidTarget(r)) targets[r.destType][r.destIndex]++;
    }
    bool busUsed[kClients][kClientChannels] = {};
    for (ULONG s = 0; s < kClients; ++s)
        for (ULONG c = 0; c < kClientChannels; ++c) busUsed[s][c] = targets[s][c] > 0;

    const AsioPlayRings asio(e);
    RingRegion slot = e->playPeriods.ReserveWrite(1);
    const bool commit = slot.count() == 1;
    // With the ring full the oldest queued period is rebuilt instead.
    auto* period = reinterpret_cast<int32_t*>(commit ? slot.first : e->playPeriods.PeekRead(1).first);
    std::memset(period, 0, SIZE_T{B} * kPeriodBytesPerFrame);

    ULONG outputs[kHwChannels] = {};
    const bool meters = sb->metersOn != 0;
    for (ULONG k = 0; k < kClients; ++k) {
        for (ULONG c = 0; c < kClientChannels; ++c) {
            if (!(ActiveMask(e, k, 0) & (1u << c))) continue;
            const int32_t* src = nullptr;
            if (k < 2) {
                src = FifoSource(e->clientRings[k][0][c], c, B, e->scratch);
            } else if (k == kAsioClient) {
                ULONG n;
                src = AsioSource(asio.ring[c], B, e->scratch, &n);
            }
            const RoutingRecord& r = Route(e, k, c);
            if (c < kHwChannels) {
                outputs[c]++;
                if (r.active && r.muted == 1 && outputs[c] == 1) {
                    CopyIntoOutput(period, c, nullptr, B);
                } else if (outputs[c] == 1) {
                    CopyIntoOutput(period, c, src, B);
                } else {
                    AddIntoOutput(period, c, src, B);
                }
            }
            if (r.active && ValidTarget(r)) {
                ULONG& n = targets[r.destType][r.destIndex];
                n++;
                busUsed[r.destType][r.destIndex] = true;
                ToBus(BusSlot(e, r.destType, r.destIndex, e->busWrite[r.destType][r.destIndex]), src, B, n == 1);
            }
        }
    }
    // Each output's meter is that of its final mix before the mirrors; it is
    // taken once, after its last contributor.
    if (meters)
        for (ULONG c = 0; c < kHwChannels; ++c)
            if (outputs[c]) PublishMeter(sb->outMeters[c], MeterByte(period + c, B, kHwChannels));
    for (ULONG s = 0; s < kClients; ++s)
        for (ULONG c = 0; c < kClientChannels; ++c)
            if (busUsed[s][c]) e->busWrite[s][c] = (e->busWrite[s][c] + 1) % kBusPeriods;

    if (e->state->mixer.mixVirtual12) MirrorPair(e, asio, period, 2);
    if (e->state->mixer.mixVirtual34) MirrorPair(e, asio, period, 4);

    if (commit) e->playPeriods.CommitWrite(1);
    for (ULONG k = 0; k < 2; ++k) {
        for (ULONG c = 0; c < kClientChannels; ++c) {
            FrameRing* ring = e->clientRings[k][0][c];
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

void RoutePeriod(Engine* e, const int32_t* P) {
    StatusBlock* sb = e->state->statusBlock;
    const ULONG B = e->bufferFrames;
    if (sb->metersOn)
        for (ULONG i = 0; i < kHwChannels; ++i) PublishMeter(sb->inMeters[i], MeterByte(P + i, B, kHwChannels));

    // Capture routing runs beside the mixer on another processor: its own area.
    int32_t* scratch = e->scratch + 2 * kMaxBufferFrames;
    ULONG contributors[kClients][kClientChannels] = {};
    for (ULONG k = 0; k < kClients; ++k) {
        for (ULONG c = 0; c < kClientChannels && ActiveMask(e, k, 1); ++c) {
            if (!(ActiveMask(e, k, 1) & (1u << c))) continue;
            const RoutingRecord& r = Route(e, k, c);
            const bool fromBus = r.incomingCount != 0;
            int32_t* busSlot = nullptr;
            const int32_t* src;
            if (fromBus) {
                busSlot = BusSlot(e, k, c, e->busRead[k][c]);
                if (e->busRead[k][c] != e->busWrite[k][c]) e->busRead[k][c] = (e->busRead[k][c] + 1) % kBusPeriods;
                src = busSlot;
            } else {
                for (ULONG f = 0; f < B; ++f) scratch[f] = P[SIZE_T{f} * kHwChannels + c % kHwChannels];
                src = scratch;
            }
            const bool silent = c >= kHwChannels && !fromBus;
            if (k == kAsioClient) {
                if (auto view = OpenAsioRing(e, 1, c)) {
                    RingRegion w = view->ReserveWrite(B);
                    ULONG n = w.firstCount;
                    if (n && silent) {
                        std::memset(w.first, 0, SIZE_T{n} * sizeof(int32_t));
                    } else if (n) {
                        std::memcpy(w.first, src, SIZE_T{n} * sizeof(int32_t));
                    }
                    view->CommitWrite(n);
                }
            } else if (FrameRing* ring = e->clientRings[k][1][c]) {
                RingRegion w = ring->ReserveWrite(B);
                if (w.count() != 0 && w.second == nullptr) {
                    ring->pendingWrite = w.count();
                    if (!silent) {
                        const ULONG channels = ring->channels ? ring->channels : 1;
                        auto* data = reinterpret_cast<int32_t*>(w.first);
                        for (ULONG f = 0; f < w.count(); ++f) data[SIZE_T{f} * channels + c % channels] = src[f];
                    }
                }
            }
            if (busSlot) std::memset(busSlot, 0, SIZE_T{B} * sizeof(int32_t));
        }
        if (k == kDeviceInputClient) {
            for (ULONG i = 0; i < kHwChannels; ++i) {
                const RoutingRecord& r = Route(e, kDeviceInputClient, i);
                if (!r.active || !ValidTarget(r)) continue;
                ULONG& n = contributors[r.destType][r.destIndex];
                n++;
                const ULONG read = e->busRead[r.destType][r.destIndex];
                int32_t* slot = BusSlot(e, r.destType, r.destIndex, read);
                for (ULONG f = 0; f < B; ++f) scratch[f] = P[SIZE_T{f} * kHwChannels + i];
                ToBus(slot, scratch, B, n == 1 && read == e->busWrite[r.destType][r.destIndex]);
            }
        }
    }
    for (ULONG k = 0; k < 2; ++k) {
        for (ULONG c = 0; c < kClientChannels; ++c) {
            FrameRing* ring = e->clientRings[k][1][c];
            if (ring && ring->pendingWrite) {
                ring->CommitWrite(ring->pendingWrite);
                ring->pendingWrite = 0;
            }
        }
    }
}

NTSTATUS ApplyMixerState(DeviceState* state, MixerState N) {
    MixerState& M = state->mixer;
    Engine* e = state->engine;
    PDEVICE_OBJECT lower = state->record->lowerDevice;
    const bool device = e && e->usb.configHandle;

    for (ULONG i = 0; i < 4; ++i)
        if (N.channelMap[i] >= 4) N.channelMap[i] = i;

    for (ULONG d = 0; d < 2; ++d) {
        const FeatureUnit unit = d == 0 ? kOutputFeatureUnit : kInputFeatureUnit;
        for (ULONG i = 0; i < 4; ++i) {
            const int32_t nv = N.Volume(d, i), nm = N.Mute(d, i);
            if (!device) continue;
            if (nv != M.Volume(d, i)) {
                if (nm) {
                    SetFeature(lower, unit, i, 1, kFeatureMute);
                } else {
                    SetFeature(lower, unit, i, nv, kFeatureVolume);
                }
            }
            if (nm != M.Mute(d, i)) {
                SetFeature(lower, unit, i, nm, kFeatureMute);
                if (nm == 0) SetFeature(lower, unit, i, nv, kFeatureVolume);
            }
        }
    }

    bool routing = N.mixVirtual12 || N.mixVirtual34;
    for (auto& client : N.routes) {
        for (auto& r : client) {
            if (r.destIndex >= kClientChannels) {
                r.destIndex = 0;
                r.active = 0;
            }
            if (r.destType >= kClients) {
                r.destType = 0;
                r.active = 0;
            }
            if (r.active || r.incomingCount) routing = true;
        }
    }
    state->statusBlock->routingActive = routing ? 1 : 0;

    if (N.transferCount != M.transferCount) {
        if (e) {
            SetTransferCount(e, N.transferCount);
            N.transferCount = e->transferCount;
        } else {
            N.transferCount = M.transferCount;
        }
    }

    if (N.rate != M.rate) {
        bool known = false;
        for (ULONG r : kRates) known = known || r == N.rate;
        if (!known) N.rate = 48000;
        if (e) SetSampleRate(e, N.rate, false);
    }

    if (e) {
        for (ULONG k = 0; k < kClients; ++k) {
            for (ULONG c = 0; c < kClientChannels; ++c) {
                if (N.routes[k][c].incomingCount == M.routes[k][c].incomingCount) continue;
                ResetBus(e, k, c);
                if (N.routes[k][c].incomingCount != 0) continue;
                if (k == kAsioClient) {
                    if (auto view = OpenAsioRing(e, 1, c)) {
                        view->Reset();
                        std::memset(view->Data(), 0, SIZE_T{view->Capacity()} * sizeof(int32_t));
                    }
                } else if (FrameRing* ring = e->clientRings[k][1][c]) {
                    ring->Reset();
                    ring->Clear();
                }
            }
        }
        if (N.mixVirtual12 != M.mixVirtual12 || N.mixVirtual34 != M.mixVirtual34) {
            bool playing = false;
            for (ULONG k = 0; k < 3; ++k) playing = playing || (ActiveMask(e, k, 0) & 0x3);
            if (!playing) {
                e->playPeriods.Reset();
                e->playPeriods.Clear();
            }
        }
    }

    if (N.modeRequest) {
        N.modeRequest = 0;
        if (e) Stop(e);
        if (device) SendModeSequence(lower, 1);
    } else if (device) {
        SendModeSequence(lower, N.loopbackOff ? 3 : 2);
    }

    M = N;
    std::memset(state->statusBlock->outMeters, 0, 4);
    std::memset(state->statusBlock->inMeters, 0, 4);
    return STATUS_SUCCESS;
}
