// The main window's size rule: the native frame and the menu bar are left out, so the
// limits and the aspect ratio hold for the picture below the menu bar.
#include "app/BorderBoundsConstrainer.h"

#include <gtest/gtest.h>

using koralin::panel::BorderBoundsConstrainer;

TEST(BorderBoundsConstrainer, LimitsAndAspectRatioApplyToThePictureBelowTheMenuBar)
{
    constexpr int m = 24;
    const double aspect = 452.0 / (580 - m);
    BorderBoundsConstrainer c(m);
    c.setBorder({30, 4, 4, 4});  // title bar and frame of the window
    c.setFixedAspectRatio(aspect);
    c.setSizeLimits(226, int(226 / aspect), 452, int(452 / aspect));

    struct Case {
        int width;           // proposed, frame included
        int expectedPicture; // picture width that comes out
    };
    for (const Case& k : {Case{8 + 316, 316}, Case{8 + 100, 226}, Case{8 + 900, 452}}) {
        juce::Rectangle<int> bounds(100, 50, k.width, 400);
        c.checkBounds(bounds, bounds, {0, 0, 4000, 4000}, false, false, false, true);  // the right edge dragged
        const auto picture = juce::BorderSize<int>(30, 4, 4, 4).subtractedFrom(bounds).withTrimmedTop(m);
        EXPECT_EQ(picture.getWidth(), k.expectedPicture) << k.width;
        EXPECT_NEAR(picture.getWidth() / double(picture.getHeight()), aspect, 0.01) << k.width;
        EXPECT_EQ(bounds.getPosition(), juce::Point<int>(100, 50)) << "a right-edge drag keeps the position";
    }
}
