// One KoralinDRV on a fresh simulated machine per fuzz input: a virtual clock,
// a USB bus with the device model on it, the driver loaded and its device
// added, and one client process with a handle open. A verifier report, pool
// left behind after teardown or streaming that does not come back ends the
// process with abort(), which libFuzzer records as a crash with its input.
#pragma once

#include "ControlRequest.h"
#include "kernel/KernelSim.h"
#include "usb/VirtualKoralin.h"
#include "usbstack/UsbBus.h"

#include <memory>
#include <string>

namespace fuzz {

// Prints the failure with the step that was running, then abort().
[[noreturn]] void Fail(const char* format, ...) __attribute__((format(printf, 1, 2)));

class Machine {
public:
    // `model` is what sits on the bus (the device itself or a wrapper around
    // it); `device` is the Koralin whose statistics show what it received.
    Machine(usbsim::VirtualKoralin& device, usbsim::UsbDeviceModel& model);
    // Tears everything down and aborts on pool left outstanding.
    ~Machine();
    Machine(const Machine&) = delete;
    Machine& operator=(const Machine&) = delete;

    // IRP_MN_START_DEVICE as the PnP manager sends it.
    NTSTATUS Start();
    bool Started() const { return started_; }

    // What the step running now is, for failure messages.
    static void SetStep(std::string step);

    ksim::LocalProcess& Process() { return *process_; }
    ksim::IoFile& File();
    // Closes the handle (its parked requests are cancelled) and opens a new one.
    void Reopen();

    // A buffered request as DeviceIoControl sends it; on success `block`
    // receives what came back.
    ksim::IoResult Send(ControlRequest& block, ULONG code = IOCTL_KRL_COMMAND);
    // Overlapped, with any lengths: requests the driver parks stay with the file.
    ksim::IoResult SendRaw(ULONG code, const void* input, ULONG inLength, ULONG outLength);

    void Advance(ksim::Ticks duration) { clock_.Advance(duration); }
    // Virtual time since the machine was built.
    ksim::Ticks Now() const { return clock_.Now(); }
    uint64_t Microframe() const { return bus_->CurrentMicroframe(); }
    usbstack::PortStats PortStats() const { return bus_->Stats(pdo_); }
    bool PortConnected() const { return bus_->Stats(pdo_).connected; }

    // The device goes and comes back: for a started stack the PnP manager's
    // surprise removal, the client closing its handle and removal (a stack
    // whose start failed is only removed), then the device on a new port with
    // the driver started on it. Aborts when that start fails.
    void Replug();

    // What a client does to get sound back after whatever came before, on a
    // device without faults (re-plugged if it is gone): its outstanding
    // requests cancelled, channels enabled, then 48 kHz and 256 frames asked
    // for. Aborts unless transfers complete and the device receives frames
    // after enabling (when the engine runs at the device's rate) and after
    // the settings.
    void RequireStreamingRecovers();

private:
    void RequireStreaming(const char* after);
    void Attach();
    void RemoveStack();

    usbsim::VirtualKoralin& device_;
    usbsim::UsbDeviceModel& model_;
    ksim::VirtualClock clock_;
    uint64_t poolAtStart_ = 0;
    std::unique_ptr<usbstack::UsbBus> bus_;
    PDRIVER_OBJECT driver_ = nullptr;
    PDEVICE_OBJECT pdo_ = nullptr;
    PDEVICE_OBJECT fdo_ = nullptr;
    bool started_ = false;
    std::unique_ptr<ksim::LocalProcess> process_;
    std::shared_ptr<ksim::IoFile> file_;
};

}  // namespace fuzz
