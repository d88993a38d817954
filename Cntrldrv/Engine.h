// The isochronous streaming engine and its routing state: three sets of
// transfers in flight (playback, capture, feedback), period rings between the
// wire and the mixer, and the Patchlane bus.
#pragma once

#include "DeviceRecord.h"
#include "FrameRing.h"
#include "MixerState.h"
#include "SharedRing.h"
#include "StatusBlock.h"
#include "UsbConfiguration.h"

struct DeviceState;
struct Engine;
struct _URB_ISOCH_TRANSFER;

constexpr ULONG kClients = 4;
constexpr ULONG kClientChannels = 6;
constexpr ULONG kHwChannels = 4;
constexpr ULONG kMaxTransfers = 10;
constexpr ULONG kTransferBufferSize = 16 * 1024;
constexpr ULONG kMaxPackets = 16;
constexpr ULONG kCapturePacketStride = 1024;
constexpr ULONG kWireBytesPerFrame = 12;
constexpr ULONG kPeriodBytesPerFrame = 16;
constexpr ULONG kMinBufferFrames = 32;
constexpr ULONG kMaxBufferFrames = 2048;
constexpr ULONG kBusPeriods = 10;
constexpr ULONG kBusSamples = 2048;
constexpr ULONG kAsioClient = 2;
constexpr ULONG kDeviceInputClient = 3;

enum StreamKind : ULONG { kStreamPlayback = 0, kStreamCapture = 1 };

struct Stream;

struct Transfer {
    ULONG index;
    PIRP request;
    _URB_ISOCH_TRANSFER* urb;
    UCHAR* buffer;
    ULONG bufferCapacity;  // bytes the buffer holds
    ULONG bufferLength;
    ULONG frames;      // frames this transfer carries
    ULONG nextFrames;  // frames planned for the following playback transfer
    ULONG packetOffsets[kMaxPackets];
    Stream* stream;
};

struct Stream {
    Engine* engine;
    ULONG kind;    // kStreamCapture for capture and feedback
    bool feedback;
    volatile LONG outstanding;
    KEVENT drained;
    PDEVICE_OBJECT device;
    const USBD_PIPE_INFORMATION* pipe;
    void* pipeHandle;
    ULONG transferCount;
    Transfer* transfers[kMaxTransfers];
};

struct Engine {
    DeviceState* state;
    DeviceRecord* record;
    UsbState usb;

    // The settings the engine runs with. The status block shows copies of
    // them, but it is mapped writable into user processes, so the engine never
    // reads its settings back from there.
    ULONG bufferFrames;   // B
    ULONG sampleRate;     // R
    ULONG transferCount;  // U
    KEVENT controlLock;   // serialises the passive-level operations (commands, start, stop)
    volatile LONG stopGuard;

    ULONG activeMask[kClients][2];
    volatile LONG running;
    volatile LONG stopping;
    volatile LONG playAlive;
    volatile LONG recAlive;
    Stream* playStream;
    Stream* recStream;
    Stream* feedbackStream;
    PIRP playRequests[kMaxTransfers];
    PIRP recRequests[kMaxTransfers];
    PIRP feedbackRequests[kMaxTransfers];
    UCHAR* transferBuffers[2 * kMaxTransfers];
    ULONG* feedbackValues;  // one u32 per feedback transfer
    ULONG packets;
    ULONG maxPacketFrames;  // the largest packet the planner may plan
    // Samples per microframe as a whole part and a remainder over a unit (8000
    // from the nominal rate, 65536 from a 16.16 feedback value), packed in one
    // word so the playback path never reads half of an update.
    volatile uint64_t pace;
    ULONG microframeAcc;
    ULONG accUnit;  // the unit microframeAcc is counted in
    ULONG packetPlan[kMaxPackets];
    ULONG planTotal;
    ULONG lastFeedback;
    FrameRing recPeriods;
    FrameRing playPeriods;
    void* recPeriodStorage;
    void* playPeriodStorage;
    SIZE_T periodStorageBytes;
    ULONG recPos;
    ULONG playPos;
    ULONG recPeriodDone;
    ULONG playNeedsMix;
    LONG mixCarry;
    ULONG bytesPerSample[2];
    KSPIN_LOCK playLock;
    KSPIN_LOCK recLock;
    KSPIN_LOCK feedbackLock;
    ULONG hwChannels;
    ULONG missedNotifications;

    // Routing state.
    FrameRing* clientRings[kClients][2][kClientChannels];
    SharedRing* asioRings[2][kClientChannels];
    int32_t* busStorage;  // [kClients][kClientChannels][kBusPeriods][kBusSamples]
    ULONG busWrite[kClients][kClientChannels];
    ULONG busRead[kClients][kClientChannels];
    int32_t* scratch;     // three areas of one channel each: mixing, mirrors, capture routing
};

// What a completed transfer leads to, from its kind, the request's status and
// the URB's statuses.
enum class TransferKind { Playback, Capture, Feedback };
enum class CompletionAction { Resubmit, Drop };
CompletionAction ClassifyCompletion(TransferKind kind, NTSTATUS status, bool cancelled, bool stopping,
                                    const _URB_ISOCH_TRANSFER& urb);

// Words that passive-level commands change while completions read them on
// other processors: single loads and stores, never torn.
inline ULONG ActiveMask(const Engine* e, ULONG client, ULONG direction) {
    return __atomic_load_n(&e->activeMask[client][direction], __ATOMIC_RELAXED);
}
inline void SetActiveMask(Engine* e, ULONG client, ULONG direction, ULONG mask) {
    __atomic_store_n(&e->activeMask[client][direction], mask, __ATOMIC_RELAXED);
}
inline SharedRing* AsioRing(const Engine* e, ULONG direction, ULONG channel) {
    return __atomic_load_n(&e->asioRings[direction][channel], __ATOMIC_ACQUIRE);
}
inline LONG Stopping(const Engine* e) { return __atomic_load_n(&e->stopping, __ATOMIC_ACQUIRE); }

// Lifetime (owned by the device state).
NTSTATUS CreateEngine(DeviceState* state, Engine** out);
void DestroyEngine(Engine* engine);

// Streaming.
NTSTATUS SetupBuffers(Engine* engine);
ULONG NextPacket(Engine* engine);
void SetPace(Engine* engine, ULONG wholeSamples, ULONG remainder, ULONG unit);
// Copies B, R and U into the status block for the clients that read it.
void PublishSettings(Engine* engine);
// The passive-level lock of the engine (a synchronization event used as a mutex).
void LockEngine(Engine* engine);
void UnlockEngine(Engine* engine);
NTSTATUS Start(Engine* engine);
void Stop(Engine* engine);
ULONG EnableChannel(Engine* engine, ULONG client, ULONG direction, ULONG channel, ULONG on);
void SetSampleRate(Engine* engine, ULONG rate, bool restart);
void SetBufferSize(Engine* engine, ULONG frames);
void SetTransferCount(Engine* engine, ULONG count);
void ClearBufferHalves(Engine* engine, ULONG restart);
ULONG AnyActive(const Engine* engine);
// Sends the rate to the device and carries the change into the status block
// and mixer state; signals the rate event whatever the outcome.
NTSTATUS EngineSetDeviceSampleRate(Engine* engine, ULONG rate);

// Routing and mixing (Routing.cpp).
void RoutePeriod(Engine* engine, const int32_t* period);
void MixPeriod(Engine* engine);
void ResetBus(Engine* engine, ULONG client, ULONG channel);
void ZeroBus(Engine* engine);
NTSTATUS ApplyMixerState(DeviceState* state, MixerState next);
// Adds with saturation: the sum clamps to the 32-bit range instead of wrapping.
// Branch-free in 32-bit operations so the mixing loops vectorise.
inline int32_t SaturatingAdd(int32_t a, int32_t b) {
    const uint32_t ua = static_cast<uint32_t>(a), ub = static_cast<uint32_t>(b), sum = ua + ub;
    // Overflow: both operands have one sign and the sum the other.
    const uint32_t overflow = 0u - (((ua ^ sum) & (ub ^ sum)) >> 31);
    const uint32_t clamped = (ua >> 31) + 0x7FFFFFFFu;  // INT32_MIN for negative operands
    return static_cast<int32_t>((clamped & overflow) | (sum & ~overflow));
}
uint8_t MeterByte(const int32_t* samples, ULONG count, ULONG stride);

// Buffer notifications to the ASIO side (DeviceState.cpp).
void DeliverNotification(Engine* engine, ULONG periods);
