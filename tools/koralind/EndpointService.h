// The audio engine model inside the machine: what `koralinctl endpoints`,
// `play` and `record` ask of it over the control channel. One engine
// process, one engine thread per request (the client's), as Windows' engine
// serves each endpoint.
#pragma once

#include "machine/MachineServer.h"

namespace koralind {

// Operations 12 to 14 of the control channel; false for any other.
bool IsEndpointOperation(uint32_t operation);
machine::ControlAnswer EndpointControl(const machine::ControlCommand& command);

}  // namespace koralind
