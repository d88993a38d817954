// The extended processor state: saves and restores around kernel code that
// uses vector registers, really carried out with XSAVE/XRSTOR so they cost
// what they cost, and the verifier's view of the live saves of each thread.
#include "kernel/KernelSim.h"

#include <atomic>
#include <cstdio>
#include <memory>
#include <vector>

#if defined(__x86_64__)
#include <cpuid.h>
#endif

namespace ksim {
namespace {

constexpr ULONG kLiveSave = MakePoolTag("XSav");
// What a save can cover; other bits of a feature mask are neither saved nor
// counted as covered.
constexpr ULONG64 kKnownFeatures = XSTATE_MASK_LEGACY | XSTATE_MASK_AVX;

// A standard-format XSAVE area for the known features: the legacy region
// (512 bytes), the header (64) and the AVX upper halves (256). XRSTOR faults
// on a header with reserved bytes set, so areas start zeroed.
struct alignas(64) Area {
    unsigned char bytes[1024];
};

thread_local XSTATE_SAVE* t_innermost = nullptr;
thread_local size_t t_depth = 0;
thread_local std::vector<std::unique_ptr<Area>> t_areas;  // one per nesting depth, kept for reuse
thread_local char t_threadToken;                          // its address identifies the thread

std::atomic<uint64_t> g_outstanding{0};
std::atomic<int> g_failNext{0};

// The known features this processor has and the OS has enabled (XCR0).
ULONG64 EnabledFeatures() {
#if defined(__x86_64__)
    static const ULONG64 enabled = [] {
        unsigned a = 0, b = 0, c = 0, d = 0;
        if (!__get_cpuid(1, &a, &b, &c, &d) || !(c & bit_OSXSAVE)) return ULONG64{0};
        uint32_t low = 0, high = 0;
        asm volatile("xgetbv" : "=a"(low), "=d"(high) : "c"(0));
        return ((ULONG64{high} << 32) | low) & kKnownFeatures;
    }();
    return enabled;
#else
    return 0;
#endif
}

void SaveRegisters(Area* area, ULONG64 features) {
#if defined(__x86_64__)
    asm volatile("xsave64 %0"
                 : "+m"(area->bytes)
                 : "a"(static_cast<uint32_t>(features)), "d"(static_cast<uint32_t>(features >> 32)));
#else
    (void)area;
    (void)features;
#endif
}

// The restored registers are the caller's again; the compiler must not keep
// anything of its own in them across the instruction.
void RestoreRegisters(const Area* area, ULONG64 features) {
#if defined(__x86_64__)
    asm volatile("xrstor64 %0"
                 :
                 : "m"(area->bytes), "a"(static_cast<uint32_t>(features)),
                   "d"(static_cast<uint32_t>(features >> 32))
                 : "memory", "xmm0", "xmm1", "xmm2", "xmm3", "xmm4", "xmm5", "xmm6", "xmm7", "xmm8", "xmm9",
                   "xmm10", "xmm11", "xmm12", "xmm13", "xmm14", "xmm15");
#else
    (void)area;
    (void)features;
#endif
}

Area* AreaForDepth(size_t depth) {
    while (t_areas.size() <= depth) t_areas.push_back(std::make_unique<Area>());
    return t_areas[depth].get();
}

bool IsLiveOnThisThread(const XSTATE_SAVE* save) {
    for (const XSTATE_SAVE* s = t_innermost; s; s = s->PlatformPrevious)
        if (s == save) return true;
    return false;
}

std::string Hex(ULONG64 v) {
    char text[24];
    std::snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(v));
    return text;
}

void Forget(XSTATE_SAVE* save) {
    t_innermost = save->PlatformPrevious;
    save->PlatformMagic = 0;
    --t_depth;
    g_outstanding.fetch_sub(1);
}

}  // namespace

uint64_t ExtendedStateSavesOutstanding() { return g_outstanding.load(); }

void FailNextExtendedStateSaves(int count) { g_failNext.store(count); }

void CheckExtendedStateOnLower(KIRQL newIrql) {
    if (!t_innermost || t_innermost->PlatformIrql <= newIrql) return;
    ReportViolation("xstate-save-not-restored",
                    "IRQL lowered to " + std::to_string(newIrql) + " with a save made at IRQL " +
                        std::to_string(t_innermost->PlatformIrql) + " never restored");
    while (t_innermost && t_innermost->PlatformIrql > newIrql) Forget(t_innermost);
}

}  // namespace ksim

using namespace ksim;

NTSTATUS KeSaveExtendedProcessorState(ULONG64 features, PXSTATE_SAVE save) {
    const KIRQL irql = KeGetCurrentIrql();
    if (irql > DISPATCH_LEVEL) {
        ReportViolation("xstate-save-irql", "KeSaveExtendedProcessorState at IRQL " + std::to_string(irql));
        return STATUS_INVALID_DEVICE_STATE;
    }
    // Linking a live record again would make the thread's chain a loop.
    if (IsLiveOnThisThread(save)) {
        ReportViolation("xstate-save-reused", "saving into a record that holds a save not yet restored");
        return STATUS_INVALID_PARAMETER;
    }
    for (int n = g_failNext.load(); n > 0;)
        if (g_failNext.compare_exchange_weak(n, n - 1)) return STATUS_INSUFFICIENT_RESOURCES;

    Area* area = AreaForDepth(t_depth);
    const ULONG64 saved = features & EnabledFeatures();
    if (saved) SaveRegisters(area, saved);
    save->PlatformPrevious = t_innermost;
    save->PlatformThread = &t_threadToken;
    save->PlatformFeatures = features & kKnownFeatures;
    save->PlatformArea = area;
    save->PlatformMagic = kLiveSave;
    save->PlatformIrql = irql;
    t_innermost = save;
    ++t_depth;
    g_outstanding.fetch_add(1);
    return STATUS_SUCCESS;
}

void KeRestoreExtendedProcessorState(PXSTATE_SAVE save) {
    if (!save || save->PlatformMagic != kLiveSave) {
        ReportViolation("xstate-restore-not-saved", "restoring extended state that was not saved");
        return;
    }
    if (save->PlatformThread != &t_threadToken) {
        ReportViolation("xstate-restore-other-thread", "restoring extended state saved by another thread");
        return;
    }
    if (save != t_innermost) {
        ReportViolation(IsLiveOnThisThread(save) ? "xstate-restore-out-of-order" : "xstate-restore-not-saved",
                        IsLiveOnThisThread(save) ? "restoring a save before the saves nested in it"
                                                 : "restoring extended state that is no longer saved");
        return;
    }
    const KIRQL irql = KeGetCurrentIrql();
    if (save->PlatformIrql != irql) {
        ReportViolation("xstate-restore-irql", "restoring at IRQL " + std::to_string(irql) + " a save made at IRQL " +
                                                   std::to_string(save->PlatformIrql));
        return;
    }
    const ULONG64 saved = save->PlatformFeatures & EnabledFeatures();
    if (saved) RestoreRegisters(static_cast<const Area*>(save->PlatformArea), saved);
    Forget(save);
}

void KeNoteExtendedStateUse(ULONG64 features) {
    ULONG64 covered = 0;
    for (const XSTATE_SAVE* s = t_innermost; s; s = s->PlatformPrevious) covered |= s->PlatformFeatures;
    if (features & ~covered)
        ReportViolation("avx-without-saved-state", "extended state " + Hex(features & ~covered) + " used at IRQL " +
                                                       std::to_string(KeGetCurrentIrql()) + " with no save over it");
}

BOOLEAN ExIsProcessorFeaturePresent(ULONG feature) {
#if defined(__x86_64__) || defined(__i386__)
    static const bool ssse3 = __builtin_cpu_supports("ssse3");
    static const bool avx2 = __builtin_cpu_supports("avx2") && (ksim::EnabledFeatures() & XSTATE_MASK_AVX);
    switch (feature) {
    case PF_SSSE3_INSTRUCTIONS_AVAILABLE:
        return ssse3;
    case PF_AVX2_INSTRUCTIONS_AVAILABLE:
        return avx2;
    default:
        return FALSE;
    }
#else
    (void)feature;
    return FALSE;
#endif
}
