#include "SharedRing.h"

#include <atomic>
#include <cstring>

namespace {

// The header is written concurrently by another process: every read and write of it is
// a single atomic access, so each field is seen exactly once per use.
uint32_t LoadRelaxed(uint32_t& field) {
    return std::atomic_ref<uint32_t>(field).load(std::memory_order_relaxed);
}
uint32_t LoadAcquire(uint32_t& field) {
    return std::atomic_ref<uint32_t>(field).load(std::memory_order_acquire);
}
void StoreRelease(uint32_t& field, uint32_t value) {
    std::atomic_ref<uint32_t>(field).store(value, std::memory_order_release);
}
void StoreRelaxed(uint32_t& field, uint32_t value) {
    std::atomic_ref<uint32_t>(field).store(value, std::memory_order_relaxed);
}

bool IsPowerOfTwo(uint32_t v) { return v != 0 && (v & (v - 1)) == 0; }

// True when [offset, offset + length) lies inside a buffer of bufferLength bytes,
// without overflow whatever the operands.
bool Inside(uint64_t offset, uint64_t length, size_t bufferLength) {
    return offset <= bufferLength && length <= bufferLength - offset;
}

bool Aligned4(const void* buffer, size_t offset) {
    return ((reinterpret_cast<uintptr_t>(buffer) + offset) & 3u) == 0;
}

}  // namespace

int SharedRingView::Format(void* buffer, size_t bufferLength, size_t headerOffset,
                           uint32_t capacity, uint32_t ownerDataAddress) {
    if (buffer == nullptr || !IsPowerOfTwo(capacity) || capacity > (1u << 30) ||
        !Aligned4(buffer, headerOffset) ||
        !Inside(headerOffset, kSharedRingSize + uint64_t{capacity} * kSharedRingBytesPerSample,
                bufferLength)) {
        return -1;
    }
    auto* base = static_cast<std::byte*>(buffer) + headerOffset;
    auto* h = reinterpret_cast<SharedRing*>(base);
    std::memset(base + kSharedRingSize, 0, size_t{capacity} * kSharedRingBytesPerSample);
    StoreRelaxed(h->capacity, capacity);
    StoreRelaxed(h->writeIndex, 0);
    StoreRelaxed(h->readIndex, 0);
    StoreRelaxed(h->indexMask, 2 * capacity - 1);
    StoreRelaxed(h->slotMask, capacity - 1);
    StoreRelaxed(h->bytesPerSample, kSharedRingBytesPerSample);
    StoreRelaxed(h->dataOffset, kSharedRingSize);
    StoreRelaxed(h->pendingCount, 0);
    StoreRelease(h->dataAddress, ownerDataAddress);
    return 0;
}

std::optional<SharedRingView> SharedRingView::Open(void* buffer, size_t bufferLength,
                                                   size_t headerOffset) {
    if (buffer == nullptr || !Aligned4(buffer, headerOffset) ||
        !Inside(headerOffset, kSharedRingSize, bufferLength)) {
        return std::nullopt;
    }
    auto* base = static_cast<std::byte*>(buffer) + headerOffset;
    auto* h = reinterpret_cast<SharedRing*>(base);

    // One read of each geometry field; only these local copies are trusted afterwards.
    const uint32_t capacity = LoadRelaxed(h->capacity);
    const uint32_t indexMask = LoadRelaxed(h->indexMask);
    const uint32_t slotMask = LoadRelaxed(h->slotMask);
    const uint32_t bytesPerSample = LoadRelaxed(h->bytesPerSample);
    const uint32_t dataOffset = LoadRelaxed(h->dataOffset);

    if (!IsPowerOfTwo(capacity) || capacity > (1u << 30) || indexMask != 2 * capacity - 1 ||
        slotMask != capacity - 1 || bytesPerSample != kSharedRingBytesPerSample ||
        dataOffset < kSharedRingSize || (dataOffset & 3u) != 0 ||
        !Inside(uint64_t{headerOffset} + dataOffset,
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

std::optional<SharedRingView> SharedRingView::OpenAddress(void* buffer, size_t bufferLength,
                                                          const void* header) {
    const uintptr_t start = reinterpret_cast<uintptr_t>(buffer);
    const uintptr_t at = reinterpret_cast<uintptr_t>(header);
    if (buffer == nullptr || at < start || at - start >= bufferLength) return std::nullopt;
    return Open(buffer, bufferLength, static_cast<size_t>(at - start));
}

uint32_t SharedRingView::Fill() const {
    return ringmath::Fill(LoadAcquire(header_->writeIndex), LoadAcquire(header_->readIndex),
                          indexMask_, capacity_);
}

uint32_t SharedRingView::Free() const { return capacity_ - Fill(); }

RingRegion SharedRingView::PeekRead(uint32_t max) const {
    const uint32_t read = LoadRelaxed(header_->readIndex);
    const uint32_t write = LoadAcquire(header_->writeIndex);
    const uint32_t fill = ringmath::Fill(write, read, indexMask_, capacity_);
    return ringmath::Region(data_, capacity_, slotMask_, kSharedRingBytesPerSample, read,
                            fill < max ? fill : max);
}

RingRegion SharedRingView::ReserveWrite(uint32_t max) const {
    const uint32_t write = LoadRelaxed(header_->writeIndex);
    const uint32_t read = LoadAcquire(header_->readIndex);
    const uint32_t room = capacity_ - ringmath::Fill(write, read, indexMask_, capacity_);
    return ringmath::Region(data_, capacity_, slotMask_, kSharedRingBytesPerSample, write,
                            room < max ? room : max);
}

uint32_t SharedRingView::CommitWrite(uint32_t n) const {
    const uint32_t write = LoadRelaxed(header_->writeIndex);
    const uint32_t read = LoadAcquire(header_->readIndex);
    const uint32_t room = capacity_ - ringmath::Fill(write, read, indexMask_, capacity_);
    if (n > room) n = room;
    StoreRelease(header_->writeIndex, (write + n) & indexMask_);
    return n;
}

uint32_t SharedRingView::Consume(uint32_t n) const {
    const uint32_t read = LoadRelaxed(header_->readIndex);
    const uint32_t write = LoadAcquire(header_->writeIndex);
    const uint32_t fill = ringmath::Fill(write, read, indexMask_, capacity_);
    if (n > fill) n = fill;
    StoreRelease(header_->readIndex, (read + n) & indexMask_);
    return n;
}

uint32_t SharedRingView::PendingCount() const { return LoadRelaxed(header_->pendingCount); }

void SharedRingView::SetPendingCount(uint32_t n) const { StoreRelaxed(header_->pendingCount, n); }

void SharedRingView::Reset() const {
    StoreRelease(header_->writeIndex, 0);
    StoreRelease(header_->readIndex, 0);
}

void SharedRingView::Clear() const {
    std::memset(data_, 0, size_t{capacity_} * kSharedRingBytesPerSample);
}
