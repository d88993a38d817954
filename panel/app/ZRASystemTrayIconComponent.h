#pragma once
// The tray icon: the logo; a mouse-up with any button announces "try_icon_clicked". On
// X11 it sees to it that the tray docks it at its size, which JUCE alone does not.

#include <juce_gui_extra/juce_gui_extra.h>

namespace koralin::panel {

inline constexpr const char* trayIconClickedMessage = "try_icon_clicked";

class ZRASystemTrayIconComponent : public juce::SystemTrayIconComponent,
                                   public juce::ActionBroadcaster,
                                   private juce::Timer {
public:
    static constexpr int iconSize = 22;  // the freedesktop trays' usual icon size

    ZRASystemTrayIconComponent();

    // Whether the desktop runs a system tray (an owner of the X11 tray selection). JUCE
    // docks only there; elsewhere its icon would be a stray small window.
    static bool trayAvailable();

    void mouseDown(const juce::MouseEvent&) override {}
    void mouseDoubleClick(const juce::MouseEvent&) override {}
    void mouseUp(const juce::MouseEvent&) override;
    void paint(juce::Graphics&) override;

private:
    void hintMinimumSize();
    void timerCallback() override;

    bool minimumSizeHinted_ = false;
    int dockRequests_ = 0;
};

}  // namespace koralin::panel
