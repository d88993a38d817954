#include "app/ZRASystemTrayIconComponent.h"

#include "components/PanelPictures.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <cstdint>
#include <string>

namespace koralin::panel {
namespace {

constexpr int dockRequestMs = 500;
constexpr int dockRequestsAgain = 4;
constexpr long systemTrayRequestDock = 0;

// A connection of our own: JUCE's display is not ours to use.
struct XConnection {
    XConnection() : display(XOpenDisplay(nullptr)) {}
    ~XConnection()
    {
        if (display != nullptr)
            XCloseDisplay(display);
    }
    XConnection(const XConnection&) = delete;
    XConnection& operator=(const XConnection&) = delete;
    Display* const display;
};

::Window trayOwner(Display* display)
{
    const std::string selection = "_NET_SYSTEM_TRAY_S" + std::to_string(DefaultScreen(display));
    const Atom atom = XInternAtom(display, selection.c_str(), True);
    return atom != None ? XGetSelectionOwner(display, atom) : None;
}

::Window windowOf(const juce::Component& c)
{
    return static_cast<::Window>(reinterpret_cast<uintptr_t>(c.getWindowHandle()));
}

}  // namespace

ZRASystemTrayIconComponent::ZRASystemTrayIconComponent()
{
    // The window is made at the component's size when the icon is set: the tray's size.
    setSize(iconSize, iconSize);
    const juce::Image logo = embeddedPicture("100_logo.png");
    setIconImage(logo, logo);
    setIconTooltip("Koralin Panel");
    startTimer(dockRequestMs);
}

void ZRASystemTrayIconComponent::mouseUp(const juce::MouseEvent&) { sendActionMessage(trayIconClickedMessage); }

void ZRASystemTrayIconComponent::paint(juce::Graphics& g)
{
    juce::SystemTrayIconComponent::paint(g);
    // JUCE rewrites the window's size hints as it first paints, without the minimum size
    // it gave when it asked to dock; a tray that sizes its icons by that minimum (the GTK
    // ones) would then show the icon one pixel wide. Given back once, after that.
    if (!minimumSizeHinted_) {
        minimumSizeHinted_ = true;
        hintMinimumSize();
    }
}

void ZRASystemTrayIconComponent::hintMinimumSize()
{
    const XConnection x;
    const ::Window window = windowOf(*this);
    if (x.display == nullptr || window == None)
        return;
    if (XSizeHints* hints = XAllocSizeHints()) {
        hints->flags = PMinSize;
        hints->min_width = hints->min_height = iconSize;
        XSetWMNormalHints(x.display, window, hints);
        XFree(hints);
    }
}

// JUCE asks the tray to dock the icon and maps it at once: a tray slower than the window
// manager then finds the window taken, and the icon stays a small window on the desktop.
// The request is made again while the window has settled; a tray ignores a request for an
// icon it holds already.
void ZRASystemTrayIconComponent::timerCallback()
{
    if (++dockRequests_ >= dockRequestsAgain)
        stopTimer();
    const XConnection x;
    const ::Window window = windowOf(*this);
    const ::Window owner = x.display != nullptr ? trayOwner(x.display) : None;
    if (owner == None || window == None)
        return;
    XEvent request{};
    request.xclient.type = ClientMessage;
    request.xclient.window = owner;
    request.xclient.message_type = XInternAtom(x.display, "_NET_SYSTEM_TRAY_OPCODE", False);
    request.xclient.format = 32;
    request.xclient.data.l[0] = CurrentTime;
    request.xclient.data.l[1] = systemTrayRequestDock;
    request.xclient.data.l[2] = static_cast<long>(window);
    XSendEvent(x.display, owner, False, NoEventMask, &request);
    XSync(x.display, False);
}

bool ZRASystemTrayIconComponent::trayAvailable()
{
    const XConnection x;
    return x.display != nullptr && trayOwner(x.display) != None;
}

}  // namespace koralin::panel
