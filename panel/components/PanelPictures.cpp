/*
 * Looks up embedded pictures by their original file name and loads them through JUCE's image
 * cache. Main and knob pictures are found by scale and lit state.
 */
#include "components/PanelPictures.h"

#include <KoralinPictures.h>

#include <cstring>

namespace koralin::panel {

juce::Image embeddedPicture(std::string_view fileName)
{
    for (int i = 0; i < KoralinPictures::namedResourceListSize; ++i) {
        // Linear search in which the first matching name wins; an unknown name gives an invalid
        // image.
        if (fileName != KoralinPictures::originalFilenames[i])
            continue;
        int size = 0;
        const char* data = KoralinPictures::getNamedResource(KoralinPictures::namedResourceList[i], size);
        if (data == nullptr)
            return {};
        return juce::ImageCache::getFromMemory(data, size);
    }
    return {};
}

namespace {
juce::Image byName(int scale, const char* role, bool lit)
{
    // For example, scale 150, role knob and lit give 150_knob_on.png.
    const std::string name = std::to_string(scale) + "_" + role + (lit ? "_on.png" : "_off.png");
    return embeddedPicture(name);
}
}  // namespace

juce::Image mainPicture(int scale, bool lit) { return byName(scale, "main", lit); }
juce::Image knobPicture(int scale, bool lit) { return byName(scale, "knob", lit); }

}  // namespace koralin::panel
