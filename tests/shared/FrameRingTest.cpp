#include "FrameRing.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <deque>
#include <random>
#include <thread>
#include <vector>

namespace {

// Checks that a region lies inside the ring's storage and that its parts follow the
// wrap rule: the second part exists only when the first one reaches the end.
void ExpectInside(const FrameRing& ring, const RingRegion& r) {
    const std::byte* end = ring.data + size_t{ring.capacity} * ring.elementSize;
    if (r.firstCount > 0) {
        EXPECT_GE(r.first, ring.data);
        EXPECT_LE(r.first + size_t{r.firstCount} * ring.elementSize, end);
    }
    if (r.secondCount > 0) {
        EXPECT_EQ(r.second, ring.data);
        EXPECT_EQ(r.first + size_t{r.firstCount} * ring.elementSize, end);
    }
    EXPECT_LE(r.count(), ring.capacity);
}

// Element of three 32-bit samples, so slot arithmetic in bytes is exercised.
struct Frame3 {
    uint32_t s[3];
};

void WriteFrames(const RingRegion& r, uint32_t firstValue) {
    uint32_t v = firstValue;
    auto put = [&](std::byte* at, uint32_t n) {
        for (uint32_t i = 0; i < n; ++i, ++v) {
            Frame3 f{{v, ~v, v * 3}};
            std::memcpy(at + i * sizeof(Frame3), &f, sizeof f);
        }
    };
    put(r.first, r.firstCount);
    put(r.second, r.secondCount);
}

std::vector<uint32_t> ReadFrames(const RingRegion& r) {
    std::vector<uint32_t> out;
    auto get = [&](const std::byte* at, uint32_t n) {
        for (uint32_t i = 0; i < n; ++i) {
            Frame3 f;
            std::memcpy(&f, at + i * sizeof(Frame3), sizeof f);
            EXPECT_EQ(f.s[1], ~f.s[0]);
            EXPECT_EQ(f.s[2], f.s[0] * 3);
            out.push_back(f.s[0]);
        }
    };
    get(r.first, r.firstCount);
    get(r.second, r.secondCount);
    return out;
}

TEST(FrameRing, InitRefusesCountsThatAreNotPowersOfTwo) {
    std::vector<std::byte> storage(64);
    for (uint32_t count : {0u, 3u, 6u, 12u, 1000u, 0x80000001u, 0xFFFFFFFFu}) {
        SCOPED_TRACE(count);
        FrameRing ring;
        ASSERT_EQ(ring.Init(4, 8, storage.data(), false), 0);
        ASSERT_EQ(ring.CommitWrite(5), 5u);
        EXPECT_EQ(ring.Init(4, count, storage.data(), false), -1);
        // A refused ring moves nothing, whatever was there before.
        EXPECT_EQ(ring.Fill(), 0u);
        EXPECT_EQ(ring.Free(), 0u);
        EXPECT_EQ(ring.PeekRead(100).count(), 0u);
        EXPECT_EQ(ring.ReserveWrite(100).count(), 0u);
        EXPECT_EQ(ring.CommitWrite(1), 0u);
    }
}

TEST(FrameRing, InitSetsFieldsAndClearsOnlyWhenAsked) {
    for (uint32_t count : {1u, 2u, 8u, 1024u}) {
        SCOPED_TRACE(count);
        std::vector<std::byte> storage(size_t{count} * 12, std::byte{0xAB});
        FrameRing ring;
        ring.channels = 3;
        ring.bytesPerSample = 2;
        ASSERT_EQ(ring.Init(12, count, storage.data(), false), 0);
        EXPECT_EQ(ring.capacity, count);
        EXPECT_EQ(ring.indexMask, 2 * count - 1);
        EXPECT_EQ(ring.slotMask, count - 1);
        EXPECT_EQ(ring.elementSize, 12u);
        EXPECT_EQ(ring.data, storage.data());
        EXPECT_EQ(ring.dataEnd, storage.data() + storage.size());
        EXPECT_EQ(ring.resetFlag, 1u);
        EXPECT_EQ(ring.writeIndex.load(), 0u);
        EXPECT_EQ(ring.readIndex.load(), 0u);
        EXPECT_EQ(ring.channels, 3u);  // the owner's format information is kept
        EXPECT_EQ(ring.bytesPerSample, 2u);
        EXPECT_EQ(storage.front(), std::byte{0xAB});

        ASSERT_EQ(ring.Init(12, count, storage.data(), true), 0);
        for (std::byte b : storage) ASSERT_EQ(b, std::byte{0});
    }
}

TEST(FrameRing, FullAndEmptyAreToldApartWithoutASpareSlot) {
    std::vector<std::byte> storage(4 * sizeof(Frame3));
    FrameRing ring;
    ASSERT_EQ(ring.Init(sizeof(Frame3), 4, storage.data(), true), 0);

    EXPECT_EQ(ring.Fill(), 0u);
    EXPECT_EQ(ring.PeekRead(4).count(), 0u);
    EXPECT_EQ(ring.Consume(1), 0u);  // consuming from empty moves nothing

    RingRegion w = ring.ReserveWrite(10);
    ASSERT_EQ(w.count(), 4u);
    WriteFrames(w, 100);
    EXPECT_EQ(ring.CommitWrite(4), 4u);

    // Full: same slot as empty, told apart by the index distance of one capacity.
    EXPECT_EQ(ring.writeIndex.load(), 4u);
    EXPECT_EQ(ring.readIndex.load(), 0u);
    EXPECT_EQ(ring.Fill(), 4u);
    EXPECT_EQ(ring.Free(), 0u);
    EXPECT_EQ(ring.ReserveWrite(1).count(), 0u);
    EXPECT_EQ(ring.CommitWrite(1), 0u);  // committing into a full ring cannot overrun it

    EXPECT_EQ(ReadFrames(ring.PeekRead(10)), (std::vector<uint32_t>{100, 101, 102, 103}));
    EXPECT_EQ(ring.Consume(4), 4u);
    EXPECT_EQ(ring.Fill(), 0u);
    EXPECT_EQ(ring.Free(), 4u);
}

TEST(FrameRing, WrapSplitsRegionsAtTheEndOfStorage) {
    std::vector<std::byte> storage(8 * sizeof(Frame3));
    FrameRing ring;
    ASSERT_EQ(ring.Init(sizeof(Frame3), 8, storage.data(), true), 0);
    WriteFrames(ring.ReserveWrite(6), 0);
    ring.CommitWrite(6);
    ring.Consume(6);

    RingRegion w = ring.ReserveWrite(5);
    ASSERT_EQ(w.count(), 5u);
    EXPECT_EQ(w.first, storage.data() + 6 * sizeof(Frame3));
    EXPECT_EQ(w.firstCount, 2u);
    EXPECT_EQ(w.second, storage.data());
    EXPECT_EQ(w.secondCount, 3u);
    WriteFrames(w, 50);
    ring.CommitWrite(5);

    RingRegion r = ring.PeekRead(8);
    EXPECT_EQ(r.firstCount, 2u);
    EXPECT_EQ(r.secondCount, 3u);
    EXPECT_EQ(ReadFrames(r), (std::vector<uint32_t>{50, 51, 52, 53, 54}));
    ring.Consume(5);
    EXPECT_EQ(ring.writeIndex.load(), 11u);
    EXPECT_EQ(ring.readIndex.load(), 11u);
}

// Random sizes against a model queue, long enough for both indexes to pass 2 * capacity
// many times; regions must stay in storage and data must come out in order.
TEST(FrameRing, MatchesAQueueAcrossManyIndexWraps) {
    for (uint32_t capacity : {1u, 2u, 8u, 32u}) {
        SCOPED_TRACE(capacity);
        std::vector<std::byte> storage(size_t{capacity} * sizeof(Frame3));
        FrameRing ring;
        ASSERT_EQ(ring.Init(sizeof(Frame3), capacity, storage.data(), true), 0);
        std::deque<uint32_t> model;
        std::mt19937 rng(capacity);
        uint32_t next = 0;
        for (int step = 0; step < 4000; ++step) {
            const uint32_t want = rng() % (capacity + 3);
            if (rng() % 2) {
                RingRegion w = ring.ReserveWrite(want);
                ExpectInside(ring, w);
                ASSERT_EQ(w.count(), std::min<uint32_t>(want, capacity - model.size()));
                WriteFrames(w, next);
                for (uint32_t i = 0; i < w.count(); ++i) model.push_back(next++);
                ASSERT_EQ(ring.CommitWrite(w.count()), w.count());
            } else {
                RingRegion r = ring.PeekRead(want);
                ExpectInside(ring, r);
                std::vector<uint32_t> got = ReadFrames(r);
                ASSERT_EQ(got.size(), std::min<size_t>(want, model.size()));
                for (uint32_t v : got) {
                    ASSERT_EQ(v, model.front());
                    model.pop_front();
                }
                ASSERT_EQ(ring.Consume(r.count()), r.count());
            }
            ASSERT_EQ(ring.Fill(), model.size());
            ASSERT_LE(ring.writeIndex.load(), ring.indexMask);
            ASSERT_LE(ring.readIndex.load(), ring.indexMask);
        }
    }
}

// Indexes more than a capacity apart happen when a reset races the other side; the ring
// must then behave as full, never hand out more than its storage.
TEST(FrameRing, InconsistentIndexesNeverReachPastStorage) {
    std::vector<std::byte> storage(8 * 4);
    FrameRing ring;
    ASSERT_EQ(ring.Init(4, 8, storage.data(), true), 0);
    for (uint32_t write : {9u, 12u, 15u}) {
        SCOPED_TRACE(write);
        ring.writeIndex.store(write);
        ring.readIndex.store(0);
        EXPECT_EQ(ring.Fill(), 8u);
        EXPECT_EQ(ring.Free(), 0u);
        RingRegion r = ring.PeekRead(100);
        EXPECT_EQ(r.count(), 8u);
        ExpectInside(ring, r);
        EXPECT_EQ(ring.ReserveWrite(100).count(), 0u);
        EXPECT_EQ(ring.CommitWrite(3), 0u);
        EXPECT_EQ(ring.Consume(100), 8u);
    }
}

TEST(FrameRing, ResetEmptiesAndFlagsClearZeroes) {
    std::vector<std::byte> storage(4 * 8);
    FrameRing ring;
    ASSERT_EQ(ring.Init(8, 4, storage.data(), true), 0);
    ring.resetFlag = 0;
    std::memset(ring.ReserveWrite(3).first, 0x5A, 3 * 8);
    ring.CommitWrite(3);
    ring.Consume(1);

    ring.Reset();
    EXPECT_EQ(ring.resetFlag, 1u);
    EXPECT_EQ(ring.writeIndex.load(), 0u);
    EXPECT_EQ(ring.readIndex.load(), 0u);
    EXPECT_EQ(ring.Fill(), 0u);
    EXPECT_EQ(storage[8], std::byte{0x5A});  // Reset leaves the data

    ring.Clear();
    for (std::byte b : storage) ASSERT_EQ(b, std::byte{0});
}

// One producer thread and one consumer thread, chunk sizes varying on both sides: every
// sequence number must arrive exactly once and in order.
TEST(FrameRing, TwoThreadsLoseAndDuplicateNothing) {
    constexpr uint32_t kCapacity = 64;
    constexpr uint32_t kTotal = 300000;
    std::vector<std::byte> storage(kCapacity * sizeof(Frame3));
    FrameRing ring;
    ASSERT_EQ(ring.Init(sizeof(Frame3), kCapacity, storage.data(), true), 0);

    std::thread producer([&] {
        std::mt19937 rng(1);
        uint32_t next = 0;
        while (next < kTotal) {
            RingRegion w = ring.ReserveWrite(std::min<uint32_t>(1 + rng() % 40, kTotal - next));
            if (w.count() == 0) {
                std::this_thread::yield();
                continue;
            }
            WriteFrames(w, next);
            next += w.count();
            ring.CommitWrite(w.count());
        }
    });

    uint32_t expected = 0;
    uint32_t mismatches = 0;
    std::mt19937 rng(2);
    while (expected < kTotal) {
        RingRegion r = ring.PeekRead(1 + rng() % 40);
        if (r.count() == 0) {
            std::this_thread::yield();
            continue;
        }
        for (uint32_t v : ReadFrames(r)) mismatches += (v != expected++);
        ring.Consume(r.count());
    }
    producer.join();
    EXPECT_EQ(mismatches, 0u);
    EXPECT_EQ(expected, kTotal);
    EXPECT_EQ(ring.Fill(), 0u);
}

}  // namespace

// The consumer empties the ring while the producer keeps writing (a rate
// change drops what a playback FIFO holds): what it reads afterwards is newer
// than anything it read before, never data it already had or left behind.
TEST(FrameRing, DropFilledWhileTheProducerWritesNeverGoesBack) {
    std::vector<std::byte> storage(4 * 64);
    FrameRing ring;
    ASSERT_EQ(ring.Init(4, 64, storage.data(), true), 0);
    constexpr uint32_t kLast = 200000;
    std::atomic<bool> done{false};
    std::thread producer([&] {
        for (uint32_t next = 1; next <= kLast;) {
            const RingRegion r = ring.ReserveWrite(7);
            uint32_t n = 0;
            for (; n < r.firstCount && next + n <= kLast; ++n) {
                const uint32_t v = next + n;
                std::memcpy(r.first + 4 * n, &v, 4);
            }
            ring.CommitWrite(n);
            next += n;
        }
        done = true;
    });
    uint32_t last = 0, drops = 0, wentBack = 0;
    while (!done || ring.Fill()) {
        const RingRegion r = ring.PeekRead(5);
        for (uint32_t i = 0; i < r.firstCount; ++i) {
            uint32_t v;
            std::memcpy(&v, r.first + 4 * i, 4);
            if (v <= last) ++wentBack;
            last = v;
        }
        ring.Consume(r.firstCount);
        if (r.firstCount && ++drops % 16 == 0) ring.DropFilled();
    }
    producer.join();
    EXPECT_EQ(wentBack, 0u);
    EXPECT_GT(drops, 16u);
}
