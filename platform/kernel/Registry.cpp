// The registry calls a WDM driver makes for its device keys, over the
// machine's settings store: one file per value (type, then data) under
// <state directory>/registry/<key path>, replaced whole on every write.
#include "kernel/KernelSim.h"
#include "kernel/SettingsStore.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cwchar>
#include <set>

namespace ksim {
bool InstancePathOf(PDEVICE_OBJECT pdo, std::wstring* path);

namespace {
constexpr ULONG kKeyTag = MakePoolTag("Key ");
constexpr ULONG kKeyMagic = 0x4B455921;  // "KEY!"

std::mutex g_storeMutex;
std::string g_stateDirectory;  // empty: the default
std::atomic<int> g_failWrites{0};
std::atomic<int> g_failOpens{0};
std::atomic<uint64_t> g_writes{0};
// The largest value the store holds (the registry's standard format holds no
// more); a bigger file in its place is not one of its values.
constexpr size_t kMaxValueBytes = size_t{1} << 20;

// An open key: what its handle points at (pool, so a key never closed shows
// up as a leak under its tag).
struct KeyObject {
    ULONG magic;
    ACCESS_MASK access;
    wchar_t path[256];
};
std::set<void*>& OpenKeys() {
    static auto* keys = new std::set<void*>();
    return *keys;
}

bool TakeFailure(std::atomic<int>& counter) {
    int n = counter.load();
    while (n > 0)
        if (counter.compare_exchange_weak(n, n - 1)) return true;
    return false;
}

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

std::string KeyDirectory(const std::wstring& keyPath) {
    std::string dir = StateDirectory() + "/registry";
    size_t start = 0;
    while (start <= keyPath.size()) {
        size_t cut = keyPath.find(L'\\', start);
        if (cut == std::wstring::npos) cut = keyPath.size();
        if (cut > start) {
            // Appended piecewise: g++ 12 at -O2 misreads "/" + temporary as an overlapping copy.
            dir += '/';
            dir += FileNamePart(keyPath.substr(start, cut - start));
        }
        start = cut + 1;
    }
    return dir;
}

std::string ValueFile(const std::wstring& keyPath, const std::wstring& name) {
    return KeyDirectory(keyPath) + "/" + FileNamePart(name) + ".value";
}

// Reads exactly `length` bytes.
bool ReadAll(int fd, void* to, size_t length) {
    auto* p = static_cast<uint8_t*>(to);
    while (length > 0) {
        const ssize_t n = read(fd, p, length);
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
        const ssize_t n = write(fd, p, length);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        p += n;
        length -= static_cast<size_t>(n);
    }
    return true;
}

bool MakeDirectories(const std::string& path) {
    for (size_t cut = path.find('/', 1);; cut = path.find('/', cut + 1)) {
        const std::string part = cut == std::string::npos ? path : path.substr(0, cut);
        if (mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) return false;
        if (cut == std::string::npos) return true;
    }
}

std::wstring NameOf(PUNICODE_STRING s) {
    if (!s || !s->Buffer) return {};
    return std::wstring(s->Buffer, s->Length / sizeof(WCHAR));
}

KeyObject* KeyOf(HANDLE handle) {
    std::lock_guard<std::mutex> g(g_storeMutex);
    if (!OpenKeys().count(handle)) return nullptr;
    return static_cast<KeyObject*>(handle);
}

bool AtPassive(const char* what) {
    if (KeGetCurrentIrql() == PASSIVE_LEVEL) return true;
    ReportViolation("registry-above-passive", std::string(what) + " above passive level");
    return false;
}

}  // namespace

void SetStateDirectory(const std::string& directory) {
    std::lock_guard<std::mutex> g(g_storeMutex);
    g_stateDirectory = directory;
}

std::string StateDirectory() {
    std::lock_guard<std::mutex> g(g_storeMutex);
    return g_stateDirectory.empty() ? DefaultStateDirectory() : g_stateDirectory;
}

std::wstring DeviceKeyPath(const std::wstring& instancePath, ULONG keyType) {
    const std::wstring base = L"Machine\\Enum\\" + instancePath;
    return keyType == PLUGPLAY_REGKEY_DRIVER ? base + L"\\Driver" : base + L"\\Device Parameters";
}

bool ReadStoredValue(const std::wstring& keyPath, const std::wstring& name, ULONG* type, std::vector<uint8_t>* data) {
    // Whatever sits in the store's place is looked at before it is read: a
    // pipe would hold the reader, a device would never end.
    const int fd = open(ValueFile(keyPath, name).c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat st {};
    bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size >= static_cast<off_t>(sizeof(ULONG)) &&
              st.st_size - static_cast<off_t>(sizeof(ULONG)) <= static_cast<off_t>(kMaxValueBytes);
    ULONG t = 0;
    std::vector<uint8_t> bytes;
    if (ok) {
        bytes.resize(static_cast<size_t>(st.st_size) - sizeof t);
        ok = ReadAll(fd, &t, sizeof t) && ReadAll(fd, bytes.data(), bytes.size());
    }
    close(fd);
    if (!ok) return false;
    *type = t;
    *data = std::move(bytes);
    return true;
}

bool WriteStoredValue(const std::wstring& keyPath, const std::wstring& name, ULONG type,
                      const std::vector<uint8_t>& data) {
    const std::string dir = KeyDirectory(keyPath);
    if (!MakeDirectories(dir)) return false;
    // Written aside and renamed over the old value: a machine that stops
    // half-way leaves the old value or the new one, never a mix. The aside
    // file is made new under a name of its own: never opened through a link
    // someone planted, never shared with a concurrent write.
    const std::string file = ValueFile(keyPath, name);
    std::string temporary = file + ".new-XXXXXX";
    const int fd = mkostemp(temporary.data(), O_CLOEXEC);
    if (fd < 0) return false;
    const bool written = WriteAll(fd, &type, sizeof type) && WriteAll(fd, data.data(), data.size());
    if (close(fd) != 0 || !written || std::rename(temporary.c_str(), file.c_str()) != 0) {
        unlink(temporary.c_str());
        return false;
    }
    return true;
}

void DeleteStoredValue(const std::wstring& keyPath, const std::wstring& name) {
    std::remove(ValueFile(keyPath, name).c_str());
}

uint64_t StoredValueWrites() { return g_writes.load(); }
void FailNextValueWrites(int count) { g_failWrites.store(count); }
void FailNextKeyOpens(int count) { g_failOpens.store(count); }

}  // namespace ksim

using namespace ksim;

NTSTATUS RtlStringCbPrintfW(PWSTR dest, size_t cbDest, PCWSTR format, ...) {
    const size_t chars = cbDest / sizeof(WCHAR);
    if (!dest || chars == 0) return STATUS_INVALID_PARAMETER;
    va_list args;
    va_start(args, format);
    const int n = std::vswprintf(dest, chars, format, args);
    va_end(args);
    if (n < 0 || static_cast<size_t>(n) >= chars) {
        dest[chars - 1] = L'\0';
        return STATUS_BUFFER_OVERFLOW;
    }
    return STATUS_SUCCESS;
}

NTSTATUS IoOpenDeviceRegistryKey(PDEVICE_OBJECT physicalDevice, ULONG keyType, ACCESS_MASK access, PHANDLE key) {
    *key = nullptr;
    if (!AtPassive("IoOpenDeviceRegistryKey")) return STATUS_INVALID_DEVICE_STATE;
    std::wstring instance;
    // Only a physical device object has device keys; a function device gets
    // the same refusal as on Windows.
    if (!InstancePathOf(physicalDevice, &instance)) return STATUS_INVALID_DEVICE_REQUEST;
    if (keyType != PLUGPLAY_REGKEY_DRIVER && keyType != PLUGPLAY_REGKEY_DEVICE) return STATUS_INVALID_PARAMETER;
    if (TakeFailure(g_failOpens)) return STATUS_ACCESS_DENIED;
    const std::wstring path = DeviceKeyPath(instance, keyType);
    if (path.size() >= std::size(KeyObject{}.path)) return STATUS_INVALID_PARAMETER;
    auto* k = static_cast<KeyObject*>(ExAllocatePoolWithTag(PagedPool, sizeof(KeyObject), kKeyTag));
    if (!k) return STATUS_INSUFFICIENT_RESOURCES;
    std::memset(k, 0, sizeof *k);
    k->magic = kKeyMagic;
    k->access = access;
    std::wmemcpy(k->path, path.c_str(), path.size() + 1);
    {
        std::lock_guard<std::mutex> g(g_storeMutex);
        OpenKeys().insert(k);
    }
    *key = k;
    return STATUS_SUCCESS;
}

NTSTATUS ZwQueryValueKey(HANDLE key, PUNICODE_STRING valueName, KEY_VALUE_INFORMATION_CLASS informationClass,
                         PVOID information, ULONG length, PULONG resultLength) {
    if (resultLength) *resultLength = 0;
    if (!AtPassive("ZwQueryValueKey")) return STATUS_INVALID_DEVICE_STATE;
    KeyObject* k = KeyOf(key);
    if (!k) return STATUS_INVALID_HANDLE;
    if (!(k->access & KEY_QUERY_VALUE)) return STATUS_ACCESS_DENIED;
    if (informationClass != KeyValueFullInformation) return STATUS_INVALID_PARAMETER;
    const std::wstring name = NameOf(valueName);
    ULONG type = 0;
    std::vector<uint8_t> data;
    if (!ReadStoredValue(k->path, name, &type, &data)) return STATUS_OBJECT_NAME_NOT_FOUND;

    const ULONG fixed = offsetof(KEY_VALUE_FULL_INFORMATION, Name);
    const ULONG nameBytes = static_cast<ULONG>(name.size() * sizeof(WCHAR));
    const ULONG dataOffset = (fixed + nameBytes + 7u) & ~7u;  // data aligned as the registry aligns it
    const ULONG total = dataOffset + static_cast<ULONG>(data.size());
    if (resultLength) *resultLength = total;
    if (length < fixed) return STATUS_BUFFER_TOO_SMALL;
    KEY_VALUE_FULL_INFORMATION head{};
    head.Type = type;
    head.DataOffset = dataOffset;
    head.DataLength = static_cast<ULONG>(data.size());
    head.NameLength = nameBytes;
    std::memcpy(information, &head, fixed);
    auto* out = static_cast<uint8_t*>(information);
    // Whatever of the name and data fits is written; nothing past `length`.
    const ULONG nameFits = std::min(nameBytes, length - fixed);
    std::memcpy(out + fixed, name.data(), nameFits);
    if (length < total) {
        if (length > dataOffset) std::memcpy(out + dataOffset, data.data(), length - dataOffset);
        return STATUS_BUFFER_OVERFLOW;
    }
    if (!data.empty()) std::memcpy(out + dataOffset, data.data(), data.size());
    return STATUS_SUCCESS;
}

NTSTATUS ZwSetValueKey(HANDLE key, PUNICODE_STRING valueName, ULONG, ULONG type, PVOID data, ULONG size) {
    if (!AtPassive("ZwSetValueKey")) return STATUS_INVALID_DEVICE_STATE;
    KeyObject* k = KeyOf(key);
    if (!k) return STATUS_INVALID_HANDLE;
    if (!(k->access & KEY_SET_VALUE)) return STATUS_ACCESS_DENIED;
    if (size && !data) return STATUS_INVALID_PARAMETER;
    if (TakeFailure(g_failWrites) || size > kMaxValueBytes) return STATUS_INSUFFICIENT_RESOURCES;
    const auto* bytes = static_cast<const uint8_t*>(data);
    if (!WriteStoredValue(k->path, NameOf(valueName), type, std::vector<uint8_t>(bytes, bytes + size)))
        return STATUS_UNSUCCESSFUL;
    g_writes.fetch_add(1);
    return STATUS_SUCCESS;
}

NTSTATUS ZwClose(HANDLE handle) {
    {
        std::lock_guard<std::mutex> g(g_storeMutex);
        if (!OpenKeys().erase(handle)) {
            ReportViolation("handle-close-unknown", "ZwClose of a handle that is not open");
            return STATUS_INVALID_HANDLE;
        }
    }
    static_cast<KeyObject*>(handle)->magic = 0;
    ExFreePoolWithTag(handle, kKeyTag);
    return STATUS_SUCCESS;
}
