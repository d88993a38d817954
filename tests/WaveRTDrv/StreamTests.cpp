// The WaveRT stream's pacing, positions, packets and events, on real streams
// of the machine where the rule needs one, and the 16-bit container rule of
// the movers on a bare FIFO.
#include "Movers.h"
#include "RtStream.h"
#include "WaveRtFixture.h"

#include <array>
#include <utility>

namespace {

using wavert::RtStream;

TEST(Pacing, TheExamplesOfTheRules) {
    const wavert::Pacing p = wavert::PollingPacing(48000, 4);  // stereo 16-bit
    EXPECT_EQ(p.chunkFrames, 480u);
    EXPECT_EQ(p.chunkBytes, 1920u);
    EXPECT_EQ(p.burstBytes, 192u);
    EXPECT_EQ(p.captureChunkFrames, 240u);
    const wavert::Pacing c = wavert::PollingPacing(44100, 8);  // stereo 32-bit
    EXPECT_EQ(c.captureChunkFrames, 221u);
    EXPECT_EQ(c.captureChunkBytes, 1768u);
    EXPECT_EQ(wavert::PollingPacing(48000, 8).ceiling, 11520u);  // bytes' worth, compared as frames
    EXPECT_EQ(wavert::EventPacingAtRegistration(96000, 2, 8).chunkFrames, 6000u);
    // The low-water mark is not monotonic in the block size.
    const std::array<std::pair<ULONG, ULONG>, 7> lowWater = {
        {{128, 640}, {204, 1020}, {205, 410}, {256, 512}, {1024, 2048}, {2047, 4094}, {2048, 2048}}};
    for (auto [block, mark] : lowWater) EXPECT_EQ(wavert::LowWaterFrames(block), mark) << block;
}

// A 16-bit stream's sample is the upper half of its 32-bit container, both ways.
TEST(Movers, SixteenBitSamplesTravelInTheUpperHalfOfTheirContainers) {
    std::vector<uint32_t> storage(2 * 8, 0);
    FrameRing ring;
    ASSERT_EQ(ring.Init(8, 8, storage.data(), true), 0);
    // Playback: 0x1234 becomes 0x12340000, the lower half keeping Init's zero.
    const uint16_t played[4] = {0x1234, 0xFEDC, 0x0001, 0x8000};
    wavert::Render16(ring, reinterpret_cast<const uint8_t*>(played), sizeof played, 0, sizeof played, 4, 2);
    ASSERT_EQ(ring.Fill(), 2u);
    EXPECT_EQ(storage[0], 0x12340000u);
    EXPECT_EQ(storage[1], 0xFEDC0000u);
    EXPECT_EQ(storage[3], 0x80000000u);
    ring.Consume(2);
    // Capture: the container 0xABCD1234 gives the sample 0xABCD.
    auto region = ring.ReserveWrite(1);
    const uint32_t frame[2] = {0xABCD1234u, 0x00017FFFu};
    std::memcpy(region.first, frame, sizeof frame);
    ring.CommitWrite(1);
    uint16_t captured[2] = {0, 0};
    wavert::Capture16(ring, reinterpret_cast<uint8_t*>(captured), sizeof captured, 0, sizeof captured, 4, 2);
    EXPECT_EQ(captured[0], 0xABCD);
    EXPECT_EQ(captured[1], 0x0001);
    EXPECT_EQ(ring.Fill(), 0u);
}

class StreamTest : public WaveRtFixture {
protected:
    void TearDown() override {
        pin.reset();
        filter.reset();
        WaveRtFixture::TearDown();
    }

    // A pin of the device's own format (or its 16-bit form) on `endpoint`,
    // with what `edit` changes in it.
    void OpenPin(const wchar_t* endpoint, USHORT bits = 32, const std::function<void(WAVEFORMATEX&)>& edit = {}) {
        filter = OpenFilter(endpoint);
        ASSERT_NE(filter, nullptr);
        capture = std::wstring(endpoint).find(L"Mic") != std::wstring::npos;
        const ULONG streaming = capture ? 1 : 0;
        KSDATARANGE_AUDIO range{{sizeof(KSDATARANGE_AUDIO), 0, 0, 0, KSDATAFORMAT_TYPE_AUDIO, KSDATAFORMAT_SUBTYPE_PCM,
                                 KSDATAFORMAT_SPECIFIER_WAVEFORMATEX},
                                2, 16, 32, 1, 384000};
        ULONG size = 0;
        ASSERT_EQ(filter->DataIntersection(streaming, &range.DataRange, &format, sizeof format, &size), STATUS_SUCCESS);
        format.DataFormat.Flags = 0;
        if (bits == 16) {
            WAVEFORMATEX& w = format.WaveFormatExt.Format;
            w.wBitsPerSample = 16;
            w.nBlockAlign = 4;
            w.nAvgBytesPerSec = w.nSamplesPerSec * 4;
            format.WaveFormatExt.Samples.wValidBitsPerSample = 16;
        }
        if (edit) edit(format.WaveFormatExt.Format);
        ASSERT_EQ(filter->CreatePin(streaming, &format.DataFormat, &pin), STATUS_SUCCESS);
        stream = wavert::RtStreamFrom(pin->MiniportStream());
        ASSERT_NE(stream, nullptr);
    }

    std::unique_ptr<pcsim::KsFilter> filter;
    std::unique_ptr<pcsim::KsPin> pin;
    KSDATAFORMAT_WAVEFORMATEXTENSIBLE format{};
    RtStream* stream = nullptr;
    bool capture = false;
    UCHAR* buffer = nullptr;
    ULONG bufferBytes = 0;
};

// 48 kHz stereo 16-bit polling playback with KoralinDRV's block at 256 frames:
// the low-water mark is 512, so a move made with 100 frames queued carries the
// 10 ms chunk and the 1 ms burst.
TEST_F(StreamTest, PollingPlaybackAddsTheBurstBelowTheLowWaterMark) {
    OpenPin(L"WaveSpeaker1", 16);
    ASSERT_EQ(pin->AllocateBuffer(48000 / 10 * 4, &bufferBytes, &buffer), STATUS_SUCCESS);
    auto s = stream->Inspect();
    EXPECT_EQ(s.deviceBlockFrames, 256u);
    EXPECT_EQ(s.lowWaterFrames, 512u);
    EXPECT_EQ(s.chunkBytes, 1920u);
    EXPECT_EQ(s.burstBytes, 192u);
    ASSERT_EQ(pin->SetState(KSSTATE_RUN), STATUS_SUCCESS);
    // 100 frames already queued (KoralinDRV has not run since).
    s.fifo->CommitWrite(100);
    KSAUDIO_POSITION position{};
    ASSERT_EQ(pin->GetPosition(&position), STATUS_SUCCESS);
    EXPECT_EQ(position.PlayOffset, 2112u);
    EXPECT_EQ(position.WriteOffset, 0u);
    EXPECT_EQ(stream->Inspect().burstApplied, 192u);
    EXPECT_EQ(s.fifo->Fill(), 100u + 2112u / 4);
    // Above the mark the next move carries the chunk alone.
    ASSERT_EQ(pin->GetPosition(&position), STATUS_SUCCESS);
    EXPECT_EQ(position.PlayOffset, 2112u + 1920u);
    EXPECT_EQ(position.WriteOffset, 2112u);
    // Paused and stopped, positions hold; after STOP both are 0.
    ASSERT_EQ(pin->SetState(KSSTATE_PAUSE), STATUS_SUCCESS);
    KSAUDIO_POSITION held{};
    ASSERT_EQ(pin->GetPosition(&held), STATUS_SUCCESS);
    ASSERT_EQ(pin->GetPosition(&position), STATUS_SUCCESS);
    EXPECT_EQ(position.PlayOffset, held.PlayOffset);
    ASSERT_EQ(pin->SetState(KSSTATE_STOP), STATUS_SUCCESS);
    ASSERT_EQ(pin->GetPosition(&position), STATUS_SUCCESS);
    EXPECT_EQ(position.PlayOffset, 0u);
    EXPECT_EQ(position.WriteOffset, 0u);
    // Packets belong to event-driven streams.
    ULONG count;
    EXPECT_EQ(pin->GetPacketCount(&count), STATUS_NOT_SUPPORTED);
    EXPECT_EQ(pin->SetWritePacket(0, 0, 0), STATUS_NOT_SUPPORTED);
}

TEST_F(StreamTest, EventDrivenBufferOfTwoPacketsPacesKoralinDrvEveryPacket) {
    OpenPin(L"WaveSpeaker2");
    ASSERT_EQ(format.WaveFormatExt.Format.nSamplesPerSec, 48000u);
    // Refusals first: no bytes, less than a frame, a count that does not divide.
    EXPECT_EQ(pin->AllocateBufferWithNotification(0, 2, &bufferBytes, &buffer), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(pin->AllocateBufferWithNotification(7, 1, &bufferBytes, &buffer), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(pin->AllocateBufferWithNotification(96000, 0, &bufferBytes, &buffer), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(pin->AllocateBufferWithNotification(96001, 2, &bufferBytes, &buffer), STATUS_INVALID_PARAMETER);
    KEVENT event;
    KeInitializeEvent(&event, SynchronizationEvent, FALSE);
    // Packets of no whole frame, or of more frames than the FIFO holds, could
    // never move: no event would ever come, so registering is refused.
    for (auto [bytes, count] : {std::pair{8u, 8u}, std::pair{2u * 40000 * 8, 2u}}) {
        ASSERT_EQ(pin->AllocateBufferWithNotification(bytes, count, &bufferBytes, &buffer), STATUS_SUCCESS) << bytes;
        EXPECT_EQ(pin->RegisterNotificationEvent(&event), STATUS_INVALID_PARAMETER) << bytes;
    }
    ASSERT_EQ(pin->AllocateBufferWithNotification(96000, 2, &bufferBytes, &buffer), STATUS_SUCCESS);
    EXPECT_EQ(bufferBytes, 96000u);
    EXPECT_EQ(stream->Inspect().notificationIntervalMs, 125u);
    ASSERT_EQ(pin->RegisterNotificationEvent(&event), STATUS_SUCCESS);
    EXPECT_EQ(stream->Inspect().chunkFrames, 6000u);
    const PeriodSlot& slot = State()->periodSlots[kPlayback * 3 + 1];
    EXPECT_EQ(slot.period, 6000u);
    EXPECT_EQ(slot.context, stream);
    // The same event again: refused, one entry kept.
    EXPECT_EQ(pin->RegisterNotificationEvent(&event), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(stream->Inspect().eventCount, 1u);

    // Packet 0 is written while paused; in RUN only the packet after the count.
    ASSERT_EQ(pin->SetState(KSSTATE_PAUSE), STATUS_SUCCESS);
    EXPECT_EQ(pin->SetWritePacket(1, 0, 0), STATUS_DATA_OVERRUN);
    EXPECT_EQ(pin->SetWritePacket(0, 0, 0), STATUS_SUCCESS);
    ASSERT_EQ(pin->SetState(KSSTATE_RUN), STATUS_SUCCESS);
    // Asked right after each event, as the engine asks: the FIFO is full then,
    // so the question itself moves nothing.
    ULONG count = 0;
    LARGE_INTEGER timeout;
    timeout.QuadPart = -10'000'000;
    for (int i = 0; i < 10 && count < 3; ++i) {
        ASSERT_EQ(KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, &timeout), STATUS_SUCCESS);
        ASSERT_EQ(pin->GetPacketCount(&count), STATUS_SUCCESS);
    }
    ASSERT_EQ(count, 3u);
    EXPECT_EQ(pin->SetWritePacket(3, 0, 0), STATUS_DATA_LATE_ERROR);
    EXPECT_EQ(pin->SetWritePacket(5, 0, 0), STATUS_DATA_OVERRUN);
    EXPECT_EQ(pin->SetWritePacket(4, KSSTREAM_HEADER_OPTIONSF_ENDOFSTREAM, 0), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(pin->SetWritePacket(4, 0, 0), STATUS_SUCCESS);

    // After PAUSE a period call changes nothing and sets no event.
    ASSERT_EQ(pin->SetState(KSSTATE_PAUSE), STATUS_SUCCESS);
    KeClearEvent(&event);
    const auto before = stream->Inspect();
    RtStream::PeriodRoutine(nullptr, stream, 6000);
    const auto after = stream->Inspect();
    EXPECT_EQ(after.linearBytes, before.linearBytes);
    EXPECT_EQ(after.packetCounter, before.packetCounter);
    EXPECT_FALSE(KeReadStateEvent(&event));

    EXPECT_EQ(pin->UnregisterNotificationEvent(&event), STATUS_SUCCESS);
    EXPECT_EQ(slot.period, 0u);
    EXPECT_EQ(slot.context, nullptr);
    EXPECT_EQ(pin->UnregisterNotificationEvent(&event), STATUS_NOT_FOUND);
}

// A capture read right after RUN finds no packet yet: packet number
// 0xFFFFFFFF is the one marked read at STOP.
TEST_F(StreamTest, CaptureReadPacketWaitsForTheFirstPeriod) {
    OpenPin(L"WaveMic1");
    ASSERT_EQ(pin->AllocateBufferWithNotification(48000 / 100 * 8 * 2, 2, &bufferBytes, &buffer), STATUS_SUCCESS);
    KEVENT event;
    KeInitializeEvent(&event, SynchronizationEvent, FALSE);
    ASSERT_EQ(pin->RegisterNotificationEvent(&event), STATUS_SUCCESS);
    ULONG packet = 0;
    DWORD flags = 1;
    ULONG64 qpc = 0;
    BOOL more = 1;
    EXPECT_EQ(pin->GetReadPacket(&packet, &flags, &qpc, &more), STATUS_INVALID_DEVICE_STATE);
    ASSERT_EQ(pin->SetState(KSSTATE_RUN), STATUS_SUCCESS);
    EXPECT_EQ(pin->GetReadPacket(&packet, &flags, &qpc, &more), STATUS_DEVICE_NOT_READY);
    LARGE_INTEGER timeout;
    timeout.QuadPart = -10'000'000;
    ASSERT_EQ(KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, &timeout), STATUS_SUCCESS);
    ASSERT_EQ(pin->GetReadPacket(&packet, &flags, &qpc, &more), STATUS_SUCCESS);
    EXPECT_EQ(packet, 0u);
    EXPECT_EQ(flags, 0u);
    EXPECT_EQ(more, 0);
    EXPECT_NE(qpc, 0u);
    // The same packet twice is not ready.
    EXPECT_EQ(pin->GetReadPacket(&packet, &flags, &qpc, &more), STATUS_DEVICE_NOT_READY);
    // Three and a half packets' worth arrives before the reader comes back.
    // The buffer holds two, and the reader still has packet 0: what does not
    // fit waits in the FIFO. The reader then gets every packet in order, each
    // once, more-data set on all but the last.
    Run(35);
    std::vector<std::pair<ULONG, BOOL>> got;
    while (got.size() < 10 && pin->GetReadPacket(&packet, &flags, &qpc, &more) == STATUS_SUCCESS)
        got.emplace_back(packet, more);
    ASSERT_GE(got.size(), 3u);
    for (size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(got[i].first, i + 1);
        EXPECT_EQ(got[i].second, i + 1 < got.size()) << i;
    }
    // Write packets are playback's.
    EXPECT_EQ(pin->SetWritePacket(0, 0, 0), STATUS_NOT_SUPPORTED);
}

// The format check looks at rate, channels, sizes and sub-format, not at the
// bytes per second a client states: a pin may open with 0 there, and timing
// its packets must not divide by it.
TEST_F(StreamTest, ACaptureFormatClaimingNoBytesPerSecondStillTimesItsPackets) {
    OpenPin(L"WaveMic1", 32, [](WAVEFORMATEX& w) { w.nAvgBytesPerSec = 0; });
    ASSERT_EQ(pin->AllocateBufferWithNotification(48000 / 100 * 8 * 2, 2, &bufferBytes, &buffer), STATUS_SUCCESS);
    EXPECT_EQ(stream->Inspect().notificationIntervalMs, 0u);
    KEVENT event;
    KeInitializeEvent(&event, SynchronizationEvent, FALSE);
    ASSERT_EQ(pin->RegisterNotificationEvent(&event), STATUS_SUCCESS);
    ASSERT_EQ(pin->SetState(KSSTATE_RUN), STATUS_SUCCESS);
    LARGE_INTEGER timeout;
    timeout.QuadPart = -10'000'000;
    ASSERT_EQ(KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, &timeout), STATUS_SUCCESS);
    ULONG packet = 1;
    DWORD flags = 1;
    ULONG64 qpc = 0;
    BOOL more = 1;
    ASSERT_EQ(pin->GetReadPacket(&packet, &flags, &qpc, &more), STATUS_SUCCESS);
    EXPECT_EQ(packet, 0u);
    EXPECT_NE(qpc, 0u);
    ASSERT_EQ(pin->SetState(KSSTATE_STOP), STATUS_SUCCESS);
}

}  // namespace
