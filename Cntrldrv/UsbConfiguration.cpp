// KoralinDRV: USB configuration and device requests.
#include "UsbConfiguration.h"

namespace {

// CUR is one request code in both directions; SendSetCur and SendGetCurByte tell the two apart by
// the transfer direction they build.
constexpr UCHAR kRequestSetCur = 0x01;
constexpr UCHAR kRequestGetCur = 0x01;  // the same code, device to host
// wValue carries the control selector in its high byte and the channel number in its low byte.
constexpr USHORT kSamplingFrequencyControl = 0x0100;  // control 1, channel 0
constexpr USHORT kClockValidControl = 0x0200;         // control 2, channel 0
constexpr ULONG kClockLockPolls = 100;                // 1 ms apart
// SetFeature adds channel + 1 to the low byte, so device channels 1 to 4 are addressed and channel
// number 0 never is. Example: volume for channel 2 is 0x0203.
constexpr USHORT kMuteControl = 0x0100;
constexpr USHORT kVolumeControl = 0x0200;
constexpr USHORT kModeControl = 0x2000;  // vendor control 0x20, channel 0
// GetDescriptor makes retries + 1 attempts, so three in all.
constexpr ULONG kDescriptorRetries = 2;
// Interface numbers are looked up from 0 until all are found or this passes.
constexpr ULONG kLastInterfaceNumber = 256;

// How long a control request may take before it is given up: what Windows
// USB drivers commonly allow (in 100 ns units, relative).
constexpr LONGLONG kControlTimeout = 5LL * 1000 * 10000;

// Returning STATUS_MORE_PROCESSING_REQUIRED halts the request's completion here, so the IRP stays
// allocated until SubmitUrbSync frees it; the event tells the waiting thread the request is
// finished.
NTSTATUS SignalCompletion(PDEVICE_OBJECT, PIRP, PVOID context) {
    KeSetEvent(static_cast<PKEVENT>(context), IO_NO_INCREMENT, FALSE);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

// The pool memory is nonpaged and zeroed. Callers rely on the zeroing, for example for pointer
// arrays with null slots or an interface record with no pipes.
PVOID Allocate(SIZE_T bytes) {
    PVOID p = ExAllocatePoolWithTag(NonPagedPool, bytes, kTagUsb);
    if (p) std::memset(p, 0, bytes);
    return p;
}

// A null pointer is ignored, so cleanup paths can free slots that were never allocated.
void Free(PVOID p) {
    if (p) ExFreePoolWithTag(p, kTagUsb);
}

// SET_CUR to an audio-control entity; returns the submission status.
NTSTATUS SendSetCur(PDEVICE_OBJECT lower, USHORT value, USHORT index, const UCHAR* data, ULONG length) {
    // The URB and its payload share one allocation, with the payload just after the URB, and one
    // Free releases both after the synchronous submission returns.
    constexpr ULONG kUrbSize = sizeof(_URB_CONTROL_VENDOR_OR_CLASS_REQUEST);
    auto* block = static_cast<UCHAR*>(Allocate(kUrbSize + length));
    if (!block) return STATUS_INSUFFICIENT_RESOURCES;
    auto* urb = reinterpret_cast<PURB>(block);
    UCHAR* payload = block + kUrbSize;
    std::memcpy(payload, data, length);
    UsbBuildVendorRequest(urb, URB_FUNCTION_CLASS_INTERFACE, kUrbSize, USBD_TRANSFER_DIRECTION_OUT, 0, kRequestSetCur,
                          value, index, payload, nullptr, length, nullptr);
    const NTSTATUS status = SubmitUrbSync(lower, urb);
    Free(block);
    return status;
}

// GET_CUR of a one-byte control of an audio-control entity.
NTSTATUS SendGetCurByte(PDEVICE_OBJECT lower, USHORT value, USHORT index, UCHAR* byte) {
    constexpr ULONG kUrbSize = sizeof(_URB_CONTROL_VENDOR_OR_CLASS_REQUEST);
    auto* block = static_cast<UCHAR*>(Allocate(kUrbSize + 1));
    if (!block) return STATUS_INSUFFICIENT_RESOURCES;
    auto* urb = reinterpret_cast<PURB>(block);
    UCHAR* payload = block + kUrbSize;
    // Short transfers are allowed, so a reply of fewer bytes is not reported as an error by the
    // stack.
    UsbBuildVendorRequest(urb, URB_FUNCTION_CLASS_INTERFACE, kUrbSize,
                          USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK, 0, kRequestGetCur, value, index, payload,
                          nullptr, 1, nullptr);
    const NTSTATUS status = SubmitUrbSync(lower, urb);
    const ULONG received = reinterpret_cast<_URB_CONTROL_VENDOR_OR_CLASS_REQUEST*>(urb)->TransferBufferLength;
    *byte = NT_SUCCESS(status) && received == 1 ? payload[0] : 0;
    Free(block);
    return status;
}

// A new rate is usable once the device's clock has locked to it: until then
// its converters play and record nothing, and what is streamed to it is lost.
// Polled 1 ms apart, a hundred times at most: a device that never says so is
// streamed to anyway.
void WaitForClockValid(PDEVICE_OBJECT lower) {
    for (ULONG attempt = 0; attempt < kClockLockPolls; ++attempt) {
        UCHAR valid = 0;
        // A failing request ends the wait at once, and the device is then streamed to as one that
        // cannot report its clock.
        if (!NT_SUCCESS(SendGetCurByte(lower, kClockValidControl, kClockSourceEntity << 8, &valid))) return;
        if (valid) return;
        LARGE_INTEGER wait;
        // A negative value means relative time: 10,000 units of 100 ns is 1 ms.
        wait.QuadPart = -10000;  // 1 ms
        KeDelayExecutionThread(KernelMode, FALSE, &wait);
    }
    KRL_PRINT("DRV clock not valid after the rate change\n");
}

// Class requests report a refused or failed request as a device data error.
NTSTATUS ClassResult(NTSTATUS status) {
    // An allocation failure passes through unchanged. Every other failure, a timeout included,
    // becomes STATUS_DEVICE_DATA_ERROR, and any success becomes STATUS_SUCCESS.
    if (status == STATUS_INSUFFICIENT_RESOURCES) return status;
    return NT_SUCCESS(status) ? STATUS_SUCCESS : STATUS_DEVICE_DATA_ERROR;
}

// Entries may be null, and the state is left empty so a second call does nothing.
void FreeInterfaces(UsbState& usb) {
    if (usb.interfaces) {
        for (ULONG i = 0; i < usb.interfaceCount; ++i) Free(usb.interfaces[i]);
        Free(usb.interfaces);
    }
    usb.interfaces = nullptr;
    usb.interfaceCount = 0;
}

// Pipes a copied interface record really holds, whatever it claims.
ULONG PipesIn(const USBD_INTERFACE_INFORMATION* info) {
    // GET_USBD_INTERFACE_SIZE(0) is the record's size without pipes. Example: a record with room
    // for two pipes that claims five yields 2; a record shorter than the header yields 0.
    if (info->Length < GET_USBD_INTERFACE_SIZE(0)) return 0;
    const ULONG room = (info->Length - GET_USBD_INTERFACE_SIZE(0)) / sizeof(USBD_PIPE_INFORMATION);
    return info->NumberOfPipes < room ? info->NumberOfPipes : room;
}

// Flattens the pipes of every copied interface, in interface order, into usb.pipes, up to
// kMaxPipes. Every change to the interface copies is followed by this call, and pipe indices can
// shift.
void RebuildPipes(UsbState& usb) {
    usb.pipeCount = 0;
    std::memset(usb.pipes, 0, sizeof usb.pipes);
    for (ULONG i = 0; i < usb.interfaceCount; ++i) {
        const USBD_INTERFACE_INFORMATION* info = usb.interfaces[i];
        if (!info) continue;
        const USBD_PIPE_INFORMATION* pipes = info->Pipes;
        const ULONG n = PipesIn(info);
        for (ULONG k = 0; k < n && usb.pipeCount < kMaxPipes; ++k) usb.pipes[usb.pipeCount++] = pipes[k];
    }
}

}  // namespace

// Everything is zeroed: no copies, no handle and alternates 0. Then the two streaming interface
// numbers get their defaults, 2 and 1.
void InitUsbState(UsbState& usb) {
    std::memset(&usb, 0, sizeof usb);
    usb.firstStreamInterface = 2;
    usb.secondStreamInterface = 1;
}

NTSTATUS SubmitUrbSync(PDEVICE_OBJECT lowerDevice, PURB urb) {
    // The request is the driver's own, taken back by its completion routine:
    // one that timed out can be cancelled without racing its completion.
    PIRP irp = IoAllocateIrp(lowerDevice->StackSize, FALSE);
    if (!irp) return STATUS_INSUFFICIENT_RESOURCES;
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
    next->Parameters.DeviceIoControl.IoControlCode = IOCTL_INTERNAL_USB_SUBMIT_URB;
    next->Parameters.Others.Argument1 = urb;
    // The routine is called on success, error and cancel alike, so the event is set whatever
    // happens.
    IoSetCompletionRoutine(irp, SignalCompletion, &done, TRUE, TRUE, TRUE);
    // The return value is not used; the result is read from the IRP once the event is set.
    IoCallDriver(lowerDevice, irp);
    // The USB stack has no timeout of its own: a device that never answers
    // leaves the request pending for good.
    LARGE_INTEGER timeout;
    // A negative value means relative time: 5 * 1000 * 10000 units of 100 ns is five seconds.
    timeout.QuadPart = -kControlTimeout;
    NTSTATUS status;
    if (KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, &timeout) == STATUS_TIMEOUT) {
        IoCancelIrp(irp);
        // The request and its URB are ours again only once it has completed.
        KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
        // A request that timed out reports STATUS_IO_TIMEOUT, even if it completed just after the
        // timeout.
        status = STATUS_IO_TIMEOUT;
    } else {
        status = irp->IoStatus.Status;
    }
    // The completion routine kept the IRP, so it is freed here, after the last read of its status.
    // The waits mean the caller must be at an IRQL where waiting is allowed.
    IoFreeIrp(irp);
    return status;
}

// On success only, *buffer gets a zeroed allocation of exactly length bytes, which the caller
// frees with Free. On failure it stays null, and the result is the last attempt's status.
NTSTATUS GetDescriptor(PDEVICE_OBJECT lowerDevice, ULONG recipient, UCHAR descriptorType, UCHAR index,
                       USHORT languageId, ULONG retries, ULONG length, PVOID* buffer) {
    *buffer = nullptr;
    USHORT function;
    // The builder below always fills in a request to the device; the recipient picks the function
    // that replaces it.
    switch (recipient) {
        case kRecipientDevice: function = URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE; break;
        case kRecipientInterface: function = URB_FUNCTION_GET_DESCRIPTOR_FROM_INTERFACE; break;
        case kRecipientEndpoint: function = URB_FUNCTION_GET_DESCRIPTOR_FROM_ENDPOINT; break;
        default: return STATUS_INVALID_PARAMETER;
    }
    auto* urb = static_cast<PURB>(Allocate(sizeof(_URB_CONTROL_DESCRIPTOR_REQUEST)));
    auto* data = static_cast<UCHAR*>(urb ? Allocate(length) : nullptr);
    if (!data) {
        Free(urb);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    NTSTATUS status = STATUS_DEVICE_DATA_ERROR;
    for (ULONG attempt = 0; attempt <= retries; ++attempt) {
        // Both buffers are cleared before each attempt, so nothing left from an earlier reply can
        // pass the checks.
        std::memset(urb, 0, sizeof(_URB_CONTROL_DESCRIPTOR_REQUEST));
        std::memset(data, 0, length);
        UsbBuildGetDescriptorRequest(urb, sizeof(_URB_CONTROL_DESCRIPTOR_REQUEST), descriptorType, index, languageId,
                                     data, nullptr, length, nullptr);
        // The block is the descriptor request's size, smaller than the URB union.
        auto* request = reinterpret_cast<_URB_CONTROL_DESCRIPTOR_REQUEST*>(urb);
        request->Hdr.Function = function;
        status = SubmitUrbSync(lowerDevice, urb);
        if (!NT_SUCCESS(status)) continue;
        const ULONG received = request->TransferBufferLength;
        // A reply counts only when it filled the whole buffer and its byte 1, bDescriptorType,
        // names the type asked for; length >= 2 keeps data[1] inside the buffer. So a device that
        // sends less than asked fails, for example a configuration shorter than its wTotalLength.
        if (received == length && length >= 2 && data[1] == descriptorType) {
            Free(urb);
            *buffer = data;
            return STATUS_SUCCESS;
        }
        status = STATUS_DEVICE_DATA_ERROR;  // it answered, but not with the descriptor asked for
    }
    Free(urb);
    Free(data);
    return status;
}

NTSTATUS ReadStringDescriptor(PDEVICE_OBJECT lowerDevice, UCHAR index) {
    PVOID head = nullptr;
    // The first 4 bytes are enough to learn bLength from byte 0. Example: bLength 18 leads to a
    // second read of 18 bytes, all of which must arrive.
    NTSTATUS status =
        GetDescriptor(lowerDevice, kRecipientDevice, USB_STRING_DESCRIPTOR_TYPE, index, 0, kDescriptorRetries, 4, &head);
    if (!NT_SUCCESS(status)) return status;
    const ULONG length = static_cast<UCHAR*>(head)[0];
    Free(head);
    // A string descriptor shorter than the four bytes just read is refused.
    if (length < 4) return STATUS_DEVICE_DATA_ERROR;
    PVOID text = nullptr;
    status = GetDescriptor(lowerDevice, kRecipientDevice, USB_STRING_DESCRIPTOR_TYPE, index, 0, kDescriptorRetries,
                           length, &text);
    Free(text);  // read for the device's sake; the text is not used
    return status;
}

// The order is: drop the old copies, read the device descriptor, read the configuration header for
// wTotalLength, read the whole configuration, read the manufacturer and product strings, then
// select. A failure before the configuration copy is kept returns with no copies; a later failure
// releases everything read.
NTSTATUS ReadDeviceConfiguration(PDEVICE_OBJECT lowerDevice, UsbState& usb) {
    ReleaseUsbCopies(usb);
    PVOID buffer = nullptr;
    NTSTATUS status = GetDescriptor(lowerDevice, kRecipientDevice, USB_DEVICE_DESCRIPTOR_TYPE, 0, 0, kDescriptorRetries,
                                    sizeof(USB_DEVICE_DESCRIPTOR), &buffer);
    if (!NT_SUCCESS(status)) return status;
    std::memcpy(&usb.deviceDescriptor, buffer, sizeof(USB_DEVICE_DESCRIPTOR));
    Free(buffer);

    status = GetDescriptor(lowerDevice, kRecipientDevice, USB_CONFIGURATION_DESCRIPTOR_TYPE, 0, 0, kDescriptorRetries,
                           sizeof(USB_CONFIGURATION_DESCRIPTOR), &buffer);
    if (!NT_SUCCESS(status)) return status;
    // The header alone is read first to learn the length of the whole configuration, with its
    // interface and endpoint descriptors.
    const ULONG total = static_cast<PUSB_CONFIGURATION_DESCRIPTOR>(buffer)->wTotalLength;
    Free(buffer);
    // A total below the header's own size cannot be a configuration.
    if (total < sizeof(USB_CONFIGURATION_DESCRIPTOR)) return STATUS_DEVICE_DATA_ERROR;

    status = GetDescriptor(lowerDevice, kRecipientDevice, USB_CONFIGURATION_DESCRIPTOR_TYPE, 0, 0, kDescriptorRetries,
                           total, &buffer);
    if (!NT_SUCCESS(status)) return status;
    auto* config = static_cast<PUSB_CONFIGURATION_DESCRIPTOR>(buffer);
    // Everything later walks the copy by its own wTotalLength, so it must not
    // claim more than was received.
    if (config->wTotalLength != total) {
        Free(buffer);
        return STATUS_DEVICE_DATA_ERROR;
    }
    // usb owns the configuration buffer from here on, and ReleaseUsbCopies frees it.
    usb.configDescriptor = config;
    usb.configLength = total;

    status = ReadStringDescriptor(lowerDevice, usb.deviceDescriptor.iManufacturer);
    if (NT_SUCCESS(status)) status = ReadStringDescriptor(lowerDevice, usb.deviceDescriptor.iProduct);
    if (NT_SUCCESS(status)) status = SelectConfiguration(lowerDevice, usb);
    if (!NT_SUCCESS(status)) ReleaseUsbCopies(usb);
    return status;
}

NTSTATUS SelectConfiguration(PDEVICE_OBJECT lowerDevice, UsbState& usb) {
    PUSB_CONFIGURATION_DESCRIPTOR config = usb.configDescriptor;
    if (!config) return STATUS_DEVICE_DOES_NOT_EXIST;
    const ULONG n = config->bNumInterfaces;
    // A configuration without interfaces is refused with this status.
    if (n == 0) return STATUS_INSUFFICIENT_RESOURCES;

    // The list has n + 1 zeroed entries; the last stays null and ends the list for
    // USBD_CreateConfigurationRequestEx.
    auto* list = static_cast<PUSBD_INTERFACE_LIST_ENTRY>(Allocate((n + 1) * sizeof(USBD_INTERFACE_LIST_ENTRY)));
    if (!list) return STATUS_INSUFFICIENT_RESOURCES;
    ULONG found = 0;
    // Interface numbers need not be contiguous, so numbers are tried from 0, alternate setting 0,
    // until n are found. Example: n = 3 with interfaces 0, 1 and 3: number 2 finds nothing, and 3
    // completes the list.
    for (ULONG i = 0; found < n; ++i) {
        // Once numbers 0 to 256 have all been tried with interfaces still missing, the
        // configuration is refused.
        if (i > kLastInterfaceNumber) {
            Free(list);
            return STATUS_INSUFFICIENT_RESOURCES;
        }
        PUSB_INTERFACE_DESCRIPTOR d =
            USBD_ParseConfigurationDescriptorEx(config, config, static_cast<LONG>(i), 0, -1, -1, -1);
        if (d) list[found++].InterfaceDescriptor = d;
    }

    // The request points each list entry's Interface at its record inside the URB, which is where
    // the selection's results land.
    PURB urb = USBD_CreateConfigurationRequestEx(config, list);
    // Every copy is allocated before the device is touched, so a success on
    // the bus never meets a failure here.
    auto* copies = static_cast<PUSBD_INTERFACE_INFORMATION*>(Allocate(n * sizeof(PUSBD_INTERFACE_INFORMATION)));
    bool ok = urb && copies;
    for (ULONG k = 0; ok && k < n; ++k) {
        // Each copy is the size the URB's record gives, pipes included. Because ok is tested
        // first, a null urb never reaches this read.
        copies[k] = static_cast<PUSBD_INTERFACE_INFORMATION>(Allocate(list[k].Interface->Length));
        ok = copies[k] != nullptr;
    }
    NTSTATUS status = ok ? SubmitUrbSync(lowerDevice, urb) : STATUS_INSUFFICIENT_RESOURCES;
    // Only on success are the old copies dropped and the new ones adopted, so a failed selection
    // leaves the previous state as it was.
    if (NT_SUCCESS(status)) {
        FreeInterfaces(usb);
        usb.configHandle = urb->UrbSelectConfiguration.ConfigurationHandle;
        for (ULONG k = 0; k < n; ++k) std::memcpy(copies[k], list[k].Interface, list[k].Interface->Length);
        usb.interfaces = copies;
        usb.interfaceCount = n;
        // usb now owns the copies; nulling the local pointer keeps the cleanup below from freeing
        // them.
        copies = nullptr;
        RebuildPipes(usb);
    }
    if (copies) {
        // Allocate zeroed the array, so slots never allocated are null, and Free skips them.
        for (ULONG k = 0; k < n; ++k) Free(copies[k]);
        Free(copies);
    }
    // This URB came from USBD_CreateConfigurationRequestEx, not from Allocate, so it is freed with
    // ExFreePool rather than the tagged Free.
    if (urb) ExFreePool(urb);
    Free(list);
    return status;
}

NTSTATUS SelectAlternate(PDEVICE_OBJECT lowerDevice, UsbState& usb, UCHAR interfaceNumber, UCHAR alternate) {
    // Needs a configuration that was both read and selected; ReleaseUsbCopies clears both.
    if (!usb.configDescriptor || !usb.configHandle) return STATUS_DEVICE_DOES_NOT_EXIST;
    PUSB_INTERFACE_DESCRIPTOR d =
        USBD_ParseConfigurationDescriptorEx(usb.configDescriptor, usb.configDescriptor, interfaceNumber, alternate, -1, -1, -1);
    if (!d) return STATUS_INVALID_PARAMETER;
    // The endpoint count of the requested setting sizes both the URB and the interface record.
    const ULONG e = d->bNumEndpoints;
    const ULONG urbSize = GET_SELECT_INTERFACE_REQUEST_SIZE(e);
    const ULONG infoSize = GET_USBD_INTERFACE_SIZE(e);
    auto* urb = static_cast<PURB>(Allocate(urbSize));
    auto* replacement = static_cast<PUSBD_INTERFACE_INFORMATION>(urb ? Allocate(infoSize) : nullptr);
    if (!replacement) {
        Free(urb);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    UsbBuildSelectInterfaceRequest(urb, static_cast<USHORT>(urbSize), usb.configHandle, interfaceNumber, alternate);
    PUSBD_INTERFACE_INFORMATION info = &urb->UrbSelectInterface.Interface;
    info->Length = static_cast<USHORT>(infoSize);
    info->NumberOfPipes = e;
    PUSBD_PIPE_INFORMATION pipes = info->Pipes;
    // Every pipe asks for the default maximum transfer size.
    for (ULONG k = 0; k < e; ++k) pipes[k].MaximumTransferSize = USBD_DEFAULT_MAXIMUM_TRANSFER_SIZE;

    const NTSTATUS status = SubmitUrbSync(lowerDevice, urb);
    if (NT_SUCCESS(status)) {
        // The reply, pipe handles included, becomes the interface's new record.
        std::memcpy(replacement, info, infoSize);
    } else {
        // The setting failed: the interface keeps no pipes, so the engine
        // finds no endpoint on it.
        replacement->Length = static_cast<USHORT>(infoSize);
        replacement->InterfaceNumber = interfaceNumber;
        replacement->AlternateSetting = alternate;
    }
    Free(urb);

    // The record replaces the copy with the same interface number. With no such copy it is freed,
    // and the interfaces stay as they were.
    bool replaced = false;
    for (ULONG i = 0; i < usb.interfaceCount; ++i) {
        if (usb.interfaces[i] && usb.interfaces[i]->InterfaceNumber == interfaceNumber) {
            Free(usb.interfaces[i]);
            usb.interfaces[i] = replacement;
            replaced = true;
            break;
        }
    }
    if (!replaced) Free(replacement);
    // Pipes are rebuilt even after a failure, so the failed interface's pipes drop out of
    // usb.pipes.
    RebuildPipes(usb);
    // The status is the selection's, though the copies have changed either way.
    return status;
}

NTSTATUS ResetPipe(PDEVICE_OBJECT lowerDevice, USBD_PIPE_HANDLE pipeHandle) {
    auto* urb = static_cast<PURB>(Allocate(sizeof(_URB_PIPE_REQUEST)));
    if (!urb) return STATUS_INSUFFICIENT_RESOURCES;
    UsbBuildPipeRequest(urb, URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL, pipeHandle);
    const NTSTATUS status = SubmitUrbSync(lowerDevice, urb);
    Free(urb);
    // NTSTATUS values below zero are warnings and errors; any other value, informational ones
    // included, becomes STATUS_SUCCESS.
    return status < 0 ? status : STATUS_SUCCESS;
}

NTSTATUS GetPipePathDelays(PDEVICE_OBJECT lowerDevice, USBD_PIPE_HANDLE pipeHandle, ULONG* sendMs,
                           ULONG* completionMs) {
    auto* urb = static_cast<_URB_GET_ISOCH_PIPE_TRANSFER_PATH_DELAYS*>(
        Allocate(sizeof(_URB_GET_ISOCH_PIPE_TRANSFER_PATH_DELAYS)));
    if (!urb) return STATUS_INSUFFICIENT_RESOURCES;
    // The URB is built by hand on a zeroed allocation: only the header and the pipe are filled in.
    urb->Hdr.Length = sizeof(_URB_GET_ISOCH_PIPE_TRANSFER_PATH_DELAYS);
    urb->Hdr.Function = URB_FUNCTION_GET_ISOCH_PIPE_TRANSFER_PATH_DELAYS;
    urb->PipeHandle = pipeHandle;
    const NTSTATUS status = SubmitUrbSync(lowerDevice, reinterpret_cast<PURB>(urb));
    // The two delays are written only on success; on failure the caller's values are left as they
    // were.
    if (NT_SUCCESS(status)) {
        *sendMs = urb->MaximumSendPathDelayInMilliSeconds;
        *completionMs = urb->MaximumCompletionPathDelayInMilliSeconds;
    }
    Free(urb);
    return status;
}

NTSTATUS SetDeviceSampleRate(PDEVICE_OBJECT lowerDevice, ULONG rate) {
    // The rate goes out little-endian, lowest byte first. Example: 48000 is 0x0000BB80 and is sent
    // as 0x80, 0xBB, 0x00, 0x00.
    const UCHAR data[4] = {static_cast<UCHAR>(rate), static_cast<UCHAR>(rate >> 8), static_cast<UCHAR>(rate >> 16),
                           static_cast<UCHAR>(rate >> 24)};
    const NTSTATUS status = ClassResult(SendSetCur(lowerDevice, kSamplingFrequencyControl, kClockSourceEntity << 8, data, 4));
    // The clock is waited for only when the device accepted the rate. The result is the request's,
    // whether or not the clock reported valid.
    if (NT_SUCCESS(status)) WaitForClockValid(lowerDevice);
    return status;
}

NTSTATUS SetFeature(PDEVICE_OBJECT lowerDevice, FeatureUnit unit, ULONG channel, LONG value, FeatureKind kind) {
    // Only channels 0 to 3 and the two feature units are accepted.
    if (channel > 3 || (unit != kOutputFeatureUnit && unit != kInputFeatureUnit)) return STATUS_INVALID_PARAMETER;
    // wIndex carries the unit in its high byte and interface 0 in its low byte.
    const USHORT index = static_cast<USHORT>(unit << 8);
    if (kind == kFeatureMute) {
        // Any non-zero value mutes.
        const UCHAR data[1] = {static_cast<UCHAR>(value != 0 ? 1 : 0)};
        return ClassResult(SendSetCur(lowerDevice, static_cast<USHORT>(kMuteControl + channel + 1), index, data, 1));
    }
    if (kind != kFeatureVolume) return STATUS_INVALID_PARAMETER;
    // 1/256 dB steps as a signed 16-bit value: the low 16 bits, little-endian.
    const auto v = static_cast<USHORT>(static_cast<ULONG>(value) & 0xFFFF);
    // Example: -256 keeps 0xFF00 and goes out as 0x00, 0xFF. Bits above the low 16 are dropped, so
    // 0x10005 sends 5.
    const UCHAR data[2] = {static_cast<UCHAR>(v), static_cast<UCHAR>(v >> 8)};
    return ClassResult(SendSetCur(lowerDevice, static_cast<USHORT>(kVolumeControl + channel + 1), index, data, 2));
}

NTSTATUS SendModeSequence(PDEVICE_OBJECT lowerDevice, UCHAR mode) {
    // Only modes from kModeOne through kModeLoopbackOff are sent.
    if (mode < kModeOne || mode > kModeLoopbackOff) return STATUS_INVALID_PARAMETER;
    // The mode byte always comes third, after the two guard bytes, and each byte goes in its own
    // SET_CUR.
    const UCHAR sequence[3] = {kModeGuard1, kModeGuard2, mode};
    for (UCHAR byte : sequence) {
        const NTSTATUS status =
            ClassResult(SendSetCur(lowerDevice, kModeControl, static_cast<USHORT>(kOutputFeatureUnit << 8), &byte, 1));
        if (!NT_SUCCESS(status)) return status;  // a broken sequence sends nothing further
    }
    return STATUS_SUCCESS;
}

NTSTATUS SelectStreamingInterfaces(PDEVICE_OBJECT lowerDevice, UsbState& usb) {
    // Both interfaces are selected even if the first fails; a failure of the first is reported in
    // place of the second's result.
    const NTSTATUS first = SelectAlternate(lowerDevice, usb, usb.firstStreamInterface, usb.firstStreamAlternate);
    const NTSTATUS second = SelectAlternate(lowerDevice, usb, usb.secondStreamInterface, usb.secondStreamAlternate);
    return NT_SUCCESS(first) ? second : first;
}

NTSTATUS DeselectStreamingInterfaces(PDEVICE_OBJECT lowerDevice, UsbState& usb) {
    // Each interface goes back to alternate 0, the first before the second; a failure on the first
    // leaves the second untouched.
    NTSTATUS status = SelectAlternate(lowerDevice, usb, usb.firstStreamInterface, 0);
    if (NT_SUCCESS(status)) status = SelectAlternate(lowerDevice, usb, usb.secondStreamInterface, 0);
    return status;
}

// Only the host-side copies go, and the device is not told. With configHandle cleared,
// SelectAlternate refuses until a configuration is selected again.
void ReleaseUsbCopies(UsbState& usb) {
    FreeInterfaces(usb);
    Free(usb.configDescriptor);
    usb.configDescriptor = nullptr;
    usb.configLength = 0;
    usb.configHandle = nullptr;
    usb.pipeCount = 0;
    std::memset(usb.pipes, 0, sizeof usb.pipes);
}

NTSTATUS ReleaseConfiguration(PDEVICE_OBJECT lowerDevice, UsbState& usb) {
    NTSTATUS status = STATUS_SUCCESS;
    // Nothing is sent when no configuration is selected or there is no lower device.
    if (usb.configHandle && lowerDevice) {
        auto* urb = static_cast<PURB>(Allocate(SELECT_CONFIGURATION_NO_CONFIGURATION_SIZE));
        if (urb) {
            // A null descriptor builds the request that leaves the device unconfigured.
            UsbBuildSelectConfigurationRequest(urb, SELECT_CONFIGURATION_NO_CONFIGURATION_SIZE, nullptr);
            status = SubmitUrbSync(lowerDevice, urb);
            Free(urb);
        } else {
            status = STATUS_INSUFFICIENT_RESOURCES;
        }
    }
    // The copies are released whatever the request returned.
    ReleaseUsbCopies(usb);
    return status;
}
