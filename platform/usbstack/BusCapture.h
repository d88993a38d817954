// A capture of what crosses the simulated USB bus, written as a USBPcap file
// (pcap, link type 249) that Wireshark and tshark read: the requests a driver
// sends to its device, seen where USBPcap sees them on Windows (a filter above
// the root hub), with their completions. Attach it to the bus before plugging
// a device in (UsbBus::AttachCapture) and the device's enumeration is in it.
//
// What is written, per request:
//  - control transfers (descriptor, class and vendor requests; select
//    configuration and select interface as the SET_CONFIGURATION and
//    SET_INTERFACE they cause): the setup stage on submission, followed by the
//    data stage when the host sends data; on completion the data stage when
//    the device returned data, then the status stage with the URB's status;
//  - isochronous transfers: on submission the packet descriptors as the
//    driver set them (and the data, for OUT); on completion the descriptors
//    with each packet's length and status (and the data at the packets'
//    offsets, for IN), with the start frame and error count.
// Requests the stack refuses before they are queued, pipe resets and frame
// number queries are not transfers on the bus and are not written.
#pragma once

#include "files/BackgroundFileWriter.h"
#include "usb.h"

#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>

namespace usbstack {

class BusCapture {
public:
    static constexpr uint32_t kLinkTypeUsbPcap = 249;
    static constexpr uint16_t kRootHub = 1;  // the USBPcap bus number of our one root hub

    // Creates (or truncates) `path` and writes the file header. Null, with
    // *error set, when the file cannot be written. `whenFull`: Wait for a bus
    // on a virtual clock, Drop in real time.
    static std::unique_ptr<BusCapture> Open(const std::string& path, std::string* error,
                                            files::WhenFull whenFull = files::WhenFull::Wait);
    ~BusCapture();  // Close()
    BusCapture(const BusCapture&) = delete;
    BusCapture& operator=(const BusCapture&) = delete;

    // Writes out what is queued and closes the file; later records are
    // dropped. False (with *error) when any write failed, such as a full
    // disk, or records were lost because the disk fell seconds behind.
    bool Close(std::string* error = nullptr);
    // Writes out what is buffered, so a reader sees every record so far.
    void Flush();

    uint64_t Records() const;  // queued for the file, lost ones not counted
    uint64_t Bytes() const;    // file size once all is written (no write failed), header included

    // Hooks of the bus, called in the order things happen on it (any thread).
    // `device` is the device's bus address, `irp` identifies the request from
    // submission to completion (Wireshark pairs the two by it).
    void ControlSubmitted(uint16_t device, const void* irp, const URB& urb);
    void ControlCompleted(uint16_t device, const void* irp, const URB& urb);
    void IsoSubmitted(uint16_t device, uint8_t endpoint, const void* irp, const _URB_ISOCH_TRANSFER& iso,
                      const uint8_t* buffer);
    void IsoCompleted(uint16_t device, uint8_t endpoint, const void* irp, const _URB_ISOCH_TRANSFER& iso,
                      const uint8_t* buffer);

private:
    BusCapture(std::FILE* file, files::WhenFull whenFull);
    void Control(uint16_t device, const void* irp, const URB& urb, bool completion);
    void Iso(uint16_t device, uint8_t endpoint, const void* irp, const _URB_ISOCH_TRANSFER& iso,
             const uint8_t* buffer, bool completion);
    void WriteRecord(const uint8_t* header, size_t headerLength, const uint8_t* data, size_t dataLength);

    // Serialises the hooks and guards the counts; never held while the disk
    // is waited for, since the bus's time step takes it.
    mutable std::mutex mutex_;
    uint64_t records_ = 0;
    uint64_t bytes_ = 0;
    std::mutex closeMutex_;  // guards file_ and failed_
    std::FILE* file_;
    bool failed_ = false;
    std::unique_ptr<char[]> buffer_;
    // Hooks run in the bus's time step: a thread of the capture's own writes.
    std::unique_ptr<files::BackgroundFileWriter> writer_;
    int64_t wallStartMicroseconds_ = 0;  // wall clock at Open
    int64_t clockStartTicks_ = 0;        // platform clock at Open
};

}  // namespace usbstack
