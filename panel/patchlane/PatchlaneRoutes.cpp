// Patchlane endpoints by name, and the editor's load and rebuild rules.
#include "PatchlaneRoutes.h"

#include "PresetFile.h"

#include <charconv>

namespace patchlane {
namespace {

struct Family {
    const char* prefix;
    uint32_t client;
    uint32_t channels;
    bool destination;
};
// In the panel's column order.
constexpr Family kFamilies[] = {
    {"PhysicIn", kDeviceInputClient, kHwChannels, false},
    {"WDMout", kWaveRtClient, kClientChannels, false},
    {"WDMin", kWaveRtClient, kClientChannels, true},
    {"ASIOout", kAsioClient, kClientChannels, false},
    {"ASIOin", kAsioClient, kClientChannels, true},
};

std::optional<Endpoint> Parse(std::string_view name, bool destination) {
    for (const Family& f : kFamilies) {
        const std::string_view prefix = f.prefix;
        if (f.destination != destination || name.substr(0, prefix.size()) != prefix) continue;
        const std::string_view digits = name.substr(prefix.size());
        uint32_t number = 0;
        const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), number);
        if (error != std::errc() || end != digits.data() + digits.size() || number < 1 || number > f.channels)
            return std::nullopt;
        return Endpoint{f.client, number - 1, destination};
    }
    return std::nullopt;
}

std::vector<std::string> Names(bool destination) {
    std::vector<std::string> names;
    for (const Family& f : kFamilies)
        if (f.destination == destination)
            for (uint32_t c = 1; c <= f.channels; ++c) names.push_back(f.prefix + std::to_string(c));
    return names;
}

}  // namespace

std::optional<Endpoint> ParseSource(std::string_view name) { return Parse(name, false); }
std::optional<Endpoint> ParseDestination(std::string_view name) { return Parse(name, true); }

std::string EndpointName(const Endpoint& e) {
    for (const Family& f : kFamilies)
        if (f.destination == e.destination && f.client == e.client) return f.prefix + std::to_string(e.channel + 1);
    return "?";
}

std::vector<std::string> SourceNames() { return Names(false); }
std::vector<std::string> DestinationNames() { return Names(true); }

const Connection* Patchlane::FromSource(const Endpoint& source) const {
    for (const Connection& c : connections)
        if (c.source == source) return &c;
    return nullptr;
}

Patchlane LoadPatchlane(const MixerState& block) {
    Patchlane p;
    for (uint32_t k = 0; k < kClients; ++k) {
        for (uint32_t c = 0; c < kClientChannels; ++c) {
            const RoutingRecord& r = block.routes[k][c];
            if (!r.active) continue;
            // Client 1 has no endpoints of its own: its routes are drawn from the WDM sources.
            const uint32_t sourceClient = k == kSpareFifoClient ? kWaveRtClient : k;
            if (c >= (sourceClient == kDeviceInputClient ? kHwChannels : kClientChannels)) continue;
            if (r.muted) (k == kAsioClient ? p.muteASIO : p.muteWDM) = true;
            const uint32_t u = r.destType, j = r.destIndex;
            if (u >= kClients || j >= kClientChannels || block.routes[u][j].incomingCount == 0) continue;
            const uint32_t destinationClient = u == kAsioClient ? kAsioClient : kWaveRtClient;
            p.connections.push_back({{sourceClient, c, false}, {destinationClient, j, true}});
        }
    }
    p.mixVirtual12 = block.mixVirtual12 != 0;
    p.mixVirtual34 = block.mixVirtual34 != 0;
    return p;
}

MixerState RebuildBlock(const Patchlane& p) {
    RoutingRecord routes[kClients][kClientChannels]{};
    for (const Connection& n : p.connections) {
        const uint32_t k = n.source.client, c = n.source.channel;
        const uint32_t u = n.destination.client, j = n.destination.channel;
        RoutingRecord& r = routes[k][c];
        r.active = 1;
        r.destType = u;
        r.destIndex = j;
        r.muted = 0;
        if (k == kAsioClient && p.muteASIO) routes[kAsioClient][c].muted = 1;
        if (k == kWaveRtClient && p.muteWDM) {
            routes[kWaveRtClient][c].muted = 1;
            routes[kSpareFifoClient][c].muted = 1;
        }
        routes[u][j].incomingCount += 1;
    }
    return PresetImage(routes, p.mixVirtual12 ? 1 : 0, p.mixVirtual34 ? 1 : 0);
}

}  // namespace patchlane
