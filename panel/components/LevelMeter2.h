#pragma once
// A level meter that lights a strip cut from the lit panel picture over the unlit one.
// It reads one byte of the driver's status block every 60 ms.

#include <juce_gui_basics/juce_gui_basics.h>

#include <cstdint>

namespace koralin::panel {

class LevelMeter2 : public juce::Component, public juce::Timer {
public:
    static constexpr int clipValue = 123;
    static constexpr int tickMs = 60;
    static constexpr int fullScale = 128;

    LevelMeter2();
    ~LevelMeter2() override;

    // Stores both strips and sizes the meter to the lit one.
    void setPictures(const juce::Image& lit, const juce::Image& unlit);
    // Binds the meter to a level byte (or to none); the shown level restarts at 0.
    void bind(const std::uint8_t* levelByte);

    int level() const noexcept { return level_; }
    // Top of the lit part in pixels, as painted.
    int litTop() const noexcept;

    // Display level for a raw meter byte: the byte is signed, clipped at 123 and mapped
    // logarithmically onto 0..126. Bytes at or below 0 map to 0.
    static int targetLevel(std::uint8_t byte) noexcept;

    void paint(juce::Graphics& g) override;
    void resized() override;
    void timerCallback() override;

private:
    juce::Image litSource_;
    juce::Image unlitSource_;
    juce::Image lit_;
    juce::Image unlit_;
    const std::uint8_t* byte_ = nullptr;
    int level_ = 0;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR(LevelMeter2)
};

}  // namespace koralin::panel
