/*
 * Implements single-channel signal sources and four-channel interleaved sinks that work on 24-bit
 * samples. Each source keeps its own running state between Render calls (phase, pattern index,
 * file position), so consecutive calls continue the signal without a seam. The WAV sink shifts
 * frames to full 32-bit scale and queues them on a background writer that owns the disk writes.
 * The analyser and capture sink guard their state with a mutex, so Consume on one thread and
 * Report or Samples on another see whole updates. The analyser copies its window under the lock
 * and runs the FFT outside it.
 */
#include "usb/AudioSignals.h"

#include <sndfile.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <numbers>

namespace usbsim {

namespace {

// Full scale kSampleMax24 gives 0 dBFS and half of it about -6.02 dBFS; zero maps to minus
// infinity, matching the ChannelReport defaults for silence.
double ToDbfs(double magnitude) {
    if (magnitude <= 0.0) {
        return -std::numeric_limits<double>::infinity();
    }
    return 20.0 * std::log10(magnitude / kSampleMax24);
}

// In-place iterative radix-2 FFT; data.size() is a power of two.
void Fft(std::vector<std::complex<double>>& data) {
    const size_t n = data.size();
    // j tracks the bit-reversed value of i by adding one from the top bit downward: for n = 8, i =
    // 1, 2, 3 give j = 4, 2, 6. Swapping only when i < j exchanges each pair once.
    for (size_t i = 1, j = 0; i < n; ++i) {
        size_t bit = n >> 1;
        for (; j & bit; bit >>= 1) {
            j ^= bit;
        }
        j ^= bit;
        if (i < j) {
            std::swap(data[i], data[j]);
        }
    }
    // Each pass doubles the butterfly length; step is the len-th root of unity with a negative
    // exponent, so this is the unscaled forward transform.
    for (size_t len = 2; len <= n; len <<= 1) {
        const double angle = -2.0 * std::numbers::pi / static_cast<double>(len);
        const std::complex<double> step(std::cos(angle), std::sin(angle));
        for (size_t i = 0; i < n; i += len) {
            std::complex<double> w(1.0, 0.0);
            for (size_t k = 0; k < len / 2; ++k) {
                const auto u = data[i + k];
                const auto v = data[i + k + len / 2] * w;
                data[i + k] = u + v;
                data[i + k + len / 2] = u - v;
                w *= step;
            }
        }
    }
}

}  // namespace

// ---------------------------------------------------------------- sources

void SilenceSource::Render(std::span<int32_t> out, double) {
    std::fill(out.begin(), out.end(), 0);
}

ToneSource::ToneSource(double frequencyHz, double levelDbfs)
    : frequency_(frequencyHz), amplitude_(kSampleMax24 * std::pow(10.0, levelDbfs / 20.0)) {}

void ToneSource::Render(std::span<int32_t> out, double sampleRate) {
    // Phase advances by frequency/sampleRate cycles per sample: 1000 Hz at 48000 Hz is 1/48 cycle.
    // A non-positive rate freezes the phase, so the output becomes a constant.
    const double step = sampleRate > 0 ? frequency_ / sampleRate : 0.0;
    for (auto& s : out) {
        s = ClampTo24(std::llround(amplitude_ * std::sin(2.0 * std::numbers::pi * phase_)));
        phase_ += step;
        // Wrapping keeps phase small, so double precision does not decay on long runs.
        phase_ -= std::floor(phase_);
    }
}

int32_t TestPatternSource::Value(unsigned channel, uint64_t index) {
    // Channel 2, index 5 gives 0x800005, which sign-extends to -8388603. The index mask makes the
    // pattern repeat every 4194304 samples.
    const uint32_t word = ((channel & 3u) << 22) | static_cast<uint32_t>(index & 0x3FFFFF);
    // Sign-extend the 24-bit word.
    return static_cast<int32_t>(word << 8) >> 8;
}

// index_ persists, so the count continues across Render calls.
void TestPatternSource::Render(std::span<int32_t> out, double) {
    for (auto& s : out) {
        s = Value(channel_, index_++);
    }
}

// Reads the whole file in one call and keeps only fileChannel. The error text is written only when
// error is non-null.
std::shared_ptr<WavFileSource> WavFileSource::Open(const std::string& path, unsigned fileChannel,
                                                   std::string* error) {
    SF_INFO info{};
    SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
    if (!file) {
        if (error) {
            *error = sf_strerror(nullptr);
        }
        return nullptr;
    }
    if (info.channels <= 0 || fileChannel >= static_cast<unsigned>(info.channels) || info.frames <= 0) {
        if (error) {
            *error = "file has no frames or no channel " + std::to_string(fileChannel);
        }
        sf_close(file);
        return nullptr;
    }
    // sf_readf_int reads whole interleaved frames, so the buffer needs frames × channels ints.
    std::vector<int> all(static_cast<size_t>(info.frames) * static_cast<size_t>(info.channels));
    const sf_count_t got = sf_readf_int(file, all.data(), info.frames);
    sf_close(file);
    if (got <= 0) {
        if (error) {
            *error = "no frames could be read";
        }
        return nullptr;
    }
    // The constructor is private, which rules out make_shared here.
    std::shared_ptr<WavFileSource> source(new WavFileSource());
    source->fileRate_ = info.samplerate;
    // Only the frames actually read are kept, so a short read shortens the loop.
    source->samples_.resize(static_cast<size_t>(got));
    for (size_t i = 0; i < source->samples_.size(); ++i) {
        // libsndfile returns integers left-justified in 32 bits.
        source->samples_[i] = all[i * static_cast<size_t>(info.channels) + fileChannel] >> 8;
    }
    return source;
}

// samples_ is never empty, because Open rejects a read of zero frames. The position wraps to the
// start to loop the file.
void WavFileSource::Render(std::span<int32_t> out, double) {
    for (auto& s : out) {
        s = samples_[position_];
        if (++position_ == samples_.size()) {
            position_ = 0;
        }
    }
}

// ---------------------------------------------------------------- WAV sink

std::shared_ptr<WavFileSink> WavFileSink::Open(const std::string& path, uint32_t sampleRate, std::string* error,
                                               files::WhenFull whenFull) {
    // Four int32_t samples make each frame 16 bytes.
    constexpr size_t kFrameBytes = kAudioChannels * sizeof(int32_t);
    std::shared_ptr<WavFileSink> sink;
    SF_INFO info{};
    info.samplerate = static_cast<int>(sampleRate);
    info.channels = static_cast<int>(kAudioChannels);
    info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_24;
    SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
    if (!file) {
        if (error) *error = sf_strerror(nullptr);
        return nullptr;
    }
    files::BackgroundFileWriter::Sink out;
    // The callback turns a byte count back into whole frames and succeeds only if libsndfile
    // accepts every one.
    out.write = [file](const uint8_t* data, size_t length) {
        const auto frames = static_cast<sf_count_t>(length / kFrameBytes);
        // The ring holds whole frames of int32_t, suitably aligned.
        return sf_writef_int(file, reinterpret_cast<const int*>(data), frames) == frames;
    };
    // If building the writer throws, the file is closed here because no sink owns it yet.
    try {
        sink.reset(new WavFileSink());
        sink->writer_ = std::make_unique<files::BackgroundFileWriter>(kQueueFrames * kFrameBytes, kFrameBytes,
                                                                      whenFull, std::move(out));
    } catch (const std::exception& e) {
        sf_close(file);
        if (error) *error = std::string("cannot queue the recording: ") + e.what();
        return nullptr;
    }
    // file_ is set only on success. A sink destroyed after a throw therefore finds file_ null, and
    // Close does not close the file a second time.
    sink->file_ = file;
    return sink;
}

WavFileSink::~WavFileSink() { Close(); }

void WavFileSink::Consume(const int32_t* frames, size_t count, uint32_t) {
    // Left-justified: libsndfile's int interface is full-scale 32-bit. A few
    // hundred frames at a time, on the stack: no allocation here.
    constexpr size_t kChunk = 256;
    // 256 frames of four samples is 4 KiB on the stack.
    int32_t chunk[kChunk * kAudioChannels];
    while (count > 0) {
        const size_t n = std::min(count, kChunk);
        for (size_t i = 0; i < n * kAudioChannels; ++i)
            chunk[i] = static_cast<int32_t>(static_cast<uint32_t>(frames[i]) << 8);
        const std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(chunk), n * kAudioChannels * sizeof(int32_t));
        // Every chunk is counted as written or lost on its own, so one call can split between the
        // two counters.
        switch (writer_->Push({bytes})) {
            case files::PushResult::Queued: written_.fetch_add(n, std::memory_order_relaxed); break;
            case files::PushResult::Dropped: lost_.fetch_add(n, std::memory_order_relaxed); break;
            case files::PushResult::Finished: return;  // closed: later frames are ignored
        }
        frames += n * kAudioChannels;
        count -= n;
    }
}

// The mutex makes Close from a test thread and from the destructor close the file once. Finish
// runs before sf_close so queued frames reach the file while it is still open.
bool WavFileSink::Close() {
    std::lock_guard lock(closeMutex_);
    if (file_) {
        writer_->Finish();
        if (sf_close(static_cast<SNDFILE*>(file_)) != 0) closeFailed_ = true;
        file_ = nullptr;
    }
    // A repeated Close still reports any earlier failure or loss.
    return !WriteFailed() && FramesLost() == 0;
}

uint64_t WavFileSink::FramesWritten() const { return written_.load(std::memory_order_relaxed); }

uint64_t WavFileSink::FramesLost() const { return lost_.load(std::memory_order_relaxed); }

// writer_ is null only on a sink whose Open failed.
bool WavFileSink::WriteFailed() const { return closeFailed_ || (writer_ && writer_->Failed()); }

// ---------------------------------------------------------------- analyser

SignalAnalyser::SignalAnalyser() : history_(kWindow * kAudioChannels, 0) {}

// Statistics accumulate from the last Reset. The rate is whatever the most recent call passed.
void SignalAnalyser::Consume(const int32_t* frames, size_t count, uint32_t sampleRate) {
    std::lock_guard lock(mutex_);
    sampleRate_ = sampleRate;
    for (size_t f = 0; f < count; ++f) {
        for (size_t c = 0; c < kAudioChannels; ++c) {
            const int32_t s = frames[f * kAudioChannels + c];
            const int32_t mag = s < 0 ? -s : s;  // -2^23 fits: no overflow
            peak_[c] = std::max(peak_[c], mag);
            // Squares reach 2^46, so they are summed in double.
            sumSquares_[c] += static_cast<double>(s) * s;
            // history_ is a ring of the last kWindow frames; historyPos_ is the next slot to
            // overwrite.
            history_[historyPos_ * kAudioChannels + c] = s;
        }
        historyPos_ = (historyPos_ + 1) % kWindow;
    }
    frames_ += count;
}

SignalAnalyser::ChannelReport SignalAnalyser::Report(unsigned channel) const {
    ChannelReport r;
    std::vector<std::complex<double>> spectrum;
    uint32_t rate = 0;
    {
        std::lock_guard lock(mutex_);
        // An out-of-range channel returns the default report, with zero frames.
        if (channel >= kAudioChannels) {
            return r;
        }
        r.frames = frames_;
        r.peak = peak_[channel];
        if (frames_ == 0) {
            return r;
        }
        r.peakDbfs = ToDbfs(peak_[channel]);
        r.rmsDbfs = ToDbfs(std::sqrt(sumSquares_[channel] / static_cast<double>(frames_)));
        // Takes the largest power of two, up to kWindow, that fits in the frames seen, stopping at
        // 64: with 3000 frames, n goes 8192 → 4096 → 2048.
        size_t n = kWindow;
        while (n > frames_ && n > 64) {
            n >>= 1;
        }
        // Fewer than 64 frames yield levels but no frequency.
        if (n > frames_) {
            return r;
        }
        rate = sampleRate_;
        spectrum.resize(n);
        // The most recent n frames, oldest first.
        const size_t start = (historyPos_ + kWindow - n) % kWindow;
        for (size_t i = 0; i < n; ++i) {
            spectrum[i] = history_[((start + i) % kWindow) * kAudioChannels + channel];
        }
    }
    // The spectrum is computed outside the lock, so Consume is not held up by the FFT.
    const size_t n = spectrum.size();
    // Removing the mean stops a DC offset from leaking into low bins. The Hann window reduces
    // leakage from the non-integer cycle count.
    double mean = 0;
    for (const auto& v : spectrum) {
        mean += v.real();
    }
    mean /= static_cast<double>(n);
    for (size_t i = 0; i < n; ++i) {
        const double hann = 0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * static_cast<double>(i) / static_cast<double>(n));
        spectrum[i] = (spectrum[i].real() - mean) * hann;
    }
    Fft(spectrum);
    size_t best = 0;
    double bestMag = 0;
    // DC and bins at or above n/2 are skipped; for real input the upper half mirrors the lower.
    for (size_t k = 1; k < n / 2; ++k) {
        const double mag = std::abs(spectrum[k]);
        if (mag > bestMag) {
            bestMag = mag;
            best = k;
        }
    }
    // Below about one LSB of signal there is no tone to speak of.
    if (best == 0 || bestMag < static_cast<double>(n) * 0.25) {
        return r;
    }
    double delta = 0;
    // Both neighbours must exist: best ≥ 1 already guarantees best - 1. The offset is the vertex
    // of a parabola through the log magnitudes, and 1e-12 keeps log away from zero.
    if (best + 1 < n / 2) {
        // Gaussian interpolation is exact for the Hann main lobe's shape up to a
        // small bias, far below a bin.
        const double a = std::log(std::abs(spectrum[best - 1]) + 1e-12);
        const double b = std::log(bestMag);
        const double c = std::log(std::abs(spectrum[best + 1]) + 1e-12);
        const double denom = a - 2 * b + c;
        if (denom != 0) {
            delta = 0.5 * (a - c) / denom;
        }
    }
    // best = 170 with delta = 0.5 at 48000 Hz and n = 8192 gives 170.5 × 5.859375 ≈ 999.02 Hz.
    r.dominantHz = (static_cast<double>(best) + delta) * rate / static_cast<double>(n);
    return r;
}

// sampleRate_ is left as is; the next Consume replaces it.
void SignalAnalyser::Reset() {
    std::lock_guard lock(mutex_);
    frames_ = 0;
    peak_.fill(0);
    sumSquares_.fill(0);
    std::fill(history_.begin(), history_.end(), 0);
    historyPos_ = 0;
}

// ---------------------------------------------------------------- capture

CaptureSink::CaptureSink(size_t maxFrames) : data_(maxFrames * kAudioChannels, 0) {}

// Frames beyond the capacity left are counted as dropped rather than stored; once full, take is
// zero.
void CaptureSink::Consume(const int32_t* frames, size_t count, uint32_t) {
    std::lock_guard lock(mutex_);
    const size_t capacity = data_.size() / kAudioChannels;
    const size_t take = std::min(count, capacity - frames_);
    std::copy(frames, frames + take * kAudioChannels, data_.begin() + static_cast<std::ptrdiff_t>(frames_ * kAudioChannels));
    frames_ += take;
    dropped_ += count - take;
}

std::vector<int32_t> CaptureSink::Samples() const {
    std::lock_guard lock(mutex_);
    return {data_.begin(), data_.begin() + static_cast<std::ptrdiff_t>(frames_ * kAudioChannels)};
}

size_t CaptureSink::Frames() const {
    std::lock_guard lock(mutex_);
    return frames_;
}

uint64_t CaptureSink::FramesDropped() const {
    std::lock_guard lock(mutex_);
    return dropped_;
}

// data_ is not zeroed; Samples returns only the first frames_ frames, so old contents stay hidden.
void CaptureSink::Clear() {
    std::lock_guard lock(mutex_);
    frames_ = 0;
    dropped_ = 0;
}

}  // namespace usbsim
