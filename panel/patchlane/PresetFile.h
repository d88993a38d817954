// Routing preset files ("*.KoralinPatchlane"): the routing slice of a mixer
// state, 852 bytes with the mixer state's own offsets, and the check a file
// passes before its routing reaches the device. Used by the panel and by
// koralinctl.
#pragma once

#include "MixerState.h"

#include <filesystem>
#include <optional>

namespace patchlane {

inline constexpr const char* kPresetPattern = "*.KoralinPatchlane";
inline constexpr uint32_t kPresetFileSize = kMixerStateSize;

// What the user is told when validation had to correct a loaded file.
inline constexpr const char* kInconsistentTitle = "Load Patchlane Settings";
inline constexpr const char* kInconsistentMessage =
    "Sorry ! Unfortunately some of the saved settings seems to be inconsitent and set back to default.";

// A preset image: zero everywhere except the two mirror switches and the routes.
MixerState PresetImage(const RoutingRecord (&routes)[kClients][kClientChannels], uint32_t mixVirtual12,
                       uint32_t mixVirtual34);
// The routing slice of a whole mixer state.
MixerState PresetImage(const MixerState& state);

// Writes the 852 bytes at the start of the file, creating it if need be. A
// longer file keeps its tail (only the first 852 bytes are ever read back).
bool WritePresetFile(const std::filesystem::path& path, const MixerState& image);

// Up to 852 bytes from the start of the file over a zero image; nothing when
// the file cannot be opened or is empty.
std::optional<MixerState> ReadPresetFile(const std::filesystem::path& path);

// Clears the route words that cannot be valid; true when anything changed
// (the file counts as inconsistent). Word 6 and the bytes outside the routes
// are not examined.
bool ValidatePreset(MixerState& image);

}  // namespace patchlane
