// The engine's own record, shared by its two files: Engine.cpp (lifetime,
// start, stop, settings) and EnginePeriods.cpp (what each completed transfer
// does with periods). Nothing outside the engine includes this.
#pragma once

#include "Engine.h"
#include "FrameRing.h"
#include "WireFormat.h"

inline constexpr ULONG kFeedbackTransfers = 10;
inline constexpr ULONG kCaptureTransfers = 10;
inline constexpr ULONG kTransferBufferSize = 16 * 1024;
inline constexpr ULONG kCapturePacketStride = 1024;
inline constexpr ULONG kPeriodBytesPerFrame = kHwChannels * sizeof(int32_t);
inline constexpr ULONG kFeedbackSlotBytes = 64;  // each feedback transfer's slot in feedbackValues
inline constexpr ULONG kMaxPeriods = 8;          // rates of 1 kHz and more never need 16
inline constexpr SIZE_T kPeriodStorageBytes = SIZE_T{kMaxPeriods} * kMaxBufferFrames * kPeriodBytesPerFrame;
// No packet is planned larger than its share of a transfer buffer.
inline constexpr ULONG kMaxFramesPerPacket = kTransferBufferSize / (kWireBytesPerFrame * kMaxPackets);

inline constexpr ULONG kPlaybackFlags = USBD_START_ISO_TRANSFER_ASAP | USBD_SHORT_TRANSFER_OK;
inline constexpr ULONG kCaptureFlags = USBD_START_ISO_TRANSFER_ASAP | USBD_SHORT_TRANSFER_OK | USBD_TRANSFER_DIRECTION_IN;
inline constexpr ULONG kFeedbackFlags = USBD_START_ISO_TRANSFER_ASAP | USBD_TRANSFER_DIRECTION_IN;



struct Engine {
    PDEVICE_OBJECT lowerDevice;
    UsbState* usb;
    StatusBlock* status;
    EngineCallbacks callbacks;

    // The settings the engine runs with. The status block shows copies of
    // them, but it is mapped writable into user processes, so the engine never
    // reads its settings back from there.
    EngineSettings settings;
    KEVENT controlLock;        // serialises the passive-level operations
    volatile LONG stopGuard;   // a second Stop skips the stream teardown

    volatile LONG running;
    volatile LONG stopping;
    volatile LONG playAlive;
    volatile LONG recAlive;  // capture and feedback
    IsoStream* playStream;
    IsoStream* recStream;
    IsoStream* feedbackStream;
    PIRP playRequests[kMaxTransfers];
    PIRP recRequests[kMaxTransfers];
    PIRP feedbackRequests[kMaxTransfers];
    UCHAR* transferBuffers[2 * kMaxTransfers];  // playback, then capture
    UCHAR* feedbackSlots[kFeedbackTransfers];
    UCHAR* feedbackValues;

    PacketPlanner planner;  // under playLock; its pace is written under feedbackLock
    ULONG lastFeedback;     // under feedbackLock
    FrameRing recPeriods;   // under recLock
    FrameRing playPeriods;  // under playLock
    void* recPeriodStorage;
    void* playPeriodStorage;
    ULONG recPos;
    ULONG playPos;
    ULONG recPeriodDone;
    ULONG playNeedsMix;
    LONG mixCarry;
    // Written under the direction's streaming lock, read by Inspect without it.
    volatile ULONG64 latePeriods[kClients][kDirections];
    KSPIN_LOCK playLock;
    KSPIN_LOCK recLock;
    KSPIN_LOCK feedbackLock;
};

inline ULONG B(const Engine* e) { return e->settings.bufferFrames; }

// Filling a transfer before its first submission, and handling its completions.
void PreparePlaybackLocked(void* owner, IsoTransfer* t);
void PrepareCaptureFirst(void* owner, IsoTransfer* t);
void PrepareFeedbackFirst(void* owner, IsoTransfer* t);
void PlaybackCompleted(void* owner, IsoTransfer* t);
void CaptureCompleted(void* owner, IsoTransfer* t);
void FeedbackCompleted(void* owner, IsoTransfer* t);
