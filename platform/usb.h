// USB driver interface: request blocks (URBs), the USB stack's interface and
// pipe information, USB descriptors, status codes and the helper routines a
// function driver uses to build and parse them. Declared from what Koralin's
// drivers need, with the Windows names, and served by the host-controller
// model in platform/usbstack.
//
// Layouts follow the x86-64 USB stack so that the sizes drivers compute hold:
// interface information 24 + 24 per pipe, select-interface request 56 + 24 per
// pipe, pipe request 40, select-configuration without a configuration 40,
// isochronous request 152 + 12 per packet.
#pragma once

#include "wdm.h"

#include <cstddef>
#include <cstdint>

// ---------------------------------------------------------------- descriptors
constexpr UCHAR USB_DEVICE_DESCRIPTOR_TYPE = 0x01;
constexpr UCHAR USB_CONFIGURATION_DESCRIPTOR_TYPE = 0x02;
constexpr UCHAR USB_STRING_DESCRIPTOR_TYPE = 0x03;
constexpr UCHAR USB_INTERFACE_DESCRIPTOR_TYPE = 0x04;
constexpr UCHAR USB_ENDPOINT_DESCRIPTOR_TYPE = 0x05;

constexpr UCHAR USB_ENDPOINT_DIRECTION_MASK = 0x80;
constexpr UCHAR USB_ENDPOINT_TYPE_MASK = 0x03;
constexpr UCHAR USB_ENDPOINT_TYPE_CONTROL = 0x00;
constexpr UCHAR USB_ENDPOINT_TYPE_ISOCHRONOUS = 0x01;
constexpr UCHAR USB_ENDPOINT_TYPE_BULK = 0x02;
constexpr UCHAR USB_ENDPOINT_TYPE_INTERRUPT = 0x03;
inline bool USB_ENDPOINT_DIRECTION_IN(UCHAR address) { return (address & USB_ENDPOINT_DIRECTION_MASK) != 0; }
inline bool USB_ENDPOINT_DIRECTION_OUT(UCHAR address) { return (address & USB_ENDPOINT_DIRECTION_MASK) == 0; }

#pragma pack(push, 1)
struct USB_COMMON_DESCRIPTOR {
    UCHAR bLength;
    UCHAR bDescriptorType;
};

struct USB_DEVICE_DESCRIPTOR {
    UCHAR bLength;
    UCHAR bDescriptorType;
    USHORT bcdUSB;
    UCHAR bDeviceClass;
    UCHAR bDeviceSubClass;
    UCHAR bDeviceProtocol;
    UCHAR bMaxPacketSize0;
    USHORT idVendor;
    USHORT idProduct;
    USHORT bcdDevice;
    UCHAR iManufacturer;
    UCHAR iProduct;
    UCHAR iSerialNumber;
    UCHAR bNumConfigurations;
};

struct USB_CONFIGURATION_DESCRIPTOR {
    UCHAR bLength;
    UCHAR bDescriptorType;
    USHORT wTotalLength;
    UCHAR bNumInterfaces;
    UCHAR bConfigurationValue;
    UCHAR iConfiguration;
    UCHAR bmAttributes;
    UCHAR MaxPower;
};

struct USB_INTERFACE_DESCRIPTOR {
    UCHAR bLength;
    UCHAR bDescriptorType;
    UCHAR bInterfaceNumber;
    UCHAR bAlternateSetting;
    UCHAR bNumEndpoints;
    UCHAR bInterfaceClass;
    UCHAR bInterfaceSubClass;
    UCHAR bInterfaceProtocol;
    UCHAR iInterface;
};

struct USB_ENDPOINT_DESCRIPTOR {
    UCHAR bLength;
    UCHAR bDescriptorType;
    UCHAR bEndpointAddress;
    UCHAR bmAttributes;
    USHORT wMaxPacketSize;
    UCHAR bInterval;
};

// Text is UTF-16LE on the wire; USHORT keeps it two bytes per unit here.
struct USB_STRING_DESCRIPTOR {
    UCHAR bLength;
    UCHAR bDescriptorType;
    USHORT bString[1];
};
#pragma pack(pop)

static_assert(sizeof(USB_DEVICE_DESCRIPTOR) == 18);
static_assert(sizeof(USB_CONFIGURATION_DESCRIPTOR) == 9);
static_assert(sizeof(USB_INTERFACE_DESCRIPTOR) == 9);
static_assert(sizeof(USB_ENDPOINT_DESCRIPTOR) == 7);

using PUSB_COMMON_DESCRIPTOR = USB_COMMON_DESCRIPTOR*;
using PUSB_DEVICE_DESCRIPTOR = USB_DEVICE_DESCRIPTOR*;
using PUSB_CONFIGURATION_DESCRIPTOR = USB_CONFIGURATION_DESCRIPTOR*;
using PUSB_INTERFACE_DESCRIPTOR = USB_INTERFACE_DESCRIPTOR*;
using PUSB_ENDPOINT_DESCRIPTOR = USB_ENDPOINT_DESCRIPTOR*;
using PUSB_STRING_DESCRIPTOR = USB_STRING_DESCRIPTOR*;

// ---------------------------------------------------------------- USBD status
using USBD_STATUS = LONG;
constexpr USBD_STATUS MakeUsbdStatus(uint32_t v) { return static_cast<USBD_STATUS>(v); }

inline bool USBD_SUCCESS(USBD_STATUS s) { return s >= 0; }
inline bool USBD_PENDING(USBD_STATUS s) { return (static_cast<uint32_t>(s) >> 30) == 1; }
inline bool USBD_ERROR(USBD_STATUS s) { return s < 0; }

constexpr USBD_STATUS USBD_STATUS_SUCCESS = 0;
constexpr USBD_STATUS USBD_STATUS_PENDING = MakeUsbdStatus(0x40000000);
// Wire-level errors of a transaction.
constexpr USBD_STATUS USBD_STATUS_CRC = MakeUsbdStatus(0xC0000001);
constexpr USBD_STATUS USBD_STATUS_BTSTUFF = MakeUsbdStatus(0xC0000002);
constexpr USBD_STATUS USBD_STATUS_DATA_TOGGLE_MISMATCH = MakeUsbdStatus(0xC0000003);
constexpr USBD_STATUS USBD_STATUS_STALL_PID = MakeUsbdStatus(0xC0000004);
constexpr USBD_STATUS USBD_STATUS_DEV_NOT_RESPONDING = MakeUsbdStatus(0xC0000005);
constexpr USBD_STATUS USBD_STATUS_PID_CHECK_FAILURE = MakeUsbdStatus(0xC0000006);
constexpr USBD_STATUS USBD_STATUS_UNEXPECTED_PID = MakeUsbdStatus(0xC0000007);
constexpr USBD_STATUS USBD_STATUS_DATA_OVERRUN = MakeUsbdStatus(0xC0000008);
constexpr USBD_STATUS USBD_STATUS_DATA_UNDERRUN = MakeUsbdStatus(0xC0000009);
constexpr USBD_STATUS USBD_STATUS_BUFFER_OVERRUN = MakeUsbdStatus(0xC000000C);
constexpr USBD_STATUS USBD_STATUS_BUFFER_UNDERRUN = MakeUsbdStatus(0xC000000D);
constexpr USBD_STATUS USBD_STATUS_NOT_ACCESSED = MakeUsbdStatus(0xC000000F);
constexpr USBD_STATUS USBD_STATUS_FIFO = MakeUsbdStatus(0xC0000010);
constexpr USBD_STATUS USBD_STATUS_XACT_ERROR = MakeUsbdStatus(0xC0000011);
constexpr USBD_STATUS USBD_STATUS_BABBLE_DETECTED = MakeUsbdStatus(0xC0000012);
constexpr USBD_STATUS USBD_STATUS_DATA_BUFFER_ERROR = MakeUsbdStatus(0xC0000013);
constexpr USBD_STATUS USBD_STATUS_ENDPOINT_HALTED = MakeUsbdStatus(0xC0000030);
// Request errors reported by the stack.
constexpr USBD_STATUS USBD_STATUS_INVALID_URB_FUNCTION = MakeUsbdStatus(0x80000200);
constexpr USBD_STATUS USBD_STATUS_INVALID_PARAMETER = MakeUsbdStatus(0x80000300);
constexpr USBD_STATUS USBD_STATUS_ERROR_BUSY = MakeUsbdStatus(0x80000400);
constexpr USBD_STATUS USBD_STATUS_INVALID_PIPE_HANDLE = MakeUsbdStatus(0x80000600);
constexpr USBD_STATUS USBD_STATUS_NO_BANDWIDTH = MakeUsbdStatus(0x80000700);
constexpr USBD_STATUS USBD_STATUS_INTERNAL_HC_ERROR = MakeUsbdStatus(0x80000800);
constexpr USBD_STATUS USBD_STATUS_ERROR_SHORT_TRANSFER = MakeUsbdStatus(0x80000900);
constexpr USBD_STATUS USBD_STATUS_BAD_START_FRAME = MakeUsbdStatus(0xC0000A00);
constexpr USBD_STATUS USBD_STATUS_ISOCH_REQUEST_FAILED = MakeUsbdStatus(0xC0000B00);
constexpr USBD_STATUS USBD_STATUS_FRAME_CONTROL_OWNED = MakeUsbdStatus(0xC0000C00);
constexpr USBD_STATUS USBD_STATUS_FRAME_CONTROL_NOT_OWNED = MakeUsbdStatus(0xC0000D00);
constexpr USBD_STATUS USBD_STATUS_NOT_SUPPORTED = MakeUsbdStatus(0xC0000E00);
constexpr USBD_STATUS USBD_STATUS_INVALID_CONFIGURATION_DESCRIPTOR = MakeUsbdStatus(0xC0000F00);
constexpr USBD_STATUS USBD_STATUS_INSUFFICIENT_RESOURCES = MakeUsbdStatus(0xC0001000);
constexpr USBD_STATUS USBD_STATUS_SET_CONFIG_FAILED = MakeUsbdStatus(0xC0002000);
constexpr USBD_STATUS USBD_STATUS_BUFFER_TOO_SMALL = MakeUsbdStatus(0xC0003000);
constexpr USBD_STATUS USBD_STATUS_INTERFACE_NOT_FOUND = MakeUsbdStatus(0xC0004000);
constexpr USBD_STATUS USBD_STATUS_INVALID_PIPE_FLAGS = MakeUsbdStatus(0xC0005000);
constexpr USBD_STATUS USBD_STATUS_TIMEOUT = MakeUsbdStatus(0xC0006000);
constexpr USBD_STATUS USBD_STATUS_DEVICE_GONE = MakeUsbdStatus(0xC0007000);
constexpr USBD_STATUS USBD_STATUS_STATUS_NOT_MAPPED = MakeUsbdStatus(0xC0008000);
constexpr USBD_STATUS USBD_STATUS_CANCELED = MakeUsbdStatus(0xC0010000);
// Per-packet statuses of isochronous transfers.
constexpr USBD_STATUS USBD_STATUS_ISO_NOT_ACCESSED_BY_HW = MakeUsbdStatus(0xC0020000);
constexpr USBD_STATUS USBD_STATUS_ISO_TD_ERROR = MakeUsbdStatus(0xC0030000);
constexpr USBD_STATUS USBD_STATUS_ISO_NA_LATE_USBPORT = MakeUsbdStatus(0xC0040000);
constexpr USBD_STATUS USBD_STATUS_ISO_NOT_ACCESSED_LATE = MakeUsbdStatus(0xC0050000);

// ---------------------------------------------------------------- handles, pipes, interfaces
using USBD_PIPE_HANDLE = PVOID;
using USBD_CONFIGURATION_HANDLE = PVOID;
using USBD_INTERFACE_HANDLE = PVOID;

enum USBD_PIPE_TYPE : ULONG {
    UsbdPipeTypeControl = 0,
    UsbdPipeTypeIsochronous = 1,
    UsbdPipeTypeBulk = 2,
    UsbdPipeTypeInterrupt = 3,
};

constexpr ULONG USBD_DEFAULT_MAXIMUM_TRANSFER_SIZE = 4096;
constexpr ULONG USBD_PF_CHANGE_MAX_PACKET = 0x00000001;

struct USBD_PIPE_INFORMATION {
    USHORT MaximumPacketSize;  // bytes per (micro)frame, extra transactions included
    UCHAR EndpointAddress;     // bit 7 set for IN
    UCHAR Interval;            // bInterval of the endpoint
    USBD_PIPE_TYPE PipeType;
    USBD_PIPE_HANDLE PipeHandle;
    ULONG MaximumTransferSize;
    ULONG PipeFlags;
};
using PUSBD_PIPE_INFORMATION = USBD_PIPE_INFORMATION*;

struct USBD_INTERFACE_INFORMATION {
    USHORT Length;  // of this record, pipes included
    UCHAR InterfaceNumber;
    UCHAR AlternateSetting;
    UCHAR Class;
    UCHAR SubClass;
    UCHAR Protocol;
    UCHAR Reserved;
    USBD_INTERFACE_HANDLE InterfaceHandle;
    ULONG NumberOfPipes;
    USBD_PIPE_INFORMATION Pipes[1];
};
using PUSBD_INTERFACE_INFORMATION = USBD_INTERFACE_INFORMATION*;

struct USBD_INTERFACE_LIST_ENTRY {
    PUSB_INTERFACE_DESCRIPTOR InterfaceDescriptor;  // null ends the list
    PUSBD_INTERFACE_INFORMATION Interface;         // filled by USBD_CreateConfigurationRequestEx
};
using PUSBD_INTERFACE_LIST_ENTRY = USBD_INTERFACE_LIST_ENTRY*;

struct USBD_ISO_PACKET_DESCRIPTOR {
    ULONG Offset;       // in the transfer buffer; set by the driver
    ULONG Length;       // bytes received (IN); set by the stack
    USBD_STATUS Status; // set by the stack
};
using PUSBD_ISO_PACKET_DESCRIPTOR = USBD_ISO_PACKET_DESCRIPTOR*;

// ---------------------------------------------------------------- URB functions
constexpr USHORT URB_FUNCTION_SELECT_CONFIGURATION = 0x0000;
constexpr USHORT URB_FUNCTION_SELECT_INTERFACE = 0x0001;
constexpr USHORT URB_FUNCTION_ABORT_PIPE = 0x0002;
constexpr USHORT URB_FUNCTION_GET_CURRENT_FRAME_NUMBER = 0x0007;
constexpr USHORT URB_FUNCTION_CONTROL_TRANSFER = 0x0008;
constexpr USHORT URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER = 0x0009;
constexpr USHORT URB_FUNCTION_ISOCH_TRANSFER = 0x000A;
constexpr USHORT URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE = 0x000B;
constexpr USHORT URB_FUNCTION_SET_DESCRIPTOR_TO_DEVICE = 0x000C;
constexpr USHORT URB_FUNCTION_VENDOR_DEVICE = 0x0017;
constexpr USHORT URB_FUNCTION_VENDOR_INTERFACE = 0x0018;
constexpr USHORT URB_FUNCTION_VENDOR_ENDPOINT = 0x0019;
constexpr USHORT URB_FUNCTION_CLASS_DEVICE = 0x001A;
constexpr USHORT URB_FUNCTION_CLASS_INTERFACE = 0x001B;
constexpr USHORT URB_FUNCTION_CLASS_ENDPOINT = 0x001C;
constexpr USHORT URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL = 0x001E;
constexpr USHORT URB_FUNCTION_CLASS_OTHER = 0x001F;
constexpr USHORT URB_FUNCTION_VENDOR_OTHER = 0x0020;
constexpr USHORT URB_FUNCTION_GET_DESCRIPTOR_FROM_ENDPOINT = 0x0024;
constexpr USHORT URB_FUNCTION_GET_DESCRIPTOR_FROM_INTERFACE = 0x0028;
constexpr USHORT URB_FUNCTION_SYNC_RESET_PIPE = 0x0030;
constexpr USHORT URB_FUNCTION_SYNC_CLEAR_STALL = 0x0031;
constexpr USHORT URB_FUNCTION_GET_ISOCH_PIPE_TRANSFER_PATH_DELAYS = 0x003D;

// Transfer flags.
constexpr ULONG USBD_TRANSFER_DIRECTION_OUT = 0x0;
constexpr ULONG USBD_TRANSFER_DIRECTION_IN = 0x1;
constexpr ULONG USBD_SHORT_TRANSFER_OK = 0x2;
constexpr ULONG USBD_START_ISO_TRANSFER_ASAP = 0x4;
constexpr ULONG USBD_DEFAULT_PIPE_TRANSFER = 0x8;

// ---------------------------------------------------------------- URBs
struct URB;
using PURB = URB*;

struct _URB_HEADER {
    USHORT Length;        // of the whole request block
    USHORT Function;      // URB_FUNCTION_*
    USBD_STATUS Status;   // set by the stack
    PVOID UsbdDeviceHandle;
    ULONG UsbdFlags;
};

// Scratch space the host controller may use while it owns the request.
struct _URB_HCD_AREA {
    PVOID Reserved8[8];
};

struct _URB_SELECT_CONFIGURATION {
    _URB_HEADER Hdr;
    PUSB_CONFIGURATION_DESCRIPTOR ConfigurationDescriptor;  // null: unconfigure
    USBD_CONFIGURATION_HANDLE ConfigurationHandle;         // set by the stack
    USBD_INTERFACE_INFORMATION Interface;                  // one per interface, back to back
};

struct _URB_SELECT_INTERFACE {
    _URB_HEADER Hdr;
    USBD_CONFIGURATION_HANDLE ConfigurationHandle;
    USBD_INTERFACE_INFORMATION Interface;
};

struct _URB_PIPE_REQUEST {
    _URB_HEADER Hdr;
    USBD_PIPE_HANDLE PipeHandle;
    ULONG Reserved;
};

struct _URB_GET_CURRENT_FRAME_NUMBER {
    _URB_HEADER Hdr;
    ULONG FrameNumber;
};

struct _URB_CONTROL_DESCRIPTOR_REQUEST {
    _URB_HEADER Hdr;
    PVOID Reserved;
    ULONG Reserved0;
    ULONG TransferBufferLength;  // in: buffer size; out: bytes received
    PVOID TransferBuffer;
    PMDL TransferBufferMDL;
    URB* UrbLink;
    _URB_HCD_AREA hca;
    USHORT Reserved1;
    UCHAR Index;
    UCHAR DescriptorType;
    USHORT LanguageId;  // wIndex: language, or the interface / endpoint for those recipients
    USHORT Reserved2;
};

struct _URB_CONTROL_VENDOR_OR_CLASS_REQUEST {
    _URB_HEADER Hdr;
    PVOID Reserved;
    ULONG TransferFlags;
    ULONG TransferBufferLength;
    PVOID TransferBuffer;
    PMDL TransferBufferMDL;
    URB* UrbLink;
    _URB_HCD_AREA hca;
    UCHAR RequestTypeReservedBits;
    UCHAR Request;
    USHORT Value;
    USHORT Index;
    USHORT Reserved1;
};

struct _URB_ISOCH_TRANSFER {
    _URB_HEADER Hdr;
    USBD_PIPE_HANDLE PipeHandle;
    ULONG TransferFlags;
    ULONG TransferBufferLength;
    PVOID TransferBuffer;
    PMDL TransferBufferMDL;
    URB* UrbLink;
    _URB_HCD_AREA hca;
    ULONG StartFrame;       // frame (1 ms) of the first packet; set by the stack for ASAP
    ULONG NumberOfPackets;
    ULONG ErrorCount;       // packets that completed with an error
    USBD_ISO_PACKET_DESCRIPTOR IsoPacket[1];
};

// How far ahead of its first frame the stack needs an isochronous transfer,
// and how long after its last frame the completion may reach the driver.
struct _URB_GET_ISOCH_PIPE_TRANSFER_PATH_DELAYS {
    _URB_HEADER Hdr;
    USBD_PIPE_HANDLE PipeHandle;
    ULONG MaximumSendPathDelayInMilliSeconds;
    ULONG MaximumCompletionPathDelayInMilliSeconds;
};

struct URB {
    union {
        _URB_HEADER UrbHeader;
        _URB_SELECT_INTERFACE UrbSelectInterface;
        _URB_SELECT_CONFIGURATION UrbSelectConfiguration;
        _URB_PIPE_REQUEST UrbPipeRequest;
        _URB_GET_CURRENT_FRAME_NUMBER UrbGetCurrentFrameNumber;
        _URB_CONTROL_DESCRIPTOR_REQUEST UrbControlDescriptorRequest;
        _URB_CONTROL_VENDOR_OR_CLASS_REQUEST UrbControlVendorClassRequest;
        _URB_ISOCH_TRANSFER UrbIsochronousTransfer;
        _URB_GET_ISOCH_PIPE_TRANSFER_PATH_DELAYS UrbGetIsochPipeTransferPathDelays;
    };
};

static_assert(sizeof(USBD_PIPE_INFORMATION) == 24);
static_assert(offsetof(USBD_INTERFACE_INFORMATION, Pipes) == 24);
static_assert(sizeof(_URB_HEADER) == 24);
static_assert(offsetof(_URB_SELECT_CONFIGURATION, Interface) == 40);
static_assert(offsetof(_URB_SELECT_INTERFACE, Interface) == 32);
static_assert(sizeof(_URB_PIPE_REQUEST) == 40);
static_assert(sizeof(USBD_ISO_PACKET_DESCRIPTOR) == 12);

// Sizes of variable-length records, for e pipes / n packets.
constexpr ULONG GET_USBD_INTERFACE_SIZE(ULONG pipes) {
    return static_cast<ULONG>(offsetof(USBD_INTERFACE_INFORMATION, Pipes) + pipes * sizeof(USBD_PIPE_INFORMATION));
}
constexpr ULONG GET_SELECT_INTERFACE_REQUEST_SIZE(ULONG pipes) {
    return static_cast<ULONG>(offsetof(_URB_SELECT_INTERFACE, Interface)) + GET_USBD_INTERFACE_SIZE(pipes);
}
// As the Windows stack computes it: the whole record, whose first packet
// descriptor is not counted off, plus one descriptor per packet. The stack
// refuses a request whose header length is below this.
constexpr ULONG GET_ISO_URB_SIZE(ULONG packets) {
    return static_cast<ULONG>(sizeof(_URB_ISOCH_TRANSFER) + packets * sizeof(USBD_ISO_PACKET_DESCRIPTOR));
}
// The select-configuration request that releases the configuration.
constexpr ULONG SELECT_CONFIGURATION_NO_CONFIGURATION_SIZE =
    static_cast<ULONG>(offsetof(_URB_SELECT_CONFIGURATION, Interface));

static_assert(GET_USBD_INTERFACE_SIZE(0) == 24 && GET_USBD_INTERFACE_SIZE(3) == 24 + 24 * 3);
static_assert(GET_SELECT_INTERFACE_REQUEST_SIZE(0) == 56 && GET_SELECT_INTERFACE_REQUEST_SIZE(2) == 56 + 24 * 2);
static_assert(SELECT_CONFIGURATION_NO_CONFIGURATION_SIZE == 40);
static_assert(sizeof(_URB_ISOCH_TRANSFER) == 152 && GET_ISO_URB_SIZE(16) == 344);

// ---------------------------------------------------------------- submission
constexpr ULONG FILE_DEVICE_USB = FILE_DEVICE_UNKNOWN;
constexpr ULONG USB_SUBMIT_URB = 0;
constexpr ULONG USB_RESET_PORT = 1;
constexpr ULONG USB_GET_PORT_STATUS = 4;
// The URB travels in Parameters.Others.Argument1 of the bus driver's stack location.
constexpr ULONG IOCTL_INTERNAL_USB_SUBMIT_URB = CTL_CODE(FILE_DEVICE_USB, USB_SUBMIT_URB, METHOD_NEITHER, FILE_ANY_ACCESS);
constexpr ULONG IOCTL_INTERNAL_USB_RESET_PORT = CTL_CODE(FILE_DEVICE_USB, USB_RESET_PORT, METHOD_NEITHER, FILE_ANY_ACCESS);
constexpr ULONG IOCTL_INTERNAL_USB_GET_PORT_STATUS =
    CTL_CODE(FILE_DEVICE_USB, USB_GET_PORT_STATUS, METHOD_NEITHER, FILE_ANY_ACCESS);
constexpr ULONG USBD_PORT_ENABLED = 0x1;
constexpr ULONG USBD_PORT_CONNECTED = 0x2;
static_assert(IOCTL_INTERNAL_USB_SUBMIT_URB == 0x220003);

// ---------------------------------------------------------------- helper routines
// Descriptor walking never reads past TotalLength (or the configuration's
// wTotalLength), and stops at a descriptor whose bLength is below 2 or runs
// past the end.
PUSB_COMMON_DESCRIPTOR USBD_ParseDescriptors(PVOID descriptorBuffer, ULONG totalLength, PVOID startPosition,
                                             LONG descriptorType);
// -1 for any argument means "any value".
PUSB_INTERFACE_DESCRIPTOR USBD_ParseConfigurationDescriptorEx(PUSB_CONFIGURATION_DESCRIPTOR configurationDescriptor,
                                                              PVOID startPosition, LONG interfaceNumber,
                                                              LONG alternateSetting, LONG interfaceClass,
                                                              LONG interfaceSubClass, LONG interfaceProtocol);
// Builds a select-configuration request for the listed interfaces (list ends
// with a null InterfaceDescriptor) and points each entry's Interface into it.
// The request comes from non-paged pool; the caller frees it with ExFreePool.
// Null when it cannot be allocated or would not fit a request block.
PURB USBD_CreateConfigurationRequestEx(PUSB_CONFIGURATION_DESCRIPTOR configurationDescriptor,
                                       PUSBD_INTERFACE_LIST_ENTRY interfaceList);

// ---------------------------------------------------------------- builders
// A request block is allocated at its function's size, which is smaller than
// the URB union: the builders write through the function's own record, never
// through the union, so no write reaches past the block.
inline void UsbBuildGetDescriptorRequest(PURB urb, USHORT length, UCHAR descriptorType, UCHAR index,
                                         USHORT languageId, PVOID transferBuffer, PMDL transferBufferMdl,
                                         ULONG transferBufferLength, PURB link) {
    auto* r = reinterpret_cast<_URB_CONTROL_DESCRIPTOR_REQUEST*>(urb);
    r->Hdr.Function = URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE;
    r->Hdr.Length = length;
    r->TransferBufferLength = transferBufferLength;
    r->TransferBufferMDL = transferBufferMdl;
    r->TransferBuffer = transferBuffer;
    r->DescriptorType = descriptorType;
    r->Index = index;
    r->LanguageId = languageId;
    r->UrbLink = link;
}

// The release request (no descriptor) is only the header and the descriptor
// pointer long: it is written through the header and that one field.
inline void UsbBuildSelectConfigurationRequest(PURB urb, USHORT length,
                                               PUSB_CONFIGURATION_DESCRIPTOR configurationDescriptor) {
    auto* header = reinterpret_cast<_URB_HEADER*>(urb);
    header->Function = URB_FUNCTION_SELECT_CONFIGURATION;
    header->Length = length;
    auto* descriptor = reinterpret_cast<PUSB_CONFIGURATION_DESCRIPTOR*>(
        reinterpret_cast<UCHAR*>(urb) + offsetof(_URB_SELECT_CONFIGURATION, ConfigurationDescriptor));
    *descriptor = configurationDescriptor;
}

inline void UsbBuildSelectInterfaceRequest(PURB urb, USHORT length, USBD_CONFIGURATION_HANDLE configurationHandle,
                                           UCHAR interfaceNumber, UCHAR alternateSetting) {
    auto* r = reinterpret_cast<_URB_SELECT_INTERFACE*>(urb);
    r->Hdr.Function = URB_FUNCTION_SELECT_INTERFACE;
    r->Hdr.Length = length;
    r->ConfigurationHandle = configurationHandle;
    r->Interface.InterfaceNumber = interfaceNumber;
    r->Interface.AlternateSetting = alternateSetting;
}

inline void UsbBuildVendorRequest(PURB urb, USHORT function, USHORT length, ULONG transferFlags,
                                  UCHAR reservedBits, UCHAR request, USHORT value, USHORT index,
                                  PVOID transferBuffer, PMDL transferBufferMdl, ULONG transferBufferLength,
                                  PURB link) {
    auto* r = reinterpret_cast<_URB_CONTROL_VENDOR_OR_CLASS_REQUEST*>(urb);
    r->Hdr.Function = function;
    r->Hdr.Length = length;
    r->TransferBufferLength = transferBufferLength;
    r->TransferBufferMDL = transferBufferMdl;
    r->TransferBuffer = transferBuffer;
    r->RequestTypeReservedBits = reservedBits;
    r->Request = request;
    r->Value = value;
    r->Index = index;
    r->TransferFlags = transferFlags;
    r->UrbLink = link;
}

inline void UsbBuildPipeRequest(PURB urb, USHORT function, USBD_PIPE_HANDLE pipeHandle) {
    auto* r = reinterpret_cast<_URB_PIPE_REQUEST*>(urb);
    r->Hdr.Function = function;
    r->Hdr.Length = sizeof(_URB_PIPE_REQUEST);
    r->PipeHandle = pipeHandle;
}
