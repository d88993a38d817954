// The machine as Windows would run it: the virtual Koralin plugged into the
// USB bus and reported to the PnP manager, which loads KoralinDRV for it and
// the test child driver for its child, in virtual time.
#pragma once

#include "ControlRequest.h"
#include "DeviceRecord.h"
#include "DeviceState.h"
#include "KernelFixture.h"
#include "TestChildDriver.h"
#include "kernel/PnpManager.h"
#include "usb/VirtualKoralin.h"
#include "usbstack/UsbBus.h"

#include <memory>

class MachineFixture : public KernelFixture {
protected:
    void SetUp() override {
        KernelFixture::SetUp();
        testchild::g = testchild::Observed{};
        ksim::RegisterPnpDriver(L"USB\\VID_2A3B&PID_0223", DriverEntry, L"\\Driver\\KoralinDRV");
        ksim::RegisterPnpDriver(L"ZRA\\KORALIN_01", testchild::DriverEntry, L"\\Driver\\KoralinTestChild");
        bus = std::make_unique<usbstack::UsbBus>();
    }

    void TearDown() override {
        file.reset();
        ksim::PnpShutdown();
        bus->Shutdown();
        bus.reset();
        ksim::ForgetPnpDrivers();
        processHolder.reset();
        KernelFixture::TearDown();
    }

    // Plugs the device and lets the PnP manager bring it up.
    NTSTATUS Plug() {
        pdo = bus->Plug(device);
        if (!pdo) return STATUS_NO_SUCH_DEVICE;
        return ksim::PnpDeviceArrived(pdo);
    }

    // Cable pulled: the bus fails everything, the PnP manager surprise-removes.
    void Unplug() {
        file.reset();
        bus->Unplug(pdo);
        ksim::PnpDeviceGone(pdo);
    }

    // After an unplug: the removal, and the port gone.
    void FinishRemoval() {
        file.reset();
        EXPECT_EQ(ksim::PnpRemoveDevice(pdo), STATUS_SUCCESS);
        EXPECT_TRUE(bus->DeletePdo(pdo));
        pdo = nullptr;
    }

    PDEVICE_OBJECT Fdo() const { return pdo ? pdo->AttachedDevice : nullptr; }
    DeviceRecord* Record() const { return Fdo() ? RecordOf(Fdo()) : nullptr; }
    DeviceState* State() const { return Record() ? Record()->state : nullptr; }
    PDEVICE_OBJECT Child() const {
        const auto children = ksim::PnpChildrenOf(pdo);
        return children.empty() ? nullptr : children.front();
    }

    ksim::IoFile& File() {
        if (!file) {
            NTSTATUS status;
            file = ksim::OpenDeviceObject(processHolder.get(), Fdo(), &status);
            EXPECT_EQ(status, STATUS_SUCCESS);
        }
        return *file;
    }

    ksim::IoResult Send(ControlRequest& block) {
        std::vector<uint8_t> out;
        ksim::IoResult r = File().DeviceIoControl(IOCTL_KRL_COMMAND, &block, sizeof block, &out, sizeof block);
        if (NT_SUCCESS(r.status) && out.size() >= sizeof block) std::memcpy(&block, out.data(), sizeof block);
        return r;
    }

    static ControlRequest Block(uint32_t group, uint32_t command) {
        ControlRequest b{};
        b.group = group;
        b.command = command;
        return b;
    }

    void Run(double milliseconds) { clock.Advance(static_cast<ksim::Ticks>(milliseconds * ksim::kTicksPerMillisecond)); }

    usbsim::VirtualKoralin device;
    std::unique_ptr<usbstack::UsbBus> bus;
    PDEVICE_OBJECT pdo = nullptr;
    std::unique_ptr<ksim::LocalProcess> processHolder = std::make_unique<ksim::LocalProcess>();
    ksim::LocalProcess& process = *processHolder;
    std::shared_ptr<ksim::IoFile> file;
};
