// koralinctl's commands, one function each, over DeviceAccess (as the panel
// uses it) and the machine's control channel. A command that cannot do what
// was asked throws Failure; main prints its one line and exits non-zero.
#pragma once

#include "MixerState.h"

#include <cstdint>
#include <stdexcept>
#include <string>

namespace koralinctl {

struct Failure : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// The machine reached and the Koralin opened, as the panel opens it; throws
// when either is missing.
void OpenKoralin();
// "-6 dB", "-0.5 dB", "0 dB": the panel's read-out of a volume in 1/256 dB.
std::string DbText(int32_t volume);
// "in"/"out" to the library's direction (1 input, 0 output).
uint32_t DirectionOf(const std::string& word);

// Device.
void Status(bool json);
void SetRate(uint32_t hz);
void SetBuffer(uint32_t frames);
void SetTransfers(uint32_t count);
void SetVolume(const std::string& direction, double db, int channel);  // channel 0: both
void SetMute(const std::string& direction, bool on);
void SetLoopback(bool on);
void FactoryDefaults();
void Meters(int updates, int intervalMs);  // updates 0: until Ctrl-C

// Patchlane routing and presets.
void RoutesList(bool json);
void RoutesAdd(const std::string& source, const std::string& destination);
void RoutesRemove(const std::string& source, const std::string& destination);
void RoutesClear();
void RoutesSwitch(const std::string& name, bool on);  // mixVirtual12/34, muteWDM, muteASIO
void PresetSave(const std::string& file);
void PresetLoad(const std::string& file);

// The virtual hardware, through the machine's control channel.
void MachineOperation(const std::string& operation, int deviceNumber);  // plug, unplug, replug, sleep, wake
void MachineInput(int channel, const std::string& source);
void MachineDrift(double ppm);
void MachineAnalyse(bool json);

// Windows audio: the machine's audio engine on KoralinWdmRt's endpoints.
void Endpoints(bool json);
// A tone of toneHz, or the WAV file when one is named.
void Play(const std::string& endpoint, double toneHz, const std::string& wav, double seconds, bool polling);
void Record(const std::string& endpoint, const std::string& out, double seconds, bool polling);

}  // namespace koralinctl
