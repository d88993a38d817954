// The writer hands a producer's bytes to the disk in order and whole units,
// and a disk that stalls costs dropped chunks, never a producer that waits.
#include "files/BackgroundFileWriter.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <numeric>
#include <vector>

namespace {

using files::BackgroundFileWriter;

struct Recorder {
    std::mutex mutex;
    std::vector<uint8_t> bytes;
    std::vector<size_t> pieces;
    BackgroundFileWriter::Sink Sink() {
        BackgroundFileWriter::Sink s;
        s.write = [this](const uint8_t* data, size_t length) {
            std::lock_guard<std::mutex> lk(mutex);
            bytes.insert(bytes.end(), data, data + length);
            pieces.push_back(length);
            return true;
        };
        return s;
    }
};

std::vector<uint8_t> Counting(size_t length, uint8_t first) {
    std::vector<uint8_t> v(length);
    std::iota(v.begin(), v.end(), first);
    return v;
}

// Chunks of odd sizes through a ring of 7 units of 16 bytes: every other
// chunk wraps, and in three parts the middle one is empty.
TEST(BackgroundFileWriter, BytesArriveInOrderAsWholeUnitsAcrossTheRingsEnd) {
    Recorder out;
    BackgroundFileWriter writer(100, 16, out.Sink());  // rounds up to 112 bytes
    std::vector<uint8_t> expected;
    uint8_t next = 0;
    for (size_t units : {1, 3, 5, 2, 7, 4, 6, 1, 5}) {
        const auto a = Counting(units * 16 - 9, next);
        const auto b = Counting(9, static_cast<uint8_t>(next + a.size()));
        next = static_cast<uint8_t>(next + units * 16);
        ASSERT_TRUE(writer.Push({{a.data(), a.size()}, {}, {b.data(), b.size()}})) << units;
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

TEST(BackgroundFileWriter, AChunkThatIsNotWholeUnitsIsRefused) {
    Recorder out;
    BackgroundFileWriter writer(64, 16, out.Sink());
    const auto bytes = Counting(17, 0);
    EXPECT_FALSE(writer.Push({{bytes.data(), bytes.size()}}));
    writer.Finish();
    EXPECT_TRUE(out.bytes.empty());
}

// The sink blocks as a stalled disk does: pushes go on returning at once,
// the ones the ring cannot hold are dropped and counted, and what was taken
// arrives whole once the disk moves again.
TEST(BackgroundFileWriter, AStalledDiskDropsChunksInsteadOfHoldingTheProducer) {
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::vector<uint8_t> written;
    BackgroundFileWriter::Sink sink;
    sink.write = [&](const uint8_t* data, size_t length) {
        released.wait();
        written.insert(written.end(), data, data + length);
        return true;
    };
    BackgroundFileWriter writer(64, 16, std::move(sink));
    std::vector<uint8_t> accepted;
    uint64_t refused = 0;
    for (uint8_t i = 0; i < 20; ++i) {
        const std::vector<uint8_t> chunk(16, i);
        if (writer.Push({{chunk.data(), chunk.size()}})) {
            accepted.insert(accepted.end(), chunk.begin(), chunk.end());
        } else {
            ++refused;
        }
    }
    // Four chunks fit; the thread may have taken some into the blocked sink
    // already, which frees their room only once the write returns.
    EXPECT_EQ(accepted.size(), 64u);
    EXPECT_EQ(refused, 16u);
    EXPECT_EQ(writer.DroppedChunks(), refused);
    release.set_value();
    writer.Finish();
    EXPECT_EQ(written, accepted);
    const std::vector<uint8_t> late(16, 0xEE);
    EXPECT_FALSE(writer.Push({{late.data(), late.size()}})) << "a push after Finish is ignored";
}

TEST(BackgroundFileWriter, AFailedWriteIsReportedAndNothingMoreIsWritten) {
    int writes = 0;
    bool flushed = false;
    BackgroundFileWriter::Sink sink;
    sink.write = [&](const uint8_t*, size_t) { return ++writes > 1 ? true : false; };
    sink.flush = [&] { return flushed = true; };
    BackgroundFileWriter writer(64, 1, std::move(sink));
    const std::vector<uint8_t> chunk(8, 1);
    ASSERT_TRUE(writer.Push({{chunk.data(), chunk.size()}}));
    writer.Flush();
    ASSERT_TRUE(writer.Push({{chunk.data(), chunk.size()}}));
    writer.Finish();
    EXPECT_TRUE(writer.Failed());
    EXPECT_EQ(writes, 1);
    EXPECT_FALSE(flushed) << "a file that lost bytes is not flushed as if whole";
}

}  // namespace
