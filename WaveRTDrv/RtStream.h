// One open WaveRT stream: the cyclic buffer Windows' audio engine reads or
// writes, the FIFO KoralinDRV drains or fills, and the chunks moved between
// them on each period callback and each position or packet question.
#pragma once

#include "WaveRt.h"

namespace wavert {

class WaveMiniport;

// The pacing of a stream: chunk and burst sizes, the low-water mark and the
// polling ceiling. Pure arithmetic, in the units its fields name.
struct Pacing {
    ULONG chunkFrames = 0, chunkBytes = 0;
    ULONG captureChunkFrames = 0, captureChunkBytes = 0;
    ULONG burstBytes = 0;
    ULONG ceiling = 0;  // frames
};
// Polling streams at rate R and frame size A, at creation and at buffer allocation.
Pacing PollingPacing(ULONG rate, ULONG frameBytes);
// Event-driven streams once a buffer with notifications is allocated.
Pacing EventPacingAtAllocation(ULONG rate, ULONG frameBytes);
// Event-driven streams once an event is registered: the chunk is one packet.
Pacing EventPacingAtRegistration(ULONG bufferBytes, ULONG notificationCount, ULONG frameBytes);
ULONG LowWaterFrames(ULONG deviceBlockFrames);

class RtStream final : public CUnknown,
                       public IMiniportWaveRTStreamNotification,
                       public IMiniportWaveRTInputStream,
                       public IMiniportWaveRTOutputStream,
                       public IDrmAudioStream,
                       public PoolObject {
public:
    RtStream();
    ~RtStream() override;

    NTSTATUS Init(WaveMiniport* miniport, PPORTWAVERTSTREAM portStream, ULONG pin, ULONG endpointIndex,
                  bool capture, const KSDATAFORMAT* format, const GUID& mode);

    STDMETHODIMP QueryInterface(REFIID iid, void** object) override { return Owner()->QueryInterface(iid, object); }
    STDMETHODIMP_(ULONG) AddRef() override { return Owner()->AddRef(); }
    STDMETHODIMP_(ULONG) Release() override { return Owner()->Release(); }
    STDMETHODIMP NonDelegatingQueryInterface(REFIID iid, void** object) override;

    STDMETHODIMP_(NTSTATUS) SetFormat(PKSDATAFORMAT format) override;
    STDMETHODIMP_(NTSTATUS) SetState(KSSTATE state) override;
    STDMETHODIMP_(NTSTATUS) GetPosition(KSAUDIO_POSITION* position) override;
    STDMETHODIMP_(NTSTATUS) AllocateAudioBuffer(ULONG requestedSize, PMDL* mdl, ULONG* actualSize, ULONG* offset,
                                                MEMORY_CACHING_TYPE* cacheType) override;
    STDMETHODIMP_(void) FreeAudioBuffer(PMDL mdl, ULONG size) override;
    STDMETHODIMP_(void) GetHWLatency(KSRTAUDIO_HWLATENCY* latency) override;
    STDMETHODIMP_(NTSTATUS) GetPositionRegister(KSRTAUDIO_HWREGISTER* reg) override;
    STDMETHODIMP_(NTSTATUS) GetClockRegister(KSRTAUDIO_HWREGISTER* reg) override;
    STDMETHODIMP_(NTSTATUS) AllocateBufferWithNotification(ULONG notificationCount, ULONG requestedSize, PMDL* mdl,
                                                           ULONG* actualSize, ULONG* offset,
                                                           MEMORY_CACHING_TYPE* cacheType) override;
    STDMETHODIMP_(void) FreeBufferWithNotification(PMDL mdl, ULONG size) override;
    STDMETHODIMP_(NTSTATUS) RegisterNotificationEvent(PKEVENT event) override;
    STDMETHODIMP_(NTSTATUS) UnregisterNotificationEvent(PKEVENT event) override;

    STDMETHODIMP_(NTSTATUS) GetReadPacket(ULONG* packetNumber, DWORD* flags, ULONG64* performanceCounter,
                                          BOOL* moreData) override;
    STDMETHODIMP_(NTSTATUS) SetWritePacket(ULONG packetNumber, DWORD flags, ULONG eosPacketLength) override;
    STDMETHODIMP_(NTSTATUS) GetOutputStreamPresentationPosition(KSAUDIO_PRESENTATION_POSITION* position) override;
    STDMETHODIMP_(NTSTATUS) GetPacketCount(ULONG* packetCount) override;

    STDMETHODIMP_(NTSTATUS) SetContentId(ULONG contentId, PCDRMRIGHTS rights) override;

    // KoralinDRV's period callback for this stream's slot: routine(0, stream, frames).
    static void PeriodRoutine(void* reserved, void* context, uint32_t frames);

    ULONG contentId() const { return contentId_; }

    // What tests look at.
    struct Snapshot {
        KSSTATE state;
        ULONG chunkFrames, chunkBytes, captureChunkFrames, captureChunkBytes, burstBytes, burstApplied, ceiling;
        ULONG deviceBlockFrames, lowWaterFrames, notificationCount, notificationIntervalMs, bufferBytes;
        ULONGLONG linearBytes, packetCounter;
        ULONG eventCount;
        FrameRing* fifo;
    };
    Snapshot Inspect();

private:
    bool Advance();  // under the lock, in RUN
    NTSTATUS PrepareFifoAndPacing();
    void FreeFifo();
    void SendChannels(DeviceMessageCode code, const Link& link);
    void PositionUpdate(KSAUDIO_POSITION* position);
    NTSTATUS AllocatePages(ULONG bytes, PMDL* mdl);
    void FreePages();
    DirectCallInterface* ExtensionLink() const;
    bool EventDriven() const { return notificationCount_ > 0; }
    // A capture chunk's worth is in the FIFO.
    bool CaptureChunkWaiting() const { return fifo_.Fill() >= pacing_.captureChunkFrames; }
    // Capture packets finished and not yet handed to the reader.
    ULONG UnreadPackets() const { return static_cast<ULONG>(packetCounter_ - 1) - lastPacketRead_; }

    struct EventNode {
        LIST_ENTRY links;
        PKEVENT event;
    };

    PPORTWAVERTSTREAM portStream_ = nullptr;
    WaveMiniport* miniport_ = nullptr;
    ULONG pin_ = 0;
    ULONG endpointIndex_ = 0;
    bool capture_ = false;
    bool countedByMiniport_ = false;
    WAVEFORMATEX* format_ = nullptr;  // 18 + extra bytes
    ULONG channels_ = 0;
    ULONG frameBytes_ = 0;
    ULONG avgBytesPerSec_ = 0;
    ULONG rate_ = 0;
    ULONG bufferBytes_ = 0;
    UCHAR* bufferAddress_ = nullptr;
    PMDL bufferMdl_ = nullptr;
    ULONG notificationCount_ = 0;
    ULONG notificationIntervalMs_ = 0;
    volatile KSSTATE state_ = KSSTATE_STOP;
    ULONGLONG playOffset_ = 0, writeOffset_ = 0;
    ULONGLONG linearBytes_ = 0, transferredBytes_ = 0;
    ULONGLONG packetCounter_ = 0;
    ULONG lastPacketRead_ = 0xFFFFFFFF;
    bool readerHolds_ = false;  // the packet handed out last is being copied until the next read
    ULONG lastPacketWritten_ = 0xFFFFFFFF;
    ULONG lastWritePosition_ = 0;
    volatile LONG writePacketSeen_ = 0;
    ULONG deviceBlockFrames_ = 0;
    ULONG lowWaterFrames_ = 0;
    Pacing pacing_;
    ULONG burstApplied_ = 0;
    ULONGLONG runStartTime_ = 0;
    ULONGLONG qpcFrequency_ = 0;
    ULONG contentId_ = 0;
    LIST_ENTRY events_;
    ULONG eventCount_ = 0;
    KSPIN_LOCK lock_;
    FrameRing fifo_;
    std::byte* fifoData_ = nullptr;
    Link link_;
    bool periodSlotSet_ = false;
};

// The stream behind a miniport stream interface (for tests), or null.
RtStream* RtStreamFrom(IUnknown* unknown);

}  // namespace wavert
