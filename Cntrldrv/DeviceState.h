// The per-device state object that control requests act on: the USB
// configuration, the engine and the routing state it feeds, the status block
// and its two user mappings, event slots and the mixer state.
#pragma once

#include "ControlRequest.h"
#include "DeviceRecord.h"
#include "DirectCallInterface.h"
#include "Engine.h"
#include "MixerState.h"
#include "Routing.h"
#include "SharedBuffer.h"
#include "StatusBlock.h"
#include "UsbConfiguration.h"
#include "UserMappings.h"

// The mapping of the status block a slot records (UserMappings.h owns it).
struct StatusMapping {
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

// A WaveRT endpoint's period callback: run once `period` frames have gone by.
struct PeriodSlot {
    ULONG accumulated;
    ULONG period;  // frames
    PeriodRoutine routine;
    void* context;
};
// Slot = direction × 16 + endpoint.
inline constexpr ULONG kEndpointsPerDirection = 16;
inline constexpr ULONG kPeriodSlots = kDirections * kEndpointsPerDirection;

struct DeviceState {
    DeviceRecord* record;
    UsbState usb;
    Engine* engine;
    RoutingState routing;  // read by the engine's completions through its callbacks
    MappableMemory* statusMemory;  // outlives the state while a handle still maps it
    StatusBlock* statusBlock;      // in statusMemory
    StatusMapping panelMapping;
    StatusMapping asioMapping;
    PKEVENT eventSlots[kEventSlotCount];
    KSPIN_LOCK eventLock;  // guards eventSlots against a concurrent replace and signal
    MixerState mixer;
    ULONG missedNotifications;  // under the capture lock
    volatile LONG tearingDown;
    SharedBufferUser bufferUser;  // this device in the shared buffer's list
    // Playback slots under playLock, capture slots under recLock; set with both.
    PeriodSlot periodSlots[kPeriodSlots];
    volatile LONG blockQueryAnswered;  // message 22 answers 1 once per device state
    // The stored state was loaded into `mixer`; until then a save would
    // overwrite what is stored with the defaults.
    BOOLEAN mixerLoaded;
};

NTSTATUS CreateDeviceState(DeviceRecord* record, DeviceState** out);
void StopDeviceState(DeviceState* state);
void DestroyDeviceState(DeviceState* state);

// Status block mappings and event slots. `caller` is the handle of the
// request: only its own mappings are unmapped at once (UserMappings.h).
void MapStatusBlock(DeviceState* state, bool asioSlot, ULONG mode, ControlRequest& block, PFILE_OBJECT caller);
void ReleaseStatusMapping(StatusMapping& mapping, PFILE_OBJECT caller);
NTSTATUS SetEventSlot(DeviceState* state, ULONG slot, HANDLE handle);
void SignalEventSlot(DeviceState* state, ULONG slot);

// Channel activation (ChannelActivation.cpp): the engine starts with the
// first active channel of any client.
void EnableChannel(DeviceState* state, ULONG client, ULONG direction, ULONG channel, bool on);
void StartAsioChannels(DeviceState* state, ULONG playMask, ULONG recMask, bool on);
// 1 when client (0-3) has a device channel on in `direction` (negative: either);
// for any other client, 1 + the first client that has one, or 0.
ULONG QueryActive(DeviceState* state, ULONG client, LONG direction);
// Attaches (or, with null, detaches) a client FIFO; no completion uses the
// old one once this returns.
void AttachClientRing(DeviceState* state, ULONG client, ULONG direction, ULONG channel, FrameRing* ring);

// Applying a mixer state to the device and the engine (MixerStateApply.cpp).
// Every apply ends with a save.
NTSTATUS ApplyMixerState(DeviceState* state, MixerState next);

// The mixer state in the device's driver settings (MixerStatePersistence.cpp):
// the defaults with the stored value over them, and the current state
// written back whole. Neither fails anything: a problem is printed.
MixerState LoadMixerState(PDEVICE_OBJECT physicalDevice);
void SaveMixerState(DeviceState* state);

// Bringing the device up (DeviceInitialisation.cpp): at start the USB
// configuration, the stored state and the engine's settings; at power-up the
// current state again. Then the state is applied and the engine started.
// Fails only when the configuration cannot be read or selected.
NTSTATUS InitialiseDevice(DeviceState* state, bool powerUp);

// Buffer notifications to the ASIO side (Notifications.cpp): completes the
// oldest parked request for a capture transfer that delivered `periods`.
void DeliverNotification(DeviceState* state, ULONG periods);

// The direct-call interface (DirectCall.cpp): filled for KoralinWdmRt, its
// message dispatch, and the period callbacks run from the completions with
// the frames of a transfer.
void FillDirectCallInterface(DeviceRecord* parent, DirectCallInterface* out);
// The interface reference count (`interfaceRefs`): taken by each query
// interface, dropped by the WaveRT side and by the child's removal, never
// below zero.
void TakeInterfaceReference(DeviceRecord* parent);
void DropInterfaceReference(DeviceRecord* parent);
void RunPlaybackPeriodCallbacks(DeviceState* state, ULONG frames);
void RunCapturePeriodCallbacks(DeviceState* state, ULONG frames);

// Executes one control-request command of the handle `caller` on the state
// object, if the device's plug-and-play state lets it through
// (ControlRequests.cpp).
NTSTATUS ExecuteCommand(DeviceRecord* record, ControlRequest& block, PFILE_OBJECT caller);
