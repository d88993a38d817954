// Routing and mixing kernels: four samples at a time in SSE2 registers, which
// x64 kernel code may use without saving any processor state; scalar loops
// finish each run and are the whole loop on other processors.
#include "RoutingKernels.h"

#include "Routing.h"

#include <cstddef>

#if defined(__x86_64__) || defined(__i386__)
#include <emmintrin.h>
#define KORALIN_ROUTING_SSE2 1
#endif

namespace kernels {
namespace {

uint32_t ScalarPeak(int32_t x) { return static_cast<uint32_t>(x ^ (x >> 31)) >> 16; }

uint32_t Larger(uint32_t a, uint32_t b) { return a > b ? a : b; }

#ifdef KORALIN_ROUTING_SSE2
__m128i Load(const int32_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }
void Store(int32_t* p, __m128i v) { _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v); }

__m128i SaturatingAdd4(__m128i a, __m128i b) {
    const __m128i sum = _mm_add_epi32(a, b);
    // Overflow: both operands have one sign and the sum the other.
    const __m128i overflow = _mm_srai_epi32(_mm_and_si128(_mm_xor_si128(a, sum), _mm_xor_si128(b, sum)), 31);
    const __m128i clamped = _mm_add_epi32(_mm_srli_epi32(a, 31), _mm_set1_epi32(0x7FFFFFFF));
    return _mm_or_si128(_mm_and_si128(overflow, clamped), _mm_andnot_si128(overflow, sum));
}

// Each 32-bit lane's peak so far in its low 16 bits; the high 16 bits stay 0.
__m128i Peak4(__m128i peak, __m128i x) {
    const __m128i magnitude = _mm_xor_si128(x, _mm_srai_epi32(x, 31));
    return _mm_max_epi16(peak, _mm_srli_epi32(magnitude, 16));
}

uint32_t LargestLane(__m128i v) {
    alignas(16) uint32_t lane[4];
    _mm_store_si128(reinterpret_cast<__m128i*>(lane), v);
    return Larger(Larger(lane[0], lane[1]), Larger(lane[2], lane[3]));
}

void Transpose(__m128i& a, __m128i& b, __m128i& c, __m128i& d) {
    const __m128i ab0 = _mm_unpacklo_epi32(a, b), cd0 = _mm_unpacklo_epi32(c, d);
    const __m128i ab1 = _mm_unpackhi_epi32(a, b), cd1 = _mm_unpackhi_epi32(c, d);
    a = _mm_unpacklo_epi64(ab0, cd0);
    b = _mm_unpackhi_epi64(ab0, cd0);
    c = _mm_unpacklo_epi64(ab1, cd1);
    d = _mm_unpackhi_epi64(ab1, cd1);
}

// Lanes x and y of `a` then lanes z and w of `b` (_MM_SHUFFLE order).
template <int kImm>
__m128i Pick(__m128i a, __m128i b) {
    return _mm_castps_si128(_mm_shuffle_ps(_mm_castsi128_ps(a), _mm_castsi128_ps(b), kImm));
}
#endif

template <bool kPeak>
uint32_t SumLoop(int32_t* dst, const int32_t* a, const int32_t* b, uint32_t n) {
    uint32_t i = 0, peak = 0;
#ifdef KORALIN_ROUTING_SSE2
    __m128i peaks = _mm_setzero_si128();
    for (; i + 4 <= n; i += 4) {
        const __m128i x = Load(a + i);
        if constexpr (kPeak) peaks = Peak4(peaks, x);
        Store(dst + i, SaturatingAdd4(x, Load(b + i)));
    }
    if constexpr (kPeak) peak = LargestLane(peaks);
#endif
    for (; i < n; ++i) {
        if constexpr (kPeak) peak = Larger(peak, ScalarPeak(a[i]));
        dst[i] = SaturatingAdd(a[i], b[i]);
    }
    return peak;
}

// Frame layouts with a vector path: four frames at a time.
void Deinterleave2(const int32_t* frames, int32_t* const* planes, uint32_t n, uint32_t& f) {
#ifdef KORALIN_ROUTING_SSE2
    for (; f + 4 <= n; f += 4, frames += 8) {
        const __m128i r0 = Load(frames), r1 = Load(frames + 4);
        Store(planes[0] + f, Pick<_MM_SHUFFLE(2, 0, 2, 0)>(r0, r1));
        Store(planes[1] + f, Pick<_MM_SHUFFLE(3, 1, 3, 1)>(r0, r1));
    }
#else
    (void)frames, (void)planes, (void)n, (void)f;
#endif
}

void Deinterleave4Frames(const int32_t* frames, int32_t* const* planes, uint32_t n, uint32_t& f) {
#ifdef KORALIN_ROUTING_SSE2
    for (; f + 4 <= n; f += 4, frames += 16) {
        __m128i a = Load(frames), b = Load(frames + 4), c = Load(frames + 8), d = Load(frames + 12);
        Transpose(a, b, c, d);
        Store(planes[0] + f, a);
        Store(planes[1] + f, b);
        Store(planes[2] + f, c);
        Store(planes[3] + f, d);
    }
#else
    (void)frames, (void)planes, (void)n, (void)f;
#endif
}

void Deinterleave6(const int32_t* frames, int32_t* const* planes, uint32_t n, uint32_t& f) {
#ifdef KORALIN_ROUTING_SSE2
    for (; f + 4 <= n; f += 4, frames += 24) {
        // r0: frame 0 samples 0-3; r1: frame 0 samples 4-5, frame 1 samples 0-1; and so on.
        const __m128i r0 = Load(frames), r1 = Load(frames + 4), r2 = Load(frames + 8);
        const __m128i r3 = Load(frames + 12), r4 = Load(frames + 16), r5 = Load(frames + 20);
        __m128i a = r0, b = Pick<_MM_SHUFFLE(1, 0, 3, 2)>(r1, r2), c = r3, d = Pick<_MM_SHUFFLE(1, 0, 3, 2)>(r4, r5);
        Transpose(a, b, c, d);
        Store(planes[0] + f, a);
        Store(planes[1] + f, b);
        Store(planes[2] + f, c);
        Store(planes[3] + f, d);
        const __m128i upper01 = Pick<_MM_SHUFFLE(3, 2, 1, 0)>(r1, r2);  // frames 0 and 1, samples 4-5
        const __m128i upper23 = Pick<_MM_SHUFFLE(3, 2, 1, 0)>(r4, r5);
        Store(planes[4] + f, Pick<_MM_SHUFFLE(2, 0, 2, 0)>(upper01, upper23));
        Store(planes[5] + f, Pick<_MM_SHUFFLE(3, 1, 3, 1)>(upper01, upper23));
    }
#else
    (void)frames, (void)planes, (void)n, (void)f;
#endif
}

void Interleave2(int32_t* frames, const int32_t* const* planes, uint32_t n, uint32_t& f) {
#ifdef KORALIN_ROUTING_SSE2
    for (; f + 4 <= n; f += 4, frames += 8) {
        const __m128i a = Load(planes[0] + f), b = Load(planes[1] + f);
        Store(frames, _mm_unpacklo_epi32(a, b));
        Store(frames + 4, _mm_unpackhi_epi32(a, b));
    }
#else
    (void)frames, (void)planes, (void)n, (void)f;
#endif
}

void Interleave4Frames(int32_t* frames, const int32_t* const* planes, uint32_t n, uint32_t& f) {
#ifdef KORALIN_ROUTING_SSE2
    for (; f + 4 <= n; f += 4, frames += 16) {
        __m128i a = Load(planes[0] + f), b = Load(planes[1] + f), c = Load(planes[2] + f), d = Load(planes[3] + f);
        Transpose(a, b, c, d);
        Store(frames, a);
        Store(frames + 4, b);
        Store(frames + 8, c);
        Store(frames + 12, d);
    }
#else
    (void)frames, (void)planes, (void)n, (void)f;
#endif
}

void Interleave6(int32_t* frames, const int32_t* const* planes, uint32_t n, uint32_t& f) {
#ifdef KORALIN_ROUTING_SSE2
    for (; f + 4 <= n; f += 4, frames += 24) {
        __m128i a = Load(planes[0] + f), b = Load(planes[1] + f), c = Load(planes[2] + f), d = Load(planes[3] + f);
        Transpose(a, b, c, d);  // now frames 0-3, samples 0-3
        const __m128i e = Load(planes[4] + f), g = Load(planes[5] + f);
        const __m128i upper01 = _mm_unpacklo_epi32(e, g);  // frames 0 and 1, samples 4-5
        const __m128i upper23 = _mm_unpackhi_epi32(e, g);
        Store(frames, a);
        Store(frames + 4, Pick<_MM_SHUFFLE(1, 0, 1, 0)>(upper01, b));
        Store(frames + 8, Pick<_MM_SHUFFLE(3, 2, 3, 2)>(b, upper01));
        Store(frames + 12, c);
        Store(frames + 16, Pick<_MM_SHUFFLE(1, 0, 1, 0)>(upper23, d));
        Store(frames + 20, Pick<_MM_SHUFFLE(3, 2, 3, 2)>(d, upper23));
    }
#else
    (void)frames, (void)planes, (void)n, (void)f;
#endif
}

template <class Pointer>
bool EveryPositionGiven(Pointer const* planes, uint32_t channels, uint32_t positions) {
    if (positions != channels) return false;
    for (uint32_t s = 0; s < positions; ++s)
        if (!planes[s]) return false;
    return true;
}

}  // namespace

void Sum(int32_t* dst, const int32_t* a, const int32_t* b, uint32_t n) { SumLoop<false>(dst, a, b, n); }

uint32_t SumPeakOfFirst(int32_t* dst, const int32_t* a, const int32_t* b, uint32_t n) {
    return SumLoop<true>(dst, a, b, n);
}

uint32_t Peak(const int32_t* samples, uint32_t n) {
    uint32_t i = 0, peak = 0;
#ifdef KORALIN_ROUTING_SSE2
    __m128i peaks = _mm_setzero_si128();
    for (; i + 4 <= n; i += 4) peaks = Peak4(peaks, Load(samples + i));
    peak = LargestLane(peaks);
#endif
    for (; i < n; ++i) peak = Larger(peak, ScalarPeak(samples[i]));
    return peak;
}

void Interleave4(int32_t* frames, const int32_t* const planes[4], uint32_t n, uint32_t peaks[4]) {
    uint32_t f = 0;
    uint32_t peak[4] = {};
#ifdef KORALIN_ROUTING_SSE2
    __m128i peak4 = _mm_setzero_si128();  // lane c: channel c
    for (; f + 4 <= n; f += 4) {
        __m128i a = Load(planes[0] + f), b = Load(planes[1] + f), c = Load(planes[2] + f), d = Load(planes[3] + f);
        Transpose(a, b, c, d);
        peak4 = Peak4(Peak4(peak4, a), b);
        peak4 = Peak4(Peak4(peak4, c), d);
        int32_t* out = frames + std::size_t{f} * 4;
        Store(out, a);
        Store(out + 4, b);
        Store(out + 8, c);
        Store(out + 12, d);
    }
    _mm_storeu_si128(reinterpret_cast<__m128i*>(peak), peak4);
#endif
    for (; f < n; ++f)
        for (uint32_t c = 0; c < 4; ++c) {
            const int32_t x = planes[c][f];
            peak[c] = Larger(peak[c], ScalarPeak(x));
            frames[std::size_t{f} * 4 + c] = x;
        }
    for (uint32_t c = 0; c < 4; ++c) peaks[c] = peak[c];
}

void Deinterleave4(const int32_t* frames, int32_t* const planes[4], uint32_t n, uint32_t peaks[4]) {
    uint32_t f = 0;
    uint32_t peak[4] = {};
#ifdef KORALIN_ROUTING_SSE2
    __m128i peak4 = _mm_setzero_si128();
    for (; f + 4 <= n; f += 4) {
        const int32_t* in = frames + std::size_t{f} * 4;
        __m128i a = Load(in), b = Load(in + 4), c = Load(in + 8), d = Load(in + 12);
        peak4 = Peak4(Peak4(peak4, a), b);
        peak4 = Peak4(Peak4(peak4, c), d);
        Transpose(a, b, c, d);
        Store(planes[0] + f, a);
        Store(planes[1] + f, b);
        Store(planes[2] + f, c);
        Store(planes[3] + f, d);
    }
    _mm_storeu_si128(reinterpret_cast<__m128i*>(peak), peak4);
#endif
    for (; f < n; ++f)
        for (uint32_t c = 0; c < 4; ++c) {
            const int32_t x = frames[std::size_t{f} * 4 + c];
            peak[c] = Larger(peak[c], ScalarPeak(x));
            planes[c][f] = x;
        }
    for (uint32_t c = 0; c < 4; ++c) peaks[c] = peak[c];
}

void Deinterleave(const int32_t* frames, uint32_t channels, int32_t* const* planes, uint32_t positions, uint32_t n) {
    uint32_t f = 0;
    if (EveryPositionGiven(planes, channels, positions)) {
        if (channels == 2) Deinterleave2(frames, planes, n, f);
        if (channels == 4) Deinterleave4Frames(frames, planes, n, f);
        if (channels == 6) Deinterleave6(frames, planes, n, f);
    }
    for (uint32_t s = 0; s < positions; ++s) {
        int32_t* plane = planes[s];
        if (!plane) continue;
        const int32_t* in = frames + s;
        for (uint32_t i = f; i < n; ++i) plane[i] = in[std::size_t{i} * channels];
    }
}

void Interleave(int32_t* frames, uint32_t channels, const int32_t* const* planes, uint32_t positions, uint32_t n) {
    uint32_t f = 0;
    if (EveryPositionGiven(planes, channels, positions)) {
        if (channels == 2) Interleave2(frames, planes, n, f);
        if (channels == 4) Interleave4Frames(frames, planes, n, f);
        if (channels == 6) Interleave6(frames, planes, n, f);
    }
    for (uint32_t s = 0; s < positions; ++s) {
        const int32_t* plane = planes[s];
        if (!plane) continue;
        int32_t* out = frames + s;
        for (uint32_t i = f; i < n; ++i) out[std::size_t{i} * channels] = plane[i];
    }
}

}  // namespace kernels
