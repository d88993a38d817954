// HKEY_CURRENT_USER over the settings store: values round-trip with their
// types and sizes as the registry answers, and no key path leaves the
// state directory.
#include "Win32TestSupport.h"
#include "settings/SettingsFiles.h"
#include "windows.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>

namespace {
// Under HKEY_CURRENT_USER this path lands at User\Software\... in the settings store, as the
// ReadValue call below shows.
const wchar_t* const kPanelKey = L"Software\\ZRA\\KORALIN_USB";
}

TEST(Registry, ValuesRoundTripWithTheirTypesAndSizes) {
    HKEY key = nullptr;
    DWORD disposition = 0;
    ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, kPanelKey, 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS,
                              nullptr, &key, &disposition),
              ERROR_SUCCESS);
    // Expects a store in which the key does not exist yet.
    EXPECT_EQ(disposition, REG_CREATED_NEW_KEY);
    const std::wstring path = L"/opt/koralin";
    // Bytes including the terminating null: (12 + 1) characters of sizeof(WCHAR) each.
    const DWORD pathBytes = static_cast<DWORD>((path.size() + 1) * sizeof(WCHAR));
    const DWORD loopback = 1;
    // The embedded zero checks that binary values are kept whole and not cut at the first 0.
    const BYTE blob[5] = {1, 2, 3, 0, 5};
    ASSERT_EQ(RegSetValueExW(key, L"InstallationPath", 0, REG_SZ, reinterpret_cast<const BYTE*>(path.c_str()), pathBytes),
              ERROR_SUCCESS);
    ASSERT_EQ(RegSetValueExW(key, L"loopback", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&loopback), sizeof loopback),
              ERROR_SUCCESS);
    ASSERT_EQ(RegSetValueExW(key, L"blob", 0, REG_BINARY, blob, sizeof blob), ERROR_SUCCESS);
    ASSERT_EQ(RegCloseKey(key), ERROR_SUCCESS);
    // A handle already closed is refused on a second close.
    EXPECT_EQ(RegCloseKey(key), ERROR_INVALID_HANDLE);

    // Opened again, for reading only.
    ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, kPanelKey, 0, KEY_READ, &key), ERROR_SUCCESS);
    DWORD type = 0, size = 0;
    // A null data pointer asks for type and size only.
    EXPECT_EQ(RegQueryValueExW(key, L"InstallationPath", nullptr, &type, nullptr, &size), ERROR_SUCCESS);
    EXPECT_EQ(type, REG_SZ);
    EXPECT_EQ(size, pathBytes);
    WCHAR text[64] = {};
    // Eight bytes is less than pathBytes, so the call reports ERROR_MORE_DATA, sets size to what
    // it needs and leaves text untouched.
    size = 8;  // too small: the size it needs, and nothing written
    EXPECT_EQ(RegQueryValueExW(key, L"InstallationPath", nullptr, &type, reinterpret_cast<BYTE*>(text), &size),
              ERROR_MORE_DATA);
    EXPECT_EQ(size, pathBytes);
    EXPECT_EQ(text[0], 0);
    size = sizeof text;
    EXPECT_EQ(RegQueryValueExW(key, L"InstallationPath", nullptr, &type, reinterpret_cast<BYTE*>(text), &size),
              ERROR_SUCCESS);
    EXPECT_EQ(std::wstring(text), path);
    DWORD value = 0;
    size = sizeof value;
    EXPECT_EQ(RegQueryValueExW(key, L"loopback", nullptr, &type, reinterpret_cast<BYTE*>(&value), &size), ERROR_SUCCESS);
    EXPECT_EQ(type, REG_DWORD);
    EXPECT_EQ(value, 1u);
    BYTE got[8] = {};
    size = sizeof got;
    EXPECT_EQ(RegQueryValueExW(key, L"blob", nullptr, &type, got, &size), ERROR_SUCCESS);
    EXPECT_EQ(type, REG_BINARY);
    // size comes back as the 5 stored bytes, not the 8-byte buffer.
    ASSERT_EQ(size, sizeof blob);
    EXPECT_EQ(std::memcmp(got, blob, sizeof blob), 0);
    EXPECT_EQ(RegQueryValueExW(key, L"absent", nullptr, &type, got, &size), ERROR_FILE_NOT_FOUND);
    // The key was opened with KEY_READ, so writes and deletes are denied.
    EXPECT_EQ(RegSetValueExW(key, L"loopback", 0, REG_DWORD, got, 4), ERROR_ACCESS_DENIED);  // read-only key
    EXPECT_EQ(RegDeleteValueW(key, L"loopback"), ERROR_ACCESS_DENIED);
    ASSERT_EQ(RegCloseKey(key), ERROR_SUCCESS);

    // The same store the kernel's keys live in, under "User".
    uint32_t storedType = 0;
    std::vector<uint8_t> stored;
    // Reads the same value straight from the settings store, where HKEY_CURRENT_USER maps to the
    // User prefix.
    ASSERT_TRUE(settings::ReadValue(L"User\\Software\\ZRA\\KORALIN_USB", L"blob", &storedType, &stored));
    EXPECT_EQ(storedType, REG_BINARY);
    EXPECT_EQ(stored, std::vector<uint8_t>(blob, blob + sizeof blob));

    // Created again: opened; a value deleted is gone, and deleting it again fails.
    ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, kPanelKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, &disposition),
              ERROR_SUCCESS);
    // A second create of an existing key opens it and says so.
    EXPECT_EQ(disposition, REG_OPENED_EXISTING_KEY);
    EXPECT_EQ(RegDeleteValueW(key, L"loopback"), ERROR_SUCCESS);
    EXPECT_EQ(RegDeleteValueW(key, L"loopback"), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(RegQueryValueExW(key, L"loopback", nullptr, &type, nullptr, &size), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(RegCloseKey(key), ERROR_SUCCESS);
}

TEST(Registry, KeyPathsStayInsideTheStateDirectory) {
    const std::filesystem::path state = settings::StateDirectory();
    // Scanning the parent of the state directory finds anything written beside it, not only inside
    // it.
    const std::filesystem::path outside = state.parent_path();
    // An empty component is a bad path name, as on Windows.
    for (const wchar_t* subKey : {L"\\escaped", L"Software\\\\escaped"}) {
        const std::string what(subKey, subKey + std::wcslen(subKey));
        // Set to a non-null value first, so the test can see a failed create reset it to nullptr.
        HKEY key = reinterpret_cast<HKEY>(1);
        EXPECT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, subKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
                  ERROR_BAD_PATHNAME)
            << what;
        EXPECT_EQ(key, nullptr) << what;
        EXPECT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, subKey, 0, KEY_READ, &key), ERROR_BAD_PATHNAME) << what;
    }
    // "." and ".." are key names like any other: the keys are made inside the
    // store and never climb out of it, from the root or below an opened key.
    HKEY software = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, L"Software", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &software, nullptr),
              ERROR_SUCCESS);
    for (const auto& [root, subKey] : {std::pair{HKEY_CURRENT_USER, L"..\\..\\escaped"},
                                       std::pair{HKEY_CURRENT_USER, L".\\escaped"},
                                       std::pair{software, L"..\\..\\..\\escaped"}}) {
        HKEY key = nullptr;
        ASSERT_EQ(RegCreateKeyExW(root, subKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr), ERROR_SUCCESS);
        const DWORD one = 1;
        EXPECT_EQ(RegSetValueExW(key, L"v", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&one), sizeof one),
                  ERROR_SUCCESS);
        EXPECT_EQ(RegCloseKey(key), ERROR_SUCCESS);
    }
    EXPECT_EQ(RegCloseKey(software), ERROR_SUCCESS);
    // The store's own writer must also keep ".." below Machine from reaching outside the state
    // directory.
    EXPECT_TRUE(settings::WriteValue(L"Machine\\..\\..\\..\\escaped", L"v", REG_DWORD, {1, 0, 0, 0}));
    for (const auto& entry : std::filesystem::recursive_directory_iterator(outside)) {
        // The entry is inside when every component of state matches the start of its path; any
        // entry outside named with "escaped" fails.
        const auto inside = std::mismatch(state.begin(), state.end(), entry.path().begin(), entry.path().end()).first == state.end();
        if (!inside) {
            EXPECT_EQ(entry.path().filename().string().find("escaped"), std::string::npos) << entry.path();
        }
    }
    HKEY key = nullptr;
    // Other roots are not served; an absent key is not found.
    EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"Software", 0, KEY_READ, &key), ERROR_ACCESS_DENIED);
    EXPECT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, L"Software\\NoSuchVendor", 0, KEY_READ, &key), ERROR_FILE_NOT_FOUND);
}
