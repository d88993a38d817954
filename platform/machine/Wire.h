// The wire between koralind and its clients: frames on a Unix stream socket,
// every field fixed-width little-endian and written field by field, so a
// 32-bit and a 64-bit client send the same bytes. Both sides include this.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace wire {

constexpr uint32_t kProtocolVersion = 1;
// Header: payload length (u32), kind (u16), reserved (u16), tag (u64).
constexpr size_t kHeaderSize = 16;
// Larger frames are refused: the biggest legitimate payload is a device
// control's buffer (64 KiB) with its fields.
constexpr uint32_t kMaxPayload = 64 * 1024 + 256;
constexpr uint32_t kMaxIoBuffer = 64 * 1024;
constexpr uint32_t kMaxNameUnits = 1024;  // a path or a control argument, in UTF-32 units
constexpr int kMaxFdsPerFrame = 1;

// Message kinds. Client to machine below 0x100 (answers carry the request's
// tag); machine to client from 0x100; the control channel of the virtual
// hardware from 0x200.
enum Kind : uint16_t {
    // client -> machine
    Hello = 1,           // u32 version, u32 pointer bits, u64 reserve base, u64 reserve size; fd: event page
    ListInterfaces = 2,  // guid (16 bytes), u32 present only
    Open = 3,            // u64 handle, string path
    Close = 4,           // u64 handle
    Ioctl = 5,           // u64 handle, u32 code, u32 output length, bytes input
    Cancel = 6,          // u64 handle, u64 request tag (0: every request of the handle)
    EventCreated = 7,    // u64 handle, u32 slot, u32 manual reset
    EventClosed = 8,     // u64 handle
    Ping = 9,            // bytes (echoed)

    // machine -> client
    HelloReply = 0x100,       // u32 status, u32 process id
    InterfaceList = 0x101,    // u32 count, strings
    OpenReply = 0x102,        // u32 status
    CloseReply = 0x103,       // (tag of the Close)
    IoctlPending = 0x104,     // (tag of the Ioctl) the driver left it pending
    IoctlDone = 0x105,        // u32 status, u64 information, bytes output
    MapAt = 0x106,            // u64 address, u64 length, u64 offset; fd: the section
    UnmapAt = 0x107,          // u64 address, u64 length
    EventReleased = 0x108,    // u32 slot
    DeviceChange = 0x109,     // u32 change, guid, string link
    PowerChange = 0x10A,      // u32 change
    Pong = 0x10B,             // bytes
    Refused = 0x10C,          // u32 status: the frame made no sense; the connection ends

    // control channel of the virtual hardware (client -> machine, answered with ControlReply)
    Control = 0x200,       // u32 operation, i32 channel, f64 value, string argument
    ControlReply = 0x201,  // u32 status, string text, u32 channels, per channel: f64 peak, f64 rms, f64 Hz
};

enum DeviceChangeKind : uint32_t { InterfaceArrival = 1, InterfaceRemoval = 2 };
enum PowerChangeKind : uint32_t { Suspending = 1, Resumed = 2 };

enum ControlOperation : uint32_t {
    // Plug, unplug, surprise removal and replug take the device in `channel`:
    // 0 or 1 the first Koralin, 2 a second one; any other number is refused.
    CtlPlug = 1,
    CtlUnplug = 2,
    CtlReplug = 3,
    CtlSurpriseRemove = 4,
    CtlSleep = 5,
    CtlWake = 6,
    CtlInput = 7,    // channel (1-4), argument: tone:HZ[:DBFS] | wav:PATH | pattern | silence
    CtlDrift = 8,    // value: ppm
    CtlAnalyse = 9,  // outputs over the last second
    CtlPoolOutstanding = 10,
    // What went wrong while streaming, counted since the machine started:
    // text lines "NAME COUNT" (the first Koralin's underruns, overflows and
    // capture overruns, and KoralinDRV's late-client periods per direction).
    // Also how late the system woke the machine's timer thread (wake-ups,
    // those over 1 ms and over 5 ms late, the worst in microseconds).
    CtlStreamCounts = 11,
    // The audio engine model on KoralinWdmRt's endpoints. Endpoints: text
    // lines "NAME render|capture idle|in-use|absent RATE". Play: argument
    // "ENDPOINT\nSOURCE\nevent|polling" (SOURCE tone:HZ or wav:PATH), value
    // seconds; answered when done. Record: argument "ENDPOINT\nPATH", value
    // seconds, a 24-bit stereo WAV file written by the machine.
    CtlEndpoints = 12,
    CtlPlay = 13,
    CtlRecord = 14,
};

// The page of event words a client shares with the machine: word 0 counts
// changes (waiters sleep on it), word 1+slot is event `slot`'s state.
constexpr uint32_t kEventPageBytes = 64 * 1024;
constexpr uint32_t kEventSlots = kEventPageBytes / 4 - 1;

struct Header {
    uint32_t length = 0;
    uint16_t kind = 0;
    uint64_t tag = 0;
};

inline void EncodeHeader(const Header& h, uint8_t out[kHeaderSize]) {
    std::memset(out, 0, kHeaderSize);
    for (int i = 0; i < 4; ++i) out[i] = static_cast<uint8_t>(h.length >> (8 * i));
    out[4] = static_cast<uint8_t>(h.kind);
    out[5] = static_cast<uint8_t>(h.kind >> 8);
    for (int i = 0; i < 8; ++i) out[8 + i] = static_cast<uint8_t>(h.tag >> (8 * i));
}

inline Header DecodeHeader(const uint8_t in[kHeaderSize]) {
    Header h;
    for (int i = 0; i < 4; ++i) h.length |= static_cast<uint32_t>(in[i]) << (8 * i);
    h.kind = static_cast<uint16_t>(in[4] | (in[5] << 8));
    for (int i = 0; i < 8; ++i) h.tag |= static_cast<uint64_t>(in[8 + i]) << (8 * i);
    return h;
}

class Writer {
public:
    Writer& U8(uint8_t v) {
        bytes_.push_back(v);
        return *this;
    }
    Writer& U16(uint16_t v) { return Fixed(v, 2); }
    Writer& U32(uint32_t v) { return Fixed(v, 4); }
    Writer& I32(int32_t v) { return Fixed(static_cast<uint32_t>(v), 4); }
    Writer& U64(uint64_t v) { return Fixed(v, 8); }
    Writer& F64(double v) {
        uint64_t bits;
        std::memcpy(&bits, &v, 8);
        return Fixed(bits, 8);
    }
    Writer& Raw(const void* data, size_t length) {
        const auto* p = static_cast<const uint8_t*>(data);
        bytes_.insert(bytes_.end(), p, p + length);
        return *this;
    }
    // u32 length, then the bytes.
    Writer& Bytes(const void* data, size_t length) {
        U32(static_cast<uint32_t>(length));
        return Raw(data, length);
    }
    // u32 count of UTF-32 units, then the units.
    Writer& String(const std::wstring& s) {
        U32(static_cast<uint32_t>(s.size()));
        for (wchar_t c : s) U32(static_cast<uint32_t>(c));
        return *this;
    }
    const std::vector<uint8_t>& Data() const { return bytes_; }
    std::vector<uint8_t>& Data() { return bytes_; }

private:
    Writer& Fixed(uint64_t v, int n) {
        for (int i = 0; i < n; ++i) bytes_.push_back(static_cast<uint8_t>(v >> (8 * i)));
        return *this;
    }
    std::vector<uint8_t> bytes_;
};

// Reads a payload; every read past the end fails and leaves Ok() false, so a
// decoder checks once at the end.
class Reader {
public:
    Reader(const uint8_t* data, size_t length) : data_(data), length_(length) {}
    uint8_t U8() { return static_cast<uint8_t>(Fixed(1)); }
    uint16_t U16() { return static_cast<uint16_t>(Fixed(2)); }
    uint32_t U32() { return static_cast<uint32_t>(Fixed(4)); }
    int32_t I32() { return static_cast<int32_t>(static_cast<uint32_t>(Fixed(4))); }
    uint64_t U64() { return Fixed(8); }
    double F64() {
        const uint64_t bits = Fixed(8);
        double v;
        std::memcpy(&v, &bits, 8);
        return v;
    }
    bool Raw(void* out, size_t length) {
        if (!Take(length)) return false;
        std::memcpy(out, data_ + position_ - length, length);
        return true;
    }
    // A length-prefixed byte string of at most `limit` bytes: a view into the payload.
    const uint8_t* Bytes(uint32_t* length, uint32_t limit) {
        *length = U32();
        if (!ok_ || *length > limit || !Take(*length)) {
            ok_ = false;
            *length = 0;
            return nullptr;
        }
        return data_ + position_ - *length;
    }
    std::wstring String(uint32_t limit = kMaxNameUnits) {
        const uint32_t n = U32();
        if (!ok_ || n > limit || length_ - position_ < size_t{n} * 4) {
            ok_ = false;
            return {};
        }
        std::wstring s;
        s.reserve(n);
        for (uint32_t i = 0; i < n; ++i) {
            const uint32_t c = U32();
            // Only Unicode scalar values: a surrogate or anything past U+10FFFF is no character.
            if (c > 0x10FFFF || (c >= 0xD800 && c < 0xE000) || c == 0) ok_ = false;
            s.push_back(static_cast<wchar_t>(c));
        }
        return ok_ ? s : std::wstring();
    }
    bool Ok() const { return ok_; }
    bool AtEnd() const { return ok_ && position_ == length_; }
    size_t Remaining() const { return length_ - position_; }

private:
    bool Take(size_t n) {
        if (!ok_ || length_ - position_ < n) {
            ok_ = false;
            return false;
        }
        position_ += n;
        return true;
    }
    uint64_t Fixed(int n) {
        if (!Take(static_cast<size_t>(n))) return 0;
        uint64_t v = 0;
        for (int i = 0; i < n; ++i) v |= static_cast<uint64_t>(data_[position_ - n + i]) << (8 * i);
        return v;
    }
    const uint8_t* data_;
    size_t length_;
    size_t position_ = 0;
    bool ok_ = true;
};

// ------------------------------------------------------------------ sockets
struct Frame {
    Header header;
    std::vector<uint8_t> payload;
    int fd = -1;  // a descriptor that came with the frame (owned by the receiver)
};

enum class ReadResult { Frame, Closed, Malformed };

// Sends one frame (and `fd` with it when >= 0). False when the peer is gone.
bool SendFrame(int socket, uint16_t kind, uint64_t tag, const std::vector<uint8_t>& payload, int fd = -1);
// Sends what is left of one frame from byte *sent on (the descriptor goes
// with the first byte); *sent says how far it got. Without `wait` it stops
// where the socket would block instead of blocking.
enum class SendResult { Sent, WouldBlock, Gone };
SendResult SendFramePart(int socket, uint16_t kind, uint64_t tag, const std::vector<uint8_t>& payload, int fd,
                         size_t* sent, bool wait);
// Reads one whole frame. Malformed: a length past kMaxPayload or more than
// one descriptor; the connection cannot be read further.
ReadResult ReadFrame(int socket, Frame* frame);

// The directory sockets live in: $KORALIN_RUNTIME_DIR, else
// $XDG_RUNTIME_DIR/koralin, else /tmp/koralin-<uid>.
std::string DefaultRuntimeDirectory();
constexpr const char* kSocketName = "machine.sock";
std::string SocketPath(const std::string& runtimeDirectory);

// CtlStreamCounts' text by name; what is no "NAME COUNT" line is skipped.
std::map<std::string, uint64_t> ParseCounts(const std::string& text);

}  // namespace wire
