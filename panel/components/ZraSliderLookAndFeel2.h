#pragma once
// Fader look: the knob is a picture (no track is drawn, the panel picture has the slot).
// Three knob sets serve the three picture scales; the set follows the knob size.

#include <juce_gui_basics/juce_gui_basics.h>

#include <array>

namespace koralin::panel {

// The pictures of one scale: idle, normal, highlight (the first two are the same picture).
struct KnobTriple {
    juce::Image idle;
    juce::Image normal;
    juce::Image highlight;
};

class ZraSliderLookAndFeel2 : public juce::LookAndFeel_V4 {
public:
    enum class KnobSet { at100 = 0, at150 = 1, at200 = 2 };

    static constexpr juce::uint32 centreMarkColour = 0xffff0000;

    // Loads the embedded knob pictures (100 %: 11 x 17, 150 % and 200 %: 22 x 33) and
    // prepares the current knob size.
    void loadKnobPictures();
    // The same with explicit triples, indexed by KnobSet.
    void loadKnobPictures(const std::array<KnobTriple, 3>& triples);

    // Picks the set for this width (relative to the 200 % knob width) and rescales it.
    void setKnobSize(int width, int height);
    // The idle knob becomes the highlight picture (on) or the normal one (off).
    void highlight(bool on);

    KnobSet currentSet() const noexcept { return set_; }
    const juce::Image& idleImage() const noexcept { return idle_; }
    const juce::Image& normalImage() const noexcept { return normal_; }
    const juce::Image& highlightImage() const noexcept { return highlight_; }

    bool centreMark = true;

    int getSliderThumbRadius(juce::Slider& slider) override;
    void drawLinearSlider(juce::Graphics& g, int x, int y, int width, int height, float sliderPos, float minSliderPos,
                          float maxSliderPos, juce::Slider::SliderStyle style, juce::Slider& slider) override;

private:
    std::array<KnobTriple, 3> triples_;
    KnobSet set_ = KnobSet::at200;
    int knobW_ = 22;
    int knobH_ = 33;
    juce::Image idle_;
    juce::Image normal_;
    juce::Image highlight_;
};

}  // namespace koralin::panel
