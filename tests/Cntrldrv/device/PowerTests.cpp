// Power of the functional device through the power manager: sleep maps to
// D3 whatever the capabilities allow, the streams stop before the device
// sleeps, and waking re-applies the state and resumes streaming on its own.
#include "MachineFixture.h"

#include "FrameRing.h"

namespace {

class Power : public MachineFixture {
protected:
    void SetUp() override {
        MachineFixture::SetUp();
        ASSERT_EQ(Plug(), STATUS_SUCCESS);
    }
};

// Both capability entries are rewritten at the start of every round, so each sleep state is tested
// against a table that allows a lighter state than D3. The device must still go to D3 and stop its
// engine, and nothing new may be submitted while it sleeps. Returning to working must bring it
// back to D0 with no power request left outstanding.
TEST_F(Power, SleepMapsToD3EvenWhenTheCapabilitiesAllowD1OrD2) {
    for (SYSTEM_POWER_STATE sleep : {PowerSystemSleeping1, PowerSystemSleeping3}) {
        Record()->capabilities.DeviceState[PowerSystemSleeping1] = PowerDeviceD1;
        Record()->capabilities.DeviceState[PowerSystemSleeping3] = PowerDeviceD2;
        ASSERT_EQ(ksim::PoSetSystemState(sleep), STATUS_SUCCESS) << sleep;
        EXPECT_EQ(Record()->devicePowerState, static_cast<ULONG>(PowerDeviceD3)) << sleep;
        EXPECT_EQ(Record()->systemPowerState, static_cast<ULONG>(sleep));
        EXPECT_EQ(ksim::PoReportedDeviceState(Fdo()), PowerDeviceD3);
        EXPECT_FALSE(IsRunning(State()->engine));
        // The count is taken after the engine has stopped, so any submission during the following
        // Run would mean a stream kept going into a sleeping device.
        const uint64_t submitted = bus->Stats(pdo).isoSubmitted;
        Run(20);
        EXPECT_EQ(bus->Stats(pdo).isoSubmitted, submitted) << "nothing in flight to a sleeping device";

        ASSERT_EQ(ksim::PoSetSystemState(PowerSystemWorking), STATUS_SUCCESS);
        EXPECT_EQ(Record()->devicePowerState, static_cast<ULONG>(PowerDeviceD0));
        EXPECT_EQ(Record()->systemPowerState, static_cast<ULONG>(PowerSystemWorking));
        EXPECT_EQ(ksim::PoReportedDeviceState(Fdo()), PowerDeviceD0);
        // A count of zero shows that every system and device power request this round reached
        // completion before the next change.
        EXPECT_EQ(ksim::PoOutstandingRequests(), 0u);
    }
    EXPECT_TRUE(TakeViolations().empty()) << "every power request let the next one start";
}

// Capture is attached and started through the WaveRT side, and the mixer is set to 96000 with
// loopback off. The system then sleeps and wakes. Afterwards the control log must show the mixer
// and the rate sent again, and capture must run with no client message after the wake.
TEST_F(Power, WakingWhileStreamingReappliesTheStateAndStreamingResumesWithoutTheClient) {
    FrameRing fifo;
    std::vector<uint8_t> storage(size_t{8192} * 8);
    // The ring has 8 pieces of 8192 bytes, which matches the storage vector's size exactly.
    fifo.Init(8, 8192, storage.data(), true);
    fifo.channels = 2;
    DeviceMessage attach{kCapture, 0, 0, 2, reinterpret_cast<uintptr_t>(&fifo), 0, 0};
    testchild::Send(MsgAttachFifo, attach);
    DeviceMessage start{kCapture, 0, 0, 2, 0, 0, 0};
    testchild::Send(MsgStartChannels, start);
    const uint64_t address = process.AllocateUser(sizeof(MixerState));
    MixerState m = State()->mixer;
    m.rate = 96000;
    m.loopbackOff = 1;
    // CfgApplyMixer reads the mixer from the caller address in slot16, so the changed state is
    // first copied into that user allocation.
    std::memcpy(process.Pointer(address), &m, sizeof m);
    ControlRequest apply = Block(ConfigurationGroup, CfgApplyMixer);
    apply.slot16 = address;
    ASSERT_EQ(Send(apply).status, STATUS_SUCCESS);
    Run(30);

    ASSERT_EQ(ksim::PoSetSystemState(PowerSystemSleeping3), STATUS_SUCCESS);
    // The FIFO is emptied and the log is cleared while the device sleeps. Whatever the log and
    // Fill show afterwards therefore comes only from the wake.
    fifo.Reset();
    device.ClearControlLog();
    ASSERT_EQ(ksim::PoSetSystemState(PowerSystemWorking), STATUS_SUCCESS);
    const std::vector<usbsim::ControlRecord> log = device.ControlLog();
    bool modeSequence = false, rate = false;
    // Every window of three consecutive control requests is checked for those first data bytes in
    // that order. The bound i + 2 < log.size() keeps the window inside the log, and a log shorter
    // than three entries leaves modeSequence false.
    for (size_t i = 0; i + 2 < log.size(); ++i)
        modeSequence = modeSequence || (log[i].data[0] == 0x5A && log[i + 1].data[0] == 0xA5 && log[i + 2].data[0] == 3);
    for (const auto& r : log) {
        uint32_t value = 0;
        // Only requests whose dataLength is exactly 4 count, so a longer payload that happens to
        // start with 96000 is not taken for the rate.
        std::memcpy(&value, r.data.data(), 4);
        rate = rate || (r.dataLength == 4 && value == 96000);
    }
    EXPECT_TRUE(modeSequence) << "the mixer state went to the device again";
    EXPECT_TRUE(rate) << "and the rate";
    EXPECT_FALSE(device.Loopback());
    EXPECT_EQ(device.SampleRate(), 96000u);

    // Bits 0 and 1 are the channels the capture start requested before sleeping. The client sent
    // nothing since, so the driver put the mask back itself.
    EXPECT_EQ(ActiveMask(State()->routing, kWaveRtClient, kCapture), 0x3u) << "the client did nothing";
    const uint64_t completed = bus->Stats(pdo).isoCompleted;
    Run(50);
    EXPECT_GT(bus->Stats(pdo).isoCompleted, completed);
    EXPECT_GT(fifo.Fill(), 96u * 40) << "capture reaches the FIFO again";
    // The channels are stopped and the FIFO detached (the attach message with a zero FIFO address)
    // so the driver no longer refers to this local ring when the test returns.
    DeviceMessage stop{kCapture, 0, 0, 2, 0, 0, 0};
    testchild::Send(MsgStopChannels, stop);
    DeviceMessage detach{kCapture, 0, 0, 2, 0, 0, 0};
    testchild::Send(MsgAttachFifo, detach);
    process.FreeUser(address);
}

// While the device sleeps nothing reaches it: a client's commands that would
// start the engine or talk to the device are refused, the WaveRT side's
// start and rate messages are not served, and nothing goes to the bus. Awake
// again, both are served.
TEST_F(Power, ASleepingDeviceHearsNothingFromItsClients) {
    // The device sleeps before any client call, so every request below meets a device in D3.
    ASSERT_EQ(ksim::PoSetSystemState(PowerSystemSleeping3), STATUS_SUCCESS);
    device.ClearControlLog();
    const uint64_t submitted = bus->Stats(pdo).isoSubmitted;
    ControlRequest rate = Block(StreamGroup, StrSetSampleRate);
    rate.slot40 = 96000;
    EXPECT_EQ(Send(rate).status, STATUS_INVALID_DEVICE_REQUEST);
    ControlRequest buffer = Block(ConfigurationGroup, CfgSetBufferSize);
    buffer.slot40 = 512;
    EXPECT_EQ(Send(buffer).status, STATUS_INVALID_DEVICE_REQUEST);
    DeviceMessage start{kPlayback, 0, 0, 2, 0, 0, 0};
    testchild::Send(MsgStartChannels, start);
    DeviceMessage restart{44100, 0, 0, 0, 0, 0, 0};
    testchild::Send(23, restart);
    DeviceMessage format{};
    // The format request carries its own status back inside the message, read with U32At24 below.
    format.slot4 = 88200;
    format.SetU32At20(3);
    testchild::Send(MsgSetFormat, format);
    EXPECT_EQ(format.U32At24(), static_cast<uint32_t>(STATUS_INVALID_DEVICE_REQUEST));
    // The run gives any deferred work time to start the engine or submit a transfer before the
    // checks.
    Run(20);
    EXPECT_FALSE(IsRunning(State()->engine));
    EXPECT_EQ(ActiveMask(State()->routing, kWaveRtClient, kPlayback), 0u);
    EXPECT_EQ(bus->Stats(pdo).isoSubmitted, submitted) << "nothing in flight to a sleeping device";
    EXPECT_TRUE(device.ControlLog().empty()) << "no request to a sleeping device";

    ASSERT_EQ(ksim::PoSetSystemState(PowerSystemWorking), STATUS_SUCCESS);
    // The same rate block that was refused while asleep now reaches the device.
    EXPECT_EQ(Send(rate).status, STATUS_SUCCESS);
    EXPECT_EQ(device.SampleRate(), 96000u);
    // The start that went unserved during sleep is sent again and now turns on channels 0 and 1.
    testchild::Send(MsgStartChannels, start);
    EXPECT_EQ(ActiveMask(State()->routing, kWaveRtClient, kPlayback), 0x3u);
    const uint64_t completed = bus->Stats(pdo).isoCompleted;
    Run(20);
    EXPECT_GT(bus->Stats(pdo).isoCompleted, completed);
    DeviceMessage stop{kPlayback, 0, 0, 2, 0, 0, 0};
    testchild::Send(MsgStopChannels, stop);
}

// The pool is set to let one allocation through and fail the next, so the request itself exists
// but its bookkeeping record cannot be made. The device must stay in D0.
TEST_F(Power, APowerRequestWithoutRoomForItsBookkeepingFails) {
    POWER_STATE s;
    s.DeviceState = PowerDeviceD3;
    ksim::PoolFailAfter(1, 1);  // the request itself, then the bookkeeping record
    EXPECT_EQ(ksim::SendPower(pdo, IRP_MN_SET_POWER, DevicePowerState, s), STATUS_INSUFFICIENT_RESOURCES);
    ksim::PoolFailAfter(0, 0);
    EXPECT_EQ(Record()->devicePowerState, static_cast<ULONG>(PowerDeviceD0));
}

}  // namespace
