// koralinctl's device commands: status, the setters, factory defaults and
// live meters, each a few DeviceAccess calls as the panel makes them.
#include "Commands.h"
#include "DeviceAccess.h"
#include "PatchlaneRoutes.h"
#include "machine/Wire.h"
#include "win32/MachineConnection.h"

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <iostream>
#include <thread>
#include <unistd.h>

namespace koralinctl {

using namespace deviceaccess;

namespace {

constexpr uint32_t kRates[] = {44100, 48000, 88200, 96000, 176400, 192000};
constexpr double kLowestDb = -60;  // the panel's faders: -60 dB to 0 in 1/256 dB
constexpr uint32_t kMinTransfers = 2, kMaxTransfers = 9;

// Holds the last event code RememberOpen was given; OpenKoralin reads it right after
// HandleDeviceEvent(ZRA_CallbackEvent_Init), so anything but DeviceAttached by then counts as no
// Koralin.
int32_t openCode = ZRA_CallbackEvent_Zero;
void RememberOpen(void*, DeviceTable*, int32_t code) { openCode = code; }

// The panel's mapping of the status block, given back when the command ends.
class StatusView {
public:
    // Maps the panel's view of the block; block_ is set only when the call succeeds and returns a
    // nonzero address, so a failed map leaves the view false, and the caller must check that
    // before using operator-> or Meter.
    StatusView() {
        if (MapPanelStatusBlock(1, &address_, &token_) && address_) {
            block_ = reinterpret_cast<StatusBlock*>(static_cast<uintptr_t>(address_));
            block_->metersOn = 1;  // as the panel does once it has mapped the block
        }
    }
    // Unmaps with the same address and token the map returned, and only when the map took.
    ~StatusView() {
        if (block_) MapPanelStatusBlock(0, &address_, &token_);
    }
    // Copying is deleted so each mapping is given back exactly once.
    StatusView(const StatusView&) = delete;
    StatusView& operator=(const StatusView&) = delete;
    const StatusBlock* operator->() const { return block_; }
    explicit operator bool() const { return block_ != nullptr; }
    // kPlayback reads outMeters and any other direction reads inMeters. The channel is not
    // range-checked; callers keep it under kHwChannels or the fixed 0-3. Each byte is loaded
    // relaxed because the block is written outside this process and no ordering with other fields
    // is needed.
    uint8_t Meter(uint32_t direction, uint32_t channel) const {
        const uint8_t* bytes = direction == kPlayback ? block_->outMeters : block_->inMeters;
        return __atomic_load_n(&bytes[channel], __ATOMIC_RELAXED);
    }

private:
    uint64_t address_ = 0, token_ = 0;
    StatusBlock* block_ = nullptr;
};

MixerState ReadState() {
    MixerState state{};
    // A failed read becomes a Failure, so every caller either has a full MixerState or throws.
    if (!ReadMixer(&state)) throw Failure("the Koralin did not answer (was it unplugged?)");
    return state;
}

std::string OnOff(bool on) { return on ? "on" : "off"; }

}  // namespace

void OpenKoralin() {
    if (!win32::MachineConnection::Get())
        throw Failure("no machine is running at " + wire::DefaultRuntimeDirectory() + " (start koralind first)");
    // The panel's start-up: discovery, then an attach or an "init" without a device.
    SetDeviceEventHandler(RememberOpen, nullptr);
    HandleDeviceEvent(ZRA_CallbackEvent_Init);
    if (openCode != ZRA_CallbackEvent_DeviceAttached) throw Failure("no Koralin is plugged into the machine");
}

std::string DbText(int32_t volume) {
    // The magnitude is taken in unsigned arithmetic so that even INT32_MIN has no signed overflow.
    // For example, -1536 gives a = 1536, which is 6 whole dB with the 0x80 bit clear, shown as "-6
    // dB". Likewise -128 gives 0 whole dB with 0x80 set, shown as "-0.5 dB".
    const uint32_t a = volume > 0 ? static_cast<uint32_t>(volume) : 0u - static_cast<uint32_t>(volume);
    char text[32];
    std::snprintf(text, sizeof text, "%s%u%s dB", volume > 0 ? "+" : a ? "-" : "", static_cast<unsigned>(a / 256),
                  (a & 0x80) ? ".5" : "");
    return text;
}

// Any word other than "in", not just "out", yields kPlayback.
uint32_t DirectionOf(const std::string& word) { return word == "in" ? kCapture : kPlayback; }

void Status(bool json) {
    OpenKoralin();
    MixerState state = ReadState();
    const uint32_t buffer = GetBufferSize();
    const StatusView view;
    const size_t routes = patchlane::LoadPatchlane(state).connections.size();
    // With the block mapped its routingActive flag is used; without it, routing counts as active
    // when the patchlane has any connection.
    const bool routingActive = view ? view->routingActive != 0 : routes > 0;
    auto counts = win32::MachineStreamCounts();
    if (json) {
        nlohmann::json j;
        j["device"] = true;
        j["rate"] = state.rate;
        j["bufferFrames"] = buffer;
        j["transferCount"] = state.transferCount;
        j["loopback"] = state.loopbackOff == 0;
        for (const char* d : {"out", "in"}) {
            const uint32_t dir = DirectionOf(d);
            j["volumes"][d] = {state.Volume(dir, 0) / 256.0, state.Volume(dir, 1) / 256.0};
            // One flag per direction: the two channels' mute values are added, and a nonzero sum
            // reads as muted.
            j["mutes"][d] = int64_t{state.Mute(dir, 0)} + state.Mute(dir, 1) != 0;
            j["meters"][d] = nlohmann::json::array();
            // An unmapped block reports zeros rather than failing the command.
            for (uint32_t c = 0; c < kHwChannels; ++c) j["meters"][d].push_back(view ? view.Meter(dir, c) : 0);
        }
        j["routingActive"] = routingActive;
        j["routes"] = routes;
        j["mixVirtual12"] = state.mixVirtual12 != 0;
        j["mixVirtual34"] = state.mixVirtual34 != 0;
        // Whatever counters the machine reports are passed through under sinceStart, by name; an
        // empty map leaves the key out.
        for (const auto& [name, n] : counts) j["sinceStart"][name] = n;
        std::cout << j.dump() << "\n";
        return;
    }
    std::printf("Koralin       present\n");
    std::printf("rate          %u Hz\n", state.rate);
    std::printf("buffer        %u frames\n", buffer);
    std::printf("transfers     %u\n", state.transferCount);
    for (const char* d : {"out", "in"}) {
        const uint32_t dir = DirectionOf(d);
        std::printf("volume %-3s    L %s, R %s\n", d, DbText(state.Volume(dir, 0)).c_str(),
                    DbText(state.Volume(dir, 1)).c_str());
    }
    // The raw directions 0 and 1 here are output and input, as DirectionOf gives them.
    std::printf("mute          out %s, in %s\n", OnOff(state.Mute(0, 0) + int64_t{state.Mute(0, 1)} != 0).c_str(),
                OnOff(state.Mute(1, 0) + int64_t{state.Mute(1, 1)} != 0).c_str());
    std::printf("loopback      %s\n", OnOff(state.loopbackOff == 0).c_str());
    std::printf("routing       %s (%zu route%s, mixVirtual12 %s, mixVirtual34 %s)\n",
                routingActive ? "active" : "inactive", routes, routes == 1 ? "" : "s",
                OnOff(state.mixVirtual12).c_str(), OnOff(state.mixVirtual34).c_str());
    for (const char* d : {"out", "in"}) {
        std::printf("meters %-3s   ", d);
        for (uint32_t c = 0; c < kHwChannels; ++c) std::printf(" %3u", view ? view.Meter(DirectionOf(d), c) : 0u);
        std::printf("  (of 127)\n");
    }
    // A machine that gives no counts ends the report after the meters.
    if (counts.empty()) return;
    auto n = [&](const char* name) { return static_cast<unsigned long long>(counts[name]); };
    std::printf("since start   %llu underruns, %llu overflows, %llu capture overruns; late-client periods: %llu "
                "playback, %llu capture\n",
                n("underruns"), n("overflows"), n("captureOverruns"), n("latePlaybackPeriods"), n("lateCapturePeriods"));
    // The timer line appears only when the machine reports timerWakeups.
    if (counts.count("timerWakeups"))
        std::printf("timer         woken late %llu times by over 1 ms, %llu by over 5 ms, at worst %.1f ms\n",
                    n("timerLateOver1ms"), n("timerLateOver5ms"), n("timerWorstLateUs") / 1000.0);
}

void SetRate(uint32_t hz) {
    bool known = false;
    for (uint32_t r : kRates) known = known || r == hz;
    if (!known) throw Failure(std::to_string(hz) + " Hz is not a Koralin rate (44100, 48000, 88200, 96000, 176400, 192000)");
    OpenKoralin();
    // On refusal the message names the rate the panel's image of the mixer still holds.
    if (!panel::ChangeSampleRate(hz))
        throw Failure("the Koralin kept " + std::to_string(panel::MixerImage().rate) + " Hz");
    // The ASIO driver is told only once the device has taken the rate.
    panel::SendRateToAsio(hz);  // a running ASIO driver asks its host to reset
}

void SetBuffer(uint32_t frames) {
    if (frames < kMinBufferFrames || frames > kMaxBufferFrames) throw Failure("the buffer is 32 to 2048 frames");
    OpenKoralin();
    if (!SetBufferSize(frames)) throw Failure("the driver refused a buffer of " + std::to_string(frames) + " frames");
    // As with the rate, the driver hears the size only after SetBufferSize succeeded.
    panel::SendBufferSizeToAsio(frames);
}

void SetTransfers(uint32_t count) {
    if (count < kMinTransfers || count > kMaxTransfers) throw Failure("the transfer count is 2 to 9");
    OpenKoralin();
    // The count is read back too, so a call that reports success but leaves another count still
    // fails.
    if (!panel::SetTransferCount(count) || panel::GetTransferCount() != count)
        throw Failure("the Koralin did not take " + std::to_string(count) + " transfers");
}

void SetVolume(const std::string& direction, double db, int channel) {
    // Written as a negated range test so that NaN, which fails every comparison, is rejected as
    // well.
    if (!(db >= kLowestDb && db <= 0)) throw Failure("the volume is -60 to 0 dB");
    OpenKoralin();
    const uint32_t dir = DirectionOf(direction);
    // dB to 1/256 dB, rounded: -6 gives -1536, -3.1 gives -793.6 and so -794.
    const auto value = static_cast<int32_t>(std::lround(db * 256));
    if (channel == 0) {
        panel::SetStereoVolume(dir, value);
    } else {
        // Channel 1 is index 0 and channel 2 is index 1.
        panel::SetVolume(dir, static_cast<uint32_t>(channel - 1), value);
    }
    // Read back: with channel 0 both channels must hold the exact value, otherwise only the one
    // chosen.
    for (uint32_t c = 0; c < 2; ++c)
        if ((channel == 0 || c == static_cast<uint32_t>(channel - 1)) && panel::GetVolume(dir, c) != value)
            throw Failure("the Koralin did not take the volume");
}

void SetMute(const std::string& direction, bool on) {
    OpenKoralin();
    const uint32_t dir = DirectionOf(direction);
    if (!panel::SetMute(dir, on) || panel::GetMute(dir) != on) throw Failure("the Koralin did not take the mute");
}

void SetLoopback(bool on) {
    OpenKoralin();
    // The mixer stores the inverse, loopbackOff, so on is 0 and off is 1; the read-back must equal
    // it.
    const uint32_t value = on ? 0 : 1;
    if (!panel::SetLoopbackMode(value) || panel::GetLoopbackMode() != static_cast<int32_t>(value))
        throw Failure("the Koralin did not take the loopback mode");
}

// The panel's Config > Factory Defaults, without its window; a running ASIO
// driver hears the new rate and buffer size over the pipe, as from the panel.
void FactoryDefaults() {
    // The steps' own results are not checked one by one; only rate, transfer count and buffer size
    // are verified at the end, so mutes, volumes and loopback are not.
    OpenKoralin();
    panel::SetMute(kPlayback, false);
    panel::SetMute(kCapture, false);
    panel::ChangeSampleRate(48000);
    panel::SetStereoVolume(kPlayback, 0);
    panel::SetStereoVolume(kCapture, 0);
    MixerState state{};
    // Each write starts from a fresh read, so it carries the device's state after the step before;
    // a failed read skips that write silently.
    if (ReadMixer(&state)) {
        state.loopbackOff = 1;
        WriteMixer(state);
    }
    // Routing reset: loopback off once more, then an empty routing.
    if (ReadMixer(&state)) {
        state.loopbackOff = 1;
        WriteMixer(state);
    }
    // A zeroed MixerState written as routing gives an empty routing.
    panel::WriteRouting(MixerState{});
    if (ReadMixer(&state)) {
        state.transferCount = 4;
        WriteMixer(state);
    }
    panel::SendRateToAsio(48000);
    // The result is ignored here; the final check catches a buffer that did not change.
    SetBufferSize(256);
    panel::SendBufferSizeToAsio(256);
    const MixerState now = ReadState();
    if (now.rate != 48000 || now.transferCount != 4 || GetBufferSize() != 256)
        throw Failure("the Koralin did not take every factory default");
}

namespace {
// Set by the SIGINT and SIGTERM handler and read by the loop; atomic because the handler runs
// asynchronously.
std::atomic<bool> interrupted{false};
void OnInterrupt(int) { interrupted = true; }
}  // namespace

void Meters(int updates, int intervalMs) {
    OpenKoralin();
    const StatusView view;
    if (!view) throw Failure("the Koralin's status block could not be mapped");
    // Handling the signals instead of dying on them lets the loop end normally, so ~StatusView
    // unmaps the block.
    struct sigaction action {};
    action.sa_handler = OnInterrupt;
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    const bool terminal = ::isatty(STDOUT_FILENO) != 0;
    if (terminal) std::printf("Koralin meters (0-127), Ctrl-C to stop\n");
    // Sixteen columns with level/8 filled: 127 gives 15 '#', 64 gives 8.
    auto bar = [](uint8_t level) {
        std::string s(16, ' ');
        for (int i = 0; i < level / 8; ++i) s[static_cast<size_t>(i)] = '#';
        return s;
    };
    // With updates 0 it runs until a signal; the first update is immediate and the sleep comes
    // before each later one.
    for (int n = 0; !interrupted && (updates == 0 || n < updates); ++n) {
        if (n) std::this_thread::sleep_for(std::chrono::milliseconds(intervalMs));
        // A terminal gets one line rewritten in place for channels 1-2; otherwise each update is a
        // full line of four channels per direction.
        if (terminal) {
            std::printf("\rin %3u [%s] %3u [%s]   out %3u [%s] %3u [%s]", view.Meter(kCapture, 0),
                        bar(view.Meter(kCapture, 0)).c_str(), view.Meter(kCapture, 1), bar(view.Meter(kCapture, 1)).c_str(),
                        view.Meter(kPlayback, 0), bar(view.Meter(kPlayback, 0)).c_str(), view.Meter(kPlayback, 1),
                        bar(view.Meter(kPlayback, 1)).c_str());
        } else {
            std::printf("in %u %u %u %u out %u %u %u %u\n", view.Meter(kCapture, 0), view.Meter(kCapture, 1),
                        view.Meter(kCapture, 2), view.Meter(kCapture, 3), view.Meter(kPlayback, 0),
                        view.Meter(kPlayback, 1), view.Meter(kPlayback, 2), view.Meter(kPlayback, 3));
        }
        // Needed because the terminal line ends in no newline and would otherwise not appear.
        std::fflush(stdout);
    }
    // Ends the rewritten line so the shell prompt starts on a line of its own.
    if (terminal) std::printf("\n");
}

}  // namespace koralinctl
