// What the device answers to descriptor requests, and whether the
// configuration a driver walks hangs together.
#include "KoralinBus.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <utility>

namespace usbsim::test {
namespace {

using namespace koralin;

// Reads d[at] and d[at + 1] little-endian without a bounds check, so the caller must keep at + 1
// inside d. U32 joins two of these reads, for example bytes 0F 00 00 00 give 0x0F.
uint16_t U16(const std::vector<uint8_t>& d, size_t at) { return static_cast<uint16_t>(d[at] | d[at + 1] << 8); }
uint32_t U32(const std::vector<uint8_t>& d, size_t at) { return U16(d, at) | uint32_t{U16(d, at + 2)} << 16; }

// These fields come from an endpoint descriptor: bEndpointAddress at byte 2, bmAttributes at byte
// 3, wMaxPacketSize at bytes 4–5 and bInterval at byte 6.
struct Endpoint {
    uint8_t address;
    uint8_t attributes;
    uint16_t maxPacket;
    uint8_t interval;
};

// Data gathered for one (interface, alternate) pair from its interface, class-specific and
// endpoint descriptors.
struct Alternate {
    uint8_t endpointsDeclared = 0;
    uint8_t subclass = 0;
    uint8_t terminalLink = 0;
    uint8_t subslot = 0;
    uint8_t bits = 0;
    uint8_t channels = 0;
    std::vector<Endpoint> endpoints;
};

// An audio-control entity: its descriptor subtype, together with a copy of the whole descriptor so
// tests can index fields by offset.
struct Unit {
    uint8_t subtype;
    std::vector<uint8_t> bytes;
};

// A walk of the configuration as a driver's parser does it: descriptor by
// descriptor, by bLength, attributing each to the interface before it.
struct Walk {
    // Keyed by (bInterfaceNumber, bAlternateSetting). A repeated pair reuses and overwrites the
    // same entry.
    std::map<std::pair<uint8_t, uint8_t>, Alternate> alternates;
    std::map<uint8_t, Unit> entities;  // audio-control entities by id
    // wTotalLength from the class-specific AC header. A consistent configuration makes it equal
    // acBytes.
    size_t acHeaderTotal = 0;
    size_t acBytes = 0;  // class-specific AC bytes actually present
    bool iadSeen = false;
    // Empty unless the walk stopped early.
    std::string error;
};

Walk WalkConfiguration(const std::vector<uint8_t>& c) {
    Walk w;
    // Stays null until the first interface descriptor, so class-specific or endpoint descriptors
    // before it are dropped.
    Alternate* current = nullptr;
    // Set by interfaces with subclass 1 (audio control). Later class-specific descriptors then
    // count as AC entities, not as streaming data.
    bool inControl = false;
    for (size_t at = 0; at < c.size();) {
        const uint8_t length = c[at];
        // A bLength of 0 would never advance at, and a bLength of 1 leaves no type byte. In either
        // case, or when a descriptor runs past the end, the walk stops and returns what it has
        // gathered so far.
        if (length < 2 || at + length > c.size()) {
            w.error = "descriptor at " + std::to_string(at) + " overruns the configuration";
            return w;
        }
        // The copy lets d index from the descriptor's first byte.
        const std::vector<uint8_t> d(c.begin() + static_cast<std::ptrdiff_t>(at),
                                     c.begin() + static_cast<std::ptrdiff_t>(at + length));
        switch (d[1]) {
            case 0x0B:
                // For an interface association, this checks that the first interface is 0, the
                // count is 3, the function class is 1 (audio) and the protocol is 0x20. Each
                // association overwrites the flag, so the last one decides.
                w.iadSeen = d[2] == 0 && d[3] == 3 && d[4] == 1 && d[6] == 0x20;
                break;
            case 0x04:
                // For an interface descriptor, byte 2 is the interface number, byte 3 the
                // alternate, byte 4 bNumEndpoints and byte 6 the subclass.
                current = &w.alternates[{d[2], d[3]}];
                current->endpointsDeclared = d[4];
                current->subclass = d[6];
                inControl = d[6] == 1;
                break;
            case 0x24:
                if (inControl) {
                    // Every class-specific byte on the control interface is counted, header
                    // included, because wTotalLength covers the header as well.
                    w.acBytes += length;
                    if (d[2] == 0x01) {
                        w.acHeaderTotal = U16(d, 6);
                    } else {
                        // Entities are keyed by their id in byte 3, so a duplicate id keeps only
                        // the last descriptor.
                        w.entities[d[3]] = Unit{d[2], d};
                    }
                } else if (current && d[2] == 0x01) {
                    // On a streaming interface, subtype 1 (general) holds bTerminalLink at byte 3
                    // and bNrChannels at byte 10.
                    current->terminalLink = d[3];
                    current->channels = d[10];
                } else if (current && d[2] == 0x02) {
                    // Subtype 2 (format type) holds the subslot size in bytes at byte 4 and the
                    // bit resolution at byte 5.
                    current->subslot = d[4];
                    current->bits = d[5];
                }
                break;
            case 0x05:
                if (current) {
                    // Endpoints are attributed to the interface before them. Class-specific
                    // endpoint descriptors fall to default and are skipped.
                    current->endpoints.push_back({d[2], d[3], U16(d, 4), d[6]});
                }
                break;
            default:
                break;
        }
        at += length;
    }
    return w;
}

// Takes the low byte of each UTF-16LE unit after the 2-byte head, which keeps ASCII text. A
// trailing odd byte is ignored.
std::string Utf16(const std::vector<uint8_t>& d) {
    std::string s;
    for (size_t i = 2; i + 1 < d.size(); i += 2) {
        s.push_back(static_cast<char>(d[i]));
    }
    return s;
}

TEST(KoralinDescriptors, DeviceDescriptorNamesTheDeviceAndItsStrings) {
    VirtualKoralin dev;
    std::vector<uint8_t> d;
    // The device descriptor layout checked below is: bcdUSB at 2, class at 4, idVendor at 8,
    // idProduct at 10, string indexes at 14 and 15, and bNumConfigurations at 17.
    ASSERT_EQ(GetDescriptor(dev, 1, 0, 18, d).result, PacketResult::Ok);
    ASSERT_EQ(d.size(), 18u);
    EXPECT_EQ(d[0], 18);
    EXPECT_EQ(d[1], 1);
    EXPECT_EQ(U16(d, 2), 0x0200);
    EXPECT_EQ(d[4], 0xEF);  // function described by an interface association
    EXPECT_EQ(U16(d, 8), kVendorId);
    EXPECT_EQ(U16(d, 10), kProductId);
    EXPECT_EQ(d[17], 1);

    std::vector<uint8_t> s;
    // String 0 is the language list. Its 4 bytes are the head and a single language ID.
    ASSERT_EQ(GetDescriptor(dev, 3, 0, 255, s).result, PacketResult::Ok);
    ASSERT_EQ(s.size(), 4u);
    EXPECT_EQ(U16(s, 2), kLanguageEnglishUs);
    // The driver reads strings with language 0: first the 4-byte head, then all.
    ASSERT_EQ(GetDescriptor(dev, 3, d[14], 4, s).result, PacketResult::Ok);
    ASSERT_EQ(s.size(), 4u);
    // Byte 0 of the head (bLength) is the length of the full string, so this read asks for exactly
    // that.
    ASSERT_EQ(GetDescriptor(dev, 3, d[14], s[0], s).result, PacketResult::Ok);
    EXPECT_EQ(Utf16(s), "ZRA");
    ASSERT_EQ(GetDescriptor(dev, 3, d[15], 255, s, kLanguageEnglishUs).result, PacketResult::Ok);
    // Although 255 bytes were allowed, the answer stops at the descriptor's own bLength.
    EXPECT_EQ(s[0], s.size());
    EXPECT_EQ(Utf16(s), "Koralin");
    EXPECT_EQ(GetDescriptor(dev, 3, 9, 255, s).result, PacketResult::Stall);
}

TEST(KoralinDescriptors, ConfigurationIsReadHeaderFirstThenWhole) {
    VirtualKoralin dev;
    std::vector<uint8_t> head;
    ASSERT_EQ(GetDescriptor(dev, 2, 0, 9, head).result, PacketResult::Ok);
    ASSERT_EQ(head.size(), 9u);  // truncated to wLength
    // wTotalLength is the size of the full configuration, and the host reads it from the 9-byte
    // head.
    const uint16_t total = U16(head, 2);
    EXPECT_EQ(head[4], 3);  // interfaces 0, 1, 2
    std::vector<uint8_t> all;
    ASSERT_EQ(GetDescriptor(dev, 2, 0, 4096, all).result, PacketResult::Ok);
    EXPECT_EQ(all.size(), total);  // never more than the descriptor has
    EXPECT_TRUE(std::equal(head.begin(), head.end(), all.begin()));
    EXPECT_EQ(all, VirtualKoralin::ConfigurationDescriptor());
}

TEST(KoralinDescriptors, ConfigurationDescribesTheAudioFunction) {
    // The static descriptor is walked directly, without any bus requests.
    const Walk w = WalkConfiguration(VirtualKoralin::ConfigurationDescriptor());
    ASSERT_TRUE(w.error.empty()) << w.error;
    EXPECT_TRUE(w.iadSeen);
    // The header's wTotalLength must match the class-specific AC bytes actually found, so the
    // header neither omits nor overstates any entity.
    EXPECT_EQ(w.acHeaderTotal, w.acBytes);

    // Entities: clock 1; playback 2 -> 3 -> 4; capture 5 -> 6 -> 7.
    ASSERT_EQ(w.entities.size(), 7u);
    EXPECT_EQ(w.entities.at(kClockSource).subtype, 0x0A);
    // Bits 0–1 of bmControls cover the frequency control, and 0x03 means the host can program it.
    EXPECT_EQ(w.entities.at(kClockSource).bytes[5] & 0x03, 0x03);  // frequency writable
    const auto featureUnit = [&](uint8_t id, uint8_t source) {
        const Unit& u = w.entities.at(id);
        EXPECT_EQ(u.subtype, 0x06) << int{id};
        EXPECT_EQ(u.bytes[4], source) << int{id};
        // 26 = 5 header bytes + 4 bytes of bmaControls for each of the master channel and channels
        // 1–4 (5 × 4 = 20) + 1 string index.
        ASSERT_EQ(u.bytes.size(), 26u);
        EXPECT_EQ(U32(u.bytes, 5), 0u) << "master channel has no controls";
        for (size_t ch = 1; ch <= 4; ++ch) {
            // Per channel, bits 0–1 (mute) and bits 2–3 (volume) set to 11 give 0x0F.
            EXPECT_EQ(U32(u.bytes, 5 + 4 * ch), 0x0Fu) << "mute and volume writable, channel " << ch;
        }
    };
    featureUnit(kOutputFeatureUnit, kPlaybackInputTerminal);
    featureUnit(kInputFeatureUnit, kLineInTerminal);
    // For an output terminal, byte 7 is bSourceID. For the input terminals checked below, byte 7
    // is the clock source and byte 8 the channel count.
    EXPECT_EQ(w.entities.at(kLineOutTerminal).bytes[7], kOutputFeatureUnit);
    EXPECT_EQ(w.entities.at(kCaptureOutputTerminal).bytes[7], kInputFeatureUnit);
    for (uint8_t t : {kPlaybackInputTerminal, kLineInTerminal}) {
        EXPECT_EQ(w.entities.at(t).bytes[7], kClockSource);
        EXPECT_EQ(w.entities.at(t).bytes[8], 4);
    }

    // Streaming interfaces: alternate 0 without endpoints, 1 and 2 with.
    ASSERT_EQ(w.alternates.size(), 7u);
    for (uint8_t iface : {kPlaybackInterface, kCaptureInterface}) {
        const bool out = iface == kPlaybackInterface;
        EXPECT_TRUE(w.alternates.at({iface, 0}).endpoints.empty());
        for (uint8_t alt : {kAlternate16Bit, kAlternate24Bit}) {
            const Alternate& a = w.alternates.at({iface, alt});
            SCOPED_TRACE(testing::Message() << "interface " << int{iface} << " alternate " << int{alt});
            EXPECT_EQ(a.subclass, 2);
            EXPECT_EQ(a.channels, 4);
            EXPECT_EQ(a.terminalLink, out ? kPlaybackInputTerminal : kCaptureOutputTerminal);
            EXPECT_EQ(a.subslot, alt == kAlternate24Bit ? 3 : 2);
            EXPECT_EQ(a.bits, alt == kAlternate24Bit ? 24 : 16);
            // Endpoints found must equal bNumEndpoints. Playback has data plus feedback; capture
            // has data only.
            ASSERT_EQ(a.endpoints.size(), a.endpointsDeclared);
            ASSERT_EQ(a.endpoints.size(), out ? 2u : 1u);
            const Endpoint& data = a.endpoints[0];
            EXPECT_EQ(data.address, out ? kEndpointOut : kEndpointIn);
            // Bits 0–1 set to 01 mean isochronous and bits 2–3 set to 01 mean asynchronous, giving
            // 0x05.
            EXPECT_EQ(data.attributes & 0x0F, 0x05);  // isochronous, asynchronous
            EXPECT_EQ(data.interval, 1);
            // At 192 kHz a microframe carries 24 frames, and the packet plan may add one more,
            // making 25. That is 25 × 12 = 300 bytes at 24-bit with 4 channels, or 25 × 8 = 200
            // bytes at 16-bit.
            EXPECT_GE(data.maxPacket, 25u * (alt == kAlternate24Bit ? 12u : 8u));  // 192 kHz packets fit
            if (out) {
                const Endpoint& fb = a.endpoints[1];
                EXPECT_EQ(fb.address, kEndpointFeedback);
                // 0x11 is isochronous (01) with usage type bits 4–5 set to 01, meaning feedback.
                // The 4 bytes match the feedback value Host::Run reads.
                EXPECT_EQ(fb.attributes, 0x11);  // isochronous feedback
                EXPECT_EQ(fb.maxPacket, 4);
            }
        }
    }
}

}  // namespace
}  // namespace usbsim::test
