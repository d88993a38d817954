#include "app/ZRASystemTrayIconComponent.h"

#include "components/PanelPictures.h"

#include <X11/Xlib.h>

#include <string>

namespace koralin::panel {

ZRASystemTrayIconComponent::ZRASystemTrayIconComponent()
{
    const juce::Image logo = embeddedPicture("100_logo.png");
    setIconImage(logo, logo);
    setIconTooltip("Koralin Panel");
}

void ZRASystemTrayIconComponent::mouseUp(const juce::MouseEvent&) { sendActionMessage(trayIconClickedMessage); }

bool ZRASystemTrayIconComponent::trayAvailable()
{
    Display* display = XOpenDisplay(nullptr);
    if (display == nullptr)
        return false;
    const std::string selection = "_NET_SYSTEM_TRAY_S" + std::to_string(DefaultScreen(display));
    const Atom atom = XInternAtom(display, selection.c_str(), True);
    const bool owned = atom != None && XGetSelectionOwner(display, atom) != None;
    XCloseDisplay(display);
    return owned;
}

}  // namespace koralin::panel
