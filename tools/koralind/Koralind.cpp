// koralind: the machine. The kernel platform in real time, the PnP manager
// with the virtual Koralin plugged in and KoralinDRV loaded for it, and the
// socket through which user programs reach it as Windows programs reach a
// driver, with the control channel of the virtual hardware beside it.
#include "DeviceRecord.h"
#include "DeviceState.h"
#include "Engine.h"
#include "DeviceSetup.h"
#include "kernel/KernelSim.h"
#include "kernel/PnpManager.h"
#include "kernel/SettingsStore.h"
#include "machine/MachineServer.h"
#include "EndpointService.h"
#include "WaveRt.h"
#include "usb/VirtualKoralin.h"
#include "usbstack/BusCapture.h"
#include "usbstack/UsbBus.h"
#include "win32/Utf8.h"

#include <atomic>
#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <poll.h>
#include <string>
#include <sys/file.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

namespace {

struct Options {
    std::string runtimeDir;
    std::string stateDir;
    double driftPpm = 0;
    std::vector<std::pair<unsigned, std::string>> inputs;
    std::string recordPath;
    std::string capturePath;
    std::string logPath;
    bool verifierLogOnly = false;
    bool windowsAudio = false;
};

void Usage(FILE* to) {
    std::fprintf(to,
                 "usage: koralind [options]\n"
                 "The Koralin machine: the simulated Windows kernel in real time with a virtual Koralin plugged\n"
                 "in and KoralinDRV loaded, reached by user programs through a socket.\n\n"
                 "  --runtime-dir DIR       where its socket lives (default: $KORALIN_RUNTIME_DIR, else\n"
                 "                          $XDG_RUNTIME_DIR/koralin, else /tmp/koralin-<uid>); made 0700\n"
                 "  --state-dir DIR         the settings store (default: $KORALIN_STATE_DIR, else\n"
                 "                          $XDG_STATE_HOME/koralin, else ~/.local/state/koralin)\n"
                 "  --drift PPM             the device crystal's drift, -10000 to 10000 (default 0)\n"
                 "  --input CH=SOURCE       input CH (1-4): tone:HZ[:DBFS] (default -6 dBFS), wav:PATH,\n"
                 "                          pattern or silence (default: silence); repeatable\n"
                 "  --record-outputs FILE   record the four outputs to a 24-bit WAV file (default: none)\n"
                 "  --capture FILE.pcap     write what crosses the USB bus as a USBPcap capture, from before\n"
                 "                          the plug (Wireshark, tshark -r; about 9 MB a second of streaming)\n"
                 "  --log FILE              log there (default: standard error)\n"
                 "  --verifier=log          log verifier violations and run on (default: stop, as a bug check)\n"
                 "  --windows-audio         load KoralinWdmRt on KoralinDRV's child: the six Windows audio\n"
                 "                          endpoints and the audio engine behind koralinctl endpoints, play\n"
                 "                          and record. KoralinDRV then refuses a safe unplug (KoralinWdmRt\n"
                 "                          holds its interface); pulling the cable still works (default: off)\n"
                 "  -h, --help              this text\n\n"
                 "SIGINT or SIGTERM stop it: clients' handles closed, streams stopped, mixer state saved.\n");
}

[[noreturn]] void Bad(const std::string& message) {
    std::fprintf(stderr, "koralind: %s\n", message.c_str());
    std::exit(2);
}

std::string Absolute(const std::string& path) {
    if (path.empty() || path[0] == '/') return path;
    char cwd[4096];
    return ::getcwd(cwd, sizeof cwd) ? std::string(cwd) + "/" + path : path;
}

Options Parse(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        auto value = [&]() -> std::string {
            const size_t eq = a.find('=');
            if (a.rfind("--", 0) == 0 && eq != std::string::npos) return a.substr(eq + 1);
            if (i + 1 >= argc) Bad(a + " needs a value (see --help)");
            return argv[++i];
        };
        const std::string name = a.substr(0, a.find('='));
        std::string error;
        if (a == "-h" || a == "--help") {
            Usage(stdout);
            std::exit(0);
        } else if (name == "--runtime-dir") {
            o.runtimeDir = Absolute(value());
        } else if (name == "--state-dir") {
            o.stateDir = Absolute(value());
        } else if (name == "--drift") {
            if (!tooling::ParseDrift(value(), &o.driftPpm, &error)) Bad(error);
        } else if (name == "--input") {
            unsigned ch;
            std::string source;
            if (!tooling::ParseInputOption(value(), &ch, &source, &error)) Bad(error);
            o.inputs.emplace_back(ch, source);
        } else if (name == "--record-outputs") {
            o.recordPath = Absolute(value());
        } else if (name == "--capture") {
            o.capturePath = Absolute(value());
        } else if (name == "--log") {
            o.logPath = Absolute(value());
        } else if (a == "--windows-audio") {
            o.windowsAudio = true;
        } else if (name == "--verifier") {
            const std::string v = value();
            if (v != "log" && v != "stop") Bad("--verifier takes log or stop, not '" + v + "'");
            o.verifierLogOnly = v == "log";
        } else {
            Bad("unknown option '" + a + "' (see --help)");
        }
    }
    return o;
}

// ------------------------------------------------------------------ log
FILE* g_log = stderr;
std::mutex g_logMutex;

void Log(const char* format, ...) {
    char text[2048];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    tm local{};
    ::localtime_r(&now.tv_sec, &local);
    std::lock_guard<std::mutex> g(g_logMutex);
    std::fprintf(g_log, "%02d:%02d:%02d.%03ld koralind: %s\n", local.tm_hour, local.tm_min, local.tm_sec,
                 now.tv_nsec / 1000000, text);
    std::fflush(g_log);
}

// ------------------------------------------------------------------ runtime directory
// Made 0700 if missing. One that exists must be ours, a real directory (not
// a link to one) and closed to group and others: someone else may have made
// it first under /tmp, and a socket there would be theirs to watch.
bool PrepareRuntimeDirectory(const std::string& dir, std::string* error) {
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
        *error = "cannot create the runtime directory " + dir + ": " + std::strerror(errno);
        return false;
    }
    struct stat st {};
    if (::lstat(dir.c_str(), &st) != 0) {
        *error = "cannot examine the runtime directory " + dir + ": " + std::strerror(errno);
        return false;
    }
    if (S_ISLNK(st.st_mode)) {
        *error = "the runtime directory " + dir + " is a symbolic link; refusing to use it";
        return false;
    }
    if (!S_ISDIR(st.st_mode)) {
        *error = "the runtime directory " + dir + " is not a directory";
        return false;
    }
    if (st.st_uid != ::getuid()) {
        *error = "the runtime directory " + dir + " belongs to user " + std::to_string(st.st_uid) +
                 ", not to you; refusing to use it";
        return false;
    }
    if (st.st_mode & 077) {
        char mode[8];
        std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
        *error = "the runtime directory " + dir + " is open to group or others (mode " + mode +
                 "); refusing to use it (it must be 0700)";
        return false;
    }
    return true;
}

// One machine per runtime directory: the lock is held for its life, so a
// socket found while holding it is a dead machine's and can go.
int TakeInstanceLock(const std::string& dir, std::string* error) {
    const std::string path = dir + "/machine.lock";
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        *error = "cannot open " + path + ": " + std::strerror(errno);
        return -1;
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        char pid[32] = {};
        const ssize_t n = ::pread(fd, pid, sizeof pid - 1, 0);
        *error = "another koralind is already running on " + dir +
                 (n > 0 ? " (pid " + std::string(pid, static_cast<size_t>(n)) + ")" : std::string());
        ::close(fd);
        return -1;
    }
    const std::string pid = std::to_string(::getpid());
    if (::ftruncate(fd, 0) != 0 || ::pwrite(fd, pid.c_str(), pid.size(), 0) < 0) {
    }
    return fd;
}

// ------------------------------------------------------------------ the hardware
constexpr wchar_t kKoralinHardwareId[] = L"USB\\VID_2A3B&PID_0223";

// Handles open on a device or on any device below it: KoralinWdmRt's
// endpoints are opened on KoralinDRV's child. Windows removes none of them
// while one is open (after a surprise removal the removal waits for the last
// close; a safe removal is vetoed).
size_t OpenHandlesInTree(PDEVICE_OBJECT pdo) {
    size_t n = ksim::OpenFileCount(pdo);
    for (PDEVICE_OBJECT child : ksim::PnpChildrenOf(pdo)) n += OpenHandlesInTree(child);
    return n;
}

class Hardware {
public:
    explicit Hardware(machine::Server*& server) : server_(server) {}

    // Two ports: the Koralin the machine starts with (plug and control
    // operations address it by default, or as device 1), and a second one
    // (device 2) for programs that handle more than one. Inputs, drift,
    // recording and analysis are the first's.
    struct Port {
        usbsim::VirtualKoralin* model;
        const wchar_t* instancePath;
        PDEVICE_OBJECT pdo = nullptr;
    };
    Port& PortOf(int32_t deviceNumber) { return deviceNumber == 2 ? ports_[1] : ports_[0]; }
    static bool IsDeviceNumber(int32_t n) { return n >= 0 && n <= 2; }

    NTSTATUS Plug(Port& port) {
        if (port.pdo) return STATUS_DEVICE_BUSY;
        port.pdo = bus.Plug(*port.model, port.instancePath);
        if (!port.pdo) return STATUS_INSUFFICIENT_RESOURCES;
        return ksim::PnpDeviceArrived(port.pdo);
    }

    // "Safely remove": refused while a program holds the device open (as
    // Windows vetoes it); else removal asked first, then the port goes.
    NTSTATUS Unplug(Port& port, std::string* why) {
        if (!port.pdo) return STATUS_NO_SUCH_DEVICE;
        if (const size_t open = OpenHandlesInTree(port.pdo)) {
            *why = std::to_string(open) + " handle(s) open on the device";
            return STATUS_DEVICE_BUSY;
        }
        const NTSTATUS status = ksim::PnpRemoveDevice(port.pdo);
        if (!NT_SUCCESS(status)) return status;
        bus.Unplug(port.pdo);
        bus.DeletePdo(port.pdo);
        port.pdo = nullptr;
        return STATUS_SUCCESS;
    }

    // The cable pulled: the device just goes. Its removal follows once the
    // last handle to it is closed, as on Windows.
    NTSTATUS SurpriseRemove(Port& port) {
        if (!port.pdo) return STATUS_NO_SUCH_DEVICE;
        bus.Unplug(port.pdo);
        ksim::PnpDeviceGone(port.pdo);
        gone_.push_back(port.pdo);
        port.pdo = nullptr;
        FinishRemovals();
        return STATUS_SUCCESS;
    }

    // Removes the surprise-removed devices nobody holds open any more; true
    // when none is left.
    bool FinishRemovals() {
        for (auto it = gone_.begin(); it != gone_.end();) {
            if (OpenHandlesInTree(*it) != 0) {
                ++it;
                continue;
            }
            ksim::PnpRemoveDevice(*it);
            bus.DeletePdo(*it);
            it = gone_.erase(it);
        }
        return gone_.empty();
    }

    void Tick() {
        std::lock_guard<std::mutex> g(mutex_);
        FinishRemovals();
    }

    machine::ControlAnswer Control(const machine::ControlCommand& c) {
        std::lock_guard<std::mutex> g(mutex_);
        machine::ControlAnswer a;
        std::string error;
        const bool takesDevice = c.operation == wire::CtlPlug || c.operation == wire::CtlUnplug ||
                                 c.operation == wire::CtlSurpriseRemove || c.operation == wire::CtlReplug;
        if (takesDevice && !IsDeviceNumber(c.channel)) {
            // Another number is no device of this machine, not its first one.
            a.status = STATUS_INVALID_PARAMETER;
            a.text = "the machine has devices 1 and 2, not " + std::to_string(c.channel);
            Log("control %u (channel %d): refused, %s", c.operation, c.channel, a.text.c_str());
            return a;
        }
        switch (c.operation) {
        case wire::CtlPlug: a.status = Plug(PortOf(c.channel)); break;
        case wire::CtlUnplug: a.status = Unplug(PortOf(c.channel), &a.text); break;
        case wire::CtlSurpriseRemove: a.status = SurpriseRemove(PortOf(c.channel)); break;
        case wire::CtlReplug:
            // Out and in again: the old device must be gone first, so the
            // programs have a moment to close their handles to it.
            if (PortOf(c.channel).pdo) SurpriseRemove(PortOf(c.channel));
            for (int i = 0; i < 200 && !FinishRemovals(); ++i) {
                mutex_.unlock();
                ::usleep(10000);
                mutex_.lock();
            }
            if (!gone_.empty()) {
                a.status = STATUS_DEVICE_BUSY;
                a.text = "the unplugged device is still held open";
            } else {
                a.status = Plug(PortOf(c.channel));
            }
            break;
        case wire::CtlSleep:
            if (server_) server_->BroadcastPower(wire::Suspending);
            a.status = ksim::PoSetSystemState(PowerSystemSleeping3);
            break;
        case wire::CtlWake:
            a.status = ksim::PoSetSystemState(PowerSystemWorking);
            if (server_) server_->BroadcastPower(wire::Resumed);
            break;
        case wire::CtlInput: {
            const std::string source = win32::Utf8(c.argument);  // a wav file's name as the system spells it
            if (c.channel < 1 || !tooling::ApplyInputSource(device, static_cast<unsigned>(c.channel - 1), source, &error)) {
                a.status = STATUS_INVALID_PARAMETER;
                a.text = error.empty() ? "the Koralin has inputs 1 to 4" : error;
            }
            break;
        }
        case wire::CtlDrift:
            if (!(std::fabs(c.value) <= 10000)) {
                a.status = STATUS_INVALID_PARAMETER;
                a.text = "the drift is from -10000 to 10000 ppm";
            } else {
                device.SetDriftPpm(c.value);
            }
            break;
        case wire::CtlAnalyse:
            for (const auto& r : monitor->LastSecond()) a.channels.push_back({r.peakDbfs, r.rmsDbfs, r.dominantHz});
            break;
        case wire::CtlPoolOutstanding: a.text = std::to_string(ksim::PoolOutstanding()); break;
        case wire::CtlStreamCounts: a.text = StreamCounts(); break;
        default: a.status = STATUS_NOT_SUPPORTED; a.text = "no such operation";
        }
        Log("control %u (channel %d, value %g): 0x%08X %s", c.operation, c.channel, c.value,
            static_cast<unsigned>(a.status), a.text.c_str());
        return a;
    }

    // As a kernel debugger would read them: the device's counters and the
    // engine's late-client periods (zero while no engine runs).
    std::string StreamCounts() {
        const usbsim::VirtualKoralinStats d = device.Stats();
        uint64_t late[kDirections] = {};
        uint64_t lateOf[kClients][kDirections] = {};
        if (PDEVICE_OBJECT fdo = ports_[0].pdo ? ports_[0].pdo->AttachedDevice : nullptr) {
            if (DeviceRecord* record = RecordOf(fdo); record && record->state && record->state->engine) {
                const EngineSnapshot e = Inspect(record->state->engine);
                for (uint32_t k = 0; k < kClients; ++k)
                    for (uint32_t dir = 0; dir < kDirections; ++dir) {
                        lateOf[k][dir] = e.latePeriods[k][dir];
                        late[dir] += e.latePeriods[k][dir];
                    }
            }
        }
        std::string text;
        auto line = [&](const char* name, uint64_t n) { text += std::string(name) + " " + std::to_string(n) + "\n"; };
        line("underruns", d.underruns);
        line("overflows", d.overflows);
        line("captureOverruns", d.captureOverruns);
        line("latePlaybackPeriods", late[kPlayback]);
        line("lateCapturePeriods", late[kCapture]);
        // Which client was late: an ASIO host, or Windows audio.
        line("latePlaybackPeriodsAsio", lateOf[kAsioClient][kPlayback]);
        line("lateCapturePeriodsAsio", lateOf[kAsioClient][kCapture]);
        line("latePlaybackPeriodsWindowsAudio", lateOf[kWaveRtClient][kPlayback]);
        line("lateCapturePeriodsWindowsAudio", lateOf[kWaveRtClient][kCapture]);
        if (const auto* real = dynamic_cast<const ksim::RealClock*>(&ksim::CurrentClock())) {
            const ksim::RealClock::Lateness l = real->WakeLateness();
            line("timerWakeups", l.wakeups);
            line("timerLateOver1ms", l.over1ms);
            line("timerLateOver5ms", l.over5ms);
            line("timerWorstLateUs", static_cast<uint64_t>(l.worst / 10));
        }
        return text;
    }

    void Shutdown() {
        std::lock_guard<std::mutex> g(mutex_);
        FinishRemovals();
        for (Port& port : ports_) {
            if (!port.pdo) continue;
            // Removal as at a shutdown: the driver stops its streams and saves its state.
            ksim::PnpRemoveDevice(port.pdo);
            bus.DeletePdo(port.pdo);
            port.pdo = nullptr;
        }
        ksim::PnpShutdown();
        bus.Shutdown();
        monitor.reset();
    }

    usbsim::VirtualKoralin device;
    usbsim::VirtualKoralin secondDevice;
    usbstack::UsbBus bus;
    std::unique_ptr<tooling::OutputMonitor> monitor;

private:
    machine::Server*& server_;
    std::mutex mutex_;
    Port ports_[2] = {{&device, L"USB\\VID_2A3B&PID_0223\\0001"}, {&secondDevice, L"USB\\VID_2A3B&PID_0223\\0002"}};
    std::vector<PDEVICE_OBJECT> gone_;  // surprise-removed, waiting for their last handle
};

int g_stopPipe[2] = {-1, -1};
std::atomic<int> g_violations{0};

void RequestStop() {
    const char b = 1;
    if (::write(g_stopPipe[1], &b, 1) < 0) {
    }
}

}  // namespace

int main(int argc, char** argv) {
    const Options opt = Parse(argc, argv);
    const std::string runtimeDir = opt.runtimeDir.empty() ? Absolute(wire::DefaultRuntimeDirectory()) : opt.runtimeDir;
    // A Unix socket's address holds a path of at most 107 bytes: refused
    // before anything is made, where the user can still choose another.
    const std::string socketPath = wire::SocketPath(runtimeDir);
    if (socketPath.size() >= sizeof(sockaddr_un::sun_path))
        Bad("the runtime directory " + runtimeDir + " is too long for the machine's socket (" +
            std::to_string(socketPath.size()) + " bytes with its name, at most " +
            std::to_string(sizeof(sockaddr_un::sun_path) - 1) + "); choose a shorter --runtime-dir or KORALIN_RUNTIME_DIR");
    if (!opt.logPath.empty()) {
        g_log = std::fopen(opt.logPath.c_str(), "ae");
        if (!g_log) Bad("cannot write the log " + opt.logPath + ": " + std::strerror(errno));
    }
    std::string error;
    if (!PrepareRuntimeDirectory(runtimeDir, &error)) {
        Log("%s", error.c_str());
        if (g_log != stderr) std::fprintf(stderr, "koralind: %s\n", error.c_str());
        return 1;
    }
    const int lock = TakeInstanceLock(runtimeDir, &error);
    if (lock < 0) {
        std::fprintf(stderr, "koralind: %s\n", error.c_str());
        if (g_log != stderr) Log("%s", error.c_str());
        return 1;
    }
    if (::unlink(socketPath.c_str()) == 0) Log("replaced the stale socket of a machine that died: %s", socketPath.c_str());
    if (!opt.stateDir.empty()) ksim::SetStateDirectory(opt.stateDir);

    // Signals are taken by the main thread alone; every thread made from here inherits the mask.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    if (::pipe2(g_stopPipe, O_CLOEXEC) != 0) Bad("cannot make a pipe");

    // A violation stops the machine as a bug check would, with its report;
    // with --verifier=log it is logged and the machine runs on. (It may come
    // at dispatch level: only the log and a byte down a pipe here.)
    const bool logOnly = opt.verifierLogOnly;
    ksim::SetViolationHandler([logOnly](const ksim::Violation& v) {
        g_violations++;
        Log("verifier: %s: %s", v.rule.c_str(), v.message.c_str());
        if (!logOnly) RequestStop();
    });

    // Big pool blocks become sections: shared memory a client in its own
    // process can map, each with a guard page after it.
    ksim::SetPoolSections(true);
    // One performance counter for the machine and its clients, as on Windows
    // (the user-mode platform counts at 10 MHz).
    ksim::SetPerformanceFrequency(10'000'000);
    ksim::RealClock clock;
    ksim::SetClock(&clock);
    machine::Server* serverRef = nullptr;
    auto hardware = std::make_unique<Hardware>(serverRef);
    hardware->device.SetDriftPpm(opt.driftPpm);
    for (const auto& [ch, source] : opt.inputs) {
        if (!tooling::ApplyInputSource(hardware->device, ch, source, &error)) Bad(error);
        Log("input %u: %s", ch + 1, source.c_str());
    }
    std::shared_ptr<usbsim::WavFileSink> recording;
    if (!opt.recordPath.empty()) {
        recording = hardware->device.RecordToWav(opt.recordPath, &error, files::WhenFull::Drop);
        if (!recording) Bad("cannot record to " + opt.recordPath + ": " + error);
        Log("recording the outputs to %s", opt.recordPath.c_str());
    }
    hardware->monitor = std::make_unique<tooling::OutputMonitor>(hardware->device);
    // The capture starts before the plug, so the enumeration is in it.
    std::unique_ptr<usbstack::BusCapture> capture;
    if (!opt.capturePath.empty()) {
        capture = usbstack::BusCapture::Open(opt.capturePath, &error, files::WhenFull::Drop);
        if (!capture) Bad("cannot write the capture " + opt.capturePath + ": " + error);
        hardware->bus.AttachCapture(capture.get());
        Log("capturing the USB bus to %s", opt.capturePath.c_str());
    }

    ksim::RegisterPnpDriver(kKoralinHardwareId, DriverEntry, L"\\Driver\\KoralinDRV");
    if (opt.windowsAudio) {
        ksim::RegisterPnpDriver(L"ZRA\\KORALIN_01", WaveRtDriverEntry, L"\\Driver\\KoralinWdmRt");
        Log("KoralinWdmRt loads on the child: Windows audio endpoints");
    }
    Log("state directory %s", ksim::StateDirectory().c_str());
    const NTSTATUS plugged = hardware->Control({wire::CtlPlug, 0, 0, {}}).status;
    Log("virtual Koralin plugged in, drift %+.1f ppm: 0x%08X", opt.driftPpm, static_cast<unsigned>(plugged));

    machine::SetServerLog([](const std::string& text) { Log("%s", text.c_str()); });
    // The audio engine's requests run on the asking client's thread, outside
    // the hardware's lock: a playback lasts as long as it plays.
    machine::Server server([&hardware](const machine::ControlCommand& c) {
        return koralind::IsEndpointOperation(c.operation) ? koralind::EndpointControl(c) : hardware->Control(c);
    });
    serverRef = &server;
    // A machine that cannot listen still stops as any other: the device
    // unplugged and its drivers gone before the bus and the clock go.
    const bool listening = server.Start(socketPath, &error);
    if (listening) {
        Log("listening on %s (pid %d)", socketPath.c_str(), static_cast<int>(::getpid()));
        // Wait for a stop signal or a verifier stop.
        const int signals = ::signalfd(-1, &stopSignals, SFD_CLOEXEC);
        int signalNumber = 0;
        for (;;) {
            pollfd p[2] = {{signals, POLLIN, 0}, {g_stopPipe[0], POLLIN, 0}};
            const int ready = ::poll(p, 2, 50);
            if (ready <= 0) {
                hardware->Tick();
                continue;
            }
            if (p[0].revents & POLLIN) {
                signalfd_siginfo info{};
                if (::read(signals, &info, sizeof info) == sizeof info) signalNumber = static_cast<int>(info.ssi_signo);
            }
            break;
        }
        Log(signalNumber ? "stopping on %s" : "stopping: verifier violation%s",
            signalNumber == SIGINT ? "SIGINT" : signalNumber == SIGTERM ? "SIGTERM" : "");
    } else {
        Log("%s", error.c_str());
        if (g_log != stderr) std::fprintf(stderr, "koralind: %s\n", error.c_str());
    }

    server.Stop();  // every client's handles closed, its requests cancelled, its mappings released
    serverRef = nullptr;
    hardware->Shutdown();
    if (capture) {
        hardware->bus.AttachCapture(nullptr);
        if (!capture->Close(&error)) Log("the bus capture %s is incomplete: %s", opt.capturePath.c_str(), error.c_str());
        Log("bus capture: %llu records, %.1f MB", static_cast<unsigned long long>(capture->Records()),
            capture->Bytes() / 1e6);
    }
    ksim::ForgetPnpDrivers();
    if (recording && !recording->Close()) {
        if (recording->WriteFailed()) Log("the recording %s is incomplete: a write failed", opt.recordPath.c_str());
        if (recording->FramesLost())
            Log("the recording %s is incomplete: %llu frames lost, the disk fell behind", opt.recordPath.c_str(),
                static_cast<unsigned long long>(recording->FramesLost()));
    }
    hardware.reset();
    if (listening) ::unlink(socketPath.c_str());
    const uint64_t outstanding = ksim::PoolOutstanding();
    if (outstanding) Log("pool still outstanding:\n%s", ksim::PoolReport().c_str());
    Log("stopped: %llu pool block(s) outstanding, %d verifier violation(s)",
        static_cast<unsigned long long>(outstanding), g_violations.load());
    ksim::SetClock(nullptr);
    ::close(lock);
    if (!listening) return 1;
    return g_violations.load() && !logOnly ? 3 : 0;
}
