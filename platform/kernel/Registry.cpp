// The registry calls a WDM driver makes for its device keys, over the
// machine's settings store (settings/SettingsFiles.h): one file per value
// (type, then data) under <state directory>/registry/<key path>, replaced
// whole on every write.
#include "kernel/KernelSim.h"
#include "kernel/SettingsStore.h"
#include "settings/SettingsFiles.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cwchar>
#include <set>

namespace ksim {
// Fills *path with the device's instance path; IoOpenDeviceRegistryKey reads a false return as a
// device that has no device keys.
bool InstancePathOf(PDEVICE_OBJECT pdo, std::wstring* path);

namespace {
constexpr ULONG kKeyTag = MakePoolTag("Key ");
// Stamped into each KeyObject when it is opened and cleared in ZwClose; whether a handle is valid
// is decided by OpenKeys, not by this field.
constexpr ULONG kKeyMagic = 0x4B455921;  // "KEY!"

// Held only around the OpenKeys set; the settings files are read and written outside it.
std::mutex g_storeMutex;  // the open keys
// Each counter holds how many of the next calls should fail; TakeFailure uses them up one by one.
std::atomic<int> g_failWrites{0};
std::atomic<int> g_failOpens{0};
// Counts successful ZwSetValueKey calls only; WriteStoredValue called directly does not add to it.
std::atomic<uint64_t> g_writes{0};

// An open key: what its handle points at (pool, so a key never closed shows
// up as a leak under its tag).
struct KeyObject {
    ULONG magic;
    ACCESS_MASK access;
    // IoOpenDeviceRegistryKey refuses paths of 256 characters or more, so the terminator always
    // fits.
    wchar_t path[256];
};
std::set<void*>& OpenKeys() {
    // Allocated and never destroyed, so a handle closed during static destruction at exit still
    // finds the set.
    static auto* keys = new std::set<void*>();
    return *keys;
}

// Decrements only while the count is positive; a failed compare_exchange_weak reloads n and
// retries. With the counter at 2, the first two calls return true and the third returns false.
bool TakeFailure(std::atomic<int>& counter) {
    int n = counter.load();
    while (n > 0)
        if (counter.compare_exchange_weak(n, n - 1)) return true;
    return false;
}

// UNICODE_STRING lengths are in bytes: Length 10 gives 5 characters. A null string or buffer
// yields the empty name.
std::wstring NameOf(PUNICODE_STRING s) {
    if (!s || !s->Buffer) return {};
    return std::wstring(s->Buffer, s->Length / sizeof(WCHAR));
}

// The handle is cast back only after the set confirms it is open, so unknown or already-closed
// handles give null.
KeyObject* KeyOf(HANDLE handle) {
    std::lock_guard<std::mutex> g(g_storeMutex);
    if (!OpenKeys().count(handle)) return nullptr;
    return static_cast<KeyObject*>(handle);
}

// Callers turn false into STATUS_INVALID_DEVICE_STATE after the violation is reported.
bool AtPassive(const char* what) {
    if (KeGetCurrentIrql() == PASSIVE_LEVEL) return true;
    ReportViolation("registry-above-passive", std::string(what) + " above passive level");
    return false;
}

}  // namespace

void SetStateDirectory(const std::string& directory) { settings::SetStateDirectory(directory); }
std::string StateDirectory() { return settings::StateDirectory(); }

std::wstring DeviceKeyPath(const std::wstring& instancePath, ULONG keyType) {
    const std::wstring base = L"Machine\\Enum\\" + instancePath;
    // Any key type other than PLUGPLAY_REGKEY_DRIVER maps to Device Parameters;
    // IoOpenDeviceRegistryKey checks the type before calling this.
    return keyType == PLUGPLAY_REGKEY_DRIVER ? base + L"\\Driver" : base + L"\\Device Parameters";
}

bool ReadStoredValue(const std::wstring& keyPath, const std::wstring& name, ULONG* type, std::vector<uint8_t>* data) {
    uint32_t t = 0;
    // On failure *type and the caller's type stay untouched.
    if (!settings::ReadValue(keyPath, name, &t, data)) return false;
    *type = t;
    return true;
}

bool WriteStoredValue(const std::wstring& keyPath, const std::wstring& name, ULONG type,
                      const std::vector<uint8_t>& data) {
    return settings::WriteValue(keyPath, name, type, data);
}

void DeleteStoredValue(const std::wstring& keyPath, const std::wstring& name) { settings::DeleteValue(keyPath, name); }

uint64_t StoredValueWrites() { return g_writes.load(); }
// Replaces any count still pending rather than adding to it.
void FailNextValueWrites(int count) { g_failWrites.store(count); }
void FailNextKeyOpens(int count) { g_failOpens.store(count); }

}  // namespace ksim

using namespace ksim;

NTSTATUS RtlStringCbPrintfW(PWSTR dest, size_t cbDest, PCWSTR format, ...) {
    // cbDest is in bytes: 10 bytes gives room for 5 characters, terminator included.
    const size_t chars = cbDest / sizeof(WCHAR);
    if (!dest || chars == 0) return STATUS_INVALID_PARAMETER;
    va_list args;
    va_start(args, format);
    const int n = std::vswprintf(dest, chars, format, args);
    va_end(args);
    // vswprintf returns a negative value when the output does not fit, so the last character is
    // forced to a terminator and the truncation is reported.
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
    // Taken only after the arguments pass, so an invalid call does not use up an injected failure.
    if (TakeFailure(g_failOpens)) return STATUS_ACCESS_DENIED;
    const std::wstring path = DeviceKeyPath(instance, keyType);
    if (path.size() >= std::size(KeyObject{}.path)) return STATUS_INVALID_PARAMETER;
    auto* k = static_cast<KeyObject*>(ExAllocatePoolWithTag(PagedPool, sizeof(KeyObject), kKeyTag));
    if (!k) return STATUS_INSUFFICIENT_RESOURCES;
    std::memset(k, 0, sizeof *k);
    k->magic = kKeyMagic;
    k->access = access;
    // The +1 copies the terminator as well.
    std::wmemcpy(k->path, path.c_str(), path.size() + 1);
    {
        std::lock_guard<std::mutex> g(g_storeMutex);
        // Registered before the handle is returned, so KeyOf accepts it from the first call.
        OpenKeys().insert(k);
    }
    *key = k;
    return STATUS_SUCCESS;
}

NTSTATUS ZwQueryValueKey(HANDLE key, PUNICODE_STRING valueName, KEY_VALUE_INFORMATION_CLASS informationClass,
                         PVOID information, ULONG length, PULONG resultLength) {
    // Zeroed first so each early return reports no bytes.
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
    // For example, a 20-byte header plus an 8-byte name makes 28, which rounds up to 32.
    const ULONG dataOffset = (fixed + nameBytes + 7u) & ~7u;  // data aligned as the registry aligns it
    const ULONG total = dataOffset + static_cast<ULONG>(data.size());
    // The full size is reported even when the buffer is short, so the caller can retry with enough
    // room.
    if (resultLength) *resultLength = total;
    // Below the header size nothing at all is written.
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
    // A short buffer gets the header and whatever name and data fit, with STATUS_BUFFER_OVERFLOW
    // and the full size in resultLength.
    if (length < total) {
        if (length > dataOffset) std::memcpy(out + dataOffset, data.data(), length - dataOffset);
        return STATUS_BUFFER_OVERFLOW;
    }
    if (!data.empty()) std::memcpy(out + dataOffset, data.data(), data.size());
    return STATUS_SUCCESS;
}

// The title-index parameter is ignored. A null data pointer with size 0 stores an empty value.
NTSTATUS ZwSetValueKey(HANDLE key, PUNICODE_STRING valueName, ULONG, ULONG type, PVOID data, ULONG size) {
    if (!AtPassive("ZwSetValueKey")) return STATUS_INVALID_DEVICE_STATE;
    KeyObject* k = KeyOf(key);
    if (!k) return STATUS_INVALID_HANDLE;
    if (!(k->access & KEY_SET_VALUE)) return STATUS_ACCESS_DENIED;
    if (size && !data) return STATUS_INVALID_PARAMETER;
    // Like the open path, the injected failure is consumed only after validation passes.
    if (TakeFailure(g_failWrites)) return STATUS_INSUFFICIENT_RESOURCES;
    const auto* bytes = static_cast<const uint8_t*>(data);
    if (!WriteStoredValue(k->path, NameOf(valueName), type, std::vector<uint8_t>(bytes, bytes + size)))
        return STATUS_UNSUCCESSFUL;
    // Counted only after the store accepts the write.
    g_writes.fetch_add(1);
    return STATUS_SUCCESS;
}

NTSTATUS ZwClose(HANDLE handle) {
    {
        std::lock_guard<std::mutex> g(g_storeMutex);
        // Erasing under the lock means a second close of the same handle is reported instead of
        // freeing twice.
        if (!OpenKeys().erase(handle)) {
            ReportViolation("handle-close-unknown", "ZwClose of a handle that is not open");
            return STATUS_INVALID_HANDLE;
        }
    }
    // The magic is cleared before the memory goes back to the pool, and the free happens outside
    // the lock.
    static_cast<KeyObject*>(handle)->magic = 0;
    ExFreePoolWithTag(handle, kKeyTag);
    return STATUS_SUCCESS;
}
