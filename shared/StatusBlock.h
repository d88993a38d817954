// StatusBlock: the 80-byte block KoralinDRV maps into the panel's and the ASIO driver's
// processes. Same layout for 32-bit and 64-bit clients (only 32-bit words and bytes).
#pragma once

#include <atomic>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <type_traits>

static_assert(std::endian::native == std::endian::little,
              "records are stored as they travel: little-endian");

struct StatusBlock {
    uint32_t bufferFrames;   // buffer size B in frames
    uint32_t reserved4;      // zeroed at device start
    uint32_t sampleRate;     // current rate in Hz
    uint32_t transferCount;  // playback transfers in flight
    uint8_t unused16[12];
    uint32_t busyWord;       // the ASIO driver writes 20 while in step; the driver clears it
    uint8_t outMeters[4];    // peak of device outputs 0-3, 0-127
    uint8_t inMeters[4];     // peak of device inputs 0-3, 0-127
    uint32_t metersOn;
    uint32_t routingActive;
    uint32_t rateRefused;
    int32_t framesReady;     // the driver adds, the ASIO driver subtracts: atomics only
    uint8_t unused56[24];

    // framesReady is the one word two sides change; these are the only ways to touch it.
    int32_t AddFramesReady(int32_t frames) {
        return std::atomic_ref<int32_t>(framesReady).fetch_add(frames, std::memory_order_acq_rel);
    }
    int32_t ExchangeFramesReady(int32_t value) {
        return std::atomic_ref<int32_t>(framesReady).exchange(value, std::memory_order_acq_rel);
    }
    int32_t LoadFramesReady() {
        return std::atomic_ref<int32_t>(framesReady).load(std::memory_order_acquire);
    }
    // busyWord has two writers too; a torn or cached read would stall the ASIO handshake.
    void StoreBusyWord(uint32_t value) {
        std::atomic_ref<uint32_t>(busyWord).store(value, std::memory_order_relaxed);
    }
    uint32_t LoadBusyWord() {
        return std::atomic_ref<uint32_t>(busyWord).load(std::memory_order_relaxed);
    }
    // Meter bytes are read by clients while the driver writes them: one store each.
    void SetOutMeter(uint32_t channel, uint8_t value) {
        std::atomic_ref<uint8_t>(outMeters[channel & 3]).store(value, std::memory_order_relaxed);
    }
    void SetInMeter(uint32_t channel, uint8_t value) {
        std::atomic_ref<uint8_t>(inMeters[channel & 3]).store(value, std::memory_order_relaxed);
    }
    void ClearMeters() {
        for (uint32_t i = 0; i < 4; ++i) {
            SetOutMeter(i, 0);
            SetInMeter(i, 0);
        }
    }
};

constexpr uint32_t kStatusBlockSize = 80;

static_assert(sizeof(StatusBlock) == kStatusBlockSize);
static_assert(alignof(StatusBlock) == 4);
static_assert(std::is_trivially_copyable_v<StatusBlock> && std::is_standard_layout_v<StatusBlock>);
static_assert(std::atomic_ref<int32_t>::is_always_lock_free, "shared across processes");
static_assert(offsetof(StatusBlock, bufferFrames) == 0);
static_assert(offsetof(StatusBlock, reserved4) == 4);
static_assert(offsetof(StatusBlock, sampleRate) == 8);
static_assert(offsetof(StatusBlock, transferCount) == 12);
static_assert(offsetof(StatusBlock, unused16) == 16);
static_assert(offsetof(StatusBlock, busyWord) == 28);
static_assert(offsetof(StatusBlock, outMeters) == 32);
static_assert(offsetof(StatusBlock, inMeters) == 36);
static_assert(offsetof(StatusBlock, metersOn) == 40);
static_assert(offsetof(StatusBlock, routingActive) == 44);
static_assert(offsetof(StatusBlock, rateRefused) == 48);
static_assert(offsetof(StatusBlock, framesReady) == 52);
static_assert(offsetof(StatusBlock, unused56) == 56);
