// One JUCE GUI runtime for the whole binary; the tests lay out and paint into images.
#include <gtest/gtest.h>
#include <juce_gui_basics/juce_gui_basics.h>

#include <memory>

namespace {
class JuceRuntime : public ::testing::Environment {
public:
    void SetUp() override { runtime_ = std::make_unique<juce::ScopedJuceInitialiser_GUI>(); }
    void TearDown() override { runtime_.reset(); }

private:
    std::unique_ptr<juce::ScopedJuceInitialiser_GUI> runtime_;
};
}  // namespace

int main(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    ::testing::AddGlobalTestEnvironment(new JuceRuntime);
    return RUN_ALL_TESTS();
}
