// The four movers between a stream's cyclic buffer and its FIFO. A FIFO
// element is one frame of 32-bit little-endian containers; 32-bit streams copy
// whole frames, 16-bit streams move the upper half of each container. Each
// mover starts at buffer offset `o`, moves up to `n` bytes and wraps at `b`
// (the buffer size); `A` is the stream's frame size in bytes. They run at
// DISPATCH_LEVEL under the stream's lock and allocate nothing.
#pragma once

#include "FrameRing.h"

#include <cstdint>
#include <cstring>

namespace wavert {

// Copy out and copy in: up to `frames` whole elements, both parts of the
// ring's region one after the other; returns the count moved.
inline uint32_t CopyOut(FrameRing& ring, uint8_t* destination, uint32_t frames) {
    const RingRegion r = ring.PeekRead(frames);
    if (r.count() == 0) return 0;
    std::memcpy(destination, r.first, static_cast<size_t>(r.firstCount) * ring.elementSize);
    if (r.secondCount)
        std::memcpy(destination + static_cast<size_t>(r.firstCount) * ring.elementSize, r.second,
                    static_cast<size_t>(r.secondCount) * ring.elementSize);
    return ring.Consume(r.count());
}

inline uint32_t CopyIn(FrameRing& ring, const uint8_t* source, uint32_t frames) {
    const RingRegion r = ring.ReserveWrite(frames);
    if (r.count() == 0) return 0;
    std::memcpy(r.first, source, static_cast<size_t>(r.firstCount) * ring.elementSize);
    if (r.secondCount)
        std::memcpy(r.second, source + static_cast<size_t>(r.firstCount) * ring.elementSize,
                    static_cast<size_t>(r.secondCount) * ring.elementSize);
    return ring.CommitWrite(r.count());
}

// At most three passes (the stretch to the end, the wrap, and a rest when n
// exceeds b); a short FIFO leaves the rest of a stretch as it was.
inline void FrameCopyCapture(FrameRing& ring, uint8_t* buffer, uint32_t b, uint32_t o, uint32_t n, uint32_t A) {
    for (int pass = 0; pass < 3 && n > 0; ++pass) {
        const uint32_t m = n < b - o ? n : b - o;
        CopyOut(ring, buffer + o, m / A);
        n -= m;
        o = (o + m) % b;
    }
}

inline void FrameCopyRender(FrameRing& ring, const uint8_t* buffer, uint32_t b, uint32_t o, uint32_t n, uint32_t A) {
    for (int pass = 0; pass < 3 && n > 0; ++pass) {
        const uint32_t m = n < b - o ? n : b - o;
        CopyIn(ring, buffer + o, m / A);
        n -= m;
        o = (o + m) % b;
    }
}

// The 16-bit movers exist for 2, 4, 6 and 8 channels; any other count moves two.
inline uint32_t Converted16Channels(uint32_t channels) {
    return channels == 2 || channels == 4 || channels == 6 || channels == 8 ? channels : 2;
}

namespace detail {
// Frame k of a region, whichever of its two parts holds it.
inline std::byte* FrameAt(const RingRegion& r, uint32_t k, uint32_t elementSize) {
    return k < r.firstCount ? r.first + static_cast<size_t>(k) * elementSize
                            : r.second + static_cast<size_t>(k - r.firstCount) * elementSize;
}
}  // namespace detail

inline void Capture16(FrameRing& ring, uint8_t* buffer, uint32_t b, uint32_t o, uint32_t n, uint32_t A,
                      uint32_t channels) {
    const uint32_t c16 = Converted16Channels(channels);
    for (;;) {
        const uint32_t m = n < b - o ? n : b - o;
        const uint32_t f = m / A;
        const RingRegion r = ring.PeekRead(f);
        const uint32_t got = r.count();
        for (uint32_t k = 0; k < got; ++k) {
            const std::byte* frame = detail::FrameAt(r, k, ring.elementSize);
            for (uint32_t c = 0; c < c16; ++c) std::memcpy(buffer + o + k * A + 2 * c, frame + 4 * c + 2, 2);
        }
        ring.Consume(got);
        if (got < f || m == n) return;
        n -= m;
        o = (o + m) % b;
    }
}

inline void Render16(FrameRing& ring, const uint8_t* buffer, uint32_t b, uint32_t o, uint32_t n, uint32_t A,
                     uint32_t channels) {
    const uint32_t c16 = Converted16Channels(channels);
    for (;;) {
        const uint32_t f = (n < b - o ? n : b - o) / A;
        const RingRegion r = ring.ReserveWrite(f);
        const uint32_t fitted = r.count();
        for (uint32_t k = 0; k < fitted; ++k) {
            std::byte* frame = detail::FrameAt(r, k, ring.elementSize);
            for (uint32_t c = 0; c < c16; ++c) std::memcpy(frame + 4 * c + 2, buffer + o + k * A + 2 * c, 2);
        }
        ring.CommitWrite(fitted);
        if (fitted < f || fitted == 0 || f * A >= n) return;
        n -= f * A;
        o = (o + f * A) % b;
    }
}

}  // namespace wavert
