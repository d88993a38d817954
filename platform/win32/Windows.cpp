// Window classes, windows and each thread's message queue: enough for hidden
// listener windows. A window belongs to the thread that made it; its
// procedure runs only on that thread.
#include "win32/HandleTable.h"
#include "win32/WindowMessages.h"

#include <atomic>
#include <condition_variable>
#include <cwctype>
#include <deque>
#include <mutex>
#include <string>

namespace win32 {
namespace {
// Tags window objects in the handle table; lookups by HWND go through Windows() instead.
const HandleKind kWindowKind("window");

// An HWND is its table handle plus 2: never a multiple of 4, so CloseHandle
// on a window fails as it does on Windows, and no window is taken for a file.
constexpr uintptr_t kWindowTag = 2;
// TableHandleOf undoes WindowOf: table handle 0x100 becomes HWND 0x102 and back.
HANDLE TableHandleOf(HWND window) { return reinterpret_cast<HANDLE>(reinterpret_cast<uintptr_t>(window) - kWindowTag); }
HWND WindowOf(HANDLE tableHandle) { return reinterpret_cast<HWND>(reinterpret_cast<uintptr_t>(tableHandle) + kWindowTag); }

// A registered class; `windows` counts its live windows, and UnregisterClassW refuses while it is
// above zero.
struct WindowClass {
    std::wstring name;
    HINSTANCE instance;
    WNDPROC proc;
    ATOM atom;
    int windows = 0;  // under g_mutex
};

struct ThreadQueue;

// proc starts as the class's procedure and can be swapped by SetWindowLongPtrW; thread is the
// creator's id, the only thread that runs the procedure; destroying is set once by DestroyWindow
// and hides the window from broadcasts while its last messages run.
class WindowObject final : public HandleObject {
public:
    WindowObject(std::shared_ptr<WindowClass> c, DWORD owner, bool messageOnly)
        : HandleObject(kWindowKind), windowClass(std::move(c)), proc(windowClass->proc), thread(owner),
          topLevel(!messageOnly) {}
    HWND hwnd = nullptr;
    const std::shared_ptr<WindowClass> windowClass;
    std::atomic<WNDPROC> proc;
    const DWORD thread;
    const bool topLevel;
    std::atomic<LONG_PTR> userData{0};
    bool destroying = false;  // under g_mutex
};

// A message sent to a window of another thread. `replyTo` is the sender's
// queue (null: sent from outside, nobody waits); `done` and `result` are
// written under its mutex.
struct SentMessage {
    HWND hwnd;
    UINT message;
    WPARAM wParam;
    LPARAM lParam;
    // Owns the bytes lParam is pointed at when the message runs, so they live as long as the
    // message.
    std::vector<uint8_t> record;
    std::shared_ptr<ThreadQueue> replyTo;
    bool done = false;
    LRESULT result = 0;
};

// Sent messages run before any posted one, WM_QUIT is a flag rather than a queued message, and
// gone stops new posts and sends once the thread has ended.
struct ThreadQueue {
    explicit ThreadQueue(DWORD id) : thread(id) {}
    const DWORD thread;
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<MSG> posted;
    std::deque<std::shared_ptr<SentMessage>> sent;
    bool quitPosted = false;
    int quitCode = 0;
    bool gone = false;  // the thread has ended
};

// Classes, windows by owner and the queues by thread. Never freed: threads
// ending during the program's exit still find them.
std::mutex g_mutex;
std::vector<std::shared_ptr<WindowClass>>& Classes() {
    // Heap objects never deleted, so no destructor runs at exit while other threads may still use
    // them; all three are read and changed under g_mutex.
    static auto* c = new std::vector<std::shared_ptr<WindowClass>>();
    return *c;
}
std::map<HWND, std::shared_ptr<WindowObject>>& Windows() {
    static auto* w = new std::map<HWND, std::shared_ptr<WindowObject>>();
    return *w;
}
std::map<DWORD, std::shared_ptr<ThreadQueue>>& Queues() {
    static auto* q = new std::map<DWORD, std::shared_ptr<ThreadQueue>>();
    return *q;
}
// Atoms are handed out in order and never reused.
ATOM g_nextAtom = 0xC000;  // the range Windows gives registered classes

// Declared ahead for QueueOwner's destructor.
void Complete(SentMessage& m, LRESULT result);
void DropWindowsOf(DWORD thread);

// The calling thread's queue, made on first use as Windows makes it on the
// first call that needs one. At the thread's end its windows go and senders
// still waiting on it get 0.
struct QueueOwner {
    std::shared_ptr<ThreadQueue> queue;
    // Order matters: the queue leaves Queues() first so no new sender finds it, then its windows
    // go, then gone is set and pending sends are taken under the queue's lock; they are answered
    // with 0 only after that lock is released, since Complete locks each sender's queue.
    ~QueueOwner() {
        if (!queue) return;
        {
            std::lock_guard<std::mutex> g(g_mutex);
            Queues().erase(queue->thread);
        }
        DropWindowsOf(queue->thread);
        std::deque<std::shared_ptr<SentMessage>> unanswered;
        {
            std::lock_guard<std::mutex> g(queue->mutex);
            queue->gone = true;
            unanswered.swap(queue->sent);
        }
        for (auto& m : unanswered) Complete(*m, 0);
    }
};
// Its destructor runs as the thread ends.
thread_local QueueOwner t_queue;

ThreadQueue& MyQueue() {
    if (!t_queue.queue) {
        // The id comes from GetCurrentThreadId, so it matches the owner recorded in the windows
        // this thread makes.
        t_queue.queue = std::make_shared<ThreadQueue>(GetCurrentThreadId());
        std::lock_guard<std::mutex> g(g_mutex);
        Queues()[t_queue.queue->thread] = t_queue.queue;
    }
    return *t_queue.queue;
}

std::shared_ptr<ThreadQueue> QueueOfThread(DWORD thread) {
    std::lock_guard<std::mutex> g(g_mutex);
    auto it = Queues().find(thread);
    return it == Queues().end() ? nullptr : it->second;
}

std::shared_ptr<WindowObject> FindWindow(HWND hwnd) {
    std::lock_guard<std::mutex> g(g_mutex);
    auto it = Windows().find(hwnd);
    return it == Windows().end() ? nullptr : it->second;
}

void DropWindowsOf(DWORD thread) {
    std::lock_guard<std::mutex> g(g_mutex);
    // Takes g_mutex itself, so it is called without it held; each of the thread's windows leaves
    // both the map and the handle table, and its class count drops.
    for (auto it = Windows().begin(); it != Windows().end();) {
        if (it->second->thread != thread) {
            ++it;
            continue;
        }
        it->second->windowClass->windows--;
        RemoveHandle(TableHandleOf(it->first));
        it = Windows().erase(it);
    }
}

void Complete(SentMessage& m, LRESULT result) {
    // Messages from outside have no sender to wake; done and result are set under the sender's
    // mutex, which SendMessageW waits on.
    if (!m.replyTo) return;
    std::lock_guard<std::mutex> g(m.replyTo->mutex);
    m.result = result;
    m.done = true;
    m.replyTo->changed.notify_all();
}

bool SameName(const std::wstring& a, LPCWSTR b) {
    // Case-insensitive, one wide character at a time; b must be null-terminated, and both strings
    // must end together.
    size_t i = 0;
    for (; b[i]; ++i)
        if (i >= a.size() || std::towlower(static_cast<wint_t>(a[i])) != std::towlower(static_cast<wint_t>(b[i])))
            return false;
    return i == a.size();
}

// A class name, or an atom in the low word as MAKEINTATOM gives it.
bool IsAtom(LPCWSTR name) { return reinterpret_cast<uintptr_t>(name) < 0x10000; }

// The caller holds g_mutex. A class matches only under the same instance, by atom or by name.
std::shared_ptr<WindowClass> FindClass(LPCWSTR name, HINSTANCE instance) {
    for (auto& c : Classes()) {
        if (c->instance != instance) continue;
        if (IsAtom(name) ? c->atom == static_cast<ATOM>(reinterpret_cast<uintptr_t>(name)) : SameName(c->name, name))
            return c;
    }
    return nullptr;
}

// A null instance means the program's module, so classes registered with and without one match
// each other.
HINSTANCE ProgramOr(HINSTANCE instance) { return instance ? instance : GetModuleHandleW(nullptr); }

LRESULT CallProcedure(const WindowObject& w, UINT message, WPARAM wParam, LPARAM lParam) {
    // The procedure is read at each call, so a swap through SetWindowLongPtrW takes effect on the
    // next message.
    return w.proc.load()(w.hwnd, message, wParam, lParam);
}

// Runs the messages sent to this thread's windows; true when it ran any.
bool RunSentMessages(ThreadQueue& q) {
    bool ran = false;
    for (;;) {
        std::shared_ptr<SentMessage> m;
        {
            // Each message is popped under the lock but run without it, so the procedure may
            // itself send or post, even to this thread.
            std::lock_guard<std::mutex> g(q.mutex);
            if (q.sent.empty()) return ran;
            m = std::move(q.sent.front());
            q.sent.pop_front();
        }
        ran = true;
        auto w = FindWindow(m->hwnd);
        const LPARAM lParam = m->record.empty() ? m->lParam : reinterpret_cast<LPARAM>(m->record.data());
        // A window destroyed meanwhile, or owned by another thread, gives the sender 0 without
        // running anything.
        Complete(*m, w && w->thread == q.thread ? CallProcedure(*w, m->message, m->wParam, lParam) : 0);
    }
}

bool Matches(const MSG& m, HWND filter, UINT low, UINT high) {
    // (HWND)-1 takes thread messages only.
    if (filter == reinterpret_cast<HWND>(static_cast<LONG_PTR>(-1))) {
        if (m.hwnd) return false;
    } else if (filter && m.hwnd != filter) {
        return false;
    }
    // A range of 0 to 0 takes every message; otherwise both bounds are inclusive.
    return (low == 0 && high == 0) || (m.message >= low && m.message <= high);
}

// Takes (or looks at) the first posted message that passes the filter, or
// WM_QUIT once nothing else is posted. Under q.mutex.
bool TakePosted(ThreadQueue& q, MSG* out, HWND filter, UINT low, UINT high, bool remove) {
    for (auto it = q.posted.begin(); it != q.posted.end(); ++it) {
        if (!Matches(*it, filter, low, high)) continue;
        *out = *it;
        if (remove) q.posted.erase(it);
        return true;
    }
    // WM_QUIT comes only when no posted message passes the filter, and the filter's window and
    // range do not apply to it; taking it clears the flag.
    if (!q.quitPosted) return false;
    *out = MSG{nullptr, WM_QUIT, static_cast<WPARAM>(q.quitCode), 0, GetTickCount(), {0, 0}};
    if (remove) q.quitPosted = false;
    return true;
}

bool ValidFilter(HWND filter) {
    // Null and (HWND)-1 are always accepted; any other filter must be a live window.
    return !filter || filter == reinterpret_cast<HWND>(static_cast<LONG_PTR>(-1)) || FindWindow(filter);
}

bool PostTo(ThreadQueue& q, HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    std::lock_guard<std::mutex> g(q.mutex);
    // Posting to an ended thread's queue fails instead of queuing a message nobody reads.
    if (q.gone) return false;
    q.posted.push_back(MSG{window, message, wParam, lParam, GetTickCount(), {0, 0}});
    q.changed.notify_all();
    return true;
}

// Returns 0 in each type it is used for, such as LONG_PTR and DWORD, with the error left for
// GetLastError.
BOOL Fail(DWORD error) {
    SetLastError(error);
    return FALSE;
}
}  // namespace

bool SendFromOutside(HWND window, UINT message, WPARAM wParam, std::vector<uint8_t> record) {
    auto w = FindWindow(window);
    if (!w) return false;
    auto q = QueueOfThread(w->thread);
    if (!q) return false;
    auto m = std::make_shared<SentMessage>();
    *m = SentMessage{window, message, wParam, 0, std::move(record), nullptr};
    std::lock_guard<std::mutex> g(q->mutex);
    if (q->gone) return false;
    q->sent.push_back(std::move(m));
    q->changed.notify_all();
    return true;
}

std::vector<HWND> TopLevelWindows() {
    std::lock_guard<std::mutex> g(g_mutex);
    std::vector<HWND> windows;
    for (const auto& [hwnd, w] : Windows())
        if (w->topLevel && !w->destroying) windows.push_back(hwnd);
    return windows;
}

bool IsWindowOfProcess(HWND window) { return FindWindow(window) != nullptr; }

}  // namespace win32

using namespace win32;

ATOM WINAPI RegisterClassW(const WNDCLASSW* windowClass) {
    // Atoms and empty strings are refused as names: a class needs a real name.
    if (!windowClass || !windowClass->lpfnWndProc || !windowClass->lpszClassName || IsAtom(windowClass->lpszClassName) ||
        !*windowClass->lpszClassName) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    const HINSTANCE instance = ProgramOr(windowClass->hInstance);
    std::lock_guard<std::mutex> g(g_mutex);
    // The duplicate check and the insertion happen under one lock, so two threads registering one
    // name cannot both succeed.
    if (FindClass(windowClass->lpszClassName, instance)) {
        SetLastError(ERROR_CLASS_ALREADY_EXISTS);
        return 0;
    }
    // Atoms run from 0xC000 up to 0xFFFE; once the counter reaches 0xFFFF no more classes are
    // registered.
    if (g_nextAtom == 0xFFFF) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return 0;
    }
    auto c = std::make_shared<WindowClass>();
    c->name = windowClass->lpszClassName;
    c->instance = instance;
    c->proc = windowClass->lpfnWndProc;
    c->atom = g_nextAtom++;
    Classes().push_back(c);
    return c->atom;
}

BOOL WINAPI UnregisterClassW(LPCWSTR className, HINSTANCE instance) {
    if (!className) return Fail(ERROR_INVALID_PARAMETER);
    std::lock_guard<std::mutex> g(g_mutex);
    auto c = FindClass(className, ProgramOr(instance));
    if (!c) return Fail(ERROR_CLASS_DOES_NOT_EXIST);
    // A class with live windows stays registered.
    if (c->windows > 0) return Fail(ERROR_CLASS_HAS_WINDOWS);
    std::erase(Classes(), c);
    return TRUE;
}

HWND WINAPI CreateWindowExW(DWORD exStyle, LPCWSTR className, LPCWSTR windowName, DWORD style, int x, int y,
                            int width, int height, HWND parent, HMENU menu, HINSTANCE instance, LPVOID param) {
    if (!className) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    // Only top-level and message-only (HWND_MESSAGE) windows are made; any other parent fails,
    // with ERROR_NOT_SUPPORTED when it is a real window.
    if (parent && parent != HWND_MESSAGE) {
        SetLastError(FindWindow(parent) ? ERROR_NOT_SUPPORTED : ERROR_INVALID_WINDOW_HANDLE);
        return nullptr;
    }
    instance = ProgramOr(instance);
    // The queue must exist before the window is visible to other threads, or a send or post to it
    // would find no queue.
    MyQueue();
    std::shared_ptr<WindowObject> w;
    {
        std::lock_guard<std::mutex> g(g_mutex);
        auto c = FindClass(className, instance);
        if (!c) {
            SetLastError(ERROR_CANNOT_FIND_WND_CLASS);
            return nullptr;
        }
        w = std::make_shared<WindowObject>(c, GetCurrentThreadId(), parent == HWND_MESSAGE);
        w->hwnd = WindowOf(InsertHandle(w));
        c->windows++;
        // The window is in the map before WM_NCCREATE, so the procedure can already pass its HWND
        // to these calls.
        Windows()[w->hwnd] = w;
    }
    // Only top-level windows receive broadcasts, so message-only ones do not start the listener.
    if (!parent) ListenForBroadcasts();
    // Fields in CREATESTRUCTW order: create parameter, instance, menu, parent, height, width, y,
    // x, style, name, class, extended style.
    CREATESTRUCTW create{param, instance, menu, parent, height, width, y, x, static_cast<LONG>(style),
                         windowName, className, exStyle};
    const auto createParam = reinterpret_cast<LPARAM>(&create);
    // A WM_NCCREATE answer of 0 aborts creation with WM_NCDESTROY only; WM_DESTROY is not sent
    // since WM_CREATE never was.
    if (!CallProcedure(*w, WM_NCCREATE, 0, createParam)) {
        CallProcedure(*w, WM_NCDESTROY, 0, 0);
        std::lock_guard<std::mutex> g(g_mutex);
        w->windowClass->windows--;
        Windows().erase(w->hwnd);
        RemoveHandle(TableHandleOf(w->hwnd));
        return nullptr;
    }
    // A WM_CREATE answer of -1 destroys the window fully, WM_DESTROY included.
    if (CallProcedure(*w, WM_CREATE, 0, createParam) == -1) {
        DestroyWindow(w->hwnd);
        return nullptr;
    }
    return w->hwnd;
}

BOOL WINAPI DestroyWindow(HWND window) {
    auto w = FindWindow(window);
    if (!w) return Fail(ERROR_INVALID_WINDOW_HANDLE);
    // Only the owning thread may destroy, since the procedure must run there.
    if (w->thread != GetCurrentThreadId()) return Fail(ERROR_ACCESS_DENIED);
    {
        std::lock_guard<std::mutex> g(g_mutex);
        if (w->destroying) return TRUE;  // called again from its own WM_DESTROY
        w->destroying = true;
    }
    // The procedure runs without g_mutex, and the window stays in the map until both messages have
    // returned.
    CallProcedure(*w, WM_DESTROY, 0, 0);
    CallProcedure(*w, WM_NCDESTROY, 0, 0);
    std::lock_guard<std::mutex> g(g_mutex);
    w->windowClass->windows--;
    // Once removed, sends to it answer with an error and DispatchMessageW fails for messages still
    // posted to it.
    Windows().erase(window);
    RemoveHandle(TableHandleOf(window));
    return TRUE;
}

BOOL WINAPI IsWindow(HWND window) { return FindWindow(window) ? TRUE : FALSE; }

LRESULT WINAPI DefWindowProcW(HWND window, UINT message, WPARAM, LPARAM) {
    switch (message) {
    // TRUE lets creation go on.
    case WM_NCCREATE: return TRUE;
    // A window closes by being destroyed unless its procedure handles WM_CLOSE itself.
    case WM_CLOSE: DestroyWindow(window); return 0;
    // A device query is granted and a power query not denied unless a
    // window says otherwise.
    case WM_DEVICECHANGE: return TRUE;
    case WM_POWERBROADCAST: return TRUE;
    default: return 0;
    }
}

LONG_PTR WINAPI GetWindowLongPtrW(HWND window, int index) {
    auto w = FindWindow(window);
    if (!w) return Fail(ERROR_INVALID_WINDOW_HANDLE);
    if (index == GWLP_USERDATA) return w->userData.load();
    if (index == GWLP_WNDPROC) return reinterpret_cast<LONG_PTR>(w->proc.load());
    return Fail(ERROR_INVALID_INDEX);
}

LONG_PTR WINAPI SetWindowLongPtrW(HWND window, int index, LONG_PTR value) {
    auto w = FindWindow(window);
    if (!w) return Fail(ERROR_INVALID_WINDOW_HANDLE);
    SetLastError(ERROR_SUCCESS);  // a previous value of 0 is no failure
    if (index == GWLP_USERDATA) return w->userData.exchange(value);
    // A null procedure is refused, since CallProcedure would call it.
    if (index == GWLP_WNDPROC && value)
        return reinterpret_cast<LONG_PTR>(w->proc.exchange(reinterpret_cast<WNDPROC>(value)));
    return Fail(index == GWLP_WNDPROC ? ERROR_INVALID_PARAMETER : ERROR_INVALID_INDEX);
}

DWORD WINAPI GetWindowThreadProcessId(HWND window, LPDWORD processId) {
    auto w = FindWindow(window);
    if (!w) return Fail(ERROR_INVALID_WINDOW_HANDLE);
    // Every window in the map belongs to this process.
    if (processId) *processId = GetCurrentProcessId();
    return w->thread;
}

BOOL WINAPI GetMessageW(LPMSG message, HWND window, UINT filterMin, UINT filterMax) {
    if (!message) return Fail(ERROR_INVALID_PARAMETER);
    if (!ValidFilter(window)) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        // -1, not FALSE, signals the error, since 0 means WM_QUIT was taken.
        return -1;
    }
    ThreadQueue& q = MyQueue();
    for (;;) {
        RunSentMessages(q);
        std::unique_lock<std::mutex> lk(q.mutex);
        // Sends that arrived after RunSentMessages returned are run before any posted message is
        // taken.
        if (!q.sent.empty()) continue;
        // Returns FALSE for WM_QUIT, so a loop on GetMessageW ends there.
        if (TakePosted(q, message, window, filterMin, filterMax, true)) return message->message != WM_QUIT;
        // Posts, sends and PostQuitMessage all notify changed, so any of them wakes this wait.
        q.changed.wait(lk);
    }
}

BOOL WINAPI PeekMessageW(LPMSG message, HWND window, UINT filterMin, UINT filterMax, UINT removeMessage) {
    if (!message) return Fail(ERROR_INVALID_PARAMETER);
    if (!ValidFilter(window)) return Fail(ERROR_INVALID_WINDOW_HANDLE);
    ThreadQueue& q = MyQueue();
    // Sent messages run even when nothing posted is found; this call never waits.
    RunSentMessages(q);
    std::lock_guard<std::mutex> g(q.mutex);
    return TakePosted(q, message, window, filterMin, filterMax, (removeMessage & PM_REMOVE) != 0) ? TRUE : FALSE;
}

// No keyboard input reaches these windows: nothing to translate.
BOOL WINAPI TranslateMessage(const MSG*) { return FALSE; }

LRESULT WINAPI DispatchMessageW(const MSG* message) {
    if (!message) return Fail(ERROR_INVALID_PARAMETER);
    if (!message->hwnd) return 0;  // a thread message has no procedure
    auto w = FindWindow(message->hwnd);
    if (!w) return Fail(ERROR_INVALID_WINDOW_HANDLE);
    // A procedure runs only on its window's thread.
    if (w->thread != GetCurrentThreadId()) return Fail(ERROR_WINDOW_OF_OTHER_THREAD);
    return CallProcedure(*w, message->message, message->wParam, message->lParam);
}

BOOL WINAPI PostMessageW(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    // A null window posts a thread message to the caller's own queue.
    if (!window) return PostTo(MyQueue(), nullptr, message, wParam, lParam) ? TRUE : FALSE;
    auto w = FindWindow(window);
    if (!w) return Fail(ERROR_INVALID_WINDOW_HANDLE);
    auto q = QueueOfThread(w->thread);
    if (!q || !PostTo(*q, window, message, wParam, lParam)) return Fail(ERROR_INVALID_WINDOW_HANDLE);
    return TRUE;
}

BOOL WINAPI PostThreadMessageW(DWORD threadId, UINT message, WPARAM wParam, LPARAM lParam) {
    // A thread has a queue only after calling a function that makes one, such as CreateWindowExW,
    // GetMessageW or PeekMessageW, so posting to one that never did fails.
    auto q = QueueOfThread(threadId);
    if (!q || !PostTo(*q, nullptr, message, wParam, lParam)) return Fail(ERROR_INVALID_THREAD_ID);
    return TRUE;
}

void WINAPI PostQuitMessage(int exitCode) {
    ThreadQueue& q = MyQueue();
    std::lock_guard<std::mutex> g(q.mutex);
    // Only the latest exit code is kept; repeated calls do not queue more WM_QUIT messages.
    q.quitPosted = true;
    q.quitCode = exitCode;
    q.changed.notify_all();
}

LRESULT WINAPI SendMessageW(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    auto w = FindWindow(window);
    if (!w) return Fail(ERROR_INVALID_WINDOW_HANDLE);
    // On the owner's own thread the procedure is called directly, with no queue.
    if (w->thread == GetCurrentThreadId()) return CallProcedure(*w, message, wParam, lParam);
    auto target = QueueOfThread(w->thread);
    // A thread without a queue, or one that has ended, answers 0.
    if (!target) return 0;
    // MyQueue makes t_queue.queue non-null before it is used as replyTo.
    ThreadQueue& mine = MyQueue();
    auto m = std::make_shared<SentMessage>();
    *m = SentMessage{window, message, wParam, lParam, {}, t_queue.queue};
    {
        std::lock_guard<std::mutex> g(target->mutex);
        if (target->gone) return 0;
        target->sent.push_back(m);
        target->changed.notify_all();
    }
    // While waiting, this thread answers what is sent to it, so two threads
    // sending to each other do not wait forever.
    for (;;) {
        RunSentMessages(mine);
        std::unique_lock<std::mutex> lk(mine.mutex);
        // done is read under the same mutex Complete writes it under; if the target thread ends
        // first, its QueueOwner completes the message with 0.
        if (m->done) return m->result;
        if (!mine.sent.empty()) continue;
        mine.changed.wait(lk);
    }
}
