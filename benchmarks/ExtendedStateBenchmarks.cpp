// Cost of saving and restoring the extended processor state at dispatch level
// (the save/restore pair a completion routine pays around vector code), so
// the driver can choose between one pair per completion and one per
// conversion. Run with tools/run-benchmarks.sh.
#include "wdm.h"

#include <benchmark/benchmark.h>

namespace {

// The code a save interrupts may or may not have the AVX upper halves in use;
// in use, the processor has more to write and to read back.
bool HasAvx() {
#if defined(__x86_64__)
    return __builtin_cpu_supports("avx");
#else
    return false;
#endif
}

void DirtyUpperHalves() {
#if defined(__x86_64__)
    asm volatile("vpcmpeqd %%ymm15, %%ymm15, %%ymm15" ::: "xmm15");
#endif
}

void CleanUpperHalves() {
#if defined(__x86_64__)
    asm volatile("vzeroupper" ::: "xmm0", "xmm1", "xmm2", "xmm3", "xmm4", "xmm5", "xmm6", "xmm7", "xmm8", "xmm9",
                 "xmm10", "xmm11", "xmm12", "xmm13", "xmm14", "xmm15");
#endif
}

// Arguments: the feature mask saved, and whether the interrupted code's upper
// halves are in use.
void BM_SaveRestorePair(benchmark::State& st) {
    const auto features = static_cast<ULONG64>(st.range(0));
    const bool dirty = st.range(1) != 0;
    if (dirty && !HasAvx()) {
        st.SkipWithError("no AVX on this processor");
        return;
    }
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    for (auto _ : st) {
        if (dirty) DirtyUpperHalves();
        XSTATE_SAVE save;
        if (KeSaveExtendedProcessorState(features, &save) != STATUS_SUCCESS) {
            st.SkipWithError("save failed");
            break;
        }
        KeNoteExtendedStateUse(features);
        KeRestoreExtendedProcessorState(&save);
    }
    if (HasAvx()) CleanUpperHalves();
    KeLowerIrql(old);
}
BENCHMARK(BM_SaveRestorePair)
    ->ArgNames({"features", "dirty"})
    ->Args({static_cast<int64_t>(XSTATE_MASK_AVX), 0})
    ->Args({static_cast<int64_t>(XSTATE_MASK_AVX), 1})
    ->Args({static_cast<int64_t>(XSTATE_MASK_LEGACY | XSTATE_MASK_AVX), 1});

// A pair per conversion inside a pair per completion: what the inner pair adds.
void BM_NestedPair(benchmark::State& st) {
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    XSTATE_SAVE outer;
    if (KeSaveExtendedProcessorState(XSTATE_MASK_AVX, &outer) != STATUS_SUCCESS) {
        st.SkipWithError("save failed");
        KeLowerIrql(old);
        return;
    }
    for (auto _ : st) {
        XSTATE_SAVE inner;
        if (KeSaveExtendedProcessorState(XSTATE_MASK_AVX, &inner) != STATUS_SUCCESS) {
            st.SkipWithError("save failed");
            break;
        }
        KeRestoreExtendedProcessorState(&inner);
    }
    KeRestoreExtendedProcessorState(&outer);
    KeLowerIrql(old);
}
BENCHMARK(BM_NestedPair);

// The stand-in's note on entering vector code (not a cost Windows has).
void BM_NoteUse(benchmark::State& st) {
    XSTATE_SAVE save;
    if (KeSaveExtendedProcessorState(XSTATE_MASK_AVX, &save) != STATUS_SUCCESS) {
        st.SkipWithError("save failed");
        return;
    }
    for (auto _ : st) KeNoteExtendedStateUse(XSTATE_MASK_AVX);
    KeRestoreExtendedProcessorState(&save);
}
BENCHMARK(BM_NoteUse);

}  // namespace

BENCHMARK_MAIN();
