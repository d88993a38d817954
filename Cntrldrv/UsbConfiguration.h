// KoralinDRV: bringing the device into its configured state and every control
// transfer the driver sends it (descriptors, configuration and alternate
// settings, pipe reset, sample rate, mute and volume, the vendor mode
// sequence). All of it blocks at passive level; none of it is called from a
// completion routine.
#pragma once

#include "DeviceRecord.h"
#include "usb.h"

constexpr ULONG kMaxPipes = 30;

// Descriptor recipients of GetDescriptor.
constexpr ULONG kRecipientDevice = 0;
constexpr ULONG kRecipientInterface = 1;
constexpr ULONG kRecipientEndpoint = 2;

// Audio-class entities addressed by the driver.
constexpr UCHAR kClockSourceEntity = 1;
enum FeatureUnit : UCHAR { kOutputFeatureUnit = 3, kInputFeatureUnit = 6 };
enum FeatureKind : ULONG { kFeatureMute = 0, kFeatureVolume = 1 };

// The firmware takes a mode byte only right after these two guard bytes.
constexpr UCHAR kModeGuard1 = 0x5A;
constexpr UCHAR kModeGuard2 = 0xA5;
constexpr UCHAR kModeOne = 1;
constexpr UCHAR kModeLoopbackOn = 2;
constexpr UCHAR kModeLoopbackOff = 3;

// Zero-filled means "nothing read, nothing selected". Part of the engine
// context; filled at the first start, released at teardown.
struct UsbState {
    USB_DEVICE_DESCRIPTOR deviceDescriptor;
    PUSB_CONFIGURATION_DESCRIPTOR configDescriptor;  // pool copy of the whole configuration
    ULONG configLength;                              // bytes in configDescriptor
    USBD_CONFIGURATION_HANDLE configHandle;
    // One copy of the interface information per interface, in interface order.
    PUSBD_INTERFACE_INFORMATION* interfaces;
    ULONG interfaceCount;
    USBD_PIPE_INFORMATION pipes[kMaxPipes];  // every pipe of every interface, in interface order
    ULONG pipeCount;
    UCHAR firstStreamInterface;   // 2
    UCHAR firstStreamAlternate;   // 0 until the engine's buffer setup makes it 2
    UCHAR secondStreamInterface;  // 1
    UCHAR secondStreamAlternate;
};

// Resets a state to "nothing read" with the streaming interfaces at alternate 0.
void InitUsbState(UsbState& usb);

// Sends one URB to the lower device and waits for it; returns its final
// status, or STATUS_IO_TIMEOUT when the device did not answer within 5 s
// (the request is cancelled and its cancellation awaited).
NTSTATUS SubmitUrbSync(PDEVICE_OBJECT lowerDevice, PURB urb);

// Reads a descriptor of exactly `length` bytes into a new pool buffer (tag
// Zra5, freed by the caller with ExFreePoolWithTag). Tried retries + 1 times;
// a transfer that succeeded with the wrong length or type counts as
// STATUS_DEVICE_DATA_ERROR.
NTSTATUS GetDescriptor(PDEVICE_OBJECT lowerDevice, ULONG recipient, UCHAR descriptorType, UCHAR index,
                       USHORT languageId, ULONG retries, ULONG length, PVOID* buffer);

// Start-up reading: device descriptor, configuration, strings, configuration
// selection. On failure nothing read is kept.
NTSTATUS ReadDeviceConfiguration(PDEVICE_OBJECT lowerDevice, UsbState& usb);
NTSTATUS ReadStringDescriptor(PDEVICE_OBJECT lowerDevice, UCHAR index);
NTSTATUS SelectConfiguration(PDEVICE_OBJECT lowerDevice, UsbState& usb);
NTSTATUS SelectAlternate(PDEVICE_OBJECT lowerDevice, UsbState& usb, UCHAR interfaceNumber, UCHAR alternate);
NTSTATUS ResetPipe(PDEVICE_OBJECT lowerDevice, USBD_PIPE_HANDLE pipeHandle);
// How far ahead of its first frame an isochronous transfer must reach the
// stack, and how long its completion may take to come back, in whole ms.
NTSTATUS GetPipePathDelays(PDEVICE_OBJECT lowerDevice, USBD_PIPE_HANDLE pipeHandle, ULONG* sendMs,
                           ULONG* completionMs);

// Class requests (SET_CUR to an audio-control entity).
NTSTATUS SetDeviceSampleRate(PDEVICE_OBJECT lowerDevice, ULONG rate);
NTSTATUS SetFeature(PDEVICE_OBJECT lowerDevice, FeatureUnit unit, ULONG channel, LONG value, FeatureKind kind);
NTSTATUS SendModeSequence(PDEVICE_OBJECT lowerDevice, UCHAR mode);

// Streaming selection for engine start (both streaming settings, the second
// whatever the first gave) and stop (alternate 0 on the first, then on the
// second if that worked).
NTSTATUS SelectStreamingInterfaces(PDEVICE_OBJECT lowerDevice, UsbState& usb);
NTSTATUS DeselectStreamingInterfaces(PDEVICE_OBJECT lowerDevice, UsbState& usb);

// Teardown: releases the configuration on the device (when there is one and a
// lower device to ask) and frees every copy. The state is empty afterwards.
NTSTATUS ReleaseConfiguration(PDEVICE_OBJECT lowerDevice, UsbState& usb);
// Frees the copies only (descriptor, interfaces, pipe list).
void ReleaseUsbCopies(UsbState& usb);
