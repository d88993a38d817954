// KoralinDRV: the functional device's extension and the driver-wide frame that
// every other piece of the driver hangs on.
#pragma once

#include "wdm.h"

// {A2531017-D136-4FB6-B86C-0545AF2847A3}: the device interface user mode opens
// and the query-interface type of the direct-call interface.
inline constexpr GUID GUID_KORALIN_DEVICE_INTERFACE = {
    0xA2531017, 0xD136, 0x4FB6, {0xB8, 0x6C, 0x05, 0x45, 0xAF, 0x28, 0x47, 0xA3}};

// Pool tags, one per purpose.
inline constexpr ULONG kTagUsb = MakePoolTag("Zra5");      // USB requests and streaming buffers
inline constexpr ULONG kTagState = MakePoolTag("Zra1");    // device state object, status block
inline constexpr ULONG kTagShared = MakePoolTag("Zra2");   // ASIO shared buffer
inline constexpr ULONG kTagRemove = MakePoolTag("ZraR");   // remove lock tag
inline constexpr ULONG kTagChild = MakePoolTag("Zra4");    // child identity answers, relation lists
inline constexpr ULONG kTagDma = MakePoolTag("Zra6");      // the simulated DMA adapter's buffers

// Debug output: component 79, level 0.
#define KRL_PRINT(...) DbgPrintEx(79, 0, __VA_ARGS__)

enum PnpState : ULONG {
    PnpNotStarted = 0,
    PnpStarted = 1,
    PnpStopPending = 2,
    PnpRemovePending = 3,
    PnpSurpriseRemoved = 4,
    PnpRemoved = 5,
};

constexpr ULONG kRecordIsChild = 0x1;
constexpr ULONG kMaxChildren = 16;

struct DeviceState;

struct DeviceRecord {
    ULONG flags;  // bit 0 set only in a child's record
    PDEVICE_OBJECT self;
    PDEVICE_OBJECT lowerDevice;
    PDEVICE_OBJECT physicalDevice;
    PDRIVER_OBJECT driver;
    ULONG pnpState;
    ULONG previousPnpState;
    ULONG devicePowerState;
    ULONG systemPowerState;
    DEVICE_CAPABILITIES capabilities;
    IO_REMOVE_LOCK removeLock;
    LIST_ENTRY notifyList;
    KSPIN_LOCK notifyLock;
    IO_CSQ notifyQueue;
    PDEVICE_OBJECT children[kMaxChildren];
    ULONG childCount;
    volatile LONG interfaceRefs;
    DeviceState* state;
    UNICODE_STRING interfaceName;
    ULONG rateAtStart;
    // After surprise removal the children are no longer reported to the PnP
    // manager; the objects stay until this device's removal deletes them.
    BOOLEAN childrenMissing;
    // Stopped by plug and play (state 0 again, resources released), as
    // opposed to never started: nothing may start the engine until a start.
    BOOLEAN stoppedByPnp;
};

// The child's record shares the first field with DeviceRecord so the
// dispatch can tell them apart; in the place of lowerDevice it holds parent.
struct ChildRecord {
    ULONG flags;  // bit 0 set
    ULONG index;
    PDEVICE_OBJECT self;
    PDEVICE_OBJECT parent;
};

inline DeviceRecord* RecordOf(PDEVICE_OBJECT device) { return static_cast<DeviceRecord*>(device->DeviceExtension); }

// Completes a request with a status and an information count.
inline NTSTATUS CompleteIrp(PIRP irp, NTSTATUS status, ULONG_PTR information) {
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = information;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

// Entry point and dispatch (DriverEntry.cpp).
extern "C" NTSTATUS DriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING registryPath);
NTSTATUS AddDevice(PDRIVER_OBJECT driver, PDEVICE_OBJECT physicalDevice);

// Notifications (Notifications.cpp).
void InitNotificationQueue(DeviceRecord* record);
void ParkNotification(DeviceRecord* record, PIRP irp);
PIRP TakeOldestNotification(DeviceRecord* record);
// The oldest parked request of one file object, or null.
PIRP TakeNotificationOf(DeviceRecord* record, PFILE_OBJECT file);
// Cleanup of a file: its parked requests complete with STATUS_CANCELLED.
void CancelNotificationsOf(DeviceRecord* record, PFILE_OBJECT file);
// Parks a notification request (releasing its remove lock), first completing
// the oldest parked one when `replace`. Returns STATUS_PENDING.
NTSTATUS ParkOrReplace(DeviceRecord* record, PIRP irp, bool replace);
// Completes a control request, zeroing whatever it returns beyond the block.
NTSTATUS CompleteControlRequest(PIRP irp, NTSTATUS status, ULONG_PTR information);

// Control requests (ControlRequests.cpp).
NTSTATUS DispatchDeviceControl(PDEVICE_OBJECT device, PIRP irp);

// Plug and play (Pnp.cpp) and power (Power.cpp) of the functional device.
NTSTATUS DispatchPnpFunctional(PDEVICE_OBJECT device, PIRP irp);
// Sends the request to lowerDevice and waits until the lower stack is done
// with it; the request is this driver's again, to complete. Returns its status.
NTSTATUS SendDownAndWait(DeviceRecord* record, PIRP irp);
NTSTATUS DispatchPowerFunctional(PDEVICE_OBJECT device, PIRP irp);

// The child device (ChildDevice.cpp): created at start, reported in the
// bus relations, deleted at removal; its plug and play and power.
NTSTATUS CreateChildDevice(DeviceRecord* record);
void DeleteChildDevices(DeviceRecord* record);
// Bus relations of the functional device: the list in the request with every
// reported child added. Returns the status to pass down with.
NTSTATUS AddChildrenToRelations(DeviceRecord* record, PIRP irp);
NTSTATUS DispatchPnpChild(PDEVICE_OBJECT device, PIRP irp);
NTSTATUS DispatchPowerChild(PDEVICE_OBJECT device, PIRP irp);

// The simulated DMA adapter and the standard bus interface (DmaAdapter.cpp).
PDMA_ADAPTER SimulatedDmaAdapter();
void FillBusInterfaceStandard(BUS_INTERFACE_STANDARD* bus, PDEVICE_OBJECT child);
