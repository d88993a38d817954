// KoralinDRV's USB configuration and device requests against the virtual
// Koralin on the platform USB stack, driven on a virtual clock.
#include "UsbConfiguration.h"

#include "kernel/KernelSim.h"
#include "usb/VirtualKoralin.h"
#include "usbstack/UsbBus.h"

#include <gtest/gtest.h>

#include <optional>

namespace {

namespace vk = usbsim::koralin;
using usbsim::ControlRecord;
using usbsim::DescriptorFaultKind;

// The virtual Koralin with another configuration (or string) in its descriptor
// table; everything else is the real device.
class RedescribedKoralin final : public usbsim::UsbDeviceModel {
public:
    // Forwards everything it does not override to the wrapped device, which must outlive it.
    explicit RedescribedKoralin(usbsim::VirtualKoralin& real) : real_(real) {}
    // When set, this is the whole reply to a configuration GET_DESCRIPTOR; unset means the real
    // table answers.
    std::optional<std::vector<uint8_t>> config;
    // Only reads with wLength above 9 see this value, so the 9-byte header read still reports the
    // table's true length while the full read that follows claims another.
    std::optional<uint16_t> totalInFullRead;  // wTotalLength claimed by reads longer than the header
    // Replaces the reply only for the string at the device's product index; every other string
    // still comes from the real device.
    std::optional<std::vector<uint8_t>> product;

    // Answers a control request from an override when one matches, and otherwise hands it to the
    // real device. Overridden replies never reach the real device, so they are absent from its
    // control log.
    usbsim::ControlResult Control(const usbsim::SetupPacket& s, std::span<uint8_t> data) override {
        // The high byte of wValue is the descriptor type; the low byte, checked below for strings,
        // is the index.
        const uint8_t type = static_cast<uint8_t>(s.wValue >> 8);
        const std::vector<uint8_t>* d = nullptr;
        // Only the standard device-to-host GET_DESCRIPTOR (0x80, 0x06) is intercepted; class
        // requests, SET_CONFIGURATION and the rest always go to the real device.
        if (s.bmRequestType == 0x80 && s.bRequest == 0x06) {
            if (type == USB_CONFIGURATION_DESCRIPTOR_TYPE && config) d = &*config;
            if (type == USB_STRING_DESCRIPTOR_TYPE && (s.wValue & 0xFF) == vk::kProductStringIndex && product)
                d = &*product;
        }
        if (!d) return real_.Control(s, data);
        // Works on a copy so the wTotalLength patch below never changes the stored table that
        // later reads reuse.
        std::vector<uint8_t> reply = *d;
        // resize pads with zeros or truncates to exactly wLength bytes. The claimed length is then
        // written little-endian, as in the descriptor: 4000 is 0x0FA0, so byte 2 becomes 0xA0 and
        // byte 3 becomes 0x0F.
        if (type == USB_CONFIGURATION_DESCRIPTOR_TYPE && totalInFullRead && s.wLength > 9) {
            reply.resize(s.wLength);
            reply[2] = static_cast<uint8_t>(*totalInFullRead);
            reply[3] = static_cast<uint8_t>(*totalInFullRead >> 8);
        }
        // Copies no more than the reply holds, the buffer takes or the request asked for. A short
        // reply is still reported Ok with its real length, so judging the length is left to the
        // driver.
        const size_t n = std::min({reply.size(), data.size(), size_t{s.wLength}});
        std::copy_n(reply.begin(), n, data.begin());
        return {usbsim::PacketResult::Ok, n};
    }
    usbsim::PacketResult SetConfiguration(uint8_t v) override { return real_.SetConfiguration(v); }
    usbsim::PacketResult SetInterface(uint8_t i, uint8_t a) override { return real_.SetInterface(i, a); }
    usbsim::PacketResult IsoOut(uint8_t e, uint64_t m, std::span<const uint8_t> p) override { return real_.IsoOut(e, m, p); }
    usbsim::PacketResult IsoIn(uint8_t e, uint64_t m, std::span<uint8_t> b, size_t& l) override {
        return real_.IsoIn(e, m, b, l);
    }
    void Tick(uint64_t m) override { real_.Tick(m); }
    bool Attached() const override { return real_.Attached(); }

private:
    usbsim::VirtualKoralin& real_;
};

// A filter between the driver and the PDO that can fail every URB from the
// n-th on itself, or make the first pool allocation after the n-th URB fail.
struct UrbFilter {
    // Dispatch is a plain static routine and the filter device has no extension, so the routine
    // finds its filter through this pointer; only one filter can be current at a time.
    static inline UrbFilter* current = nullptr;
    // A zero-based count of IRPs that reached Dispatch; the n in failUrb and failAllocationAfter
    // is counted here.
    int seen = 0;
    // -1 leaves every URB alone; a value n fails URB n and every URB after it.
    int failUrb = -1;
    // -1 disarms it; otherwise, when URB n passes, the pool is told to fail its next allocation,
    // wherever that allocation happens.
    int failAllocationAfter = -1;
    PDRIVER_OBJECT driver = nullptr;
    PDEVICE_OBJECT device = nullptr;
    PDEVICE_OBJECT lower = nullptr;

    // Attaches a new device above the PDO, so anything sent to device passes through Dispatch
    // first.
    explicit UrbFilter(PDEVICE_OBJECT pdo) {
        current = this;
        driver = ksim::CreateBuiltinDriver(L"\\Driver\\UrbFilter");
        driver->MajorFunction[IRP_MJ_INTERNAL_DEVICE_CONTROL] = Dispatch;
        IoCreateDevice(driver, 0, nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &device);
        lower = IoAttachDeviceToDeviceStack(device, pdo);
        // An attached device has to clear this flag before requests can be sent to it.
        device->Flags &= ~DO_DEVICE_INITIALIZING;
    }
    ~UrbFilter() {
        IoDetachDevice(lower);
        IoDeleteDevice(device);
        ksim::DeleteBuiltinDriver(driver);
        // Disarms an allocation failure that nothing consumed, so it cannot hit teardown or a
        // later test.
        ksim::PoolFailNext(0);
        current = nullptr;
    }
    static NTSTATUS Dispatch(PDEVICE_OBJECT, PIRP irp) {
        UrbFilter* f = current;
        const int n = f->seen++;
        // A failed URB is completed here with STATUS_UNSUCCESSFUL and never reaches the bus, so
        // the driver sees what a failure in the stack would look like.
        if (f->failUrb >= 0 && n >= f->failUrb) {
            irp->IoStatus.Status = STATUS_UNSUCCESSFUL;
            IoCompleteRequest(irp, IO_NO_INCREMENT);
            return STATUS_UNSUCCESSFUL;
        }
        if (n == f->failAllocationAfter) ksim::PoolFailNext(1);
        // Passes the IRP down with the same stack location, so the lower driver sees the
        // parameters the driver set.
        IoSkipCurrentIrpStackLocation(irp);
        return IoCallDriver(f->lower, irp);
    }
};

// A 9-byte interface descriptor with the given number, alternate setting and endpoint count; the
// remaining bytes are fixed.
std::vector<uint8_t> Interface(uint8_t number, uint8_t alternate, uint8_t endpoints) {
    return {9, 4, number, alternate, endpoints, 1, 2, 0x20, 0};
}
// A 7-byte isochronous endpoint descriptor; the top bit of the address marks an IN endpoint, as
// 0x82 does and 0x01 does not.
std::vector<uint8_t> IsoEndpoint(uint8_t address) { return {7, 5, address, 0x05, 0x38, 0x01, 1}; }
// Prepends a 9-byte configuration header and writes the total length little-endian into bytes 2
// and 3. One Interface gives 9 + 9 = 18, so c[2] is 18 and c[3] is 0. The interface count is
// whatever the caller passes, so it can disagree with the parts on purpose.
std::vector<uint8_t> Configuration(const std::vector<std::vector<uint8_t>>& parts, uint8_t interfaces) {
    std::vector<uint8_t> c{9, 2, 0, 0, interfaces, 1, 0, 0x80, 50};
    for (const auto& p : parts) c.insert(c.end(), p.begin(), p.end());
    c[2] = static_cast<uint8_t>(c.size());
    c[3] = static_cast<uint8_t>(c.size() >> 8);
    return c;
}

class KoralinDrvUsb : public ::testing::Test {
protected:
    void SetUp() override {
        // The virtual clock is set before anything starts, so every timed wait in the driver and
        // the stack runs on it.
        ksim::SetClock(&clock_);
        InitUsbState(usb_);
    }
    // Plugs the real device, or the redescribed one when a test changed it.
    void Plug(bool redescribed = false) {
        // lower_ is where the driver sends its requests. It starts as the PDO, and only
        // StackFailures swaps in a filter device.
        pdo_ = redescribed ? bus_.Plug(redescribed_) : bus_.Plug(device_);
        ASSERT_NE(pdo_, nullptr);
        lower_ = pdo_;
    }
    void PlugAndRead() {
        Plug();
        ASSERT_EQ(ReadDeviceConfiguration(lower_, usb_), STATUS_SUCCESS);
        // Clears the start-up requests so that Requests in a test counts only what that test sent.
        device_.ClearControlLog();
    }
    void TearDown() override {
        // Releases only when a device was plugged, freeing whatever the test's read left before
        // the pool is checked.
        if (pdo_) ReleaseConfiguration(lower_, usb_);
        // The filter is removed before the bus shuts down, because it is attached above the PDO.
        filter_.reset();
        bus_.Shutdown();
        ksim::SetClock(nullptr);
        // By now every pool allocation, the bus's included, must have been returned; the report
        // names anything left.
        EXPECT_EQ(ksim::PoolOutstanding(), 0u) << ksim::PoolReport();
    }
    // The four fields that a failed read or a release must leave cleared.
    void ExpectEmpty() {
        EXPECT_EQ(usb_.configDescriptor, nullptr);
        EXPECT_EQ(usb_.interfaces, nullptr);
        EXPECT_EQ(usb_.configHandle, nullptr);
        EXPECT_EQ(usb_.pipeCount, 0u);
    }
    // Reads only the real device's log, so requests answered from a RedescribedKoralin override
    // never appear here.
    std::vector<ControlRecord> Requests(uint8_t bmRequestType, uint8_t bRequest) {
        std::vector<ControlRecord> r;
        for (const auto& c : device_.ControlLog())
            if (c.setup.bmRequestType == bmRequestType && c.setup.bRequest == bRequest) r.push_back(c);
        return r;
    }
    // Picks out GET_DESCRIPTOR requests by the descriptor type in the high byte of wValue.
    std::vector<ControlRecord> DescriptorRequests(uint8_t type) {
        std::vector<ControlRecord> r;
        for (const auto& c : Requests(0x80, 0x06))
            if ((c.setup.wValue >> 8) == type) r.push_back(c);
        return r;
    }
    // Looks an interface up by its number rather than its position, since numbers can have gaps;
    // returns nullptr when the number is absent.
    const USBD_INTERFACE_INFORMATION* InterfaceInfo(UCHAR number) {
        for (ULONG i = 0; i < usb_.interfaceCount; ++i)
            if (usb_.interfaces[i]->InterfaceNumber == number) return usb_.interfaces[i];
        return nullptr;
    }
    bool HasPipe(UCHAR address) {
        for (ULONG i = 0; i < usb_.pipeCount; ++i)
            if (usb_.pipes[i].EndpointAddress == address) return true;
        return false;
    }

    ksim::VirtualClock clock_;
    usbsim::VirtualKoralin device_;
    // Declared after device_, so the reference it holds is to a device that is already
    // constructed.
    RedescribedKoralin redescribed_{device_};
    usbstack::UsbBus bus_;
    PDEVICE_OBJECT pdo_ = nullptr;
    PDEVICE_OBJECT lower_ = nullptr;
    std::unique_ptr<UrbFilter> filter_;
    UsbState usb_;
};

// ---------------------------------------------------------------- start-up
TEST_F(KoralinDrvUsb, StartUpReadsInOrderAndConfigures) {
    Plug();
    ASSERT_EQ(ReadDeviceConfiguration(lower_, usb_), STATUS_SUCCESS);
    EXPECT_EQ(usb_.deviceDescriptor.idVendor, vk::kVendorId);
    EXPECT_EQ(usb_.deviceDescriptor.idProduct, vk::kProductId);
    EXPECT_EQ(usb_.configLength, usbsim::VirtualKoralin::ConfigurationDescriptor().size());
    EXPECT_EQ(std::memcmp(usb_.configDescriptor, usbsim::VirtualKoralin::ConfigurationDescriptor().data(),
                          usb_.configLength),
              0);
    ASSERT_EQ(usb_.interfaceCount, 3u);
    for (UCHAR i = 0; i < 3; ++i) EXPECT_EQ(usb_.interfaces[i]->InterfaceNumber, i);
    EXPECT_NE(usb_.configHandle, nullptr);
    EXPECT_EQ(device_.Configuration(), vk::kConfigurationValue);
    EXPECT_EQ(usb_.pipeCount, 0u) << "every interface starts on its setting without endpoints";

    struct Expected {
        uint8_t type, index;
        uint16_t length;
    };
    // The third read asks for the whole configuration at its own wTotalLength.
    const uint16_t total = static_cast<uint16_t>(usb_.configLength);
    // The device descriptor is read at 18 bytes, then the configuration header at 9, then the
    // whole configuration. Each of the two strings is read twice, first 4 bytes and then its full
    // length: 8 for index 1 and 16 for index 2.
    const Expected order[] = {{1, 0, 18}, {2, 0, 9}, {2, 0, total}, {3, 1, 4}, {3, 1, 8}, {3, 2, 4}, {3, 2, 16}};
    const auto log = device_.ControlLog();
    // Seven descriptor reads and then SET_CONFIGURATION; nothing is retried when nothing fails.
    ASSERT_EQ(log.size(), 8u);
    for (size_t i = 0; i < 7; ++i) {
        EXPECT_EQ(log[i].setup.bmRequestType, 0x80) << i;
        EXPECT_EQ(log[i].setup.bRequest, 0x06) << i;
        // For example, {3, 2, 16} expects wValue 0x0302.
        EXPECT_EQ(log[i].setup.wValue, order[i].type << 8 | order[i].index) << i;
        EXPECT_EQ(log[i].setup.wIndex, 0) << "language 0";
        EXPECT_EQ(log[i].setup.wLength, order[i].length) << i;
    }
    EXPECT_EQ(log[7].setup.bRequest, 0x09) << "then SET_CONFIGURATION";
}

// One start-up fault: which descriptor type, how it is corrupted, on how many consecutive reads,
// the status expected, and how many requests of that type the device should then have seen.
struct DescriptorFault {
    const char* name;
    uint8_t type;
    DescriptorFaultKind kind;
    unsigned count;
    NTSTATUS expected;
    size_t requestsOfType;
};

class DescriptorFaults : public KoralinDrvUsb, public ::testing::WithParamInterface<DescriptorFault> {};

TEST_P(DescriptorFaults, EndAsTheStartUpRulesSay) {
    const DescriptorFault& f = GetParam();
    Plug();
    device_.InjectDescriptorFault(f.type, f.kind, f.count);
    EXPECT_EQ(ReadDeviceConfiguration(lower_, usb_), f.expected);
    // Three faults give three requests and a failure. Two faults give a third, good attempt; for
    // the configuration, a good header then adds the full read, hence 4.
    EXPECT_EQ(DescriptorRequests(f.type).size(), f.requestsOfType);
    if (!NT_SUCCESS(f.expected)) {
        ExpectEmpty();
        EXPECT_EQ(device_.Configuration(), 0);
        // Type 0x00 with bRequest 0x09 is SET_CONFIGURATION.
        EXPECT_TRUE(Requests(0x00, 0x09).empty()) << "no configuration selected after a failed read";
    }
}

// The lambda names each instance after its name field.
INSTANTIATE_TEST_SUITE_P(
    Koralin, DescriptorFaults,
    ::testing::Values(
        // 17 bytes of device descriptor, three times: the start fails.
        DescriptorFault{"DeviceShortThrice", 1, DescriptorFaultKind::Short, 3, STATUS_DEVICE_DATA_ERROR, 3},
        DescriptorFault{"DeviceShortTwiceThenGood", 1, DescriptorFaultKind::Short, 2, STATUS_SUCCESS, 3},
        DescriptorFault{"DeviceWrongType", 1, DescriptorFaultKind::WrongType, 3, STATUS_DEVICE_DATA_ERROR, 3},
        // Babble past wLength fails on the wire: the stack's status comes back.
        DescriptorFault{"DeviceLong", 1, DescriptorFaultKind::Long, 3, STATUS_UNSUCCESSFUL, 3},
        DescriptorFault{"ConfigurationShort", 2, DescriptorFaultKind::Short, 3, STATUS_DEVICE_DATA_ERROR, 3},
        DescriptorFault{"ConfigurationWrongType", 2, DescriptorFaultKind::WrongType, 3, STATUS_DEVICE_DATA_ERROR, 3},
        // Header good on the third try, then the whole configuration read once.
        DescriptorFault{"ConfigurationShortTwice", 2, DescriptorFaultKind::Short, 2, STATUS_SUCCESS, 4},
        DescriptorFault{"StringShort", 3, DescriptorFaultKind::Short, 3, STATUS_DEVICE_DATA_ERROR, 3},
        DescriptorFault{"StringWrongType", 3, DescriptorFaultKind::WrongType, 3, STATUS_DEVICE_DATA_ERROR, 3}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(KoralinDrvUsb, ConfigurationTotalBelowNineIsADataError) {
    std::vector<uint8_t> c = Configuration({Interface(0, 0, 0)}, 1);
    // A wTotalLength of 5 is shorter than the 9-byte header itself.
    c[2] = 5;
    c[3] = 0;
    redescribed_.config = c;
    Plug(true);
    EXPECT_EQ(ReadDeviceConfiguration(lower_, usb_), STATUS_DEVICE_DATA_ERROR);
    // No product override is set, so string reads would land in the real device's log; an empty
    // list shows the read stopped at the header.
    EXPECT_TRUE(DescriptorRequests(3).empty()) << "nothing read after the header";
    ExpectEmpty();
}

TEST_F(KoralinDrvUsb, ConfigurationClaimingMoreThanWasReadIsNotTrusted) {
    // The real table is served through the override, so the only change is the length claimed by
    // the full read.
    redescribed_.config = usbsim::VirtualKoralin::ConfigurationDescriptor();
    redescribed_.totalInFullRead = 4000;  // the copy would be walked 4000 bytes deep
    Plug(true);
    EXPECT_EQ(ReadDeviceConfiguration(lower_, usb_), STATUS_DEVICE_DATA_ERROR);
    ExpectEmpty();
}

TEST_F(KoralinDrvUsb, StringLengthBelowFourIsADataError) {
    // bLength 2 is below the four the start-up read accepts.
    redescribed_.product = std::vector<uint8_t>{2, 3, 'K', 0};
    Plug(true);
    EXPECT_EQ(ReadDeviceConfiguration(lower_, usb_), STATUS_DEVICE_DATA_ERROR);
    ExpectEmpty();
    EXPECT_EQ(device_.Configuration(), 0);
}

TEST_F(KoralinDrvUsb, GetDescriptorRecipients) {
    Plug();
    // Seeded with a non-null value to show that a rejected call still clears it.
    PVOID buffer = reinterpret_cast<PVOID>(1);
    // An unknown recipient is refused before anything is sent, as the empty log below shows.
    EXPECT_EQ(GetDescriptor(lower_, 3, 1, 0, 0, 2, 18, &buffer), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(buffer, nullptr);
    EXPECT_TRUE(device_.ControlLog().empty());
    // The device answers descriptor requests to itself only: interface and
    // endpoint recipients stall, every attempt.
    EXPECT_FALSE(NT_SUCCESS(GetDescriptor(lower_, kRecipientInterface, 0x24, 0, 0, 2, 9, &buffer)));
    EXPECT_FALSE(NT_SUCCESS(GetDescriptor(lower_, kRecipientEndpoint, 0x25, 0, 0, 0, 7, &buffer)));
    EXPECT_EQ(buffer, nullptr);
    // The interface-recipient read goes out three times and the endpoint-recipient read once; 0x81
    // and 0x82 are device-to-host requests to an interface and to an endpoint.
    EXPECT_EQ(Requests(0x81, 0x06).size(), 3u);
    EXPECT_EQ(Requests(0x82, 0x06).size(), 1u);
}

// ---------------------------------------------------------------- configuration
TEST_F(KoralinDrvUsb, InterfaceNumbersWithGapsYieldEveryInterface) {
    // Interface 2 has two alternate settings. Only alternate 0, selected with the configuration,
    // contributes a pipe, so interface 2 brings 0x01 and interface 200 brings 0x82.
    redescribed_.config = Configuration({Interface(0, 0, 0), Interface(2, 0, 1), IsoEndpoint(0x01),
                                         Interface(2, 1, 0), Interface(200, 0, 1), IsoEndpoint(0x82)},
                                        3);
    Plug(true);
    ASSERT_EQ(ReadDeviceConfiguration(lower_, usb_), STATUS_SUCCESS);
    // Three interfaces, not four: a second alternate of the same number is not counted again.
    ASSERT_EQ(usb_.interfaceCount, 3u);
    EXPECT_EQ(usb_.interfaces[0]->InterfaceNumber, 0);
    EXPECT_EQ(usb_.interfaces[1]->InterfaceNumber, 2);
    EXPECT_EQ(usb_.interfaces[2]->InterfaceNumber, 200);
    ASSERT_EQ(usb_.pipeCount, 2u);
    EXPECT_EQ(usb_.pipes[0].EndpointAddress, 0x01);
    EXPECT_EQ(usb_.pipes[1].EndpointAddress, 0x82);
    EXPECT_EQ(usb_.pipes[0].PipeType, UsbdPipeTypeIsochronous);
    EXPECT_NE(usb_.pipes[0].PipeHandle, nullptr);
}

TEST_F(KoralinDrvUsb, InterfacesNotAllFoundOrNoneAtAll) {
    // The header claims three interfaces, but only two are present.
    redescribed_.config = Configuration({Interface(0, 0, 0), Interface(1, 0, 0)}, 3);
    Plug(true);
    EXPECT_EQ(ReadDeviceConfiguration(lower_, usb_), STATUS_INSUFFICIENT_RESOURCES);
    ExpectEmpty();
    // The override is consulted on every request, so the next read sees zero interfaces without a
    // replug; usb_ also has to be reusable after the first failure.
    redescribed_.config = Configuration({Interface(0, 0, 0)}, 0);
    EXPECT_EQ(ReadDeviceConfiguration(lower_, usb_), STATUS_INSUFFICIENT_RESOURCES);
    ExpectEmpty();
    EXPECT_EQ(device_.Configuration(), 0);
}

TEST_F(KoralinDrvUsb, PipeListNeverHoldsMoreThanThirty) {
    std::vector<std::vector<uint8_t>> parts;
    // Four interfaces of nine endpoints each make 36 pipes at alternate 0. Addresses cycle from 1
    // to 15; for example, i 3 and e 8 give 35 % 15 + 1 = 6.
    for (uint8_t i = 0; i < 4; ++i) {
        parts.push_back(Interface(i, 0, 9));
        for (uint8_t e = 0; e < 9; ++e) parts.push_back(IsoEndpoint(static_cast<uint8_t>((i * 9 + e) % 15 + 1)));
    }
    // An alternate of interface 3 with nine IN endpoints, 0x81 to 0x89, that is not selected at
    // configuration.
    parts.push_back(Interface(3, 1, 9));
    for (uint8_t e = 0; e < 9; ++e) parts.push_back(IsoEndpoint(static_cast<uint8_t>(0x81 + e)));
    redescribed_.config = Configuration(parts, 4);
    Plug(true);
    ASSERT_EQ(ReadDeviceConfiguration(lower_, usb_), STATUS_SUCCESS);
    ULONG all = 0;
    for (ULONG i = 0; i < usb_.interfaceCount; ++i) all += usb_.interfaces[i]->NumberOfPipes;
    EXPECT_EQ(all, 36u) << "the interface copies keep every pipe";
    // Interfaces 0 to 2 fill 27 entries and interface 3 adds its first three before the limit, so
    // index 29 is interface 3's third pipe.
    EXPECT_EQ(usb_.pipeCount, 30u);
    EXPECT_EQ(usb_.pipes[29].PipeHandle, usb_.interfaces[3]->Pipes[2].PipeHandle) << "in interface order";

    // Rebuilding after an alternate setting keeps the bound.
    EXPECT_FALSE(NT_SUCCESS(SelectAlternate(lower_, usb_, 3, 1))) << "the real device has no interface 3";
    // SET_INTERFACE goes to the real device, which refuses it. Interface 3 is left with no pipes,
    // and the list rebuilt from the rest holds 27.
    EXPECT_EQ(usb_.pipeCount, 27u);
    EXPECT_EQ(InterfaceInfo(3)->NumberOfPipes, 0u);
}

// ---------------------------------------------------------------- alternate settings
TEST_F(KoralinDrvUsb, StreamingSelectionOpensAndClosesBothInterfaces) {
    PlugAndRead();
    // Both streaming interfaces are given the 24-bit alternate, which the device reports as 2.
    usb_.firstStreamAlternate = usb_.secondStreamAlternate = vk::kAlternate24Bit;
    ASSERT_EQ(SelectStreamingInterfaces(lower_, usb_), STATUS_SUCCESS);
    EXPECT_EQ(device_.Alternate(vk::kPlaybackInterface), 2);
    EXPECT_EQ(device_.Alternate(vk::kCaptureInterface), 2);
    ASSERT_EQ(usb_.pipeCount, 3u);
    // Interface order: 1 (OUT data, feedback) before 2 (IN data).
    EXPECT_EQ(usb_.pipes[0].EndpointAddress, vk::kEndpointOut);
    EXPECT_EQ(usb_.pipes[1].EndpointAddress, vk::kEndpointFeedback);
    EXPECT_EQ(usb_.pipes[1].MaximumPacketSize, 4);
    EXPECT_EQ(usb_.pipes[1].Interval, vk::kFeedbackInterval);
    EXPECT_EQ(usb_.pipes[2].EndpointAddress, vk::kEndpointIn);
    EXPECT_EQ(usb_.pipes[2].MaximumPacketSize, vk::kDataMaxPacket24);
    // Type 0x01 with bRequest 0x0B is SET_INTERFACE to an interface; wIndex carries the interface
    // number.
    const auto sets = Requests(0x01, 0x0B);
    ASSERT_EQ(sets.size(), 2u);
    // Interface 2 is set first, yet the pipe list stays in interface-number order.
    EXPECT_EQ(sets[0].setup.wIndex, 2) << "the first streaming interface is 2";
    EXPECT_EQ(sets[1].setup.wIndex, 1);

    // The stack accepts every listed handle and refuses an unknown one.
    for (ULONG i = 0; i < usb_.pipeCount; ++i) EXPECT_EQ(ResetPipe(lower_, usb_.pipes[i].PipeHandle), STATUS_SUCCESS);
    EXPECT_FALSE(NT_SUCCESS(ResetPipe(lower_, reinterpret_cast<USBD_PIPE_HANDLE>(0x42))));

    ASSERT_EQ(DeselectStreamingInterfaces(lower_, usb_), STATUS_SUCCESS);
    EXPECT_EQ(device_.Alternate(vk::kPlaybackInterface), 0);
    EXPECT_EQ(device_.Alternate(vk::kCaptureInterface), 0);
    EXPECT_EQ(usb_.pipeCount, 0u);
}

TEST_F(KoralinDrvUsb, SelectInterfaceFailureLeavesThatInterfaceWithoutPipes) {
    PlugAndRead();
    usb_.firstStreamAlternate = usb_.secondStreamAlternate = vk::kAlternate24Bit;
    device_.FailSetInterface(vk::kPlaybackInterface);
    EXPECT_FALSE(NT_SUCCESS(SelectStreamingInterfaces(lower_, usb_)));
    // The failure on the playback interface does not stop the capture interface from being set.
    EXPECT_EQ(Requests(0x01, 0x0B).size(), 2u) << "the second is selected whatever the first gave";
    const USBD_INTERFACE_INFORMATION* playback = InterfaceInfo(vk::kPlaybackInterface);
    ASSERT_NE(playback, nullptr);
    // The copy keeps the requested alternate and its two-pipe size but reports no pipes, so only
    // interface 2's IN endpoint reaches the list.
    EXPECT_EQ(playback->NumberOfPipes, 0u);
    EXPECT_EQ(playback->AlternateSetting, 2);
    EXPECT_EQ(playback->Length, GET_USBD_INTERFACE_SIZE(2));
    EXPECT_FALSE(HasPipe(vk::kEndpointOut));
    EXPECT_FALSE(HasPipe(vk::kEndpointFeedback));
    EXPECT_TRUE(HasPipe(vk::kEndpointIn));
    EXPECT_EQ(usb_.pipeCount, 1u);
}

TEST_F(KoralinDrvUsb, StopSelectsTheSecondOnlyWhenTheFirstWorked) {
    PlugAndRead();
    device_.FailSetInterface(vk::kCaptureInterface);
    // Stopping sets the capture interface first; when that fails, playback is not touched, unlike
    // starting, which tries both.
    EXPECT_FALSE(NT_SUCCESS(DeselectStreamingInterfaces(lower_, usb_)));
    const auto sets = Requests(0x01, 0x0B);
    ASSERT_EQ(sets.size(), 1u);
    EXPECT_EQ(sets[0].setup.wIndex, vk::kCaptureInterface);
}

TEST_F(KoralinDrvUsb, SelectAlternateRefusals) {
    Plug();
    // With no configuration read yet, the call is refused as no device.
    EXPECT_EQ(SelectAlternate(lower_, usb_, 1, 2), STATUS_DEVICE_DOES_NOT_EXIST) << "no configuration yet";
    ASSERT_EQ(ReadDeviceConfiguration(lower_, usb_), STATUS_SUCCESS);
    device_.ClearControlLog();
    // Alternate 7 on interface 1 and interface 9 are both refused before any request is sent, as
    // the empty log shows.
    EXPECT_EQ(SelectAlternate(lower_, usb_, 1, 7), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(SelectAlternate(lower_, usb_, 9, 0), STATUS_INVALID_PARAMETER);
    EXPECT_TRUE(device_.ControlLog().empty());
}

// ---------------------------------------------------------------- class requests
struct FeatureCase {
    const char* name;
    FeatureUnit unit;
    ULONG channel;
    LONG value;
    FeatureKind kind;
    uint16_t wValue;
    std::vector<uint8_t> bytes;
};

class FeatureRequests : public KoralinDrvUsb, public ::testing::WithParamInterface<FeatureCase> {};

TEST_P(FeatureRequests, ReachTheDeviceAsSetCur) {
    const FeatureCase& c = GetParam();
    PlugAndRead();
    ASSERT_EQ(SetFeature(lower_, c.unit, c.channel, c.value, c.kind), STATUS_SUCCESS);
    const auto sent = Requests(0x21, 0x01);
    ASSERT_EQ(sent.size(), 1u);
    // The high byte is the control (0x02 for volume and 0x01 for mute, as the cases show), and the
    // low byte is the channel plus one; channel 1 volume gives 0x0202.
    EXPECT_EQ(sent[0].setup.wValue, c.wValue);
    // wIndex carries the unit in its high byte.
    EXPECT_EQ(sent[0].setup.wIndex, c.unit << 8);
    // Volume goes as two bytes little-endian, so -1536 (0xFA00) is sent as 0x00, 0xFA. Mute goes
    // as one byte, 1 for any non-zero value such as 7.
    ASSERT_EQ(sent[0].dataLength, c.bytes.size());
    for (size_t i = 0; i < c.bytes.size(); ++i) EXPECT_EQ(sent[0].data[i], c.bytes[i]) << i;
    if (c.kind == kFeatureVolume) {
        // The device numbers channels one above the driver's channel.
        EXPECT_EQ(device_.Volume(c.unit, c.channel + 1), static_cast<int16_t>(c.value));
    } else {
        EXPECT_EQ(device_.Mute(c.unit, c.channel + 1), c.value != 0);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Koralin, FeatureRequests,
    ::testing::Values(
        FeatureCase{"VolumeMinus1536", kOutputFeatureUnit, 1, -1536, kFeatureVolume, 0x0202, {0x00, 0xFA}},
        FeatureCase{"VolumeInputChannel3", kInputFeatureUnit, 3, -256, kFeatureVolume, 0x0204, {0x00, 0xFF}},
        FeatureCase{"MuteAnyNonZero", kOutputFeatureUnit, 0, 7, kFeatureMute, 0x0101, {0x01}},
        FeatureCase{"Unmute", kInputFeatureUnit, 2, 0, kFeatureMute, 0x0103, {0x00}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(KoralinDrvUsb, FeatureFailures) {
    PlugAndRead();
    // The first volume request to the output unit stalls, and the stall comes back as
    // STATUS_DEVICE_DATA_ERROR.
    device_.FailClassRequest(vk::kOutputFeatureUnit, vk::kVolumeControl, 1);
    EXPECT_EQ(SetFeature(lower_, kOutputFeatureUnit, 0, -10, kFeatureVolume), STATUS_DEVICE_DATA_ERROR);
    // Mute on channel 4 is refused without a request being sent.
    EXPECT_EQ(SetFeature(lower_, kOutputFeatureUnit, 4, 0, kFeatureMute), STATUS_INVALID_PARAMETER);
    // The next allocation fails, so this request is never sent. The count below shows that only
    // the stalled request reached the device, with no retry.
    ksim::PoolFailNext(1);
    EXPECT_EQ(SetFeature(lower_, kOutputFeatureUnit, 0, 1, kFeatureMute), STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(Requests(0x21, 0x01).size(), 1u);
}

TEST_F(KoralinDrvUsb, SampleRateRequest) {
    PlugAndRead();
    ASSERT_EQ(SetDeviceSampleRate(lower_, 44100), STATUS_SUCCESS);
    EXPECT_EQ(device_.SampleRate(), 44100u);
    const auto sent = Requests(0x21, 0x01);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].setup.wValue, 0x0100);
    EXPECT_EQ(sent[0].setup.wIndex, 0x0100);
    // 44100 is 0x0000AC44, sent as four bytes little-endian: 0x44, 0xAC, 0x00, 0x00.
    ASSERT_EQ(sent[0].dataLength, 4);
    EXPECT_EQ(sent[0].data[0], 0x44);
    EXPECT_EQ(sent[0].data[1], 0xAC);
    EXPECT_EQ(sent[0].data[2], 0x00);
    EXPECT_EQ(sent[0].data[3], 0x00);
    EXPECT_EQ(SetDeviceSampleRate(lower_, 12345), STATUS_DEVICE_DATA_ERROR) << "the device stalls a rate it lacks";
    EXPECT_EQ(device_.SampleRate(), 44100u);
}

TEST_F(KoralinDrvUsb, ModeSequenceSwitchesLoopback) {
    PlugAndRead();
    // A mode goes out as three one-byte SET_CUR requests: two guard bytes, then the mode.
    ASSERT_EQ(SendModeSequence(lower_, kModeLoopbackOn), STATUS_SUCCESS);
    EXPECT_TRUE(device_.Loopback());
    const auto sent = Requests(0x21, 0x01);
    ASSERT_EQ(sent.size(), 3u);
    const uint8_t bytes[] = {kModeGuard1, kModeGuard2, kModeLoopbackOn};
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(sent[i].setup.wValue, 0x2000);
        EXPECT_EQ(sent[i].setup.wIndex, 0x0300);
        ASSERT_EQ(sent[i].dataLength, 1);
        EXPECT_EQ(sent[i].data[0], bytes[i]);
    }
    ASSERT_EQ(SendModeSequence(lower_, kModeLoopbackOff), STATUS_SUCCESS);
    EXPECT_FALSE(device_.Loopback());
    ASSERT_EQ(SendModeSequence(lower_, kModeOne), STATUS_SUCCESS);
    EXPECT_EQ(device_.ModeOneCount(), 1u);
    // A value outside the defined modes is refused.
    EXPECT_EQ(SendModeSequence(lower_, 4), STATUS_INVALID_PARAMETER);
}

TEST_F(KoralinDrvUsb, FailingFirstGuardSendsNothingFurther) {
    PlugAndRead();
    // Only the first mode-control request fails.
    device_.FailClassRequest(vk::kOutputFeatureUnit, vk::kModeControl, 1);
    EXPECT_EQ(SendModeSequence(lower_, kModeLoopbackOn), STATUS_DEVICE_DATA_ERROR);
    const auto sent = Requests(0x21, 0x01);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].data[0], kModeGuard1);
    EXPECT_FALSE(device_.Loopback());
    // Neither the guards nor the mode took effect.
    EXPECT_EQ(device_.LastMode(), 0);
}

// ---------------------------------------------------------------- teardown and failures
TEST_F(KoralinDrvUsb, TeardownReleasesTheConfigurationOnTheDevice) {
    PlugAndRead();
    EXPECT_EQ(ReleaseConfiguration(lower_, usb_), STATUS_SUCCESS);
    ExpectEmpty();
    EXPECT_EQ(device_.Configuration(), 0);
    // SET_CONFIGURATION with wValue 0 leaves the device unconfigured.
    const auto sets = Requests(0x00, 0x09);
    ASSERT_EQ(sets.size(), 1u);
    EXPECT_EQ(sets[0].setup.wValue, 0);
}

TEST_F(KoralinDrvUsb, TeardownAfterTheDeviceLeftStillFreesEverything) {
    PlugAndRead();
    bus_.Unplug(pdo_);
    // Once the device has left, the request fails with STATUS_NO_SUCH_DEVICE, but the driver's
    // copies are still freed.
    EXPECT_EQ(ReleaseConfiguration(lower_, usb_), STATUS_NO_SUCH_DEVICE);
    ExpectEmpty();
}

class StackFailures : public KoralinDrvUsb, public ::testing::WithParamInterface<int> {};

// The start-up reading sends eight URBs. Failing any of them in the stack, or
// the first allocation after any of them, ends in a failure that keeps
// nothing.
TEST_P(StackFailures, StartUpKeepsNothingOnAnyFailure) {
    Plug();
    // The bus driver and the PDO hold pool memory until shutdown, so leaks are measured against
    // this baseline rather than against zero.
    const uint64_t baseline = ksim::PoolOutstanding();  // the bus driver and its PDO
    for (int mode = 0; mode < 2; ++mode) {
        // Each mode gets a fresh filter, so seen, and with it the URB numbering, starts again at
        // zero.
        filter_ = std::make_unique<UrbFilter>(pdo_);
        lower_ = filter_->device;
        (mode == 0 ? filter_->failUrb : filter_->failAllocationAfter) = GetParam();
        const NTSTATUS status = ReadDeviceConfiguration(lower_, usb_);
        // URB 7, SET_CONFIGURATION, is the last one. In mode 1 an allocation failure after it need
        // not fail the read, so only the pool balance is checked.
        if (mode == 0 || GetParam() < 7) {
            EXPECT_FALSE(NT_SUCCESS(status)) << "mode " << mode;
            ExpectEmpty();
        }
        if (mode == 1 && GetParam() < 7) {
            EXPECT_EQ(status, STATUS_INSUFFICIENT_RESOURCES);
        }
        // Called whatever the status, so anything a successful read kept is freed before the
        // comparison with the baseline.
        ReleaseConfiguration(lower_, usb_);
        filter_.reset();
        lower_ = pdo_;
        EXPECT_EQ(ksim::PoolOutstanding(), baseline) << ksim::PoolReport();
    }
}

// Parameters 0 to 7 cover each of the eight start-up URBs.
INSTANTIATE_TEST_SUITE_P(Koralin, StackFailures, ::testing::Range(0, 8));

}  // namespace
