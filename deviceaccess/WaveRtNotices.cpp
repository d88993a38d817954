// The two sample-rate notices to KoralinWdmRt: the first path of its control
// interface's present list, opened for one request and closed again.
#include "ControlRequestFields.h"
#include "DeviceAccess.h"
#include "cfgmgr32.h"

#include <cstdio>
#include <vector>

namespace deviceaccess {
namespace {

// The present paths, each null-ended, the list ended by a second null; an
// empty list on any failure.
std::vector<WCHAR> PresentInterfaces(const GUID& interfaceGuid) {
    GUID guid = interfaceGuid;
    ULONG length = 0;
    if (CM_Get_Device_Interface_List_SizeW(&length, &guid, nullptr, CM_GET_DEVICE_INTERFACE_LIST_PRESENT) != CR_SUCCESS ||
        length == 0)
        return std::vector<WCHAR>(1, 0);
    std::vector<WCHAR> list(length, 0);
    if (CM_Get_Device_Interface_ListW(&guid, nullptr, list.data(), length, CM_GET_DEVICE_INTERFACE_LIST_PRESENT) !=
        CR_SUCCESS)
        return std::vector<WCHAR>(1, 0);
    return list;
}

uint32_t SendNotice(uint32_t command, uint32_t newRate, uint32_t oldRate) {
    const std::vector<WCHAR> list = PresentInterfaces(kWaveRtControlInterface);
    const HANDLE device = CreateFileW(list.data(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                      nullptr, OPEN_EXISTING, 0, nullptr);
    if (device == INVALID_HANDLE_VALUE) {
        // Only the "changed" notice says so; the caller goes on either way.
        if (command == WaveRtRateChanged) {
            std::printf("Failed to open device. Error %d\n", static_cast<int>(GetLastError()));
            std::fflush(stdout);
        }
        return 0;
    }
    ControlRequest b{};
    b.group = DeviceGroup;
    b.command = command;
    RateNoticeFields::NewRate(b) = newRate;
    RateNoticeFields::OldRate(b) = oldRate;
    DWORD bytes = 0;
    DeviceIoControl(device, IOCTL_KRL_NOTIFY, &b, sizeof b, &b, sizeof b, &bytes, nullptr);
    CloseHandle(device);
    return RateNoticeFields::Answer(b);
}

}  // namespace

uint32_t NotifyRateChanging(uint32_t oldRate, uint32_t newRate) { return SendNotice(WaveRtRateChanging, newRate, oldRate); }

uint32_t NotifyRateChanged(uint32_t newRate) { return SendNotice(WaveRtRateChanged, newRate, 0); }

}  // namespace deviceaccess
