// 24-bit wire samples to 32-bit samples and back, at every length the vector
// paths split differently (their loops, their overlapping last groups, and
// the runs too short for a group), on both vector paths.
#include "WireFormat.h"
#include "kernel/KernelSim.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

// Every path this processor has: the vector ones inside a save of their
// state, as the driver runs them.
TEST(WireFormat, UnpackAndPackMatchTheByteRuleAtEveryLength) {
    XSTATE_SAVE save;
    ASSERT_EQ(KeSaveExtendedProcessorState(XSTATE_MASK_AVX, &save), STATUS_SUCCESS);
    for (VectorPaths paths : {VectorPaths::All, VectorPaths::NoAvx}) {
        std::mt19937 rng(11);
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
    KeRestoreExtendedProcessorState(&save);
}

// Kernel code may touch the AVX registers only inside a save of the extended
// state. The stand-in cannot see the registers, so a conversion that takes
// its AVX path must say so where it does; one taken at dispatch level with no
// save over it is then a verifier violation, as it is a corruption on Windows.
TEST(WireFormat, AnAvxConversionAtDispatchLevelWithoutASaveIsReported) {
    if (!UsesAvx(VectorPaths::All)) GTEST_SKIP() << "no AVX2 path on this processor";
    std::vector<std::string> rules;
    ksim::SetViolationHandler([&](const ksim::Violation& v) { rules.push_back(v.rule); });
    std::vector<uint8_t> wire(3 * 64);
    std::vector<int32_t> samples(64);
    KIRQL irql;
    KeRaiseIrql(DISPATCH_LEVEL, &irql);
    UnpackSamples(wire.data(), samples.data(), samples.size(), VectorPaths::All);
    PackSamples(samples.data(), wire.data(), samples.size(), VectorPaths::All);
    KeLowerIrql(irql);
    ksim::SetViolationHandler(nullptr);
    EXPECT_EQ(std::count(rules.begin(), rules.end(), std::string("avx-without-saved-state")), 2);
}
