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

class BackgroundFileWriter {
public:
    struct Sink {
        // Gets the bytes in the order they were pushed, in pieces whose
        // lengths are whole units. False: the write failed.
        std::function<bool(const uint8_t* data, size_t length)> write;
        // Optional: makes what was written visible to readers.
        std::function<bool()> flush;
    };

    // A ring of `capacity` bytes (rounded up to whole units), touched once
    // here so that no push takes a page fault.
    BackgroundFileWriter(size_t capacity, size_t unit, Sink sink);
    ~BackgroundFileWriter();  // Finish()
    BackgroundFileWriter(const BackgroundFileWriter&) = delete;
    BackgroundFileWriter& operator=(const BackgroundFileWriter&) = delete;

    // Queues the parts as one chunk, or none of it when the ring lacks room
    // (the disk fell that far behind: counted as dropped) or after Finish.
    // Never blocks and makes no system call. One producer at a time: callers
    // serialise their pushes. A chunk that is not whole units is refused.
    bool Push(std::initializer_list<std::span<const uint8_t>> parts);
    // Returns once everything pushed before the call reached the sink and
    // the sink's flush ran.
    void Flush();
    // Flush, then end the thread; later pushes are ignored.
    void Finish();

    uint64_t DroppedChunks() const { return dropped_.load(std::memory_order_relaxed); }
    bool Failed() const { return failed_.load(std::memory_order_relaxed); }

private:
    void Run();
    void WriteOut(uint64_t from, uint64_t to);

    const size_t unit_;
    const size_t capacity_;
    std::unique_ptr<uint8_t[]> ring_;
    Sink sink_;
    std::atomic<uint64_t> head_{0};  // bytes pushed, written by the producer
    std::atomic<uint64_t> tail_{0};  // bytes handed to the sink
    std::atomic<uint64_t> dropped_{0};
    std::atomic<bool> failed_{false};
    std::atomic<bool> finished_{false};

    std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable flushed_;
    uint64_t flushesAsked_ = 0;
    uint64_t flushesDone_ = 0;
    bool stop_ = false;
    std::thread thread_;
    std::once_flag joined_;
};

}  // namespace files
