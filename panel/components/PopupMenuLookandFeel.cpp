/*
 * Paints the menu bar in fixed colours and greys the PATCHLANE title while the device status
 * reports that loopback or routing is in use.
 */
#include "components/PopupMenuLookandFeel.h"

#include <cmath>

namespace koralin::panel {

bool PopupMenuLookandFeel::patchlaneInUse() const
{
    // Needs a status source and a mapped block. Loopback mode 0 (on) or -1 (no answer) counts as
    // in use, and so does any non-zero routingActive.
    return status_ != nullptr && status_->hasStatusView() &&
           (status_->loopbackMode() != 1 || status_->routingActive() != 0);
}

int PopupMenuLookandFeel::getMenuBarItemWidth(juce::MenuBarComponent& bar, int itemIndex, const juce::String& itemText)
{
    const juce::Font f = getMenuBarFont(bar, itemIndex, itemText);
    // The text width is rounded up, then 10 px of padding is added.
    return static_cast<int>(std::ceil(f.getStringWidthFloat(itemText))) + 10;
}

void PopupMenuLookandFeel::drawMenuBarBackground(juce::Graphics& g, int, int, bool, juce::MenuBarComponent&)
{
    g.fillAll(juce::Colour(barColour));
}

void PopupMenuLookandFeel::drawMenuBarItem(juce::Graphics& g, int width, int height, int itemIndex,
                                           const juce::String& itemText, bool, bool, bool,
                                           juce::MenuBarComponent& bar)
{
    if (itemText == "PATCHLANE" && patchlaneInUse()) {
        g.setColour(juce::Colour(inUseColour));
        g.fillRect(0, 0, width, height);
    }
    g.setColour(juce::Colour(textColour));
    g.setFont(getMenuBarFont(bar, itemIndex, itemText));
    g.drawFittedText(itemText, 0, 0, width, height, juce::Justification::centred, 1);
}

}  // namespace koralin::panel
