// The per-device state object that control requests act on: status block and
// its two user mappings, event slots, the mixer state, the engine, and the
// driver-wide shared buffer of the ASIO side.
#pragma once

#include "ControlRequest.h"
#include "DeviceRecord.h"
#include "MixerState.h"
#include "StatusBlock.h"

struct Engine;

// One mapping of the status block into a user process.
struct StatusMapping {
    PMDL mdl;
    ULONG64 userAddress;
    ULONG64 token;
};

enum EventSlot : ULONG {
    kEventRateChanged = 0,
    kEventAsioStart1 = 1,
    kEventAsioStart2 = 2,
    kEventUnused = 3,
    kEventStopping = 4,
    kEventSlotCount = 5,
};

struct DeviceState {
    DeviceRecord* record;
    Engine* engine;
    StatusBlock* statusBlock;
    StatusMapping panelMapping;
    StatusMapping asioMapping;
    PKEVENT eventSlots[kEventSlotCount];
    KSPIN_LOCK eventLock;  // guards eventSlots against a concurrent replace and signal
    MixerState mixer;
    volatile LONG tearingDown;
    DeviceState* nextDevice;  // the driver's list of device states, under g_sharedBufferLock
};

// Driver-wide: the one shared buffer of the ASIO side.
struct SharedBufferRecord {
    PMDL mdl;
    void* kernelAddress;
    ULONG64 processAddress;
    ULONG64 key;
    SIZE_T size;
};
extern SharedBufferRecord g_sharedBuffer;
// Serialises the passive-level changes of the shared buffer (a synchronization
// event used as a mutex).
extern KEVENT g_sharedBufferLock;

// The ASIO side never needs more than a few hundred kilobytes; a larger ask
// from a user process is refused rather than allowed to exhaust the pool.
constexpr SIZE_T kMaxSharedBufferSize = 16u << 20;

NTSTATUS CreateDeviceState(DeviceRecord* record, DeviceState** out);
void StopDeviceState(DeviceState* state);
void DestroyDeviceState(DeviceState* state);

// Command effects on the state object.
void MapStatusBlock(DeviceState* state, bool asioSlot, ULONG mode, ControlRequest& block);
NTSTATUS SetEventSlot(DeviceState* state, ULONG slot, HANDLE handle);
void SignalEventSlot(DeviceState* state, ULONG slot);
NTSTATUS AllocSharedBuffer(DeviceState* state, ControlRequest& block);
SharedBufferRecord* FindSharedBuffer(ULONG64 key);
void FreeSharedBuffer();
NTSTATUS SetChannelRing(DeviceState* state, ULONG direction, ULONG channel, ULONG64 address, ULONG64 key);
ULONG AsioInUse(DeviceState* state);
// Whether the ASIO side of any device has channels running on the shared buffer.
bool SharedBufferInUse();
void StartAsioChannels(DeviceState* state, ULONG playMask, ULONG recMask, ULONG on);

// Executes one control-request command on the state object (ControlRequests.cpp).
NTSTATUS ExecuteCommand(DeviceRecord* record, ControlRequest& block);
