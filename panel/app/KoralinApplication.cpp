/*
 * Runs the panel's application: initialise applies the command line and creates the main window,
 * hidden unless resetting, and only then the instance channel. Lines from later launches are
 * posted to the message thread and handled by anotherInstanceStarted. Closing the window hides it
 * and saves its state; shutdown saves again, destroys the window, then the channel.
 */
#include "app/KoralinApplication.h"

#include "app/PanelSettings.h"

namespace koralin::panel {

bool isResetCommandLine(const juce::String& commandLine)
{
    return commandLine == commandLines::defaultSettings || commandLine == commandLines::defaultSettingsToo ||
           commandLine == commandLines::init;
}

// ------------------------------------------------------------------ main window
KoralinApplication::MainWindow::MainWindow(const juce::String& name, bool reset)
    : DocumentWindow(name, juce::Colour(windowColour), DocumentWindow::allButtons, true)
{
    setUsingNativeTitleBar(true);
    auto* main = new MainComponent();
    setContentOwned(main, true);

    // Limits and aspect ratio hold for the picture below the menu bar.
    const int m = main->menuBarHeight();
    // The ratio leaves out the menu bar because the constrainer measures only the picture below
    // it; the default height follows from defaultWidth through the same ratio.
    const double aspect = double(MainComponent::pictureWidth) / (MainComponent::pictureHeight - m);
    const int defaultHeight = static_cast<int>(defaultWidth / aspect);
    constrainer_.setExtraTopHeight(m);
    constrainer_.setFixedAspectRatio(aspect > 0 ? aspect : 0.0);
    const int minWidth = MainComponent::pictureWidth / 2;
    int minHeight = static_cast<int>(minWidth / aspect);
    // Heights below 1 become 0, and maxHeight is never below minHeight.
    if (minHeight < 1)
        minHeight = 0;
    const int maxHeight = juce::jmax(minHeight, static_cast<int>(MainComponent::pictureWidth / aspect));
    constrainer_.setSizeLimits(minWidth, minHeight, MainComponent::pictureWidth, maxHeight);
    constrainer_.installOn(*this);

    auto* settings = main->settings().getUserSettings();
    if (reset)
        settings->setValue(settingsKeys::windowPosition, juce::String());
    const juce::String position = settings->getValue(settingsKeys::windowPosition, {});
    setResizable(true, true);
    if (reset || !restoreWindowStateFromString(position))
        centreWithSize(defaultWidth, defaultHeight);
    // Passes the restored or centred bounds through the constrainer, so a saved size outside the
    // limits is corrected.
    setBoundsConstrained(getBounds());
    setVisible(true);
}

MainComponent& KoralinApplication::MainWindow::content()
{
    return *static_cast<MainComponent*>(getContentComponent());
}

void KoralinApplication::MainWindow::saveWindowState()
{
    content().settings().getUserSettings()->setValue(settingsKeys::windowPosition, getWindowStateAsString());
}

void KoralinApplication::MainWindow::closeButtonPressed()
{
    // The panel keeps running in the tray.
    saveWindowState();
    setVisible(false);
    content().setVisible(false);
}

// ------------------------------------------------------------------ application
void KoralinApplication::initialise(const juce::String& commandLine)
{
    // On a first launch, /shutdown ends before any window exists.
    if (commandLine == commandLines::shutdown) {
        quit();
        return;
    }
    const bool reset = isResetCommandLine(commandLine);
    mainWindow_ = std::make_unique<MainWindow>(getApplicationName() + " v" + getApplicationVersion(), reset);
    MainComponent& main = mainWindow_->content();
    if (reset) {
        main.factoryDefaults();
        main.settings().getUserSettings()->setValue(settingsKeys::windowPosition, juce::String());
    } else {
        // Without a reset the panel starts hidden; the constructor had already shown the window.
        main.setVisible(false);
        mainWindow_->setVisible(false);
    }
    if (commandLine == commandLines::init) {
        // /init ends once the defaults are applied, before any channel is made, so it never serves
        // later launches.
        quit();
        return;
    }
    // Later launches arrive on the channel's thread and are handled on this one. Served
    // once the window is settled (a launch meanwhile waits for the socket).
    channel_ = std::make_unique<InstanceChannel>([](std::string line) {
        juce::MessageManager::callAsync([line] {
            // The application is looked up when the call runs; if it is gone or of another type,
            // the line is ignored.
            if (auto* app = dynamic_cast<KoralinApplication*>(juce::JUCEApplicationBase::getInstance()))
                app->anotherInstanceStarted(juce::String(line));
        });
    });
}

void KoralinApplication::shutdown()
{
    if (mainWindow_ != nullptr)
        mainWindow_->saveWindowState();
    mainWindow_.reset();
    // The window is saved and destroyed before the channel, whose destructor stops its thread and
    // removes the socket file.
    channel_.reset();
}

void KoralinApplication::anotherInstanceStarted(const juce::String& commandLine)
{
    if (mainWindow_ != nullptr && mainWindow_->getContentComponent() != nullptr) {
        MainComponent& main = mainWindow_->content();
        if (isResetCommandLine(commandLine)) {
            main.factoryDefaults();
            main.settings().getUserSettings()->setValue(settingsKeys::windowPosition, juce::String());
        }
        main.setVisible(true);
        mainWindow_->setVisible(true);
        const bool wasOnTop = mainWindow_->isAlwaysOnTop();
        // Setting always-on-top briefly and then restoring the old value raises the window above
        // the others.
        mainWindow_->setAlwaysOnTop(true);
        mainWindow_->toFront(true);
        mainWindow_->setAlwaysOnTop(wasOnTop);
    }
    // A later /shutdown or /init quits only after the window has been shown, and /init has applied
    // the defaults first.
    if (commandLine == commandLines::shutdown || commandLine == commandLines::init)
        quit();
}

}  // namespace koralin::panel
