// The process's device table and discovery: every present interface of the
// class, opened and asked to identify, in the order the set lists them.
#include "DeviceAccess.h"

#include "setupapi.h"

#include <cstdlib>
#include <new>

namespace deviceaccess {
namespace {

DeviceTable* table_ = nullptr;

// Read/write, shared, overlapped I/O allowed (the ASIO driver parks
// notifications on the same handle).
HANDLE OpenInterface(const WCHAR* path) {
    return CreateFileW(path, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                       FILE_FLAG_OVERLAPPED, nullptr);
}

}  // namespace

int32_t OpenDevices(DeviceTable* table, const GUID& interfaceGuid) {
    table->count = table->current = 0;
    HDEVINFO set = SetupDiGetClassDevsW(&interfaceGuid, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
    if (set == INVALID_HANDLE_VALUE) return 0;
    SP_DEVICE_INTERFACE_DATA data{};
    data.cbSize = sizeof data;
    for (DWORD member = 0; table->count < kMaxDevices; ++member) {
        if (!SetupDiEnumDeviceInterfaces(set, nullptr, &interfaceGuid, member, &data)) break;
        DWORD needed = 0;
        SetupDiGetDeviceInterfaceDetailW(set, &data, nullptr, 0, &needed, nullptr);
        // Never smaller than the fixed part: its size field is written before the fetch.
        const size_t size = needed > sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W) ? needed
                                                                                : sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W);
        auto* detail = static_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_W*>(std::calloc(1, size));
        if (!detail) break;
        detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W);
        if (!SetupDiGetDeviceInterfaceDetailW(set, &data, detail, needed, nullptr, nullptr)) {
            std::free(detail);
            break;
        }
        const HANDLE device = OpenInterface(detail->DevicePath);
        if (device != INVALID_HANDLE_VALUE) {
            if (IdentifyDevice(device)) {
                table->handles[table->count] = device;
                table->current = table->count;
                ++table->count;
            } else {
                CloseHandle(device);
            }
        }
        std::free(detail);
    }
    SetupDiDestroyDeviceInfoList(set);
    return table->count;
}

void CloseDevices(DeviceTable* table) {
    for (int32_t i = table->count - 1; i >= 0; --i) {
        if (table->handles[i] != INVALID_HANDLE_VALUE) CloseHandle(table->handles[i]);
        table->handles[i] = INVALID_HANDLE_VALUE;
    }
    table->count = table->current = 0;
}

DeviceTable* GetDeviceTable(bool create) {
    if (!table_ && create) {
        table_ = new (std::nothrow) DeviceTable{};
        if (table_)
            for (HANDLE& h : table_->handles) h = INVALID_HANDLE_VALUE;
    }
    return table_;
}

void FreeDeviceTable() {
    delete table_;
    table_ = nullptr;
}

void SelectDevice(DeviceTable* table, int32_t i) {
    table->current = i < table->count ? table->count - 1 - i : table->count - 1;
}

}  // namespace deviceaccess
