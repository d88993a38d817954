// The settings store's files, which stand for the registry: one small file
// per value (its type, then its data) under <state directory>/registry/<key
// path>. The kernel's device keys (kernel/Registry.cpp) and user mode's
// HKEY_CURRENT_USER (win32/Registry.cpp) both live here. No kernel or Win32
// types, so it builds into 32-bit clients too.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace settings {

// The directory the store lives in: the one set here, else $KORALIN_STATE_DIR,
// else $XDG_STATE_HOME/koralin, else ~/.local/state/koralin. Created 0700 on
// first write. An empty path goes back to the default.
void SetStateDirectory(const std::string& directory);
std::string StateDirectory();

// A key path is components separated by backslashes. Refused (every call
// below fails on it): an empty path or component (a leading or doubled
// backslash), "." or "..", or a component longer than the registry allows;
// so a key never names a directory outside <state directory>/registry.
bool ValidKeyPath(const std::wstring& keyPath);

bool KeyExists(const std::wstring& keyPath);
// Makes the key and every missing parent; *created tells whether it was new.
bool CreateKey(const std::wstring& keyPath, bool* created);

bool ReadValue(const std::wstring& keyPath, const std::wstring& name, uint32_t* type, std::vector<uint8_t>* data);
// Written aside and renamed over the old value: a writer that stops half-way
// leaves the old value or the new one, never a mix.
bool WriteValue(const std::wstring& keyPath, const std::wstring& name, uint32_t type,
                const std::vector<uint8_t>& data);
// False when there was no such value.
bool DeleteValue(const std::wstring& keyPath, const std::wstring& name);

}  // namespace settings
