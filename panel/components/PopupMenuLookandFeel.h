#pragma once
// Menu-bar look: light grey bar, black centred titles; the PATCHLANE title turns grey while
// routing or loopback is in use.

#include <juce_gui_basics/juce_gui_basics.h>

#include <cstdint>

namespace koralin::panel {

// What the menu bar reads from the device side; the main component implements it.
class PatchlaneStatus {
public:
    virtual ~PatchlaneStatus() = default;
    // The driver's status block is mapped.
    virtual bool hasStatusView() const = 0;
    // As GetLoopbackMode: 1 loopback off, 0 on, -1 no answer.
    virtual int loopbackMode() const = 0;
    // The status block's routingActive word.
    virtual std::uint32_t routingActive() const = 0;
};

class PopupMenuLookandFeel : public juce::LookAndFeel_V4 {
public:
    static constexpr juce::uint32 barColour = 0xffd3d3d3;
    static constexpr juce::uint32 inUseColour = 0xff808080;
    static constexpr juce::uint32 textColour = 0xff000000;

    explicit PopupMenuLookandFeel(const PatchlaneStatus* status = nullptr) : status_(status) {}
    void setStatus(const PatchlaneStatus* status) noexcept { status_ = status; }

    // The PATCHLANE title is shown on grey.
    bool patchlaneInUse() const;

    int getMenuBarItemWidth(juce::MenuBarComponent& bar, int itemIndex, const juce::String& itemText) override;
    void drawMenuBarBackground(juce::Graphics& g, int width, int height, bool isMouseOverBar,
                               juce::MenuBarComponent& bar) override;
    void drawMenuBarItem(juce::Graphics& g, int width, int height, int itemIndex, const juce::String& itemText,
                         bool isMouseOverItem, bool isMenuOpen, bool isMouseOverBar,
                         juce::MenuBarComponent& bar) override;

private:
    const PatchlaneStatus* status_;
};

}  // namespace koralin::panel
