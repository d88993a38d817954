// The ring between a producer with a deadline and the thread that writes.
#include "files/BackgroundFileWriter.h"

#include <algorithm>
#include <chrono>
#include <cstring>

namespace files {
namespace {
// The thread looks at the ring this often when no one asks it to: a push
// never wakes it, since a wake-up is a system call.
constexpr auto kPollInterval = std::chrono::milliseconds(20);
}  // namespace

BackgroundFileWriter::BackgroundFileWriter(size_t capacity, size_t unit, Sink sink)
    : unit_(unit ? unit : 1),
      capacity_(std::max(unit_, (capacity + unit_ - 1) / unit_ * unit_)),
      ring_(new uint8_t[capacity_]),
      sink_(std::move(sink)) {
    std::memset(ring_.get(), 0, capacity_);
    thread_ = std::thread([this] { Run(); });
}

BackgroundFileWriter::~BackgroundFileWriter() { Finish(); }

bool BackgroundFileWriter::Push(std::initializer_list<std::span<const uint8_t>> parts) {
    if (finished_.load(std::memory_order_acquire)) return false;
    size_t total = 0;
    for (const auto& p : parts) total += p.size();
    if (total % unit_ != 0) return false;
    const uint64_t head = head_.load(std::memory_order_relaxed);
    const uint64_t tail = tail_.load(std::memory_order_acquire);
    if (total > capacity_ - (head - tail)) {
        dropped_.fetch_add(1, std::memory_order_relaxed);
        return false;
    }
    uint64_t at = head;
    for (const auto& p : parts) {
        if (p.empty()) continue;
        const size_t offset = static_cast<size_t>(at % capacity_);
        const size_t first = std::min(p.size(), capacity_ - offset);
        std::memcpy(ring_.get() + offset, p.data(), first);
        std::memcpy(ring_.get(), p.data() + first, p.size() - first);
        at += p.size();
    }
    head_.store(at, std::memory_order_release);
    return true;
}

void BackgroundFileWriter::Flush() {
    std::unique_lock<std::mutex> lk(mutex_);
    if (stop_) return;  // the thread ended, or ends after what was asked before
    const uint64_t ticket = ++flushesAsked_;
    wake_.notify_one();
    flushed_.wait(lk, [&] { return flushesDone_ >= ticket; });
}

void BackgroundFileWriter::Finish() {
    Flush();
    finished_.store(true, std::memory_order_release);
    {
        std::lock_guard<std::mutex> lk(mutex_);
        stop_ = true;
    }
    wake_.notify_one();
    std::call_once(joined_, [this] { thread_.join(); });
}

// The bytes in [from, to), in at most two pieces: the ring is a whole number
// of units, so a piece split at its end is still whole units.
void BackgroundFileWriter::WriteOut(uint64_t from, uint64_t to) {
    while (from < to) {
        const size_t offset = static_cast<size_t>(from % capacity_);
        const size_t length = static_cast<size_t>(std::min<uint64_t>(to - from, capacity_ - offset));
        if (!failed_.load(std::memory_order_relaxed) && !sink_.write(ring_.get() + offset, length))
            failed_.store(true, std::memory_order_relaxed);
        from += length;
        tail_.store(from, std::memory_order_release);
    }
}

void BackgroundFileWriter::Run() {
    std::unique_lock<std::mutex> lk(mutex_);
    for (;;) {
        // Read under the lock: a push that preceded a Flush is seen here
        // once the Flush's request is.
        const uint64_t head = head_.load(std::memory_order_acquire);
        const uint64_t tail = tail_.load(std::memory_order_relaxed);
        if (head != tail) {
            lk.unlock();
            WriteOut(tail, head);
            lk.lock();
            continue;
        }
        if (flushesDone_ < flushesAsked_) {
            const uint64_t ticket = flushesAsked_;
            lk.unlock();
            if (sink_.flush && !failed_.load(std::memory_order_relaxed) && !sink_.flush())
                failed_.store(true, std::memory_order_relaxed);
            lk.lock();
            flushesDone_ = ticket;
            flushed_.notify_all();
            continue;
        }
        if (stop_) return;  // nothing left to write and no flush waits
        wake_.wait_for(lk, kPollInterval);
    }
}

}  // namespace files
