// The sample loops routing and mixing run on, each over a contiguous run:
// chains of planes summed with saturation, peaks for the meters, and the
// moves between one plane per channel and frames of interleaved channels.
#pragma once

#include "VectorPaths.h"

#include <cstdint>

namespace kernels {

// Peaks are kept as the upper 16 bits of the largest magnitude: a meter byte
// needs only the upper 8, and SSE2 has a maximum of 16-bit lanes but none of
// 32-bit ones. Magnitude is -x - 1 for negative x, as the meters define it.
inline uint8_t MeterFromPeak(uint32_t peak) { return static_cast<uint8_t>(peak >> 8); }

// The loops of one instruction set, chosen once per period.
struct Set {
    // dst = planes[0] + planes[1] + ... + planes[count - 1], added in that
    // order with saturation at each step (count >= 1; dst may be one of the
    // planes). Returns the peak of the sum of the first `peakAfter` planes
    // (none, 0, when peakAfter is 0).
    uint32_t (*sumChain)(int32_t* dst, const int32_t* const* planes, uint32_t count, uint32_t peakAfter, uint32_t n);
    uint32_t (*peak)(const int32_t* samples, uint32_t n);
    // Four planes into `n` frames of four channels, and each channel's peak.
    void (*interleave4)(int32_t* frames, const int32_t* const planes[4], uint32_t n, uint32_t peaks[4]);
    // `n` frames of four channels into four planes, and each channel's peak.
    void (*deinterleave4)(const int32_t* frames, int32_t* const planes[4], uint32_t n, uint32_t peaks[4]);
    // `n` frames of `channels` samples into one plane for each of the first
    // `positions` sample positions (at most `channels`); a null plane is
    // skipped. A position with a non-null `copies` entry is written there
    // too. Frames of two, four or six samples, all of them given a plane,
    // take vector paths.
    void (*deinterleave)(const int32_t* frames, uint32_t channels, int32_t* const* planes, int32_t* const* copies,
                         uint32_t positions, uint32_t n);
    // Planes into the first `positions` sample positions of `n` frames of
    // `channels` samples; a position whose plane is null keeps what it holds.
    void (*interleave)(int32_t* frames, uint32_t channels, const int32_t* const* planes, uint32_t positions, uint32_t n);
};

// AVX2 loops when the paths allow them and the processor has them, else SSE2
// (scalar loops on other processors). Choosing the AVX2 set is where a
// caller enters AVX code: it must be inside a save of the extended state.
const Set& For(VectorPaths paths);

}  // namespace kernels
