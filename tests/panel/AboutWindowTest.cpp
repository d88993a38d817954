/*
 * Checks the about box in use: inside a modal dialog, a click on its invisible close area over the
 * picture's OK key ends the modal state with result 0, the picture is drawn unchanged apart from
 * grey version text and a grey frame, and the link has no text of its own.
 */
#include <gtest/gtest.h>

#include "PanelTestSupport.h"
#include "components/AboutWindow.h"
#include "components/PanelPictures.h"
#include "layout/PanelLayout.h"

using koralin::panel::AboutWindow;
namespace layout = koralin::panel::layout;
namespace t = koralin::panel::test;

namespace {

TEST(AboutBox, TransparentAreaOnTheOkKeyEndsTheModalState)
{
    AboutWindow about("Koralin v1.7.0.0", 275, 186);
    ASSERT_EQ(about.getWidth(), 514);
    ASSERT_EQ(about.getHeight(), 212);
    // The dialog is never put on the desktop, and the content is non-owned because the about box
    // lives in this test's frame.
    juce::DialogWindow dialog("About Koralin", juce::Colours::black, true, false);  // not on a desktop
    dialog.setContentNonOwned(&about, true);

    int result = -1;
    dialog.enterModalState(false, juce::ModalCallbackFunction::create([&](int r) { result = r; }));
    ASSERT_TRUE(dialog.isCurrentlyModal());

    // This is one pixel inside the close area's corner, where getComponentAt must find the close
    // area itself and not some other child.
    const juce::Point<int> click{layout::aboutCloseArea.x + 1, layout::aboutCloseArea.y + 1};
    auto* hit = about.getComponentAt(click);
    ASSERT_EQ(hit, &about.closeArea());
    about.closeArea().triggerClick();
    // The message loop gets up to 200 ms to deliver the dismissal and run the callback before the
    // result is read.
    juce::MessageManager::getInstance()->runDispatchLoopUntil(200);

    EXPECT_FALSE(dialog.isCurrentlyModal());
    EXPECT_EQ(result, 0);
    // This detaches the about box before the dialog is destroyed.
    dialog.clearContentComponent();
}

TEST(AboutBox, DrawsThePictureWithTheVersionAndAnInvisibleCloseArea)
{
    AboutWindow about("Koralin v1.7.0.0", 275, 186);
    const juce::Image shown = t::snapshot(about);
    const juce::Image picture = koralin::panel::embeddedPicture("100_about.png");
    ASSERT_TRUE(picture.isValid());

    // The close area shows the picture's own OK key.
    const auto& close = layout::aboutCloseArea;
    // Every third pixel each way must match the picture, so the close area draws nothing over the
    // OK key.
    for (int y = close.y; y < close.bottom(); y += 3)
        for (int x = close.x; x < close.right(); x += 3)
            ASSERT_EQ(shown.getPixelAt(x, y), picture.getPixelAt(x, y)) << x << "," << y;

    // Grey text where the version goes, grey frame at the edge.
    int grey = 0;
    const auto& v = layout::aboutVersionText;
    for (int y = v.y; y < v.bottom(); ++y)
        for (int x = v.x; x < v.right(); ++x)
            grey += shown.getPixelAt(x, y) != picture.getPixelAt(x, y) ? 1 : 0;
    // More than 50 changed pixels in the version rectangle show that text was drawn there.
    EXPECT_GT(grey, 50);
    EXPECT_EQ(shown.getPixelAt(0, 100), juce::Colour(0xff808080));
    EXPECT_EQ(shown.getPixelAt(513, 0), juce::Colour(0xff808080));
}

TEST(AboutBox, LinkGoesToTheConfiguredSupportPage)
{
    AboutWindow about("Koralin v1.7.0.0", 275, 186);
    EXPECT_EQ(about.link().getURL().toString(false), juce::String(KORALIN_EXPECTED_SUPPORT_URL));
    EXPECT_EQ(about.link().getBounds(), juce::Rectangle<int>(59, 140, 138, 20));
    EXPECT_TRUE(about.link().getButtonText().isEmpty());
}

}  // namespace
