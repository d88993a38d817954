// Device control codes as Windows builds them (winioctl.h).
#pragma once

#include "windows.h"

// Packs the fields with shifts and no masking, so method and access must fit two bits each; device
// 0x22, function 0x800, METHOD_BUFFERED, FILE_ANY_ACCESS gives 0x00222000.
constexpr DWORD CTL_CODE(DWORD deviceType, DWORD function, DWORD method, DWORD access) {
    return (deviceType << 16) | (access << 14) | (function << 2) | method;
}
constexpr DWORD METHOD_BUFFERED = 0;
constexpr DWORD METHOD_IN_DIRECT = 1;
constexpr DWORD METHOD_OUT_DIRECT = 2;
constexpr DWORD METHOD_NEITHER = 3;
constexpr DWORD FILE_ANY_ACCESS = 0;
constexpr DWORD FILE_READ_ACCESS = 1;
constexpr DWORD FILE_WRITE_ACCESS = 2;
