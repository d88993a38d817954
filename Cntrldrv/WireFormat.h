// Conversion between the USB wire format (24-bit little-endian samples in
// three bytes) and the driver's 32-bit samples (audio in the upper 24 bits).
#pragma once

#include "VectorPaths.h"

#include <cstddef>
#include <cstdint>
#include <cstring>

// Four channels of three bytes: one frame on the wire.
inline constexpr uint32_t kWireBytesPerFrame = 12;

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define KORALIN_WIRE_SIMD 1
#endif

namespace wire {

inline void UnpackScalar(const uint8_t* src, int32_t* dst, size_t samples) {
    for (size_t i = 0; i < samples; ++i, src += 3)
        dst[i] = static_cast<int32_t>((uint32_t{src[0]} << 8) | (uint32_t{src[1]} << 16) | (uint32_t{src[2]} << 24));
}

inline void PackScalar(const int32_t* src, uint8_t* dst, size_t samples) {
    for (size_t i = 0; i < samples; ++i, dst += 3) {
        const uint32_t v = static_cast<uint32_t>(src[i]);
        dst[0] = static_cast<uint8_t>(v >> 8);
        dst[1] = static_cast<uint8_t>(v >> 16);
        dst[2] = static_cast<uint8_t>(v >> 24);
    }
}

#ifdef KORALIN_WIRE_SIMD
// A group is 8 samples (AVX2) or 4 (SSSE3): 24 or 12 wire bytes, moved with
// 32- or 16-byte loads and stores. In the loops a load reads, and a store
// writes, the 8 or 4 bytes after its group, so a loop runs while those bytes
// are still inside the run (the bounds below are exact). The last one or two
// groups then load from 8 or 4 bytes before their group and store exactly
// their bytes; the last group ends with the run, overlapping samples already
// converted. A run too short for that returns 0 and is left to the scalar
// loop.
// Eight samples from the 32 bytes at `load`, whose 24 wire bytes `lanes` spreads over the two lanes.
__attribute__((target("avx2"))) inline void UnpackGroupAvx2(const uint8_t* load, int32_t* dst, __m256i lanes) {
    const __m256i mask = _mm256_setr_epi8(-1, 0, 1, 2, -1, 3, 4, 5, -1, 6, 7, 8, -1, 9, 10, 11,
                                          -1, 0, 1, 2, -1, 3, 4, 5, -1, 6, 7, 8, -1, 9, 10, 11);
    const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(load));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst), _mm256_shuffle_epi8(_mm256_permutevar8x32_epi32(a, lanes), mask));
}

__attribute__((target("avx2"))) inline size_t UnpackAvx2(const uint8_t* src, int32_t* dst, size_t samples) {
    if (samples < 11) return 0;
    const __m256i spread = _mm256_setr_epi32(0, 1, 2, 2, 3, 4, 5, 5);      // 24 bytes into two lanes of 12
    const __m256i spreadLate = _mm256_setr_epi32(2, 3, 4, 4, 5, 6, 7, 7);  // the same, loaded 8 bytes early
    size_t i = 0;
    for (; i + 35 <= samples; i += 32) {  // four independent groups keep the permute unit busy
        UnpackGroupAvx2(src + 3 * i, dst + i, spread);
        UnpackGroupAvx2(src + 3 * i + 24, dst + i + 8, spread);
        UnpackGroupAvx2(src + 3 * i + 48, dst + i + 16, spread);
        UnpackGroupAvx2(src + 3 * i + 72, dst + i + 24, spread);
    }
    for (; i + 11 <= samples; i += 8) UnpackGroupAvx2(src + 3 * i, dst + i, spread);
    while (i < samples) {
        const size_t at = i + 8 <= samples ? i : samples - 8;
        UnpackGroupAvx2(src + 3 * at - 8, dst + at, spreadLate);
        i = at + 8;
    }
    return samples;
}

__attribute__((target("ssse3"))) inline size_t UnpackSsse3(const uint8_t* src, int32_t* dst, size_t samples) {
    if (samples < 6) return 0;
    const __m128i mask = _mm_setr_epi8(-1, 0, 1, 2, -1, 3, 4, 5, -1, 6, 7, 8, -1, 9, 10, 11);
    const __m128i maskLate = _mm_setr_epi8(-1, 4, 5, 6, -1, 7, 8, 9, -1, 10, 11, 12, -1, 13, 14, 15);
    size_t i = 0;
    for (; i + 6 <= samples; i += 4) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + 3 * i));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + i), _mm_shuffle_epi8(v, mask));
    }
    while (i < samples) {
        const size_t at = i + 4 <= samples ? i : samples - 4;
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + 3 * at - 4));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + at), _mm_shuffle_epi8(v, maskLate));
        i = at + 4;
    }
    return samples;
}

// Eight samples packed into the first 24 bytes of the result.
__attribute__((target("avx2"))) inline __m256i PackGroupAvx2(const int32_t* src) {
    const __m256i mask = _mm256_setr_epi8(1, 2, 3, 5, 6, 7, 9, 10, 11, 13, 14, 15, -1, -1, -1, -1,
                                          1, 2, 3, 5, 6, 7, 9, 10, 11, 13, 14, 15, -1, -1, -1, -1);
    const __m256i gather = _mm256_setr_epi32(0, 1, 2, 4, 5, 6, 7, 7);  // two lanes of 12 into 24 bytes
    const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src));
    return _mm256_permutevar8x32_epi32(_mm256_shuffle_epi8(v, mask), gather);
}

__attribute__((target("avx2"))) inline size_t PackAvx2(const int32_t* src, uint8_t* dst, size_t samples) {
    if (samples < 8) return 0;
    size_t i = 0;
    for (; i + 35 <= samples; i += 32) {  // four independent groups keep the permute unit busy
        const __m256i a = PackGroupAvx2(src + i), b = PackGroupAvx2(src + i + 8);
        const __m256i c = PackGroupAvx2(src + i + 16), d = PackGroupAvx2(src + i + 24);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + 3 * i), a);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + 3 * i + 24), b);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + 3 * i + 48), c);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + 3 * i + 72), d);
    }
    for (; i + 11 <= samples; i += 8) _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + 3 * i), PackGroupAvx2(src + i));
    while (i < samples) {
        const size_t at = i + 8 <= samples ? i : samples - 8;
        const __m256i v = PackGroupAvx2(src + at);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + 3 * at), _mm256_castsi256_si128(v));
        _mm_storel_epi64(reinterpret_cast<__m128i*>(dst + 3 * at + 16), _mm256_extracti128_si256(v, 1));
        i = at + 8;
    }
    return samples;
}

__attribute__((target("ssse3"))) inline size_t PackSsse3(const int32_t* src, uint8_t* dst, size_t samples) {
    if (samples < 4) return 0;
    const __m128i mask = _mm_setr_epi8(1, 2, 3, 5, 6, 7, 9, 10, 11, 13, 14, 15, -1, -1, -1, -1);
    size_t i = 0;
    for (; i + 6 <= samples; i += 4) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + 3 * i), _mm_shuffle_epi8(v, mask));
    }
    while (i < samples) {
        const size_t at = i + 4 <= samples ? i : samples - 4;
        const __m128i v = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(src + at)), mask);
        _mm_storel_epi64(reinterpret_cast<__m128i*>(dst + 3 * at), v);
        const uint32_t last = static_cast<uint32_t>(_mm_cvtsi128_si32(_mm_srli_si128(v, 8)));
        std::memcpy(dst + 3 * at + 8, &last, 4);
        i = at + 4;
    }
    return samples;
}

#endif

}  // namespace wire

// Three wire bytes s0 s1 s2 become the 32-bit value with bytes 0 s0 s1 s2.
inline void UnpackSamples(const uint8_t* src, int32_t* dst, size_t samples, VectorPaths paths = VectorPaths::All) {
    size_t done = 0;
#ifdef KORALIN_WIRE_SIMD
    if (UsesAvx(paths)) {
        KeNoteExtendedStateUse(XSTATE_MASK_AVX);  // the verifier's view of the registers touched
        done = wire::UnpackAvx2(src, dst, samples);
    } else if (Cpu().ssse3) {
        done = wire::UnpackSsse3(src, dst, samples);
    }
#endif
    wire::UnpackScalar(src + 3 * done, dst + done, samples - done);  // all of a run too short for a group
}

// Each 32-bit sample becomes its upper three bytes, low to high.
inline void PackSamples(const int32_t* src, uint8_t* dst, size_t samples, VectorPaths paths = VectorPaths::All) {
    size_t done = 0;
#ifdef KORALIN_WIRE_SIMD
    if (UsesAvx(paths)) {
        KeNoteExtendedStateUse(XSTATE_MASK_AVX);
        done = wire::PackAvx2(src, dst, samples);
    } else if (Cpu().ssse3) {
        done = wire::PackSsse3(src, dst, samples);
    }
#endif
    wire::PackScalar(src + done, dst + 3 * done, samples - done);  // all of a run too short for a group
}
