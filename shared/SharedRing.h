// SharedRing: the 36-byte header of one ASIO channel ring inside the shared buffer; the
// ring's samples follow it, addressed as header address + dataOffset.
//
// The header lives in memory that a user-mode process writes at any time. All access
// therefore goes through SharedRingView, which reads the header once, checks that the
// header and all its data lie inside the buffer, and from then on uses only that checked
// snapshot: whatever the header says later, no access leaves the buffer.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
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
