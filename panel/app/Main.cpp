// KoralinPan's entry: a second launch hands its command line to the running panel and
// ends; the first one runs the application.
#include "app/InstanceChannel.h"
#include "app/KoralinApplication.h"

#include <cstdio>
#include <cstring>

namespace {

// JUCE calls this factory, set as createInstance in main, to build the application.
juce::JUCEApplicationBase* createApplication() { return new koralin::panel::KoralinApplication(); }

// The command line as JUCE gives it to the application: arguments joined by blanks,
// those with a blank quoted.
std::string commandLineOf(int argc, char* argv[])
{
    // Example: the arguments /default and a b give /default "a b"; with no arguments the result is
    // an empty string, since the trailing blank is trimmed.
    juce::String line;
    for (int i = 1; i < argc; ++i) {
        juce::String arg = juce::CharPointer_UTF8(argv[i]);
        if (arg.containsChar(' ') && !arg.isQuotedString())
            arg = arg.quoted('"');
        line << arg << ' ';
    }
    return line.trim().toStdString();
}

void usage()
{
    std::puts(
        "usage: KoralinPan [/shutdown | /default | /defaults | /init]\n"
        "\n"
        "The Koralin control panel. It starts hidden and lives in the system tray while a\n"
        "Koralin is attached; launching it again shows its window. One panel runs per user:\n"
        "a later launch hands its command line to the running panel and ends.\n"
        "\n"
        "  (none)      start, or show the running panel's window\n"
        "  /shutdown   end the running panel (a first launch ends at once)\n"
        "  /default    factory defaults, window centred at its default size (also /defaults)\n"
        "  /init       as /default, then end\n"
        "  -h, --help  this text\n"
        "\n"
        "Settings: $XDG_CONFIG_HOME/Koralin Panel (default ~/.config/Koralin Panel).\n"
        "The machine is found through KORALIN_RUNTIME_DIR, as koralinctl finds it.");
}

}  // namespace

int main(int argc, char* argv[])
{
    // Help is given only when the flag is the sole argument; otherwise -h travels on as part of
    // the command line.
    if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
        usage();
        return 0;
    }
    bool delivered = false;
    // Only the launch holding the lock reaches JUCE; any other launch ends here, with 0 when the
    // running panel acknowledged and 1 otherwise.
    if (!koralin::panel::InstanceChannel::claimOrForward(commandLineOf(argc, argv), &delivered)) {
        if (delivered)
            return 0;
        std::fprintf(stderr, "KoralinPan: a panel is running (lock in %s) but did not answer\n",
                     koralin::panel::InstanceChannel::directory().c_str());
        return 1;
    }
    // Set before JUCE's main runs, so that it builds a KoralinApplication.
    juce::JUCEApplicationBase::createInstance = &createApplication;
    return juce::JUCEApplicationBase::main(argc, const_cast<const char**>(argv));
}
