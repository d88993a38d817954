// The machine's plug-and-play and power managers: a device tree built from
// what bus drivers report, drivers loaded by matching id, and the requests
// Windows sends a device through its life, in Windows' order. The machine and
// tests use this header; drivers see only wdm.h.
#pragma once

#include "kernel/KernelSim.h"

#include <string>
#include <vector>

namespace ksim {

// The driver the PnP manager loads for a device whose hardware or compatible
// ids name `matchingId` (the first id that matches wins). A driver is loaded
// with its first device and unloaded after its last one is removed.
void RegisterPnpDriver(const std::wstring& matchingId, DriverEntryFn entry, const std::wstring& name);
void ForgetPnpDrivers();

// A device appears on a bus outside the tree (the USB host model): its ids
// and capabilities are queried, its driver loaded and added, the device
// started and its bus relations followed (children enumerated and started the
// same way). Returns the start's status (STATUS_SUCCESS for a device no driver
// is registered for: it stays in the tree without one).
NTSTATUS PnpDeviceArrived(PDEVICE_OBJECT pdo);
// The device left without warning: surprise removal to it and every device
// below it, deepest first. It stays in the tree until PnpRemoveDevice.
void PnpDeviceGone(PDEVICE_OBJECT pdo);
// Removal. For a device still present the removal is asked first (query
// remove to the device and every device below it, deepest first; any refusal
// sends cancel remove to all of them and returns that status). Then remove
// to every device below it and to it, deepest first, and the nodes go.
NTSTATUS PnpRemoveDevice(PDEVICE_OBJECT pdo);
// Stop for resource rebalancing: query stop (a refusal sends cancel stop and
// returns its status), then stop. PnpStartStoppedDevice starts it again.
NTSTATUS PnpStopDevice(PDEVICE_OBJECT pdo);
NTSTATUS PnpStartStoppedDevice(PDEVICE_OBJECT pdo);
// Bus relations asked again with IoInvalidateDeviceRelations are followed
// after the current PnP operation, or here.
void PnpProcessInvalidations();
// Removes every device still in the tree (as at machine shutdown).
void PnpShutdown();

enum class PnpNodeState { NoDriver, Started, StartFailed, Stopped, SurpriseRemoved };
struct PnpNodeInfo {
    PDEVICE_OBJECT pdo;
    PDEVICE_OBJECT parent;  // null for a device reported from outside the tree
    std::wstring deviceId;
    std::wstring instanceId;
    std::wstring instancePath;
    std::vector<std::wstring> hardwareIds;
    std::wstring driverName;
    PnpNodeState state;
    DEVICE_CAPABILITIES capabilities;
};
std::vector<PnpNodeInfo> PnpDevices();
// The children the tree holds for `pdo`.
std::vector<PDEVICE_OBJECT> PnpChildrenOf(PDEVICE_OBJECT pdo);

// ------------------------------------------------------------------ power manager
// The system goes to `state` (a sleeping state, or back to working): set-power
// requests for the system state to every started device, deepest first when
// sleeping and top of the tree first when waking, each after a query when
// going to sleep. Returns the first failure (a refused query leaves the system
// working), or STATUS_SUCCESS.
NTSTATUS PoSetSystemState(SYSTEM_POWER_STATE state);
SYSTEM_POWER_STATE PoSystemState();
// The device power state a driver last reported with PoSetPowerState.
DEVICE_POWER_STATE PoReportedDeviceState(PDEVICE_OBJECT device);
// Power requests the power manager built that are not finished yet.
size_t PoOutstandingRequests();

}  // namespace ksim
