#pragma once
// Draws the panel's pictures from the layout geometry. Every picture is drawn in its
// reference coordinates; lit and unlit variants share one background and differ only
// inside the controls' rectangles, where the control is drawn clipped.

#include <juce_graphics/juce_graphics.h>

#include "layout/PanelLayout.h"

namespace koralin::panel::art {

// Renders one picture of the set at its stated size.
juce::Image render(const layout::Picture& picture);

}  // namespace koralin::panel::art
