/*
 * Draws the control panel's bitmap artwork with JUCE, one picture per call to render. render picks
 * the reference size for the picture's role, scales the Graphics onto the target image, and calls
 * one picture function. Each picture function lays down a shared metal device body, then engraved
 * lettering, then its controls. Controls are drawn through inControl, so the lit and unlit
 * variants of a picture differ only inside the control rectangles. Grain uses a fixed seed, so
 * identical input always yields identical pixels.
 */
#include "PanelArt.h"

#include <cmath>

namespace koralin::panel::art {
namespace {

using layout::Rect;
using juce::Colour;
using juce::Rectangle;

// Palette: dark anodised aluminium with a teal accent.
const Colour backdrop{0xff121417};
// Top and bottom stops of the vertical gradient on the outer body; plateTop and plateBottom do the
// same for the inset plate.
const Colour bodyTop{0xff353a42};
const Colour bodyBottom{0xff1f2227};
const Colour plateTop{0xff2e3239};
const Colour plateBottom{0xff24272c};
const Colour recessFill{0xff17191d};
const Colour engraving{0xffdde1e7};
const Colour engravingDim{0xff8c939d};
// Accent for fader slots, the badge, group rules, mix keys and the logo arc.
const Colour accent{0xff3fd4bf};
// Meter segment colours, chosen by meterColour from a segment's height in the strip.
const Colour ledRed{0xffff4436};
const Colour ledGreen{0xff3ee07a};
const Colour ledYellow{0xffffd23a};
// Socket colours by endpoint family, chosen by endpointColour.
const Colour wdmRed{0xffff3b30};
const Colour asioYellow{0xffffd60a};
const Colour physicGreen{0xff34c759};
const Colour destinationBlue{0xff6ad6ff};

// Drawing context: reference coordinates, a scale onto the image, and a weight that makes
// lettering and hairlines heavier for the sets that are shown reduced.
struct Style {
    // Multiplies font sizes and hairline widths. render sets 1.0 at scale 200, 1.25 at 150 and
    // 1.35 otherwise; the loopback picture uses 1.5 or 1.0 instead.
    float weight = 1.0f;
};

// Converts an integer layout rectangle to floats; integer coordinates convert exactly.
Rectangle<float> F(Rect r) { return {float(r.x), float(r.y), float(r.w), float(r.h)}; }

// The family is resolved once, on the first call: the first of three preferred faces that is
// installed, otherwise JUCE's default sans-serif.
juce::Font font(float height, bool bold = false, float kerning = 0.0f)
{
    static const juce::String family = [] {
        const auto names = juce::Font::findAllTypefaceNames();
        for (const char* preferred : {"Nimbus Sans", "Liberation Sans", "DejaVu Sans"})
            if (names.contains(preferred))
                return juce::String(preferred);
        return juce::Font::getDefaultSansSerifFontName();
    }();
    juce::Font f(family, height, bold ? juce::Font::bold : juce::Font::plain);
    f.setExtraKerningFactor(kerning);
    return f;
}

// Ellipsis fitting is off, so text longer than its area is drawn unshortened.
void text(juce::Graphics& g, const juce::String& s, Rectangle<float> area, const juce::Font& f, Colour c,
          juce::Justification j = juce::Justification::centred)
{
    g.setColour(c);
    g.setFont(f);
    g.drawText(s, area, j, false);
}

// Engraved lettering: a dark line below the text, the text itself light.
void engraved(juce::Graphics& g, const juce::String& s, Rectangle<float> area, const juce::Font& f, Colour c,
              juce::Justification j = juce::Justification::centred)
{
    // Shadow pass one unit lower in 55 % black; drawing it first leaves the light text on top.
    text(g, s, area.translated(0.0f, 1.0f), f, juce::Colours::black.withAlpha(0.55f), j);
    text(g, s, area, f, c, j);
}

// Runs draw() clipped to a control's rectangle: the only place where lit and unlit differ.
template <typename Draw>
void inControl(juce::Graphics& g, Rect r, Draw&& draw)
{
    // Restoring the saved state drops the clip again; without it each control's clip would
    // intersect the next and hide later drawing.
    const juce::Graphics::ScopedSaveState keep(g);
    g.reduceClipRegion(r.x, r.y, r.w, r.h);
    draw();
}

void glow(juce::Graphics& g, const juce::Path& p, Colour c, int radius)
{
    // A zero-offset drop shadow spreads the colour evenly around the path, giving a halo of the
    // given radius.
    juce::DropShadow(c, radius, {0, 0}).drawForPath(g, p);
}

// Fine horizontal grain of brushed metal, deterministic.
void brushed(juce::Graphics& g, Rectangle<float> area, float strength)
{
    // A fresh generator with the same seed on every call, so the plate and the About box get
    // identical grain on every render.
    juce::Random rng(0x5eed);
    // One-unit rows; each is white or black at a random alpha in [0, strength).
    for (float y = area.getY(); y < area.getBottom(); y += 1.0f) {
        const float a = rng.nextFloat() * strength;
        g.setColour(rng.nextBool() ? juce::Colours::white.withAlpha(a) : juce::Colours::black.withAlpha(a));
        g.fillRect(area.getX(), y, area.getWidth(), 1.0f);
    }
}

// Layers in order: a faint highlight one unit below as the lower lip, a fill that darkens the top
// 24 units, then a black outline.
void recess(juce::Graphics& g, Rectangle<float> r, float radius)
{
    g.setColour(juce::Colours::white.withAlpha(0.07f));
    g.drawRoundedRectangle(r.translated(0.0f, 1.0f), radius, 1.0f);
    g.setGradientFill(juce::ColourGradient(recessFill.darker(0.25f), 0.0f, r.getY(), recessFill, 0.0f,
                                           r.getY() + 24.0f, false));
    g.fillRoundedRectangle(r, radius);
    g.setColour(juce::Colours::black.withAlpha(0.6f));
    g.drawRoundedRectangle(r, radius, 1.0f);
}

void screw(juce::Graphics& g, float cx, float cy, float r)
{
    g.setGradientFill(juce::ColourGradient(Colour(0xff8a9099), cx - r * 0.6f, cy - r * 0.6f, Colour(0xff3a3e45),
                                           cx + r, cy + r, true));
    g.fillEllipse(cx - r, cy - r, 2 * r, 2 * r);
    g.setColour(juce::Colours::black.withAlpha(0.7f));
    g.drawEllipse(cx - r, cy - r, 2 * r, 2 * r, 0.8f);
    juce::Path hex;
    // Hex socket at 45 % of the head's radius.
    hex.addPolygon({cx, cy}, 6, r * 0.45f, 0.0f);
    g.setColour(Colour(0xff1d1f23));
    g.fillPath(hex);
}

// Corner must exceed 6, because the plate uses corner minus 6; the callers pass 22 and 14.
void deviceBody(juce::Graphics& g, Rectangle<float> all, float corner, Style st)
{
    g.fillAll(backdrop);
    const auto body = all.reduced(3.0f);
    g.setGradientFill(juce::ColourGradient(bodyTop, 0.0f, body.getY(), bodyBottom, 0.0f, body.getBottom(), false));
    g.fillRoundedRectangle(body, corner);
    g.setColour(juce::Colours::white.withAlpha(0.16f));
    g.drawRoundedRectangle(body.reduced(0.5f), corner, 1.0f * st.weight);

    // Plate inset 8 units inside the body, which is itself inset 3 from the image edge.
    const auto plate = body.reduced(8.0f);
    g.setGradientFill(
        juce::ColourGradient(plateTop, 0.0f, plate.getY(), plateBottom, 0.0f, plate.getBottom(), false));
    g.fillRoundedRectangle(plate, corner - 6.0f);
    {
        // Clipping to the rounded plate keeps the square grain rows out of the corners; the saved
        // state lifts the clip before the outline is drawn.
        const juce::Graphics::ScopedSaveState keep(g);
        juce::Path clip;
        clip.addRoundedRectangle(plate, corner - 6.0f);
        g.reduceClipRegion(clip);
        brushed(g, plate, 0.028f);
    }
    g.setColour(juce::Colours::black.withAlpha(0.55f));
    g.drawRoundedRectangle(plate, corner - 6.0f, 1.0f);
}

// ------------------------------------------------------------------------------------------
// Main picture.

float dbToY(layout::Travel t, float db) { return float(t.top) + float(t.bottom - t.top) * (-db / 60.0f); }

Colour meterColour(int segment, int count)
{
    // Thresholds on the segment's fraction of the strip. With 20 segments: 18 and 19 (0.90, 0.95)
    // are red, 14 to 17 (0.70 to 0.85) yellow, 0 to 13 green.
    const float f = float(segment) / float(count);
    if (f >= 0.88f)
        return ledRed;
    if (f >= 0.68f)
        return ledYellow;
    return ledGreen;
}

void meter(juce::Graphics& g, Rect r, bool lit)
{
    const auto box = F(r);
    // Opaque and free of anything position-dependent: every meter shows this same strip.
    g.setColour(recessFill.darker(0.1f));
    g.fillRect(box);
    g.setColour(Colour(0xff07080a));
    g.fillRoundedRectangle(box, 3.0f);
    const int pitch = 6;
    // Integer division by the 6-unit pitch; a 200-unit meter holds 33 segments.
    const int count = r.h / pitch;
    const auto inner = box.reduced(3.5f, 2.0f);
    for (int i = 0; i < count; ++i) {
        // Counted up from the bottom: segment 0 starts 6.5 units above the bottom edge and is 4.5
        // high, leaving 1.5 between neighbours.
        const float y = box.getBottom() - 2.0f - float(pitch * (i + 1)) + 1.5f;
        const Rectangle<float> led{inner.getX(), y, inner.getWidth(), float(pitch) - 1.5f};
        const Colour c = meterColour(i, count);
        // Lit segments get a halo and a diagonal gradient; unlit ones keep a dim, desaturated
        // version of the same colour.
        if (lit) {
            juce::Path p;
            p.addRoundedRectangle(led, 1.0f);
            glow(g, p, c.withAlpha(0.55f), 5);
            g.setGradientFill(juce::ColourGradient(c.brighter(0.5f), led.getCentreX(), led.getY(), c,
                                                   led.getRight(), led.getBottom(), false));
            g.fillRoundedRectangle(led, 1.0f);
        } else {
            g.setColour(c.withMultipliedBrightness(0.22f).withMultipliedSaturation(0.7f));
            g.fillRoundedRectangle(led, 1.0f);
            g.setColour(juce::Colours::white.withAlpha(0.05f));
            g.fillRect(led.withHeight(1.0f));
        }
    }
    // Glass: a faint reflection on the upper half.
    g.setGradientFill(juce::ColourGradient(juce::Colours::white.withAlpha(0.08f), box.getX(), box.getY(),
                                           juce::Colours::transparentWhite, box.getRight(), box.getY() + 80.0f,
                                           false));
    g.fillRoundedRectangle(box, 3.0f);
    g.setColour(juce::Colours::white.withAlpha(0.10f));
    g.drawRoundedRectangle(box.reduced(0.5f), 3.0f, 1.0f);
}

void faderGroup(juce::Graphics& g, Rect group, bool lit, Style st)
{
    // Fader rectangles are relative to the group, so the group's x is added to find each slot
    // centre.
    const auto travel = layout::faderTravel(group);
    for (const Rect f : {layout::leftFaderIn(group.w, group.h), layout::rightFaderIn(group.w, group.h)}) {
        const float cx = float(group.x + f.x) + float(f.w) / 2.0f;
        // Slot reaches 6 units past both ends of the travel, so the knob's ends stay inside it.
        const Rectangle<float> slot{cx - 2.5f, float(travel.top) - 6.0f, 5.0f, float(travel.bottom - travel.top) + 12.0f};
        g.setColour(juce::Colours::white.withAlpha(0.09f));
        g.fillRoundedRectangle(slot.expanded(1.0f).translated(0.0f, 1.0f), 3.0f);
        g.setColour(Colour(0xff050607));
        g.fillRoundedRectangle(slot, 2.5f);
        if (lit) {
            juce::Path line;
            line.addRoundedRectangle(slot.reduced(1.5f, 3.0f), 1.0f);
            glow(g, line, accent.withAlpha(0.8f), 6);
            g.setColour(accent.brighter(0.3f));
            g.fillPath(line);
        }
    }
    // Scale ladder in the link strip between the two faders.
    const Rect strip = layout::linkStripIn(group.w, group.h);
    const float sx = float(group.x + strip.x);
    const float sw = float(strip.w);
    // Eleven ticks, every 6 dB from 0 to 60; multiples of 12 use the smaller inset and so run
    // longer, matching the numbered scale in mainPicture.
    for (int db = 0; db <= 60; db += 6) {
        const float y = dbToY(travel, -float(db));
        const float inset = db % 12 == 0 ? 1.5f : 3.5f;
        g.setColour(lit ? engraving.withAlpha(0.9f) : engravingDim.withAlpha(0.85f));
        g.fillRect(sx + inset, y - 0.5f * st.weight, sw - 2.0f * inset, 1.0f * st.weight);
    }
}

void dbDisplay(juce::Graphics& g, Rect r, bool lit)
{
    const auto box = F(r).reduced(1.5f, 0.5f);
    g.setColour(juce::Colours::white.withAlpha(0.08f));
    g.drawRoundedRectangle(box.translated(0.0f, 1.0f), 4.0f, 1.0f);
    g.setColour(Colour(0xff0a0b0d));
    g.fillRoundedRectangle(box, 4.0f);
    const auto glass = box.reduced(2.5f);
    // Lit glass is a radial glow from the centre; unlit glass is a plain vertical fade.
    if (lit) {
        g.setGradientFill(juce::ColourGradient(Colour(0xff184a45), glass.getCentreX(), glass.getCentreY(),
                                               Colour(0xff0b2422), glass.getX(), glass.getY(), true));
    } else {
        g.setGradientFill(juce::ColourGradient(Colour(0xff15181b), 0.0f, glass.getY(), Colour(0xff0e1012), 0.0f,
                                               glass.getBottom(), false));
    }
    g.fillRoundedRectangle(glass, 2.5f);
    g.setColour(juce::Colours::white.withAlpha(lit ? 0.10f : 0.05f));
    // Glare over the upper 45 % of the glass.
    g.fillRoundedRectangle(glass.withHeight(glass.getHeight() * 0.45f), 2.5f);
}

void rubberButton(juce::Graphics& g, Rectangle<float> box, float radius, bool pressed, bool hover)
{
    // Shadow under the key, kept inside the control.
    g.setColour(juce::Colours::black.withAlpha(pressed ? 0.25f : 0.45f));
    // A pressed key casts a lighter, shorter shadow and drops one unit, as if pushed in.
    g.fillRoundedRectangle(box.translated(0.0f, pressed ? 0.5f : 1.5f), radius);
    const auto key = pressed ? box.translated(0.0f, 1.0f) : box;
    Colour top = pressed ? Colour(0xff33373d) : Colour(0xff545a63);
    Colour bottom = pressed ? Colour(0xff2c2f34) : Colour(0xff3b3f46);
    // Hover brightens both gradient stops by the same amount.
    if (hover) {
        top = top.brighter(0.18f);
        bottom = bottom.brighter(0.18f);
    }
    g.setGradientFill(juce::ColourGradient(top, 0.0f, key.getY(), bottom, 0.0f, key.getBottom(), false));
    g.fillRoundedRectangle(key, radius);
    g.setColour(juce::Colours::white.withAlpha(pressed ? 0.05f : 0.18f));
    g.drawRoundedRectangle(key.reduced(0.75f), radius, 1.0f);
    g.setColour(juce::Colours::black.withAlpha(0.7f));
    g.drawRoundedRectangle(key, radius, 1.0f);
}

// A key with a status LED and a caption; lit = pressed with the LED on.
void ledKey(juce::Graphics& g, Rect r, const juce::String& caption, Colour ledColour, bool pressed, bool hover,
            Style st, bool ledLeft = false)
{
    // Reduced on all sides and trimmed 1.5 at the bottom, leaving room for the shadow inside the
    // control.
    const auto box = F(r).reduced(3.0f, 3.0f).withTrimmedBottom(1.5f);
    rubberButton(g, box, 6.0f, pressed, hover);
    // LED and caption move down with the pressed key.
    const float shift = pressed ? 1.0f : 0.0f;
    Rectangle<float> led;
    Rectangle<float> label;
    // ledLeft puts a small square LED before the caption; otherwise a bar LED sits above it.
    if (ledLeft) {
        led = {box.getX() + 10.0f, box.getCentreY() - 3.0f + shift, 6.0f, 6.0f};
        label = box.withTrimmedLeft(20.0f).translated(0.0f, shift);
    } else {
        led = {box.getCentreX() - 8.0f, box.getY() + 5.0f + shift, 16.0f, 3.5f};
        label = box.withTrimmedTop(9.0f).translated(0.0f, shift);
    }
    if (pressed) {
        juce::Path p;
        p.addRoundedRectangle(led, 1.5f);
        glow(g, p, ledColour, 6);
        g.setColour(ledColour.brighter(0.4f));
        g.fillPath(p);
    } else {
        g.setColour(ledColour.withMultipliedBrightness(0.25f).withMultipliedSaturation(0.6f));
        g.fillRoundedRectangle(led, 1.5f);
    }
    // Capped at 42 % of the key height, so heavy weights cannot overflow short keys.
    const float size = juce::jmin(12.0f * st.weight, box.getHeight() * 0.42f);
    engraved(g, caption, label, font(size, true, 0.08f),
             pressed ? ledColour.interpolatedWith(engraving, 0.45f) : (hover ? juce::Colours::white : engraving));
}

// Drawn in mainReference units; render scales these onto the image.
void mainPicture(juce::Graphics& g, bool lit, Style st)
{
    using namespace layout;
    const auto all = F({0, 0, mainReference.w, mainReference.h});
    deviceBody(g, all, 22.0f, st);
    // Four screws in fixed reference positions near the body's corners.
    for (const auto& p : {juce::Point<float>{27, 27}, {425, 27}, {27, 553}, {425, 553}})
        screw(g, p.x, p.y, 6.0f);

    // Header: product name, line, maker's badge.
    engraved(g, "KORALIN", {44, 26, 240, 36}, font(30.0f * juce::jmin(st.weight, 1.15f), true, 0.28f), engraving,
             juce::Justification::centredLeft);
    engraved(g, "USB 2.0 AUDIO INTERFACE", {46, 62, 260, 14}, font(9.0f * st.weight, false, 0.22f),
             engravingDim, juce::Justification::centredLeft);
    const Rectangle<float> badge{352, 33, 58, 26};
    g.setColour(accent);
    g.drawRoundedRectangle(badge, 5.0f, 1.6f * st.weight);
    text(g, "ZRA", badge.translated(0.0f, 0.5f), font(15.0f * juce::jmin(st.weight, 1.15f), true, 0.18f), accent);
    g.setColour(juce::Colours::black.withAlpha(0.45f));
    // Dark line over a light one forms an engraved groove under the header.
    g.fillRect(32.0f, 90.0f, 388.0f, 1.0f);
    g.setColour(juce::Colours::white.withAlpha(0.07f));
    g.fillRect(32.0f, 91.0f, 388.0f, 1.0f);

    // Two sections, each a recess holding meters, faders and displays.
    struct Section {
        const char* title;
        Rect group;
        std::size_t left;
        std::size_t right;
    };
    for (const Section s : {Section{"INPUT", faderGroupIn, inL, inR}, Section{"OUTPUT", faderGroupOut, outL, outR}}) {
        const Rect lm = meters[s.left];
        const Rect rm = meters[s.right];
        const Rect ll = dbLabels[s.left];
        const Rect rl = dbLabels[s.right];
        // The recess spans from the left dB label to the right one with 7 units spare each side,
        // from y 104 to 9 units below the labels.
        const Rectangle<float> area{float(ll.x) - 7.0f, 104.0f, float(rl.right() - ll.x) + 14.0f,
                                    float(ll.bottom()) + 9.0f - 104.0f};
        recess(g, area, 10.0f);
        engraved(g, s.title, {area.getX(), 108.0f, area.getWidth(), 16.0f}, font(11.0f * st.weight, true, 0.3f),
                 engraving);
        const auto travel = faderTravel(s.group);
        const juce::Font scaleFont = font(8.5f * st.weight);
        // Numbers every 12 dB, on the ladder's long ticks; 0 is written without a minus sign.
        for (int db = 0; db <= 60; db += 12) {
            const float y = dbToY(travel, -float(db));
            const juce::String t = db == 0 ? "0" : "-" + juce::String(db);
            text(g, t, {float(ll.x) - 4.0f, y - 6.0f, float(lm.x - ll.x) + 1.0f, 12.0f}, scaleFont, engravingDim,
                 juce::Justification::centredRight);
            text(g, t, {float(rm.right()) + 3.0f, y - 6.0f, float(rl.right() - rm.right()) - 4.0f, 12.0f}, scaleFont,
                 engravingDim, juce::Justification::centredLeft);
        }
        const juce::Font lr = font(9.5f * st.weight, true);
        text(g, "L", {float(lm.x), float(lm.bottom()) + 3.0f, float(lm.w), 12.0f}, lr, engravingDim);
        text(g, "R", {float(rm.x), float(rm.bottom()) + 3.0f, float(rm.w), 12.0f}, lr, engravingDim);
        // Link mark under the strip: the two faders move together from here.
        const Rect strip = linkStripIn(s.group.w, s.group.h);
        const float cx = float(s.group.x + strip.x) + float(strip.w) / 2.0f;
        g.setColour(engravingDim);
        // Two rounded rectangles 3 units apart overlap like chain links.
        g.drawRoundedRectangle(cx - 4.0f, float(travel.bottom) + 8.0f, 8.0f, 5.0f, 2.5f, 1.1f * st.weight);
        g.drawRoundedRectangle(cx - 4.0f, float(travel.bottom) + 11.0f, 8.0f, 5.0f, 2.5f, 1.1f * st.weight);
    }
    // Divider between the sections and the format line between the mute keys.
    g.setColour(juce::Colours::black.withAlpha(0.5f));
    // Dark then light vertical line: the groove dividing input from output.
    g.fillRect(225.5f, 118.0f, 1.0f, 370.0f);
    g.setColour(juce::Colours::white.withAlpha(0.06f));
    g.fillRect(226.5f, 118.0f, 1.0f, 370.0f);
    engraved(g, "24-BIT / 192 kHz", {160, 527, 132, 14}, font(8.5f * st.weight, false, 0.15f), engravingDim);

    // Controls.
    // One strip, drawn once and placed at every meter: the panel cuts all four meters'
    // strips from the input-left place.
    juce::Image strip(juce::Image::ARGB, meterStripSource.w, meterStripSource.h, true);
    {
        juce::Graphics sg(strip);
        // Shifting by the source rectangle's origin lands the meter at the strip image's origin.
        sg.addTransform(juce::AffineTransform::translation(float(-meterStripSource.x), float(-meterStripSource.y)));
        meter(sg, meterStripSource, lit);
    }
    // The clip keeps each copy inside its own meter rectangle.
    for (const Rect m : meters)
        inControl(g, m, [&] { g.drawImageAt(strip, m.x, m.y); });
    for (const Rect grp : {faderGroupIn, faderGroupOut})
        inControl(g, grp, [&] { faderGroup(g, grp, lit, st); });
    for (const Rect l : dbLabels)
        inControl(g, l, [&] { dbDisplay(g, l, lit); });
    for (const Rect b : {muteIn, muteOut})
        inControl(g, b, [&] { ledKey(g, b, "MUTE", ledRed, lit, false, st); });
}

// ------------------------------------------------------------------------------------------
// Fader knob.

void knobPicture(juce::Graphics& g, bool lit, Style st)
{
    const Rectangle<float> cap{0.5f, 0.5f, 21.0f, 32.0f};
    g.setGradientFill(juce::ColourGradient(lit ? Colour(0xff7a818b) : Colour(0xff60666f), 0.0f, 0.0f,
                                           lit ? Colour(0xff3b4047) : Colour(0xff2a2d32), 0.0f, 33.0f, false));
    g.fillRoundedRectangle(cap, 3.0f);
    // Grip ridges above and below the index line.
    for (int i = 0; i < 3; ++i) {
        for (const float y : {5.0f + 3.0f * float(i), 24.0f + 3.0f * float(i)}) {
            g.setColour(juce::Colours::black.withAlpha(0.45f));
            g.fillRect(3.0f, y, 16.0f, 1.0f);
            g.setColour(juce::Colours::white.withAlpha(0.16f));
            g.fillRect(3.0f, y + 1.0f, 16.0f, 1.0f);
        }
    }
    // Index line: white on the idle knob; a dark groove on the highlight knob, where the
    // fader look draws its red centre mark.
    const float line = 1.6f * st.weight;
    g.setColour(lit ? Colour(0xff0c0d0f) : Colour(0xfff2f4f7));
    // The lit groove is 0.6 thicker than the idle line.
    g.fillRect(1.5f, 16.5f - line / 2.0f, 19.0f, lit ? line + 0.6f : line);
    g.setColour(lit ? accent : juce::Colours::white.withAlpha(0.22f));
    g.drawRoundedRectangle(cap.reduced(0.5f), 3.0f, lit ? 1.2f : 0.8f);
    g.setColour(juce::Colours::black.withAlpha(0.8f));
    g.drawRoundedRectangle(cap, 3.0f, 0.8f);
}

// ------------------------------------------------------------------------------------------
// Routing editor.

void socket(juce::Graphics& g, juce::Point<float> c, bool lit, Colour colour)
{
    // Outer ring radius 8 and inner hole 4.8; lit fills the hole with a glowing gradient, unlit
    // leaves it dark with a faint coloured rim.
    const float r = 8.0f;
    g.setGradientFill(juce::ColourGradient(Colour(0xff6a7079), c.x, c.y - r, Colour(0xff23262b), c.x, c.y + r, false));
    g.fillEllipse(c.x - r, c.y - r, 2 * r, 2 * r);
    g.setColour(juce::Colours::black.withAlpha(0.8f));
    g.drawEllipse(c.x - r, c.y - r, 2 * r, 2 * r, 0.8f);
    const float h = 4.8f;
    if (lit) {
        juce::Path p;
        p.addEllipse(c.x - h, c.y - h, 2 * h, 2 * h);
        glow(g, p, colour, 7);
        g.setGradientFill(juce::ColourGradient(colour.brighter(0.9f), c.x, c.y, colour, c.x + h, c.y + h, true));
        g.fillPath(p);
    } else {
        g.setColour(Colour(0xff060708));
        g.fillEllipse(c.x - h, c.y - h, 2 * h, 2 * h);
        g.setColour(colour.withAlpha(0.18f));
        g.drawEllipse(c.x - h + 0.5f, c.y - h + 0.5f, 2 * h - 1.0f, 2 * h - 1.0f, 0.8f);
    }
}

Colour endpointColour(const layout::EndpointColumn& c)
{
    // Tested before the prefixes, so WDMin and ASIOin columns come out blue, not red or yellow.
    if (c.destination)
        return destinationBlue;
    if (c.namePrefix.starts_with("WDM"))
        return wdmRed;
    if (c.namePrefix.starts_with("ASIO"))
        return asioYellow;
    return physicGreen;
}

// render adds no transform for this role, so routing coordinates are image pixels.
void routingPicture(juce::Graphics& g, bool lit, Style st)
{
    using namespace layout;
    const auto all = F({0, 0, routingReference.w, routingReference.h});
    deviceBody(g, all, 14.0f, st);

    const auto& cols = endpointColumns;
    auto centre = [](const EndpointColumn& c) { return float(c.x) + float(endpointSize) / 2.0f; };
    struct Group {
        const char* title;
        float from;
        float to;
    };
    const juce::Font groupFont = font(11.0f, true, 0.22f);
    // Headings span from the first to the last column centre of each group, plus 32 either side;
    // DEVICE covers column 0 alone.
    for (const Group gr : {Group{"DEVICE", centre(cols[0]), centre(cols[0])},
                           Group{"WINDOWS AUDIO", centre(cols[1]), centre(cols[2])},
                           Group{"ASIO", centre(cols[3]), centre(cols[4])}}) {
        const float l = gr.from - 32.0f;
        const float r = gr.to + 32.0f;
        engraved(g, gr.title, {l - 20.0f, 14.0f, r - l + 40.0f, 16.0f}, groupFont, engraving);
        g.setColour(accent.withAlpha(0.8f));
        g.fillRect(l, 33.0f, r - l, 1.5f);
    }
    const juce::Font capFont = font(8.5f, false, 0.14f);
    // One caption per column, indexed in column order; the columns must number no more than these
    // five.
    const char* captions[] = {"INPUTS", "PLAYBACK", "RECORD", "OUTPUTS", "INPUTS"};
    for (std::size_t i = 0; i < cols.size(); ++i) {
        const auto& c = cols[i];
        text(g, captions[i], {centre(c) - 38.0f, 39.0f, 76.0f, 14.0f}, capFont, engravingDim);
        const Rect first = endpointRect(c, 0);
        const Rect last = endpointRect(c, c.count - 1);
        // Recess around the whole column, from its first to its last endpoint with 7 units margin.
        recess(g, {float(first.x) - 7.0f, float(first.y) - 7.0f, float(first.w) + 14.0f,
                   float(last.bottom() - first.y) + 14.0f},
               12.0f);
        // Arrow showing the direction of the signal: out of sources, into destinations.
        const float cy = c.destination ? 80.0f : 78.0f;
        // Arrows only over the device-input column and the destination columns.
        if (i == 0 || c.destination) {
            juce::Path arrow;
            const float x = centre(c);
            arrow.addTriangle(x - 5.0f, cy - 3.0f, x + 5.0f, cy - 3.0f, x, cy + 4.0f);
            g.setColour(endpointColour(c).withAlpha(0.55f));
            g.fillPath(arrow);
        }
    }
    const juce::Font rowFont = font(10.0f, true);
    // Row numbers 1 to 6 beside the columns, aligned with each endpoint row.
    for (int row = 0; row < 6; ++row) {
        const float y = float(endpointTop + endpointPitch * row);
        text(g, juce::String(row + 1), {40.0f, y, 30.0f, float(endpointSize)}, rowFont, engravingDim,
             juce::Justification::centredRight);
    }
    engraved(g, "FOLD ONTO OUTPUTS 1-2", {25.0f, 362.0f, 316.0f, 14.0f}, font(8.5f * st.weight, false, 0.2f),
             engravingDim);
    engraved(g, "PATCHLANE", {360.0f, 380.0f, 140.0f, 22.0f}, font(17.0f, true, 0.2f), accent,
             juce::Justification::centredRight);
    text(g, "KORALIN ROUTING", {360.0f, 401.0f, 140.0f, 12.0f}, font(8.0f, false, 0.25f), engravingDim,
         juce::Justification::centredRight);

    // Endpoints. The socket under the connector-dot cut-out is drawn centred in that cut-out,
    // because the cut-out is what every endpoint shows when hovered.
    for (const auto& c : cols) {
        for (int row = 0; row < c.count; ++row) {
            const Rect e = endpointRect(c, row);
            // An endpoint is under the cut-out when the cut-out's centre falls inside it.
            const bool underDot = e.contains(routingDotCut.x + routingDotCut.w / 2, routingDotCut.y + routingDotCut.h / 2);
            // The clip is widened to the union so the cut-out's area is also painted.
            const Rect area = underDot ? e.united(routingDotCut) : e;
            inControl(g, area, [&] {
                // Only the lit variant moves the socket into the cut-out; it uses a fixed colour
                // in both variants rather than its family colour.
                const Rect at = underDot && lit ? routingDotCut : e;
                const juce::Point<float> ctr{float(at.x) + float(at.w) / 2.0f, float(at.y) + float(at.h) / 2.0f};
                socket(g, ctr, lit, underDot ? Colour(0xffffb020) : endpointColour(c));
            });
        }
    }
    // Toggles: both mute keys show the pictures of the WDM key's place (normal, down) and
    // the ASIO key's place when hovered, so the lit ASIO place is the hover look.
    inControl(g, routingMuteWdm, [&] { ledKey(g, routingMuteWdm, "MUTE", ledRed, lit, false, st); });
    inControl(g, routingMuteAsio, [&] { ledKey(g, routingMuteAsio, "MUTE", ledRed, false, lit, st); });
    // Mix keys put the LED to the left of their longer captions.
    inControl(g, routingMixVirtual12,
              [&] { ledKey(g, routingMixVirtual12, "CH 3-4  >  OUT 1-2", accent, lit, false, st, true); });
    inControl(g, routingMixVirtual34,
              [&] { ledKey(g, routingMixVirtual34, "CH 5-6  >  OUT 1-2", accent, lit, false, st, true); });
}

// ------------------------------------------------------------------------------------------
// Loopback selector (drawn in the large picture's coordinates).

void loopbackPicture(juce::Graphics& g, bool lit, Style st)
{
    using namespace layout;
    // Drawn in loopbackLarge units; render passes weight 1.5 when the image is smaller than that
    // size.
    deviceBody(g, F({0, 0, loopbackLarge.w, loopbackLarge.h}), 14.0f, st);
    engraved(g, "LOOPBACK", {0, 16, float(loopbackLarge.w), 22}, font(17.0f * st.weight, true, 0.3f), engraving);
    text(g, "WHAT THE COMPUTER RECORDS", {0, 40, float(loopbackLarge.w), 12}, font(8.0f * st.weight, false, 0.18f),
         engravingDim);
    g.setColour(accent.withAlpha(0.8f));
    g.fillRect(110.0f, 56.0f, 94.0f, 1.5f);

    // Points 0 and 1 are the REC destinations; points 2 to 5 are the sources.
    const auto& p = loopbackCurveEnds;
    auto jack = [&](Point pt) { socket(g, {float(pt.x), float(pt.y)}, false, physicGreen); };
    const juce::Font caption = font(8.5f * st.weight, true, 0.15f);
    const juce::Font small = font(8.5f * st.weight, false, 0.05f);
    // Sources: device inputs beside the off key, device outputs beside the on key.
    text(g, "DEVICE INPUTS", {60.0f, 68.0f, 120.0f, 12.0f}, caption, engravingDim, juce::Justification::centredLeft);
    text(g, "DEVICE OUTPUTS", {60.0f, 176.0f, 120.0f, 12.0f}, caption, engravingDim, juce::Justification::centredLeft);
    const char* srcNames[] = {"IN 1", "IN 2", "OUT 1", "OUT 2"};
    // Source names are indexed from point 2, hence the offset of 2.
    for (std::size_t i = 2; i < 6; ++i) {
        jack(p[i]);
        text(g, srcNames[i - 2], {float(p[i].x) + 12.0f, float(p[i].y) - 6.0f, 40.0f, 12.0f}, small, engraving,
             juce::Justification::centredLeft);
    }
    // Destination: the recording channels on the computer.
    text(g, "TO COMPUTER", {float(p[0].x) - 110.0f, 176.0f, 126.0f, 12.0f}, caption, engravingDim,
         juce::Justification::centredRight);
    const char* dstNames[] = {"REC 1", "REC 2"};
    for (std::size_t i = 0; i < 2; ++i) {
        jack(p[i]);
        text(g, dstNames[i], {float(p[i].x) - 48.0f, float(p[i].y) - 6.0f, 36.0f, 12.0f}, small, engraving,
             juce::Justification::centredRight);
    }
    struct Key {
        Rect r;
        const char* label;
    };
    // The lit variant darkens the key body and lights a green ring; unlit shows a dim ring.
    for (const Key k : {Key{loopbackOffButton, "OFF"}, Key{loopbackOnButton, "ON"}}) {
        inControl(g, k.r, [&] {
            const auto box = F(k.r).reduced(2.0f);
            g.setColour(juce::Colours::black.withAlpha(0.5f));
            g.fillEllipse(box.translated(0.0f, 1.5f));
            g.setGradientFill(juce::ColourGradient(lit ? Colour(0xff3a3e45) : Colour(0xff585e67), 0.0f, box.getY(),
                                                   lit ? Colour(0xff2b2e33) : Colour(0xff373b42), 0.0f,
                                                   box.getBottom(), false));
            g.fillEllipse(box);
            const auto ring = box.reduced(3.0f);
            if (lit) {
                juce::Path r;
                r.addEllipse(ring);
                glow(g, r, physicGreen.withAlpha(0.9f), 5);
                g.setColour(physicGreen.brighter(0.3f));
                g.drawEllipse(ring, 2.2f);
            } else {
                g.setColour(physicGreen.withMultipliedBrightness(0.3f).withAlpha(0.8f));
                g.drawEllipse(ring, 1.6f);
            }
            g.setColour(juce::Colours::black.withAlpha(0.7f));
            g.drawEllipse(box, 1.0f);
            engraved(g, k.label, box, font(11.0f * st.weight, true, 0.05f),
                     lit ? physicGreen.brighter(0.5f) : engraving);
        });
    }
}

// ------------------------------------------------------------------------------------------
// Logo and About box.

void logoMark(juce::Graphics& g, Rectangle<float> area)
{
    // All sizes are in 256-unit design space scaled by s, so a 112-unit area gives s = 0.4375.
    const float s = area.getWidth() / 256.0f;
    const auto sq = area.reduced(8.0f * s);
    g.setGradientFill(juce::ColourGradient(Colour(0xff3a3f47), sq.getX(), sq.getY(), Colour(0xff15171a),
                                           sq.getRight(), sq.getBottom(), false));
    g.fillRoundedRectangle(sq, 54.0f * s);
    g.setColour(juce::Colours::white.withAlpha(0.18f));
    g.drawRoundedRectangle(sq.reduced(1.5f * s), 52.0f * s, 3.0f * s);
    const auto c = sq.getCentre();
    const float r = 78.0f * s;
    juce::Path track;
    // Dark track over ±2.4 radians; the accent arc over it runs from -2.4 to 1.2, filling three
    // quarters of the track.
    track.addCentredArc(c.x, c.y, r, r, 0.0f, -2.4f, 2.4f, true);
    g.setColour(Colour(0xff0b0c0e));
    g.strokePath(track, juce::PathStrokeType(20.0f * s, juce::PathStrokeType::curved, juce::PathStrokeType::rounded));
    juce::Path arc;
    arc.addCentredArc(c.x, c.y, r, r, 0.0f, -2.4f, 1.2f, true);
    g.setGradientFill(juce::ColourGradient(accent.darker(0.4f), c.x - r, c.y + r, accent.brighter(0.4f), c.x + r,
                                           c.y - r, false));
    g.strokePath(arc, juce::PathStrokeType(14.0f * s, juce::PathStrokeType::curved, juce::PathStrokeType::rounded));
    const juce::Font k = font(118.0f * s, true);
    text(g, "K", sq.withTrimmedTop(4.0f * s), k, engraving);
}

// Has no lit variant; render passes only the style.
void aboutPicture(juce::Graphics& g, Style st)
{
    using namespace layout;
    const auto all = F({0, 0, aboutSize.w, aboutSize.h});
    g.setGradientFill(juce::ColourGradient(Colour(0xff2b2f35), 0.0f, 0.0f, Colour(0xff1b1d21), 0.0f, all.getBottom(), false));
    g.fillAll();
    brushed(g, all, 0.025f);
    // The logo and the underline are centred on the link's column.
    const float colCentre = float(aboutLink.x) + float(aboutLink.w) / 2.0f;
    logoMark(g, {colCentre - 56.0f, 18.0f, 112.0f, 112.0f});
    text(g, "Support and downloads", F(aboutLink), font(12.0f * st.weight), accent);
    g.setColour(accent.withAlpha(0.6f));
    g.fillRect(colCentre - 58.0f, float(aboutLink.bottom()) - 3.0f, 116.0f, 1.0f);
    const auto ok = F(aboutCloseArea);
    rubberButton(g, ok.reduced(0.5f), 4.0f, false, false);
    engraved(g, "OK", ok, font(11.0f, true), engraving);

    // Groove splitting the logo column from the text column.
    g.setColour(juce::Colours::black.withAlpha(0.5f));
    g.fillRect(245.0f, 24.0f, 1.0f, 164.0f);
    g.setColour(juce::Colours::white.withAlpha(0.06f));
    g.fillRect(246.0f, 24.0f, 1.0f, 164.0f);

    const float x = float(aboutVersionText.x);
    engraved(g, "KORALIN", {x, 26.0f, 230.0f, 40.0f}, font(34.0f, true, 0.25f), engraving,
             juce::Justification::centredLeft);
    text(g, "USB 2.0 Audio Interface", {x + 1.0f, 68.0f, 230.0f, 18.0f}, font(14.0f), engravingDim,
         juce::Justification::centredLeft);
    text(g, "Control Panel", {x + 1.0f, 88.0f, 230.0f, 18.0f}, font(14.0f), engravingDim,
         juce::Justification::centredLeft);
    g.setColour(accent.withAlpha(0.8f));
    g.fillRect(x + 1.0f, 116.0f, 40.0f, 1.5f);
    text(g, "ZRA", {x + 1.0f, 128.0f, 230.0f, 18.0f}, font(14.0f, true, 0.2f), engraving,
         juce::Justification::centredLeft);
    text(g, "Designed and built by ZRA", {x + 1.0f, 148.0f, 230.0f, 16.0f}, font(11.0f), engravingDim,
         juce::Justification::centredLeft);
}

}  // namespace

// The image starts fully transparent.
juce::Image render(const layout::Picture& picture)
{
    juce::Image image(juce::Image::ARGB, picture.size.w, picture.size.h, true);
    juce::Graphics g(image);
    // The 100 % sets are reduced by half and the 150 % set is shown reduced by about 0.6:
    // both get heavier lettering and hairlines to stay legible.
    const Style st{picture.scale == 200 ? 1.0f : (picture.scale == 150 ? 1.25f : 1.35f)};
    // Scales x and y independently from the reference size to the image size; a picture half the
    // reference width is drawn at 0.5 horizontally.
    auto fit = [&](layout::Size reference) {
        g.addTransform(juce::AffineTransform::scale(float(picture.size.w) / float(reference.w),
                                                    float(picture.size.h) / float(reference.h)));
    };
    switch (picture.role) {
    case layout::Role::main:
        fit(layout::mainReference);
        mainPicture(g, picture.lit, st);
        break;
    case layout::Role::knob:
        // Knob reference of 22 by 33 units, matching knobPicture's coordinates.
        fit({22, 33});
        knobPicture(g, picture.lit, st);
        break;
    case layout::Role::loopback:
        fit(layout::loopbackLarge);
        loopbackPicture(g, picture.lit, picture.size.w < layout::loopbackLarge.w ? Style{1.5f} : Style{1.0f});
        break;
    case layout::Role::routing:
        routingPicture(g, picture.lit, st);
        break;
    case layout::Role::about:
        aboutPicture(g, st);
        break;
    case layout::Role::logo:
        // No transform here: the mark fills a 256-unit square in image pixels.
        g.fillAll(juce::Colours::transparentBlack);
        logoMark(g, {0.0f, 0.0f, 256.0f, 256.0f});
        break;
    }
    return image;
}

}  // namespace koralin::panel::art
