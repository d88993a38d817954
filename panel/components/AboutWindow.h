#pragma once
// Content of the About box: the About picture, the version text, a transparent close area
// on the picture's OK key and a link to the maker's support page.

#include <juce_gui_basics/juce_gui_basics.h>

namespace koralin::panel {

class AboutWindow : public juce::Component, public juce::Button::Listener {
public:
    static constexpr juce::uint32 textColour = 0xff808080;

    AboutWindow(const juce::String& versionText, int x, int y);
    ~AboutWindow() override;

    // The link target, a build setting (KORALIN_SUPPORT_URL).
    static juce::URL supportUrl();

    juce::ImageButton& closeArea() noexcept { return close_; }
    juce::HyperlinkButton& link() noexcept { return link_; }
    const juce::String& versionText() const noexcept { return version_; }

    void paint(juce::Graphics& g) override;
    void buttonClicked(juce::Button* button) override;

private:
    juce::String version_;
    juce::Point<int> versionPos_;
    juce::Image picture_;
    juce::ImageButton close_;
    juce::HyperlinkButton link_;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR(AboutWindow)
};

}  // namespace koralin::panel
