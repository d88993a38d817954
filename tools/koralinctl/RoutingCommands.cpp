// koralinctl's Patchlane commands: the routing read from the device, edited
// as the panel's editor edits it, and written back; preset files in the
// panel's format with its validation.
#include "Commands.h"
#include "DeviceAccess.h"
#include "PatchlaneRoutes.h"
#include "PresetFile.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <iostream>

namespace koralinctl {

using namespace deviceaccess;
using patchlane::Patchlane;

namespace {

// Reads the device's whole mixer image and decodes the Patchlane routing from it. It throws
// Failure if the device does not answer.
Patchlane DeviceRouting() {
    MixerState state{};
    if (!panel::FetchMixerImage(&state)) throw Failure("the Koralin did not answer (was it unplugged?)");
    return patchlane::LoadPatchlane(state);
}

// Source and Destination turn a name into an endpoint or throw Failure. Callers parse the names
// before opening the device, so a bad name fails without touching it.
patchlane::Endpoint Source(const std::string& name) {
    if (auto e = patchlane::ParseSource(name)) return *e;
    throw Failure("'" + name + "' is no source (PhysicIn1-4, WDMout1-6, ASIOout1-6)");
}
patchlane::Endpoint Destination(const std::string& name) {
    if (auto e = patchlane::ParseDestination(name)) return *e;
    throw Failure("'" + name + "' is no destination (WDMin1-6, ASIOin1-6)");
}

std::string Absolute(const std::string& file) { return std::filesystem::absolute(file).lexically_normal().string(); }

}  // namespace

// Opens the device and prints its current routing: each connection, then the four toggles, as text
// or as one JSON object.
void RoutesList(bool json) {
    OpenKoralin();
    const Patchlane p = DeviceRouting();
    if (json) {
        nlohmann::json j;
        j["routes"] = nlohmann::json::array();
        for (const auto& c : p.connections)
            j["routes"].push_back({{"source", EndpointName(c.source)}, {"destination", EndpointName(c.destination)}});
        j["mixVirtual12"] = p.mixVirtual12;
        j["mixVirtual34"] = p.mixVirtual34;
        j["muteWDM"] = p.muteWDM;
        j["muteASIO"] = p.muteASIO;
        std::cout << j.dump() << "\n";
        return;
    }
    for (const auto& c : p.connections)
        std::printf("%s -> %s\n", EndpointName(c.source).c_str(), EndpointName(c.destination).c_str());
    if (p.connections.empty()) std::printf("no routes\n");
    std::printf("mixVirtual12 %s, mixVirtual34 %s, muteWDM %s, muteASIO %s\n", p.mixVirtual12 ? "on" : "off",
                p.mixVirtual34 ? "on" : "off", p.muteWDM ? "on" : "off", p.muteASIO ? "on" : "off");
}

// Performs a read-modify-write of the whole routing: it reads it from the device, appends one
// connection, rebuilds the block from the full Patchlane, and writes it back.
void RoutesAdd(const std::string& source, const std::string& destination) {
    const auto s = Source(source);
    const auto d = Destination(destination);
    OpenKoralin();
    Patchlane p = DeviceRouting();
    // As in the editor, a source carries one connection.
    if (const auto* existing = p.FromSource(s))
        throw Failure(source + " is already routed to " + EndpointName(existing->destination) + " (remove that first)");
    p.connections.push_back({s, d});
    panel::WriteRouting(RebuildBlock(p));
}

void RoutesRemove(const std::string& source, const std::string& destination) {
    const auto s = Source(source);
    const auto d = Destination(destination);
    OpenKoralin();
    Patchlane p = DeviceRouting();
    // Only an exact source and destination pair is removed; a route from the same source to
    // another destination counts as absent.
    const auto it = std::find_if(p.connections.begin(), p.connections.end(),
                                 [&](const patchlane::Connection& c) { return c.source == s && c.destination == d; });
    if (it == p.connections.end()) throw Failure("there is no route from " + source + " to " + destination);
    p.connections.erase(it);
    panel::WriteRouting(RebuildBlock(p));
}

void RoutesClear() {
    OpenKoralin();
    // Writes a value-initialised MixerState without first reading the device, so every route and
    // toggle is replaced, not edited.
    panel::WriteRouting(MixerState{});
}

void RoutesSwitch(const std::string& name, bool on) {
    OpenKoralin();
    Patchlane p = DeviceRouting();
    // Any name other than the first three selects muteASIO; main passes only the four switch
    // names.
    bool* toggle = name == "mixVirtual12" ? &p.mixVirtual12
                   : name == "mixVirtual34" ? &p.mixVirtual34
                   : name == "muteWDM"      ? &p.muteWDM
                                            : &p.muteASIO;
    *toggle = on;
    panel::WriteRouting(RebuildBlock(p));
}

void PresetSave(const std::string& file) {
    OpenKoralin();
    MixerState state{};
    if (!panel::FetchMixerImage(&state)) throw Failure("the Koralin did not answer (was it unplugged?)");
    // The device's routing slice as it stands, byte for byte.
    const MixerState image = patchlane::PresetImage(state);
    // Absolute is used only to make messages name the full path.
    if (!patchlane::WritePresetFile(file, image)) throw Failure("cannot write " + Absolute(file));
    std::printf("saved the routing to %s\n", Absolute(file).c_str());
}

void PresetLoad(const std::string& file) {
    OpenKoralin();
    MixerState refreshed{};
    ReadMixer(&refreshed);
    auto block = patchlane::ReadPresetFile(file);
    if (!block) throw Failure(Absolute(file) + " cannot be read or is empty");
    // A true result from ValidatePreset means the block is inconsistent. The block is written to
    // the device either way.
    const bool inconsistent = patchlane::ValidatePreset(*block);
    // As the panel loads: first an empty routing, then the file's.
    panel::WriteRouting(MixerState{});
    panel::WriteRouting(*block);
    // Thrown after both writes, so the file's routing stays on the device while the command still
    // exits with status 1.
    if (inconsistent) throw Failure(patchlane::kInconsistentMessage);
    std::printf("loaded the routing from %s\n", Absolute(file).c_str());
}

}  // namespace koralinctl
