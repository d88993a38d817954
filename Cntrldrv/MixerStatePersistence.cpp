// The mixer state in the device's driver settings key: one binary value,
// "MixerKORALIN223", loaded over the defaults at every start and written back
// whole at every save point.
#include "DeviceState.h"

namespace {

// Room for the value's full information with an 852-byte state in it; a
// stored value too long for it is not a mixer state.
constexpr ULONG kQueryBytes = 940;
// What a stored value longer than the record reports (0xC0000023).
constexpr NTSTATUS kStoredValueTooLong = STATUS_BUFFER_TOO_SMALL;

// "MixerKORALIN" with the model digits, in a buffer of 16 characters.
struct ValueName {
    ValueName() {
        RtlStringCbPrintfW(text, sizeof text, L"%ls%d%d%d", L"MixerKORALIN", 2, 2, 3);
        RtlInitUnicodeString(&name, text);
    }
    WCHAR text[16];
    UNICODE_STRING name;
};

// Copies the stored value over `state`, never more than was stored.
NTSTATUS ReadStoredState(HANDLE key, MixerState& state) {
    auto* info = static_cast<KEY_VALUE_FULL_INFORMATION*>(ExAllocatePoolWithTag(PagedPool, kQueryBytes, kTagState));
    if (!info) return STATUS_INSUFFICIENT_RESOURCES;
    ValueName value;
    ULONG needed = 0;
    NTSTATUS status = ZwQueryValueKey(key, &value.name, KeyValueFullInformation, info, kQueryBytes, &needed);
    const bool headerRead = NT_SUCCESS(status) || status == STATUS_BUFFER_OVERFLOW;
    if (headerRead && info->DataLength > sizeof(MixerState)) {
        status = kStoredValueTooLong;
    } else if (NT_SUCCESS(status)) {
        if (info->DataOffset > kQueryBytes || kQueryBytes - info->DataOffset < info->DataLength) {
            status = STATUS_UNSUCCESSFUL;  // the store's record does not describe itself
        } else if (info->DataLength) {
            std::memcpy(&state, reinterpret_cast<const UCHAR*>(info) + info->DataOffset, info->DataLength);
        }
    }
    ExFreePoolWithTag(info, kTagState);
    return status;
}

}  // namespace

MixerState LoadMixerState(PDEVICE_OBJECT physicalDevice) {
    MixerState state = DefaultMixerState();
    HANDLE key = nullptr;
    NTSTATUS status = IoOpenDeviceRegistryKey(physicalDevice, PLUGPLAY_REGKEY_DRIVER, KEY_READ, &key);
    if (NT_SUCCESS(status)) {
        status = ReadStoredState(key, state);
        ZwClose(key);
    }
    // A value that could not be used leaves the defaults, whatever it held.
    if (!NT_SUCCESS(status)) {
        state = DefaultMixerState();
        KRL_PRINT("LoadRegistry %X\n", static_cast<unsigned>(status));
    }
    return state;
}

void SaveMixerState(DeviceState* state) {
    // A start that failed before loading tears down with the defaults in hand.
    if (!state->mixerLoaded) return;
    HANDLE key = nullptr;
    NTSTATUS status = IoOpenDeviceRegistryKey(state->record->physicalDevice, PLUGPLAY_REGKEY_DRIVER, KEY_WRITE, &key);
    if (NT_SUCCESS(status)) {
        ValueName value;
        status = ZwSetValueKey(key, &value.name, 0, REG_BINARY, &state->mixer, sizeof(MixerState));
        ZwClose(key);
    }
    if (!NT_SUCCESS(status)) KRL_PRINT("SaveRegistry %X\n", static_cast<unsigned>(status));
}
