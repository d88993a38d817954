/*
 * Builds the About box content. The embedded About picture sets the box size, and an invisible
 * image button at the layout's close area ends the enclosing DialogWindow's modal state, if there
 * is one. A hyperlink points at the build's support URL, and the version text is painted at the
 * position the caller passes.
 */
#include "components/AboutWindow.h"

#include "components/PanelPictures.h"
#include "layout/PanelLayout.h"

namespace koralin::panel {

AboutWindow::AboutWindow(const juce::String& versionText, int x, int y)
    : version_(versionText), versionPos_(x, y), picture_(embeddedPicture("100_about.png")), link_({}, supportUrl())
{
    using namespace layout;
    // A fully transparent image serves all three button states, so the close area shows only the
    // picture beneath it.
    juce::Image clear(juce::Image::ARGB, aboutCloseArea.w, aboutCloseArea.h, true);
    close_.setImages(false, false, false, clear, 1.0f, {}, clear, 1.0f, {}, clear, 1.0f, {});
    close_.setBounds(aboutCloseArea.x, aboutCloseArea.y, aboutCloseArea.w, aboutCloseArea.h);
    close_.addListener(this);
    addAndMakeVisible(close_);

    link_.setBounds(aboutLink.x, aboutLink.y, aboutLink.w, aboutLink.h);
    addAndMakeVisible(link_);

    // Without the embedded picture, the layout's size of 514 x 212 still gives the box a usable
    // area.
    if (picture_.isValid())
        setSize(picture_.getWidth(), picture_.getHeight());
    else
        setSize(aboutSize.w, aboutSize.h);
}

AboutWindow::~AboutWindow() { close_.removeListener(this); }

juce::URL AboutWindow::supportUrl() { return juce::URL(KORALIN_SUPPORT_URL); }

void AboutWindow::paint(juce::Graphics& g)
{
    // The picture fills the box, so the frame goes on top of it.
    if (picture_.isValid())
        g.drawImageAt(picture_, 0, 0);
    g.setColour(juce::Colour(textColour));
    g.drawRect(getLocalBounds(), 1);
    g.drawText(version_, versionPos_.x, versionPos_.y, layout::aboutVersionText.w, layout::aboutVersionText.h,
               juce::Justification::centredLeft, true);
}

void AboutWindow::buttonClicked(juce::Button* button)
{
    if (button != &close_)
        return;
    if (auto* dialog = findParentComponentOfClass<juce::DialogWindow>())
        dialog->exitModalState(0);
}

}  // namespace koralin::panel
