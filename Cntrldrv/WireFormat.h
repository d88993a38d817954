// Conversion between the USB wire format (24-bit little-endian samples in
// three bytes) and the driver's 32-bit samples (audio in the upper 24 bits).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

// Three wire bytes s0 s1 s2 become the 32-bit value with bytes 0 s0 s1 s2.
inline void UnpackSamples(const uint8_t* src, int32_t* dst, size_t samples) {
    size_t i = 0;
    // Four samples (twelve bytes, one frame) at a time through three loads.
    for (; i + 4 <= samples; i += 4, src += 12) {
        uint32_t a, b, c;
        std::memcpy(&a, src, 4);
        std::memcpy(&b, src + 4, 4);
        std::memcpy(&c, src + 8, 4);
        dst[i] = static_cast<int32_t>(a << 8);
        dst[i + 1] = static_cast<int32_t>(((a >> 24) | (b << 8)) << 8);
        dst[i + 2] = static_cast<int32_t>(((b >> 16) | (c << 16)) << 8);
        dst[i + 3] = static_cast<int32_t>(c & 0xFFFFFF00u);
    }
    for (; i < samples; ++i, src += 3)
        dst[i] = static_cast<int32_t>((uint32_t{src[0]} << 8) | (uint32_t{src[1]} << 16) | (uint32_t{src[2]} << 24));
}

// Each 32-bit sample becomes its upper three bytes, low to high.
inline void PackSamples(const int32_t* src, uint8_t* dst, size_t samples) {
    size_t i = 0;
    for (; i + 4 <= samples; i += 4, dst += 12) {
        const uint32_t s0 = static_cast<uint32_t>(src[i]) >> 8, s1 = static_cast<uint32_t>(src[i + 1]) >> 8,
                       s2 = static_cast<uint32_t>(src[i + 2]) >> 8, s3 = static_cast<uint32_t>(src[i + 3]) >> 8;
        const uint32_t a = s0 | (s1 << 24);
        const uint32_t b = (s1 >> 8) | (s2 << 16);
        const uint32_t c = (s2 >> 16) | (s3 << 8);
        std::memcpy(dst, &a, 4);
        std::memcpy(dst + 4, &b, 4);
        std::memcpy(dst + 8, &c, 4);
    }
    for (; i < samples; ++i, dst += 3) {
        const uint32_t v = static_cast<uint32_t>(src[i]);
        dst[0] = static_cast<uint8_t>(v >> 8);
        dst[1] = static_cast<uint8_t>(v >> 16);
        dst[2] = static_cast<uint8_t>(v >> 24);
    }
}
