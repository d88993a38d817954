// Two Koralins on one driver: the ASIO shared buffer is driver-wide, so what
// one device does to it must be safe for the streams of the other.
#include "EngineFixture.h"
#include "SharedBuffer.h"

#include <atomic>
#include <chrono>
#include <thread>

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

// The panel applies a mixer state on one device while the ASIO side of the
// other replaces the driver-wide buffer. The apply starts over the ASIO
// capture rings whose routes went away, and those rings lie in the buffer
// the other device frees: nothing the two commands share orders them (each
// holds only its own device's engine lock). The sanitizer build reports the
// apply writing into the freed buffer.
TEST_F(TwoDevices, ApplyingAMixerStateWhileTheOtherDeviceReplacesTheBufferTouchesOnlyALiveBuffer) {
    SetUpAsioRings();
    Command(ConfigurationGroup, CfgStopStreaming);  // only the two callers run
    MixerState routed = state->mixer;
    for (auto& route : routed.routes[kAsioClient]) route.incomingCount = 1;
    MixerState plain = routed;
    for (auto& route : plain.routes[kAsioClient]) route.incomingCount = 0;
    const uint64_t mixerAddress = process.AllocateUser(sizeof(MixerState));
    NTSTATUS status;
    auto applierFile = ksim::OpenDeviceObject(&process, fdo, &status);
    ASSERT_EQ(status, STATUS_SUCCESS);

    std::atomic<bool> done{false};
    std::thread panel([&] {
        ksim::CallerScope caller(&process);
        std::vector<uint8_t> out;
        for (bool route = true; !done.load(); route = !route) {
            std::memcpy(process.Pointer(mixerAddress), route ? &routed : &plain, sizeof(MixerState));
            ControlRequest apply = Block(ConfigurationGroup, CfgApplyMixer);
            apply.slot16 = mixerAddress;
            EXPECT_EQ(applierFile->DeviceIoControl(IOCTL_KRL_COMMAND, &apply, sizeof apply, &out, sizeof apply).status,
                      STATUS_SUCCESS);
        }
    });
    // The ASIO host of the other device: a new buffer under the same key with
    // six large capture rings, laid out and attached for this device (large
    // rings make the apply's clearing long enough for the replacement to meet).
    constexpr uint32_t kBigCapacity = 1u << 19;
    constexpr size_t kBigRingBytes = sizeof(SharedRing) + size_t{kBigCapacity} * 4;
    for (int round = 0; round < 20; ++round) {
        ControlRequest alloc = Allocation(asioKey);
        alloc.slot76 = static_cast<uint32_t>(kBigRingBytes * 6);
        if (SendToOther(alloc) != STATUS_SUCCESS) {
            ADD_FAILURE() << "allocation " << round;
            break;
        }
        const uint64_t base = *static_cast<uint64_t*>(process.Pointer(otherResult));
        for (uint32_t c = 0; c < 6; ++c) {
            const size_t offset = c * kBigRingBytes;
            EXPECT_EQ(SharedRingView::Format(process.Pointer(base), kBigRingBytes * 6, offset, kBigCapacity, 0), 0);
            Command(StreamGroup, StrSetChannelRing, [&](ControlRequest& b) {
                b.slot56 = base + offset;
                b.slot112 = asioKey;
                b.slot44 = kCapture;
                b.slot48 = c;
            });
        }
        // Real time for the panel's next apply to be clearing these rings.
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    done = true;
    panel.join();
    applierFile.reset();
    process.FreeUser(mixerAddress);
}

}  // namespace
