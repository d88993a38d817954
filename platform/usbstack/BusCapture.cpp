// The USBPcap writer: pcap file and record headers, and each request turned
// into the USBPcap packets Wireshark's dissector reads (all little-endian,
// packed, as USBPcap writes them on Windows).
#include "usbstack/BusCapture.h"

#include "files/BackgroundFileWriter.h"
#include "kernel/KernelSim.h"

#include <algorithm>
#include <chrono>
#include <cstring>

namespace usbstack {

namespace {

constexpr uint32_t kPcapMagic = 0xA1B2C3D4;  // microsecond timestamps
constexpr uint32_t kSnapLength = 0x400000;   // above the largest record: 1024 packets of 3072 bytes
constexpr size_t kFileBuffer = size_t{1} << 20;
// Seconds of streaming (about 9 MB a second) the queue to the writer holds.
constexpr size_t kQueueBytes = size_t{32} << 20;

// USBPcap's packet header: headerLen u16, irpId u64, status u32, function u16,
// info u8, bus u16, device u16, endpoint u8, transfer u8, dataLength u32.
constexpr size_t kPacketHeader = 27;
constexpr size_t kControlHeader = kPacketHeader + 1;  // + stage
constexpr size_t kIsoHeader = kPacketHeader + 12;     // + startFrame, numberOfPackets, errorCount
constexpr size_t kIsoPacket = 12;                     // offset, length, status

constexpr uint8_t kInfoPdoToFdo = 0x01;  // the record is a completion, on its way back up
constexpr uint8_t kTransferIsochronous = 0;
constexpr uint8_t kTransferControl = 2;
enum Stage : uint8_t { kStageSetup = 0, kStageData = 1, kStageStatus = 2 };

constexpr uint8_t kDirectionIn = 0x80;
constexpr uint8_t kRequestGetDescriptor = 0x06;
constexpr uint8_t kRequestSetConfiguration = 0x09;
constexpr uint8_t kRequestSetInterface = 0x0B;

class Writer {
public:
    explicit Writer(uint8_t* p) : p_(p) {}
    Writer& U8(uint8_t v) {
        *p_++ = v;
        return *this;
    }
    Writer& U16(uint16_t v) { return U8(static_cast<uint8_t>(v)).U8(static_cast<uint8_t>(v >> 8)); }
    Writer& U32(uint32_t v) { return U16(static_cast<uint16_t>(v)).U16(static_cast<uint16_t>(v >> 16)); }
    Writer& U64(uint64_t v) { return U32(static_cast<uint32_t>(v)).U32(static_cast<uint32_t>(v >> 32)); }

private:
    uint8_t* p_;
};

struct PacketHeader {
    uint16_t headerLength;
    const void* irp;
    USBD_STATUS status;
    uint16_t function;
    bool completion;
    uint16_t device;
    uint8_t endpoint;
    uint8_t transfer;
    uint32_t dataLength;
};

void PutPacketHeader(Writer& w, const PacketHeader& h) {
    w.U16(h.headerLength)
        .U64(reinterpret_cast<uintptr_t>(h.irp))
        .U32(static_cast<uint32_t>(h.status))
        .U16(h.function)
        .U8(h.completion ? kInfoPdoToFdo : 0)
        .U16(BusCapture::kRootHub)
        .U16(h.device)
        .U8(h.endpoint)
        .U8(h.transfer)
        .U32(h.dataLength);
}

const uint8_t* BufferOf(PVOID buffer, PMDL mdl) {
    if (buffer) return static_cast<const uint8_t*>(buffer);
    if (!mdl) return nullptr;
    if (mdl->MappedSystemVa) return static_cast<const uint8_t*>(mdl->MappedSystemVa);
    return static_cast<const uint8_t*>(mdl->StartVa) + mdl->ByteOffset;
}

// A control request as it goes over the wire: the setup packet the host
// controller sends for it, and where its data stage reads or writes.
struct ControlView {
    uint8_t setup[8];
    bool in = false;
    const uint8_t* data = nullptr;
    uint32_t length = 0;  // the data stage's length (on completion: what moved)
};

void PutSetup(ControlView& v, uint8_t requestType, uint8_t request, uint16_t value, uint16_t index, uint16_t length) {
    Writer(v.setup).U8(requestType).U8(request).U16(value).U16(index).U16(length);
    v.in = (requestType & kDirectionIn) != 0;
}

// The recipient bits of a request type for a URB function's addressee.
uint8_t Recipient(USHORT function) {
    switch (function) {
        case URB_FUNCTION_GET_DESCRIPTOR_FROM_INTERFACE:
        case URB_FUNCTION_CLASS_INTERFACE:
        case URB_FUNCTION_VENDOR_INTERFACE:
            return 1;
        case URB_FUNCTION_GET_DESCRIPTOR_FROM_ENDPOINT:
        case URB_FUNCTION_CLASS_ENDPOINT:
        case URB_FUNCTION_VENDOR_ENDPOINT:
            return 2;
        case URB_FUNCTION_CLASS_OTHER:
        case URB_FUNCTION_VENDOR_OTHER:
            return 3;
        default:
            return 0;
    }
}

// False for functions that are no control transfer on the bus.
bool ViewControl(const URB& urb, ControlView& v) {
    const USHORT function = urb.UrbHeader.Function;
    switch (function) {
        case URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE:
        case URB_FUNCTION_GET_DESCRIPTOR_FROM_INTERFACE:
        case URB_FUNCTION_GET_DESCRIPTOR_FROM_ENDPOINT: {
            const _URB_CONTROL_DESCRIPTOR_REQUEST& r = urb.UrbControlDescriptorRequest;
            PutSetup(v, kDirectionIn | Recipient(function), kRequestGetDescriptor,
                     static_cast<uint16_t>(r.DescriptorType << 8 | r.Index), r.LanguageId,
                     static_cast<uint16_t>(std::min<ULONG>(r.TransferBufferLength, 0xFFFF)));
            v.data = BufferOf(r.TransferBuffer, r.TransferBufferMDL);
            v.length = r.TransferBufferLength;
            return true;
        }
        case URB_FUNCTION_CLASS_DEVICE:
        case URB_FUNCTION_CLASS_INTERFACE:
        case URB_FUNCTION_CLASS_ENDPOINT:
        case URB_FUNCTION_CLASS_OTHER:
        case URB_FUNCTION_VENDOR_DEVICE:
        case URB_FUNCTION_VENDOR_INTERFACE:
        case URB_FUNCTION_VENDOR_ENDPOINT:
        case URB_FUNCTION_VENDOR_OTHER: {
            const _URB_CONTROL_VENDOR_OR_CLASS_REQUEST& r = urb.UrbControlVendorClassRequest;
            const bool vendor = function >= URB_FUNCTION_VENDOR_DEVICE && function <= URB_FUNCTION_VENDOR_ENDPOINT;
            const uint8_t type = vendor || function == URB_FUNCTION_VENDOR_OTHER ? 0x40 : 0x20;
            const uint8_t direction = (r.TransferFlags & USBD_TRANSFER_DIRECTION_IN) ? kDirectionIn : 0;
            PutSetup(v, direction | type | Recipient(function), r.Request, r.Value, r.Index,
                     static_cast<uint16_t>(std::min<ULONG>(r.TransferBufferLength, 0xFFFF)));
            v.data = BufferOf(r.TransferBuffer, r.TransferBufferMDL);
            v.length = r.TransferBufferLength;
            return true;
        }
        case URB_FUNCTION_SELECT_CONFIGURATION: {
            const PUSB_CONFIGURATION_DESCRIPTOR cd = urb.UrbSelectConfiguration.ConfigurationDescriptor;
            PutSetup(v, 0x00, kRequestSetConfiguration, cd ? cd->bConfigurationValue : 0, 0, 0);
            return true;
        }
        case URB_FUNCTION_SELECT_INTERFACE: {
            const USBD_INTERFACE_INFORMATION& i = urb.UrbSelectInterface.Interface;
            PutSetup(v, 0x01, kRequestSetInterface, i.AlternateSetting, i.InterfaceNumber, 0);
            return true;
        }
        default:
            return false;
    }
}

}  // namespace

std::unique_ptr<BusCapture> BusCapture::Open(const std::string& path, std::string* error, files::WhenFull whenFull) {
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) {
        if (error) *error = std::string(std::strerror(errno));
        return nullptr;
    }
    std::unique_ptr<BusCapture> capture;
    try {
        capture.reset(new BusCapture(f, whenFull));
    } catch (const std::exception& e) {
        std::fclose(f);
        if (error) *error = std::string("cannot queue the capture: ") + e.what();
        return nullptr;
    }
    uint8_t header[24];
    Writer(header).U32(kPcapMagic).U16(2).U16(4).U32(0).U32(0).U32(kSnapLength).U32(kLinkTypeUsbPcap);
    // Before any record is queued, so the writer thread has not touched the file.
    if (std::fwrite(header, sizeof header, 1, f) != 1) {
        if (error) *error = std::string(std::strerror(errno));
        return nullptr;
    }
    capture->bytes_ = sizeof header;
    return capture;
}

BusCapture::BusCapture(std::FILE* file, files::WhenFull whenFull) : file_(file), buffer_(new char[kFileBuffer]) {
    files::BackgroundFileWriter::Sink sink;
    sink.write = [file](const uint8_t* data, size_t length) { return std::fwrite(data, 1, length, file) == length; };
    sink.flush = [file] { return std::fflush(file) == 0; };
    writer_ = std::make_unique<files::BackgroundFileWriter>(kQueueBytes, 1, whenFull, std::move(sink));
    // Only now: should the writer throw, the file must not keep a buffer
    // that goes with this object.
    std::setvbuf(file_, buffer_.get(), _IOFBF, kFileBuffer);
    wallStartMicroseconds_ = std::chrono::duration_cast<std::chrono::microseconds>(
                                 std::chrono::system_clock::now().time_since_epoch())
                                 .count();
    clockStartTicks_ = ksim::CurrentClock().Now();
}

BusCapture::~BusCapture() { Close(); }

bool BusCapture::Close(std::string* error) {
    std::lock_guard<std::mutex> lk(closeMutex_);
    if (file_) {
        writer_->Finish();
        if (std::fclose(file_) != 0 || writer_->Failed()) failed_ = true;
        file_ = nullptr;
    }
    const uint64_t lost = writer_->DroppedChunks();
    if (error) {
        std::string why;
        if (failed_) why = "a write to the capture file failed";
        if (lost) why += (why.empty() ? "" : "; ") + std::to_string(lost) + " records were lost: the disk fell behind";
        if (!why.empty()) *error = why;
    }
    return !failed_ && lost == 0;
}

void BusCapture::Flush() {
    std::lock_guard<std::mutex> lk(closeMutex_);
    if (!file_) return;
    writer_->Flush();
    if (writer_->Failed()) failed_ = true;
}

uint64_t BusCapture::Records() const {
    std::lock_guard<std::mutex> lk(mutex_);
    return records_;
}

uint64_t BusCapture::Bytes() const {
    std::lock_guard<std::mutex> lk(mutex_);
    return bytes_;
}

void BusCapture::WriteRecord(const uint8_t* header, size_t headerLength, const uint8_t* data, size_t dataLength) {
    std::lock_guard<std::mutex> lk(mutex_);
    // Timestamps follow the platform clock, so a virtual-time run shows the
    // bus's own timing; the wall clock at Open only anchors them.
    const int64_t elapsed = std::max<int64_t>(0, ksim::CurrentClock().Now() - clockStartTicks_) / 10;
    const int64_t at = wallStartMicroseconds_ + elapsed;
    const auto length = static_cast<uint32_t>(headerLength + dataLength);
    uint8_t record[16];
    Writer(record)
        .U32(static_cast<uint32_t>(at / 1'000'000))
        .U32(static_cast<uint32_t>(at % 1'000'000))
        .U32(length)
        .U32(length);
    if (writer_->Push({{record, sizeof record}, {header, headerLength}, {data, dataLength}}) !=
        files::PushResult::Queued)
        return;
    ++records_;
    bytes_ += sizeof record + length;
}

void BusCapture::ControlSubmitted(uint16_t device, const void* irp, const URB& urb) {
    Control(device, irp, urb, false);
}

void BusCapture::ControlCompleted(uint16_t device, const void* irp, const URB& urb) {
    Control(device, irp, urb, true);
}

void BusCapture::Control(uint16_t device, const void* irp, const URB& urb, bool completion) {
    ControlView v;
    if (!ViewControl(urb, v)) return;
    const USBD_STATUS status = urb.UrbHeader.Status;
    // The data stage moves in the request's direction: host data with the
    // setup, device data with the completion, and only what actually moved.
    const bool dataNow = v.in == completion && v.data && v.length && (!completion || USBD_SUCCESS(status));
    auto stage = [&](Stage s, const uint8_t* data, uint32_t length) {
        uint8_t header[kControlHeader];
        Writer w(header);
        PutPacketHeader(w, {kControlHeader, irp, status, urb.UrbHeader.Function, completion, device,
                            static_cast<uint8_t>(v.in ? kDirectionIn : 0), kTransferControl, length});
        w.U8(s);
        WriteRecord(header, sizeof header, data, length);
    };
    if (!completion) stage(kStageSetup, v.setup, sizeof v.setup);
    if (dataNow) stage(kStageData, v.data, v.length);
    if (completion) stage(kStageStatus, nullptr, 0);
}

void BusCapture::IsoSubmitted(uint16_t device, uint8_t endpoint, const void* irp, const _URB_ISOCH_TRANSFER& iso,
                              const uint8_t* buffer) {
    Iso(device, endpoint, irp, iso, buffer, false);
}

void BusCapture::IsoCompleted(uint16_t device, uint8_t endpoint, const void* irp, const _URB_ISOCH_TRANSFER& iso,
                              const uint8_t* buffer) {
    Iso(device, endpoint, irp, iso, buffer, true);
}

void BusCapture::Iso(uint16_t device, uint8_t endpoint, const void* irp, const _URB_ISOCH_TRANSFER& iso,
                     const uint8_t* buffer, bool completion) {
    const ULONG n = iso.NumberOfPackets;
    if (n > 1024) return;  // the bus refuses more; one header buffer holds 1024
    const bool in = (endpoint & kDirectionIn) != 0;
    // The data goes with the submission for OUT and with the completion for
    // IN, the whole buffer so that each packet sits at its offset.
    const uint32_t dataLength = in == completion && buffer ? iso.TransferBufferLength : 0;
    const size_t headerLength = kIsoHeader + size_t{n} * kIsoPacket;
    uint8_t header[kIsoHeader + 1024 * kIsoPacket];
    Writer w(header);
    PutPacketHeader(w, {static_cast<uint16_t>(headerLength), irp, iso.Hdr.Status, iso.Hdr.Function, completion,
                        device, endpoint, kTransferIsochronous, dataLength});
    w.U32(iso.StartFrame).U32(n).U32(iso.ErrorCount);
    for (ULONG i = 0; i < n; ++i) {
        const USBD_ISO_PACKET_DESCRIPTOR& p = iso.IsoPacket[i];
        w.U32(p.Offset).U32(p.Length).U32(static_cast<uint32_t>(p.Status));
    }
    WriteRecord(header, headerLength, buffer, dataLength);
}

}  // namespace usbstack
