/*
 * Holds three knob-picture sets, picks one by the requested knob width and rescales its idle,
 * normal and highlight images to that size; the highlight gets a thin red centre line. highlight()
 * swaps the idle image, and drawLinearSlider draws that picture at the thumb position for vertical
 * faders, falling back to LookAndFeel_V4 otherwise. Loading the pictures reapplies the stored knob
 * size, so the images are rebuilt each time.
 */
#include "components/ZraSliderLookAndFeel2.h"

#include "components/PanelPictures.h"

namespace koralin::panel {

void ZraSliderLookAndFeel2::loadKnobPictures()
{
    std::array<KnobTriple, 3> triples;
    const int scales[] = {100, 150, 200};
    for (std::size_t i = 0; i < triples.size(); ++i) {
        const juce::Image off = knobPicture(scales[i], false);
        // Idle and normal share the unlit picture; highlight is the lit one.
        triples[i] = {off, off, knobPicture(scales[i], true)};
    }
    loadKnobPictures(triples);
}

void ZraSliderLookAndFeel2::loadKnobPictures(const std::array<KnobTriple, 3>& triples)
{
    triples_ = triples;
    setKnobSize(knobW_, knobH_);
}

void ZraSliderLookAndFeel2::setKnobSize(int width, int height)
{
    knobW_ = width;
    knobH_ = height;
    // The thresholds are relative to the 200 % highlight width, or 22 when that picture is
    // missing. A width of 11 is below 0.55 x 22 = 12.1 and picks the 100 % set, 13 is below 14.3
    // and picks 150 %, and 15 or more picks 200 %.
    const float reference = float(triples_[2].highlight.isValid() ? triples_[2].highlight.getWidth() : 22);
    if (float(width) < 0.55f * reference)
        set_ = KnobSet::at100;
    else if (float(width) < 0.65f * reference)
        set_ = KnobSet::at150;
    else
        set_ = KnobSet::at200;
    // For zero or negative sizes the set is still chosen, but the cached images keep their
    // previous size.
    if (width <= 0 || height <= 0)
        return;
    const KnobTriple& t = triples_[static_cast<std::size_t>(set_)];
    auto scaled = [&](const juce::Image& img) {
        return img.isValid() ? img.rescaled(width, height, juce::Graphics::highResamplingQuality) : juce::Image();
    };
    idle_ = scaled(t.idle);
    normal_ = scaled(t.normal);
    highlight_ = scaled(t.highlight);
    if (centreMark && highlight_.isValid()) {
        // rescaled() may share pixel data with the source picture: draw on a private copy.
        highlight_.duplicateIfShared();
        juce::Graphics g(highlight_);
        const float iw = float(highlight_.getWidth());
        const float mid = float(highlight_.getHeight()) / 2.0f;
        g.setColour(juce::Colour(centreMarkColour));
        g.drawLine(1.0f, mid, iw - 1.0f, mid, 0.5f);
    }
}

void ZraSliderLookAndFeel2::highlight(bool on) { idle_ = on ? highlight_ : normal_; }

int ZraSliderLookAndFeel2::getSliderThumbRadius(juce::Slider& slider)
{
    if (!idle_.isValid())
        return LookAndFeel_V4::getSliderThumbRadius(slider);
    return idle_.getHeight() / 2;
}

void ZraSliderLookAndFeel2::drawLinearSlider(juce::Graphics& g, int x, int y, int width, int height, float sliderPos,
                                             float minSliderPos, float maxSliderPos,
                                             juce::Slider::SliderStyle style, juce::Slider& slider)
{
    if (style != juce::Slider::LinearVertical || !idle_.isValid()) {
        LookAndFeel_V4::drawLinearSlider(g, x, y, width, height, sliderPos, minSliderPos, maxSliderPos, style, slider);
        return;
    }
    const bool hot = slider.isEnabled() && (slider.isMouseOver() || slider.isMouseButtonDown());
    const juce::Image& knob = hot && highlight_.isValid() ? highlight_ : idle_;
    g.drawImageAt(knob, x, static_cast<int>(sliderPos) - knob.getHeight() / 2);
}

}  // namespace koralin::panel
