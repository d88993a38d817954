#pragma once
// The panel's geometry: every rectangle at which a control sits on a picture.
// The picture generator draws from these values and the components place their children
// with them, so the pictures' cut-outs and the controls cannot drift apart.
// Plain constexpr data, no JUCE: the generator, the components and the tests share it.

#include <array>
#include <cstddef>
#include <string_view>

namespace koralin::panel::layout {

struct Size {
    int w;
    int h;
};

struct Point {
    int x;
    int y;
};

struct Rect {
    int x;
    int y;
    int w;
    int h;
    constexpr int right() const { return x + w; }
    constexpr int bottom() const { return y + h; }
    constexpr bool contains(int px, int py) const { return px >= x && px < right() && py >= y && py < bottom(); }
    constexpr Rect united(Rect o) const
    {
        const int l = x < o.x ? x : o.x;
        const int t = y < o.y ? y : o.y;
        const int r = right() > o.right() ? right() : o.right();
        const int b = bottom() > o.bottom() ? bottom() : o.bottom();
        return {l, t, r - l, b - t};
    }
};

// ---------------------------------------------------------------------------------------
// Main window. Reference picture 452 x 580 (the 200 % set); the 100 % set is drawn at half
// these coordinates, the 150 % set at the same size with heavier strokes and lettering.
inline constexpr Size mainReference{452, 580};

inline constexpr Rect muteIn{78, 513, 77, 44};
inline constexpr Rect muteOut{298, 513, 77, 44};
inline constexpr Rect faderGroupIn{89, 129, 56, 320};
inline constexpr Rect faderGroupOut{307, 129, 56, 320};

enum Channel : std::size_t { inL = 0, inR = 1, outL = 2, outR = 3 };
inline constexpr std::array<Rect, 4> dbLabels{{{35, 461, 81, 32}, {118, 461, 81, 32}, {253, 461, 81, 32}, {336, 461, 81, 32}}};
inline constexpr std::array<Rect, 4> meters{{{65, 145, 20, 288}, {151, 145, 20, 288}, {283, 145, 20, 288}, {369, 145, 20, 288}}};
// All four meters light strips cut from the input-left meter's place.
inline constexpr Rect meterStripSource = meters[inL];

// Fader group proportions (a, b, c, d): knob a x b on a group of c x d.
inline constexpr int faderKnobA = 22;
inline constexpr int faderKnobB = 33;
inline constexpr int faderGroupC = 56;
inline constexpr int faderGroupD = 328;

// Children of a fader group, in the group's own coordinates (w x h).
constexpr Rect leftFaderIn(int w, int h) { return {0, 0, w * faderKnobA / faderGroupC, h}; }
constexpr Rect rightFaderIn(int w, int h)
{
    return {w * (faderGroupC - faderKnobA) / faderGroupC, 0, w * faderKnobA / faderGroupC, h};
}
constexpr Rect linkStripIn(int w, int h)
{
    const Rect l = leftFaderIn(w, h);
    const Rect r = rightFaderIn(w, h);
    return {l.right(), l.y, r.x - l.right(), l.h};
}
constexpr Size knobSizeFor(int groupW, int groupH) { return {groupW * faderKnobA / faderGroupC, groupH * faderKnobB / faderGroupD}; }

// Where the knob's centre travels on the reference picture: a vertical linear slider keeps
// the thumb radius (half the knob height) free at both ends.
struct Travel {
    int top;
    int bottom;
};
constexpr Travel faderTravel(Rect group)
{
    const int radius = knobSizeFor(group.w, group.h).h / 2;
    return {group.y + radius, group.bottom() - radius};
}

// A reference rectangle placed in a main window of w x h whose menu bar is m high.
constexpr Rect mapMainRect(Rect r, int w, int h, int m)
{
    const int ph = h - m;
    return {w * r.x / mainReference.w, m + ph * r.y / mainReference.h, w * r.w / mainReference.w,
            ph * r.h / mainReference.h};
}

// Every control of the main picture whose lit and unlit looks differ.
inline constexpr std::array<Rect, 12> mainControls{
    {muteIn, muteOut, faderGroupIn, faderGroupOut, dbLabels[0], dbLabels[1], dbLabels[2], dbLabels[3], meters[0],
     meters[1], meters[2], meters[3]}};

// ---------------------------------------------------------------------------------------
// Routing editor ("pl_routing_2plus4"), 522 x 424.
inline constexpr Size routingReference{522, 424};

inline constexpr Rect routingDotCut{194, 104, 18, 18};  // connector dot, cut from the lit picture
inline constexpr Rect routingMuteWdm{176, 60, 56, 38};
inline constexpr Rect routingMuteAsio{350, 60, 56, 38};
inline constexpr Rect routingMixVirtual12{25, 382, 150, 34};
inline constexpr Rect routingMixVirtual34{191, 382, 150, 34};

inline constexpr int endpointSize = 18;
inline constexpr int endpointTop = 104;
inline constexpr int endpointPitch = 46;

struct EndpointColumn {
    std::string_view namePrefix;  // component names: prefix + channel number (1-based)
    int x;
    int count;
    int client;  // route client of the endpoint
    bool destination;
};
inline constexpr std::array<EndpointColumn, 5> endpointColumns{{
    {"PhysicIn", 98, 4, 3, false},
    {"WDMout", 195, 6, 0, false},
    {"WDMin", 273, 6, 0, true},
    {"ASIOout", 369, 6, 2, false},
    {"ASIOin", 447, 6, 2, true},
}};
constexpr Rect endpointRect(const EndpointColumn& c, int row)
{
    return {c.x, endpointTop + endpointPitch * row, endpointSize, endpointSize};
}

// ---------------------------------------------------------------------------------------
// Loopback selector. Reference: the large picture, 314 x 322; the small one is 157 x 161.
inline constexpr Size loopbackLarge{314, 322};
inline constexpr Size loopbackSmall{157, 161};
inline constexpr Rect loopbackOffButton{15, 98, 42, 42};
inline constexpr Rect loopbackOnButton{15, 206, 42, 42};
// Curve ends: P0, P1 are shared; P2, P3 start the "off" set, P4, P5 the "on" set.
inline constexpr std::array<Point, 6> loopbackCurveEnds{{{267, 203}, {267, 248}, {99, 97}, {99, 141}, {99, 205}, {99, 249}}};
// Curve control points as fractions of the selector's size: C0 for P2 -> P0, C1 for P3 -> P1,
// C2 for P4 -> P0, C3 for P5 -> P1.
struct Fraction {
    double x;
    double y;
};
inline constexpr std::array<Fraction, 4> loopbackControlPoints{
    {{0.397643, 0.838758}, {0.307643, 0.926087}, {0.579618, 0.738758}, {0.579618, 0.878509}}};

// ---------------------------------------------------------------------------------------
// About box, 514 x 212.
inline constexpr Size aboutSize{514, 212};
inline constexpr Rect aboutVersionText{275, 186, 200, 20};
inline constexpr Rect aboutCloseArea{109, 166, 41, 23};
inline constexpr Rect aboutLink{59, 140, 138, 20};

// ---------------------------------------------------------------------------------------
// The embedded picture set. File names: scale_role_state.png (single-variant roles carry
// no state).
enum class Role { main, knob, loopback, routing, about, logo };

struct Picture {
    std::string_view fileName;
    Role role;
    int scale;  // 100, 150 or 200
    bool lit;
    Size size;
};

inline constexpr std::array<Picture, 19> pictureSet{{
    {"100_main_off.png", Role::main, 100, false, {226, 290}},
    {"100_main_on.png", Role::main, 100, true, {226, 290}},
    {"150_main_off.png", Role::main, 150, false, {452, 580}},
    {"150_main_on.png", Role::main, 150, true, {452, 580}},
    {"200_main_off.png", Role::main, 200, false, {452, 580}},
    {"200_main_on.png", Role::main, 200, true, {452, 580}},
    {"100_knob_off.png", Role::knob, 100, false, {11, 17}},
    {"100_knob_on.png", Role::knob, 100, true, {11, 17}},
    {"150_knob_off.png", Role::knob, 150, false, {22, 33}},
    {"150_knob_on.png", Role::knob, 150, true, {22, 33}},
    {"200_knob_off.png", Role::knob, 200, false, {22, 33}},
    {"200_knob_on.png", Role::knob, 200, true, {22, 33}},
    {"100_loopback_off.png", Role::loopback, 100, false, loopbackSmall},
    {"200_loopback_off.png", Role::loopback, 200, false, loopbackLarge},
    {"200_loopback_on.png", Role::loopback, 200, true, loopbackLarge},
    {"100_pl_routing_2plus4_off.png", Role::routing, 100, false, routingReference},
    {"100_pl_routing_2plus4_on.png", Role::routing, 100, true, routingReference},
    {"100_about.png", Role::about, 100, false, aboutSize},
    {"100_logo.png", Role::logo, 100, false, {256, 256}},
}};

}  // namespace koralin::panel::layout
