// A model of Windows' audio engine on the WaveRT endpoints: it opens an
// endpoint's wave filter by name, negotiates the format at the rate the
// endpoint offers (intersection, then a proposed format, then the pin), and
// streams stereo audio event-driven (a buffer with notifications, a
// notification event, packet numbers) or polling (positions), as the engine
// does. It stands for Windows; the driver cannot tell.
#pragma once

#include "kernel/KernelSim.h"
#include "PortClsSim.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace audioengine {

inline const wchar_t* const kEndpointNames[] = {L"WaveSpeaker1", L"WaveSpeaker2", L"WaveSpeaker3",
                                                L"WaveMic1",     L"WaveMic2",     L"WaveMic3"};

struct StreamOptions {
    bool polling = false;
    USHORT bits = 32;            // 32 (24 valid) or 16
    ULONG packetMs = 10;         // event-driven: one packet
    ULONG packets = 2;           // event-driven: packets in the buffer
    ULONG pollingBufferMs = 100; // polling: the buffer
    ULONG pollIntervalMs = 5;    // polling: how often the position is read
};

struct EndpointState {
    std::wstring name;
    bool present = false;
    bool capture = false;
    ULONG rate = 0;   // the rate the endpoint offers now (0: none)
    bool inUse = false;
};
// Every endpoint, with what its filter offers.
std::vector<EndpointState> ListEndpoints(ksim::CallerProcess* process);

// Interleaved stereo in 32-bit containers, audio in the upper 24 bits (16-bit
// streams carry the upper 16).
using Producer = std::function<void(int32_t* frames, size_t count)>;
using Consumer = std::function<void(const int32_t* frames, size_t count)>;

class Stream {
public:
    static NTSTATUS Open(ksim::CallerProcess* process, const std::wstring& endpoint, const StreamOptions& options,
                         std::unique_ptr<Stream>* out);
    ~Stream();

    bool Capture() const { return capture_; }
    ULONG Rate() const { return format_.WaveFormatExt.Format.nSamplesPerSec; }
    const KSDATAFORMAT_WAVEFORMATEXTENSIBLE& Format() const { return format_; }

    // Streams `frames` frames (playback from `producer`, capture into
    // `consumer`), then pauses. Returns STATUS_IO_TIMEOUT when the endpoint
    // stopped moving for a second of clock time, and whatever the pin refused.
    NTSTATUS Play(const Producer& producer, size_t frames);
    NTSTATUS Record(const Consumer& consumer, size_t frames);
    NTSTATUS Stop();

    // The pin's format-change event fired since the stream was (re)opened.
    bool FormatChanged() const;
    ULONG FormatChangeSignals() const;
    // Closes the pin and opens it again at the rate the endpoint offers now.
    NTSTATUS Reopen();

    pcsim::KsPin* Pin() { return pin_.get(); }
    pcsim::KsFilter* Filter() { return filter_.get(); }

private:
    Stream() = default;
    NTSTATUS Negotiate();
    NTSTATUS CreatePin();
    NTSTATUS Prepare();
    NTSTATUS Wait(ULONG milliseconds);
    NTSTATUS StartPackets(const Producer& producer);
    void FillPacket(const Producer& producer, ULONG packet);
    NTSTATUS ServePackets(const Producer& producer, ULONG* count);
    NTSTATUS TakePacket(const Consumer& consumer, bool* took);
    NTSTATUS PollPosition(ULONG* idleMs);
    friend NTSTATUS Duplex(Stream&, const Producer&, Stream&, const Consumer&, size_t);
    NTSTATUS Stalled();  // on the notification event, or a plain delay when polling

    ksim::CallerProcess* process_ = nullptr;
    std::wstring name_;
    StreamOptions options_;
    bool capture_ = false;
    ULONG streamingPin_ = 0;
    std::unique_ptr<pcsim::KsFilter> filter_;
    std::unique_ptr<pcsim::KsPin> pin_;
    KSDATAFORMAT_WAVEFORMATEXTENSIBLE format_{};
    KEVENT notification_;
    KEVENT formatChange_;
    void* formatChangeHandle_ = nullptr;
    UCHAR* buffer_ = nullptr;
    ULONG bufferBytes_ = 0;
    ULONG packetBytes_ = 0;
    ULONG frameBytes_ = 0;
    bool running_ = false;
    ULONGLONG cursor_ = 0;   // bytes written (playback) or read (capture) since RUN
    ULONGLONG moved_ = 0;    // bytes the endpoint moved since RUN (polling)
    ULONG lastOffset_ = 0;   // polling: last offset read
    ULONG nextPacket_ = 0;   // event-driven playback: the packet to write next
};

// One engine thread serving a playback and a capture stream, both
// event-driven, until `frames` frames were recorded: each millisecond it
// writes the packets the speaker is ready for and takes the microphone's new
// packet.
NTSTATUS Duplex(Stream& speaker, const Producer& producer, Stream& mic, const Consumer& consumer, size_t frames);

}  // namespace audioengine
