// Two Koralins on one driver: the ASIO shared buffer is driver-wide, so what
// one device does to it must be safe for the streams of the other.
#include "EngineFixture.h"
#include "SharedBuffer.h"

namespace {

class TwoDevices : public EngineFixture {
protected:
    void SetUp() override {
        EngineFixture::SetUp();
        otherPdo = bus->Plug(otherDevice);
        ASSERT_NE(otherPdo, nullptr);
        ASSERT_EQ(driver->DriverExtension->AddDevice(driver, otherPdo), STATUS_SUCCESS);
        ASSERT_EQ(ksim::SendPnp(otherPdo, IRP_MN_START_DEVICE), STATUS_SUCCESS);
        NTSTATUS status;
        otherFile = ksim::OpenDeviceObject(&process, otherPdo->AttachedDevice, &status);
        ASSERT_EQ(status, STATUS_SUCCESS);
    }
    void TearDown() override {
        otherFile.reset();
        if (otherPdo) RemoveOther();
        EngineFixture::TearDown();
    }
    void RemoveOther() {
        otherFile.reset();
        ksim::SendPnp(otherPdo, IRP_MN_REMOVE_DEVICE);
        otherPdo = nullptr;
    }
    NTSTATUS SendToOther(ControlRequest& b) {
        std::vector<uint8_t> out;
        return otherFile->DeviceIoControl(IOCTL_KRL_COMMAND, &b, sizeof b, &out, sizeof b).status;
    }
    // This device's ASIO side streaming on its rings, as a host would have it.
    void StreamAsio() {
        SetUpAsioRings();
        Command(StreamGroup, StrStartChannels, [](ControlRequest& b) {
            b.slot96 = 0x3;
            b.slot100 = 0x3;
            b.slot72 = 1;
        });
        Run(10);
    }
    ControlRequest Allocation(uint64_t key) {
        ControlRequest b = Block(StreamGroup, StrAllocSharedBuffer);
        b.slot12 = 1;
        b.slot76 = 4096;
        b.slot80 = otherResult;
        b.slot112 = key;
        return b;
    }
    bool AnyRingAttached() const {
        for (const auto& direction : state->routing.asioRings)
            for (const SharedRing* ring : direction)
                if (ring) return true;
        return false;
    }

    usbsim::VirtualKoralin otherDevice;
    PDEVICE_OBJECT otherPdo = nullptr;
    std::shared_ptr<ksim::IoFile> otherFile;
    uint64_t otherResult = process.AllocateUser(8);
};

TEST_F(TwoDevices, TheBufferInUseOnOneDeviceIsNotReplacedThroughTheOther) {
    StreamAsio();
    state->statusBlock->StoreBusyWord(1);
    void* const before = g_sharedBuffer.kernelAddress;
    ControlRequest b = Allocation(asioKey);
    EXPECT_EQ(SendToOther(b), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(g_sharedBuffer.kernelAddress, before);
    EXPECT_TRUE(AnyRingAttached());
    Run(20);
}

// The sanitizer build reports the other device's completions touching the
// freed buffer if its rings were left attached.
TEST_F(TwoDevices, FreeingTheBufferThroughOneDeviceDetachesTheRingsOfEveryDevice) {
    struct Row {
        const char* what;
        std::function<void()> free;
    };
    const Row rows[] = {
        {"another key", [&] {
             ControlRequest b = Allocation(asioKey + 1000);
             SendToOther(b);
         }},
        {"size 0", [&] {
             ControlRequest b = Allocation(asioKey);
             b.slot76 = 0;
             EXPECT_EQ(SendToOther(b), STATUS_SUCCESS);
         }},
        {"the other device's removal", [&] { RemoveOther(); }},
    };
    for (const Row& row : rows) {
        StreamAsio();
        ASSERT_TRUE(AnyRingAttached()) << row.what;
        row.free();
        EXPECT_FALSE(AnyRingAttached()) << row.what;
        Run(20);
        EXPECT_TRUE(TakeViolations().empty()) << row.what;
        Command(StreamGroup, StrStartChannels, [](ControlRequest& b) { b.slot72 = 0; });
    }
}

}  // namespace
