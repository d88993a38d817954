/*
 * Models a USB audio device on the bus side: it answers control transfers, accepts isochronous
 * playback packets into a FIFO, returns capture and feedback packets, and advances a simulated
 * crystal once per microframe. All state lives in one Impl guarded by a mutex, and every bus and
 * configuration entry point takes that lock, so calls from a host-controller thread and a test
 * thread interleave whole. Tick drives StepMicroframe, which plays frames out of the FIFO that
 * IsoOut filled and samples capture frames that the next IsoIn hands to the host. Control requests
 * may change rate, alternates and feature units between ticks. Fault settings bend these paths and
 * persist across Plug, which resets only bus state.
 */
#include "usb/VirtualKoralin.h"

#include <algorithm>
#include <cmath>
#include <random>
#include <utility>

namespace usbsim {

using namespace koralin;

namespace {

// The crystal is counted in micro-hertz so the frames of every microframe
// follow from integer arithmetic: no rounding drift over hours of streaming.
constexpr int64_t kMicro = 1'000'000;
// A rate in micro-hertz added once per microframe makes this many units per frame: at 48000 Hz the
// phase grows by 48e9 each microframe, which is exactly 6 frames, and at 44100 Hz by 44.1e9,
// giving 5 or 6 frames and 44100 over 8000 microframes.
constexpr int64_t kPhaseModulus = 8000 * kMicro;  // micro-hertz-microframes per frame

constexpr size_t kMaxStepFrames = 32;       // 192 kHz at +1 % gives at most 25
constexpr size_t kFifoCapacity = 16384;     // frames; the configurable bound sits below
constexpr uint64_t kMaxTickGap = 8000;      // microframes caught up by one Tick at most
// Size of the control log ring; older records are overwritten once it is full.
constexpr size_t kLogEntries = 256;
// Drift is clamped to ±10000 ppm, that is ±1 %, the bound that kMaxStepFrames assumes.
constexpr double kMaxPpm = 10000.0;

constexpr uint8_t kTypeDevice = 0x01;
constexpr uint8_t kTypeConfiguration = 0x02;
constexpr uint8_t kTypeString = 0x03;
constexpr uint8_t kTypeDeviceQualifier = 0x06;

// Per-channel mute and volume of one feature unit, with the linear gain cached so that Apply does
// no pow per sample.
struct FeatureUnitState {
    std::array<bool, kChannels> mute{};
    std::array<int16_t, kChannels> volume{};
    std::array<double, kChannels> gain{1.0, 1.0, 1.0, 1.0};

    // Volume is in 1/256 dB steps: -1536 is -6 dB and gives a gain of about 0.501. kVolumeSilence
    // bypasses the clamp and sets the gain to zero.
    void SetVolume(size_t c, int16_t v) {
        if (v != kVolumeSilence) {
            v = std::clamp(v, kVolumeMin, kVolumeMax);
        }
        volume[c] = v;
        gain[c] = v == kVolumeSilence ? 0.0 : std::pow(10.0, v / 256.0 / 20.0);
    }
    // Mute wins over volume. Any other gain scales the sample, rounds it and clamps it back into
    // 24-bit range.
    int32_t Apply(size_t c, int32_t s) const {
        if (mute[c]) {
            return 0;
        }
        if (volume[c] == 0) {
            return s;  // unity passes bit-exact
        }
        return ClampTo24(std::llround(s * gain[c]));
    }
};

// Builds a string descriptor by widening each byte to a 16-bit little-endian unit, so only
// single-byte characters come out right; "abc" gives 8 bytes, and byte 0 holds that length.
std::vector<uint8_t> StringDescriptor(const char* text) {
    std::vector<uint8_t> d{0, kTypeString};
    for (const char* p = text; *p; ++p) {
        d.push_back(static_cast<uint8_t>(*p));
        d.push_back(0);
    }
    d[0] = static_cast<uint8_t>(d.size());
    return d;
}

// Writes v little-endian at out[at], as all multi-byte USB fields are.
void Put16(std::span<uint8_t> out, size_t at, uint16_t v) {
    out[at] = static_cast<uint8_t>(v);
    out[at + 1] = static_cast<uint8_t>(v >> 8);
}

// Low half first, so the four bytes come out little-endian.
void Put32(std::span<uint8_t> out, size_t at, uint32_t v) {
    Put16(out, at, static_cast<uint16_t>(v));
    Put16(out, at + 2, static_cast<uint16_t>(v >> 16));
}

}  // namespace

// Holds all device state behind one mutex; the methods of Impl assume the caller already holds it.
struct VirtualKoralin::Impl {
    // Mutable so that the const getters can lock it too.
    mutable std::mutex mutex;

    std::vector<uint8_t> deviceDescriptor = DeviceDescriptor();
    std::vector<uint8_t> configDescriptor = ConfigurationDescriptor();
    // String descriptor zero: length 4, type, and one language id in little-endian order.
    std::vector<uint8_t> languages{4, kTypeString, static_cast<uint8_t>(kLanguageEnglishUs),
                                   static_cast<uint8_t>(kLanguageEnglishUs >> 8)};
    std::vector<uint8_t> manufacturer = StringDescriptor("ZRA");
    std::vector<uint8_t> product = StringDescriptor("Koralin");
    std::vector<uint8_t> qualifier{10, kTypeDeviceQualifier, 0x00, 0x02, 0xEF, 0x02, 0x01, 64, 1, 0};

    // Bus-visible state.
    uint8_t configuration = 0;
    // Current alternate setting per interface number; SET_INTERFACE and GET_INTERFACE index it
    // directly, so only numbers below its size are valid.
    std::array<uint8_t, 3> alternate{};
    uint32_t sampleRate = kDefaultSampleRate;
    FeatureUnitState outputUnit, inputUnit;
    bool loopback = false;
    // 0 means no sequence is in progress, 1 means the first guard byte was seen, 2 means both
    // guards were seen and a mode byte is due.
    uint8_t modeStage = 0;  // guard bytes seen so far
    uint8_t lastMode = 0;
    // Counts accepted mode bytes other than loopback on and off.
    uint32_t modeOneCount = 0;

    // Crystal.
    double ppm = 0.0;
    // Crystal rate in micro-hertz, nominal rate plus drift; UpdateRate must run after sampleRate
    // or ppm changes.
    int64_t rateMicroHz = int64_t{kDefaultSampleRate} * kMicro;
    // Remainder carried between microframes, kept in [0, kPhaseModulus) so that no fractional
    // frame is ever lost.
    int64_t phase = 0;
    int64_t feedbackPhase = kPhaseModulus / 2;  // half an LSB: values round to nearest
    // Until the first Tick there is no lastTick to measure a gap from, so the first Tick steps
    // exactly once.
    bool ticked = false;
    uint64_t lastTick = 0;
    // The clock's lock after a rate change, and the feedback's settling.
    double lockMs = 5.0;
    bool locked = true;
    uint64_t lockAt = 0;           // microframe
    FeedbackBehaviour feedback;
    uint64_t feedbackFrom = 0;     // microframe the feedback started settling
    int64_t feedbackError = 0;     // the last value's measurement error, taken back by the next
    double errorRate = 0.0;
    // A fixed seed makes runs repeat; transaction errors and feedback jitter draw from this one
    // generator, so enabling one shifts the other's sequence.
    std::mt19937_64 random{1};

    // Playback FIFO (interleaved frames) and what was played this microframe.
    std::vector<int32_t> fifo = std::vector<int32_t>(kFifoCapacity * kChannels);
    // Ring indices in frames: sample c of ring frame i sits at i * kChannels + c, wrapping at
    // kFifoCapacity.
    size_t fifoHead = 0;
    size_t fifoCount = 0;
    // Set once the FIFO reaches StartFrames; cleared by an underrun or a reset, after which the
    // threshold must be reached again.
    bool playing = false;
    // Zero in either setting selects the rate-derived default below.
    size_t startFramesSetting = 0;
    size_t limitFramesSetting = 0;
    // This microframe's output after the output unit; loopback capture and sinks read it, and
    // playedCount is 0 when nothing played.
    std::array<int32_t, kMaxStepFrames * kChannels> played{};
    size_t playedCount = 0;

    // Capture: frames sampled this microframe, waiting for the IN packet.
    std::array<int32_t, kMaxStepFrames * kChannels> pending{};
    // Frames sampled in the last StepMicroframe and not yet sent; the next step counts any that
    // remain as lost.
    size_t pendingCount = 0;
    bool capturing = false;  // the host is taking every microframe's frames: a loss now is an overrun
    // Per-channel render buffers that sources fill before the frames are interleaved into pending.
    std::array<std::array<int32_t, kMaxStepFrames>, kChannels> scratch{};
    std::array<std::shared_ptr<SignalSource>, kChannels> sources{};
    std::vector<std::shared_ptr<SignalSink>> sinks;

    VirtualKoralinStats stats;
    std::array<ControlRecord, kLogEntries> log{};
    size_t logNext = 0;
    size_t logCount = 0;

    // Faults.
    struct DescriptorFault {
        uint8_t type;
        DescriptorFaultKind kind;
        // Matching descriptor requests left to spoil; the fault clears itself when this reaches
        // zero.
        unsigned remaining;
    };
    std::optional<DescriptorFault> descriptorFault;
    struct CountedFault {
        uint8_t a;  // entity or interface
        uint8_t b;  // control selector (0 = any)
        unsigned remaining;
        // Set when the count given was 0; such an entry matches for ever and remaining is ignored.
        bool forever;
    };
    std::vector<CountedFault> classFaults;
    std::vector<CountedFault> interfaceFaults;
    bool stallAll = false;
    bool neverAnswer = false;
    uint32_t raggedEvery = 0;
    // Counts non-empty capture packets while ragged packets are on; every raggedEvery-th one is
    // padded.
    uint64_t raggedCandidates = 0;
    struct IsoFaultState {
        IsoFault fault;
        // Packets seen inside the fault's window on its endpoint, whether or not the fault fired
        // on them.
        uint64_t matched = 0;
    };
    std::vector<IsoFaultState> isoFaults;
    bool unplugArmed = false;
    // Ticks left before an armed unplug takes effect.
    uint64_t unplugCountdown = 0;

    // ------------------------------------------------------------ helpers

    size_t StartFrames() const { return startFramesSetting ? startFramesSetting : (sampleRate + 999) / 1000; }
    // Defaults to 8 ms of frames (sampleRate / 125, so 384 at 48000 Hz) and never exceeds the
    // ring's capacity.
    size_t LimitFrames() const {
        return std::min(limitFramesSetting ? limitFramesSetting : sampleRate / 125, kFifoCapacity);
    }
    bool PlaybackStreaming() const { return configuration != 0 && alternate[kPlaybackInterface] != 0; }
    bool CaptureStreaming() const { return configuration != 0 && alternate[kCaptureInterface] != 0; }

    // The drift term is rate times ppm in micro-hertz: 48000 Hz at +100 ppm adds 4.8e6, giving
    // 48004.8 Hz.
    void UpdateRate() { rateMicroHz = int64_t{sampleRate} * kMicro + std::llround(sampleRate * ppm); }

    void ResetPlayback() {
        fifoHead = 0;
        fifoCount = 0;
        playing = false;
        playedCount = 0;
    }
    void ResetCapture() {
        pendingCount = 0;
        capturing = false;
    }

    // Resets only bus-visible and clock state. Drift, feedback behaviour, lock time, error rate,
    // buffering settings, faults, stats, the log, sources and sinks all survive a replug.
    void PowerOn() {
        configuration = 0;
        alternate.fill(0);
        sampleRate = kDefaultSampleRate;
        outputUnit = FeatureUnitState{};
        inputUnit = FeatureUnitState{};
        loopback = false;
        modeStage = 0;
        lastMode = 0;
        modeOneCount = 0;
        phase = 0;
        feedbackPhase = kPhaseModulus / 2;
        ticked = false;
        lastTick = 0;
        locked = true;
        lockAt = 0;
        feedbackFrom = 0;
        feedbackError = 0;
        UpdateRate();
        ResetPlayback();
        ResetCapture();
    }

    // Appends to the ring log, overwriting the oldest entry once logCount reaches kLogEntries; the
    // payload is cut to what a record holds, and every logged stall is counted.
    void Log(const SetupPacket& setup, std::span<const uint8_t> payload, PacketResult result) {
        ControlRecord& r = log[logNext];
        r.setup = setup;
        r.dataLength = static_cast<uint8_t>(std::min(payload.size(), r.data.size()));
        std::copy_n(payload.begin(), r.dataLength, r.data.begin());
        r.result = result;
        logNext = (logNext + 1) % kLogEntries;
        logCount = std::min(logCount + 1, kLogEntries);
        if (result == PacketResult::Stall) {
            ++stats.stalls;
        }
    }

    // The first entry matching entity a and selector b (a stored b of 0 matches any) is consumed.
    // Spent entries stay in the vector but never match again, so a later entry for the same target
    // takes over.
    static bool TakeCounted(std::vector<CountedFault>& faults, uint8_t a, uint8_t b) {
        for (auto& f : faults) {
            if (f.a == a && (f.b == 0 || f.b == b) && (f.forever || f.remaining > 0)) {
                if (!f.forever) {
                    --f.remaining;
                }
                return true;
            }
        }
        return false;
    }

    // Draws from the generator only when a rate is set, so a zero rate leaves the random sequence
    // untouched.
    bool TransactionError() {
        if (errorRate <= 0.0) return false;
        const bool hit = std::uniform_real_distribution<double>(0.0, 1.0)(random) < errorRate;
        if (hit) ++stats.transactionErrors;
        return hit;
    }

    // A feedback value as the device reports it at `microframe`: on its way
    // from where it started to the crystal's value, with noise. The noise is
    // a measurement error the next value takes back, so the values still add
    // up to what the crystal consumed, as a counter-based feedback does.
    int64_t Settled(int64_t crystalValue, uint64_t microframe) {
        // Exponential approach: after settleMs milliseconds the gap to the crystal value has
        // shrunk to about 37 %. Eight microframes make one millisecond.
        double v = static_cast<double>(crystalValue);
        if (feedback.start != FeedbackBehaviour::Start::Crystal && feedback.settleMs > 0.0) {
            // The nominal start is the 16.16 frames-per-microframe value for the nominal rate:
            // 48000 Hz gives 6 * 65536 = 393216.
            const double from = feedback.start == FeedbackBehaviour::Start::Zero ? 0.0 : sampleRate * 65536.0 / 8000.0;
            const double ms = microframe > feedbackFrom ? static_cast<double>(microframe - feedbackFrom) / 8.0 : 0.0;
            v += (from - v) * std::exp(-ms / feedback.settleMs);
        }
        int64_t value = std::llround(v);
        if (feedback.jitter) {
            // Each value carries a fresh error in [0, jitter] and takes back the previous one, so
            // over any run the errors telescope to just the last one.
            const auto error = static_cast<int64_t>(random() % (uint64_t{feedback.jitter} + 1));
            value += error - feedbackError;
            feedbackError = error;
        }
        // Settling from zero plus jitter could go negative, and a negative value is not sent.
        return std::max<int64_t>(value, 0);
    }

    // Feedback starts afresh: on a new stream, or once a new rate has locked.
    void RestartFeedback(uint64_t from) {
        // Settling time is measured from this microframe, and the jitter carry-over is dropped so
        // a new stream does not inherit a stale correction.
        feedbackFrom = from;
        feedbackError = 0;
    }

    // An endpoint of 0 in a fault matches every endpoint. Each match in the window bumps that
    // fault's ordinal, and the first fault that fires decides the packet: everyNth 3 fires on the
    // 3rd, 6th and 9th matching packets.
    std::optional<PacketResult> IsoFaultFor(uint8_t endpoint, uint64_t microframe) {
        for (auto& s : isoFaults) {
            const IsoFault& f = s.fault;
            if ((f.endpoint == 0 || f.endpoint == endpoint) && microframe >= f.firstMicroframe &&
                microframe <= f.lastMicroframe) {
                const uint64_t ordinal = ++s.matched;
                if (f.everyNth <= 1 || ordinal % f.everyNth == 0) {
                    ++stats.injectedPacketFaults;
                    return f.result;
                }
            }
        }
        return std::nullopt;
    }

    // ------------------------------------------------------------ time

    void StepMicroframe(uint64_t microframe) {
        // The lock deadline is checked first, so the microframe that reaches lockAt already plays
        // and captures.
        ++stats.microframes;
        if (!locked && microframe >= lockAt) locked = true;
        phase += rateMicroHz;
        // n is this microframe's frame count from the integer phase; the remainder carries, so
        // rates such as 44100 Hz alternate between 5 and 6 frames.
        const auto n = static_cast<size_t>(phase / kPhaseModulus);
        phase -= static_cast<int64_t>(n) * kPhaseModulus;

        // Cleared every step so that loopback and sinks never see a previous microframe's output.
        playedCount = 0;
        // An unlocked clock drives no converter: nothing plays.
        if (PlaybackStreaming() && locked) {
            // The start threshold needs buffered frames, so playback never starts from an empty
            // FIFO even with a start setting of 1.
            if (!playing && fifoCount >= StartFrames() && fifoCount > 0) {
                playing = true;
            }
            if (playing) {
                const size_t take = std::min(n, fifoCount);
                // Always produces n frames: the part the FIFO lacks is filled with silence, so the
                // converter's timing never slips.
                for (size_t f = 0; f < n; ++f) {
                    for (size_t c = 0; c < kChannels; ++c) {
                        const int32_t s = f < take ? fifo[((fifoHead + f) % kFifoCapacity) * kChannels + c] : 0;
                        played[f * kChannels + c] = outputUnit.Apply(c, s);
                    }
                }
                fifoHead = (fifoHead + take) % kFifoCapacity;
                fifoCount -= take;
                if (take < n) {
                    // Ran dry: play silence and wait for the start threshold again.
                    ++stats.underruns;
                    stats.underrunFrames += n - take;
                    playing = false;
                }
                playedCount = n;
                stats.framesPlayed += n;
                for (auto& sink : sinks) {
                    // Sinks get the processed output at the nominal rate, after the output unit's
                    // mute and volume.
                    sink->Consume(played.data(), n, sampleRate);
                }
            }
        }

        if (CaptureStreaming()) {
            // Frames the host did not collect since the last step are lost before they are
            // overwritten.
            stats.framesLost += pendingCount;
            if (pendingCount && capturing) {
                // The host stopped taking frames: one overrun per run, as a
                // playback underrun counts once per time the FIFO runs dry.
                ++stats.captureOverruns;
                capturing = false;
            }
            // Sources render at the drifting crystal rate in hertz, so drift shows up in the
            // captured signal.
            const double crystal = static_cast<double>(rateMicroHz) / kMicro;
            for (size_t c = 0; c < kChannels; ++c) {
                std::span<int32_t> out(scratch[c].data(), n);
                if (sources[c]) {
                    sources[c]->Render(out, crystal);
                } else {
                    std::fill(out.begin(), out.end(), 0);
                }
            }
            for (size_t f = 0; f < n; ++f) {
                for (size_t c = 0; c < kChannels; ++c) {
                    // Loopback taps the processed output, so its latency is
                    // what the playback FIFO holds.
                    const int32_t s = loopback ? (f < playedCount ? played[f * kChannels + c] : 0) : scratch[c][f];
                    pending[f * kChannels + c] = locked ? inputUnit.Apply(c, s) : 0;  // unlocked: silence
                }
            }
            // The whole step's frames wait for one IN packet; IsoIn sends them all or none.
            pendingCount = n;
            stats.framesProduced += n;
        }
    }

    // ------------------------------------------------------------ control

    PacketResult SetConfigurationLocked(uint8_t value) {
        // Value 0 deconfigures; any value above the one configuration stalls and changes nothing.
        if (stallAll || value > kConfigurationValue) {
            return PacketResult::Stall;
        }
        configuration = value;
        // Any configuration change, including to the same value, drops both streams to alternate 0
        // and empties their buffers.
        alternate.fill(0);
        ResetPlayback();
        ResetCapture();
        return PacketResult::Ok;
    }

    PacketResult SetInterfaceLocked(uint8_t number, uint8_t alt) {
        // Interface faults are consumed only after the stall-all and unconfigured checks pass, so
        // such requests do not use up a counted failure.
        if (stallAll || configuration == 0 || TakeCounted(interfaceFaults, number, 0)) {
            return PacketResult::Stall;
        }
        if (number == kControlInterface) {
            return alt == 0 ? PacketResult::Ok : PacketResult::Stall;
        }
        if ((number != kPlaybackInterface && number != kCaptureInterface) || alt > kAlternate24Bit) {
            return PacketResult::Stall;
        }
        const bool starting = alternate[number] == 0 && alt != 0;
        alternate[number] = alt;
        if (number == kPlaybackInterface) {
            ResetPlayback();
            // A stream starting during a relock settles its feedback from the lock time, not from
            // now, so settling starts once the clock is valid.
            if (starting) RestartFeedback(std::max(lastTick, lockAt));
        } else {
            ResetCapture();
        }
        return PacketResult::Ok;
    }

    ControlResult GetDescriptor(const SetupPacket& setup, std::span<uint8_t> data) {
        const auto type = static_cast<uint8_t>(setup.wValue >> 8);
        const auto index = static_cast<uint8_t>(setup.wValue);
        const std::vector<uint8_t>* d = nullptr;
        if (type == kTypeDevice && index == 0) {
            d = &deviceDescriptor;
        } else if (type == kTypeConfiguration && index == 0) {
            d = &configDescriptor;
        } else if (type == kTypeDeviceQualifier && index == 0) {
            d = &qualifier;
        } else if (type == kTypeString) {
            // Any language id is answered in English, as most devices do.
            d = index == 0 ? &languages
                : index == kManufacturerStringIndex ? &manufacturer
                : index == kProductStringIndex ? &product
                : nullptr;
        }
        if (!d) {
            return {PacketResult::Stall, 0};
        }
        // The copy is bounded by both the request's wLength and the host buffer; a shorter wLength
        // gives a truncated descriptor as a normal reply.
        const size_t room = std::min<size_t>(setup.wLength, data.size());
        size_t n = std::min(room, d->size());
        std::copy_n(d->begin(), n, data.begin());
        // A fault only spoils requests that found a descriptor (stalls do not consume it), and a
        // type of 0 matches any descriptor type.
        if (descriptorFault && descriptorFault->remaining > 0 &&
            (descriptorFault->type == 0 || descriptorFault->type == type)) {
            const DescriptorFaultKind kind = descriptorFault->kind;
            if (--descriptorFault->remaining == 0) {
                descriptorFault.reset();
            }
            switch (kind) {
                case DescriptorFaultKind::Short:
                    // Reports one byte fewer than was copied, so the host sees a short descriptor.
                    return {PacketResult::Ok, n > 0 ? n - 1 : 0};
                case DescriptorFaultKind::Long:
                    // More data than asked: the host sees babble after filling its buffer.
                    std::fill(data.begin() + static_cast<std::ptrdiff_t>(n), data.begin() + static_cast<std::ptrdiff_t>(room), 0xEE);
                    return {PacketResult::Error, room};
                case DescriptorFaultKind::WrongType:
                    if (n >= 2) {
                        // Flips one bit of the type byte so the descriptor arrives with the wrong
                        // type.
                        data[1] ^= 0x40;
                    }
                    return {PacketResult::Ok, n};
            }
        }
        return {PacketResult::Ok, n};
    }

    ControlResult Reply(std::span<uint8_t> data, uint16_t wLength, std::span<const uint8_t> value) {
        // Answers with the shortest of the value, the host buffer and wLength.
        const size_t n = std::min({value.size(), data.size(), size_t{wLength}});
        std::copy_n(value.begin(), n, data.begin());
        return {PacketResult::Ok, n};
    }

    ControlResult Standard(const SetupPacket& s, std::span<uint8_t> data) {
        // Recipient 0 is the device, 1 an interface and 2 an endpoint; bit 7 set means
        // device-to-host.
        const uint8_t recipient = s.bmRequestType & 0x1F;
        const bool in = s.bmRequestType & 0x80;
        switch (s.bRequest) {
            case 0x06:  // GET_DESCRIPTOR
                if (in && recipient == 0) {
                    return GetDescriptor(s, data);
                }
                break;
            case 0x00: {  // GET_STATUS
                const uint8_t zero[2] = {0, 0};
                // Only the two-byte form is answered, always with all-zero status.
                if (in && s.wLength == 2) {
                    return Reply(data, s.wLength, zero);
                }
                break;
            }
            case 0x05:  // SET_ADDRESS
                // Accepted with no effect: this model has no address of its own to keep.
                if (!in && recipient == 0) {
                    return {PacketResult::Ok, 0};
                }
                break;
            case 0x08:  // GET_CONFIGURATION
                if (in && recipient == 0) {
                    const uint8_t v[1] = {configuration};
                    return Reply(data, s.wLength, v);
                }
                break;
            case 0x09:  // SET_CONFIGURATION
                if (!in && recipient == 0) {
                    return {SetConfigurationLocked(static_cast<uint8_t>(s.wValue)), 0};
                }
                break;
            case 0x0A:  // GET_INTERFACE
                // GET_INTERFACE on an unconfigured device, or on an interface number beyond the
                // alternate table, stalls.
                if (in && recipient == 1 && configuration != 0 && s.wIndex < alternate.size()) {
                    const uint8_t v[1] = {alternate[s.wIndex]};
                    return Reply(data, s.wLength, v);
                }
                break;
            case 0x0B:  // SET_INTERFACE
                if (!in && recipient == 1) {
                    return {SetInterfaceLocked(static_cast<uint8_t>(s.wIndex), static_cast<uint8_t>(s.wValue)), 0};
                }
                break;
            case 0x01:  // CLEAR_FEATURE (ENDPOINT_HALT on a pipe reset)
                // Only ENDPOINT_HALT (feature 0) on endpoint 0 or a streaming endpoint is
                // accepted, and it changes no state.
                if (!in && recipient == 2 && s.wValue == 0 &&
                    (s.wIndex == 0 || s.wIndex == kEndpointOut || s.wIndex == kEndpointIn ||
                     s.wIndex == kEndpointFeedback)) {
                    return {PacketResult::Ok, 0};
                }
                break;
            default:
                break;
        }
        return {PacketResult::Stall, 0};
    }

    // A mode write is accepted only as guard 1, guard 2, then a mode byte in range; any other byte
    // stalls and resets the sequence. A fresh guard 1 always restarts it, even in the middle of
    // one.
    ControlResult ModeByte(uint8_t b) {
        if (b == kModeGuard1) {
            modeStage = 1;  // a guard always (re)starts the sequence
            return {PacketResult::Ok, 1};
        }
        if (modeStage == 1 && b == kModeGuard2) {
            modeStage = 2;
            return {PacketResult::Ok, 1};
        }
        if (modeStage == 2 && b >= kModeOne && b <= kModeLoopbackOff) {
            modeStage = 0;
            lastMode = b;
            if (b == kModeLoopbackOn) {
                loopback = true;
            } else if (b == kModeLoopbackOff) {
                loopback = false;
            } else {
                ++modeOneCount;
            }
            return {PacketResult::Ok, 1};
        }
        modeStage = 0;
        return {PacketResult::Stall, 0};
    }

    ControlResult Class(const SetupPacket& s, std::span<uint8_t> data) {
        const bool in = s.bmRequestType & 0x80;
        // wIndex carries the entity in its high byte and the interface in its low byte; wValue
        // carries the control selector and channel the same way.
        const auto entity = static_cast<uint8_t>(s.wIndex >> 8);
        const auto interface = static_cast<uint8_t>(s.wIndex);
        const auto selector = static_cast<uint8_t>(s.wValue >> 8);
        const auto channel = static_cast<uint8_t>(s.wValue);
        const bool modeRequest = entity == kOutputFeatureUnit && selector == kModeControl;
        // Any request that is not a mode write, even a failing one, breaks a mode sequence in
        // progress.
        if (!modeRequest) {
            modeStage = 0;  // anything in between breaks a mode sequence
        }
        // Class requests must target the control interface of a configured device; a counted class
        // fault stalls its match here before any state changes.
        if ((s.bmRequestType & 0x1F) != 1 || interface != kControlInterface || configuration == 0 ||
            TakeCounted(classFaults, entity, selector)) {
            if (modeRequest) {
                modeStage = 0;
            }
            return {PacketResult::Stall, 0};
        }
        const bool setCur = !in && s.bRequest == kRequestCur;
        const bool getCur = in && s.bRequest == kRequestCur;
        const bool getRange = in && s.bRequest == kRequestRange;

        if (entity == kClockSource && channel == 0) {
            if (selector == kClockFrequencyControl) {
                if (setCur && s.wLength == 4) {
                    // Control has already checked that an OUT transfer carries wLength bytes, so
                    // all four bytes are present.
                    const uint32_t rate = data[0] | data[1] << 8 | data[2] << 16 | uint32_t{data[3]} << 24;
                    if (std::find(kSampleRates.begin(), kSampleRates.end(), rate) == kSampleRates.end()) {
                        return {PacketResult::Stall, 0};
                    }
                    // Writing the current rate again keeps the buffers and the lock.
                    if (rate != sampleRate) {
                        // The converters relock: whatever was buffered is
                        // gone, and the clock is not valid until locked.
                        sampleRate = rate;
                        UpdateRate();
                        phase = 0;
                        ResetPlayback();
                        ResetCapture();
                        // The lock time counts in microframes from the last tick: 5 ms is 40
                        // microframes. A lock time of 0 sets lockAt to lastTick, so the clock
                        // counts as locked at once.
                        lockAt = lastTick + static_cast<uint64_t>(std::llround(lockMs * 8.0));
                        locked = lockAt <= lastTick;
                        RestartFeedback(lockAt);
                    }
                    return {PacketResult::Ok, 4};
                }
                if (getCur) {
                    uint8_t v[4];
                    Put32(v, 0, sampleRate);
                    return Reply(data, s.wLength, v);
                }
                if (getRange) {
                    // The range reply is a two-byte count followed by one min, max and resolution
                    // triple of four bytes each per rate, with min equal to max and a resolution
                    // of 0.
                    std::array<uint8_t, 2 + kSampleRates.size() * 12> v{};
                    Put16(v, 0, static_cast<uint16_t>(kSampleRates.size()));
                    for (size_t i = 0; i < kSampleRates.size(); ++i) {
                        Put32(v, 2 + i * 12, kSampleRates[i]);
                        Put32(v, 6 + i * 12, kSampleRates[i]);
                        Put32(v, 10 + i * 12, 0);
                    }
                    return Reply(data, s.wLength, v);
                }
            } else if (selector == kClockValidControl && getCur) {
                const uint8_t v[1] = {static_cast<uint8_t>(locked ? 1 : 0)};
                return Reply(data, s.wLength, v);
            }
            return {PacketResult::Stall, 0};
        }

        if (entity == kOutputFeatureUnit || entity == kInputFeatureUnit) {
            FeatureUnitState& unit = entity == kOutputFeatureUnit ? outputUnit : inputUnit;
            if (modeRequest) {
                // Mode bytes go one per SET_CUR on channel 0 with a one-byte payload; any other
                // form stalls and ends the sequence.
                if (setCur && channel == 0 && s.wLength == 1) {
                    return ModeByte(data[0]);
                }
                modeStage = 0;
                return {PacketResult::Stall, 0};
            }
            // Only channels 1 to kChannels have mute and volume; channel 0 stalls here.
            if (channel < 1 || channel > kChannels) {
                return {PacketResult::Stall, 0};
            }
            const size_t c = channel - 1u;
            if (selector == kMuteControl) {
                // Mute values other than 0 or 1 stall and leave the mute as it was.
                if (setCur && s.wLength == 1 && data[0] <= 1) {
                    unit.mute[c] = data[0] != 0;
                    return {PacketResult::Ok, 1};
                }
                if (getCur) {
                    const uint8_t v[1] = {static_cast<uint8_t>(unit.mute[c])};
                    return Reply(data, s.wLength, v);
                }
            } else if (selector == kVolumeControl) {
                if (setCur && s.wLength == 2) {
                    unit.SetVolume(c, static_cast<int16_t>(data[0] | data[1] << 8));
                    return {PacketResult::Ok, 2};
                }
                if (getCur) {
                    uint8_t v[2];
                    Put16(v, 0, static_cast<uint16_t>(unit.volume[c]));
                    return Reply(data, s.wLength, v);
                }
                if (getRange) {
                    uint8_t v[8];
                    // One subrange: min, max and resolution.
                    Put16(v, 0, 1);
                    Put16(v, 2, static_cast<uint16_t>(kVolumeMin));
                    Put16(v, 4, static_cast<uint16_t>(kVolumeMax));
                    Put16(v, 6, static_cast<uint16_t>(kVolumeResolution));
                    return Reply(data, s.wLength, v);
                }
            }
        }
        return {PacketResult::Stall, 0};
    }
};

// ---------------------------------------------------------------- bus side

VirtualKoralin::VirtualKoralin() : impl_(std::make_unique<Impl>()) {}
VirtualKoralin::~VirtualKoralin() = default;

bool VirtualKoralin::Attached() const { return attached_.load(); }

// Checks run in order: detach first, then the never-answer mode, then payload length. No-device
// and no-answer results are not logged; every other outcome is.
ControlResult VirtualKoralin::Control(const SetupPacket& setup, std::span<uint8_t> data) {
    std::lock_guard lock(impl_->mutex);
    if (!attached_) {
        return {PacketResult::NoDevice, 0};
    }
    if (impl_->neverAnswer) return {PacketResult::NoAnswer, 0};
    const bool in = setup.bmRequestType & 0x80;
    ControlResult r;
    // An OUT request must carry all wLength bytes; the class handlers read the payload without
    // checking its size again.
    if (!in && data.size() < setup.wLength) {
        r = {PacketResult::Error, 0};  // the host sent less than it announced
    } else if (impl_->stallAll) {
        r = {PacketResult::Stall, 0};
    } else if ((setup.bmRequestType & 0x60) == 0x00) {
        r = impl_->Standard(setup, data);
    } else if ((setup.bmRequestType & 0x60) == 0x20) {
        r = impl_->Class(setup, data);
    } else {
        r = {PacketResult::Stall, 0};
    }
    // Only an OUT payload is logged; IN replies are left out of the record.
    const size_t sent = in ? 0 : std::min<size_t>(setup.wLength, data.size());
    impl_->Log(setup, std::span<const uint8_t>(data.data(), sent), r.result);
    return r;
}

PacketResult VirtualKoralin::SetConfiguration(uint8_t value) {
    std::lock_guard lock(impl_->mutex);
    if (!attached_) {
        return PacketResult::NoDevice;
    }
    if (impl_->neverAnswer) return PacketResult::NoAnswer;
    const PacketResult r = impl_->SetConfigurationLocked(value);
    // Logged as the standard SET_CONFIGURATION packet it stands for, so the log reads the same
    // whichever path issued it.
    impl_->Log(SetupPacket{0x00, 0x09, value, 0, 0}, {}, r);
    return r;
}

PacketResult VirtualKoralin::SetInterface(uint8_t interfaceNumber, uint8_t alternate) {
    std::lock_guard lock(impl_->mutex);
    if (!attached_) {
        return PacketResult::NoDevice;
    }
    if (impl_->neverAnswer) return PacketResult::NoAnswer;
    const PacketResult r = impl_->SetInterfaceLocked(interfaceNumber, alternate);
    impl_->Log(SetupPacket{0x01, 0x0B, alternate, interfaceNumber, 0}, {}, r);
    return r;
}

PacketResult VirtualKoralin::IsoOut(uint8_t endpointAddress, uint64_t microframe, std::span<const uint8_t> packet) {
    std::lock_guard lock(impl_->mutex);
    Impl& d = *impl_;
    if (!attached_) {
        return PacketResult::NoDevice;
    }
    // Only the playback OUT endpoint with a streaming alternate takes data.
    if (endpointAddress != kEndpointOut || !d.PlaybackStreaming()) {
        return PacketResult::Error;  // nobody listens on that endpoint
    }
    // Injected faults are checked before random errors, so a fault that fires does not draw from
    // the generator.
    if (auto fault = d.IsoFaultFor(endpointAddress, microframe)) {
        return *fault;
    }
    if (d.TransactionError()) return PacketResult::Error;
    const bool wide = d.alternate[kPlaybackInterface] == kAlternate24Bit;
    const size_t bpf = wide ? kBytesPerFrame24 : kBytesPerFrame16;
    // An oversize packet is rejected whole and not counted as an out packet.
    if (packet.size() > (wide ? kDataMaxPacket24 : kDataMaxPacket16)) {
        ++d.stats.oversizePackets;
        return PacketResult::Error;
    }
    ++d.stats.outPackets;
    const size_t frames = packet.size() / bpf;
    // Trailing bytes that do not fill a frame are counted and dropped.
    d.stats.partialFrameBytes += packet.size() % bpf;
    // While unlocked, frames are accepted but discarded; the FIFO keeps what it had.
    if (!d.locked) {
        // Accepted on the wire, but no clock takes the samples anywhere.
        d.stats.framesUnlocked += frames;
        return PacketResult::Ok;
    }
    d.stats.framesReceived += frames;
    const size_t limit = d.LimitFrames();
    // Frames beyond the limit are dropped from the end of the packet: with a limit of 384, 380
    // frames buffered and 6 arriving, 4 fit and 2 overflow.
    const size_t fit = std::min(frames, limit > d.fifoCount ? limit - d.fifoCount : 0);
    if (fit < frames) {
        ++d.stats.overflows;
        d.stats.overflowFrames += frames - fit;
    }
    const uint8_t* p = packet.data();
    for (size_t f = 0; f < fit; ++f) {
        int32_t* slot = &d.fifo[((d.fifoHead + d.fifoCount + f) % kFifoCapacity) * kChannels];
        for (size_t c = 0; c < kChannels; ++c) {
            if (wide) {
                const uint32_t word = p[0] | p[1] << 8 | uint32_t{p[2]} << 16;
                // Shifting the 24-bit word to the top and back sign-extends it: 0xFFFFFF becomes
                // -1.
                slot[c] = static_cast<int32_t>(word << 8) >> 8;
                p += 3;
            } else {
                // Sixteen-bit samples are scaled into the 24-bit range the FIFO holds: 0x8000
                // becomes -8388608.
                slot[c] = static_cast<int16_t>(p[0] | p[1] << 8) * 256;
                p += 2;
            }
        }
    }
    d.fifoCount += fit;
    return PacketResult::Ok;
}

PacketResult VirtualKoralin::IsoIn(uint8_t endpointAddress, uint64_t microframe, std::span<uint8_t> buffer,
                                   size_t& length) {
    // Set before anything else so that every early return reports zero bytes.
    length = 0;
    std::lock_guard lock(impl_->mutex);
    Impl& d = *impl_;
    if (!attached_) {
        return PacketResult::NoDevice;
    }
    // The feedback endpoint answers only while playback is streaming; otherwise it falls through
    // to the capture check and errors.
    if (endpointAddress == kEndpointFeedback && d.PlaybackStreaming()) {
        if (auto fault = d.IsoFaultFor(endpointAddress, microframe)) {
            return *fault;
        }
        if (d.TransactionError()) return PacketResult::Error;
        // Dithered so that the values average to the crystal's rate exactly.
        d.feedbackPhase += d.rateMicroHz * 65536;
        int64_t value = d.feedbackPhase / kPhaseModulus;
        d.feedbackPhase -= value * kPhaseModulus;
        value = d.Settled(value, microframe);
        uint8_t v[4];
        // The phase has already advanced, so a babbled poll loses that value while the running sum
        // stays on the crystal.
        if (buffer.size() < sizeof v) {
            ++d.stats.babbles;  // the device sends its four bytes whatever room the host gave
            return PacketResult::Babble;
        }
        Put32(v, 0, static_cast<uint32_t>(value));
        length = sizeof v;
        std::copy_n(v, length, buffer.begin());
        ++d.stats.feedbackPolls;
        d.stats.lastFeedback = static_cast<uint32_t>(value);
        return PacketResult::Ok;
    }
    if (endpointAddress != kEndpointIn || !d.CaptureStreaming()) {
        return PacketResult::Error;
    }
    // A fault drops the pending frames and ends the capture run, counting an overrun if the host
    // had been collecting.
    if (auto fault = d.IsoFaultFor(endpointAddress, microframe)) {
        d.stats.framesLost += d.pendingCount;
        if (d.pendingCount && d.capturing) ++d.stats.captureOverruns;
        d.capturing = false;
        d.pendingCount = 0;
        return *fault;
    }
    // A random error loses the frames but leaves capturing set, so the next step does not count an
    // overrun for it.
    if (d.TransactionError()) {
        d.stats.framesLost += d.pendingCount;
        d.pendingCount = 0;
        return PacketResult::Error;
    }
    const bool wide = d.alternate[kCaptureInterface] == kAlternate24Bit;
    const size_t bpf = wide ? kBytesPerFrame24 : kBytesPerFrame16;
    // The packet is all pending frames or nothing; a buffer too small for them is babble.
    if (d.pendingCount * bpf > buffer.size()) {
        // The device sends what it sampled; the host's buffer ends first.
        ++d.stats.babbles;
        if (d.capturing) ++d.stats.captureOverruns;
        d.capturing = false;
        d.stats.framesLost += d.pendingCount;
        d.pendingCount = 0;
        return PacketResult::Babble;
    }
    const size_t fit = d.pendingCount;
    uint8_t* p = buffer.data();
    for (size_t i = 0; i < fit * kChannels; ++i) {
        const auto word = static_cast<uint32_t>(d.pending[i]);
        if (wide) {
            *p++ = static_cast<uint8_t>(word);
            *p++ = static_cast<uint8_t>(word >> 8);
            *p++ = static_cast<uint8_t>(word >> 16);
        } else {
            *p++ = static_cast<uint8_t>(word >> 8);
            *p++ = static_cast<uint8_t>(word >> 16);
        }
    }
    ++d.stats.inPackets;
    d.stats.framesSent += fit;
    // Marks the host as collecting, so frames left uncollected at the next step count as an
    // overrun.
    d.capturing = true;
    d.pendingCount = 0;
    length = fit * bpf;
    // Every raggedEvery-th non-empty packet that has room gets bpf / 2 + 1 extra bytes of 0x7F, so
    // its length no longer ends on a frame boundary; with 8-byte frames that is 5 extra bytes.
    if (fit && d.raggedEvery && ++d.raggedCandidates % d.raggedEvery == 0 && buffer.size() > length) {
        const size_t extra = std::min(bpf / 2 + 1, buffer.size() - length);
        std::fill_n(buffer.begin() + static_cast<ptrdiff_t>(length), extra, uint8_t{0x7F});
        length += extra;
        ++d.stats.raggedPackets;
    }
    return PacketResult::Ok;
}

void VirtualKoralin::Tick(uint64_t microframe) {
    std::lock_guard lock(impl_->mutex);
    Impl& d = *impl_;
    if (!attached_) {
        return;
    }
    // UnplugAfter(n) lets n more ticks run normally; the next one detaches the device without
    // stepping.
    if (d.unplugArmed) {
        if (d.unplugCountdown == 0) {
            d.unplugArmed = false;
            attached_ = false;
            return;
        }
        --d.unplugCountdown;
    }
    // One Tick may catch up on several microframes: lastTick 100 and Tick(103) steps 101, 102 and
    // 103. A repeated or earlier microframe steps nothing, and a gap above kMaxTickGap steps only
    // its last kMaxTickGap microframes.
    uint64_t steps = 1;
    if (d.ticked) {
        steps = microframe > d.lastTick ? std::min(microframe - d.lastTick, kMaxTickGap) : 0;
    }
    d.ticked = true;
    // lastTick never moves back, so gaps and lock deadlines stay measured from the latest
    // microframe seen.
    d.lastTick = std::max(d.lastTick, microframe);
    for (uint64_t i = 0; i < steps; ++i) {
        d.StepMicroframe(microframe - steps + 1 + i);
    }
}

// ---------------------------------------------------------------- configuration

void VirtualKoralin::SetDriftPpm(double ppm) {
    std::lock_guard lock(impl_->mutex);
    // A non-finite drift becomes 0. The phase is kept, so a drift change takes effect smoothly
    // from the next microframe.
    impl_->ppm = std::isfinite(ppm) ? std::clamp(ppm, -kMaxPpm, kMaxPpm) : 0.0;
    impl_->UpdateRate();
}

double VirtualKoralin::DriftPpm() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->ppm;
}

double VirtualKoralin::CrystalRate() const {
    std::lock_guard lock(impl_->mutex);
    return static_cast<double>(impl_->rateMicroHz) / kMicro;
}

void VirtualKoralin::SetFeedbackBehaviour(const FeedbackBehaviour& behaviour) {
    std::lock_guard lock(impl_->mutex);
    impl_->feedback = behaviour;
}

void VirtualKoralin::SetClockLockTime(double milliseconds) {
    std::lock_guard lock(impl_->mutex);
    // A non-positive or non-finite time becomes 0, which makes the next rate change lock at once;
    // a relock already under way keeps its deadline.
    impl_->lockMs = std::isfinite(milliseconds) && milliseconds > 0 ? milliseconds : 0.0;
}

bool VirtualKoralin::ClockValid() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->locked;
}

void VirtualKoralin::SetTransactionErrorRate(double perPacket, uint64_t seed) {
    std::lock_guard lock(impl_->mutex);
    // Reseeding also restarts the feedback jitter sequence, since both share the generator.
    impl_->errorRate = std::isfinite(perPacket) ? std::clamp(perPacket, 0.0, 1.0) : 0.0;
    impl_->random.seed(seed);
}

void VirtualKoralin::SetPlaybackBuffering(size_t startFrames, size_t limitFrames) {
    std::lock_guard lock(impl_->mutex);
    // A setting of 0 restores the rate-derived default; the change applies to the next start or
    // packet, not to frames already buffered.
    impl_->startFramesSetting = startFrames;
    impl_->limitFramesSetting = limitFrames;
}

uint32_t VirtualKoralin::SampleRate() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->sampleRate;
}

uint8_t VirtualKoralin::Configuration() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->configuration;
}

uint8_t VirtualKoralin::Alternate(uint8_t interfaceNumber) const {
    std::lock_guard lock(impl_->mutex);
    // Interface numbers beyond the table read as alternate 0.
    return interfaceNumber < impl_->alternate.size() ? impl_->alternate[interfaceNumber] : 0;
}

bool VirtualKoralin::Mute(uint8_t unit, unsigned channel) const {
    std::lock_guard lock(impl_->mutex);
    if (channel < 1 || channel > kChannels) {
        return false;
    }
    // Any unit other than the output unit reads the input unit; a channel outside 1 to kChannels
    // reads unmuted.
    return (unit == kOutputFeatureUnit ? impl_->outputUnit : impl_->inputUnit).mute[channel - 1];
}

int16_t VirtualKoralin::Volume(uint8_t unit, unsigned channel) const {
    std::lock_guard lock(impl_->mutex);
    if (channel < 1 || channel > kChannels) {
        return 0;
    }
    return (unit == kOutputFeatureUnit ? impl_->outputUnit : impl_->inputUnit).volume[channel - 1];
}

bool VirtualKoralin::Loopback() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->loopback;
}

uint8_t VirtualKoralin::LastMode() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->lastMode;
}

uint32_t VirtualKoralin::ModeOneCount() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->modeOneCount;
}

VirtualKoralinStats VirtualKoralin::Stats() const {
    std::lock_guard lock(impl_->mutex);
    // A snapshot under the lock, with the live FIFO fill and playing flag added.
    VirtualKoralinStats s = impl_->stats;
    s.fifoFrames = impl_->fifoCount;
    s.playing = impl_->playing;
    return s;
}

std::vector<ControlRecord> VirtualKoralin::ControlLog() const {
    std::lock_guard lock(impl_->mutex);
    const Impl& d = *impl_;
    std::vector<ControlRecord> out;
    out.reserve(d.logCount);
    for (size_t i = 0; i < d.logCount; ++i) {
        // Oldest first: the oldest record sits logCount entries behind logNext in the ring.
        out.push_back(d.log[(d.logNext + kLogEntries - d.logCount + i) % kLogEntries]);
    }
    return out;
}

void VirtualKoralin::ClearControlLog() {
    std::lock_guard lock(impl_->mutex);
    // Only hides the old records; new ones continue from logNext and overwrite them.
    impl_->logCount = 0;
}

void VirtualKoralin::SetSource(unsigned channel, std::shared_ptr<SignalSource> source) {
    if (channel >= kChannels) {
        return;
    }
    std::shared_ptr<SignalSource> old;
    {
        std::lock_guard lock(impl_->mutex);
        old = std::exchange(impl_->sources[channel], std::move(source));
    }
    // old is released outside the lock: a large WAV source frees its samples here.
}

void VirtualKoralin::SetSilence(unsigned channel) { SetSource(channel, nullptr); }

void VirtualKoralin::SetTone(unsigned channel, double frequencyHz, double levelDbfs) {
    SetSource(channel, std::make_shared<ToneSource>(frequencyHz, levelDbfs));
}

void VirtualKoralin::SetTestPattern(unsigned channel) {
    SetSource(channel, std::make_shared<TestPatternSource>(channel));
}

bool VirtualKoralin::SetWavFile(unsigned channel, const std::string& path, unsigned fileChannel, std::string* error) {
    // The file is opened before the channel is checked, so an out-of-range channel opens it and
    // then returns false.
    auto source = WavFileSource::Open(path, fileChannel, error);
    if (!source || channel >= kChannels) {
        return false;
    }
    SetSource(channel, std::move(source));
    return true;
}

void VirtualKoralin::AddSink(std::shared_ptr<SignalSink> sink) {
    if (!sink) {
        return;
    }
    std::lock_guard lock(impl_->mutex);
    impl_->sinks.push_back(std::move(sink));
}

void VirtualKoralin::RemoveSink(const std::shared_ptr<SignalSink>& sink) {
    std::lock_guard lock(impl_->mutex);
    // Removes every entry sharing this pointer; a sink that was not added is ignored.
    std::erase(impl_->sinks, sink);
}

std::shared_ptr<WavFileSink> VirtualKoralin::RecordToWav(const std::string& path, std::string* error,
                                                         files::WhenFull whenFull) {
    // The file is opened at the rate current now; sinks are fed only while playback runs.
    auto sink = WavFileSink::Open(path, SampleRate(), error, whenFull);
    if (sink) AddSink(sink);
    return sink;
}

void VirtualKoralin::InjectDescriptorFault(uint8_t descriptorType, DescriptorFaultKind kind, unsigned count) {
    std::lock_guard lock(impl_->mutex);
    if (count == 0) {
        impl_->descriptorFault.reset();
    } else {
        // Replaces any earlier descriptor fault; only one is active at a time.
        impl_->descriptorFault = Impl::DescriptorFault{descriptorType, kind, count};
    }
}

void VirtualKoralin::FailClassRequest(uint8_t entity, uint8_t controlSelector, unsigned count) {
    std::lock_guard lock(impl_->mutex);
    // A count of 0 fails every matching request until ClearFaults; entries are consumed in the
    // order they were added.
    impl_->classFaults.push_back({entity, controlSelector, count, count == 0});
}

void VirtualKoralin::FailSetInterface(uint8_t interfaceNumber, unsigned count) {
    std::lock_guard lock(impl_->mutex);
    impl_->interfaceFaults.push_back({interfaceNumber, 0, count, count == 0});
}

// Stalls every standard and class control request and both select calls; the never-answer mode and
// detach take precedence.
void VirtualKoralin::StallEverything(bool on) {
    std::lock_guard lock(impl_->mutex);
    impl_->stallAll = on;
}

void VirtualKoralin::NeverAnswer(bool on) {
    std::lock_guard lock(impl_->mutex);
    impl_->neverAnswer = on;
}

void VirtualKoralin::SendRaggedCapturePackets(uint32_t everyNth) {
    std::lock_guard lock(impl_->mutex);
    // 0 turns ragged packets off; the count restarts, so the next N-th non-empty packet is the
    // first padded one.
    impl_->raggedEvery = everyNth;
    impl_->raggedCandidates = 0;
}

void VirtualKoralin::AddIsoFault(const IsoFault& fault) {
    std::lock_guard lock(impl_->mutex);
    impl_->isoFaults.push_back({fault, 0});
}

// Fault settings only: drift, error rate, feedback behaviour and lock time stay as they are.
void VirtualKoralin::ClearFaults() {
    std::lock_guard lock(impl_->mutex);
    impl_->descriptorFault.reset();
    impl_->classFaults.clear();
    impl_->interfaceFaults.clear();
    impl_->stallAll = false;
    impl_->neverAnswer = false;
    impl_->raggedEvery = 0;
    impl_->isoFaults.clear();
    impl_->unplugArmed = false;
}

void VirtualKoralin::Unplug() {
    std::lock_guard lock(impl_->mutex);
    // Takes effect at once and cancels any pending countdown.
    impl_->unplugArmed = false;
    attached_ = false;
}

void VirtualKoralin::UnplugAfter(uint64_t microframes) {
    std::lock_guard lock(impl_->mutex);
    impl_->unplugArmed = true;
    impl_->unplugCountdown = microframes;
}

void VirtualKoralin::Plug() {
    std::lock_guard lock(impl_->mutex);
    impl_->unplugArmed = false;
    // A replug powers the device on afresh: bus state resets, while faults (except the countdown),
    // stats and settings remain.
    impl_->PowerOn();
    attached_ = true;
}

}  // namespace usbsim
