/*
 * Tests a sample ring kept inside a shared buffer: Format writes a ring header at a byte offset
 * and zeroes the data area after it, and Open or OpenAddress check that header and return a view,
 * or nothing, through which samples are reserved, committed, peeked and consumed. Format must run
 * before Open accepts a header, and the tests open views again for each use, so every Open
 * re-checks whatever the other side left in the header. The helpers build a buffer of consecutive
 * channel slices and move 4-byte sequence numbers through both parts of a region, so lost,
 * repeated or out-of-order samples show up when read back.
 */
#include "SharedRing.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <random>
#include <thread>
#include <vector>

namespace {

// A shared buffer laid out as the ASIO driver lays it: consecutive channel slices.
struct SharedBuffer {
    // The vector zero-initialises every slice; slice k starts at k * kAsioChannelSliceSize, which
    // is the header offset passed to Format and Open.
    explicit SharedBuffer(size_t slices) : bytes(slices * kAsioChannelSliceSize) {}
    std::byte* data() { return bytes.data(); }
    size_t size() const { return bytes.size(); }
    // Gives tests direct access to a slice's header fields, either to check what Format wrote or
    // to spoil them.
    SharedRing* header(size_t slice) {
        return reinterpret_cast<SharedRing*>(bytes.data() + slice * kAsioChannelSliceSize);
    }
    std::vector<std::byte> bytes;
};

// Each non-empty part must start at or after the buffer start and end, at 4 bytes per sample, at
// or before the buffer end. Empty parts are skipped, so their pointers are not checked.
void ExpectInsideBuffer(SharedBuffer& buf, const RingRegion& r) {
    const std::byte* begin = buf.data();
    const std::byte* end = buf.data() + buf.size();
    if (r.firstCount) {
        EXPECT_GE(r.first, begin);
        EXPECT_LE(r.first + size_t{r.firstCount} * 4, end);
    }
    if (r.secondCount) {
        EXPECT_GE(r.second, begin);
        EXPECT_LE(r.second + size_t{r.secondCount} * 4, end);
    }
}

// Writes one unbroken run of sequence numbers across the wrap. Example: firstCount 2, secondCount
// 3 and first 10 put 10 and 11 in the first part and 12, 13 and 14 in the second.
void Put(const RingRegion& r, uint32_t first) {
    for (uint32_t i = 0; i < r.firstCount; ++i, ++first) std::memcpy(r.first + 4 * i, &first, 4);
    for (uint32_t i = 0; i < r.secondCount; ++i, ++first) std::memcpy(r.second + 4 * i, &first, 4);
}

// Joins both parts in order into count() samples, reading every byte the region hands out.
std::vector<uint32_t> Get(const RingRegion& r) {
    std::vector<uint32_t> out(r.count());
    if (r.firstCount) std::memcpy(out.data(), r.first, size_t{r.firstCount} * 4);
    if (r.secondCount) std::memcpy(out.data() + r.firstCount, r.second, size_t{r.secondCount} * 4);
    return out;
}

TEST(SharedRing, FormatLaysTheAsioHeaderAndZeroesData) {
    SharedBuffer buf(2);
    // The 0xEE fill makes Format's zeroing visible and shows that slice 0 is left as it was.
    std::memset(buf.data(), 0xEE, buf.size());
    ASSERT_EQ(SharedRingView::Format(buf.data(), buf.size(), kAsioChannelSliceSize,
                                     kAsioRingCapacity, 0x1234),
              0);
    // The header in slice 1 gets capacity 8192, so indexMask is 2 * 8192 - 1 = 0x3FFF and slotMask
    // is 8192 - 1 = 0x1FFF; the data starts 36 bytes after the header.
    const SharedRing& h = *buf.header(1);
    EXPECT_EQ(h.capacity, 8192u);
    EXPECT_EQ(h.writeIndex, 0u);
    EXPECT_EQ(h.readIndex, 0u);
    EXPECT_EQ(h.indexMask, 0x3FFFu);
    EXPECT_EQ(h.slotMask, 0x1FFFu);
    EXPECT_EQ(h.bytesPerSample, 4u);
    EXPECT_EQ(h.dataOffset, 36u);
    EXPECT_EQ(h.pendingCount, 0u);
    EXPECT_EQ(h.dataAddress, 0x1234u);
    for (size_t i = kAsioChannelSliceSize + 36; i < buf.size(); ++i) ASSERT_EQ(buf.bytes[i], std::byte{0});
    EXPECT_EQ(buf.bytes[kAsioChannelSliceSize - 1], std::byte{0xEE});  // slice 0 untouched

    // Refusals: not a power of two, or not fitting in what is left of the buffer.
    EXPECT_EQ(SharedRingView::Format(buf.data(), buf.size(), 0, 1000, 0), -1);
    // Capacity zero is refused like 1000. One slice plus four bytes leaves too little room for a
    // full ring, and offset 2 is not 4-byte aligned.
    EXPECT_EQ(SharedRingView::Format(buf.data(), buf.size(), 0, 0, 0), -1);
    EXPECT_EQ(SharedRingView::Format(buf.data(), buf.size(), kAsioChannelSliceSize + 4,
                                     kAsioRingCapacity, 0),
              -1);
    EXPECT_EQ(SharedRingView::Format(buf.data(), buf.size(), 2, 16, 0), -1);  // misaligned
}

// The owner writes through its view, the driver reads through its own, across wraps;
// pending count and consume follow the driver's per-period use.
TEST(SharedRing, SamplesCrossBetweenTwoViewsThroughWraps) {
    SharedBuffer buf(1);
    ASSERT_EQ(SharedRingView::Format(buf.data(), buf.size(), 0, kAsioRingCapacity, 0), 0);
    uint32_t written = 0, read = 0;
    for (int period = 0; period < 50; ++period) {
        // Both views are reopened each period, so Open must accept the header as the previous
        // period's writes and consumes left it.
        auto owner = SharedRingView::Open(buf.data(), buf.size(), size_t{0});
        ASSERT_TRUE(owner);
        // ReserveWrite hands out at most Free() samples, and CommitWrite's return value is what
        // gets counted as written.
        RingRegion w = owner->ReserveWrite(3000);
        Put(w, written);
        written += owner->CommitWrite(w.count());

        auto driver = SharedRingView::Open(buf.data(), buf.size(), size_t{0});
        ASSERT_TRUE(driver);
        RingRegion r = driver->PeekRead(2048);
        // The pending count holds what the driver peeked, so Consume later takes exactly that
        // amount; it goes back to zero once consumed.
        driver->SetPendingCount(r.count());
        std::vector<uint32_t> got = Get(r);
        for (uint32_t v : got) ASSERT_EQ(v, read++);
        EXPECT_EQ(driver->Consume(driver->PendingCount()), got.size());
        driver->SetPendingCount(0);
        EXPECT_EQ(driver->Fill(), written - read);
        EXPECT_EQ(driver->Free(), kAsioRingCapacity - (written - read));
    }
    // 4 * 8192 = 32768 samples read means each index went past twice the capacity more than once.
    EXPECT_GT(read, 2 * 2 * kAsioRingCapacity);  // indexes passed 2 * capacity repeatedly

    auto v = SharedRingView::Open(buf.data(), buf.size(), size_t{0});
    // Reset only empties the indexes; Clear zeroes the data area, which starts 36 bytes into the
    // slice.
    v->Reset();
    EXPECT_EQ(v->Fill(), 0u);
    v->Clear();
    for (size_t i = 36; i < buf.size(); ++i) ASSERT_EQ(buf.bytes[i], std::byte{0});
}

// A pass-through client moves everything the capture ring holds, in order, even
// when both rings wrap at different places; silence queued ahead is zeros.
TEST(SharedRing, PassThroughMovesAcrossWrapsInOrder) {
    SharedBuffer buf(2);
    // Two 16-sample rings, capture in slice 0 and output in slice 1, so they wrap at different
    // points.
    ASSERT_EQ(SharedRingView::Format(buf.data(), buf.size(), 0, 16, 0), 0);
    ASSERT_EQ(SharedRingView::Format(buf.data(), buf.size(), kAsioChannelSliceSize, 16, 0), 0);
    auto in = SharedRingView::Open(buf.data(), buf.size(), size_t{0});
    auto out = SharedRingView::Open(buf.data(), buf.size(), kAsioChannelSliceSize);
    ASSERT_TRUE(in && out);
    // Filling the output data with 0xEE first shows that QueueSilence writes real zeros and not
    // just index moves.
    std::memset(out->Data(), 0xEE, 16 * 4);
    EXPECT_EQ(QueueSilence(*out, 5), 5u);
    uint32_t written = 0, read = 0;
    for (int round = 0; round < 20; ++round) {
        // Writing 7 to 11 samples per round into a 16-sample ring moves the wrap point every
        // round.
        RingRegion w = in->ReserveWrite(7 + round % 5);
        Put(w, written);
        written += in->CommitWrite(w.count());
        const uint32_t held = in->Fill();
        // The output ring is drained each round, so it always has room for everything the capture
        // ring holds, and PassThrough must move all of it.
        ASSERT_LE(held, out->Free());
        EXPECT_EQ(PassThrough(*in, *out), held);
        EXPECT_EQ(in->Fill(), 0u);
        RingRegion r = out->PeekRead(out->Fill());
        std::vector<uint32_t> got = Get(r);
        out->Consume(r.count());
        size_t i = 0;
        if (round == 0) {
            // Only the first round starts with the 5 silence samples queued before the loop.
            for (; i < 5; ++i) ASSERT_EQ(got[i], 0u);
        }
        for (; i < got.size(); ++i) ASSERT_EQ(got[i], read++);
    }
    EXPECT_EQ(read, written);
    // The output ring is empty here, so a request for 40 is cut to its capacity of 16.
    EXPECT_EQ(QueueSilence(*out, 40), 16u);  // only what fits
}

// Headers a hostile process can write; none may be accepted.
TEST(SharedRing, OpenRefusesHeadersThatLeaveTheBuffer) {
    // Each case formats a valid ring, checks that Open accepts it, spoils the header and expects a
    // refusal.
    struct Case {
        const char* what;
        size_t headerOffset;
        std::function<void(SharedRing&)> spoil;
    };
    // A ring formatted at the second slice leaves so little room after it that a larger capacity
    // or a data offset moved by 4 bytes no longer fits.
    const size_t last = kAsioChannelSliceSize;  // start of the second slice
    const std::vector<Case> cases = {
        {"capacity zero", 0, [](SharedRing& h) { h.capacity = 0; }},
        {"capacity not a power of two", 0, [](SharedRing& h) { h.capacity = 8191; }},
        {"capacity beyond the buffer", last,
         [](SharedRing& h) { h.capacity = 16384; h.indexMask = 0x7FFF; h.slotMask = 0x3FFF; }},
        {"capacity 2^31", 0,
         [](SharedRing& h) { h.capacity = 0x80000000u; h.indexMask = 0xFFFFFFFFu; h.slotMask = 0x7FFFFFFFu; }},
        {"index mask wider than capacity", 0, [](SharedRing& h) { h.indexMask = 0xFFFF; }},
        {"slot mask wider than capacity", 0, [](SharedRing& h) { h.slotMask = 0x3FFF; }},
        {"two-byte samples", 0, [](SharedRing& h) { h.bytesPerSample = 2; }},
        {"eight-byte samples", last, [](SharedRing& h) { h.bytesPerSample = 8; }},
        {"data offset pushes data past the end", last, [](SharedRing& h) { h.dataOffset = 40; }},
        {"data offset near 2^32", 0, [](SharedRing& h) { h.dataOffset = 0xFFFFFFFCu; }},
        {"data overlapping the header", 0, [](SharedRing& h) { h.dataOffset = 0; }},
        {"misaligned data", 0, [](SharedRing& h) { h.dataOffset = 37; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SharedBuffer buf(2);
        ASSERT_EQ(SharedRingView::Format(buf.data(), buf.size(), c.headerOffset, kAsioRingCapacity, 0), 0);
        ASSERT_TRUE(SharedRingView::Open(buf.data(), buf.size(), c.headerOffset));
        c.spoil(*reinterpret_cast<SharedRing*>(buf.data() + c.headerOffset));
        EXPECT_FALSE(SharedRingView::Open(buf.data(), buf.size(), c.headerOffset));
    }

    // Header positions outside the buffer, partly outside, or misaligned.
    SharedBuffer buf(1);
    // The offsets are: at the end, too few bytes left for a header, far past the end, misaligned,
    // and near SIZE_MAX, where offset plus header size would wrap around.
    for (size_t offset : {buf.size(), buf.size() - 35, buf.size() + 1000, size_t{2}, SIZE_MAX - 8}) {
        SCOPED_TRACE(offset);
        EXPECT_FALSE(SharedRingView::Open(buf.data(), buf.size(), offset));
    }
    EXPECT_FALSE(SharedRingView::OpenAddress(buf.data(), buf.size(), buf.data() - 36));
    EXPECT_FALSE(SharedRingView::OpenAddress(buf.data(), buf.size(), buf.data() + buf.size()));
    // A fresh buffer is all zero, so its header has capacity zero. The same address is accepted
    // once Format has run.
    EXPECT_FALSE(SharedRingView::OpenAddress(buf.data(), buf.size(), buf.data()));  // all zero
    ASSERT_EQ(SharedRingView::Format(buf.data(), buf.size(), 0, 64, 0), 0);
    EXPECT_TRUE(SharedRingView::OpenAddress(buf.data(), buf.size(), buf.data()));
    EXPECT_FALSE(SharedRingView::OpenAddress(buf.data(), buf.size(), buf.data() + 1));
    EXPECT_FALSE(SharedRingView::Open(nullptr, 100, size_t{0}));
}

// Once a view is open, the owner may rewrite every header word; the driver's accesses
// must still stay inside the ring it checked.
TEST(SharedRing, RewrittenHeaderAfterOpenCannotMoveAccessesOut) {
    SharedBuffer buf(1);
    const uint32_t capacity = 1024;
    ASSERT_EQ(SharedRingView::Format(buf.data(), buf.size(), 0, capacity, 0), 0);
    auto view = SharedRingView::Open(buf.data(), buf.size(), size_t{0});
    ASSERT_TRUE(view);
    // The header is rewritten behind an open view; every count must stay within the 1024 checked
    // at Open, and every region must stay within the buffer.
    SharedRing& h = *buf.header(0);
    std::mt19937 rng(7);
    for (int i = 0; i < 2000; ++i) {
        h.capacity = rng();
        h.indexMask = rng();
        h.slotMask = rng();
        h.dataOffset = rng();
        h.writeIndex = rng();
        h.readIndex = rng();
        h.pendingCount = rng();

        RingRegion r = view->PeekRead(rng());
        ExpectInsideBuffer(buf, r);
        EXPECT_LE(r.count(), capacity);
        // Reading every handed-out byte lets AddressSanitizer catch any access outside the buffer.
        std::vector<uint32_t> sink = Get(r);  // touches every byte handed out (ASan checks)
        RingRegion w = view->ReserveWrite(rng());
        ExpectInsideBuffer(buf, w);
        Put(w, 0);
        EXPECT_LE(view->Consume(view->PendingCount()), capacity);
        EXPECT_LE(view->CommitWrite(rng()), capacity);
        EXPECT_LE(view->Fill(), capacity);
    }
}

// Arbitrary header contents at arbitrary offsets: whatever Open accepts stays inside.
TEST(SharedRing, RandomHeadersNeverYieldAccessOutsideTheBuffer) {
    SharedBuffer buf(1);
    std::mt19937 rng(11);
    int accepted = 0;
    for (int i = 0; i < 20000; ++i) {
        // Rounding down to a multiple of 4 keeps offsets aligned. Up to 64 bytes past the end are
        // allowed, so some Opens get headers outside the buffer. A header is written only where it
        // fits, so other rounds meet bytes left over from earlier rounds.
        const size_t offset = (rng() % (buf.size() + 64)) & ~size_t{3};
        if (offset + sizeof(SharedRing) <= buf.size()) {
            SharedRing h{};
            if (rng() % 2) {
                // Plausible ring, sometimes placed so that it runs off the end.
                h.capacity = 1u << (rng() % 14);
                h.indexMask = 2 * h.capacity - 1;
                h.slotMask = h.capacity - 1;
                h.bytesPerSample = 4;
                h.dataOffset = 36 + 4 * (rng() % 8);
            } else {
                // Any words at all.
                h.capacity = rng();
                h.indexMask = rng();
                h.slotMask = rng();
                // Sample sizes 0 to 8 include the two refused sizes, 2 and 8, as well as the
                // accepted 4.
                h.bytesPerSample = rng() % 9;
                h.dataOffset = rng();
            }
            h.writeIndex = rng();
            h.readIndex = rng();
            std::memcpy(buf.data() + offset, &h, sizeof h);
        }
        auto view = SharedRingView::Open(buf.data(), buf.size(), offset);
        if (!view) continue;
        ++accepted;
        // An accepted view's data area, at 4 bytes per sample, must end inside the buffer.
        ASSERT_LE(view->Data() + size_t{view->Capacity()} * 4, buf.data() + buf.size());
        RingRegion r = view->PeekRead(UINT32_MAX);
        ExpectInsideBuffer(buf, r);
        Put(view->ReserveWrite(UINT32_MAX), 1);
        view->Clear();
    }
    // Without this floor, a ring that refused everything would also pass.
    EXPECT_GT(accepted, 100);  // the test must also exercise accepted rings
}

// Owner thread produces, driver thread consumes, each opening its view per use as the
// driver does: nothing lost, nothing duplicated.
TEST(SharedRing, TwoThreadsLoseAndDuplicateNothing) {
    constexpr uint32_t kTotal = 300000;
    SharedBuffer buf(1);
    ASSERT_EQ(SharedRingView::Format(buf.data(), buf.size(), 0, 256, 0), 0);

    // If the producer's Open fails, this flag stops the consumer, which would otherwise wait
    // forever for samples.
    std::atomic<bool> producerFailed{false};
    std::thread producer([&] {
        std::mt19937 rng(3);
        uint32_t next = 0;
        while (next < kTotal) {
            auto v = SharedRingView::Open(buf.data(), buf.size(), size_t{0});
            if (!v) {
                producerFailed = true;
                return;
            }
            RingRegion w = v->ReserveWrite(std::min<uint32_t>(1 + rng() % 100, kTotal - next));
            if (w.count() == 0) {
                std::this_thread::yield();
                continue;
            }
            Put(w, next);
            next += v->CommitWrite(w.count());
        }
    });

    uint32_t expected = 0, mismatches = 0;
    std::mt19937 rng(4);
    while (expected < kTotal && !producerFailed) {
        auto v = SharedRingView::Open(buf.data(), buf.size(), size_t{0});
        if (!v) break;
        RingRegion r = v->PeekRead(1 + rng() % 100);
        if (r.count() == 0) {
            std::this_thread::yield();
            continue;
        }
        // Mismatches are counted rather than asserted, so the consumer keeps draining and the
        // producer is never left blocked before join.
        for (uint32_t s : Get(r)) mismatches += (s != expected++);
        v->Consume(r.count());
    }
    producer.join();
    EXPECT_FALSE(producerFailed);
    EXPECT_EQ(expected, kTotal);
    EXPECT_EQ(mismatches, 0u);
}

}  // namespace
