// The configuration manager's device-interface lists (cfgmgr32.h): every
// interface of a class as one list of paths, each ended by a null and the
// list by a second one.
#pragma once

#include "windows.h"

using CONFIGRET = DWORD;
using DEVINSTID_W = WCHAR*;
using PZZWSTR = WCHAR*;

constexpr CONFIGRET CR_SUCCESS = 0x00000000;
constexpr CONFIGRET CR_INVALID_POINTER = 0x00000003;
constexpr CONFIGRET CR_INVALID_FLAG = 0x00000004;
constexpr CONFIGRET CR_INVALID_DEVICE_ID = 0x0000001E;
constexpr CONFIGRET CR_BUFFER_SMALL = 0x0000001A;
constexpr CONFIGRET CR_FAILURE = 0x00000013;

constexpr ULONG CM_GET_DEVICE_INTERFACE_LIST_PRESENT = 0x00000000;
constexpr ULONG CM_GET_DEVICE_INTERFACE_LIST_ALL_DEVICES = 0x00000001;

// Sizes are in characters, the final null included. A device id limits the
// list to that device's interfaces.
CONFIGRET WINAPI CM_Get_Device_Interface_List_SizeW(PULONG length, LPGUID interfaceClassGuid, DEVINSTID_W deviceId,
                                                    ULONG flags);
CONFIGRET WINAPI CM_Get_Device_Interface_ListW(LPGUID interfaceClassGuid, DEVINSTID_W deviceId, PZZWSTR buffer,
                                               ULONG bufferLength, ULONG flags);
