#pragma once
// The Patchlane routing editor: a picture of the routing matrix with clickable endpoints,
// on which the user drags connections from sources to destinations. Every edit rebuilds
// the routing records and announces "patchLane_update" to the listener, which writes
// them to the device.

#include <juce_gui_basics/juce_gui_basics.h>

#include "MixerState.h"
#include "PatchlaneRoutes.h"
#include "layout/PanelLayout.h"

#include <memory>
#include <vector>

namespace koralin::panel {

inline constexpr const char* patchlaneUpdateMessage = "patchLane_update";

// A rectangle on the reference picture, with an extra y offset.
struct ReferenceRect {
    int x = 0, y = 0, w = 0, h = 0, yOffset = 0;
    juce::Rectangle<int> scaled(double sx, double sy) const;
};

// One endpoint: a route client's channel, as source or destination.
class ZRAPLButton : public juce::ImageButton {
public:
    ZRAPLButton(const juce::String& name, int client, int channel, bool destination, ReferenceRect where);

    const int client;
    const int channel;
    const bool destination;
    bool connected = false;  // only a source with a connection
    const ReferenceRect reference;

    patchlane::Endpoint endpoint() const;
};

// A toggle on the routing picture.
class ZRAImageButton : public juce::ImageButton {
public:
    ZRAImageButton(const juce::String& name, ReferenceRect where);
    const ReferenceRect reference;
};

// One connection; drawn by the editor, never shown as a child.
class ZRAPLConnectionPath : public juce::Component, private juce::Timer {
public:
    static constexpr juce::uint32 grabbedColour = 0xff8a2be2;
    static constexpr int highlightMs = 200;

    ZRAPLConnectionPath(ZRAPLButton* source, ZRAPLButton* destination, juce::Point<float> control);

    ZRAPLButton* source = nullptr;
    ZRAPLButton* destination = nullptr;
    juce::Path curve;
    juce::Colour colour;
    juce::Colour savedColour;

    bool hasBothEnds() const noexcept { return source != nullptr && destination != nullptr; }
    // The curve from the endpoints' top-left corners (load, resize).
    void rebuildCurve();
    void setCurve(juce::Point<float> from, juce::Point<float> control, juce::Point<float> to);
    // Both ends let go; the curve emptied.
    void detach();
    // Grabbed: blue-violet for 200 ms.
    void highlight(std::function<void()> onEnd);
    void endHighlight();
    bool highlighted() const noexcept { return isTimerRunning(); }

    // The curve crosses the segment, or the segment meets an endpoint's bounds.
    bool touches(juce::Line<float> segment) const;

    static juce::Colour colourFor(const juce::String& sourceName);

private:
    void timerCallback() override;
    std::function<void()> onEnd_;
};

class PatchlaneDialog : public juce::Component, public juce::Button::Listener, public juce::ActionBroadcaster {
public:
    PatchlaneDialog(const juce::Image& unlit, const juce::Image& lit);
    ~PatchlaneDialog() override;

    // Toggles off, connections gone, sources free.
    void clear();
    // Draws a block's connections and sets the toggles (the built block is left as it was).
    void load(const MixerState& block);
    // The routing records from the connections and toggles; announces "patchLane_update".
    void rebuild();

    // What the last rebuild made: routes, mixVirtual12 and mixVirtual34.
    const MixerState& block() const noexcept { return block_; }
    uint32_t mixVirtual12() const noexcept { return block_.mixVirtual12; }
    uint32_t mixVirtual34() const noexcept { return block_.mixVirtual34; }

    // For tests and the window: children by name, the drawn connections.
    ZRAPLButton* endpoint(const juce::String& name) const;
    ZRAImageButton* toggle(const juce::String& name) const;
    const std::vector<std::unique_ptr<ZRAPLConnectionPath>>& connections() const noexcept { return connections_; }
    juce::Component* dragSource() const noexcept { return dragSource_; }
    float strokeThickness() const;

    void paint(juce::Graphics& g) override;
    void paintOverChildren(juce::Graphics& g) override;
    void resized() override;
    void buttonClicked(juce::Button* button) override;
    void mouseDown(const juce::MouseEvent& e) override;
    void mouseDrag(const juce::MouseEvent& e) override;
    void mouseUp(const juce::MouseEvent& e) override;
    void mouseEnter(const juce::MouseEvent& e) override;
    void mouseDoubleClick(const juce::MouseEvent& e) override;

private:
    void clearDrag();
    ZRAPLConnectionPath* connectionTouching(juce::Point<float> at, float reach) const;
    static juce::Point<float> controlPointFor(juce::Point<float> from, juce::Point<float> to);

    juce::Image unlit_, lit_, dot_, background_;
    std::vector<std::unique_ptr<ZRAPLButton>> physicalIns_, wdmDestinations_, wdmSources_, asioDestinations_,
        asioSources_;
    std::unique_ptr<ZRAImageButton> muteWdm_, muteAsio_, mixVirtual12_, mixVirtual34_;
    std::vector<std::unique_ptr<ZRAPLConnectionPath>> connections_;
    MixerState block_{};

    // The drag in progress.
    ZRAPLButton* dragSource_ = nullptr;
    ZRAPLConnectionPath* grabbed_ = nullptr;
    juce::Point<float> dragStart_, dragControl_, dragEnd_;
    juce::Rectangle<float> dragSourceBounds_;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR(PatchlaneDialog)
};

}  // namespace koralin::panel
