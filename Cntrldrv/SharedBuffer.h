// The ASIO side's shared buffer: one per driver, allocated and mapped at a
// client's request, with the channel rings laid into it; and the driver's
// list of device states whose streams read it.
#pragma once

#include "DeviceState.h"

struct SharedBufferRecord {
    PMDL mdl;
    void* kernelAddress;
    ULONG64 processAddress;
    ULONG64 key;
    SIZE_T size;
};
extern SharedBufferRecord g_sharedBuffer;

// The ASIO side never needs more than a few hundred kilobytes; a larger ask
// from a user process is refused rather than allowed to exhaust the pool.
constexpr SIZE_T kMaxSharedBufferSize = 16u << 20;

// Called once from DriverEntry, before any device exists.
void InitSharedBuffer();
// Every device state joins the driver's list at creation and leaves it at teardown.
void RegisterDeviceState(DeviceState* state);
void UnregisterDeviceState(DeviceState* state);

NTSTATUS AllocSharedBuffer(DeviceState* state, ControlRequest& block);
NTSTATUS SetChannelRing(DeviceState* state, ULONG direction, ULONG channel, ULONG64 address, ULONG64 key);
// Teardown: frees the buffer and detaches the rings of every device.
void ReleaseSharedBuffer();
// Whether the ASIO side of any device has channels running on the shared buffer.
bool SharedBufferInUse();
