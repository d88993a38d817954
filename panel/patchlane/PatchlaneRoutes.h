// The Patchlane routing as the panel's editor sees it: endpoints by the names
// the panel gives them, connections drawn from a routing block, and the block
// rebuilt from connections and toggles. Shared by the panel and koralinctl.
#pragma once

#include "MixerState.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace patchlane {

// A source is client k's playback channel (k 0-2) or device input (k 3); a
// destination is client k's capture channel (k 0 or 2).
struct Endpoint {
    uint32_t client = 0;
    uint32_t channel = 0;
    bool destination = false;
    bool operator==(const Endpoint&) const = default;
};

// "WDMout1"-"WDMout6", "ASIOout1"-"ASIOout6", "PhysicIn1"-"PhysicIn4".
std::optional<Endpoint> ParseSource(std::string_view name);
// "WDMin1"-"WDMin6", "ASIOin1"-"ASIOin6".
std::optional<Endpoint> ParseDestination(std::string_view name);
std::string EndpointName(const Endpoint& e);
// Every name in the panel's order: sources, then destinations.
std::vector<std::string> SourceNames();
std::vector<std::string> DestinationNames();

struct Connection {
    Endpoint source;
    Endpoint destination;
};

struct Patchlane {
    std::vector<Connection> connections;
    bool muteWDM = false;
    bool muteASIO = false;
    bool mixVirtual12 = false;
    bool mixVirtual34 = false;

    // The connection that starts at this source (a source carries at most one).
    const Connection* FromSource(const Endpoint& source) const;
};

// The connections the editor draws for a block: an active route whose target
// takes no incoming routes is not drawn.
Patchlane LoadPatchlane(const MixerState& block);
// The routing block the editor builds: zero but for the routes and the two
// mirror switches.
MixerState RebuildBlock(const Patchlane& p);

}  // namespace patchlane
