// Requests the USB stack refuses as Windows' does, before the device sees
// anything: unknown functions, header lengths below the function's record,
// missing buffers, and isochronous packet counts, offsets and sizes. Each case
// spoils one thing in a request that is accepted as built.
#include "KoralinOnBus.h"

namespace usbtest {
namespace {

// At 48 kHz a microframe carries 48000 / 8000 = 6 frames, and each frame of four 24-bit channels
// is 4 × 3 = 12 bytes, so a full OUT packet is 6 × 12 = 72 bytes.
constexpr ULONG kOutPacket = 72;  // 48 kHz, 24-bit, 4 channels: six frames

// ---------------------------------------------------------------- any function
struct Scratch {
    // 512 bytes rounded up to 64 zeroed 8-byte words, enough for every record built here; Send
    // makes a new Scratch each time, so each build starts from zeros.
    UrbBlock block{512};
    uint8_t data[64] = {};
    // Set by Send before the builder runs; SelectCaptureAlternate reads the configuration handle
    // through it and ResetOutPipe reads the OUT pipe.
    Pipes* pipes = nullptr;
    USBD_PIPE_HANDLE out = nullptr;
    // Spoilers change Function, Length or Status through this view, whichever record the block
    // holds.
    _URB_HEADER& Header() { return *reinterpret_cast<_URB_HEADER*>(block.urb()); }
    template <class Record>
    Record& As() { return *reinterpret_cast<Record*>(block.urb()); }
};

// Has no buffer or pipe, and its length is exactly its record, so cutting it to a bare header is
// the only thing left to spoil.
void FrameNumber(Scratch& s) {
    s.Header().Function = URB_FUNCTION_GET_CURRENT_FRAME_NUMBER;
    s.Header().Length = sizeof(_URB_GET_CURRENT_FRAME_NUMBER);
}

// Reads the device descriptor into data with no MDL; the 18-byte descriptor fits the 64-byte
// buffer.
void DeviceDescriptor(Scratch& s) {
    UsbBuildGetDescriptorRequest(s.block.urb(), sizeof(_URB_CONTROL_DESCRIPTOR_REQUEST), USB_DEVICE_DESCRIPTOR_TYPE, 0,
                                 0, s.data, nullptr, sizeof(USB_DEVICE_DESCRIPTOR), nullptr);
}

// SET_CUR 48 kHz to the clock source, as the driver sends it.
void SetSampleRate(Scratch& s) {
    // The four-byte value is stored low byte first, the same order Le32 reads.
    s.data[0] = 0x80, s.data[1] = 0xBB, s.data[2] = 0, s.data[3] = 0;
    // The entity number goes in the high byte of the index and interface 0 in the low byte.
    UsbBuildVendorRequest(s.block.urb(), URB_FUNCTION_CLASS_INTERFACE, sizeof(_URB_CONTROL_VENDOR_OR_CLASS_REQUEST),
                          USBD_TRANSFER_DIRECTION_OUT, 0, 0x01, 0x0100, vk::kClockSource << 8, s.data, nullptr, 4,
                          nullptr);
}

void ResetOutPipe(Scratch& s) {
    UsbBuildPipeRequest(s.block.urb(), URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL, s.out);
}

// The header is sized for an interface record with room for one pipe.
void SelectCaptureAlternate(Scratch& s) {
    UsbBuildSelectInterfaceRequest(s.block.urb(), static_cast<USHORT>(GET_SELECT_INTERFACE_REQUEST_SIZE(1)),
                                   s.pipes->config, vk::kCaptureInterface, vk::kAlternate24Bit);
    // The builder leaves the interface record's own length alone, so it is set to match the
    // one-pipe size the header was given.
    s.As<_URB_SELECT_INTERFACE>().Interface.Length = static_cast<USHORT>(GET_USBD_INTERFACE_SIZE(1));
}

// With a null descriptor the request uses its short form, and that short length is what the case
// cuts down.
void ReleaseConfiguration(Scratch& s) {
    UsbBuildSelectConfigurationRequest(s.block.urb(), SELECT_CONFIGURATION_NO_CONFIGURATION_SIZE, nullptr);
}

// One refusal case: a builder for a request the stack accepts, a spoiler that changes one field,
// and the USBD status expected in the header afterwards.
struct BadUrb {
    const char* name;
    void (*build)(Scratch&);
    void (*spoil)(Scratch&);
    USBD_STATUS urbStatus;
};

class RefusedUrb : public KoralinOnBus, public ::testing::WithParamInterface<BadUrb> {
protected:
    // Rebuilds from a fresh Scratch on every call, so the spoiled send never carries anything over
    // from the accepted one.
    NTSTATUS Send(bool spoiled) {
        scratch = std::make_unique<Scratch>();
        scratch->pipes = &pipes;
        scratch->out = out;
        GetParam().build(*scratch);
        if (spoiled) GetParam().spoil(*scratch);
        return SendUrb(pdo, scratch->block.urb());
    }
    std::unique_ptr<Scratch> scratch;
};

// The unspoiled send shows the builder is valid; only then are the counters and the device's
// control log taken, so any change comes from the spoiled send alone.
TEST_P(RefusedUrb, FailsWithoutReachingTheDevice) {
    ASSERT_EQ(Send(false), STATUS_SUCCESS) << "the request as built is taken";
    const usbstack::PortStats before = bus.Stats(pdo);
    const size_t controlLog = device.ControlLog().size();
    EXPECT_EQ(Send(true), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(scratch->Header().Status, GetParam().urbStatus);
    // The control-transfer count must not change and exactly one failure must be added, which
    // shows the stack refused the request before it reached the pipe or the device.
    EXPECT_EQ(bus.Stats(pdo).controlTransfers, before.controlTransfers);
    EXPECT_EQ(bus.Stats(pdo).urbsFailed, before.urbsFailed + 1);
    EXPECT_EQ(device.ControlLog().size(), controlLog);
}

// The case name becomes the test name, so each name must be a valid test-name identifier.
INSTANTIATE_TEST_SUITE_P(
    Koralin, RefusedUrb,
    ::testing::Values(
        BadUrb{"UnknownFunction", FrameNumber, [](Scratch& s) { s.Header().Function = 0x0FFF; },
               USBD_STATUS_INVALID_URB_FUNCTION},
        BadUrb{"FrameNumberHeaderOnly", FrameNumber, [](Scratch& s) { s.Header().Length = sizeof(_URB_HEADER); },
               USBD_STATUS_INVALID_PARAMETER},
        BadUrb{"DescriptorRequestShort", DeviceDescriptor, [](Scratch& s) { s.Header().Length -= 1; },
               USBD_STATUS_INVALID_PARAMETER},
        BadUrb{"DescriptorRequestWithoutBuffer", DeviceDescriptor,
               [](Scratch& s) { s.As<_URB_CONTROL_DESCRIPTOR_REQUEST>().TransferBuffer = nullptr; },
               USBD_STATUS_INVALID_PARAMETER},
        BadUrb{"ClassRequestShort", SetSampleRate, [](Scratch& s) { s.Header().Length -= 1; },
               USBD_STATUS_INVALID_PARAMETER},
        BadUrb{"ClassRequestWithoutBuffer", SetSampleRate,
               [](Scratch& s) { s.As<_URB_CONTROL_VENDOR_OR_CLASS_REQUEST>().TransferBuffer = nullptr; },
               USBD_STATUS_INVALID_PARAMETER},
        BadUrb{"PipeRequestShort", ResetOutPipe, [](Scratch& s) { s.Header().Length = sizeof(_URB_PIPE_REQUEST) - 8; },
               USBD_STATUS_INVALID_PARAMETER},
        BadUrb{"SelectInterfaceWithoutItsInterfaceRecord", SelectCaptureAlternate,
               [](Scratch& s) { s.Header().Length = GET_SELECT_INTERFACE_REQUEST_SIZE(0) - 8; },
               USBD_STATUS_INVALID_PARAMETER},
        BadUrb{"ReleaseConfigurationShort", ReleaseConfiguration,
               [](Scratch& s) { s.Header().Length = SELECT_CONFIGURATION_NO_CONFIGURATION_SIZE - 8; },
               USBD_STATUS_INVALID_PARAMETER}),
    [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------- isochronous
constexpr ULONG kMostPackets = 1024;

// `n` OUT-sized packets back to back, with the header and buffer lengths
// that go with them: a valid request apart from what a case changes after.
void Repack(_URB_ISOCH_TRANSFER* u, ULONG n, ULONG bytes = kOutPacket) {
    // The header length grows with the packet count; for example n = 12 gives offsets 0, 72 … 792
    // and a buffer length of 864.
    u->NumberOfPackets = n;
    u->Hdr.Length = static_cast<USHORT>(GET_ISO_URB_SIZE(n));
    for (ULONG i = 0; i < n; ++i) u->IsoPacket[i].Offset = i * bytes;
    u->TransferBufferLength = n * bytes;
}

// The spoiler also receives the IN pipe handle, for cases that move the request onto that pipe.
struct BadIso {
    const char* name;
    void (*spoil)(_URB_ISOCH_TRANSFER*, USBD_PIPE_HANDLE in);
    USBD_STATUS urbStatus;
};

class RefusedIso : public KoralinOnBus, public ::testing::WithParamInterface<BadIso> {};

// The valid request with eight packets starts ASAP and fills one frame, so 2 ms is enough for it
// to complete before its IRP and URB are reused.
TEST_P(RefusedIso, FailsAtOnceWithoutTouchingTheDevice) {
    // Room for more packets than any request may carry, so no case reads past it.
    IsoRequest r(kMostPackets + 8, (kMostPackets + 8) * kOutPacket);
    // A valid OUT request, then spoiled and sent again by hand.
    ASSERT_EQ(r.Submit(pdo, out, Sizes(8, kOutPacket)), STATUS_PENDING);
    AdvanceTo(2 * kMs);
    ASSERT_EQ(r.status, STATUS_SUCCESS);
    const auto packetsBefore = device.Stats().outPackets;
    // The IRP is prepared by hand instead of through Submit, because Submit would rebuild the URB
    // and undo the spoil.
    IoReuseIrp(r.irp, STATUS_SUCCESS);
    // Clearing the old status makes the checked status the one the refusal sets.
    r.urb()->Hdr.Status = 0;
    GetParam().spoil(r.urb(), in);
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(r.irp);
    next->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
    next->Parameters.DeviceIoControl.IoControlCode = IOCTL_INTERNAL_USB_SUBMIT_URB;
    next->Parameters.Others.Argument1 = r.urb();
    // The completion routine records the final status; r.status equal to the returned status shows
    // the refusal completed the IRP on the spot.
    IoSetCompletionRoutine(r.irp, IsoRequest::Completed, &r, TRUE, TRUE, TRUE);
    const NTSTATUS s = IoCallDriver(pdo, r.irp);
    EXPECT_EQ(s, STATUS_INVALID_PARAMETER);
    EXPECT_EQ(r.status, s);
    EXPECT_EQ(r.urb()->Hdr.Status, GetParam().urbStatus);
    // One more frame passes, so a request that had been queued in error would have sent its
    // packets to the device.
    AdvanceTo(3 * kMs);
    EXPECT_EQ(device.Stats().outPackets, packetsBefore);
    EXPECT_EQ(bus.Stats(pdo).isoSubmitted, 1u) << "only the valid request was queued";
}

INSTANTIATE_TEST_SUITE_P(
    Koralin, RefusedIso,
    ::testing::Values(
        BadIso{"UnknownPipe", [](auto* u, auto) { u->PipeHandle = reinterpret_cast<USBD_PIPE_HANDLE>(0x1234); },
               USBD_STATUS_INVALID_PIPE_HANDLE},
        BadIso{"ShorterThanTheRecord", [](auto* u, auto) { u->Hdr.Length = sizeof(_URB_ISOCH_TRANSFER) - 8; },
               USBD_STATUS_INVALID_PARAMETER},
        // The record already holds one descriptor; a length that counts it
        // off falls one descriptor short of what the stack asks for.
        BadIso{"OneDescriptorShort",
               [](auto* u, auto) { u->Hdr.Length = static_cast<USHORT>(GET_ISO_URB_SIZE(8) - 12); },
               USBD_STATUS_INVALID_PARAMETER},
        BadIso{"MorePacketsThanTheHeaderCovers",
               [](auto* u, auto) {
                   // Sixteen packets laid out while the header covers only eight.
                   Repack(u, 16);
                   u->Hdr.Length = static_cast<USHORT>(GET_ISO_URB_SIZE(8));
               },
               USBD_STATUS_INVALID_PARAMETER},
        BadIso{"NoPackets", [](auto* u, auto) { u->NumberOfPackets = 0; }, USBD_STATUS_INVALID_PARAMETER},
        BadIso{"MoreThan1024Packets", [](auto* u, auto) { Repack(u, kMostPackets + 8); },
               USBD_STATUS_INVALID_PARAMETER},
        // bInterval 1: a request covers whole frames of eight packets.
        BadIso{"OutPacketsNotWholeFrames", [](auto* u, auto) { Repack(u, 12); }, USBD_STATUS_INVALID_PARAMETER},
        BadIso{"OneOutPacket", [](auto* u, auto) { Repack(u, 1); }, USBD_STATUS_INVALID_PARAMETER},
        BadIso{"InPacketsNotWholeFrames",
               [](auto* u, auto in) {
                   // Four IN packets are half a frame, which breaks the whole-frame rule on the
                   // capture pipe as well.
                   u->PipeHandle = in;
                   u->TransferFlags |= USBD_TRANSFER_DIRECTION_IN;
                   Repack(u, 4);
               },
               USBD_STATUS_INVALID_PARAMETER},
        BadIso{"OffsetPastTheBuffer", [](auto* u, auto) { u->IsoPacket[3].Offset = u->TransferBufferLength + 1; },
               USBD_STATUS_INVALID_PARAMETER},
        BadIso{"LastOffsetAtTheBufferEnd", [](auto* u, auto) { u->IsoPacket[7].Offset = u->TransferBufferLength; },
               USBD_STATUS_INVALID_PARAMETER},
        BadIso{"OffsetsGoingBack", [](auto* u, auto) { u->IsoPacket[5].Offset = 0; }, USBD_STATUS_INVALID_PARAMETER},
        BadIso{"TwoPacketsAtOneOffset", [](auto* u, auto) { u->IsoPacket[5].Offset = u->IsoPacket[4].Offset; },
               USBD_STATUS_INVALID_PARAMETER},
        BadIso{"OutPacketAboveMaxPacket", [](auto* u, auto) { Repack(u, 8, vk::kDataMaxPacket24 + 1); },
               USBD_STATUS_INVALID_PARAMETER},
        BadIso{"LastOutPacketRunsPastMaxPacket",
               [](auto* u, auto) { u->TransferBufferLength = 7 * kOutPacket + vk::kDataMaxPacket24 + 1; },
               USBD_STATUS_INVALID_PARAMETER},
        BadIso{"NoBuffer", [](auto* u, auto) { u->TransferBuffer = nullptr; }, USBD_STATUS_INVALID_PARAMETER},
        BadIso{"NoBufferLength", [](auto* u, auto) { u->TransferBufferLength = 0; }, USBD_STATUS_INVALID_PARAMETER}),
    [](const auto& info) { return std::string(info.param.name); });

// The limits themselves are taken: the most packets a request may carry, full
// OUT packets, and one packet at a time where the endpoint sends once a frame.
TEST_F(KoralinOnBus, RequestsAtTheLimitsAreTaken) {
    // The buffer is exactly 1024 packets of the 24-bit max packet size, so both the packet count
    // and every packet size sit at their limits.
    IsoRequest most(kMostPackets, kMostPackets * vk::kDataMaxPacket24);
    EXPECT_EQ(most.Submit(pdo, out, Sizes(kMostPackets, vk::kDataMaxPacket24)), STATUS_PENDING);
    // The feedback endpoint sends once a frame, so a single four-byte packet is a whole request
    // and should finish within 2 ms.
    IsoRequest feedbackOne(1, 4);
    EXPECT_EQ(feedbackOne.Submit(pdo, feedback, Sizes(1, 4)), STATUS_PENDING);
    AdvanceTo(2 * kMs);
    EXPECT_TRUE(feedbackOne.done);
    EXPECT_EQ(feedbackOne.status, STATUS_SUCCESS);
    // 1024 packets at eight per frame take 128 frames; one frame more allows for the start at the
    // next frame.
    AdvanceTo((kMostPackets / 8 + 1) * kMs);
    ASSERT_TRUE(most.done);
    EXPECT_EQ(most.status, STATUS_SUCCESS);
    EXPECT_EQ(most.urb()->ErrorCount, 0u);
}

}  // namespace
}  // namespace usbtest
