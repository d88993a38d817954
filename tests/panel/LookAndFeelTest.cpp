/*
 * Checks two look-and-feel classes by measuring their fonts and by drawing into off-screen images.
 * The dB label look is tried at widths from 400 down to 0. At each width its font height must stay
 * between 1 and 20, the reference reading must fit, and one step larger must not fit. The menu-bar
 * look reads a fake PatchlaneStatus, whose three fields the test changes between draws to decide
 * when the PATCHLANE title gets a grey background. Its bar colour, item widths and black title
 * text are then read back pixel by pixel.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "PanelTestSupport.h"
#include "components/PopupMenuLookandFeel.h"
#include "components/ZRAdBLabelLookAndFeel.h"

using koralin::panel::PatchlaneStatus;
using koralin::panel::PopupMenuLookandFeel;
using koralin::panel::ZRAdBLabelLookAndFeel;

namespace {

TEST(DbLabelLook, ShrinksTheFontUntilTheWidestReadingFits)
{
    const juce::String widest = ZRAdBLabelLookAndFeel::referenceText();
    // The width checks below measure this string, so the assertion pins the text they rely on.
    ASSERT_EQ(widest, "-63.5 dB");
    ZRAdBLabelLookAndFeel look;
    // The widths run from roomy to zero so both ends of the 1..20 range are reached; 400 must give
    // the ceiling of 20 and 0 the floor of 1, as checked after the loop.
    for (const int width : {400, 81, 60, 40, 20, 5, 0}) {
        juce::Label label;
        label.setSize(width, 32);
        const float h = look.getLabelFont(label).getHeight();
        EXPECT_GE(h, 1.0f) << width;
        EXPECT_LE(h, 20.0f) << width;
        if (h > 1.0f) {  // fits, unless the floor of 1 was reached
            EXPECT_LE(juce::Font(h).getStringWidthFloat(widest), float(width)) << width;
        }
        if (h < 20.0f) {  // and one step larger would not
            EXPECT_GT(juce::Font(h + 1.0f).getStringWidthFloat(widest), float(width)) << width;
        }
    }
    juce::Label wide;
    wide.setSize(400, 32);
    EXPECT_EQ(look.getLabelFont(wide).getHeight(), 20.0f);
    juce::Label none;
    none.setSize(0, 32);
    EXPECT_EQ(look.getLabelFont(none).getHeight(), 1.0f);
}

// Stands in for the device status the look reads; plain fields let the test change each answer
// between draws without a device.
struct FakeStatus : PatchlaneStatus {
    bool view = false;
    // The cases treat mode 1 as loopback off, so this default together with routing 0 gives the
    // non-grey state.
    int mode = 1;
    std::uint32_t routing = 0;
    bool hasStatusView() const override { return view; }
    int loopbackMode() const override { return mode; }
    std::uint32_t routingActive() const override { return routing; }
};

// Draws one 80×24 menu-bar item into a cleared, fully transparent image and reads pixel (1,1). The
// result is the fill behind the title, or transparent black when nothing was painted there.
juce::Colour itemBackground(PopupMenuLookandFeel& look, const juce::String& text)
{
    juce::MenuBarComponent bar;
    bar.setSize(300, 24);
    juce::Image img(juce::Image::ARGB, 80, 24, true);
    juce::Graphics g(img);
    look.drawMenuBarItem(g, 80, 24, 2, text, false, false, false, bar);
    return img.getPixelAt(1, 1);  // a corner: background, never text
}

TEST(MenuBarLook, PatchlaneTitleIsGreyWhileLoopbackOrRoutingIsInUse)
{
    struct Case {
        bool view;
        int mode;
        std::uint32_t routing;
        bool grey;
    };
    // Grey only when a status view exists and either the mode is not 1 (0, or -1 when it could not
    // be read) or routing is nonzero; without a view the other two fields do not matter.
    const Case cases[] = {
        {false, 1, 0, false},  // no device mapped
        {false, 0, 1, false},  // no status view: nothing to show
        {true, 1, 0, false},   // loopback off, no route
        {true, 0, 0, true},    // loopback on
        {true, -1, 0, true},   // the mode could not be read
        {true, 1, 1, true},    // a route is active
    };
    // One status and one look are reused; the look is given a pointer to status, so setting the
    // fields before each draw changes what it reports.
    FakeStatus status;
    PopupMenuLookandFeel look(&status);
    for (const Case& c : cases) {
        status.view = c.view;
        status.mode = c.mode;
        status.routing = c.routing;
        const juce::Colour expected = c.grey ? juce::Colour(0xff808080) : juce::Colours::transparentBlack;
        EXPECT_EQ(itemBackground(look, "PATCHLANE"), expected) << c.view << c.mode << c.routing;
        // Any other title stays unpainted whatever the status says.
        EXPECT_EQ(itemBackground(look, "Config"), juce::Colours::transparentBlack);
    }
    // Built without a status pointer: the PATCHLANE title is not painted either.
    PopupMenuLookandFeel withoutStatus;
    EXPECT_EQ(itemBackground(withoutStatus, "PATCHLANE"), juce::Colours::transparentBlack);
}

TEST(MenuBarLook, BarIsLightGreyAndItemsFitTheirTitle)
{
    PopupMenuLookandFeel look;
    juce::MenuBarComponent bar;
    bar.setSize(300, 24);
    juce::Image img(juce::Image::ARGB, 300, 24, true);
    juce::Graphics g(img);
    look.drawMenuBarBackground(g, 300, 24, false, bar);
    EXPECT_EQ(img.getPixelAt(150, 12), juce::Colour(0xffd3d3d3));

    for (const char* title : {"File", "Config", "PATCHLANE", "Help"}) {
        const juce::Font f = look.getMenuBarFont(bar, 0, title);
        // The item width is the title's width in the bar font, rounded up, plus 10; a title 31.2
        // pixels wide gives 32 + 10 = 42.
        EXPECT_EQ(look.getMenuBarItemWidth(bar, 0, title), int(std::ceil(f.getStringWidthFloat(title))) + 10);
    }
    // The title itself is drawn in black.
    juce::Image item(juce::Image::ARGB, 80, 24, true);
    juce::Graphics gi(item);
    look.drawMenuBarItem(gi, 80, 24, 0, "File", false, false, false, bar);
    bool black = false;
    // Stops at the first pixel that is nearly opaque (alpha over 200) and nearly black (brightness
    // under 0.1); on a transparent image only drawn text can give one.
    for (int x = 0; x < 80 && !black; ++x)
        for (int y = 0; y < 24 && !black; ++y)
            black = item.getPixelAt(x, y).getAlpha() > 200 && item.getPixelAt(x, y).getBrightness() < 0.1f;
    EXPECT_TRUE(black);
}

}  // namespace
