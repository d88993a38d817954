// Standard and class requests: what the device takes, what it stalls, and the
// bytes it records.
#include "KoralinBus.h"

#include <gtest/gtest.h>

namespace usbsim::test {
namespace {

using namespace koralin;

class KoralinControl : public testing::Test {
protected:
    // Class requests stall on an unconfigured device (see ClassRequestsStallUntilConfigured), so
    // every fixture test starts from configuration 1. A failed ASSERT_EQ in SetUp stops the test
    // before its body runs.
    void SetUp() override { ASSERT_EQ(dev.SetConfiguration(1), PacketResult::Ok); }
    // gtest builds a new fixture for each test, so each test gets a fresh device and no state
    // carries over between tests.
    VirtualKoralin dev;
};

// One row of the SET CUR table below. ClassSet puts entity in the high byte of wIndex, selector in
// the high byte of wValue and channel in its low byte, and sends payload.size() as wLength. The
// field what labels a failing row.
struct RequestCase {
    const char* what;
    uint8_t entity;
    uint8_t selector;
    uint8_t channel;
    std::vector<uint8_t> payload;
    PacketResult expected;
};

// The rows run in order against one device, so accepted requests add up. The last accepted rate is
// 192000, output channel 1 is muted, and input channel 2 has volume -256. The checks after the
// loop depend on that order and on stalled or failed requests leaving the state alone.
TEST_F(KoralinControl, SetCurRequestsAreTakenOrStalled) {
    const std::vector<RequestCase> cases = {
        {"rate 44100", kClockSource, kClockFrequencyControl, 0, Le32(44100), PacketResult::Ok},
        {"rate 192000", kClockSource, kClockFrequencyControl, 0, Le32(192000), PacketResult::Ok},
        {"rate 44000 is not offered", kClockSource, kClockFrequencyControl, 0, Le32(44000), PacketResult::Stall},
        {"rate 0", kClockSource, kClockFrequencyControl, 0, Le32(0), PacketResult::Stall},
        {"rate in 3 bytes", kClockSource, kClockFrequencyControl, 0, {0x80, 0xBB, 0x00}, PacketResult::Stall},
        {"rate on channel 1", kClockSource, kClockFrequencyControl, 1, Le32(48000), PacketResult::Stall},
        {"clock validity is read-only", kClockSource, kClockValidControl, 0, {1}, PacketResult::Stall},
        {"mute output ch 1", kOutputFeatureUnit, kMuteControl, 1, {1}, PacketResult::Ok},
        {"mute input ch 4", kInputFeatureUnit, kMuteControl, 4, {0}, PacketResult::Ok},
        {"mute master channel", kOutputFeatureUnit, kMuteControl, 0, {1}, PacketResult::Stall},
        {"mute channel 5", kOutputFeatureUnit, kMuteControl, 5, {1}, PacketResult::Stall},
        {"mute value 2", kOutputFeatureUnit, kMuteControl, 1, {2}, PacketResult::Stall},
        {"mute in 2 bytes", kOutputFeatureUnit, kMuteControl, 1, {1, 0}, PacketResult::Stall},
        {"volume input ch 2", kInputFeatureUnit, kVolumeControl, 2, Le16(-256), PacketResult::Ok},
        {"volume in 1 byte", kOutputFeatureUnit, kVolumeControl, 1, {0}, PacketResult::Stall},
        {"unknown control", kOutputFeatureUnit, 0x07, 1, {0}, PacketResult::Stall},
        {"unknown entity 9", 9, kMuteControl, 1, {1}, PacketResult::Stall},
        {"terminal 4 has no controls", kLineOutTerminal, kMuteControl, 1, {1}, PacketResult::Stall},
        {"mode control on the input unit", kInputFeatureUnit, kModeControl, 0, {kModeGuard1}, PacketResult::Stall},
    };
    for (const auto& c : cases) {
        // Because wLength is taken from the payload size, the rows with 1-, 2- and 3-byte payloads
        // test the device's own length checks, not the helper.
        EXPECT_EQ(ClassSet(dev, c.entity, c.selector, c.channel, c.payload).result, c.expected) << c.what;
    }
    // A host that announces more payload than it hands over gets a bus error.
    std::vector<uint8_t> two{0x44, 0xAC};
    // wLength announces 4 bytes but only two are handed over. Both wValue and wIndex carry 1 in
    // their high bytes, which is where ClassSet puts the selector and the entity.
    EXPECT_EQ(dev.Control({0x21, kRequestCur, 0x0100, 0x0100, 4}, two).result, PacketResult::Error);
    // This is still 192000 from the table, which shows that the erroring request did not change
    // the rate.
    EXPECT_EQ(dev.SampleRate(), 192000u);
    EXPECT_TRUE(dev.Mute(kOutputFeatureUnit, 1));
    // Channel 2 was never written, and the mute set on channel 1 did not reach it.
    EXPECT_FALSE(dev.Mute(kOutputFeatureUnit, 2));
    EXPECT_EQ(dev.Volume(kInputFeatureUnit, 2), -256);
}

TEST_F(KoralinControl, VolumeMinus1536ArrivesAsBytes00FA) {
    // Le16(-1536) gives the two's-complement value 0xFA00, sent low byte first as 00 FA.
    ASSERT_EQ(ClassSet(dev, kOutputFeatureUnit, kVolumeControl, 3, Le16(-1536)).result, PacketResult::Ok);
    // ClassSet logs the request it makes, so back() is this SET CUR.
    const auto log = dev.ControlLog();
    ASSERT_FALSE(log.empty());
    const ControlRecord& r = log.back();
    EXPECT_EQ(r.setup.bmRequestType, 0x21);
    EXPECT_EQ(r.setup.bRequest, 0x01);
    // Selector kVolumeControl goes in the high byte and channel 3 in the low byte, giving 0x0203.
    // wIndex works the same way: the entity goes in the high byte and the interface byte is 0.
    EXPECT_EQ(r.setup.wValue, 0x0203);
    EXPECT_EQ(r.setup.wIndex, 0x0300);
    ASSERT_EQ(r.dataLength, 2);
    EXPECT_EQ(r.data[0], 0x00);
    EXPECT_EQ(r.data[1], 0xFA);
    EXPECT_EQ(dev.Volume(kOutputFeatureUnit, 3), -1536);

    std::vector<uint8_t> back;
    // The GET CUR answer must use the same little-endian bytes that were written.
    ASSERT_EQ(ClassGet(dev, kRequestCur, kOutputFeatureUnit, kVolumeControl, 3, 2, back).result, PacketResult::Ok);
    EXPECT_EQ(back, (std::vector<uint8_t>{0x00, 0xFA}));
}

TEST_F(KoralinControl, VolumeOutsideTheRangeIsClampedNotRefused) {
    std::vector<uint8_t> range;
    // An 8-byte GET RANGE returns a 2-byte subrange count followed by the 2-byte minimum, maximum
    // and resolution. The test checks only the minimum and maximum.
    ASSERT_EQ(ClassGet(dev, kRequestRange, kOutputFeatureUnit, kVolumeControl, 1, 8, range).result, PacketResult::Ok);
    ASSERT_EQ(range.size(), 8u);
    // The cast to int16_t reads the 16-bit pattern as signed, so a negative minimum compares
    // correctly. For example, bytes 00 80 give 0x8000, which is -32768.
    EXPECT_EQ(static_cast<int16_t>(range[2] | range[3] << 8), kVolumeMin);
    EXPECT_EQ(static_cast<int16_t>(range[4] | range[5] << 8), kVolumeMax);

    // 0x0600 is 1536. The expectation below shows it lies above kVolumeMax and that the device
    // clamps it instead of stalling.
    ASSERT_EQ(ClassSet(dev, kOutputFeatureUnit, kVolumeControl, 1, Le16(0x0600)).result, PacketResult::Ok);
    EXPECT_EQ(dev.Volume(kOutputFeatureUnit, 1), kVolumeMax);
    ASSERT_EQ(ClassSet(dev, kOutputFeatureUnit, kVolumeControl, 1, Le16(-32600)).result, PacketResult::Ok);
    EXPECT_EQ(dev.Volume(kOutputFeatureUnit, 1), kVolumeMin);
    // kVolumeSilence is stored exactly as sent, not moved to kVolumeMin.
    ASSERT_EQ(ClassSet(dev, kOutputFeatureUnit, kVolumeControl, 1, Le16(kVolumeSilence)).result, PacketResult::Ok);
    EXPECT_EQ(dev.Volume(kOutputFeatureUnit, 1), kVolumeSilence);
}

TEST_F(KoralinControl, SampleRateReadsBackAndListsSixRates) {
    ASSERT_TRUE(SetRate(dev, 88200));
    std::vector<uint8_t> cur;
    ASSERT_EQ(ClassGet(dev, kRequestCur, kClockSource, kClockFrequencyControl, 0, 4, cur).result, PacketResult::Ok);
    EXPECT_EQ(cur, Le32(88200));

    // A host reads the count first, then the whole range.
    std::vector<uint8_t> range;
    // A 2-byte read returns only the subrange count, {6, 0} little-endian, which tells the host
    // how long the full read must be.
    ASSERT_EQ(ClassGet(dev, kRequestRange, kClockSource, kClockFrequencyControl, 0, 2, range).result, PacketResult::Ok);
    ASSERT_EQ(range, (std::vector<uint8_t>{6, 0}));
    // The full read needs 2 + 6 × 12 = 74 bytes, because each subrange holds a 4-byte minimum,
    // maximum and resolution.
    ASSERT_EQ(ClassGet(dev, kRequestRange, kClockSource, kClockFrequencyControl, 0, 2 + 6 * 12, range).result,
              PacketResult::Ok);
    ASSERT_EQ(range.size(), 74u);
    for (size_t i = 0; i < 6; ++i) {
        // Subrange i starts at byte 2 + 12i. For i = 1, the minimum is bytes 14–17 and the maximum
        // is bytes 18–21. Since minimum equals maximum, each subrange names exactly one rate. The
        // resolution bytes are not checked.
        const std::vector<uint8_t> min(range.begin() + 2 + 12 * i, range.begin() + 6 + 12 * i);
        const std::vector<uint8_t> max(range.begin() + 6 + 12 * i, range.begin() + 10 + 12 * i);
        EXPECT_EQ(min, Le32(kSampleRates[i]));
        EXPECT_EQ(max, Le32(kSampleRates[i]));
    }
    // The new rate takes its lock time (5 ms by default): the clock is not
    // valid until then.
    std::vector<uint8_t> valid;
    ASSERT_EQ(ClassGet(dev, kRequestCur, kClockSource, kClockValidControl, 0, 1, valid).result, PacketResult::Ok);
    EXPECT_EQ(valid, std::vector<uint8_t>{0});
    // The 5 ms lock time is 40 microframes of 125 µs. Ticking microframes 0 to 38 is not enough,
    // but Tick(40) reaches it.
    for (uint64_t m = 0; m < 39; ++m) dev.Tick(m);
    EXPECT_FALSE(dev.ClockValid());
    dev.Tick(40);
    ASSERT_EQ(ClassGet(dev, kRequestCur, kClockSource, kClockValidControl, 0, 1, valid).result, PacketResult::Ok);
    EXPECT_EQ(valid, std::vector<uint8_t>{1});
}

TEST(KoralinControlUnconfigured, ClassRequestsStallUntilConfigured) {
    VirtualKoralin dev;
    // Both a class request and SET_INTERFACE stall before configuration. After configuring, the
    // same request is accepted, which shows the earlier stall came from the configuration state
    // and not from the request.
    EXPECT_EQ(ClassSet(dev, kClockSource, kClockFrequencyControl, 0, Le32(48000)).result, PacketResult::Stall);
    EXPECT_EQ(dev.SetInterface(kPlaybackInterface, kAlternate24Bit), PacketResult::Stall);
    ASSERT_EQ(dev.SetConfiguration(1), PacketResult::Ok);
    EXPECT_EQ(ClassSet(dev, kClockSource, kClockFrequencyControl, 0, Le32(48000)).result, PacketResult::Ok);
}

TEST_F(KoralinControl, StandardRequestsForConfigurationAndInterfaces) {
    // Only configuration 1 exists, alternate 3 does not exist, interface 3 is outside interfaces
    // 0–2, and the control interface has no alternate 1.
    EXPECT_EQ(dev.SetConfiguration(2), PacketResult::Stall);
    EXPECT_EQ(dev.SetInterface(kCaptureInterface, 3), PacketResult::Stall);
    EXPECT_EQ(dev.SetInterface(3, 0), PacketResult::Stall);
    EXPECT_EQ(dev.SetInterface(kControlInterface, 1), PacketResult::Stall);
    ASSERT_EQ(dev.SetInterface(kCaptureInterface, kAlternate24Bit), PacketResult::Ok);

    // The same through endpoint 0, as a hub driver would send them.
    std::vector<uint8_t> none;
    // This is the standard SET_INTERFACE (0x0B) with interface recipient (0x01). wValue carries
    // the alternate and wIndex the interface.
    EXPECT_EQ(dev.Control({0x01, 0x0B, kAlternate16Bit, kPlaybackInterface, 0}, none).result, PacketResult::Ok);
    std::vector<uint8_t> one(1);
    // This is GET_INTERFACE (0x0A, request type 0x81), which answers with one byte: the current
    // alternate.
    ASSERT_EQ(dev.Control({0x81, 0x0A, 0, kPlaybackInterface, 1}, one).result, PacketResult::Ok);
    EXPECT_EQ(one[0], kAlternate16Bit);
    // This is GET_CONFIGURATION (0x08) to the device, which answers 1 after the fixture's SetUp.
    ASSERT_EQ(dev.Control({0x80, 0x08, 0, 0, 1}, one).result, PacketResult::Ok);
    EXPECT_EQ(one[0], 1);
    // A pipe reset clears the halt of a streaming endpoint; unknown endpoints stall.
    EXPECT_EQ(dev.Control({0x02, 0x01, 0, kEndpointIn, 0}, none).result, PacketResult::Ok);
    // This is CLEAR_FEATURE (0x01) on the endpoint recipient, with feature selector 0, which is
    // ENDPOINT_HALT.
    EXPECT_EQ(dev.Control({0x02, 0x01, 0, 0x83, 0}, none).result, PacketResult::Stall);
    // Vendor requests are not part of this device.
    EXPECT_EQ(dev.Control({0x40, 0x01, 0, 0, 0}, none).result, PacketResult::Stall);

    // Deconfiguring drops every alternate.
    ASSERT_EQ(dev.SetConfiguration(0), PacketResult::Ok);
    // Capture was set to 24-bit and playback to 16-bit above, yet after deconfiguring both read
    // back 0.
    EXPECT_EQ(dev.Alternate(kCaptureInterface), 0);
    EXPECT_EQ(dev.Alternate(kPlaybackInterface), 0);
}

// ---------------------------------------------------------------- mode sequence

TEST_F(KoralinControl, ModeSequenceSwitchesLoopback) {
    // SendMode sends guard 1, guard 2 and then the mode byte, each as a one-byte SET CUR on the
    // mode control.
    ASSERT_TRUE(SendMode(dev, kModeLoopbackOn));
    EXPECT_TRUE(dev.Loopback());
    EXPECT_EQ(dev.LastMode(), kModeLoopbackOn);
    ASSERT_TRUE(SendMode(dev, kModeLoopbackOff));
    EXPECT_FALSE(dev.Loopback());
    ASSERT_TRUE(SendMode(dev, kModeOne));
    // kModeOne is counted and recorded in LastMode, but it does not turn loopback on.
    EXPECT_EQ(dev.ModeOneCount(), 1u);
    EXPECT_FALSE(dev.Loopback());
    EXPECT_EQ(dev.LastMode(), kModeOne);
}

TEST_F(KoralinControl, ModeBytesWithoutBothGuardsAreRefused) {
    // This sends a single byte per call, so the test can build the guard sequence by hand, in
    // whatever order it needs.
    const auto mode = [&](uint8_t b) {
        return ClassSet(dev, kOutputFeatureUnit, kModeControl, 0, {b}).result;
    };
    // A bare mode byte.
    EXPECT_EQ(mode(kModeLoopbackOn), PacketResult::Stall);
    // Guards in the wrong order.
    EXPECT_EQ(mode(kModeGuard2), PacketResult::Stall);
    // A stalled guard 2 does not start a sequence, so the mode byte after it is still refused.
    EXPECT_EQ(mode(kModeLoopbackOn), PacketResult::Stall);
    // Only the first guard.
    EXPECT_EQ(mode(kModeGuard1), PacketResult::Ok);
    EXPECT_EQ(mode(kModeLoopbackOn), PacketResult::Stall);
    // Another request in between breaks the sequence.
    EXPECT_EQ(mode(kModeGuard1), PacketResult::Ok);
    EXPECT_EQ(mode(kModeGuard2), PacketResult::Ok);
    // Any other class request between the guards and the mode byte resets the sequence.
    EXPECT_EQ(ClassSet(dev, kOutputFeatureUnit, kMuteControl, 1, {0}).result, PacketResult::Ok);
    EXPECT_EQ(mode(kModeLoopbackOn), PacketResult::Stall);
    // An unknown mode after good guards.
    EXPECT_EQ(mode(kModeGuard1), PacketResult::Ok);
    EXPECT_EQ(mode(kModeGuard2), PacketResult::Ok);
    // The guards were accepted, but 4 is not a known mode. Nothing changes, and LastMode keeps its
    // initial 0.
    EXPECT_EQ(mode(4), PacketResult::Stall);
    EXPECT_FALSE(dev.Loopback());
    EXPECT_EQ(dev.LastMode(), 0);
    // A sequence restarted after an aborted one works.
    EXPECT_EQ(mode(kModeGuard1), PacketResult::Ok);
    ASSERT_TRUE(SendMode(dev, kModeLoopbackOn));
    EXPECT_TRUE(dev.Loopback());
}

}  // namespace
}  // namespace usbsim::test
