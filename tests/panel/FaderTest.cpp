/*
 * Tests the linked stereo fader group: two faders are laid out around a link strip, a drag or
 * wheel on the strip moves both to the lower fader's value, and hovering the strip highlights both
 * knobs. It also tests how the look chooses its knob picture set from the knob width. A third,
 * unlinked fader given the same drag or wheel is the yardstick for where the linked pair must end.
 * Each listener's last heard value is recorded so the tests can check that both faders reported
 * their new value.
 */
#include <gtest/gtest.h>

#include <map>

#include "PanelTestSupport.h"
#include "components/SliderStereoGroup2.h"
#include "components/ZraSliderLookAndFeel2.h"
#include "layout/PanelLayout.h"

using koralin::panel::SliderStereoGroup2;
using koralin::panel::ZraSliderLookAndFeel2;
namespace layout = koralin::panel::layout;
namespace t = koralin::panel::test;

namespace {

// Values are in slider units, 256 per unit of v: dB(-10) is -2560. The range -15360..0 set below
// is dB(-60)..dB(0), in steps of half a unit.
constexpr double dB(double v) { return v * 256.0; }

// A fader as the main window sets it up.
void setUpFader(juce::Slider& s, ZraSliderLookAndFeel2& look)
{
    s.setSliderStyle(juce::Slider::LinearVertical);
    s.setTextBoxStyle(juce::Slider::NoTextBox, false, 0, 0);
    s.setRange(-15360.0, 0.0, 128.0);
    s.setLookAndFeel(&look);
}

struct LastValues : juce::Slider::Listener {
    void sliderValueChanged(juce::Slider* s) override { last[s] = s->getValue(); }
    std::map<juce::Slider*, double> last;
};

class FaderGroup : public ::testing::Test {
protected:
    void SetUp() override
    {
        look.loadKnobPictures();
        for (juce::Slider* s : {&left, &right, &alone}) {
            setUpFader(*s, look);
            s->addListener(&values);
        }
        group.setBounds(0, 0, layout::faderGroupIn.w, layout::faderGroupIn.h);
        // This gives 22 of 56 of the group's width, the share each fader gets inside the group.
        alone.setBounds(0, 0, group.getWidth() * 22 / 56, group.getHeight());
    }
    void TearDown() override
    {
        // This detaches the shared look from every fader before the fixture's members are
        // destroyed.
        for (juce::Slider* s : {&left, &right, &alone})
            s->setLookAndFeel(nullptr);
    }
    // The x is the centre of the strip between the faders, in the group's coordinates.
    juce::Point<float> stripPoint(float y) const { return {float(group.linkStrip().getCentreX()), y}; }

    // Pixels of the fader's knob row that are clearly red (the highlight's centre mark).
    int redPixelsAtKnob(juce::Slider& s)
    {
        const juce::Image img = t::snapshot(s);
        const int y = static_cast<int>(s.getPositionOfValue(s.getValue()));
        int red = 0;
        // Four rows around the knob's centre, y-2 to y+1, are checked. A pixel counts as red when
        // its red channel exceeds both green and blue by more than 40.
        for (int row = y - 2; row <= y + 1; ++row)
            for (int x = 0; x < img.getWidth(); ++x) {
                const juce::Colour c = img.getPixelAt(x, row);
                red += c.getRed() > c.getGreen() + 40 && c.getRed() > c.getBlue() + 40 ? 1 : 0;
            }
        return red;
    }

    ZraSliderLookAndFeel2 look;
    juce::Slider left, right, alone;
    LastValues values;
    SliderStereoGroup2 group{"sliderInGroup", left, right, 22, 33, 56, 328, look};
};

TEST_F(FaderGroup, LaysOutTwoFadersAroundTheLinkStrip)
{
    // The widths add up as 22 + 12 + 22 = 56, so right starts at 34, after left and the strip.
    EXPECT_EQ(left.getBounds(), juce::Rectangle<int>(0, 0, 22, 320));
    EXPECT_EQ(right.getBounds(), juce::Rectangle<int>(34, 0, 22, 320));
    EXPECT_EQ(group.linkStrip(), juce::Rectangle<int>(22, 0, 12, 320));
    EXPECT_EQ(look.idleImage().getWidth(), 22);
    // The knob height scales 33 of 328 to the 320-high fader: 320*33/328 = 32.
    EXPECT_EQ(look.idleImage().getHeight(), 320 * 33 / 328);
    EXPECT_EQ(look.getSliderThumbRadius(left), look.idleImage().getHeight() / 2);
}

// The strip drag, with the faders jumping to the pointer (JUCE's default) and moving
// relative to it: both end at the lower value, and each listener heard that value.
class StripDrag : public FaderGroup, public ::testing::WithParamInterface<bool> {};

TEST_P(StripDrag, LeavesBothFadersAtTheLowerValue)
{
    const bool snaps = GetParam();
    for (juce::Slider* s : {&left, &right, &alone})
        s->setSliderSnapsToMousePosition(snaps);
    left.setValue(dB(-10));
    right.setValue(dB(-20));
    alone.setValue(dB(-20));

    // The drag starts on the strip at the height of left's knob and moves 40 pixels up.
    const auto from = stripPoint(static_cast<float>(left.getPositionOfValue(dB(-10))));
    const auto to = from.translated(0.0f, -40.0f);
    group.mouseDown(t::mouseAt(group, from));
    EXPECT_TRUE(group.stripDragging());
    group.mouseDrag(t::mouseAt(group, to));
    group.mouseUp(t::mouseAt(group, to));
    EXPECT_FALSE(group.stripDragging());

    // The lower fader alone, given the same drag.
    alone.mouseDown(t::mouseAt(alone, from.withX(5.0f)));
    alone.mouseDrag(t::mouseAt(alone, to.withX(5.0f)));
    alone.mouseUp(t::mouseAt(alone, to.withX(5.0f)));

    EXPECT_EQ(left.getValue(), right.getValue());
    EXPECT_EQ(right.getValue(), alone.getValue());
    EXPECT_GT(left.getValue(), dB(-20));  // the drag moved them
    EXPECT_EQ(values.last[&left], left.getValue());
    EXPECT_EQ(values.last[&right], right.getValue());
}

INSTANTIATE_TEST_SUITE_P(SnapsToPointer, StripDrag, ::testing::Values(true, false));

TEST_F(FaderGroup, DragStartedOnAFaderLeavesTheOtherAlone)
{
    left.setValue(dB(-10));
    right.setValue(dB(-20));
    const juce::Point<float> p{11.0f, 100.0f};
    // The event comes from left, as when the group hears a press on one of its faders, and it must
    // not start a strip drag. Calling the group directly delivers nothing to left itself, so
    // neither value moves.
    group.mouseDown(t::mouseAt(left, p));
    EXPECT_FALSE(group.stripDragging());
    group.mouseDrag(t::mouseAt(left, p.translated(0.0f, 30.0f)));
    EXPECT_EQ(right.getValue(), dB(-20));
    EXPECT_EQ(left.getValue(), dB(-10));  // the group itself moves nothing
}

TEST_F(FaderGroup, WheelOnTheStripMovesBothToTheLowerValue)
{
    left.setValue(dB(-10));
    right.setValue(dB(-20));
    alone.setValue(dB(-20));
    juce::MouseWheelDetails wheel{};
    wheel.deltaY = 0.25f;
    // Both wheel events carry one timestamp, so the two sliders see identical input.
    const auto when = juce::Time::getCurrentTime();
    group.mouseWheelMove(t::mouseAt(group, stripPoint(100.0f), {}, when), wheel);
    alone.mouseWheelMove(t::mouseAt(alone, {5.0f, 100.0f}, {}, when), wheel);
    ASSERT_GT(alone.getValue(), dB(-20));
    EXPECT_EQ(left.getValue(), alone.getValue());
    EXPECT_EQ(right.getValue(), alone.getValue());
}

TEST_F(FaderGroup, HoveringTheStripHighlightsBothKnobsWithTheRedCentreMark)
{
    left.setValue(dB(-10));
    right.setValue(dB(-20));
    ASSERT_EQ(redPixelsAtKnob(left), 0);

    group.mouseMove(t::mouseAt(group, stripPoint(200.0f), {}));
    // Hovering swaps the knob picture the look draws: the idle image now shares pixel data with
    // the highlight image.
    EXPECT_TRUE(look.idleImage().getPixelData() == look.highlightImage().getPixelData());
    EXPECT_GT(redPixelsAtKnob(left), 10);
    EXPECT_GT(redPixelsAtKnob(right), 10);

    // Moving onto a fader (its events reach the group) ends the hover.
    group.mouseMove(t::mouseAt(left, {5.0f, 200.0f}, {}));
    // An event from left counts as leaving the strip, so the idle image returns to the normal
    // image.
    EXPECT_TRUE(look.idleImage().getPixelData() == look.normalImage().getPixelData());
    EXPECT_EQ(redPixelsAtKnob(left), 0);
    EXPECT_EQ(redPixelsAtKnob(right), 0);

    group.mouseMove(t::mouseAt(group, stripPoint(200.0f), {}));
    // The strip is hovered again, and then leaving at y -1, above the group, must end that hover
    // as well.
    group.mouseExit(t::mouseAt(group, stripPoint(-1.0f), {}));
    EXPECT_EQ(redPixelsAtKnob(left), 0);
}

// Knob sets by knob width: below 0.55 x 22 the 100 % set, below 0.65 x 22 the 150 % set.
TEST(FaderLook, PicksTheKnobSetByWidth)
{
    ZraSliderLookAndFeel2 look;
    look.loadKnobPictures();
    using Set = ZraSliderLookAndFeel2::KnobSet;
    // The limits are 0.55*22 = 12.1 and 0.65*22 = 14.3. So 12 still gets at100, 13 and 14 get
    // at150, and 15 and up get at200.
    const std::pair<int, Set> cases[] = {{6, Set::at100},  {11, Set::at100}, {12, Set::at100}, {13, Set::at150},
                                         {14, Set::at150}, {15, Set::at200}, {22, Set::at200}, {30, Set::at200}};
    for (const auto& [w, set] : cases) {
        look.setKnobSize(w, 20);
        EXPECT_EQ(look.currentSet(), set) << w;
        // Whichever set is chosen is scaled to the exact knob size asked for.
        EXPECT_EQ(look.idleImage().getWidth(), w);
        EXPECT_EQ(look.highlightImage().getHeight(), 20);
    }
    // The main window's examples: 226 wide uses the 100 % knobs, 316 wide the 200 % ones.
    for (const auto& [windowW, set] : {std::pair{226, Set::at100}, std::pair{316, Set::at200}}) {
        // The window height follows the width as 24 + width*580/452 in integer division: 314 for
        // 226 and 429 for 316.
        const auto g = layout::mapMainRect(layout::faderGroupIn, windowW, 24 + windowW * 580 / 452, 24);
        const auto knob = layout::knobSizeFor(g.w, g.h);
        look.setKnobSize(knob.w, knob.h);
        EXPECT_EQ(look.currentSet(), set) << windowW;
    }
}

}  // namespace
