/*
 * Lays out a ring inside a shared buffer and acts on one through a view. Format checks placement,
 * zeroes the samples and writes a fresh header. Reset and Clear use only a view's geometry, which
 * Open has already checked.
 */
#include "SharedRing.h"

#include <cstring>

int SharedRingView::Format(void* buffer, size_t bufferLength, size_t headerOffset,
                           uint32_t capacity, uint32_t ownerDataAddress) {
    // The 1 << 30 cap keeps 2 * capacity, and so indexMask below, within 32 bits.
    if (buffer == nullptr || !sharedring::IsPowerOfTwo(capacity) || capacity > (1u << 30) ||
        !sharedring::Aligned4(buffer, headerOffset) ||
        !sharedring::Inside(headerOffset,
                            kSharedRingSize + uint64_t{capacity} * kSharedRingBytesPerSample,
                            bufferLength)) {
        return -1;
    }
    auto* base = static_cast<std::byte*>(buffer) + headerOffset;
    auto* h = reinterpret_cast<SharedRing*>(base);
    std::memset(base + kSharedRingSize, 0, size_t{capacity} * kSharedRingBytesPerSample);
    sharedring::StoreRelaxed(h->capacity, capacity);
    sharedring::StoreRelaxed(h->writeIndex, 0);
    sharedring::StoreRelaxed(h->readIndex, 0);
    // Indexes run over twice the capacity so that a full ring and an empty one differ: capacity
    // 8192 gives indexMask 16383 and slotMask 8191.
    sharedring::StoreRelaxed(h->indexMask, 2 * capacity - 1);
    sharedring::StoreRelaxed(h->slotMask, capacity - 1);
    sharedring::StoreRelaxed(h->bytesPerSample, kSharedRingBytesPerSample);
    sharedring::StoreRelaxed(h->dataOffset, kSharedRingSize);
    sharedring::StoreRelaxed(h->pendingCount, 0);
    // Stored last with release, so a reader that loads dataAddress with acquire also sees every
    // field written above.
    sharedring::StoreRelease(h->dataAddress, ownerDataAddress);
    return 0;
}

void SharedRingView::Reset() const {
    sharedring::StoreRelease(header_->writeIndex, 0);
    sharedring::StoreRelease(header_->readIndex, 0);
}

void SharedRingView::Clear() const {
    // Uses the view's checked capacity and data pointer, not the header's current fields, so the
    // zeroing stays inside the buffer.
    std::memset(data_, 0, size_t{capacity_} * kSharedRingBytesPerSample);
}
