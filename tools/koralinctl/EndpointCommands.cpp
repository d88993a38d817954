// koralinctl's Windows-audio commands: the machine's audio engine lists
// KoralinWdmRt's endpoints, plays into a speaker endpoint and records a
// microphone endpoint, as Windows programs do through the engine.
#include "Commands.h"
#include "machine/Wire.h"
#include "win32/MachineConnection.h"

#include <cstdio>
#include <filesystem>
#include <sstream>

namespace koralinctl {
namespace {

// Sends one control operation with the seconds as its value and the argument widened char by char
// to a wide string. It throws Failure when no machine was reached, or when the status is nonzero;
// the message is the machine's own text, or "the machine refused" if it sent none. On success it
// returns the answer text, narrowed char by char.
std::string Call(uint32_t operation, double seconds, const std::string& argument) {
    const auto r = win32::MachineControl(operation, 0, seconds, std::wstring(argument.begin(), argument.end()));
    if (!r.reached)
        throw Failure("no machine is running at " + wire::DefaultRuntimeDirectory() + " (start koralind first)");
    const std::string text(r.text.begin(), r.text.end());
    if (r.status != 0) throw Failure(text.empty() ? "the machine refused" : text);
    return text;
}

// Makes the path absolute against koralinctl's current directory and lexically normalised, so the
// machine gets a name that does not depend on where the machine itself runs.
std::string Whole(const std::string& path) { return std::filesystem::absolute(path).lexically_normal().string(); }

}  // namespace

void Endpoints(bool json) {
    std::stringstream lines(Call(wire::CtlEndpoints, 0, {}));
    if (json) std::printf("[");
    bool first = true;
    // The answer holds four whitespace-separated fields per endpoint (name, direction, state,
    // rate). The loop ends at the first name, direction and state that cannot all be read.
    for (std::string name, kind, state; lines >> name >> kind >> state;) {
        unsigned rate = 0;
        // A rate that fails to parse leaves 0, which prints as "no format" or "rate":0; the failed
        // read also ends the loop on the next pass.
        lines >> rate;
        if (json) {
            // first decides whether a comma precedes each object, giving [{...},{...}] with
            // nothing before the first.
            std::printf("%s{\"name\":\"%s\",\"direction\":\"%s\",\"state\":\"%s\",\"rate\":%u}", first ? "" : ",",
                        name.c_str(), kind.c_str(), state.c_str(), rate);
        } else {
            std::printf("%-13s %-8s %-7s %s\n", name.c_str(), kind.c_str(), state.c_str(),
                        rate ? (std::to_string(rate) + " Hz, stereo, 24 bits in 32").c_str() : "no format");
        }
        first = false;
    }
    if (json) std::printf("]\n");
}

void Play(const std::string& endpoint, double toneHz, const std::string& wav, double seconds, bool polling) {
    char hz[32];
    std::snprintf(hz, sizeof hz, "%g", toneHz);
    // The source is "tone:" plus the frequency in %g form (440 gives "tone:440", 440.5 gives
    // "tone:440.5"), or "wav:" plus the absolute path.
    const std::string source = wav.empty() ? std::string("tone:") + hz : "wav:" + Whole(wav);
    std::printf("playing %s into %s for %.1f s...\n", wav.empty() ? (std::string(hz) + " Hz").c_str() : Whole(wav).c_str(),
                endpoint.c_str(), seconds);
    // Flushed so the "playing" line shows before Call waits for the machine's answer.
    std::fflush(stdout);
    // The argument is three newline-separated lines: endpoint, source, and "polling" or "event".
    std::printf("%s\n", Call(wire::CtlPlay, seconds, endpoint + "\n" + source + "\n" + (polling ? "polling" : "event")).c_str());
}

void Record(const std::string& endpoint, const std::string& out, double seconds, bool polling) {
    const std::string path = Whole(out);
    std::printf("recording %s for %.1f s...\n", endpoint.c_str(), seconds);
    std::fflush(stdout);
    // The same three-line argument as Play, with the absolute output path in place of the source.
    std::printf("%s\n", Call(wire::CtlRecord, seconds, endpoint + "\n" + path + "\n" + (polling ? "polling" : "event")).c_str());
}

}  // namespace koralinctl
