#pragma once
// The loopback selector: a small picture of the signal path with one button per mode;
// the active path is drawn as green curves. A click announces "loopback_update".

#include <juce_gui_basics/juce_gui_basics.h>

#include <array>
#include <memory>

namespace koralin::panel {

inline constexpr const char* loopbackUpdateMessage = "loopback_update";

// One curve of the signal path; drawn by the selector, never shown as a child.
class LoopBackConnectionPath : public juce::Component {
public:
    juce::Path path;
    juce::Point<float> start, end;
    juce::Colour colour{0xff008000};

    void set(juce::Point<float> from, juce::Point<float> control, juce::Point<float> to);
};

class PatchlaneLoopbackDialog : public juce::Component, public juce::Button::Listener,
                                public juce::ActionBroadcaster {
public:
    PatchlaneLoopbackDialog();
    ~PatchlaneLoopbackDialog() override;

    // 1: loopback off, 0: on, anything else (no device): neither selected.
    void showMode(int mode);

    juce::ImageButton& offButton() noexcept { return off_; }
    juce::ImageButton& onButton() noexcept { return on_; }
    // The curves drawn now (none when nothing is selected or both buttons are disabled).
    const std::array<std::unique_ptr<LoopBackConnectionPath>, 2>* shownCurves() const;
    // The base picture is the large one (past 1.3 times the small width).
    bool usesLargeBase() const noexcept { return largeBase_; }

    void paint(juce::Graphics& g) override;
    void paintOverChildren(juce::Graphics& g) override;
    void resized() override;
    void buttonClicked(juce::Button* button) override;

private:
    juce::ImageButton off_, on_;
    juce::Image smallBase_, largePicture_, largeLit_, base_, lit_;
    bool largeBase_ = false;
    std::array<std::unique_ptr<LoopBackConnectionPath>, 2> offSet_, onSet_;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR(PatchlaneLoopbackDialog)
};

}  // namespace koralin::panel
