// The sample loops routing and mixing run on, each over a contiguous run:
// sums with saturation, peaks for the meters, and the moves between one plane
// per channel and frames of interleaved channels.
#pragma once

#include <cstdint>

namespace kernels {

// Peaks are kept as the upper 16 bits of the largest magnitude: a meter byte
// needs only the upper 8, and SSE2 has a maximum of 16-bit lanes but none of
// 32-bit ones. Magnitude is -x - 1 for negative x, as the meters define it.
inline uint8_t MeterFromPeak(uint32_t peak) { return static_cast<uint8_t>(peak >> 8); }

// dst = a + b with saturation, sample by sample; dst may be a or b.
void Sum(int32_t* dst, const int32_t* a, const int32_t* b, uint32_t n);
// The same, returning the peak of `a` (what dst held before, when dst is a).
uint32_t SumPeakOfFirst(int32_t* dst, const int32_t* a, const int32_t* b, uint32_t n);
uint32_t Peak(const int32_t* samples, uint32_t n);

// Four planes into `n` frames of four channels, and each channel's peak.
void Interleave4(int32_t* frames, const int32_t* const planes[4], uint32_t n, uint32_t peaks[4]);
// `n` frames of four channels into four planes, and each channel's peak.
void Deinterleave4(const int32_t* frames, int32_t* const planes[4], uint32_t n, uint32_t peaks[4]);

// `n` frames of `channels` samples into one plane for each of the first
// `positions` sample positions (at most `channels`); a null plane is skipped.
// Frames of two, four or six samples, all of them given a plane, take vector
// paths.
void Deinterleave(const int32_t* frames, uint32_t channels, int32_t* const* planes, uint32_t positions, uint32_t n);
// Planes into the first `positions` sample positions of `n` frames of
// `channels` samples; a position whose plane is null keeps what it holds.
void Interleave(int32_t* frames, uint32_t channels, const int32_t* const* planes, uint32_t positions, uint32_t n);

}  // namespace kernels
