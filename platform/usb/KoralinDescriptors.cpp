// The Koralin's device and configuration descriptors, laid out as a UAC2
// high-speed device with an interface association.
#include "usb/VirtualKoralin.h"

namespace usbsim {

namespace {

using namespace koralin;

// Appends little-endian fields. patch16 fills in a length once everything after it is known.
class Builder {
public:
    void u8(uint8_t v) { bytes.push_back(v); }
    // u16(0x0200) appends 0x00 then 0x02.
    void u16(uint16_t v) {
        u8(static_cast<uint8_t>(v));
        u8(static_cast<uint8_t>(v >> 8));
    }
    void u32(uint32_t v) {
        u16(static_cast<uint16_t>(v));
        u16(static_cast<uint16_t>(v >> 16));
    }
    size_t size() const { return bytes.size(); }
    void patch16(size_t at, uint16_t v) {
        bytes[at] = static_cast<uint8_t>(v);
        bytes[at + 1] = static_cast<uint8_t>(v >> 8);
    }
    std::vector<uint8_t> bytes;
};

constexpr uint8_t kTypeConfiguration = 0x02;
constexpr uint8_t kTypeInterface = 0x04;
constexpr uint8_t kTypeEndpoint = 0x05;
constexpr uint8_t kTypeInterfaceAssociation = 0x0B;
constexpr uint8_t kTypeCsInterface = 0x24;
constexpr uint8_t kTypeCsEndpoint = 0x25;

constexpr uint8_t kClassAudio = 0x01;
constexpr uint8_t kSubclassControl = 0x01;
constexpr uint8_t kSubclassStreaming = 0x02;
constexpr uint8_t kProtocolUac2 = 0x20;

constexpr uint16_t kTerminalUsbStreaming = 0x0101;
constexpr uint16_t kTerminalLineConnector = 0x0603;

void Interface(Builder& b, uint8_t number, uint8_t alternate, uint8_t endpoints, uint8_t subclass) {
    b.u8(9);
    b.u8(kTypeInterface);
    b.u8(number);
    b.u8(alternate);
    b.u8(endpoints);
    b.u8(kClassAudio);
    b.u8(subclass);
    b.u8(kProtocolUac2);
    b.u8(0);  // iInterface
}

void InputTerminal(Builder& b, uint8_t id, uint16_t type) {
    b.u8(17);
    b.u8(kTypeCsInterface);
    b.u8(0x02);  // INPUT_TERMINAL
    b.u8(id);
    b.u16(type);
    b.u8(0);  // bAssocTerminal
    b.u8(kClockSource);
    b.u8(static_cast<uint8_t>(kChannels));
    b.u32(0);  // bmChannelConfig: no spatial positions
    b.u8(0);   // iChannelNames
    b.u16(0);  // bmControls
    b.u8(0);   // iTerminal
}

void FeatureUnit(Builder& b, uint8_t id, uint8_t source) {
    // The length is a 6-byte fixed part plus one 4-byte control bitmap per channel and for the
    // master. It must stay below 256 to fit the one-byte length field.
    b.u8(static_cast<uint8_t>(6 + (kChannels + 1) * 4));
    b.u8(kTypeCsInterface);
    b.u8(0x06);  // FEATURE_UNIT
    b.u8(id);
    b.u8(source);
    b.u32(0);  // master channel: no controls
    for (size_t c = 0; c < kChannels; ++c) {
        b.u32(0x0000000F);  // mute and volume, both read/write
    }
    b.u8(0);  // iFeature
}

void OutputTerminal(Builder& b, uint8_t id, uint16_t type, uint8_t source) {
    b.u8(12);
    b.u8(kTypeCsInterface);
    b.u8(0x03);  // OUTPUT_TERMINAL
    b.u8(id);
    b.u16(type);
    b.u8(0);  // bAssocTerminal
    b.u8(source);
    b.u8(kClockSource);
    b.u16(0);  // bmControls
    b.u8(0);   // iTerminal
}

// Alternate kAlternate24Bit uses 3-byte subslots, and every other alternate 2-byte ones. A
// playback alternate declares two endpoints, data and feedback; capture declares only data.
void StreamingAlternate(Builder& b, uint8_t interface, uint8_t alternate, uint8_t terminal, bool out) {
    const bool wide = alternate == kAlternate24Bit;
    Interface(b, interface, alternate, out ? 2 : 1, kSubclassStreaming);
    // AS_GENERAL
    b.u8(16);
    b.u8(kTypeCsInterface);
    b.u8(0x01);
    b.u8(terminal);
    b.u8(0);  // bmControls
    b.u8(1);  // FORMAT_TYPE_I
    b.u32(1);  // PCM
    b.u8(static_cast<uint8_t>(kChannels));
    b.u32(0);  // bmChannelConfig
    b.u8(0);   // iChannelNames
    // FORMAT_TYPE_I
    b.u8(6);
    b.u8(kTypeCsInterface);
    b.u8(0x02);
    b.u8(1);
    b.u8(wide ? 3 : 2);    // bSubslotSize
    b.u8(wide ? 24 : 16);  // bBitResolution
    // Data endpoint: isochronous, asynchronous, every microframe.
    b.u8(7);
    b.u8(kTypeEndpoint);
    b.u8(out ? kEndpointOut : kEndpointIn);
    b.u8(0x05);
    b.u16(wide ? kDataMaxPacket24 : kDataMaxPacket16);
    // bInterval 1 gives one packet per microframe.
    b.u8(1);
    // CS_ENDPOINT EP_GENERAL
    b.u8(8);
    b.u8(kTypeCsEndpoint);
    b.u8(0x01);
    b.u8(0);   // bmAttributes
    b.u8(0);   // bmControls
    b.u8(0);   // bLockDelayUnits
    b.u16(0);  // wLockDelay
    if (out) {
        // Explicit feedback endpoint: isochronous, feedback usage, 16.16 value.
        b.u8(7);
        b.u8(kTypeEndpoint);
        b.u8(kEndpointFeedback);
        b.u8(0x11);
        // Four bytes hold the 16.16 feedback value.
        b.u16(4);
        b.u8(kFeedbackInterval);
    }
}

}  // namespace

// The 0xEF/0x02/0x01 class triple is the USB convention for a device whose function is described
// by an interface association descriptor.
std::vector<uint8_t> VirtualKoralin::DeviceDescriptor() {
    Builder b;
    b.u8(18);
    b.u8(0x01);
    b.u16(0x0200);  // USB 2.0
    b.u8(0xEF);     // miscellaneous: the function is described by its IAD
    b.u8(0x02);
    b.u8(0x01);
    b.u8(64);  // bMaxPacketSize0
    b.u16(kVendorId);
    b.u16(kProductId);
    b.u16(kDeviceRelease);
    b.u8(kManufacturerStringIndex);
    b.u8(kProductStringIndex);
    b.u8(0);  // iSerialNumber
    b.u8(1);  // bNumConfigurations
    return b.bytes;
}

// wTotalLength at offset 2 is written as zero, then patched at the end with the size of the whole
// configuration.
std::vector<uint8_t> VirtualKoralin::ConfigurationDescriptor() {
    Builder b;
    b.u8(9);
    b.u8(kTypeConfiguration);
    b.u16(0);  // wTotalLength, patched below
    // The three interfaces are control, playback and capture.
    b.u8(3);   // bNumInterfaces
    b.u8(kConfigurationValue);
    b.u8(0);     // iConfiguration
    b.u8(0x80);  // bus powered
    b.u8(100);   // 200 mA

    // The association spans three consecutive interface numbers from kControlInterface, so the
    // streaming interfaces must directly follow it.
    b.u8(8);
    b.u8(kTypeInterfaceAssociation);
    b.u8(kControlInterface);
    b.u8(3);
    b.u8(kClassAudio);
    b.u8(0x00);  // FUNCTION_SUBCLASS_UNDEFINED
    b.u8(kProtocolUac2);
    b.u8(0);

    Interface(b, kControlInterface, 0, 0, kSubclassControl);
    // Remembers where the class-specific header starts. Its wTotalLength sits 6 bytes in, after
    // length, type, subtype, bcdADC and category.
    const size_t header = b.size();
    b.u8(9);
    b.u8(kTypeCsInterface);
    b.u8(0x01);  // HEADER
    b.u16(0x0200);
    b.u8(0x08);  // category: I/O box
    b.u16(0);    // wTotalLength of the class-specific part, patched below
    b.u8(0);     // bmControls

    b.u8(8);
    b.u8(kTypeCsInterface);
    b.u8(0x0A);  // CLOCK_SOURCE
    b.u8(kClockSource);
    b.u8(0x03);  // internal programmable clock
    b.u8(0x07);  // frequency read/write, validity read-only
    b.u8(0);     // bAssocTerminal
    b.u8(0);     // iClockSource

    // Playback runs from USB streaming through a feature unit to the line out; capture runs from
    // the line in through a feature unit to USB streaming.
    InputTerminal(b, kPlaybackInputTerminal, kTerminalUsbStreaming);
    FeatureUnit(b, kOutputFeatureUnit, kPlaybackInputTerminal);
    OutputTerminal(b, kLineOutTerminal, kTerminalLineConnector, kOutputFeatureUnit);
    InputTerminal(b, kLineInTerminal, kTerminalLineConnector);
    FeatureUnit(b, kInputFeatureUnit, kLineInTerminal);
    OutputTerminal(b, kCaptureOutputTerminal, kTerminalUsbStreaming, kInputFeatureUnit);
    // The class-specific length covers the header through the last terminal, before any streaming
    // interface is appended.
    b.patch16(header + 6, static_cast<uint16_t>(b.size() - header));

    for (const bool out : {true, false}) {
        const uint8_t number = out ? kPlaybackInterface : kCaptureInterface;
        const uint8_t terminal = out ? kPlaybackInputTerminal : kCaptureOutputTerminal;
        // Alternate 0 has no endpoints, so the host can select it to stop streaming; the 16-bit
        // and 24-bit alternates follow.
        Interface(b, number, 0, 0, kSubclassStreaming);
        StreamingAlternate(b, number, kAlternate16Bit, terminal, out);
        StreamingAlternate(b, number, kAlternate24Bit, terminal, out);
    }
    b.patch16(2, static_cast<uint16_t>(b.size()));
    return b.bytes;
}

}  // namespace usbsim
