// The bus-side view of a USB device, as the host controller model sees it.
// A hardware model (the virtual Koralin) implements this; the host controller
// model drives it once per 125 us microframe. Nothing here is Windows API: it
// stands for the wire, not for the driver interface.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace usbsim {

// The eight-byte SETUP packet of a control transfer.
struct SetupPacket {
    uint8_t bmRequestType;
    uint8_t bRequest;
    uint16_t wValue;
    uint16_t wIndex;
    uint16_t wLength;
};

enum class PacketResult {
    Ok,          // handshake / data as normal
    Stall,       // endpoint answered STALL
    Error,       // CRC / bit-stuff / timeout class error on the wire
    NoDevice,    // device is not on the bus any more
    NoAnswer,    // a control request the device NAKs for ever: it never ends
    Babble,      // the device sent more than the host's buffer holds
};

struct ControlResult {
    PacketResult result = PacketResult::Ok;
    size_t length = 0;  // bytes returned (IN) or accepted (OUT)
};

class UsbDeviceModel {
public:
    virtual ~UsbDeviceModel() = default;

    // Control transfer on endpoint 0. For device-to-host requests the model
    // writes at most data.size() bytes; for host-to-device requests data holds
    // the payload.
    virtual ControlResult Control(const SetupPacket& setup, std::span<uint8_t> data) = 0;

    // Standard requests the host controller's hub/enumeration logic issues on
    // behalf of select-configuration and select-interface.
    virtual PacketResult SetConfiguration(uint8_t value) = 0;
    virtual PacketResult SetInterface(uint8_t interfaceNumber, uint8_t alternate) = 0;

    // One isochronous OUT packet in the given microframe (may be empty).
    virtual PacketResult IsoOut(uint8_t endpointAddress, uint64_t microframe,
                                std::span<const uint8_t> packet) = 0;

    // One isochronous IN packet in the given microframe: the model writes at
    // most buffer.size() bytes and reports how many.
    virtual PacketResult IsoIn(uint8_t endpointAddress, uint64_t microframe,
                               std::span<uint8_t> buffer, size_t& length) = 0;

    // Called once per microframe before any packet of that microframe, so the
    // model can advance its crystal even when the host sends nothing.
    virtual void Tick(uint64_t microframe) = 0;

    // False once the device has been unplugged (hot unplug / gone mid-stream).
    virtual bool Attached() const = 0;
};

}  // namespace usbsim
