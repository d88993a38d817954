// The ASIO host interface as hosts use it: the driver object's vtable (IASIO,
// slot order fixed), the records that cross it (ASIOCallbacks, ASIOTime,
// ASIOBufferInfo, ASIOChannelInfo, ASIOClockSource), the message selectors and
// the error codes. Our own declarations, written from the interface hosts call.
//
// Word sizes: the interface's integers are Windows `long`, 32 bits on both
// 32-bit and 64-bit Windows, so they are int32_t here (Linux's long is 64
// bits on x86-64 and would change every record). Pointers follow the
// platform. The records are laid out as 32-bit and 64-bit Windows lay them
// out; the checks at the end hold that for both word sizes.
//
// Calling conventions on 32-bit x86 (-m32), where hosts and drivers built by
// different compilers must agree:
//  - QueryInterface/AddRef/Release are COM methods: stdcall (unknwn.h).
//  - The other IASIO methods are declared without a convention in the
//    interface hosts compile against, so a Windows compiler makes them
//    thiscall (`this` in ECX, callee pops). GCC's default for member functions
//    on i386 Linux is cdecl with `this` on the stack, which a Windows host
//    would call wrongly; ASIO_METHOD makes them thiscall explicitly.
//  - The host's callbacks are plain function pointers, cdecl on Windows and
//    on Linux alike: no attribute.
// On x86-64 there is a single convention and both macros are empty.
#pragma once

#include "unknwn.h"

#include <cstddef>
#include <cstdint>

#if defined(__i386__)
#define ASIO_METHOD __attribute__((thiscall))
#else
#define ASIO_METHOD
#endif

using ASIOBool = int32_t;
constexpr ASIOBool ASIOFalse = 0;
constexpr ASIOBool ASIOTrue = 1;
using ASIOSampleRate = double;
using ASIOError = int32_t;
using ASIOSampleType = int32_t;

enum : ASIOError {
    ASE_OK = 0,
    ASE_SUCCESS = 0x3f4847a0,  // what future() answers for a selector it handled
    ASE_NotPresent = -1000,
    ASE_HWMalfunction = -999,
    ASE_InvalidParameter = -998,
    ASE_InvalidMode = -997,
    ASE_SPNotAdvancing = -996,
    ASE_NoClock = -995,
    ASE_NoMemory = -994,
};

// Sample types; the Koralin's is 32-bit little-endian integers.
enum : ASIOSampleType {
    ASIOSTInt16LSB = 16,
    ASIOSTInt24LSB = 17,
    ASIOSTInt32LSB = 18,
    ASIOSTFloat32LSB = 19,
    ASIOSTFloat64LSB = 20,
};

// 64-bit counts as two 32-bit halves.
struct ASIOSamples {
    uint32_t hi;
    uint32_t lo;
};
struct ASIOTimeStamp {
    uint32_t hi;
    uint32_t lo;
};

// asioMessage selectors (host callback).
enum : int32_t {
    kAsioSelectorSupported = 1,
    kAsioEngineVersion,
    kAsioResetRequest,
    kAsioBufferSizeChange,
    kAsioResyncRequest,
    kAsioLatenciesChanged,
    kAsioSupportsTimeInfo,
    kAsioSupportsTimeCode,
    kAsioMMCCommand,
    kAsioSupportsInputMonitor,
    kAsioSupportsInputGain,
    kAsioSupportsInputMeter,
    kAsioSupportsOutputGain,
    kAsioSupportsOutputMeter,
    kAsioOverload,
};

// AsioTimeInfo flags.
enum : uint32_t {
    kSystemTimeValid = 1,
    kSamplePositionValid = 1 << 1,
    kSampleRateValid = 1 << 2,
    kSpeedValid = 1 << 3,
    kSampleRateChanged = 1 << 4,
    kClockSourceChanged = 1 << 5,
};

struct AsioTimeInfo {
    double speed;
    ASIOTimeStamp systemTime;  // nanoseconds
    ASIOSamples samplePosition;
    ASIOSampleRate sampleRate;
    uint32_t flags;
    char reserved[12];
};

struct ASIOTimeCode {
    // 8-aligned as Windows aligns a double; i386 Linux would align it to 4
    // and make the record 84 bytes instead of 88.
    alignas(8) double speed;
    ASIOSamples timeCodeSamples;
    uint32_t flags;
    char future[64];
};

struct ASIOTime {
    int32_t reserved[4];
    AsioTimeInfo timeInfo;
    ASIOTimeCode timeCode;
};

struct ASIOCallbacks {
    void (*bufferSwitch)(int32_t doubleBufferIndex, ASIOBool directProcess);
    void (*sampleRateDidChange)(ASIOSampleRate rate);
    int32_t (*asioMessage)(int32_t selector, int32_t value, void* message, double* opt);
    ASIOTime* (*bufferSwitchTimeInfo)(ASIOTime* params, int32_t doubleBufferIndex, ASIOBool directProcess);
};

struct ASIOClockSource {
    int32_t index;
    int32_t associatedChannel;
    int32_t associatedGroup;
    ASIOBool isCurrentSource;
    char name[32];
};

struct ASIOChannelInfo {
    int32_t channel;
    ASIOBool isInput;
    ASIOBool isActive;
    int32_t channelGroup;
    ASIOSampleType type;
    char name[32];
};

struct ASIOBufferInfo {
    ASIOBool isInput;
    int32_t channelNum;
    void* buffers[2];  // filled by createBuffers: the two halves
};

// The driver object as a host sees it. Slot order is the contract: a host
// calls by position in the vtable.
struct IASIO : IUnknown {
    virtual ASIOBool ASIO_METHOD init(void* sysHandle) = 0;
    virtual void ASIO_METHOD getDriverName(char* name) = 0;  // up to 32 bytes
    virtual int32_t ASIO_METHOD getDriverVersion() = 0;
    virtual void ASIO_METHOD getErrorMessage(char* string) = 0;  // up to 124 bytes
    virtual ASIOError ASIO_METHOD start() = 0;
    virtual ASIOError ASIO_METHOD stop() = 0;
    virtual ASIOError ASIO_METHOD getChannels(int32_t* numInputChannels, int32_t* numOutputChannels) = 0;
    virtual ASIOError ASIO_METHOD getLatencies(int32_t* inputLatency, int32_t* outputLatency) = 0;
    virtual ASIOError ASIO_METHOD getBufferSize(int32_t* minSize, int32_t* maxSize, int32_t* preferredSize,
                                                int32_t* granularity) = 0;
    virtual ASIOError ASIO_METHOD canSampleRate(ASIOSampleRate rate) = 0;
    virtual ASIOError ASIO_METHOD getSampleRate(ASIOSampleRate* rate) = 0;
    virtual ASIOError ASIO_METHOD setSampleRate(ASIOSampleRate rate) = 0;
    virtual ASIOError ASIO_METHOD getClockSources(ASIOClockSource* clocks, int32_t* numSources) = 0;
    virtual ASIOError ASIO_METHOD setClockSource(int32_t reference) = 0;
    virtual ASIOError ASIO_METHOD getSamplePosition(ASIOSamples* position, ASIOTimeStamp* timeStamp) = 0;
    virtual ASIOError ASIO_METHOD getChannelInfo(ASIOChannelInfo* info) = 0;
    virtual ASIOError ASIO_METHOD createBuffers(ASIOBufferInfo* bufferInfos, int32_t numChannels,
                                                int32_t bufferSize, ASIOCallbacks* callbacks) = 0;
    virtual ASIOError ASIO_METHOD disposeBuffers() = 0;
    virtual ASIOError ASIO_METHOD controlPanel() = 0;
    virtual ASIOError ASIO_METHOD future(int32_t selector, void* opt) = 0;
    virtual ASIOError ASIO_METHOD outputReady() = 0;

protected:
    ~IASIO() = default;
};

// ---------------------------------------------------------------- layout checks
// Identical on 32-bit and 64-bit Windows (integers and doubles only).
static_assert(sizeof(ASIOSamples) == 8 && sizeof(ASIOTimeStamp) == 8);
static_assert(sizeof(AsioTimeInfo) == 48);
static_assert(offsetof(AsioTimeInfo, systemTime) == 8);
static_assert(offsetof(AsioTimeInfo, samplePosition) == 16);
static_assert(offsetof(AsioTimeInfo, sampleRate) == 24);
static_assert(offsetof(AsioTimeInfo, flags) == 32);
static_assert(sizeof(ASIOTimeCode) == 88);
static_assert(offsetof(ASIOTimeCode, timeCodeSamples) == 8);
static_assert(offsetof(ASIOTimeCode, flags) == 16);
static_assert(offsetof(ASIOTimeCode, future) == 20);
static_assert(sizeof(ASIOTime) == 152);
static_assert(offsetof(ASIOTime, timeInfo) == 16);
static_assert(offsetof(ASIOTime, timeCode) == 64);
static_assert(sizeof(ASIOClockSource) == 48);
static_assert(offsetof(ASIOClockSource, name) == 16);
static_assert(sizeof(ASIOChannelInfo) == 52);
static_assert(offsetof(ASIOChannelInfo, type) == 16);
static_assert(offsetof(ASIOChannelInfo, name) == 20);
// With pointers: 4 bytes each on 32-bit, 8 on 64-bit.
static_assert(offsetof(ASIOBufferInfo, buffers) == 8);
static_assert(sizeof(ASIOBufferInfo) == 8 + 2 * sizeof(void*));
static_assert(sizeof(ASIOCallbacks) == 4 * sizeof(void*));
#if defined(__i386__)
static_assert(sizeof(void*) == 4 && sizeof(ASIOBufferInfo) == 16 && sizeof(ASIOCallbacks) == 16);
#elif defined(__x86_64__)
static_assert(sizeof(void*) == 8 && sizeof(ASIOBufferInfo) == 24 && sizeof(ASIOCallbacks) == 32);
#endif
