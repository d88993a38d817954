// ControlRequest: the fixed 136-byte block of every user-mode request to KoralinDRV,
// with its two control codes, command groups and named command numbers.
//
// The block is little-endian and identical for 32-bit and 64-bit clients: every u64
// slot is 8 bytes and 8-aligned on both, so a 32-bit caller's pointer or handle sits in
// the low half with the high half zero.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <type_traits>

static_assert(std::endian::native == std::endian::little,
              "records are stored as they travel: little-endian");

// Device type 0x2A, buffered transfer, any access; function 0xEEE / 0xEEA.
constexpr uint32_t KrlControlCode(uint32_t function) {
    return (0x2Au << 16) | (0u << 14) | (function << 2) | 0u;
}
constexpr uint32_t IOCTL_KRL_COMMAND = 0x2A3BB8;  // every command, completed before return
constexpr uint32_t IOCTL_KRL_NOTIFY = 0x2A3BA8;   // notification requests, parked
static_assert(KrlControlCode(0xEEE) == IOCTL_KRL_COMMAND);
static_assert(KrlControlCode(0xEEA) == IOCTL_KRL_NOTIFY);

enum ControlGroup : uint32_t {
    DeviceGroup = 1,
    StreamGroup = 2,
    ConfigurationGroup = 3,
};

// Device group (1).
enum DeviceCommand : uint32_t {
    DevIdentify = 1,
    DevGetChannelCounts = 6,
    DevIdentifyAlt = 7,
    DevLegacyQuery11 = 11,  // older clients ask; the answer is fixed
    DevLegacyQuery14 = 14,
};

// Stream group (2).
enum StreamCommand : uint32_t {
    StrSetBufferEvent = 1,
    StrSetSampleRate = 2,
    StrEnableChannels = 4,
    StrAllocSharedBuffer = 5,
    StrStartChannels = 7,
    StrResetPosition = 8,
    StrQueryBusy = 9,
    StrMapStatusBlock = 13,
    StrSetChannelRing = 14,
};

// Commands looked at on IOCTL_KRL_NOTIFY (the group is ignored there).
enum NotifyCommand : uint32_t {
    NotifyPark = 15,           // park until the engine or a 16 completes it
    NotifyReplaceOldest = 16,  // complete the oldest parked request, park this one
};

// The two sample-rate notices clients send to KoralinWdmRt's control
// interface (device group, on IOCTL_KRL_NOTIFY, answered at once).
enum WaveRtNotice : uint32_t {
    WaveRtRateChanging = 15,
    WaveRtRateChanged = 16,
};

// Configuration group (3).
enum ConfigurationCommand : uint32_t {
    CfgGetMixer = 1,
    CfgApplyMixer = 2,
    CfgMapStatusBlock = 3,
    CfgSetBufferSize = 4,
    CfgGetBufferSize = 5,
    CfgSetRateEvent = 7,
    CfgApplyAndSaveMixer = 9,
    CfgQueryActive = 10,
    CfgSetStopEvent = 16,
    CfgStopStreaming = 21,
};

struct ControlRequest {
    uint32_t group;
    uint32_t reserved;
    uint32_t command;
    uint32_t slot12;
    alignas(8) uint64_t slot16;
    alignas(8) uint64_t slot24;
    alignas(8) uint64_t slot32;
    uint32_t slot40;
    uint32_t slot44;
    uint32_t slot48;
    int32_t slot52;
    alignas(8) uint64_t slot56;
    uint32_t slot64;
    uint32_t slot68;
    uint32_t slot72;
    uint32_t slot76;
    alignas(8) uint64_t slot80;
    uint32_t slot88;
    uint32_t reserved92;
    uint32_t slot96;
    uint32_t slot100;
    alignas(8) uint64_t reserved104;
    alignas(8) uint64_t slot112;
    uint8_t reserved120[16];

    // Several commands answer a u32 inside a u64 slot; only the low half is written so
    // the rest stays as the caller left it.
    static constexpr uint32_t Low32(uint64_t slot) { return static_cast<uint32_t>(slot); }
    static constexpr void SetLow32(uint64_t& slot, uint32_t value) {
        slot = (slot & 0xFFFFFFFF00000000ull) | value;
    }
};

constexpr uint32_t kControlRequestSize = 136;

static_assert(sizeof(ControlRequest) == kControlRequestSize);
static_assert(std::is_trivially_copyable_v<ControlRequest> && std::is_standard_layout_v<ControlRequest>);
static_assert(alignof(ControlRequest) == 8, "same alignment for 32-bit and 64-bit clients");
static_assert(offsetof(ControlRequest, group) == 0);
static_assert(offsetof(ControlRequest, reserved) == 4);
static_assert(offsetof(ControlRequest, command) == 8);
static_assert(offsetof(ControlRequest, slot12) == 12);
static_assert(offsetof(ControlRequest, slot16) == 16);
static_assert(offsetof(ControlRequest, slot24) == 24);
static_assert(offsetof(ControlRequest, slot32) == 32);
static_assert(offsetof(ControlRequest, slot40) == 40);
static_assert(offsetof(ControlRequest, slot44) == 44);
static_assert(offsetof(ControlRequest, slot48) == 48);
static_assert(offsetof(ControlRequest, slot52) == 52);
static_assert(offsetof(ControlRequest, slot56) == 56);
static_assert(offsetof(ControlRequest, slot64) == 64);
static_assert(offsetof(ControlRequest, slot68) == 68);
static_assert(offsetof(ControlRequest, slot72) == 72);
static_assert(offsetof(ControlRequest, slot76) == 76);
static_assert(offsetof(ControlRequest, slot80) == 80);
static_assert(offsetof(ControlRequest, slot88) == 88);
static_assert(offsetof(ControlRequest, reserved92) == 92);
static_assert(offsetof(ControlRequest, slot96) == 96);
static_assert(offsetof(ControlRequest, slot100) == 100);
static_assert(offsetof(ControlRequest, reserved104) == 104);
static_assert(offsetof(ControlRequest, slot112) == 112);
static_assert(offsetof(ControlRequest, reserved120) == 120);
