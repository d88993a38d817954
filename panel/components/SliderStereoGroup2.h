#pragma once
// A linked pair of faders: the strip between them moves both, and both end at the lower
// of the two values. Hovering the strip shows both knobs highlighted.

#include <juce_gui_basics/juce_gui_basics.h>

#include "components/ZraSliderLookAndFeel2.h"

namespace koralin::panel {

class SliderStereoGroup2 : public juce::Component, public juce::Slider::Listener {
public:
    // (a, b, c, d): a knob of a x b on a group of c x d; the panel uses (22, 33, 56, 328).
    SliderStereoGroup2(const juce::String& name, juce::Slider& left, juce::Slider& right, int a, int b, int c, int d,
                       ZraSliderLookAndFeel2& faderLook);
    ~SliderStereoGroup2() override;

    juce::Rectangle<int> linkStrip() const noexcept { return strip_; }
    bool stripDragging() const noexcept { return stripDrag_; }
    bool isLinked() const noexcept { return linked_; }

    // Sets both faders to the lower value (with notification) when active; then highlight.
    void equalise(bool active);
    void highlight(bool on);

    void paint(juce::Graphics&) override {}
    void resized() override;
    void mouseMove(const juce::MouseEvent& e) override;
    void mouseExit(const juce::MouseEvent& e) override;
    void mouseDown(const juce::MouseEvent& e) override;
    void mouseDrag(const juce::MouseEvent& e) override;
    void mouseUp(const juce::MouseEvent& e) override;
    void mouseWheelMove(const juce::MouseEvent& e, const juce::MouseWheelDetails& wheel) override;
    void sliderValueChanged(juce::Slider*) override {}

private:
    bool inStrip(const juce::MouseEvent& e);

    juce::Slider& left_;
    juce::Slider& right_;
    ZraSliderLookAndFeel2& look_;
    int a_, b_, c_, d_;
    juce::Rectangle<int> strip_;
    bool stripDrag_ = false;
    bool linked_ = false;
    bool forwardingWheel_ = false;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR(SliderStereoGroup2)
};

}  // namespace koralin::panel
