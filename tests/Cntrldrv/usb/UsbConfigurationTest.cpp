// KoralinDRV's USB configuration against the virtual Koralin on the platform
// USB stack, driven on a virtual clock.
#include "UsbConfiguration.h"

#include "kernel/KernelSim.h"
#include "usb/VirtualKoralin.h"
#include "usbstack/UsbBus.h"

#include <gtest/gtest.h>

namespace {

namespace vk = usbsim::koralin;

class UsbConfigurationTest : public ::testing::Test {
protected:
    void SetUp() override {
        ksim::SetClock(&clock_);
        pdo_ = bus_.Plug(device_);
        ASSERT_NE(pdo_, nullptr);
        InitUsbState(usb_);
    }
    void TearDown() override {
        ReleaseConfiguration(pdo_, usb_);
        bus_.Shutdown();
        ksim::SetClock(nullptr);
        EXPECT_EQ(ksim::PoolOutstanding(), 0u) << ksim::PoolReport();
    }

    ksim::VirtualClock clock_;
    usbsim::VirtualKoralin device_;
    usbstack::UsbBus bus_;
    PDEVICE_OBJECT pdo_ = nullptr;
    UsbState usb_;
};

TEST_F(UsbConfigurationTest, StartUpReadingConfiguresTheDevice) {
    ASSERT_EQ(ReadDeviceConfiguration(pdo_, usb_), STATUS_SUCCESS);
    EXPECT_EQ(usb_.deviceDescriptor.idVendor, vk::kVendorId);
    EXPECT_EQ(usb_.interfaceCount, 3u);
    EXPECT_NE(usb_.configHandle, nullptr);
    EXPECT_EQ(device_.Configuration(), vk::kConfigurationValue);
    EXPECT_EQ(usb_.pipeCount, 0u);  // every streaming interface starts on its empty setting
    usb_.firstStreamAlternate = usb_.secondStreamAlternate = 2;
    ASSERT_EQ(SelectStreamingInterfaces(pdo_, usb_), STATUS_SUCCESS);
    EXPECT_EQ(usb_.pipeCount, 3u);
    EXPECT_EQ(device_.Alternate(vk::kPlaybackInterface), 2);
    EXPECT_EQ(device_.Alternate(vk::kCaptureInterface), 2);
}

}  // namespace
