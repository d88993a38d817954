// What stands at the analogue side of the virtual Koralin: signal sources that
// feed its inputs and sinks that receive what it plays.
//
// Samples are signed 24-bit values held in int32_t (-8388608 .. 8388607), the
// resolution of the device's converters. Sources are single-channel; sinks see
// all four output channels interleaved.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "files/BackgroundFileWriter.h"

namespace usbsim {

inline constexpr int32_t kSampleMax24 = (1 << 23) - 1;
inline constexpr int32_t kSampleMin24 = -(1 << 23);
inline constexpr size_t kAudioChannels = 4;

inline int32_t ClampTo24(int64_t v) {
    return v > kSampleMax24 ? kSampleMax24 : (v < kSampleMin24 ? kSampleMin24 : static_cast<int32_t>(v));
}

// ---------------------------------------------------------------- sources

class SignalSource {
public:
    virtual ~SignalSource() = default;
    // Produces the next out.size() samples of this channel. sampleRate is the
    // rate the device's converter actually samples at (its crystal), so an
    // analogue tone keeps its frequency in Hz whatever the drift.
    virtual void Render(std::span<int32_t> out, double sampleRate) = 0;
};

class SilenceSource final : public SignalSource {
public:
    void Render(std::span<int32_t> out, double sampleRate) override;
};

// A sine of the given frequency; level is the peak in dBFS (0 dBFS = 8388607).
class ToneSource final : public SignalSource {
public:
    ToneSource(double frequencyHz, double levelDbfs);
    void Render(std::span<int32_t> out, double sampleRate) override;

private:
    double frequency_;
    double amplitude_;
    double phase_ = 0.0;  // in cycles, 0 <= phase < 1
};

// A counting pattern with a channel tag, so a receiver can check every bit:
// sample n of channel c is the 24-bit word (c << 22) | (n mod 2^22), read as
// signed. Channels 2 and 3 are therefore negative, exercising the sign byte.
class TestPatternSource final : public SignalSource {
public:
    explicit TestPatternSource(unsigned channel) : channel_(channel) {}
    void Render(std::span<int32_t> out, double sampleRate) override;
    static int32_t Value(unsigned channel, uint64_t index);

private:
    unsigned channel_;
    uint64_t index_ = 0;
};

// One channel of a WAV (or any libsndfile-readable) file, looped. The file is
// read whole when opened, so rendering never touches the disk. No resampling:
// the samples play at the device's rate whatever the file's rate.
class WavFileSource final : public SignalSource {
public:
    // Returns null and fills *error when the file cannot be read.
    static std::shared_ptr<WavFileSource> Open(const std::string& path, unsigned fileChannel = 0,
                                               std::string* error = nullptr);
    void Render(std::span<int32_t> out, double sampleRate) override;
    size_t Frames() const { return samples_.size(); }
    int FileRate() const { return fileRate_; }

private:
    WavFileSource() = default;
    std::vector<int32_t> samples_;
    size_t position_ = 0;
    int fileRate_ = 0;
};

// ---------------------------------------------------------------- sinks
// Sinks are fed from the host-controller thread and read from test threads, so
// each guards its own state.

class SignalSink {
public:
    virtual ~SignalSink() = default;
    // count frames of kAudioChannels interleaved samples; sampleRate is the
    // nominal rate the host streams at.
    virtual void Consume(const int32_t* frames, size_t count, uint32_t sampleRate) = 0;
};

// Writes a 4-channel 24-bit PCM WAV file. Consume runs in the hardware's
// time step, so it only queues the frames: a thread of the sink's own writes
// them, and a disk that falls seconds behind loses frames (counted) rather
// than stalling the device.
class WavFileSink final : public SignalSink {
public:
    // `whenFull`: Wait for a device on a virtual clock, Drop in real time.
    static std::shared_ptr<WavFileSink> Open(const std::string& path, uint32_t sampleRate,
                                             std::string* error = nullptr,
                                             files::WhenFull whenFull = files::WhenFull::Wait);
    ~WavFileSink() override;
    void Consume(const int32_t* frames, size_t count, uint32_t sampleRate) override;
    // Writes out what is queued and closes the file; later frames are ignored.
    // False when a write failed or frames were lost.
    bool Close();
    uint64_t FramesWritten() const;  // queued for the file; lost ones not counted
    uint64_t FramesLost() const;     // dropped because the disk fell behind
    bool WriteFailed() const;        // the file ends at the first failed write

private:
    WavFileSink() = default;

    // Seconds of frames at the highest rate the queue holds.
    static constexpr size_t kQueueFrames = 4 * 192000;
    std::mutex closeMutex_;
    void* file_ = nullptr;  // SNDFILE*
    std::unique_ptr<files::BackgroundFileWriter> writer_;
    std::atomic<uint64_t> written_{0};
    std::atomic<uint64_t> lost_{0};
    std::atomic<bool> closeFailed_{false};
};

// Level and signal analyser: peak and RMS since the last Reset, and the
// dominant frequency of the most recent kWindow frames (Hann-windowed FFT with
// interpolation between bins).
class SignalAnalyser final : public SignalSink {
public:
    static constexpr size_t kWindow = 8192;

    struct ChannelReport {
        uint64_t frames = 0;
        int32_t peak = 0;  // largest magnitude seen
        double peakDbfs = -std::numeric_limits<double>::infinity();
        double rmsDbfs = -std::numeric_limits<double>::infinity();
        double dominantHz = 0.0;  // 0 when silent or too few frames
    };

    SignalAnalyser();
    void Consume(const int32_t* frames, size_t count, uint32_t sampleRate) override;
    ChannelReport Report(unsigned channel) const;
    void Reset();

private:
    mutable std::mutex mutex_;
    uint32_t sampleRate_ = 48000;
    uint64_t frames_ = 0;
    std::array<int32_t, kAudioChannels> peak_{};
    std::array<double, kAudioChannels> sumSquares_{};
    std::vector<int32_t> history_;  // kWindow frames, interleaved, circular
    size_t historyPos_ = 0;
};

// Keeps the first maxFrames frames exactly as played, for bit-exact checks.
class CaptureSink final : public SignalSink {
public:
    explicit CaptureSink(size_t maxFrames);
    void Consume(const int32_t* frames, size_t count, uint32_t sampleRate) override;
    // Interleaved samples of the captured frames.
    std::vector<int32_t> Samples() const;
    size_t Frames() const;
    uint64_t FramesDropped() const;  // frames that arrived after it was full
    void Clear();

private:
    mutable std::mutex mutex_;
    std::vector<int32_t> data_;
    size_t frames_ = 0;
    uint64_t dropped_ = 0;
};

}  // namespace usbsim
