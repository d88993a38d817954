// The crystal, the feedback endpoint and the isochronous data paths.
#include "KoralinBus.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numeric>
#include <set>

namespace usbsim::test {
namespace {

using namespace koralin;

// The crystal and its dithering, on an ideal feedback endpoint (no settling,
// no noise).
TEST(KoralinFeedback, TracksPlus100PpmAt48kAndAveragesToTheCrystalExactly) {
    VirtualKoralin dev;
    dev.SetFeedbackBehaviour({FeedbackBehaviour::Start::Crystal, 0.0, 0});
    dev.SetDriftPpm(100);
    ASSERT_TRUE(StartStreaming(dev, 48000));
    EXPECT_DOUBLE_EQ(dev.CrystalRate(), 48004.8);
    Host host(dev, 48000);
    host.Run(80000);
    ASSERT_EQ(host.feedback.size(), 10000u);

    const double exact = 48004.8 / 8000.0 * 65536.0;  // 393255.3216 in 16.16
    for (uint32_t v : host.feedback) {
        ASSERT_TRUE(v == 393255 || v == 393256) << v;
    }
    EXPECT_EQ(host.feedback.front(), 393255u);  // nearest to the rate
    const double sum = std::accumulate(host.feedback.begin(), host.feedback.end(), 0.0);
    // Dithered: the running sum never strays a whole LSB from the exact rate.
    EXPECT_NEAR(sum, exact * static_cast<double>(host.feedback.size()), 1.0);
    EXPECT_NEAR(sum / static_cast<double>(host.feedback.size()) * 8000.0 / 65536.0, 48004.8, 1e-6);

    // A drift change mid-stream shows in the next value.
    dev.SetDriftPpm(-50);
    host.feedback.clear();
    host.Run(800);
    const double expected = 48000 * (1 - 50e-6) / 8000.0 * 65536.0;  // 393196.34
    for (uint32_t v : host.feedback) {
        EXPECT_NEAR(v, expected, 1.0);
    }
}

TEST(KoralinFeedback, NominalCrystalReportsWholeSamples) {
    VirtualKoralin dev;
    dev.SetFeedbackBehaviour({FeedbackBehaviour::Start::Crystal, 0.0, 0});
    ASSERT_TRUE(StartStreaming(dev, 96000));
    Host host(dev, 96000);
    host.Run(800);
    ASSERT_EQ(host.feedback.size(), 100u);
    for (uint32_t v : host.feedback) {
        EXPECT_EQ(v, 0x000C0000u) << "12 samples per microframe";
    }
    // Without the OUT interface streaming there is no feedback endpoint.
    ASSERT_EQ(dev.SetInterface(kPlaybackInterface, 0), PacketResult::Ok);
    uint8_t fb[4];
    size_t length = 99;
    EXPECT_EQ(dev.IsoIn(kEndpointFeedback, 900, fb, length), PacketResult::Error);
    EXPECT_EQ(length, 0u);
}

// As a real device: feedback starts at 0 (or at the nominal rate) and settles
// on the crystal with noise; the noise is taken back by the next value, so the
// values add up to what the crystal consumed. After a rate change it starts
// again once the clock has locked.
TEST(KoralinFeedback, ValuesStartSomewhereSettleAndJitterAroundTheCrystal) {
    constexpr uint32_t kJitter = 3;
    // Settled after 40 ms (twenty time constants): each value is the crystal's
    // give or take the noise and the dithering, and any run of them adds up
    // to the crystal's within the same.
    auto expectSettled = [](const std::vector<uint32_t>& values, size_t from, double crystal) {
        std::set<uint32_t> distinct;
        double sum = 0;
        for (size_t i = from; i < values.size(); ++i) {
            ASSERT_NEAR(values[i], crystal, kJitter + 1.0) << i;
            distinct.insert(values[i]);
            sum += values[i];
        }
        EXPECT_GE(distinct.size(), 5u) << "noisy";
        EXPECT_NEAR(sum, crystal * static_cast<double>(values.size() - from), kJitter + 1.0) << "yet exact in sum";
    };
    for (auto start : {FeedbackBehaviour::Start::Zero, FeedbackBehaviour::Start::Nominal}) {
        VirtualKoralin dev;
        dev.SetFeedbackBehaviour({start, 2.0, kJitter});
        dev.SetDriftPpm(500);
        ASSERT_TRUE(StartStreaming(dev, 48000));
        Host host(dev, 48000);
        host.Run(8 * 2000);
        ASSERT_EQ(host.feedback.size(), 2000u);
        const double crystal = dev.CrystalRate() / 8000.0 * 65536.0;
        const double from = start == FeedbackBehaviour::Start::Zero ? 0.0 : 6.0 * 65536.0;
        EXPECT_NEAR(host.feedback[0], from, kJitter);
        // A time constant in, about two thirds of the way.
        EXPECT_NEAR(host.feedback[2] - from, (crystal - from) * (1 - std::exp(-1.0)), kJitter + 1.0);
        expectSettled(host.feedback, 40, crystal);

        // 96 kHz: 5 ms to lock (40 values), during which feedback stays where it starts.
        ASSERT_TRUE(SetRate(dev, 96000));
        host.feedback.clear();
        host.Plan().SetRate(96000);
        host.Run(8 * 200);
        const double from96 = start == FeedbackBehaviour::Start::Zero ? 0.0 : 12.0 * 65536.0;
        for (size_t i = 0; i < 5; ++i) EXPECT_NEAR(host.feedback[i], from96, kJitter) << i;
        expectSettled(host.feedback, 5 + 40, dev.CrystalRate() / 8000.0 * 65536.0);
    }
}

// A new rate takes the clock's lock time: until then what the host sends is
// dropped, nothing plays and the inputs are silent; a lock time of 0 is the
// ideal device.
TEST(KoralinClock, UntilANewRateHasLockedNothingIsPlayedOrRecorded) {
    for (double lockMs : {5.0, 20.0, 0.0}) {
        VirtualKoralin dev;
        dev.SetClockLockTime(lockMs);
        dev.SetTone(0, 1000.0, -6.0);
        ASSERT_TRUE(StartStreaming(dev, 96000));
        Host host(dev, 96000);
        host.outSample = [](unsigned, uint64_t) { return 0x1000; };
        const auto lockMicroframes = static_cast<uint64_t>(lockMs * 8);
        host.Run(lockMicroframes);
        EXPECT_FALSE(lockMs > 0 && dev.ClockValid()) << lockMs;
        auto s = dev.Stats();
        EXPECT_EQ(s.framesUnlocked, 12 * lockMicroframes) << lockMs;
        EXPECT_EQ(s.framesReceived, 0u) << lockMs;
        EXPECT_EQ(s.framesPlayed, 0u) << lockMs;
        for (int32_t v : host.inSamples) ASSERT_EQ(v, 0) << lockMs;

        host.inSamples.clear();
        host.Run(80);
        EXPECT_TRUE(dev.ClockValid()) << lockMs;
        s = dev.Stats();
        EXPECT_EQ(s.framesUnlocked, 12 * lockMicroframes) << lockMs;
        EXPECT_EQ(s.framesReceived, 12u * 80) << lockMs;
        EXPECT_GT(s.framesPlayed, 0u) << lockMs;
        EXPECT_NE(*std::max_element(host.inSamples.begin(), host.inSamples.end()), 0) << lockMs;
    }
}

// 44.1 kHz: the crystal carries exactly 441000 frames in 80000 microframes,
// and the device consumes exactly what the driver's plan sends, with the FIFO
// never running dry or over.
TEST(KoralinStreaming, FortyFourOneCarriesExactly441000FramesIn80000Microframes) {
    VirtualKoralin dev;
    ASSERT_TRUE(StartStreaming(dev, 44100));
    Host host(dev, 44100);
    // As a driver does: it streams once the new rate has locked.
    host.sendOut = host.readIn = false;
    while (!dev.ClockValid()) host.Run(1);
    host.sendOut = host.readIn = true;
    const uint64_t producedBefore = dev.Stats().framesProduced;
    host.Run(80000);
    auto s = dev.Stats();
    EXPECT_EQ(s.framesProduced - producedBefore, 441000u);
    EXPECT_EQ(s.framesSent, 441000u);
    EXPECT_EQ(host.inSamples.size(), 441000u * 4);
    for (size_t n : host.inPacketFrames) {
        ASSERT_TRUE(n == 5 || n == 6) << n;
    }
    // The plan's accumulator tests before it adds, so its first extra frame
    // comes one packet late: the first 80000 packets carry 440999 frames,
    // every later 80000 carry 441000.
    EXPECT_EQ(host.framesSent, 440999u);
    host.Run(80000);
    EXPECT_EQ(host.framesSent, 440999u + 441000u);
    s = dev.Stats();
    EXPECT_EQ(s.framesProduced - producedBefore, 882000u);
    EXPECT_EQ(s.framesReceived, host.framesSent);
    EXPECT_EQ(s.underruns, 0u);
    EXPECT_EQ(s.overflows, 0u);
    EXPECT_TRUE(s.playing);
    EXPECT_EQ(s.framesPlayed + s.fifoFrames, s.framesReceived);
    // The FIFO sits at its start threshold (45 frames = 1 ms) give or take a packet.
    EXPECT_LE(s.fifoFrames, 45u + 6u);
}

struct RateCase {
    uint32_t rate;
    uint32_t smallPacket;
};

TEST(KoralinStreaming, EveryRateProducesItsFramesPerSecondInWholeFramePackets) {
    for (const RateCase c : {RateCase{44100, 5}, {48000, 6}, {88200, 11}, {96000, 12}, {176400, 22}, {192000, 24}}) {
        SCOPED_TRACE(c.rate);
        VirtualKoralin dev;
        ASSERT_TRUE(StartStreaming(dev, c.rate));
        Host host(dev, c.rate);
        host.Run(8000);
        const auto s = dev.Stats();
        EXPECT_EQ(s.framesProduced, c.rate);
        EXPECT_EQ(s.framesSent, c.rate);
        EXPECT_EQ(s.underruns + s.overflows, 0u);
        const bool whole = c.rate % 8000 == 0;
        for (size_t n : host.inPacketFrames) {
            ASSERT_TRUE(n == c.smallPacket || (!whole && n == c.smallPacket + 1)) << n;
        }
    }
}

// A host that ignores the feedback runs the FIFO dry (fast crystal) or over
// (slow crystal); one that paces by the feedback values does neither.
TEST(KoralinStreaming, PacingByFeedbackKeepsTheFifoBalancedUnderDrift) {
    for (const double ppm : {1000.0, -1000.0}) {
        SCOPED_TRACE(ppm);
        {
            VirtualKoralin dev;
            dev.SetDriftPpm(ppm);
            ASSERT_TRUE(StartStreaming(dev, 48000));
            Host host(dev, 48000);
            host.Run(80000);
            const auto s = dev.Stats();
            EXPECT_GT(ppm > 0 ? s.underruns : s.overflows, 0u);
        }
        VirtualKoralin dev;
        dev.SetDriftPpm(ppm);
        ASSERT_TRUE(StartStreaming(dev, 48000));
        // One microframe at a time: frames = integer part of a 16.16 accumulator
        // fed with the latest feedback value.
        uint32_t value = 6 << 16;
        uint64_t acc = 0;
        std::vector<uint8_t> out;
        for (uint64_t mf = 0; mf < 80000; ++mf) {
            dev.Tick(mf);
            acc += value;
            const size_t frames = acc >> 16;
            acc &= 0xFFFF;
            out.assign(frames * kBytesPerFrame24, 0);
            ASSERT_EQ(dev.IsoOut(kEndpointOut, mf, out), PacketResult::Ok);
            if (mf % 8 == 0) {
                uint8_t fb[4];
                size_t length = 0;
                ASSERT_EQ(dev.IsoIn(kEndpointFeedback, mf, fb, length), PacketResult::Ok);
                value = fb[0] | fb[1] << 8 | fb[2] << 16 | uint32_t{fb[3]} << 24;
            }
        }
        const auto s = dev.Stats();
        EXPECT_EQ(s.underruns, 0u);
        EXPECT_EQ(s.overflows, 0u);
        EXPECT_LE(s.fifoFrames, 48u + 8u * 7u);
    }
}

TEST(KoralinStreaming, InputsCarryTheTestPatternBitExactThroughTheInputUnit) {
    VirtualKoralin dev;
    for (unsigned c = 0; c < 4; ++c) {
        dev.SetTestPattern(c);
    }
    ASSERT_TRUE(StartStreaming(dev, 96000));
    ASSERT_EQ(ClassSet(dev, kInputFeatureUnit, kMuteControl, 2, {1}).result, PacketResult::Ok);
    ASSERT_EQ(ClassSet(dev, kInputFeatureUnit, kVolumeControl, 4, Le16(-1536)).result, PacketResult::Ok);
    Host host(dev, 96000);
    host.Run(1000);
    ASSERT_EQ(host.inSamples.size(), 12000u * 4);
    // Silence until the new rate has locked (5 ms), then the pattern from
    // where the sources have got to.
    constexpr size_t kLockFrames = 480;
    for (size_t i = 0; i < kLockFrames * 4; ++i) ASSERT_EQ(host.inSamples[i], 0) << i;
    const double gain = std::pow(10.0, -6.0 / 20.0);
    for (size_t f = kLockFrames; f < 12000; ++f) {
        ASSERT_EQ(host.inSamples[f * 4 + 0], TestPatternSource::Value(0, f)) << f;
        ASSERT_EQ(host.inSamples[f * 4 + 1], 0) << f;
        ASSERT_EQ(host.inSamples[f * 4 + 2], TestPatternSource::Value(2, f)) << f;
        ASSERT_EQ(host.inSamples[f * 4 + 3], std::llround(TestPatternSource::Value(3, f) * gain)) << f;
    }
}

TEST(KoralinStreaming, OutputsPlayWhatArrivesAfterMuteAndVolume) {
    VirtualKoralin dev;
    auto capture = std::make_shared<CaptureSink>(20000);
    dev.AddSink(capture);
    ASSERT_TRUE(StartStreaming(dev, 48000));
    ASSERT_EQ(ClassSet(dev, kOutputFeatureUnit, kVolumeControl, 1, Le16(-1536)).result, PacketResult::Ok);
    ASSERT_EQ(ClassSet(dev, kOutputFeatureUnit, kMuteControl, 2, {1}).result, PacketResult::Ok);
    Host host(dev, 48000);
    host.outSample = [](unsigned c, uint64_t f) { return TestPatternSource::Value(c, f); };
    host.Run(2000);  // 12000 frames
    const auto samples = capture->Samples();
    const size_t frames = capture->Frames();
    EXPECT_EQ(frames, dev.Stats().framesPlayed);
    ASSERT_GE(frames, 11900u);
    const double gain = std::pow(10.0, -6.0 / 20.0);
    for (size_t f = 0; f < frames; ++f) {
        ASSERT_EQ(samples[f * 4 + 0], std::llround(TestPatternSource::Value(0, f) * gain)) << f;
        ASSERT_EQ(samples[f * 4 + 1], 0) << f;
        ASSERT_EQ(samples[f * 4 + 2], TestPatternSource::Value(2, f)) << f;
        ASSERT_EQ(samples[f * 4 + 3], TestPatternSource::Value(3, f)) << f;
    }
}

TEST(KoralinStreaming, LoopbackReturnsTheProcessedOutputsAfterTheFifoLatency) {
    VirtualKoralin dev;
    dev.SetTone(0, 1000, -3);  // must not show while loopback is on
    ASSERT_TRUE(StartStreaming(dev, 48000));
    ASSERT_TRUE(SendMode(dev, kModeLoopbackOn));
    ASSERT_EQ(ClassSet(dev, kOutputFeatureUnit, kMuteControl, 4, {1}).result, PacketResult::Ok);
    Host host(dev, 48000);
    // Offset by one so the very first frame is already non-zero.
    host.outSample = [](unsigned c, uint64_t f) { return TestPatternSource::Value(c, f + 1); };
    host.Run(1000);
    const auto& in = host.inSamples;
    size_t latency = 0;
    while (latency * 4 < in.size() && in[latency * 4] == 0) {
        ++latency;
    }
    // Silence until the device starts playing at its 1 ms threshold.
    EXPECT_GE(latency, 42u);
    EXPECT_LE(latency, 60u);
    for (size_t f = 0; f + latency < in.size() / 4; ++f) {
        for (unsigned c = 0; c < 3; ++c) {
            ASSERT_EQ(in[(f + latency) * 4 + c], TestPatternSource::Value(c, f + 1)) << f;
        }
        ASSERT_EQ(in[(f + latency) * 4 + 3], 0) << "muted output loops back muted";
    }

    // Loopback off: the sources are back.
    ASSERT_TRUE(SendMode(dev, kModeLoopbackOff));
    host.inSamples.clear();
    host.Run(800);
    int32_t peak = 0;
    for (size_t f = 0; f < host.inSamples.size() / 4; ++f) {
        peak = std::max(peak, std::abs(host.inSamples[f * 4]));
        ASSERT_EQ(host.inSamples[f * 4 + 1], 0);
    }
    EXPECT_NEAR(peak, kSampleMax24 * std::pow(10.0, -3.0 / 20.0), 2.0);
}

// The device sends what it sampled in the microframe: a host buffer too small
// for it is babbled past, and the packet's frames are lost; so are frames no
// IN packet came for.
TEST(KoralinStreaming, InPacketsLargerThanTheHostsBufferBabbleAndUncollectedFramesAreCounted) {
    VirtualKoralin dev;
    ASSERT_TRUE(StartStreaming(dev, 48000));
    Host host(dev, 48000);
    host.sendOut = false;
    host.inBufferBytes = 60;  // five frames, of six sampled
    host.Run(100);
    auto s = dev.Stats();
    EXPECT_EQ(s.framesProduced, 600u);
    EXPECT_EQ(s.framesSent, 0u);
    EXPECT_EQ(s.babbles, 100u);
    EXPECT_EQ(host.lastIn, PacketResult::Babble);

    host.inBufferBytes = 72;
    host.readIn = false;
    host.Run(10);
    host.readIn = true;
    host.Run(1);
    s = dev.Stats();
    EXPECT_EQ(s.framesLost, 600u + 60u);  // the babbled ones, and ten microframes nobody asked for
    EXPECT_EQ(s.framesSent, 6u);
    EXPECT_EQ(s.framesProduced, s.framesSent + s.framesLost);
}

// What the device sees when its host falls behind: playback data missing
// when it must play (an underrun), captured frames nobody takes (an
// overrun). Each counts once per run, however long the run.
TEST(KoralinStreaming, StarvedPlaybackAndUncollectedCaptureCountOncePerRun) {
    VirtualKoralin dev;
    ASSERT_TRUE(StartStreaming(dev, 48000));
    Host host(dev, 48000);
    host.readIn = false;
    host.Run(100);  // the host has not started capturing: nothing is an overrun yet
    EXPECT_EQ(dev.Stats().captureOverruns, 0u);
    host.readIn = true;
    host.Run(100);
    auto s = dev.Stats();
    EXPECT_EQ(s.underruns, 0u);
    EXPECT_EQ(s.captureOverruns, 0u);

    struct Step {
        bool sendOut, readIn;
        uint64_t microframes, underruns, overruns;  // counts after the step
    };
    const Step steps[] = {
        {false, true, 40, 1, 0},   // OUT stops: the FIFO runs dry once
        {false, true, 200, 1, 0},  // still starved, no longer playing: no more
        {true, true, 100, 1, 0},   // back: plays again after its start threshold
        {false, false, 3, 1, 1},   // a short gap in both: OUT has its millisecond buffered
        {true, true, 100, 1, 1},
        {false, false, 40, 2, 2},
        {true, true, 100, 2, 2},
    };
    for (const Step& step : steps) {
        host.sendOut = step.sendOut;
        host.readIn = step.readIn;
        host.Run(step.microframes);
        s = dev.Stats();
        EXPECT_EQ(s.underruns, step.underruns) << "at microframe " << host.Microframe();
        EXPECT_EQ(s.captureOverruns, step.overruns) << "at microframe " << host.Microframe();
    }

    // IN packets too small for a microframe's frames: one overrun for the run.
    host.inBufferBytes = 60;  // five frames of six
    host.Run(50);
    host.inBufferBytes = 1024;
    host.Run(50);
    EXPECT_EQ(dev.Stats().captureOverruns, 3u);
}

TEST(KoralinStreaming, SixteenBitAlternateCarriesTheUpperBits) {
    VirtualKoralin dev;
    auto capture = std::make_shared<CaptureSink>(100);
    dev.AddSink(capture);
    dev.SetSource(0, std::make_shared<TestPatternSource>(1));
    ASSERT_EQ(dev.SetConfiguration(1), PacketResult::Ok);
    ASSERT_EQ(dev.SetInterface(kPlaybackInterface, kAlternate16Bit), PacketResult::Ok);
    ASSERT_EQ(dev.SetInterface(kCaptureInterface, kAlternate16Bit), PacketResult::Ok);
    std::vector<uint8_t> out;
    for (int f = 0; f < 6; ++f) {
        for (int16_t v : {int16_t(0x1234), int16_t(-2), int16_t(0), int16_t(0x7FFF)}) {
            out.push_back(static_cast<uint8_t>(v));
            out.push_back(static_cast<uint8_t>(static_cast<uint16_t>(v) >> 8));
        }
    }
    std::vector<uint8_t> in(1024);
    size_t length = 0;
    for (uint64_t mf = 0; mf < 20; ++mf) {
        dev.Tick(mf);
        ASSERT_EQ(dev.IsoOut(kEndpointOut, mf, out), PacketResult::Ok);
        ASSERT_EQ(dev.IsoIn(kEndpointIn, mf, in, length), PacketResult::Ok);
        ASSERT_EQ(length, 6u * kBytesPerFrame16);
    }
    // 24-bit words of pattern channel 1 start at 0x400000: upper 16 bits 0x4000 + n/256.
    EXPECT_EQ(in[0], 0x00);
    EXPECT_EQ(in[1], 0x40);
    const auto s = capture->Samples();
    ASSERT_GE(s.size(), 4u);
    EXPECT_EQ(s[0], 0x1234 << 8);
    EXPECT_EQ(s[1], -2 * 256);
    EXPECT_EQ(s[3], 0x7FFF << 8);
}

TEST(KoralinStreaming, OversizedOrMisdirectedPacketsAreRejected) {
    VirtualKoralin dev;
    std::vector<uint8_t> big(kDataMaxPacket24 + kBytesPerFrame24);
    std::vector<uint8_t> in(1024);
    size_t length = 0;
    dev.Tick(0);
    // Not configured yet: no endpoint answers.
    EXPECT_EQ(dev.IsoOut(kEndpointOut, 0, big), PacketResult::Error);
    EXPECT_EQ(dev.IsoIn(kEndpointIn, 0, in, length), PacketResult::Error);
    ASSERT_TRUE(StartStreaming(dev, 48000));
    EXPECT_EQ(dev.IsoOut(kEndpointOut, 1, big), PacketResult::Error);
    EXPECT_EQ(dev.IsoOut(kEndpointIn, 1, big), PacketResult::Error);
    EXPECT_EQ(dev.IsoIn(0x83, 1, in, length), PacketResult::Error);
    const std::vector<uint8_t> ragged(2 * kBytesPerFrame24 + 5);
    EXPECT_EQ(dev.IsoOut(kEndpointOut, 1, ragged), PacketResult::Ok);
    const auto s = dev.Stats();
    EXPECT_EQ(s.oversizePackets, 1u);
    EXPECT_EQ(s.framesReceived, 2u);
    EXPECT_EQ(s.partialFrameBytes, 5u);
}

TEST(KoralinStreaming, RateChangeFlushesTheFifoAndRepacesTheCrystal) {
    VirtualKoralin dev;
    ASSERT_TRUE(StartStreaming(dev, 48000));
    Host host(dev, 48000);
    host.Run(100);
    ASSERT_GT(dev.Stats().fifoFrames, 0u);
    ASSERT_TRUE(SetRate(dev, 192000));
    EXPECT_EQ(dev.Stats().fifoFrames, 0u);
    EXPECT_FALSE(dev.Stats().playing);
    const uint64_t before = dev.Stats().framesProduced;
    host.Plan().SetRate(192000);
    host.Run(8000);
    EXPECT_EQ(dev.Stats().framesProduced - before, 192000u);
    EXPECT_EQ(dev.Stats().underruns, 0u);
}

}  // namespace
}  // namespace usbsim::test
