/*
 * Implements the two-choice loopback editor. off_ and on_ act as a pair that excludes each other:
 * buttonClicked clears both and selects the pressed one, then broadcasts loopbackUpdateMessage.
 * showMode maps a device value onto that pair. resized rescales the pictures, places the buttons
 * and recomputes two sets of two curves. paintOverChildren draws the set that belongs to the
 * selected button.
 */
#include "app/PatchlaneLoopbackDialog.h"

#include "components/PanelPictures.h"
#include "layout/PanelLayout.h"

namespace koralin::panel {

void LoopBackConnectionPath::set(juce::Point<float> from, juce::Point<float> control, juce::Point<float> to)
{
    // The ends are kept so that paintOverChildren can centre its dots on them.
    start = from;
    end = to;
    path.clear();
    path.startNewSubPath(from);
    path.quadraticTo(control, to);
}

PatchlaneLoopbackDialog::PatchlaneLoopbackDialog()
    : smallBase_(embeddedPicture("100_loopback_off.png")), largePicture_(embeddedPicture("200_loopback_off.png")),
      largeLit_(embeddedPicture("200_loopback_on.png"))
{
    for (auto* b : {&off_, &on_}) {
        // The buttons never flip themselves. Only buttonClicked and showMode change their state.
        b->setClickingTogglesState(false);
        b->addListener(this);
        addAndMakeVisible(*b);
    }
    setSize(layout::loopbackLarge.w, layout::loopbackLarge.h);
}

PatchlaneLoopbackDialog::~PatchlaneLoopbackDialog()
{
    off_.removeListener(this);
    on_.removeListener(this);
}

void PatchlaneLoopbackDialog::showMode(int mode)
{
    // With a notifying state change, JUCE calls buttonClicked when the state changes, so modes 1
    // and 0 also broadcast the update. Any other value clears both buttons silently.
    if (mode == 1) {
        off_.setToggleState(true, juce::sendNotification);
    } else if (mode == 0) {
        on_.setToggleState(true, juce::sendNotification);
    } else {
        off_.setToggleState(false, juce::dontSendNotification);
        on_.setToggleState(false, juce::dontSendNotification);
    }
    repaint();
}

void PatchlaneLoopbackDialog::buttonClicked(juce::Button* button)
{
    off_.setToggleState(false, juce::dontSendNotification);
    on_.setToggleState(false, juce::dontSendNotification);
    button->setToggleState(true, juce::dontSendNotification);
    repaint();
    sendActionMessage(loopbackUpdateMessage);
}

const std::array<std::unique_ptr<LoopBackConnectionPath>, 2>* PatchlaneLoopbackDialog::shownCurves() const
{
    const bool offOn = off_.getToggleState(), onOn = on_.getToggleState();
    // No curves are drawn when neither button is selected, when both buttons are disabled, or
    // before the first resize has created the curves.
    if ((!offOn && !onOn) || (!off_.isEnabled() && !on_.isEnabled()) || !offSet_[0])
        return nullptr;
    return offOn ? &offSet_ : &onSet_;
}

void PatchlaneLoopbackDialog::resized()
{
    using namespace layout;
    const int w = getWidth(), h = getHeight();
    if (w <= 0 || h <= 0)
        return;
    lit_ = largeLit_.rescaled(w, h, juce::Graphics::highResamplingQuality);
    // The large base picture is used only when the width exceeds 1.3 times the small picture's
    // width.
    largeBase_ = w > 1.3 * loopbackSmall.w;
    base_ = (largeBase_ ? largePicture_ : smallBase_).rescaled(w, h, juce::Graphics::highResamplingQuality);

    const double sx = w / double(loopbackLarge.w), sy = h / double(loopbackLarge.h);
    auto place = [&](juce::ImageButton& b, const Rect& r) {
        // Positions truncate instead of rounding.
        b.setBounds(int(r.x * sx), int(r.y * sy), int(r.w * sx), int(r.h * sy));
    };
    place(off_, loopbackOffButton);
    place(on_, loopbackOnButton);

    std::array<juce::Point<float>, 6> ends;
    for (size_t i = 0; i < ends.size(); ++i)
        ends[i] = {float(int(loopbackCurveEnds[i].x * sx)), float(int(loopbackCurveEnds[i].y * sy))};
    std::array<juce::Point<float>, 4> controls;
    for (size_t i = 0; i < controls.size(); ++i)
        controls[i] = {float(loopbackControlPoints[i].x * w), float(loopbackControlPoints[i].y * h)};

    // The curves are created on the first resize and then reused.
    for (auto* set : {&offSet_, &onSet_})
        for (auto& curve : *set)
            if (!curve)
                curve = std::make_unique<LoopBackConnectionPath>();
    // Both sets finish at ends 0 and 1. The off set starts from ends 2 and 3, and the on set
    // starts from ends 4 and 5.
    offSet_[0]->set(ends[2], controls[0], ends[0]);
    offSet_[1]->set(ends[3], controls[1], ends[1]);
    onSet_[0]->set(ends[4], controls[2], ends[0]);
    onSet_[1]->set(ends[5], controls[3], ends[1]);

    for (auto* b : {&off_, &on_}) {
        const auto area = b->getBounds();
        const auto normal = base_.getClippedImage(area);
        // The normal and over images are the base picture's section under the button, and the down
        // image is the lit section, which an ImageButton shows while selected or pressed.
        b->setImages(false, true, false, normal, 1.0f, {}, normal, 1.0f, {}, lit_.getClippedImage(area), 1.0f, {});
    }
}

void PatchlaneLoopbackDialog::paint(juce::Graphics& g)
{
    if (base_.isValid())
        g.drawImageAt(base_, 0, 0);
}

void PatchlaneLoopbackDialog::paintOverChildren(juce::Graphics& g)
{
    const auto* set = shownCurves();
    if (set == nullptr)
        return;
    // For example, a width of 400 gives e=10, so the dots are 20 wide and the stroke is 5.
    const float e = juce::jmax(5.0f, 0.025f * float(getWidth()));
    for (const auto& curve : *set) {
        g.setColour(curve->colour);
        g.fillEllipse(juce::Rectangle<float>(2 * e, 2 * e).withCentre(curve->start));
        g.fillEllipse(juce::Rectangle<float>(2 * e, 2 * e).withCentre(curve->end));
        g.strokePath(curve->path, juce::PathStrokeType(e / 2.0f));
    }
}

}  // namespace koralin::panel
