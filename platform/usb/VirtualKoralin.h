// The virtual Koralin: a hardware model of the USB Audio Class 2.0 device as
// it behaves on the bus. The host-controller model drives it through
// UsbDeviceModel; tests and the machine configure it (drift, sources, sinks,
// faults) from their own threads.
//
// Topology (entity ids as the driver addresses them):
//   clock source 1 (internal, programmable, 6 rates)
//   playback: USB streaming input terminal 2 -> feature unit 3 -> line-out terminal 4
//   capture:  line-in terminal 5 -> feature unit 6 -> USB streaming output terminal 7
// Interfaces: 0 audio control; 1 streaming OUT (data 0x01 + feedback 0x81);
// 2 streaming IN (data 0x82). Alternate 1 carries 16-bit samples, alternate 2
// 24-bit samples in 3 bytes; both have 4 channels. Like real hardware it is
// not ideal: feedback settles and jitters, a new rate takes time to lock, an
// IN packet too large for the host's buffer babbles, wire errors can be made
// to happen at a rate.
#pragma once

#include "usb/AudioSignals.h"
#include "usb/UsbDeviceModel.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace usbsim {

namespace koralin {

inline constexpr uint16_t kVendorId = 0x2A3B;
inline constexpr uint16_t kProductId = 0x0223;
inline constexpr uint16_t kDeviceRelease = 0x0100;
inline constexpr uint8_t kConfigurationValue = 1;

inline constexpr uint8_t kManufacturerStringIndex = 1;
inline constexpr uint8_t kProductStringIndex = 2;
inline constexpr uint16_t kLanguageEnglishUs = 0x0409;

inline constexpr uint8_t kControlInterface = 0;
inline constexpr uint8_t kPlaybackInterface = 1;  // OUT data + feedback
inline constexpr uint8_t kCaptureInterface = 2;   // IN data
inline constexpr uint8_t kAlternate16Bit = 1;
inline constexpr uint8_t kAlternate24Bit = 2;      // the one the driver streams on

inline constexpr uint8_t kEndpointOut = 0x01;
inline constexpr uint8_t kEndpointFeedback = 0x81;
inline constexpr uint8_t kEndpointIn = 0x82;
inline constexpr uint8_t kFeedbackInterval = 4;  // bInterval: every 8 microframes

// Entities of the audio function.
inline constexpr uint8_t kClockSource = 1;
inline constexpr uint8_t kPlaybackInputTerminal = 2;
inline constexpr uint8_t kOutputFeatureUnit = 3;
inline constexpr uint8_t kLineOutTerminal = 4;
inline constexpr uint8_t kLineInTerminal = 5;
inline constexpr uint8_t kInputFeatureUnit = 6;
inline constexpr uint8_t kCaptureOutputTerminal = 7;

inline constexpr size_t kChannels = 4;
inline constexpr size_t kBytesPerFrame24 = 12;
inline constexpr size_t kBytesPerFrame16 = 8;
// 26 frames per microframe: 192 kHz needs at most 25 even with +1 % drift.
inline constexpr uint16_t kDataMaxPacket24 = 26 * kBytesPerFrame24;
inline constexpr uint16_t kDataMaxPacket16 = 26 * kBytesPerFrame16;

inline constexpr std::array<uint32_t, 6> kSampleRates = {44100, 48000, 88200, 96000, 176400, 192000};
inline constexpr uint32_t kDefaultSampleRate = 48000;

// Volume range of both feature units, in 1/256 dB. 0x8000 means silence.
inline constexpr int16_t kVolumeMin = -127 * 256;
inline constexpr int16_t kVolumeMax = 0;
inline constexpr int16_t kVolumeResolution = 1;
inline constexpr int16_t kVolumeSilence = INT16_MIN;

// The vendor mode control: SET_CUR, control selector 0x20, channel 0, on the
// output feature unit, one byte. The firmware takes a mode byte only right
// after the two guard bytes, so stray writes cannot switch modes.
inline constexpr uint8_t kModeControl = 0x20;
inline constexpr uint8_t kModeGuard1 = 0x5A;
inline constexpr uint8_t kModeGuard2 = 0xA5;
inline constexpr uint8_t kModeOne = 1;  // one-shot mode, taken and counted
inline constexpr uint8_t kModeLoopbackOn = 2;
inline constexpr uint8_t kModeLoopbackOff = 3;

// Audio class 2.0 request codes and control selectors used here.
inline constexpr uint8_t kRequestCur = 0x01;
inline constexpr uint8_t kRequestRange = 0x02;
inline constexpr uint8_t kClockFrequencyControl = 0x01;
inline constexpr uint8_t kClockValidControl = 0x02;
inline constexpr uint8_t kMuteControl = 0x01;
inline constexpr uint8_t kVolumeControl = 0x02;

}  // namespace koralin

// One control transfer as the device saw it (newest last in ControlLog()).
struct ControlRecord {
    SetupPacket setup{};
    std::array<uint8_t, 8> data{};  // first bytes of a host-to-device payload
    uint8_t dataLength = 0;         // bytes kept in data
    PacketResult result = PacketResult::Ok;
};

struct VirtualKoralinStats {
    uint64_t microframes = 0;  // Ticks seen while attached
    // Playback (OUT) side.
    uint64_t outPackets = 0;
    uint64_t framesReceived = 0;   // whole frames taken from OUT packets
    uint64_t framesUnlocked = 0;   // OUT frames that came while the clock was not locked: dropped
    uint64_t framesPlayed = 0;     // frames the converter played from the FIFO or as underrun silence
    uint64_t underruns = 0;        // times the FIFO ran dry while playing
    uint64_t underrunFrames = 0;   // frames that were due and missing
    uint64_t overflows = 0;        // packets that did not fit below the FIFO bound
    uint64_t overflowFrames = 0;   // frames thrown away for it
    uint64_t oversizePackets = 0;  // OUT packets above wMaxPacketSize (rejected)
    uint64_t partialFrameBytes = 0;  // trailing bytes of packets that were no whole frame
    size_t fifoFrames = 0;
    bool playing = false;          // past the start threshold, consuming
    // Capture (IN) side.
    uint64_t inPackets = 0;
    uint64_t framesProduced = 0;   // frames sampled by the converter while streaming
    uint64_t framesSent = 0;
    uint64_t framesLost = 0;       // produced but no IN packet came for them
    // Times the device could not deliver what it sampled (no IN packet came
    // for a microframe, or its buffer was too small and it babbled) after the host had been taking
    // every microframe: the capture side's overflow, counted once per run
    // as an underrun is (framesLost counts the frames).
    uint64_t captureOverruns = 0;
    // Feedback endpoint.
    uint64_t feedbackPolls = 0;
    uint32_t lastFeedback = 0;     // 16.16 samples per microframe
    // Faults.
    uint64_t stalls = 0;
    uint64_t injectedPacketFaults = 0;
    uint64_t babbles = 0;            // IN packets larger than the host's buffer
    uint64_t transactionErrors = 0;  // the rare wire errors of SetTransactionErrorRate
    uint64_t raggedPackets = 0;      // capture packets sent with a partial frame (SendRaggedCapturePackets)
};

// How the feedback endpoint behaves once the OUT interface starts streaming
// (or the clock has locked to a new rate): values start somewhere, approach
// the crystal's rate, and carry noise, as a real device's do. The noise is a
// measurement's error that the next measurement takes back, so the values
// still add up to what the crystal consumed.
struct FeedbackBehaviour {
    enum class Start { Crystal, Zero, Nominal };
    Start start = Start::Zero;
    double settleMs = 2.0;  // time constant of the approach
    uint32_t jitter = 8;    // values off by up to this many units of the 16.16 value, at random
};

enum class DescriptorFaultKind {
    Short,      // one byte fewer than asked (or than the descriptor has)
    Long,       // the device keeps sending past wLength: babble, the transfer errors
    WrongType,  // byte 1 (bDescriptorType) is wrong
};

// A failing isochronous packet: on endpoint (0 = every streaming endpoint),
// in microframes first..last, every everyNth matching packet (0 or 1 = each).
struct IsoFault {
    uint8_t endpoint = 0;
    uint32_t everyNth = 0;
    uint64_t firstMicroframe = 0;
    uint64_t lastMicroframe = UINT64_MAX;
    PacketResult result = PacketResult::Error;
};

class VirtualKoralin final : public UsbDeviceModel {
public:
    VirtualKoralin();
    ~VirtualKoralin() override;
    VirtualKoralin(const VirtualKoralin&) = delete;
    VirtualKoralin& operator=(const VirtualKoralin&) = delete;

    // --- the bus (UsbDeviceModel)
    ControlResult Control(const SetupPacket& setup, std::span<uint8_t> data) override;
    PacketResult SetConfiguration(uint8_t value) override;
    PacketResult SetInterface(uint8_t interfaceNumber, uint8_t alternate) override;
    PacketResult IsoOut(uint8_t endpointAddress, uint64_t microframe, std::span<const uint8_t> packet) override;
    PacketResult IsoIn(uint8_t endpointAddress, uint64_t microframe, std::span<uint8_t> buffer,
                       size_t& length) override;
    void Tick(uint64_t microframe) override;
    bool Attached() const override;

    // --- descriptors, as the device sends them
    static std::vector<uint8_t> DeviceDescriptor();
    static std::vector<uint8_t> ConfigurationDescriptor();

    // --- crystal and buffering
    // Crystal deviation in parts per million (clamped to +-10000); takes
    // effect from the next microframe, mid-stream too.
    void SetDriftPpm(double ppm);
    double DriftPpm() const;
    // The converter's real rate in Hz: nominal * (1 + ppm / 1e6).
    double CrystalRate() const;
    // Playback FIFO: playing starts once startFrames are held; frames above
    // limitFrames are overflow. 0 = default (1 ms to start, 8 ms limit, at the
    // current rate).
    void SetPlaybackBuffering(size_t startFrames, size_t limitFrames);
    // Feedback values: by default they start at 0, settle in a few ms and
    // jitter by up to 8 units; FeedbackBehaviour{Crystal, 0, 0} is the ideal
    // device.
    void SetFeedbackBehaviour(const FeedbackBehaviour& behaviour);
    // A new rate takes this long to lock (default 5 ms, counted in the bus's
    // microframes): until then the clock valid control reads 0, OUT packets
    // are dropped (framesUnlocked), nothing plays and the inputs are silent.
    void SetClockLockTime(double milliseconds);
    bool ClockValid() const;
    // Every isochronous packet fails with a transaction error with this
    // probability (default 0), at random from a seeded generator.
    void SetTransactionErrorRate(double perPacket, uint64_t seed = 1);

    // --- device state, as set over the bus
    uint32_t SampleRate() const;
    uint8_t Configuration() const;
    uint8_t Alternate(uint8_t interfaceNumber) const;
    bool Mute(uint8_t unit, unsigned channel) const;      // unit 3 or 6, channel 1-4
    int16_t Volume(uint8_t unit, unsigned channel) const;  // 1/256 dB
    bool Loopback() const;
    uint8_t LastMode() const;       // last mode byte taken, 0 before any
    uint32_t ModeOneCount() const;  // times mode 1 was taken
    VirtualKoralinStats Stats() const;
    std::vector<ControlRecord> ControlLog() const;  // last 256 control transfers
    void ClearControlLog();

    // --- sources on the inputs (channel 0-3) and sinks on the outputs
    void SetSource(unsigned channel, std::shared_ptr<SignalSource> source);  // null = silence
    void SetSilence(unsigned channel);
    void SetTone(unsigned channel, double frequencyHz, double levelDbfs);
    void SetTestPattern(unsigned channel);
    // False (and *error filled) when the file cannot be read.
    bool SetWavFile(unsigned channel, const std::string& path, unsigned fileChannel = 0,
                    std::string* error = nullptr);
    void AddSink(std::shared_ptr<SignalSink> sink);
    void RemoveSink(const std::shared_ptr<SignalSink>& sink);
    // Convenience: a 24-bit WAV recorder at the current rate; null on failure.
    std::shared_ptr<WavFileSink> RecordToWav(const std::string& path, std::string* error = nullptr,
                                             files::WhenFull whenFull = files::WhenFull::Wait);

    // --- fault injection
    // The next count GET_DESCRIPTOR requests of descriptorType (0 = any type)
    // answer wrongly.
    void InjectDescriptorFault(uint8_t descriptorType, DescriptorFaultKind kind, unsigned count);
    // Class requests to entity with control selector (0 = any) stall, count
    // times (0 = until cleared).
    void FailClassRequest(uint8_t entity, uint8_t controlSelector, unsigned count = 0);
    // SET_INTERFACE on interfaceNumber stalls, count times (0 = until cleared).
    void FailSetInterface(uint8_t interfaceNumber, unsigned count = 0);
    // Every control request (and set-configuration / set-interface) stalls.
    void StallEverything(bool on);
    // Every control request (and set-configuration / set-interface) is NAKed
    // for as long as this is on: the host's transfer never completes.
    void NeverAnswer(bool on);
    // Faulty firmware: every everyNth capture packet that would carry frames
    // carries a few bytes of a further frame after them, as long as the
    // host's room allows (0 = never; cleared with the other faults).
    void SendRaggedCapturePackets(uint32_t everyNth);
    void AddIsoFault(const IsoFault& fault);
    void ClearFaults();  // all of the above
    // The device leaves the bus now, or after the given number of Ticks.
    void Unplug();
    void UnplugAfter(uint64_t microframes);
    // Back on the bus as after power-on: unconfigured, default rate, unity
    // volumes, loopback off. Sources, sinks, drift and faults are kept.
    void Plug();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
    std::atomic<bool> attached_{true};
};

}  // namespace usbsim
