// koralin_panel_preview <output directory>
// Renders the panel's pictures and components at each scale into PNG files for review:
// a mock-up of the main window (pictures, mute keys, dB labels, linked faders, meters and
// menu bar), the knob sets, the routing and loopback pictures with sample connections, the
// About box and the logo. Runs headless.

#include <juce_gui_basics/juce_gui_basics.h>

#include <cstdio>
#include <memory>

#include "components/AboutWindow.h"
#include "components/LevelMeter2.h"
#include "components/PanelPictures.h"
#include "components/PopupMenuLookandFeel.h"
#include "components/SliderStereoGroup2.h"
#include "components/ZRAdBLabelLookAndFeel.h"
#include "components/ZraSliderLookAndFeel2.h"
#include "layout/PanelLayout.h"

namespace {

using namespace koralin::panel;
namespace L = koralin::panel::layout;

// Set once by main before any preview runs; save resolves every output name against it.
juce::File outDir;

// Encodes to PNG in memory, then replaces the file. A failure is only reported on stderr, so one
// bad file does not stop the remaining previews.
void save(const juce::Image& img, const juce::String& name)
{
    juce::PNGImageFormat png;
    juce::MemoryOutputStream bytes;
    const juce::File file = outDir.getChildFile(name);
    if (png.writeImageToStream(img, bytes) && file.replaceWithData(bytes.getData(), bytes.getDataSize()))
        std::printf("%s %dx%d\n", file.getFullPathName().toRawUTF8(), img.getWidth(), img.getHeight());
    else
        std::fprintf(stderr, "cannot write %s\n", file.getFullPathName().toRawUTF8());
}

// Paints the component and all its children into a transparent ARGB image of the component's
// current size. The true argument makes the paint ignore the component's own alpha level.
juce::Image snapshot(juce::Component& c)
{
    juce::Image img(juce::Image::ARGB, c.getWidth(), c.getHeight(), true);
    juce::Graphics g(img);
    c.paintEntireComponent(g, true);
    return img;
}

juce::Rectangle<int> R(L::Rect r) { return {r.x, r.y, r.w, r.h}; }

// Status stub with fixed answers: a status view exists, loopback mode 1, and routing value 1. It
// is handed to the menu bar's look in MockPanel.
struct ShowInUse : PatchlaneStatus {
    bool hasStatusView() const override { return true; }
    int loopbackMode() const override { return 1; }
    std::uint32_t routingActive() const override { return 1; }
};

// Four fixed menu names with empty menus; selecting an item does nothing, because only the bar's
// appearance is captured.
struct Menus : juce::MenuBarModel {
    juce::StringArray getMenuBarNames() override { return {"File", "Config", "PATCHLANE", "Help"}; }
    juce::PopupMenu getMenuForIndex(int, const juce::String&) override { return {}; }
    void menuItemSelected(int, int) override {}
};

// The main window's content as the panel lays it out, with sample levels and settings.
class MockPanel : public juce::Component {
public:
    // Height of the menu strip above the picture area; every layout rectangle is mapped with this
    // offset, and the pictures are drawn below it.
    static constexpr int menuHeight = 24;

    MockPanel()
    {
        menuLook.setStatus(&inUse);
        menuBar.setLookAndFeel(&menuLook);
        addAndMakeVisible(menuBar);
        // One fader look per group, so hovering one link strip highlights only its pair.
        faderLook.loadKnobPictures();
        outFaderLook.loadKnobPictures();
        for (auto* s : {&inL, &inR, &outL, &outR}) {
            s->setSliderStyle(juce::Slider::LinearVertical);
            s->setTextBoxStyle(juce::Slider::NoTextBox, false, 0, 0);
            // Fader values are in dB times 256. The range runs from -15360, which is -60 dB, to 0,
            // with 128-unit steps of half a dB.
            s->setRange(-15360.0, 0.0, 128.0);
            s->setLookAndFeel(s == &outL || s == &outR ? &outFaderLook : &faderLook);
        }
        // -10 * 256 = -2560, matching the "-10 dB" labels.
        inL.setValue(-10 * 256);
        inR.setValue(-10 * 256);
        // -3.5 * 256 = -896, matching the "-3.5 dB" labels.
        outL.setValue(-3.5 * 256);
        outR.setValue(-3.5 * 256);
        addAndMakeVisible(inGroup);
        addAndMakeVisible(outGroup);
        const char* texts[] = {"-10 dB", "-10 dB", "-3.5 dB", "-3.5 dB"};
        for (std::size_t i = 0; i < labels.size(); ++i) {
            labels[i].setText(texts[i], juce::dontSendNotification);
            labels[i].setJustificationType(juce::Justification(34));
            labels[i].setLookAndFeel(&labelLook);
            addAndMakeVisible(labels[i]);
        }
        for (auto* b : {&muteIn, &muteOut}) {
            b->setClickingTogglesState(true);
            addAndMakeVisible(*b);
        }
        // Only the output mute starts pressed, so one snapshot shows both key states.
        muteOut.setToggleState(true, juce::dontSendNotification);
        for (auto& m : meters)
            addAndMakeVisible(m);
        // Starts at the reference size: the reference width, and the reference height plus the
        // menu strip.
        setSize(L::mainReference.w, menuHeight + L::mainReference.h);
        const L::Rect src = L::meterStripSource;
        // Both meter pictures are cut from the 200-scale main picture at the meter strip's source
        // rectangle, one lit and one unlit.
        const juce::Image lit = mainPicture(200, true).getClippedImage(R(src));
        const juce::Image unlit = mainPicture(200, false).getClippedImage(R(src));
        // Sample levels for the four meters. Each meter reads its level through a pointer into
        // bytes, not from a copy.
        const std::uint8_t sample[] = {96, 88, 62, 70};
        for (std::size_t i = 0; i < meters.size(); ++i) {
            bytes[i] = sample[i];
            meters[i].setPictures(lit, unlit);
            meters[i].bind(&bytes[i]);
        }
        // Lays the children out again now that the meters hold their pictures and bindings.
        resized();
        // No message loop runs in this headless tool, so each meter's timer callback is called
        // five times by hand.
        for (int t = 0; t < 5; ++t)
            for (auto& m : meters)
                m.timerCallback();
    }
    // Detaches every look set on the sliders, labels and menu bar, so no component still refers to
    // a look-and-feel while members are destroyed.
    ~MockPanel() override
    {
        for (auto* s : {&inL, &inR, &outL, &outR})
            s->setLookAndFeel(nullptr);
        for (auto& l : labels)
            l.setLookAndFeel(nullptr);
        menuBar.setLookAndFeel(nullptr);
    }

    // Highlights the input fader pair the way a hover over its link strip would.
    void hoverInputLink() { inGroup.highlight(true); }

    void resized() override
    {
        const int w = getWidth();
        const int h = getHeight();
        const int m = menuHeight;
        // The menu bar takes the top strip, cut down to the full height when the component is
        // shorter than the strip.
        menuBar.setBounds(0, 0, w, juce::jmin(h, m));
        // With no width, or no room below the strip, nothing else is placed, and the pictures from
        // the previous size are kept.
        if (w <= 0 || h <= m)
            return;
        // The source scale follows the width: up to 235 uses 100, up to 316 uses 150, and anything
        // wider uses 200. For example, 280 gives 150 and 452 gives 200.
        const int scale = w <= 235 ? 100 : (w <= 316 ? 150 : 200);
        // Both variants are resampled to exactly the picture area, w by h minus the menu strip.
        off = mainPicture(scale, false).rescaled(w, h - m, juce::Graphics::highResamplingQuality);
        on = mainPicture(scale, true).rescaled(w, h - m, juce::Graphics::highResamplingQuality);
        auto place = [&](juce::Component& c, L::Rect r) {
            const L::Rect p = L::mapMainRect(r, w, h, m);
            c.setBounds(p.x, p.y, p.w, p.h);
        };
        place(muteIn, L::muteIn);
        place(muteOut, L::muteOut);
        place(inGroup, L::faderGroupIn);
        place(outGroup, L::faderGroupOut);
        for (std::size_t i = 0; i < 4; ++i) {
            place(labels[i], L::dbLabels[i]);
            place(meters[i], L::meters[i]);
        }
        for (auto* b : {&muteIn, &muteOut}) {
            // Button bounds include the menu strip, but the pictures start at y 0. Shifting up by
            // m cuts the region of the picture that lies under the key.
            const auto cut = b->getBounds().translated(0, -m);
            // The normal and over images come from the unlit picture, and the down image from the
            // lit one.
            b->setImages(false, false, false, off.getClippedImage(cut), 1.0f, {}, off.getClippedImage(cut), 1.0f, {},
                         on.getClippedImage(cut), 1.0f, {});
        }
    }
    void paint(juce::Graphics& g) override
    {
        // The grey fill shows only behind the menu strip; the unlit picture covers everything
        // below it.
        g.fillAll(juce::Colour(0xffd3d3d3));
        g.drawImageAt(off, 0, menuHeight);
    }

private:
    ShowInUse inUse;
    Menus menus;
    PopupMenuLookandFeel menuLook;
    juce::MenuBarComponent menuBar{&menus};
    ZraSliderLookAndFeel2 faderLook;
    ZraSliderLookAndFeel2 outFaderLook;
    ZRAdBLabelLookAndFeel labelLook;
    juce::Slider inL, inR, outL, outR;
    SliderStereoGroup2 inGroup{"sliderInGroup", inL, inR, 22, 33, 56, 328, faderLook};
    SliderStereoGroup2 outGroup{"sliderOutGroup", outL, outR, 22, 33, 56, 328, outFaderLook};
    std::array<juce::Label, 4> labels;
    juce::ImageButton muteIn{"MuteIn"}, muteOut{"MuteOut"};
    std::array<LevelMeter2, 4> meters;
    std::array<std::uint8_t, 4> bytes{};
    juce::Image off, on;
};

void previewMain()
{
    MockPanel panel;
    // These widths reach every scale branch: 226 uses 100, 280 and 316 use 150, and 452 uses 200.
    for (const int w : {226, 280, 316, 452}) {
        // The height keeps the reference aspect ratio, using integer division, and adds the menu
        // strip.
        panel.setSize(w, MockPanel::menuHeight + w * L::mainReference.h / L::mainReference.w);
        save(snapshot(panel), "main_" + juce::String(w) + ".png");
    }
    // The panel is still at the last width, 452, so the hover snapshot is taken at that size.
    panel.hoverInputLink();
    save(snapshot(panel), "main_452_hover.png");
}

void previewKnobs()
{
    ZraSliderLookAndFeel2 look;
    look.loadKnobPictures();
    // The sheet holds four 40-pixel columns, 90 pixels high. The normal knob sits at y 8 and the
    // highlighted one at y 48.
    juce::Image sheet(juce::Image::ARGB, 4 * 40, 90, true);
    juce::Graphics g(sheet);
    g.fillAll(juce::Colour(0xff24272c));
    int x = 8;
    for (const int w : {11, 13, 15, 22}) {
        // The height stays at 33/22 of the width with integer division: 11 gives 16, 13 gives 19,
        // 15 gives 22, and 22 gives 33.
        look.setKnobSize(w, w * 33 / 22);
        g.drawImageAt(look.normalImage(), x, 8);
        g.drawImageAt(look.highlightImage(), x, 48);
        x += 40;
    }
    save(sheet, "knobs_100_150_200.png");
    // Each knob picture is enlarged eight times with nearest-neighbour resampling, so single
    // pixels show as blocks.
    for (const auto& p : L::pictureSet)
        if (p.role == L::Role::knob)
            save(embeddedPicture(p.fileName).rescaled(p.size.w * 8, p.size.h * 8, juce::Graphics::lowResamplingQuality),
                 "x8_" + juce::String(p.fileName.data(), p.fileName.size()));
}

// The routing picture with sample connections drawn by the editor's rules.
void previewRouting()
{
    const juce::Image off = embeddedPicture("100_pl_routing_2plus4_off.png");
    const juce::Image on = embeddedPicture("100_pl_routing_2plus4_on.png");
    // The hover dot is cut from the lit routing picture and later stretched onto an endpoint.
    const juce::Image dot = on.getClippedImage(R(L::routingDotCut));
    for (const int w : {261, 522}) {
        // The height keeps the reference aspect ratio, and sx and sy map reference rectangles onto
        // this size.
        const int h = w * L::routingReference.h / L::routingReference.w;
        const float sx = float(w) / float(L::routingReference.w);
        const float sy = float(h) / float(L::routingReference.h);
        juce::Image img = off.rescaled(w, h, juce::Graphics::highResamplingQuality);
        juce::Graphics g(img);
        auto scaled = [&](L::Rect r) {
            return juce::Rectangle<float>(float(r.x) * sx, float(r.y) * sy, float(r.w) * sx, float(r.h) * sy);
        };
        // Pressed toggles show the lit cut-outs.
        for (const L::Rect t : {L::routingMuteWdm, L::routingMixVirtual12})
            g.drawImage(on.getClippedImage(R(t)), scaled(t));
        // Hover dot on one endpoint.
        g.drawImage(dot, scaled(L::endpointRect(L::endpointColumns[4], 2)));
        struct Link {
            std::size_t srcCol;
            int srcRow;
            std::size_t dstCol;
            int dstRow;
            juce::uint32 colour;
        };
        // Half of the larger of 5 and 2.5% of the width. For 261 that is 6.525 / 2 = 3.2625; for
        // 522 it is 13.05 / 2 = 6.525.
        const float thickness = juce::jmax(5.0f, 0.025f * float(w)) / 2.0f;
        // Three sample links. Each names a source and a destination by endpoint column index and
        // row, together with an ARGB colour.
        for (const Link l : {Link{1, 1, 4, 4, 0xffff0000}, Link{3, 0, 2, 0, 0xffffff00}, Link{0, 0, 4, 0, 0xff008000}}) {
            const auto s = scaled(L::endpointRect(L::endpointColumns[l.srcCol], l.srcRow));
            const auto d = scaled(L::endpointRect(L::endpointColumns[l.dstCol], l.dstRow));
            // The distance between the endpoints' top-left corners sets how far the control point
            // reaches sideways; sign points it toward the destination.
            const float dist = s.getPosition().getDistanceFrom(d.getPosition());
            const float sign = d.getX() < s.getX() ? -1.0f : 1.0f;
            juce::Path curve;
            curve.startNewSubPath(s.getCentre());
            // The control point lies half that distance from the source horizontally and 20
            // unscaled pixels below its top edge.
            curve.quadraticTo({s.getX() + sign * dist / 2.0f, s.getY() + 20.0f}, d.getCentre());
            g.setColour(juce::Colour(l.colour));
            g.fillEllipse(s);
            g.fillEllipse(d);
            g.strokePath(curve, juce::PathStrokeType(thickness, juce::PathStrokeType::mitered, juce::PathStrokeType::butt));
        }
        save(img, "routing_" + juce::String(w) + ".png");
    }
}

// The loopback picture with the "on" key selected and its curves.
void previewLoopback()
{
    // Unlit pictures exist at two scales; the lit one is loaded only at 200.
    const juce::Image small = embeddedPicture("100_loopback_off.png");
    const juce::Image large = embeddedPicture("200_loopback_off.png");
    const juce::Image lit = embeddedPicture("200_loopback_on.png");
    for (const int w : {157, 204, 314}) {
        const int h = w * L::loopbackLarge.h / L::loopbackLarge.w;
        // The large base is used once the width exceeds 1.3 times the small picture's width. For
        // example, 157 keeps the small base.
        const juce::Image& base = float(w) > 1.3f * float(L::loopbackSmall.w) ? large : small;
        juce::Image img = base.rescaled(w, h, juce::Graphics::highResamplingQuality);
        // The lit picture is resampled to the same size, so the key rectangle cuts the same pixels
        // from both.
        const juce::Image litScaled = lit.rescaled(w, h, juce::Graphics::highResamplingQuality);
        juce::Graphics g(img);
        // The key rectangle and the curve ends are mapped by these factors from the large
        // picture's coordinates, with truncation to whole pixels.
        const double fx = double(w) / L::loopbackLarge.w;
        const double fy = double(h) / L::loopbackLarge.h;
        const L::Rect k = L::loopbackOnButton;
        const juce::Rectangle<int> key{int(k.x * fx), int(k.y * fy), int(k.w * fx), int(k.h * fy)};
        g.drawImageAt(litScaled.getClippedImage(key), key.getX(), key.getY());
        auto at = [&](L::Point p) { return juce::Point<float>(float(int(p.x * fx)), float(int(p.y * fy))); };
        // The larger of 5 and 2.5% of the width: 157 gives 5, and 314 gives 7.85. Dots are 2e
        // across and strokes are e/2 wide.
        const float e = juce::jmax(5.0f, 0.025f * float(w));
        const std::pair<std::size_t, std::size_t> set[] = {{4, 0}, {5, 1}};
        for (std::size_t i = 0; i < 2; ++i) {
            const auto start = at(L::loopbackCurveEnds[set[i].first]);
            const auto end = at(L::loopbackCurveEnds[set[i].second]);
            // Control points are multiplied by the picture size, so they are fractions, unlike the
            // curve ends. The offset 2 selects the third and fourth entries.
            const auto c = L::loopbackControlPoints[2 + i];
            juce::Path curve;
            curve.startNewSubPath(start);
            curve.quadraticTo({float(c.x * w), float(c.y * h)}, end);
            g.setColour(juce::Colour(0xff008000));
            g.fillEllipse(juce::Rectangle<float>(2 * e, 2 * e).withCentre(start));
            g.fillEllipse(juce::Rectangle<float>(2 * e, 2 * e).withCentre(end));
            g.strokePath(curve, juce::PathStrokeType(e / 2.0f));
        }
        save(img, "loopback_" + juce::String(w) + ".png");
    }
}

void previewAboutAndLogo()
{
    // The About window is built at 275 by 186 and captured without ever being shown.
    AboutWindow about("Koralin v1.7.0.0", 275, 186);
    save(snapshot(about), "about.png");
    const juce::Image logo = embeddedPicture("100_logo.png");
    save(logo, "logo_256.png");
    // The logo is saved unscaled and at two small icon sizes.
    save(logo.rescaled(32, 32, juce::Graphics::highResamplingQuality), "logo_32.png");
    save(logo.rescaled(22, 22, juce::Graphics::highResamplingQuality), "logo_22.png");
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <output directory>\n", argv[0]);
        return 2;
    }
    // The runtime must be up before any component, font or image format is used.
    const juce::ScopedJuceInitialiser_GUI juceRuntime;
    outDir = juce::File::getCurrentWorkingDirectory().getChildFile(juce::String(argv[1]));
    if (!outDir.createDirectory()) {
        std::fprintf(stderr, "cannot create %s\n", outDir.getFullPathName().toRawUTF8());
        return 1;
    }
    // The previews run in this order. Save failures are only reported, so the exit status stays 0.
    previewMain();
    previewKnobs();
    previewRouting();
    previewLoopback();
    previewAboutAndLogo();
    return 0;
}
