// FrameRing: single-producer, single-consumer ring of fixed-size elements. It is the
// layout of KoralinWdmRt's stream FIFOs and of KoralinDRV's period rings.
//
// Capacity is a power of two and the indexes run modulo twice the capacity, so a full
// ring (fill == capacity) and an empty one (fill == 0) are told apart without a spare
// slot. The producer owns writeIndex, the consumer readIndex; each publishes its index
// with release and reads the other side's with acquire, so element data written before
// a commit is visible to the consumer that sees the commit, and a slot is not reused
// before its consumer has released it. No lock is shared between the two sides.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <type_traits>

// Up to two contiguous runs of elements: the second exists only when the run wraps past
// the end of storage and then starts at the beginning. Counts are in elements.
struct RingRegion {
    std::byte* first = nullptr;
    uint32_t firstCount = 0;
    std::byte* second = nullptr;
    uint32_t secondCount = 0;

    uint32_t count() const { return firstCount + secondCount; }
};

struct FrameRing {
    uint32_t capacity = 0;                 // elements, a power of two
    std::atomic<uint32_t> writeIndex{0};   // 0 .. 2*capacity-1, producer's
    std::atomic<uint32_t> readIndex{0};    // 0 .. 2*capacity-1, consumer's
    uint32_t indexMask = 0;                // 2*capacity-1
    uint32_t slotMask = 0;                 // capacity-1
    uint32_t elementSize = 0;              // bytes per element
    std::byte* data = nullptr;             // element storage
    uint32_t channels = 0;                 // channels per element (FIFOs)
    uint32_t pendingRead = 0;              // read by the mixer, not yet consumed
    uint32_t pendingWrite = 0;             // written by the capture router, not yet committed
    uint32_t unused44 = 0;
    uint32_t bytesPerSample = 0;           // owner's format information
    uint32_t unused52 = 0;
    std::byte* dataEnd = nullptr;          // data + capacity * elementSize
    uint32_t resetFlag = 0;                // set to 1 by every reset; KoralinDRV's mixer
                                           // clears it once the stream has started
    uint32_t unused68 = 0;
    uint64_t reserved72 = 0;

    // Sets up an empty ring of `count` elements of `elementSize` bytes over `storage`
    // (count * elementSize bytes), zeroing it when `clear` is set. Returns 0, or -1 when
    // count is not a power of two (or any argument is unusable); a refused ring is left
    // inert: every operation on it moves nothing. channels and bytesPerSample are the
    // owner's and are left as they are.
    int Init(uint32_t elementSize, uint32_t count, void* storage, bool clear);

    // The operations a period runs are defined inline below: the drivers call
    // them several times per period at dispatch level.
    uint32_t Fill() const;  // elements ready for the consumer
    uint32_t Free() const;  // elements the producer may still write

    // Consumer: up to `max` filled elements from the read position. Nothing is released
    // until Consume.
    RingRegion PeekRead(uint32_t max) const;
    // Producer: up to `max` free elements from the write position. Nothing is published
    // until CommitWrite.
    RingRegion ReserveWrite(uint32_t max) const;

    // Publish n written elements / release n read elements. n is limited to what is
    // free / filled at the time, so a wrong count can never make the ring claim more
    // than its capacity. Returns the count applied.
    uint32_t CommitWrite(uint32_t n);
    uint32_t Consume(uint32_t n);

    void Reset();  // both indexes 0, resetFlag 1; neither side may run meanwhile
    // resetFlag as both drivers touch it: its owner sets it in every reset,
    // KoralinDRV's mixer clears it once the stream has started.
    bool ResetFlagSet() const {
        return std::atomic_ref<uint32_t>(const_cast<uint32_t&>(resetFlag)).load(std::memory_order_relaxed) != 0;
    }
    void SetResetFlag(bool set) { std::atomic_ref<uint32_t>(resetFlag).store(set ? 1 : 0, std::memory_order_relaxed); }
    // Consumer: releases everything filled, from the consumer's side alone, so
    // it is safe while the producer writes.
    void DropFilled() { readIndex.store(writeIndex.load(std::memory_order_acquire), std::memory_order_release); }
    void Clear();  // zero the storage

    // Byte address of element slot `index & slotMask`.
    std::byte* SlotAddress(uint32_t index) const {
        return data + static_cast<size_t>(index & slotMask) * elementSize;
    }
};

static_assert(std::is_standard_layout_v<FrameRing>);
static_assert(std::atomic<uint32_t>::is_always_lock_free);
static_assert(sizeof(std::atomic<uint32_t>) == 4 && alignof(std::atomic<uint32_t>) == 4);

// The record is shared between the two 64-bit kernel drivers; its layout is fixed there.
#if UINTPTR_MAX > 0xFFFFFFFFu
constexpr uint32_t kFrameRingSize = 80;
static_assert(sizeof(FrameRing) == kFrameRingSize);
static_assert(offsetof(FrameRing, capacity) == 0);
static_assert(offsetof(FrameRing, writeIndex) == 4);
static_assert(offsetof(FrameRing, readIndex) == 8);
static_assert(offsetof(FrameRing, indexMask) == 12);
static_assert(offsetof(FrameRing, slotMask) == 16);
static_assert(offsetof(FrameRing, elementSize) == 20);
static_assert(offsetof(FrameRing, data) == 24);
static_assert(offsetof(FrameRing, channels) == 32);
static_assert(offsetof(FrameRing, pendingRead) == 36);
static_assert(offsetof(FrameRing, pendingWrite) == 40);
static_assert(offsetof(FrameRing, bytesPerSample) == 48);
static_assert(offsetof(FrameRing, dataEnd) == 56);
static_assert(offsetof(FrameRing, resetFlag) == 64);
static_assert(offsetof(FrameRing, reserved72) == 72);
#endif

namespace ringmath {

// Fill from a snapshot of the two indexes. Indexes that disagree by more than the
// capacity (a reset racing the other side, or a corrupted header) count as full, never
// as more than the storage holds.
inline uint32_t Fill(uint32_t write, uint32_t read, uint32_t indexMask, uint32_t capacity) {
    uint32_t fill = (write - read) & indexMask;
    return fill > capacity ? capacity : fill;
}

// `count` (<= capacity) elements starting at slot(index), split at the end of storage.
inline RingRegion Region(std::byte* data, uint32_t capacity, uint32_t slotMask,
                         uint32_t elementSize, uint32_t index, uint32_t count) {
    RingRegion r;
    if (count == 0) return r;
    uint32_t slot = index & slotMask;
    uint32_t untilEnd = capacity - slot;
    r.first = data + static_cast<size_t>(slot) * elementSize;
    r.firstCount = count < untilEnd ? count : untilEnd;
    if (count > r.firstCount) {
        r.second = data;
        r.secondCount = count - r.firstCount;
    }
    return r;
}

}  // namespace ringmath

inline uint32_t FrameRing::Fill() const {
    return ringmath::Fill(writeIndex.load(std::memory_order_acquire),
                          readIndex.load(std::memory_order_acquire), indexMask, capacity);
}

inline uint32_t FrameRing::Free() const { return capacity - Fill(); }

inline RingRegion FrameRing::PeekRead(uint32_t max) const {
    const uint32_t read = readIndex.load(std::memory_order_relaxed);
    const uint32_t write = writeIndex.load(std::memory_order_acquire);
    uint32_t fill = ringmath::Fill(write, read, indexMask, capacity);
    uint32_t k = fill < max ? fill : max;
    return ringmath::Region(data, capacity, slotMask, elementSize, read, k);
}

inline RingRegion FrameRing::ReserveWrite(uint32_t max) const {
    const uint32_t write = writeIndex.load(std::memory_order_relaxed);
    const uint32_t read = readIndex.load(std::memory_order_acquire);
    uint32_t room = capacity - ringmath::Fill(write, read, indexMask, capacity);
    uint32_t k = room < max ? room : max;
    return ringmath::Region(data, capacity, slotMask, elementSize, write, k);
}

inline uint32_t FrameRing::CommitWrite(uint32_t n) {
    const uint32_t write = writeIndex.load(std::memory_order_relaxed);
    const uint32_t read = readIndex.load(std::memory_order_acquire);
    uint32_t room = capacity - ringmath::Fill(write, read, indexMask, capacity);
    if (n > room) n = room;
    writeIndex.store((write + n) & indexMask, std::memory_order_release);
    return n;
}

inline uint32_t FrameRing::Consume(uint32_t n) {
    const uint32_t read = readIndex.load(std::memory_order_relaxed);
    const uint32_t write = writeIndex.load(std::memory_order_acquire);
    uint32_t fill = ringmath::Fill(write, read, indexMask, capacity);
    if (n > fill) n = fill;
    readIndex.store((read + n) & indexMask, std::memory_order_release);
    return n;
}
