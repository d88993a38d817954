// Saving and restoring the extended processor state: nesting per thread, the
// verifier's view of misuse, and vector use that no save covers.
#include "KernelFixture.h"

#include <functional>
#include <thread>

#if defined(__x86_64__)
#include <xmmintrin.h>
#endif

namespace {

using Rules = std::vector<std::string>;

// An ASSERT inside a void helper ends only the helper: a failed save is recorded as a fatal
// failure, but the calling case runs on, so its later restore meets a record that was never saved.
void Save(ULONG64 features, XSTATE_SAVE* save) {
    ASSERT_EQ(KeSaveExtendedProcessorState(features, save), STATUS_SUCCESS);
}

// Runs fn at `irql` on this thread and comes back to passive level.
void AtIrql(KIRQL irql, const std::function<void()>& fn) {
    KIRQL old;
    // old keeps the level in force before the raise, and the lowering goes back to it; every
    // caller here starts at passive level, which the loop below checks after each case.
    KeRaiseIrql(irql, &old);
    fn();
    KeLowerIrql(old);
}

// Every case runs on one fixture, one after another, so a case must leave no save outstanding and
// the level at passive, or the cases after it fail too.
TEST_F(KernelFixture, ExtendedStateSavesNestPerThreadAndCoverOnlyWhatTheySaved) {
    struct Case {
        const char* what;
        std::function<void()> run;
        Rules expected;
    };
    const std::vector<Case> cases = {
        {"no save at passive level", [] { KeNoteExtendedStateUse(XSTATE_MASK_AVX); }, {"avx-without-saved-state"}},
        {"no save at dispatch level", [] { AtIrql(DISPATCH_LEVEL, [] { KeNoteExtendedStateUse(XSTATE_MASK_AVX); }); },
         {"avx-without-saved-state"}},
        {"AVX saved at dispatch level",
         [] {
             AtIrql(DISPATCH_LEVEL, [] {
                 XSTATE_SAVE s;
                 Save(XSTATE_MASK_AVX, &s);
                 KeNoteExtendedStateUse(XSTATE_MASK_AVX);
                 KeRestoreExtendedProcessorState(&s);
             });
         },
         {}},
        {"legacy state saved, AVX used",
         [] {
             XSTATE_SAVE s;
             Save(XSTATE_MASK_LEGACY, &s);
             KeNoteExtendedStateUse(XSTATE_MASK_AVX);
             KeRestoreExtendedProcessorState(&s);
         },
         {"avx-without-saved-state"}},
        {"AVX used after the restore",
         [] {
             XSTATE_SAVE s;
             Save(XSTATE_MASK_AVX, &s);
             KeRestoreExtendedProcessorState(&s);
             KeNoteExtendedStateUse(XSTATE_MASK_AVX);
         },
         {"avx-without-saved-state"}},
        {"nested saves restored innermost first",
         [] {
             XSTATE_SAVE outer, inner;
             Save(XSTATE_MASK_LEGACY, &outer);
             AtIrql(DISPATCH_LEVEL, [&] {
                 // The inner save is taken at dispatch level and restored there before the level
                 // drops; the use between is covered for legacy and AVX together because the outer
                 // legacy save is still live.
                 Save(XSTATE_MASK_AVX, &inner);
                 KeNoteExtendedStateUse(XSTATE_MASK_LEGACY | XSTATE_MASK_AVX);
                 KeRestoreExtendedProcessorState(&inner);
             });
             KeRestoreExtendedProcessorState(&outer);
         },
         {}},
        {"outer save restored before the inner one",
         [] {
             XSTATE_SAVE outer, inner;
             Save(XSTATE_MASK_AVX, &outer);
             Save(XSTATE_MASK_AVX, &inner);
             // Restoring the outer record while the inner one is live is reported and leaves the
             // outer save live: the expected list holds that one rule, and the later restore of
             // outer ends it without another.
             KeRestoreExtendedProcessorState(&outer);
             KeRestoreExtendedProcessorState(&inner);
             KeRestoreExtendedProcessorState(&outer);
         },
         {"xstate-restore-out-of-order"}},
        {"restoring a record never saved",
         [] {
             XSTATE_SAVE s{};
             KeRestoreExtendedProcessorState(&s);
         },
         {"xstate-restore-not-saved"}},
        {"restoring twice",
         [] {
             XSTATE_SAVE s;
             Save(XSTATE_MASK_AVX, &s);
             KeRestoreExtendedProcessorState(&s);
             KeRestoreExtendedProcessorState(&s);
         },
         {"xstate-restore-not-saved"}},
        {"saving into a record still live",
         [] {
             XSTATE_SAVE s;
             Save(XSTATE_MASK_AVX, &s);
             // A second save into a live record is refused and reported; the single restore below
             // then ends the first save, which brings the outstanding count back.
             EXPECT_NE(KeSaveExtendedProcessorState(XSTATE_MASK_AVX, &s), STATUS_SUCCESS);
             KeRestoreExtendedProcessorState(&s);
         },
         {"xstate-save-reused"}},
        {"restored at another IRQL",
         [] {
             XSTATE_SAVE s;
             Save(XSTATE_MASK_AVX, &s);
             // The restore at dispatch level does not match the passive level of the save; it is
             // reported and leaves the save live, so the passive restore after it ends it without
             // another report.
             AtIrql(DISPATCH_LEVEL, [&] { KeRestoreExtendedProcessorState(&s); });
             KeRestoreExtendedProcessorState(&s);
         },
         {"xstate-restore-irql"}},
        {"saved above dispatch level",
         [] {
             AtIrql(DISPATCH_LEVEL + 1, [] {
                 XSTATE_SAVE s;
                 EXPECT_NE(KeSaveExtendedProcessorState(XSTATE_MASK_AVX, &s), STATUS_SUCCESS);
             });
         },
         {"xstate-save-irql"}},
        {"a completion returns without restoring",
         [] {
             XSTATE_SAVE s;
             // The save is made inside a routine run at dispatch level that returns without
             // restoring; that is reported, the save ends with it (the outstanding count comes
             // back), so the use at passive level is uncovered.
             ksim::RunAtDispatch([&] { Save(XSTATE_MASK_AVX, &s); });
             KeNoteExtendedStateUse(XSTATE_MASK_AVX);
         },
         {"xstate-save-not-restored", "avx-without-saved-state"}},
        {"restored on another thread",
         [] {
             XSTATE_SAVE s;
             Save(XSTATE_MASK_AVX, &s);
             // A restore from another thread is reported and does not end the save, which the
             // owning thread then restores.
             std::thread([&] { KeRestoreExtendedProcessorState(&s); }).join();
             KeRestoreExtendedProcessorState(&s);
         },
         {"xstate-restore-other-thread"}},
        {"a save covers only its own thread",
         [] {
             XSTATE_SAVE s;
             Save(XSTATE_MASK_AVX, &s);
             std::thread([] { KeNoteExtendedStateUse(XSTATE_MASK_AVX); }).join();
             KeRestoreExtendedProcessorState(&s);
         },
         {"avx-without-saved-state"}},
    };
    // Taken once before the loop: each case must return the count of live saves to this value.
    const uint64_t outstanding = ksim::ExtendedStateSavesOutstanding();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        c.run();
        EXPECT_EQ(TakeViolations(), c.expected);
        EXPECT_EQ(ksim::ExtendedStateSavesOutstanding(), outstanding);
        EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
    }
}

TEST_F(KernelFixture, FailedSaveLeavesNothingToRestoreAndCoversNothing) {
    // Only the very next save is made to fail; the save at the bottom succeeding shows the count
    // of one was used up.
    ksim::FailNextExtendedStateSaves(1);
    XSTATE_SAVE failed;
    EXPECT_EQ(KeSaveExtendedProcessorState(XSTATE_MASK_AVX, &failed), STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(ksim::ExtendedStateSavesOutstanding(), 0u);
    KeNoteExtendedStateUse(XSTATE_MASK_AVX);
    EXPECT_EQ(TakeViolations(), Rules{"avx-without-saved-state"});

    XSTATE_SAVE s;
    EXPECT_EQ(KeSaveExtendedProcessorState(XSTATE_MASK_AVX, &s), STATUS_SUCCESS) << "only one save was to fail";
    KeRestoreExtendedProcessorState(&s);
}

#if defined(__x86_64__)
// The registers really come back: MXCSR belongs to the legacy SSE state, and
// a rounding mode changed between save and restore is undone.
TEST_F(KernelFixture, RestoreGivesBackTheRegistersTheSaveTook) {
    const unsigned before = _mm_getcsr();
    // The rounding field of MXCSR is the two bits of _MM_ROUND_MASK; adding _MM_ROUND_DOWN steps
    // to the next mode and the mask wraps it, so nearest becomes down, and toward zero (0x6000 +
    // 0x2000 = 0x8000) becomes nearest.
    const unsigned rounding = ((before & _MM_ROUND_MASK) + _MM_ROUND_DOWN) & _MM_ROUND_MASK;  // the next mode
    const unsigned changed = (before & ~_MM_ROUND_MASK) | rounding;
    XSTATE_SAVE outer, inner;
    Save(XSTATE_MASK_LEGACY | XSTATE_MASK_AVX, &outer);
    _mm_setcsr(changed);
    Save(XSTATE_MASK_LEGACY, &inner);
    // Setting the old mode back before the inner restore makes that restore visible: it must bring
    // the changed mode back.
    _mm_setcsr(before);
    KeRestoreExtendedProcessorState(&inner);
    EXPECT_EQ(_mm_getcsr(), changed) << "the inner save took the changed mode";
    KeRestoreExtendedProcessorState(&outer);
    EXPECT_EQ(_mm_getcsr(), before);
}
#endif

}  // namespace
