// A test client's view of KoralinDRV through the Win32 platform: discovery,
// the control block, and the commands the machine tests send. Shared by the
// client tests and the separate client program (64-bit and 32-bit).
#pragma once

#include "ControlRequest.h"
#include "ControlRequestFields.h"
#include "cfgmgr32.h"
#include "setupapi.h"
#include "windows.h"

#include <string>
#include <vector>

namespace koralintest {

// {A2531017-D136-4FB6-B86C-0545AF2847A3}
inline const GUID kKoralinInterface = {0xA2531017, 0xD136, 0x4FB6, {0xB8, 0x6C, 0x05, 0x45, 0xAF, 0x28, 0x47, 0xA3}};

// The paths of the present Koralin interfaces, as a program finds them.
inline std::vector<std::wstring> FindKoralins() {
    std::vector<std::wstring> paths;
    HDEVINFO set = SetupDiGetClassDevsW(&kKoralinInterface, nullptr, nullptr, DIGCF_DEVICEINTERFACE | DIGCF_PRESENT);
    if (set == INVALID_HANDLE_VALUE) return paths;
    SP_DEVICE_INTERFACE_DATA data{};
    data.cbSize = sizeof data;
    for (DWORD i = 0; SetupDiEnumDeviceInterfaces(set, nullptr, &kKoralinInterface, i, &data); ++i) {
        DWORD needed = 0;
        SetupDiGetDeviceInterfaceDetailW(set, &data, nullptr, 0, &needed, nullptr);
        std::vector<uint8_t> buffer(needed);
        auto* detail = reinterpret_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_W*>(buffer.data());
        detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W);
        if (SetupDiGetDeviceInterfaceDetailW(set, &data, detail, needed, nullptr, nullptr))
            paths.push_back(detail->DevicePath);
    }
    SetupDiDestroyDeviceInfoList(set);
    return paths;
}

inline ControlRequest Block(uint32_t group, uint32_t command) {
    ControlRequest b{};
    b.group = group;
    b.command = command;
    return b;
}

// A command, synchronously; the block comes back answered. The Win32 error
// (0 on success).
inline DWORD Command(HANDLE device, ControlRequest& b) {
    DWORD bytes = 0;
    if (DeviceIoControl(device, IOCTL_KRL_COMMAND, &b, sizeof b, &b, sizeof b, &bytes, nullptr)) return 0;
    return GetLastError();
}

// A command on a handle opened for overlapped I/O, waited for.
inline DWORD CommandOverlapped(HANDLE device, ControlRequest& b) {
    OVERLAPPED o{};
    o.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    DWORD bytes = 0;
    DWORD error = 0;
    if (!DeviceIoControl(device, IOCTL_KRL_COMMAND, &b, sizeof b, &b, sizeof b, &bytes, &o)) {
        error = GetLastError();
        if (error == ERROR_IO_PENDING) error = GetOverlappedResult(device, &o, &bytes, TRUE) ? 0 : GetLastError();
    }
    CloseHandle(o.hEvent);
    return error;
}

}  // namespace koralintest
