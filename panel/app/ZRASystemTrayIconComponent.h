#pragma once
// The tray icon: the logo; a mouse-up with any button announces "try_icon_clicked".

#include <juce_gui_extra/juce_gui_extra.h>

namespace koralin::panel {

inline constexpr const char* trayIconClickedMessage = "try_icon_clicked";

class ZRASystemTrayIconComponent : public juce::SystemTrayIconComponent, public juce::ActionBroadcaster {
public:
    ZRASystemTrayIconComponent();

    // Whether the desktop runs a system tray (an owner of the X11 tray selection). JUCE
    // docks only there; elsewhere its icon would be a stray small window.
    static bool trayAvailable();

    void mouseDown(const juce::MouseEvent&) override {}
    void mouseDoubleClick(const juce::MouseEvent&) override {}
    void mouseUp(const juce::MouseEvent&) override;
};

}  // namespace koralin::panel
