// The ring between a producer with a deadline and the thread that writes.
#include "files/BackgroundFileWriter.h"

#include <algorithm>
#include <chrono>
#include <cstring>

namespace files {
namespace {
// The thread looks at the ring this often when no one asks it to: a push
// wakes it only once the ring is half full, since a wake-up is a system call.
constexpr auto kPollInterval = std::chrono::milliseconds(20);
}  // namespace

BackgroundFileWriter::BackgroundFileWriter(size_t capacity, size_t unit, WhenFull whenFull, Sink sink)
    : unit_(unit ? unit : 1),
      capacity_(std::max(unit_, capacity / unit_ * unit_)),
      whenFull_(whenFull),
      ring_(new uint8_t[capacity_]),
      sink_(std::move(sink)) {
    std::memset(ring_.get(), 0, capacity_);
    thread_ = std::thread([this] { Run(); });
}

BackgroundFileWriter::~BackgroundFileWriter() { Finish(); }

bool BackgroundFileWriter::HasRoom(size_t total) const {
    return total <= capacity_ - (head_.load(std::memory_order_relaxed) - tail_.load(std::memory_order_acquire));
}

PushResult BackgroundFileWriter::Push(std::initializer_list<std::span<const uint8_t>> parts) {
    // Counted in before the check, so that Finish, which sets `finished_`
    // and then waits for the count to fall to zero, sees every push that
    // got past it queued before the last drain.
    struct InFlight {
        BackgroundFileWriter& w;
        explicit InFlight(BackgroundFileWriter& writer) : w(writer) { w.pushing_.fetch_add(1); }
        ~InFlight() {
            // The last push out while Finish waits wakes it: only then a lock.
            if (w.pushing_.fetch_sub(1) == 1 && w.finished_.load()) {
                std::lock_guard<std::mutex> lk(w.mutex_);
                w.progress_.notify_all();
            }
        }
    } inFlight(*this);
    if (finished_.load()) return PushResult::Finished;
    size_t total = 0;
    for (const auto& p : parts) total += p.size();
    if (total % unit_ != 0 || total > capacity_) {
        dropped_.fetch_add(1, std::memory_order_relaxed);
        return PushResult::Dropped;
    }
    if (!HasRoom(total)) {
        if (whenFull_ == WhenFull::Drop) {
            dropped_.fetch_add(1, std::memory_order_relaxed);
            return PushResult::Dropped;
        }
        std::unique_lock<std::mutex> lk(mutex_);
        wake_.notify_one();
        progress_.wait(lk, [&] { return HasRoom(total); });
    }
    const uint64_t head = head_.load(std::memory_order_relaxed);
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
    // Past half full: wake the writer once, rather than let a fast producer
    // (a virtual clock) fill the ring between two of its looks.
    if (2 * (at - tail_.load(std::memory_order_relaxed)) > capacity_ && !nudged_.exchange(true)) wake_.notify_one();
    return PushResult::Queued;
}

void BackgroundFileWriter::Flush() {
    std::unique_lock<std::mutex> lk(mutex_);
    if (stop_) return;  // Finish has written out everything it ever queued
    const uint64_t ticket = ++flushesAsked_;
    flushTarget_ = head_.load(std::memory_order_acquire);
    wake_.notify_one();
    progress_.wait(lk, [&] { return flushesDone_ >= ticket; });
}

void BackgroundFileWriter::Finish() {
    std::lock_guard<std::mutex> once(finishMutex_);
    if (!thread_.joinable()) return;
    finished_.store(true);
    {
        // A push that passed its check before the store finishes queueing
        // (or waiting for room, which the running writer makes).
        std::unique_lock<std::mutex> lk(mutex_);
        progress_.wait(lk, [&] { return pushing_.load() == 0; });
    }
    Flush();
    {
        std::lock_guard<std::mutex> lk(mutex_);
        stop_ = true;
    }
    wake_.notify_one();
    thread_.join();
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
        const uint64_t head = head_.load(std::memory_order_acquire);
        const uint64_t tail = tail_.load(std::memory_order_relaxed);
        // A flush is served once what was queued before it is written, even
        // while a producer goes on pushing.
        if (flushesDone_ < flushesAsked_ && tail >= flushTarget_) {
            const uint64_t ticket = flushesAsked_;
            lk.unlock();
            if (sink_.flush && !failed_.load(std::memory_order_relaxed) && !sink_.flush())
                failed_.store(true, std::memory_order_relaxed);
            lk.lock();
            flushesDone_ = ticket;
            progress_.notify_all();
            continue;
        }
        if (head != tail) {
            nudged_.store(false);
            lk.unlock();
            WriteOut(tail, head);
            lk.lock();
            progress_.notify_all();  // a producer may wait for room
            continue;
        }
        if (stop_) return;  // nothing left to write and no flush waits
        wake_.wait_for(lk, kPollInterval);
    }
}

}  // namespace files
