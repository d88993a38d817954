// The USB driver interface's helper routines: descriptor parsing and the
// select-configuration request builder. They run in the calling driver, so
// every length a device put into a descriptor is checked against what was
// actually received before it is followed.
#include "usb.h"

namespace {
constexpr ULONG kUsbdTag = MakePoolTag("USBD");

bool Within(const UCHAR* begin, const UCHAR* end, const void* p) {
    auto* q = static_cast<const UCHAR*>(p);
    return q >= begin && q < end;
}
}  // namespace

PUSB_COMMON_DESCRIPTOR USBD_ParseDescriptors(PVOID descriptorBuffer, ULONG totalLength, PVOID startPosition,
                                             LONG descriptorType) {
    if (!descriptorBuffer || !startPosition) return nullptr;
    auto* begin = static_cast<UCHAR*>(descriptorBuffer);
    UCHAR* end = begin + totalLength;
    auto* p = static_cast<UCHAR*>(startPosition);
    if (!Within(begin, end, p)) return nullptr;
    while (end - p >= 2) {
        const UCHAR length = p[0];
        // A zero or one-byte descriptor would never advance; one that runs
        // past the end was cut off. Either way nothing after it can be trusted.
        if (length < 2 || length > end - p) return nullptr;
        if (p[1] == descriptorType) return reinterpret_cast<PUSB_COMMON_DESCRIPTOR>(p);
        p += length;
    }
    return nullptr;
}

PUSB_INTERFACE_DESCRIPTOR USBD_ParseConfigurationDescriptorEx(PUSB_CONFIGURATION_DESCRIPTOR config,
                                                              PVOID startPosition, LONG interfaceNumber,
                                                              LONG alternateSetting, LONG interfaceClass,
                                                              LONG interfaceSubClass, LONG interfaceProtocol) {
    if (!config) return nullptr;
    const ULONG total = config->wTotalLength;
    auto* begin = reinterpret_cast<UCHAR*>(config);
    auto* p = static_cast<UCHAR*>(startPosition ? startPosition : config);
    for (;;) {
        auto* d = USBD_ParseDescriptors(config, total, p, USB_INTERFACE_DESCRIPTOR_TYPE);
        if (!d) return nullptr;
        auto* i = reinterpret_cast<PUSB_INTERFACE_DESCRIPTOR>(d);
        // Short interface descriptors are skipped rather than read past their end.
        if (d->bLength >= sizeof(USB_INTERFACE_DESCRIPTOR) &&
            (interfaceNumber == -1 || i->bInterfaceNumber == interfaceNumber) &&
            (alternateSetting == -1 || i->bAlternateSetting == alternateSetting) &&
            (interfaceClass == -1 || i->bInterfaceClass == interfaceClass) &&
            (interfaceSubClass == -1 || i->bInterfaceSubClass == interfaceSubClass) &&
            (interfaceProtocol == -1 || i->bInterfaceProtocol == interfaceProtocol))
            return i;
        p = reinterpret_cast<UCHAR*>(d) + d->bLength;
        if (p >= begin + total) return nullptr;
    }
}

PURB USBD_CreateConfigurationRequestEx(PUSB_CONFIGURATION_DESCRIPTOR config, PUSBD_INTERFACE_LIST_ENTRY list) {
    if (!config || !list) return nullptr;
    size_t size = offsetof(_URB_SELECT_CONFIGURATION, Interface);
    ULONG count = 0;
    for (PUSBD_INTERFACE_LIST_ENTRY e = list; e->InterfaceDescriptor; ++e, ++count)
        size += GET_USBD_INTERFACE_SIZE(e->InterfaceDescriptor->bNumEndpoints);
    if (count == 0) size += GET_USBD_INTERFACE_SIZE(0);
    if (size > 0xFFFF) return nullptr;  // the request block's length is 16 bits
    auto* urb = static_cast<PURB>(ExAllocatePoolWithTag(NonPagedPool, size, kUsbdTag));
    if (!urb) return nullptr;
    std::memset(urb, 0, size);
    UsbBuildSelectConfigurationRequest(urb, static_cast<USHORT>(size), config);
    auto* at = reinterpret_cast<UCHAR*>(&urb->UrbSelectConfiguration.Interface);
    for (PUSBD_INTERFACE_LIST_ENTRY e = list; e->InterfaceDescriptor; ++e) {
        auto* info = reinterpret_cast<PUSBD_INTERFACE_INFORMATION>(at);
        const UCHAR pipes = e->InterfaceDescriptor->bNumEndpoints;
        info->Length = static_cast<USHORT>(GET_USBD_INTERFACE_SIZE(pipes));
        info->InterfaceNumber = e->InterfaceDescriptor->bInterfaceNumber;
        info->AlternateSetting = e->InterfaceDescriptor->bAlternateSetting;
        info->NumberOfPipes = pipes;
        for (ULONG k = 0; k < pipes; ++k) {
            info->Pipes[k].MaximumTransferSize = USBD_DEFAULT_MAXIMUM_TRANSFER_SIZE;
            info->Pipes[k].PipeFlags = 0;
        }
        e->Interface = info;
        at += info->Length;
    }
    return urb;
}
