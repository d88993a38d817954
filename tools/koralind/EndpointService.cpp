// The machine's audio engine: lists the endpoints, plays a tone or a WAV file
// into a speaker endpoint and records a microphone endpoint to a WAV file,
// re-opening the stream when the endpoint announces a format change.
#include "EndpointService.h"

#include "AudioEngine.h"
#include "machine/Wire.h"
#include "usb/AudioSignals.h"

#include <sndfile.h>

#include <cmath>
#include <cstdio>
#include <memory>
#include <mutex>
#include <sstream>

namespace koralind {
namespace {

constexpr double kToneLevelDbfs = -6.0;
// Each Play call moves rate / 10 frames: at 48000 Hz that is 4800 frames, a tenth of a second. So
// the format is checked about ten times a second.
constexpr ULONG kChunksPerSecond = 10;  // the format-change event is looked at between chunks

ksim::LocalProcess& EngineProcess() {
    // Created on first use and never deleted, so every stream for the life of the process shares
    // one LocalProcess.
    static auto* p = new ksim::LocalProcess(4);  // the engine's process, for as long as the machine runs
    return *p;
}

// Converts each wide character to char by value.
std::string Narrow(const std::wstring& w) { return std::string(w.begin(), w.end()); }

// Splits the argument at newlines. "WaveSpeaker1\ntone:440\nevent" gives three fields; a trailing
// newline adds no empty field, but two newlines in a row give one.
std::vector<std::string> Fields(const std::wstring& argument) {
    std::vector<std::string> out;
    std::stringstream in(Narrow(argument));
    for (std::string line; std::getline(in, line, '\n');) out.push_back(line);
    return out;
}

// Names the statuses Stream::Open and streaming are expected to return; any other status shows as
// hex, for example "status 0x00000001".
std::string StatusText(NTSTATUS status) {
    switch (status) {
    case STATUS_OBJECT_NAME_NOT_FOUND:
        return "no such endpoint (is the Koralin plugged in, and koralind started with --windows-audio?)";
    case STATUS_INSUFFICIENT_RESOURCES: return "the endpoint is in use";
    case STATUS_NO_MATCH: return "the endpoint offers no format (no device rate)";
    case STATUS_DEVICE_NOT_CONNECTED: return "the Koralin went away";
    case STATUS_IO_TIMEOUT: return "the endpoint stopped moving";
    default: {
        char text[32];
        std::snprintf(text, sizeof text, "status 0x%08X", static_cast<unsigned>(status));
        return text;
    }
    }
}

// Builds an answer carrying a nonzero status and a message, which koralinctl shows as the reason.
machine::ControlAnswer Refused(NTSTATUS status, const std::string& what) {
    machine::ControlAnswer a;
    a.status = status;
    a.text = what;
    return a;
}

machine::ControlAnswer Endpoints() {
    machine::ControlAnswer a;
    // One line per endpoint, for example "WaveSpeaker1 render idle 48000". "absent" replaces the
    // in-use state for an endpoint that is not present.
    for (const auto& e : audioengine::ListEndpoints(&EngineProcess())) {
        a.text += Narrow(e.name) + " " + (e.capture ? "capture" : "render") + " " +
                  (e.present ? (e.inUse ? "in-use" : "idle") : "absent") + " " + std::to_string(e.rate) + "\n";
    }
    return a;
}

// A stereo source rendered at whatever rate the stream runs at.
struct Source {
    std::shared_ptr<usbsim::SignalSource> left, right;
    // frames must hold 2 * count int32 values, filled left and right alternately. Each sample is
    // shifted left 8 bits through uint32_t, so 24-bit values sit in the top of 32 bits (1 becomes
    // 256), and the shift stays defined for negatives.
    void Render(int32_t* frames, size_t count, ULONG rate) {
        std::vector<int32_t> l(count), r(count);
        left->Render(l, rate);
        right->Render(r, rate);
        for (size_t i = 0; i < count; ++i) {
            frames[2 * i] = static_cast<int32_t>(static_cast<uint32_t>(l[i]) << 8);
            frames[2 * i + 1] = static_cast<int32_t>(static_cast<uint32_t>(r[i]) << 8);
        }
    }
};

// Fills both channels from a "tone:HZ" or "wav:PATH" spec. It returns false with a message in
// error for anything else.
bool MakeSource(const std::string& spec, Source* source, std::string* error) {
    if (spec.rfind("tone:", 0) == 0) {
        // atof gives 0 for a non-numeric frequency, which the range check below refuses.
        const double hz = std::atof(spec.c_str() + 5);
        if (!(hz > 0 && hz < 96000)) {
            *error = "a tone is from 1 Hz up";
            return false;
        }
        source->left = std::make_shared<usbsim::ToneSource>(hz, kToneLevelDbfs);
        source->right = std::make_shared<usbsim::ToneSource>(hz, kToneLevelDbfs);
        return true;
    }
    if (spec.rfind("wav:", 0) == 0) {
        const std::string path = spec.substr(4);
        auto left = usbsim::WavFileSource::Open(path, 0, error);
        if (!left) return false;
        std::string ignored;
        // Channel 1 may not exist. In that case the right side reopens channel 0, so a mono file
        // plays on both sides, and the first error is discarded.
        auto right = usbsim::WavFileSource::Open(path, 1, &ignored);
        source->left = left;
        source->right = right ? std::shared_ptr<usbsim::SignalSource>(right) : usbsim::WavFileSource::Open(path, 0, error);
        return source->right != nullptr;
    }
    *error = "a source is tone:HZ or wav:PATH";
    return false;
}

machine::ControlAnswer Play(const machine::ControlCommand& c) {
    const auto f = Fields(c.argument);
    // c.value is the length in seconds; !(value > 0) also refuses NaN.
    if (f.size() < 3 || !(c.value > 0)) return Refused(STATUS_INVALID_PARAMETER, "play needs an endpoint, a source and seconds");
    Source source;
    std::string error;
    if (!MakeSource(f[1], &source, &error)) return Refused(STATUS_INVALID_PARAMETER, error);
    audioengine::StreamOptions options;
    // Any third field other than "polling" means event-driven.
    options.polling = f[2] == "polling";
    std::unique_ptr<audioengine::Stream> s;
    NTSTATUS status = audioengine::Stream::Open(&EngineProcess(), std::wstring(f[0].begin(), f[0].end()), options, &s);
    if (!NT_SUCCESS(status)) return Refused(status, f[0] + ": " + StatusText(status));
    if (s->Capture()) return Refused(STATUS_INVALID_PARAMETER, f[0] + " is a recording endpoint");
    // The length is rounded to chunks: 2.0 s gives 20 chunks, 0.14 s gives 1, and 0.04 s gives 0,
    // in which case nothing plays.
    const long chunks = std::lround(c.value * kChunksPerSecond);
    long played = 0;
    ULONG reopened = 0;
    while (played < chunks) {
        // The rate is read before every chunk, so after a reopen both rendering and chunk size use
        // the new rate.
        const ULONG rate = s->Rate();
        status = s->Play([&](int32_t* frames, size_t n) { source.Render(frames, n, rate); }, rate / kChunksPerSecond);
        if (!NT_SUCCESS(status)) break;
        ++played;
        // The format is checked after each chunk. The stream is stopped before reopening, and
        // counting continues, so played still totals the requested chunks.
        if (s->FormatChanged()) {
            s->Stop();
            status = s->Reopen();
            if (!NT_SUCCESS(status)) break;
            ++reopened;
        }
    }
    // Stopped even after a failure, before the status is turned into a refusal.
    s->Stop();
    if (!NT_SUCCESS(status)) return Refused(status, f[0] + ": " + StatusText(status));
    machine::ControlAnswer a;
 char seconds[32];
    // The reported time comes from chunks, not frames: 20 chunks prints "2.0".
    std::snprintf(seconds, sizeof seconds, "%.1f", static_cast<double>(played) / kChunksPerSecond);
    a.text = std::string("played ") + seconds + " s of " + f[1] + " into " + f[0] + " at " +
             std::to_string(s->Rate()) + " Hz (" + (options.polling ? "polling" : "event-driven") + ")";
    if (reopened) a.text += ", re-opened " + std::to_string(reopened) + " time(s) for a new rate";
    return a;
}

machine::ControlAnswer Record(const machine::ControlCommand& c) {
    const auto f = Fields(c.argument);
    if (f.size() < 2 || !(c.value > 0)) return Refused(STATUS_INVALID_PARAMETER, "record needs an endpoint, a file and seconds");
    audioengine::StreamOptions options;
    // Unlike play, record needs only two fields; a missing third field means event-driven.
    options.polling = f.size() > 2 && f[2] == "polling";
    std::unique_ptr<audioengine::Stream> s;
    NTSTATUS status = audioengine::Stream::Open(&EngineProcess(), std::wstring(f[0].begin(), f[0].end()), options, &s);
    if (!NT_SUCCESS(status)) return Refused(status, f[0] + ": " + StatusText(status));
    if (!s->Capture()) return Refused(STATUS_INVALID_PARAMETER, f[0] + " is a playback endpoint");
    SF_INFO info{};
    // The file takes the rate the stream opened at; a format change during recording is not
    // re-checked here.
    info.samplerate = static_cast<int>(s->Rate());
    info.channels = 2;
    info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_24;
    SNDFILE* file = sf_open(f[1].c_str(), SFM_WRITE, &info);
    // sf_strerror(nullptr) reports the error of the last failed sf_open.
    if (!file) return Refused(STATUS_INVALID_PARAMETER, "cannot write " + f[1] + ": " + sf_strerror(nullptr));
    sf_count_t written = 0;
    // The total frame count is round(seconds * rate): 1.5 s at 48000 Hz gives 72000.
    const size_t frames = static_cast<size_t>(std::lround(c.value * s->Rate()));
    // Each block of n interleaved stereo frames is appended as full-scale 32-bit ints, which
    // libsndfile stores as 24-bit PCM. written counts the frames actually written.
    status = s->Record([&](const int32_t* samples, size_t n) { written += sf_writef_int(file, samples, static_cast<sf_count_t>(n)); },
                       frames);
    // The file is closed before the status is checked, so a failed recording still leaves a closed
    // WAV holding whatever was written.
    s->Stop();
    sf_close(file);
    if (!NT_SUCCESS(status)) return Refused(status, f[0] + ": " + StatusText(status));
    machine::ControlAnswer a;
    a.text = "recorded " + std::to_string(written) + " frames from " + f[0] + " at " + std::to_string(s->Rate()) +
             " Hz into " + f[1];
    return a;
}

}  // namespace

bool IsEndpointOperation(uint32_t operation) {
    // True for the three operations EndpointControl answers.
    return operation == wire::CtlEndpoints || operation == wire::CtlPlay || operation == wire::CtlRecord;
}

machine::ControlAnswer EndpointControl(const machine::ControlCommand& c) {
    switch (c.operation) {
    case wire::CtlEndpoints: return Endpoints();
    case wire::CtlPlay: return Play(c);
    case wire::CtlRecord: return Record(c);
    // Any other operation is answered with STATUS_NOT_SUPPORTED.
    default: return Refused(STATUS_NOT_SUPPORTED, "no such operation");
    }
}

}  // namespace koralind
