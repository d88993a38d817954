// koralin-demo: plugs a virtual Koralin into the simulated USB bus, loads
// KoralinDRV on the kernel platform, and talks to it the way the user-mode
// programs do: identification, settings, the status block, and an ASIO-style
// client that takes the device inputs from its capture rings and plays them
// back through its playback rings. Then it reports what happened.
#include "ControlRequest.h"
#include "DeviceRecord.h"
#include "DeviceState.h"
#include "MixerState.h"
#include "SharedRing.h"
#include "StatusBlock.h"
#include "kernel/KernelSim.h"
#include "usb/AudioSignals.h"
#include "usb/VirtualKoralin.h"
#include "usbstack/BusCapture.h"
#include "usbstack/UsbBus.h"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

namespace {

struct Options {
    double seconds = 3.0;
    bool realTime = false;
    std::string outputDir = "out";
    double driftPpm = 35.0;
    std::string capturePath;  // empty: no bus capture
};

void Usage() {
    std::puts("usage: koralin-demo [--seconds N] [--real-time] [--out DIR] [--drift PPM] [--capture FILE.pcap]");
}

bool Parse(int argc, char** argv, Options& o) {
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        auto next = [&](const char* what) -> const char* {
            if (i + 1 >= argc) {
                std::fprintf(stderr, "%s needs a value\n", what);
                return nullptr;
            }
            return argv[++i];
        };
        if (a == "--seconds") {
            const char* v = next("--seconds");
            if (!v) return false;
            o.seconds = std::atof(v);
            if (!(o.seconds > 0 && o.seconds <= 600)) {
                std::fprintf(stderr, "--seconds must be between 0 and 600\n");
                return false;
            }
        } else if (a == "--real-time") {
            o.realTime = true;
        } else if (a == "--out") {
            const char* v = next("--out");
            if (!v) return false;
            o.outputDir = v;
        } else if (a == "--drift") {
            const char* v = next("--drift");
            if (!v) return false;
            o.driftPpm = std::atof(v);
        } else if (a == "--capture") {
            const char* v = next("--capture");
            if (!v) return false;
            o.capturePath = v;
        } else {
            Usage();
            return a == "--help";
        }
    }
    return true;
}

class Client {
public:
    Client(ksim::LocalProcess& process, std::shared_ptr<ksim::IoFile> file) : process_(process), file_(std::move(file)) {}

    NTSTATUS Command(ControlRequest& b) {
        std::vector<uint8_t> out;
        ksim::IoResult r = file_->DeviceIoControl(IOCTL_KRL_COMMAND, &b, sizeof b, &out, sizeof b);
        if (NT_SUCCESS(r.status) && out.size() >= sizeof b) std::memcpy(&b, out.data(), sizeof b);
        return r.status;
    }
    ControlRequest Make(uint32_t group, uint32_t command) {
        ControlRequest b{};
        b.group = group;
        b.command = command;
        return b;
    }
    ksim::LocalProcess& process_;
    std::shared_ptr<ksim::IoFile> file_;
};

const char* Check(NTSTATUS s) { return NT_SUCCESS(s) ? "ok" : "FAILED"; }

}  // namespace

int main(int argc, char** argv) {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    Options opt;
    if (!Parse(argc, argv, opt)) return 2;
    std::error_code made;
    std::filesystem::create_directories(opt.outputDir, made);
    if (made || !std::filesystem::is_directory(opt.outputDir)) {
        std::fprintf(stderr, "koralin-demo: cannot use %s as the output folder: %s\n",
                     std::filesystem::absolute(opt.outputDir).c_str(),
                     made ? made.message().c_str() : "it is not a folder");
        return 2;
    }

    ksim::VirtualClock virtualClock;
    std::unique_ptr<ksim::RealClock> realClock;
    if (opt.realTime) {
        realClock = std::make_unique<ksim::RealClock>();
        ksim::SetClock(realClock.get());
    } else {
        ksim::SetClock(&virtualClock);
    }
    // The client's steps run to absolute deadlines: a relative sleep per step
    // would add the step's own time to every millisecond.
    auto waitUntil = [&](ksim::Ticks deadline) {
        if (opt.realTime) {
            LARGE_INTEGER at;
            at.QuadPart = ksim::kSystemTimeAtBoot + deadline;  // positive: an absolute system time
            KeDelayExecutionThread(KernelMode, FALSE, &at);
        } else {
            virtualClock.RunUntil(deadline);
        }
    };

    // The hardware: tones on the first two inputs, outputs recorded and analysed.
    usbsim::VirtualKoralin device;
    device.SetTone(0, 1000.0, -6.0);
    device.SetTone(1, 440.0, -12.0);
    device.SetDriftPpm(opt.driftPpm);
    const std::string wavPath = opt.outputDir + "/koralin-outputs.wav";
    auto analyser = std::make_shared<usbsim::SignalAnalyser>();
    device.AddSink(analyser);
    std::string error;
    // In real time a disk that falls behind loses frames rather than stall the
    // device; in virtual time the device waits for it.
    const files::WhenFull whenFull = opt.realTime ? files::WhenFull::Drop : files::WhenFull::Wait;
    auto wav = device.RecordToWav(wavPath, &error, whenFull);
    if (!wav) std::fprintf(stderr, "cannot record to %s: %s\n", wavPath.c_str(), error.c_str());

    std::printf("Koralin on the simulated USB bus (%s time, crystal %+.0f ppm)\n",
                opt.realTime ? "real" : "virtual", opt.driftPpm);
    auto bus = std::make_unique<usbstack::UsbBus>();
    // The capture starts before the plug, so the enumeration is in it.
    std::unique_ptr<usbstack::BusCapture> capture;
    if (!opt.capturePath.empty()) {
        capture = usbstack::BusCapture::Open(opt.capturePath, &error, whenFull);
        if (!capture) {
            std::fprintf(stderr, "cannot write the capture %s: %s\n", opt.capturePath.c_str(), error.c_str());
            return 2;
        }
        bus->AttachCapture(capture.get());
    }
    PDEVICE_OBJECT pdo = bus->Plug(device);
    NTSTATUS status;
    PDRIVER_OBJECT driver = ksim::LoadDriver(DriverEntry, L"\\Driver\\KoralinDRV", &status);
    if (!driver) {
        std::fprintf(stderr, "KoralinDRV did not load: 0x%08X\n", static_cast<unsigned>(status));
        return 1;
    }
    status = driver->DriverExtension->AddDevice(driver, pdo);
    std::printf("  add-device ................. %s\n", Check(status));
    status = ksim::SendPnp(pdo, IRP_MN_START_DEVICE);
    std::printf("  start ...................... %s (0x%08X)\n", Check(status), static_cast<unsigned>(status));
    if (!NT_SUCCESS(status)) return 1;

    // User mode: find the device interface and open it.
    auto interfaces = ksim::DeviceInterfaces(GUID_KORALIN_DEVICE_INTERFACE);
    if (interfaces.empty()) {
        std::fprintf(stderr, "no Koralin device interface is enabled\n");
        return 1;
    }
    std::printf("  device interface ........... %ls\n", interfaces[0].symbolicLink.c_str());
    auto process = std::make_unique<ksim::LocalProcess>();
    auto file = ksim::OpenDevice(process.get(), interfaces[0].symbolicLink, &status);
    if (!file) {
        std::fprintf(stderr, "open failed: 0x%08X\n", static_cast<unsigned>(status));
        return 1;
    }
    Client c(*process, file);

    ControlRequest id = c.Make(DeviceGroup, DevIdentify);
    c.Command(id);
    ControlRequest counts = c.Make(DeviceGroup, DevGetChannelCounts);
    c.Command(counts);
    std::printf("  identify ................... %u/%u (%s)\n", id.slot12, static_cast<unsigned>(id.slot16),
                id.slot12 == 1 && id.slot16 == 1 ? "a Koralin" : "not a Koralin");
    std::printf("  channels ................... %u in, %u out\n", counts.slot44, counts.slot48);

    // The panel's view: the status block mapped into the process.
    ControlRequest map = c.Make(ConfigurationGroup, CfgMapStatusBlock);
    map.slot12 = 1;
    c.Command(map);
    auto* sb = static_cast<StatusBlock*>(process->Pointer(map.slot24));

    // Settings through the mixer state: loopback off so the inputs are the tones.
    const uint64_t mixerAddress = process->AllocateUser(sizeof(MixerState));
    ControlRequest get = c.Make(ConfigurationGroup, CfgGetMixer);
    get.slot16 = mixerAddress;
    c.Command(get);
    auto* mixer = static_cast<MixerState*>(process->Pointer(mixerAddress));
    mixer->loopbackOff = 1;
    mixer->outVolume[1] = -6 * 256;
    ControlRequest apply = c.Make(ConfigurationGroup, CfgApplyMixer);
    apply.slot16 = mixerAddress;
    std::printf("  mixer state applied ........ %s (loopback off, output 2 at -6 dB)\n", Check(c.Command(apply)));
    ControlRequest size = c.Make(ConfigurationGroup, CfgSetBufferSize);
    size.slot40 = 128;
    std::printf("  buffer size 128 ............ %s\n", Check(c.Command(size)));
    std::printf("  status block ............... %u Hz, %u frames, %u transfers\n", sb->sampleRate, sb->bufferFrames,
                sb->transferCount);

    // The ASIO side: a shared buffer with one ring per channel and direction.
    constexpr uint32_t kCapacity = 8192;
    constexpr size_t kRingBytes = sizeof(SharedRing) + kCapacity * 4;
    ControlRequest asioMap = c.Make(StreamGroup, StrMapStatusBlock);
    asioMap.slot12 = 1;
    c.Command(asioMap);
    const uint64_t result = process->AllocateUser(8);
    ControlRequest alloc = c.Make(StreamGroup, StrAllocSharedBuffer);
    alloc.slot12 = 1;
    alloc.slot76 = static_cast<uint32_t>(kRingBytes * 12);
    alloc.slot80 = result;
    alloc.slot112 = asioMap.slot32;
    std::printf("  ASIO shared buffer ......... %s\n", Check(c.Command(alloc)));
    const uint64_t shared = *static_cast<uint64_t*>(process->Pointer(result));
    for (uint32_t d = 0; d < 2; ++d)
        for (uint32_t ch = 0; ch < 6; ++ch) {
            const size_t offset = (d * 6 + ch) * kRingBytes;
            SharedRingView::Format(process->Pointer(shared), kRingBytes * 12, offset, kCapacity, 0);
            ControlRequest ring = c.Make(StreamGroup, StrSetChannelRing);
            ring.slot56 = shared + offset;
            ring.slot112 = asioMap.slot32;
            ring.slot44 = d;
            ring.slot48 = ch;
            c.Command(ring);
        }
    auto ringOf = [&](uint32_t d, uint32_t ch) {
        return SharedRingView::Open(process->Pointer(shared), kRingBytes * 12, (d * 6 + ch) * kRingBytes);
    };
    if (!shared || !ringOf(0, 0)) {
        std::fprintf(stderr, "shared=%llx\n", static_cast<unsigned long long>(shared));
        std::fprintf(stderr, "the shared buffer was not set up\n");
        return 1;
    }
    // Playback starts two periods ahead, as an ASIO host's output buffers are
    // filled before it starts: the client then has two periods to pass on
    // what it captures before the driver needs it.
    for (uint32_t ch = 0; ch < 2; ++ch) QueueSilence(*ringOf(0, ch), 2 * sb->bufferFrames);
    ControlRequest start = c.Make(StreamGroup, StrStartChannels);
    start.slot96 = 0x3;
    start.slot100 = 0x3;
    start.slot72 = 1;
    std::printf("  ASIO channels 1-2 started .. %s\n", Check(c.Command(start)));

    // The buffer thread's work: whatever the capture rings hold goes to the
    // playback rings, so the device plays back what it hears.
    if (opt.realTime) ksim::RequestRealTimeScheduling("client buffer", ksim::kClientPriority);
    // The counts are taken over the streaming alone: setting the device up
    // stops and starts its streams on purpose.
    Engine* engine = RecordOf(pdo->AttachedDevice)->state->engine;
    const EngineSnapshot engineBefore = Inspect(engine);
    const usbsim::VirtualKoralinStats deviceBefore = device.Stats();
    uint64_t moved = 0;
    const int steps = static_cast<int>(opt.seconds * 1000);
    const auto wallStart = std::chrono::steady_clock::now();
    const ksim::Ticks streamStart = ksim::CurrentClock().Now();
    for (int i = 0; i < steps; ++i) {
        waitUntil(streamStart + (i + 1) * ksim::kTicksPerMillisecond);
        for (uint32_t ch = 0; ch < 2; ++ch) moved += PassThrough(*ringOf(1, ch), *ringOf(0, ch));
        sb->AddFramesReady(-sb->LoadFramesReady());
    }
    const double wallSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - wallStart).count();
    // What went wrong while streaming, taken before the stop (stopping ends
    // the device's playback with an underrun of its own).
    const EngineSnapshot engineAfter = Inspect(engine);
    const usbsim::VirtualKoralinStats deviceAfter = device.Stats();
    auto late = [&](uint32_t client, uint32_t direction) {
        return static_cast<unsigned long long>(engineAfter.latePeriods[client][direction] -
                                               engineBefore.latePeriods[client][direction]);
    };
    auto during = [&](uint64_t usbsim::VirtualKoralinStats::*count) {
        return static_cast<unsigned long long>(deviceAfter.*count - deviceBefore.*count);
    };
    // The driver updates the meters while we read them: one load each.
    uint8_t inMeters[4], outMeters[4];
    for (int i = 0; i < 4; ++i) {
        inMeters[i] = __atomic_load_n(&sb->inMeters[i], __ATOMIC_RELAXED);
        outMeters[i] = __atomic_load_n(&sb->outMeters[i], __ATOMIC_RELAXED);
    }

    // Wind down as the programs and the PnP manager would.
    start.slot72 = 0;
    start.slot96 = start.slot100 = 0x3;
    c.Command(start);
    file->Close();
    file.reset();
    ksim::SendPnp(pdo, IRP_MN_REMOVE_DEVICE);
    bus->Shutdown();
    bus->AttachCapture(nullptr);
    bool captureWritten = true;
    if (capture) captureWritten = capture->Close(&error);
    ksim::UnloadDriver(driver);
    process.reset();
    const bool wavWritten = wav && wav->Close();  // the recording is always asked for

    const auto stats = device.Stats();
    std::printf("\nAfter %.2f s of streaming (%.2f s of wall time):\n", opt.seconds, wallSeconds);
    std::printf("  meters (status block) ...... in %u %u %u %u   out %u %u %u %u   (0-127)\n", inMeters[0], inMeters[1],
                inMeters[2], inMeters[3], outMeters[0], outMeters[1], outMeters[2], outMeters[3]);
    for (unsigned ch = 0; ch < 2; ++ch) {
        auto r = analyser->Report(ch);
        std::printf("  device output %u ............ peak %.1f dBFS, RMS %.1f dBFS, %.0f Hz\n", ch + 1, r.peakDbfs,
                    r.rmsDbfs, r.dominantHz);
    }
    std::printf("  samples through the client . %llu\n", static_cast<unsigned long long>(moved));
    std::printf("  late-client periods ........ %llu playback (silence played), %llu capture (missed)\n",
                late(kAsioClient, kPlayback), late(kAsioClient, kCapture));
    unsigned long long otherLate = 0;
    for (uint32_t k = 0; k < kClients; ++k)
        if (k != kAsioClient) otherLate += late(k, kPlayback) + late(k, kCapture);
    if (otherLate) std::printf("  late periods, other clients  %llu\n", otherLate);
    std::printf("  device while streaming ..... %llu underruns (%llu frames), %llu overflows (%llu frames), "
                "%llu capture overruns\n",
                during(&usbsim::VirtualKoralinStats::underruns), during(&usbsim::VirtualKoralinStats::underrunFrames),
                during(&usbsim::VirtualKoralinStats::overflows), during(&usbsim::VirtualKoralinStats::overflowFrames),
                during(&usbsim::VirtualKoralinStats::captureOverruns));
    std::printf("  device FIFO at the end ..... %llu underruns, %llu overflows, %llu frames played\n",
                static_cast<unsigned long long>(stats.underruns), static_cast<unsigned long long>(stats.overflows),
                static_cast<unsigned long long>(stats.framesPlayed));
    std::printf("  recording .................. %s%s\n", wav ? wavPath.c_str() : "(none: the file could not be opened)",
                wav && !wavWritten ? " (INCOMPLETE: a write failed or the disk fell behind)" : "");
    if (capture) {
        std::printf("  bus capture ................ %s (%llu records, %.1f MB%s)\n",
                    std::filesystem::absolute(opt.capturePath).c_str(),
                    static_cast<unsigned long long>(capture->Records()), capture->Bytes() / 1e6,
                    captureWritten ? "" : (", INCOMPLETE: " + error).c_str());
    }
    std::printf("  kernel pool outstanding .... %llu blocks\n", static_cast<unsigned long long>(ksim::PoolOutstanding()));
    ksim::SetClock(nullptr);
    const bool good = analyser->Report(0).dominantHz > 900 && analyser->Report(0).dominantHz < 1100 &&
                      ksim::PoolOutstanding() == 0 && captureWritten && wavWritten;
    std::printf("\n%s\n", good ? "The Koralin streamed: the tone on input 1 came back out of output 1."
                               : "Something did not work: see above.");
    return good ? 0 : 1;
}
