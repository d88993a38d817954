// Audio moving between the virtual Koralin and the clients, on time and
// bit-exact, paced by the feedback endpoint, surviving transfer failures.
#include "EngineFixture.h"

#include "usb/AudioSignals.h"

namespace {

class Streaming : public EngineFixture {
protected:
    void FillFifo(FrameRing* fifo, uint32_t frames, int32_t value) {
        RingRegion w = fifo->ReserveWrite(frames);
        auto* d = reinterpret_cast<int32_t*>(w.first);
        for (uint32_t i = 0; i < w.firstCount * fifo->channels; ++i) d[i] = value;
        fifo->CommitWrite(w.firstCount);
    }
    void SetRateAndSize(ULONG rate, ULONG frames) {
        Command(StreamGroup, StrSetSampleRate, [&](ControlRequest& b) { b.slot40 = rate; });
        Command(ConfigurationGroup, CfgSetBufferSize, [&](ControlRequest& b) { b.slot40 = frames; });
        ASSERT_EQ(device.SampleRate(), rate);
        ASSERT_EQ(state->statusBlock->bufferFrames, frames);
    }
    void StartAsio(uint32_t playMask, uint32_t recMask) {
        Command(StreamGroup, StrStartChannels, [&](ControlRequest& b) {
            b.slot96 = playMask;
            b.slot100 = recMask;
            b.slot72 = 1;
        });
    }
};

// A Windows audio stream stopped while it was still starting leaves the next
// start its whole allowance (20 ms of silence before its first audio): 15 ms
// unfed, stopped and reset, then 15 ms unfed again is no late period; 15 ms
// more is.
TEST_F(Streaming, EachStartOfAFifoStreamHasItsWholeAllowance) {
    SetRateAndSize(48000, 256);
    FrameRing* fifo = AttachFifo(kPlayback, 2);
    auto channels = [&](bool on) {
        for (uint32_t c : {0u, 1u}) EnableChannel(state, kWaveRtClient, kPlayback, c, on);
    };
    auto late = [&] { return Snapshot().latePeriods[kWaveRtClient][kPlayback]; };
    channels(true);
    Run(15);
    channels(false);
    fifo->Reset();
    channels(true);
    Run(15);
    EXPECT_EQ(late(), 0u);
    Run(15);
    EXPECT_GT(late(), 0u) << "a stream never fed is late once its allowance is spent";
}

// Device inputs carry a counting pattern; the ASIO capture rings must hold
// it without a gap or a changed bit, at every rate and buffer size.
TEST_F(Streaming, CapturePathIsBitExactAtEveryRateAndBufferSize) {
    SetUpAsioRings();
    SetLoopback(false);
    for (unsigned c = 0; c < 4; ++c) device.SetTestPattern(c);
    for (ULONG rate : {44100u, 48000u, 88200u, 96000u, 176400u, 192000u}) {
        for (ULONG frames : {32u, 256u, 2048u}) {
            SetRateAndSize(rate, frames);
            StartAsio(0, 0xF);
            for (uint32_t c = 0; c < 4; ++c) AsioRing(1, c).Reset();
            Run(40.0 + 2000.0 * frames / rate);
            for (uint32_t c = 0; c < 4; ++c) {
                SharedRingView ring = AsioRing(1, c);
                RingRegion r = ring.PeekRead(ring.Fill());
                ASSERT_GE(r.count(), frames) << rate << "/" << frames << " ch " << c;
                std::vector<int32_t> got(r.count());
                std::memcpy(got.data(), r.first, r.firstCount * 4);
                if (r.secondCount) std::memcpy(got.data() + r.firstCount, r.second, r.secondCount * 4);
                // Find the pattern position of the first sample, then every
                // following sample must be the next one.
                const int32_t first = got[0] >> 8;
                const uint32_t index = static_cast<uint32_t>(first) & 0x3FFFFF;
                ASSERT_EQ(static_cast<uint32_t>(got[0]) & 0xFF, 0u);
                for (size_t i = 0; i < got.size(); ++i) {
                    const int32_t want = usbsim::TestPatternSource::Value(c, index + i);
                    ASSERT_EQ(got[i], static_cast<int32_t>(static_cast<uint32_t>(want) << 8))
                        << rate << "/" << frames << " ch " << c << " sample " << i;
                }
            }
            StartAsio(0, 0);
            Command(StreamGroup, StrEnableChannels, [](ControlRequest& b) { b.slot68 = 0xF0000; b.slot72 = 0; });
        }
    }
}

// A WaveRT playback FIFO's samples must reach the device outputs unchanged
// in their upper 24 bits.
TEST_F(Streaming, PlaybackPathIsBitExactAtEveryRateAndBufferSize) {
    for (ULONG rate : {44100u, 48000u, 88200u, 96000u, 176400u, 192000u}) {
        for (ULONG frames : {32u, 256u, 2048u}) {
            SetRateAndSize(rate, frames);
            FrameRing* fifo = AttachFifo(0, 4);
            const uint32_t total = 16384;
            RingRegion w = fifo->ReserveWrite(total);
            auto* data = reinterpret_cast<int32_t*>(w.first);
            for (uint32_t i = 0; i < w.firstCount * 4; ++i)
                data[i] = static_cast<int32_t>(((i * 2654435761u) & 0xFFFFFF00u) | 0x5A);  // low byte must vanish
            fifo->CommitWrite(w.firstCount);
            auto sink = std::make_shared<usbsim::CaptureSink>(1 << 16);
            device.AddSink(sink);
            for (uint32_t c = 0; c < 4; ++c) EnableChannel(state, 0, 0, c, 1);
            Run(1000.0 * 8192 / rate);
            device.RemoveSink(sink);
            for (uint32_t c = 0; c < 4; ++c) EnableChannel(state, 0, 0, c, 0);
            const std::vector<int32_t> played = sink->Samples();
            // Skip the silence before the first mixed period.
            size_t start = 0;
            while (start < played.size() && played[start] == 0) ++start;
            start -= start % 4;
            ASSERT_GT(played.size() - start, size_t{4} * frames) << rate << "/" << frames;
            for (size_t i = 0; start + i < played.size() && i < size_t{4} * 4096; ++i) {
                const int32_t want = data[i] >> 8;
                ASSERT_EQ(played[start + i], want) << rate << "/" << frames << " sample " << i;
            }
            for (uint32_t c = 0; c < kClientChannels; ++c) AttachClientRing(state, kWaveRtClient, kPlayback, c, nullptr);
        }
    }
}

TEST_F(Streaming, FeedbackPacesPlaybackSoTheDeviceNeitherStarvesNorOverflows) {
    for (double ppm : {200.0, -200.0}) {
        device.SetDriftPpm(ppm);
        Command(ConfigurationGroup, CfgStopStreaming);
        Command(StreamGroup, StrResetPosition, [](ControlRequest& b) { b.slot72 = 1; });
        Run(100);
        const usbsim::VirtualKoralinStats before = device.Stats();
        Run(10 * 60 * 1000);
        const usbsim::VirtualKoralinStats after = device.Stats();
        EXPECT_EQ(after.underruns, before.underruns) << ppm << " ppm";
        EXPECT_EQ(after.overflows, before.overflows) << ppm << " ppm";
        EXPECT_NEAR(static_cast<double>(after.framesReceived - before.framesReceived),
                    device.CrystalRate() * 600.0, 200.0) << "the host sent what the crystal consumed";
    }
}

TEST_F(Streaming, StreamingAllocatesNothingAtDispatchLevel) {
    SetUpAsioRings();
    StartAsio(0x3F, 0x3F);
    AttachFifo(0, 2);
    AttachFifo(1, 2);
    EnableChannel(state, 0, 0, 0, 1);
    EnableChannel(state, kWaveRtClient, kCapture, 0, true);
    Run(50);
    const uint64_t before = ksim::PoolAllocationsAtDispatch();
    Run(2000);
    EXPECT_EQ(ksim::PoolAllocationsAtDispatch(), before);
    EXPECT_GT(bus->Stats(pdo).isoCompleted, 1000u) << "it really streamed";
}

TEST_F(Streaming, EveryCaptureTransferCompletesOneParkedNotificationAndCountsFrames) {
    SetUpAsioRings();
    std::vector<ControlRequest> done;
    auto park = [&] {
        ControlRequest b = Block(StreamGroup, NotifyPark);
        File().DeviceIoControlAsync(IOCTL_KRL_NOTIFY, &b, sizeof b, sizeof b,
                                    [&](const ksim::IoResult& r, const std::vector<uint8_t>& out) {
                                        if (r.status == STATUS_SUCCESS) {
                                            ControlRequest got;
                                            std::memcpy(&got, out.data(), sizeof got);
                                            done.push_back(got);
                                        }
                                    });
    };
    for (int i = 0; i < 3; ++i) park();
    StartAsio(0x3, 0x3);
    Run(20);
    ASSERT_EQ(done.size(), 3u) << "three parked, three completed";
    EXPECT_EQ(done[0].slot24, 0u);
    const int32_t readyBefore = state->statusBlock->LoadFramesReady();
    EXPECT_GT(readyBefore, 0);
    EXPECT_EQ(readyBefore % 256, 0) << "whole periods";
    Run(10);  // completions find the queue empty and are counted
    park();
    Run(3);
    ASSERT_EQ(done.size(), 4u);
    EXPECT_GT(done[3].slot24, 0u) << "the missed completions travel with the next delivered one";
    File().CancelAll();
}

// The ASIO buffer thread's loop: woken by a completed notification, it asks
// the driver something and parks the next one. Its completion must reach it
// in its own context, not inside the capture completion that holds the
// driver's capture lock at dispatch level (a command waits for the engine).
TEST_F(Streaming, AClientThatAsksAgainFromItsCompletionIsServedInItsOwnContext) {
    SetUpAsioRings();
    int woken = 0;
    bool wrongContext = false;
    std::function<void()> park = [&] {
        ControlRequest b = Block(StreamGroup, NotifyPark);
        File().DeviceIoControlAsync(IOCTL_KRL_NOTIFY, &b, sizeof b, sizeof b,
                                    [&](const ksim::IoResult& r, const std::vector<uint8_t>&) {
                                        if (r.status != STATUS_SUCCESS) return;
                                        ++woken;
                                        wrongContext = wrongContext || KeGetCurrentIrql() != PASSIVE_LEVEL ||
                                                       ksim::CurrentCaller() != &process;
                                        ControlRequest busy = Block(StreamGroup, StrQueryBusy);
                                        EXPECT_EQ(Send(busy).status, STATUS_SUCCESS);
                                        park();
                                    });
    };
    park();
    StartAsio(0x3, 0x3);
    Run(50);
    EXPECT_GE(woken, 20) << "one per capture transfer of 2 ms";
    EXPECT_FALSE(wrongContext);
    File().CancelAll();
}

// A real machine's host controller: completions late by up to 2 ms, late
// packets marked with any of Windows' three codes. The engine keeps as many
// playback transfers in flight as the stack's path delays ask for, and when
// the machine turns out slower than it said, resubmits what came back late
// and streams on: no stream loses a transfer.
TEST_F(Streaming, StreamingKeepsItsTransfersThroughJitterAndLatePackets) {
    usbstack::IsoTiming timing;
    timing.completionJitter = 2 * ksim::kTicksPerMillisecond;
    timing.seed = 7;
    bus->SetIsoTiming(timing);
    SetUpAsioRings();
    SetRateAndSize(48000, 32);  // transfers of 8 packets: 1 ms each
    StartAsio(0x3, 0x3);
    Run(100);
    auto whole = [&](const char* when) {
        const EngineSnapshot s = Snapshot();
        ASSERT_TRUE(s.playStream && s.recStream && s.feedbackStream) << when;
        EXPECT_GE(s.playTransfers, 4u) << when << ": 1 ms ahead, 2 ms to come back, 1 ms transfers";
        EXPECT_EQ(static_cast<ULONG>(s.playOutstanding), s.playTransfers) << when;
        EXPECT_EQ(s.recOutstanding, 10) << when;
        EXPECT_EQ(s.feedbackOutstanding, 10) << when;
    };
    whole("told the truth");
    const uint64_t lateBefore = bus->Stats(pdo).packetsLate;
    const uint64_t underrunsBefore = device.Stats().underruns;
    Run(2000);
    EXPECT_EQ(bus->Stats(pdo).packetsLate, lateBefore) << "enough in flight: nothing late";
    EXPECT_EQ(device.Stats().underruns, underrunsBefore);

    timing.completionJitter = 12 * ksim::kTicksPerMillisecond;  // slower than the stack said
    bus->SetIsoTiming(timing);
    Run(2000);
    EXPECT_GT(bus->Stats(pdo).packetsLate, lateBefore) << "this time transfers came back too late";
    timing.completionJitter = 2 * ksim::kTicksPerMillisecond;
    bus->SetIsoTiming(timing);
    Run(200);
    whole("after the late ones");
    const uint64_t received = device.Stats().framesReceived;
    AsioRing(1, 0).Reset();
    Run(100);
    EXPECT_NEAR(static_cast<double>(device.Stats().framesReceived - received), 4800.0, 100.0) << "playback flows";
    EXPECT_NEAR(AsioRing(1, 0).Fill(), 4800.0, 200.0) << "capture flows";
}

// Transaction errors now and then on every endpoint: each loses its packet,
// and no stream loses a transfer (the feedback transfer of one packet fails
// as a whole with its error).
TEST_F(Streaming, TransactionErrorsLoseTheirPacketsButNoTransfer) {
    SetUpAsioRings();
    StartAsio(0x3, 0x3);
    Run(20);
    device.SetTransactionErrorRate(0.002, 11);
    Run(5000);
    EXPECT_GT(device.Stats().transactionErrors, 50u);
    const EngineSnapshot s = Snapshot();
    ASSERT_TRUE(s.playStream && s.recStream && s.feedbackStream);
    EXPECT_TRUE(s.playAlive && s.recAlive);
    EXPECT_EQ(static_cast<ULONG>(s.playOutstanding), s.playTransfers);
    EXPECT_EQ(s.recOutstanding, 10);
    EXPECT_EQ(s.feedbackOutstanding, 10);
    const uint64_t received = device.Stats().framesReceived;
    AsioRing(1, 0).Reset();
    Run(100);
    EXPECT_NEAR(static_cast<double>(device.Stats().framesReceived - received), 4800.0, 100.0) << "playback flows";
    EXPECT_NEAR(AsioRing(1, 0).Fill(), 4800.0, 200.0) << "capture flows";
}

// Capture packets that carry bytes which are no audio: one that failed on
// the wire keeps what arrived before it failed, with its length; a faulty
// firmware's packet ends in part of a frame. The inputs are silent, so any
// sample that is not zero came from such bytes, or from frames shifted by
// them.
TEST_F(Streaming, CaptureTakesOnlyWholeFramesOfPacketsThatSucceeded) {
    struct Row {
        const char* what;
        std::function<void()> fault;
        std::function<uint64_t()> count;
    };
    const Row rows[] = {
        {"failed packets",
         [&] { device.AddIsoFault({usbsim::koralin::kEndpointIn, 3, 0, UINT64_MAX, usbsim::PacketResult::Error}); },
         [&] { return device.Stats().injectedPacketFaults; }},
        {"partial frames", [&] { device.SendRaggedCapturePackets(3); }, [&] { return device.Stats().raggedPackets; }},
    };
    SetUpAsioRings();
    SetLoopback(false);
    for (unsigned c = 0; c < 4; ++c) device.SetSilence(c);
    StartAsio(0, 0xF);
    Run(20);
    for (const Row& row : rows) {
        row.fault();
        for (uint32_t c = 0; c < 4; ++c) AsioRing(1, c).Reset();
        Run(100);
        device.ClearFaults();
        EXPECT_GT(row.count(), 200u) << row.what;
        for (uint32_t c = 0; c < 4; ++c) {
            SharedRingView ring = AsioRing(1, c);
            RingRegion r = ring.PeekRead(ring.Fill());
            ASSERT_GT(r.count(), 2000u) << row.what << " ch " << c;
            std::vector<int32_t> got(r.count());
            std::memcpy(got.data(), r.first, r.firstCount * 4);
            if (r.secondCount) std::memcpy(got.data() + r.firstCount, r.second, r.secondCount * 4);
            for (size_t i = 0; i < got.size(); ++i) ASSERT_EQ(got[i], 0) << row.what << " ch " << c << " sample " << i;
        }
    }
}

// A device's feedback starts at 0 and approaches its rate (here slowly, with
// noise): the engine paces playback from the nominal rate until the values
// are ones a crystal could mean, and the device neither starves nor floods.
TEST_F(Streaming, FeedbackIsTakenOnlyOnceItIsPlausible) {
    device.SetFeedbackBehaviour({usbsim::FeedbackBehaviour::Start::Zero, 8.0, 8});
    device.SetDriftPpm(300);
    Command(ConfigurationGroup, CfgStopStreaming);
    const usbsim::VirtualKoralinStats before = device.Stats();
    Command(StreamGroup, StrResetPosition, [](ControlRequest& b) { b.slot72 = 1; });
    const ULONG nominal = 6 << 16;
    for (int ms = 0; ms < 200; ++ms) {
        Run(1);
        const ULONG taken = Snapshot().lastFeedback;
        ASSERT_TRUE(taken == 0 || (taken > nominal - nominal / 32 && taken < nominal + nominal / 32))
            << std::hex << taken << " at " << std::dec << ms << " ms";
    }
    EXPECT_NEAR(Snapshot().lastFeedback, device.CrystalRate() / 8000.0 * 65536.0, 9.0) << "settled";
    const usbsim::VirtualKoralinStats after = device.Stats();
    EXPECT_TRUE(after.playing);
    EXPECT_EQ(after.underruns, before.underruns);
    EXPECT_EQ(after.overflows, before.overflows);
}

// A new rate takes the device's clock time to lock, and what is streamed to
// it meanwhile is lost: the engine starts its streams only once the clock
// says it is valid.
TEST_F(Streaming, ARateChangeStreamsOnlyOnceTheClockHasLocked) {
    device.SetClockLockTime(30);
    for (ULONG rate : {96000u, 44100u}) {
        const uint64_t unlocked = device.Stats().framesUnlocked;
        Command(StreamGroup, StrSetSampleRate, [&](ControlRequest& b) { b.slot40 = rate; });
        EXPECT_TRUE(device.ClockValid()) << rate << ": the command returns once it is";
        ASSERT_EQ(device.SampleRate(), rate);
        const uint64_t received = device.Stats().framesReceived;
        Run(50);
        EXPECT_EQ(device.Stats().framesUnlocked, unlocked) << rate;
        EXPECT_GT(device.Stats().framesReceived, received) << rate;
    }
}

TEST_F(Streaming, FailedPacketsAreReusedOrDroppedAndADeadStreamRestartsOnActivation) {
    SetUpAsioRings();
    StartAsio(0x3, 0x3);
    Run(20);
    ASSERT_EQ(Snapshot().recOutstanding, 10);
    // Every capture packet babbles: those transfers are dropped one by one.
    device.AddIsoFault({usbsim::koralin::kEndpointIn, 1, 0, UINT64_MAX, usbsim::PacketResult::Babble});
    Run(40);
    EXPECT_FALSE(Snapshot().recAlive) << "every capture transfer died";
    EXPECT_TRUE(Snapshot().playStream);
    device.ClearFaults();
    // The next activation notices and restarts the streams.
    Command(StreamGroup, StrEnableChannels, [](ControlRequest& b) { b.slot68 = 0x1; b.slot72 = 0; });
    StartAsio(0, 0);
    SetActiveMask(state->routing, kAsioClient, kPlayback, 0);
    SetActiveMask(state->routing, kAsioClient, kCapture, 0);
    EnableChannel(state, kWaveRtClient, kCapture, 0, true);
    Run(20);
    EXPECT_TRUE(Snapshot().recAlive);
    ASSERT_TRUE(Snapshot().recStream);
    EXPECT_EQ(Snapshot().recOutstanding, 10);
}

TEST(CompletionRules, FailedTransfersAreReusedOnlyForTheListedStatuses) {
    using K = TransferKind;
    using A = CompletionAction;
    constexpr NTSTATUS ok = STATUS_SUCCESS, failed = STATUS_UNSUCCESSFUL;
    struct Row {
        K kind;
        NTSTATUS status;
        bool cancelled, stopping;
        USBD_STATUS urb, packet;
        A action;
    };
    const Row rows[] = {
        {K::Playback, ok, false, false, USBD_STATUS_SUCCESS, USBD_STATUS_SUCCESS, A::Resubmit},
        {K::Capture, ok, false, false, USBD_STATUS_SUCCESS, USBD_STATUS_SUCCESS, A::Resubmit},
        {K::Feedback, ok, false, false, USBD_STATUS_SUCCESS, USBD_STATUS_SUCCESS, A::Resubmit},
        {K::Playback, ok, false, true, USBD_STATUS_SUCCESS, USBD_STATUS_SUCCESS, A::Drop},
        {K::Capture, STATUS_CANCELLED, true, false, USBD_STATUS_CANCELED, USBD_STATUS_CANCELED, A::Drop},
        // Late: the whole request failed and its packets carry a late code,
        // any of the three Windows' stacks use; every kind goes again.
        {K::Capture, failed, false, false, USBD_STATUS_CANCELED, USBD_STATUS_ISO_NOT_ACCESSED_BY_HW, A::Resubmit},
        {K::Playback, failed, false, false, USBD_STATUS_ISOCH_REQUEST_FAILED, USBD_STATUS_ISO_NOT_ACCESSED_BY_HW, A::Resubmit},
        {K::Capture, failed, false, false, USBD_STATUS_ISOCH_REQUEST_FAILED, USBD_STATUS_ISO_NOT_ACCESSED_BY_HW, A::Resubmit},
        {K::Playback, failed, false, false, USBD_STATUS_ISOCH_REQUEST_FAILED, USBD_STATUS_ISO_NA_LATE_USBPORT, A::Resubmit},
        {K::Capture, failed, false, false, USBD_STATUS_ISOCH_REQUEST_FAILED, USBD_STATUS_ISO_NOT_ACCESSED_LATE, A::Resubmit},
        {K::Feedback, failed, false, false, USBD_STATUS_ISOCH_REQUEST_FAILED, USBD_STATUS_ISO_NA_LATE_USBPORT, A::Resubmit},
        // Every packet met a transaction error (the feedback transfer has
        // one): sent again. Babble or a device not answering is not the wire's
        // chance.
        {K::Feedback, failed, false, false, USBD_STATUS_ISOCH_REQUEST_FAILED, USBD_STATUS_XACT_ERROR, A::Resubmit},
        {K::Playback, failed, false, false, USBD_STATUS_ISOCH_REQUEST_FAILED, USBD_STATUS_XACT_ERROR, A::Resubmit},
        {K::Capture, failed, false, false, USBD_STATUS_ISOCH_REQUEST_FAILED, USBD_STATUS_XACT_ERROR, A::Resubmit},
        {K::Capture, failed, false, false, USBD_STATUS_ISOCH_REQUEST_FAILED, USBD_STATUS_BABBLE_DETECTED, A::Drop},
        {K::Feedback, failed, false, false, USBD_STATUS_ISOCH_REQUEST_FAILED, USBD_STATUS_DEV_NOT_RESPONDING, A::Drop},
        {K::Playback, failed, false, false, USBD_STATUS_DEVICE_GONE, USBD_STATUS_DEVICE_GONE, A::Drop},
        // A capture that succeeded but whose packets say the device is not
        // there; a transaction error loses only its packet.
        {K::Capture, ok, false, false, USBD_STATUS_SUCCESS, USBD_STATUS_DEV_NOT_RESPONDING, A::Drop},
        {K::Capture, ok, false, false, USBD_STATUS_SUCCESS, USBD_STATUS_XACT_ERROR, A::Resubmit},
        {K::Capture, ok, false, false, USBD_STATUS_SUCCESS, USBD_STATUS_DEVICE_GONE, A::Drop},
        {K::Playback, ok, false, false, USBD_STATUS_SUCCESS, USBD_STATUS_XACT_ERROR, A::Resubmit},
    };
    std::vector<uint8_t> storage(GET_ISO_URB_SIZE(8));
    auto* urb = reinterpret_cast<_URB_ISOCH_TRANSFER*>(storage.data());
    for (const auto& r : rows) {
        std::memset(storage.data(), 0, storage.size());
        urb->NumberOfPackets = 8;
        urb->Hdr.Status = r.urb;
        urb->IsoPacket[5].Status = r.packet;
        EXPECT_EQ(ClassifyCompletion(r.kind, r.status, r.cancelled, r.stopping, *urb), r.action)
            << static_cast<int>(r.kind) << " urb " << std::hex << r.urb << " packet " << r.packet;
    }
}

TEST_F(Streaming, AbsurdRatesFromAClientNeverOverrunTransferBuffers) {
    for (uint32_t rate : {0xFFFFFFFFu, 0u, 7u, 48000u}) {
        ControlRequest b = Block(StreamGroup, StrSetSampleRate);
        b.slot40 = rate;
        EXPECT_EQ(Send(b).status, STATUS_SUCCESS) << rate;
        Run(20);
    }
    EXPECT_EQ(device.SampleRate(), 48000u);
    const uint64_t before = bus->Stats(pdo).isoCompleted;
    Run(20);
    EXPECT_GT(bus->Stats(pdo).isoCompleted, before) << "streaming again at a real rate";
}

TEST_F(Streaming, StopDrainsEveryTransferWithinItsBound) {
    Run(20);
    const ksim::Ticks before = clock.Now();
    Command(ConfigurationGroup, CfgStopStreaming);
    EXPECT_FALSE(Snapshot().playStream);
    EXPECT_FALSE(Snapshot().recStream);
    EXPECT_FALSE(Snapshot().feedbackStream);
    EXPECT_LE(clock.Now() - before, 3 * (10 + 4000) * ksim::kTicksPerMillisecond);
    EXPECT_EQ(bus->Stats(pdo).isoSubmitted, bus->Stats(pdo).isoCompleted + bus->Stats(pdo).isoCancelled +
                                                  bus->Stats(pdo).isoFailed)
        << "nothing left in flight";
    EXPECT_EQ(device.Alternate(1), 0);
    EXPECT_EQ(device.Alternate(2), 0);
}

TEST_F(Streaming, AnEmptyPlaybackRingSendsSilenceAndTheNextCompletionMixes) {
    FrameRing* fifo = AttachFifo(0, 2);
    FillFifo(fifo, 8192, 0x40000000);
    auto sink = std::make_shared<usbsim::CaptureSink>(1 << 14);
    device.AddSink(sink);
    // Activation starts a stopped engine with empty period rings: the first
    // completion finds nothing queued, sends silence and asks for a mix,
    // which the next one does.
    Command(ConfigurationGroup, CfgStopStreaming);
    EnableChannel(state, 0, 0, 0, 1);
    ASSERT_TRUE(Snapshot().playStream);
    Run(30);
    device.RemoveSink(sink);
    const std::vector<int32_t> played = sink->Samples();
    ASSERT_GT(played.size(), 4u * 512);
    EXPECT_EQ(played[0], 0) << "silence first";
    size_t firstSound = 0;
    while (firstSound < played.size() && played[firstSound] == 0) firstSound += 4;
    ASSERT_LT(firstSound, played.size()) << "then the mixed periods";
    EXPECT_EQ(played[firstSound], 0x400000);
    EXPECT_LT(fifo->Fill(), 8192u) << "the mixer took periods from the FIFO";
}

// The main job's client at every transfer count a user may pick: what the
// ASIO capture rings take goes straight back to the playback rings, served
// every millisecond, with a tone on input 1.
class PassThroughClient : public Streaming, public ::testing::WithParamInterface<ULONG> {
protected:
    static constexpr ULONG B = 128;

    void SetUp() override {
        Streaming::SetUp();
        SetLoopback(false);
        device.SetTone(0, 1000.0, -6.0);
        MixerState next = state->mixer;
        next.transferCount = GetParam();
        ASSERT_EQ(ApplyMixerState(state, next), STATUS_SUCCESS);
        SetUpAsioRings();
        SetRateAndSize(48000, B);
        ASSERT_EQ(Snapshot().playTransfers, GetParam());
    }
    // Silence queued on both playback rings before the channels start.
    void StartAhead(uint32_t frames) {
        for (uint32_t c = 0; c < 2; ++c) QueueSilence(AsioRing(kPlayback, c), frames);
        StartAsio(0x3, 0x3);
    }
    uint64_t Serve(int milliseconds) {
        uint64_t moved = 0;
        for (int ms = 0; ms < milliseconds; ++ms) {
            Run(1);
            for (uint32_t c = 0; c < 2; ++c) moved += PassThrough(AsioRing(kCapture, c), AsioRing(kPlayback, c));
        }
        return moved;
    }
    ULONG64 LatePlayback() const { return Snapshot().latePeriods[kAsioClient][kPlayback]; }
};

// Two periods ahead, as a host starts, are enough at any count while the
// completions come on time: the driver mixes only as its transfers come back,
// so more transfers in flight add latency and never take periods early.
TEST_P(PassThroughClient, TwoPeriodsAheadStayOnTimeWhileCompletionsAreOnTime) {
    StartAhead(2 * B);
    auto analyser = std::make_shared<usbsim::SignalAnalyser>();
    device.AddSink(analyser);
    const uint64_t underrunsBefore = device.Stats().underruns;
    const uint64_t moved = Serve(1000);
    device.RemoveSink(analyser);
    EXPECT_NEAR(static_cast<double>(moved), 2 * 48000.0, 2 * 300.0) << "a second of both channels";
    EXPECT_EQ(LatePlayback(), 0u);
    EXPECT_EQ(device.Stats().underruns - underrunsBefore, 0u);
    const auto out1 = analyser->Report(0);
    EXPECT_NEAR(out1.dominantHz, 1000.0, 5.0);
    EXPECT_NEAR(out1.peakDbfs, -6.0, 0.5);
}

INSTANTIATE_TEST_SUITE_P(TransferCounts, PassThroughClient, ::testing::Range<ULONG>(2, 10));

// An ASIO client that keeps its playback rings three periods ahead, except
// for a stretch in which it stops writing until the driver has had to play
// silence for it once.
class LateClient : public Streaming {
protected:
    static constexpr ULONG B = 128;
    void SetUp() override {
        Streaming::SetUp();
        SetUpAsioRings();
        SetRateAndSize(48000, B);
        TopUp();
        StartAsio(0x3, 0x3);
    }
    void TopUp() {
        for (uint32_t c = 0; c < 2; ++c) {
            SharedRingView ring = AsioRing(kPlayback, c);
            const uint32_t fill = ring.Fill();
            if (fill >= 3 * B) continue;
            RingRegion w = ring.ReserveWrite(3 * B - fill);
            std::memset(w.first, 0, size_t{w.firstCount} * 4);
            ring.CommitWrite(w.firstCount);
        }
    }
    // The client's buffer thread: takes what was captured, keeps playback full.
    void Serve(double milliseconds, bool writing = true) {
        for (double t = 0; t < milliseconds; t += 1) {
            Run(1);
            for (uint32_t c = 0; c < 2; ++c) {
                SharedRingView in = AsioRing(kCapture, c);
                in.Consume(in.Fill());
            }
            if (writing) TopUp();
        }
    }
    ULONG64 Late(uint32_t client, uint32_t direction) const { return Snapshot().latePeriods[client][direction]; }
};

TEST_F(LateClient, AMissedPeriodIsCountedOnceForTheClientNotPerChannel) {
    Serve(300);
    ASSERT_EQ(Late(kAsioClient, kPlayback), 0u) << "a client that keeps up is never late";
    // Both channels run dry in the same period: one late period.
    for (int ms = 0; ms < 100 && Late(kAsioClient, kPlayback) == 0; ++ms) Serve(1, false);
    ASSERT_EQ(Late(kAsioClient, kPlayback), 1u);
    Serve(300);
    EXPECT_EQ(Late(kAsioClient, kPlayback), 1u);
    EXPECT_EQ(Late(kAsioClient, kCapture), 0u);
    for (uint32_t k : {kWaveRtClient, kSpareFifoClient, kDeviceInputClient})
        for (uint32_t d : {kPlayback, kCapture}) EXPECT_EQ(Late(k, d), 0u) << "client " << k;
    // The device itself missed nothing: the driver sent silence in time.
    EXPECT_EQ(device.Stats().underruns, 0u);
}

TEST_F(LateClient, ACaptureRingLeftFullCountsEveryPeriodItCannotTake) {
    Serve(100);
    // The client stops reading: the 8192-sample rings take 64 more periods,
    // then every period is missed, once per period for both channels.
    auto idle = [&](double milliseconds) {
        for (double t = 0; t < milliseconds; t += 1) {
            Run(1);
            TopUp();
        }
    };
    const double fillMs = 1000.0 * (kRingCapacity / B) * B / device.CrystalRate();  // 170.7 ms
    idle(fillMs - 5);
    EXPECT_EQ(Late(kAsioClient, kCapture), 0u) << "the rings still had room";
    idle(305);
    const double missed = 300.0 / 1000 * device.CrystalRate() / B;  // 112.5 periods
    EXPECT_NEAR(static_cast<double>(Late(kAsioClient, kCapture)), missed, 2.0);
    // Reading again: no more.
    Serve(2);
    const ULONG64 late = Late(kAsioClient, kCapture);
    Serve(200);
    EXPECT_EQ(Late(kAsioClient, kCapture), late);
    EXPECT_EQ(Late(kAsioClient, kPlayback), 0u);
}

TEST_F(LateClient, ADeviceStarvedOfOutPacketsCountsAnUnderrunButNoLateClient) {
    Serve(100);
    // Four milliseconds of OUT packets lost on the wire: the device's FIFO,
    // a millisecond deep, runs dry once.
    const uint64_t now = static_cast<uint64_t>(clock.Now() / usbstack::kTicksPerMicroframe);
    device.AddIsoFault({usbsim::koralin::kEndpointOut, 1, now + 8, now + 40, usbsim::PacketResult::Error});
    Serve(200);
    const auto s = device.Stats();
    EXPECT_EQ(s.underruns, 1u);
    EXPECT_EQ(s.overflows, 0u);
    EXPECT_EQ(Late(kAsioClient, kPlayback), 0u);
}

}  // namespace
