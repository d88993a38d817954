// Routing and mixing kernels in two sets. SSE2: four samples at a time in
// registers x64 kernel code may use without saving any state. AVX2: eight at
// a time, for callers inside a save of the extended state, on the loops that
// carry the most work (sums, the device's four channels in and out). Scalar
// loops finish each run and are the whole loop on other processors.
#include "RoutingKernels.h"

#include <cstddef>

#ifdef KORALIN_X86
#include <immintrin.h>
#endif

namespace kernels {
namespace {

// Adds with saturation: the sum clamps to the 32-bit range instead of wrapping.
int32_t ScalarAdd(int32_t a, int32_t b) {
    // The operands are added as unsigned values so that a wrap is well defined, and the sign bits
    // then show whether the true sum left the 32-bit range. Example: a = 0x7FFFFFFF and b = 1 give
    // sum = 0x80000000.
    const uint32_t ua = static_cast<uint32_t>(a), ub = static_cast<uint32_t>(b), sum = ua + ub;
    // The mask is all ones when a and b share a sign that the wrapped sum lacks, else zero. In the
    // example, (ua ^ sum) & (ub ^ sum) is 0x80000001, its top bit is 1, and 0 - 1 makes the mask
    // 0xFFFFFFFF.
    const uint32_t overflow = 0u - (((ua ^ sum) & (ub ^ sum)) >> 31);
    // This is the limit on the side of a's sign: 0x7FFFFFFF for a non-negative a, 0x80000000 for a
    // negative one. An overflow only happens when both operands have the same sign, so a's sign is
    // enough.
    const uint32_t clamped = (ua >> 31) + 0x7FFFFFFFu;
    // Where the mask is set the clamped limit is kept, elsewhere the wrapped sum, so the example
    // returns 0x7FFFFFFF.
    return static_cast<int32_t>((clamped & overflow) | (sum & ~overflow));
}

uint32_t Larger(uint32_t a, uint32_t b) { return a > b ? a : b; }

// x ^ (x >> 31) leaves a non-negative x as it is and turns a negative one into -x - 1, so the
// magnitude is at most 0x7FFFFFFF and the shifted peak at most 0x7FFF. Example: x = -65536 gives
// 65535 and a peak of 0; x = -65537 gives 65536 and a peak of 1.
uint32_t ScalarPeak(int32_t x) { return static_cast<uint32_t>(x ^ (x >> 31)) >> 16; }

// The scalar end of a chain from sample `i` on.
uint32_t SumChainTail(int32_t* dst, const int32_t* const* planes, uint32_t count, uint32_t peakAfter, uint32_t i,
                      uint32_t n) {
    // With peakAfter at 0, the first inner loop runs over every plane, no peak is taken, and the
    // result is 0.
    const uint32_t split = peakAfter ? peakAfter : count;
    uint32_t peak = 0;
    for (; i < n; ++i) {
        // Each sample starts from plane 0 and adds the planes in index order, as the vector loops
        // do, so saturation clamps at the same steps and tail samples equal vector ones.
        int32_t acc = planes[0][i];
        uint32_t s = 1;
        for (; s < split; ++s) acc = ScalarAdd(acc, planes[s][i]);
        // The peak is of the partial sum of the first peakAfter planes, taken before the remaining
        // planes are added.
        if (peakAfter) peak = Larger(peak, ScalarPeak(acc));
        for (; s < count; ++s) acc = ScalarAdd(acc, planes[s][i]);
        dst[i] = acc;
    }
    // Only samples from i on count here; callers merge this with the peak of their vector loop.
    return peak;
}

// Goes on from frame f with the peaks the vector loop gathered: peak is raised, never reset, so
// the caller starts it at 0 or at its vector peaks. Frame f's channel c lies at f * 4 + c; the
// index is widened to size_t so the product cannot wrap at 32 bits.
void Interleave4Tail(int32_t* frames, const int32_t* const planes[4], uint32_t f, uint32_t n, uint32_t peak[4]) {
    for (; f < n; ++f)
        for (uint32_t c = 0; c < 4; ++c) {
            const int32_t x = planes[c][f];
            peak[c] = Larger(peak[c], ScalarPeak(x));
            frames[std::size_t{f} * 4 + c] = x;
        }
}

// The reverse of Interleave4Tail: frame f's channel c goes to plane c at index f, with the same
// running peaks.
void Deinterleave4Tail(const int32_t* frames, int32_t* const planes[4], uint32_t f, uint32_t n, uint32_t peak[4]) {
    for (; f < n; ++f)
        for (uint32_t c = 0; c < 4; ++c) {
            const int32_t x = frames[std::size_t{f} * 4 + c];
            peak[c] = Larger(peak[c], ScalarPeak(x));
            planes[c][f] = x;
        }
}

// True only when there is exactly one position per channel and each has a plane. The vector
// layouts write every position of a frame, so a null plane or fewer positions sends the whole run
// to the scalar loops.
template <class Pointer>
bool EveryPositionGiven(Pointer const* planes, uint32_t channels, uint32_t positions) {
    if (positions != channels) return false;
    for (uint32_t s = 0; s < positions; ++s)
        if (!planes[s]) return false;
    return true;
}

// ------------------------------------------------------------------ SSE2

#ifdef KORALIN_X86
__m128i Load(const int32_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }
void Store(int32_t* p, __m128i v) { _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v); }

// The same overflow test and limit as ScalarAdd, on four lanes at once.
__m128i SaturatingAdd4(__m128i a, __m128i b) {
    const __m128i sum = _mm_add_epi32(a, b);
    // Overflow: both operands have one sign and the sum the other.
    const __m128i overflow = _mm_srai_epi32(_mm_and_si128(_mm_xor_si128(a, sum), _mm_xor_si128(b, sum)), 31);
    // 0x7FFFFFFF plus a's sign bit: the positive limit for a non-negative a, 0x80000000 for a
    // negative one.
    const __m128i clamped = _mm_add_epi32(_mm_srli_epi32(a, 31), _mm_set1_epi32(0x7FFFFFFF));
    // The shift by 31 above spread each lane's test bit over the whole lane, so the mask picks
    // whole lanes: the limit where a lane overflowed, the sum elsewhere.
    return _mm_or_si128(_mm_and_si128(overflow, clamped), _mm_andnot_si128(overflow, sum));
}

// Each 32-bit lane's peak so far in its low 16 bits; the high 16 bits stay 0.
__m128i Peak4(__m128i peak, __m128i x) {
    // The magnitude is formed as in ScalarPeak, so after the shift below each lane lies between 0
    // and 0x7FFF.
    const __m128i magnitude = _mm_xor_si128(x, _mm_srai_epi32(x, 31));
    // A signed 16-bit maximum is exact here: the low halves hold 0 to 0x7FFF and are never
    // negative, and the high halves are 0 in both operands, so they stay 0.
    return _mm_max_epi16(peak, _mm_srli_epi32(magnitude, 16));
}

// Folds four lane peaks into one through an aligned array; Peak4 lanes are at most 0x7FFF each.
uint32_t LargestLane(__m128i v) {
    alignas(16) uint32_t lane[4];
    _mm_store_si128(reinterpret_cast<__m128i*>(lane), v);
    return Larger(Larger(lane[0], lane[1]), Larger(lane[2], lane[3]));
}

// A 4x4 transpose of 32-bit lanes. With a = [a0 a1 a2 a3] and so on, afterwards a = [a0 b0 c0 d0],
// b = [a1 b1 c1 d1], c = [a2 b2 c2 d2] and d = [a3 b3 c3 d3]. Applied twice it restores its input,
// so it serves both planes to frames and frames to planes.
void Transpose(__m128i& a, __m128i& b, __m128i& c, __m128i& d) {
    // ab0 = [a0 b0 a1 b1] and cd0 = [c0 d0 c1 d1]; the high unpacks give the same for elements 2
    // and 3.
    const __m128i ab0 = _mm_unpacklo_epi32(a, b), cd0 = _mm_unpacklo_epi32(c, d);
    const __m128i ab1 = _mm_unpackhi_epi32(a, b), cd1 = _mm_unpackhi_epi32(c, d);
    a = _mm_unpacklo_epi64(ab0, cd0);
    b = _mm_unpackhi_epi64(ab0, cd0);
    c = _mm_unpacklo_epi64(ab1, cd1);
    d = _mm_unpackhi_epi64(ab1, cd1);
}

// Lanes of `a` then lanes of `b`, as _MM_SHUFFLE picks them.
template <int kImm>
__m128i Pick(__m128i a, __m128i b) {
    // The float casts only reinterpret bits. The two low selectors index a, the two high ones b:
    // Pick<_MM_SHUFFLE(2, 0, 2, 0)>(r0, r1) is [r0[0], r0[2], r1[0], r1[2]].
    return _mm_castps_si128(_mm_shuffle_ps(_mm_castsi128_ps(a), _mm_castsi128_ps(b), kImm));
}
#endif

// Handles four samples per step while four remain. The rest goes to SumChainTail, which gets all n
// on other processors because i stays 0 there, and the result is the larger of the two peaks.
uint32_t SumChainSse2(int32_t* dst, const int32_t* const* planes, uint32_t count, uint32_t peakAfter, uint32_t n) {
    uint32_t i = 0, peak = 0;
#ifdef KORALIN_X86
    const uint32_t split = peakAfter ? peakAfter : count;
    __m128i peaks = _mm_setzero_si128();
    // Example n = 10: this loop does samples 0 to 7 and the tail does 8 and 9.
    for (; i + 4 <= n; i += 4) {
        __m128i acc = Load(planes[0] + i);
        uint32_t s = 1;
        for (; s < split; ++s) acc = SaturatingAdd4(acc, Load(planes[s] + i));
        if (peakAfter) peaks = Peak4(peaks, acc);
        for (; s < count; ++s) acc = SaturatingAdd4(acc, Load(planes[s] + i));
        Store(dst + i, acc);
    }
    if (peakAfter) peak = LargestLane(peaks);
#endif
    // When the vector loop covered every sample the tail is skipped and the vector peak stands
    // alone.
    return i < n ? Larger(peak, SumChainTail(dst, planes, count, peakAfter, i, n)) : peak;
}

uint32_t PeakSse2(const int32_t* samples, uint32_t n) {
    uint32_t i = 0, peak = 0;
#ifdef KORALIN_X86
    __m128i peaks = _mm_setzero_si128();
    // Reads four samples per step; on other processors only the scalar loop below runs.
    for (; i + 4 <= n; i += 4) peaks = Peak4(peaks, Load(samples + i));
    peak = LargestLane(peaks);
#endif
    for (; i < n; ++i) peak = Larger(peak, ScalarPeak(samples[i]));
    return peak;
}

// Each step takes frames f to f+3 of all four planes. After Transpose, a holds frame f's four
// channels, b frame f+1's and so on, which is already the output order.
void Interleave4Sse2(int32_t* frames, const int32_t* const planes[4], uint32_t n, uint32_t peaks[4]) {
    uint32_t f = 0;
    uint32_t peak[4] = {};
#ifdef KORALIN_X86
    __m128i peak4 = _mm_setzero_si128();  // lane c: channel c
    const int32_t* const from[4] = {planes[0], planes[1], planes[2], planes[3]};
    for (; f + 4 <= n; f += 4) {
        __m128i a = Load(from[0] + f), b = Load(from[1] + f), c = Load(from[2] + f), d = Load(from[3] + f);
        Transpose(a, b, c, d);
        // Lane c of every transposed register is channel c, so folding a to d keeps each channel's
        // peak in its own lane.
        peak4 = Peak4(Peak4(peak4, a), b);
        peak4 = Peak4(Peak4(peak4, c), d);
        int32_t* out = frames + std::size_t{f} * 4;
        Store(out, a);
        Store(out + 4, b);
        Store(out + 8, c);
        Store(out + 12, d);
    }
    // The lanes' high halves are 0, so each 32-bit lane is already that channel's peak in the
    // upper-16-bit form the tail continues from.
    _mm_storeu_si128(reinterpret_cast<__m128i*>(peak), peak4);
#endif
    Interleave4Tail(frames, planes, f, n, peak);
    // The peaks are gathered in a local array and written to the caller's array once, after all
    // frames.
    for (uint32_t c = 0; c < 4; ++c) peaks[c] = peak[c];
}

void Deinterleave4Sse2(const int32_t* frames, int32_t* const planes[4], uint32_t n, uint32_t peaks[4]) {
    uint32_t f = 0;
    uint32_t peak[4] = {};
#ifdef KORALIN_X86
    __m128i peak4 = _mm_setzero_si128();
    int32_t* const to[4] = {planes[0], planes[1], planes[2], planes[3]};
    for (; f + 4 <= n; f += 4) {
        const int32_t* in = frames + std::size_t{f} * 4;
        __m128i a = Load(in), b = Load(in + 4), c = Load(in + 8), d = Load(in + 12);
        // Peaks are taken before the transpose, while each register is one frame and lane c is
        // channel c; after it the registers are channels.
        peak4 = Peak4(Peak4(peak4, a), b);
        peak4 = Peak4(Peak4(peak4, c), d);
        Transpose(a, b, c, d);
        Store(to[0] + f, a);
        Store(to[1] + f, b);
        Store(to[2] + f, c);
        Store(to[3] + f, d);
    }
    _mm_storeu_si128(reinterpret_cast<__m128i*>(peak), peak4);
#endif
    Deinterleave4Tail(frames, planes, f, n, peak);
    for (uint32_t c = 0; c < 4; ++c) peaks[c] = peak[c];
}

// FIFO frame layouts with a vector path, four frames at a time; `f` is where
// the scalar loop goes on.
#ifdef KORALIN_X86
// Four samples of position `s` into its plane, and its copy when it has one.
void Put(int32_t* const* planes, int32_t* const* copies, uint32_t s, uint32_t f, __m128i v) {
    // The copy gets the same four samples; a null copy entry is skipped.
    Store(planes[s] + f, v);
    if (copies[s]) Store(copies[s] + f, v);
}
#endif

// The vector loops copy the plane pointers into locals first: their stores
// could alias the callers' pointer arrays, which would otherwise be read again
// on every iteration.
void Deinterleave2(const int32_t* frames, int32_t* const* planes, int32_t* const* copies, uint32_t n, uint32_t& f) {
#ifdef KORALIN_X86
    int32_t* const to[2] = {planes[0], planes[1]};
    int32_t* const also[2] = {copies[0], copies[1]};
    // f is the caller's counter. It is left at the first frame the loop did not convert, a
    // multiple of 4, so the scalar loop starts there. Example n = 6: frames 0 to 3 are done here
    // and f ends at 4. frames advances 8 samples per four frames of two.
    for (; f + 4 <= n; f += 4, frames += 8) {
        const __m128i r0 = Load(frames), r1 = Load(frames + 4);
        // Writing frame k as (pk, qk), r0 = [p0 q0 p1 q1] and r1 = [p2 q2 p3 q3]. The even lanes
        // give [p0 p1 p2 p3] and the odd lanes give [q0 q1 q2 q3].
        Put(to, also, 0, f, Pick<_MM_SHUFFLE(2, 0, 2, 0)>(r0, r1));
        Put(to, also, 1, f, Pick<_MM_SHUFFLE(3, 1, 3, 1)>(r0, r1));
    }
#else
    (void)frames, (void)planes, (void)copies, (void)n, (void)f;
#endif
}

void Deinterleave4Frames(const int32_t* frames, int32_t* const* planes, int32_t* const* copies, uint32_t n,
                         uint32_t& f) {
#ifdef KORALIN_X86
    int32_t* const to[4] = {planes[0], planes[1], planes[2], planes[3]};
    int32_t* const also[4] = {copies[0], copies[1], copies[2], copies[3]};
    // Four frames of four samples are 16 consecutive samples, one frame per register, so Transpose
    // turns them into four channels of four frames.
    for (; f + 4 <= n; f += 4, frames += 16) {
        __m128i a = Load(frames), b = Load(frames + 4), c = Load(frames + 8), d = Load(frames + 12);
        Transpose(a, b, c, d);
        Put(to, also, 0, f, a);
        Put(to, also, 1, f, b);
        Put(to, also, 2, f, c);
        Put(to, also, 3, f, d);
    }
#else
    (void)frames, (void)planes, (void)copies, (void)n, (void)f;
#endif
}

void Deinterleave6(const int32_t* frames, int32_t* const* planes, int32_t* const* copies, uint32_t n, uint32_t& f) {
#ifdef KORALIN_X86
    int32_t* const to[6] = {planes[0], planes[1], planes[2], planes[3], planes[4], planes[5]};
    int32_t* const also[6] = {copies[0], copies[1], copies[2], copies[3], copies[4], copies[5]};
    for (; f + 4 <= n; f += 4, frames += 24) {
        // r0: frame 0 samples 0-3; r1: frame 0 samples 4-5, frame 1 samples 0-1; and so on.
        const __m128i r0 = Load(frames), r1 = Load(frames + 4), r2 = Load(frames + 8);
        const __m128i r3 = Load(frames + 12), r4 = Load(frames + 16), r5 = Load(frames + 20);
        // b takes r1's upper two lanes and r2's lower two, which are frame 1's positions 0 to 3; d
        // does the same for frame 3 from r4 and r5, while r0 and r3 already hold frames 0 and 2.
        // After the transpose these are positions 0 to 3 of the four frames.
        __m128i a = r0, b = Pick<_MM_SHUFFLE(1, 0, 3, 2)>(r1, r2), c = r3, d = Pick<_MM_SHUFFLE(1, 0, 3, 2)>(r4, r5);
        Transpose(a, b, c, d);
        Put(to, also, 0, f, a);
        Put(to, also, 1, f, b);
        Put(to, also, 2, f, c);
        Put(to, also, 3, f, d);
        // r1's lower two lanes and r2's upper two make [frame 0 pos 4, frame 0 pos 5, frame 1 pos
        // 4, frame 1 pos 5]; upper23 holds the same for frames 2 and 3.
        const __m128i upper01 = Pick<_MM_SHUFFLE(3, 2, 1, 0)>(r1, r2);  // frames 0 and 1, samples 4-5
        const __m128i upper23 = Pick<_MM_SHUFFLE(3, 2, 1, 0)>(r4, r5);
        // The even lanes of the two registers give position 4 of frames 0 to 3, and the odd lanes
        // give position 5.
        Put(to, also, 4, f, Pick<_MM_SHUFFLE(2, 0, 2, 0)>(upper01, upper23));
        Put(to, also, 5, f, Pick<_MM_SHUFFLE(3, 1, 3, 1)>(upper01, upper23));
    }
#else
    (void)frames, (void)planes, (void)copies, (void)n, (void)f;
#endif
}

void Interleave2(int32_t* frames, const int32_t* const* planes, uint32_t n, uint32_t& f) {
#ifdef KORALIN_X86
    const int32_t* const from[2] = {planes[0], planes[1]};
    for (; f + 4 <= n; f += 4, frames += 8) {
        const __m128i a = Load(from[0] + f), b = Load(from[1] + f);
        // unpacklo gives [a0 b0 a1 b1], which is frames f and f+1; unpackhi gives frames f+2 and
        // f+3.
        Store(frames, _mm_unpacklo_epi32(a, b));
        Store(frames + 4, _mm_unpackhi_epi32(a, b));
    }
#else
    (void)frames, (void)planes, (void)n, (void)f;
#endif
}

void Interleave4Frames(int32_t* frames, const int32_t* const* planes, uint32_t n, uint32_t& f) {
#ifdef KORALIN_X86
    const int32_t* const from[4] = {planes[0], planes[1], planes[2], planes[3]};
    for (; f + 4 <= n; f += 4, frames += 16) {
        __m128i a = Load(from[0] + f), b = Load(from[1] + f), c = Load(from[2] + f), d = Load(from[3] + f);
        // After the transpose, a to d are frames f to f+3 and are stored one after another.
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
#ifdef KORALIN_X86
    const int32_t* const from[6] = {planes[0], planes[1], planes[2], planes[3], planes[4], planes[5]};
    for (; f + 4 <= n; f += 4, frames += 24) {
        __m128i a = Load(from[0] + f), b = Load(from[1] + f), c = Load(from[2] + f), d = Load(from[3] + f);
        Transpose(a, b, c, d);  // now frames 0-3, samples 0-3
        const __m128i e = Load(from[4] + f), g = Load(from[5] + f);
        // [e0 g0 e1 g1] holds positions 4 and 5 of frames 0 and 1; upper23 holds the same for
        // frames 2 and 3.
        const __m128i upper01 = _mm_unpacklo_epi32(e, g);  // frames 0 and 1, samples 4-5
        const __m128i upper23 = _mm_unpackhi_epi32(e, g);
        Store(frames, a);
        // The 24 output samples fill six registers: frame 0's positions 0 to 3; then its 4 and 5
        // with frame 1's 0 and 1; then frame 1's 2 to 5. Frames 2 and 3 repeat this from offset
        // 12. The first Pick takes upper01's low lanes and b's low lanes; the next takes b's high
        // lanes and upper01's high lanes.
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

void Deinterleave(const int32_t* frames, uint32_t channels, int32_t* const* planes, int32_t* const* copies,
                  uint32_t positions, uint32_t n) {
    uint32_t f = 0;
    // Vector paths run only for two, four or six channels with a plane at every position; any
    // other case leaves f at 0, and the scalar loop below does every frame.
    if (EveryPositionGiven(planes, channels, positions)) {
        if (channels == 2) Deinterleave2(frames, planes, copies, n, f);
        if (channels == 4) Deinterleave4Frames(frames, planes, copies, n, f);
        if (channels == 6) Deinterleave6(frames, planes, copies, n, f);
    }
    // Nothing is left when the vector loop covered the run, that is when n is a multiple of 4, or
    // when n is 0.
    if (f == n) return;
    for (uint32_t s = 0; s < positions; ++s) {
        int32_t* plane = planes[s];
        if (!plane) continue;
        const int32_t* in = frames + s;
        // Position s of frame i lies at i * channels + s, widened to size_t so the product cannot
        // wrap.
        for (uint32_t i = f; i < n; ++i) plane[i] = in[std::size_t{i} * channels];
        if (copies[s])
            for (uint32_t i = f; i < n; ++i) copies[s][i] = plane[i];
    }
}

void Interleave(int32_t* frames, uint32_t channels, const int32_t* const* planes, uint32_t positions, uint32_t n) {
    uint32_t f = 0;
    if (EveryPositionGiven(planes, channels, positions)) {
        if (channels == 2) Interleave2(frames, planes, n, f);
        if (channels == 4) Interleave4Frames(frames, planes, n, f);
        if (channels == 6) Interleave6(frames, planes, n, f);
    }
    if (f == n) return;
    for (uint32_t s = 0; s < positions; ++s) {
        const int32_t* plane = planes[s];
        // A null plane leaves that position of every frame as it was.
        if (!plane) continue;
        int32_t* out = frames + s;
        for (uint32_t i = f; i < n; ++i) out[std::size_t{i} * channels] = plane[i];
    }
}

// ------------------------------------------------------------------ AVX2

#ifdef KORALIN_X86
#define KORALIN_AVX2 __attribute__((target("avx2")))

KORALIN_AVX2 __m256i Load8(const int32_t* p) { return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)); }
KORALIN_AVX2 void Store8(int32_t* p, __m256i v) { _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), v); }

// Uses the same overflow test as SaturatingAdd4 but leaves it unshifted, because blendv reads only
// the sign bit of each 32-bit lane.
KORALIN_AVX2 __m256i SaturatingAdd8(__m256i a, __m256i b) {
    const __m256i sum = _mm256_add_epi32(a, b);
    // The blend takes the clamped value where the overflow test's sign bit is set.
    const __m256i overflow = _mm256_and_si256(_mm256_xor_si256(a, sum), _mm256_xor_si256(b, sum));
    // a's sign is spread over the lane and xored with 0x7FFFFFFF, giving 0x7FFFFFFF for a
    // non-negative a and 0x80000000 for a negative one.
    const __m256i clamped = _mm256_xor_si256(_mm256_srai_epi32(a, 31), _mm256_set1_epi32(0x7FFFFFFF));
    return _mm256_castps_si256(_mm256_blendv_ps(_mm256_castsi256_ps(sum), _mm256_castsi256_ps(clamped),
                                                _mm256_castsi256_ps(overflow)));
}

// Full 32-bit magnitudes here: AVX2 has a 32-bit maximum.
KORALIN_AVX2 __m256i Peak8(__m256i peak, __m256i x) {
    // Magnitudes lie in 0 to 0x7FFFFFFF, so the signed 32-bit maximum orders them correctly.
    return _mm256_max_epi32(peak, _mm256_xor_si256(x, _mm256_srai_epi32(x, 31)));
}

KORALIN_AVX2 void PeakLanes(__m256i v, uint32_t lane[8]) {
    // The shift by 16 comes once, at the end. Shifting keeps order, so the shifted maximum equals
    // the maximum of shifted values and matches the SSE2 and scalar peaks.
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(lane), _mm256_srli_epi32(v, 16));
}

// Handles eight samples per step; the tail goes to the scalar SumChainTail, and its peak is merged
// with the eight lanes' peaks. This set exists only on x86, so there is no scalar-only build of
// it.
KORALIN_AVX2 uint32_t SumChainAvx2(int32_t* dst, const int32_t* const* planes, uint32_t count, uint32_t peakAfter,
                                   uint32_t n) {
    const uint32_t split = peakAfter ? peakAfter : count;
    __m256i peaks = _mm256_setzero_si256();
    uint32_t i = 0;
    for (; i + 8 <= n; i += 8) {
        __m256i acc = Load8(planes[0] + i);
        uint32_t s = 1;
        for (; s < split; ++s) acc = SaturatingAdd8(acc, Load8(planes[s] + i));
        if (peakAfter) peaks = Peak8(peaks, acc);
        for (; s < count; ++s) acc = SaturatingAdd8(acc, Load8(planes[s] + i));
        Store8(dst + i, acc);
    }
    // Example n = 20: samples 0 to 15 are done here and 16 to 19 in the tail.
    uint32_t peak = i < n ? SumChainTail(dst, planes, count, peakAfter, i, n) : 0;
    if (peakAfter) {
        uint32_t lane[8];
        PeakLanes(peaks, lane);
        // The lanes hold a peak only when peakAfter is set; otherwise the tail's result, 0,
        // stands.
        for (uint32_t l : lane) peak = Larger(peak, l);
    }
    return peak;
}

KORALIN_AVX2 uint32_t PeakAvx2(const int32_t* samples, uint32_t n) {
    __m256i peaks = _mm256_setzero_si256();
    uint32_t i = 0;
    // Any remainder of fewer than eight samples goes to the scalar loop below.
    for (; i + 8 <= n; i += 8) peaks = Peak8(peaks, Load8(samples + i));
    uint32_t lane[8], peak = 0;
    PeakLanes(peaks, lane);
    for (uint32_t l : lane) peak = Larger(peak, l);
    for (; i < n; ++i) peak = Larger(peak, ScalarPeak(samples[i]));
    return peak;
}

// Within each 128-bit lane: a, b, c, d (one channel each, frames k..k+3 of the
// lane) become frames k..k+3 of four channels.
KORALIN_AVX2 void TransposeLanes(__m256i& a, __m256i& b, __m256i& c, __m256i& d) {
    // AVX2 unpacks work within each 128-bit half, so this is two independent 4x4 transposes: the
    // low halves of a to d are transposed among themselves, and so are the high halves.
    const __m256i ab0 = _mm256_unpacklo_epi32(a, b), cd0 = _mm256_unpacklo_epi32(c, d);
    const __m256i ab1 = _mm256_unpackhi_epi32(a, b), cd1 = _mm256_unpackhi_epi32(c, d);
    a = _mm256_unpacklo_epi64(ab0, cd0);
    b = _mm256_unpackhi_epi64(ab0, cd0);
    c = _mm256_unpacklo_epi64(ab1, cd1);
    d = _mm256_unpackhi_epi64(ab1, cd1);
}

KORALIN_AVX2 void Interleave4Avx2(int32_t* frames, const int32_t* const planes[4], uint32_t n, uint32_t peaks[4]) {
    __m256i peak8 = _mm256_setzero_si256();  // lane l: channel l % 4
    const int32_t* const from[4] = {planes[0], planes[1], planes[2], planes[3]};
    uint32_t f = 0;
    for (; f + 8 <= n; f += 8) {
        __m256i a = Load8(from[0] + f), b = Load8(from[1] + f), c = Load8(from[2] + f), d = Load8(from[3] + f);
        TransposeLanes(a, b, c, d);  // a: frames 0 and 4, b: 1 and 5, c: 2 and 6, d: 3 and 7
        // 0x20 joins the low halves of the two sources and 0x31 their high halves. So f01 holds
        // frames 0 and 1, f23 frames 2 and 3, f45 frames 4 and 5, and f67 frames 6 and 7, in
        // output order.
        const __m256i f01 = _mm256_permute2x128_si256(a, b, 0x20), f23 = _mm256_permute2x128_si256(c, d, 0x20);
        const __m256i f45 = _mm256_permute2x128_si256(a, b, 0x31), f67 = _mm256_permute2x128_si256(c, d, 0x31);
        // Each 128-bit half of these registers holds one frame's four channels, so lane l is
        // channel l % 4.
        peak8 = Peak8(Peak8(peak8, f01), f23);
        peak8 = Peak8(Peak8(peak8, f45), f67);
        int32_t* out = frames + std::size_t{f} * 4;
        Store8(out, f01);
        Store8(out + 8, f23);
        Store8(out + 16, f45);
        Store8(out + 24, f67);
    }
    uint32_t lane[8], peak[4];
    PeakLanes(peak8, lane);
    // Channel c's peak is split over lanes c and c + 4, one from each half.
    for (uint32_t c = 0; c < 4; ++c) peak[c] = Larger(lane[c], lane[c + 4]);
    Interleave4Tail(frames, planes, f, n, peak);
    for (uint32_t c = 0; c < 4; ++c) peaks[c] = peak[c];
}

KORALIN_AVX2 void Deinterleave4Avx2(const int32_t* frames, int32_t* const planes[4], uint32_t n, uint32_t peaks[4]) {
    __m256i peak8 = _mm256_setzero_si256();
    int32_t* const to[4] = {planes[0], planes[1], planes[2], planes[3]};
    uint32_t f = 0;
    for (; f + 8 <= n; f += 8) {
        const int32_t* in = frames + std::size_t{f} * 4;
        // The loads are frame pairs in which lane l is channel l % 4, so the peaks are taken
        // before any shuffle.
        const __m256i f01 = Load8(in), f23 = Load8(in + 8), f45 = Load8(in + 16), f67 = Load8(in + 24);
        peak8 = Peak8(Peak8(peak8, f01), f23);
        peak8 = Peak8(Peak8(peak8, f45), f67);
        // a holds frames 0 and 4, b frames 1 and 5, c frames 2 and 6, d frames 3 and 7.
        // TransposeLanes then leaves channel 0 of frames 0 to 7 in a, and channels 1 to 3 in b to
        // d.
        __m256i a = _mm256_permute2x128_si256(f01, f45, 0x20), b = _mm256_permute2x128_si256(f01, f45, 0x31);
        __m256i c = _mm256_permute2x128_si256(f23, f67, 0x20), d = _mm256_permute2x128_si256(f23, f67, 0x31);
        TransposeLanes(a, b, c, d);
        Store8(to[0] + f, a);
        Store8(to[1] + f, b);
        Store8(to[2] + f, c);
        Store8(to[3] + f, d);
    }
    uint32_t lane[8], peak[4];
    PeakLanes(peak8, lane);
    for (uint32_t c = 0; c < 4; ++c) peak[c] = Larger(lane[c], lane[c + 4]);
    Deinterleave4Tail(frames, planes, f, n, peak);
    for (uint32_t c = 0; c < 4; ++c) peaks[c] = peak[c];
}
#endif

// On processors without KORALIN_X86, each function of this set runs only its scalar loop. Both
// sets share Deinterleave and Interleave, which have SSE2 vector paths only.
constexpr Set kSse2{SumChainSse2, PeakSse2, Interleave4Sse2, Deinterleave4Sse2, Deinterleave, Interleave};
#ifdef KORALIN_X86
constexpr Set kAvx2{SumChainAvx2, PeakAvx2, Interleave4Avx2, Deinterleave4Avx2, Deinterleave, Interleave};
#endif

}  // namespace

const Set& For(VectorPaths paths) {
#ifdef KORALIN_X86
    // When UsesAvx holds for the paths, the AVX2 set is returned and its functions run AVX2
    // instructions.
    if (UsesAvx(paths)) {
        KeNoteExtendedStateUse(XSTATE_MASK_AVX);  // the verifier's view of the registers the period will touch
        return kAvx2;
    }
#endif
    (void)paths;
    // Every other case gets this set, and so does every call on other processors.
    return kSse2;
}

}  // namespace kernels
