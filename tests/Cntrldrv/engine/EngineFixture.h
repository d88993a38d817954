// A started KoralinDRV streaming with the virtual Koralin, plus the client
// sides the engine serves: an ASIO-style shared buffer with twelve rings and
// WaveRT-style FIFOs.
#pragma once

#include "DriverFixture.h"
#include "SharedRing.h"

#include <array>

class EngineFixture : public DriverFixture {
protected:
    static constexpr uint32_t kRingCapacity = 8192;
    static constexpr size_t kRingBytes = sizeof(SharedRing) + kRingCapacity * 4;

    void SetUp() override {
        DriverFixture::SetUp();
        ASSERT_EQ(StartDevice(), STATUS_SUCCESS);
        state = record->state;
        ASSERT_NE(state, nullptr);
        engine = state->engine;
    }

    void TearDown() override {
        for (auto& f : fifos) f.reset();
        DriverFixture::TearDown();
    }

    void Run(double milliseconds) { clock.Advance(static_cast<ksim::Ticks>(milliseconds * ksim::kTicksPerMillisecond)); }

    ControlRequest Command(uint32_t group, uint32_t command, const std::function<void(ControlRequest&)>& fill = {}) {
        ControlRequest b = Block(group, command);
        if (fill) fill(b);
        EXPECT_EQ(Send(b).status, STATUS_SUCCESS) << group << "." << command;
        return b;
    }

    // The device's own loopback (on by default) through the mixer state.
    void SetLoopback(bool on) {
        MixerState next = state->mixer;
        next.loopbackOff = on ? 0 : 1;
        ASSERT_EQ(ApplyMixerState(state, next), STATUS_SUCCESS);
        ASSERT_EQ(device.Loopback(), on);
    }

    // What the ASIO driver does: map the status block, take a shared buffer
    // under its token, lay twelve rings into it and attach them.
    void SetUpAsioRings() {
        ControlRequest map = Command(StreamGroup, StrMapStatusBlock, [](ControlRequest& b) { b.slot12 = 1; });
        asioKey = map.slot32;
        resultAddress = process.AllocateUser(8);
        Command(StreamGroup, StrAllocSharedBuffer, [&](ControlRequest& b) {
            b.slot12 = 1;
            b.slot76 = static_cast<uint32_t>(kRingBytes * 12);
            b.slot80 = resultAddress;
            b.slot112 = asioKey;
        });
        sharedBase = *static_cast<uint64_t*>(process.Pointer(resultAddress));
        ASSERT_NE(sharedBase, 0u);
        for (uint32_t d = 0; d < 2; ++d)
            for (uint32_t c = 0; c < 6; ++c) {
                const size_t offset = (d * 6 + c) * kRingBytes;
                ASSERT_EQ(SharedRingView::Format(process.Pointer(sharedBase), kRingBytes * 12, offset, kRingCapacity, 0), 0);
                Command(StreamGroup, StrSetChannelRing, [&](ControlRequest& b) {
                    b.slot56 = sharedBase + offset;
                    b.slot112 = asioKey;
                    b.slot44 = d;
                    b.slot48 = c;
                });
            }
    }

    SharedRingView AsioRing(uint32_t direction, uint32_t channel) {
        auto view = SharedRingView::Open(process.Pointer(sharedBase), kRingBytes * 12, (direction * 6 + channel) * kRingBytes);
        EXPECT_TRUE(view.has_value());
        return *view;
    }

    // A WaveRT-style FIFO of `channels` samples per frame, attached for client
    // 0 on every channel of one direction.
    FrameRing* AttachFifo(uint32_t direction, uint32_t channels, uint32_t capacity = 32768) {
        auto& holder = fifos[direction];
        holder = std::make_unique<Fifo>();
        holder->storage.assign(size_t{capacity} * channels * 4, 0);
        EXPECT_EQ(holder->ring.Init(channels * 4, capacity, holder->storage.data(), true), 0);
        holder->ring.channels = channels;
        for (uint32_t c = 0; c < 6; ++c) AttachClientRing(state, kWaveRtClient, direction, c, &holder->ring);
        return &holder->ring;
    }

    struct Fifo {
        FrameRing ring;
        std::vector<uint8_t> storage;
    };

    EngineSnapshot Snapshot() const { return Inspect(engine); }

    DeviceState* state = nullptr;
    Engine* engine = nullptr;
    uint64_t asioKey = 0;
    uint64_t resultAddress = 0;
    uint64_t sharedBase = 0;
    std::array<std::unique_ptr<Fifo>, 2> fifos;
};
