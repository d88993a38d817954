// KoralinPan as a user meets it: the real program under a virtual X server with a window
// manager and a system tray, started before koralind, which then runs with a 1 kHz tone on
// input 1; driven by xdotool, checked with koralinctl and screenshots. The steps build on
// each other, so they run in order in one process. Screenshots stay in the build tree.
#include "DeviceAccess.h"
#include "MachineHarness.h"
#include "app/MainComponent.h"
#include "layout/PanelLayout.h"
#include "namedpipeapi.h"
#include "win32/MachineConnection.h"

#include <gtest/gtest.h>
#include <juce_gui_basics/juce_gui_basics.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <fstream>
#include <fcntl.h>
#include <sstream>
#include <thread>

using nlohmann::json;
using koralintest::RunProgram;
namespace layout = koralin::panel::layout;

namespace {

constexpr const char* kTitle = "Koralin Panel v1.7.0.0";
constexpr int kMenuBarHeight = 24;

// Runs a program to its end (found on PATH when not given with its path).
std::string Execute(std::vector<std::string> argv, int* status = nullptr)
{
    if (argv[0].front() != '/')
        argv.insert(argv.begin(), "/usr/bin/env");
    std::string out;
    const int s = RunProgram(argv, &out, 30);
    if (status)
        *status = s;
    return out;
}

bool OnPath(const std::string& tool)
{
    int status = -1;
    Execute({"/bin/sh", "-c", "command -v " + tool}, &status);
    return status == 0;
}

void Sleep(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

template <typename F>
bool WaitFor(F done, int ms = 5000)
{
    for (int waited = 0; waited < ms && !done(); waited += 50)
        Sleep(50);
    return done();
}

pid_t Spawn(const std::vector<std::string>& argv, const std::string& log)
{
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    std::vector<char*> args;
    for (const auto& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = 0;
    if (::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ) != 0)
        pid = 0;
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

void Stop(pid_t& pid, int signal = SIGTERM)
{
    if (pid <= 0)
        return;
    ::kill(pid, signal);
    ::waitpid(pid, nullptr, 0);
    pid = 0;
}

bool Exited(pid_t& pid, int ms, int* status)
{
    bool done = false;  // waitpid reaps once: remember it
    WaitFor([&] { return done = done || ::waitpid(pid, status, WNOHANG) == pid; }, ms);
    if (done)
        pid = 0;
    return done;
}

struct Geometry {
    int x = 0, y = 0, w = 0, h = 0;
};

class PanelOnDesktop : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        for (const char* tool : {"Xvfb", "xdotool", "openbox", "import"})
            if (!OnPath(tool))
                missing_ += std::string(missing_.empty() ? "" : ", ") + tool;
        if (!missing_.empty())
            return;
        char base[] = "/tmp/koralin-panel-gui-XXXXXX";
        base_ = ::mkdtemp(base);
        std::filesystem::create_directories(KORALIN_SCREENSHOT_DIR);

        // A free display: the first number without a server's lock, taken once its socket is up.
        for (int n = 40 + ::getpid() % 50; display_.empty() && n < 140; ++n) {
            if (std::filesystem::exists("/tmp/.X" + std::to_string(n) + "-lock"))
                continue;
            xvfb_ = Spawn({"Xvfb", ":" + std::to_string(n), "-screen", "0", "1280x800x24", "-nolisten", "tcp"},
                          base_ + "/xvfb.log");
            const std::string socket = "/tmp/.X11-unix/X" + std::to_string(n);
            if (WaitFor([&] { return std::filesystem::exists(socket); }, 5000))
                display_ = ":" + std::to_string(n);
            else
                Stop(xvfb_);
        }
        ASSERT_FALSE(display_.empty()) << "Xvfb did not start";
        ::setenv("DISPLAY", display_.c_str(), 1);
        ::setenv("HOME", base_.c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", (base_ + "/config").c_str(), 1);
        ::setenv("XDG_RUNTIME_DIR", base_.c_str(), 1);
        ::chmod(base_.c_str(), 0700);
        openbox_ = Spawn({"openbox"}, base_ + "/openbox.log");
        Sleep(500);
        // A GTK tray in the top right corner, where one can be had.
        if (OnPath("trayer")) {
            tray_ = Spawn({"trayer", "--edge", "top", "--align", "right", "--widthtype", "request", "--height",
                           "32", "--transparent", "false", "--SetDockType", "true"},
                          base_ + "/trayer.log");
            WaitFor([] { return !TrayArea().empty(); });
        }

        // Made, not started: the panel comes first and finds it where it will be.
        machine_ = new koralintest::MachineProcess();
        ::setenv("KORALIN_RUNTIME_DIR", machine_->RuntimeDir().c_str(), 1);
    }
    static void TearDownTestSuite()
    {
        Stop(panel_, SIGINT);
        win32::MachineConnection::Reset();
        if (machine_ != nullptr) {
            if (machine_->Pid() > 0) {  // started (a filtered run may not get there)
                EXPECT_EQ(machine_->Stop(), 0) << machine_->Log();
            }
            delete machine_;
        }
        Stop(tray_);
        Stop(openbox_);
        Stop(xvfb_);
        if (!base_.empty()) {
            std::error_code ignored;
            std::filesystem::remove_all(base_, ignored);
        }
    }
    void SetUp() override
    {
        if (!missing_.empty())
            GTEST_SKIP() << "GUI tests need " << missing_ << " (tools/setup-machine.sh installs them)";
    }

    static void StartPanel(const std::vector<std::string>& args = {})
    {
        std::vector<std::string> argv = {KORALINPAN_PATH};
        argv.insert(argv.end(), args.begin(), args.end());
        panel_ = Spawn(argv, base_ + "/panel.log");
    }

    static std::string PanelLog()
    {
        std::ifstream in(base_ + "/panel.log");
        return {std::istreambuf_iterator<char>(in), {}};
    }
    static json Status()
    {
        int status = -1;
        const std::string out = Execute({KORALINCTL_PATH, "status", "--json"}, &status);
        EXPECT_EQ(status, 0) << out;
        return status == 0 ? json::parse(out) : json();
    }
    static std::string Ctl(const std::vector<std::string>& args)
    {
        std::vector<std::string> argv = {KORALINCTL_PATH};
        argv.insert(argv.end(), args.begin(), args.end());
        int status = -1;
        std::string out = Execute(argv, &status);
        EXPECT_EQ(status, 0) << out;
        return out;
    }
    // The visible window with exactly this title (0: none).
    static std::string Window(const std::string& title)
    {
        int status = -1;
        std::string out = Execute({"xdotool", "search", "--onlyvisible", "--name", "^" + title + "$"}, &status);
        return status == 0 ? out.substr(0, out.find('\n')) : std::string();
    }
    static Geometry GeometryOf(const std::string& window)
    {
        Geometry g;
        const std::string out = Execute({"xdotool", "getwindowgeometry", "--shell", window});
        std::sscanf(out.c_str(), "WINDOW=%*d\nX=%d\nY=%d\nWIDTH=%d\nHEIGHT=%d", &g.x, &g.y, &g.w, &g.h);
        return g;
    }
    // The tray's window with the docked icons ("" without a tray).
    static std::string TrayArea()
    {
        int status = -1;
        const std::string out = Execute({"xdotool", "search", "--onlyvisible", "--class", "^trayer$"}, &status);
        return status == 0 ? out.substr(0, out.find('\n')) : std::string();
    }
    // The panel's visible window without a title: its tray icon ("" when it has none).
    static std::string TrayIcon()
    {
        int status = -1;
        std::istringstream ids(
            Execute({"xdotool", "search", "--onlyvisible", "--classname", "^Koralin Panel$"}, &status));
        for (std::string id; status == 0 && std::getline(ids, id);)
            if (Execute({"xdotool", "getwindowname", id}) == "\n")
                return id;
        return {};
    }
    static bool Inside(const Geometry& inner, const Geometry& outer)
    {
        return inner.w > 0 && inner.x >= outer.x && inner.y >= outer.y && inner.x + inner.w <= outer.x + outer.w &&
               inner.y + inner.h <= outer.y + outer.h;
    }
    static void Xdo(const std::vector<std::string>& args)
    {
        std::vector<std::string> argv = {"xdotool"};
        argv.insert(argv.end(), args.begin(), args.end());
        Execute(argv);
    }
    // Pointer positions are in the window's own coordinates.
    static void MoveTo(const std::string& window, int x, int y)
    {
        Xdo({"mousemove", "--window", window, std::to_string(x), std::to_string(y)});
    }
    static void Click(const std::string& window, int x, int y)
    {
        MoveTo(window, x, y);
        Sleep(100);
        Xdo({"click", "1"});
        Sleep(300);
    }
    static void Drag(const std::string& window, int x0, int y0, int x1, int y1)
    {
        MoveTo(window, x0, y0);
        Sleep(150);
        Xdo({"mousedown", "1"});
        Sleep(150);
        for (int i = 1; i <= 10; ++i) {
            MoveTo(window, x0 + (x1 - x0) * i / 10, y0 + (y1 - y0) * i / 10);
            Sleep(40);
        }
        Sleep(150);
        Xdo({"mouseup", "1"});
        Sleep(400);
    }
    // The x centre of a menu-bar title, as the menu bar lays them out (text width + 10).
    static int MenuTitleCentre(int index)
    {
        const char* names[] = {"File", "Config", "PATCHLANE", "Help"};
        const juce::Font font(kMenuBarHeight * 0.7f);
        int x = 0;
        for (int i = 0; i < index; ++i)
            x += int(std::ceil(font.getStringWidthFloat(names[i]))) + 10;
        return x + (int(std::ceil(font.getStringWidthFloat(names[index]))) + 10) / 2;
    }
    // Opens a menu of the main window and walks it with the keyboard.
    static void Menu(int index, const std::vector<std::string>& keys)
    {
        Click(Window(kTitle), MenuTitleCentre(index), kMenuBarHeight / 2);
        for (const auto& key : keys) {
            Xdo({"key", key});
            Sleep(150);
        }
    }
    static juce::Image Screenshot(const std::string& window, const std::string& name)
    {
        const std::string path = std::string(KORALIN_SCREENSHOT_DIR) + "/" + name + ".png";
        Execute({"import", "-window", window, path});
        return juce::ImageFileFormat::loadFrom(juce::File(path));
    }
    // How many pixels of two same-sized areas differ clearly.
    static int Differing(const juce::Image& a, juce::Rectangle<int> ra, const juce::Image& b,
                         juce::Rectangle<int> rb)
    {
        int n = 0;
        for (int y = 0; y < ra.getHeight(); ++y)
            for (int x = 0; x < ra.getWidth(); ++x) {
                const auto p = a.getPixelAt(ra.getX() + x, ra.getY() + y);
                const auto q = b.getPixelAt(rb.getX() + x, rb.getY() + y);
                n += std::abs(p.getRed() - q.getRed()) + std::abs(p.getGreen() - q.getGreen()) +
                         std::abs(p.getBlue() - q.getBlue()) >
                     60;
            }
        return n;
    }
    static juce::Rectangle<int> MainRect(const layout::Rect& r, const Geometry& g)
    {
        const layout::Rect p = layout::mapMainRect(r, g.w, g.h, kMenuBarHeight);
        return {p.x, p.y, p.w, p.h};
    }

    static inline std::string missing_, base_, display_;
    static inline pid_t xvfb_ = 0, openbox_ = 0, tray_ = 0, panel_ = 0;
    static inline koralintest::MachineProcess* machine_ = nullptr;
    juce::ScopedJuceInitialiser_GUI juce_;
};

TEST_F(PanelOnDesktop, StartsHiddenAndASecondLaunchShowsTheWindow)
{
    StartPanel();
    // The panel serves later launches once its start-up is done.
    ASSERT_TRUE(WaitFor([] { return std::filesystem::exists(base_ + "/koralin-panel/panel.sock"); }, 20000))
        << PanelLog();
    Sleep(1000);
    int status = -1;
    ASSERT_EQ(::waitpid(panel_, &status, WNOHANG), 0) << "the panel ended: status " << status << "\n" << PanelLog();
    EXPECT_EQ(Window(kTitle), "") << "no window at start";

    Execute({KORALINPAN_PATH}, &status);
    EXPECT_EQ(status, 0) << "the second launch hands over and ends";
    ASSERT_TRUE(WaitFor([] { return !Window(kTitle).empty(); })) << "the running panel showed its window";
    EXPECT_EQ(Execute({"xdotool", "getwindowname", Window(kTitle)}), std::string(kTitle) + "\n");
}

// No machine ran when the panel started: the machine coming up is the Koralin arriving.
TEST_F(PanelOnDesktop, StartedBeforeTheMachineItShowsTheKoralinOnceTheMachineRuns)
{
    const std::string w = Window(kTitle);
    ASSERT_FALSE(w.empty());
    const Geometry g = GeometryOf(w);
    const auto faders = MainRect(layout::faderGroupOut, g);
    const juce::Image absent = Screenshot(w, "main-window-no-machine");
    EXPECT_EQ(TrayIcon(), "") << "no tray icon without a Koralin";

    ASSERT_TRUE(machine_->Start({"--input", "1=tone:1000:-6"})) << machine_->Log();
    const auto controlsShown = [&] {
        return Differing(absent, faders, Screenshot(w, "main-window-machine-came"), faders) > 20;
    };
    EXPECT_TRUE(WaitFor(controlsShown, 10000)) << "the fader knobs appear\n" << PanelLog();
    if (!TrayArea().empty()) {
        const auto docked = [] {
            const std::string icon = TrayIcon();
            return !icon.empty() && Inside(GeometryOf(icon), GeometryOf(TrayArea()));
        };
        EXPECT_TRUE(WaitFor(docked)) << "the icon docks in the tray";
    }
}

// The tray half of showing the panel (a second launch is the other).
TEST_F(PanelOnDesktop, ClickingTheTrayIconShowsTheClosedPanel)
{
    if (TrayArea().empty())
        GTEST_SKIP() << "no system tray here (tools/setup-machine.sh installs trayer)";
    const std::string icon = TrayIcon();
    ASSERT_FALSE(icon.empty());
    // The tray lays a docked icon out after it docks: until then it is 1 pixel wide.
    EXPECT_TRUE(WaitFor([&] { return GeometryOf(icon).w >= 22; })) << "the tray shows the whole icon";
    const Geometry at = GeometryOf(icon);
    Screenshot(TrayArea(), "tray");

    Xdo({"windowactivate", "--sync", Window(kTitle)});
    Xdo({"key", "alt+F4"});  // the window manager's close
    ASSERT_TRUE(WaitFor([] { return Window(kTitle).empty(); })) << "closing hides the panel";
    ASSERT_EQ(::waitpid(panel_, nullptr, WNOHANG), 0) << "and it keeps running";

    Click(icon, at.w / 2, at.h / 2);
    EXPECT_TRUE(WaitFor([] { return !Window(kTitle).empty(); })) << "the tray icon shows the panel";
}

TEST_F(PanelOnDesktop, AttachedItShowsTheControlsAndTheMetersFollowTheInputTone)
{
    const std::string w = Window(kTitle);
    ASSERT_FALSE(w.empty());
    const Geometry g = GeometryOf(w);
    // The driver measures while it streams: a client in a process of its own streams the
    // device's inputs (loopback off) back out.
    Ctl({"loopback", "off"});
    pid_t client = Spawn({KORALIN_STREAM_PATH, "--seconds", "12"}, base_ + "/stream.log");
    Sleep(2500);
    const juce::Image tone = Screenshot(w, "main-window");
    ASSERT_TRUE(tone.isValid());
    const auto inL = MainRect(layout::meters[layout::inL], g);
    const auto inR = MainRect(layout::meters[layout::inR], g);
    // All meters show the same strips: the lit input-left meter differs from the dark one.
    EXPECT_GT(Differing(tone, inL, tone, inR), inL.getWidth() * inL.getHeight() / 3);

    Ctl({"machine", "input", "1", "silence"});
    Sleep(4000);  // the meter falls two levels per 60 ms
    const juce::Image quiet = Screenshot(w, "main-window-silent");
    EXPECT_LT(Differing(quiet, inL, quiet, inR), inL.getWidth() * inL.getHeight() / 20);
    Ctl({"machine", "input", "1", "tone:1000:-6"});
    int status = -1;
    EXPECT_TRUE(Exited(client, 30000, &status));
    EXPECT_EQ(status, 0);
}

TEST_F(PanelOnDesktop, DraggingTheOutputFaderChangesTheDeviceVolume)
{
    const std::string w = Window(kTitle);
    ASSERT_FALSE(w.empty());
    const Geometry g = GeometryOf(w);
    ASSERT_EQ(Status()["volumes"]["out"][0], 0.0);
    const auto group = MainRect(layout::faderGroupOut, g);
    const auto knob = layout::knobSizeFor(group.getWidth(), group.getHeight());
    const int x = group.getX() + group.getWidth() * layout::faderKnobA / layout::faderGroupC / 2;
    const int top = group.getY() + knob.h / 2;
    Drag(w, x, top, x, top + group.getHeight() / 2);
    const double out = Status()["volumes"]["out"][0];
    EXPECT_LT(out, -10.0);
    EXPECT_EQ(Status()["volumes"]["out"][1], 0.0) << "only the left fader moved";
    EXPECT_EQ(out * 2, std::round(out * 2)) << "half-decibel steps";
}

TEST_F(PanelOnDesktop, NinetySixKilohertzFromTheMenuReachesTheDeviceAndTheAsioPipe)
{
    HANDLE server = CreateNamedPipeW(deviceaccess::panel::kPanelPipeName, PIPE_ACCESS_DUPLEX,
                                     PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT, 1, 20, 20, 120000, nullptr);
    ASSERT_NE(server, INVALID_HANDLE_VALUE);
    std::string message;
    std::atomic<bool> taken{false};
    std::thread driver([&] {
        if (ConnectNamedPipe(server, nullptr) || GetLastError() == ERROR_PIPE_CONNECTED) {
            char text[32] = {};
            DWORD read = 0;
            ReadFile(server, text, sizeof text, &read, nullptr);
            message.assign(text, read);
            DisconnectNamedPipe(server);
        }
        taken = true;
    });
    // Config: Factory Defaults, then the "Sample rate" submenu; its fourth item.
    Menu(1, {"Down", "Down", "Right", "Down", "Down", "Down", "Return"});
    if (!WaitFor([&] { return taken.load(); }))
        deviceaccess::panel::SendPipeMessage("END");
    driver.join();
    CloseHandle(server);
    EXPECT_EQ(message, std::string("sr96000") + std::string(13, '\0'));
    EXPECT_EQ(Status()["rate"], 96000);
}

TEST_F(PanelOnDesktop, ThePatchlaneWindowRoutesByADrag)
{
    Menu(2, {"Down", "Return"});  // PATCHLANE > Routing
    std::string w;
    ASSERT_TRUE(WaitFor([&] { return !(w = Window("PATCHLANE")).empty(); }));
    Sleep(500);
    const Geometry g = GeometryOf(w);
    auto centre = [&](const char* prefix) {
        for (const auto& column : layout::endpointColumns)
            if (column.namePrefix == prefix) {
                const auto r = layout::endpointRect(column, 0);
                return juce::Point<int>((r.x + r.w / 2) * g.w / layout::routingReference.w,
                                        (r.y + r.h / 2) * g.h / layout::routingReference.h);
            }
        return juce::Point<int>();
    };
    const auto from = centre("WDMout"), to = centre("ASIOin");
    Drag(w, from.x, from.y, to.x, to.y);
    const std::string routes = Ctl({"routes", "list"});
    EXPECT_EQ(routes.substr(0, routes.find('\n') + 1), "WDMout1 -> ASIOin1\n") << routes;
    Screenshot(w, "patchlane-window");

    Menu(2, {"Down", "Down", "Return"});  // PATCHLANE > Loopback
    std::string loopback;
    ASSERT_TRUE(WaitFor([&] { return !(loopback = Window("PATCHLANE Loopback")).empty(); }));
    // The picture is taken from the screen: the window must be on top of the PATCHLANE one.
    Xdo({"windowraise", loopback});
    Sleep(500);
    Screenshot(loopback, "loopback-window");
    Xdo({"key", "--window", loopback, "Escape"});
}

// The cable pulled (a safe removal is refused while the panel holds the device open, as
// Windows refuses it), then plugged in again.
TEST_F(PanelOnDesktop, PullingTheCableHidesTheControlsAndPluggingShowsThem)
{
    const std::string w = Window(kTitle);
    ASSERT_FALSE(w.empty());
    const Geometry g = GeometryOf(w);
    const auto faders = MainRect(layout::faderGroupOut, g);
    const juce::Image attached = Screenshot(w, "main-window-attached");
    ASSERT_EQ(win32::MachineControl(wire::CtlSurpriseRemove).status, 0u);
    Sleep(1500);
    const juce::Image detached = Screenshot(w, "main-window-unplugged");
    EXPECT_GT(Differing(attached, faders, detached, faders), 20) << "the fader knobs are gone";
    EXPECT_TRUE(Window("PATCHLANE").empty()) << "the routing window closes with the device";
    const bool tray = !TrayArea().empty();
    if (tray) {
        EXPECT_EQ(TrayIcon(), "") << "the tray icon goes with the device";
    }
    ASSERT_EQ(win32::MachineControl(wire::CtlPlug).status, 0u);
    Sleep(1500);
    const juce::Image again = Screenshot(w, "main-window-replugged");
    EXPECT_LT(Differing(attached, faders, again, faders), 20);
    if (tray) {
        EXPECT_TRUE(WaitFor([] { return !TrayIcon().empty(); })) << "and comes back with it";
    }
}

TEST_F(PanelOnDesktop, InitAppliesFactoryDefaultsAndEndsThePanel)
{
    ASSERT_NE(Status()["volumes"]["out"][0], 0.0) << "the fader drag left a volume";
    int status = -1;
    Execute({KORALINPAN_PATH, "/init"}, &status);
    EXPECT_EQ(status, 0);
    const pid_t running = panel_;
    EXPECT_TRUE(Exited(panel_, 20000, &status))
        << "the running panel ends\n"
        << PanelLog() << Execute({"gdb", "-p", std::to_string(running), "-batch", "-ex", "thread apply all bt 12"});
    const json s = Status();
    EXPECT_EQ(s["rate"], 48000);
    EXPECT_EQ(s["volumes"]["out"][0], 0.0);
    EXPECT_EQ(s["routes"], 0);

    // As a first launch: defaults, then the program ends by itself.
    Ctl({"set", "volume", "in", "-3"});
    Execute({KORALINPAN_PATH, "/init"}, &status);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(Status()["volumes"]["in"][0], 0.0);

    // "/shutdown" as a first launch ends at once, without a window or the device.
    Ctl({"set", "volume", "in", "-3"});
    Execute({KORALINPAN_PATH, "/shutdown"}, &status);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(Status()["volumes"]["in"][0], -3.0);
    EXPECT_TRUE(Window(kTitle).empty());
}

}  // namespace
