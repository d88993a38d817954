/*
 * Builds where and how the panel's settings are stored. The folder is XDG_CONFIG_HOME when that
 * holds an absolute path, else ~/.config. The options describe a per-user XML properties file in
 * that folder that saves three seconds after a change.
 */
#include "app/PanelSettings.h"

namespace koralin::panel {

juce::File settingsFolder()
{
    const juce::String config = juce::SystemStats::getEnvironmentVariable("XDG_CONFIG_HOME", {});
    // A relative or empty XDG_CONFIG_HOME is ignored, so "cfg" falls back to ~/.config.
    const juce::File base = juce::File::isAbsolutePath(config) ? juce::File(config)
                                                               : juce::File("~/.config");
    return base.getChildFile("Koralin Panel");
}

juce::PropertiesFile::Options settingsOptions()
{
    juce::PropertiesFile::Options o;
    o.applicationName = "Koralin Panel";
    o.filenameSuffix = ".settings";
    o.folderName = settingsFolder().getFullPathName();
    o.commonToAllUsers = false;
    o.ignoreCaseOfKeyNames = false;
    o.doNotSave = false;
    o.millisecondsBeforeSaving = 3000;
    o.storageFormat = juce::PropertiesFile::storeAsXML;
    return o;
}

}  // namespace koralin::panel
