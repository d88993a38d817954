// The bus capture: a session on the virtual Koralin (enumeration, a class
// request, isochronous streaming, a stall and a cancel) written as USBPcap,
// read back field by field with a small reader of our own, and decoded by
// tshark where it is installed.
#include "UsbTestClient.h"
#include "usb/VirtualKoralin.h"
#include "usbstack/BusCapture.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <optional>
#include <sstream>
#include <thread>

namespace usbtest {
namespace {

namespace vk = usbsim::koralin;
// Virtual-clock ticks in one millisecond, used to advance simulated bus time.
constexpr ksim::Ticks kMs = ksim::kTicksPerMillisecond;

// ------------------------------------------------------------------ reader
struct IsoPacketRecord {
    // One isochronous packet descriptor as a record stores it: three 32-bit fields, 12 bytes,
    // giving the packet's offset into the data, its length, and its USBD status.
    uint32_t offset, length, status;
};

// One record: the 16-byte pcap record header, the 27 bytes of USBPcap fields common to every
// transfer, the fields of its transfer type, and then the data. stage keeps 0xFF on records that
// are not control transfers.
struct CaptureRecord {
    uint32_t tsSeconds = 0, tsMicroseconds = 0, includedLength = 0, originalLength = 0;
    uint16_t headerLength = 0;
    uint64_t irpId = 0;
    uint32_t status = 0;
    uint16_t function = 0;
    uint8_t info = 0;
    uint16_t bus = 0, device = 0;
    uint8_t endpoint = 0, transfer = 0;
    uint32_t dataLength = 0;
    uint8_t stage = 0xFF;  // control transfers
    uint32_t startFrame = 0, packetCount = 0, errorCount = 0;  // isochronous transfers
    std::vector<IsoPacketRecord> packets;
    std::vector<uint8_t> data;

    // Bit 0 of the info byte is set on a completion and clear on a submission.
    bool completion() const { return info & 1; }
    // Time in microseconds; for example, 2 s and 500 us gives 2000500.
    uint64_t timestamp() const { return uint64_t{tsSeconds} * 1'000'000 + tsMicroseconds; }
};

// The 24-byte pcap global header and the records that follow it. The defaults for zone (-1) and
// sigfigs (1) differ from the 0 the tests expect, so a header that was never read fails the
// checks.
struct CaptureFile {
    uint32_t magic = 0, snapLength = 0, linkType = 0;
    uint16_t versionMajor = 0, versionMinor = 0;
    int32_t zone = -1;
    uint32_t sigfigs = 1;
    std::vector<CaptureRecord> records;
};

// A cursor that reads the capture's integers as little-endian. U8 does not check bounds, so
// ReadCapture calls Has before each group of reads.
class Reader {
public:
    explicit Reader(std::vector<uint8_t> bytes) : bytes_(std::move(bytes)) {}
    bool Has(size_t n) const { return at_ + n <= bytes_.size(); }
    size_t Left() const { return bytes_.size() - at_; }
    uint8_t U8() { return bytes_[at_++]; }
    uint16_t U16() { return static_cast<uint16_t>(U8() | U8() << 8); }
    uint32_t U32() { return U16() | uint32_t{U16()} << 16; }
    uint64_t U64() { return U32() | uint64_t{U32()} << 32; }
    // Copies the next n bytes and moves past them. The caller has already checked Has(n).
    std::vector<uint8_t> Bytes(size_t n) {
        std::vector<uint8_t> v(bytes_.begin() + static_cast<ptrdiff_t>(at_), bytes_.begin() + static_cast<ptrdiff_t>(at_ + n));
        at_ += n;
        return v;
    }

private:
    std::vector<uint8_t> bytes_;
    size_t at_ = 0;
};

// Reads a whole capture; a structural fault (lengths that disagree, a
// header length that does not fit its transfer type) fails the test.
std::optional<CaptureFile> ReadCapture(const std::string& path) {
    // Reads the whole file into memory. A missing file gives an empty buffer, which fails Has(24)
    // and returns nullopt.
    std::ifstream in(path, std::ios::binary);
    Reader r(std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {}));
    CaptureFile f;
    // pcap global header: magic, version major and minor, time zone, sigfigs, snap length, link
    // type.
    if (!r.Has(24)) return std::nullopt;
    f.magic = r.U32();
    f.versionMajor = r.U16();
    f.versionMinor = r.U16();
    f.zone = static_cast<int32_t>(r.U32());
    f.sigfigs = r.U32();
    f.snapLength = r.U32();
    f.linkType = r.U32();
    // Reads records until every byte has been used. Leftover bytes too few for a record fail the
    // test.
    while (r.Left()) {
        CaptureRecord c;
        // 16 bytes of pcap record header plus 27 bytes of USBPcap header: header length 2, IRP id
        // 8, status 4, function 2, info 1, bus 2, device 2, endpoint 1, transfer 1, data length 4.
        if (!r.Has(16 + 27)) {
            ADD_FAILURE() << "a record is cut short after " << f.records.size() << " records";
            return std::nullopt;
        }
        c.tsSeconds = r.U32();
        c.tsMicroseconds = r.U32();
        c.includedLength = r.U32();
        c.originalLength = r.U32();
        c.headerLength = r.U16();
        c.irpId = r.U64();
        c.status = r.U32();
        c.function = r.U16();
        c.info = r.U8();
        c.bus = r.U16();
        c.device = r.U16();
        c.endpoint = r.U8();
        c.transfer = r.U8();
        c.dataLength = r.U32();
        // Transfer type 2 is control, with one stage byte after the 27 common bytes, for 28 in
        // all. Type 0 is isochronous: start frame, packet count and error count make 39, plus 12
        // per packet. Eight packets give 39 + 96 = 135.
        if (c.transfer == 2) {
            EXPECT_EQ(c.headerLength, 28u);
            c.stage = r.U8();
        } else if (c.transfer == 0) {
            c.startFrame = r.U32();
            c.packetCount = r.U32();
            c.errorCount = r.U32();
            EXPECT_EQ(c.headerLength, 39u + 12u * c.packetCount);
            if (!r.Has(size_t{c.packetCount} * 12)) return std::nullopt;
            for (uint32_t i = 0; i < c.packetCount; ++i) {
                IsoPacketRecord p{};
                p.offset = r.U32();
                p.length = r.U32();
                p.status = r.U32();
                c.packets.push_back(p);
            }
        } else {
            // The tests produce only control and isochronous records, so any other type means the
            // bytes were read out of step.
            ADD_FAILURE() << "transfer type " << int{c.transfer} << " was never written";
            return std::nullopt;
        }
        // Records must never be cut short by the snap length, and each must be exactly its header
        // plus its data.
        EXPECT_EQ(c.includedLength, c.originalLength);
        EXPECT_EQ(c.includedLength, c.headerLength + c.dataLength);
        if (!r.Has(c.dataLength)) return std::nullopt;
        c.data = r.Bytes(c.dataLength);
        f.records.push_back(std::move(c));
    }
    return f;
}

// Builds an 8-byte USB setup packet with wValue, wIndex and wLength little-endian. For example,
// (0x80, 0x06, 0x0100, 0, 18) gives 80 06 00 01 00 00 12 00.
std::vector<uint8_t> SetupBytes(uint8_t type, uint8_t request, uint16_t value, uint16_t index, uint16_t length) {
    return {type, request, static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8), static_cast<uint8_t>(index),
            static_cast<uint8_t>(index >> 8), static_cast<uint8_t>(length), static_cast<uint8_t>(length >> 8)};
}

// ------------------------------------------------------------------ session
class BusCaptureTest : public ::testing::Test {
protected:
    // The virtual clock is installed first so that record timestamps follow simulated time. The
    // file is named after the running test, so tests never share a capture. Capture is attached
    // before the device is plugged in, so every request the test sends can be recorded.
    void SetUp() override {
        ksim::SetClock(&clock);
        path = (std::filesystem::path(::testing::TempDir()) /
                (std::string("koralin-") + ::testing::UnitTest::GetInstance()->current_test_info()->name() + ".pcap"))
                   .string();
        std::string error;
        capture = usbstack::BusCapture::Open(path, &error);
        ASSERT_NE(capture, nullptr) << error;
        bus.AttachCapture(capture.get());
        pdo = bus.Plug(device);
        ASSERT_NE(pdo, nullptr);
    }
    // Teardown order: shut the bus, then detach the capture. The IsoRequests are freed before the
    // pool check, because their IRPs count as outstanding pool.
    void TearDown() override {
        bus.Shutdown();
        bus.AttachCapture(nullptr);
        outRequest.reset();  // their IRPs are pool the check below counts
        inRequest.reset();
        cancelled.reset();
        ksim::SetClock(nullptr);
        EXPECT_EQ(ksim::PoolOutstanding(), 0u) << ksim::PoolReport();
        std::filesystem::remove(path);
    }

    // Builds a descriptor URB into out's buffer and sends it. It then trims out to the
    // TransferBufferLength the URB holds afterwards, so a 1024-byte configuration buffer ends up
    // the size of what came back.
    NTSTATUS GetDescriptor(uint8_t type, uint8_t index, uint16_t language, std::vector<uint8_t>& out) {
        UrbBlock block(sizeof(_URB_CONTROL_DESCRIPTOR_REQUEST));
        UsbBuildGetDescriptorRequest(block.urb(), sizeof(_URB_CONTROL_DESCRIPTOR_REQUEST), type, index, language,
                                     out.data(), nullptr, static_cast<ULONG>(out.size()), nullptr);
        const NTSTATUS s = SendUrb(pdo, block.urb());
        out.resize(reinterpret_cast<_URB_CONTROL_DESCRIPTOR_REQUEST*>(block.urb())->TransferBufferLength);
        return s;
    }
    // A class request addressed to an interface. For OUT, data is the payload; for IN, it is the
    // buffer that receives the answer.
    NTSTATUS ClassRequest(bool in, uint8_t request, uint16_t value, uint16_t index, std::vector<uint8_t>& data) {
        UrbBlock block(sizeof(_URB_CONTROL_VENDOR_OR_CLASS_REQUEST));
        UsbBuildVendorRequest(block.urb(), URB_FUNCTION_CLASS_INTERFACE, sizeof(_URB_CONTROL_VENDOR_OR_CLASS_REQUEST),
                              in ? USBD_TRANSFER_DIRECTION_IN : USBD_TRANSFER_DIRECTION_OUT, 0, request, value, index,
                              data.data(), nullptr, static_cast<ULONG>(data.size()), nullptr);
        return SendUrb(pdo, block.urb());
    }

    // What a driver does from plug to streaming: descriptors, configuration,
    // the 24-bit settings, the clock at 48 kHz; then one OUT and one IN
    // transfer of eight packets, a request the device stalls, and an IN
    // transfer cancelled while it waits.
    void RunSession() {
        // The 18-byte standard device descriptor, followed by a configuration buffer larger than
        // the descriptor can be.
        deviceDescriptor.resize(18);
        ASSERT_EQ(GetDescriptor(USB_DEVICE_DESCRIPTOR_TYPE, 0, 0, deviceDescriptor), STATUS_SUCCESS);
        config.resize(1024);
        ASSERT_EQ(GetDescriptor(USB_CONFIGURATION_DESCRIPTOR_TYPE, 0, 0, config), STATUS_SUCCESS);
        ASSERT_EQ(SelectConfiguration(pdo, config, pipes), STATUS_SUCCESS);
        // The trailing 2 and 1 are the pipe counts the 24-bit alternates are expected to open:
        // playback 2, capture 1.
        ASSERT_EQ(SelectInterface(pdo, pipes, vk::kPlaybackInterface, vk::kAlternate24Bit, 2), STATUS_SUCCESS);
        ASSERT_EQ(SelectInterface(pdo, pipes, vk::kCaptureInterface, vk::kAlternate24Bit, 1), STATUS_SUCCESS);
        // 48000 is 0xBB80, sent as four little-endian bytes.
        std::vector<uint8_t> rate = {0x80, 0xBB, 0x00, 0x00};  // 48000
        ASSERT_EQ(ClassRequest(false, kCur, kSamplingFrequency, kClockOnInterface0, rate), STATUS_SUCCESS);
        // Arms the device to fail a class request on its clock source, so the GET_CUR that follows
        // does not succeed. The capture test expects it as a stall.
        device.FailClassRequest(vk::kClockSource, 0x01, 1);
        std::vector<uint8_t> answer(4);
        EXPECT_NE(ClassRequest(true, kCur, kSamplingFrequency, kClockOnInterface0, answer), STATUS_SUCCESS);

        // Fills the OUT buffer with a known byte pattern, wrapping mod 256, so the captured data
        // can be compared against it.
        for (size_t i = 0; i < outRequest->data.size(); ++i) outRequest->data[i] = static_cast<uint8_t>(i * 7 + 1);
        // Both transfers stay pending until the clock moves. Eight packets take eight microframes,
        // 1 ms, so advancing 4 ms must complete both.
        ASSERT_EQ(outRequest->Submit(pdo, pipes.Handle(vk::kEndpointOut), Sizes(8, kBytesPerPacket)), STATUS_PENDING);
        ASSERT_EQ(inRequest->Submit(pdo, pipes.Handle(vk::kEndpointIn), Sizes(8, 1024)), STATUS_PENDING);
        clock.Advance(4 * kMs);
        ASSERT_TRUE(outRequest->done && inRequest->done);
        // Cancelled at once, before any time passes, so none of its packets reaches the hardware.
        ASSERT_EQ(cancelled->Submit(pdo, pipes.Handle(vk::kEndpointIn), Sizes(8, 1024)), STATUS_PENDING);
        EXPECT_TRUE(IoCancelIrp(cancelled->irp));
        // Capture is detached before Close, so no record can arrive for a closed file.
        bus.AttachCapture(nullptr);
        std::string error;
        ASSERT_TRUE(capture->Close(&error)) << error;
    }

    static constexpr uint8_t kCur = 0x01;
    // The control selector goes in wValue's high byte; CS_SAM_FREQ_CONTROL is 1, giving 0x0100.
    static constexpr uint16_t kSamplingFrequency = 0x0100;  // CS_SAM_FREQ_CONTROL << 8
    // wIndex carries the entity (the clock source) in its high byte and the interface number in
    // its low byte.
    static constexpr uint16_t kClockOnInterface0 = vk::kClockSource << 8 | vk::kControlInterface;
    static constexpr ULONG kBytesPerPacket = 6 * vk::kBytesPerFrame24;  // 48 kHz: six frames per microframe

    ksim::VirtualClock clock;
    usbsim::VirtualKoralin device;
    usbstack::UsbBus bus;
    std::string path;
    std::unique_ptr<usbstack::BusCapture> capture;
    PDEVICE_OBJECT pdo = nullptr;
    Pipes pipes;
    std::vector<uint8_t> deviceDescriptor, config;
    // The OUT buffer holds exactly eight 72-byte packets. The IN buffers allow 1024 bytes per
    // packet, more than a packet can carry.
    std::unique_ptr<IsoRequest> outRequest = std::make_unique<IsoRequest>(8, 8 * kBytesPerPacket);
    std::unique_ptr<IsoRequest> inRequest = std::make_unique<IsoRequest>(8, 8 * 1024);
    std::unique_ptr<IsoRequest> cancelled = std::make_unique<IsoRequest>(8, 8 * 1024);
};

// Collects the records whose IRP id equals the IRP's pointer value, in file order, so [0] is the
// submission and [1] the completion. The pointer is only compared, never dereferenced.
std::vector<const CaptureRecord*> OfIrp(const CaptureFile& f, const void* irp) {
    std::vector<const CaptureRecord*> v;
    for (const auto& r : f.records)
        if (r.irpId == reinterpret_cast<uintptr_t>(irp)) v.push_back(&r);
    return v;
}

TEST_F(BusCaptureTest, FileHeaderAndEveryRecordAsUsbPcapLaysThemOut) {
    RunSession();
    const auto f = ReadCapture(path);
    ASSERT_TRUE(f);
    // The classic microsecond pcap magic, version 2.4, and link type 249, which is USBPcap.
    EXPECT_EQ(f->magic, 0xA1B2C3D4u);
    EXPECT_EQ(f->versionMajor, 2);
    EXPECT_EQ(f->versionMinor, 4);
    EXPECT_EQ(f->zone, 0);
    EXPECT_EQ(f->sigfigs, 0u);
    EXPECT_EQ(f->linkType, 249u);
    ASSERT_FALSE(f->records.empty());
    // The writer's own record and byte counters must agree with what was read back from disk.
    EXPECT_EQ(f->records.size(), capture->Records());
    EXPECT_EQ(std::filesystem::file_size(path), capture->Bytes());
    uint64_t last = 0;
    for (const auto& r : f->records) {
        EXPECT_LE(r.includedLength, f->snapLength);
        EXPECT_EQ(r.bus, 1);
        EXPECT_EQ(r.device, 1) << "the first device on the bus has address 1";
        // No info bit other than bit 0, the completion flag, may be set.
        EXPECT_EQ(r.info & ~1u, 0u);
        EXPECT_LT(r.tsMicroseconds, 1'000'000u);
        EXPECT_GE(r.timestamp(), last) << "records follow the bus's time";
        last = r.timestamp();
    }
    // Virtual time: the streaming part spans the four milliseconds run.
    EXPECT_GE(last - f->records.front().timestamp(), 3000u);
}

TEST_F(BusCaptureTest, ControlTransfersHaveSetupDataAndStatusStages) {
    RunSession();
    const auto f = ReadCapture(path);
    ASSERT_TRUE(f);
    // One control transfer as the capture must show it.
    struct Expected {
        std::vector<uint8_t> setup;
        uint16_t function;
        std::vector<uint8_t> hostData;    // with the submission
        std::vector<uint8_t> deviceData;  // with the completion
        USBD_STATUS status;
    };
    // The session's seven control transfers, in order. bmRequestType values: 0x80 standard device
    // IN, 0x00 standard device OUT, 0x01 standard interface OUT, 0x21 class interface OUT, 0xA1
    // class interface IN. Selecting a configuration or interface appears as SET_CONFIGURATION
    // (0x09) or SET_INTERFACE (0x0B).
    const std::vector<Expected> expected = {
        {SetupBytes(0x80, 0x06, 0x0100, 0, 18), URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE, {}, deviceDescriptor,
         USBD_STATUS_SUCCESS},
        {SetupBytes(0x80, 0x06, 0x0200, 0, 1024), URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE, {}, config,
         USBD_STATUS_SUCCESS},
        {SetupBytes(0x00, 0x09, vk::kConfigurationValue, 0, 0), URB_FUNCTION_SELECT_CONFIGURATION, {}, {},
         USBD_STATUS_SUCCESS},
        {SetupBytes(0x01, 0x0B, vk::kAlternate24Bit, vk::kPlaybackInterface, 0), URB_FUNCTION_SELECT_INTERFACE, {},
         {}, USBD_STATUS_SUCCESS},
        {SetupBytes(0x01, 0x0B, vk::kAlternate24Bit, vk::kCaptureInterface, 0), URB_FUNCTION_SELECT_INTERFACE, {}, {},
         USBD_STATUS_SUCCESS},
        {SetupBytes(0x21, kCur, kSamplingFrequency, kClockOnInterface0, 4), URB_FUNCTION_CLASS_INTERFACE,
         {0x80, 0xBB, 0x00, 0x00}, {}, USBD_STATUS_SUCCESS},
        // Stalled: a status stage with the stall and no data.
        {SetupBytes(0xA1, kCur, kSamplingFrequency, kClockOnInterface0, 4), URB_FUNCTION_CLASS_INTERFACE, {}, {},
         USBD_STATUS_STALL_PID},
    };
    // Control records in file order.
    std::vector<const CaptureRecord*> control;
    for (const auto& r : f->records)
        if (r.transfer == 2) control.push_back(&r);
    size_t at = 0;
    for (size_t k = 0; k < expected.size(); ++k) {
        SCOPED_TRACE("control transfer " + std::to_string(k));
        const Expected& e = expected[k];
        // Bit 7 of bmRequestType gives the direction, and with it the endpoint recorded: 0x80 for
        // IN, 0x00 for OUT.
        const bool in = e.setup[0] & 0x80;
        // Stage 0 is setup, 1 is data and 2 is status. Host data goes with the submission and
        // device data with the completion. For example, GET_DESCRIPTOR yields setup, data and
        // status records, three in all, while SELECT_CONFIGURATION yields only setup and status.
        std::vector<std::tuple<uint8_t, bool, std::vector<uint8_t>>> stages;  // stage, completion, data
        stages.emplace_back(0, false, e.setup);
        if (!e.hostData.empty()) stages.emplace_back(1, false, e.hostData);
        if (!e.deviceData.empty()) stages.emplace_back(1, true, e.deviceData);
        stages.emplace_back(2, true, std::vector<uint8_t>{});
        ASSERT_LE(at + stages.size(), control.size());
        const uint64_t irp = control[at]->irpId;
        EXPECT_NE(irp, 0u);
        for (const auto& [stage, completion, data] : stages) {
            const CaptureRecord& r = *control[at++];
            EXPECT_EQ(r.stage, stage);
            EXPECT_EQ(r.completion(), completion);
            EXPECT_EQ(r.irpId, irp) << "every stage carries its request's id";
            EXPECT_EQ(r.function, e.function);
            EXPECT_EQ(r.endpoint, in ? 0x80 : 0x00);
            EXPECT_EQ(r.data, data);
            // Only completion records carry the transfer's real status; submission records always
            // show success.
            EXPECT_EQ(r.status, static_cast<uint32_t>(completion ? e.status : USBD_STATUS_SUCCESS));
        }
    }
    EXPECT_EQ(at, control.size()) << "nothing else went over endpoint 0";
}

TEST_F(BusCaptureTest, IsochronousTransfersCarryPacketDescriptorsDataAndStatuses) {
    RunSession();
    const auto f = ReadCapture(path);
    ASSERT_TRUE(f);

    // OUT: the data with the submission, each packet at its offset; the
    // completion with the statuses and the frame the stack chose.
    const auto out = OfIrp(*f, outRequest->irp);
    // Each isochronous IRP leaves exactly two records: its submission and its completion.
    ASSERT_EQ(out.size(), 2u);
    EXPECT_FALSE(out[0]->completion());
    EXPECT_TRUE(out[1]->completion());
    for (const CaptureRecord* r : out) {
        EXPECT_EQ(r->transfer, 0);
        EXPECT_EQ(r->function, URB_FUNCTION_ISOCH_TRANSFER);
        EXPECT_EQ(r->endpoint, vk::kEndpointOut);
        ASSERT_EQ(r->packetCount, 8u);
        // Packet i starts at i * 72 bytes.
        for (uint32_t i = 0; i < 8; ++i) EXPECT_EQ(r->packets[i].offset, i * kBytesPerPacket);
    }
    EXPECT_EQ(out[0]->data, outRequest->data);
    EXPECT_TRUE(out[1]->data.empty());
    EXPECT_EQ(out[1]->status, static_cast<uint32_t>(USBD_STATUS_SUCCESS));
    EXPECT_EQ(out[1]->errorCount, 0u);
    // The completion reports the start frame the stack wrote into the URB.
    EXPECT_EQ(out[1]->startFrame, outRequest->urb()->StartFrame);
    for (const auto& p : out[1]->packets) EXPECT_EQ(p.status, static_cast<uint32_t>(USBD_STATUS_SUCCESS));

    // IN: the submission has room only; the completion has each packet's
    // length and the data at the packets' offsets.
    const auto in = OfIrp(*f, inRequest->irp);
    ASSERT_EQ(in.size(), 2u);
    EXPECT_EQ(in[0]->endpoint, vk::kEndpointIn);
    EXPECT_TRUE(in[0]->data.empty());
    ASSERT_EQ(in[1]->packetCount, 8u);
    // The IN completion carries the whole 8 * 1024-byte buffer. Only each packet's first length
    // bytes are compared with what the request received.
    ASSERT_EQ(in[1]->data.size(), 8u * 1024);
    for (uint32_t i = 0; i < 8; ++i) {
        const IsoPacketRecord& p = in[1]->packets[i];
        EXPECT_EQ(p.offset, i * 1024);
        EXPECT_EQ(p.length, kBytesPerPacket);
        EXPECT_EQ(p.status, static_cast<uint32_t>(USBD_STATUS_SUCCESS));
        EXPECT_TRUE(std::equal(in[1]->data.begin() + p.offset, in[1]->data.begin() + p.offset + p.length,
                               inRequest->data.begin() + p.offset));
    }

    // Cancelled while it waited: the request's and every packet's status.
    const auto gone = OfIrp(*f, cancelled->irp);
    ASSERT_EQ(gone.size(), 2u);
    EXPECT_EQ(gone[1]->status, static_cast<uint32_t>(USBD_STATUS_CANCELED));
    // The error count equals the packet count: all eight packets failed.
    EXPECT_EQ(gone[1]->errorCount, 8u);
    for (const auto& p : gone[1]->packets) {
        EXPECT_EQ(p.status, static_cast<uint32_t>(USBD_STATUS_ISO_NOT_ACCESSED_BY_HW));
        EXPECT_EQ(p.length, 0u);
    }
}

// ------------------------------------------------------------------ tshark
using Decoded = std::map<std::string, std::string>;  // field name -> tshark's text ("" when absent)

// Runs tshark once over the capture: one row per USB packet with the fields
// asked for.
std::vector<Decoded> Tshark(const std::string& path, const std::vector<std::string>& fields) {
    // KORALIN_TSHARK is tshark's path, or empty when it is absent. The -Y usb filter and -T fields
    // print one line per packet with the chosen fields separated by ';', and stderr is discarded.
    std::string command = std::string(KORALIN_TSHARK) + " -r '" + path + "' -Y usb -T fields -E 'separator=;'";
    for (const auto& f : fields) command += " -e " + f;
    command += " 2>/dev/null";
    std::vector<Decoded> rows;
    FILE* p = popen(command.c_str(), "r");
    // If tshark cannot be started, no rows come back, which the calling test catches as empty.
    if (!p) return rows;
    std::string line;
    // Reads character by character; each newline ends a row.
    for (int c; (c = std::fgetc(p)) != EOF;) {
        if (c != '\n') {
            line.push_back(static_cast<char>(c));
            continue;
        }
        Decoded row;
        std::stringstream in(line);
        // Fields are taken in the order requested. Because operator[] creates every key, a missing
        // field reads as "" and at() below never throws.
        for (const auto& f : fields) std::getline(in, row[f], ';');
        rows.push_back(std::move(row));
        line.clear();
    }
    pclose(p);
    return rows;
}

// Keeps the rows for which keep returns true, in their original order.
std::vector<Decoded> Where(const std::vector<Decoded>& rows, const std::function<bool(const Decoded&)>& keep) {
    std::vector<Decoded> v;
    for (const auto& r : rows)
        if (keep(r)) v.push_back(r);
    return v;
}

TEST_F(BusCaptureTest, TsharkDecodesDescriptorsClassRequestAndIsochronousPackets) {
    if (std::string(KORALIN_TSHARK).empty()) GTEST_SKIP() << "tshark is not installed";
    RunSession();
    const auto rows = Tshark(path, {"usb.idVendor", "usb.idProduct", "usb.bInterfaceClass", "usb.bEndpointAddress",
                                    "usbaudio.ac_if_clksrc.bClockID", "usb.setup.bRequest", "usb.setup.wValue",
                                    "usb.setup.wIndex", "usb.data_fragment", "usb.endpoint_address",
                                    "usb.irp_info.direction", "usb.usbd_status", "usb.win32.iso_num_packets",
                                    "usb.win32.iso_data_len", "usb.win32.iso_status", "usb.iso.data"});
    ASSERT_FALSE(rows.empty()) << "tshark read nothing";

    // Only the device descriptor's row has an idVendor.
    const auto device = Where(rows, [](const Decoded& r) { return !r.at("usb.idVendor").empty(); });
    ASSERT_EQ(device.size(), 1u);
    EXPECT_EQ(device[0].at("usb.idVendor"), "0x2a3b");
    EXPECT_EQ(device[0].at("usb.idProduct"), "0x0223");

    // The configuration: seven audio interface descriptors, the UAC2 clock
    // source and the three isochronous endpoints.
    const auto config = Where(rows, [](const Decoded& r) { return !r.at("usb.bEndpointAddress").empty(); });
    ASSERT_EQ(config.size(), 1u);
    // tshark joins repeated occurrences of a field with commas. All seven interface descriptors
    // are audio class 0x01.
    EXPECT_EQ(config[0].at("usb.bInterfaceClass"), "0x01,0x01,0x01,0x01,0x01,0x01,0x01");
    EXPECT_EQ(config[0].at("usbaudio.ac_if_clksrc.bClockID"), "1");
    EXPECT_EQ(config[0].at("usb.bEndpointAddress"), "0x01,0x81,0x01,0x81,0x82,0x82");

    // SET_CUR of the sampling frequency: the class request and its payload.
    const auto setCur = Where(rows, [](const Decoded& r) {
        // Only SET_CUR's submission carries a data fragment; the failed GET_CUR has none.
        return r.at("usb.setup.bRequest") == "1" && !r.at("usb.data_fragment").empty();
    });
    ASSERT_EQ(setCur.size(), 1u);
    EXPECT_EQ(setCur[0].at("usb.setup.wValue"), "0x0100");
    // tshark prints wIndex in decimal: 256 is 0x0100, with clock id 1 in the high byte and
    // interface 0 in the low byte.
    EXPECT_EQ(setCur[0].at("usb.setup.wIndex"), "256");
    EXPECT_EQ(setCur[0].at("usb.data_fragment"), "80bb0000");

    // The completed IN transfer: every packet with its length and status.
    const auto in = Where(rows, [](const Decoded& r) {
        // Endpoint 0x82 with direction 0x01 and success status selects the completed IN transfer.
        // The cancelled transfer's completion has a different status.
        return r.at("usb.endpoint_address") == "0x82" && r.at("usb.irp_info.direction") == "0x01" &&
               r.at("usb.usbd_status") == "0x00000000";
    });
    ASSERT_EQ(in.size(), 1u);
    EXPECT_EQ(in[0].at("usb.win32.iso_num_packets"), "8");
    // 0x48 is 72, kBytesPerPacket.
    EXPECT_EQ(in[0].at("usb.win32.iso_data_len"),
              "0x00000048,0x00000048,0x00000048,0x00000048,0x00000048,0x00000048,0x00000048,0x00000048");
    EXPECT_EQ(in[0].at("usb.win32.iso_status"),
              "0x00000000,0x00000000,0x00000000,0x00000000,0x00000000,0x00000000,0x00000000,0x00000000");
    // The OUT submission: eight packets of 72 bytes of data each (Windows
    // leaves an OUT packet's length to the offsets).
    const auto out = Where(rows, [](const Decoded& r) {
        return r.at("usb.endpoint_address") == "0x01" && r.at("usb.irp_info.direction") == "0x00";
    });
    ASSERT_EQ(out.size(), 1u);
    const std::string& data = out[0].at("usb.iso.data");
    EXPECT_EQ(std::count(data.begin(), data.end(), ','), 7);
    // Hex text uses two characters per byte: 8 * 72 * 2 = 1152, plus 7 commas between the packets.
    EXPECT_EQ(data.size(), 8 * kBytesPerPacket * 2 + 7);
}


// Requests the stack refuses for their buffer never reach the bus: nothing of
// them is captured, and their buffers are not read past what they hold.
TEST_F(BusCaptureTest, RequestsRefusedForTheirBufferAreNotCaptured) {
    // A four-byte buffer declared as 0x10000 bytes long. That is more than a 16-bit wLength can
    // carry, so the stack refuses the request before it reaches the bus.
    std::vector<uint8_t> four = {0x80, 0xBB, 0x00, 0x00};
    UrbBlock tooLong(sizeof(_URB_CONTROL_VENDOR_OR_CLASS_REQUEST));
    UsbBuildVendorRequest(tooLong.urb(), URB_FUNCTION_CLASS_INTERFACE, sizeof(_URB_CONTROL_VENDOR_OR_CLASS_REQUEST),
                          USBD_TRANSFER_DIRECTION_OUT, 0, kCur, kSamplingFrequency, kClockOnInterface0, four.data(),
                          nullptr, 0x10000, nullptr);
    EXPECT_EQ(SendUrb(pdo, tooLong.urb()), STATUS_INVALID_PARAMETER);
    UrbBlock noBuffer(sizeof(_URB_CONTROL_DESCRIPTOR_REQUEST));
    // A null buffer with a length of 18 is refused as well.
    UsbBuildGetDescriptorRequest(noBuffer.urb(), sizeof(_URB_CONTROL_DESCRIPTOR_REQUEST), USB_DEVICE_DESCRIPTOR_TYPE, 0,
                                 0, nullptr, nullptr, 18, nullptr);
    EXPECT_EQ(SendUrb(pdo, noBuffer.urb()), STATUS_INVALID_PARAMETER);
    bus.AttachCapture(nullptr);
    std::string error;
    ASSERT_TRUE(capture->Close(&error)) << error;
    const auto f = ReadCapture(path);
    ASSERT_TRUE(f);
    // The session never ran, so the file has a header but no records.
    EXPECT_TRUE(f->records.empty()) << f->records.size() << " records";
}

// A request the device never answers ends when the device leaves the bus:
// the capture shows that end, as it shows every other.
TEST_F(BusCaptureTest, AnUnansweredRequestEndedByTheDevicesDepartureIsCaptured) {
    // Makes the device leave control requests unanswered, so the request below stays pending.
    device.NeverAnswer(true);
    std::vector<uint8_t> descriptor(18);
    UrbBlock block(sizeof(_URB_CONTROL_DESCRIPTOR_REQUEST));
    UsbBuildGetDescriptorRequest(block.urb(), sizeof(_URB_CONTROL_DESCRIPTOR_REQUEST), USB_DEVICE_DESCRIPTOR_TYPE, 0,
                                 0, descriptor.data(), nullptr, 18, nullptr);
    // The IRP is built by hand so the test owns it. The completion routine records the status and
    // returns STATUS_MORE_PROCESSING_REQUIRED, which stops completion there, and the test frees
    // the IRP itself.
    PIRP irp = IoAllocateIrp(1, FALSE);
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
    next->Parameters.DeviceIoControl.IoControlCode = IOCTL_INTERNAL_USB_SUBMIT_URB;
    next->Parameters.Others.Argument1 = block.urb();
    NTSTATUS completed = STATUS_PENDING;
    IoSetCompletionRoutine(
        irp,
        [](PDEVICE_OBJECT, PIRP done, PVOID context) -> NTSTATUS {
            *static_cast<NTSTATUS*>(context) = done->IoStatus.Status;
            return STATUS_MORE_PROCESSING_REQUIRED;
        },
        &completed, TRUE, TRUE, TRUE);
    // The unanswered request stays pending through 10 ms of bus time.
    ASSERT_EQ(IoCallDriver(pdo, irp), STATUS_PENDING);
    clock.Advance(10 * kMs);
    EXPECT_EQ(completed, STATUS_PENDING) << "unanswered";
    bus.Unplug(pdo);
    // Unplugging ends the pending request; one more millisecond lets that completion run.
    clock.Advance(kMs);
    EXPECT_EQ(completed, STATUS_NO_SUCH_DEVICE);
    bus.AttachCapture(nullptr);
    std::string error;
    ASSERT_TRUE(capture->Close(&error)) << error;
    // The IRP is freed before the search below, which only compares its address.
    IoFreeIrp(irp);
    const auto f = ReadCapture(path);
    ASSERT_TRUE(f);
    const auto records = OfIrp(*f, irp);
    ASSERT_EQ(records.size(), 2u) << "the setup stage, then the status stage";
    EXPECT_FALSE(records[0]->completion());
    EXPECT_TRUE(records[1]->completion());
    EXPECT_EQ(records[1]->stage, 2);
    // The status-stage completion carries DEVICE_GONE.
    EXPECT_EQ(records[1]->status, static_cast<uint32_t>(USBD_STATUS_DEVICE_GONE));
}

// ------------------------------------------------------------------ races
// The virtual Koralin behind a hook that runs while the bus serves a
// select-interface, that is, while the bus holds its lock.
class HookedKoralin final : public usbsim::UsbDeviceModel {
public:
    // Every call is forwarded to the VirtualKoralin unchanged; only SetInterface runs the hook
    // first.
    usbsim::ControlResult Control(const usbsim::SetupPacket& setup, std::span<uint8_t> data) override {
        return device.Control(setup, data);
    }
    usbsim::PacketResult SetConfiguration(uint8_t value) override { return device.SetConfiguration(value); }
    usbsim::PacketResult SetInterface(uint8_t number, uint8_t alternate) override {
        // The hook runs before the device switches alternate setting, while the bus holds its
        // lock.
        if (whileSettingInterface) whileSettingInterface();
        return device.SetInterface(number, alternate);
    }
    usbsim::PacketResult IsoOut(uint8_t endpoint, uint64_t microframe, std::span<const uint8_t> packet) override {
        return device.IsoOut(endpoint, microframe, packet);
    }
    usbsim::PacketResult IsoIn(uint8_t endpoint, uint64_t microframe, std::span<uint8_t> buffer,
                               size_t& length) override {
        return device.IsoIn(endpoint, microframe, buffer, length);
    }
    void Tick(uint64_t microframe) override { device.Tick(microframe); }
    bool Attached() const override { return device.Attached(); }

    usbsim::VirtualKoralin device;
    std::function<void()> whileSettingInterface;
};

// A transfer cancelled on another processor just as a new alternate setting
// closes its pipe: the cancel routine has taken the request but waits for the
// bus, which meanwhile ends the transfer and frees the pipe. The completion
// the cancel routine then writes must still name the transfer's endpoint,
// without reading the pipe that is gone.
TEST(BusCaptureRace, ACancelWaitingWhileItsPipeClosesIsCapturedWithItsEndpoint) {
    ksim::VirtualClock clock;
    ksim::SetClock(&clock);
    const std::string path = (std::filesystem::path(::testing::TempDir()) / "koralin-cancel-race.pcap").string();
    std::string error;
    auto capture = usbstack::BusCapture::Open(path, &error);
    ASSERT_NE(capture, nullptr) << error;
    std::vector<std::string> violations;
    // Collects the rule names of ksim violations. The test expects exactly one,
    // usb-select-interface-busy.
    ksim::SetViolationHandler([&](const ksim::Violation& v) { violations.push_back(v.rule); });
    HookedKoralin model;
    // The request is declared outside the bus's scope so it outlives the bus, and its IRP's
    // records can be looked up afterwards.
    IsoRequest request(8, 8 * 1024);
    {
        usbstack::UsbBus bus;
        bus.AttachCapture(capture.get());
        PDEVICE_OBJECT pdo = bus.Plug(model);
        ASSERT_NE(pdo, nullptr);
        Pipes pipes;
        // Takes the configuration descriptor straight from the model rather than over the bus.
        std::vector<uint8_t> config = usbsim::VirtualKoralin::ConfigurationDescriptor();
        ASSERT_EQ(SelectConfiguration(pdo, config, pipes), STATUS_SUCCESS);
        ASSERT_EQ(SelectInterface(pdo, pipes, vk::kCaptureInterface, vk::kAlternate24Bit, 1), STATUS_SUCCESS);
        ASSERT_EQ(request.Submit(pdo, pipes.Handle(vk::kEndpointIn), Sizes(8, 1024)), STATUS_PENDING);

        std::thread canceller;
        // Starts the cancel on another thread, then spins until IoCancelIrp has taken the cancel
        // routine, clearing the IRP's pointer. From then on the cancel routine must wait for the
        // bus lock while SetInterface closes the pipe. The load is atomic because the other thread
        // writes the field.
        model.whileSettingInterface = [&] {
            canceller = std::thread([&] { IoCancelIrp(request.irp); });
            // Once the routine is taken from the request, only it completes it.
            while (__atomic_load_n(&request.irp->CancelRoutine, __ATOMIC_SEQ_CST) != nullptr)
                std::this_thread::yield();
        };
        // Alternate 0 closes the capture pipe; its result is deliberately not checked.
        SelectInterface(pdo, pipes, vk::kCaptureInterface, 0, 0);
        // The canceller finishes once the bus has released the lock it waited for.
        canceller.join();
        model.whileSettingInterface = nullptr;
        // Advances time so any completion still queued can run.
        clock.Advance(2 * kMs);
        ASSERT_TRUE(request.done);
        EXPECT_EQ(request.status, STATUS_CANCELLED);
        bus.AttachCapture(nullptr);
        // The bus is shut down and destroyed inside this scope, before the capture is closed and
        // read.
        bus.Shutdown();
    }
    ksim::SetViolationHandler(nullptr);
    EXPECT_EQ(violations, std::vector<std::string>{"usb-select-interface-busy"});
    ASSERT_TRUE(capture->Close(&error)) << error;
    const auto f = ReadCapture(path);
    ASSERT_TRUE(f);
    const auto records = OfIrp(*f, request.irp);
    ASSERT_EQ(records.size(), 2u);
    EXPECT_TRUE(records[1]->completion());
    EXPECT_EQ(records[1]->status, static_cast<uint32_t>(USBD_STATUS_CANCELED));
    // The completion names the transfer's endpoint even though its pipe was freed first.
    EXPECT_EQ(records[1]->endpoint, vk::kEndpointIn);
    ksim::SetClock(nullptr);
    std::filesystem::remove(path);
}

}  // namespace
}  // namespace usbtest
