#include "components/SliderStereoGroup2.h"

namespace koralin::panel {

SliderStereoGroup2::SliderStereoGroup2(const juce::String& name, juce::Slider& left, juce::Slider& right, int a, int b,
                                       int c, int d, ZraSliderLookAndFeel2& faderLook)
    : juce::Component(name), left_(left), right_(right), look_(faderLook), a_(a), b_(b), c_(c), d_(d)
{
    addAndMakeVisible(left_);
    addAndMakeVisible(right_);
    // The faders' own mouse events reach this group too, so hover and release are seen
    // wherever the pointer is.
    left_.addMouseListener(this, false);
    right_.addMouseListener(this, false);
}

SliderStereoGroup2::~SliderStereoGroup2()
{
    left_.removeMouseListener(this);
    right_.removeMouseListener(this);
}

void SliderStereoGroup2::resized()
{
    const int w = getWidth();
    const int h = getHeight();
    look_.setKnobSize(w * a_ / c_, h * b_ / d_);
    left_.setBounds(0, 0, w * a_ / c_, h);
    right_.setBounds(w * (c_ - a_) / c_, 0, w * a_ / c_, h);
    strip_ = {left_.getRight(), left_.getY(), right_.getX() - left_.getRight(), left_.getHeight()};
}

bool SliderStereoGroup2::inStrip(const juce::MouseEvent& e)
{
    return strip_.toFloat().contains(e.getEventRelativeTo(this).position);
}

void SliderStereoGroup2::mouseMove(const juce::MouseEvent& e) { highlight(inStrip(e)); }

// Leaving the strip through its ends sends no further move: the exit ends the hover.
void SliderStereoGroup2::mouseExit(const juce::MouseEvent&) { highlight(false); }

void SliderStereoGroup2::mouseDown(const juce::MouseEvent& e)
{
    if (e.eventComponent == this && inStrip(e)) {
        stripDrag_ = true;
        left_.mouseDown(e.getEventRelativeTo(&left_));
        right_.mouseDown(e.getEventRelativeTo(&right_));
    } else {
        stripDrag_ = false;
    }
}

void SliderStereoGroup2::mouseDrag(const juce::MouseEvent& e)
{
    if (!isEnabled() || !stripDrag_ || e.eventComponent != this)
        return;
    left_.mouseDrag(e.getEventRelativeTo(&left_));
    right_.mouseDrag(e.getEventRelativeTo(&right_));
    equalise(true);
}

void SliderStereoGroup2::mouseUp(const juce::MouseEvent& e)
{
    // A release ends the drag both faders were given, wherever the pointer is now.
    const bool passRelease = stripDrag_ && e.eventComponent == this;
    stripDrag_ = false;
    if (passRelease) {
        left_.mouseUp(e.getEventRelativeTo(&left_));
        right_.mouseUp(e.getEventRelativeTo(&right_));
    }
}

void SliderStereoGroup2::mouseWheelMove(const juce::MouseEvent& e, const juce::MouseWheelDetails& wheel)
{
    // A fader that does not take the wheel hands it to its parent, this group: ignore that.
    if (!isEnabled() || forwardingWheel_)
        return;
    const bool strip = e.eventComponent == this && inStrip(e);
    if (strip) {
        const juce::ScopedValueSetter<bool> forwarding(forwardingWheel_, true);
        left_.mouseWheelMove(e.getEventRelativeTo(&left_), wheel);
        right_.mouseWheelMove(e.getEventRelativeTo(&right_), wheel);
    }
    equalise(strip);
}

void SliderStereoGroup2::equalise(bool active)
{
    if (active) {
        const double v = juce::jmin(left_.getValue(), right_.getValue());
        left_.setValue(v, juce::sendNotificationSync);
        right_.setValue(v, juce::sendNotificationSync);
    }
    highlight(active);
}

void SliderStereoGroup2::highlight(bool on)
{
    look_.highlight(on);
    left_.repaint();
    right_.repaint();
}

}  // namespace koralin::panel
