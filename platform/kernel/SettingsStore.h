// The machine's settings store, which stands for the registry: one small file
// per value under a state directory, so stored values survive a restart of the
// machine. Drivers reach it through IoOpenDeviceRegistryKey, ZwQueryValueKey,
// ZwSetValueKey and ZwClose (wdm.h); the machine and tests use this header.
#pragma once

#include "wdm.h"

#include <cstdint>
#include <string>
#include <vector>

namespace ksim {

// The directory the store lives in: the one set here, else $KORALIN_STATE_DIR,
// else $XDG_STATE_HOME/koralin, else ~/.local/state/koralin. Created 0700 on
// first write. An empty path goes back to the default.
void SetStateDirectory(const std::string& directory);
std::string StateDirectory();

// The key IoOpenDeviceRegistryKey opens for a device instance path
// ("USB\VID_2A3B&PID_0223\0001") and key type (PLUGPLAY_REGKEY_DRIVER / _DEVICE).
std::wstring DeviceKeyPath(const std::wstring& instancePath, ULONG keyType);

// Values as the store holds them, for tests and the machine's tools.
bool ReadStoredValue(const std::wstring& keyPath, const std::wstring& name, ULONG* type, std::vector<uint8_t>* data);
bool WriteStoredValue(const std::wstring& keyPath, const std::wstring& name, ULONG type,
                      const std::vector<uint8_t>& data);
void DeleteStoredValue(const std::wstring& keyPath, const std::wstring& name);
// Writes through ZwSetValueKey so far.
uint64_t StoredValueWrites();

// The next `count` ZwSetValueKey calls fail with STATUS_INSUFFICIENT_RESOURCES,
// the next `count` IoOpenDeviceRegistryKey calls with STATUS_ACCESS_DENIED
// (for failure-path tests).
void FailNextValueWrites(int count);
void FailNextKeyOpens(int count);

}  // namespace ksim
