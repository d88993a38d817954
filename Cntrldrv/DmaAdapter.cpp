// The simulated DMA adapter the child offers through the standard bus
// interface. The Koralin has no bus-master hardware: the adapter hands out
// plain non-paged memory with logical address 0 and maps nothing.
#include "DeviceRecord.h"

namespace {

constexpr USHORT kAdapterVersion = 1;
constexpr ULONG kMapRegisterBytes = 4096;

// One adapter for the driver; it remembers only its last buffers, as the
// WaveRT side frees each one it asked for.
PVOID g_lastCommonBuffer;
PVOID g_channelBlock;

void PutDmaAdapter(PDMA_ADAPTER) {}

PVOID AllocateCommonBuffer(PDMA_ADAPTER, ULONG length, PPHYSICAL_ADDRESS logicalAddress, BOOLEAN) {
    if (logicalAddress) logicalAddress->QuadPart = 0;
    if (length == 0) return nullptr;
    PVOID buffer = ExAllocatePoolWithTag(NonPagedPoolNx, length, kTagDma);
    if (buffer) g_lastCommonBuffer = buffer;
    return buffer;
}

void FreeCommonBuffer(PDMA_ADAPTER, ULONG, PHYSICAL_ADDRESS, PVOID virtualAddress, BOOLEAN) {
    if (!virtualAddress) return;
    ExFreePoolWithTag(virtualAddress, kTagDma);
    if (virtualAddress == g_lastCommonBuffer) g_lastCommonBuffer = nullptr;
}

NTSTATUS AllocateAdapterChannel(PDMA_ADAPTER, PDEVICE_OBJECT device, ULONG registers, PDRIVER_CONTROL routine,
                                PVOID context) {
    if (registers == 0 || !routine) return STATUS_UNSUCCESSFUL;
    PVOID block = ExAllocatePoolWithTag(NonPagedPoolNx, SIZE_T{kMapRegisterBytes} * registers, kTagDma);
    if (!block) return STATUS_UNSUCCESSFUL;
    g_channelBlock = block;
    // No request is ever started on this device (no IoStartPacket), so there
    // is no current request to pass.
    routine(device, nullptr, block, context);
    return STATUS_SUCCESS;
}

BOOLEAN FlushAdapterBuffers(PDMA_ADAPTER, PMDL, PVOID, PVOID, ULONG, BOOLEAN) { return TRUE; }

void FreeAdapterChannel(PDMA_ADAPTER) {
    if (g_channelBlock) ExFreePoolWithTag(g_channelBlock, kTagDma);
    g_channelBlock = nullptr;
}

void FreeMapRegisters(PDMA_ADAPTER, PVOID base, ULONG) {
    if (!base) return;
    ExFreePoolWithTag(base, kTagDma);
    if (base == g_channelBlock) g_channelBlock = nullptr;
}

PHYSICAL_ADDRESS MapTransfer(PDMA_ADAPTER, PMDL, PVOID, PVOID, PULONG, BOOLEAN) {
    PHYSICAL_ADDRESS none;
    none.QuadPart = 0;
    return none;
}
ULONG GetDmaAlignment(PDMA_ADAPTER) { return 0; }
ULONG ReadDmaCounter(PDMA_ADAPTER) { return 0; }
NTSTATUS GetScatterGatherList(PDMA_ADAPTER, PDEVICE_OBJECT, PMDL, PVOID, ULONG, PVOID, PVOID, BOOLEAN) { return 0; }
void PutScatterGatherList(PDMA_ADAPTER, PVOID, BOOLEAN) {}
NTSTATUS CalculateScatterGatherList(PDMA_ADAPTER, PMDL, PVOID, ULONG, PULONG, PULONG) { return 0; }
NTSTATUS BuildScatterGatherList(PDMA_ADAPTER, PDEVICE_OBJECT, PMDL, PVOID, ULONG, PVOID, PVOID, BOOLEAN, PVOID, ULONG) {
    return 0;
}
NTSTATUS BuildMdlFromScatterGatherList(PDMA_ADAPTER, PVOID, PMDL, PMDL*) { return 0; }

DMA_OPERATIONS g_operations = {sizeof(DMA_OPERATIONS), PutDmaAdapter, AllocateCommonBuffer, FreeCommonBuffer,
                               AllocateAdapterChannel, FlushAdapterBuffers, FreeAdapterChannel, FreeMapRegisters,
                               MapTransfer, GetDmaAlignment, ReadDmaCounter, GetScatterGatherList,
                               PutScatterGatherList, CalculateScatterGatherList, BuildScatterGatherList,
                               BuildMdlFromScatterGatherList, {}};
DMA_ADAPTER g_adapter = {kAdapterVersion, sizeof(DMA_ADAPTER), &g_operations};

void BusReference(PVOID) {}
void BusDereference(PVOID) {}
PDMA_ADAPTER GetDmaAdapter(PVOID, DEVICE_DESCRIPTION*, PULONG) { return &g_adapter; }

}  // namespace

PDMA_ADAPTER SimulatedDmaAdapter() { return &g_adapter; }

void FillBusInterfaceStandard(BUS_INTERFACE_STANDARD* bus, PDEVICE_OBJECT child) {
    bus->Size = sizeof(BUS_INTERFACE_STANDARD);
    bus->Version = 1;
    bus->Context = child;
    bus->InterfaceReference = BusReference;
    bus->InterfaceDereference = BusDereference;
    bus->GetDmaAdapter = GetDmaAdapter;
}
