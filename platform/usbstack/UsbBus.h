// The USB bus of the machine: a host-controller model with one root port per
// plugged device, and the bus driver whose physical device objects stand for
// those devices. Function drivers attach to a PDO and talk to the device with
// URBs (IOCTL_INTERNAL_USB_SUBMIT_URB); the machine and tests use this header
// to plug device models in and out and to look at what the bus saw.
//
// Isochronous transfers run against the platform clock in 125 us microframes,
// processed in 1 ms steps, with a host controller's lead time, late codes and
// completion jitter (IsoTiming). Completion routines run at DISPATCH_LEVEL: with a
// real clock on up to two DPC threads at once (transfers of one pipe in
// order), with a virtual clock on the thread that advances it.
#pragma once

#include "usb.h"
#include "usb/UsbDeviceModel.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace usbstack {

class BusCapture;

inline constexpr int64_t kTicksPerMicroframe = 1250;  // 125 us in 100 ns ticks

// A request the PDO received other than a URB, as it arrived and as it left.
struct ReceivedRequest {
    UCHAR major = 0;
    UCHAR minor = 0;
    IO_STACK_LOCATION stack{};  // copy of the PDO's stack location on arrival
    NTSTATUS statusOnArrival = 0;
    NTSTATUS completedWith = 0;
    ULONG_PTR information = 0;
};

struct PortStats {
    uint64_t urbs = 0;               // URBs received, any function
    uint64_t urbsFailed = 0;         // completed with an error status
    uint64_t controlTransfers = 0;   // sent to the device's endpoint 0
    uint64_t isoSubmitted = 0;
    uint64_t isoCompleted = 0;       // completed after their microframes passed
    uint64_t isoCancelled = 0;       // by IoCancelIrp, a pipe reset or abort, or a new setting
    uint64_t isoFailed = 0;          // completed with an error status (late, gone, all packets failed)
    uint64_t packetsOk = 0;
    uint64_t packetsLate = 0;        // microframe gone before the transfer arrived
    uint64_t packetsFailed = 0;      // stall, wire error, no response
    uint64_t bytesOut = 0;
    uint64_t bytesIn = 0;
    uint32_t maxConcurrentCompletions = 0;  // threads seen completing at once (timer and DPC thread)
    bool connected = true;
};

// What an isochronous packet submitted too late carries. Windows' stacks use
// all three: USBPORT's late code, the controller's "not accessed", and the
// xHCI stack's "not accessed, late".
enum class LateStatus { NotAccessedByHw, NaLateUsbport, NotAccessedLate, Random };

// The host controller's isochronous timing.
struct IsoTiming {
    // A packet whose microframe is less than this far ahead when its transfer
    // arrives is not sent (xHCI controllers need about a frame).
    uint32_t leadMicroframes = 8;
    // A completed transfer reaches its driver this long after the 1 ms step
    // that finished it, plus up to `completionJitter` more, at random (the
    // DPC latency of a real machine). Transfers of one pipe stay in order.
    // None by default: virtual time stays deterministic and fast, and real
    // time brings its own (a real-time thread on a loaded virtual machine
    // wakes milliseconds late, far more than a spread added here, whose
    // extra timers only made that worse; the machine counts those wake-ups).
    int64_t completionDelay = 0;   // 100 ns ticks
    int64_t completionJitter = 0;  // 100 ns ticks
    LateStatus lateStatus = LateStatus::Random;
    uint64_t seed = 1;  // for every random choice
};

class UsbBus {
public:
    UsbBus();
    ~UsbBus();  // Shutdown()
    UsbBus(const UsbBus&) = delete;
    UsbBus& operator=(const UsbBus&) = delete;

    // Plugs a device model into a new port; returns its PDO (null on failure).
    // The model must outlive the port (until DeletePdo or Shutdown).
    PDEVICE_OBJECT Plug(usbsim::UsbDeviceModel& device,
                        const std::wstring& instancePath = L"USB\\VID_2A3B&PID_0223\\0001");
    // The cable is pulled: transfers in flight and every later request fail
    // with USBD_STATUS_DEVICE_GONE. The PDO stays until the stack is removed.
    void Unplug(PDEVICE_OBJECT pdo);
    // Unplug, then IRP_MN_SURPRISE_REMOVAL to the device's stack, as the PnP
    // manager does when it notices; returns the stack's status.
    NTSTATUS SurpriseRemove(PDEVICE_OBJECT pdo);
    // Deletes a PDO whose stack has been removed (nothing attached any more).
    // False when something is still attached.
    bool DeletePdo(PDEVICE_OBJECT pdo);

    // Replaces the default timing (no added delay).
    void SetIsoTiming(const IsoTiming& timing);

    PortStats Stats(PDEVICE_OBJECT pdo) const;
    std::vector<ReceivedRequest> Received(PDEVICE_OBJECT pdo) const;
    void ClearReceived(PDEVICE_OBJECT pdo);
    // Every transfer from now on is written to `capture` (null: no longer).
    // Attached before Plug, the capture holds the device's enumeration too.
    // The capture must stay open while it is attached.
    void AttachCapture(BusCapture* capture);

    // Microframes since the clock started; frame number = microframe / 8.
    uint64_t CurrentMicroframe() const;

    // Completes what is still pending (device gone), stops the timer and the
    // DPC threads, deletes the PDOs that have nothing attached and the bus
    // driver. Afterwards the bus holds no pool.
    void Shutdown();

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

// NTSTATUS a request completes with for a USBD status, as the stack maps it.
NTSTATUS NtStatusForUsbd(USBD_STATUS status);

}  // namespace usbstack
