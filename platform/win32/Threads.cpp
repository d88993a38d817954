// Threads, their priorities, and the clocks user mode reads.
#include "win32/HandleTable.h"

#include <atomic>
#include <cstdio>
#include <pthread.h>
#include <sched.h>
#include <thread>
#include <time.h>
#include <unistd.h>

namespace win32 {
namespace {
// Tags thread handles so that LookupHandle returns only ThreadObjects for them.
const HandleKind kThreadKind("thread");

// Shared between the handle table and the running thread's lambda, so it outlives both a closed
// handle and the thread itself.
class ThreadObject final : public HandleObject {
public:
    ThreadObject() : HandleObject(kThreadKind) {}
    bool Waitable() const override { return true; }
    // A wait on a thread handle ends once done is set; acquire pairs with the release store in
    // CreateThread, so a waiter that sees done also sees exitCode.
    bool IsSignalled() const override { return done.load(std::memory_order_acquire); }
    std::atomic<bool> done{false};
    std::atomic<DWORD> exitCode{STILL_ACTIVE};
    std::atomic<int> priority{THREAD_PRIORITY_NORMAL};
    pthread_t native{};
    DWORD id = 0;
};

// One counter serves both threads made by CreateThread and threads that first ask for their id, so
// no two get the same id.
std::atomic<DWORD> g_nextThreadId{0x1000};
// Zero means this thread has taken no id yet.
thread_local DWORD t_threadId = 0;
// Holds only what was set through the GetCurrentThread pseudo-handle.
thread_local int t_priority = THREAD_PRIORITY_NORMAL;

// Real-time scheduling for the time-critical levels where the system grants
// it; else the thread keeps its normal policy. Said once when refused.
void ApplyPriority(pthread_t thread, int priority) {
    sched_param p{};
    // Levels from THREAD_PRIORITY_HIGHEST up ask for SCHED_FIFO, TIME_CRITICAL at 80 and HIGHEST
    // at 60; the exchange lets only the first refusal print.
    if (priority >= THREAD_PRIORITY_HIGHEST) {
        p.sched_priority = priority == THREAD_PRIORITY_TIME_CRITICAL ? 80 : 60;
        if (pthread_setschedparam(thread, SCHED_FIFO, &p) == 0) return;
        static std::atomic<bool> told{false};
        if (!told.exchange(true))
            std::fprintf(stderr, "koralin: real-time scheduling refused by the system; high-priority threads run "
                                 "with normal scheduling\n");
        return;
    }
    // Every lower level, IDLE included, goes back to SCHED_OTHER, which takes only priority 0.
    p.sched_priority = 0;
    pthread_setschedparam(thread, SCHED_OTHER, &p);
}

int64_t MonotonicNs() {
    timespec t{};
    ::clock_gettime(CLOCK_MONOTONIC, &t);
    // Widening tv_sec first keeps the multiply from overflowing where time_t is 32 bits.
    return int64_t{t.tv_sec} * 1'000'000'000 + t.tv_nsec;
}
}  // namespace
}  // namespace win32

using namespace win32;

HANDLE WINAPI CreateThread(LPSECURITY_ATTRIBUTES, SIZE_T, LPTHREAD_START_ROUTINE start, LPVOID parameter,
                           DWORD creationFlags, LPDWORD threadId) {
    // A suspended start is not supported, so the call fails rather than running the thread at
    // once.
    if (!start || (creationFlags & CREATE_SUSPENDED)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    auto thread = std::make_shared<ThreadObject>();
    thread->id = g_nextThreadId++;
    // The lambda holds a shared_ptr, keeping the object alive even if the handle is closed first;
    // it sets t_threadId before start runs, so GetCurrentThreadId inside the thread matches the id
    // returned here.
    std::thread t([thread, start, parameter] {
        t_threadId = thread->id;
        const DWORD code = start(parameter);
        // exitCode is stored before the release store of done, so a reader that sees done never
        // reads STILL_ACTIVE.
        thread->exitCode.store(code);
        thread->done.store(true, std::memory_order_release);
        NotifyWaiters();
    });
    // The native handle must be taken before detach, which leaves t with no thread.
    thread->native = t.native_handle();
    t.detach();  // its handle, not a join, tells when it is done
    if (threadId) *threadId = thread->id;
    return InsertHandle(thread);
}

// -2 is the current-thread pseudo-handle; it is in no table, so SetThreadPriority and
// GetThreadPriority check for it before any lookup.
HANDLE WINAPI GetCurrentThread() { return reinterpret_cast<HANDLE>(static_cast<LONG_PTR>(-2)); }

DWORD WINAPI GetCurrentThreadId() {
    if (t_threadId == 0) t_threadId = g_nextThreadId++;
    return t_threadId;
}

DWORD WINAPI GetCurrentProcessId() { return static_cast<DWORD>(::getpid()); }

BOOL WINAPI SetThreadPriority(HANDLE thread, int priority) {
    // Accepted levels: IDLE, TIME_CRITICAL, and LOWEST through HIGHEST.
    if (priority != THREAD_PRIORITY_IDLE && priority != THREAD_PRIORITY_TIME_CRITICAL &&
        (priority < THREAD_PRIORITY_LOWEST || priority > THREAD_PRIORITY_HIGHEST)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (thread == GetCurrentThread()) {
        t_priority = priority;
        ApplyPriority(pthread_self(), priority);
        return TRUE;
    }
    auto t = LookupHandle<ThreadObject>(thread, kThreadKind);
    if (!t) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    t->priority = priority;
    // A finished thread keeps the stored level but is not rescheduled, since its pthread may no
    // longer exist.
    if (!t->done) ApplyPriority(t->native, priority);
    return TRUE;
}

int WINAPI GetThreadPriority(HANDLE thread) {
    if (thread == GetCurrentThread()) return t_priority;
    auto t = LookupHandle<ThreadObject>(thread, kThreadKind);
    if (!t) {
        SetLastError(ERROR_INVALID_HANDLE);
        return THREAD_PRIORITY_ERROR_RETURN;
    }
    return t->priority;
}

BOOL WINAPI GetExitCodeThread(HANDLE thread, LPDWORD exitCode) {
    auto t = LookupHandle<ThreadObject>(thread, kThreadKind);
    if (!t || !exitCode) {
        // A missing handle reports ERROR_INVALID_HANDLE, a valid one with a null output
        // ERROR_INVALID_PARAMETER; until the thread returns the code reads STILL_ACTIVE.
        SetLastError(t ? ERROR_INVALID_PARAMETER : ERROR_INVALID_HANDLE);
        return FALSE;
    }
    *exitCode = t->exitCode;
    return TRUE;
}

void WINAPI Sleep(DWORD milliseconds) {
    if (milliseconds == INFINITE) {
        // INFINITE never returns; pause wakes only for signals and the loop pauses again.
        for (;;) ::pause();
    }
    timespec t{static_cast<time_t>(milliseconds / 1000), static_cast<long>(milliseconds % 1000) * 1000000};
    // nanosleep writes the time left into t when a signal cuts it short, so the loop sleeps the
    // remainder: Sleep(1500) totals {1 s, 500000000 ns}.
    while (::nanosleep(&t, &t) != 0) {
    }
}

// The DWORD cast wraps the millisecond count every 2^32 ms, about 49.7 days.
DWORD WINAPI GetTickCount() { return static_cast<DWORD>(MonotonicNs() / 1'000'000); }
DWORD WINAPI timeGetTime() { return static_cast<DWORD>(MonotonicNs() / 1'000'000); }

// The counter runs at 10 MHz, as on most Windows machines; programs take the
// unit from QueryPerformanceFrequency all the same.
BOOL WINAPI QueryPerformanceCounter(LARGE_INTEGER* count) {
    if (!count) return FALSE;
    // 100 ns per count gives the 10 MHz that QueryPerformanceFrequency reports.
    count->QuadPart = MonotonicNs() / 100;
    return TRUE;
}

BOOL WINAPI QueryPerformanceFrequency(LARGE_INTEGER* frequency) {
    if (!frequency) return FALSE;
    frequency->QuadPart = 10'000'000;
    return TRUE;
}
