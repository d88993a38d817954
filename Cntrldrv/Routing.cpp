// Once per period: distribute a captured period to every client and the
// Patchlane bus, mix a playback period from every client, fold the mirror
// pairs, compute meters. Each side first resolves what this period involves
// (masks, routes, ring positions) and then moves whole planes, one channel
// each, with the kernels of RoutingKernels.h; nothing is done per frame for a
// channel, client or route that is off.
#include "Routing.h"

#include "RoutingKernels.h"
#include "wdm.h"

#include <bit>
#include <cstring>
#include <optional>

namespace {

// What a client channel with no source and a silenced route read from.
alignas(64) const int32_t kSilence[kMaxBufferFrames] = {};

int32_t* BusSlot(RoutingState& r, ULONG client, ULONG channel, ULONG index) {
    return r.bus + ((SIZE_T{client} * kClientChannels + channel) * kBusPeriods + index) * kBusSamples;
}

ULONG NextBusPeriod(ULONG index) { return index + 1 == kBusPeriods ? 0 : index + 1; }

// The 24 bus destinations (client, channel) as bits of one word, so a period
// tracks which it writes with masks.
uint32_t TargetBit(ULONG client, ULONG channel) { return 1u << (client * kClientChannels + channel); }

// One route as a period sees it, read once: where it sends its source (its
// destination, and that destination's bit; 0 when it is off or points
// nowhere), and whether it keeps a playback source off the device output.
struct RouteView {
    uint32_t target;
    uint8_t client, channel;
    bool silencesOutput;
};

RouteView ReadRoute(const RoutingState& r, ULONG client, ULONG channel) {
    const RoutingRecord& route = r.mixer->routes[client][channel];
    const bool active = route.active != 0;
    const ULONG destType = route.destType, destIndex = route.destIndex;
    const bool sends = active && destType < kClients && destIndex < kClientChannels;
    return {sends ? TargetBit(destType, destIndex) : 0u, static_cast<uint8_t>(sends ? destType : 0),
            static_cast<uint8_t>(sends ? destIndex : 0), active && route.muted == 1};
}

// The slot a route writes this period.
int32_t* WriteSlot(RoutingState& r, const RouteView& to) {
    return BusSlot(r, to.client, to.channel, r.busWrite[to.client][to.channel]);
}

// A side's scratch planes for this period: one period long each, a cache line
// apart, so the planes of a small period share cache lines with nothing else.
class Planes {
public:
    Planes(int32_t* base, ULONG frames) : base_(base), stride_(((frames + 15) & ~15u) + 16) {}
    int32_t* operator[](ULONG index) const { return base_ + SIZE_T{index} * stride_; }

private:
    int32_t* base_;
    ULONG stride_;
};

int32_t* MixArea(const RoutingState& r) {
    return reinterpret_cast<int32_t*>((reinterpret_cast<uintptr_t>(r.scratch) + 63) & ~uintptr_t{63});
}
int32_t* CaptureArea(const RoutingState& r) { return MixArea(r) + SIZE_T{kMixPlanes} * kMaxPlaneStride; }

void ZeroTail(int32_t* plane, ULONG from, ULONG frames) {
    if (from < frames) std::memset(plane + from, 0, SIZE_T{frames - from} * sizeof(int32_t));
}

// An ASIO ring of the shared buffer, its header read once and checked against
// the buffer; empty for a detached entry, a missing buffer or a bad header.
std::optional<SharedRingView> OpenAsioRing(const RoutingState& r, ULONG direction, ULONG channel) {
    auto* header = static_cast<SharedRing*>(ReadPointerAcquire(reinterpret_cast<PVOID const volatile*>(&r.asioRings[direction][channel])));
    if (!header || !r.sharedBase) return std::nullopt;
    return SharedRingView::OpenAddress(r.sharedBase, r.sharedSize, header);
}

// The channels of `mask` whose entry in `rings` is `ring`.
template <class Ring>
ULONG ChannelsOn(Ring* const (&rings)[kClientChannels], Ring* ring, ULONG mask) {
    ULONG group = 0;
    for (ULONG c = 0; c < kClientChannels; ++c)
        if ((mask >> c & 1) && rings[c] == ring) group |= 1u << c;
    return group;
}

ULONG ChannelsPerFrame(const FrameRing* ring) { return ring->channels ? ring->channels : 1; }

// The sample position client channel c takes in a FIFO frame: c mod channels,
// without a division (c is below 6).
ULONG Position(ULONG c, ULONG channels) {
    while (c >= channels) c -= channels;
    return c;
}

// ------------------------------------------------------------------ playback

// One device output as it is built: the client planes summed into it, in
// order (none: silence). A muted mirror empties it, a mirror that copies
// starts it over; the planes before the mirrors make the output's meter.
struct OutputChain {
    // A source from each client (client 3 plays none) and two folds from each mirror pair.
    static constexpr ULONG kMaxPlanes = kClients + 4;
    const int32_t* plane[kMaxPlanes];
    ULONG count = 0;
    ULONG beforeMirrors = 0;
    std::optional<uint32_t> meterPeak;  // taken early when a mirror discards what was summed

    void Add(const int32_t* source) { plane[count++] = source; }
    void StartOver(const int32_t* source) {
        count = 0;
        if (source) Add(source);
    }
};

// Everything the playback side resolves once per period.
struct PlaybackPeriod {
    RoutingState& r;
    const ULONG frames;
    const kernels::Set& kernels;
    const Planes planes;
    ULONG mask[kClients];
    RouteView route[kClients][kClientChannels];  // for active channels and client 3
    // What an active channel plays (null: nothing), and what a mirror may fold
    // from clients 0 and 2 (a FIFO with fewer frames than a period counts).
    // Both are set for every active channel when the sources are read.
    const int32_t* source[kClients][kClientChannels];
    const int32_t* mirrorSource[kClients][kClientChannels];
    SharedRingView asio[kClientChannels];  // the ASIO rings opened this period
    ULONG asioOpen = 0;
    // Bit k * 6 + c: the route of client k's channel c is the first to write
    // its bus slot this period (it copies); or it has already done so.
    uint32_t firstToWrite = 0;
    uint32_t sentToBus = 0;
    uint32_t written = 0;  // the destinations (target bits) written this period
    uint32_t late = 0;     // clients whose rings held less than a period
    bool mirror12, mirror34;

    PlaybackPeriod(RoutingState& state, ULONG B, VectorPaths paths)
        : r(state), frames(B), kernels(kernels::For(paths)), planes(MixArea(state), B) {
        for (ULONG k = 0; k < kClients; ++k) {
            mask[k] = ActiveMask(r, k, kPlayback) & kClientChannelBits;
            const ULONG routed = k == kDeviceInputClient ? kClientChannelBits : mask[k];
            for (ULONG c = 0; c < kClientChannels; ++c)
                if (routed >> c & 1) route[k][c] = ReadRoute(r, k, c);
        }
        for (ULONG rest = mask[kDeviceInputClient]; rest; rest &= rest - 1)
            source[kDeviceInputClient][std::countr_zero(rest)] = nullptr;  // it has no playback
        mirror12 = r.mixer->mixVirtual12 != 0;
        mirror34 = r.mixer->mixVirtual34 != 0;
        FindFirstWriters();
    }

    bool FirstToWrite(ULONG k, ULONG c) const { return firstToWrite >> (k * kClientChannels + c) & 1; }
    int32_t* BusSlotOf(ULONG k, ULONG c) const { return WriteSlot(r, route[k][c]); }

    // In the order the bus is written: the device inputs' routes count first
    // (they write a period later), then every active channel's.
    void FindFirstWriters() {
        for (ULONG c = 0; c < kClientChannels; ++c) written |= route[kDeviceInputClient][c].target;
        for (ULONG k = 0; k < kClients; ++k)
            for (ULONG rest = mask[k]; rest; rest &= rest - 1) {
                const ULONG c = std::countr_zero(rest);
                const uint32_t target = route[k][c].target;
                if (!(target & ~written)) continue;
                written |= target;
                firstToWrite |= 1u << (k * kClientChannels + c);
            }
    }

    int32_t* ClientPlane(ULONG k, ULONG c) const { return planes[k * kClientChannels + c]; }
    int32_t* OutputPlane(ULONG output) const { return planes[3 * kClientChannels + output]; }
    int32_t* Unread() const { return planes[kMixPlanes - 1]; }

    // Client 0's channels a mirror switch folds this period.
    ULONG MirroredChannels() const {
        return (mirror12 ? 0b001100u : 0u) | (mirror34 ? 0b110000u : 0u);
    }
};

// A playback FIFO just reset (its flag set) belongs to a stream that is
// starting: its endpoint moves the first chunk in on a timer of its own, so a
// FIFO short of a period then is no late client. The stream has started once
// the FIFO gives audio, or once it has been silent for kFifoStartMs; from
// then on every short period is late. The flag is shared with the FIFO's
// owner, which resets the FIFO only once its channels are off and no period
// reads it (EnableChannel waits a running period out); the count is zeroed
// then too, so each start has its whole allowance.
constexpr ULONG kFifoStartMs = 20;

void FifoStarted(RoutingState& r, ULONG k, FrameRing* ring, ULONG group) {
    ring->SetResetFlag(false);
    r.fifoStartSilence[k][std::countr_zero(group)] = 0;
}

bool ShortFifoIsLate(PlaybackPeriod& p, ULONG k, FrameRing* ring, ULONG group) {
    if (!ring->ResetFlagSet()) return true;
    uint32_t& silent = p.r.fifoStartSilence[k][std::countr_zero(group)];
    silent += p.frames;
    if (silent <= p.r.mixer->rate * kFifoStartMs / 1000) return false;
    FifoStarted(p.r, k, ring, group);
    return true;
}

// A FIFO client's channels sharing `ring`, taken apart into planes once. A
// period plays a FIFO only when it holds a whole period; a mirror folds what
// it holds. A channel whose route is the first to write its bus slot this
// period has the slot written in the same pass.
void ReadFifoGroup(PlaybackPeriod& p, ULONG k, FrameRing* ring, ULONG group, ULONG mirrored) {
    const ULONG B = p.frames;
    const ULONG fill = ring->Fill();
    const bool whole = fill >= B;
    const bool folded = fill && (group & mirrored);
    ring->pendingRead = whole ? B : 0;
    if (!whole && ShortFifoIsLate(p, k, ring, group)) p.late |= 1u << k;
    if (whole || folded) FifoStarted(p.r, k, ring, group);
    if (!whole && !folded) return;

    const ULONG channels = ChannelsPerFrame(ring);
    const ULONG positions = channels < kClientChannels ? channels : kClientChannels;
    int32_t* plane[kClientChannels] = {};
    int32_t* copy[kClientChannels] = {};
    for (ULONG c = 0; c < kClientChannels; ++c) {
        const ULONG s = Position(c, channels);
        if (!(group >> c & 1) || plane[s]) continue;
        plane[s] = p.ClientPlane(k, c);
        if (whole && p.FirstToWrite(k, c)) {
            copy[s] = p.BusSlotOf(k, c);
            p.sentToBus |= 1u << (k * kClientChannels + c);
        }
    }
    if (channels == positions)  // every position written lets the vector paths run
        for (ULONG s = 0; s < positions; ++s)
            if (!plane[s]) plane[s] = p.Unread();

    const RingRegion region = ring->PeekRead(B);
    const ULONG n = region.firstCount < B ? region.firstCount : B;
    p.kernels.deinterleave(reinterpret_cast<const int32_t*>(region.first), channels, plane, copy, positions, n);
    // A period that wraps at the FIFO's end (a buffer size that does not
    // divide it) takes its rest from the start: the whole period is consumed.
    const ULONG rest = region.secondCount < B - n ? region.secondCount : B - n;
    if (rest) {
        int32_t* planeRest[kClientChannels] = {};
        int32_t* copyRest[kClientChannels] = {};
        for (ULONG s = 0; s < positions; ++s) {
            if (plane[s]) planeRest[s] = plane[s] + n;
            if (copy[s]) copyRest[s] = copy[s] + n;
        }
        p.kernels.deinterleave(reinterpret_cast<const int32_t*>(region.second), channels, planeRest, copyRest,
                               positions, rest);
    }
    for (ULONG c = 0; c < kClientChannels; ++c) {
        if (!(group >> c & 1)) continue;
        const ULONG s = Position(c, channels);
        int32_t* mine = plane[s];
        if (mine == p.ClientPlane(k, c)) {
            ZeroTail(mine, n + rest, B);
            if (copy[s]) ZeroTail(copy[s], n + rest, B);
        }
        if (whole) p.source[k][c] = mine;
        p.mirrorSource[k][c] = mine;
    }
}

void ReadFifos(PlaybackPeriod& p, ULONG k) {
    for (ULONG rest = p.mask[k]; rest; rest &= rest - 1) {
        const ULONG c = std::countr_zero(rest);
        p.source[k][c] = p.mirrorSource[k][c] = nullptr;
    }
    FrameRing* const(&rings)[kClientChannels] = p.r.clientRings[k][kPlayback];
    const ULONG mirrored = k == kWaveRtClient ? p.MirroredChannels() : 0;
    for (ULONG rest = p.mask[k]; rest;) {
        FrameRing* ring = rings[std::countr_zero(rest)];
        const ULONG group = ChannelsOn(rings, ring, rest);
        rest &= ~group;
        if (ring) ReadFifoGroup(p, k, ring, group, mirrored);
    }
}

// Up to a period of each active ASIO ring; the count read is kept as the
// ring's pending count and consumed after the period. A run cut short by the
// end of the ring's storage is followed by silence.
void ReadAsioRings(PlaybackPeriod& p) {
    const ULONG B = p.frames;
    for (ULONG rest = p.mask[kAsioClient]; rest; rest &= rest - 1) {
        const ULONG c = std::countr_zero(rest);
        p.source[kAsioClient][c] = p.mirrorSource[kAsioClient][c] = nullptr;
        const auto view = OpenAsioRing(p.r, kPlayback, c);
        if (!view) continue;
        p.asio[c] = *view;
        p.asioOpen |= 1u << c;
        const RingRegion region = view->PeekRead(B);
        const ULONG n = region.firstCount;
        view->SetPendingCount(n);
        if (n < B) p.late |= 1u << kAsioClient;
        const int32_t* samples = reinterpret_cast<const int32_t*>(region.first);
        if (n == 0) {
            samples = kSilence;
        } else if (n < B) {
            int32_t* plane = p.ClientPlane(kAsioClient, c);
            std::memcpy(plane, samples, SIZE_T{n} * sizeof(int32_t));
            ZeroTail(plane, n, B);
            samples = plane;
        }
        p.source[kAsioClient][c] = samples;
        if (n) p.mirrorSource[kAsioClient][c] = samples;
    }
}

// Each device output summed over its clients in client order. The first client
// on an output whose route is muted leaves it silent; later ones always add.
// Returns how many clients have the output on.
ULONG SumOutput(const PlaybackPeriod& p, ULONG output, OutputChain& chain) {
    ULONG contributors = 0;
    for (ULONG k = 0; k < kClients; ++k) {
        if (!(p.mask[k] >> output & 1)) continue;
        const int32_t* source = p.source[k][output];
        if (++contributors == 1 && p.route[k][output].silencesOutput) source = nullptr;
        if (source) chain.Add(source);
    }
    chain.beforeMirrors = chain.count;
    return contributors;
}

// Every playback route into its bus slot: the first source into a slot this
// period copies (no source: silence), later ones add. The device inputs'
// routes count first: they write a period later.
void SendToBus(PlaybackPeriod& p) {
    RoutingState& r = p.r;
    const SIZE_T bytes = SIZE_T{p.frames} * sizeof(int32_t);
    for (ULONG k = 0; k < kClients; ++k) {
        for (ULONG rest = p.mask[k]; rest; rest &= rest - 1) {
            const ULONG c = std::countr_zero(rest);
            const uint32_t target = p.route[k][c].target;
            const uint32_t bit = 1u << (k * kClientChannels + c);
            if (!target || (p.sentToBus & bit)) continue;  // sent while its FIFO was read
            int32_t* slot = WriteSlot(r, p.route[k][c]);
            const int32_t* source = p.source[k][c];
            if (p.firstToWrite & bit) {
                std::memcpy(slot, source ? source : kSilence, bytes);
            } else if (source) {
                const int32_t* sum[] = {slot, source};
                p.kernels.sumChain(slot, sum, 2, 0, p.frames);
            }
        }
    }
    if (!p.written) return;
    uint32_t bit = 1;
    for (ULONG s = 0; s < kClients; ++s)
        for (ULONG e = 0; e < kClientChannels; ++e, bit <<= 1)
            if (p.written & bit) WriteULongNoFence(&r.busWrite[s][e], NextBusPeriod(r.busWrite[s][e]));
}

// The peak of the first `count` planes of a chain summed, without keeping the sum.
uint32_t ChainPeak(const PlaybackPeriod& p, const OutputChain& chain, ULONG count, int32_t* scratch) {
    if (count == 0) return 0;
    if (count == 1) return p.kernels.peak(chain.plane[0], p.frames);
    return p.kernels.sumChain(scratch, chain.plane, count, count, p.frames);
}

// Client channels m and m+1 of clients 0 and 2 folded onto outputs 0 and 1.
// An output's count starts at three per client playing it, so a mirror adds
// to it; a muted mirrored channel silences it.
void MirrorPair(PlaybackPeriod& p, ULONG m, OutputChain (&out)[kHwChannels]) {
    ULONG count[2] = {};
    for (ULONG j = 0; j < 2; ++j)
        for (ULONG k = 0; k < kClients; ++k) count[j] += 3 * (p.mask[k] >> j & 1);
    for (ULONG k : {ULONG{kWaveRtClient}, ULONG{kAsioClient}}) {
        for (ULONG j = 0; j < 2; ++j) {
            const ULONG ch = m + j;
            if (!(p.mask[k] >> ch & 1)) continue;
            const int32_t* source = p.mirrorSource[k][ch];
            if (!source) continue;
            if (k == kWaveRtClient) p.r.clientRings[k][kPlayback][ch]->pendingRead = p.frames;
            count[j]++;
            const bool muted = p.route[k][ch].silencesOutput;
            if (!muted && count[j] > 1) {
                out[j].Add(source);
                continue;
            }
            if (!out[j].meterPeak) out[j].meterPeak = ChainPeak(p, out[j], out[j].beforeMirrors, p.OutputPlane(j));
            out[j].StartOver(muted ? nullptr : source);
        }
    }
}

// The outputs' sums, interleaved into the period; returns each output's peak
// before the mirrors.
void WriteOutputs(PlaybackPeriod& p, OutputChain (&out)[kHwChannels], int32_t* period, uint32_t (&peak)[kHwChannels]) {
    const int32_t* planes[kHwChannels];
    bool folded[kHwChannels];
    for (ULONG c = 0; c < kHwChannels; ++c) {
        OutputChain& chain = out[c];
        folded[c] = chain.meterPeak || chain.count != chain.beforeMirrors;
        if (chain.meterPeak) peak[c] = *chain.meterPeak;
        if (chain.count == 0) {
            planes[c] = kSilence;
            if (folded[c] && !chain.meterPeak) peak[c] = 0;
        } else if (chain.count == 1) {
            planes[c] = chain.plane[0];
            if (folded[c] && !chain.meterPeak) peak[c] = ChainPeak(p, chain, chain.beforeMirrors, p.OutputPlane(c));
        } else {
            int32_t* sum = p.OutputPlane(c);
            const ULONG meterAt = folded[c] && !chain.meterPeak ? chain.beforeMirrors : 0;
            const uint32_t premirror = p.kernels.sumChain(sum, chain.plane, chain.count, meterAt, p.frames);
            if (folded[c] && !chain.meterPeak) peak[c] = premirror;
            planes[c] = sum;
        }
    }
    uint32_t written[kHwChannels];
    p.kernels.interleave4(period, planes, p.frames, written);
    for (ULONG c = 0; c < kHwChannels; ++c)
        if (!folded[c]) peak[c] = written[c];
}

// What the period read from the FIFOs and ASIO rings is taken off them only
// now, so a mirror reading the same channel saw the same samples.
void ConsumePlaybackSources(PlaybackPeriod& p) {
    RoutingState& r = p.r;
    for (ULONG k : {ULONG{kWaveRtClient}, ULONG{kSpareFifoClient}}) {
        for (FrameRing* ring : r.clientRings[k][kPlayback]) {
            if (ring && ring->pendingRead) {
                ring->Consume(ring->pendingRead);
                ring->pendingRead = 0;
            }
        }
    }
    for (ULONG rest = p.asioOpen; rest; rest &= rest - 1) {
        const SharedRingView& view = p.asio[std::countr_zero(rest)];
        if (const ULONG pending = view.PendingCount()) {
            view.Consume(pending);
            view.SetPendingCount(0);
        }
    }
}

// ------------------------------------------------------------------ capture

// Everything the capture side resolves once per period.
struct CapturePeriod {
    RoutingState& r;
    const ULONG frames;
    const kernels::Set& kernels;
    ULONG mask[kClients];
    bool fromBus[kClients][kClientChannels];  // for active channels
    RouteView inputRoute[kHwChannels];
    int32_t* input[kHwChannels];  // the device inputs, one plane each
    uint32_t late = 0;            // clients whose rings had no room for a whole period

    CapturePeriod(RoutingState& state, ULONG B, VectorPaths paths) : r(state), frames(B), kernels(kernels::For(paths)) {
        for (ULONG k = 0; k < kClients; ++k) {
            mask[k] = ActiveMask(r, k, kCapture) & kClientChannelBits;
            for (ULONG rest = mask[k]; rest; rest &= rest - 1) {
                const ULONG c = std::countr_zero(rest);
                fromBus[k][c] = r.mixer->routes[k][c].incomingCount != 0;
            }
        }
        for (ULONG i = 0; i < kHwChannels; ++i) inputRoute[i] = ReadRoute(r, kDeviceInputClient, i);
        const Planes planes(CaptureArea(r), B);
        for (ULONG i = 0; i < kHwChannels; ++i) input[i] = planes[i];
    }

    // Whether anything reads the device inputs' planes.
    bool NeedsInputs() const {
        for (ULONG i = 0; i < kHwChannels; ++i)
            if (inputRoute[i].target) return true;
        for (ULONG k = 0; k < kClients; ++k)
            for (ULONG c = 0; c < kHwChannels; ++c)
                if ((mask[k] >> c & 1) && !fromBus[k][c]) return true;
        return false;
    }
};

// Where client k's capture channel c takes its audio: its bus slot (then
// moving on unless the mixer has not written further), the device input, or
// nothing (channels 4 and 5 carry only routed audio).
const int32_t* CaptureSource(CapturePeriod& p, ULONG k, ULONG c, int32_t** busSlot) {
    RoutingState& r = p.r;
    if (p.fromBus[k][c]) {
        ULONG& read = r.busRead[k][c];
        *busSlot = BusSlot(r, k, c, read);
        // The playback completion moves the write index on another processor.
        if (read != ReadULongNoFence(&r.busWrite[k][c])) read = NextBusPeriod(read);
        return *busSlot;
    }
    return c < kHwChannels ? p.input[c] : nullptr;
}

// Up to a period into the ASIO ring of channel c (no source: zeros); the count
// written is committed at once.
void DeliverAsio(CapturePeriod& p, ULONG c, const int32_t* source) {
    auto view = OpenAsioRing(p.r, kCapture, c);
    if (!view) return;
    const RingRegion w = view->ReserveWrite(p.frames);
    const ULONG n = w.firstCount;
    if (n < p.frames) p.late |= 1u << kAsioClient;
    if (n && !source) {
        std::memset(w.first, 0, SIZE_T{n} * sizeof(int32_t));
    } else if (n) {
        std::memcpy(w.first, source, SIZE_T{n} * sizeof(int32_t));
    }
    view->CommitWrite(n);
}

// A client's channels sharing one FIFO, written in one pass: the ring is
// reserved once and the count is committed after the period. A period that
// wraps at the FIFO's end (a buffer size that does not divide it) is written
// in two parts; skipping it would leave the write position there for good.
// A silent channel writes nothing.
void DeliverFifoGroup(CapturePeriod& p, ULONG k, FrameRing* ring, ULONG group,
                      const int32_t* const (&source)[kClientChannels]) {
    const RingRegion w = ring->ReserveWrite(p.frames);
    if (w.count() < p.frames) p.late |= 1u << k;
    if (w.count() == 0) return;
    ring->pendingWrite = w.count();
    const ULONG channels = ChannelsPerFrame(ring);
    const ULONG positions = channels < kClientChannels ? channels : kClientChannels;
    const int32_t* plane[kClientChannels] = {};
    for (ULONG c = 0; c < kClientChannels; ++c)
        if ((group >> c & 1) && source[c]) plane[Position(c, channels)] = source[c];
    p.kernels.interleave(reinterpret_cast<int32_t*>(w.first), channels, plane, positions, w.firstCount);
    if (w.secondCount) {
        const int32_t* rest[kClientChannels] = {};
        for (ULONG s = 0; s < positions; ++s)
            if (plane[s]) rest[s] = plane[s] + w.firstCount;
        p.kernels.interleave(reinterpret_cast<int32_t*>(w.second), channels, rest, positions, w.secondCount);
    }
}

// Client k's active capture channels, each from its source into its ring; the
// bus slots read are left zeroed for the mixer's next pass over them.
void DeliverClient(CapturePeriod& p, ULONG k) {
    int32_t* busSlot[kClientChannels] = {};
    const int32_t* source[kClientChannels] = {};
    for (ULONG rest = p.mask[k]; rest; rest &= rest - 1) {
        const ULONG c = std::countr_zero(rest);
        source[c] = CaptureSource(p, k, c, &busSlot[c]);
    }
    if (k == kAsioClient) {
        for (ULONG rest = p.mask[k]; rest; rest &= rest - 1) {
            const ULONG c = std::countr_zero(rest);
            DeliverAsio(p, c, source[c]);
        }
    } else {
        FrameRing* const(&rings)[kClientChannels] = p.r.clientRings[k][kCapture];
        for (ULONG rest = p.mask[k]; rest;) {
            FrameRing* ring = rings[std::countr_zero(rest)];
            const ULONG group = ChannelsOn(rings, ring, rest);
            rest &= ~group;
            if (ring) DeliverFifoGroup(p, k, ring, group, source);
        }
    }
    for (int32_t* slot : busSlot)
        if (slot) std::memset(slot, 0, SIZE_T{p.frames} * sizeof(int32_t));
}

// The device inputs' own routes into the bus, read a period later.
void SendInputsToBus(CapturePeriod& p) {
    RoutingState& r = p.r;
    uint32_t written = 0;
    for (ULONG i = 0; i < kHwChannels; ++i) {
        const RouteView& to = p.inputRoute[i];
        const uint32_t target = to.target;
        if (!target) continue;
        const ULONG s = to.client, e = to.channel;
        const ULONG read = r.busRead[s][e];
        int32_t* slot = BusSlot(r, s, e, read);
        if (!(written & target) && read == ReadULongNoFence(&r.busWrite[s][e])) {
            std::memcpy(slot, p.input[i], SIZE_T{p.frames} * sizeof(int32_t));
        } else {
            const int32_t* sum[] = {slot, p.input[i]};
            p.kernels.sumChain(slot, sum, 2, 0, p.frames);
        }
        written |= target;
    }
}

void CommitCaptureFifos(RoutingState& r) {
    for (ULONG k : {ULONG{kWaveRtClient}, ULONG{kSpareFifoClient}}) {
        for (FrameRing* ring : r.clientRings[k][kCapture]) {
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

uint32_t MixPeriod(RoutingState& r, int32_t* period, uint32_t frames, VectorPaths paths) {
    PlaybackPeriod p(r, frames, paths);
    ReadFifos(p, kWaveRtClient);
    ReadFifos(p, kSpareFifoClient);
    ReadAsioRings(p);

    OutputChain out[kHwChannels];
    ULONG contributors[kHwChannels];
    for (ULONG c = 0; c < kHwChannels; ++c) contributors[c] = SumOutput(p, c, out[c]);
    SendToBus(p);
    if (p.mirror12) MirrorPair(p, 2, out);
    if (p.mirror34) MirrorPair(p, 4, out);

    // Each output's meter is that of its mix before the mirrors fold onto it.
    uint32_t peak[kHwChannels];
    WriteOutputs(p, out, period, peak);
    if (r.status->metersOn)
        for (ULONG c = 0; c < kHwChannels; ++c)
            if (contributors[c]) r.status->SetOutMeter(c, kernels::MeterFromPeak(peak[c]));
    ConsumePlaybackSources(p);
    return p.late;
}

uint32_t RoutePeriod(RoutingState& r, const int32_t* period, uint32_t frames, VectorPaths paths) {
    CapturePeriod p(r, frames, paths);
    const bool meters = r.status->metersOn != 0;
    if (meters || p.NeedsInputs()) {
        uint32_t peaks[kHwChannels];
        p.kernels.deinterleave4(period, p.input, frames, peaks);
        if (meters)
            for (ULONG i = 0; i < kHwChannels; ++i) r.status->SetInMeter(i, kernels::MeterFromPeak(peaks[i]));
    }
    for (ULONG k = 0; k < kClients; ++k)
        if (p.mask[k]) DeliverClient(p, k);
    SendInputsToBus(p);
    CommitCaptureFifos(r);
    return p.late;
}
