// The machine with both drivers, as Windows runs them: the virtual Koralin on
// the USB bus, KoralinDRV loaded for it and KoralinWdmRt for its child, the
// audio engine model as the client, in virtual time.
#pragma once

#include "AudioEngine.h"
#include "ControlRequest.h"
#include "ControlRequestFields.h"
#include "DeviceRecord.h"
#include "DeviceState.h"
#include "KernelFixture.h"
#include "PortClsSim.h"
#include "WaveRt.h"
#include "kernel/PnpManager.h"
#include "usb/VirtualKoralin.h"
#include "usbstack/UsbBus.h"

#include <memory>

class WaveRtFixture : public KernelFixture {
protected:
    // Clears the port-class registrations and diagnostic events left by earlier tests, and
    // registers both drivers before the device is plugged and announced, so the arrival finds
    // them.
    void SetUp() override {
        KernelFixture::SetUp();
        pcsim::ClearSubdeviceRegistrations();
        pcsim::ClearDiagnosticEvents();
        ksim::RegisterPnpDriver(L"USB\\VID_2A3B&PID_0223", DriverEntry, L"\\Driver\\KoralinDRV");
        ksim::RegisterPnpDriver(L"ZRA\\KORALIN_01", WaveRtDriverEntry, L"\\Driver\\KoralinWdmRt");
        bus = std::make_unique<usbstack::UsbBus>();
        pdo = bus->Plug(device);
        ASSERT_NE(pdo, nullptr);
        ASSERT_EQ(ksim::PnpDeviceArrived(pdo), STATUS_SUCCESS);
    }

    // The control file to KoralinDRV is dropped first, before PnP shutdown; PnP is shut down only
    // if a PDO was obtained; the process goes last, after the bus.
    void TearDown() override {
        drvFile.reset();
        if (pdo) ksim::PnpShutdown();
        bus->Shutdown();
        bus.reset();
        ksim::ForgetPnpDrivers();
        processHolder.reset();
        KernelFixture::TearDown();
    }

    // The device attached directly above the bus's PDO, or null when plugging failed.
    PDEVICE_OBJECT Fdo() const { return pdo ? pdo->AttachedDevice : nullptr; }
    DeviceState* State() const { return Fdo() ? RecordOf(Fdo())->state : nullptr; }
    // The first PnP child of the PDO, or null when none has been enumerated.
    PDEVICE_OBJECT Child() const {
        const auto children = ksim::PnpChildrenOf(pdo);
        return children.empty() ? nullptr : children.front();
    }
    // KoralinWdmRt's device, on top of the child.
    PDEVICE_OBJECT WaveRtDevice() const { return Child() ? pcsim::AdapterDeviceOn(Child()) : nullptr; }

    // Advances the virtual clock: Run(35) moves it 35 * kTicksPerMillisecond ticks, with any
    // fraction of a tick dropped by the cast.
    void Run(double milliseconds) { clock.Advance(static_cast<ksim::Ticks>(milliseconds * ksim::kTicksPerMillisecond)); }

    // A control request to KoralinDRV, as the panel sends it.
    NTSTATUS DrvCommand(uint32_t group, uint32_t command, const std::function<void(ControlRequest&)>& fill = {}) {
        // Opened once on the first command and reused after that; if the open fails, its status is
        // returned and nothing is sent.
        if (!drvFile) {
            NTSTATUS status;
            drvFile = ksim::OpenDeviceObject(processHolder.get(), Fdo(), &status);
            if (!drvFile) return status;
        }
        // Zero-initialized, so any field that `fill` leaves alone goes out as zero.
        ControlRequest b{};
        b.group = group;
        b.command = command;
        if (fill) fill(b);
        std::vector<uint8_t> out;
        // The output buffer is the size of the request, but its contents are discarded: only the
        // status reaches the caller.
        return drvFile->DeviceIoControl(IOCTL_KRL_COMMAND, &b, sizeof b, &out, sizeof b).status;
    }
    NTSTATUS SetDeviceRate(uint32_t rate) {
        return DrvCommand(StreamGroup, StrSetSampleRate, [&](ControlRequest& b) { SampleRateFields::Rate(b) = rate; });
    }

    // A notice to KoralinWdmRt's control interface, through its link as a
    // client opens it; `link` replaces the registered one when given.
    ksim::IoResult Notice(uint32_t group, uint32_t command, std::wstring link = {}, ULONG length = sizeof(ControlRequest)) {
        // With no link given, the first interface registered under the control GUID is used; if
        // there is none, the result is STATUS_OBJECT_NAME_NOT_FOUND with 0 bytes.
        if (link.empty()) {
            auto v = ksim::DeviceInterfaces(wavert::GUID_WAVERT_CONTROL_INTERFACE);
            if (v.empty()) return ksim::IoResult{STATUS_OBJECT_NAME_NOT_FOUND, 0};
            link = v.front().symbolicLink;
        }
        NTSTATUS status;
        // Each notice opens its own file and closes it before returning.
        auto file = ksim::OpenDevice(processHolder.get(), link, &status);
        if (!file) return ksim::IoResult{status, 0};
        ControlRequest b{};
        b.group = group;
        b.command = command;
        std::vector<uint8_t> out;
        // `length` sets the input size, so a caller can send less than a whole request.
        ksim::IoResult r = file->DeviceIoControl(IOCTL_KRL_NOTIFY, &b, length, &out, sizeof b);
        file->Close();
        return r;
    }

    // Copies the current mixer state and changes only loopbackOff, where 0 means loopback on, then
    // asserts that the virtual device followed.
    void SetLoopback(bool on) {
        MixerState next = State()->mixer;
        next.loopbackOff = on ? 0 : 1;
        ASSERT_EQ(ApplyMixerState(State(), next), STATUS_SUCCESS);
        ASSERT_EQ(device.Loopback(), on);
    }

    // A failed open is recorded as a non-fatal expectation with its status in hex, and the caller
    // gets null.
    std::unique_ptr<pcsim::KsFilter> OpenFilter(const std::wstring& name) {
        NTSTATUS status;
        auto f = pcsim::KsFilter::Open(processHolder.get(), name, &status);
        EXPECT_NE(f, nullptr) << "open failed: 0x" << std::hex << status;
        return f;
    }

    usbsim::VirtualKoralin device;
    std::unique_ptr<usbstack::UsbBus> bus;
    PDEVICE_OBJECT pdo = nullptr;
    // Created with the fixture; every file and filter it opens is opened under this process.
    std::unique_ptr<ksim::LocalProcess> processHolder = std::make_unique<ksim::LocalProcess>();
    std::shared_ptr<ksim::IoFile> drvFile;
};
