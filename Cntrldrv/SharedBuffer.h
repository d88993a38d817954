// The ASIO side's shared buffer: one per driver, allocated and mapped at a
// client's request, with the channel rings laid into it; and the list of the
// devices whose streams read it.
#pragma once

#include "ControlRequest.h"
#include "Engine.h"
#include "Routing.h"

struct SharedBufferRecord {
    PMDL mdl;
    void* kernelAddress;
    ULONG64 processAddress;
    ULONG64 key;
    SIZE_T size;
};
extern SharedBufferRecord g_sharedBuffer;

// One per device: the streams a change of the buffer must reach.
struct SharedBufferUser {
    Engine* engine;
    RoutingState* routing;
    SharedBufferUser* next;  // under the shared-buffer lock
};

// The ASIO side never needs more than a few hundred kilobytes; a larger ask
// from a user process is refused rather than allowed to exhaust the pool.
constexpr SIZE_T kMaxSharedBufferSize = 16u << 20;

// Called once from DriverEntry, before any device exists.
void InitSharedBuffer();
// Every device joins the list once its engine exists and leaves it at teardown.
void RegisterSharedBufferUser(SharedBufferUser* user);
void UnregisterSharedBufferUser(SharedBufferUser* user);

// The caller-address check of an allocation request, before anything changes.
NTSTATUS CheckSharedBufferRequest(ControlRequest& block);
NTSTATUS AllocSharedBuffer(ControlRequest& block);
NTSTATUS SetChannelRing(SharedBufferUser* user, ULONG direction, ULONG channel, ULONG64 address, ULONG64 key);
// Teardown: frees the buffer and detaches the rings of every device.
void ReleaseSharedBuffer();
// Whether the ASIO side of any device has channels running on the shared buffer.
bool SharedBufferInUse();
