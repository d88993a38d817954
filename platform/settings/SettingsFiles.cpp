// The settings store's files: key paths become directories, values files.
#include "settings/SettingsFiles.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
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

// Key and value names become file names, one to one: letters, digits and a
// few safe marks stay, everything else is escaped as UTF-16 units ("%" and
// four hex digits). The dot is escaped too: no name is "." or "..", and none
// ends in the ".value" or ".new" of another name's file.
std::string FileNamePart(const std::wstring& text) {
    std::string out;
    auto escape = [&out](unsigned unit) {
        char b[8];
        std::snprintf(b, sizeof b, "%%%04X", unit & 0xFFFFu);
        out += b;
    };
    for (wchar_t c : text) {
        const auto code = static_cast<uint32_t>(c);
        if ((c >= L'a' && c <= L'z') || (c >= L'A' && c <= L'Z') || (c >= L'0' && c <= L'9') || c == L'_' ||
            c == L'-' || c == L'{' || c == L'}') {
            out += static_cast<char>(c);
        } else if (code > 0x10FFFF) {
            // No character at all; "%%" begins nothing else.
            char b[16];
            std::snprintf(b, sizeof b, "%%%%%08X", static_cast<unsigned>(code));
            out += b;
        } else if (code > 0xFFFF) {
            escape(0xD800 + ((code - 0x10000) >> 10));
            escape(0xDC00 + ((code - 0x10000) & 0x3FF));
        } else {
            escape(code);
        }
    }
    return out;
}

// Reads exactly `length` bytes.
bool ReadAll(int fd, void* to, size_t length) {
    auto* p = static_cast<uint8_t*>(to);
    while (length > 0) {
        const ssize_t n = ::read(fd, p, length);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        p += n;
        length -= static_cast<size_t>(n);
    }
    return true;
}

bool WriteAll(int fd, const void* from, size_t length) {
    const auto* p = static_cast<const uint8_t*>(from);
    while (length > 0) {
        const ssize_t n = ::write(fd, p, length);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        p += n;
        length -= static_cast<size_t>(n);
    }
    return true;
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
        if (part.empty() || part.size() > kMaxKeyNameUnits) return false;  // "." and ".." are names like any other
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
    // Whatever sits in the store's place is looked at before it is read: a
    // pipe would hold the reader, a device would never end.
    const int fd = ::open(ValueFile(keyPath, name).c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat st {};
    uint32_t t = 0;
    bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size >= static_cast<off_t>(sizeof t) &&
              st.st_size - static_cast<off_t>(sizeof t) <= static_cast<off_t>(kMaxValueBytes);
    std::vector<uint8_t> bytes;
    if (ok) {
        bytes.resize(static_cast<size_t>(st.st_size) - sizeof t);
        ok = ReadAll(fd, &t, sizeof t) && ReadAll(fd, bytes.data(), bytes.size());
    }
    ::close(fd);
    if (!ok) return false;
    *type = t;
    *data = std::move(bytes);
    return true;
}

bool WriteValue(const std::wstring& keyPath, const std::wstring& name, uint32_t type,
                const std::vector<uint8_t>& data) {
    if (!ValidKeyPath(keyPath) || data.size() > kMaxValueBytes) return false;
    if (!MakeDirectories(KeyDirectory(keyPath))) return false;
    // The aside file is made new under a name of its own: never opened
    // through a link someone planted, never shared with a concurrent write.
    const std::string file = ValueFile(keyPath, name);
    std::string temporary = file + ".new-XXXXXX";
    const int fd = ::mkostemp(temporary.data(), O_CLOEXEC);
    if (fd < 0) return false;
    const bool written = WriteAll(fd, &type, sizeof type) && WriteAll(fd, data.data(), data.size());
    if (::close(fd) != 0 || !written || std::rename(temporary.c_str(), file.c_str()) != 0) {
        ::unlink(temporary.c_str());
        return false;
    }
    return true;
}

bool DeleteValue(const std::wstring& keyPath, const std::wstring& name) {
    return ValidKeyPath(keyPath) && std::remove(ValueFile(keyPath, name).c_str()) == 0;
}

}  // namespace settings
