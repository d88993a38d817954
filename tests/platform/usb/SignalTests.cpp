// Sources and sinks at the device's analogue side: tones, the analyser, WAV
// files in and out.
#include "KoralinBus.h"

#include <gtest/gtest.h>
#include <sndfile.h>

#include <cmath>
#include <filesystem>
#include <numbers>

namespace usbsim::test {
namespace {

using namespace koralin;

// Builds a path in a per-process directory under the system temp directory, named with the pid so
// that test processes running at the same time never share WAV files. create_directories does
// nothing when the directory already exists, so every call can make it.
std::string TempPath(const std::string& name) {
    const auto dir = std::filesystem::temp_directory_path() / ("koralin-vdev-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    return (dir / name).string();
}

// One analyser case: the stream rate in Hz, the tone's frequency in Hz, and its peak level in
// dBFS.
struct ToneCase {
    uint32_t rate;
    double hz;
    double dbfs;
};

TEST(KoralinAnalyser, FindsThePlayedTonesFrequencyAndLevel) {
    // The cases cover three rates, a low and a high tone, and levels from -20 to -1 dBFS.
    for (const ToneCase t : {ToneCase{48000, 1000, -6}, {44100, 440, -20}, {96000, 10000, -1}}) {
        SCOPED_TRACE(testing::Message() << t.hz << " Hz at " << t.rate);
        VirtualKoralin dev;
        auto analyser = std::make_shared<SignalAnalyser>();
        dev.AddSink(analyser);
        ASSERT_TRUE(StartStreaming(dev, t.rate));
        // Converts the peak from dBFS to a linear amplitude. For example, -6 dBFS gives
        // kSampleMax24 * 10^(-0.3), about 0.501 of full scale.
        const double amplitude = kSampleMax24 * std::pow(10.0, t.dbfs / 20.0);
        Host host(dev, t.rate);
        host.outSample = [&](unsigned c, uint64_t f) {
            // Only channel 0 carries the sine, so Report(1) below must read as silence. The phase
            // comes from the absolute frame index f, so the tone runs on without a break from
            // packet to packet.
            return c == 0 ? static_cast<int32_t>(std::lround(
                                amplitude * std::sin(2 * std::numbers::pi * t.hz * static_cast<double>(f) / t.rate)))
                          : 0;
        };
        // 8000 microframes at 8000 per second is one second of stream, so about `rate` frames
        // reach the sink. The 99% bound allows for frames that never reach it in that second.
        host.Run(8000);
        const auto r = analyser->Report(0);
        EXPECT_GT(r.frames, t.rate * 99 / 100);
        EXPECT_NEAR(r.dominantHz, t.hz, 0.5);
        EXPECT_NEAR(r.peakDbfs, t.dbfs, 0.02);
        // A sine's RMS is its peak divided by sqrt 2, which is 3.0103 dB below the peak.
        EXPECT_NEAR(r.rmsDbfs, t.dbfs - 3.0103, 0.02);
        const auto silent = analyser->Report(1);
        EXPECT_EQ(silent.peak, 0);
        EXPECT_EQ(silent.dominantHz, 0.0);
        // An all-zero channel has an RMS of 0, and its level in dB is minus infinity.
        EXPECT_TRUE(std::isinf(silent.rmsDbfs));
    }
}

TEST(KoralinAnalyser, SeesTheOutputVolume) {
    VirtualKoralin dev;
    auto analyser = std::make_shared<SignalAnalyser>();
    dev.AddSink(analyser);
    ASSERT_TRUE(StartStreaming(dev, 48000));
    // The volume is in 1/256 dB units, so -1536 is -6 dB. It is set on class channel 2, which the
    // class numbers from 1, so it appears in the analyser's Report(1). Report(0) stays at full
    // scale.
    ASSERT_EQ(ClassSet(dev, kOutputFeatureUnit, kVolumeControl, 2, Le16(-1536)).result, PacketResult::Ok);
    Host host(dev, 48000);
    host.outSample = [](unsigned, uint64_t f) {
        // Every channel gets the same full-scale 1 kHz sine, because the lambda ignores the
        // channel.
        return static_cast<int32_t>(std::lround(kSampleMax24 * std::sin(2 * std::numbers::pi * 1000.0 * f / 48000)));
    };
    host.Run(4000);
    EXPECT_NEAR(analyser->Report(0).peakDbfs, 0.0, 0.01);
    EXPECT_NEAR(analyser->Report(1).peakDbfs, -6.0, 0.01);
    // After Reset the analyser has counted nothing, so a report has zero frames.
    analyser->Reset();
    EXPECT_EQ(analyser->Report(1).frames, 0u);
}

TEST(KoralinSources, ToneOnAnInputHasItsFrequencyAndLevel) {
    VirtualKoralin dev;
    dev.SetTone(2, 1000, -6);
    ASSERT_TRUE(StartStreaming(dev, 48000));
    Host host(dev, 48000);
    // Nothing is played: only the device's input stream, gathered in host.inSamples, is examined.
    host.sendOut = false;
    host.Run(4000);
    SignalAnalyser analyser;
    // The analyser is fed the captured samples directly rather than as a device sink. There are
    // four interleaved channels, so the frame count is the sample count divided by 4.
    analyser.Consume(host.inSamples.data(), host.inSamples.size() / 4, 48000);
    const auto r = analyser.Report(2);
    EXPECT_NEAR(r.dominantHz, 1000.0, 0.5);
    EXPECT_NEAR(r.peakDbfs, -6.0, 0.01);
    EXPECT_EQ(analyser.Report(0).peak, 0);
}

// Record the test pattern to a 24-bit WAV, then play that file back into the
// inputs: both directions must be bit-exact, and the source must loop.
TEST(KoralinWav, RecordingAndPlaybackRoundTripBitExact) {
    const std::string path = TempPath("roundtrip.wav");
    {
        VirtualKoralin dev;
        std::string error;
        auto wav = dev.RecordToWav(path, &error);
        ASSERT_TRUE(wav) << error;
        ASSERT_TRUE(StartStreaming(dev, 48000));
        Host host(dev, 48000);
        // The played samples are TestPatternSource::Value(c, f), so the file can later be checked
        // against the same function.
        host.outSample = [](unsigned c, uint64_t f) { return TestPatternSource::Value(c, f); };
        host.Run(1000);
        // The file is closed before its frame count is compared. Equal counts show that every
        // frame the device played reached the file.
        wav->Close();
        EXPECT_EQ(wav->FramesWritten(), dev.Stats().framesPlayed);
    }
    const auto written = std::filesystem::file_size(path);
    // The size must exceed a 44-byte WAV header plus 5000 frames of 12 bytes each (4 channels of
    // 3-byte 24-bit samples).
    ASSERT_GT(written, 44u + 5000u * 12u);

    VirtualKoralin dev;
    size_t fileFrames = 0;
    // All four inputs read the same file, each taking its own channel c. fileFrames ends up
    // holding the file's length in frames.
    for (unsigned c = 0; c < 4; ++c) {
        std::string error;
        auto source = WavFileSource::Open(path, c, &error);
        ASSERT_TRUE(source) << error;
        EXPECT_EQ(source->FileRate(), 48000);
        fileFrames = source->Frames();
        dev.SetSource(c, source);
    }
    ASSERT_GT(fileFrames, 5000u);
    ASSERT_TRUE(StartStreaming(dev, 48000));
    Host host(dev, 48000);
    host.sendOut = false;
    host.Run(2000);  // 12000 frames: the file plays more than twice
    ASSERT_GT(host.inSamples.size() / 4, 2 * fileFrames);
    // The expected value uses f % fileFrames, so once the file's last frame has played, input must
    // start again at frame 0.
    for (size_t f = 0; f < host.inSamples.size() / 4; ++f) {
        for (unsigned c = 0; c < 4; ++c) {
            ASSERT_EQ(host.inSamples[f * 4 + c], TestPatternSource::Value(c, f % fileFrames)) << f;
        }
    }
    std::filesystem::remove(path);
}

TEST(KoralinWav, UnreadableFilesAreReportedNotPlayed) {
    VirtualKoralin dev;
    std::string error;
    // A file that does not exist is refused, with the reason written to error.
    EXPECT_FALSE(dev.SetWavFile(0, TempPath("missing.wav"), 0, &error));
    EXPECT_FALSE(error.empty());
    const std::string small = TempPath("one-frame.wav");
    {
        // Writes a one-frame, four-channel file. The sink goes out of scope before the file is
        // opened as a source.
        auto sink = WavFileSink::Open(small, 48000);
        ASSERT_TRUE(sink);
        const std::array<int32_t, 4> frame{1, 2, 3, 4};
        sink->Consume(frame.data(), 1, 48000);
    }
    error.clear();
    // Channel index 4 is past the last channel of a four-channel file; index 3 is the last one
    // accepted.
    EXPECT_FALSE(dev.SetWavFile(0, small, 4, &error)) << "the file has channels 0-3 only";
    EXPECT_FALSE(error.empty());
    EXPECT_TRUE(dev.SetWavFile(0, small, 3));
    std::filesystem::remove(small);
}

// Frames the device plays while the recording closes, or after, are not
// the recording's: they are ignored, not counted as lost, and the close
// reports a whole file.
TEST(KoralinWav, FramesAfterCloseAreIgnoredNotLost) {
    const std::string path = TempPath("closed.wav");
    auto sink = WavFileSink::Open(path, 48000, nullptr, files::WhenFull::Drop);
    ASSERT_TRUE(sink);
    std::vector<int32_t> frames(4 * 300);
    for (size_t i = 0; i < frames.size(); ++i) frames[i] = static_cast<int32_t>(i);
    sink->Consume(frames.data(), 300, 48000);
    EXPECT_TRUE(sink->Close());
    sink->Consume(frames.data(), 300, 48000);
    EXPECT_TRUE(sink->Close());
    EXPECT_EQ(sink->FramesWritten(), 300u);
    EXPECT_EQ(sink->FramesLost(), 0u);
    SF_INFO info{};
    SNDFILE* f = sf_open(path.c_str(), SFM_READ, &info);
    ASSERT_TRUE(f);
    std::vector<int32_t> back(4 * 300);
    EXPECT_EQ(sf_readf_int(f, back.data(), 300), 300);
    sf_close(f);
    EXPECT_EQ(info.frames, 300);
    EXPECT_EQ(back[4 * 299 + 3] >> 8, frames[4 * 299 + 3]) << "24-bit samples, left-justified by the library";
    std::filesystem::remove(path);
}

TEST(KoralinCapture, KeepsOnlyItsBoundAndCountsTheRest) {
    CaptureSink capture(10);
    std::vector<int32_t> frames(4 * 8);
    for (size_t i = 0; i < frames.size(); ++i) {
        frames[i] = static_cast<int32_t>(i);
    }
    capture.Consume(frames.data(), 8, 48000);
    capture.Consume(frames.data(), 8, 48000);
    EXPECT_EQ(capture.Frames(), 10u);
    EXPECT_EQ(capture.FramesDropped(), 6u);
    const auto s = capture.Samples();
    ASSERT_EQ(s.size(), 40u);
    EXPECT_EQ(s[31], 31);
    EXPECT_EQ(s[32], 0);  // second batch starts over at frame 0
    capture.Clear();
    EXPECT_EQ(capture.Frames(), 0u);
}

}  // namespace
}  // namespace usbsim::test
