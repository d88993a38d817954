// A minimal USB client for host-controller tests: configures a device with
// URBs and keeps isochronous requests that a test submits and resubmits the
// way a function driver does (its own IRP, a completion routine that keeps it).
#pragma once

#include "kernel/KernelSim.h"
#include "usb.h"
#include "usbstack/UsbBus.h"

#include <atomic>
#include <cstdlib>
#include <functional>
#include <map>
#include <thread>
#include <vector>

namespace usbtest {

// Sends one URB and waits for it; returns the request's final status.
inline NTSTATUS SendUrb(PDEVICE_OBJECT pdo, void* urb) {
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    IO_STATUS_BLOCK io{STATUS_PENDING, 0};
    PIRP irp = IoBuildDeviceIoControlRequest(IOCTL_INTERNAL_USB_SUBMIT_URB, pdo, nullptr, 0, nullptr, 0, TRUE, &event, &io);
    if (!irp) return STATUS_INSUFFICIENT_RESOURCES;
    IoGetNextIrpStackLocation(irp)->Parameters.Others.Argument1 = urb;
    if (IoCallDriver(pdo, irp) == STATUS_PENDING) KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr);
    return io.Status;
}

// 8-byte aligned storage for a request block of `bytes`.
struct UrbBlock {
    explicit UrbBlock(size_t bytes) : words((bytes + 7) / 8, 0) {}
    PURB urb() { return reinterpret_cast<PURB>(words.data()); }
    std::vector<uint64_t> words;
};

struct Pipes {
    USBD_CONFIGURATION_HANDLE config = nullptr;
    std::map<UCHAR, USBD_PIPE_INFORMATION> byAddress;
    USBD_PIPE_HANDLE Handle(UCHAR address) const { return byAddress.at(address).PipeHandle; }
};

// Selects the configuration `config` with every interface on alternate 0.
inline NTSTATUS SelectConfiguration(PDEVICE_OBJECT pdo, std::vector<uint8_t>& config, Pipes& pipes) {
    auto* cd = reinterpret_cast<PUSB_CONFIGURATION_DESCRIPTOR>(config.data());
    std::vector<USBD_INTERFACE_LIST_ENTRY> list;
    for (LONG i = 0; i < 256 && list.size() < cd->bNumInterfaces; ++i)
        if (auto* d = USBD_ParseConfigurationDescriptorEx(cd, cd, i, 0, -1, -1, -1)) list.push_back({d, nullptr});
    list.push_back({nullptr, nullptr});
    PURB urb = USBD_CreateConfigurationRequestEx(cd, list.data());
    if (!urb) return STATUS_INSUFFICIENT_RESOURCES;
    NTSTATUS s = SendUrb(pdo, urb);
    if (NT_SUCCESS(s)) {
        pipes.config = urb->UrbSelectConfiguration.ConfigurationHandle;
        for (auto& e : list)
            if (e.Interface)
                for (ULONG k = 0; k < e.Interface->NumberOfPipes; ++k)
                    pipes.byAddress[e.Interface->Pipes[k].EndpointAddress] = e.Interface->Pipes[k];
    }
    ExFreePool(urb);
    return s;
}

inline NTSTATUS SelectInterface(PDEVICE_OBJECT pdo, Pipes& pipes, UCHAR number, UCHAR alternate, ULONG endpoints) {
    UrbBlock block(GET_SELECT_INTERFACE_REQUEST_SIZE(endpoints));
    // The block is smaller than the URB union: touched through its own record.
    auto* request = reinterpret_cast<_URB_SELECT_INTERFACE*>(block.urb());
    UsbBuildSelectInterfaceRequest(block.urb(), static_cast<USHORT>(GET_SELECT_INTERFACE_REQUEST_SIZE(endpoints)),
                                   pipes.config, number, alternate);
    request->Interface.Length = static_cast<USHORT>(GET_USBD_INTERFACE_SIZE(endpoints));
    NTSTATUS s = SendUrb(pdo, request);
    if (NT_SUCCESS(s)) {
        PUSBD_INTERFACE_INFORMATION info = &request->Interface;
        PUSBD_PIPE_INFORMATION p = info->Pipes;
        for (ULONG k = 0; k < info->NumberOfPipes; ++k) pipes.byAddress[p[k].EndpointAddress] = p[k];
    }
    return s;
}

// One isochronous request with its own IRP, URB and buffer.
struct IsoRequest {
    IsoRequest(ULONG maxPackets, ULONG bufferBytes)
        : maxPackets(maxPackets), block(GET_ISO_URB_SIZE(maxPackets)), data(bufferBytes), irp(IoAllocateIrp(1, FALSE)) {}
    ~IsoRequest() { IoFreeIrp(irp); }
    IsoRequest(const IsoRequest&) = delete;
    IsoRequest& operator=(const IsoRequest&) = delete;

    _URB_ISOCH_TRANSFER* urb() { return &block.urb()->UrbIsochronousTransfer; }

    // Packets of the given sizes back to back (IN: each `sizes[i]` bytes of room).
    NTSTATUS Submit(PDEVICE_OBJECT pdo, USBD_PIPE_HANDLE pipe, const std::vector<ULONG>& sizes,
                    ULONG flags = USBD_START_ISO_TRANSFER_ASAP, ULONG startFrame = 0) {
        std::memset(block.words.data(), 0, block.words.size() * 8);
        _URB_ISOCH_TRANSFER* u = urb();
        const auto n = static_cast<ULONG>(sizes.size());
        ULONG total = 0;
        for (ULONG size : sizes) total += size;
        if (n > maxPackets || total > data.size()) std::abort();  // the test asked for more than it allocated
        u->Hdr.Length = static_cast<USHORT>(GET_ISO_URB_SIZE(n));
        u->Hdr.Function = URB_FUNCTION_ISOCH_TRANSFER;
        u->PipeHandle = pipe;
        u->TransferFlags = flags;
        u->StartFrame = startFrame;
        u->NumberOfPackets = n;
        ULONG offset = 0;
        for (ULONG i = 0; i < n; ++i) {
            u->IsoPacket[i].Offset = offset;
            offset += sizes[i];
        }
        u->TransferBuffer = data.data();
        u->TransferBufferLength = offset;
        done = false;
        IoReuseIrp(irp, STATUS_SUCCESS);
        PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
        next->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
        next->Parameters.DeviceIoControl.IoControlCode = IOCTL_INTERNAL_USB_SUBMIT_URB;
        next->Parameters.Others.Argument1 = u;
        IoSetCompletionRoutine(irp, Completed, this, TRUE, TRUE, TRUE);
        return IoCallDriver(pdo, irp);
    }

    static NTSTATUS Completed(PDEVICE_OBJECT, PIRP irp, PVOID context) {
        auto* r = static_cast<IsoRequest*>(context);
        r->status = irp->IoStatus.Status;
        r->completedAt = ksim::CurrentClock().Now();
        r->irql = KeGetCurrentIrql();
        r->thread = std::this_thread::get_id();
        ++r->completions;
        r->done = true;
        if (r->onComplete) r->onComplete(*r);
        return STATUS_MORE_PROCESSING_REQUIRED;
    }

    ULONG maxPackets;
    UrbBlock block;
    std::vector<uint8_t> data;
    PIRP irp;
    std::function<void(IsoRequest&)> onComplete;
    std::atomic<bool> done{false};
    NTSTATUS status = STATUS_PENDING;
    ksim::Ticks completedAt = -1;
    KIRQL irql = 0;
    std::thread::id thread;
    int completions = 0;
};

inline std::vector<ULONG> Sizes(ULONG packets, ULONG bytes) { return std::vector<ULONG>(packets, bytes); }

}  // namespace usbtest
