// Device-interface enumeration: the setup API's interface sets and the
// configuration manager's interface lists, both from the machine's registry
// of interfaces at the moment of the call.
#include "cfgmgr32.h"
#include "setupapi.h"
#include "win32/MachineConnection.h"

#include <cstring>
#include <cwctype>
#include <string>
#include <vector>

namespace win32 {
namespace {
// The interfaces of a class the machine knows (present only, or all).
bool InterfacePaths(const GUID& interfaceClass, bool presentOnly, std::vector<std::wstring>* paths) {
    paths->clear();
    MachineConnection* c = MachineConnection::Get();
    if (!c) return true;  // no machine: no device
    wire::Writer w;
    w.U32(interfaceClass.Data1).U16(interfaceClass.Data2).U16(interfaceClass.Data3).Raw(interfaceClass.Data4, 8);
    w.U32(presentOnly ? 1 : 0);
    Reply reply = c->Call(wire::ListInterfaces, std::move(w.Data()));
    if (!reply.ok) return true;
    wire::Reader r(reply.frame.payload.data(), reply.frame.payload.size());
    const uint32_t count = r.U32();
    for (uint32_t i = 0; i < count && r.Ok(); ++i) paths->push_back(r.String());
    // The answer must end exactly after the counted strings. If it stops short or has bytes left
    // over, the list is emptied and false is returned, which is the only failing result here.
    if (!r.AtEnd()) {
        paths->clear();
        return false;
    }
    return true;
}

// The object behind an HDEVINFO: the class asked for and a copy of its interface paths taken when
// the set was made. Later arrivals or removals do not change it.
struct InterfaceSet {
    static constexpr uint32_t kMagic = 0x53444B52;
    uint32_t magic = kMagic;
    GUID interfaceClass{};
    std::vector<std::wstring> paths;
};

// Turns a handle back into its set, or null for null, INVALID_HANDLE_VALUE, or an object whose
// first field is not kMagic.
InterfaceSet* SetOf(HDEVINFO set) {
    auto* s = static_cast<InterfaceSet*>(set);
    return s && set != INVALID_HANDLE_VALUE && s->magic == InterfaceSet::kMagic ? s : nullptr;
}

// Lowercases each character with towlower, so non-ASCII characters follow the current C locale.
std::wstring Lower(std::wstring s) {
    for (auto& ch : s) ch = static_cast<wchar_t>(std::towlower(static_cast<wint_t>(ch)));
    return s;
}
}  // namespace
}  // namespace win32

using namespace win32;

HDEVINFO WINAPI SetupDiGetClassDevsW(const GUID* classGuid, PCWSTR, HWND, DWORD flags) {
    // Only interface sets of one named class are served. DIGCF_DEVICEINTERFACE is required. A null
    // class fails with ERROR_INVALID_PARAMETER without DIGCF_ALLCLASSES and with
    // ERROR_NOT_SUPPORTED with it.
    if (!(flags & DIGCF_DEVICEINTERFACE) || (!classGuid && !(flags & DIGCF_ALLCLASSES))) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    if (!classGuid) {  // every class: none of our programs asks
        SetLastError(ERROR_NOT_SUPPORTED);
        return INVALID_HANDLE_VALUE;
    }
    auto* set = new InterfaceSet();
    set->interfaceClass = *classGuid;
    // DIGCF_PRESENT asks for present interfaces only. With no machine the set is still created,
    // just empty.
    if (!InterfacePaths(*classGuid, (flags & DIGCF_PRESENT) != 0, &set->paths)) {
        delete set;
        SetLastError(ERROR_GEN_FAILURE);
        return INVALID_HANDLE_VALUE;
    }
    SetLastError(ERROR_SUCCESS);
    return set;
}

BOOL WINAPI SetupDiEnumDeviceInterfaces(HDEVINFO handle, PSP_DEVINFO_DATA, const GUID* interfaceClassGuid,
                                        DWORD memberIndex, PSP_DEVICE_INTERFACE_DATA data) {
    InterfaceSet* set = SetOf(handle);
    if (!set) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    if (!interfaceClassGuid || !data) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (data->cbSize != sizeof(SP_DEVICE_INTERFACE_DATA)) {
        SetLastError(ERROR_INVALID_USER_BUFFER);
        return FALSE;
    }
    // A class other than the set's ends enumeration as running past the last index does. With 2
    // paths, indexes 0 and 1 succeed and index 2 gives ERROR_NO_MORE_ITEMS.
    if (!(*interfaceClassGuid == set->interfaceClass) || memberIndex >= set->paths.size()) {
        SetLastError(ERROR_NO_MORE_ITEMS);
        return FALSE;
    }
    data->InterfaceClassGuid = set->interfaceClass;
    data->Flags = SPINT_ACTIVE;
    data->Reserved = memberIndex + 1;  // which member: what the detail call reads
    return TRUE;
}

BOOL WINAPI SetupDiGetDeviceInterfaceDetailW(HDEVINFO handle, PSP_DEVICE_INTERFACE_DATA data,
                                             PSP_DEVICE_INTERFACE_DETAIL_DATA_W detail, DWORD detailSize,
                                             PDWORD requiredSize, PSP_DEVINFO_DATA) {
    InterfaceSet* set = SetOf(handle);
    if (!set) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    // Reserved is 1-based, so a zeroed structure names no member. Zero, or a value beyond the
    // set's size, is rejected.
    if (!data || data->cbSize != sizeof(SP_DEVICE_INTERFACE_DATA) || data->Reserved == 0 ||
        data->Reserved > set->paths.size()) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    const std::wstring& path = set->paths[data->Reserved - 1];
    // The needed size is DevicePath's offset plus the path and its null in WCHARs. For example, a
    // 40-character path needs that offset plus 82 bytes.
    const DWORD needed =
        static_cast<DWORD>(offsetof(SP_DEVICE_INTERFACE_DETAIL_DATA_W, DevicePath) + (path.size() + 1) * sizeof(WCHAR));
    if (requiredSize) *requiredSize = needed;
    // In the two-call pattern, the first call passes no buffer and size 0 and gets
    // ERROR_INSUFFICIENT_BUFFER along with the size. A null buffer with a nonzero size is a
    // user-buffer error instead.
    if (!detail) {
        SetLastError(detailSize ? ERROR_INVALID_USER_BUFFER : ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
    }
    // cbSize must be the fixed structure size, not the total needed.
    if (detail->cbSize != sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W)) {
        SetLastError(ERROR_INVALID_USER_BUFFER);
        return FALSE;
    }
    if (detailSize < needed) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
    }
    std::memcpy(detail->DevicePath, path.c_str(), (path.size() + 1) * sizeof(WCHAR));
    return TRUE;
}

BOOL WINAPI SetupDiDestroyDeviceInfoList(HDEVINFO handle) {
    InterfaceSet* set = SetOf(handle);
    if (!set) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    // The magic is cleared before the delete, so the object no longer carries the mark SetOf
    // checks.
    set->magic = 0;
    delete set;
    return TRUE;
}

namespace {
// The list as the configuration manager builds it: each path and its null,
// then one more null. A device id keeps only that device's interfaces.
CONFIGRET BuildList(LPGUID interfaceClass, DEVINSTID_W deviceId, ULONG flags, std::wstring* list) {
    if (!interfaceClass) return CR_INVALID_POINTER;
    // Only CM_GET_DEVICE_INTERFACE_LIST_ALL_DEVICES is accepted. Without it, only present
    // interfaces are listed.
    if (flags & ~CM_GET_DEVICE_INTERFACE_LIST_ALL_DEVICES) return CR_INVALID_FLAG;
    std::vector<std::wstring> paths;
    if (!InterfacePaths(*interfaceClass, !(flags & CM_GET_DEVICE_INTERFACE_LIST_ALL_DEVICES), &paths))
        return CR_FAILURE;
    std::wstring instance;
    if (deviceId && *deviceId) {
        instance = Lower(deviceId);
        for (auto& ch : instance)
            if (ch == L'\\') ch = L'#';
        instance = L"\\\\?\\" + instance + L"#";
    }
    list->clear();
    for (const auto& p : paths) {
        // Each path is lowercased too, and rfind at position 0 is a prefix test.
        if (!instance.empty() && Lower(p).rfind(instance, 0) != 0) continue;
        *list += p;
        list->push_back(L'\0');
    }
    // The closing null ends the list. When nothing matches, the list is that one null, with size
    // 1.
    list->push_back(L'\0');
    return CR_SUCCESS;
}
}  // namespace

CONFIGRET WINAPI CM_Get_Device_Interface_List_SizeW(PULONG length, LPGUID interfaceClassGuid, DEVINSTID_W deviceId,
                                                    ULONG flags) {
    if (!length) return CR_INVALID_POINTER;
    *length = 0;
    std::wstring list;
    const CONFIGRET r = BuildList(interfaceClassGuid, deviceId, flags, &list);
    // The length counts WCHARs, including every null, not bytes.
    if (r == CR_SUCCESS) *length = static_cast<ULONG>(list.size());
    return r;
}

CONFIGRET WINAPI CM_Get_Device_Interface_ListW(LPGUID interfaceClassGuid, DEVINSTID_W deviceId, PZZWSTR buffer,
                                               ULONG bufferLength, ULONG flags) {
    // A null or zero-length buffer is refused, even when the list would be only its closing null.
    if (!buffer || bufferLength == 0) return CR_INVALID_POINTER;
    std::wstring list;
    const CONFIGRET r = BuildList(interfaceClassGuid, deviceId, flags, &list);
    if (r != CR_SUCCESS) return r;
    // Between the size and the list a device may have arrived.
    if (list.size() > bufferLength) return CR_BUFFER_SMALL;
    std::memcpy(buffer, list.data(), list.size() * sizeof(WCHAR));
    return CR_SUCCESS;
}
