// A small ASIO client for the tests, built on DeviceAccess as KoralinAsio is:
// a shared buffer with one output ring, a tone kept in it from a thread of its
// own, and the channel started. What the device then plays, the machine's
// analysis measures.
#pragma once

#include "DeviceAccess.h"
#include "SharedRing.h"

#include <atomic>
#include <cmath>
#include <thread>

namespace koralintest {

class AsioTonePlayer {
public:
    // Full scale on output channel `channel` (0-based) of the only device.
    bool Start(uint32_t channel, double hz, uint32_t rate) {
        using namespace deviceaccess;
        channel_ = static_cast<int32_t>(channel);
        DeviceTable* t = GetDeviceTable(true);
        if (!t || OpenDevices(t, kKoralinInterface) != 1 || !MapAsioStatusBlock(1)) return false;
        if (!AllocSharedBuffer(&buffer_, kAsioChannelSliceSize, 0) || buffer_ == 0) return false;
        void* base = Base();
        if (SharedRingView::Format(base, kAsioChannelSliceSize, 0, kAsioRingCapacity,
                                   static_cast<uint32_t>(buffer_ + kSharedRingSize)) != 0)
            return false;
        if (!SetChannelRing(kPlayback, channel, buffer_)) return false;
        step_ = 2 * M_PI * hz / rate;
        running_ = true;
        feeder_ = std::thread([this] { Feed(); });
        return StartChannels(true, 0, nullptr, 1, &channel_);
    }

    void Stop() {
        using namespace deviceaccess;
        if (running_.exchange(false)) feeder_.join();
        StartChannels(false, 0, nullptr, 1, &channel_);
        SetChannelRing(kPlayback, static_cast<uint32_t>(channel_), 0);
        uint64_t none = 0;
        AllocSharedBuffer(&none, 0, HeldAsioMapping().statusBlock);  // frees it and the status-block mapping
        HeldAsioMapping() = {};
        if (DeviceTable* t = GetDeviceTable(false)) CloseDevices(t);
        FreeDeviceTable();
    }
    ~AsioTonePlayer() {
        if (running_) Stop();
    }

private:
    void* Base() const { return reinterpret_cast<void*>(static_cast<uintptr_t>(buffer_)); }

    // Keeps the ring full: the driver takes a period at a time.
    void Feed() {
        while (running_) {
            if (auto view = SharedRingView::Open(Base(), kAsioChannelSliceSize, 0)) {
                const RingRegion r = view->ReserveWrite(view->Free());
                auto put = [this](std::byte* at, uint32_t n) {
                    auto* samples = reinterpret_cast<int32_t*>(at);
                    for (uint32_t i = 0; i < n; ++i, phase_ += step_)
                        samples[i] = static_cast<int32_t>(std::lround(std::sin(phase_) * 0x7FFFFF)) << 8;
                };
                put(r.first, r.firstCount);
                put(r.second, r.secondCount);
                view->CommitWrite(r.count());
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }

    uint64_t buffer_ = 0;
    int32_t channel_ = 0;
    double step_ = 0, phase_ = 0;
    std::atomic<bool> running_{false};
    std::thread feeder_;
};

}  // namespace koralintest
