// Window classes, windows and message queues as Windows keeps them: a
// window's procedure runs on its own thread, sent messages before posted
// ones, WM_QUIT last, and what Windows refuses is refused.
#include "Win32TestSupport.h"
#include "win32/HandleTable.h"
#include "win32/WindowMessages.h"
#include "windows.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

namespace {
// One record per message the procedure handled: which message, its wParam, and the thread the
// procedure ran on, so tests can check both order and owning thread.
struct Seen {
    UINT message;
    WPARAM wParam;
    DWORD thread;
};
// Guards g_seen, which the window's thread appends to while the test thread reads it through
// SeenSoFar.
std::mutex g_mutex;
std::vector<Seen> g_seen;

constexpr UINT kPosted = WM_USER + 1;
constexpr UINT kSent = WM_USER + 2;
constexpr UINT kAnswer = WM_USER + 3;

// Only messages from WM_USER up, plus WM_CREATE and WM_DESTROY, are logged, so system messages do
// not shift the indexes the tests check. kAnswer returns wParam doubled (21 gives 42), so a test
// can see a sent message's result come back to the sender.
LRESULT CALLBACK RecordingProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message >= WM_USER || message == WM_CREATE || message == WM_DESTROY) {
        std::lock_guard<std::mutex> g(g_mutex);
        g_seen.push_back({message, wParam, GetCurrentThreadId()});
    }
    if (message == kAnswer) return static_cast<LRESULT>(wParam * 2);
    return DefWindowProcW(window, message, wParam, lParam);
}

const wchar_t* const kClass = L"KoralinTestWindow";

class Windows : public ::testing::Test {
protected:
    // Runs before each test, so every test starts with the class registered and an empty log; a
    // failed registration stops the test.
    void SetUp() override {
        WNDCLASSW c{};
        c.lpfnWndProc = RecordingProc;
        c.lpszClassName = kClass;
        ASSERT_NE(RegisterClassW(&c), 0);
        std::lock_guard<std::mutex> g(g_mutex);
        g_seen.clear();
    }
    // UnregisterClassW fails while a window of the class still exists, so every test must destroy
    // its windows or end the thread that owns them.
    void TearDown() override {
        EXPECT_TRUE(UnregisterClassW(kClass, nullptr));
        EXPECT_EQ(win32::HandleCounts()["window"], 0u);
    }
    // Returns a copy taken under the lock, so callers can walk it without holding the mutex.
    static std::vector<Seen> SeenSoFar() {
        std::lock_guard<std::mutex> g(g_mutex);
        return g_seen;
    }
};
}  // namespace

TEST_F(Windows, SentMessagesRunInsideGetMessageBeforePostedOnesAndQuitComesLast) {
    std::atomic<HWND> window{nullptr};
    std::atomic<bool> go{false};
    std::atomic<DWORD> owner{0};
    std::vector<MSG> returned;
    // The window is created on this thread so that this thread owns it, and only this thread runs
    // its procedure.
    std::thread t([&] {
        owner = GetCurrentThreadId();
        window = CreateWindowExW(0, kClass, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, nullptr, nullptr);
        while (!go) std::this_thread::yield();
        MSG m;
        while (GetMessageW(&m, nullptr, 0, 0) > 0) {
            returned.push_back(m);
            // The quit is asked for while handling the third posted message; WM_QUIT is only
            // handed out once no posted message is left, so 4 still comes first.
            if (m.message == kPosted && m.wParam == 3) PostQuitMessage(7);
            DispatchMessageW(&m);
        }
        // Here m holds WM_QUIT, whose wParam carries the 7 given to PostQuitMessage.
        returned.push_back(m);
        // Destroyed on its owning thread; this logs the final WM_DESTROY and leaves no window for
        // TearDown's count.
        DestroyWindow(window);
    });
    while (!window) std::this_thread::yield();
    // Queued before the thread looks: a posted message, then one sent from
    // outside the program (as the machine's device changes are).
    ASSERT_TRUE(PostMessageW(window, kPosted, 1, 0));
    ASSERT_TRUE(win32::SendFromOutside(window, kSent, 2, {}));
    go = true;
    // Another thread's SendMessageW waits for the window's thread to run it.
    EXPECT_EQ(SendMessageW(window, kAnswer, 21, 0), 42);
    ASSERT_TRUE(PostMessageW(window, kPosted, 3, 0));
    ASSERT_TRUE(PostMessageW(window, kPosted, 4, 0));  // posted after the quit was asked for: still delivered
    t.join();

    const auto seen = SeenSoFar();
    ASSERT_GE(seen.size(), 6u);
    EXPECT_EQ(seen[0].message, static_cast<UINT>(WM_CREATE));
    // kSent sits at index 1 although kPosted 1 was queued first: sent messages run inside
    // GetMessageW before any posted one is returned.
    EXPECT_EQ(seen[1].message, kSent);
    std::vector<WPARAM> postedOrder;
    for (const auto& s : seen) {
        // Each logged message, including kAnswer sent from the test thread, ran on the window's
        // own thread.
        EXPECT_EQ(s.thread, owner.load()) << s.message;
        if (s.message == kPosted) postedOrder.push_back(s.wParam);
    }
    EXPECT_EQ(postedOrder, (std::vector<WPARAM>{1, 3, 4}));
    EXPECT_EQ(seen.back().message, static_cast<UINT>(WM_DESTROY));
    // GetMessageW hands out only the posted ones, WM_QUIT last with its code.
    ASSERT_EQ(returned.size(), 4u);
    for (size_t i = 0; i < 3; ++i) EXPECT_EQ(returned[i].message, kPosted);
    EXPECT_EQ(returned[3].message, static_cast<UINT>(WM_QUIT));
    EXPECT_EQ(returned[3].wParam, 7u);
    EXPECT_FALSE(IsWindow(window));
}

TEST_F(Windows, PeekMessageLeavesOrTakesAndFiltersByRange) {
    HWND w = CreateWindowExW(0, kClass, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, nullptr, nullptr);
    ASSERT_NE(w, nullptr);
    MSG m{};
    // An empty queue gives false at once.
    EXPECT_FALSE(PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE));
    ASSERT_TRUE(PostMessageW(w, kPosted, 1, 0));
    ASSERT_TRUE(PostMessageW(nullptr, kSent, 2, 0));  // a thread message
    // A range of kSent alone skips the window message ahead of it; PM_NOREMOVE leaves it queued.
    EXPECT_TRUE(PeekMessageW(&m, nullptr, kSent, kSent, PM_NOREMOVE));
    EXPECT_EQ(m.hwnd, nullptr);
    // Filtering by w takes only messages for that window, so the thread message stays.
    EXPECT_TRUE(PeekMessageW(&m, w, 0, 0, PM_REMOVE));
    EXPECT_EQ(m.message, kPosted);
    EXPECT_TRUE(PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE));
    EXPECT_EQ(m.message, kSent);
    EXPECT_FALSE(PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE));
    EXPECT_TRUE(DestroyWindow(w));
}

TEST_F(Windows, WhatWindowsRefusesIsRefused) {
    // A top-level window this time, not a message-only one.
    HWND w = CreateWindowExW(0, kClass, L"", 0, 0, 0, 0, 0, nullptr, nullptr, nullptr, nullptr);
    ASSERT_NE(w, nullptr);
    WNDCLASSW again{};
    again.lpfnWndProc = RecordingProc;
    again.lpszClassName = L"koralintestwindow";  // class names are compared without case
    EXPECT_EQ(RegisterClassW(&again), 0);
    EXPECT_EQ(GetLastError(), ERROR_CLASS_ALREADY_EXISTS);
    EXPECT_EQ(CreateWindowExW(0, L"NoSuchClass", L"", 0, 0, 0, 0, 0, nullptr, nullptr, nullptr, nullptr), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_CANNOT_FIND_WND_CLASS);
    // Child windows are refused with ERROR_NOT_SUPPORTED.
    EXPECT_EQ(CreateWindowExW(0, kClass, L"", WS_CHILD, 0, 0, 0, 0, w, nullptr, nullptr, nullptr), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_NOT_SUPPORTED);
    EXPECT_FALSE(CloseHandle(w));  // a window is no kernel object
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    // Refused because w still exists.
    EXPECT_FALSE(UnregisterClassW(kClass, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_CLASS_HAS_WINDOWS);
    MSG m{};
    // A handle value that names no window makes GetMessageW return -1 rather than 0 or a message.
    EXPECT_EQ(GetMessageW(&m, reinterpret_cast<HWND>(0x1232), 0, 0), -1);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_WINDOW_HANDLE);
    std::thread([w] {
        EXPECT_FALSE(DestroyWindow(w));  // only its own thread may
        EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    }).join();
    EXPECT_TRUE(DestroyWindow(w));
    // A second destroy of the same handle fails, and so does posting to it below.
    EXPECT_FALSE(DestroyWindow(w));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_WINDOW_HANDLE);
    EXPECT_FALSE(PostMessageW(w, kPosted, 0, 0));
}

TEST_F(Windows, AThreadsWindowsEndWithItAndSendersToItAreReleased) {
    std::atomic<HWND> window{nullptr};
    std::atomic<bool> finish{false};
    std::thread t([&] {
        window = CreateWindowExW(0, kClass, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, nullptr, nullptr);
        while (!finish) std::this_thread::yield();  // never pumps
    });
    while (!window) std::this_thread::yield();
    // Starts at -1, so a final 0 shows SendMessageW returned rather than the value being left
    // untouched.
    LRESULT answer = -1;
    std::thread sender([&] { answer = SendMessageW(window, kAnswer, 5, 0); });
    // Gives the sender time to block inside SendMessageW before the owning thread ends.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    finish = true;
    // The ending thread takes its window with it.
    t.join();
    sender.join();  // would hang if the ended thread's queue kept the sender waiting
    // 0 rather than 10: the procedure never ran for kAnswer.
    EXPECT_EQ(answer, 0);
    EXPECT_FALSE(IsWindow(window));
}
