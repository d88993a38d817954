#pragma once
// The panel's settings file: one XML properties file "Koralin Panel.settings" in the
// folder "Koralin Panel" of the user's application-data directory, and its keys.

#include <juce_data_structures/juce_data_structures.h>

namespace koralin::panel {

namespace settingsKeys {
inline constexpr const char* windowPosition = "WindowPosition";
inline constexpr const char* lastPresetPath = "LastPLSettingsFilePath";
inline constexpr const char* loopback = "loopback";
}  // namespace settingsKeys

// The settings folder: $XDG_CONFIG_HOME/Koralin Panel, else ~/.config/Koralin Panel.
// (JUCE on Linux would put a bare folder name into the home directory.)
juce::File settingsFolder();

juce::PropertiesFile::Options settingsOptions();

}  // namespace koralin::panel
