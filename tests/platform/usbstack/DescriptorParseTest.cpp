// The parsing helpers of usb.h against hostile descriptors. Buffers are
// exactly as long as what was "received", so a read past the end is caught
// by the address sanitizer.
#include "kernel/KernelSim.h"
#include "usb.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace {

// A heap copy of exactly these bytes.
struct Exact {
    // Copies the bytes into a heap array of exactly their size, so a parser that reads even one
    // byte beyond the received descriptor leaves the allocation.
    explicit Exact(std::vector<uint8_t> b) : size(b.size()), bytes(new uint8_t[b.size()]) {
        std::memcpy(bytes.get(), b.data(), b.size());
    }
    // Views the copy as a configuration descriptor; the tests read wTotalLength through it, from
    // bytes 2 and 3 written by Config.
    PUSB_CONFIGURATION_DESCRIPTOR config() { return reinterpret_cast<PUSB_CONFIGURATION_DESCRIPTOR>(bytes.get()); }
    size_t size;
    std::unique_ptr<uint8_t[]> bytes;
};

// Builds a configuration descriptor: a 9-byte header followed by body. A negative totalLength
// stores the real size; any other value is stored as given, so a header can claim less than the
// buffer holds.
std::vector<uint8_t> Config(std::vector<uint8_t> body, uint8_t interfaces, int totalLength = -1) {
    // Sized first and filled in place: GCC 12 misreads an insert after an
    // initializer list as an out-of-bounds copy.
    std::vector<uint8_t> c(9 + body.size());
    // bLength 9, type 2, wTotalLength left zero until below, bNumInterfaces, configuration value
    // 1, no string, attributes 0x80, power 50.
    const uint8_t header[9] = {9, 2, 0, 0, interfaces, 1, 0, 0x80, 50};
    std::copy(std::begin(header), std::end(header), c.begin());
    std::copy(body.begin(), body.end(), c.begin() + 9);
    const auto total = static_cast<uint16_t>(totalLength < 0 ? c.size() : static_cast<size_t>(totalLength));
    c[2] = static_cast<uint8_t>(total);
    c[3] = static_cast<uint8_t>(total >> 8);
    return c;
}

// A 9-byte interface descriptor (type 4) with class 1, subclass 2, protocol 0x20; bNumEndpoints is
// only a count, and no endpoint descriptors follow it.
std::vector<uint8_t> Interface(uint8_t number, uint8_t alternate, uint8_t endpoints) {
    return {9, 4, number, alternate, endpoints, 1, 2, 0x20, 0};
}

// Takes a by value and appends b, so descriptors can be chained in one expression.
std::vector<uint8_t> operator+(std::vector<uint8_t> a, const std::vector<uint8_t>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

TEST(DescriptorParsing, FindsInterfacesBySettingAndSkipsOtherDescriptors) {
    // Between the interfaces sit a class-specific descriptor (type 0x24) and an endpoint
    // descriptor whose wMaxPacketSize bytes 0x38, 0x01 read as 0x138.
    Exact e(Config(Interface(0, 0, 0) + std::vector<uint8_t>{5, 0x24, 1, 2, 3} + Interface(1, 0, 1) +
                       std::vector<uint8_t>{7, 5, 0x01, 1, 0x38, 1, 1} + Interface(1, 2, 1),
                   2));
    auto* c = e.config();
    // The -1 arguments match any class, subclass or protocol; asking for setting 2 has to pass
    // over interface 1 setting 0.
    auto* d = USBD_ParseConfigurationDescriptorEx(c, c, 1, 2, -1, -1, -1);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->bAlternateSetting, 2);
    // Setting -1 matches any setting, so the first interface 1 is found.
    EXPECT_EQ(USBD_ParseConfigurationDescriptorEx(c, c, 1, -1, -1, -1, -1)->bAlternateSetting, 0);
    EXPECT_EQ(USBD_ParseConfigurationDescriptorEx(c, c, 3, 0, -1, -1, -1), nullptr);
    // Every interface here has protocol 0x20, so protocol 0x21 matches none.
    EXPECT_EQ(USBD_ParseConfigurationDescriptorEx(c, c, -1, -1, 1, 2, 0x21), nullptr);
    auto* ep = USBD_ParseDescriptors(c, c->wTotalLength, c, USB_ENDPOINT_DESCRIPTOR_TYPE);
    ASSERT_NE(ep, nullptr);
    EXPECT_EQ(reinterpret_cast<PUSB_ENDPOINT_DESCRIPTOR>(ep)->wMaxPacketSize, 0x138);
}

struct Hostile {
    const char* name;
    std::vector<uint8_t> bytes;
};

class HostileConfiguration : public ::testing::TestWithParam<Hostile> {};

// Each buffer has to yield null from both searches without any read outside the copy.
TEST_P(HostileConfiguration, ParsingStaysInsideWhatWasReceived) {
    Exact e(GetParam().bytes);
    auto* c = e.config();
    // Interface 1 sits after the damage (or past the end) in every case.
    EXPECT_EQ(USBD_ParseConfigurationDescriptorEx(c, c, 1, 0, -1, -1, -1), nullptr);
    // In LengthPastTheEnd, type 5 is an endpoint, but its bLength of 200 overruns the four bytes
    // left, so it must not be returned.
    EXPECT_EQ(USBD_ParseDescriptors(c, c->wTotalLength, c, USB_ENDPOINT_DESCRIPTOR_TYPE), nullptr);
}

INSTANTIATE_TEST_SUITE_P(
    Descriptors, HostileConfiguration,
    ::testing::Values(
        // A zero length would never advance.
        Hostile{"ZeroLength", Config(Interface(0, 0, 0) + std::vector<uint8_t>{0, 4} + Interface(1, 0, 0), 2)},
        // A descriptor whose length runs past the end of the configuration.
        Hostile{"LengthPastTheEnd", Config(Interface(0, 0, 0) + std::vector<uint8_t>{200, 5, 1, 2}, 2)},
        // An interface descriptor cut short: its fields past bLength are not there.
        Hostile{"ShortInterface", Config(Interface(0, 0, 0) + std::vector<uint8_t>{3, 4, 1}, 2)},
        // wTotalLength stops before interface 1.
        Hostile{"TotalLengthShorterThanTheData", Config(Interface(0, 0, 0) + Interface(1, 0, 0), 2, 18)},
        // A last byte that is only half a descriptor header.
        Hostile{"TrailingByte", Config(Interface(0, 0, 0) + std::vector<uint8_t>{9}, 2)}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(DescriptorParsing, StartPositionOutsideTheBufferFindsNothing) {
    Exact e(Config(Interface(0, 0, 0), 1));
    auto* c = e.config();
    // One past the end and one before the start both lie outside the configuration.
    EXPECT_EQ(USBD_ParseDescriptors(c, c->wTotalLength, e.bytes.get() + e.size, 4), nullptr);
    EXPECT_EQ(USBD_ParseDescriptors(c, c->wTotalLength, e.bytes.get() - 1, 4), nullptr);
}

TEST(ConfigurationRequest, LaysOutOneRecordPerInterface) {
    // Neither interface is followed by endpoint descriptors; the pipe counts below come from
    // bNumEndpoints alone.
    Exact e(Config(Interface(0, 0, 2) + Interface(3, 0, 1), 2));
    auto* c = e.config();
    // The entry with a null descriptor ends the list.
    USBD_INTERFACE_LIST_ENTRY list[3] = {{USBD_ParseConfigurationDescriptorEx(c, c, 0, 0, -1, -1, -1), nullptr},
                                         {USBD_ParseConfigurationDescriptorEx(c, c, 3, 0, -1, -1, -1), nullptr},
                                         {nullptr, nullptr}};
    PURB urb = USBD_CreateConfigurationRequestEx(c, list);
    ASSERT_NE(urb, nullptr);
    EXPECT_EQ(urb->UrbHeader.Function, URB_FUNCTION_SELECT_CONFIGURATION);
    // 40 for the request, 24 for each interface record and 24 for each pipe: 72 for interface 0
    // with 2 pipes, 48 for interface 3 with 1, 160 in all.
    EXPECT_EQ(urb->UrbHeader.Length, 40 + (24 + 2 * 24) + (24 + 24));
    EXPECT_EQ(urb->UrbSelectConfiguration.ConfigurationDescriptor, c);
    auto* base = reinterpret_cast<uint8_t*>(urb);
    EXPECT_EQ(reinterpret_cast<uint8_t*>(list[0].Interface) - base, 40);
    EXPECT_EQ(reinterpret_cast<uint8_t*>(list[1].Interface) - base, 40 + 72);
    EXPECT_EQ(list[0].Interface->Length, 72);
    EXPECT_EQ(list[0].Interface->NumberOfPipes, 2u);
    EXPECT_EQ(list[1].Interface->InterfaceNumber, 3);
    EXPECT_EQ(list[1].Interface->Pipes[0].MaximumTransferSize, USBD_DEFAULT_MAXIMUM_TRANSFER_SIZE);
    ExFreePool(urb);
    EXPECT_EQ(ksim::PoolOutstanding(), 0u);
}

TEST(ConfigurationRequest, RefusesWhatARequestBlockCannotHoldAndAllocationFailure) {
    std::vector<uint8_t> body;
    // With 255 pipes each record is 24 + 255 * 24 = 6144 bytes; eleven records plus 40 make 67624,
    // more than a 16-bit length holds.
    for (uint8_t i = 0; i < 11; ++i) body = body + Interface(i, 0, 255);
    Exact e(Config(body, 11));
    auto* c = e.config();
    std::vector<USBD_INTERFACE_LIST_ENTRY> list;
    for (LONG i = 0; i < 11; ++i) list.push_back({USBD_ParseConfigurationDescriptorEx(c, c, i, 0, -1, -1, -1), nullptr});
    list.push_back({nullptr, nullptr});
    EXPECT_EQ(USBD_CreateConfigurationRequestEx(c, list.data()), nullptr) << "over 64 KiB";

    // Interface 0 alone needs 6184 bytes, which fits, so the null expected below can come only
    // from the failure that ksim::PoolFailNext injects.
    list[1] = {nullptr, nullptr};
    ksim::PoolFailNext(1);
    EXPECT_EQ(USBD_CreateConfigurationRequestEx(c, list.data()), nullptr);
    EXPECT_EQ(ksim::PoolOutstanding(), 0u);
}

}  // namespace
