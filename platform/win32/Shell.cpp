// What reaches the user's desktop: ShellExecuteW (URLs and documents through
// xdg-open, programs started directly, never waited for) and MessageBoxW
// (standard error: there is no display to show a box on).
#include "shellapi.h"
#include "win32/Utf8.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

// The process environment, handed unchanged to each program that Start spawns.
extern char** environ;

namespace win32 {
namespace {
// What ShellExecuteW returns on success: any value above 32.
constexpr int kStarted = 42;

// ShellExecuteW reports success or an SE_ERR_ code through its HINSTANCE, so the integer is
// widened to pointer size and then cast.
HINSTANCE Result(int code) { return reinterpret_cast<HINSTANCE>(static_cast<intptr_t>(code)); }

// "scheme:..." with a scheme of two or more characters ("C:\..." is a drive).
bool IsUrl(const std::string& s) {
    const size_t colon = s.find(':');
    if (colon == std::string::npos || colon < 2 || !std::isalpha(static_cast<unsigned char>(s[0]))) return false;
    for (size_t i = 1; i < colon; ++i) {
        const auto c = static_cast<unsigned char>(s[i]);
        if (!std::isalnum(c) && c != '+' && c != '-' && c != '.') return false;
    }
    return true;
}

// Searches PATH from left to right for an executable file of that name, using /usr/bin and /bin
// when PATH is unset; returns an empty string when nothing is found.
std::string FindProgram(const std::string& name) {
    const char* path = std::getenv("PATH");
    std::string dirs = path ? path : "/usr/bin:/bin";
    size_t start = 0;
    // Using <= lets a trailing colon give one last empty entry: for "/a:" the entries are "/a" and
    // "", and an empty entry stands for the current directory.
    while (start <= dirs.size()) {
        size_t cut = dirs.find(':', start);
        if (cut == std::string::npos) cut = dirs.size();
        const std::string candidate = (cut > start ? dirs.substr(start, cut - start) : ".") + "/" + name;
        if (::access(candidate.c_str(), X_OK) == 0) return candidate;
        start = cut + 1;
    }
    return {};
}

// Words separated by spaces; double quotes group.
std::vector<std::string> SplitParameters(const std::string& text) {
    // Quotes only toggle grouping and are dropped, with no escaping: `say "a b" ""` gives say, a b
    // and an empty word, since `any` keeps a quoted empty word while runs of spaces add nothing.
    std::vector<std::string> words;
    std::string word;
    bool quoted = false, any = false;
    for (char c : text) {
        if (c == '"') {
            quoted = !quoted;
            any = true;
        } else if (c == ' ' && !quoted) {
            if (any) words.push_back(word);
            word.clear();
            any = false;
        } else {
            word += c;
            any = true;
        }
    }
    if (any) words.push_back(word);
    return words;
}

// Starts the program in its own session and does not wait; a thread reaps it.
bool Start(const std::vector<std::string>& argv, const std::string& directory) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The chdir happens in the child before exec, so the caller's own working directory is
    // untouched; an empty directory keeps the inherited one.
    if (!directory.empty()) posix_spawn_file_actions_addchdir_np(&actions, directory.c_str());
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    // POSIX_SPAWN_SETSID puts the child in a new session, so it no longer shares this process's
    // controlling terminal.
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = 0;
    // posix_spawn does not search PATH, so args[0] must already be a path; the pointers in args
    // stay valid because argv outlives the call.
    const int error = ::posix_spawn(&pid, args[0], &actions, &attributes, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    if (error != 0) return false;
    // The detached thread waits for the child so that it does not linger as a zombie after it
    // exits.
    std::thread([pid] { ::waitpid(pid, nullptr, 0); }).detach();
    return true;
}

bool IsDirectory(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool Exists(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

// URLs, documents and directories go to xdg-open, which picks the desktop's handler. Without
// xdg-open there is no association, and a failed spawn is reported as out of memory.
int OpenWithDesktop(const std::string& target, const std::string& directory) {
    const std::string opener = FindProgram("xdg-open");
    if (opener.empty()) return SE_ERR_NOASSOC;
    return Start({opener, target}, directory) ? kStarted : SE_ERR_OOM;
}
}  // namespace
}  // namespace win32

using namespace win32;

HINSTANCE WINAPI ShellExecuteW(HWND, LPCWSTR verb, LPCWSTR file, LPCWSTR parameters, LPCWSTR directory, INT) {
    if (!file || !*file) return Result(SE_ERR_FNF);
    // A null or empty verb means open; any other verb has no handler here.
    if (verb && *verb && Utf8(verb) != "open") return Result(SE_ERR_NOASSOC);
    const std::string target = Utf8(file);
    std::string workDirectory = directory ? Utf8(directory) : "";
    for (char& c : workDirectory)
        if (c == '\\') c = '/';
    // A working directory that is given but is not a directory fails before anything is started.
    if (!workDirectory.empty() && !IsDirectory(workDirectory)) return Result(SE_ERR_PNF);
    if (IsUrl(target)) return Result(OpenWithDesktop(target, workDirectory));

    std::string path = target;
    for (char& c : path)
        if (c == '\\') c = '/';
    // Programs here carry no ".exe": "panel.exe" is "panel" when only that exists.
    if (!Exists(path) && path.size() > 4) {
        // The suffix is compared case-insensitively, so "Panel.EXE" also maps to "Panel"; the name
        // is cut only when the bare file exists.
        std::string tail = path.substr(path.size() - 4);
        for (char& c : tail) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (tail == ".exe" && Exists(path.substr(0, path.size() - 4))) path.resize(path.size() - 4);
    }
    if (!Exists(path)) {
        // A missing file inside a missing directory is a path error, anything else a file error:
        // "/no/such/x" without "/no/such" gives SE_ERR_PNF, "/tmp/x" gives SE_ERR_FNF.
        const size_t slash = path.rfind('/');
        return Result(slash != std::string::npos && slash > 0 && !IsDirectory(path.substr(0, slash)) ? SE_ERR_PNF
                                                                                                   : SE_ERR_FNF);
    }
    // Only executable regular files are started directly with the split parameters; when the
    // target goes to xdg-open instead, the parameters are not passed on.
    if (!IsDirectory(path) && ::access(path.c_str(), X_OK) == 0) {
        std::vector<std::string> argv{path};
        for (auto& word : SplitParameters(parameters ? Utf8(parameters) : "")) argv.push_back(word);
        return Result(Start(argv, workDirectory) ? kStarted : SE_ERR_ACCESSDENIED);
    }
    return Result(OpenWithDesktop(path, workDirectory));
}

int WINAPI MessageBoxW(HWND, LPCWSTR text, LPCWSTR caption, UINT type) {
    // A null caption prints as "Error" and null text as nothing.
    std::fprintf(stderr, "%s: %s\n", caption ? Utf8(caption).c_str() : "Error", text ? Utf8(text).c_str() : "");
    // Nobody to press a button: the default one answers.
    static const int kButtons[][3] = {
        {IDOK, IDOK, IDOK},             // MB_OK
        {IDOK, IDCANCEL, IDCANCEL},     // MB_OKCANCEL
        {IDABORT, IDRETRY, IDIGNORE},   // MB_ABORTRETRYIGNORE
        {IDYES, IDNO, IDCANCEL},        // MB_YESNOCANCEL
        {IDYES, IDNO, IDNO},            // MB_YESNO
        {IDRETRY, IDCANCEL, IDCANCEL},  // MB_RETRYCANCEL
    };
    // Bits 0-3 choose the button set and bits 8-11 the default button: MB_YESNO | MB_DEFBUTTON2 is
    // 0x104, giving row 4, column 1, IDNO. An unknown set or a default past the third button
    // answers IDOK.
    const UINT buttons = type & 0xF;
    const UINT defaultButton = (type >> 8) & 0xF;
    if (buttons >= std::size(kButtons) || defaultButton > 2) return kButtons[0][0];
    return kButtons[buttons][defaultButton];
}
