#include "components/LevelMeter2.h"

#include <cmath>

namespace koralin::panel {

LevelMeter2::LevelMeter2()
{
    setInterceptsMouseClicks(false, false);
    startTimer(tickMs);
}

LevelMeter2::~LevelMeter2() { stopTimer(); }

void LevelMeter2::setPictures(const juce::Image& lit, const juce::Image& unlit)
{
    litSource_ = lit;
    unlitSource_ = unlit;
    if (lit.isValid() && getWidth() == lit.getWidth() && getHeight() == lit.getHeight())
        resized();  // same size: setSize would not rescale the new strips
    else if (lit.isValid())
        setSize(lit.getWidth(), lit.getHeight());
}

void LevelMeter2::bind(const std::uint8_t* levelByte)
{
    byte_ = levelByte;
    level_ = 0;
    repaint();
}

int LevelMeter2::targetLevel(std::uint8_t byte) noexcept
{
    int v = static_cast<std::int8_t>(byte);
    if (v > clipValue)
        v = clipValue;
    // ln of a value at or below zero has no level: such bytes only let the meter fall.
    if (v <= 0)
        return 0;
    return static_cast<int>(std::log(static_cast<double>(v) + 1.0) * 26.33745);  // 123 gives 126
}

void LevelMeter2::timerCallback()
{
    if (byte_ == nullptr)
        return;
    // The byte lives in memory the driver writes concurrently.
    const std::uint8_t raw = *static_cast<const volatile std::uint8_t*>(byte_);
    int next = targetLevel(raw);
    if (next < level_) {
        // Fall back by 2 per tick (1 for the last two levels), never below the signal.
        const int fallen = level_ > 2 ? level_ - 2 : level_ - 1;
        next = next > fallen ? next : fallen;
    }
    if (next < 0)
        next = 0;
    if (next != level_) {
        level_ = next;
        repaint();
    }
}

int LevelMeter2::litTop() const noexcept
{
    const int h = lit_.isValid() ? lit_.getHeight() : getHeight();
    return h - (h * level_) / fullScale;
}

void LevelMeter2::resized()
{
    if (getWidth() <= 0 || getHeight() <= 0)
        return;
    if (litSource_.isValid())
        lit_ = litSource_.rescaled(getWidth(), getHeight(), juce::Graphics::highResamplingQuality);
    if (unlitSource_.isValid())
        unlit_ = unlitSource_.rescaled(getWidth(), getHeight(), juce::Graphics::highResamplingQuality);
}

void LevelMeter2::paint(juce::Graphics& g)
{
    if (unlit_.isValid())
        g.drawImageAt(unlit_, 0, 0);
    if (!lit_.isValid())
        return;
    const int h = lit_.getHeight();
    const int top = litTop();
    if (top < h)
        g.drawImage(lit_, 0, top, lit_.getWidth(), h - top, 0, top, lit_.getWidth(), h - top);
}

}  // namespace koralin::panel
