// Fault injection: bad descriptors, stalls, failing packets, a device that
// leaves the bus; and configuration from another thread while streaming.
#include "KoralinBus.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace usbsim::test {
namespace {

using namespace koralin;

TEST(KoralinFaults, ShortDeviceDescriptorForThreeRequestsThenWhole) {
    VirtualKoralin dev;
    dev.InjectDescriptorFault(1, DescriptorFaultKind::Short, 3);
    std::vector<uint8_t> d;
    // A configuration request in between is not affected and does not count.
    ASSERT_EQ(GetDescriptor(dev, 2, 0, 9, d).result, PacketResult::Ok);
    EXPECT_EQ(d.size(), 9u);
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(GetDescriptor(dev, 1, 0, 18, d).result, PacketResult::Ok);
        EXPECT_EQ(d.size(), 17u) << i;
    }
    ASSERT_EQ(GetDescriptor(dev, 1, 0, 18, d).result, PacketResult::Ok);
    EXPECT_EQ(d.size(), 18u);
}

TEST(KoralinFaults, WrongTypeAndLongAnswers) {
    VirtualKoralin dev;
    std::vector<uint8_t> d;
    dev.InjectDescriptorFault(0, DescriptorFaultKind::WrongType, 1);
    ASSERT_EQ(GetDescriptor(dev, 2, 0, 9, d).result, PacketResult::Ok);
    ASSERT_EQ(d.size(), 9u);
    EXPECT_NE(d[1], 2);
    ASSERT_EQ(GetDescriptor(dev, 2, 0, 9, d).result, PacketResult::Ok);
    EXPECT_EQ(d[1], 2);

    // The device talks past wLength: the host gets its buffer full and an error.
    dev.InjectDescriptorFault(3, DescriptorFaultKind::Long, 1);
    const auto r = GetDescriptor(dev, 3, 1, 4, d);
    EXPECT_EQ(r.result, PacketResult::Error);
    EXPECT_EQ(r.length, 4u);
    EXPECT_EQ(GetDescriptor(dev, 3, 1, 4, d).result, PacketResult::Ok);
}

TEST(KoralinFaults, FailingClassRequestsStallAsConfigured) {
    VirtualKoralin dev;
    ASSERT_EQ(dev.SetConfiguration(1), PacketResult::Ok);
    // The first guard of the next mode sequence fails; nothing switches.
    dev.FailClassRequest(kOutputFeatureUnit, kModeControl, 1);
    EXPECT_FALSE(SendMode(dev, kModeLoopbackOn));
    EXPECT_FALSE(dev.Loopback());
    const auto log = dev.ControlLog();
    ASSERT_EQ(log.size(), 2u);  // set-configuration and the refused guard
    EXPECT_EQ(log.back().result, PacketResult::Stall);
    EXPECT_EQ(log.back().data[0], kModeGuard1);
    // Other controls of the same unit are unaffected; the fault was one-shot.
    EXPECT_EQ(ClassSet(dev, kOutputFeatureUnit, kVolumeControl, 1, Le16(-256)).result, PacketResult::Ok);
    EXPECT_TRUE(SendMode(dev, kModeLoopbackOn));

    // Every control of the clock, until cleared.
    dev.FailClassRequest(kClockSource, 0);
    for (int i = 0; i < 3; ++i) {
        EXPECT_FALSE(SetRate(dev, 96000));
    }
    EXPECT_EQ(dev.SampleRate(), 48000u);
    dev.ClearFaults();
    EXPECT_TRUE(SetRate(dev, 96000));
    EXPECT_EQ(dev.Stats().stalls, 4u);
}

TEST(KoralinFaults, SetInterfaceFailureLeavesTheAlternateAlone) {
    VirtualKoralin dev;
    ASSERT_EQ(dev.SetConfiguration(1), PacketResult::Ok);
    dev.FailSetInterface(kCaptureInterface, 1);
    EXPECT_EQ(dev.SetInterface(kCaptureInterface, kAlternate24Bit), PacketResult::Stall);
    EXPECT_EQ(dev.Alternate(kCaptureInterface), 0);
    EXPECT_EQ(dev.SetInterface(kPlaybackInterface, kAlternate24Bit), PacketResult::Ok);
    EXPECT_EQ(dev.SetInterface(kCaptureInterface, kAlternate24Bit), PacketResult::Ok);
    EXPECT_EQ(dev.Alternate(kCaptureInterface), kAlternate24Bit);
}

TEST(KoralinFaults, StallEverythingStallsEveryControlTransfer) {
    VirtualKoralin dev;
    dev.StallEverything(true);
    std::vector<uint8_t> d;
    EXPECT_EQ(GetDescriptor(dev, 1, 0, 18, d).result, PacketResult::Stall);
    EXPECT_EQ(dev.SetConfiguration(1), PacketResult::Stall);
    EXPECT_EQ(dev.SetInterface(kPlaybackInterface, 0), PacketResult::Stall);
    EXPECT_EQ(dev.Stats().stalls, 3u);
    dev.StallEverything(false);
    EXPECT_EQ(GetDescriptor(dev, 1, 0, 18, d).result, PacketResult::Ok);
}

TEST(KoralinFaults, FailingPacketsByPeriodAndByRange) {
    VirtualKoralin dev;
    ASSERT_TRUE(StartStreaming(dev, 48000));
    dev.AddIsoFault({kEndpointOut, 4, 0, UINT64_MAX, PacketResult::Error});  // every 4th OUT packet
    dev.AddIsoFault({kEndpointIn, 0, 100, 199, PacketResult::Error});        // IN in microframes 100-199
    Host host(dev, 48000);
    uint64_t outFailures = 0;
    uint64_t inFailures = 0;
    for (int i = 0; i < 400; ++i) {
        host.Run(1);
        outFailures += host.lastOut == PacketResult::Error;
        inFailures += host.lastIn == PacketResult::Error;
    }
    EXPECT_EQ(outFailures, 100u);
    EXPECT_EQ(inFailures, 100u);
    const auto s = dev.Stats();
    EXPECT_EQ(s.injectedPacketFaults, 200u);
    EXPECT_EQ(s.framesReceived, host.framesSent);  // failed packets deliver nothing
    EXPECT_EQ(s.framesLost, 600u);
    EXPECT_EQ(host.inPacketFrames.size(), 300u);
    // The feedback endpoint was not named, so it kept answering.
    EXPECT_EQ(host.feedback.size(), 50u);
}

TEST(KoralinFaults, DeviceGoneAfterNMicroframesAnswersNoDeviceEverywhere) {
    VirtualKoralin dev;
    dev.SetTone(0, 1000, -6);
    ASSERT_TRUE(StartStreaming(dev, 96000));
    ASSERT_TRUE(SendMode(dev, kModeLoopbackOn));
    dev.UnplugAfter(100);
    Host host(dev, 96000);
    host.Run(100);
    EXPECT_TRUE(dev.Attached());
    EXPECT_EQ(host.lastIn, PacketResult::Ok);
    host.Run(1);
    EXPECT_FALSE(dev.Attached());
    EXPECT_EQ(host.lastOut, PacketResult::NoDevice);
    EXPECT_EQ(host.lastIn, PacketResult::NoDevice);
    std::vector<uint8_t> d(18);
    uint8_t fb[4];
    size_t length = 7;
    EXPECT_EQ(dev.Control({0x80, 0x06, 0x0100, 0, 18}, d).result, PacketResult::NoDevice);
    EXPECT_EQ(dev.SetConfiguration(1), PacketResult::NoDevice);
    EXPECT_EQ(dev.SetInterface(kCaptureInterface, 0), PacketResult::NoDevice);
    EXPECT_EQ(dev.IsoIn(kEndpointFeedback, 200, fb, length), PacketResult::NoDevice);
    EXPECT_EQ(length, 0u);
    EXPECT_EQ(dev.Stats().microframes, 100u);

    // Plugged back in, it is a fresh device; its sources stay connected.
    dev.Plug();
    EXPECT_TRUE(dev.Attached());
    EXPECT_EQ(dev.Configuration(), 0);
    EXPECT_EQ(dev.SampleRate(), kDefaultSampleRate);
    EXPECT_FALSE(dev.Loopback());
    ASSERT_TRUE(StartStreaming(dev, 48000));
    Host again(dev, 48000);
    again.Run(100);
    EXPECT_EQ(again.inSamples.size(), 600u * 4);
    int32_t peak = 0;
    for (size_t f = 0; f < 600; ++f) {
        peak = std::max(peak, std::abs(again.inSamples[f * 4]));
    }
    EXPECT_GT(peak, kSampleMax24 / 3);
}

TEST(KoralinFaults, UnplugNowStopsTheClock) {
    VirtualKoralin dev;
    ASSERT_TRUE(StartStreaming(dev, 48000));
    dev.Unplug();
    EXPECT_FALSE(dev.Attached());
    dev.Tick(0);
    EXPECT_EQ(dev.Stats().microframes, 0u);
}

// The host-controller thread streams while a test thread reconfigures the
// device; the books must balance and nothing may tear (run under sanitizers).
TEST(KoralinThreads, ConfigurationWhileStreaming) {
    VirtualKoralin dev;
    ASSERT_TRUE(StartStreaming(dev, 48000));
    auto analyser = std::make_shared<SignalAnalyser>();
    std::atomic<bool> done{false};
    std::thread configurer([&] {
        int i = 0;
        while (!done.load()) {
            dev.SetDriftPpm((i % 7) * 100.0 - 300.0);
            dev.SetTone(static_cast<unsigned>(i % 4), 200.0 + i % 1000, -12);
            if (i % 2) {
                dev.AddSink(analyser);
            } else {
                dev.RemoveSink(analyser);
            }
            (void)dev.Stats();
            (void)analyser->Report(0);
            ++i;
        }
    });
    Host host(dev, 48000);
    host.Run(40000);
    done = true;
    configurer.join();
    const auto s = dev.Stats();
    EXPECT_EQ(s.microframes, 40000u);
    EXPECT_EQ(s.framesSent + s.framesLost, s.framesProduced);
    EXPECT_EQ(s.framesSent * 4, host.inSamples.size());
    EXPECT_EQ(s.framesReceived, host.framesSent);
}

// Rare wire errors at a settable rate, on every isochronous path, from a
// seeded generator: the same run gives the same errors.
TEST(KoralinFaults, TransactionErrorsHappenAtTheirRate) {
    auto run = [](uint64_t seed) {
        VirtualKoralin dev;
        dev.SetTransactionErrorRate(0.01, seed);
        EXPECT_TRUE(StartStreaming(dev, 48000));
        Host host(dev, 48000);
        uint64_t outErrors = 0, inErrors = 0;
        for (int i = 0; i < 20000; ++i) {
            host.Run(1);
            outErrors += host.lastOut == PacketResult::Error;
            inErrors += host.lastIn == PacketResult::Error;
        }
        EXPECT_GT(outErrors, 0u);
        EXPECT_GT(inErrors, 0u);
        return dev.Stats().transactionErrors;
    };
    const uint64_t errors = run(5);
    EXPECT_NEAR(static_cast<double>(errors), 0.01 * (20000 * 2 + 2500), 120.0);
    EXPECT_EQ(run(5), errors) << "reproducible";
}

}  // namespace
}  // namespace usbsim::test
