// The settings store's files: key paths become directories, values files.
#include "settings/SettingsFiles.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <mutex>

namespace settings {
namespace {
constexpr size_t kMaxKeyNameUnits = 255;  // the registry's limit for one key name

std::mutex g_mutex;
std::string g_stateDirectory;  // empty: the default

std::string DefaultStateDirectory() {
    if (const char* d = std::getenv("KORALIN_STATE_DIR"); d && *d) return d;
    if (const char* d = std::getenv("XDG_STATE_HOME"); d && *d) return std::string(d) + "/koralin";
    if (const char* h = std::getenv("HOME"); h && *h) return std::string(h) + "/.local/state/koralin";
    return "/tmp/koralin-state-" + std::to_string(getuid());
}

// Key and value names become file names: letters, digits and a few safe
// marks stay, everything else (the separators too) is escaped. "." and ".."
// never get here as key components (ValidKeyPath), and a value's file name
// always ends in ".value".
std::string FileNamePart(const std::wstring& text) {
    std::string out;
    for (wchar_t c : text) {
        if ((c >= L'a' && c <= L'z') || (c >= L'A' && c <= L'Z') || (c >= L'0' && c <= L'9') || c == L'_' ||
            c == L'-' || c == L'.' || c == L'{' || c == L'}') {
            out += static_cast<char>(c);
        } else {
            char b[16];
            std::snprintf(b, sizeof b, "%%%04X", static_cast<unsigned>(c));
            out += b;
        }
    }
    return out;
}

std::vector<std::wstring> Components(const std::wstring& keyPath) {
    std::vector<std::wstring> parts;
    size_t start = 0;
    for (;;) {
        const size_t cut = keyPath.find(L'\\', start);
        parts.push_back(keyPath.substr(start, cut == std::wstring::npos ? std::wstring::npos : cut - start));
        if (cut == std::wstring::npos) return parts;
        start = cut + 1;
    }
}

std::string KeyDirectory(const std::wstring& keyPath) {
    std::string dir = StateDirectory() + "/registry";
    for (const auto& part : Components(keyPath)) {
        // Appended piecewise: g++ 12 at -O2 misreads "/" + temporary as an overlapping copy.
        dir += '/';
        dir += FileNamePart(part);
    }
    return dir;
}

std::string ValueFile(const std::wstring& keyPath, const std::wstring& name) {
    return KeyDirectory(keyPath) + "/" + FileNamePart(name) + ".value";
}

bool MakeDirectories(const std::string& path) {
    for (size_t cut = path.find('/', 1);; cut = path.find('/', cut + 1)) {
        const std::string part = cut == std::string::npos ? path : path.substr(0, cut);
        if (::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) return false;
        if (cut == std::string::npos) return true;
    }
}

bool IsDirectory(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}
}  // namespace

void SetStateDirectory(const std::string& directory) {
    std::lock_guard<std::mutex> g(g_mutex);
    g_stateDirectory = directory;
}

std::string StateDirectory() {
    std::lock_guard<std::mutex> g(g_mutex);
    return g_stateDirectory.empty() ? DefaultStateDirectory() : g_stateDirectory;
}

bool ValidKeyPath(const std::wstring& keyPath) {
    for (const auto& part : Components(keyPath))
        if (part.empty() || part == L"." || part == L".." || part.size() > kMaxKeyNameUnits) return false;
    return true;
}

bool KeyExists(const std::wstring& keyPath) { return ValidKeyPath(keyPath) && IsDirectory(KeyDirectory(keyPath)); }

bool CreateKey(const std::wstring& keyPath, bool* created) {
    if (!ValidKeyPath(keyPath)) return false;
    const std::string dir = KeyDirectory(keyPath);
    const bool existed = IsDirectory(dir);
    if (!existed && !MakeDirectories(dir)) return false;
    if (created) *created = !existed;
    return true;
}

bool ReadValue(const std::wstring& keyPath, const std::wstring& name, uint32_t* type, std::vector<uint8_t>* data) {
    if (!ValidKeyPath(keyPath)) return false;
    std::ifstream in(ValueFile(keyPath, name), std::ios::binary);
    if (!in) return false;
    uint32_t t = 0;
    if (!in.read(reinterpret_cast<char*>(&t), sizeof t)) return false;
    data->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    *type = t;
    return true;
}

bool WriteValue(const std::wstring& keyPath, const std::wstring& name, uint32_t type,
                const std::vector<uint8_t>& data) {
    if (!ValidKeyPath(keyPath)) return false;
    if (!MakeDirectories(KeyDirectory(keyPath))) return false;
    const std::string file = ValueFile(keyPath, name);
    const std::string temporary = file + ".new";
    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        if (!out) return false;
        out.write(reinterpret_cast<const char*>(&type), sizeof type);
        out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
        if (!out.flush()) return false;
    }
    return std::rename(temporary.c_str(), file.c_str()) == 0;
}

bool DeleteValue(const std::wstring& keyPath, const std::wstring& name) {
    return ValidKeyPath(keyPath) && std::remove(ValueFile(keyPath, name).c_str()) == 0;
}

}  // namespace settings
