#pragma once
// Size rules for a window whose picture sits below a menu bar: the native frame and the
// menu-bar height are left out, so limits and aspect ratio apply to the picture alone.

#include <juce_gui_basics/juce_gui_basics.h>

namespace koralin::panel {

class BorderBoundsConstrainer : public juce::ComponentBoundsConstrainer {
public:
    explicit BorderBoundsConstrainer(int extraTopHeight = 0) : extraTop_(extraTopHeight) {}

    // The native frame of the window the constrainer serves; taken when it is installed.
    void setBorder(juce::BorderSize<int> border) noexcept { border_ = border; }
    juce::BorderSize<int> border() const noexcept { return border_; }
    void setExtraTopHeight(int height) noexcept { extraTop_ = height; }
    int extraTopHeight() const noexcept { return extraTop_; }

    // Installs this constrainer on the window with the peer's frame as border. An X11
    // window manager reports the frame only once the window is mapped: until then the
    // frame is taken again whenever the peer knows it.
    void installOn(juce::ResizableWindow& window);

    void checkBounds(juce::Rectangle<int>& bounds, const juce::Rectangle<int>& previousBounds,
                     const juce::Rectangle<int>& limits, bool isStretchingTop, bool isStretchingLeft,
                     bool isStretchingBottom, bool isStretchingRight) override;

private:
    juce::Rectangle<int> toPictureArea(juce::Rectangle<int> r) const;

    juce::BorderSize<int> border_;
    int extraTop_;
    juce::Component::SafePointer<juce::Component> window_;
};

}  // namespace koralin::panel
