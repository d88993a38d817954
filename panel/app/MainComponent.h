#pragma once
// The main window's content: the Koralin's input and output faders with dB read-outs, the
// two mutes and four meters over the panel picture, and the menu bar. It owns the settings,
// the tray icon and the routing, loopback and About windows, and handles device events;
// every change goes to the device at once through DeviceAccess.

#include <juce_gui_basics/juce_gui_basics.h>

#include "DeviceAccess.h"
#include "app/BorderBoundsConstrainer.h"
#include "app/PatchlaneDialog.h"
#include "app/PatchlaneLoopbackDialog.h"
#include "app/ZRASystemTrayIconComponent.h"
#include "components/AboutWindow.h"
#include "components/LevelMeter2.h"
#include "components/PopupMenuLookandFeel.h"
#include "components/SliderStereoGroup2.h"
#include "components/ZRAdBLabelLookAndFeel.h"
#include "components/ZraSliderLookAndFeel2.h"

#include <array>
#include <memory>

namespace koralin::panel {

namespace menuIds {
inline constexpr int alwaysOnTop = 8192;
inline constexpr int audioSettings = 8193;
inline constexpr int close = 8194;
inline constexpr int factoryDefaults = 8195;
inline constexpr int routing = 8196;
inline constexpr int loopback = 8197;
inline constexpr int about = 8198;
inline constexpr int sampleRateFirst = 8448;  // 44100 ... 192000
inline constexpr int usbBufferFirst = 8704;   // 2 ... 7
inline constexpr int latencyFirst = 8960;     // 32 ... 2048
inline constexpr int presetLoad = 9216;
inline constexpr int presetSave = 9217;
inline constexpr int routingReset = 9218;
}  // namespace menuIds

namespace timerIds {
inline constexpr int muteHoldOff = 4096;  // 50 ms after a mute click
inline constexpr int watch = 4098;        // 500 ms: foreground and rate
inline constexpr int refresh = 4100;      // controls read back from the device
}  // namespace timerIds

// Label text of a volume in 1/256 dB: "-12.5 dB", "0 dB".
juce::String dBText(int volume);

class MainComponent : public juce::Component, public juce::Button::Listener, public juce::MenuBarModel,
                      public juce::ChangeBroadcaster, public juce::ActionListener, public juce::MultiTimer,
                      public juce::Slider::Listener, public PatchlaneStatus {
public:
    static constexpr int pictureWidth = 452;
    static constexpr int pictureHeight = 580;

    MainComponent();
    ~MainComponent() override;

    // Operations the other windows and the application use.
    void factoryDefaults();
    void routingReset();
    void placeBeside(juce::DialogWindow& window, int yOffset);
    // The tray click: front with focus when visible, else shown.
    void showFromTray();
    void openRoutingWindow();
    void openLoopbackWindow();
    // The preset steps after the file dialogs (the dialogs pick the file).
    void savePreset(const juce::File& file);
    void loadPreset(const juce::File& file);
    // Device events (DeviceAccess calls this on the message thread).
    void deviceEvent(int32_t code);

    // PatchlaneStatus
    bool hasStatusView() const override { return statusView_ != nullptr; }
    int loopbackMode() const override;
    std::uint32_t routingActive() const override;

    // What tests and the application look at.
    juce::ApplicationProperties& settings() noexcept { return settings_; }
    juce::Slider& fader(layout::Channel c) noexcept { return *faders_[c]; }
    juce::Label& dBLabel(layout::Channel c) noexcept { return *labels_[c]; }
    LevelMeter2& meter(layout::Channel c) noexcept { return *meters_[c]; }
    juce::ImageButton& muteIn() noexcept { return muteIn_; }
    juce::ImageButton& muteOut() noexcept { return muteOut_; }
    juce::MenuBarComponent& menuBar() noexcept { return menuBar_; }
    PatchlaneDialog& routingEditor() noexcept { return *routingEditor_; }
    PatchlaneLoopbackDialog& loopbackSelector() noexcept { return *loopbackSelector_; }
    juce::DialogWindow& routingWindow() noexcept { return *routingWindow_; }
    juce::DialogWindow& loopbackWindow() noexcept { return *loopbackWindow_; }
    juce::DialogWindow& aboutWindow() noexcept { return *aboutWindow_; }
    const StatusBlock* statusView() const noexcept { return statusView_; }
    bool hasTrayIcon() const noexcept { return trayIcon_ != nullptr; }
    bool holdingOff() const noexcept { return holdOff_; }
    int menuBarHeight() const noexcept { return m_; }
    int loopbackSetting() const noexcept { return loopbackSetting_; }
    // Whether the device-present state is shown.
    bool showsDevice() const noexcept { return muteIn_.isVisible(); }
    // Loaded presets that validation had to correct (each one told the user once).
    int inconsistentPresetsShown() const noexcept { return inconsistentPresets_; }

    void paint(juce::Graphics& g) override;
    void resized() override;
    void buttonClicked(juce::Button* button) override;
    juce::StringArray getMenuBarNames() override;
    juce::PopupMenu getMenuForIndex(int topLevelMenuIndex, const juce::String& menuName) override;
    void menuItemSelected(int menuItemID, int topLevelMenuIndex) override;
    void actionListenerCallback(const juce::String& message) override;
    void timerCallback(int timerID) override;
    void sliderValueChanged(juce::Slider* slider) override;

private:
    static void handleDeviceEvent(void* context, deviceaccess::DeviceTable* table, int32_t code);
    void deviceAttached();
    void deviceDetached();
    void setDevicePresent(bool present);
    void bindMeters();
    void refreshControls();
    void resendVolumes();
    void setFader(layout::Channel c, int volume);
    void setRate(uint32_t rate);
    void setLatency(uint32_t frames);
    void setAlwaysOnTop(bool onTop);
    void choosePresetToSave();
    void choosePresetToLoad();
    juce::File presetStart();
    juce::TopLevelWindow* mainWindow();
    void createWindows();

    // Members in the order they are built and torn down.
    ZRAdBLabelLookAndFeel dBLook_;
    juce::ApplicationProperties settings_;
    juce::ImageButton muteIn_{"MuteIn"}, muteOut_{"MuteOut"};
    std::array<std::unique_ptr<juce::Label>, 4> labels_;
    ZraSliderLookAndFeel2 faderLook_;  // outlives the faders that use it
    std::array<std::unique_ptr<juce::Slider>, 4> faders_;
    std::unique_ptr<SliderStereoGroup2> inGroup_, outGroup_;
    std::unique_ptr<ZRASystemTrayIconComponent> trayIcon_;
    std::array<std::unique_ptr<LevelMeter2>, 4> meters_;
    PopupMenuLookandFeel menuLook_;
    juce::MenuBarComponent menuBar_;
    std::unique_ptr<PatchlaneDialog> routingEditor_;
    std::unique_ptr<juce::DialogWindow> routingWindow_;
    std::unique_ptr<PatchlaneLoopbackDialog> loopbackSelector_;
    std::unique_ptr<juce::DialogWindow> loopbackWindow_;
    std::unique_ptr<AboutWindow> aboutContent_;
    std::unique_ptr<juce::DialogWindow> aboutWindow_;
    int m_ = 24;
    juce::Image offPicture_, onPicture_;
    juce::Point<int> pictureOffset_;
    juce::Colour menuTextColour_{0xff000000}, menuBackgroundColour_{0xffd3d3d3};
    BorderBoundsConstrainer routingConstrainer_, loopbackConstrainer_;
    int loopbackSetting_ = 0;
    bool holdOff_ = false;
    double lastMenuRate_ = 0;
    StatusBlock* statusView_ = nullptr;
    uint64_t statusAddress_ = 0, statusToken_ = 0;
    bool wasForeground_ = true;
    int inconsistentPresets_ = 0;
    // The device listener's window lives on this thread; its messages are pumped here.
    class Win32MessagePump;
    std::unique_ptr<Win32MessagePump> pump_;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR(MainComponent)
};

}  // namespace koralin::panel
