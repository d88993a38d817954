#pragma once
// KoralinPan's application object: the command line, the second launch, the main window
// with its size rules and saved position, start-up and shut-down.

#include <juce_gui_basics/juce_gui_basics.h>

#include "app/BorderBoundsConstrainer.h"
#include "app/InstanceChannel.h"
#include "app/MainComponent.h"

#include <memory>

namespace koralin::panel {

namespace commandLines {
inline constexpr const char* shutdown = "/shutdown";
inline constexpr const char* defaultSettings = "/default";
inline constexpr const char* defaultSettingsToo = "/defaults";
inline constexpr const char* init = "/init";
}  // namespace commandLines

// "/default", "/defaults" and "/init" start from factory defaults.
bool isResetCommandLine(const juce::String& commandLine);

class KoralinApplication : public juce::JUCEApplication {
public:
    static constexpr juce::uint32 windowColour = 0xffd3d3d3;
    static constexpr int defaultWidth = 316;

    const juce::String getApplicationName() override { return "Koralin Panel"; }
    const juce::String getApplicationVersion() override { return "1.7.0.0"; }
    // One panel per user all the same: main() hands a second launch to the running panel
    // over InstanceChannel before JUCE starts; JUCE's own lock is shared by all users.
    bool moreThanOneInstanceAllowed() override { return true; }

    void initialise(const juce::String& commandLine) override;
    void shutdown() override;
    void anotherInstanceStarted(const juce::String& commandLine) override;
    void systemRequestedQuit() override { quit(); }

    class MainWindow : public juce::DocumentWindow {
    public:
        MainWindow(const juce::String& name, bool reset);
        void closeButtonPressed() override;
        MainComponent& content();
        void saveWindowState();

    private:
        BorderBoundsConstrainer constrainer_;
        JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR(MainWindow)
    };

private:
    std::unique_ptr<InstanceChannel> channel_;
    std::unique_ptr<MainWindow> mainWindow_;
};

}  // namespace koralin::panel
