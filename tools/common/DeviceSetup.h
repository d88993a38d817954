// What the machine's programs (koralind, koralin-demo) do to the virtual
// Koralin from their command lines: input sources as "CH=tone:HZ[:DBFS]",
// "CH=wav:PATH", "CH=pattern" or "CH=silence", and the outputs watched over
// the last whole second.
#pragma once

#include "usb/AudioSignals.h"
#include "usb/VirtualKoralin.h"

#include <array>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace tooling {

struct InputSource {
    std::string kind;  // tone, wav, pattern, silence
    double hz = 0, levelDbfs = -6.0;
    std::string path;
};
// The source part alone, checked for form (a WAV file is read only when applied).
bool ParseInputSource(const std::string& source, InputSource* parsed, std::string* error);
// The source part ("tone:1000:-6") on input `channel` (0-3). False with
// *error set when it is malformed or the file cannot be read.
bool ApplyInputSource(usbsim::VirtualKoralin& device, unsigned channel, const std::string& source,
                      std::string* error);
// "CH=SOURCE" with CH counted from 1, as the device's inputs are labelled.
bool ParseInputOption(const std::string& text, unsigned* channel, std::string* source, std::string* error);
// A drift the device model accepts (a number within ±10000 ppm).
bool ParseDrift(const std::string& text, double* ppm, std::string* error);

// The outputs' peak, RMS and dominant frequency over the last whole second:
// an analyser on the outputs, read and restarted once a second.
class OutputMonitor {
public:
    explicit OutputMonitor(usbsim::VirtualKoralin& device);
    ~OutputMonitor();
    std::array<usbsim::SignalAnalyser::ChannelReport, usbsim::kAudioChannels> LastSecond() const;

private:
    usbsim::VirtualKoralin& device_;
    std::shared_ptr<usbsim::SignalAnalyser> analyser_;
    mutable std::mutex mutex_;
    std::array<usbsim::SignalAnalyser::ChannelReport, usbsim::kAudioChannels> last_{};
    bool stop_ = false;
    std::condition_variable cv_;
    std::thread thread_;
};

}  // namespace tooling
