// koralinctl: every control of the Koralin from the command line, through
// DeviceAccess as the panel uses it, and the machine's control channel.
// Exit status: 0 done, 1 not done (no machine, no device, a value refused),
// 2 a command line that makes no sense.
#include "Commands.h"
#include "PatchlaneRoutes.h"

#include <CLI/CLI.hpp>

#include <cstdio>
#include <cstdlib>

namespace {

// Words for on/off, in/out and the routing switches; CLI11 checks them.
const std::vector<std::string> kOnOff = {"on", "off"};
// Allowed values for the DIRECTION options of volume and mute.
const std::vector<std::string> kInOut = {"in", "out"};

}  // namespace

// Parses the command line with CLI11 and then calls exactly one command function. A parse or
// validation error returns 2, a Failure thrown by a command returns 1, and a completed command
// returns 0.
int main(int argc, char** argv) {
    using namespace koralinctl;
    CLI::App app{"Controls the Koralin in the running machine (koralind): status, settings, Patchlane routing,\n"
                 "presets, meters, and the virtual hardware. The machine is found through $KORALIN_RUNTIME_DIR."};
    app.name("koralinctl");
    // Exactly one top-level command must be given; otherwise CLI11 throws a ParseError and the
    // exit status is 2.
    app.require_subcommand(1);
    // Stays empty unless --runtime-dir is given; it is only applied after parsing succeeds.
    std::string runtimeDir;
    app.add_option("--runtime-dir", runtimeDir, "the machine's runtime directory (default: $KORALIN_RUNTIME_DIR, else "
                                                "$XDG_RUNTIME_DIR/koralin, else /tmp/koralin-<uid>)");

    // One flag variable serves --json on status, routes list, machine analyse and endpoints. Only
    // one of those commands can run, so the flag is read by that command alone.
    bool json = false;
    auto* status = app.add_subcommand("status", "device, rate, buffer, transfers, volumes, mutes, loopback, routing, meters");
    status->add_flag("--json", json, "one JSON object instead of text");

    // Like the top level, set demands exactly one of rate, buffer, transfers or volume.
    auto* set = app.add_subcommand("set", "change a setting")->require_subcommand(1);
    // The ranges in the help texts of rate, buffer and transfers are not checked by the parser,
    // unlike --channel or the drift range.
    uint32_t hz = 0, frames = 0, transfers = 0;
    set->add_subcommand("rate", "sample rate, announced to Windows audio as the panel does")
        ->add_option("HZ", hz, "44100, 48000, 88200, 96000, 176400 or 192000")
        ->required();
    set->add_subcommand("buffer", "the ASIO buffer size")->add_option("FRAMES", frames, "32 to 2048")->required();
    set->add_subcommand("transfers", "USB transfers in flight (the panel's USB Buffer)")
        ->add_option("N", transfers, "2 to 9")
        ->required();
    auto* volume = set->add_subcommand("volume", "volume of the inputs or outputs");
    std::string volumeDirection;
    double db = 0;
    // 0 stands for both channels: --channel is optional, and Range(1, 2) only checks a value that
    // was given.
    int channel = 0;
    volume->add_option("DIRECTION", volumeDirection, "in or out")->required()->check(CLI::IsMember(kInOut));
    volume->add_option("DB", db, "-60 to 0, in steps of 1/256 dB")->required();
    volume->add_option("--channel", channel, "1 (left) or 2 (right) only (default: both)")->check(CLI::Range(1, 2));

    auto* mute = app.add_subcommand("mute", "mute the inputs or outputs (both channels)");
    std::string muteDirection, muteState;
    mute->add_option("DIRECTION", muteDirection, "in or out")->required()->check(CLI::IsMember(kInOut));
    mute->add_option("STATE", muteState, "on or off")->required()->check(CLI::IsMember(kOnOff));

    auto* loopback = app.add_subcommand("loopback", "the device's loopback of outputs to inputs");
    std::string loopbackState;
    loopback->add_option("STATE", loopbackState, "on or off")->required()->check(CLI::IsMember(kOnOff));

    auto* routes = app.add_subcommand("routes", "Patchlane routing")->require_subcommand(1);
    // The same name lists feed CLI11's membership checks for add and remove, so a misspelt
    // endpoint fails at parse time with status 2.
    const auto sources = patchlane::SourceNames(), destinations = patchlane::DestinationNames();
    auto* list = routes->add_subcommand("list", "the routes and switches");
    list->add_flag("--json", json, "one JSON object instead of text");
    // Shared by add and remove; only the subcommand that ran has filled them.
    std::string source, destination;
    auto* add = routes->add_subcommand("add", "route a source to a destination (a source takes one route)");
    add->add_option("SRC", source, "PhysicIn1-4, WDMout1-6 or ASIOout1-6")->required()->check(CLI::IsMember(sources));
    add->add_option("DST", destination, "WDMin1-6 or ASIOin1-6")->required()->check(CLI::IsMember(destinations));
    auto* remove = routes->add_subcommand("remove", "remove a route");
    remove->add_option("SRC", source, "a source")->required()->check(CLI::IsMember(sources));
    remove->add_option("DST", destination, "a destination")->required()->check(CLI::IsMember(destinations));
    auto* clear = routes->add_subcommand("clear", "remove every route and switch every toggle off");
    std::string switchState;
    // The four switch subcommands are kept here so the dispatch below can find which one was used
    // without naming each.
    std::vector<CLI::App*> switches;
    for (const char* name : {"mixVirtual12", "mixVirtual34", "muteWDM", "muteASIO"}) {
        // The help text is built from the name. For "mixVirtual12", name[10] is '1', giving "3-4";
        // for "mixVirtual34" it is '3', giving "5-6". For the mute switches name[4] is 'W' or 'A',
        // giving WDM or ASIO.
        const std::string what = std::string(name).rfind("mix", 0) == 0
                                     ? std::string("mirror client channels ") + (name[10] == '1' ? "3-4" : "5-6") +
                                           " onto outputs 1-2"
                                     : std::string("keep routed ") + (name[4] == 'W' ? "WDM" : "ASIO") +
                                           " sources off the outputs";
        auto* s = routes->add_subcommand(name, what);
        // All four switches write one shared state variable, which is safe because only one switch
        // runs.
        s->add_option("STATE", switchState, "on or off")->required()->check(CLI::IsMember(kOnOff));
        switches.push_back(s);
    }

    // The second add_subcommand returns the new subcommand, so preset points at it and demands one
    // of save or load.
    auto* preset = app.add_subcommand("preset", "routing preset files (*.KoralinPatchlane, the panel's format)")
                       ->require_subcommand(1);
    std::string file;
    auto* save = preset->add_subcommand("save", "save the device's routing");
    save->add_option("FILE", file, "the preset file")->required();
    auto* load = preset->add_subcommand("load", "load a preset into the device (checked as the panel checks it)");
    // Only load demands an existing file; save may create one.
    load->add_option("FILE", file, "the preset file")->required()->check(CLI::ExistingFile);

    app.add_subcommand("defaults", "the panel's factory defaults: 48 kHz, 256 frames, 4 transfers, 0 dB, unmuted, "
                                   "loopback off, no routes");

    // updates 0 means read until Ctrl-C; the interval must be 10 to 10000 ms.
    int updates = 0, intervalMs = 100;
    auto* meters = app.add_subcommand("meters", "live level meters until Ctrl-C (plain lines when not on a terminal)");
    meters->add_option("--count", updates, "stop after this many readings (default: 0, until Ctrl-C)")
        ->check(CLI::NonNegativeNumber);
    meters->add_option("--interval", intervalMs, "milliseconds between readings (default: 100)")->check(CLI::Range(10, 10000));

    auto* machine = app.add_subcommand("machine", "the virtual hardware in the machine")->require_subcommand(1);
    std::vector<CLI::App*> operations;
    // Shared by every machine operation; 1 when --device is absent, and also for sleep and wake,
    // which have no --device.
    int deviceNumber = 1;
    for (const auto& [name, what] : std::vector<std::pair<const char*, const char*>>{
             {"plug", "plug the Koralin in"},
             {"unplug", "unplug it safely (refused while a program or a driver holds it: KoralinWdmRt does)"},
             {"pull", "pull the cable: the device goes at once, whoever holds it"},
             {"replug", "pull the cable and plug it in again"},
             {"sleep", "put the system to sleep"},
             {"wake", "wake the system"}}) {
        auto* o = machine->add_subcommand(name, what);
        // sleep and wake act on the system rather than on one Koralin, so they get no --device
        // option.
        if (o->get_name() != "sleep" && o->get_name() != "wake")
            o->add_option("--device", deviceNumber, "1, the Koralin the machine starts with, or 2, a second one (default: 1)")
                ->check(CLI::Range(1, 2));
        // Kept, like switches, for the dispatch in the else branch below.
        operations.push_back(o);
    }
    auto* input = machine->add_subcommand("input", "what an input of the Koralin hears");
    int inputChannel = 0;
    std::string inputSource;
    input->add_option("CH", inputChannel, "input 1 to 4")->required()->check(CLI::Range(1, 4));
    input->add_option("SOURCE", inputSource, "tone:HZ[:DBFS], wav:PATH, pattern or silence")->required();
    double ppm = 0;
    machine->add_subcommand("drift", "the device crystal's drift")
        ->add_option("PPM", ppm, "-10000 to 10000")
        ->required();
    auto* analyse = machine->add_subcommand("analyse", "what the Koralin played over the last second, per output");
    analyse->add_flag("--json", json, "one JSON object instead of text");

    // The endpoint names play and record accept; play takes only speakers and record only
    // microphones.
    const std::vector<std::string> speakers = {"WaveSpeaker1", "WaveSpeaker2", "WaveSpeaker3"};
    const std::vector<std::string> mics = {"WaveMic1", "WaveMic2", "WaveMic3"};
    auto* endpoints = app.add_subcommand("endpoints", "Windows audio endpoints: name, direction, state and format");
    endpoints->add_flag("--json", json, "one JSON array instead of text");
    auto* play = app.add_subcommand("play", "play a tone or a WAV file into a speaker endpoint, as a Windows program does");
    // endpoint, seconds and polling are shared by play and record. The default of 2 seconds
    // matters only for play, because record requires --seconds.
    std::string endpoint, wav, out;
    double toneHz = 0, seconds = 2;
    bool polling = false;
    play->add_option("ENDPOINT", endpoint, "WaveSpeaker1, WaveSpeaker2 or WaveSpeaker3")->required()->check(CLI::IsMember(speakers));
    auto* toneOption = play->add_option("--tone", toneHz, "a sine tone of this many Hz, at -6 dBFS")->check(CLI::Range(1.0, 90000.0));
    auto* wavOption = play->add_option("--wav", wav, "a WAV file (played at the device rate, not resampled)")->check(CLI::ExistingFile);
    // Giving both --tone and --wav is a parse error. Giving neither is caught after parsing, since
    // CLI11 has no option for "one of these".
    toneOption->excludes(wavOption);
    play->add_option("--seconds", seconds, "how long (default: 2)")->check(CLI::Range(0.1, 3600.0));
    play->add_flag("--polling", polling, "feed the endpoint by position polling instead of notification events");
    auto* record = app.add_subcommand("record", "record a microphone endpoint into a WAV file (24-bit stereo)");
    record->add_option("ENDPOINT", endpoint, "WaveMic1, WaveMic2 or WaveMic3")->required()->check(CLI::IsMember(mics));
    record->add_option("--out", out, "the WAV file to write")->required();
    record->add_option("--seconds", seconds, "how long")->required()->check(CLI::Range(0.1, 3600.0));
    record->add_flag("--polling", polling, "read the endpoint by position polling instead of notification events");
    try {
        app.parse(argc, argv);
        // A play with neither option is rejected here with a ValidationError, which the handler
        // below reports like any ParseError, returning 2.
        if (*play && toneOption->count() == 0 && wavOption->count() == 0)
            throw CLI::ValidationError("play", "--tone HZ or --wav FILE is needed");
    } catch (const CLI::Success& e) {
        // CLI::Success is thrown for --help; app.exit prints the help and returns 0.
        return app.exit(e);  // --help
    } catch (const CLI::ParseError& e) {
        std::fprintf(stderr, "koralinctl: %s (see --help)\n", e.what());
        return 2;
    }
    // Set only for this process and only after parsing succeeded. The third argument 1 overwrites
    // an inherited $KORALIN_RUNTIME_DIR.
    if (!runtimeDir.empty()) ::setenv("KORALIN_RUNTIME_DIR", runtimeDir.c_str(), 1);

    try {
        // Each subcommand pointer converts to true only if it was used. rate, buffer, transfers
        // and defaults are tested through got_subcommand because no pointer to them was kept.
        if (*status) Status(json);
        else if (set->got_subcommand("rate")) SetRate(hz);
        else if (set->got_subcommand("buffer")) SetBuffer(frames);
        else if (set->got_subcommand("transfers")) SetTransfers(transfers);
        else if (*volume) SetVolume(volumeDirection, db, channel);
        else if (*mute) SetMute(muteDirection, muteState == "on");
        else if (*loopback) SetLoopback(loopbackState == "on");
        else if (*list) RoutesList(json);
        else if (*add) RoutesAdd(source, destination);
        else if (*remove) RoutesRemove(source, destination);
        else if (*clear) RoutesClear();
        else if (*save) PresetSave(file);
        else if (*load) PresetLoad(file);
        else if (app.got_subcommand("defaults")) FactoryDefaults();
        else if (*meters) Meters(updates, intervalMs);
        else if (*input) MachineInput(inputChannel, inputSource);
        else if (machine->got_subcommand("drift")) MachineDrift(ppm);
        else if (*analyse) MachineAnalyse(json);
        else if (*endpoints) Endpoints(json);
        else if (*play) Play(endpoint, toneHz, wav, seconds, polling);
        else if (*record) Record(endpoint, out, seconds, polling);
        else {
            // Only a routing switch or a machine operation can remain here, and at most one of
            // them was used, so at most one call is made.
            for (auto* s : switches)
                if (*s) RoutesSwitch(s->get_name(), switchState == "on");
            for (auto* o : operations)
                if (*o) MachineOperation(o->get_name(), deviceNumber);
        }
    } catch (const Failure& e) {
        // Progress lines such as "playing ..." go to stdout; flushing first keeps them ahead of
        // the error on a shared terminal.
        std::fflush(stdout);
        std::fprintf(stderr, "koralinctl: %s\n", e.what());
        return 1;
    }
    return 0;
}
