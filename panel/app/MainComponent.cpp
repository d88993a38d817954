/*
 * Builds and runs the panel's main content: a picture of the device with faders, dB labels, two
 * mutes and four meters, plus the menu bar and the routing, loopback and About windows. Fader
 * moves, mute clicks and menu choices are sent to the device through the deviceaccess calls.
 * Device events arrive through handleDeviceEvent and decide whether the controls are shown and
 * whether the driver's status block is mapped; the meters read from that block. Three timers share
 * the work of reading state back: a hold-off after mute clicks, a half-second watch of foreground
 * and sample rate, and a one-shot refresh after attach or configuration changes.
 */
#include "app/MainComponent.h"

#include "PresetFile.h"
#include "app/PanelSettings.h"
#include "components/PanelPictures.h"
#include "layout/PanelLayout.h"
#include "shellapi.h"

namespace koralin::panel {

namespace da = deviceaccess;
namespace dap = deviceaccess::panel;

namespace {
// Menu order of the sample rates; kRateTexts holds the matching labels, so both arrays must keep
// the same six entries in the same order.
constexpr uint32_t kRates[] = {44100, 48000, 88200, 96000, 176400, 192000};
constexpr const char* kRateTexts[] = {"44100  Hz", "48000  Hz", "88200  Hz", "96000  Hz", "176400 Hz", "192000 Hz"};
// One label per latency step; entry i matches latencyFrames(i), and kLatencyCount must equal the
// number of entries.
constexpr const char* kLatencyTexts[] = {"32   samples",  "64   samples",  "128  samples", "256  samples",
                                         "512  samples", "1024 samples", "2048 samples"};
constexpr int kLatencyCount = 7;
constexpr int kFirstTransferCount = 2;
// Transfer-count menu item i stands for kFirstTransferCount + i, so the six items give 2 through
// 7.
constexpr int kTransferCountItems = 6;  // 2 to 7
constexpr uint32_t kDefaultRate = 48000;
constexpr uint32_t kDefaultTransferCount = 4;
constexpr uint32_t kDefaultBufferFrames = 256;
constexpr int kDefaultWindowWidth = 316;
constexpr int kWatchMs = 500;
// How long after a mute click a scheduled refresh is skipped, so a read-back does not overwrite
// the new toggle state before the device has taken it.
constexpr int kHoldOffMs = 50;
constexpr int kRefreshAfterAttachMs = 200;
constexpr int kRefreshAfterConfigurationMs = 50;
constexpr int kPumpMs = 20;

// Direction and channel of each fader, as the mixer state numbers them.
struct FaderTarget {
    uint32_t direction;
    uint32_t channel;
};
// Indexed by layout channel: entries 0 and 1 are the capture pair and 2 and 3 the playback pair,
// matching faders_, labels_ and meters_.
constexpr FaderTarget kFaderTargets[4] = {{kCapture, 0}, {kCapture, 1}, {kPlayback, 0}, {kPlayback, 1}};
const char* const kFaderNames[4] = {"sliderIn1", "sliderIn1", "sliderOut1", "sliderOut2"};

// Doubles per step from 32 frames: index 0 gives 32, index 3 gives 256, index 6 gives 2048.
uint32_t latencyFrames(int index) { return 32u << index; }

// A word of the status block: the driver writes it from other processors.
uint32_t readShared(const uint32_t& word) { return *static_cast<const volatile uint32_t*>(&word); }

// Guards every call that has to put a window on screen, so the panel logic also runs where there
// is no primary display.
bool haveDisplay() { return juce::Desktop::getInstance().getDisplays().getPrimaryDisplay() != nullptr; }

// Adds the two channels' mute flags of one direction, so a result other than zero means at least
// one channel is muted; the flags are read from a local copy and s is left as it was.
int muteSum(const MixerState& s, uint32_t direction)
{
    MixerState copy = s;
    return copy.Mute(direction, 0) + copy.Mute(direction, 1);
}
}  // namespace

// Volumes are whole 1/256 dB steps at or below zero. Example: -3200 gives a = 3200, 3200 / 256 =
// 12 with 128 left over, so bit 0x80 is set and the text is "-12.5 dB". Zero gives "0 dB" with no
// sign.
juce::String dBText(int volume)
{
    // Widening to 64 bits before negating lets the most negative int be negated without overflow.
    const uint32_t a = static_cast<uint32_t>(-static_cast<int64_t>(volume));
    juce::String text = a != 0 ? "-" : "";
    text << juce::String(a / 256);
    // Only the half-dB bit is shown; any smaller fraction is dropped from the text.
    if (a & 0x80)
        text << ".5";
    return text + " dB";
}

// DeviceAccess's listener is a window of the platform's; its messages reach it only when
// the thread that made it asks for them, as a Windows message loop would.
class MainComponent::Win32MessagePump : public juce::Timer {
public:
    Win32MessagePump() { startTimer(kPumpMs); }
    ~Win32MessagePump() override { stopTimer(); }
    // Runs on the message thread every kPumpMs and empties the thread's whole queue, for all of
    // its windows, before returning.
    void timerCallback() override
    {
        MSG m;
        while (PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE)) {
            TranslateMessage(&m);
            DispatchMessageW(&m);
        }
    }
};

// The numbered steps depend on one another: the pictures must exist before layout, the windows
// before setDevicePresent hides them, and the controls before device discovery, because an attach
// can arrive during step 10.
MainComponent::MainComponent()
{
    using namespace layout;
    // 1. Children.
    for (size_t c = 0; c < 4; ++c) {
        labels_[c] = std::make_unique<juce::Label>();
        faders_[c] = std::make_unique<juce::Slider>(kFaderNames[c]);
        meters_[c] = std::make_unique<LevelMeter2>();
    }

    // 2. Settings.
    settings_.setStorageParameters(settingsOptions());
    auto* props = settings_.getUserSettings();
    loopbackSetting_ = props->getIntValue(settingsKeys::loopback);
    // Any stored loopback value other than 0 or 1 is replaced by 0, and the corrected value is
    // written back.
    if (loopbackSetting_ != 0 && loopbackSetting_ != 1) {
        loopbackSetting_ = 0;
        props->setValue(settingsKeys::loopback, 0);
    }

    // 3. Menu bar.
    menuLook_.setStatus(this);
    menuBar_.setModel(this);
    menuBar_.setLookAndFeel(&menuLook_);
    addAndMakeVisible(menuBar_);
    // The menu bar's height also gives the vertical offset of the picture, which is drawn below
    // the bar.
    m_ = menuLook_.getDefaultMenuBarHeight();
    pictureOffset_ = {0, m_};

    // 4. Pictures.
    offPicture_ = mainPicture(200, false);
    onPicture_ = mainPicture(200, true);

    // 5. Windows.
    createWindows();

    // 6. Mutes and faders.
    for (auto* mute : {&muteIn_, &muteOut_}) {
        mute->setClickingTogglesState(true);
        mute->addListener(this);
        addAndMakeVisible(*mute);
    }
    faderLook_.loadKnobPictures();
    for (auto& fader : faders_) {
        fader->setSliderStyle(juce::Slider::LinearVertical);
        fader->setTextBoxStyle(juce::Slider::NoTextBox, true, 0, 0);
        // Volumes are in 1/256 dB: -15360 is -60 dB and each 128 step is 0.5 dB.
        fader->setRange(-15360.0, 0.0, 128.0);
        fader->setVisible(true);
        fader->setLookAndFeel(&faderLook_);
        fader->addListener(this);
    }
    inGroup_ = std::make_unique<SliderStereoGroup2>("sliderInGroup", *faders_[inL], *faders_[inR], faderKnobA,
                                                    faderKnobB, faderGroupC, faderGroupD, faderLook_);
    outGroup_ = std::make_unique<SliderStereoGroup2>("sliderOutGroup", *faders_[outL], *faders_[outR], faderKnobA,
                                                     faderKnobB, faderGroupC, faderGroupD, faderLook_);
    addAndMakeVisible(*inGroup_);
    addAndMakeVisible(*outGroup_);
    for (auto& label : labels_)
        addAndMakeVisible(*label);
    for (auto& meter : meters_)
        addAndMakeVisible(*meter);

    // 7. First layout at the full picture size.
    setSize(pictureWidth, m_ + pictureHeight);

    // 8. Labels and meter strips.
    for (auto& label : labels_) {
        label->setText({}, juce::dontSendNotification);
        label->setLookAndFeel(&dBLook_);
        label->setJustificationType(juce::Justification(34));
    }
    const juce::Rectangle<int> strip{meterStripSource.x, meterStripSource.y, meterStripSource.w, meterStripSource.h};
    // The meter strips always come from the full-scale pictures, whatever the window size.
    const juce::Image lit = mainPicture(200, true).getClippedImage(strip);
    const juce::Image unlit = mainPicture(200, false).getClippedImage(strip);
    for (auto& meter : meters_)
        meter->setPictures(lit, unlit);

    // 9. No device yet.
    setDevicePresent(false);

    // 10. Device discovery: an attach is handled before the constructor goes on.
    if (da::DeviceListenerWindow() == nullptr) {
        pump_ = std::make_unique<Win32MessagePump>();
        da::StartDeviceListener(&MainComponent::handleDeviceEvent, this);
    } else {
        da::SetDeviceEventHandler(&MainComponent::handleDeviceEvent, this);
    }

    // 11.
    resized();
    // The watch timer keeps running for the component's whole life; the other two timers are
    // started as needed.
    startTimer(timerIds::watch, kWatchMs);
}

// Order matters here. Timers stop first so no callback reaches a half-destroyed object, the meters
// let go of the status block before the view is dropped, and the device handler is cleared before
// the pump goes. Windows are destroyed before the content they show without owning it.
MainComponent::~MainComponent()
{
    stopTimer(timerIds::muteHoldOff);
    stopTimer(timerIds::watch);
    stopTimer(timerIds::refresh);
    if (trayIcon_ != nullptr)
        trayIcon_->removeActionListener(this);
    trayIcon_.reset();
    for (auto& meter : meters_)
        meter->bind(nullptr);
    statusView_ = nullptr;
    // Runs while the event handler is still set; the handler is cleared right after, so no later
    // device event can reach this object.
    da::PanelTeardown();
    da::SetDeviceEventHandler(nullptr, nullptr);
    pump_.reset();

    // Listeners come off before the editor and selector are destroyed.
    routingEditor_->removeActionListener(this);
    loopbackSelector_->removeActionListener(this);
    routingWindow_.reset();
    loopbackWindow_.reset();
    aboutWindow_.reset();
    routingEditor_.reset();
    loopbackSelector_.reset();
    aboutContent_.reset();
    // The menu bar drops its model and look and feel here because both live in this object.
    menuBar_.setModel(nullptr);
    menuBar_.setLookAndFeel(nullptr);
    inGroup_.reset();
    outGroup_.reset();
    // Sliders are unhooked from this listener and from faderLook_ before the members are
    // destroyed.
    for (auto& fader : faders_) {
        fader->removeListener(this);
        fader->setLookAndFeel(nullptr);
    }
    for (auto& label : labels_)
        label->setLookAndFeel(nullptr);
    muteIn_.removeListener(this);
    muteOut_.removeListener(this);
}

// Each dialog shows content that this class owns. The routing and loopback windows get
// constrainers that keep a fixed aspect ratio; the About window keeps one size.
void MainComponent::createWindows()
{
    using namespace layout;
    const juce::Colour background(0xffd3d3d3);

    routingEditor_ = std::make_unique<PatchlaneDialog>(embeddedPicture("100_pl_routing_2plus4_off.png"),
                                                       embeddedPicture("100_pl_routing_2plus4_on.png"));
    routingEditor_->addActionListener(this);
    // Windows join the desktop when first shown: the panel's logic needs no display.
    routingWindow_ = std::make_unique<juce::DialogWindow>("PATCHLANE", background, true, false);
    routingWindow_->setUsingNativeTitleBar(true);
    routingWindow_->setContentNonOwned(routingEditor_.get(), true);
    routingWindow_->setResizable(true, true);
    routingConstrainer_.setFixedAspectRatio(double(routingReference.w) / routingReference.h);
    // The routing window may shrink to half the reference size and grow to 110 percent of it, and
    // it opens at half size.
    routingConstrainer_.setSizeLimits(routingReference.w / 2, routingReference.h / 2, routingReference.w * 11 / 10,
                                      routingReference.h * 11 / 10);
    routingWindow_->setConstrainer(&routingConstrainer_);
    routingWindow_->setSize(routingReference.w / 2, routingReference.h / 2);

    loopbackSelector_ = std::make_unique<PatchlaneLoopbackDialog>();
    loopbackSelector_->addActionListener(this);
    loopbackWindow_ = std::make_unique<juce::DialogWindow>("PATCHLANE Loopback", background, true, false);
    loopbackWindow_->setUsingNativeTitleBar(true);
    loopbackWindow_->setContentNonOwned(loopbackSelector_.get(), true);
    loopbackWindow_->setResizable(true, false);
    loopbackConstrainer_.setFixedAspectRatio(double(loopbackSmall.w) / loopbackSmall.h);
    loopbackConstrainer_.setSizeLimits(loopbackSmall.w, loopbackSmall.h, loopbackLarge.w, loopbackLarge.h);
    loopbackWindow_->setConstrainer(&loopbackConstrainer_);
    loopbackWindow_->setSize(loopbackLarge.w, loopbackLarge.h);

    // When there is no application object, a fixed version text is used for the About window.
    const juce::String version = juce::JUCEApplicationBase::getInstance() != nullptr
                                     ? juce::JUCEApplicationBase::getInstance()->getApplicationVersion()
                                     : juce::String("1.7.0.0");
    aboutContent_ = std::make_unique<AboutWindow>("Koralin v" + version, aboutVersionText.x, aboutVersionText.y);
    aboutWindow_ = std::make_unique<juce::DialogWindow>("About Koralin", background, true, false);
    aboutWindow_->setUsingNativeTitleBar(true);
    aboutWindow_->setContentNonOwned(aboutContent_.get(), true);
    aboutWindow_->setResizable(false, false);
}

// ------------------------------------------------------------------ layout and painting
void MainComponent::resized()
{
    using namespace layout;
    // The picture is chosen and scaled to the area below the menu bar, and then every control is
    // placed by mapMainRect from layout rectangles for the current size.
    const int w = getWidth(), h = getHeight();
    // When the component is shorter than the menu bar, the bar gets only the height that is there.
    menuBar_.setBounds(0, 0, w, juce::jmin(h, m_));
    if (w > 0 && h > m_) {
        // Source picture scale by width: up to 235 uses the 100 set, up to 316 the 150 set, wider
        // the 200 set; each is then rescaled to exactly w by h - m_.
        int scale = 200;
        if (w <= 235) {
            scale = 100;
            juce::Logger::writeToLog("klein");
        } else if (w <= 316) {
            scale = 150;
            juce::Logger::writeToLog("mittel");
        } else {
            juce::Logger::writeToLog("gross");
        }
        // Skipped when no picture area is left, so the earlier pictures are kept.
        offPicture_ = mainPicture(scale, false).rescaled(w, h - m_, juce::Graphics::highResamplingQuality);
        onPicture_ = mainPicture(scale, true).rescaled(w, h - m_, juce::Graphics::highResamplingQuality);
    }
    auto place = [&](juce::Component& c, const Rect& r) {
        const Rect p = mapMainRect(r, w, h, m_);
        c.setBounds(p.x, p.y, p.w, p.h);
    };
    place(muteIn_, layout::muteIn);
    place(muteOut_, layout::muteOut);
    place(*inGroup_, faderGroupIn);
    place(*outGroup_, faderGroupOut);
    for (size_t c = 0; c < 4; ++c) {
        place(*labels_[c], layout::dbLabels[c]);
        place(*meters_[c], layout::meters[c]);
    }
    // Mute images are cut from the pictures, so nothing more can be done until both pictures are
    // valid.
    if (!offPicture_.isValid() || !onPicture_.isValid())
        return;
    for (auto* mute : {&muteIn_, &muteOut_}) {
        // Button bounds are in component coordinates, but the pictures start below the menu bar,
        // so the offset is taken off before clipping.
        const auto area = mute->getBounds() - pictureOffset_;
        const auto normal = offPicture_.getClippedImage(area);
        // Normal and over images are the unlit picture and the down image is the lit one, so each
        // button shows the area of the picture beneath it.
        mute->setImages(false, true, false, normal, 1.0f, {}, normal, 1.0f, {}, onPicture_.getClippedImage(area),
                        1.0f, {});
    }
}

// Only the unlit picture is drawn as background; the lit parts appear through the mute images and
// the meters.
void MainComponent::paint(juce::Graphics& g)
{
    if (offPicture_.isValid())
        g.drawImageAt(offPicture_, pictureOffset_.x, pictureOffset_.y);
}

// ------------------------------------------------------------------ controls
void MainComponent::sliderValueChanged(juce::Slider* slider)
{
    // Maps the slider to its channel, sends the new volume to the device and updates that
    // channel's label.
    for (size_t c = 0; c < 4; ++c) {
        if (slider != faders_[c].get())
            continue;
        // The slider's value is in 1/256 dB steps, and the cast drops any fraction.
        const int v = static_cast<int>(slider->getValue());
        dap::SetVolume(kFaderTargets[c].direction, kFaderTargets[c].channel, v);
        labels_[c]->setText(dBText(v), juce::dontSendNotification);
    }
}

// Sends the button's new state for its whole direction and starts the hold-off, so a refresh in
// the next kHoldOffMs cannot overwrite it.
void MainComponent::buttonClicked(juce::Button* button)
{
    holdOff_ = true;
    dap::SetMute(button == &muteIn_ ? kCapture : kPlayback, button->getToggleState());
    startTimer(timerIds::muteHoldOff, kHoldOffMs);
}

// Changes the slider without notification, so no volume is sent back to the device, and the label
// is updated to match.
void MainComponent::setFader(layout::Channel c, int volume)
{
    faders_[c]->setValue(volume, juce::dontSendNotification);
    labels_[c]->setText(dBText(volume), juce::dontSendNotification);
}

// Only sends when both fader groups are enabled, that is while a device is shown. Each fader goes
// through sliderValueChanged, which writes its volume and label again.
void MainComponent::resendVolumes()
{
    if (!inGroup_->isEnabled() || !outGroup_->isEnabled())
        return;
    for (auto& fader : faders_)
        sliderValueChanged(fader.get());
}

// Reads the four volumes and both mute states from the device and shows them without sending
// anything back.
void MainComponent::refreshControls()
{
    for (size_t c = 0; c < 4; ++c)
        setFader(layout::Channel(c), dap::GetVolume(kFaderTargets[c].direction, kFaderTargets[c].channel));
    muteIn_.setToggleState(dap::GetMute(kCapture), juce::dontSendNotification);
    muteOut_.setToggleState(dap::GetMute(kPlayback), juce::dontSendNotification);
}

void MainComponent::timerCallback(int timerID)
{
    switch (timerID) {
    // One-shot: the hold-off ends at its first tick.
    case timerIds::muteHoldOff:
        stopTimer(timerIds::muteHoldOff);
        holdOff_ = false;
        break;
    // Each watch tick checks for a change of foreground and of the sample rate in the shared
    // status block.
    case timerIds::watch: {
        // Back in the foreground: the routing window comes along.
        const bool foreground = juce::Process::isForegroundProcess();
        // True only on the step from background to foreground, and only when the routing window is
        // open.
        if (foreground != wasForeground_ && !wasForeground_ && routingWindow_->isVisible())
            routingWindow_->toFront(true);
        wasForeground_ = foreground;
        if (statusView_ != nullptr) {
            const uint32_t rate = readShared(statusView_->sampleRate);
            // A rate changed outside the panel, for example by another application, rebuilds the
            // menus so the ticked rate follows.
            if (rate != lastMenuRate_) {
                menuItemsChanged();
                lastMenuRate_ = rate;
            }
        }
        break;
    }
    // One-shot read-back, skipped while a mute hold-off is running.
    case timerIds::refresh:
        if (!holdOff_)
            refreshControls();
        stopTimer(timerIds::refresh);
        break;
    default:
        break;
    }
}

// ------------------------------------------------------------------ device events
void MainComponent::handleDeviceEvent(void* context, da::DeviceTable*, int32_t code)
{
    // The context is the this pointer given when the handler was registered.
    static_cast<MainComponent*>(context)->deviceEvent(code);
}

void MainComponent::deviceEvent(int32_t code)
{
    // Components are touched only while the message-manager lock is held.
    const juce::MessageManagerLock lock;
    switch (code) {
    case da::ZRA_CallbackEvent_DeviceAttached:
        deviceAttached();
        break;
    case da::ZRA_CallbackEvent_DeviceDetached:
        deviceDetached();
        break;
    case da::ZRA_CallbackEvent_ConfigurationChanged:
        // A configuration change does not read back at once; the refresh timer reads the controls
        // after kRefreshAfterConfigurationMs.
        startTimer(timerIds::refresh, kRefreshAfterConfigurationMs);
        break;
    default:
        break;  // start-up without a device, resume: the controls keep their values
    }
}

// Needs a mapped status block. The metersOn word is set so the driver fills the meter values, and
// each meter then reads its own word of the block.
void MainComponent::bindMeters()
{
    using namespace layout;
    std::atomic_ref<uint32_t>(statusView_->metersOn).store(1, std::memory_order_relaxed);
    meters_[inL]->bind(&statusView_->inMeters[0]);
    meters_[inR]->bind(&statusView_->inMeters[1]);
    meters_[outL]->bind(&statusView_->outMeters[0]);
    meters_[outR]->bind(&statusView_->outMeters[1]);
}

// On attach the controls are filled from the device, the tray icon is made once, the status block
// is mapped, the routing image is sent back, and then the controls are shown. A refresh 200 ms
// later reads the controls once more.
void MainComponent::deviceAttached()
{
    // While a mute hold-off runs, the faders are not read; resendVolumes then sends whatever the
    // faders show.
    if (!holdOff_)
        for (size_t c = 0; c < 4; ++c)
            setFader(layout::Channel(c), dap::GetVolume(kFaderTargets[c].direction, kFaderTargets[c].channel));
    resendVolumes();
    MixerState state{};
    da::ReadMixer(&state);
    muteIn_.setToggleState(muteSum(state, kCapture) != 0, juce::dontSendNotification);
    da::ReadMixer(&state);
    muteOut_.setToggleState(muteSum(state, kPlayback) != 0, juce::dontSendNotification);

    if (trayIcon_ == nullptr && ZRASystemTrayIconComponent::trayAvailable()) {
        trayIcon_ = std::make_unique<ZRASystemTrayIconComponent>();
        trayIcon_->addActionListener(this);
    }

    // Passing 1 maps the block; the driver gives back its address and a token, and both are kept
    // for the unmap.
    da::MapPanelStatusBlock(1, &statusAddress_, &statusToken_);
    // A zero address gives a null view: the meters stay unbound and routingActive reports 0.
    statusView_ = reinterpret_cast<StatusBlock*>(static_cast<uintptr_t>(statusAddress_));
    if (statusView_ != nullptr)
        bindMeters();

    if (da::GetDeviceTable(false) != nullptr) {
        MixerState block{};
        // When the image can be fetched it goes into the editor and is written back as the
        // routing.
        if (dap::FetchMixerImage(&block)) {
            routingEditor_->clear();
            routingEditor_->load(block);
            dap::WriteRouting(block);
        }
    }

    setDevicePresent(true);
    menuItemsChanged();
    startTimer(timerIds::refresh, kRefreshAfterAttachMs);
    repaint();
}

// The tray icon goes away with the device, and the status block is unmapped only when it was
// mapped, with the kept address and token; the view and both words are then cleared.
void MainComponent::deviceDetached()
{
    setDevicePresent(false);
    if (trayIcon_ != nullptr)
        trayIcon_->removeActionListener(this);
    trayIcon_.reset();
    if (statusView_ != nullptr) {
        da::MapPanelStatusBlock(0, &statusAddress_, &statusToken_);
        statusView_ = nullptr;
        statusAddress_ = statusToken_ = 0;
    }
}

// Mutes, fader groups, labels and meters are all shown and enabled together, or all hidden and
// disabled together.
void MainComponent::setDevicePresent(bool present)
{
    std::vector<juce::Component*> controls{&muteIn_, &muteOut_, inGroup_.get(), outGroup_.get()};
    for (auto& label : labels_)
        controls.push_back(label.get());
    for (auto& meter : meters_)
        controls.push_back(meter.get());
    for (auto* c : controls) {
        c->setEnabled(present);
        c->setVisible(present);
    }
    if (present) {
        // After a new attach the meters are bound in deviceAttached; this binds them again
        // whenever the view is already there.
        if (statusView_ != nullptr)
            bindMeters();
        return;
    }
    // Without a device the About and routing windows are hidden and the meters let go of the
    // status block; the loopback window stays as it is.
    aboutWindow_->setVisible(false);
    for (auto& meter : meters_)
        meter->bind(nullptr);
    routingWindow_->setVisible(false);
}

int MainComponent::loopbackMode() const { return dap::GetLoopbackMode(); }

std::uint32_t MainComponent::routingActive() const
{
    // Reads the driver's word straight from the status block and gives 0 when nothing is mapped.
    return statusView_ != nullptr ? readShared(statusView_->routingActive) : 0;
}

// ------------------------------------------------------------------ menus
juce::StringArray MainComponent::getMenuBarNames() { return {"File", "Config", "PATCHLANE", "Help"}; }

// Builds each menu fresh when it opens, so the ticks show the device's values at that moment.
juce::PopupMenu MainComponent::getMenuForIndex(int topLevelMenuIndex, const juce::String&)
{
    menuLook_.setColour(juce::PopupMenu::textColourId, menuTextColour_);
    menuLook_.setColour(juce::PopupMenu::backgroundColourId, menuBackgroundColour_);
    juce::PopupMenu menu;
    switch (topLevelMenuIndex) {
    case 0: {
        // The cast is needed because mainWindow is not const.
        auto* window = const_cast<MainComponent*>(this)->mainWindow();
        menu.addItem(menuIds::alwaysOnTop, "Always on top", true, window != nullptr && window->isAlwaysOnTop());
        menu.addSeparator();
        menu.addItem(menuIds::audioSettings, "Windows Audio Settings");
        menu.addSeparator();
        menu.addItem(menuIds::close, "Close");
        break;
    }
    case 1: {
        menu.addItem(menuIds::factoryDefaults, "Factory Defaults");
        menu.addSeparator();
        juce::PopupMenu rates;
        const uint32_t rate = dap::GetSampleRate();
        // Storing the rate shown here keeps the watch timer from rebuilding the menus for a rate
        // already shown.
        lastMenuRate_ = rate;
        for (int i = 0; i < 6; ++i)
            rates.addItem(menuIds::sampleRateFirst + i, kRateTexts[i], true, rate == kRates[i]);
        menu.addSubMenu("Sample rate", rates);
        menu.addSeparator();
        juce::PopupMenu transfers;
        const juce::String transferCount(dap::GetTransferCount());
        for (int i = 0; i < kTransferCountItems; ++i) {
            const juce::String text(kFirstTransferCount + i);
            // The device's transfer count is turned into text and compared with each item's text,
            // so a count outside 2 to 7 ticks no item.
            transfers.addItem(menuIds::usbBufferFirst + i, text, true, transferCount == text);
        }
        menu.addSubMenu("USB Buffer", transfers);
        menu.addSeparator();
        juce::PopupMenu latency;
        const juce::String frames(da::GetBufferSize());
        for (int i = 0; i < kLatencyCount; ++i)
            latency.addItem(menuIds::latencyFirst + i, kLatencyTexts[i], true,
                            frames == juce::String(latencyFrames(i)));
        menu.addSubMenu("Latency", latency);
        break;
    }
    case 2:
        menu.addItem(menuIds::routing, "Routing", true, routingActive() != 0);
        // Ticked whenever the mode is not 1, the value that the loopback off button sets.
        menu.addItem(menuIds::loopback, "Loopback", true, dap::GetLoopbackMode() != 1);
        menu.addSeparator();
        menu.addItem(menuIds::presetLoad, "Load");
        menu.addItem(menuIds::presetSave, "Save");
        menu.addSeparator();
        menu.addItem(menuIds::routingReset, "Reset");
        break;
    case 3:
        menu.addItem(menuIds::about, "About");
        break;
    default:
        break;
    }
    return menu;
}

// The three ranges of menu ids are checked first, and each offset picks its value. Example:
// sampleRateFirst + 3 gives 96000, usbBufferFirst + 3 a transfer count of 5, latencyFirst + 3 a
// buffer of 256 frames.
void MainComponent::menuItemSelected(int id, int)
{
    if (id >= menuIds::sampleRateFirst && id < menuIds::sampleRateFirst + 6) {
        setRate(kRates[id - menuIds::sampleRateFirst]);
    } else if (id >= menuIds::usbBufferFirst && id < menuIds::usbBufferFirst + kTransferCountItems) {
        dap::SetTransferCount(static_cast<uint32_t>(kFirstTransferCount + id - menuIds::usbBufferFirst));
    } else if (id >= menuIds::latencyFirst && id < menuIds::latencyFirst + kLatencyCount) {
        setLatency(latencyFrames(id - menuIds::latencyFirst));
    } else {
        switch (id) {
        case menuIds::alwaysOnTop:
            if (auto* window = mainWindow())
                setAlwaysOnTop(!window->isAlwaysOnTop());
            break;
        case menuIds::audioSettings:
            // Started without waiting; whether it started is not looked at.
            ShellExecuteW(nullptr, nullptr, L"rundll32.exe", L"shell32.dll,Control_RunDLL mmsys.cpl,@0,0", nullptr,
                          SW_SHOWNORMAL);
            break;
        case menuIds::close:
            if (auto* window = mainWindow())
                window->setVisible(false);
            break;
        case menuIds::factoryDefaults: factoryDefaults(); break;
        case menuIds::routing: openRoutingWindow(); break;
        case menuIds::loopback: openLoopbackWindow(); break;
        case menuIds::presetLoad: choosePresetToLoad(); break;
        case menuIds::presetSave: choosePresetToSave(); break;
        case menuIds::routingReset: routingReset(); break;
        case menuIds::about:
            // The About window is put on the desktop the first time, placed 50 pixels below the
            // panel's top-left corner, run modally and hidden again when the loop ends.
            if (haveDisplay()) {
                if (!aboutWindow_->isOnDesktop())
                    aboutWindow_->addToDesktop();
                aboutWindow_->setTopLeftPosition(getScreenPosition() + juce::Point<int>(0, 50));
                aboutWindow_->setResizable(false, false);
                aboutWindow_->runModalLoop();
                aboutWindow_->setVisible(false);
            }
            break;
        default: break;
        }
    }
    // Every selection rebuilds the menus so the ticks follow the new state.
    menuItemsChanged();
}

// The device gets the rate first, then the ASIO side is told.
void MainComponent::setRate(uint32_t rate)
{
    dap::ChangeSampleRate(rate);
    dap::SendRateToAsio(rate);
}

// Same pattern as setRate: first the device's buffer size, then ASIO.
void MainComponent::setLatency(uint32_t frames)
{
    da::SetBufferSize(frames);
    dap::SendBufferSizeToAsio(frames);
}

// The flag goes to all three windows together so the dialogs never fall behind an always-on-top
// panel.
void MainComponent::setAlwaysOnTop(bool onTop)
{
    routingWindow_->setAlwaysOnTop(onTop);
    loopbackWindow_->setAlwaysOnTop(onTop);
    if (auto* window = mainWindow())
        window->setAlwaysOnTop(onTop);
}

// Null while the component is not inside a top-level window.
juce::TopLevelWindow* MainComponent::mainWindow()
{
    return dynamic_cast<juce::TopLevelWindow*>(getTopLevelComponent());
}

void MainComponent::actionListenerCallback(const juce::String& message)
{
    // Messages come from the tray icon, the routing editor and the loopback selector; anything
    // else only rebuilds the menus.
    if (message == trayIconClickedMessage) {
        showFromTray();
    } else if (message == patchlaneUpdateMessage) {
        // The editor's block is zero outside the routes and the two mirror words.
        if (da::GetDeviceTable(false) != nullptr)
            dap::WriteRouting(routingEditor_->block());
        menuBar_.repaint();
    } else if (message == loopbackUpdateMessage) {
        // With neither button down, the mode is left unchanged; the stored setting is written in
        // every case.
        if (loopbackSelector_->onButton().getToggleState())
            dap::SetLoopbackMode(0);
        else if (loopbackSelector_->offButton().getToggleState())
            dap::SetLoopbackMode(1);
        settings_.getUserSettings()->setValue(settingsKeys::loopback, loopbackSetting_);
        menuBar_.repaint();
    }
    menuItemsChanged();
}

// ------------------------------------------------------------------ windows
void MainComponent::showFromTray()
{
    auto* window = mainWindow();
    if (window == nullptr)
        return;
    if (window->isVisible()) {
        window->toFront(true);
    } else {
        window->setVisible(true);
        setVisible(true);
    }
}

// Puts the dialog on the side of the panel that has more room, yOffset pixels below the panel's
// top edge.
void MainComponent::placeBeside(juce::DialogWindow& window, int yOffset)
{
    // Nothing can be shown without a display.
    if (!haveDisplay())
        return;
    // On first showing, the window joins the desktop and its constrainer is installed, which only
    // works once the window has a peer.
    if (!window.isOnDesktop()) {
        window.addToDesktop();
        if (&window == routingWindow_.get())
            routingConstrainer_.installOn(window);
        else if (&window == loopbackWindow_.get())
            loopbackConstrainer_.installOn(window);
        window.centreWithSize(window.getWidth(), window.getHeight());
    }
    window.setVisible(true);
    const bool wasOnTop = window.isAlwaysOnTop();
    // The window is made always-on-top while it is placed, then its earlier setting is restored.
    window.setAlwaysOnTop(true);

    const auto origin = getScreenPosition();
    const int mainWidth = getWidth();
    const int width = window.getWidth();
    const int monitor = getParentMonitorArea().getWidth();
    // Example: panel at x = 100 and 316 wide, dialog 400 wide, monitor 1920 wide: leftRoom = -300
    // and rightRoom = 1504, so the dialog goes right, at x = 416.
    int leftRoom = origin.x - width;
    int rightRoom = monitor - origin.x - mainWidth;
    // When the panel reaches past the monitor width, both rooms are shifted by one monitor width
    // before they are compared.
    if (rightRoom < 0) {
        rightRoom += monitor;
        leftRoom -= monitor;
    }
    const int x = leftRoom < rightRoom ? origin.x + mainWidth : origin.x - width;
    window.setTopLeftPosition(x, origin.y + yOffset);
    window.setAlwaysOnTop(wasOnTop);
}

void MainComponent::openRoutingWindow()
{
    // Without a device the editor opens on an all-zero block.
    MixerState block{};
    if (da::GetDeviceTable(false) != nullptr)
        dap::FetchMixerImage(&block);
    routingEditor_->clear();
    routingEditor_->load(block);
    placeBeside(*routingWindow_, 0);
}

// The selector shows the device's current mode before the window appears, 30 pixels below the
// panel's top edge.
void MainComponent::openLoopbackWindow()
{
    loopbackSelector_->showMode(dap::GetLoopbackMode());
    placeBeside(*loopbackWindow_, 30);
}

// ------------------------------------------------------------------ defaults and reset
void MainComponent::factoryDefaults()
{
    dap::SetMute(kPlayback, false);
    dap::SetMute(kCapture, false);
    setRate(kDefaultRate);
    dap::SetStereoVolume(kPlayback, 0);
    dap::SetStereoVolume(kCapture, 0);
    MixerState state{};
    // The mixer is written back only when it could be read.
    if (da::ReadMixer(&state)) {
        state.loopbackOff = 1;
        da::WriteMixer(state);
    }
    loopbackSelector_->offButton().setToggleState(true, juce::sendNotification);
    loopbackSelector_->repaint();
    routingReset();
    if (da::GetDeviceTable(false) != nullptr) {
        if (da::ReadMixer(&state)) {
            state.transferCount = kDefaultTransferCount;
            da::WriteMixer(state);
        }
        da::SetBufferSize(kDefaultBufferFrames);
    }
    // ASIO is told the default buffer size even when there is no device table.
    dap::SendBufferSizeToAsio(kDefaultBufferFrames);
    muteOut_.setToggleState(dap::GetMute(kPlayback), juce::dontSendNotification);
    muteIn_.setToggleState(dap::GetMute(kCapture), juce::dontSendNotification);
    for (auto& fader : faders_)
        fader->setValue(0.0, juce::dontSendNotification);
    resendVolumes();
    if (auto* window = mainWindow(); window != nullptr && haveDisplay() && getWidth() > 0)
        window->centreWithSize(kDefaultWindowWidth, kDefaultWindowWidth * getHeight() / getWidth());
}

// Clears the routing in the editor, sets the selector and the mixer to loopback off, and sends the
// zero routing only when there is a device table.
void MainComponent::routingReset()
{
    const MixerState zero{};
    routingEditor_->clear();
    routingEditor_->load(zero);
    loopbackSelector_->offButton().setToggleState(true, juce::sendNotification);
    loopbackSelector_->repaint();
    MixerState state{};
    if (da::ReadMixer(&state)) {
        state.loopbackOff = 1;
        da::WriteMixer(state);
    }
    if (da::GetDeviceTable(false) != nullptr)
        dap::WriteRouting(zero);
}

// ------------------------------------------------------------------ presets
juce::File MainComponent::presetStart()
{
    return juce::File(settings_.getUserSettings()->getValue(settingsKeys::lastPresetPath,
                                                            settingsFolder().getFullPathName()));
}

void MainComponent::choosePresetToSave()
{
    juce::FileChooser chooser("Select or create file to save the settings", presetStart(), patchlane::kPresetPattern);
    if (chooser.browseForFileToSave(true))
        savePreset(chooser.getResult());
}

void MainComponent::choosePresetToLoad()
{
    juce::FileChooser chooser("Select preset file", presetStart(), patchlane::kPresetPattern);
    if (chooser.browseForFileToOpen())
        loadPreset(chooser.getResult());
}

// Writes the editor's current block, not a block read from the device, and remembers the path for
// the next dialog.
void MainComponent::savePreset(const juce::File& file)
{
    patchlane::WritePresetFile(file.getFullPathName().toStdString(), patchlane::PresetImage(routingEditor_->block()));
    settings_.getUserSettings()->setValue(settingsKeys::lastPresetPath, file.getFullPathName());
}

void MainComponent::loadPreset(const juce::File& file)
{
    da::ReadMixer(&dap::MixerImage());  // refreshes the library's image; not used here
    std::optional<MixerState> image = patchlane::ReadPresetFile(file.getFullPathName().toStdString());
    if (image) {
        // A true result counts the preset and shows the warning when there is a display; the image
        // is loaded either way.
        if (patchlane::ValidatePreset(*image)) {
            ++inconsistentPresets_;
            if (haveDisplay())
                juce::AlertWindow::showMessageBoxAsync(juce::MessageBoxIconType::WarningIcon,
                                                       patchlane::kInconsistentTitle,
                                                       patchlane::kInconsistentMessage, "OK");
        }
        // The routing is first cleared to zero and only then set to the preset, in both the editor
        // and the device.
        const MixerState zero{};
        const bool device = da::GetDeviceTable(false) != nullptr;
        routingEditor_->clear();
        routingEditor_->load(zero);
        if (device)
            dap::WriteRouting(zero);
        routingEditor_->clear();
        routingEditor_->load(*image);
        if (device)
            dap::WriteRouting(*image);
        if (!routingWindow_->isVisible())
            placeBeside(*routingWindow_, 0);
    }
    // The path is remembered even when the file could not be read.
    settings_.getUserSettings()->setValue(settingsKeys::lastPresetPath, file.getFullPathName());
}

}  // namespace koralin::panel
