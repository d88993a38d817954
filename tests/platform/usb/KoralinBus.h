// Test helpers that talk to the virtual Koralin the way a host does: setup
// packets, and a microframe loop that paces OUT packets like the driver.
#pragma once

#include "usb/VirtualKoralin.h"

#include <cstdint>
#include <functional>
#include <vector>

namespace usbsim::test {

// Sizes out to length so the device writes into it, then shrinks it to the length the device
// reports. wValue is type << 8 | index, so type 3 with index 2 gives 0x0302. wIndex carries the
// language.
inline ControlResult GetDescriptor(UsbDeviceModel& dev, uint8_t type, uint8_t index, uint16_t length,
                                   std::vector<uint8_t>& out, uint16_t language = 0) {
    out.assign(length, 0);
    const SetupPacket s{0x80, 0x06, static_cast<uint16_t>(type << 8 | index), language, length};
    auto r = dev.Control(s, out);
    out.resize(r.length);
    return r;
}

// The payload is taken by value because Control receives it as a mutable buffer. The low byte of
// wIndex stays 0.
inline ControlResult ClassSet(UsbDeviceModel& dev, uint8_t entity, uint8_t selector, uint8_t channel,
                              std::vector<uint8_t> payload) {
    const SetupPacket s{0x21, koralin::kRequestCur, static_cast<uint16_t>(selector << 8 | channel),
                        static_cast<uint16_t>(entity << 8), static_cast<uint16_t>(payload.size())};
    return dev.Control(s, payload);
}

// Same packing as ClassSet, with 0xA1 for a device-to-host class request. out comes back shortened
// to the bytes actually returned.
inline ControlResult ClassGet(UsbDeviceModel& dev, uint8_t request, uint8_t entity, uint8_t selector,
                              uint8_t channel, uint16_t length, std::vector<uint8_t>& out) {
    out.assign(length, 0);
    const SetupPacket s{0xA1, request, static_cast<uint16_t>(selector << 8 | channel),
                        static_cast<uint16_t>(entity << 8), length};
    auto r = dev.Control(s, out);
    out.resize(r.length);
    return r;
}

// Little-endian, for example 44100 (0x0000AC44) becomes 44 AC 00 00.
inline std::vector<uint8_t> Le32(uint32_t v) {
    return {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v >> 16),
            static_cast<uint8_t>(v >> 24)};
}

// Going through uint16_t keeps the two's-complement bits, so -256 becomes 0xFF00, sent as 00 FF.
inline std::vector<uint8_t> Le16(int16_t v) {
    const auto u = static_cast<uint16_t>(v);
    return {static_cast<uint8_t>(u), static_cast<uint8_t>(u >> 8)};
}

inline bool SetRate(UsbDeviceModel& dev, uint32_t rate) {
    return ClassSet(dev, koralin::kClockSource, koralin::kClockFrequencyControl, 0, Le32(rate)).result ==
           PacketResult::Ok;
}

// Stops at the first request that is not Ok, so the later bytes are never sent and the device is
// left mid-sequence.
inline bool SendMode(UsbDeviceModel& dev, uint8_t mode) {
    for (uint8_t b : {koralin::kModeGuard1, koralin::kModeGuard2, mode}) {
        if (ClassSet(dev, koralin::kOutputFeatureUnit, koralin::kModeControl, 0, {b}).result != PacketResult::Ok) {
            return false;
        }
    }
    return true;
}

// Configuration 1, both streaming interfaces on the 24-bit alternate, rate set.
inline bool StartStreaming(UsbDeviceModel& dev, uint32_t rate) {
    // && short-circuits, so a failing step skips the ones after it.
    return dev.SetConfiguration(1) == PacketResult::Ok &&
           dev.SetInterface(koralin::kPlaybackInterface, koralin::kAlternate24Bit) == PacketResult::Ok &&
           dev.SetInterface(koralin::kCaptureInterface, koralin::kAlternate24Bit) == PacketResult::Ok &&
           SetRate(dev, rate);
}

inline int32_t Sample24(const uint8_t* p) {
    // Builds the 24-bit value, shifts it to the top of 32 bits and shifts back as signed to carry
    // the sign. For example, bytes 00 00 80 give 0x800000, then 0x80000000, then -8388608.
    return static_cast<int32_t>(static_cast<uint32_t>(p[0] | p[1] << 8 | p[2] << 16) << 8) >> 8;
}

inline void Put24(std::vector<uint8_t>& out, int32_t s) {
    // Writes the low three bytes of the two's-complement value, so anything outside the 24-bit
    // range loses its high bits.
    const auto u = static_cast<uint32_t>(s);
    out.push_back(static_cast<uint8_t>(u));
    out.push_back(static_cast<uint8_t>(u >> 8));
    out.push_back(static_cast<uint8_t>(u >> 16));
}

// The driver's per-microframe packet plan: integer part of rate/8000 plus one
// extra frame whenever the remainder accumulator has passed 8000.
class PacketPlan {
public:
    explicit PacketPlan(uint32_t rate) { SetRate(rate); }
    // The accumulator is not reset, so a rate change keeps any remainder already gathered.
    void SetRate(uint32_t rate) {
        perMicroframe_ = rate / 8000;
        remainder_ = rate % 8000;
    }
    // The check comes before the add, so the extra frame arrives one call after the accumulator
    // passes 8000. At 44100 the quotient is 5 and the remainder 4100: acc goes 0 → 4100 (5
    // frames), 4100 → 8200 (5 frames), then 8200 → 4300 (6 frames). At 48000 every call gives 6.
    uint32_t Next() {
        if (acc_ < 8000) {
            acc_ += remainder_;
            return perMicroframe_;
        }
        acc_ = acc_ + remainder_ - 8000;
        return perMicroframe_ + 1;
    }

private:
    uint32_t perMicroframe_ = 0;
    uint32_t remainder_ = 0;
    uint32_t acc_ = 0;
};

// Drives the device microframe by microframe: Tick, one OUT packet of planned
// frames (samples from outSample(channel, frameIndex)), one IN packet, and a
// feedback poll every eighth microframe.
class Host {
public:
    Host(VirtualKoralin& dev, uint32_t rate) : dev_(dev), plan_(rate) {}

    // Defaults to silence. Tests replace it to shape what the device receives.
    std::function<int32_t(unsigned channel, uint64_t frame)> outSample = [](unsigned, uint64_t) { return 0; };
    bool sendOut = true;
    bool readIn = true;
    // Sets the IN buffer size for each Run call. A change takes effect at the next Run.
    size_t inBufferBytes = 1024;
    std::vector<int32_t> inSamples;      // everything received on IN, interleaved
    std::vector<size_t> inPacketFrames;  // frames of each IN packet
    std::vector<uint32_t> feedback;
    PacketResult lastOut = PacketResult::Ok;
    PacketResult lastIn = PacketResult::Ok;
    // Counts only frames from OUT packets the device accepted.
    uint64_t framesSent = 0;

    PacketPlan& Plan() { return plan_; }
    uint64_t Microframe() const { return microframe_; }

    void Run(uint64_t microframes) {
        std::vector<uint8_t> out;
        std::vector<uint8_t> in(inBufferBytes);
        // microframe_ persists across Run calls, so repeated runs continue the numbering instead
        // of restarting at 0.
        for (uint64_t i = 0; i < microframes; ++i, ++microframe_) {
            // Tick comes first so the device reaches microframe microframe_ before that
            // microframe's packets are exchanged.
            dev_.Tick(microframe_);
            if (sendOut) {
                out.clear();
                // The plan advances even when the packet later fails, so a lost microframe's frame
                // count is not made up.
                const uint32_t frames = plan_.Next();
                for (uint32_t f = 0; f < frames; ++f) {
                    for (unsigned c = 0; c < koralin::kChannels; ++c) {
                        // Frame indexes start at framesSent, which grows only on success, so
                        // frames from a failed packet are generated again with the same indexes.
                        Put24(out, outSample(c, framesSent + f));
                    }
                }
                lastOut = dev_.IsoOut(koralin::kEndpointOut, microframe_, out);
                if (lastOut == PacketResult::Ok) {
                    framesSent += frames;
                }
            }
            if (readIn) {
                // Cleared on every microframe, and length starts at 0, so a failed read leaves
                // nothing from an earlier packet.
                in.assign(inBufferBytes, 0);
                size_t length = 0;
                lastIn = dev_.IsoIn(koralin::kEndpointIn, microframe_, in, length);
                if (lastIn == PacketResult::Ok) {
                    inPacketFrames.push_back(length / koralin::kBytesPerFrame24);
                    // Each sample is read as 3 bytes, which matches the 24-bit alternate that
                    // StartStreaming selects.
                    for (size_t b = 0; b + 3 <= length; b += 3) {
                        inSamples.push_back(Sample24(&in[b]));
                    }
                }
            }
            // Feedback is polled when the microframe number is a multiple of 8, including
            // microframe 0.
            if (microframe_ % 8 == 0) {
                uint8_t fb[4] = {};
                size_t length = 0;
                if (dev_.IsoIn(koralin::kEndpointFeedback, microframe_, fb, length) == PacketResult::Ok &&
                    length == 4) {
                    // fb[3] is widened to uint32_t before the 24-bit shift so the top byte cannot
                    // overflow an int.
                    feedback.push_back(fb[0] | fb[1] << 8 | fb[2] << 16 | uint32_t{fb[3]} << 24);
                }
            }
        }
    }

private:
    // Only a reference is held, so the device must outlive the Host.
    VirtualKoralin& dev_;
    PacketPlan plan_;
    uint64_t microframe_ = 0;
};

}  // namespace usbsim::test
