// Writes a file from a thread of its own, so that code with a deadline (the
// virtual hardware's time steps, which feed the output recording and the bus
// capture) never waits for the disk: a write into the page cache stalls now
// and then for ten milliseconds or more, longer than a playback queue lasts.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <span>
#include <thread>

namespace files {

// What a push does when the ring has no room for it.
enum class WhenFull {
    // Waits for the writer: for producers on a virtual clock, which run far
    // faster than real time and have no deadline to miss.
    Wait,
    // Drops the chunk and counts it: for producers in real time, where a
    // disk seconds behind must not stop the device.
    Drop,
};

enum class PushResult { Queued, Dropped, Finished };

class BackgroundFileWriter {
public:
    struct Sink {
        // Gets the bytes in the order they were pushed, in pieces whose
        // lengths are whole units. False: the write failed, and nothing
        // more is written.
        std::function<bool(const uint8_t* data, size_t length)> write;
        // Optional: makes what was written visible to readers.
        std::function<bool()> flush;
    };

    // A ring of `capacity` bytes (rounded down to whole units, at least
    // one), touched once here so that no push takes a page fault. Throws what
    // allocating the ring or starting the thread throws.
    BackgroundFileWriter(size_t capacity, size_t unit, WhenFull whenFull, Sink sink);
    ~BackgroundFileWriter();  // Finish()
    BackgroundFileWriter(const BackgroundFileWriter&) = delete;
    BackgroundFileWriter& operator=(const BackgroundFileWriter&) = delete;

    // Queues the parts as one chunk. With room in the ring it makes no
    // system call; without, it waits or drops as constructed. After Finish
    // (or as it starts) a push is refused as Finished. One producer at a
    // time: callers serialise their pushes. A chunk that is not whole units,
    // or larger than the ring, is dropped.
    PushResult Push(std::initializer_list<std::span<const uint8_t>> parts);
    // Returns once everything pushed before the call reached the sink and
    // the sink's flush ran, however much is pushed meanwhile.
    void Flush();
    // Refuses further pushes, writes out every chunk queued, flushes, and
    // ends the thread. Any thread, any number of times.
    void Finish();

    uint64_t DroppedChunks() const { return dropped_.load(std::memory_order_relaxed); }
    bool Failed() const { return failed_.load(std::memory_order_relaxed); }

private:
    void Run();
    void WriteOut(uint64_t from, uint64_t to);
    bool HasRoom(size_t total) const;

    const size_t unit_;
    const size_t capacity_;
    const WhenFull whenFull_;
    std::unique_ptr<uint8_t[]> ring_;
    Sink sink_;
    std::atomic<uint64_t> head_{0};  // bytes pushed, written by the producer
    std::atomic<uint64_t> tail_{0};  // bytes handed to the sink
    std::atomic<uint64_t> dropped_{0};
    std::atomic<bool> failed_{false};
    std::atomic<bool> finished_{false};
    std::atomic<int> pushing_{0};       // pushes between their Finished check and their queueing
    std::atomic<bool> nudged_{false};   // the writer was woken for a ring past half full

    std::mutex mutex_;
    std::condition_variable wake_;     // the writer's
    std::condition_variable progress_; // a flush done, room made
    uint64_t flushesAsked_ = 0;
    uint64_t flushesDone_ = 0;
    uint64_t flushTarget_ = 0;  // head_ when the latest flush was asked
    bool stop_ = false;
    std::mutex finishMutex_;
    std::thread thread_;
};

}  // namespace files
