/*
 * Tests the level meter: each 60 ms tick reads a bound byte as signed, maps it logarithmically to
 * a level out of 128 that tops out at 126, and lets the level fall by at most two per tick. The
 * meter lights that many 128ths of its height from the bottom using the lit strip. Solid-colour
 * strips let lit rows be counted by sampling a single column.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "PanelTestSupport.h"
#include "components/LevelMeter2.h"
#include "layout/PanelLayout.h"

using koralin::panel::LevelMeter2;
namespace t = koralin::panel::test;

namespace {

// A meter on solid strips of the real meter size, so lit rows are easy to count.
class Meter : public ::testing::Test {
protected:
    static constexpr int W = koralin::panel::layout::meterStripSource.w;
    static constexpr int H = koralin::panel::layout::meterStripSource.h;
    const juce::Colour litColour{0xff00ff00};
    const juce::Colour unlitColour{0xff000000};

    void SetUp() override
    {
        meter.setPictures(t::solid(W, H, litColour), t::solid(W, H, unlitColour));
        meter.bind(&byte);
    }
    // This sets the bound byte, runs one timer tick by hand and returns the resulting level.
    int tick(std::uint8_t value)
    {
        byte = value;
        meter.timerCallback();
        return meter.level();
    }
    int litRows()
    {
        const juce::Image img = t::snapshot(meter);
        int rows = 0;
        for (int y = 0; y < img.getHeight(); ++y)
            rows += img.getPixelAt(W / 2, y) == litColour ? 1 : 0;
        return rows;
    }

    std::uint8_t byte = 0;
    LevelMeter2 meter;
};

TEST_F(Meter, SizesItselfToTheStripAndTicksEvery60ms)
{
    EXPECT_EQ(meter.getWidth(), W);
    EXPECT_EQ(meter.getHeight(), H);
    EXPECT_TRUE(meter.isTimerRunning());
    EXPECT_EQ(meter.getTimerInterval(), 60);
}

TEST_F(Meter, ByteZeroLightsNothing)
{
    EXPECT_EQ(tick(0), 0);
    EXPECT_EQ(litRows(), 0);
}

TEST_F(Meter, ClipsAt123AndLights126Of128)
{
    for (const int v : {123, 124, 127}) {
        meter.bind(&byte);
        EXPECT_EQ(tick(static_cast<std::uint8_t>(v)), 126) << v;
        // Of H rows, H*126/128 are lit, rounded down, and litTop is the first lit row counted from
        // the top.
        EXPECT_EQ(litRows(), H * 126 / 128) << v;
        EXPECT_EQ(meter.litTop(), H - H * 126 / 128);
    }
}

TEST_F(Meter, MapsLogarithmically)
{
    // trunc(ln(v + 1) * 26.33745)
    EXPECT_EQ(LevelMeter2::targetLevel(1), 18);
    EXPECT_EQ(LevelMeter2::targetLevel(10), 63);
    EXPECT_EQ(LevelMeter2::targetLevel(63), 109);
}

TEST_F(Meter, BytesFrom128CountAsNegativeAndOnlyLetTheLevelFall)
{
    // Read unsigned, 128..255 would clip to the top; read signed they light nothing.
    for (const int v : {128, 200, 255})
        EXPECT_EQ(tick(static_cast<std::uint8_t>(v)), 0) << v;
    ASSERT_EQ(tick(127), 126);
    // 200 and 255 light nothing, so the level only falls from 126, two per tick.
    EXPECT_EQ(tick(200), 124);
    EXPECT_EQ(tick(255), 122);
}

TEST_F(Meter, FallsBackTwoPerTickThenOneForTheLastTwoLevels)
{
    ASSERT_EQ(tick(123), 126);
    std::vector<int> seen;
    while (meter.level() > 0 && seen.size() < 200)
        seen.push_back(tick(0));
    std::vector<int> expected;
    for (int l = 124; l >= 2; l -= 2)
        expected.push_back(l);
    // From 126 the level steps 124, 122 and so on down to 2, then 1, then 0.
    expected.push_back(1);
    expected.push_back(0);
    EXPECT_EQ(seen, expected);
}

TEST_F(Meter, FallNeverUndershootsTheSignal)
{
    ASSERT_EQ(tick(44), 100);
    // ln 44 * 26.33745 = 99.67, giving a target of 99, which is above 100 - 2 = 98.
    EXPECT_EQ(tick(43), 99);  // one below: follows the signal, not level - 2
}

TEST_F(Meter, UnboundMeterRestsAtZero)
{
    ASSERT_EQ(tick(100), LevelMeter2::targetLevel(100));
    // Unbinding drops the level to 0 at once, and later ticks keep it there whatever the byte
    // holds.
    meter.bind(nullptr);
    EXPECT_EQ(meter.level(), 0);
    byte = 127;
    meter.timerCallback();
    EXPECT_EQ(meter.level(), 0);
    EXPECT_EQ(litRows(), 0);
}

TEST_F(Meter, RescalesStripsToItsSize)
{
    meter.setBounds(0, 0, 10, 144);
    byte = 127;
    meter.timerCallback();
    const juce::Image img = t::snapshot(meter);
    EXPECT_EQ(img.getPixelAt(5, 143), litColour);
    EXPECT_EQ(img.getPixelAt(5, 0), unlitColour);
    // 144*126/128 = 141.75, so 141 rows are lit, from row 3 down to row 143.
    EXPECT_EQ(meter.litTop(), 144 - 144 * 126 / 128);
}

}  // namespace
