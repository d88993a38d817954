// Processors that poll instead of halting, for machines whose idle
// processors wake late.
#include "kernel/KernelSim.h"

#include <pthread.h>
#include <sched.h>

namespace ksim {

namespace {
inline void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
}
}  // namespace

ProcessorPolling::ProcessorPolling() {
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    if (sched_getaffinity(0, sizeof allowed, &allowed) != 0) return;
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
        if (!CPU_ISSET(cpu, &allowed)) continue;
        threads_.emplace_back([this, cpu] {
            cpu_set_t one;
            CPU_ZERO(&one);
            CPU_SET(cpu, &one);
            pthread_setaffinity_np(pthread_self(), sizeof one, &one);
            // SCHED_IDLE needs no privilege and yields to every other thread.
            sched_param none{};
            pthread_setschedparam(pthread_self(), SCHED_IDLE, &none);
            while (!stop_.load(std::memory_order_relaxed)) CpuRelax();
        });
    }
}

ProcessorPolling::~ProcessorPolling() {
    stop_.store(true);
    for (std::thread& t : threads_) t.join();
}

}  // namespace ksim
