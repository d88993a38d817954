// The writer hands a producer's bytes to the disk in order and whole units;
// in real time a disk that stalls costs dropped chunks, never a producer that
// waits, and on a virtual clock the producer waits and nothing is lost.
#include "files/BackgroundFileWriter.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <numeric>
#include <vector>

namespace {

using files::BackgroundFileWriter;
using files::PushResult;
using files::WhenFull;

struct Recorder {
    std::mutex mutex;
    std::vector<uint8_t> bytes;
    std::vector<size_t> pieces;
    std::chrono::microseconds delay{0};  // a slow disk
    BackgroundFileWriter::Sink Sink() {
        BackgroundFileWriter::Sink s;
        s.write = [this](const uint8_t* data, size_t length) {
            if (delay.count()) std::this_thread::sleep_for(delay);
            std::lock_guard<std::mutex> lk(mutex);
            bytes.insert(bytes.end(), data, data + length);
            pieces.push_back(length);
            return true;
        };
        return s;
    }
    size_t Size() {
        std::lock_guard<std::mutex> lk(mutex);
        return bytes.size();
    }
};

std::vector<uint8_t> Counting(size_t length, uint8_t first) {
    std::vector<uint8_t> v(length);
    std::iota(v.begin(), v.end(), first);
    return v;
}

std::span<const uint8_t> Bytes(const std::vector<uint8_t>& v) { return {v.data(), v.size()}; }

// Chunks of odd sizes through a ring of 7 units of 16 bytes: every other
// chunk wraps, and in three parts the middle one is empty.
TEST(BackgroundFileWriter, BytesArriveInOrderAsWholeUnitsAcrossTheRingsEnd) {
    Recorder out;
    BackgroundFileWriter writer(120, 16, WhenFull::Drop, out.Sink());  // 112 bytes
    std::vector<uint8_t> expected;
    uint8_t next = 0;
    for (size_t units : {1, 3, 5, 2, 7, 4, 6, 1, 5}) {
        const auto a = Counting(units * 16 - 9, next);
        const auto b = Counting(9, static_cast<uint8_t>(next + a.size()));
        next = static_cast<uint8_t>(next + units * 16);
        ASSERT_EQ(writer.Push({Bytes(a), {}, Bytes(b)}), PushResult::Queued) << units;
        expected.insert(expected.end(), a.begin(), a.end());
        expected.insert(expected.end(), b.begin(), b.end());
        writer.Flush();
    }
    writer.Finish();
    EXPECT_EQ(out.bytes, expected);
    for (size_t piece : out.pieces) EXPECT_EQ(piece % 16, 0u);
    EXPECT_EQ(writer.DroppedChunks(), 0u);
    EXPECT_FALSE(writer.Failed());
}

TEST(BackgroundFileWriter, ChunksThatAreNotWholeUnitsOrLargerThanTheRingAreDropped) {
    Recorder out;
    BackgroundFileWriter writer(64, 16, WhenFull::Wait, out.Sink());
    const auto odd = Counting(17, 0);
    const auto huge = Counting(80, 0);
    EXPECT_EQ(writer.Push({Bytes(odd)}), PushResult::Dropped);
    EXPECT_EQ(writer.Push({Bytes(huge)}), PushResult::Dropped) << "a waiting push would wait for ever";
    writer.Finish();
    EXPECT_TRUE(out.bytes.empty());
    EXPECT_EQ(writer.DroppedChunks(), 2u);
}

// The sink blocks as a stalled disk does: in real time the pushes go on
// returning at once, the ones the ring cannot hold are dropped and counted,
// and what was taken arrives whole once the disk moves again. On a virtual
// clock the producer waits instead and every chunk arrives.
TEST(BackgroundFileWriter, AStalledDiskDropsChunksInRealTimeAndHoldsAVirtualProducer) {
    for (WhenFull mode : {WhenFull::Drop, WhenFull::Wait}) {
        std::promise<void> release;
        std::shared_future<void> released = release.get_future().share();
        std::vector<uint8_t> written;
        BackgroundFileWriter::Sink sink;
        sink.write = [&](const uint8_t* data, size_t length) {
            released.wait();
            written.insert(written.end(), data, data + length);
            return true;
        };
        BackgroundFileWriter writer(64, 16, mode, std::move(sink));
        std::vector<uint8_t> accepted;
        uint64_t dropped = 0;
        auto producer = std::async(std::launch::async, [&] {
            for (uint8_t i = 0; i < 20; ++i) {
                const std::vector<uint8_t> chunk(16, i);
                if (writer.Push({Bytes(chunk)}) == PushResult::Queued) {
                    accepted.insert(accepted.end(), chunk.begin(), chunk.end());
                } else {
                    ++dropped;
                }
            }
        });
        if (mode == WhenFull::Drop) {
            producer.get();
            // Four chunks fit; one the thread took into the blocked sink
            // frees its room only once the write returns.
            EXPECT_EQ(accepted.size(), 64u);
            EXPECT_EQ(dropped, 16u);
            release.set_value();
        } else {
            EXPECT_EQ(producer.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout)
                << "the producer waits for the disk";
            release.set_value();
            producer.get();
            EXPECT_EQ(accepted.size(), 20u * 16);
        }
        writer.Finish();
        EXPECT_EQ(written, accepted);
        EXPECT_EQ(writer.DroppedChunks(), dropped);
        const std::vector<uint8_t> late(16, 0xEE);
        EXPECT_EQ(writer.Push({Bytes(late)}), PushResult::Finished);
        EXPECT_EQ(writer.DroppedChunks(), dropped) << "a push after Finish is ignored, not lost";
    }
}

// A producer that never pauses, on a disk just fast enough: a flush waits
// for what was queued before it, not for a moment with nothing queued.
TEST(BackgroundFileWriter, AFlushReturnsWhileTheProducerGoesOnPushing) {
    Recorder out;
    out.delay = std::chrono::microseconds(500);
    BackgroundFileWriter writer(1 << 20, 16, WhenFull::Drop, out.Sink());
    std::atomic<bool> stop{false};
    std::atomic<uint64_t> pushed{0};
    auto producer = std::async(std::launch::async, [&] {
        const std::vector<uint8_t> chunk(16, 7);
        while (!stop) {
            if (writer.Push({Bytes(chunk)}) == PushResult::Queued) pushed += chunk.size();
            std::this_thread::sleep_for(std::chrono::microseconds(100));
        }
    });
    while (pushed < 1024) std::this_thread::yield();
    const uint64_t before = pushed;
    auto flush = std::async(std::launch::async, [&] { writer.Flush(); });
    const auto status = flush.wait_for(std::chrono::seconds(20));
    stop = true;
    producer.get();
    flush.get();
    EXPECT_EQ(status, std::future_status::ready) << "the flush waited until the producer stopped";
    EXPECT_GE(out.Size(), before);
    writer.Finish();
}

// Finish from one thread while another pushes: every chunk a push reported
// queued is in the file.
TEST(BackgroundFileWriter, EveryChunkQueuedBeforeFinishIsWritten) {
    for (int run = 0; run < 1000; ++run) {
        Recorder out;
        BackgroundFileWriter writer(1 << 16, 1, WhenFull::Drop, out.Sink());
        std::atomic<uint64_t> queued{0};
        std::atomic<bool> go{false};
        auto producer = std::async(std::launch::async, [&] {
            const std::vector<uint8_t> chunk(4096, 1);
            while (!go) std::this_thread::yield();
            for (;;) {
                const PushResult r = writer.Push({Bytes(chunk)});
                if (r == PushResult::Finished) return;
                if (r == PushResult::Queued) queued += chunk.size();
            }
        });
        go = true;
        std::this_thread::sleep_for(std::chrono::microseconds(50 + run % 7 * 30));
        writer.Finish();
        producer.get();
        ASSERT_EQ(out.Size(), queued.load()) << "run " << run;
    }
}

TEST(BackgroundFileWriter, AFailedWriteIsReportedAndNothingMoreIsWritten) {
    int writes = 0;
    bool flushed = false;
    BackgroundFileWriter::Sink sink;
    sink.write = [&](const uint8_t*, size_t) { return ++writes > 1; };
    sink.flush = [&] { return flushed = true; };
    BackgroundFileWriter writer(64, 1, WhenFull::Drop, std::move(sink));
    const std::vector<uint8_t> chunk(8, 1);
    ASSERT_EQ(writer.Push({Bytes(chunk)}), PushResult::Queued);
    writer.Flush();
    ASSERT_EQ(writer.Push({Bytes(chunk)}), PushResult::Queued);
    writer.Finish();
    EXPECT_TRUE(writer.Failed());
    EXPECT_EQ(writes, 1);
    EXPECT_FALSE(flushed) << "a file that lost bytes is not flushed as if whole";
}

}  // namespace
