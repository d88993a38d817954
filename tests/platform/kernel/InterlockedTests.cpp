// Interlocked operations and barrier reads and writes: Windows' return values,
// no lost updates between processors, publication through release and
// acquire, and single-word accesses that never tear.
#include "wdm.h"

#include <gtest/gtest.h>

#include <thread>

namespace {

constexpr LONG64 kHigh = 0x1234'5678'0000'0000LL;  // differs from zero only in the upper half

TEST(Interlocked, OperationsReturnWhatWindowsReturns) {
    volatile LONG v = 5;
    EXPECT_EQ(InterlockedIncrement(&v), 6) << "the new value";
    EXPECT_EQ(InterlockedDecrement(&v), 5) << "the new value";
    EXPECT_EQ(InterlockedExchangeAdd(&v, 10), 5) << "the old value";
    EXPECT_EQ(InterlockedExchange(&v, -1), 15);
    EXPECT_EQ(InterlockedAnd(&v, 0x0F0), -1);
    EXPECT_EQ(InterlockedOr(&v, 0x00F), 0x0F0);
    EXPECT_EQ(InterlockedCompareExchange(&v, 7, 0), 0x0FF) << "no match: current value, unchanged";
    EXPECT_EQ(InterlockedCompareExchange(&v, 7, 0x0FF), 0x0FF);
    EXPECT_EQ(v, 7);

    // 64-bit words: the upper half takes part in every comparison and carry.
    volatile LONG64 w = 0;
    EXPECT_EQ(InterlockedCompareExchange64(&w, 1, kHigh), 0) << "equal in the lower half only";
    EXPECT_EQ(w, 0);
    EXPECT_EQ(InterlockedExchange64(&w, kHigh), 0);
    EXPECT_EQ(InterlockedCompareExchange64(&w, -2, kHigh), kHigh);
    EXPECT_EQ(InterlockedExchangeAdd64(&w, 0xFFFF'FFFFLL + 3), -2);
    EXPECT_EQ(w, 0x1'0000'0000LL);

    int a = 0, b = 0;
    PVOID volatile p = &a;
    EXPECT_EQ(InterlockedCompareExchangePointer(&p, nullptr, &b), &a);
    EXPECT_EQ(InterlockedExchangePointer(&p, &b), &a);
    EXPECT_EQ(InterlockedCompareExchangePointer(&p, nullptr, &b), &b);
    EXPECT_EQ(p, nullptr);
}

TEST(Interlocked, UpdatesFromTwoProcessorsAreNeverLost) {
    constexpr int kRounds = 200'000;
    constexpr LONG64 kStep = 0x1'0000'0001LL;  // both halves move
    volatile LONG count = 0;
    volatile LONG64 sum = 0;
    volatile LONG64 swapped = 0;
    auto work = [&] {
        for (int i = 0; i < kRounds; ++i) {
            InterlockedIncrement(&count);
            InterlockedExchangeAdd64(&sum, kStep);
            for (LONG64 seen = ReadNoFence64(&swapped);;) {
                const LONG64 was = InterlockedCompareExchange64(&swapped, seen + kStep, seen);
                if (was == seen) break;
                seen = was;
            }
        }
    };
    std::thread other(work);
    work();
    other.join();
    EXPECT_EQ(count, 2 * kRounds);
    EXPECT_EQ(sum, 2 * kRounds * kStep);
    EXPECT_EQ(swapped, 2 * kRounds * kStep);
}

// A writer fills a payload with plain stores, then releases a flag; the reader
// acquires the flag and must see the payload (ThreadSanitizer checks it too).
template <typename Publish, typename Observe>
void Handoff(Publish publish, Observe observe) {
    int payload[16] = {};
    std::thread writer([&] {
        for (int i = 0; i < 16; ++i) payload[i] = i + 1;
        publish(payload);
    });
    while (!observe()) std::this_thread::yield();
    for (int i = 0; i < 16; ++i) EXPECT_EQ(payload[i], i + 1);
    writer.join();
}

TEST(BarrierAccess, ReleaseWritePublishesWhatWasWrittenBeforeIt) {
    volatile LONG l = 0;
    Handoff([&](int*) { WriteRelease(&l, 1); }, [&] { return ReadAcquire(&l) != 0; });
    volatile LONG64 l64 = 0;
    Handoff([&](int*) { WriteRelease64(&l64, kHigh); }, [&] { return ReadAcquire64(&l64) == kHigh; });
    volatile ULONG u = 0;
    Handoff([&](int*) { WriteULongRelease(&u, 0xFFFF'FFFFu); }, [&] { return ReadULongAcquire(&u) == 0xFFFF'FFFFu; });
    volatile ULONG64 u64 = 0;
    Handoff([&](int*) { WriteULong64Release(&u64, ~0ull); }, [&] { return ReadULong64Acquire(&u64) == ~0ull; });
    PVOID volatile p = nullptr;
    Handoff([&](int* payload) { WritePointerRelease(&p, payload); }, [&] { return ReadPointerAcquire(&p) != nullptr; });
}

// A reader running beside a writer sees one of the written words, never a mix
// of two (meter bytes, masks and pace words are read this way).
TEST(BarrierAccess, NoFenceAccessesAreNeverTorn) {
    constexpr int kRounds = 200'000;
    alignas(8) volatile LONG64 word = 0;
    alignas(4) volatile ULONG mask = 0;
    PVOID volatile pointer = nullptr;
    volatile UCHAR meter = 0;
    int target = 0;
    volatile LONG done = 0;
    std::thread writer([&] {
        for (int i = 0; i < kRounds; ++i) {
            WriteNoFence64(&word, (i & 1) ? -1 : kHigh);
            WriteULongNoFence(&mask, (i & 1) ? 0xFFFF'0000u : 0x0000'FFFFu);
            WritePointerNoFence(&pointer, (i & 1) ? &target : nullptr);
            WriteUCharNoFence(&meter, (i & 1) ? 0xFF : 0x0F);
        }
        WriteRelease(&done, 1);
    });
    int torn = 0;
    while (!ReadAcquire(&done)) {
        const LONG64 w = ReadNoFence64(&word);
        const ULONG m = ReadULongNoFence(&mask);
        const PVOID p = ReadPointerNoFence(&pointer);
        const UCHAR b = ReadUCharNoFence(&meter);
        torn += (w != 0 && w != -1 && w != kHigh) + (m != 0 && m != 0xFFFF'0000u && m != 0x0000'FFFFu) +
                (p != nullptr && p != &target) + (b != 0 && b != 0xFF && b != 0x0F);
    }
    writer.join();
    EXPECT_EQ(torn, 0);
    EXPECT_EQ(ReadNoFence64(&word), -1);
    EXPECT_EQ(ReadULongNoFence(&mask), 0xFFFF'0000u);
    EXPECT_EQ(ReadUCharNoFence(&meter), 0xFF);
}

}  // namespace
