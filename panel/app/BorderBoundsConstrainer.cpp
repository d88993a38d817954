/*
 * Constrains a window by its picture area: the native frame and a menu-bar strip are taken off,
 * the base constrainer applies limits and aspect ratio, and the strip and frame are added back.
 */
#include "app/BorderBoundsConstrainer.h"

namespace koralin::panel {

void BorderBoundsConstrainer::installOn(juce::ResizableWindow& window)
{
    window_ = &window;
    if (auto* peer = window.getPeer())
        if (const auto frame = peer->getFrameSizeIfPresent())
            border_ = *frame;
    window.setConstrainer(this);
}

juce::Rectangle<int> BorderBoundsConstrainer::toPictureArea(juce::Rectangle<int> r) const
{
    r = border_.subtractedFrom(r);
    // The strip is clamped to the remaining height, so a short rectangle ends at zero height,
    // never negative.
    const int extra = juce::jmin(extraTop_, r.getHeight());
    return r.withTrimmedTop(extra);
}

void BorderBoundsConstrainer::checkBounds(juce::Rectangle<int>& bounds, const juce::Rectangle<int>& previousBounds,
                                          const juce::Rectangle<int>& limits, bool isStretchingTop,
                                          bool isStretchingLeft, bool isStretchingBottom, bool isStretchingRight)
{
    if (window_ != nullptr)
        if (auto* peer = window_->getPeer())
            if (const auto frame = peer->getFrameSizeIfPresent())
                border_ = *frame;
    // Example: a 30-pixel frame on top only, a 20-pixel strip and 400x600 bounds give a 400x550
    // picture; if the limits shrink it to 400x500, the result is 400x550 at the old position.
    const int extra = juce::jmin(extraTop_, border_.subtractedFrom(bounds).getHeight());
    const auto position = bounds.getPosition();
    auto picture = toPictureArea(bounds);
    ComponentBoundsConstrainer::checkBounds(picture, toPictureArea(previousBounds), limits, isStretchingTop,
                                            isStretchingLeft, isStretchingBottom, isStretchingRight);
    // Only the size is corrected: the window stays where it was put.
    bounds = border_.addedTo(picture.withTop(picture.getY() - extra)).withPosition(position);
}

}  // namespace koralin::panel
