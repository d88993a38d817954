// The engine's start, stop and re-layout under the sequences that once broke
// it: a rate the OUT endpoint cannot carry, buffers re-laid under a live
// stream, a start that fails half-way, streams that died before an enable.
#include "EngineFixture.h"

#include <string>

namespace {

class Lifecycle : public EngineFixture {
protected:
    void SetRate(uint32_t rate) {
        Command(StreamGroup, StrSetSampleRate, [&](ControlRequest& b) { b.slot40 = rate; });
    }
    void SetSize(uint32_t frames) {
        Command(ConfigurationGroup, CfgSetBufferSize, [&](ControlRequest& b) { b.slot40 = frames; });
    }
    void Restart() {
        Command(StreamGroup, StrResetPosition, [](ControlRequest& b) { b.slot72 = 1; });
    }
    void StartAsio(uint32_t playMask, uint32_t recMask) {
        Command(StreamGroup, StrStartChannels, [&](ControlRequest& b) {
            b.slot96 = playMask;
            b.slot100 = recMask;
            b.slot72 = 1;
        });
    }
    bool FullyUp() const {
        const EngineSnapshot s = Snapshot();
        return s.running && s.playStream && s.recStream && s.feedbackStream;
    }
    // Each streaming interface that could be selected has its stream.
    bool AStreamForEveryPipe() const {
        bool out = false, in = false, feedback = false;
        for (ULONG i = 0; i < state->usb.pipeCount; ++i) {
            const USBD_PIPE_INFORMATION& p = state->usb.pipes[i];
            if (p.PipeType != UsbdPipeTypeIsochronous) continue;
            if (!(p.EndpointAddress & 0x80)) out = true;
            else if (p.MaximumPacketSize == 4) feedback = true;
            else in = true;
        }
        const EngineSnapshot s = Snapshot();
        return s.running && s.playStream == out && s.recStream == in && s.feedbackStream == feedback;
    }
    bool NoStream() const {
        const EngineSnapshot s = Snapshot();
        return !s.playStream && !s.recStream && !s.feedbackStream;
    }
    // Every transfer of every stream still in flight, and the device hearing from us.
    void ExpectStreamingWhole(const std::string& what) {
        ASSERT_TRUE(FullyUp()) << what;
        const EngineSnapshot s = Snapshot();
        EXPECT_EQ(s.recOutstanding, 10) << what;
        EXPECT_EQ(s.feedbackOutstanding, 10) << what;
        EXPECT_EQ(static_cast<ULONG>(s.playOutstanding), s.settings.transferCount) << what;
        EXPECT_LT(s.recPos, s.settings.bufferFrames) << what;
        EXPECT_LT(s.playPos, s.settings.bufferFrames) << what;
        const uint64_t received = device.Stats().framesReceived;
        Run(10);
        EXPECT_GT(device.Stats().framesReceived, received) << what;
    }
    ULONG OutEndpointFrames() const {
        for (ULONG i = 0; i < state->usb.pipeCount; ++i)
            if (state->usb.pipes[i].EndpointAddress == usbsim::koralin::kEndpointOut)
                return state->usb.pipes[i].MaximumPacketSize / 12;
        return 0;
    }
};

TEST_F(Lifecycle, ARateBeyondTheEndpointStillPlansPacketsTheEndpointCarries) {
    SetRate(250000);
    Run(20);
    const ULONG limit = OutEndpointFrames();
    ASSERT_GT(limit, 0u);
    const EngineSnapshot s = Snapshot();
    for (ULONG i = 0; i < s.packets; ++i) EXPECT_LE(s.plan[i], limit) << "packet " << i;
    ExpectStreamingWhole("at 250000 Hz");
}

// Each path that lays the period rings out again, taken while capture
// transfers complete into them: the capture position must belong to the new
// rings (the sanitizer build catches a write past them).
TEST_F(Lifecycle, EveryPathThatReLaysBuffersStopsTheStreamsAndResetsPositions) {
    SetUpAsioRings();
    struct Row {
        const char* what;
        std::function<void()> act;
    };
    const Row rows[] = {
        {"buffer size 32 under capture", [&] { SetSize(32); }},
        {"buffer size 2048 under capture", [&] { SetSize(2048); }},
        {"reset with restart", [&] { Restart(); }},
        {"rate change while nothing is active",
         [&] {
             StartAsio(0, 0);
             SetRate(44100);
             SetSize(33);
         }},
    };
    for (const Row& row : rows) {
        SetRate(250000);
        SetSize(1024);
        StartAsio(0x1, 0x3);
        Run(7);  // mid-period: the capture position is well inside a 1024-frame period
        row.act();
        Run(30);
        ExpectStreamingWhole(row.what);
        EXPECT_TRUE(TakeViolations().empty()) << row.what;
    }
}

TEST_F(Lifecycle, EveryAllocationFailureInAStartLeavesAllStreamsOrNone) {
    File();  // opened before allocations start failing
    int failuresTried = 0;
    for (int skip = 0; skip < 1000; ++skip) {
        ksim::PoolFailAfter(skip, 1);
        ControlRequest b = Block(StreamGroup, StrResetPosition);
        b.slot72 = 1;
        Send(b);
        const bool consumed = ksim::PoolFailuresPending() == 0;
        ksim::PoolFailAfter(0, 0);
        EXPECT_TRUE(AStreamForEveryPipe() || NoStream()) << "allocation " << skip << " failed";
        if (!consumed) break;
        ++failuresTried;
        Run(2);
    }
    EXPECT_GT(failuresTried, 40) << "every transfer record and request block of the three streams";
    Restart();
    ExpectStreamingWhole("after the failures");
}

TEST_F(Lifecycle, AnEnableAfterEveryPlaybackTransferDiedStartsTheEngineAgain) {
    SetUpAsioRings();
    StartAsio(0x3, 0x3);
    Run(20);
    // A halted endpoint, not the wire's chance: every packet stalls.
    device.AddIsoFault({usbsim::koralin::kEndpointOut, 1, 0, UINT64_MAX, usbsim::PacketResult::Stall});
    Run(60);
    ASSERT_FALSE(Snapshot().playAlive) << "every playback transfer was dropped through its completion";
    device.ClearFaults();
    // The ASIO masks still say active; the next enable must bring the engine back.
    Command(StreamGroup, StrEnableChannels, [](ControlRequest& b) {
        b.slot68 = 0x1;
        b.slot72 = 1;
    });
    Run(10);
    ExpectStreamingWhole("after the enable");
    EXPECT_EQ(ActiveMask(state->routing, kAsioClient, kPlayback), 0x3u);
}

// A device that stops answering control requests leaves them pending for
// good (the USB stack has no timeout): every one the driver sends is given up
// after its timeout, so a command still returns, and once the device answers
// again the engine comes back.
TEST_F(Lifecycle, ADeviceThatStopsAnsweringDoesNotHangTheDriver) {
    device.NeverAnswer(true);
    const ksim::Ticks before = clock.Now();
    SetRate(44100);  // stop, alternate 0, the rate, alternates 2, a start that finds no pipe
    EXPECT_LT(clock.Now() - before, 60 * ksim::kTicksPerSecond) << "five requests of five seconds each, at most";
    EXPECT_TRUE(TakeViolations().empty());
    device.NeverAnswer(false);
    SetRate(48000);
    EXPECT_EQ(device.SampleRate(), 48000u);
    ExpectStreamingWhole("answering again");
}

TEST_F(Lifecycle, DisablingTheLastChannelLeavesTheStreamsRunning) {
    EnableChannel(state, 0, 0, 1, 1);
    EnableChannel(state, 0, 0, 1, 0);
    EXPECT_FALSE(AnyActive(state->routing));
    Run(10);
    ExpectStreamingWhole("after the last channel went off");
}

TEST_F(Lifecycle, EnablingWhileTheEngineCannotStartLeavesTheBitClear) {
    Command(ConfigurationGroup, CfgStopStreaming);
    ASSERT_TRUE(NoStream());
    ksim::PoolFailNext(1000000);
    EnableChannel(state, 0, 0, 1, 1);
    ksim::PoolFailNext(0);
    EXPECT_EQ(ActiveMask(state->routing, kWaveRtClient, kPlayback), 0u);
    EXPECT_TRUE(NoStream());
    EnableChannel(state, 0, 0, 1, 1);
    EXPECT_EQ(ActiveMask(state->routing, kWaveRtClient, kPlayback), 0x2u);
    ExpectStreamingWhole("once allocations work again");
}

TEST_F(Lifecycle, BufferSizeRequestsAreClampedOrRefused) {
    struct Row {
        uint32_t frames, guard;
        bool hwChannelActive;
        NTSTATUS status;
        uint32_t resulting;
    };
    const Row rows[] = {
        {16, 0, false, STATUS_INVALID_PARAMETER, 512},
        {31, 0, false, STATUS_INVALID_PARAMETER, 512},
        {32, 0, false, STATUS_SUCCESS, 32},
        {33, 0, false, STATUS_SUCCESS, 33},
        {4096, 0, false, STATUS_SUCCESS, 2048},
        {256, 1, true, STATUS_INVALID_PARAMETER, 512},
        {256, 1, false, STATUS_SUCCESS, 256},
        {256, 0, true, STATUS_SUCCESS, 256},
    };
    for (const Row& r : rows) {
        SetSize(512);
        if (r.hwChannelActive) EnableChannel(state, 0, 0, 1, 1);
        ControlRequest b = Block(ConfigurationGroup, CfgSetBufferSize);
        b.slot40 = r.frames;
        b.slot44 = r.guard;
        EXPECT_EQ(Send(b).status, r.status) << r.frames << " guard " << r.guard;
        EXPECT_EQ(Settings(engine).bufferFrames, r.resulting) << r.frames << " guard " << r.guard;
        EXPECT_EQ(state->statusBlock->bufferFrames, r.resulting);
        if (r.hwChannelActive) EnableChannel(state, 0, 0, 1, 0);
    }
    ExpectStreamingWhole("after the table");
}

TEST_F(Lifecycle, PacketAndPeriodCountsFollowTheBufferSize) {
    struct Row {
        ULONG frames, packets, periods;
    };
    const Row rows[] = {{32, 8, 8}, {64, 8, 4}, {95, 8, 4}, {96, 16, 8}, {256, 16, 8}, {2048, 16, 8}};
    for (const auto& r : rows) {
        SetSize(r.frames);
        const EngineSnapshot s = Snapshot();
        EXPECT_EQ(s.packets, r.packets) << r.frames;
        EXPECT_EQ(s.periods, r.periods) << r.frames;
        EXPECT_EQ(s.periodBytes, r.frames * 16) << r.frames;
    }
}

// Sequences a hostile client can send, each ending with every stream back at
// 48 kHz: rates no device runs at, sizes and restarts under them, ASIO
// channels on while the engine cannot start, a mixer state that stops the
// engine or changes the transfer count, all with transfers completing in
// between (the sanitizer build watches the period rings).
TEST_F(Lifecycle, AfterAnySequenceFortyEightKilohertzBringsEveryStreamBack) {
    SetUpAsioRings();
    auto applyMixer = [&](const std::function<void(MixerState&)>& change) {
        const uint64_t address = process.AllocateUser(sizeof(MixerState));
        MixerState next = state->mixer;
        change(next);
        std::memcpy(process.Pointer(address), &next, sizeof next);
        Command(ConfigurationGroup, CfgApplyMixer, [&](ControlRequest& b) { b.slot16 = address; });
        process.FreeUser(address);
    };
    struct Row {
        const char* what;
        std::function<void()> act;
    };
    const Row rows[] = {
        {"rate 0, then a size and a restart", [&] { SetRate(0); Run(3); SetSize(32); Restart(); }},
        {"rate 1 with ASIO channels going on", [&] { SetRate(1); StartAsio(0x3F, 0x3F); Run(5); SetSize(2048); }},
        {"rate 7999 and the smallest size", [&] { SetRate(7999); SetSize(32); Run(5); Restart(); }},
        {"rate 0xFFFFFFFF under capture", [&] { StartAsio(0, 0x1); SetRate(0xFFFFFFFF); Run(5); SetSize(33); }},
        {"stopped, resized, enabled at 250 kHz",
         [&] {
             Command(ConfigurationGroup, CfgStopStreaming);
             SetSize(2047);
             Command(StreamGroup, StrEnableChannels, [](ControlRequest& b) {
                 b.slot68 = 0x10001;
                 b.slot72 = 1;
             });
             SetRate(250000);
             Run(5);
         }},
        {"transfer count 9 then 0 at 192 kHz and 32 frames",
         [&] {
             applyMixer([](MixerState& m) { m.transferCount = 9; });
             SetRate(192000);
             SetSize(32);
             Run(5);
             applyMixer([](MixerState& m) { m.transferCount = 0; });
         }},
        {"mode 1 stops the engine, then an enable", [&] {
             StartAsio(0x1, 0x1);
             applyMixer([](MixerState& m) { m.modeRequest = 1; });
             Run(5);
             Command(StreamGroup, StrEnableChannels, [](ControlRequest& b) {
                 b.slot68 = 0x2;
                 b.slot72 = 1;
             });
         }},
    };
    for (const Row& row : rows) {
        row.act();
        Run(20);
        SetRate(48000);
        Run(20);
        ExpectStreamingWhole(row.what);
        EXPECT_TRUE(TakeViolations().empty()) << row.what;
        StartAsio(0, 0);
        Command(StreamGroup, StrStartChannels, [](ControlRequest& b) {
            b.slot96 = 0x3F;
            b.slot100 = 0x3F;
            b.slot72 = 0;
        });
    }
}

}  // namespace
