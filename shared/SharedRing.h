// SharedRing: the 36-byte header of one ASIO channel ring inside the shared buffer; the
// ring's samples follow it, addressed as header address + dataOffset.
//
// The header lives in memory that a user-mode process writes at any time. All access
// therefore goes through SharedRingView, which reads the header once, checks that the
// header and all its data lie inside the buffer, and from then on uses only that checked
// snapshot: whatever the header says later, no access leaves the buffer.
#pragma once

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <atomic>
#include <optional>
#include <type_traits>

#include "FrameRing.h"

static_assert(std::endian::native == std::endian::little,
              "records are stored as they travel: little-endian");

struct SharedRing {
    uint32_t capacity;        // samples, a power of two (the ASIO driver uses 8192)
    uint32_t writeIndex;      // 0 .. 2*capacity-1
    uint32_t readIndex;       // 0 .. 2*capacity-1
    uint32_t indexMask;       // 2*capacity-1
    uint32_t slotMask;        // capacity-1
    uint32_t bytesPerSample;  // 4
    uint32_t dataOffset;      // from the start of the header, 36
    uint32_t pendingCount;    // samples the driver read this period, consumed at its end
    uint32_t dataAddress;     // owner's own address of the data; never used by the driver
};

constexpr uint32_t kSharedRingSize = 36;
constexpr uint32_t kSharedRingBytesPerSample = 4;
constexpr uint32_t kAsioRingCapacity = 8192;
// One ASIO channel slice: header followed by 8192 samples.
constexpr uint32_t kAsioChannelSliceSize = kSharedRingSize + kAsioRingCapacity * 4;

static_assert(sizeof(SharedRing) == kSharedRingSize);
static_assert(alignof(SharedRing) == 4);
static_assert(kAsioChannelSliceSize == 32804);
static_assert(std::is_trivially_copyable_v<SharedRing> && std::is_standard_layout_v<SharedRing>);
static_assert(offsetof(SharedRing, capacity) == 0);
static_assert(offsetof(SharedRing, writeIndex) == 4);
static_assert(offsetof(SharedRing, readIndex) == 8);
static_assert(offsetof(SharedRing, indexMask) == 12);
static_assert(offsetof(SharedRing, slotMask) == 16);
static_assert(offsetof(SharedRing, bytesPerSample) == 20);
static_assert(offsetof(SharedRing, dataOffset) == 24);
static_assert(offsetof(SharedRing, pendingCount) == 28);
static_assert(offsetof(SharedRing, dataAddress) == 32);

// A checked handle on one ring of a shared buffer. Cheap to copy; make a new one at each
// use (Open) so that a header rewritten in between is checked again.
class SharedRingView {
public:
    // Lays a new, empty ring of `capacity` samples at `headerOffset` and zeroes its data.
    // Returns 0, or -1 when capacity is not a power of two or the ring would not fit.
    static int Format(void* buffer, size_t bufferLength, size_t headerOffset,
                      uint32_t capacity, uint32_t ownerDataAddress);

    // Reads the header at `headerOffset` once. Empty when the header or any of its data
    // would lie outside [buffer, buffer + bufferLength), when it is misaligned, or when
    // its fields do not describe a ring (capacity not a power of two, masks that do not
    // match it, samples other than 4 bytes, data overlapping the header).
    static std::optional<SharedRingView> Open(void* buffer, size_t bufferLength,
                                              size_t headerOffset);
    // Same, with the header given by address; an address outside the buffer is refused
    // before anything is read.
    static std::optional<SharedRingView> OpenAddress(void* buffer, size_t bufferLength,
                                                     const void* header);

    uint32_t Capacity() const { return capacity_; }
    SharedRing* Header() const { return header_; }
    std::byte* Data() const { return data_; }

    uint32_t Fill() const;
    uint32_t Free() const;
    RingRegion PeekRead(uint32_t max) const;     // counts in samples
    RingRegion ReserveWrite(uint32_t max) const;
    uint32_t CommitWrite(uint32_t n) const;      // limited to the free room
    uint32_t Consume(uint32_t n) const;          // limited to the fill
    uint32_t PendingCount() const;
    void SetPendingCount(uint32_t n) const;
    void Reset() const;  // both indexes 0
    void Clear() const;  // zero the samples

private:
    SharedRing* header_ = nullptr;
    std::byte* data_ = nullptr;
    uint32_t capacity_ = 0;
    uint32_t indexMask_ = 0;
    uint32_t slotMask_ = 0;
};

// The checks and accesses a period runs, inline: the drivers use them several
// times per period at dispatch level.
namespace sharedring {

// The header is written concurrently by another process: every read and write of it is
// a single atomic access, so each field is seen exactly once per use.
inline uint32_t LoadRelaxed(uint32_t& field) {
    return std::atomic_ref<uint32_t>(field).load(std::memory_order_relaxed);
}
inline uint32_t LoadAcquire(uint32_t& field) {
    return std::atomic_ref<uint32_t>(field).load(std::memory_order_acquire);
}
inline void StoreRelease(uint32_t& field, uint32_t value) {
    std::atomic_ref<uint32_t>(field).store(value, std::memory_order_release);
}
inline void StoreRelaxed(uint32_t& field, uint32_t value) {
    std::atomic_ref<uint32_t>(field).store(value, std::memory_order_relaxed);
}

inline bool IsPowerOfTwo(uint32_t v) { return v != 0 && (v & (v - 1)) == 0; }

// True when [offset, offset + length) lies inside a buffer of bufferLength bytes,
// without overflow whatever the operands.
inline bool Inside(uint64_t offset, uint64_t length, size_t bufferLength) {
    return offset <= bufferLength && length <= bufferLength - offset;
}

inline bool Aligned4(const void* buffer, size_t offset) {
    return ((reinterpret_cast<uintptr_t>(buffer) + offset) & 3u) == 0;
}

}  // namespace sharedring

inline std::optional<SharedRingView> SharedRingView::Open(void* buffer, size_t bufferLength,
                                                          size_t headerOffset) {
    if (buffer == nullptr || !sharedring::Aligned4(buffer, headerOffset) ||
        !sharedring::Inside(headerOffset, kSharedRingSize, bufferLength)) {
        return std::nullopt;
    }
    auto* base = static_cast<std::byte*>(buffer) + headerOffset;
    auto* h = reinterpret_cast<SharedRing*>(base);

    // One read of each geometry field; only these local copies are trusted afterwards.
    const uint32_t capacity = sharedring::LoadRelaxed(h->capacity);
    const uint32_t indexMask = sharedring::LoadRelaxed(h->indexMask);
    const uint32_t slotMask = sharedring::LoadRelaxed(h->slotMask);
    const uint32_t bytesPerSample = sharedring::LoadRelaxed(h->bytesPerSample);
    const uint32_t dataOffset = sharedring::LoadRelaxed(h->dataOffset);

    if (!sharedring::IsPowerOfTwo(capacity) || capacity > (1u << 30) ||
        indexMask != 2 * capacity - 1 || slotMask != capacity - 1 ||
        bytesPerSample != kSharedRingBytesPerSample || dataOffset < kSharedRingSize ||
        (dataOffset & 3u) != 0 ||
        !sharedring::Inside(uint64_t{headerOffset} + dataOffset,
                            uint64_t{capacity} * kSharedRingBytesPerSample, bufferLength)) {
        return std::nullopt;
    }
    SharedRingView v;
    v.header_ = h;
    v.data_ = base + dataOffset;
    v.capacity_ = capacity;
    v.indexMask_ = indexMask;
    v.slotMask_ = slotMask;
    return v;
}

inline std::optional<SharedRingView> SharedRingView::OpenAddress(void* buffer, size_t bufferLength,
                                                                 const void* header) {
    const uintptr_t start = reinterpret_cast<uintptr_t>(buffer);
    const uintptr_t at = reinterpret_cast<uintptr_t>(header);
    if (buffer == nullptr || at < start || at - start >= bufferLength) return std::nullopt;
    return Open(buffer, bufferLength, static_cast<size_t>(at - start));
}

inline uint32_t SharedRingView::Fill() const {
    return ringmath::Fill(sharedring::LoadAcquire(header_->writeIndex),
                          sharedring::LoadAcquire(header_->readIndex), indexMask_, capacity_);
}

inline uint32_t SharedRingView::Free() const { return capacity_ - Fill(); }

inline RingRegion SharedRingView::PeekRead(uint32_t max) const {
    const uint32_t read = sharedring::LoadRelaxed(header_->readIndex);
    const uint32_t write = sharedring::LoadAcquire(header_->writeIndex);
    const uint32_t fill = ringmath::Fill(write, read, indexMask_, capacity_);
    return ringmath::Region(data_, capacity_, slotMask_, kSharedRingBytesPerSample, read,
                            fill < max ? fill : max);
}

inline RingRegion SharedRingView::ReserveWrite(uint32_t max) const {
    const uint32_t write = sharedring::LoadRelaxed(header_->writeIndex);
    const uint32_t read = sharedring::LoadAcquire(header_->readIndex);
    const uint32_t room = capacity_ - ringmath::Fill(write, read, indexMask_, capacity_);
    return ringmath::Region(data_, capacity_, slotMask_, kSharedRingBytesPerSample, write,
                            room < max ? room : max);
}

inline uint32_t SharedRingView::CommitWrite(uint32_t n) const {
    const uint32_t write = sharedring::LoadRelaxed(header_->writeIndex);
    const uint32_t read = sharedring::LoadAcquire(header_->readIndex);
    const uint32_t room = capacity_ - ringmath::Fill(write, read, indexMask_, capacity_);
    if (n > room) n = room;
    sharedring::StoreRelease(header_->writeIndex, (write + n) & indexMask_);
    return n;
}

inline uint32_t SharedRingView::Consume(uint32_t n) const {
    const uint32_t read = sharedring::LoadRelaxed(header_->readIndex);
    const uint32_t write = sharedring::LoadAcquire(header_->writeIndex);
    const uint32_t fill = ringmath::Fill(write, read, indexMask_, capacity_);
    if (n > fill) n = fill;
    sharedring::StoreRelease(header_->readIndex, (read + n) & indexMask_);
    return n;
}

inline uint32_t SharedRingView::PendingCount() const {
    return sharedring::LoadRelaxed(header_->pendingCount);
}

inline void SharedRingView::SetPendingCount(uint32_t n) const {
    sharedring::StoreRelaxed(header_->pendingCount, n);
}

// Queues `samples` zero samples (as many as fit) on a playback ring, as a
// client does before it starts its channels so that it runs that far ahead.
inline uint32_t QueueSilence(const SharedRingView& ring, uint32_t samples) {
    const RingRegion w = ring.ReserveWrite(samples);
    if (w.firstCount) std::memset(w.first, 0, size_t{w.firstCount} * kSharedRingBytesPerSample);
    if (w.secondCount) std::memset(w.second, 0, size_t{w.secondCount} * kSharedRingBytesPerSample);
    return ring.CommitWrite(w.count());
}

// Moves what `from` holds to `to`, as far as `to` has room: the client that
// plays back what it captures. Returns the samples moved.
inline uint32_t PassThrough(const SharedRingView& from, const SharedRingView& to) {
    uint32_t moved = 0;
    // Each round copies up to the nearer ring end; both rings may wrap, at
    // different places, so it takes up to three.
    for (;;) {
        const RingRegion r = from.PeekRead(from.Fill());
        const RingRegion w = to.ReserveWrite(r.count());
        const uint32_t n = std::min(r.firstCount, w.firstCount);
        if (n == 0) break;
        std::memcpy(w.first, r.first, size_t{n} * kSharedRingBytesPerSample);
        to.CommitWrite(n);
        from.Consume(n);
        moved += n;
    }
    return moved;
}
