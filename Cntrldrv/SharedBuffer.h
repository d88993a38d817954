// The ASIO side's shared buffer: one per driver, allocated and mapped at a
// client's request, with the channel rings laid into it; and the list of the
// devices whose streams read it.
#pragma once

#include "ControlRequest.h"
#include "Engine.h"
#include "Routing.h"
#include "UserMappings.h"

struct SharedBufferRecord {
    MappableMemory* memory;
    void* kernelAddress;    // in memory
    ULONG64 processAddress;  // in the process of the handle that asked for it
    ULONG64 key;
    SIZE_T size;
    ULONG64 mappingToken;    // its mapping (UserMappings.h)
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
// `caller`: the handle of the request. A buffer another handle maps is given
// up at once but unmapped at that handle's cleanup (UserMappings.h).
NTSTATUS AllocSharedBuffer(ControlRequest& block, PFILE_OBJECT caller);
NTSTATUS SetChannelRing(SharedBufferUser* user, ULONG direction, ULONG channel, ULONG64 address, ULONG64 key,
                        PFILE_OBJECT caller);
// Teardown: gives the buffer up and detaches the rings of every device.
void ReleaseSharedBuffer();
// Whether the ASIO side of any device has channels running on the shared buffer.
bool SharedBufferInUse();
