// The host-controller model and the USB bus driver. Each plugged device model
// gets a root port and a PDO; the PDO serves URBs on its default pipe at once
// and schedules isochronous transfers in microframes, processed in 1 ms steps
// on the platform clock.
#include "usbstack/UsbBus.h"

#include "kernel/KernelSim.h"
#include "usbstack/BusCapture.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <span>
#include <thread>

namespace usbstack {

using usbsim::PacketResult;

namespace {

constexpr ksim::Ticks kTicksPerMs = ksim::kTicksPerMillisecond;
constexpr size_t kReceivedKept = 512;
constexpr ULONG kMaxIsoPackets = 1024;      // per request, high speed
constexpr uint32_t kMicroframesPerFrame = 8;
constexpr int32_t kStartFrameWindow = 1024;  // frames an explicit start frame may lie from now
// With the timer thread, which runs the DPCs of each step this thread has not
// taken: completions run on two processors, as on a small Windows machine.
constexpr int kDpcThreads = 1;
constexpr ULONG kIdTag = MakePoolTag("UsbI");

// DEVICE_CAPABILITIES flag bits, in the order of the Windows bit fields.
constexpr ULONG kCapRemovable = 1u << 4;
constexpr ULONG kCapUniqueId = 1u << 6;
constexpr ULONG kCapSurpriseRemovalOk = 1u << 9;

struct Pipe;
struct Port;

struct IsoTransfer {
    PIRP irp = nullptr;
    _URB_ISOCH_TRANSFER* urb = nullptr;
    Pipe* pipe = nullptr;
    // Outlive the pipe: a new setting or configuration may close it while the
    // transfer's cancel routine waits for the bus.
    uintptr_t pipeHandle = 0;
    UCHAR endpoint = 0;
    UCHAR* buffer = nullptr;
    uint64_t first = 0;   // microframe of packet 0
    uint32_t period = 1;  // microframes between packets
    uint32_t packets = 0;
    uint32_t next = 0;     // next packet to run; == packets when done
    bool detached = false; // out of the queue, left to its cancel routine
};

struct Pipe {
    Port* port = nullptr;
    ksim::Ticks lastDelivery = 0;  // completions of one pipe reach the driver in order
    uintptr_t handle = 0;
    UCHAR interfaceNumber = 0;
    UCHAR address = 0;
    UCHAR type = 0;
    uint32_t maxPacket = 0;
    uint32_t period = 1;
    bool streamValid = false;  // an ASAP stream exists: the next transfer follows it
    uint64_t nextMicroframe = 0;
    std::deque<IsoTransfer*> queue;
};

struct Port {
    UsbBus::Impl* bus = nullptr;
    usbsim::UsbDeviceModel* model = nullptr;
    PDEVICE_OBJECT pdo = nullptr;
    std::wstring instancePath;
    USHORT address = 0;  // bus address, as the hub assigns them from 1
    bool connected = true;
    bool removed = false;
    uintptr_t configHandle = 0;
    std::vector<UCHAR> config;  // the selected configuration, as the driver passed it
    std::map<uintptr_t, std::unique_ptr<Pipe>> pipes;
    PortStats stats;
    std::deque<ReceivedRequest> received;
    // Control requests the device has not answered: pending until cancelled.
    std::vector<PIRP> unanswered;
};

struct PdoExtension {
    Port* port;
};

Port* PortOf(PDEVICE_OBJECT pdo) { return static_cast<PdoExtension*>(pdo->DeviceExtension)->port; }

struct Completion {
    PIRP irp;
    NTSTATUS status;
};

struct Job {
    uintptr_t key;  // completions with the same key run in order, one thread at a time
    std::vector<Completion> completions;
};

void Complete(const Completion& c) {
    c.irp->IoStatus.Status = c.status;
    c.irp->IoStatus.Information = 0;
    IoCompleteRequest(c.irp, IO_NO_INCREMENT);
}

USBD_STATUS UsbdFor(PacketResult r) {
    switch (r) {
        case PacketResult::Ok: return USBD_STATUS_SUCCESS;
        case PacketResult::Stall: return USBD_STATUS_STALL_PID;
        case PacketResult::Error: return USBD_STATUS_XACT_ERROR;
        case PacketResult::NoDevice: return USBD_STATUS_DEV_NOT_RESPONDING;
        case PacketResult::NoAnswer: return USBD_STATUS_XACT_ERROR;  // an isochronous packet cannot wait
        case PacketResult::Babble: return USBD_STATUS_BABBLE_DETECTED;
    }
    return USBD_STATUS_XACT_ERROR;
}

UCHAR* BufferOf(PVOID buffer, PMDL mdl) {
    if (buffer) return static_cast<UCHAR*>(buffer);
    if (!mdl) return nullptr;
    if (mdl->MappedSystemVa) return static_cast<UCHAR*>(mdl->MappedSystemVa);
    return static_cast<UCHAR*>(mdl->StartVa) + mdl->ByteOffset;
}

// A control request's data stage as the stack takes it: a length a setup
// packet can carry, and a buffer whenever there is data.
USBD_STATUS CheckControlBuffer(ULONG length, const UCHAR* buffer) {
    return (length && !buffer) || length > 0xFFFF ? USBD_STATUS_INVALID_PARAMETER : USBD_STATUS_SUCCESS;
}

// Whether a request for the default pipe gets past the stack's checks of its
// buffer to the bus. One refused for it is no transfer to capture, and its
// buffer is not to be read.
bool BufferTaken(PURB urb) {
    switch (urb->UrbHeader.Function) {
        case URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE:
        case URB_FUNCTION_GET_DESCRIPTOR_FROM_INTERFACE:
        case URB_FUNCTION_GET_DESCRIPTOR_FROM_ENDPOINT: {
            const _URB_CONTROL_DESCRIPTOR_REQUEST& r = urb->UrbControlDescriptorRequest;
            return USBD_SUCCESS(
                CheckControlBuffer(r.TransferBufferLength, BufferOf(r.TransferBuffer, r.TransferBufferMDL)));
        }
        case URB_FUNCTION_CLASS_DEVICE:
        case URB_FUNCTION_CLASS_INTERFACE:
        case URB_FUNCTION_CLASS_ENDPOINT:
        case URB_FUNCTION_CLASS_OTHER:
        case URB_FUNCTION_VENDOR_DEVICE:
        case URB_FUNCTION_VENDOR_INTERFACE:
        case URB_FUNCTION_VENDOR_ENDPOINT:
        case URB_FUNCTION_VENDOR_OTHER: {
            const _URB_CONTROL_VENDOR_OR_CLASS_REQUEST& r = urb->UrbControlVendorClassRequest;
            return USBD_SUCCESS(
                CheckControlBuffer(r.TransferBufferLength, BufferOf(r.TransferBuffer, r.TransferBufferMDL)));
        }
        default:
            return true;
    }
}

// Endpoint descriptors that belong to the interface descriptor at `iface`
// (up to the next interface descriptor), bounded by the configuration's end.
std::vector<USB_ENDPOINT_DESCRIPTOR> EndpointsOf(std::vector<UCHAR>& config, PUSB_INTERFACE_DESCRIPTOR iface) {
    std::vector<USB_ENDPOINT_DESCRIPTOR> eps;
    UCHAR* begin = config.data();
    UCHAR* end = begin + config.size();
    UCHAR* p = reinterpret_cast<UCHAR*>(iface) + iface->bLength;
    while (end - p >= 2 && eps.size() < iface->bNumEndpoints) {
        const UCHAR length = p[0];
        if (length < 2 || length > end - p) break;
        if (p[1] == USB_INTERFACE_DESCRIPTOR_TYPE) break;
        if (p[1] == USB_ENDPOINT_DESCRIPTOR_TYPE && length >= sizeof(USB_ENDPOINT_DESCRIPTOR)) {
            USB_ENDPOINT_DESCRIPTOR e;
            std::memcpy(&e, p, sizeof e);
            eps.push_back(e);
        }
        p += length;
    }
    return eps;
}

PUSB_INTERFACE_DESCRIPTOR FindInterface(std::vector<UCHAR>& config, UCHAR number, UCHAR alternate) {
    if (config.size() < sizeof(USB_CONFIGURATION_DESCRIPTOR)) return nullptr;
    auto* c = reinterpret_cast<PUSB_CONFIGURATION_DESCRIPTOR>(config.data());
    return USBD_ParseConfigurationDescriptorEx(c, c, number, alternate, -1, -1, -1);
}

// The shortest request block the stack takes for a function it serves; 0 for
// a function it does not serve. Windows checks the function, then this length,
// before it looks at anything else in the request, the device included.
// CONTROL_TRANSFER, BULK_OR_INTERRUPT_TRANSFER and SET_DESCRIPTOR_TO_DEVICE are
// declared but not served here (Windows serves them; no driver of ours sends
// them), so they fail as unknown functions.
ULONG RecordLength(USHORT function) {
    switch (function) {
        case URB_FUNCTION_SELECT_CONFIGURATION: return SELECT_CONFIGURATION_NO_CONFIGURATION_SIZE;
        case URB_FUNCTION_SELECT_INTERFACE: return GET_SELECT_INTERFACE_REQUEST_SIZE(0);
        case URB_FUNCTION_ABORT_PIPE:
        case URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL:
        case URB_FUNCTION_SYNC_RESET_PIPE:
        case URB_FUNCTION_SYNC_CLEAR_STALL:
            return sizeof(_URB_PIPE_REQUEST);
        case URB_FUNCTION_GET_CURRENT_FRAME_NUMBER: return sizeof(_URB_GET_CURRENT_FRAME_NUMBER);
        case URB_FUNCTION_GET_ISOCH_PIPE_TRANSFER_PATH_DELAYS: return sizeof(_URB_GET_ISOCH_PIPE_TRANSFER_PATH_DELAYS);
        case URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE:
        case URB_FUNCTION_GET_DESCRIPTOR_FROM_INTERFACE:
        case URB_FUNCTION_GET_DESCRIPTOR_FROM_ENDPOINT:
            return sizeof(_URB_CONTROL_DESCRIPTOR_REQUEST);
        case URB_FUNCTION_CLASS_DEVICE:
        case URB_FUNCTION_CLASS_INTERFACE:
        case URB_FUNCTION_CLASS_ENDPOINT:
        case URB_FUNCTION_CLASS_OTHER:
        case URB_FUNCTION_VENDOR_DEVICE:
        case URB_FUNCTION_VENDOR_INTERFACE:
        case URB_FUNCTION_VENDOR_ENDPOINT:
        case URB_FUNCTION_VENDOR_OTHER:
            return sizeof(_URB_CONTROL_VENDOR_OR_CLASS_REQUEST);
        // The record with its first packet; the packet count is checked
        // against the length once the record may be read.
        case URB_FUNCTION_ISOCH_TRANSFER: return sizeof(_URB_ISOCH_TRANSFER);
        default: return 0;
    }
}

// A high-speed isochronous request covers whole frames: with a packet every
// 2^(bInterval-1) microframes, bInterval 1 needs a multiple of 8 packets,
// 2 of 4, 3 of 2, and 4 or more any count. Windows refuses other counts.
uint32_t PacketsPerFrame(uint32_t periodMicroframes) {
    return periodMicroframes >= kMicroframesPerFrame ? 1 : kMicroframesPerFrame / periodMicroframes;
}

// What the stack checks in an isochronous request for an isochronous pipe
// before it queues it: the packet count and the length it implies, and that
// every packet has its own place in the buffer (offsets strictly increasing,
// each inside the buffer; a packet runs to the next offset, the last to the
// end). An OUT packet may not exceed the endpoint's maximum packet size, since
// bandwidth is reserved per (micro)frame. Windows fails each of these with
// USBD_STATUS_INVALID_PARAMETER (STATUS_INVALID_PARAMETER for the request).
USBD_STATUS CheckIsoRequest(const _URB_ISOCH_TRANSFER& iso, const UCHAR* buffer, bool out, uint32_t maxPacket,
                            uint32_t periodMicroframes) {
    const ULONG n = iso.NumberOfPackets;
    if (n == 0 || n > kMaxIsoPackets || n % PacketsPerFrame(periodMicroframes) != 0)
        return USBD_STATUS_INVALID_PARAMETER;
    if (iso.Hdr.Length < GET_ISO_URB_SIZE(n)) return USBD_STATUS_INVALID_PARAMETER;
    const ULONG length = iso.TransferBufferLength;
    if (length && !buffer) return USBD_STATUS_INVALID_PARAMETER;
    const USBD_ISO_PACKET_DESCRIPTOR* packets = iso.IsoPacket;
    for (ULONG i = 0; i < n; ++i) {
        const ULONG begin = packets[i].Offset;
        const ULONG end = i + 1 < n ? packets[i + 1].Offset : length;
        if (end <= begin || end > length) return USBD_STATUS_INVALID_PARAMETER;
        if (out && end - begin > maxPacket) return USBD_STATUS_INVALID_PARAMETER;
    }
    return USBD_STATUS_SUCCESS;
}

}  // namespace

// ====================================================================== bus
struct UsbBus::Impl {
    mutable std::mutex mutex;
    PDRIVER_OBJECT driver = nullptr;
    std::vector<std::unique_ptr<Port>> ports;
    uintptr_t nextHandle = 0x10000;
    USHORT nextAddress = 1;
    BusCapture* capture = nullptr;  // written under `mutex`, in bus order

    // Timer: armed while isochronous transfers are queued.
    struct Gate {
        std::mutex mutex;
        Impl* impl;
    };
    std::shared_ptr<Gate> gate;
    std::atomic<ksim::Clock*> clock{nullptr};  // set when armed, read by the timer's thread
    uint64_t timerId = 0;
    bool timerArmed = false;
    uint64_t processedUpTo = 0;  // microframes below this have been run
    size_t queued = 0;           // isochronous transfers in all queues
    bool shutDown = false;

    // Timing: no added delay unless a test set one.
    IsoTiming timing;
    std::mt19937_64 random{1};
    // Completions the DPC path delivers at the next step: control requests,
    // cancellations. Each with its key (a pipe, or a port's default pipe).
    std::vector<std::pair<uintptr_t, Completion>> later;
    // Completions waiting for their delayed delivery, by sequence number:
    // the clock's timer and the batch.
    std::map<uint64_t, std::pair<uint64_t, Job>> delayed;
    uint64_t nextDelayed = 1;

    const IsoTiming& Timing() const { return timing; }

    USBD_STATUS LateCode() {
        switch (Timing().lateStatus) {
            case LateStatus::NotAccessedByHw: return USBD_STATUS_ISO_NOT_ACCESSED_BY_HW;
            case LateStatus::NaLateUsbport: return USBD_STATUS_ISO_NA_LATE_USBPORT;
            case LateStatus::NotAccessedLate: return USBD_STATUS_ISO_NOT_ACCESSED_LATE;
            case LateStatus::Random: break;
        }
        static const USBD_STATUS codes[] = {USBD_STATUS_ISO_NOT_ACCESSED_BY_HW, USBD_STATUS_ISO_NA_LATE_USBPORT,
                                            USBD_STATUS_ISO_NOT_ACCESSED_LATE};
        return codes[random() % 3];
    }

    // DPC threads for real time.
    std::mutex dpcMutex;
    std::condition_variable dpcCv;
    std::deque<Job> jobs;
    std::set<uintptr_t> activeKeys;
    std::vector<std::thread> workers;
    bool stopWorkers = false;
    int running = 0;
    std::atomic<uint32_t> maxConcurrent{0};

    Impl() : gate(std::make_shared<Gate>()) { gate->impl = this; }

    // ------------------------------------------------------------ helpers
    ksim::Ticks Now() const { return ksim::CurrentClock().Now(); }
    uintptr_t NewHandle() { return nextHandle += 0x10; }

    Pipe* FindPipe(Port* port, USBD_PIPE_HANDLE handle) {
        auto it = port->pipes.find(reinterpret_cast<uintptr_t>(handle));
        return it == port->pipes.end() ? nullptr : it->second.get();
    }

    // Takes a transfer out of the bus's hands. True when the caller completes
    // it; false when its cancel routine is already running and will.
    static bool Claim(IsoTransfer* t) {
        if (IoSetCancelRoutine(t->irp, nullptr)) return true;
        t->detached = true;
        return false;
    }

    void Finalize(IsoTransfer* t, USBD_STATUS urbStatus, NTSTATUS irpStatus, std::vector<Completion>& out) {
        Port* port = t->pipe->port;
        --queued;
        if (!Claim(t)) {
            ++port->stats.isoCancelled;  // its cancel routine completes and reports it
            return;
        }
        ULONG errors = 0;
        for (uint32_t i = 0; i < t->packets; ++i)
            if (!USBD_SUCCESS(t->urb->IsoPacket[i].Status)) ++errors;
        t->urb->ErrorCount = errors;
        if (urbStatus == USBD_STATUS_SUCCESS && errors == t->packets) {
            urbStatus = USBD_STATUS_ISOCH_REQUEST_FAILED;  // nothing of it went over the wire
            irpStatus = NtStatusForUsbd(urbStatus);
        }
        t->urb->Hdr.Status = urbStatus;
        if (urbStatus == USBD_STATUS_CANCELED) {
            ++port->stats.isoCancelled;
        } else {
            ++port->stats.isoCompleted;
        }
        if (!NT_SUCCESS(irpStatus)) {
            ++port->stats.isoFailed;
            ++port->stats.urbsFailed;
        }
        if (capture) capture->IsoCompleted(port->address, t->pipe->address, t->irp, *t->urb, t->buffer);
        out.push_back({t->irp, irpStatus});
        delete t;
    }

    // Ends every transfer of a pipe: packets not yet run get `packetStatus`.
    void AbortPipe(Pipe* pipe, USBD_STATUS urbStatus, USBD_STATUS packetStatus, std::vector<Completion>& out) {
        while (!pipe->queue.empty()) {
            IsoTransfer* t = pipe->queue.front();
            pipe->queue.pop_front();
            for (uint32_t i = t->next; i < t->packets; ++i) t->urb->IsoPacket[i].Status = packetStatus;
            t->next = t->packets;
            Finalize(t, urbStatus, NtStatusForUsbd(urbStatus), out);
        }
        pipe->streamValid = false;
    }

    void AbortAll(Port* port, USBD_STATUS urbStatus, USBD_STATUS packetStatus, std::vector<Completion>& out) {
        for (auto& [h, pipe] : port->pipes) AbortPipe(pipe.get(), urbStatus, packetStatus, out);
    }

    void GoneLocked(Port* port, std::vector<Completion>& out) {
        port->connected = false;
        port->stats.connected = false;
        AbortAll(port, USBD_STATUS_DEVICE_GONE, USBD_STATUS_DEVICE_GONE, out);
        EndUnanswered(port, out);
    }

    // Control requests left waiting end with the device: those whose cancel
    // routine already runs are left to it.
    static void EndUnanswered(Port* port, std::vector<Completion>& out) {
        for (auto it = port->unanswered.begin(); it != port->unanswered.end();) {
            PIRP irp = *it;
            if (!IoSetCancelRoutine(irp, nullptr)) {
                ++it;
                continue;
            }
            auto* urb = static_cast<PURB>(irp->Tail.Overlay.DriverContext[1]);
            urb->UrbHeader.Status = USBD_STATUS_DEVICE_GONE;
            ++port->stats.urbsFailed;
            if (port->bus->capture) port->bus->capture->ControlCompleted(port->address, irp, *urb);
            out.push_back({irp, STATUS_NO_SUCH_DEVICE});
            it = port->unanswered.erase(it);
        }
    }

    // Completes later, from the DPC path, in order with whatever else `key`
    // (a pipe, or a port's default pipe) completes.
    void CompleteLaterLocked(uintptr_t key, PIRP irp, NTSTATUS status) {
        later.push_back({key, {irp, status}});
        ArmLocked();
    }

    static void DeliverInline(std::vector<Completion>& completions) {
        if (completions.empty()) return;
        ksim::RunAtDispatch([&] {
            for (auto& c : completions) Complete(c);
        });
        completions.clear();
    }

    // ------------------------------------------------------------ timer
    void ArmLocked() {
        if (timerArmed || shutDown || (queued == 0 && later.empty())) return;
        ksim::Clock* c = &ksim::CurrentClock();
        clock.store(c);
        const ksim::Ticks now = c->Now();
        const ksim::Ticks next = (now / kTicksPerMs + 1) * kTicksPerMs;
        std::shared_ptr<Gate> g = gate;
        timerId = c->ScheduleAt(next, [g] {
            std::lock_guard<std::mutex> lk(g->mutex);
            if (g->impl) g->impl->OnTimer();
        });
        timerArmed = true;
    }

    void OnTimer() {
        std::vector<Job> batches;
        {
            std::lock_guard<std::mutex> lk(mutex);
            timerArmed = false;
            if (shutDown) return;
            Step(static_cast<uint64_t>(Now() / kTicksPerMicroframe), batches);
            for (auto& [key, completion] : later) batches.push_back({key, {completion}});
            later.clear();
            DelayLocked(batches);
        }
        Deliver(batches);
        std::lock_guard<std::mutex> lk(mutex);
        ArmLocked();
    }

    // Takes the pipes' completions that are due later out of `batches` and
    // schedules them; a pipe's completions never overtake each other.
    void DelayLocked(std::vector<Job>& batches) {
        const IsoTiming& t = Timing();
        if (t.completionDelay <= 0 && t.completionJitter <= 0) return;
        ksim::Clock* c = &ksim::CurrentClock();
        const ksim::Ticks now = c->Now();
        std::vector<Job> now_;
        for (Job& job : batches) {
            Pipe* pipe = job.key ? FindPipeByHandle(job.key) : nullptr;
            if (!pipe) {
                now_.push_back(std::move(job));
                continue;
            }
            const int64_t jitter =
                t.completionJitter > 0 ? static_cast<int64_t>(random() % static_cast<uint64_t>(t.completionJitter + 1)) : 0;
            const ksim::Ticks at = std::max(now + t.completionDelay + jitter, pipe->lastDelivery);
            pipe->lastDelivery = at;
            std::shared_ptr<Gate> g = gate;
            const uint64_t seq = nextDelayed++;
            const uint64_t timer = c->ScheduleAt(at, [g, seq] {
                std::lock_guard<std::mutex> lk(g->mutex);
                if (g->impl) g->impl->OnDelayed(seq);
            });
            delayed.emplace(seq, std::make_pair(timer, std::move(job)));
        }
        batches.swap(now_);
    }

    Pipe* FindPipeByHandle(uintptr_t handle) {
        for (auto& port : ports) {
            auto it = port->pipes.find(handle);
            if (it != port->pipes.end()) return it->second.get();
        }
        return nullptr;
    }

    void OnDelayed(uint64_t seq) {
        std::vector<Job> due;
        {
            std::lock_guard<std::mutex> lk(mutex);
            auto it = delayed.find(seq);
            if (it == delayed.end()) return;
            due.push_back(std::move(it->second.second));
            delayed.erase(it);
        }
        Deliver(due);
    }

    // Runs every microframe that has wholly passed, then completes the
    // transfers whose packets are all done.
    void Step(uint64_t upTo, std::vector<Job>& batches) {
        std::vector<Completion> gone;
        for (uint64_t m = processedUpTo; m < upTo; ++m) {
            for (auto& port : ports) {
                if (!port->connected) continue;
                if (!port->model->Attached()) {
                    GoneLocked(port.get(), gone);
                    continue;
                }
                port->model->Tick(m);
                for (auto& [h, pipe] : port->pipes) {
                    RunPacket(pipe.get(), m);
                    if (!port->connected) break;
                }
                if (!port->connected) GoneLocked(port.get(), gone);
            }
        }
        if (upTo > processedUpTo) processedUpTo = upTo;
        if (!gone.empty()) batches.push_back({0, std::move(gone)});
        for (auto& port : ports) {
            for (auto& [h, pipe] : port->pipes) {
                std::vector<Completion> done;
                while (!pipe->queue.empty() && pipe->queue.front()->next == pipe->queue.front()->packets) {
                    IsoTransfer* t = pipe->queue.front();
                    pipe->queue.pop_front();
                    Finalize(t, USBD_STATUS_SUCCESS, STATUS_SUCCESS, done);
                }
                if (!done.empty()) batches.push_back({h, std::move(done)});
            }
        }
    }

    void RunPacket(Pipe* pipe, uint64_t m) {
        for (IsoTransfer* t : pipe->queue) {
            if (t->next == t->packets) continue;
            const uint64_t due = t->first + uint64_t{t->next} * t->period;
            if (due != m) return;  // transfers of one pipe never overlap
            const uint32_t i = t->next++;
            USBD_ISO_PACKET_DESCRIPTOR* packets = t->urb->IsoPacket;
            const ULONG begin = packets[i].Offset;
            const ULONG end = i + 1 < t->packets ? packets[i + 1].Offset : t->urb->TransferBufferLength;
            Port* port = pipe->port;
            PacketResult r;
            if (USB_ENDPOINT_DIRECTION_IN(pipe->address)) {
                const size_t room = std::min<size_t>(end - begin, pipe->maxPacket);
                size_t length = 0;
                r = port->model->IsoIn(pipe->address, m, std::span<uint8_t>(t->buffer + begin, room), length);
                if (r == PacketResult::Error || r == PacketResult::Babble) length = Garbled(t->buffer + begin, room, r);
                packets[i].Length = r == PacketResult::Ok || r == PacketResult::Error || r == PacketResult::Babble
                                        ? static_cast<ULONG>(std::min(length, room))
                                        : 0;
                if (r == PacketResult::Ok) port->stats.bytesIn += packets[i].Length;
            } else {
                r = port->model->IsoOut(pipe->address, m, std::span<const uint8_t>(t->buffer + begin, end - begin));
                if (r == PacketResult::Ok) port->stats.bytesOut += end - begin;
            }
            packets[i].Status = UsbdFor(r);
            if (r == PacketResult::Ok) {
                ++port->stats.packetsOk;
            } else {
                ++port->stats.packetsFailed;
            }
            if (r == PacketResult::NoDevice) port->connected = false;  // noticed by the caller
            return;
        }
    }

    // What a failed IN packet leaves: the bytes that arrived before a
    // transaction error (corrupt, any number of them), or a babbling packet's
    // first bytes up to the end of its room. Windows reports a failed
    // packet's length as the controller counted it and leaves the bytes in the
    // buffer: only a packet whose status is success carries data to read.
    size_t Garbled(uint8_t* room, size_t size, PacketResult r) {
        if (size == 0) return 0;
        const size_t arrived = r == PacketResult::Babble ? size : 1 + static_cast<size_t>(random() % size);
        for (size_t i = 0; i < arrived; ++i) room[i] = static_cast<uint8_t>(random() | 1);
        return arrived;
    }

    // With nothing isochronous queued the steps do not run, and the devices'
    // time stands still; a device sees every start of frame all the same.
    // Before it answers a control request it catches up to now, so what it
    // times (a clock locking to a new rate) counts from the request.
    void CatchUpIdle(Port* port) {
        if (queued != 0 || !port->model->Attached()) return;
        const auto now = static_cast<uint64_t>(Now() / kTicksPerMicroframe);
        processedUpTo = std::max(processedUpTo, now);
        port->model->Tick(now);
    }

    // ------------------------------------------------------------ DPCs
    void Deliver(std::vector<Job>& batches) {
        if (batches.empty()) return;
        ksim::Clock* c = clock.load();
        if (c && c->IsVirtual()) {
            // Virtual time: deterministic, on the thread that moves the clock.
            for (auto& b : batches) DeliverInline(b.completions);
            return;
        }
        std::unique_lock<std::mutex> lk(dpcMutex);
        if (workers.empty() && !stopWorkers)
            for (int i = 0; i < kDpcThreads; ++i) workers.emplace_back([this] { Worker(); });
        for (auto& b : batches) jobs.push_back(std::move(b));
        // The processor that took the interrupt runs the DPCs itself, as
        // Windows queues them there; the DPC threads take what they can
        // meanwhile, so the completions of different pipes still run at
        // once. A DPC thread that wakes late (its processor halted) leaves
        // its share to this one instead of holding it up.
        auto it = RunnableLocked();
        if (it == jobs.end()) {
            dpcCv.notify_all();
            return;
        }
        while (it != jobs.end()) {
            Job job = std::move(*it);
            jobs.erase(it);
            if (!jobs.empty()) dpcCv.notify_all();
            RunLocked(job, lk);
            it = RunnableLocked();
        }
    }

    // The oldest job whose key no thread is running: a key's jobs run in order.
    std::deque<Job>::iterator RunnableLocked() {
        return std::find_if(jobs.begin(), jobs.end(), [&](const Job& j) { return !activeKeys.count(j.key); });
    }

    // Runs `job` at dispatch level with dpcMutex released meanwhile.
    void RunLocked(Job& job, std::unique_lock<std::mutex>& lk) {
        activeKeys.insert(job.key);
        const uint32_t now = static_cast<uint32_t>(++running);
        uint32_t seen = maxConcurrent.load();
        while (now > seen && !maxConcurrent.compare_exchange_weak(seen, now)) {
        }
        lk.unlock();
        DeliverInline(job.completions);
        lk.lock();
        --running;
        activeKeys.erase(job.key);
        if (!jobs.empty()) dpcCv.notify_all();  // one of them may have waited for this key
    }

    void Worker() {
        ksim::RequestRealTimeScheduling("USB DPC", ksim::kDpcPriority);
        std::unique_lock<std::mutex> lk(dpcMutex);
        for (;;) {
            auto it = jobs.end();
            dpcCv.wait(lk, [&] {
                it = RunnableLocked();
                return it != jobs.end() || (stopWorkers && jobs.empty());
            });
            if (it == jobs.end()) return;
            Job job = std::move(*it);
            jobs.erase(it);
            RunLocked(job, lk);
        }
    }

    void StopWorkers() {
        {
            std::lock_guard<std::mutex> lk(dpcMutex);
            stopWorkers = true;
        }
        dpcCv.notify_all();
        for (auto& w : workers) w.join();
        workers.clear();
    }

    // ------------------------------------------------------------ URBs
    NTSTATUS SubmitUrb(Port* port, PIRP irp, PURB urb);
    NTSTATUS SubmitIso(Port* port, PIRP irp, PURB urb, std::unique_lock<std::mutex>& lk);
    USBD_STATUS SelectConfiguration(Port* port, PURB urb, std::vector<Completion>& out);
    USBD_STATUS SelectInterface(Port* port, PURB urb, std::vector<Completion>& out);
    USBD_STATUS ControlTransfer(Port* port, const usbsim::SetupPacket& setup, UCHAR* buffer, ULONG* length);
    USBD_STATUS DescriptorRequest(Port* port, PURB urb);
    USBD_STATUS ClassOrVendorRequest(Port* port, PURB urb);
    USBD_STATUS PipeRequest(Port* port, PURB urb, std::vector<Completion>& out);

    // Whole milliseconds, rounded up: the lead a transfer needs, and the
    // longest a completion takes to reach the driver.
    USBD_STATUS PathDelays(Port* port, _URB_GET_ISOCH_PIPE_TRANSFER_PATH_DELAYS& r) {
        Pipe* pipe = FindPipe(port, r.PipeHandle);
        if (!pipe || pipe->type != USB_ENDPOINT_TYPE_ISOCHRONOUS) return USBD_STATUS_INVALID_PIPE_HANDLE;
        const IsoTiming& t = Timing();
        const int64_t leadTicks = int64_t{t.leadMicroframes} * kTicksPerMicroframe;
        const int64_t completionTicks = std::max<int64_t>(t.completionDelay, 0) + std::max<int64_t>(t.completionJitter, 0);
        r.MaximumSendPathDelayInMilliSeconds = static_cast<ULONG>((leadTicks + kTicksPerMs - 1) / kTicksPerMs);
        r.MaximumCompletionPathDelayInMilliSeconds = static_cast<ULONG>((completionTicks + kTicksPerMs - 1) / kTicksPerMs);
        return USBD_STATUS_SUCCESS;
    }
};

namespace {

NTSTATUS FinishSync(PIRP irp, NTSTATUS status) {
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = 0;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

uint64_t AlignUp(uint64_t v, uint32_t period) { return (v + period - 1) / period * period; }

void CancelIso(PDEVICE_OBJECT pdo, PIRP irp) {
    IoReleaseCancelSpinLock(irp->CancelIrql);
    Port* port = PortOf(pdo);
    UsbBus::Impl* bus = port->bus;
    std::lock_guard<std::mutex> lk(bus->mutex);
    auto* t = static_cast<IsoTransfer*>(irp->Tail.Overlay.DriverContext[0]);
    if (!t->detached) {
        // Still queued: the packets the hardware has not reached yet are
        // reported as not accessed, the request as cancelled.
        auto& q = t->pipe->queue;
        q.erase(std::find(q.begin(), q.end(), t));
        for (uint32_t i = t->next; i < t->packets; ++i) t->urb->IsoPacket[i].Status = USBD_STATUS_ISO_NOT_ACCESSED_BY_HW;
        ++port->stats.isoCancelled;
        --bus->queued;
    }
    ULONG errors = 0;
    for (uint32_t i = 0; i < t->packets; ++i)
        if (!USBD_SUCCESS(t->urb->IsoPacket[i].Status)) ++errors;
    t->urb->ErrorCount = errors;
    t->urb->Hdr.Status = USBD_STATUS_CANCELED;
    ++port->stats.urbsFailed;
    if (bus->capture) bus->capture->IsoCompleted(port->address, t->endpoint, irp, *t->urb, t->buffer);
    const uintptr_t pipe = t->pipeHandle;
    delete t;
    // The request completes later, from the DPC path, never inside IoCancelIrp.
    bus->CompleteLaterLocked(pipe, irp, STATUS_CANCELLED);
}

void CancelControl(PDEVICE_OBJECT pdo, PIRP irp) {
    IoReleaseCancelSpinLock(irp->CancelIrql);
    Port* port = PortOf(pdo);
    std::lock_guard<std::mutex> lk(port->bus->mutex);
    auto& waiting = port->unanswered;
    auto it = std::find(waiting.begin(), waiting.end(), irp);
    if (it == waiting.end()) return;  // ended with the device meanwhile
    waiting.erase(it);
    PURB urb = static_cast<PURB>(irp->Tail.Overlay.DriverContext[1]);
    urb->UrbHeader.Status = USBD_STATUS_CANCELED;
    ++port->stats.urbsFailed;
    if (port->bus->capture) port->bus->capture->ControlCompleted(port->address, irp, *urb);
    port->bus->CompleteLaterLocked(reinterpret_cast<uintptr_t>(port), irp, STATUS_CANCELLED);
}

}  // namespace

// ---------------------------------------------------------------- submission
NTSTATUS UsbBus::Impl::SubmitUrb(Port* port, PIRP irp, PURB urb) {
    if (!urb) return FinishSync(irp, STATUS_INVALID_PARAMETER);
    std::vector<Completion> out;
    std::unique_lock<std::mutex> lk(mutex);
    ++port->stats.urbs;
    if (port->connected && !port->model->Attached()) GoneLocked(port, out);
    // Only the header may be read until its length covers the function's record.
    // As Windows' stack: an unknown function is USBD_STATUS_INVALID_URB_FUNCTION,
    // a header shorter than its record USBD_STATUS_INVALID_PARAMETER; the
    // request completes with STATUS_INVALID_PARAMETER for both (NtStatusForUsbd).
    _URB_HEADER& header = urb->UrbHeader;
    const ULONG recordLength = RecordLength(header.Function);
    USBD_STATUS st;
    if (recordLength == 0) {
        st = USBD_STATUS_INVALID_URB_FUNCTION;
    } else if (header.Length < recordLength) {
        st = USBD_STATUS_INVALID_PARAMETER;
    } else if (!port->connected || port->removed || shutDown) {
        st = USBD_STATUS_DEVICE_GONE;
    } else if (header.Function == URB_FUNCTION_GET_CURRENT_FRAME_NUMBER ||
               header.Function == URB_FUNCTION_GET_ISOCH_PIPE_TRANSFER_PATH_DELAYS) {
        // Answered by the stack itself, at once.
        if (header.Function == URB_FUNCTION_GET_CURRENT_FRAME_NUMBER) {
            urb->UrbGetCurrentFrameNumber.FrameNumber =
                static_cast<ULONG>(static_cast<uint64_t>(Now() / kTicksPerMicroframe) / kMicroframesPerFrame);
            st = USBD_STATUS_SUCCESS;
        } else {
            st = PathDelays(port, urb->UrbGetIsochPipeTransferPathDelays);
        }
    } else {
        if (header.Function != URB_FUNCTION_ISOCH_TRANSFER) CatchUpIdle(port);
        // Isochronous requests are captured by SubmitIso.
        const bool captured = capture && header.Function != URB_FUNCTION_ISOCH_TRANSFER && BufferTaken(urb);
        if (captured) capture->ControlSubmitted(port->address, irp, *urb);
        switch (urb->UrbHeader.Function) {
            case URB_FUNCTION_ISOCH_TRANSFER:
                return SubmitIso(port, irp, urb, lk);
            case URB_FUNCTION_SELECT_CONFIGURATION:
                st = SelectConfiguration(port, urb, out);
                break;
            case URB_FUNCTION_SELECT_INTERFACE:
                st = SelectInterface(port, urb, out);
                break;
            case URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE:
            case URB_FUNCTION_GET_DESCRIPTOR_FROM_INTERFACE:
            case URB_FUNCTION_GET_DESCRIPTOR_FROM_ENDPOINT:
                st = DescriptorRequest(port, urb);
                break;
            case URB_FUNCTION_CLASS_DEVICE:
            case URB_FUNCTION_CLASS_INTERFACE:
            case URB_FUNCTION_CLASS_ENDPOINT:
            case URB_FUNCTION_CLASS_OTHER:
            case URB_FUNCTION_VENDOR_DEVICE:
            case URB_FUNCTION_VENDOR_INTERFACE:
            case URB_FUNCTION_VENDOR_ENDPOINT:
            case URB_FUNCTION_VENDOR_OTHER:
                st = ClassOrVendorRequest(port, urb);
                break;
            case URB_FUNCTION_ABORT_PIPE:
            case URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL:
            case URB_FUNCTION_SYNC_RESET_PIPE:
            case URB_FUNCTION_SYNC_CLEAR_STALL:
                st = PipeRequest(port, urb, out);
                break;
            default:
                st = USBD_STATUS_INVALID_URB_FUNCTION;  // RecordLength knows every function served above
                break;
        }
        if (!port->connected) {
            // The device left the bus during this request.
            GoneLocked(port, out);
            st = USBD_STATUS_DEVICE_GONE;
        }
        // What went to the device completes as the controller finishes it:
        // later, at dispatch level, from the DPC path. One the device never
        // answers stays pending until it is cancelled.
        header.Status = st;
        IoMarkIrpPending(irp);
        if (st == USBD_STATUS_PENDING) {
            irp->Tail.Overlay.DriverContext[1] = urb;
            port->unanswered.push_back(irp);
            IoSetCancelRoutine(irp, CancelControl);
            if (__atomic_load_n(&irp->Cancel, __ATOMIC_SEQ_CST) && IoSetCancelRoutine(irp, nullptr)) {
                port->unanswered.pop_back();
                header.Status = USBD_STATUS_CANCELED;
                if (captured) capture->ControlCompleted(port->address, irp, *urb);
                CompleteLaterLocked(reinterpret_cast<uintptr_t>(port), irp, STATUS_CANCELLED);
            }
        } else {
            if (!USBD_SUCCESS(st)) ++port->stats.urbsFailed;
            if (captured) capture->ControlCompleted(port->address, irp, *urb);
            CompleteLaterLocked(reinterpret_cast<uintptr_t>(port), irp, NtStatusForUsbd(st));
        }
        lk.unlock();
        DeliverInline(out);
        return STATUS_PENDING;
    }
    // Refused by the stack before anything reached the device: at once.
    header.Status = st;
    if (!USBD_SUCCESS(st)) ++port->stats.urbsFailed;
    lk.unlock();
    DeliverInline(out);
    return FinishSync(irp, NtStatusForUsbd(st));
}

NTSTATUS UsbBus::Impl::SubmitIso(Port* port, PIRP irp, PURB urb, std::unique_lock<std::mutex>& lk) {
    _URB_ISOCH_TRANSFER* iso = &urb->UrbIsochronousTransfer;
    auto fail = [&](USBD_STATUS s) {
        iso->Hdr.Status = s;
        ++port->stats.urbsFailed;
        lk.unlock();
        return FinishSync(irp, NtStatusForUsbd(s));
    };
    Pipe* pipe = FindPipe(port, iso->PipeHandle);
    if (!pipe || pipe->type != USB_ENDPOINT_TYPE_ISOCHRONOUS) return fail(USBD_STATUS_INVALID_PIPE_HANDLE);
    UCHAR* buffer = BufferOf(iso->TransferBuffer, iso->TransferBufferMDL);
    const USBD_STATUS checked =
        CheckIsoRequest(*iso, buffer, USB_ENDPOINT_DIRECTION_OUT(pipe->address), pipe->maxPacket, pipe->period);
    if (!USBD_SUCCESS(checked)) return fail(checked);
    const ULONG n = iso->NumberOfPackets;
    USBD_ISO_PACKET_DESCRIPTOR* packets = iso->IsoPacket;

    const ksim::Ticks now = Now();
    const uint64_t started = static_cast<uint64_t>(now / kTicksPerMicroframe);
    // The controller takes a packet only this far ahead of its microframe.
    const uint64_t earliest =
        static_cast<uint64_t>((now + kTicksPerMicroframe - 1) / kTicksPerMicroframe) + Timing().leadMicroframes;
    if (queued == 0 && !timerArmed) processedUpTo = std::max(processedUpTo, started);
    uint64_t first;
    if (iso->TransferFlags & USBD_START_ISO_TRANSFER_ASAP) {
        // An ASAP transfer continues the pipe's stream while the pipe has
        // transfers queued; a pipe that went idle starts a new stream, as
        // Windows' stack does, rather than one late in every packet.
        // A high-speed transfer starts on a frame: its StartFrame is a frame
        // number, and its packets fill that frame's microframes from the first.
        // A fresh stream never starts under transfers still queued.
        const bool continues = pipe->streamValid && !pipe->queue.empty();
        const uint64_t free = pipe->queue.empty() ? 0 : pipe->nextMicroframe;
        first = continues ? pipe->nextMicroframe
                          : AlignUp(std::max({earliest, processedUpTo, free}), std::max(pipe->period, kMicroframesPerFrame));
    } else {
        const uint64_t frameNow = started / 8;
        const auto delta = static_cast<int32_t>(iso->StartFrame - static_cast<ULONG>(frameNow));
        if (delta < -kStartFrameWindow || delta > kStartFrameWindow ||
            static_cast<int64_t>(frameNow) + delta < 0)
            return fail(USBD_STATUS_BAD_START_FRAME);
        first = AlignUp(static_cast<uint64_t>(static_cast<int64_t>(frameNow) + delta) * 8, pipe->period);
    }

    if (capture) capture->IsoSubmitted(port->address, pipe->address, irp, *iso, buffer);
    auto* t = new IsoTransfer();
    t->irp = irp;
    t->urb = iso;
    t->pipe = pipe;
    t->pipeHandle = pipe->handle;
    t->endpoint = pipe->address;
    t->buffer = buffer;
    t->first = first;
    t->period = pipe->period;
    t->packets = n;
    const USBD_STATUS late = LateCode();
    for (ULONG i = 0; i < n; ++i) {
        packets[i].Length = 0;
        packets[i].Status = USBD_STATUS_PENDING;
        if (first + uint64_t{i} * t->period < earliest) {
            // Its microframe is gone, or too close for the controller.
            packets[i].Status = late;
            ++port->stats.packetsLate;
            t->next = i + 1;
        }
    }
    iso->StartFrame = static_cast<ULONG>(first / 8);
    iso->ErrorCount = 0;
    iso->Hdr.Status = USBD_STATUS_PENDING;
    pipe->nextMicroframe = first + uint64_t{n} * t->period;
    // A transfer that is late as a whole ends the stream: the next ASAP
    // transfer starts afresh instead of inheriting the lag.
    pipe->streamValid = t->next < n;
    ++port->stats.isoSubmitted;

    irp->Tail.Overlay.DriverContext[0] = t;
    IoMarkIrpPending(irp);
    pipe->queue.push_back(t);
    ++queued;
    IoSetCancelRoutine(irp, CancelIso);
    if (__atomic_load_n(&irp->Cancel, __ATOMIC_SEQ_CST) && IoSetCancelRoutine(irp, nullptr)) {
        // Cancelled before it could be queued.
        pipe->queue.pop_back();
        --queued;
        for (ULONG i = t->next; i < n; ++i) packets[i].Status = USBD_STATUS_ISO_NOT_ACCESSED_BY_HW;
        iso->ErrorCount = n;
        iso->Hdr.Status = USBD_STATUS_CANCELED;
        ++port->stats.isoCancelled;
        if (capture) capture->IsoCompleted(port->address, pipe->address, irp, *iso, buffer);
        delete t;
        lk.unlock();
        FinishSync(irp, STATUS_CANCELLED);
        return STATUS_PENDING;
    }
    ArmLocked();
    return STATUS_PENDING;
}

// ---------------------------------------------------------------- default pipe
USBD_STATUS UsbBus::Impl::ControlTransfer(Port* port, const usbsim::SetupPacket& setup, UCHAR* buffer,
                                          ULONG* length) {
    ++port->stats.controlTransfers;
    const usbsim::ControlResult r = port->model->Control(setup, std::span<uint8_t>(buffer, *length));
    switch (r.result) {
        case PacketResult::Ok:
            *length = static_cast<ULONG>(std::min<size_t>(r.length, *length));
            return USBD_STATUS_SUCCESS;
        case PacketResult::Stall:
            *length = 0;
            return USBD_STATUS_STALL_PID;
        case PacketResult::Error:
            *length = 0;
            return USBD_STATUS_XACT_ERROR;
        case PacketResult::NoDevice:
            *length = 0;
            port->connected = false;
            return USBD_STATUS_DEVICE_GONE;
        case PacketResult::NoAnswer:
            *length = 0;
            return USBD_STATUS_PENDING;  // no handshake ever: the request waits
        case PacketResult::Babble:
            *length = 0;
            return USBD_STATUS_BABBLE_DETECTED;
    }
    return USBD_STATUS_XACT_ERROR;
}

USBD_STATUS UsbBus::Impl::DescriptorRequest(Port* port, PURB urb) {
    _URB_CONTROL_DESCRIPTOR_REQUEST& r = urb->UrbControlDescriptorRequest;
    UCHAR* buffer = BufferOf(r.TransferBuffer, r.TransferBufferMDL);
    if (const USBD_STATUS refused = CheckControlBuffer(r.TransferBufferLength, buffer); !USBD_SUCCESS(refused))
        return refused;
    const UCHAR recipient = r.Hdr.Function == URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE      ? 0
                            : r.Hdr.Function == URB_FUNCTION_GET_DESCRIPTOR_FROM_INTERFACE ? 1
                                                                                           : 2;
    const usbsim::SetupPacket setup{static_cast<uint8_t>(0x80 | recipient), 0x06,
                                    static_cast<uint16_t>(r.DescriptorType << 8 | r.Index), r.LanguageId,
                                    static_cast<uint16_t>(r.TransferBufferLength)};
    ULONG n = r.TransferBufferLength;
    const USBD_STATUS st = ControlTransfer(port, setup, buffer, &n);
    r.TransferBufferLength = n;
    return st;
}

USBD_STATUS UsbBus::Impl::ClassOrVendorRequest(Port* port, PURB urb) {
    _URB_CONTROL_VENDOR_OR_CLASS_REQUEST& r = urb->UrbControlVendorClassRequest;
    UCHAR* buffer = BufferOf(r.TransferBuffer, r.TransferBufferMDL);
    if (const USBD_STATUS refused = CheckControlBuffer(r.TransferBufferLength, buffer); !USBD_SUCCESS(refused))
        return refused;
    UCHAR type = 0x20;
    UCHAR recipient = 0;
    switch (r.Hdr.Function) {
        case URB_FUNCTION_CLASS_DEVICE: recipient = 0; break;
        case URB_FUNCTION_CLASS_INTERFACE: recipient = 1; break;
        case URB_FUNCTION_CLASS_ENDPOINT: recipient = 2; break;
        case URB_FUNCTION_CLASS_OTHER: recipient = 3; break;
        case URB_FUNCTION_VENDOR_DEVICE: type = 0x40, recipient = 0; break;
        case URB_FUNCTION_VENDOR_INTERFACE: type = 0x40, recipient = 1; break;
        case URB_FUNCTION_VENDOR_ENDPOINT: type = 0x40, recipient = 2; break;
        default: type = 0x40, recipient = 3; break;
    }
    const UCHAR direction = (r.TransferFlags & USBD_TRANSFER_DIRECTION_IN) ? 0x80 : 0x00;
    const usbsim::SetupPacket setup{static_cast<uint8_t>(direction | type | recipient), r.Request, r.Value, r.Index,
                                    static_cast<uint16_t>(r.TransferBufferLength)};
    ULONG n = r.TransferBufferLength;
    const USBD_STATUS st = ControlTransfer(port, setup, buffer, &n);
    r.TransferBufferLength = n;
    return st;
}

USBD_STATUS UsbBus::Impl::PipeRequest(Port* port, PURB urb, std::vector<Completion>& out) {
    Pipe* pipe = FindPipe(port, urb->UrbPipeRequest.PipeHandle);
    if (!pipe) return USBD_STATUS_INVALID_PIPE_HANDLE;
    // Only an abort ends transfers in flight. Windows requires a pipe to be
    // idle before it is reset: the stack would otherwise lose requests under
    // the driver, so a reset of a busy pipe is reported (and its transfers end
    // as in an abort).
    const USHORT f = urb->UrbHeader.Function;
    if (f != URB_FUNCTION_ABORT_PIPE && !pipe->queue.empty())
        ksim::ReportViolation("usb-reset-busy-pipe", "a pipe reset while transfers are pending on it");
    AbortPipe(pipe, USBD_STATUS_CANCELED, USBD_STATUS_ISO_NOT_ACCESSED_BY_HW, out);
    if ((f == URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL || f == URB_FUNCTION_SYNC_CLEAR_STALL) &&
        pipe->type != USB_ENDPOINT_TYPE_ISOCHRONOUS) {
        // Isochronous endpoints have no halt feature to clear.
        const usbsim::SetupPacket clear{0x02, 0x01, 0, pipe->address, 0};
        ULONG n = 0;
        return ControlTransfer(port, clear, nullptr, &n);
    }
    return USBD_STATUS_SUCCESS;
}

// ---------------------------------------------------------------- configuration
namespace {
struct PlannedInterface {
    PUSBD_INTERFACE_INFORMATION info;
    USB_INTERFACE_DESCRIPTOR descriptor;
    std::vector<USB_ENDPOINT_DESCRIPTOR> endpoints;
};

// Checks one interface-information record against the configuration.
USBD_STATUS PlanInterface(std::vector<UCHAR>& config, PUSBD_INTERFACE_INFORMATION info, size_t room,
                          PlannedInterface& plan) {
    if (room < GET_USBD_INTERFACE_SIZE(0) || info->Length < GET_USBD_INTERFACE_SIZE(0) || info->Length > room)
        return USBD_STATUS_INVALID_PARAMETER;
    PUSB_INTERFACE_DESCRIPTOR d = FindInterface(config, info->InterfaceNumber, info->AlternateSetting);
    if (!d) return USBD_STATUS_INTERFACE_NOT_FOUND;
    plan.info = info;
    plan.descriptor = *d;
    plan.endpoints = EndpointsOf(config, d);
    if (plan.endpoints.size() < d->bNumEndpoints) return USBD_STATUS_INVALID_CONFIGURATION_DESCRIPTOR;
    if (info->Length < GET_USBD_INTERFACE_SIZE(static_cast<ULONG>(plan.endpoints.size())))
        return USBD_STATUS_BUFFER_TOO_SMALL;
    return USBD_STATUS_SUCCESS;
}

uint32_t PeriodOf(UCHAR type, UCHAR bInterval) {
    if (type != USB_ENDPOINT_TYPE_ISOCHRONOUS && type != USB_ENDPOINT_TYPE_INTERRUPT) return 1;
    const unsigned b = std::clamp<unsigned>(bInterval, 1, 16);
    return 1u << (b - 1);  // high speed: 2^(bInterval-1) microframes
}
}  // namespace

// Opens the pipes of one interface setting and fills its information record.
static void OpenInterface(UsbBus::Impl* bus, Port* port, const PlannedInterface& plan) {
    PUSBD_INTERFACE_INFORMATION info = plan.info;
    info->Class = plan.descriptor.bInterfaceClass;
    info->SubClass = plan.descriptor.bInterfaceSubClass;
    info->Protocol = plan.descriptor.bInterfaceProtocol;
    info->Reserved = 0;
    info->InterfaceHandle = reinterpret_cast<USBD_INTERFACE_HANDLE>(bus->NewHandle());
    info->NumberOfPipes = static_cast<ULONG>(plan.endpoints.size());
    PUSBD_PIPE_INFORMATION pipes = info->Pipes;
    for (size_t k = 0; k < plan.endpoints.size(); ++k) {
        const USB_ENDPOINT_DESCRIPTOR& e = plan.endpoints[k];
        auto pipe = std::make_unique<Pipe>();
        pipe->port = port;
        pipe->handle = bus->NewHandle();
        pipe->interfaceNumber = info->InterfaceNumber;
        pipe->address = e.bEndpointAddress;
        pipe->type = e.bmAttributes & USB_ENDPOINT_TYPE_MASK;
        const uint32_t size = e.wMaxPacketSize & 0x7FF;
        const uint32_t transactions = ((e.wMaxPacketSize >> 11) & 3) + 1;
        pipe->maxPacket = pipe->type == USB_ENDPOINT_TYPE_ISOCHRONOUS || pipe->type == USB_ENDPOINT_TYPE_INTERRUPT
                              ? size * transactions
                              : size;
        pipe->period = PeriodOf(pipe->type, e.bInterval);
        pipes[k].MaximumPacketSize = static_cast<USHORT>(pipe->maxPacket);
        pipes[k].EndpointAddress = e.bEndpointAddress;
        pipes[k].Interval = e.bInterval;
        pipes[k].PipeType = static_cast<USBD_PIPE_TYPE>(pipe->type);
        pipes[k].PipeHandle = reinterpret_cast<USBD_PIPE_HANDLE>(pipe->handle);
        if (pipes[k].MaximumTransferSize == 0) pipes[k].MaximumTransferSize = USBD_DEFAULT_MAXIMUM_TRANSFER_SIZE;
        port->pipes[pipe->handle] = std::move(pipe);
    }
}

USBD_STATUS UsbBus::Impl::SelectConfiguration(Port* port, PURB urb, std::vector<Completion>& out) {
    _URB_SELECT_CONFIGURATION& sc = urb->UrbSelectConfiguration;
    for (auto& [h, pipe] : port->pipes) {
        if (!pipe->queue.empty()) {
            // Its pipes close with the configuration; transfers must be gone first.
            ksim::ReportViolation("usb-select-configuration-busy", "a configuration selected while transfers are pending");
            break;
        }
    }
    if (!sc.ConfigurationDescriptor) {
        // Release the configuration: close every pipe, unconfigure the device.
        AbortAll(port, USBD_STATUS_CANCELED, USBD_STATUS_ISO_NOT_ACCESSED_BY_HW, out);
        port->pipes.clear();
        port->configHandle = 0;
        port->config.clear();
        const PacketResult r = port->model->SetConfiguration(0);
        if (r == PacketResult::NoDevice) port->connected = false;
        if (r == PacketResult::NoAnswer) return USBD_STATUS_PENDING;
        return r == PacketResult::Ok ? USBD_STATUS_SUCCESS : USBD_STATUS_SET_CONFIG_FAILED;
    }
    const PUSB_CONFIGURATION_DESCRIPTOR cd = sc.ConfigurationDescriptor;
    if (cd->bLength < sizeof(USB_CONFIGURATION_DESCRIPTOR) || cd->bDescriptorType != USB_CONFIGURATION_DESCRIPTOR_TYPE ||
        cd->wTotalLength < sizeof(USB_CONFIGURATION_DESCRIPTOR) || cd->bNumInterfaces == 0)
        return USBD_STATUS_INVALID_CONFIGURATION_DESCRIPTOR;
    std::vector<UCHAR> config(reinterpret_cast<UCHAR*>(cd), reinterpret_cast<UCHAR*>(cd) + cd->wTotalLength);

    std::vector<PlannedInterface> plan(cd->bNumInterfaces);
    auto* at = reinterpret_cast<UCHAR*>(&sc.Interface);
    auto* end = reinterpret_cast<UCHAR*>(urb) + sc.Hdr.Length;
    for (auto& p : plan) {
        if (at > end) return USBD_STATUS_INVALID_PARAMETER;
        const USBD_STATUS st =
            PlanInterface(config, reinterpret_cast<PUSBD_INTERFACE_INFORMATION>(at), static_cast<size_t>(end - at), p);
        if (!USBD_SUCCESS(st)) return st;
        at += p.info->Length;
    }

    PacketResult r = port->model->SetConfiguration(cd->bConfigurationValue);
    for (const auto& p : plan) {
        if (r != PacketResult::Ok) break;
        if (p.info->AlternateSetting != 0) r = port->model->SetInterface(p.info->InterfaceNumber, p.info->AlternateSetting);
    }
    if (r == PacketResult::NoDevice) port->connected = false;
    if (r == PacketResult::NoAnswer) return USBD_STATUS_PENDING;
    if (r != PacketResult::Ok) return USBD_STATUS_SET_CONFIG_FAILED;

    AbortAll(port, USBD_STATUS_CANCELED, USBD_STATUS_ISO_NOT_ACCESSED_BY_HW, out);
    port->pipes.clear();
    for (const auto& p : plan) OpenInterface(this, port, p);
    port->config = std::move(config);
    port->configHandle = NewHandle();
    sc.ConfigurationHandle = reinterpret_cast<USBD_CONFIGURATION_HANDLE>(port->configHandle);
    return USBD_STATUS_SUCCESS;
}

USBD_STATUS UsbBus::Impl::SelectInterface(Port* port, PURB urb, std::vector<Completion>& out) {
    _URB_SELECT_INTERFACE& si = urb->UrbSelectInterface;
    if (!port->configHandle || reinterpret_cast<uintptr_t>(si.ConfigurationHandle) != port->configHandle)
        return USBD_STATUS_INVALID_PARAMETER;
    for (auto& [h, pipe] : port->pipes) {
        if (pipe->interfaceNumber == si.Interface.InterfaceNumber && !pipe->queue.empty()) {
            // The interface's pipes close with its setting; transfers must be gone first.
            ksim::ReportViolation("usb-select-interface-busy", "an alternate setting selected while transfers are pending");
            break;
        }
    }
    PlannedInterface plan;
    const size_t room = si.Hdr.Length - offsetof(_URB_SELECT_INTERFACE, Interface);
    const USBD_STATUS st = PlanInterface(port->config, &si.Interface, room, plan);
    if (!USBD_SUCCESS(st)) return st;
    const PacketResult r = port->model->SetInterface(si.Interface.InterfaceNumber, si.Interface.AlternateSetting);
    if (r == PacketResult::NoDevice) port->connected = false;
    if (r == PacketResult::NoAnswer) return USBD_STATUS_PENDING;
    if (r != PacketResult::Ok) return USBD_STATUS_STALL_PID;
    // The interface's old pipes go with its old setting.
    for (auto it = port->pipes.begin(); it != port->pipes.end();) {
        if (it->second->interfaceNumber == si.Interface.InterfaceNumber) {
            AbortPipe(it->second.get(), USBD_STATUS_CANCELED, USBD_STATUS_ISO_NOT_ACCESSED_BY_HW, out);
            it = port->pipes.erase(it);
        } else {
            ++it;
        }
    }
    OpenInterface(this, port, plan);
    return USBD_STATUS_SUCCESS;
}

// ---------------------------------------------------------------- dispatch
namespace {

void Record(Port* port, const IO_STACK_LOCATION& arrived, NTSTATUS onArrival, PIRP irp) {
    ReceivedRequest r;
    r.major = arrived.MajorFunction;
    r.minor = arrived.MinorFunction;
    r.stack = arrived;
    r.statusOnArrival = onArrival;
    r.completedWith = irp->IoStatus.Status;
    r.information = irp->IoStatus.Information;
    std::lock_guard<std::mutex> lk(port->bus->mutex);
    port->received.push_back(r);
    if (port->received.size() > kReceivedKept) port->received.pop_front();
}

NTSTATUS CompleteRecorded(Port* port, PIRP irp, const IO_STACK_LOCATION& arrived, NTSTATUS onArrival,
                          NTSTATUS status, ULONG_PTR information) {
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = information;
    Record(port, arrived, onArrival, irp);
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

// A string (or list of strings ending in an empty one) from pool, as the PnP
// manager expects them; it frees them with ExFreePool.
ULONG_PTR PoolString(const std::wstring& text, bool multi) {
    std::wstring s = text;
    s.push_back(L'\0');
    if (multi) s.push_back(L'\0');
    auto* p = static_cast<WCHAR*>(ExAllocatePoolWithTag(PagedPool, s.size() * sizeof(WCHAR), kIdTag));
    if (p) std::memcpy(p, s.data(), s.size() * sizeof(WCHAR));
    return reinterpret_cast<ULONG_PTR>(p);
}

NTSTATUS DispatchInternal(PDEVICE_OBJECT pdo, PIRP irp) {
    Port* port = PortOf(pdo);
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    const ULONG code = stack->Parameters.DeviceIoControl.IoControlCode;
    if (code == IOCTL_INTERNAL_USB_SUBMIT_URB)
        return port->bus->SubmitUrb(port, irp, static_cast<PURB>(stack->Parameters.Others.Argument1));
    if (code == IOCTL_INTERNAL_USB_GET_PORT_STATUS) {
        auto* status = static_cast<ULONG*>(stack->Parameters.Others.Argument1);
        if (!status) return FinishSync(irp, STATUS_INVALID_PARAMETER);
        bool connected;
        {
            std::lock_guard<std::mutex> lk(port->bus->mutex);
            connected = port->connected && port->model->Attached();
        }
        *status = connected ? (USBD_PORT_ENABLED | USBD_PORT_CONNECTED) : 0;
        return FinishSync(irp, STATUS_SUCCESS);
    }
    return FinishSync(irp, STATUS_INVALID_DEVICE_REQUEST);
}

NTSTATUS DispatchPnp(PDEVICE_OBJECT pdo, PIRP irp) {
    Port* port = PortOf(pdo);
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    const IO_STACK_LOCATION arrived = *stack;
    const NTSTATUS onArrival = irp->IoStatus.Status;
    NTSTATUS status = onArrival;
    ULONG_PTR information = irp->IoStatus.Information;
    switch (stack->MinorFunction) {
        case IRP_MN_START_DEVICE:
        case IRP_MN_QUERY_STOP_DEVICE:
        case IRP_MN_CANCEL_STOP_DEVICE:
        case IRP_MN_STOP_DEVICE:
        case IRP_MN_QUERY_REMOVE_DEVICE:
        case IRP_MN_CANCEL_REMOVE_DEVICE:
        case IRP_MN_SURPRISE_REMOVAL:
            status = STATUS_SUCCESS;
            break;
        case IRP_MN_REMOVE_DEVICE: {
            // The function driver has let go: nothing is served on this PDO
            // any more until it is deleted.
            std::vector<Completion> out;
            {
                std::lock_guard<std::mutex> lk(port->bus->mutex);
                port->removed = true;
                port->bus->AbortAll(port, USBD_STATUS_DEVICE_GONE, USBD_STATUS_DEVICE_GONE, out);
                UsbBus::Impl::EndUnanswered(port, out);
            }
            UsbBus::Impl::DeliverInline(out);
            status = STATUS_SUCCESS;
            break;
        }
        case IRP_MN_QUERY_CAPABILITIES: {
            DEVICE_CAPABILITIES* caps = stack->Parameters.DeviceCapabilities.Capabilities;
            if (!caps) {
                status = STATUS_INVALID_PARAMETER;
                break;
            }
            caps->Flags |= kCapRemovable | kCapSurpriseRemovalOk;
            caps->Flags &= ~kCapUniqueId;  // no serial number
            caps->Address = 1;
            caps->UINumber = 1;
            caps->DeviceState[PowerSystemWorking] = PowerDeviceD0;
            for (int s = PowerSystemSleeping1; s <= PowerSystemShutdown; ++s) caps->DeviceState[s] = PowerDeviceD3;
            caps->SystemWake = PowerSystemUnspecified;
            caps->DeviceWake = PowerDeviceUnspecified;
            status = STATUS_SUCCESS;
            break;
        }
        case IRP_MN_QUERY_ID: {
            const std::wstring& path = port->instancePath;
            const size_t cut = path.rfind(L'\\');
            const std::wstring deviceId = cut == std::wstring::npos ? path : path.substr(0, cut);
            const std::wstring instanceId = cut == std::wstring::npos ? L"0001" : path.substr(cut + 1);
            ULONG_PTR id = 0;
            switch (stack->Parameters.QueryId.IdType) {
                case BusQueryDeviceID: id = PoolString(deviceId, false); break;
                case BusQueryHardwareIDs: id = PoolString(deviceId, true); break;
                case BusQueryInstanceID: id = PoolString(instanceId, false); break;
                default: break;
            }
            if (stack->Parameters.QueryId.IdType <= BusQueryInstanceID &&
                stack->Parameters.QueryId.IdType != BusQueryCompatibleIDs) {
                status = id ? STATUS_SUCCESS : STATUS_INSUFFICIENT_RESOURCES;
                information = id;
            }
            break;
        }
        default:
            break;  // not ours to answer: the status stays as it came
    }
    return CompleteRecorded(port, irp, arrived, onArrival, status, information);
}

NTSTATUS DispatchPower(PDEVICE_OBJECT pdo, PIRP irp) {
    Port* port = PortOf(pdo);
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    const IO_STACK_LOCATION arrived = *stack;
    const NTSTATUS onArrival = irp->IoStatus.Status;
    NTSTATUS status = onArrival;
    PoStartNextPowerIrp(irp);
    switch (stack->MinorFunction) {
        case IRP_MN_SET_POWER:
            if (stack->Parameters.Power.Type == DevicePowerState)
                PoSetPowerState(pdo, DevicePowerState, stack->Parameters.Power.State);
            status = STATUS_SUCCESS;
            break;
        case IRP_MN_QUERY_POWER:
            status = STATUS_SUCCESS;
            break;
        case IRP_MN_WAIT_WAKE:
            status = STATUS_NOT_SUPPORTED;  // the device cannot wake the system
            break;
        default:
            break;
    }
    return CompleteRecorded(port, irp, arrived, onArrival, status, irp->IoStatus.Information);
}

NTSTATUS DispatchOther(PDEVICE_OBJECT pdo, PIRP irp) {
    Port* port = PortOf(pdo);
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    const IO_STACK_LOCATION arrived = *stack;
    const NTSTATUS onArrival = irp->IoStatus.Status;
    NTSTATUS status;
    switch (stack->MajorFunction) {
        case IRP_MJ_CREATE:
        case IRP_MJ_CLOSE:
        case IRP_MJ_CLEANUP:
            status = STATUS_SUCCESS;
            break;
        case IRP_MJ_SYSTEM_CONTROL:
            status = onArrival;  // not a WMI provider: leave the request as it came
            break;
        default:
            status = STATUS_INVALID_DEVICE_REQUEST;
            break;
    }
    return CompleteRecorded(port, irp, arrived, onArrival, status, irp->IoStatus.Information);
}

}  // namespace

// ====================================================================== public
NTSTATUS NtStatusForUsbd(USBD_STATUS status) {
    if (USBD_SUCCESS(status)) return STATUS_SUCCESS;
    switch (status) {
        case USBD_STATUS_CANCELED: return STATUS_CANCELLED;
        case USBD_STATUS_DEVICE_GONE: return STATUS_NO_SUCH_DEVICE;
        case USBD_STATUS_INVALID_PARAMETER:
        case USBD_STATUS_INVALID_PIPE_HANDLE:
        case USBD_STATUS_INVALID_URB_FUNCTION:
        case USBD_STATUS_BAD_START_FRAME:
        case USBD_STATUS_INTERFACE_NOT_FOUND:
            return STATUS_INVALID_PARAMETER;
        case USBD_STATUS_INSUFFICIENT_RESOURCES: return STATUS_INSUFFICIENT_RESOURCES;
        case USBD_STATUS_BUFFER_TOO_SMALL: return STATUS_BUFFER_TOO_SMALL;
        case USBD_STATUS_NOT_SUPPORTED: return STATUS_NOT_SUPPORTED;
        default: return STATUS_UNSUCCESSFUL;
    }
}

void UsbBus::SetIsoTiming(const IsoTiming& timing) {
    std::lock_guard<std::mutex> lk(impl_->mutex);
    impl_->timing = timing;
    impl_->random.seed(timing.seed);
}

UsbBus::UsbBus() : impl_(std::make_unique<Impl>()) {
    impl_->driver = ksim::CreateBuiltinDriver(L"\\Driver\\KoralinUsbHub");
    if (!impl_->driver) return;
    for (auto& f : impl_->driver->MajorFunction) f = DispatchOther;
    impl_->driver->MajorFunction[IRP_MJ_INTERNAL_DEVICE_CONTROL] = DispatchInternal;
    impl_->driver->MajorFunction[IRP_MJ_PNP] = DispatchPnp;
    impl_->driver->MajorFunction[IRP_MJ_POWER] = DispatchPower;
    impl_->driver->PlatformContext = impl_.get();
}

UsbBus::~UsbBus() { Shutdown(); }

PDEVICE_OBJECT UsbBus::Plug(usbsim::UsbDeviceModel& device, const std::wstring& instancePath) {
    if (!impl_->driver || impl_->shutDown) return nullptr;
    PDEVICE_OBJECT pdo = nullptr;
    if (!NT_SUCCESS(IoCreateDevice(impl_->driver, sizeof(PdoExtension), nullptr, FILE_DEVICE_UNKNOWN,
                                   FILE_AUTOGENERATED_DEVICE_NAME, FALSE, &pdo)))
        return nullptr;
    auto port = std::make_unique<Port>();
    port->bus = impl_.get();
    port->model = &device;
    port->pdo = pdo;
    port->instancePath = instancePath;
    static_cast<PdoExtension*>(pdo->DeviceExtension)->port = port.get();
    pdo->Flags |= DO_POWER_PAGABLE;
    pdo->Flags &= ~DO_DEVICE_INITIALIZING;
    ksim::MarkPhysicalDevice(pdo, instancePath);
    std::lock_guard<std::mutex> lk(impl_->mutex);
    port->address = impl_->nextAddress;
    impl_->nextAddress = static_cast<USHORT>(impl_->nextAddress % 127 + 1);
    impl_->ports.push_back(std::move(port));
    return pdo;
}

void UsbBus::Unplug(PDEVICE_OBJECT pdo) {
    std::vector<Completion> out;
    {
        std::lock_guard<std::mutex> lk(impl_->mutex);
        impl_->GoneLocked(PortOf(pdo), out);
    }
    Impl::DeliverInline(out);
}

NTSTATUS UsbBus::SurpriseRemove(PDEVICE_OBJECT pdo) {
    Unplug(pdo);
    return ksim::SendPnp(pdo, IRP_MN_SURPRISE_REMOVAL);
}

bool UsbBus::DeletePdo(PDEVICE_OBJECT pdo) {
    if (pdo->AttachedDevice) return false;
    std::unique_ptr<Port> port;
    std::vector<Completion> out;
    {
        std::lock_guard<std::mutex> lk(impl_->mutex);
        auto it = std::find_if(impl_->ports.begin(), impl_->ports.end(),
                               [&](const std::unique_ptr<Port>& p) { return p->pdo == pdo; });
        if (it == impl_->ports.end()) return false;
        impl_->AbortAll(it->get(), USBD_STATUS_DEVICE_GONE, USBD_STATUS_DEVICE_GONE, out);
        Impl::EndUnanswered(it->get(), out);
        port = std::move(*it);
        impl_->ports.erase(it);
    }
    Impl::DeliverInline(out);
    ksim::ForgetInterfacesOf(pdo);
    IoDeleteDevice(pdo);
    return true;
}

PortStats UsbBus::Stats(PDEVICE_OBJECT pdo) const {
    std::lock_guard<std::mutex> lk(impl_->mutex);
    PortStats s = PortOf(pdo)->stats;
    s.maxConcurrentCompletions = impl_->maxConcurrent.load();
    return s;
}

std::vector<ReceivedRequest> UsbBus::Received(PDEVICE_OBJECT pdo) const {
    std::lock_guard<std::mutex> lk(impl_->mutex);
    const auto& r = PortOf(pdo)->received;
    return {r.begin(), r.end()};
}

void UsbBus::ClearReceived(PDEVICE_OBJECT pdo) {
    std::lock_guard<std::mutex> lk(impl_->mutex);
    PortOf(pdo)->received.clear();
}

void UsbBus::AttachCapture(BusCapture* capture) {
    std::lock_guard<std::mutex> lk(impl_->mutex);
    impl_->capture = capture;
}

uint64_t UsbBus::CurrentMicroframe() const {
    return static_cast<uint64_t>(ksim::CurrentClock().Now() / kTicksPerMicroframe);
}

void UsbBus::Shutdown() {
    if (!impl_ || !impl_->driver) return;
    // No timer callback runs past this point, and none starts.
    {
        std::lock_guard<std::mutex> gate(impl_->gate->mutex);
        impl_->gate->impl = nullptr;
    }
    std::vector<Completion> out;
    std::vector<PDEVICE_OBJECT> pdos;
    {
        std::lock_guard<std::mutex> lk(impl_->mutex);
        impl_->shutDown = true;
        if (impl_->timerArmed && impl_->clock.load()) impl_->clock.load()->Cancel(impl_->timerId);
        impl_->timerArmed = false;
        // Completions still on their way are delivered now.
        for (auto& [key, completion] : impl_->later) out.push_back(completion);
        impl_->later.clear();
        for (auto& [seq, entry] : impl_->delayed) {
            if (impl_->clock.load()) impl_->clock.load()->Cancel(entry.first);
            for (auto& c : entry.second.completions) out.push_back(c);
        }
        impl_->delayed.clear();
        for (auto& port : impl_->ports) {
            impl_->AbortAll(port.get(), USBD_STATUS_DEVICE_GONE, USBD_STATUS_DEVICE_GONE, out);
            Impl::EndUnanswered(port.get(), out);
            pdos.push_back(port->pdo);
        }
    }
    Impl::DeliverInline(out);
    impl_->StopWorkers();
    for (PDEVICE_OBJECT pdo : pdos) {
        if (!DeletePdo(pdo))
            ksim::ReportViolation("usb-bus-shutdown", "a driver is still attached to a USB device at bus shutdown");
    }
    if (impl_->driver->DeviceObject == nullptr) {
        ksim::DeleteBuiltinDriver(impl_->driver);
        impl_->driver = nullptr;
    }
}

}  // namespace usbstack
