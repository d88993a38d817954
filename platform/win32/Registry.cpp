// HKEY_CURRENT_USER over the settings store (settings/SettingsFiles.h): the
// user's keys live under the store's key "User", beside the kernel's
// "Machine". An open key is a handle of its own kind.
#include "settings/SettingsFiles.h"
#include "win32/HandleTable.h"

#include <cstring>

namespace win32 {
namespace {
const HandleKind kKeyKind("registry key");
const std::wstring kUserRoot = L"User";

class KeyObject final : public HandleObject {
public:
    KeyObject(std::wstring p, REGSAM a) : HandleObject(kKeyKind), path(std::move(p)), access(a) {}
    const std::wstring path;
    const REGSAM access;
};

// The store path of a key given as a parent and a subkey. A trailing
// backslash is allowed, as Windows allows it; the rest of the checking is
// the store's (no empty component; "." and ".." are names, escaped there).
LSTATUS Resolve(HKEY parent, LPCWSTR subKey, std::wstring* path) {
    if (parent == HKEY_CURRENT_USER) {
        *path = kUserRoot;
    } else if (parent == HKEY_LOCAL_MACHINE || parent == HKEY_CLASSES_ROOT || parent == HKEY_USERS) {
        return ERROR_ACCESS_DENIED;  // only the user's own keys are served
    } else {
        auto key = LookupHandle<KeyObject>(reinterpret_cast<HANDLE>(parent), kKeyKind);
        if (!key) return ERROR_INVALID_HANDLE;
        *path = key->path;
    }
    std::wstring sub = subKey ? subKey : L"";
    if (!sub.empty() && sub.back() == L'\\') sub.pop_back();
    if (sub.empty()) return ERROR_SUCCESS;
    *path += L'\\';
    *path += sub;
    return settings::ValidKeyPath(*path) ? ERROR_SUCCESS : ERROR_BAD_PATHNAME;
}

// The path and access of an open key; HKEY_CURRENT_USER itself is open to all.
LSTATUS KeyOf(HKEY key, std::wstring* path, REGSAM* access) {
    if (key == HKEY_CURRENT_USER) {
        *path = kUserRoot;
        *access = KEY_ALL_ACCESS;
        return ERROR_SUCCESS;
    }
    if (key == HKEY_LOCAL_MACHINE || key == HKEY_CLASSES_ROOT || key == HKEY_USERS) return ERROR_ACCESS_DENIED;
    auto k = LookupHandle<KeyObject>(reinterpret_cast<HANDLE>(key), kKeyKind);
    if (!k) return ERROR_INVALID_HANDLE;
    *path = k->path;
    *access = k->access;
    return ERROR_SUCCESS;
}

HKEY NewKey(const std::wstring& path, REGSAM access) {
    return reinterpret_cast<HKEY>(InsertHandle(std::make_shared<KeyObject>(path, access)));
}

// The value name as the store takes it: null and "" are the key's default value.
std::wstring ValueName(LPCWSTR name) { return name ? name : L""; }
}  // namespace
}  // namespace win32

using namespace win32;

LSTATUS WINAPI RegOpenKeyExW(HKEY key, LPCWSTR subKey, DWORD, REGSAM desired, PHKEY result) {
    if (!result) return ERROR_INVALID_PARAMETER;
    *result = nullptr;
    std::wstring path;
    if (const LSTATUS s = Resolve(key, subKey, &path); s != ERROR_SUCCESS) return s;
    if (!settings::KeyExists(path) && path != kUserRoot) return ERROR_FILE_NOT_FOUND;
    *result = NewKey(path, desired);
    return ERROR_SUCCESS;
}

LSTATUS WINAPI RegCreateKeyExW(HKEY key, LPCWSTR subKey, DWORD, LPWSTR, DWORD, REGSAM desired,
                               LPSECURITY_ATTRIBUTES, PHKEY result, LPDWORD disposition) {
    if (!result) return ERROR_INVALID_PARAMETER;
    *result = nullptr;
    if (!subKey) return ERROR_INVALID_PARAMETER;
    if (key != HKEY_CURRENT_USER) {
        auto parent = LookupHandle<KeyObject>(reinterpret_cast<HANDLE>(key), kKeyKind);
        if (parent && !(parent->access & KEY_CREATE_SUB_KEY)) return ERROR_ACCESS_DENIED;
    }
    std::wstring path;
    if (const LSTATUS s = Resolve(key, subKey, &path); s != ERROR_SUCCESS) return s;
    bool created = false;
    if (!settings::CreateKey(path, &created)) return ERROR_ACCESS_DENIED;
    if (disposition) *disposition = created ? REG_CREATED_NEW_KEY : REG_OPENED_EXISTING_KEY;
    *result = NewKey(path, desired);
    return ERROR_SUCCESS;
}

LSTATUS WINAPI RegQueryValueExW(HKEY key, LPCWSTR valueName, LPDWORD reserved, LPDWORD type, BYTE* data,
                                LPDWORD dataSize) {
    if (reserved || (data && !dataSize)) return ERROR_INVALID_PARAMETER;
    std::wstring path;
    REGSAM access = 0;
    if (const LSTATUS s = KeyOf(key, &path, &access); s != ERROR_SUCCESS) return s;
    if (!(access & KEY_QUERY_VALUE)) return ERROR_ACCESS_DENIED;
    uint32_t storedType = 0;
    std::vector<uint8_t> stored;
    if (!settings::ReadValue(path, ValueName(valueName), &storedType, &stored)) return ERROR_FILE_NOT_FOUND;
    if (type) *type = storedType;
    if (!dataSize) return ERROR_SUCCESS;
    const DWORD available = *dataSize;
    *dataSize = static_cast<DWORD>(stored.size());
    if (!data) return ERROR_SUCCESS;
    if (available < stored.size()) return ERROR_MORE_DATA;
    if (!stored.empty()) std::memcpy(data, stored.data(), stored.size());
    return ERROR_SUCCESS;
}

LSTATUS WINAPI RegSetValueExW(HKEY key, LPCWSTR valueName, DWORD reserved, DWORD type, const BYTE* data,
                              DWORD dataSize) {
    if (reserved || (dataSize && !data)) return ERROR_INVALID_PARAMETER;
    std::wstring path;
    REGSAM access = 0;
    if (const LSTATUS s = KeyOf(key, &path, &access); s != ERROR_SUCCESS) return s;
    if (!(access & KEY_SET_VALUE)) return ERROR_ACCESS_DENIED;
    if (!settings::WriteValue(path, ValueName(valueName), type, std::vector<uint8_t>(data, data + dataSize)))
        return ERROR_ACCESS_DENIED;
    return ERROR_SUCCESS;
}

LSTATUS WINAPI RegDeleteValueW(HKEY key, LPCWSTR valueName) {
    std::wstring path;
    REGSAM access = 0;
    if (const LSTATUS s = KeyOf(key, &path, &access); s != ERROR_SUCCESS) return s;
    if (!(access & KEY_SET_VALUE)) return ERROR_ACCESS_DENIED;
    return settings::DeleteValue(path, ValueName(valueName)) ? ERROR_SUCCESS : ERROR_FILE_NOT_FOUND;
}

LSTATUS WINAPI RegCloseKey(HKEY key) {
    if (key == HKEY_CURRENT_USER || key == HKEY_LOCAL_MACHINE || key == HKEY_CLASSES_ROOT || key == HKEY_USERS)
        return ERROR_SUCCESS;  // the predefined keys are never closed
    if (!LookupHandle<KeyObject>(reinterpret_cast<HANDLE>(key), kKeyKind)) return ERROR_INVALID_HANDLE;
    RemoveHandle(reinterpret_cast<HANDLE>(key));
    return ERROR_SUCCESS;
}
