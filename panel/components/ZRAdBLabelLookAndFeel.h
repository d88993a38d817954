#pragma once
// dB read-outs: the font is the largest (up to 20 px) at which "-63.5 dB", the widest
// reading, fits the label.

#include <juce_gui_basics/juce_gui_basics.h>

namespace koralin::panel {

class ZRAdBLabelLookAndFeel : public juce::LookAndFeel_V4 {
public:
    static constexpr float startHeight = 20.0f;
    static juce::String referenceText() { return "-63.5 dB"; }

    // The fitted font for a label of this width.
    static juce::Font fittedFont(int labelWidth);

    juce::Font getLabelFont(juce::Label& label) override;

private:
    juce::Font font_;
};

}  // namespace koralin::panel
