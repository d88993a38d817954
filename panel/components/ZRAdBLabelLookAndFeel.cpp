/*
 * Shrinks the label font 1 px at a time from 20 px until the reference reading fits, stopping at 1
 * px. The chosen font is also kept in font_.
 */
#include "components/ZRAdBLabelLookAndFeel.h"

namespace koralin::panel {

juce::Font ZRAdBLabelLookAndFeel::fittedFont(int labelWidth)
{
    float height = startHeight;
    while (height > 1.0f && juce::Font(height).getStringWidthFloat(referenceText()) > float(labelWidth))
        height -= 1.0f;
    return juce::Font(height);
}

juce::Font ZRAdBLabelLookAndFeel::getLabelFont(juce::Label& label)
{
    font_ = fittedFont(label.getWidth());
    return font_;
}

}  // namespace koralin::panel
