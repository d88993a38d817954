// Conversion between the USB wire format (24-bit little-endian samples in
// three bytes) and the driver's 32-bit samples (audio in the upper 24 bits).
#pragma once

#include "wdm.h"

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
// Loads read, and stores write, up to eight bytes past what they use, so the
// vector loops stop while a whole group of four samples still follows; the
// scalar loop finishes the rest.
__attribute__((target("avx2"))) inline size_t UnpackAvx2(const uint8_t* src, int32_t* dst, size_t samples) {
    const __m256i mask = _mm256_setr_epi8(-1, 0, 1, 2, -1, 3, 4, 5, -1, 6, 7, 8, -1, 9, 10, 11,
                                          -1, 0, 1, 2, -1, 3, 4, 5, -1, 6, 7, 8, -1, 9, 10, 11);
    const __m256i spread = _mm256_setr_epi32(0, 1, 2, 2, 3, 4, 5, 5);  // 24 bytes into two lanes of 12
    size_t i = 0;
    for (; i + 20 <= samples; i += 16, src += 48) {
        const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src));
        const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + 24));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + i),
                            _mm256_shuffle_epi8(_mm256_permutevar8x32_epi32(a, spread), mask));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + i + 8),
                            _mm256_shuffle_epi8(_mm256_permutevar8x32_epi32(b, spread), mask));
    }
    for (; i + 12 <= samples; i += 8, src += 24) {
        const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + i),
                            _mm256_shuffle_epi8(_mm256_permutevar8x32_epi32(a, spread), mask));
    }
    return i;
}

__attribute__((target("ssse3"))) inline size_t UnpackSsse3(const uint8_t* src, int32_t* dst, size_t samples) {
    const __m128i mask = _mm_setr_epi8(-1, 0, 1, 2, -1, 3, 4, 5, -1, 6, 7, 8, -1, 9, 10, 11);
    size_t i = 0;
    for (; i + 8 <= samples; i += 4, src += 12) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + i), _mm_shuffle_epi8(v, mask));
    }
    return i;
}

__attribute__((target("avx2"))) inline size_t PackAvx2(const int32_t* src, uint8_t* dst, size_t samples) {
    const __m256i mask = _mm256_setr_epi8(1, 2, 3, 5, 6, 7, 9, 10, 11, 13, 14, 15, -1, -1, -1, -1,
                                          1, 2, 3, 5, 6, 7, 9, 10, 11, 13, 14, 15, -1, -1, -1, -1);
    const __m256i gather = _mm256_setr_epi32(0, 1, 2, 4, 5, 6, 7, 7);  // two lanes of 12 into 24 bytes
    size_t i = 0;
    for (; i + 20 <= samples; i += 16, dst += 48) {
        const __m256i a = _mm256_shuffle_epi8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + i)), mask);
        const __m256i b = _mm256_shuffle_epi8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + i + 8)), mask);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst), _mm256_permutevar8x32_epi32(a, gather));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + 24), _mm256_permutevar8x32_epi32(b, gather));
    }
    for (; i + 12 <= samples; i += 8, dst += 24) {
        const __m256i a = _mm256_shuffle_epi8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + i)), mask);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst), _mm256_permutevar8x32_epi32(a, gather));
    }
    return i;
}

__attribute__((target("ssse3"))) inline size_t PackSsse3(const int32_t* src, uint8_t* dst, size_t samples) {
    const __m128i mask = _mm_setr_epi8(1, 2, 3, 5, 6, 7, 9, 10, 11, 13, 14, 15, -1, -1, -1, -1);
    size_t i = 0;
    for (; i + 8 <= samples; i += 4, dst += 12) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst), _mm_shuffle_epi8(v, mask));
    }
    return i;
}

inline bool HasAvx2() { return ExIsProcessorFeaturePresent(PF_AVX2_INSTRUCTIONS_AVAILABLE) != FALSE; }
inline bool HasSsse3() { return ExIsProcessorFeaturePresent(PF_SSSE3_INSTRUCTIONS_AVAILABLE) != FALSE; }
#endif

}  // namespace wire

// Which vector paths a caller may take. Kernel code takes the AVX path only
// inside a save of the extended processor state (the kernel saves no AVX
// registers for it); SSE registers are the kernel's own on x64.
enum class VectorPaths { All, NoAvx };

// Whether a conversion with these paths runs AVX code on this processor.
inline bool UsesAvx(VectorPaths paths) {
#ifdef KORALIN_WIRE_SIMD
    return paths == VectorPaths::All && wire::HasAvx2();
#else
    (void)paths;
    return false;
#endif
}

// Three wire bytes s0 s1 s2 become the 32-bit value with bytes 0 s0 s1 s2.
inline void UnpackSamples(const uint8_t* src, int32_t* dst, size_t samples, VectorPaths paths = VectorPaths::All) {
    size_t done = 0;
#ifdef KORALIN_WIRE_SIMD
    if (UsesAvx(paths)) {
        KeNoteExtendedStateUse(XSTATE_MASK_AVX);  // the verifier's view of the registers touched
        done = wire::UnpackAvx2(src, dst, samples);
    } else if (wire::HasSsse3()) {
        done = wire::UnpackSsse3(src, dst, samples);
    }
#endif
    wire::UnpackScalar(src + 3 * done, dst + done, samples - done);
}

// Each 32-bit sample becomes its upper three bytes, low to high.
inline void PackSamples(const int32_t* src, uint8_t* dst, size_t samples, VectorPaths paths = VectorPaths::All) {
    size_t done = 0;
#ifdef KORALIN_WIRE_SIMD
    if (UsesAvx(paths)) {
        KeNoteExtendedStateUse(XSTATE_MASK_AVX);
        done = wire::PackAvx2(src, dst, samples);
    } else if (wire::HasSsse3()) {
        done = wire::PackSsse3(src, dst, samples);
    }
#endif
    wire::PackScalar(src + done, dst + 3 * done, samples - done);
}
