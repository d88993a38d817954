#include "FrameRing.h"

#include <cstring>
#include <limits>

int FrameRing::Init(uint32_t newElementSize, uint32_t count, void* storage, bool clear) {
    const bool powerOfTwo = count != 0 && (count & (count - 1)) == 0;
    // Indexes are u32 counted modulo 2 * count, so count is at most 2^31; the storage
    // size must also fit a size_t.
    const bool usable = powerOfTwo && count <= (1u << 31) && newElementSize != 0 &&
                        storage != nullptr &&
                        static_cast<uint64_t>(count) * newElementSize <=
                            std::numeric_limits<size_t>::max();

    pendingRead = 0;
    pendingWrite = 0;
    if (!usable) {
        capacity = indexMask = slotMask = elementSize = 0;
        data = dataEnd = nullptr;
        writeIndex.store(0, std::memory_order_release);
        readIndex.store(0, std::memory_order_release);
        return -1;
    }
    capacity = count;
    indexMask = 2 * count - 1;
    slotMask = count - 1;
    elementSize = newElementSize;
    data = static_cast<std::byte*>(storage);
    dataEnd = data + static_cast<size_t>(count) * newElementSize;
    SetResetFlag(true);
    if (clear) std::memset(data, 0, static_cast<size_t>(count) * newElementSize);
    // Storing the indexes last publishes the fields above to a side that acquires them.
    writeIndex.store(0, std::memory_order_release);
    readIndex.store(0, std::memory_order_release);
    return 0;
}

void FrameRing::Reset() {
    SetResetFlag(true);
    writeIndex.store(0, std::memory_order_release);
    readIndex.store(0, std::memory_order_release);
}

void FrameRing::Clear() {
    if (data != nullptr) std::memset(data, 0, static_cast<size_t>(capacity) * elementSize);
}
