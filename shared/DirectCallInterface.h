// DirectCallInterface: the 64-byte entry table KoralinDRV fills for KoralinWdmRt, and
// DeviceMessage, the block passed with every MessageDispatch call.
// Both stay inside the (64-bit) kernel, so entries and contexts are plain pointers; the
// layout below is fixed for 64-bit builds.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

// Message codes. Codes without a name (18, 19, 20, 22, 23) are answered by number.
enum DeviceMessageCode : uint32_t {
    MsgStartChannels = 3,
    MsgStopChannels = 4,
    MsgSetFormat = 5,
    MsgQueryRate = 6,
    MsgQueryBlockSize = 12,
    MsgAttachFifo = 24,
    MsgSetPeriodCallback = 25,
};

// Fields are named by offset because their meaning depends on the code:
//   slot0  direction / result A (block size for 12)
//   slot4  endpointIndex, rate (5), or period in frames (25)
//   slot8  pin id, or endpointIndex (25)
//   slot12 channel count / result B (current rate for 6)
//   slot16 FIFO address (24); code 5 reads a u32 at 20, the high half
//   slot24 channel count again (24) / period routine (25); code 5 answers a u32 at 24
//   slot32 routine context (25)
struct DeviceMessage {
    uint32_t slot0;
    uint32_t slot4;
    uint32_t slot8;
    uint32_t slot12;
    uint64_t slot16;
    uint64_t slot24;
    uint64_t slot32;

    uint32_t U32At20() const { return static_cast<uint32_t>(slot16 >> 32); }
    void SetU32At20(uint32_t v) { slot16 = (slot16 & 0xFFFFFFFFull) | (uint64_t{v} << 32); }
    uint32_t U32At24() const { return static_cast<uint32_t>(slot24); }
    void SetU32At24(uint32_t v) { slot24 = (slot24 & 0xFFFFFFFF00000000ull) | v; }
};

constexpr uint32_t kDeviceMessageSize = 40;
static_assert(sizeof(DeviceMessage) == kDeviceMessageSize);
static_assert(std::is_trivially_copyable_v<DeviceMessage> && std::is_standard_layout_v<DeviceMessage>);
static_assert(offsetof(DeviceMessage, slot0) == 0);
static_assert(offsetof(DeviceMessage, slot4) == 4);
static_assert(offsetof(DeviceMessage, slot8) == 8);
static_assert(offsetof(DeviceMessage, slot12) == 12);
static_assert(offsetof(DeviceMessage, slot16) == 16);
static_assert(offsetof(DeviceMessage, slot24) == 24);
static_assert(offsetof(DeviceMessage, slot32) == 32);

using InterfaceReferenceRoutine = void (*)(void* context);
using InterfaceDereferenceRoutine = void (*)(void* context);
using MessageDispatchRoutine = void (*)(void* state, uint32_t code, DeviceMessage* message);
// Called once per period of device frames: routine(nullptr, context, frames).
using PeriodRoutine = void (*)(void* reserved, void* context, uint32_t frames);

struct DirectCallInterface {
    uint16_t size;     // 64
    uint16_t version;  // 1
    uint32_t unused4;
    void* context;     // the parent's device record
    InterfaceReferenceRoutine InterfaceReference;
    InterfaceDereferenceRoutine InterfaceDereference;
    MessageDispatchRoutine MessageDispatch;
    void* state;       // first argument of MessageDispatch
    uint32_t word48;   // not written by KoralinDRV; KoralinWdmRt zeroes it
    uint32_t childIndex;   // 1; KoralinWdmRt later reuses it for the endpoint being installed
    uint32_t rateAtStart;
    uint32_t word60;   // KoralinDRV writes 1
};

constexpr uint16_t kDirectCallInterfaceSize = 64;
constexpr uint16_t kDirectCallInterfaceVersion = 1;

#if UINTPTR_MAX > 0xFFFFFFFFu
static_assert(sizeof(DirectCallInterface) == kDirectCallInterfaceSize);
static_assert(std::is_standard_layout_v<DirectCallInterface>);
static_assert(offsetof(DirectCallInterface, size) == 0);
static_assert(offsetof(DirectCallInterface, version) == 2);
static_assert(offsetof(DirectCallInterface, context) == 8);
static_assert(offsetof(DirectCallInterface, InterfaceReference) == 16);
static_assert(offsetof(DirectCallInterface, InterfaceDereference) == 24);
static_assert(offsetof(DirectCallInterface, MessageDispatch) == 32);
static_assert(offsetof(DirectCallInterface, state) == 40);
static_assert(offsetof(DirectCallInterface, word48) == 48);
static_assert(offsetof(DirectCallInterface, childIndex) == 52);
static_assert(offsetof(DirectCallInterface, rateAtStart) == 56);
static_assert(offsetof(DirectCallInterface, word60) == 60);
#endif
