// koralinctl's machine commands: the virtual hardware's control channel.
#include "Commands.h"
#include "machine/Wire.h"
#include "win32/MachineConnection.h"
#include "win32/Utf8.h"

#include <nlohmann/json.hpp>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <map>

namespace koralinctl {
namespace {

// Runs one control operation. It throws Failure when no machine was reached or the status is
// nonzero, and otherwise returns the whole result, analysis channels included. A refusal shows the
// machine's text converted to UTF-8, or the status as eight hex digits if it sent none (status 1
// shows as 0x00000001).
win32::ControlResult Control(uint32_t operation, int32_t channel = 0, double value = 0,
                             const std::wstring& argument = {}) {
    const auto r = win32::MachineControl(operation, channel, value, argument);
    if (!r.reached)
        throw Failure("no machine is running at " + wire::DefaultRuntimeDirectory() + " (start koralind first)");
    if (r.status != 0) {
        char status[16];
        std::snprintf(status, sizeof status, "0x%08X", r.status);
        throw Failure("the machine refused: " + (r.text.empty() ? std::string(status)
                                                                : win32::Utf8(r.text)));
    }
    return r;
}

}  // namespace

void MachineOperation(const std::string& operation, int deviceNumber) {
    // Maps the subcommand names to wire operations; "pull" is the surprise removal. at() throws
    // std::out_of_range for any other name.
    static const std::map<std::string, uint32_t> kOperations = {
        {"plug", wire::CtlPlug},   {"unplug", wire::CtlUnplug}, {"replug", wire::CtlReplug},
        {"pull", wire::CtlSurpriseRemove},
        {"sleep", wire::CtlSleep}, {"wake", wire::CtlWake},
    };
    // The device number travels in the channel field.
    Control(kOperations.at(operation), deviceNumber);
}

void MachineInput(int channel, const std::string& source) {
    // The machine opens a wav file from where it runs: a relative name is
    // the user's, taken from where the user stands.
    std::string argument = source;
    // Only a "wav:" followed by a path is rewritten, for example "wav:a.wav" run in /home/x
    // becomes "wav:/home/x/a.wav". Tone, pattern, silence and a bare "wav:" pass through
    // unchanged.
    if (source.rfind("wav:", 0) == 0 && source.size() > 4)
        argument = "wav:" + std::filesystem::absolute(source.substr(4)).lexically_normal().string();
    Control(wire::CtlInput, channel, 0, win32::FromUtf8(argument));
}

// The drift travels in the value field, with channel 0.
void MachineDrift(double ppm) { Control(wire::CtlDrift, 0, ppm); }

void MachineAnalyse(bool json) {
    // r.channels holds one analysis per output, printed in order and numbered from 1.
    const auto r = Control(wire::CtlAnalyse);
    // Silence analyses as minus infinity; JSON has no such number.
    auto level = [](double db) { return std::isfinite(db) ? nlohmann::json(db) : nlohmann::json(nullptr); };
    if (json) {
        nlohmann::json outputs = nlohmann::json::array();
        // Peak and rms become null for silence; the dominant frequency is always written as a
        // number.
        for (const auto& c : r.channels)
            outputs.push_back({{"peakDbfs", level(c.peakDbfs)}, {"rmsDbfs", level(c.rmsDbfs)}, {"hz", c.dominantHz}});
        std::cout << nlohmann::json{{"outputs", outputs}}.dump() << "\n";
        return;
    }
    std::printf("what the Koralin played over the last second:\n");
    for (size_t i = 0; i < r.channels.size(); ++i) {
        const auto& c = r.channels[i];
        // An output counts as silent only when its peak is not finite; rms and frequency are then
        // not printed.
        if (!std::isfinite(c.peakDbfs)) {
            std::printf("output %zu  silent\n", i + 1);
        } else {
            std::printf("output %zu  peak %6.1f dBFS  rms %6.1f dBFS  %7.1f Hz\n", i + 1, c.peakDbfs, c.rmsDbfs,
                        c.dominantHz);
        }
    }
}

}  // namespace koralinctl
