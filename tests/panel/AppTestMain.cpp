// The application tests: one JUCE GUI runtime, and a home and settings folder of their
// own so that no test reads or writes the user's panel settings.
#include <gtest/gtest.h>
#include <juce_gui_basics/juce_gui_basics.h>

#include <cstdlib>
#include <filesystem>
#include <memory>

namespace {
class JuceRuntime : public ::testing::Environment {
public:
    void SetUp() override
    {
        char base[] = "/tmp/koralin-panel-home-XXXXXX";
        home_ = ::mkdtemp(base);
        ::setenv("HOME", home_.c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", (home_ + "/config").c_str(), 1);
        runtime_ = std::make_unique<juce::ScopedJuceInitialiser_GUI>();
    }
    void TearDown() override
    {
        runtime_.reset();
        std::error_code ignored;
        std::filesystem::remove_all(home_, ignored);
    }

private:
    std::string home_;
    std::unique_ptr<juce::ScopedJuceInitialiser_GUI> runtime_;
};
}  // namespace

int main(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    ::testing::AddGlobalTestEnvironment(new JuceRuntime);
    return RUN_ALL_TESTS();
}
