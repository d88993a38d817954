// Real and virtual time behind KeQueryPerformanceCounter, delays, timed waits
// and the timers that drive the USB host controller model.
#include "kernel/KernelSim.h"

#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>
#include <vector>

namespace ksim {

// ------------------------------------------------------------------ virtual
VirtualClock::VirtualClock() = default;
VirtualClock::~VirtualClock() = default;

Ticks VirtualClock::Now() const { return now_.load(std::memory_order_acquire); }

uint64_t VirtualClock::ScheduleAt(Ticks when, std::function<void()> fn) {
    std::lock_guard<std::mutex> g(mutex_);
    uint64_t id = nextId_++;
    timers_.emplace(when, std::make_pair(id, std::move(fn)));
    return id;
}

void VirtualClock::Cancel(uint64_t id) {
    std::lock_guard<std::mutex> g(mutex_);
    for (auto it = timers_.begin(); it != timers_.end(); ++it) {
        if (it->second.first == id) {
            timers_.erase(it);
            return;
        }
    }
}

bool VirtualClock::RunNextTimerBefore(Ticks limit) {
    std::function<void()> fn;
    {
        std::lock_guard<std::mutex> g(mutex_);
        auto it = timers_.begin();
        if (it == timers_.end() || it->first > limit) return false;
        if (it->first > now_.load()) now_.store(it->first, std::memory_order_release);
        fn = std::move(it->second.second);
        timers_.erase(it);
    }
    fn();
    return true;
}

void VirtualClock::RunUntil(Ticks until) {
    while (RunNextTimerBefore(until)) {
    }
    Ticks cur = now_.load();
    while (cur < until && !now_.compare_exchange_weak(cur, until)) {
    }
}

void VirtualClock::Delay(Ticks duration) { RunUntil(Now() + (duration > 0 ? duration : 0)); }

void VirtualClock::DelayUntil(Ticks deadline) {
    if (deadline > Now()) RunUntil(deadline);
}

bool VirtualClock::WaitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, Ticks deadline,
                             const std::function<bool()>& pred) {
    // The waiting thread moves time forward itself. When nothing is scheduled
    // and no deadline bounds the wait, another real thread may still signal;
    // give it a little real time before declaring the wait hopeless.
    int idleRounds = 0;
    for (;;) {
        if (pred()) return true;
        if (Now() >= deadline) return false;
        lock.unlock();
        bool progressed = RunNextTimerBefore(deadline);
        lock.lock();
        if (progressed) {
            idleRounds = 0;
            continue;
        }
        if (pred()) return true;
        if (deadline != kForever) {
            lock.unlock();
            RunUntil(deadline);
            lock.lock();
            continue;
        }
        cv.wait_for(lock, std::chrono::milliseconds(2));
        if (++idleRounds > 5000) {
            ReportViolation("wait-forever", "a wait without timeout can never be satisfied in virtual time");
            return false;
        }
    }
}

// ------------------------------------------------------------------ real
struct RealClock::Impl {
    std::chrono::steady_clock::time_point boot = std::chrono::steady_clock::now();
    std::mutex mutex;
    std::condition_variable cv;
    std::multimap<Ticks, std::pair<uint64_t, std::function<void()>>> timers;
    uint64_t nextId = 1;
    bool stop = false;
    bool running = false;  // a thread is in a callback: timers run one at a time
    int waitingForRunner = 0;
    std::vector<std::thread> threads;
    // Written under the mutex by the thread that takes a timer, read by anyone.
    std::atomic<uint64_t> wakeups{0}, over1ms{0}, over5ms{0};
    std::atomic<Ticks> worst{0};

    void CountWakeup(std::chrono::steady_clock::duration late) {
        const Ticks ticks = std::chrono::duration_cast<std::chrono::nanoseconds>(late).count() / 100;
        wakeups.store(wakeups.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
        if (ticks > kTicksPerMillisecond) over1ms.store(over1ms.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
        if (ticks > 5 * kTicksPerMillisecond) over5ms.store(over5ms.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
        if (ticks > worst.load(std::memory_order_relaxed)) worst.store(ticks, std::memory_order_relaxed);
    }

    std::chrono::steady_clock::time_point ToTimePoint(Ticks t) const {
        return boot + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                          std::chrono::nanoseconds(t) * 100);
    }
    // Every timer thread sleeps to the same deadline and the first awake
    // takes the timer. A processor that halted may be woken many
    // milliseconds late (a virtual machine's idle processor); a host
    // controller's clock does not wait for one processor.
    void Run(int cpu) {
        // Pinned only at real-time priority: a thread that must share its
        // processor with normal work is better left free to move.
        if (RequestRealTimeScheduling("timer", kTimerPriority) && cpu >= 0) {
            cpu_set_t one;
            CPU_ZERO(&one);
            CPU_SET(cpu, &one);
            pthread_setaffinity_np(pthread_self(), sizeof one, &one);
        }
        std::unique_lock<std::mutex> lk(mutex);
        while (!stop) {
            if (timers.empty()) {
                cv.wait(lk);
                continue;
            }
            const auto sleptFrom = std::chrono::steady_clock::now();
            auto it = timers.begin();
            if (cv.wait_until(lk, ToTimePoint(it->first)) == std::cv_status::no_timeout) continue;
            it = timers.begin();
            const auto now = std::chrono::steady_clock::now();
            if (it == timers.end() || ToTimePoint(it->first) > now) continue;
            if (running) {
                // Another thread is in a callback; it takes this timer next.
                ++waitingForRunner;
                cv.wait(lk);
                --waitingForRunner;
                continue;
            }
            // Only a timer this thread slept for: one that fell due while a
            // callback ran waited for that, not for the system.
            if (ToTimePoint(it->first) > sleptFrom) CountWakeup(now - ToTimePoint(it->first));
            auto fn = std::move(it->second.second);
            timers.erase(it);
            running = true;
            lk.unlock();
            fn();
            lk.lock();
            running = false;
            if (waitingForRunner) cv.notify_all();
        }
    }
};

namespace {
// One timer thread on each of the first few processors the process may use.
constexpr int kMaxTimerThreads = 4;
}

RealClock::RealClock() : impl_(std::make_unique<Impl>()) {
    std::vector<int> cpus;
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    if (sched_getaffinity(0, sizeof allowed, &allowed) == 0)
        for (int cpu = 0; cpu < CPU_SETSIZE && static_cast<int>(cpus.size()) < kMaxTimerThreads; ++cpu)
            if (CPU_ISSET(cpu, &allowed)) cpus.push_back(cpu);
    if (cpus.empty()) cpus.push_back(-1);
    for (int cpu : cpus) impl_->threads.emplace_back([this, cpu] { impl_->Run(cpu); });
}

RealClock::~RealClock() {
    {
        std::lock_guard<std::mutex> g(impl_->mutex);
        impl_->stop = true;
    }
    impl_->cv.notify_all();
    for (std::thread& t : impl_->threads) t.join();
}

RealClock::Lateness RealClock::WakeLateness() const {
    Lateness l;
    l.wakeups = impl_->wakeups.load(std::memory_order_relaxed);
    l.over1ms = impl_->over1ms.load(std::memory_order_relaxed);
    l.over5ms = impl_->over5ms.load(std::memory_order_relaxed);
    l.worst = impl_->worst.load(std::memory_order_relaxed);
    return l;
}

Ticks RealClock::Now() const {
    auto d = std::chrono::steady_clock::now() - impl_->boot;
    return std::chrono::duration_cast<std::chrono::nanoseconds>(d).count() / 100;
}

bool RealClock::WaitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, Ticks deadline,
                          const std::function<bool()>& pred) {
    if (deadline == kForever) {
        cv.wait(lock, pred);
        return true;
    }
    return cv.wait_until(lock, impl_->ToTimePoint(deadline), pred);
}

void RealClock::Delay(Ticks duration) {
    if (duration > 0) std::this_thread::sleep_for(std::chrono::nanoseconds(duration * 100));
}

void RealClock::DelayUntil(Ticks deadline) { std::this_thread::sleep_until(impl_->ToTimePoint(deadline)); }

uint64_t RealClock::ScheduleAt(Ticks when, std::function<void()> fn) {
    uint64_t id;
    bool earliest;
    {
        std::lock_guard<std::mutex> g(impl_->mutex);
        id = impl_->nextId++;
        const auto it = impl_->timers.emplace(when, std::make_pair(id, std::move(fn)));
        earliest = it == impl_->timers.begin();
    }
    // The timer threads sleep to the earliest deadline: only a new earliest
    // one changes what they wait for.
    if (earliest) impl_->cv.notify_all();
    return id;
}

void RealClock::Cancel(uint64_t id) {
    std::lock_guard<std::mutex> g(impl_->mutex);
    for (auto it = impl_->timers.begin(); it != impl_->timers.end(); ++it) {
        if (it->second.first == id) {
            impl_->timers.erase(it);
            return;
        }
    }
}

// ------------------------------------------------------------------ scheduling
namespace {
std::atomic<bool> g_refusalSaid{false};
}

bool RequestRealTimeScheduling(const char* role, int priority) {
    sched_param param{};
    param.sched_priority = priority;
    const int error = pthread_setschedparam(pthread_self(), SCHED_FIFO, &param);
    if (error == 0) return true;
    // The best the system allows instead: the lowest nice value this thread
    // may take (Linux sets it per thread).
    const pid_t thread = static_cast<pid_t>(gettid());
    int nice = -20;
    while (nice < 0 && setpriority(PRIO_PROCESS, static_cast<id_t>(thread), nice) != 0) ++nice;
    if (!g_refusalSaid.exchange(true)) {
        std::fprintf(stderr,
                     "koralin: no real-time scheduling for the %s thread (%s); it and the other time-critical "
                     "threads run at nice %d, so periods may come late on a busy machine. Allow it with "
                     "CAP_SYS_NICE or a real-time priority limit (ulimit -r %d).\n",
                     role, std::strerror(error), nice, priority);
    }
    return false;
}

// ------------------------------------------------------------------ current
namespace {
std::atomic<Clock*> g_clock{nullptr};
std::atomic<uint64_t> g_clockGeneration{0};
}

Clock& CurrentClock() {
    Clock* c = g_clock.load(std::memory_order_acquire);
    if (c) return *c;
    static RealClock realClock;
    Clock* expected = nullptr;
    g_clock.compare_exchange_strong(expected, &realClock);
    return *g_clock.load();
}

void SetClock(Clock* clock) {
    g_clock.store(clock, std::memory_order_release);
    g_clockGeneration.fetch_add(1, std::memory_order_acq_rel);
}

uint64_t ClockGeneration() { return g_clockGeneration.load(std::memory_order_acquire); }

}  // namespace ksim
