// Compiled both into the 64-bit test binary and, with -m32, on its own: every record a
// 32-bit client shares with the 64-bit kernel must pass the same checks on both.
#include <cstddef>

#include "ControlRequest.h"
#include "MixerState.h"
#include "SharedRing.h"
#include "StatusBlock.h"

#ifndef KORALIN_LAYOUT_POINTER_BYTES
#error "build with KORALIN_LAYOUT_POINTER_BYTES set to the expected pointer size"
#endif
// Make sure the check really ran for the word size it claims to check.
static_assert(sizeof(void*) == KORALIN_LAYOUT_POINTER_BYTES);

// On i386 a plain uint64_t member is only 4-aligned; the records must not depend on it.
static_assert(sizeof(ControlRequest) == 136 && alignof(ControlRequest) == 8);
static_assert(sizeof(StatusBlock) == 80 && alignof(StatusBlock) == 4);
static_assert(sizeof(SharedRing) == 36 && alignof(SharedRing) == 4);
static_assert(sizeof(MixerState) == 852 && alignof(MixerState) == 4);
static_assert(sizeof(RoutingRecord) == 28);

// A record embedded after a 4-byte field lands at the same offset for both word sizes.
struct EmbeddedRequest {
    uint32_t before;
    ControlRequest request;
};
static_assert(offsetof(EmbeddedRequest, request) == 8 && sizeof(EmbeddedRequest) == 144);

// An array of requests keeps the 136-byte stride.
static_assert(sizeof(ControlRequest[3]) == 3 * 136);
