// asiohost: an ASIO host on the command line. It loads a driver library by
// path and class id the way hosts do (DllGetClassObject, CreateInstance,
// IASIO), lists the driver, plays a tone or a WAV file, records to a WAV file
// (libsndfile), and measures the round trip of an impulse through the
// device's loopback. Reset, buffer-size and rate-change requests are answered
// as a DAW does: stop, dispose, release, load again, continue.
// Exit status: 0 done, 1 not done (no driver, no device, the driver refused),
// 2 a command line that makes no sense.
#include "asio.h"
#include "libloaderapi.h"
#include "windows.h"

#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>
#include <sndfile.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <time.h>
#include <unistd.h>
#include <vector>

namespace {

// The error behind exit status 1. main catches it, ends any stream and prints `what`.
struct Failure {
    std::string what;
};

// The highest 1-based channel number ParseChannels accepts.
constexpr int kMaxChannels = 32;

// ---------------------------------------------------------------- what a run does
struct Job {
    // play
    std::vector<int> outputs;
    // toneHz 0 means no tone. toneDbfs is the level in dB below full scale, turned into an
    // amplitude by ToneSample.
    double toneHz = 0, toneDbfs = -6;
    // Process loops over these frames by timeline position. An output column beyond the file's
    // channel count repeats the file's last channel.
    std::vector<int32_t> file;  // interleaved, one column per output
    int fileChannels = 0;
    // record
    std::vector<int> inputs;
    std::string recordPath;
    // latency
    bool latency = false;
    double seconds = 5;
    int32_t bufferFrames = 0;  // 0: the driver's preferred
    double rate = 0;           // 0: the driver's current
    bool json = false;
    bool quiet = false;
};

// What the buffer thread shares with the main thread.
struct Stream {
    IASIO* asio = nullptr;
    // Inputs come first, then outputs, each in job order. Process numbers input and output columns
    // separately while it walks this list.
    std::vector<ASIOBufferInfo> infos;
    // The buffer size in frames. It carries over a reset unless the driver asked for a new size,
    // or Run zeroes it before the first Begin.
    int32_t frames = 0;
    double rate = 0;
    int outCount = 0, inCount = 0;
    const Job* job = nullptr;
    // Host timeline, in frames, counted over every switch since the first start.
    std::atomic<int64_t> position{0};
    // Run's main loop stops once position reaches this.
    int64_t totalFrames = 0;
    std::atomic<int64_t> switches{0};
    std::vector<int32_t> recorded;  // interleaved inputs, reserved in advance
    // Frames written to `recorded` so far. It moves only after every input column of a buffer has
    // been written.
    std::atomic<size_t> recordedFrames{0};
    // Switch timing: the monotonic clock at each switch, for the pace and jitter.
    std::vector<int64_t> switchNs;
    // Published with release after its slot is written, so the main thread reads only filled
    // entries. Switches beyond the slots reserved in Run go untimed.
    std::atomic<size_t> switchCount{0};
    // Loopback impulses: where they went out and where they came back.
    int64_t nextImpulse = 0;
    std::vector<int64_t> impulsesOut, impulsesIn;
    // True from the moment an impulse is sent until it is seen on an input or forgotten.
    bool awaitingReturn = false;
    int impulsesLost = 0;
    // Requests from the driver, answered on the main thread.
    std::atomic<bool> resetRequested{false}, sizeChanged{false}, rateChanged{false};
    std::atomic<int> resets{0};
};
// The ASIO callbacks carry no context pointer, so they all work on this one stream.
Stream g_stream;

int64_t NowNs() {
    timespec t{};
    ::clock_gettime(CLOCK_MONOTONIC, &t);
    // CLOCK_MONOTONIC does not jump with wall-clock changes, so the differences stay valid for
    // timing switches.
    return int64_t{t.tv_sec} * 1'000'000'000 + t.tv_nsec;
}

// 24-bit audio in the upper bits, as the Koralin carries it: the low byte is zero.
int32_t ToneSample(double hz, double dbfs, double rate, int64_t n) {
    // dB to linear gain, scaled to the 24-bit peak. At -6 dBFS: 10^(-0.3) ≈ 0.501, times 8388607 ≈
    // 4204000.
    const double amplitude = std::pow(10.0, dbfs / 20.0) * 8388607.0;
    const auto v = static_cast<int32_t>(std::lround(amplitude * std::sin(2 * M_PI * hz * static_cast<double>(n) / rate)));
    // The shift goes through uint32_t so negative samples shift by bits too. The 24-bit value ends
    // up in the top three bytes.
    return static_cast<int32_t>(static_cast<uint32_t>(v) << 8);
}

// 2^30, half of int32 full scale. Process counts an input sample beyond half of this, either sign,
// as the impulse returning.
constexpr int32_t kImpulse = 0x40000000;
// At 48000 Hz impulses go out 12000 frames apart, far more than any round trip, so each return
// pairs with the latest send.
constexpr int64_t kImpulseSpacingMs = 250;

// An impulse that has not come back is counted lost, and its send time goes.
void ForgetImpulseInFlight(Stream& s) {
    // Popping the unanswered send time keeps impulsesOut and impulsesIn paired by index, which
    // main relies on for the trips.
    if (!s.awaitingReturn) return;
    s.impulsesOut.pop_back();
    ++s.impulsesLost;
    s.awaitingReturn = false;
}

// Runs on the driver's buffer thread once per switch. `half` picks buffer 0 or 1 of each channel,
// and `start` is the timeline frame of this buffer's first sample. Outputs are filled for the
// frames starting at start, inputs are read for the same frames, and then position and the
// counters are published.
void Process(int32_t half) {
    Stream& s = g_stream;
    const Job& job = *s.job;
    const int64_t start = s.position.load(std::memory_order_relaxed);
    const size_t n = s.switchCount.load(std::memory_order_relaxed);
    // Only the first switchNs.size() switches are timed; later ones skip the timestamp.
    if (n < s.switchNs.size()) {
        s.switchNs[n] = NowNs();
        s.switchCount.store(n + 1, std::memory_order_release);
    }
    int out = 0, in = 0;
    for (const ASIOBufferInfo& info : s.infos) {
        // Each buffer holds s.frames 32-bit integers, the size Begin zeroes.
        auto* samples = static_cast<int32_t*>(info.buffers[half]);
        if (info.isInput) {
            const int column = in++;
            if (job.latency) {
                // The scan runs only while an impulse is in flight and stops at the first sample
                // past the threshold. That sample's timeline frame is taken as the return.
                for (int32_t i = 0; i < s.frames && s.awaitingReturn; ++i) {
                    if (samples[i] > kImpulse / 2 || samples[i] < -kImpulse / 2) {
                        s.impulsesIn.push_back(start + i);
                        s.awaitingReturn = false;
                    }
                }
            }
            const size_t at = s.recordedFrames.load(std::memory_order_relaxed);
            // A buffer is written only when recording and when all of it fits in `recorded`. Index
            // (at + i) * inCount + column interleaves the inputs, for example frame 10 of input
            // column 1 with 2 inputs goes to slot 21.
            if (!job.recordPath.empty() && (at + static_cast<size_t>(s.frames)) * s.inCount <= s.recorded.size())
                for (int32_t i = 0; i < s.frames; ++i)
                    s.recorded[(at + static_cast<size_t>(i)) * s.inCount + column] = samples[i];
            continue;
        }
        const int column = out++;
        for (int32_t i = 0; i < s.frames; ++i) {
            const int64_t t = start + i;
            int32_t v = 0;
            // Only column 0 keeps the impulse bookkeeping: it forgets an unanswered impulse,
            // records the send and moves nextImpulse on.
            if (job.latency && t == s.nextImpulse) {
                // One impulse in flight at a time. One that has not come back
                // when the next is due was lost to a late buffer: it is
                // counted and forgotten, or a single glitch would end the
                // measurement.
                if (column == 0) ForgetImpulseInFlight(s);
                v = kImpulse;
                if (column == 0) {
                    s.impulsesOut.push_back(t);
                    s.awaitingReturn = true;
                    // At 48000 Hz the next impulse is due at t + 12000.
                    s.nextImpulse = t + static_cast<int64_t>(s.rate * kImpulseSpacingMs / 1000);
                }
            } else if (!job.file.empty()) {
                // The file loops by position. A 2-channel file of 1000 samples has 500 frames, so
                // t = 1234 plays frame 234.
                const size_t frame = static_cast<size_t>(t) % (job.file.size() / job.fileChannels);
                // A mono file feeds every output, and column 3 of a 2-channel file takes channel
                // 1.
                v = job.file[frame * job.fileChannels + std::min(column, job.fileChannels - 1)];
            } else if (job.toneHz > 0) {
                v = ToneSample(job.toneHz, job.toneDbfs, s.rate, t);
            }
            samples[i] = v;
        }
    }
    // Same room test as the writes above, so a buffer's frames are counted exactly when they were
    // stored.
    if (!job.recordPath.empty() && (s.recordedFrames + static_cast<size_t>(s.frames)) * s.inCount <= s.recorded.size())
        s.recordedFrames.fetch_add(static_cast<size_t>(s.frames), std::memory_order_release);
    // Release after the buffers are filled, matching the acquire in Run's loop.
    s.position.store(start + s.frames, std::memory_order_release);
    s.switches.fetch_add(1, std::memory_order_release);
}

// The driver calls one of the two switch forms. Both do the same work.
void BufferSwitch(int32_t half, ASIOBool) { Process(half); }

ASIOTime* BufferSwitchTimeInfo(ASIOTime* time, int32_t half, ASIOBool) {
    Process(half);
    // The time info is handed back unchanged; this host does not use its contents.
    return time;
}

// Run's loop treats a rate change like a reset request.
void SampleRateDidChange(ASIOSampleRate) { g_stream.rateChanged.store(true); }

int32_t AsioMessage(int32_t selector, int32_t value, void*, double*) {
    switch (selector) {
    case kAsioSelectorSupported:
        // Answers the "is this selector supported" query: 1 for each selector handled below, 0 for
        // others.
        return value == kAsioResetRequest || value == kAsioBufferSizeChange || value == kAsioSupportsTimeInfo ||
               value == kAsioEngineVersion || value == kAsioResyncRequest || value == kAsioLatenciesChanged;
    case kAsioEngineVersion: return 2;
    case kAsioSupportsTimeInfo: return 1;
    // Never inside the callback: the driver may be on its buffer thread or
    // its pipe thread. The main loop answers.
    case kAsioResetRequest: g_stream.resetRequested.store(true); return 1;
    case kAsioBufferSizeChange: g_stream.sizeChanged.store(true); return 1;
    // Acknowledged; nothing in the host depends on them.
    case kAsioResyncRequest:
    case kAsioLatenciesChanged: return 1;
    default: return 0;
    }
}

// In the member order of ASIOCallbacks: bufferSwitch, sampleRateDidChange, asioMessage,
// bufferSwitchTimeInfo.
ASIOCallbacks g_callbacks{BufferSwitch, SampleRateDidChange, AsioMessage, BufferSwitchTimeInfo};

// ---------------------------------------------------------------- loading the driver
using GetClassObjectFn = HRESULT(STDMETHODCALLTYPE*)(REFCLSID, REFIID, void**);

// Braces are optional. Without them the text must be exactly 36 characters and all 11 hex fields
// must scan, or the GUID is left untouched and false returned.
bool ParseGuid(const std::string& text, GUID* guid) {
    unsigned int d1, d2, d3, b[8];
    std::string t = text;
    if (!t.empty() && t.front() == '{') t = t.substr(1);
    if (!t.empty() && t.back() == '}') t.pop_back();
    if (t.size() != 36 ||
        std::sscanf(t.c_str(), "%8x-%4x-%4x-%2x%2x-%2x%2x%2x%2x%2x%2x", &d1, &d2, &d3, &b[0], &b[1], &b[2], &b[3],
                    &b[4], &b[5], &b[6], &b[7]) != 11)
        return false;
    guid->Data1 = d1;
    guid->Data2 = static_cast<uint16_t>(d2);
    guid->Data3 = static_cast<uint16_t>(d3);
    for (int i = 0; i < 8; ++i) guid->Data4[i] = static_cast<uint8_t>(b[i]);
    return true;
}

// Holds the loaded library and its DllGetClassObject. Each Create makes a new driver object from
// it, which is what a reset reload needs.
class Driver {
public:
    Driver(const std::string& path, const GUID& clsid) : clsid_(clsid) {
        std::wstring wide(path.begin(), path.end());
        module_ = LoadLibraryW(wide.c_str());
        if (!module_) throw Failure{"cannot load the driver library " + path};
        getClassObject_ = reinterpret_cast<GetClassObjectFn>(GetProcAddress(module_, "DllGetClassObject"));
        if (!getClassObject_) throw Failure{path + " exports no DllGetClassObject: not a COM server"};
    }

    // A fresh driver object, initialised; null when init refuses (no device yet).
    IASIO* Create(std::string* why) {
        IClassFactory* factory = nullptr;
        HRESULT hr = getClassObject_(clsid_, IID_IClassFactory, reinterpret_cast<void**>(&factory));
        // Anything other than S_OK, or a null factory, means this library does not serve the class
        // id.
        if (hr != S_OK || !factory) throw Failure{"the library has no class object for that class id"};
        IASIO* asio = nullptr;
        // Hosts ask for the class id itself as the interface.
        hr = factory->CreateInstance(nullptr, clsid_, reinterpret_cast<void**>(&asio));
        factory->Release();
        if (hr != S_OK || !asio) throw Failure{"the driver object could not be made"};
        // A refused init is not an error here. The driver's message goes to *why without trailing
        // newlines, the object is released, and null lets CreateWaiting try again.
        if (asio->init(nullptr) != ASIOTrue) {
            // Zero-filled so a driver that writes no message leaves an empty string.
            char text[124] = {};
            asio->getErrorMessage(text);
            *why = text;
            while (!why->empty() && why->back() == '\n') why->pop_back();
            asio->Release();
            return nullptr;
        }
        return asio;
    }

private:
    GUID clsid_;
    HMODULE module_ = nullptr;
    GetClassObjectFn getClassObject_ = nullptr;
};

// Drains this thread's message queue without blocking. It runs in every wait and in the stream
// loop, so window messages a driver depends on get dispatched.
void PumpMessages() {
    MSG m;
    while (PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE)) {
        TranslateMessage(&m);
        DispatchMessageW(&m);
    }
}

// init, retried while the device is away (a DAW waits for it after a reset).
IASIO* CreateWaiting(Driver& driver, double waitSeconds) {
    // With waitSeconds 0 the deadline has already passed after the first refused init, so the call
    // throws at once. With 10 it retries every 100 ms for about ten seconds.
    std::string why;
    const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(waitSeconds);
    for (;;) {
        if (IASIO* asio = driver.Create(&why)) return asio;
        if (std::chrono::steady_clock::now() >= until) throw Failure{"the driver did not start: " + why};
        PumpMessages();
        Sleep(100);
    }
}

std::string AsioErrorText(ASIOError e) {
    switch (e) {
    case ASE_NotPresent: return "not present";
    case ASE_HWMalfunction: return "hardware malfunction";
    case ASE_InvalidParameter: return "invalid parameter";
    case ASE_InvalidMode: return "invalid mode";
    case ASE_SPNotAdvancing: return "sample position not advancing";
    case ASE_NoClock: return "no clock";
    case ASE_NoMemory: return "no memory";
    // Codes without a name are printed as numbers.
    default: return "error " + std::to_string(e);
    }
}

// Turns any non-OK result into a Failure naming the call, the error and the driver's own message.
void Check(ASIOError e, const char* what, IASIO* asio) {
    if (e == ASE_OK) return;
    char text[124] = {};
    asio->getErrorMessage(text);
    std::string detail = text;
    while (!detail.empty() && detail.back() == '\n') detail.pop_back();
    throw Failure{std::string(what) + " failed (" + AsioErrorText(e) + "): " + detail};
}

// ---------------------------------------------------------------- list
void List(IASIO* asio, bool json) {
    char name[32] = {};
    asio->getDriverName(name);
    int32_t in = 0, out = 0, minSize = 0, maxSize = 0, preferred = 0, granularity = 0, inLatency = 0, outLatency = 0;
    Check(asio->getChannels(&in, &out), "getChannels", asio);
    Check(asio->getBufferSize(&minSize, &maxSize, &preferred, &granularity), "getBufferSize", asio);
    Check(asio->getLatencies(&inLatency, &outLatency), "getLatencies", asio);
    ASIOSampleRate rate = 0;
    Check(asio->getSampleRate(&rate), "getSampleRate", asio);
    nlohmann::json j;
    j["driver"] = name;
    j["version"] = asio->getDriverVersion();
    j["sampleRate"] = rate;
    std::vector<double> rates;
    // Only the rates in this fixed list that the driver accepts are reported.
    for (double r : {44100.0, 48000.0, 88200.0, 96000.0, 176400.0, 192000.0})
        if (asio->canSampleRate(r) == ASE_OK) rates.push_back(r);
    j["sampleRates"] = rates;
    j["bufferFrames"] = {{"min", minSize}, {"max", maxSize}, {"preferred", preferred}, {"granularity", granularity}};
    j["inputLatency"] = inLatency;
    j["outputLatency"] = outLatency;
    // input = 1 runs first, so inputs are listed before outputs.
    for (int input = 1; input >= 0; --input) {
        const int count = input ? in : out;
        nlohmann::json channels = nlohmann::json::array();
        for (int c = 0; c < count; ++c) {
            ASIOChannelInfo info{};
            info.channel = c;
            info.isInput = input;
            // A channel whose info query fails is left out, so channel numbers in the list may
            // skip.
            if (asio->getChannelInfo(&info) != ASE_OK) continue;
            channels.push_back({{"channel", c}, {"name", info.name}, {"type", info.type}});
        }
        j[input ? "inputs" : "outputs"] = channels;
    }
    if (json) {
        std::printf("%s\n", j.dump().c_str());
        return;
    }
    std::printf("driver        %s (version %d)\n", name, asio->getDriverVersion());
    std::printf("sample rate   %.0f Hz (supported:", rate);
    for (double r : rates) std::printf(" %.0f", r);
    std::printf(")\nbuffer        %d frames preferred, %d to %d, %s\n", preferred, minSize, maxSize,
                granularity == -1 ? "powers of two" : ("steps of " + std::to_string(granularity)).c_str());
    std::printf("latency       %d frames in, %d frames out\n", inLatency, outLatency);
    for (const char* dir : {"inputs", "outputs"}) {
        std::printf("%-13s", dir);
        for (const auto& c : j[dir]) std::printf(" %d:%s", c["channel"].get<int>(), c["name"].get<std::string>().c_str());
        std::printf("\n");
    }
}

// ---------------------------------------------------------------- streaming
// createBuffers and start on a fresh driver object, at the job's rate and size.
void Begin(Stream& s, const Job& job) {
    IASIO* asio = s.asio;
    if (job.rate > 0) {
        ASIOSampleRate current = 0;
        asio->getSampleRate(&current);
        if (current != job.rate) Check(asio->setSampleRate(job.rate), "setSampleRate", asio);
        // A rate change asks for a reset; this host is about to start afresh anyway.
        s.resetRequested.store(false);
        s.rateChanged.store(false);
    }
    int32_t minSize = 0, maxSize = 0, preferred = 0, granularity = 0;
    Check(asio->getBufferSize(&minSize, &maxSize, &preferred, &granularity), "getBufferSize", asio);
    // After a buffer-size change the driver's preferred size is the new one.
    if (s.frames == 0 || s.sizeChanged.exchange(false)) s.frames = job.bufferFrames > 0 && s.resets == 0 ? job.bufferFrames : preferred;
    Check(asio->getSampleRate(&s.rate), "getSampleRate", asio);
    s.infos.clear();
    for (int c : job.inputs) s.infos.push_back(ASIOBufferInfo{ASIOTrue, c, {}});
    for (int c : job.outputs) s.infos.push_back(ASIOBufferInfo{ASIOFalse, c, {}});
    s.inCount = static_cast<int>(job.inputs.size());
    s.outCount = static_cast<int>(job.outputs.size());
    // createBuffers fills in both halves of every info's buffers.
    Check(asio->createBuffers(s.infos.data(), static_cast<int32_t>(s.infos.size()), s.frames, &g_callbacks),
          "createBuffers", asio);
    for (const ASIOBufferInfo& info : s.infos) {
        // Both halves start silent, 4 bytes per sample.
        std::memset(info.buffers[0], 0, static_cast<size_t>(s.frames) * 4);
        std::memset(info.buffers[1], 0, static_cast<size_t>(s.frames) * 4);
    }
    Check(asio->start(), "start", asio);
}

// Returns at once when no driver object is held, so it may run twice, as main's failure path does.
// Stop comes before dispose and dispose before release.
void End(Stream& s) {
    if (!s.asio) return;
    s.asio->stop();
    s.asio->disposeBuffers();
    s.asio->Release();
    s.asio = nullptr;
}

struct Summary {
    int64_t frames = 0;
    int64_t switches = 0;
    double seconds = 0;
};

// Room a recording keeps beyond the job's length: a reset restarts the
// stream on a buffer boundary, which may overshoot.
constexpr int64_t kRecordingSlackFrames = 4 * 2048;

// Starts on a fresh driver object with no waiting: no device means an immediate Failure. The main
// thread then polls every 5 ms, handles resets, prints progress and watches for a stalled driver
// until the timeline reaches the job's length.
Summary Run(Driver& driver, const Job& job) {
    Stream& s = g_stream;
    s.job = &job;
    s.asio = CreateWaiting(driver, 0);
    // Zero makes Begin choose the size afresh.
    s.frames = 0;
    Begin(s, job);
    const double rate = s.rate;
    // Derived from the rate actually in use: 5 s at 48000 Hz gives 240000 frames.
    s.totalFrames = static_cast<int64_t>(job.seconds * rate);
    if (!job.recordPath.empty())
        s.recorded.assign(static_cast<size_t>(s.totalFrames + kRecordingSlackFrames) * job.inputs.size(), 0);
    // Enough slots for 32-frame buffers plus 64 spare; 240000 frames gives 7564.
    s.switchNs.assign(static_cast<size_t>(s.totalFrames / 32 + 64), 0);
    // The first impulse goes out 250 ms into the stream.
    s.nextImpulse = static_cast<int64_t>(rate * kImpulseSpacingMs / 1000);
    const int64_t started = NowNs();
    int64_t lastProgress = 0;
    const bool terminal = ::isatty(STDERR_FILENO) != 0;
    // position may pass totalFrames by up to one buffer, since it moves a whole buffer at a time.
    while (s.position.load(std::memory_order_acquire) < s.totalFrames) {
        PumpMessages();
        if (s.resetRequested.exchange(false) || s.rateChanged.exchange(false)) {
            // What a DAW does: stop, dispose, release, load again, continue.
            s.resets.fetch_add(1);
            if (!job.quiet) std::fprintf(stderr, "\nreset requested by the driver: starting the driver again\n");
            End(s);
            // The buffer thread is stopped: an impulse in flight is lost with the stream.
            ForgetImpulseInFlight(s);
            // Unlike the first start, this waits up to 10 s for the device to come back.
            s.asio = CreateWaiting(driver, 10);
            Begin(s, job);
        }
        const int64_t now = NowNs();
        // On a terminal the progress rewrites one line; in a log, a plain line a second.
        if (!job.quiet && now - lastProgress > (terminal ? 250'000'000 : 1'000'000'000)) {
            lastProgress = now;
            std::fprintf(stderr, terminal ? "\r%s %.1f / %.1f s" : "%s %.1f / %.1f s\n",
                         job.latency ? "measuring" : job.outputs.empty() ? "recording" : "playing",
                         static_cast<double>(s.position.load()) / rate, job.seconds);
        }
        // A stream that has not finished 30 s past its length of wall time is taken as stalled.
        if (now - started > static_cast<int64_t>((job.seconds + 30) * 1e9))
            throw Failure{"the driver stopped calling bufferSwitch"};
        Sleep(5);
    }
    const double seconds = static_cast<double>(NowNs() - started) / 1e9;
    End(s);
    if (!job.quiet)
        std::fprintf(stderr, terminal ? "\r%s %.1f s: done\n" : "%s %.1f s: done\n", job.latency ? "measured" : "streamed",
                     job.seconds);
    return {s.position.load(), s.switches.load(), seconds};
}

// The samples are interleaved, one column per channel, written as 32-bit PCM.
void WriteWav(const std::string& path, const std::vector<int32_t>& samples, size_t frames, int channels, int rate) {
    SF_INFO info{};
    info.samplerate = rate;
    info.channels = channels;
    info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_32;
    SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
    if (!f) throw Failure{"cannot write " + path + ": " + sf_strerror(nullptr)};
    sf_writef_int(f, samples.data(), static_cast<sf_count_t>(frames));
    sf_close(f);
}

// libsndfile scales any source format to full-scale int32, so after the mask the samples match
// what ToneSample makes.
std::vector<int32_t> ReadWav(const std::string& path, int* channels) {
    SF_INFO info{};
    SNDFILE* f = sf_open(path.c_str(), SFM_READ, &info);
    if (!f) throw Failure{"cannot read " + path + ": " + sf_strerror(nullptr)};
    std::vector<int32_t> samples(static_cast<size_t>(info.frames) * info.channels);
    sf_readf_int(f, samples.data(), info.frames);
    sf_close(f);
    // 24-bit audio in the upper bits, as the device carries it.
    for (int32_t& v : samples) v = static_cast<int32_t>(static_cast<uint32_t>(v) & 0xFFFFFF00u);
    *channels = info.channels;
    if (samples.empty()) throw Failure{path + " holds no audio"};
    return samples;
}

// "1,3" gives {0, 2}. An empty part, as in "1,,2" or a trailing comma, or any number outside 1 to
// kMaxChannels, throws a ValidationError, which main turns into exit status 2.
std::vector<int> ParseChannels(const std::string& text) {
    std::vector<int> list;
    size_t at = 0;
    while (at <= text.size()) {
        const size_t comma = text.find(',', at);
        const std::string part = text.substr(at, comma == std::string::npos ? std::string::npos : comma - at);
        char* end = nullptr;
        const long c = std::strtol(part.c_str(), &end, 10);
        if (part.empty() || *end || c < 1 || c > kMaxChannels) throw CLI::ValidationError("channels", "'" + text + "': give channel numbers from 1, separated by commas");
        list.push_back(static_cast<int>(c - 1));
        if (comma == std::string::npos) break;
        at = comma + 1;
    }
    return list;
}

// For an even count this takes the upper middle element: {1, 2, 3, 4} gives 3.
double Median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    CLI::App app{"An ASIO host: loads an ASIO driver library through its class object (as hosts do) and lists,\n"
                 "plays, records or measures the loopback latency. The Koralin's machine is found through\n"
                 "$KORALIN_RUNTIME_DIR."};
    app.name("asiohost");
    // Exactly one of list, play, record or latency.
    app.require_subcommand(1);
    std::string driverPath, clsidText = "{FC363A31-F7C7-463F-B12F-AFF8FD4615C9}";
    app.add_option("--driver", driverPath, "the driver library (KoralinAsio.so)")->required();
    app.add_option("--clsid", clsidText, "the driver's class id")->capture_default_str();
    Job job;
    std::string outputs = "1,2", inputs = "1,2", tone = "1000:-6", playFile;
    app.add_flag("--json", job.json, "one JSON object on standard output instead of text");
    app.add_flag("--quiet", job.quiet, "no progress on standard error");

    auto* list = app.add_subcommand("list", "the driver: channels with names, rates, buffer sizes, latencies");
    // The stream options shared by play, record and latency, all writing into the same job.
    auto addStreamOptions = [&](CLI::App* c) {
        c->add_option("--seconds", job.seconds, "how long to stream")->capture_default_str()->check(CLI::Range(0.1, 3600.0));
        c->add_option("--buffer", job.bufferFrames, "frames per buffer (default: the driver's preferred)")
            ->check(CLI::Range(1, 1 << 16));
        c->add_option("--rate", job.rate, "sample rate to set first (default: the driver's current)");
    };
    auto* play = app.add_subcommand("play", "play a tone or a WAV file to outputs, optionally recording inputs too");
    addStreamOptions(play);
    play->add_option("--outputs", outputs, "output channels, from 1")->capture_default_str();
    auto* toneOption = play->add_option("--tone", tone, "HZ[:DBFS] sine (the default)")->capture_default_str();
    play->add_option("--file", playFile, "a WAV file (any file libsndfile reads), looped")->excludes(toneOption);
    play->add_option("--record", job.recordPath, "also record --inputs to this WAV file");
    play->add_option("--inputs", inputs, "input channels to record, from 1")->capture_default_str();
    auto* record = app.add_subcommand("record", "record inputs to a 32-bit WAV file");
    addStreamOptions(record);
    record->add_option("--inputs", inputs, "input channels, from 1")->capture_default_str();
    record->add_option("FILE", job.recordPath, "the WAV file to write")->required();
    auto* latency = app.add_subcommand("latency",
                                       "with the device in loopback, send impulses on output 1 and time their return "
                                       "on input 1; prints the measured round trip next to the reported one");
    addStreamOptions(latency);

    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        // --help is 0; any command line it cannot take is 2, as the other tools say.
        return app.exit(e) == 0 ? 0 : 2;
    }

    try {
        GUID clsid{};
        if (!ParseGuid(clsidText, &clsid)) {
            std::fprintf(stderr, "asiohost: --clsid '%s' is not a class id like {FC363A31-F7C7-463F-B12F-AFF8FD4615C9}\n",
                         clsidText.c_str());
            return 2;
        }
        const std::string path = std::filesystem::absolute(driverPath).string();
        Driver driver(path, clsid);
        if (list->parsed()) {
            // The list waits for nothing: a refused init fails the run at once.
            IASIO* asio = CreateWaiting(driver, 0);
            List(asio, job.json);
            asio->Release();
            return 0;
        }
        if (play->parsed()) {
            job.outputs = ParseChannels(outputs);
            if (!job.recordPath.empty()) job.inputs = ParseChannels(inputs);
            if (!playFile.empty()) {
                job.file = ReadWav(std::filesystem::absolute(playFile).string(), &job.fileChannels);
            } else {
                // "440:-12" gives 440 Hz at -12 dBFS, and "440" keeps the default -6. atof returns
                // 0 for text that is not a number, which the range check then rejects.
                const size_t colon = tone.find(':');
                job.toneHz = std::atof(tone.substr(0, colon).c_str());
                if (colon != std::string::npos) job.toneDbfs = std::atof(tone.substr(colon + 1).c_str());
                if (job.toneHz <= 0 || job.toneDbfs > 0) {
                    std::fprintf(stderr, "asiohost: --tone '%s': give HZ above 0 and DBFS at most 0\n", tone.c_str());
                    return 2;
                }
            }
        }
        if (record->parsed()) job.inputs = ParseChannels(inputs);
        if (latency->parsed()) {
            job.latency = true;
            // Latency always uses output 1 and input 1 (index 0), whatever channel options were
            // given.
            job.outputs = {0};
            job.inputs = {0};
        }
        if (!job.recordPath.empty()) job.recordPath = std::filesystem::absolute(job.recordPath).string();

        const Summary summary = Run(driver, job);
        Stream& s = g_stream;
        nlohmann::json j;
        j["bufferFrames"] = s.frames;
        j["sampleRate"] = s.rate;
        j["seconds"] = summary.seconds;
        j["frames"] = summary.frames;
        j["bufferSwitches"] = summary.switches;
        j["resets"] = s.resets.load();
        // The pace: switches per second of wall time, and the spread of the intervals.
        const size_t n = s.switchCount.load();
        std::vector<double> intervals;
        // Intervals between successive timed switches, in microseconds.
        for (size_t i = 1; i < n; ++i) intervals.push_back(static_cast<double>(s.switchNs[i] - s.switchNs[i - 1]) / 1000.0);
        if (n > 1) {
            // The overall pace: n - 1 intervals over the time from the first timed switch to the
            // last.
            j["switchesPerSecond"] = static_cast<double>(n - 1) * 1e9 / static_cast<double>(s.switchNs[n - 1] - s.switchNs[0]);
            // The steady pace: switches per second over each second-long
            // stretch, the median of them. A stall of the whole machine (a
            // vCPU taken away, another program's burst) moves the overall
            // figure but only the few stretches that hold it.
            const size_t window = static_cast<size_t>(std::max(1.0, s.rate / s.frames));
            std::vector<double> paces;
            // A run with no more switches than one window gives no steady pace.
            for (size_t i = 0; i + window < n; ++i)
                paces.push_back(static_cast<double>(window) * 1e9 /
                                static_cast<double>(s.switchNs[i + window] - s.switchNs[i]));
            if (!paces.empty()) j["switchesPerSecondSteady"] = Median(paces);
            j["switchIntervalMedianUs"] = Median(intervals);
            j["switchIntervalWorstUs"] = *std::max_element(intervals.begin(), intervals.end());
            // Jitter: each switch's distance from the straight line through
            // all of them (the device's clock sets the slope, not the host's).
            double sx = 0, sy = 0, sxx = 0, sxy = 0;
            for (size_t i = 0; i < n; ++i) {
                const double x = static_cast<double>(i), y = static_cast<double>(s.switchNs[i] - s.switchNs[0]) / 1000.0;
                sx += x, sy += y, sxx += x * x, sxy += x * y;
            }
            // A least-squares line of time in microseconds against switch index. The slope is the
            // mean interval, and the offset lines up the first switch.
            const double slope = (n * sxy - sx * sy) / (n * sxx - sx * sx), offset = (sy - slope * sx) / n;
            std::vector<double> deviations;
            // The absolute distance of each switch from the fitted line.
            for (size_t i = 0; i < n; ++i)
                deviations.push_back(std::abs(static_cast<double>(s.switchNs[i] - s.switchNs[0]) / 1000.0 -
                                              (offset + slope * static_cast<double>(i))));
            j["switchJitterMedianUs"] = Median(deviations);
            j["switchJitterWorstUs"] = *std::max_element(deviations.begin(), deviations.end());
        }
        if (!job.recordPath.empty()) {
            // Only the frames counted in recordedFrames go to the file; the spare room stays out.
            WriteWav(job.recordPath, s.recorded, s.recordedFrames.load(), static_cast<int>(job.inputs.size()),
                     static_cast<int>(s.rate));
            j["recorded"] = job.recordPath;
        }
        if (job.latency) {
            // Reported after the stream, from a fresh driver object: what a host shows.
            IASIO* asio = CreateWaiting(driver, 10);
            int32_t inLatency = 0, outLatency = 0;
            Check(asio->getLatencies(&inLatency, &outLatency), "getLatencies", asio);
            asio->Release();
            std::vector<double> trips;
            // Returns pair with sends by index. A last impulse still in flight when the stream
            // ended has no partner and is left out.
            for (size_t i = 0; i < s.impulsesIn.size() && i < s.impulsesOut.size(); ++i)
                trips.push_back(static_cast<double>(s.impulsesIn[i] - s.impulsesOut[i]));
            if (trips.empty())
                throw Failure{"no impulse came back: is the device in loopback (koralinctl loopback on)?"};
            j["inputLatency"] = inLatency;
            j["outputLatency"] = outLatency;
            j["reportedRoundTrip"] = inLatency + outLatency;
            j["measuredRoundTrip"] = Median(trips);
            j["measuredRoundTripMin"] = *std::min_element(trips.begin(), trips.end());
            j["measuredRoundTripMax"] = *std::max_element(trips.begin(), trips.end());
            j["impulses"] = trips.size();
            j["impulsesLost"] = s.impulsesLost;
        }
        if (job.json) {
            std::printf("%s\n", j.dump().c_str());
        } else {
            std::printf("%.0f Hz, %d frames per buffer: %lld frames in %.2f s, %lld buffer switches",
                        s.rate, s.frames, static_cast<long long>(summary.frames), summary.seconds,
                        static_cast<long long>(summary.switches));
            if (j.contains("switchesPerSecond")) {
                std::printf(" (%.2f per second", j["switchesPerSecond"].get<double>());
                // A run shorter than a second has no steady pace to show.
                if (j.contains("switchesPerSecondSteady"))
                    std::printf(", %.2f steady", j["switchesPerSecondSteady"].get<double>());
                std::printf(", interval median %.0f us, worst %.0f us; jitter median %.0f us, worst %.0f us)",
                            j["switchIntervalMedianUs"].get<double>(), j["switchIntervalWorstUs"].get<double>(),
                            j["switchJitterMedianUs"].get<double>(), j["switchJitterWorstUs"].get<double>());
            }
            std::printf(", %d reset(s)\n", s.resets.load());
            if (!job.recordPath.empty()) std::printf("recorded %s\n", job.recordPath.c_str());
            if (job.latency)
                std::printf("round trip: measured %.0f frames (%zu impulses, %.0f to %.0f), reported %d "
                            "(input %d + output %d)\n",
                            j["measuredRoundTrip"].get<double>(), j["impulses"].get<size_t>(), j["measuredRoundTripMin"].get<double>(),
                            j["measuredRoundTripMax"].get<double>(), j["reportedRoundTrip"].get<int>(),
                            j["inputLatency"].get<int>(), j["outputLatency"].get<int>());
        }
        return 0;
    } catch (const Failure& f) {
        // Stops and releases any running driver before the process exits with status 1.
        End(g_stream);
        std::fprintf(stderr, "\nasiohost: %s\n", f.what.c_str());
        return 1;
    } catch (const CLI::ValidationError& e) {
        std::fprintf(stderr, "asiohost: %s\n", e.what());
        return 2;
    }
}
