// 24-bit wire samples to 32-bit samples and back, at every length the vector
// paths split differently (their loops, their overlapping last groups, and
// the runs too short for a group), on both vector paths.
#include "WireFormat.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

TEST(WireFormat, UnpackAndPackMatchTheByteRuleAtEveryLength) {
    std::mt19937 rng(11);
    for (VectorPaths paths : {VectorPaths::All, VectorPaths::NoAvx}) {
        for (size_t samples = 0; samples <= 200; ++samples) {
            // Exactly sized buffers, so reading or writing past them shows under the sanitizer.
            std::vector<uint8_t> wire(samples * 3);
            for (auto& b : wire) b = static_cast<uint8_t>(rng());
            std::vector<int32_t> unpacked(samples);
            UnpackSamples(wire.data(), unpacked.data(), samples, paths);
            for (size_t i = 0; i < samples; ++i) {
                const uint32_t want = (uint32_t{wire[3 * i]} << 8) | (uint32_t{wire[3 * i + 1]} << 16) |
                                      (uint32_t{wire[3 * i + 2]} << 24);
                ASSERT_EQ(static_cast<uint32_t>(unpacked[i]), want) << samples << " sample " << i;
            }
            for (auto& v : unpacked) v |= static_cast<int32_t>(rng() & 0xFF);  // the low byte never travels
            std::vector<uint8_t> packed(samples * 3);
            PackSamples(unpacked.data(), packed.data(), samples, paths);
            ASSERT_EQ(packed, wire) << samples;
        }
    }
}
