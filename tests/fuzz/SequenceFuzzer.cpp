// Sequence fuzzer: the input is a program of client requests, time steps and
// hardware events against a started KoralinDRV. Every request travels the real
// path (I/O manager, dispatch, gate, engine); the hardware events are the
// virtual Koralin's faults, drift and cable. After the program the client asks
// for 48 kHz and 256 frames, and streaming must come back.
//
// Encoding (tests/fuzz/make_corpus.py writes seeds in it): one opcode byte
// (taken modulo kOpCount), then that operation's fields, little-endian; a
// field past the end of the input reads as zero.
#include "FuzzInput.h"
#include "FuzzMachine.h"
#include "MixerState.h"
#include "SharedRing.h"
#include "StatusBlock.h"

#include <algorithm>
#include <array>
#include <iterator>
#include <vector>

namespace {

using fuzz::Input;
using fuzz::Machine;

constexpr ksim::Ticks kMs = ksim::kTicksPerMillisecond;
// Operations start within the first 300 ms of virtual time (a restart alone
// takes 30 ms of it): a few dozen operations with streaming in between, while
// one input stays well below 50 ms of wall time.
constexpr int kMaxOperations = 64;
constexpr ksim::Ticks kTimeBudget = 300 * kMs;

enum Op : uint8_t {
    kSetRate,          // u8 choice (< 0x80: table, else u32 follows)
    kSetBufferSize,    // u8 choice (< 0x80: table, else u32 follows), u8 guard word
    kEnableChannels,   // u32 channel mask, u8 on
    kStartChannels,    // u16 playback mask, u16 capture mask, u8 on
    kResetPosition,    // u8 restart
    kStopStreaming,    //
    kApplyMixer,       // u8 save, u8 address, u16 offset, u16 length, bytes
    kAllocShared,      // u8 size choice [u32], u8 key, u8 slot12, u8 release mapping, u8 result address
    kSetChannelRing,   // u8 direction, u8 channel, u8 address kind [u16|u32|u64], u8 key
    kMapStatusBlock,   // u8 ASIO slot, u8 mode
    kNotify,           // u8 command, u8 output length
    kRawBlock,         // u8 code [u32], u8 lengths [u16 u16], 136 bytes, u8 fix-ups [...]
    kAdvance,          // u8: 0.1 ms + n * 0.1957 ms
    kRewriteRing,      // u8 ring, 36 bytes of header
    kFormatRing,       // u8 ring, u8 capacity
    kIsoFault,         // u8 endpoint, u8 every nth, u16 microframes (0 = for ever), u8 result
    kUnplug,           // u16 microframes until the cable goes (0 = now)
    kPlug,             //
    kClearFaults,      //
    kDrift,            // i16 ppm
    kSetEvent,         // u8 which, u8 handle [u32], u8 ASIO event number
    kClientPeriod,     // u8 busy word
    kQuery,            // u8 which, u8 a, u8 b
    kCancelIo,         //
    kReopen,           //
    kScribbleStatus,   // u8 ASIO mapping, u8 offset, u32 value
    kOpCount
};

const char* const kOpNames[] = {
    "SetRate",      "SetBufferSize", "EnableChannels", "StartChannels", "ResetPosition", "StopStreaming",
    "ApplyMixer",   "AllocShared",   "SetChannelRing", "MapStatusBlock", "Notify",       "RawBlock",
    "Advance",      "RewriteRing",   "FormatRing",     "IsoFault",      "Unplug",        "Plug",
    "ClearFaults",  "Drift",         "SetEvent",       "ClientPeriod",  "Query",         "CancelIo",
    "Reopen",       "ScribbleStatus"};
static_assert(std::size(kOpNames) == kOpCount);

constexpr std::array<uint32_t, 14> kRates = {44100, 48000, 88200, 96000, 176400, 192000, 250000,
                                             0,     1,     8000,  1000,  32000,  384000, 0xFFFFFFFF};
constexpr std::array<uint32_t, 14> kFrames = {32, 33, 64, 128, 256, 253, 512, 1024, 2048, 4096, 0, 31, 48, 100};
constexpr std::array<uint32_t, 10> kSharedSizes = {0,      36,       4096,          12 * kAsioChannelSliceSize,
                                                   32804,  16u << 20, (16u << 20) + 1, 100,
                                                   4095,   2 * kAsioChannelSliceSize};
constexpr std::array<uint32_t, 8> kCapacities = {8192, 4096, 1024, 256, 64, 2, 1, 3};
constexpr std::array<uint8_t, 4> kEndpoints = {0, usbsim::koralin::kEndpointOut, usbsim::koralin::kEndpointFeedback,
                                               usbsim::koralin::kEndpointIn};
constexpr std::array<usbsim::PacketResult, 3> kPacketFaults = {usbsim::PacketResult::Stall, usbsim::PacketResult::Error,
                                                               usbsim::PacketResult::NoDevice};
constexpr uint32_t kRings = 2 * 6;  // direction x channel

ControlRequest Block(uint32_t group, uint32_t command) {
    ControlRequest b{};
    b.group = group;
    b.command = command;
    return b;
}

// The client process: its memory, handles, and what it learnt from the
// driver (tokens, the shared buffer, its rings, the status block mappings).
class Client {
public:
    Client(Machine& machine, usbsim::VirtualKoralin& device)
        : m_(machine), device_(device), p_(machine.Process()) {
        scratch_ = p_.AllocateUser(kScratch);
        readOnly_ = p_.AllocateUser(kScratch, ksim::LocalProcess::ReadOnly);
        mixer_ = p_.AllocateUser(sizeof(MixerState));
        result_ = p_.AllocateUser(sizeof(uint64_t));
        event_ = p_.CreateEvent(false, false);
        notEvent_ = p_.CreateNonEventHandle();
        closed_ = p_.CreateEvent(false, false);
        p_.CloseHandle(closed_);
    }

    void Run(Input& in) {
        const uint8_t op = in.U8() % kOpCount;
        Machine::SetStep(std::string("op ") + std::to_string(ops_++) + " " + kOpNames[op]);
        switch (op) {
        case kSetRate: {
            ControlRequest b = Block(StreamGroup, StrSetSampleRate);
            b.slot40 = Choose(in, kRates);
            m_.Send(b);
            break;
        }
        case kSetBufferSize: {
            ControlRequest b = Block(ConfigurationGroup, CfgSetBufferSize);
            b.slot40 = Choose(in, kFrames);
            b.slot44 = in.U8();
            m_.Send(b);
            break;
        }
        case kEnableChannels: {
            ControlRequest b = Block(StreamGroup, StrEnableChannels);
            b.slot68 = in.U32();
            b.slot72 = in.U8();
            m_.Send(b);
            break;
        }
        case kStartChannels: {
            ControlRequest b = Block(StreamGroup, StrStartChannels);
            b.slot96 = in.U16();
            b.slot100 = in.U16();
            b.slot72 = in.U8();
            m_.Send(b);
            break;
        }
        case kResetPosition: {
            ControlRequest b = Block(StreamGroup, StrResetPosition);
            b.slot72 = in.U8();
            m_.Send(b);
            break;
        }
        case kStopStreaming: {
            ControlRequest b = Block(ConfigurationGroup, CfgStopStreaming);
            m_.Send(b);
            break;
        }
        case kApplyMixer:
            ApplyMixer(in);
            break;
        case kAllocShared:
            AllocShared(in);
            break;
        case kSetChannelRing:
            SetChannelRing(in);
            break;
        case kMapStatusBlock: {
            const bool asio = in.U8() & 1;
            ControlRequest b = asio ? Block(StreamGroup, StrMapStatusBlock) : Block(ConfigurationGroup, CfgMapStatusBlock);
            b.slot12 = in.U8() % 3;
            if (!NT_SUCCESS(m_.Send(b).status)) break;
            Mapping& mapping = asio ? asioMapping_ : panelMapping_;
            mapping = b.slot12 == 1 ? Mapping{b.slot24, b.slot32} : Mapping{};
            break;
        }
        case kNotify: {
            ControlRequest b{};
            const uint8_t command = in.U8();
            b.command = command == 0 ? NotifyPark : command == 1 ? NotifyReplaceOldest : command;
            static constexpr std::array<ULONG, 4> kOutLengths = {kControlRequestSize, 4096, kControlRequestSize - 1, 200};
            m_.SendRaw(IOCTL_KRL_NOTIFY, &b, sizeof b, kOutLengths[in.U8() % kOutLengths.size()]);
            break;
        }
        case kRawBlock:
            RawBlock(in);
            break;
        case kAdvance: {
            const ksim::Ticks step = kMs / 10 + in.U8() * ksim::Ticks{1957};
            m_.Advance(std::min(step, kTimeBudget - m_.Now()));
            break;
        }
        case kRewriteRing: {
            const uint64_t header = rings_[in.U8() % kRings];
            SharedRing bytes;
            in.Bytes(&bytes, sizeof bytes);
            if (header && Writable(header, sizeof bytes)) std::memcpy(p_.Pointer(header), &bytes, sizeof bytes);
            break;
        }
        case kFormatRing:
            FormatRing(in);
            break;
        case kIsoFault: {
            usbsim::IsoFault f;
            f.endpoint = kEndpoints[in.U8() % kEndpoints.size()];
            f.everyNth = in.U8();
            const uint16_t microframes = in.U16();
            f.firstMicroframe = m_.Microframe();
            f.lastMicroframe = microframes ? f.firstMicroframe + microframes : UINT64_MAX;
            f.result = kPacketFaults[in.U8() % kPacketFaults.size()];
            device_.AddIsoFault(f);
            break;
        }
        case kUnplug: {
            const uint16_t after = in.U16();
            if (after) {
                device_.UnplugAfter(after);
            } else {
                device_.Unplug();
            }
            break;
        }
        case kPlug:
            if (!m_.PortConnected() || !device_.Attached()) m_.Replug();
            break;
        case kClearFaults:
            device_.ClearFaults();
            break;
        case kDrift:
            device_.SetDriftPpm(static_cast<int16_t>(in.U16()));
            break;
        case kSetEvent:
            SetEvent(in);
            break;
        case kClientPeriod:
            ClientPeriod(in.U8());
            break;
        case kQuery:
            Query(in);
            break;
        case kCancelIo:
            m_.File().CancelAll();
            break;
        case kReopen:
            m_.Reopen();
            break;
        case kScribbleStatus: {
            const Mapping& mapping = (in.U8() & 1) ? asioMapping_ : panelMapping_;
            const uint32_t offset = in.U8() % (kStatusBlockSize / 4) * 4;
            const uint32_t value = in.U32();
            if (mapping.address && Writable(mapping.address + offset, 4))
                std::memcpy(static_cast<uint8_t*>(p_.Pointer(mapping.address)) + offset, &value, 4);
            break;
        }
        }
    }

private:
    struct Mapping {
        uint64_t address = 0;
        uint64_t token = 0;
    };
    static constexpr size_t kScratch = 4096;

    template <size_t N>
    static uint32_t Choose(Input& in, const std::array<uint32_t, N>& table) {
        const uint8_t choice = in.U8();
        return choice < 0x80 ? table[choice % N] : in.U32();
    }

    bool Writable(uint64_t address, size_t length) { return NT_SUCCESS(p_.Probe(address, length, true)); }

    // Caller addresses, some good, some near misses, some wild.
    uint64_t Address(Input& in) {
        switch (in.U8() % 8) {
        case 0: return 0;
        case 1: return scratch_;
        case 2: return scratch_ + kScratch - 8;
        case 3: return scratch_ + kScratch - 3;  // runs past the end
        case 4: return readOnly_;
        case 5: return in.U64();
        case 6: return shared_ ? shared_ + in.U32() % (sharedSize_ + 64) : in.U64();
        default: return reinterpret_cast<uintptr_t>(event_);
        }
    }

    uint64_t Key(Input& in) {
        const uint8_t choice = in.U8();
        switch (choice) {
        case 0: return 0;
        case 1: return asioMapping_.token;
        case 2: return panelMapping_.token;
        case 3: return sharedKey_;
        default: return choice;
        }
    }

    HANDLE Handle(Input& in) {
        switch (in.U8() % 5) {
        case 0: return nullptr;
        case 1: return event_;
        case 2: return notEvent_;
        case 3: return closed_;
        default: return reinterpret_cast<HANDLE>(static_cast<uintptr_t>(in.U32()));
        }
    }

    void ApplyMixer(Input& in) {
        const bool save = in.U8() & 1;
        const uint8_t where = in.U8();
        // Read, change, write back: what the panel does.
        ControlRequest get = Block(ConfigurationGroup, CfgGetMixer);
        get.slot16 = mixer_;
        if (!NT_SUCCESS(m_.Send(get).status)) std::memset(p_.Pointer(mixer_), 0, sizeof(MixerState));
        auto* record = static_cast<uint8_t*>(p_.Pointer(mixer_));
        const uint16_t offset = in.U16() % kMixerStateSize;
        const uint16_t length = in.U16() % (kMixerStateSize - offset + 1);
        in.Bytes(record + offset, length);
        ControlRequest apply = Block(ConfigurationGroup, save ? CfgApplyAndSaveMixer : CfgApplyMixer);
        switch (where % 4) {
        case 0: apply.slot16 = mixer_; break;
        case 1: apply.slot16 = mixer_ + 4; break;  // the last word lies past the region
        case 2:
            std::memcpy(p_.Pointer(readOnly_), record, sizeof(MixerState));
            apply.slot16 = readOnly_;
            break;
        default: apply.slot16 = Address(in); break;
        }
        m_.Send(apply);
    }

    void AllocShared(Input& in) {
        ControlRequest b = Block(StreamGroup, StrAllocSharedBuffer);
        b.slot76 = Choose(in, kSharedSizes);
        b.slot112 = Key(in);
        b.slot12 = in.U8() % 3;
        if (in.U8() & 1) {
            // The ASIO driver's form that also lets go of its status block mapping.
            b.slot24 = asioMapping_.address;
            b.slot32 = asioMapping_.token;
        }
        const uint8_t where = in.U8();
        b.slot80 = where == 0 ? result_ : Address(in);
        if (b.slot80 == result_) *static_cast<uint64_t*>(p_.Pointer(result_)) = 0;
        if (!NT_SUCCESS(m_.Send(b).status)) return;
        if (b.slot76 == 0) {
            shared_ = 0;
            sharedSize_ = 0;
        } else if (b.slot80 == result_ && b.slot112 != 0) {
            shared_ = *static_cast<uint64_t*>(p_.Pointer(result_));
            sharedSize_ = shared_ ? b.slot76 : 0;
            sharedKey_ = b.slot112;
        }
    }

    void SetChannelRing(Input& in) {
        ControlRequest b = Block(StreamGroup, StrSetChannelRing);
        b.slot44 = in.U8();
        b.slot48 = in.U8();
        switch (in.U8() % 4) {
        case 0: b.slot56 = 0; break;
        case 1: b.slot56 = shared_ + (in.U16() % kRings) * uint64_t{kAsioChannelSliceSize}; break;
        case 2: b.slot56 = shared_ + in.U32(); break;
        default: b.slot56 = in.U64(); break;
        }
        b.slot112 = Key(in);
        if (NT_SUCCESS(m_.Send(b).status) && b.slot44 < 2 && b.slot48 < 6) rings_[b.slot44 * 6 + b.slot48] = b.slot56;
    }

    // Lays a fresh ring into the shared buffer and attaches it, as the ASIO driver does.
    void FormatRing(Input& in) {
        const uint32_t ring = in.U8() % kRings;
        const uint32_t capacity = kCapacities[in.U8() % kCapacities.size()];
        if (!shared_ || !Writable(shared_, sharedSize_)) return;
        const size_t offset = size_t{ring} * kAsioChannelSliceSize;
        if (SharedRingView::Format(p_.Pointer(shared_), sharedSize_, offset, capacity, 0) != 0) return;
        ControlRequest b = Block(StreamGroup, StrSetChannelRing);
        b.slot44 = ring / 6;
        b.slot48 = ring % 6;
        b.slot56 = shared_ + offset;
        b.slot112 = sharedKey_;
        if (NT_SUCCESS(m_.Send(b).status)) rings_[ring] = b.slot56;
    }

    void RawBlock(Input& in) {
        static constexpr std::array<ULONG, 3> kCodes = {IOCTL_KRL_COMMAND, IOCTL_KRL_NOTIFY, IOCTL_KRL_COMMAND};
        const uint8_t codeChoice = in.U8() % 4;
        const ULONG code = codeChoice < kCodes.size() ? kCodes[codeChoice] : in.U32();
        ULONG inLength = kControlRequestSize, outLength = kControlRequestSize;
        if (in.U8() & 1) {
            inLength = in.U16() % 4200;
            outLength = in.U16() % 4200;
        }
        ControlRequest b;
        in.Bytes(&b, sizeof b);
        const uint8_t fixups = in.U8();
        if (fixups & 1) b.slot16 = Address(in);
        if (fixups & 2) b.slot80 = Address(in);
        if (fixups & 4) b.slot56 = Address(in);
        if (fixups & 8) b.slot112 = Key(in);
        if (fixups & 16) {
            b.slot24 = asioMapping_.address;
            b.slot32 = asioMapping_.token;
        }
        std::vector<uint8_t> buffer(std::max<size_t>(inLength, sizeof b), 0);
        std::memcpy(buffer.data(), &b, sizeof b);
        m_.SendRaw(code, buffer.data(), inLength, outLength);
    }

    void SetEvent(Input& in) {
        const uint8_t which = in.U8() % 3;
        const HANDLE handle = Handle(in);
        const auto value = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(handle));
        ControlRequest b;
        if (which == 0) {
            b = Block(StreamGroup, StrSetBufferEvent);
            b.slot16 = value;
            b.slot24 = in.U8() % 3;
        } else {
            b = Block(ConfigurationGroup, which == 1 ? CfgSetRateEvent : CfgSetStopEvent);
            b.slot80 = value;
        }
        m_.Send(b);
    }

    // One buffer period of an ASIO client: what the capture rings hold goes
    // to the playback rings, framesReady is taken, the busy word set.
    void ClientPeriod(uint8_t busy) {
        if (shared_ && Writable(shared_, sharedSize_)) {
            void* base = p_.Pointer(shared_);
            for (uint32_t c = 0; c < 6; ++c) {
                if (!rings_[c] || !rings_[6 + c]) continue;
                auto out = SharedRingView::OpenAddress(base, sharedSize_, p_.Pointer(rings_[c]));
                auto capture = SharedRingView::OpenAddress(base, sharedSize_, p_.Pointer(rings_[6 + c]));
                if (!out || !capture) continue;
                const RingRegion r = capture->PeekRead(capture->Fill());
                const RingRegion w = out->ReserveWrite(r.count());
                const uint32_t n = std::min(r.firstCount, w.firstCount);
                if (n == 0) continue;
                std::memcpy(w.first, r.first, size_t{n} * kSharedRingBytesPerSample);
                out->CommitWrite(n);
                capture->Consume(n);
            }
        }
        if (asioMapping_.address && Writable(asioMapping_.address, sizeof(StatusBlock))) {
            auto* sb = static_cast<StatusBlock*>(p_.Pointer(asioMapping_.address));
            sb->AddFramesReady(-sb->LoadFramesReady());
            sb->StoreBusyWord(busy & 1 ? 20 : 0);
        }
    }

    void Query(Input& in) {
        ControlRequest b;
        switch (in.U8() % 6) {
        case 0: b = Block(ConfigurationGroup, CfgGetBufferSize); break;
        case 1:
            b = Block(ConfigurationGroup, CfgQueryActive);
            b.slot48 = in.U8();
            b.slot52 = static_cast<int8_t>(in.U8());
            break;
        case 2: b = Block(StreamGroup, StrQueryBusy); break;
        case 3:
            b = Block(ConfigurationGroup, CfgGetMixer);
            b.slot16 = Address(in);
            break;
        case 4: b = Block(DeviceGroup, in.U8() % 16); break;
        default: b = Block(DeviceGroup, DevGetChannelCounts); break;
        }
        m_.Send(b);
    }

    Machine& m_;
    usbsim::VirtualKoralin& device_;
    ksim::LocalProcess& p_;
    uint64_t scratch_ = 0, readOnly_ = 0, mixer_ = 0, result_ = 0;
    HANDLE event_ = nullptr, notEvent_ = nullptr, closed_ = nullptr;
    Mapping asioMapping_, panelMapping_;
    uint64_t shared_ = 0;
    uint32_t sharedSize_ = 0;
    uint64_t sharedKey_ = 0;
    std::array<uint64_t, kRings> rings_{};
    int ops_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    usbsim::VirtualKoralin device;  // outlives the machine, whose bus drives it
    for (unsigned ch = 0; ch < usbsim::koralin::kChannels; ++ch) device.SetTestPattern(ch);
    {
        Machine machine(device, device);
        const NTSTATUS status = machine.Start();
        if (!NT_SUCCESS(status)) fuzz::Fail("start failed: 0x%08X", static_cast<unsigned>(status));
        Client client(machine, device);
        Input in(data, size);
        for (int i = 0; i < kMaxOperations && !in.Empty() && machine.Now() < kTimeBudget; ++i) client.Run(in);
        machine.RequireStreamingRecovers();
    }
    return 0;
}
