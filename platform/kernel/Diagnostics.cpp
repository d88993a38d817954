// Verifier reports, the kernel debug log and the WDM version the machine claims.
#include "kernel/KernelSim.h"

#include <cstdio>
#include <cstdlib>

namespace ksim {
namespace {
std::mutex g_diagMutex;
ViolationHandler g_handler;
std::vector<std::string> g_log;
UCHAR g_wdmMajor = 6, g_wdmMinor = 2;
bool EchoDebugPrint() {
    static const bool echo = std::getenv("KORALIN_KDPRINT") != nullptr;
    return echo;
}
}  // namespace

void SetViolationHandler(ViolationHandler handler) {
    std::lock_guard<std::mutex> g(g_diagMutex);
    g_handler = std::move(handler);
}

// The handler is copied under the lock and called outside it, so a handler may itself call
// SetViolationHandler or DebugLog without deadlocking; with no handler set, the report goes to
// stderr and the process aborts.
void ReportViolation(const std::string& rule, const std::string& message) {
    ViolationHandler h;
    {
        std::lock_guard<std::mutex> g(g_diagMutex);
        h = g_handler;
    }
    if (h) {
        h(Violation{rule, message});
        return;
    }
    std::fprintf(stderr, "*** KERNEL VERIFIER: %s: %s\n", rule.c_str(), message.c_str());
    std::abort();
}

// Returns a copy taken under the lock, so callers may read it while other threads keep logging.
std::vector<std::string> DebugLog() {
    std::lock_guard<std::mutex> g(g_diagMutex);
    return g_log;
}

bool DebugLogContains(const std::string& text) {
    std::lock_guard<std::mutex> g(g_diagMutex);
    for (const auto& line : g_log)
        if (line.find(text) != std::string::npos) return true;
    return false;
}

void ClearDebugLog() {
    std::lock_guard<std::mutex> g(g_diagMutex);
    g_log.clear();
}

void SetWdmVersion(UCHAR major, UCHAR minor) {
    g_wdmMajor = major;
    g_wdmMinor = minor;
}

// Lines longer than 1023 characters are cut short by vsnprintf, and a formatting error logs
// nothing; it returns 0 either way.
static ULONG AppendLog(const char* format, va_list args) {
    char buffer[1024];
    int n = std::vsnprintf(buffer, sizeof buffer, format, args);
    if (n < 0) return 0;
    {
        std::lock_guard<std::mutex> g(g_diagMutex);
        // Once 100000 lines are held, the oldest 50000 are dropped, so trimming happens once every
        // 50000 appends and not on each one.
        if (g_log.size() >= 100000) g_log.erase(g_log.begin(), g_log.begin() + 50000);
        g_log.emplace_back(buffer);
    }
    if (EchoDebugPrint()) std::fputs(buffer, stderr);
    return 0;
}

}  // namespace ksim

// The component and level arguments are ignored: every message is logged.
ULONG DbgPrintEx(ULONG, ULONG, const char* format, ...) {
    va_list args;
    va_start(args, format);
    ULONG r = ksim::AppendLog(format, args);
    va_end(args);
    return r;
}

ULONG DbgPrint(const char* format, ...) {
    va_list args;
    va_start(args, format);
    ULONG r = ksim::AppendLog(format, args);
    va_end(args);
    return r;
}

BOOLEAN IoIsWdmVersionAvailable(UCHAR major, UCHAR minor) {
    using namespace ksim;
    // Compares the major version first and the minor only on a tie: with the default 6.2, asking
    // for 6.1 or 5.9 gives TRUE and 6.3 gives FALSE.
    return (g_wdmMajor > major || (g_wdmMajor == major && g_wdmMinor >= minor)) ? TRUE : FALSE;
}
