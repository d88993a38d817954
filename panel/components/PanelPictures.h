#pragma once
// The embedded picture set (see layout::pictureSet), loaded through JUCE's image cache.

#include <juce_graphics/juce_graphics.h>

#include <string_view>

namespace koralin::panel {

// The picture embedded under this file name, or an invalid image if there is none.
juce::Image embeddedPicture(std::string_view fileName);

// scale is 100, 150 or 200.
juce::Image mainPicture(int scale, bool lit);
juce::Image knobPicture(int scale, bool lit);

}  // namespace koralin::panel
