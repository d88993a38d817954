// Fixture: the virtual Koralin plugged into the bus on a virtual clock,
// configured with both streaming interfaces on their 24-bit setting.
#pragma once

#include "UsbTestClient.h"
#include "usb/VirtualKoralin.h"

#include <gtest/gtest.h>

namespace usbtest {

namespace vk = usbsim::koralin;
constexpr ksim::Ticks kMs = ksim::kTicksPerMillisecond;
constexpr ksim::Ticks kMicroframe = usbstack::kTicksPerMicroframe;

class KoralinOnBus : public ::testing::Test {
protected:
    void SetUp() override {
        ksim::SetClock(&clock);
        pdo = bus.Plug(device);
        ASSERT_NE(pdo, nullptr);
        std::vector<uint8_t> config = usbsim::VirtualKoralin::ConfigurationDescriptor();
        ASSERT_EQ(SelectConfiguration(pdo, config, pipes), STATUS_SUCCESS);
        ASSERT_EQ(SelectInterface(pdo, pipes, vk::kPlaybackInterface, vk::kAlternate24Bit, 2), STATUS_SUCCESS);
        ASSERT_EQ(SelectInterface(pdo, pipes, vk::kCaptureInterface, vk::kAlternate24Bit, 1), STATUS_SUCCESS);
        out = pipes.Handle(vk::kEndpointOut);
        in = pipes.Handle(vk::kEndpointIn);
        feedback = pipes.Handle(vk::kEndpointFeedback);
        // The configuration requests completed at the controller's steps:
        // time is counted from here, on a frame.
        base = clock.Now();
    }
    void TearDown() override {
        bus.Shutdown();
        ksim::SetClock(nullptr);
        EXPECT_EQ(ksim::PoolOutstanding(), 0u) << ksim::PoolReport();
    }
    // Times and frames from the end of the set-up.
    void AdvanceTo(ksim::Ticks t) { clock.RunUntil(base + t); }
    ksim::Ticks Now() const { return clock.Now() - base; }
    ULONG Frame(ksim::Ticks t) const { return static_cast<ULONG>((base + t) / kMs); }
    ksim::Ticks base = 0;

    ksim::VirtualClock clock;
    usbsim::VirtualKoralin device;
    usbstack::UsbBus bus;
    PDEVICE_OBJECT pdo = nullptr;
    Pipes pipes;
    USBD_PIPE_HANDLE out = nullptr, in = nullptr, feedback = nullptr;
};

inline ULONG Le32(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | ULONG{p[3]} << 24; }

}  // namespace usbtest
