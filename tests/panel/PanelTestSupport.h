/*
 * Helpers for panel tests that need no window: mouseAt builds a left-button mouse event on a
 * component, snapshot paints a component into an image, solid makes a filled image to compare
 * against, and pump runs queued messages.
 */
#pragma once
#include <juce_gui_basics/juce_gui_basics.h>

namespace koralin::panel::test {

inline juce::MouseEvent mouseAt(juce::Component& c, juce::Point<float> pos,
                                juce::ModifierKeys mods = juce::ModifierKeys::leftButtonModifier,
                                juce::Time when = juce::Time::getCurrentTime())
{
    // c is both the event component and the originator, pos doubles as the mouse-down position,
    // and the click count is 1.
    return juce::MouseEvent(juce::Desktop::getInstance().getMainMouseSource(), pos, mods,
                            juce::MouseInputSource::defaultPressure, 0.0f, 0.0f, 0.0f, 0.0f, &c, &c, when, pos, when, 1,
                            false);
}

inline juce::Image snapshot(juce::Component& c)
{
    juce::Image img(juce::Image::ARGB, c.getWidth(), c.getHeight(), true);
    juce::Graphics g(img);
    c.paintEntireComponent(g, true);
    return img;
}

inline juce::Image solid(int w, int h, juce::Colour colour)
{
    juce::Image img(juce::Image::ARGB, w, h, false);
    img.clear(img.getBounds(), colour);
    return img;
}

}  // namespace koralin::panel::test

namespace koralin::panel::test {

// Runs the message loop (timers, async messages) for this long.
inline void pump(int milliseconds) { juce::MessageManager::getInstance()->runDispatchLoopUntil(milliseconds); }

}  // namespace koralin::panel::test
