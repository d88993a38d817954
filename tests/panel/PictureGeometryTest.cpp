// The embedded pictures against the layout geometry: lit and unlit variants differ inside
// every control's cut-out and agree everywhere else, so what a cut-out shows is the
// control and nothing else lights up.
#include <gtest/gtest.h>

#include <cmath>
#include <span>
#include <vector>

#include "components/PanelPictures.h"
#include "layout/PanelLayout.h"

namespace layout = koralin::panel::layout;
using koralin::panel::embeddedPicture;

namespace {

// EXPECT rather than ASSERT, so a missing picture is reported by name and the caller goes on with
// an invalid image.
juce::Image load(std::string_view name)
{
    juce::Image img = embeddedPicture(name);
    EXPECT_TRUE(img.isValid()) << name;
    return img;
}

// A reference rectangle on a picture drawn at scale s; at fractional scales the edges are
// blended, so the rectangle grows (outer) or shrinks (inner) by a pixel.
juce::Rectangle<int> onPicture(layout::Rect r, double s, int grow)
{
    // Left and top round down and right and bottom round up, so the box covers every pixel the
    // scaled rectangle touches: x 10 and width 5 at s = 1.5 give columns 15 up to 23, and a grow
    // of -1 narrows that to 16 up to 22.
    const int l = static_cast<int>(std::floor(r.x * s));
    const int t = static_cast<int>(std::floor(r.y * s));
    const int rr = static_cast<int>(std::ceil(r.right() * s));
    const int b = static_cast<int>(std::ceil(r.bottom() * s));
    // At whole scales the edges fall on pixel boundaries, so no grow is needed.
    const bool exact = s == std::floor(s);
    const int g = exact ? 0 : grow;
    return juce::Rectangle<int>::leftTopRightBottom(l, t, rr, b).expanded(g);
}

int differing(const juce::Image& a, const juce::Image& b, juce::Rectangle<int> area)
{
    int n = 0;
    for (int y = area.getY(); y < area.getBottom(); ++y)
        for (int x = area.getX(); x < area.getRight(); ++x)
            n += a.getPixelAt(x, y) != b.getPixelAt(x, y) ? 1 : 0;
    return n;
}

void expectLitOnlyInControls(std::string_view off, std::string_view on, std::span<const layout::Rect> controls,
                             layout::Size reference)
{
    const juce::Image unlit = load(off);
    const juce::Image lit = load(on);
    ASSERT_EQ(unlit.getBounds(), lit.getBounds());
    // The scale comes from the width alone; the height is assumed to scale alike.
    const double s = double(unlit.getWidth()) / reference.w;

    std::vector<juce::Rectangle<int>> outer;
    for (const layout::Rect& r : controls) {
        const auto inner = onPicture(r, s, -1);
        const int n = differing(unlit, lit, inner);
        // At least one percent of the inner area must change, and never less than one pixel: a 20
        // x 10 inner box needs 2.
        EXPECT_GE(n, std::max(1, inner.getWidth() * inner.getHeight() / 100))
            << off << ": control (" << r.x << ", " << r.y << ", " << r.w << ", " << r.h << ") does not light up";
        // The outer box, grown by a pixel at fractional scales, leaves blended edges out of the
        // stray check below.
        outer.push_back(onPicture(r, s, 1));
    }
    int strays = 0;
    juce::Point<int> first{-1, -1};
    for (int y = 0; y < unlit.getHeight(); ++y)
        for (int x = 0; x < unlit.getWidth(); ++x) {
            bool inControl = false;
            // Every pixel is tested against every control, so the cost grows with picture size
            // times control count.
            for (const auto& o : outer)
                inControl = inControl || o.contains(x, y);
            if (!inControl && unlit.getPixelAt(x, y) != lit.getPixelAt(x, y)) {
                // Only the first stray's position is kept, for the failure message.
                if (strays++ == 0)
                    first = {x, y};
            }
        }
    EXPECT_EQ(strays, 0) << off << ": lit and unlit differ outside the controls, first at " << first.x << ","
                         << first.y;
}

// Each entry of pictureSet must decode at its listed size, and an unlisted name yields an invalid
// image.
TEST(Pictures, EveryRoleAndSizeIsEmbedded)
{
    for (const auto& p : layout::pictureSet) {
        const juce::Image img = load(p.fileName);
        EXPECT_EQ(img.getWidth(), p.size.w) << p.fileName;
        EXPECT_EQ(img.getHeight(), p.size.h) << p.fileName;
    }
    EXPECT_FALSE(embeddedPicture("300_main_off.png").isValid());
}

TEST(Pictures, MainPicturesLightExactlyTheirControls)
{
    for (const char* scale : {"100", "150", "200"}) {
        const std::string s = scale;
        // One control list in reference units serves all three scales through the width ratio.
        expectLitOnlyInControls(s + "_main_off.png", s + "_main_on.png", layout::mainControls, layout::mainReference);
    }
}

TEST(Pictures, RoutingPicturesLightExactlyTheirControls)
{
    // Besides the dot cut and the four keys, each endpoint of each column counts as a control.
    std::vector<layout::Rect> controls{layout::routingDotCut, layout::routingMuteWdm, layout::routingMuteAsio,
                                       layout::routingMixVirtual12, layout::routingMixVirtual34};
    for (const auto& column : layout::endpointColumns)
        for (int row = 0; row < column.count; ++row)
            controls.push_back(layout::endpointRect(column, row));
    expectLitOnlyInControls("100_pl_routing_2plus4_off.png", "100_pl_routing_2plus4_on.png", controls,
                            layout::routingReference);
}

TEST(Pictures, LoopbackPicturesLightExactlyTheirKeys)
{
    const layout::Rect keys[] = {layout::loopbackOffButton, layout::loopbackOnButton};
    // The loopback pictures are checked at 200 against the large loopback reference.
    expectLitOnlyInControls("200_loopback_off.png", "200_loopback_on.png", keys, layout::loopbackLarge);
}

// All four meters show strips cut at the input-left meter, and both routing mute keys show
// the pictures of the WDM key's place: the places they cover must look alike.
TEST(Pictures, SharedCutOutsLookAlikeWhereverTheyAreShown)
{
    for (const char* name : {"200_main_off.png", "200_main_on.png", "150_main_off.png", "150_main_on.png"}) {
        const juce::Image img = load(name);
        // The meter rectangles are used as picture pixels without scaling, on both the 200 and the
        // 150 pictures.
        const auto src = layout::meterStripSource;
        for (const auto& m : layout::meters)
            EXPECT_EQ(differing(img.getClippedImage({src.x, src.y, src.w, src.h}),
                                img.getClippedImage({m.x, m.y, m.w, m.h}), {0, 0, m.w, m.h}),
                      0)
                << name << " meter at x " << m.x;
    }
    const juce::Image routing = load("100_pl_routing_2plus4_off.png");
    const auto w = layout::routingMuteWdm;
    const auto a = layout::routingMuteAsio;
    // The area compared has the WDM key's size and starts at the origin of each clipped image.
    EXPECT_EQ(differing(routing.getClippedImage({w.x, w.y, w.w, w.h}), routing.getClippedImage({a.x, a.y, a.w, a.h}),
                        {0, 0, w.w, w.h}),
              0);
}

}  // namespace
