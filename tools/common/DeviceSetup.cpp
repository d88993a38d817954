// Input sources and output analysis of the virtual Koralin for the programs.
#include "DeviceSetup.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>

namespace tooling {
namespace {
// Accepts text only when strtod consumes all of it, reports no range error and gives a finite
// value: "12abc" stops at 'a', "1e999" sets ERANGE, and "nan" parses but fails isfinite.
bool ParseNumber(const std::string& text, double* value) {
    // Without this test an empty string would pass, since strtod leaves end at the start, which is
    // also the string's end.
    if (text.empty()) return false;
    char* end = nullptr;
    // strtod only sets errno on failure, so a stale value must be cleared first.
    errno = 0;
    *value = std::strtod(text.c_str(), &end);
    return errno == 0 && end == text.c_str() + text.size() && std::isfinite(*value);
}
}  // namespace

bool ParseInputSource(const std::string& source, InputSource* parsed, std::string* error) {
    if (source == "silence" || source == "pattern") {
        parsed->kind = source;
        return true;
    }
    // A bare "wav:" fails the length test and falls through to the general error.
    if (source.rfind("wav:", 0) == 0 && source.size() > 4) {
        parsed->kind = "wav";
        parsed->path = source.substr(4);
        return true;
    }
    if (source.rfind("tone:", 0) == 0) {
        const std::string rest = source.substr(5);
        const size_t colon = rest.find(':');
        parsed->kind = "tone";
        // The default level is set before parsing, so "tone:440" gets -6 dBFS even when *parsed is
        // reused; "tone:440:-12" gives 440 Hz at -12.
        parsed->levelDbfs = -6.0;
        // With no colon, substr(0, npos) takes the whole rest as the frequency.
        if (ParseNumber(rest.substr(0, colon), &parsed->hz) && parsed->hz > 0 && parsed->hz < 96000 &&
            (colon == std::string::npos || (ParseNumber(rest.substr(colon + 1), &parsed->levelDbfs) && parsed->levelDbfs <= 0)))
            return true;
        *error = "a tone is tone:HZ[:DBFS] with 0 < HZ < 96000 and DBFS <= 0, not '" + source + "'";
        return false;
    }
    *error = "an input is tone:HZ[:DBFS], wav:PATH, pattern or silence, not '" + source + "'";
    return false;
}

bool ApplyInputSource(usbsim::VirtualKoralin& device, unsigned channel, const std::string& source,
                      std::string* error) {
    // The channel is zero-based here and is checked before the source is parsed.
    if (channel >= usbsim::kAudioChannels) {
        *error = "the Koralin has inputs 1 to " + std::to_string(usbsim::kAudioChannels);
        return false;
    }
    InputSource s;
    if (!ParseInputSource(source, &s, error)) return false;
    if (s.kind == "silence") {
        device.SetSilence(channel);
    } else if (s.kind == "pattern") {
        device.SetTestPattern(channel);
    } else if (s.kind == "tone") {
        device.SetTone(channel, s.hz, s.levelDbfs);
    } else {
        std::string why;
        if (!device.SetWavFile(channel, s.path, 0, &why)) {
            *error = "cannot read " + s.path + ": " + why;
            return false;
        }
    }
    return true;
}

bool ParseInputOption(const std::string& text, unsigned* channel, std::string* source, std::string* error) {
    const size_t eq = text.find('=');
    double ch = 0;
    // CH is parsed as a double so "2.0" passes, while the floor test rejects "1.5"; "2=tone:1000"
    // gives channel 1 and source "tone:1000".
    if (eq == std::string::npos || !ParseNumber(text.substr(0, eq), &ch) || ch < 1 ||
        ch > usbsim::kAudioChannels || ch != std::floor(ch)) {
        *error = "--input takes CH=SOURCE with CH from 1 to " + std::to_string(usbsim::kAudioChannels) + ", not '" +
                 text + "'";
        return false;
    }
    *channel = static_cast<unsigned>(ch) - 1;
    *source = text.substr(eq + 1);
    InputSource parsed;
    // Only the form is checked and the parsed value is discarded; a WAV path is not opened here.
    return ParseInputSource(*source, &parsed, error);
}

bool ParseDrift(const std::string& text, double* ppm, std::string* error) {
    if (!ParseNumber(text, ppm) || std::fabs(*ppm) > 10000) {
        *error = "the drift is a number of ppm from -10000 to 10000, not '" + text + "'";
        return false;
    }
    return true;
}

OutputMonitor::OutputMonitor(usbsim::VirtualKoralin& device)
    : device_(device), analyser_(std::make_shared<usbsim::SignalAnalyser>()) {
    device_.AddSink(analyser_);
    // Once a second the thread copies every channel's report under the mutex, then resets the
    // analyser so the next copy covers only the following second.
    thread_ = std::thread([this] {
        std::unique_lock<std::mutex> lk(mutex_);
        while (!cv_.wait_for(lk, std::chrono::seconds(1), [this] { return stop_; })) {
            for (unsigned ch = 0; ch < usbsim::kAudioChannels; ++ch) last_[ch] = analyser_->Report(ch);
            analyser_->Reset();
        }
    });
}

OutputMonitor::~OutputMonitor() {
    {
        std::lock_guard<std::mutex> g(mutex_);
        // stop_ is set under the mutex so the wait predicate sees it and the loop ends.
        stop_ = true;
        cv_.notify_all();
    }
    thread_.join();
    // The sink is removed only after the thread has been joined.
    device_.RemoveSink(analyser_);
}

std::array<usbsim::SignalAnalyser::ChannelReport, usbsim::kAudioChannels> OutputMonitor::LastSecond() const {
    std::lock_guard<std::mutex> g(mutex_);
    // Before the first second has passed, this returns value-initialized reports.
    return last_;
}

}  // namespace tooling
