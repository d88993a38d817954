// Audio through the whole machine in virtual time: the audio engine model on
// KoralinWdmRt's endpoints, KoralinDRV, the USB stack and the virtual Koralin.
// A played tone must reach the device's outputs bit-exact in its upper 24 bits
// (periods the FIFO could not fill play as silence and are set aside), the
// device's inputs must reach the microphones, and with loopback on the
// speaker must come back on the microphone.
#include "Engine.h"
#include "RtStream.h"
#include "WaveRtFixture.h"
#include "kernel/PnpManager.h"
#include "usb/AudioSignals.h"

#include <cmath>

namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr size_t kCheckedFrames = 4800;

// A 1 kHz tone, the right channel shifted, never zero on both channels at once.
int32_t Tone24(size_t n, unsigned channel, ULONG rate) {
    const double phase = 2 * kPi * 1000.0 * static_cast<double>(n) / rate + 0.3 + 0.5 * channel;
    return static_cast<int32_t>(std::lround(std::sin(phase) * 0x3FFFFF));
}

struct ToneProducer {
    ULONG rate;
    size_t next = 0;
    void operator()(int32_t* frames, size_t count) {
        for (size_t i = 0; i < count; ++i, ++next)
            for (unsigned c = 0; c < 2; ++c)
                frames[2 * i + c] = static_cast<int32_t>(static_cast<uint32_t>(Tone24(next, c, rate)) << 8);
    }
};

// The stereo frames of `interleaved` (channels per frame given), without the
// frames silent on both channels.
std::vector<std::array<int32_t, 2>> Audible(const std::vector<int32_t>& interleaved, size_t channels) {
    std::vector<std::array<int32_t, 2>> out;
    for (size_t i = 0; i + channels <= interleaved.size(); i += channels)
        if (interleaved[i] || interleaved[i + 1]) out.push_back({interleaved[i], interleaved[i + 1]});
    return out;
}

class EndToEnd : public WaveRtFixture {
protected:
    // Plays the tone into WaveSpeaker1 and checks the device's outputs 1-2
    // against it; outputs 3-4 stay silent.
    void PlayToneAndCheckOutputs(const audioengine::StreamOptions& options) {
        auto sink = std::make_shared<usbsim::CaptureSink>(48000);
        device.AddSink(sink);
        std::unique_ptr<audioengine::Stream> s;
        ASSERT_EQ(audioengine::Stream::Open(processHolder.get(), L"WaveSpeaker1", options, &s), STATUS_SUCCESS);
        ToneProducer tone{s->Rate()};
        ASSERT_EQ(s->Play(std::ref(tone), 2 * kCheckedFrames), STATUS_SUCCESS);
        Run(50);
        ASSERT_EQ(s->Stop(), STATUS_SUCCESS);
        // The periods before the FIFO's first chunk are the stream starting,
        // not a client that fell behind.
        EXPECT_EQ(Inspect(State()->engine).latePeriods[kWaveRtClient][kPlayback], 0u);
        device.RemoveSink(sink);
        const std::vector<int32_t> played = sink->Samples();
        for (size_t i = 0; i < played.size(); i += 4) {
            ASSERT_EQ(played[i + 2], 0) << "frame " << i / 4;
            ASSERT_EQ(played[i + 3], 0) << "frame " << i / 4;
        }
        const auto audible = Audible(played, 4);
        ASSERT_GE(audible.size(), kCheckedFrames);
        // How much silence the checked stretch had (periods whose FIFO was short).
        size_t first = 0;
        while (first + 4 <= played.size() && !played[first] && !played[first + 1]) first += 4;
        size_t silent = 0, seen = 0;
        for (size_t i = first; i + 4 <= played.size() && seen < kCheckedFrames; i += 4)
            (played[i] || played[i + 1]) ? ++seen : ++silent;
        RecordProperty("silentFramesWithinTheTone", static_cast<int>(silent));
        for (size_t n = 0; n < kCheckedFrames; ++n) {
            for (unsigned c = 0; c < 2; ++c) {
                int32_t expected = Tone24(n, c, s->Rate());
                if (options.bits == 16) expected = (expected >> 8) * 256;  // what a 16-bit container keeps
                ASSERT_EQ(audible[n][c], expected) << "frame " << n << " channel " << c;
            }
        }
    }
};

TEST_F(EndToEnd, ToneReachesTheOutputsBitExactEventDriven) { PlayToneAndCheckOutputs({}); }

TEST_F(EndToEnd, ToneReachesTheOutputsBitExactPolling) {
    audioengine::StreamOptions o;
    o.polling = true;
    PlayToneAndCheckOutputs(o);
}

TEST_F(EndToEnd, SixteenBitToneKeepsItsUpperSixteenBits) {
    audioengine::StreamOptions o;
    o.bits = 16;
    PlayToneAndCheckOutputs(o);
}

// The device's inputs (a counting pattern on inputs 1-2) reach WaveMic1 whole
// and in order, event-driven and polling. Event-driven with packets shorter
// than the driver's period, one wake-up stands for several packets: none may
// be skipped, and the stream must not fall behind the device.
TEST_F(EndToEnd, DeviceInputsReachWaveMic1) {
    SetLoopback(false);
    device.SetTestPattern(0);
    device.SetTestPattern(1);
    struct Case {
        const char* name;
        bool polling;
        ULONG packetMs;
        ULONG packets;
    };
    for (const Case& c : {Case{"event-driven", false, 10, 2}, Case{"polling", true, 10, 2},
                          Case{"event-driven, 1 ms packets", false, 1, 2},
                          Case{"event-driven, a buffer of one packet", false, 10, 1}}) {
        SCOPED_TRACE(c.name);
        audioengine::StreamOptions o;
        o.polling = c.polling;
        o.packetMs = c.packetMs;
        o.packets = c.packets;
        std::unique_ptr<audioengine::Stream> s;
        ASSERT_EQ(audioengine::Stream::Open(processHolder.get(), L"WaveMic1", o, &s), STATUS_SUCCESS);
        std::vector<int32_t> recorded;
        ASSERT_EQ(s->Record([&](const int32_t* f, size_t n) { recorded.insert(recorded.end(), f, f + 2 * n); },
                            kCheckedFrames),
                  STATUS_SUCCESS);
        ASSERT_EQ(s->Stop(), STATUS_SUCCESS);
        s.reset();
        // Leading frames from before the inputs streamed are silent.
        size_t first = 0;
        while (first < recorded.size() && recorded[first] == 0) first += 2;
        ASSERT_LT(first + 2 * 1000, recorded.size());
        const int32_t start = recorded[first] >> 8;
        for (size_t i = first, n = static_cast<size_t>(start); i < recorded.size(); i += 2, ++n) {
            ASSERT_EQ(recorded[i] >> 8, usbsim::TestPatternSource::Value(0, n)) << i / 2;
            ASSERT_EQ(recorded[i + 1] >> 8, usbsim::TestPatternSource::Value(1, n)) << i / 2;
            ASSERT_EQ(recorded[i] & 0xFF, 0);
        }
    }
}

// Loopback on: what WaveSpeaker1 plays comes back on WaveMic1, sample for
// sample, one engine thread serving both endpoints.
TEST_F(EndToEnd, WithLoopbackOnWaveSpeaker1ComesBackOnWaveMic1) {
    SetLoopback(true);
    std::unique_ptr<audioengine::Stream> speaker, mic;
    ASSERT_EQ(audioengine::Stream::Open(processHolder.get(), L"WaveSpeaker1", {}, &speaker), STATUS_SUCCESS);
    ASSERT_EQ(audioengine::Stream::Open(processHolder.get(), L"WaveMic1", {}, &mic), STATUS_SUCCESS);
    ToneProducer tone{speaker->Rate()};
    std::vector<int32_t> recorded;
    ASSERT_EQ(audioengine::Duplex(
                  *speaker, std::ref(tone), *mic,
                  [&](const int32_t* f, size_t n) { recorded.insert(recorded.end(), f, f + 2 * n); }, 3 * kCheckedFrames),
              STATUS_SUCCESS);
    speaker->Stop();
    mic->Stop();
    std::vector<int32_t> upper24;
    for (int32_t v : recorded) upper24.push_back(v >> 8);
    const auto audible = Audible(upper24, 2);
    ASSERT_GE(audible.size(), kCheckedFrames);
    for (size_t n = 0; n < kCheckedFrames; ++n)
        for (unsigned c = 0; c < 2; ++c) ASSERT_EQ(audible[n][c], Tone24(n, c, speaker->Rate())) << n << "/" << c;
}

// The panel changes the rate: the notices make every pin re-announce its
// formats, and the engine opens again at the new rate.
TEST_F(EndToEnd, ARateChangeReopensTheEndpointAtTheNewRate) {
    std::unique_ptr<audioengine::Stream> s;
    ASSERT_EQ(audioengine::Stream::Open(processHolder.get(), L"WaveSpeaker1", {}, &s), STATUS_SUCCESS);
    ToneProducer tone{s->Rate()};
    ASSERT_EQ(s->Play(std::ref(tone), 960), STATUS_SUCCESS);
    ASSERT_EQ(s->Stop(), STATUS_SUCCESS);
    EXPECT_FALSE(s->FormatChanged());
    EXPECT_EQ(Notice(DeviceGroup, WaveRtRateChanging).status, STATUS_SUCCESS);
    ASSERT_EQ(SetDeviceRate(96000), STATUS_SUCCESS);
    EXPECT_EQ(Notice(DeviceGroup, WaveRtRateChanged).status, STATUS_SUCCESS);
    EXPECT_TRUE(s->FormatChanged());
    EXPECT_EQ(s->FormatChangeSignals(), 2u);
    ASSERT_EQ(s->Reopen(), STATUS_SUCCESS);
    EXPECT_EQ(s->Rate(), 96000u);
    EXPECT_FALSE(s->FormatChanged());
    ToneProducer fast{96000};
    EXPECT_EQ(s->Play(std::ref(fast), 1920), STATUS_SUCCESS);
    EXPECT_EQ(s->Stop(), STATUS_SUCCESS);
}

// A new buffer size while WaveSpeaker1 plays: the driver drops what its FIFO
// held at the old periods, and the stream refilling it is not a late client.
TEST_F(EndToEnd, ABufferSizeChangeWhileStreamingCountsNoLatePeriod) {
    std::unique_ptr<audioengine::Stream> s;
    ASSERT_EQ(audioengine::Stream::Open(processHolder.get(), L"WaveSpeaker1", {}, &s), STATUS_SUCCESS);
    ToneProducer tone{s->Rate()};
    ASSERT_EQ(s->Play(std::ref(tone), 4800), STATUS_SUCCESS);
    for (uint32_t frames : {512u, 64u}) {
        ASSERT_EQ(DrvCommand(ConfigurationGroup, CfgSetBufferSize,
                             [&](ControlRequest& b) { BufferSizeFields::Frames(b) = frames; }),
                  STATUS_SUCCESS);
        ASSERT_EQ(s->Play(std::ref(tone), 4800), STATUS_SUCCESS);
        ASSERT_EQ(Settings(State()->engine).bufferFrames, frames);
    }
    ASSERT_EQ(s->Stop(), STATUS_SUCCESS);
    EXPECT_EQ(Inspect(State()->engine).latePeriods[kWaveRtClient][kPlayback], 0u);
}

// The cable goes while a stream runs: the stream stops, the client closes it,
// the child goes with the device and nothing is left behind (the fixture
// checks the pool).
TEST_F(EndToEnd, SurpriseRemovalWhileStreamingStopsTheStreamAndLeavesNothing) {
    std::unique_ptr<audioengine::Stream> s;
    ASSERT_EQ(audioengine::Stream::Open(processHolder.get(), L"WaveSpeaker1", {}, &s), STATUS_SUCCESS);
    ToneProducer tone{s->Rate()};
    ASSERT_EQ(s->Play(std::ref(tone), 960), STATUS_SUCCESS);
    ASSERT_EQ(s->Pin()->State(), KSSTATE_RUN);
    drvFile.reset();
    bus->Unplug(pdo);
    ksim::PnpDeviceGone(pdo);
    EXPECT_EQ(s->Pin()->State(), KSSTATE_STOP);
    EXPECT_TRUE(pcsim::Subdevices(WaveRtDevice()).empty());
    EXPECT_TRUE(pcsim::AudioInterfaceLink(L"WaveSpeaker1").empty());
    // The engine finds the endpoint gone.
    EXPECT_EQ(s->Play(std::ref(tone), 960), STATUS_DEVICE_NOT_CONNECTED);
    s.reset();
    EXPECT_EQ(ksim::PnpRemoveDevice(pdo), STATUS_SUCCESS);
    EXPECT_TRUE(bus->DeletePdo(pdo));
    pdo = nullptr;
    for (const auto& node : ksim::PnpDevices()) EXPECT_NE(node.deviceId, L"ZRA\\KORALIN_01");
}

}  // namespace
