// Isochronous scheduling in microframes: when transfers complete, how ASAP
// streams continue, late submissions, cancellation and a device that goes
// away. Requests the stack refuses are in RequestChecksTest.cpp.
#include "KoralinOnBus.h"

#include <set>

namespace usbtest {
namespace {

struct TimingCase {
    const char* name;
    UCHAR endpoint;
    ULONG packets;
    ULONG packetBytes;
    ksim::Ticks submitAt;
    ksim::Ticks completesAt;
    ULONG startFrame;
};

class IsoTiming : public KoralinOnBus, public ::testing::WithParamInterface<TimingCase> {};

TEST_P(IsoTiming, CompletesWhenItsMicroframesHavePassed) {
    const TimingCase& c = GetParam();
    AdvanceTo(c.submitAt);
    IsoRequest r(c.packets, c.packets * c.packetBytes);
    ASSERT_EQ(r.Submit(pdo, pipes.Handle(c.endpoint), Sizes(c.packets, c.packetBytes)), STATUS_PENDING);
    AdvanceTo(c.completesAt - 1);
    EXPECT_FALSE(r.done) << "completed before its last microframe had passed";
    AdvanceTo(c.completesAt);
    ASSERT_TRUE(r.done);
    EXPECT_EQ(r.completedAt - base, c.completesAt);
    EXPECT_EQ(r.status, STATUS_SUCCESS);
    EXPECT_EQ(r.irql, DISPATCH_LEVEL);
    EXPECT_EQ(r.thread, std::this_thread::get_id()) << "virtual time completes on the thread that moves the clock";
    EXPECT_EQ(r.urb()->StartFrame, Frame(c.startFrame * kMs));
    EXPECT_EQ(r.urb()->ErrorCount, 0u);
    for (ULONG i = 0; i < c.packets; ++i) EXPECT_EQ(r.urb()->IsoPacket[i].Status, USBD_STATUS_SUCCESS) << i;
    if (c.endpoint == vk::kEndpointFeedback) {
        // The device's last answer, whole (it is still settling on its rate).
        EXPECT_EQ(r.urb()->IsoPacket[c.packets - 1].Length, 4u);
        EXPECT_EQ(Le32(r.data.data() + (c.packets - 1) * 4), device.Stats().lastFeedback);
    }
}

// The controller needs a transfer a frame ahead of its first microframe, and
// a transfer starts on a frame: at 0 the first one the stream can take is
// frame 1.
INSTANTIATE_TEST_SUITE_P(
    Koralin, IsoTiming,
    ::testing::Values(
        TimingCase{"Out8AtZero", vk::kEndpointOut, 8, 72, 0, 2 * kMs, 1},
        TimingCase{"Out16AtZero", vk::kEndpointOut, 16, 72, 0, 3 * kMs, 1},
        // Microframe 2 has begun at 0.3 ms: a frame later is microframe 11,
        // so frame 2 (16..23), done at the 3 ms step.
        TimingCase{"Out8MidFrame", vk::kEndpointOut, 8, 72, 3 * kMs / 10, 3 * kMs, 2},
        TimingCase{"In8AtZero", vk::kEndpointIn, 8, 1024, 0, 2 * kMs, 1},
        // bInterval 4: one packet every 8 microframes, on frame boundaries.
        TimingCase{"Feedback1AtZero", vk::kEndpointFeedback, 1, 4, 0, 2 * kMs, 1},
        TimingCase{"Feedback2AtZero", vk::kEndpointFeedback, 2, 4, 0, 3 * kMs, 1},
        TimingCase{"Feedback1MidFrame", vk::kEndpointFeedback, 1, 4, 3 * kMs / 10, 3 * kMs, 2}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(KoralinOnBus, AsapTransfersContinueTheStreamWithoutGaps) {
    constexpr int kInFlight = 3;
    std::vector<std::unique_ptr<IsoRequest>> requests;
    std::vector<ULONG> frames;  // start frames in completion order
    bool resubmit = true;
    for (int i = 0; i < kInFlight; ++i) {
        requests.push_back(std::make_unique<IsoRequest>(8, 8 * 72));
        requests.back()->onComplete = [&](IsoRequest& r) {
            EXPECT_EQ(r.status, STATUS_SUCCESS);
            frames.push_back(r.urb()->StartFrame);
            if (resubmit) r.Submit(pdo, out, Sizes(8, 72));
        };
        ASSERT_EQ(requests.back()->Submit(pdo, out, Sizes(8, 72)), STATUS_PENDING);
    }
    AdvanceTo(200 * kMs);
    resubmit = false;
    AdvanceTo(210 * kMs);
    ASSERT_GE(frames.size(), 198u);
    for (size_t i = 0; i < frames.size(); ++i)
        ASSERT_EQ(frames[i], Frame(static_cast<ksim::Ticks>(i + 1) * kMs)) << "stream broken at transfer " << i;
    const auto stats = device.Stats();
    EXPECT_EQ(stats.outPackets, 8 * frames.size());
    EXPECT_EQ(stats.framesReceived, 6 * 8 * frames.size());
    // Six frames in every microframe at exactly 48 kHz: the device never ran dry.
    EXPECT_EQ(stats.underruns, 0u);
    EXPECT_EQ(stats.overflows, 0u);
}

// A transfer that continues the stream less than a frame ahead of its
// microframes loses those the controller can no longer take, marked with the
// late code the stack uses; one late in every packet fails as a whole and
// ends the stream. A pipe that went idle starts a new stream instead.
TEST_F(KoralinOnBus, LateSubmissionsLoseTheMicroframesThatAreGone) {
    const std::pair<usbstack::LateStatus, USBD_STATUS> codes[] = {
        {usbstack::LateStatus::NotAccessedByHw, USBD_STATUS_ISO_NOT_ACCESSED_BY_HW},
        {usbstack::LateStatus::NaLateUsbport, USBD_STATUS_ISO_NA_LATE_USBPORT},
        {usbstack::LateStatus::NotAccessedLate, USBD_STATUS_ISO_NOT_ACCESSED_LATE},
    };
    ksim::Ticks at = 0;
    for (const auto& [setting, code] : codes) {
        usbstack::IsoTiming timing;
        timing.lateStatus = setting;
        bus.SetIsoTiming(timing);
        at = (at / kMs + 10) * kMs;  // frame F: transfers run in F+1 and F+2
        AdvanceTo(at);
        IsoRequest a(8, 8 * 72), b(8, 8 * 72);
        ASSERT_EQ(a.Submit(pdo, out, Sizes(8, 72)), STATUS_PENDING);
        ASSERT_EQ(b.Submit(pdo, out, Sizes(8, 72)), STATUS_PENDING);
        // 0.3 ms into F+2, the stream continues at F+3, but its first three
        // microframes are less than a frame away.
        AdvanceTo(at + 2 * kMs + 3 * kMs / 10);
        ASSERT_TRUE(a.done);
        ASSERT_EQ(a.Submit(pdo, out, Sizes(8, 72)), STATUS_PENDING);
        AdvanceTo(at + 4 * kMs);
        ASSERT_TRUE(a.done);
        EXPECT_EQ(a.status, STATUS_SUCCESS) << "some packets went: the request as a whole succeeded";
        EXPECT_EQ(a.urb()->Hdr.Status, USBD_STATUS_SUCCESS);
        EXPECT_EQ(a.urb()->ErrorCount, 3u);
        for (ULONG i = 0; i < 8; ++i) EXPECT_EQ(a.urb()->IsoPacket[i].Status, i < 3 ? code : USBD_STATUS_SUCCESS) << i;

        // Continuing from within the last microframe of the queued transfer:
        // every packet is less than a frame away. It still completes
        // asynchronously, failed as a whole.
        ASSERT_EQ(b.Submit(pdo, out, Sizes(8, 72)), STATUS_PENDING);  // F+5
        AdvanceTo(at + 5 * kMs + 93 * kMs / 100);
        ASSERT_EQ(a.Submit(pdo, out, Sizes(8, 72)), STATUS_PENDING);
        EXPECT_FALSE(a.done);
        AdvanceTo(at + 7 * kMs);
        ASSERT_TRUE(a.done);
        EXPECT_FALSE(NT_SUCCESS(a.status));
        EXPECT_EQ(a.urb()->Hdr.Status, USBD_STATUS_ISOCH_REQUEST_FAILED);
        EXPECT_EQ(a.urb()->ErrorCount, 8u);
        for (ULONG i = 0; i < 8; ++i) EXPECT_EQ(a.urb()->IsoPacket[i].Status, code);

        // That broke the stream: the next ASAP request starts afresh a frame
        // ahead and runs whole; so does one on a pipe gone idle.
        for (int i = 0; i < 2; ++i) {
            const ksim::Ticks now = Now();
            ASSERT_EQ(a.Submit(pdo, out, Sizes(8, 72)), STATUS_PENDING);
            EXPECT_EQ(a.urb()->StartFrame, Frame(now + kMs));
            AdvanceTo(now + 5 * kMs);
            EXPECT_EQ(a.status, STATUS_SUCCESS);
            EXPECT_EQ(a.urb()->ErrorCount, 0u);
        }
        at = Now();
    }
    EXPECT_EQ(bus.Stats(pdo).packetsLate, 3 * 11u);
}

// Left to chance, the late code is any of the three, as on the machines a
// driver meets.
TEST_F(KoralinOnBus, LateCodesAtRandomAreAllThree) {
    std::set<USBD_STATUS> seen;
    IsoRequest a(8, 8 * 72), b(8, 8 * 72);
    for (int i = 0; i < 40; ++i) {
        const ksim::Ticks at = Now() / kMs * kMs + 10 * kMs;
        AdvanceTo(at);
        b.Submit(pdo, out, Sizes(8, 72));  // F+1
        AdvanceTo(at + kMs + 93 * kMs / 100);
        a.Submit(pdo, out, Sizes(8, 72));  // late in every packet
        AdvanceTo(at + 4 * kMs);
        ASSERT_TRUE(a.done && b.done);
        seen.insert(a.urb()->IsoPacket[0].Status);
    }
    EXPECT_EQ(seen, (std::set<USBD_STATUS>{USBD_STATUS_ISO_NOT_ACCESSED_BY_HW, USBD_STATUS_ISO_NA_LATE_USBPORT,
                                           USBD_STATUS_ISO_NOT_ACCESSED_LATE}));
}

// What goes wrong on the wire reaches the driver as Windows reports it, per
// packet: a transaction error, or babble from an IN packet larger than its
// room (48 kHz sends 72 bytes a microframe). A request with a packet that
// went succeeds as a whole; one with none fails as a whole. A failed packet
// keeps the length of what arrived before it failed, and those bytes: only
// its status says they are no data.
TEST_F(KoralinOnBus, WireErrorsAndBabbleReachTheDriverPerPacket) {
    device.AddIsoFault({vk::kEndpointIn, 2, 0, UINT64_MAX, usbsim::PacketResult::Error});  // every second packet
    IsoRequest some(8, 8 * 1024), none(8, 8 * 60);
    ASSERT_EQ(some.Submit(pdo, in, Sizes(8, 1024)), STATUS_PENDING);
    ASSERT_EQ(none.Submit(pdo, in, Sizes(8, 60)), STATUS_PENDING);
    AdvanceTo(4 * kMs);
    ASSERT_TRUE(some.done && none.done);
    EXPECT_EQ(some.status, STATUS_SUCCESS);
    EXPECT_EQ(some.urb()->Hdr.Status, USBD_STATUS_SUCCESS);
    EXPECT_EQ(some.urb()->ErrorCount, 4u);
    for (ULONG i = 0; i < 8; ++i) {
        EXPECT_EQ(some.urb()->IsoPacket[i].Status, i % 2 ? USBD_STATUS_XACT_ERROR : USBD_STATUS_SUCCESS) << i;
        const ULONG length = some.urb()->IsoPacket[i].Length;
        if (i % 2) {
            EXPECT_GT(length, 0u) << i;
            EXPECT_LE(length, vk::kDataMaxPacket24) << i;
        } else {
            EXPECT_EQ(length, 72u) << i;
        }
    }
    EXPECT_FALSE(NT_SUCCESS(none.status));
    EXPECT_EQ(none.urb()->Hdr.Status, USBD_STATUS_ISOCH_REQUEST_FAILED);
    EXPECT_EQ(none.urb()->ErrorCount, 8u);
    for (ULONG i = 0; i < 8; ++i) {
        EXPECT_EQ(none.urb()->IsoPacket[i].Status, i % 2 ? USBD_STATUS_XACT_ERROR : USBD_STATUS_BABBLE_DETECTED) << i;
        if (i % 2) {
            EXPECT_GT(none.urb()->IsoPacket[i].Length, 0u) << i;
            EXPECT_LE(none.urb()->IsoPacket[i].Length, 60u) << i;
        } else {
            EXPECT_EQ(none.urb()->IsoPacket[i].Length, 60u) << i << ": babble fills its room";
        }
    }
}

// Completions reach the driver after a delay with jitter from the bus's
// setting, each pipe's in order; the path-delay request tells a driver both
// that and the lead it must keep.
TEST_F(KoralinOnBus, CompletionsComeLateByTheSettingAndThePathDelaysSaySo) {
    struct Row {
        uint32_t lead;
        ksim::Ticks delay, jitter;
        ULONG sendMs, completionMs;
    };
    const Row rows[] = {{8, 0, 0, 1, 0}, {16, kMs, kMs / 2, 2, 2}, {8, 0, 3 * kMs, 1, 3}};
    for (const Row& row : rows) {
        usbstack::IsoTiming timing;
        timing.leadMicroframes = row.lead;
        timing.completionDelay = row.delay;
        timing.completionJitter = row.jitter;
        bus.SetIsoTiming(timing);
        UrbBlock block(sizeof(_URB_GET_ISOCH_PIPE_TRANSFER_PATH_DELAYS));
        auto& r = block.urb()->UrbGetIsochPipeTransferPathDelays;
        r.Hdr.Length = sizeof r;
        r.Hdr.Function = URB_FUNCTION_GET_ISOCH_PIPE_TRANSFER_PATH_DELAYS;
        r.PipeHandle = out;
        ASSERT_EQ(SendUrb(pdo, block.urb()), STATUS_SUCCESS);
        EXPECT_EQ(r.MaximumSendPathDelayInMilliSeconds, row.sendMs);
        EXPECT_EQ(r.MaximumCompletionPathDelayInMilliSeconds, row.completionMs);

        // Four transfers in flight, resubmitted as they come back.
        std::vector<std::unique_ptr<IsoRequest>> requests;
        std::vector<ULONG> frames;
        bool resubmit = true;
        const ksim::Ticks start = Now();
        for (int i = 0; i < 4; ++i) {
            requests.push_back(std::make_unique<IsoRequest>(8, 8 * 72));
            requests.back()->onComplete = [&](IsoRequest& q) {
                frames.push_back(q.urb()->StartFrame);
                // One that ran ended with its frame: it arrives at the step
                // after, plus the spread. (One late as a whole ran nowhere.)
                const ksim::Ticks ended = ksim::Ticks{q.urb()->StartFrame + 1} * kMs;
                if (NT_SUCCESS(q.status)) {
                    EXPECT_GE(q.completedAt, ended + row.delay);
                    EXPECT_LE(q.completedAt, ended + row.delay + row.jitter);
                }
                if (resubmit) q.Submit(pdo, out, Sizes(8, 72));
            };
            requests.back()->Submit(pdo, out, Sizes(8, 72));
        }
        AdvanceTo(start + 200 * kMs);
        resubmit = false;
        AdvanceTo(start + 220 * kMs);
        ASSERT_GE(frames.size(), 150u);
        for (size_t i = 1; i < frames.size(); ++i) ASSERT_GT(frames[i], frames[i - 1]) << "in order, at " << i;
    }
    UrbBlock block(sizeof(_URB_GET_ISOCH_PIPE_TRANSFER_PATH_DELAYS));
    auto& r = block.urb()->UrbGetIsochPipeTransferPathDelays;
    r.Hdr.Length = sizeof r;
    r.Hdr.Function = URB_FUNCTION_GET_ISOCH_PIPE_TRANSFER_PATH_DELAYS;
    r.PipeHandle = reinterpret_cast<USBD_PIPE_HANDLE>(0x1234);
    EXPECT_EQ(SendUrb(pdo, block.urb()), STATUS_INVALID_PARAMETER) << "only an isochronous pipe has them";
}

// A request to the default pipe, sent on the test's own IRP so the test sees
// when and how it completes.
struct ControlCall {
    explicit ControlCall(size_t urbBytes) : block(urbBytes), irp(IoAllocateIrp(1, FALSE)) {}
    ~ControlCall() { IoFreeIrp(irp); }
    NTSTATUS Send(PDEVICE_OBJECT pdo) {
        PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
        next->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
        next->Parameters.DeviceIoControl.IoControlCode = IOCTL_INTERNAL_USB_SUBMIT_URB;
        next->Parameters.Others.Argument1 = block.urb();
        IoSetCompletionRoutine(irp, Done, this, TRUE, TRUE, TRUE);
        return IoCallDriver(pdo, irp);
    }
    static NTSTATUS Done(PDEVICE_OBJECT, PIRP irp, PVOID context) {
        auto* c = static_cast<ControlCall*>(context);
        c->done = true;
        c->irql = KeGetCurrentIrql();
        c->status = irp->IoStatus.Status;
        return STATUS_MORE_PROCESSING_REQUIRED;
    }
    UrbBlock block;
    PIRP irp;
    bool done = false;
    KIRQL irql = PASSIVE_LEVEL;
    NTSTATUS status = STATUS_PENDING;
};

// Control requests complete as a controller finishes them: pending, later,
// at dispatch level from the DPC path. One the device never answers stays
// pending until cancelled, and the cancellation too completes later.
TEST_F(KoralinOnBus, ControlRequestsCompleteLaterAndAnUnansweredOneOnlyByCancellation) {
    uint8_t descriptor[18];
    for (bool answers : {true, false}) {
        device.NeverAnswer(!answers);
        ControlCall call(sizeof(_URB_CONTROL_DESCRIPTOR_REQUEST));
        UsbBuildGetDescriptorRequest(call.block.urb(), sizeof(_URB_CONTROL_DESCRIPTOR_REQUEST), USB_DEVICE_DESCRIPTOR_TYPE,
                                     0, 0, descriptor, nullptr, sizeof descriptor, nullptr);
        const ksim::Ticks sent = Now();
        EXPECT_EQ(call.Send(pdo), STATUS_PENDING);
        EXPECT_FALSE(call.done) << "not inside IoCallDriver";
        AdvanceTo(sent + 100 * kMs);
        if (answers) {
            ASSERT_TRUE(call.done);
            EXPECT_EQ(call.status, STATUS_SUCCESS);
            EXPECT_EQ(call.irql, DISPATCH_LEVEL);
            continue;
        }
        EXPECT_FALSE(call.done) << "a device that never answers leaves the request pending";
        EXPECT_TRUE(IoCancelIrp(call.irp));
        EXPECT_FALSE(call.done) << "not inside IoCancelIrp";
        AdvanceTo(sent + 101 * kMs);
        ASSERT_TRUE(call.done);
        EXPECT_EQ(call.status, STATUS_CANCELLED);
        EXPECT_EQ(call.block.urb()->UrbHeader.Status, USBD_STATUS_CANCELED);
        EXPECT_EQ(call.irql, DISPATCH_LEVEL);
    }
    device.NeverAnswer(false);
}

// A device sees every start of frame, also while nothing isochronous runs:
// after a second of an idle bus, a new rate still takes its lock time from
// the request that set it.
TEST_F(KoralinOnBus, AnIdleBusKeepsTheDevicesTime) {
    device.SetClockLockTime(10);
    AdvanceTo(1000 * kMs);
    auto clockRequest = [&](ULONG direction, uint8_t control, uint8_t* data, ULONG length) {
        UrbBlock block(sizeof(_URB_CONTROL_VENDOR_OR_CLASS_REQUEST));
        UsbBuildVendorRequest(block.urb(), URB_FUNCTION_CLASS_INTERFACE, sizeof(_URB_CONTROL_VENDOR_OR_CLASS_REQUEST),
                              direction, 0, vk::kRequestCur, static_cast<USHORT>(control << 8),
                              vk::kClockSource << 8, data, nullptr, length, nullptr);
        return SendUrb(pdo, block.urb());
    };
    uint8_t rate[4] = {0x00, 0x77, 0x01, 0x00};  // 96000
    ASSERT_EQ(clockRequest(USBD_TRANSFER_DIRECTION_OUT, vk::kClockFrequencyControl, rate, 4), STATUS_SUCCESS);
    const ksim::Ticks set = Now();
    uint8_t valid = 1;
    ASSERT_EQ(clockRequest(USBD_TRANSFER_DIRECTION_IN, vk::kClockValidControl, &valid, 1), STATUS_SUCCESS);
    EXPECT_EQ(valid, 0) << "locking";
    AdvanceTo(set + 11 * kMs);
    ASSERT_EQ(clockRequest(USBD_TRANSFER_DIRECTION_IN, vk::kClockValidControl, &valid, 1), STATUS_SUCCESS);
    EXPECT_EQ(valid, 1) << "locked";
}

// Windows requires a pipe to be idle before it is reset or its interface gets
// another setting; doing either under pending transfers is reported. An
// abort is what ends them.
TEST_F(KoralinOnBus, ResettingOrReconfiguringAPipeWithTransfersPendingIsReported) {
    std::vector<std::string> violations;
    ksim::SetViolationHandler([&](const ksim::Violation& v) { violations.push_back(v.rule); });
    IsoRequest r(8, 8 * 72);
    auto pipeRequest = [&](USHORT function) {
        UrbBlock block(sizeof(_URB_PIPE_REQUEST));
        UsbBuildPipeRequest(block.urb(), function, out);
        return SendUrb(pdo, block.urb());
    };
    struct Row {
        const char* what;
        std::function<void()> act;
        std::vector<std::string> reported;
    };
    const Row rows[] = {
        {"reset", [&] { pipeRequest(URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL); }, {"usb-reset-busy-pipe"}},
        {"abort", [&] { pipeRequest(URB_FUNCTION_ABORT_PIPE); }, {}},
        {"new setting",
         [&] { SelectInterface(pdo, pipes, vk::kPlaybackInterface, vk::kAlternate24Bit, 2); },
         {"usb-select-interface-busy"}},
    };
    for (const Row& row : rows) {
        out = pipes.Handle(vk::kEndpointOut);
        ASSERT_EQ(r.Submit(pdo, out, Sizes(8, 72)), STATUS_PENDING);
        row.act();
        EXPECT_EQ(violations, row.reported) << row.what;
        violations.clear();
        AdvanceTo(Now() + 3 * kMs);
        EXPECT_TRUE(r.done) << row.what << ": the transfer ended, cancelled";
    }
    ksim::SetViolationHandler(nullptr);
}

TEST_F(KoralinOnBus, ExplicitStartFramesAreHonouredOrRefused) {
    IsoRequest r(8, 8 * 72);
    ASSERT_EQ(r.Submit(pdo, out, Sizes(8, 72), 0, Frame(5 * kMs)), STATUS_PENDING);
    AdvanceTo(6 * kMs - 1);
    EXPECT_FALSE(r.done);
    AdvanceTo(6 * kMs);
    EXPECT_EQ(r.status, STATUS_SUCCESS);
    EXPECT_EQ(r.urb()->StartFrame, Frame(5 * kMs));

    EXPECT_EQ(r.Submit(pdo, out, Sizes(8, 72), 0, Frame(6 * kMs) + 5000), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(r.urb()->Hdr.Status, USBD_STATUS_BAD_START_FRAME);
}

TEST_F(KoralinOnBus, CancellingPendingTransfers) {
    IsoRequest first(16, 16 * 72), second(8, 8 * 72);
    ASSERT_EQ(first.Submit(pdo, out, Sizes(8, 72)), STATUS_PENDING);   // microframes 8..15
    ASSERT_EQ(second.Submit(pdo, out, Sizes(8, 72)), STATUS_PENDING);  // 16..23

    // Cancelled before the hardware reached it: nothing of it ran. The
    // request completes later, from the DPC path, not inside IoCancelIrp.
    EXPECT_TRUE(IoCancelIrp(second.irp));
    EXPECT_FALSE(second.done);
    AdvanceTo(kMs);  // the controller's next step
    ASSERT_TRUE(second.done);
    EXPECT_EQ(second.irql, DISPATCH_LEVEL);
    EXPECT_EQ(second.status, STATUS_CANCELLED);
    EXPECT_EQ(second.urb()->Hdr.Status, USBD_STATUS_CANCELED);
    for (ULONG i = 0; i < 8; ++i) EXPECT_EQ(second.urb()->IsoPacket[i].Status, USBD_STATUS_ISO_NOT_ACCESSED_BY_HW);

    // The other transfer is untouched.
    AdvanceTo(2 * kMs);
    ASSERT_TRUE(first.done);
    EXPECT_EQ(first.status, STATUS_SUCCESS);
    EXPECT_FALSE(IoCancelIrp(first.irp)) << "a completed request has nothing to cancel";

    // Cancelled half-way: the packets that ran keep their results.
    ASSERT_EQ(first.Submit(pdo, out, Sizes(16, 72)), STATUS_PENDING);  // 24..39
    AdvanceTo(4 * kMs);
    EXPECT_FALSE(first.done);
    EXPECT_TRUE(IoCancelIrp(first.irp));
    AdvanceTo(5 * kMs);
    EXPECT_EQ(first.status, STATUS_CANCELLED);
    EXPECT_EQ(first.urb()->Hdr.Status, USBD_STATUS_CANCELED);
    for (ULONG i = 0; i < 16; ++i)
        EXPECT_EQ(first.urb()->IsoPacket[i].Status, i < 8 ? USBD_STATUS_SUCCESS : USBD_STATUS_ISO_NOT_ACCESSED_BY_HW) << i;
    EXPECT_EQ(first.urb()->ErrorCount, 8u);
    EXPECT_EQ(bus.Stats(pdo).isoCancelled, 2u);
}

TEST_F(KoralinOnBus, CancelBeforeSubmissionCompletesAtOnce) {
    IsoRequest r(8, 8 * 72);
    r.Submit(pdo, out, Sizes(8, 72));
    AdvanceTo(2 * kMs);
    // Reuse, mark cancelled, then send: the bus must not queue it.
    std::memset(r.block.words.data(), 0, r.block.words.size() * 8);
    IoReuseIrp(r.irp, STATUS_SUCCESS);
    r.irp->Cancel = TRUE;
    _URB_ISOCH_TRANSFER* u = r.urb();
    u->Hdr.Length = static_cast<USHORT>(GET_ISO_URB_SIZE(8));
    u->Hdr.Function = URB_FUNCTION_ISOCH_TRANSFER;
    u->PipeHandle = out;
    u->TransferFlags = USBD_START_ISO_TRANSFER_ASAP;
    u->NumberOfPackets = 8;
    for (ULONG i = 0; i < 8; ++i) u->IsoPacket[i].Offset = i * 72;
    u->TransferBuffer = r.data.data();
    u->TransferBufferLength = 8 * 72;
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(r.irp);
    next->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
    next->Parameters.DeviceIoControl.IoControlCode = IOCTL_INTERNAL_USB_SUBMIT_URB;
    next->Parameters.Others.Argument1 = u;
    r.done = false;
    IoSetCompletionRoutine(r.irp, IsoRequest::Completed, &r, TRUE, TRUE, TRUE);
    EXPECT_EQ(IoCallDriver(pdo, r.irp), STATUS_PENDING);
    EXPECT_TRUE(r.done);
    EXPECT_EQ(r.status, STATUS_CANCELLED);
    EXPECT_EQ(u->Hdr.Status, USBD_STATUS_CANCELED);
}

TEST_F(KoralinOnBus, DeviceGoneMidStreamFailsPendingAndLaterRequests) {
    std::vector<std::unique_ptr<IsoRequest>> requests;
    for (int i = 0; i < 4; ++i) {
        requests.push_back(std::make_unique<IsoRequest>(8, 8 * 1024));
        ASSERT_EQ(requests.back()->Submit(pdo, in, Sizes(8, 1024)), STATUS_PENDING);
    }
    device.UnplugAfter(20);  // gone during the second transfer (microframes 16..23)
    AdvanceTo(5 * kMs);
    EXPECT_EQ(requests[0]->status, STATUS_SUCCESS);
    for (int i = 1; i < 4; ++i) {
        ASSERT_TRUE(requests[i]->done) << i;
        EXPECT_EQ(requests[i]->status, STATUS_NO_SUCH_DEVICE) << i;
        EXPECT_EQ(requests[i]->urb()->Hdr.Status, USBD_STATUS_DEVICE_GONE) << i;
    }
    EXPECT_EQ(requests[1]->urb()->IsoPacket[0].Status, USBD_STATUS_SUCCESS) << "ran before the device left";
    EXPECT_EQ(requests[1]->urb()->IsoPacket[7].Status, USBD_STATUS_DEVICE_GONE);
    EXPECT_EQ(requests[3]->urb()->IsoPacket[0].Status, USBD_STATUS_DEVICE_GONE);

    // New requests fail at once, isochronous or not.
    EXPECT_EQ(requests[0]->Submit(pdo, in, Sizes(8, 1024)), STATUS_NO_SUCH_DEVICE);
    EXPECT_EQ(requests[0]->urb()->Hdr.Status, USBD_STATUS_DEVICE_GONE);
    UrbBlock block(sizeof(_URB_CONTROL_DESCRIPTOR_REQUEST));
    uint8_t descriptor[18];
    UsbBuildGetDescriptorRequest(block.urb(), sizeof(_URB_CONTROL_DESCRIPTOR_REQUEST), USB_DEVICE_DESCRIPTOR_TYPE, 0, 0,
                                 descriptor, nullptr, sizeof descriptor, nullptr);
    EXPECT_EQ(SendUrb(pdo, block.urb()), STATUS_NO_SUCH_DEVICE);
    EXPECT_EQ(block.urb()->UrbHeader.Status, USBD_STATUS_DEVICE_GONE);
    EXPECT_FALSE(bus.Stats(pdo).connected);
}

TEST_F(KoralinOnBus, UnplugFailsWhatIsInFlightAtOnce) {
    IsoRequest r(8, 8 * 72);
    ASSERT_EQ(r.Submit(pdo, out, Sizes(8, 72)), STATUS_PENDING);
    bus.Unplug(pdo);
    ASSERT_TRUE(r.done);
    EXPECT_EQ(r.status, STATUS_NO_SUCH_DEVICE);
    EXPECT_EQ(r.urb()->Hdr.Status, USBD_STATUS_DEVICE_GONE);
    ULONG portStatus = 0xFFFF;
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    IO_STATUS_BLOCK io{};
    PIRP irp = IoBuildDeviceIoControlRequest(IOCTL_INTERNAL_USB_GET_PORT_STATUS, pdo, nullptr, 0, nullptr, 0, TRUE,
                                             &event, &io);
    IoGetNextIrpStackLocation(irp)->Parameters.Others.Argument1 = &portStatus;
    EXPECT_EQ(IoCallDriver(pdo, irp), STATUS_SUCCESS);
    EXPECT_EQ(portStatus, 0u);
}

TEST_F(KoralinOnBus, ShutdownCompletesWhatIsPendingAndLeavesNoPool) {
    IsoRequest r(16, 16 * 72);
    ASSERT_EQ(r.Submit(pdo, out, Sizes(16, 72)), STATUS_PENDING);
    bus.Shutdown();
    ASSERT_TRUE(r.done);
    EXPECT_EQ(r.urb()->Hdr.Status, USBD_STATUS_DEVICE_GONE);
    // The IRP is the test's own; everything the bus held is gone.
    EXPECT_EQ(ksim::PoolOutstanding(), 1u) << ksim::PoolReport();
}

}  // namespace
}  // namespace usbtest
