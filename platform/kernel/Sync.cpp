// IRQL emulation, spin locks, events, waits, interlocked operations and the
// performance counter.
#include "kernel/KernelSim.h"

#include <chrono>
#include <thread>
#include <unordered_map>

namespace ksim {
namespace {
thread_local KIRQL t_irql = PASSIVE_LEVEL;
thread_local char t_threadToken;  // its address identifies the thread
}  // namespace

// One lock and condition for every dispatcher object: waits are rare and
// short, and a single condition keeps wake-ups simple and correct.
std::mutex& DispatcherMutex() {
    static std::mutex m;
    return m;
}
std::condition_variable& DispatcherCondition() {
    static std::condition_variable cv;
    return cv;
}

}  // namespace ksim

using namespace ksim;

KIRQL KeGetCurrentIrql() { return t_irql; }

void KeRaiseIrql(KIRQL newIrql, KIRQL* oldIrql) {
    if (newIrql < t_irql)
        ReportViolation("irql-raise-lower", "KeRaiseIrql to " + std::to_string(newIrql) + " from " +
                                                std::to_string(t_irql));
    *oldIrql = t_irql;
    t_irql = newIrql;
}

void KeLowerIrql(KIRQL newIrql) {
    if (newIrql > t_irql)
        ReportViolation("irql-lower-raise", "KeLowerIrql to " + std::to_string(newIrql) + " from " +
                                                std::to_string(t_irql));
    CheckExtendedStateOnLower(newIrql);
    t_irql = newIrql;
}

KIRQL KeRaiseIrqlToDpcLevel() {
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    return old;
}

void KeInitializeSpinLock(PKSPIN_LOCK lock) {
    lock->owner = nullptr;
    lock->locked = 0;
}

void KeAcquireSpinLockAtDpcLevel(PKSPIN_LOCK lock) {
    if (t_irql < DISPATCH_LEVEL) ReportViolation("spinlock-below-dispatch", "spin lock taken below dispatch level");
    if (__atomic_load_n(&lock->owner, __ATOMIC_RELAXED) == &t_threadToken) {
        ReportViolation("spinlock-recursive", "spin lock acquired twice by the same thread");
        return;
    }
    for (unsigned spins = 0;; ++spins) {
        int expected = 0;
        if (__atomic_compare_exchange_n(&lock->locked, &expected, 1, false, __ATOMIC_ACQUIRE, __ATOMIC_RELAXED)) break;
        // On Windows the holder runs at dispatch level and nothing preempts
        // it; here it may be a normal thread that real-time spinners keep
        // off the processors, so a long wait sleeps and lets it finish.
        if (spins > 1024) {
            std::this_thread::sleep_for(std::chrono::microseconds(20));
        } else if (spins > 64) {
            std::this_thread::yield();
        }
    }
    __atomic_store_n(&lock->owner, static_cast<void*>(&t_threadToken), __ATOMIC_RELAXED);
}

void KeReleaseSpinLockFromDpcLevel(PKSPIN_LOCK lock) {
    if (__atomic_load_n(&lock->owner, __ATOMIC_RELAXED) != &t_threadToken) {
        ReportViolation("spinlock-not-held", "releasing a spin lock this thread does not hold");
        return;
    }
    __atomic_store_n(&lock->owner, static_cast<void*>(nullptr), __ATOMIC_RELAXED);
    __atomic_store_n(&lock->locked, 0, __ATOMIC_RELEASE);
}

void KeAcquireSpinLock(PKSPIN_LOCK lock, KIRQL* oldIrql) {
    KeRaiseIrql(DISPATCH_LEVEL, oldIrql);
    KeAcquireSpinLockAtDpcLevel(lock);
}

void KeReleaseSpinLock(PKSPIN_LOCK lock, KIRQL oldIrql) {
    KeReleaseSpinLockFromDpcLevel(lock);
    KeLowerIrql(oldIrql);
}

LONG InterlockedIncrement(volatile LONG* v) { return __atomic_add_fetch(v, 1, __ATOMIC_SEQ_CST); }
LONG InterlockedDecrement(volatile LONG* v) { return __atomic_sub_fetch(v, 1, __ATOMIC_SEQ_CST); }
LONG InterlockedExchange(volatile LONG* v, LONG value) { return __atomic_exchange_n(v, value, __ATOMIC_SEQ_CST); }
LONG InterlockedExchangeAdd(volatile LONG* v, LONG value) { return __atomic_fetch_add(v, value, __ATOMIC_SEQ_CST); }
LONG InterlockedCompareExchange(volatile LONG* v, LONG exchange, LONG comparand) {
    __atomic_compare_exchange_n(v, &comparand, exchange, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
    return comparand;
}
LONG InterlockedOr(volatile LONG* v, LONG value) { return __atomic_fetch_or(v, value, __ATOMIC_SEQ_CST); }
LONG InterlockedAnd(volatile LONG* v, LONG value) { return __atomic_fetch_and(v, value, __ATOMIC_SEQ_CST); }
PVOID InterlockedExchangePointer(PVOID volatile* target, PVOID value) {
    return __atomic_exchange_n(target, value, __ATOMIC_SEQ_CST);
}
PVOID InterlockedCompareExchangePointer(PVOID volatile* target, PVOID exchange, PVOID comparand) {
    __atomic_compare_exchange_n(target, &comparand, exchange, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
    return comparand;
}
LONG64 InterlockedExchange64(volatile LONG64* v, LONG64 value) {
    return __atomic_exchange_n(v, value, __ATOMIC_SEQ_CST);
}
LONG64 InterlockedExchangeAdd64(volatile LONG64* v, LONG64 value) {
    return __atomic_fetch_add(v, value, __ATOMIC_SEQ_CST);
}
LONG64 InterlockedCompareExchange64(volatile LONG64* v, LONG64 exchange, LONG64 comparand) {
    __atomic_compare_exchange_n(v, &comparand, exchange, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
    return comparand;
}

void KeInitializeEvent(PKEVENT event, EVENT_TYPE type, BOOLEAN state) {
    event->Header.Type = static_cast<UCHAR>(type);
    event->Header.SignalState = state ? 1 : 0;
    InitializeListHead(&event->Header.WaitListHead);
}

// Windows queues waiters on the wait list head: zero-filled or copied from
// another event, it sends the first waiter or setter through a wild pointer.
// (Waiters here wait on the platform's condition, so the list stays empty.)
static void CheckInitialised(const KEVENT* event, const char* what) {
    const LIST_ENTRY* head = &event->Header.WaitListHead;
    if (head->Flink != head || head->Blink != head)
        ReportViolation("event-not-initialised", std::string(what) + " on an event KeInitializeEvent never set up");
}

// Events whose waiters are in another process (a client's events given to a
// driver by handle). Under the dispatcher mutex; the count spares every other
// event the lookup.
namespace {
std::unordered_map<PKEVENT, ksim::EventObserver>& Observers() {
    static auto* m = new std::unordered_map<PKEVENT, ksim::EventObserver>();
    return *m;
}
size_t g_observerCount = 0;

void TellObserver(PKEVENT event, LONG state) {
    if (g_observerCount == 0) return;
    auto it = Observers().find(event);
    if (it != Observers().end()) it->second(state);
}
}  // namespace

void ksim::SetEventObserver(PKEVENT event, EventObserver observer) {
    std::lock_guard<std::mutex> g(DispatcherMutex());
    if (observer)
        Observers()[event] = std::move(observer);
    else
        Observers().erase(event);
    g_observerCount = Observers().size();
}

LONG KeSetEvent(PKEVENT event, KPRIORITY, BOOLEAN) {
    CheckInitialised(event, "KeSetEvent");
    LONG previous;
    {
        std::lock_guard<std::mutex> g(DispatcherMutex());
        previous = event->Header.SignalState;
        event->Header.SignalState = 1;
        TellObserver(event, 1);
    }
    DispatcherCondition().notify_all();
    return previous;
}

void KeClearEvent(PKEVENT event) {
    CheckInitialised(event, "KeClearEvent");
    std::lock_guard<std::mutex> g(DispatcherMutex());
    event->Header.SignalState = 0;
    TellObserver(event, 0);
}

LONG KeResetEvent(PKEVENT event) {
    CheckInitialised(event, "KeResetEvent");
    std::lock_guard<std::mutex> g(DispatcherMutex());
    LONG previous = event->Header.SignalState;
    event->Header.SignalState = 0;
    TellObserver(event, 0);
    return previous;
}

LONG KeReadStateEvent(PKEVENT event) {
    CheckInitialised(event, "KeReadStateEvent");
    std::lock_guard<std::mutex> g(DispatcherMutex());
    return event->Header.SignalState;
}

static Ticks DeadlineOf(PLARGE_INTEGER timeout) {
    if (!timeout) return kForever;
    Ticks now = CurrentClock().Now();
    if (timeout->QuadPart <= 0) return now - timeout->QuadPart;
    return timeout->QuadPart;  // absolute
}

NTSTATUS KeWaitForSingleObject(PVOID object, KWAIT_REASON, KPROCESSOR_MODE, BOOLEAN, PLARGE_INTEGER timeout) {
    if (t_irql >= DISPATCH_LEVEL && !(timeout && timeout->QuadPart == 0)) {
        ReportViolation("wait-at-dispatch", "waiting on an object at dispatch level");
        return STATUS_TIMEOUT;
    }
    auto* event = static_cast<PKEVENT>(object);
    CheckInitialised(event, "KeWaitForSingleObject");
    Ticks deadline = DeadlineOf(timeout);
    std::unique_lock<std::mutex> lk(DispatcherMutex());
    bool ok = CurrentClock().WaitUntil(lk, DispatcherCondition(), deadline, [event] {
        if (event->Header.SignalState == 0) return false;
        if (event->Header.Type == SynchronizationEvent) event->Header.SignalState = 0;
        return true;
    });
    return ok ? STATUS_SUCCESS : STATUS_TIMEOUT;
}

NTSTATUS KeDelayExecutionThread(KPROCESSOR_MODE, BOOLEAN, PLARGE_INTEGER interval) {
    if (t_irql >= DISPATCH_LEVEL) {
        ReportViolation("delay-at-dispatch", "KeDelayExecutionThread at dispatch level");
        return STATUS_SUCCESS;
    }
    // Negative: relative; positive: an absolute system time, as on Windows.
    if (interval->QuadPart < 0) {
        CurrentClock().Delay(-interval->QuadPart);
    } else {
        CurrentClock().DelayUntil(interval->QuadPart - kSystemTimeAtBoot);
    }
    return STATUS_SUCCESS;
}

namespace {
std::atomic<int64_t> g_performanceFrequency{kDefaultPerformanceFrequency};
}

void ksim::SetPerformanceFrequency(int64_t hertz) {
    g_performanceFrequency.store(hertz > 0 ? hertz : kDefaultPerformanceFrequency);
}

LARGE_INTEGER KeQueryPerformanceCounter(PLARGE_INTEGER frequency) {
    const int64_t hertz = g_performanceFrequency.load();
    if (frequency) frequency->QuadPart = hertz;
    LARGE_INTEGER r;
    // In real time it is the system's counter, counted from boot as on
    // Windows, so that a time the driver stamps into a request compares with
    // the client's QueryPerformanceCounter in its own process.
    Clock& clock = CurrentClock();
    const Ticks now = clock.IsVirtual() ? clock.Now()
                                        : std::chrono::duration_cast<std::chrono::nanoseconds>(
                                              std::chrono::steady_clock::now().time_since_epoch())
                                                  .count() /
                                              100;
    // Whole seconds and the rest apart, so the product never overflows.
    r.QuadPart = now / kTicksPerSecond * hertz + now % kTicksPerSecond * hertz / kTicksPerSecond;
    return r;
}

void KeQuerySystemTime(PLARGE_INTEGER time) {
    // 1601-based like Windows; the offset only needs to be plausible.
    time->QuadPart = kSystemTimeAtBoot + CurrentClock().Now();
}

namespace ksim {
// Runs fn at dispatch level on this thread, as a DPC would.
void RunAtDispatch(const std::function<void()>& fn) {
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    fn();
    KeLowerIrql(old);
}
}  // namespace ksim
