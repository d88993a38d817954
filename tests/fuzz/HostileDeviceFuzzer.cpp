// Hostile-device fuzzer: KoralinDRV starts and streams against a device whose
// descriptors, feedback values and isochronous packet results come from the
// fuzzer's bytes. Afterwards the device behaves again (re-plugged when its
// descriptors were not its own or the start failed) and streaming must come
// back; the machine's verifier and pool checks hold throughout.
//
// Encoding (tests/fuzz/make_corpus.py writes seeds in it), little-endian, a
// field past the end reading as zero:
//   u8 flags            bit 0: configuration descriptor follows, bit 1: device descriptor follows
//   [u16 length, bytes] the configuration descriptor (length modulo 1024)
//   [18 bytes]          the device descriptor
//   u8 type, u8 kind, u8 count   one descriptor fault of the virtual Koralin (count modulo 4)
//   u8 n, n x (u8 length, u32 value)   feedback packets, cycled (length modulo 5 bytes)
//   u8 n, n x u8        packet results, cycled over every isochronous packet
//                        (modulo 4: ok, stall, wire error, no device)
//   up to 8 x (u8 step, fields)   while streaming: 0 advance (u8 ms), 1 enable
//                        channels (u32 mask, u8 on), 2 rate (u8 index), 3 buffer size (u16 frames)
#include "FuzzInput.h"
#include "FuzzMachine.h"

#include <algorithm>
#include <array>
#include <vector>

namespace {

using fuzz::Input;
using fuzz::Machine;
using usbsim::PacketResult;

constexpr ksim::Ticks kMs = ksim::kTicksPerMillisecond;
constexpr size_t kMaxDescriptor = 1024;
constexpr size_t kDeviceDescriptorLength = 18;
constexpr int kMaxSteps = 8;

constexpr uint8_t kGetDescriptor = 0x06;
constexpr uint8_t kStandardDeviceIn = 0x80;
constexpr uint8_t kDeviceType = 1;
constexpr uint8_t kConfigurationType = 2;

constexpr std::array<uint8_t, 5> kFaultTypes = {0, kDeviceType, kConfigurationType, 3, 0xFF};
constexpr std::array<PacketResult, 4> kResults = {PacketResult::Ok, PacketResult::Stall, PacketResult::Error,
                                                  PacketResult::NoDevice};
constexpr std::array<uint32_t, 8> kRates = {44100, 48000, 88200, 96000, 176400, 192000, 250000, 8000};

struct Feedback {
    uint8_t length;
    uint8_t bytes[4];
};

// The virtual Koralin behind a filter that answers for it where the fuzzer
// says so; everything else is the device's own behaviour.
class HostileKoralin final : public usbsim::UsbDeviceModel {
public:
    explicit HostileKoralin(usbsim::VirtualKoralin& device) : device_(device) {}

    std::vector<uint8_t> configuration;  // empty: the device's own
    std::vector<uint8_t> deviceDescriptor;
    std::vector<Feedback> feedback;      // empty: the device's own values
    std::vector<PacketResult> results;   // empty: the device's own results

    void BeHonest() {
        configuration.clear();
        deviceDescriptor.clear();
        feedback.clear();
        results.clear();
    }

    usbsim::ControlResult Control(const usbsim::SetupPacket& setup, std::span<uint8_t> data) override {
        if (setup.bmRequestType == kStandardDeviceIn && setup.bRequest == kGetDescriptor && (setup.wValue & 0xFF) == 0) {
            const uint8_t type = static_cast<uint8_t>(setup.wValue >> 8);
            const std::vector<uint8_t>* own = type == kConfigurationType && !configuration.empty() ? &configuration
                                              : type == kDeviceType && !deviceDescriptor.empty() ? &deviceDescriptor
                                                                                                  : nullptr;
            if (own && device_.Attached()) {
                const size_t n = std::min({own->size(), data.size(), size_t{setup.wLength}});
                std::copy_n(own->begin(), n, data.begin());
                return {PacketResult::Ok, n};
            }
        }
        return device_.Control(setup, data);
    }
    PacketResult SetConfiguration(uint8_t value) override { return device_.SetConfiguration(value); }
    PacketResult SetInterface(uint8_t number, uint8_t alternate) override {
        return device_.SetInterface(number, alternate);
    }
    PacketResult IsoOut(uint8_t endpoint, uint64_t microframe, std::span<const uint8_t> packet) override {
        const PacketResult r = NextResult();
        return r == PacketResult::Ok ? device_.IsoOut(endpoint, microframe, packet) : r;
    }
    PacketResult IsoIn(uint8_t endpoint, uint64_t microframe, std::span<uint8_t> buffer, size_t& length) override {
        length = 0;
        const PacketResult r = NextResult();
        if (r != PacketResult::Ok) return r;
        const PacketResult own = device_.IsoIn(endpoint, microframe, buffer, length);
        if (own != PacketResult::Ok || endpoint != usbsim::koralin::kEndpointFeedback || feedback.empty()) return own;
        const Feedback& f = feedback[feedbackNext_++ % feedback.size()];
        length = std::min<size_t>(f.length, buffer.size());
        std::copy_n(f.bytes, length, buffer.begin());
        return own;
    }
    void Tick(uint64_t microframe) override { device_.Tick(microframe); }
    bool Attached() const override { return device_.Attached(); }

private:
    PacketResult NextResult() { return results.empty() ? PacketResult::Ok : results[resultNext_++ % results.size()]; }

    usbsim::VirtualKoralin& device_;
    size_t feedbackNext_ = 0;
    size_t resultNext_ = 0;
};

void Stream(Machine& machine, Input& in) {
    for (int i = 0; i < kMaxSteps && !in.Empty(); ++i) {
        ControlRequest b{};
        switch (in.U8() % 4) {
        case 0:
            machine.Advance(kMs + in.U8() % 50 * kMs);
            continue;
        case 1:
            b.group = StreamGroup;
            b.command = StrEnableChannels;
            b.slot68 = in.U32();
            b.slot72 = in.U8() & 1;
            break;
        case 2:
            b.group = StreamGroup;
            b.command = StrSetSampleRate;
            b.slot40 = kRates[in.U8() % kRates.size()];
            break;
        default:
            b.group = ConfigurationGroup;
            b.command = CfgSetBufferSize;
            b.slot40 = in.U16();
            break;
        }
        machine.Send(b);
    }
    machine.Advance(5 * kMs);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Input in(data, size);
    usbsim::VirtualKoralin device;  // outlives the machine, whose bus drives it
    HostileKoralin hostile(device);
    device.SetTestPattern(0);

    const uint8_t flags = in.U8();
    if (flags & 1) {
        hostile.configuration.resize(in.U16() % kMaxDescriptor);
        in.Bytes(hostile.configuration.data(), hostile.configuration.size());
    }
    if (flags & 2) {
        hostile.deviceDescriptor.resize(kDeviceDescriptorLength);
        in.Bytes(hostile.deviceDescriptor.data(), kDeviceDescriptorLength);
    }
    const uint8_t faultType = kFaultTypes[in.U8() % kFaultTypes.size()];
    const auto faultKind = static_cast<usbsim::DescriptorFaultKind>(in.U8() % 3);
    device.InjectDescriptorFault(faultType, faultKind, in.U8() % 4);
    hostile.feedback.resize(in.U8() % 33);
    for (Feedback& f : hostile.feedback) {
        f.length = in.U8() % 5;
        in.Bytes(f.bytes, sizeof f.bytes);
    }
    hostile.results.resize(in.U8() % 65);
    for (PacketResult& r : hostile.results) r = kResults[in.U8() % kResults.size()];
    const bool ownDescriptors = (hostile.configuration.empty() ||
                                 hostile.configuration == usbsim::VirtualKoralin::ConfigurationDescriptor()) &&
                                (hostile.deviceDescriptor.empty() ||
                                 hostile.deviceDescriptor == usbsim::VirtualKoralin::DeviceDescriptor());
    {
        Machine machine(device, hostile);
        Machine::SetStep("start");
        if (NT_SUCCESS(machine.Start())) {
            Machine::SetStep("streaming");
            Stream(machine, in);
        }
        // The device behaves from here on. A driver that configured itself
        // from descriptors that were not the device's own (or did not start)
        // gets the device back as the PnP manager would bring it: re-plugged.
        hostile.BeHonest();
        device.ClearFaults();
        Machine::SetStep("re-plug");
        if (!machine.Started() || !ownDescriptors || !machine.PortConnected())
            machine.Replug();
        machine.RequireStreamingRecovers();
    }
    return 0;
}
