// KoralinDRV on the kernel platform with a virtual Koralin on the USB bus, in
// virtual time, driven the way the PnP and I/O managers drive a real driver.
#pragma once

#include "ControlRequest.h"
#include "DeviceRecord.h"
#include "DeviceState.h"
#include "KernelFixture.h"
#include "usb/VirtualKoralin.h"
#include "usbstack/UsbBus.h"

#include <memory>

// Test frame for KoralinDRV on one virtual Koralin. SetUp loads the driver and adds the device but
// does not start it. Tests start it with StartDevice, then send requests through File and Send.
// TearDown takes everything down in reverse order.
class DriverFixture : public KernelFixture {
protected:
    // The device is plugged first so a PDO exists to hand to AddDevice. The FDO is whatever
    // AddDevice attached above that PDO. A failed ASSERT returns early and leaves fdo null, so
    // TearDown then skips RemoveDevice.
    void SetUp() override {
        KernelFixture::SetUp();
        bus = std::make_unique<usbstack::UsbBus>();
        pdo = bus->Plug(device);
        ASSERT_NE(pdo, nullptr);
        NTSTATUS status;
        driver = ksim::LoadDriver(DriverEntry, L"\\Driver\\KoralinDRV", &status);
        ASSERT_EQ(status, STATUS_SUCCESS);
        ASSERT_EQ(driver->DriverExtension->AddDevice(driver, pdo), STATUS_SUCCESS);
        fdo = pdo->AttachedDevice;
        ASSERT_NE(fdo, nullptr);
        record = RecordOf(fdo);
    }

    // The handle closes before the removal, and the device is removed before the bus shuts down
    // and the driver unloads. The process goes last, just ahead of the pool and verifier checks in
    // KernelFixture::TearDown.
    void TearDown() override {
        file.reset();
        if (fdo) RemoveDevice();
        bus->Shutdown();
        bus.reset();
        if (driver) ksim::UnloadDriver(driver);
        processHolder.reset();  // its handles hold kernel objects
        KernelFixture::TearDown();
    }

    // SetUp leaves the device unstarted, so a test can look at it before start; tests that need it
    // running call this.
    NTSTATUS StartDevice() { return ksim::SendPnp(pdo, IRP_MN_START_DEVICE); }

    // The handle is closed before removal. fdo and record are cleared because the removal deletes
    // the device object, and the cleared fdo keeps TearDown from removing the device a second
    // time.
    void RemoveDevice() {
        file.reset();
        ksim::SendPnp(pdo, IRP_MN_REMOVE_DEVICE);
        fdo = nullptr;
        record = nullptr;
    }

    // One handle per test, opened on first use in the test's own process and reused until
    // RemoveDevice or TearDown drops it.
    ksim::IoFile& File() {
        if (!file) {
            NTSTATUS status;
            file = ksim::OpenDeviceObject(processHolder.get(), fdo, &status);
            EXPECT_EQ(status, STATUS_SUCCESS);
        }
        return *file;
    }

    // A zeroed request with only group and command filled in, so every other field reaches the
    // driver as zero.
    static ControlRequest Block(uint32_t group, uint32_t command) {
        ControlRequest b{};
        b.group = group;
        b.command = command;
        return b;
    }

    // One request as a user-mode DeviceIoControl sends it; `block` receives
    // what came back (unchanged when the request failed).
    ksim::IoResult Send(ControlRequest& block, ULONG code = IOCTL_KRL_COMMAND, ULONG inLength = sizeof(ControlRequest),
                        ULONG outLength = sizeof(ControlRequest)) {
        std::vector<uint8_t> out;
        ksim::IoResult r = File().DeviceIoControl(code, &block, inLength, &out, outLength);
        // The block is overwritten only if the driver succeeded and both the returned buffer and
        // the reported byte count cover a whole request. A shorter answer leaves the caller's
        // block as it was sent.
        if (NT_SUCCESS(r.status) && out.size() >= sizeof block && r.information >= sizeof block)
            std::memcpy(&block, out.data(), sizeof block);
        return r;
    }

    // Null while the record has no state yet.
    Engine* TheEngine() { return record->state ? record->state->engine : nullptr; }
    EngineSettings TheSettings() { return Settings(TheEngine()); }

    usbsim::VirtualKoralin device;
    std::unique_ptr<usbstack::UsbBus> bus;
    PDRIVER_OBJECT driver = nullptr;
    PDEVICE_OBJECT pdo = nullptr;
    PDEVICE_OBJECT fdo = nullptr;
    DeviceRecord* record = nullptr;
    std::unique_ptr<ksim::LocalProcess> processHolder = std::make_unique<ksim::LocalProcess>();
    // An alias for the object processHolder owns; TearDown resets the holder.
    ksim::LocalProcess& process = *processHolder;
    std::shared_ptr<ksim::IoFile> file;
};
