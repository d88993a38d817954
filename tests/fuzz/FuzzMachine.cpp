// The per-input machine of the fuzz targets and the checks made on it.
#include "FuzzMachine.h"

#include "DeviceRecord.h"
#include "MixerState.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace fuzz {
namespace {

// Names the phase reported in every failure message. SetStep replaces it, and all machines in the
// process share it.
std::string g_step = "setup";

// One millisecond in simulated clock ticks, used for Advance durations.
constexpr ksim::Ticks kMs = ksim::kTicksPerMillisecond;

}  // namespace

// Prints the current step and the formatted message to stderr, flushes so the text is written
// before abort, and never returns.
void Fail(const char* format, ...) {
    std::fprintf(stderr, "\n*** KoralinDRV fuzz check failed during \"%s\": ", g_step.c_str());
    va_list args;
    va_start(args, format);
    std::vfprintf(stderr, format, args);
    va_end(args);
    std::fprintf(stderr, "\n");
    std::fflush(stderr);
    std::abort();
}

void Machine::SetStep(std::string step) { g_step = std::move(step); }

// The clock and violation handler are installed before the driver loads, so all of the driver's
// work is timed and checked. The pool count is taken before any allocation so the destructor can
// compare against it. The device ends up attached but not started.
Machine::Machine(usbsim::VirtualKoralin& device, usbsim::UsbDeviceModel& model) : device_(device), model_(model) {
    SetStep("setup");
    ksim::SetClock(&clock_);
    // A verifier report ends the run where it happened, with its stack.
    ksim::SetViolationHandler(
        [](const ksim::Violation& v) { Fail("verifier: %s: %s", v.rule.c_str(), v.message.c_str()); });
    ksim::ClearDebugLog();
    poolAtStart_ = ksim::PoolOutstanding();
    process_ = std::make_unique<ksim::LocalProcess>();
    bus_ = std::make_unique<usbstack::UsbBus>();
    NTSTATUS status;
    driver_ = ksim::LoadDriver(DriverEntry, L"\\Driver\\KoralinDRV", &status);
    if (!driver_) Fail("DriverEntry failed: 0x%08X", static_cast<unsigned>(status));
    Attach();
}

// Plugging in yields a PDO, and the driver's AddDevice must then attach its FDO on top, which is
// read back as the PDO's attached device.
void Machine::Attach() {
    pdo_ = bus_->Plug(model_);
    if (!pdo_) Fail("the bus refused the device");
    const NTSTATUS status = driver_->DriverExtension->AddDevice(driver_, pdo_);
    if (!NT_SUCCESS(status)) Fail("AddDevice failed: 0x%08X", static_cast<unsigned>(status));
    fdo_ = pdo_->AttachedDevice;
}

// started_ tells Replug whether to surprise-remove the device or simply unplug it.
NTSTATUS Machine::Start() {
    const NTSTATUS status = ksim::SendPnp(pdo_, IRP_MN_START_DEVICE);
    started_ = NT_SUCCESS(status);
    return status;
}

// The open handle is closed before the remove request is sent. Clearing fdo_ makes a second call
// send nothing.
void Machine::RemoveStack() {
    if (file_) file_->Close();
    file_.reset();
    if (fdo_) ksim::SendPnp(pdo_, IRP_MN_REMOVE_DEVICE);
    fdo_ = nullptr;
}

// Teardown runs construction in reverse. The pool comparison comes only after the process is gone,
// and the handler and clock are cleared after that, so a violation during teardown still fails the
// run.
Machine::~Machine() {
    SetStep("teardown");
    RemoveStack();
    bus_->Shutdown();
    bus_.reset();
    ksim::UnloadDriver(driver_);
    process_.reset();  // its handles hold kernel objects
    if (ksim::PoolOutstanding() != poolAtStart_) Fail("pool left after teardown:\n%s", ksim::PoolReport().c_str());
    ksim::SetViolationHandler(nullptr);
    ksim::SetClock(nullptr);
    ksim::ClearDebugLog();
}

// Opens the FDO lazily through the machine's process and caches the handle for later calls. An
// open failure aborts the run.
ksim::IoFile& Machine::File() {
    if (!file_) {
        NTSTATUS status;
        file_ = ksim::OpenDeviceObject(process_.get(), fdo_, &status);
        if (!file_) Fail("open failed: 0x%08X", static_cast<unsigned>(status));
    }
    return *file_;
}

// Forces a fresh handle by closing the old one first.
void Machine::Reopen() {
    if (file_) file_->Close();
    file_.reset();
    File();
}

// The block serves as both input and output. It is overwritten only on success when at least a
// whole block was reported and returned, and otherwise it keeps what the caller put in.
ksim::IoResult Machine::Send(ControlRequest& block, ULONG code) {
    std::vector<uint8_t> out;
    const ksim::IoResult r = File().DeviceIoControl(code, &block, sizeof block, &out, sizeof block);
    if (NT_SUCCESS(r.status) && r.information >= sizeof block && out.size() >= sizeof block)
        std::memcpy(&block, out.data(), sizeof block);
    return r;
}

// Sends asynchronously and copies no output back, so the caller gets the raw result.
ksim::IoResult Machine::SendRaw(ULONG code, const void* input, ULONG inLength, ULONG outLength) {
    return File().DeviceIoControlAsync(code, input, inLength, outLength, nullptr);
}

// A started device leaves as a surprise removal and an unstarted one as a plain unplug. After the
// stack is removed the PDO must be deletable, and then the virtual device is plugged in again and
// a new stack is attached and started.
void Machine::Replug() {
    if (started_) {
        bus_->SurpriseRemove(pdo_);
    } else {
        bus_->Unplug(pdo_);
    }
    RemoveStack();
    if (!bus_->DeletePdo(pdo_)) Fail("the removed stack left a device attached to the PDO");
    pdo_ = nullptr;
    device_.Plug();
    Attach();
    const NTSTATUS status = Start();
    if (!NT_SUCCESS(status)) Fail("start after re-plugging failed: 0x%08X", static_cast<unsigned>(status));
}

void Machine::RequireStreaming(const char* after) {
    // Allows 5 ms to settle, then reads both counters as differences over the following 10 ms.
    Advance(5 * kMs);
    const uint64_t completedBefore = PortStats().isoCompleted;
    const uint64_t framesBefore = device_.Stats().framesReceived;
    Advance(10 * kMs);
    const uint64_t completed = PortStats().isoCompleted - completedBefore;
    const uint64_t frames = device_.Stats().framesReceived - framesBefore;
    // 10 ms is at least 441 frames at any rate; half of that shows the stream runs.
    if (completed == 0 || frames < 220)
        Fail("streaming did not come back after %s: %llu transfers completed and %llu frames received in 10 ms",
             after, static_cast<unsigned long long>(completed), static_cast<unsigned long long>(frames));
}

void Machine::RequireStreamingRecovers() {
    SetStep("recovery");
    device_.ClearFaults();
    // Re-plugs only when the port or the device has lost the connection. Every request is then
    // cancelled, and none may remain outstanding.
    if (!PortConnected() || !device_.Attached()) Replug();
    File().CancelAll();
    if (File().Outstanding() != 0) Fail("%zu requests still outstanding after CancelIo", File().Outstanding());

    // Enabling a channel restarts streams that died while the device was
    // failing. The engine can only stream at a rate the device took.
    ControlRequest enable{};
    enable.group = StreamGroup;
    enable.command = StrEnableChannels;
    enable.slot68 = 1u | 1u << 16;  // playback and capture channel 1
    enable.slot72 = 1;
    ksim::IoResult r = Send(enable);
    if (r.status != STATUS_SUCCESS) Fail("enabling channels refused: 0x%08X", static_cast<unsigned>(r.status));
    // The mixer state is read into user memory of the machine's process, and only its rate is kept
    // before the buffer is freed.
    const uint64_t mixer = process_->AllocateUser(sizeof(MixerState));
    ControlRequest get{};
    get.group = ConfigurationGroup;
    get.command = CfgGetMixer;
    get.slot16 = mixer;
    r = Send(get);
    if (r.status != STATUS_SUCCESS) Fail("reading the mixer state refused: 0x%08X", static_cast<unsigned>(r.status));
    const uint32_t rate = static_cast<const MixerState*>(process_->Pointer(mixer))->rate;
    process_->FreeUser(mixer);
    // Streaming is required here only when the engine's rate matches the device's rate.
    if (rate == device_.SampleRate()) RequireStreaming("enabling channels");

    ControlRequest rateRequest{};
    rateRequest.group = StreamGroup;
    rateRequest.command = StrSetSampleRate;
    // A known rate and buffer size are then forced, and streaming is required whatever the earlier
    // rate was.
    rateRequest.slot40 = 48000;
    r = Send(rateRequest);
    if (r.status != STATUS_SUCCESS) Fail("48 kHz refused: 0x%08X", static_cast<unsigned>(r.status));
    ControlRequest size{};
    size.group = ConfigurationGroup;
    size.command = CfgSetBufferSize;
    size.slot40 = 256;
    r = Send(size);
    if (r.status != STATUS_SUCCESS) Fail("256 frames refused: 0x%08X", static_cast<unsigned>(r.status));
    RequireStreaming("48 kHz and 256 frames");
}

}  // namespace fuzz
