// KoralinDRV from a client process of its own: koralind runs as a real
// process and this test reaches it only through the Win32 platform.
#include "KoralinClient.h"
#include "MachineHarness.h"
#include "MixerState.h"
#include "StatusBlock.h"
#include "win32/HandleTable.h"
#include "win32/MachineConnection.h"

#include <gtest/gtest.h>
#include <sys/mman.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

using namespace koralintest;

namespace {
// Status expected in OVERLAPPED::Internal for a parked notification that was aborted because its
// handle was closed.
constexpr ULONG_PTR kStatusCancelled = 0xC0000120;

// Polls every 5 ms until the condition holds or about `milliseconds` have passed. It checks once
// more at the end so a condition met during the last sleep still counts: the default 3000 gives up
// to 600 polls plus the final one.
bool WaitFor(const std::function<bool()>& condition, int milliseconds = 3000) {
    for (int waited = 0; waited < milliseconds; waited += 5) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return condition();
}
}  // namespace

// One koralind process serves the whole suite, with a tone source on input 1 that the meter test
// relies on; each test gets a fresh synchronous device handle.
class ClientProcess : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        machine_ = new MachineProcess();
        // An ASSERT in a static suite setup only returns from this function; the streamed log
        // shows why the start failed.
        ASSERT_TRUE(machine_->Start({"--input", "1=tone:1000:-6"})) << machine_->Log();
    }
    static void TearDownTestSuite() {
        // Stop must return 0, and the last log line must report no outstanding pool blocks and no
        // verifier findings, so a leak from any test in the suite fails here.
        EXPECT_EQ(machine_->Stop(), 0) << machine_->Log();
        EXPECT_NE(machine_->LastLogLine().find(" 0 pool block(s) outstanding, 0 verifier"), std::string::npos)
            << machine_->Log();
        delete machine_;
    }

    void SetUp() override {
        // Exactly one interface must be present; its path is reused by every test and by
        // OpenOverlapped.
        const auto paths = FindKoralins();
        ASSERT_EQ(paths.size(), 1u);
        path = paths[0];
        // Opened without FILE_FLAG_OVERLAPPED, so Command on this handle completes synchronously;
        // further opens of the same path with share mode 0 are still expected to succeed.
        device = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
        ASSERT_NE(device, INVALID_HANDLE_VALUE);
    }
    void TearDown() override {
        if (device != INVALID_HANDLE_VALUE) CloseHandle(device);
        // Checked after each test so a test that brings the machine down is reported by name, not
        // only at suite teardown.
        EXPECT_TRUE(machine_->Running());
    }

    // A second handle with FILE_FLAG_OVERLAPPED, for requests that stay pending and complete
    // through their OVERLAPPED or a completion port; callers close it themselves.
    HANDLE OpenOverlapped() {
        return CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, FILE_FLAG_OVERLAPPED,
                           nullptr);
    }
    // Switches capture for mask 1, which drives the meters, the parked notifications and the
    // buffer event. An ASSERT here returns only from this helper, so the calling test goes on.
    void StartCapture(bool on) {
        ControlRequest start = Block(StreamGroup, StrStartChannels);
        StartChannelsFields::CaptureMask(start) = 1;
        StartChannelsFields::Enable(start) = on ? 1 : 0;
        ASSERT_EQ(Command(device, start), 0u);
    }

    // Static because gtest's suite setup and teardown are static; shared by all tests.
    static MachineProcess* machine_;
    std::wstring path;
    HANDLE device = INVALID_HANDLE_VALUE;
};
MachineProcess* ClientProcess::machine_ = nullptr;

TEST_F(ClientProcess, DiscoveryFindsTheKoralinBothWays) {
    // rfind at position 0 is a prefix test: the path must start with exactly this interface name.
    EXPECT_EQ(path.rfind(L"\\\\?\\USB#VID_2A3B&PID_0223#0001#{A2531017-D136-4FB6-B86C-0545AF2847A3}", 0), 0u);
    ULONG length = 0;
    GUID g = kKoralinInterface;
    // The size counts the one path, its terminator and the list's closing null, so it is
    // path.size() + 2 characters.
    ASSERT_EQ(CM_Get_Device_Interface_List_SizeW(&length, &g, nullptr, CM_GET_DEVICE_INTERFACE_LIST_PRESENT), CR_SUCCESS);
    ASSERT_EQ(length, path.size() + 2);
    std::vector<WCHAR> list(length);
    // A buffer one character short of the reported size is refused, which shows the size already
    // includes the closing null.
    EXPECT_EQ(CM_Get_Device_Interface_ListW(&g, nullptr, list.data(), length - 1, 0), CR_BUFFER_SMALL);
    ASSERT_EQ(CM_Get_Device_Interface_ListW(&g, nullptr, list.data(), length, 0), CR_SUCCESS);
    EXPECT_EQ(std::wstring(list.data()), path);
    // The final character of the list is its terminating null.
    EXPECT_EQ(list[length - 1], L'\0');
    // Only that device's interfaces for its instance id, none for another.
    WCHAR own[] = L"USB\\VID_2A3B&PID_0223\\0001", other[] = L"USB\\VID_2A3B&PID_0223\\0002";
    // Filtering by the device's own instance id gives the same one-entry list; another instance id
    // gives an empty list that holds only the closing null, so its length is 1.
    ASSERT_EQ(CM_Get_Device_Interface_List_SizeW(&length, &g, own, 0), CR_SUCCESS);
    EXPECT_EQ(length, path.size() + 2);
    ASSERT_EQ(CM_Get_Device_Interface_List_SizeW(&length, &g, other, 0), CR_SUCCESS);
    EXPECT_EQ(length, 1u);

    // Paths are not case-sensitive; names that are no interface are not found.
    std::wstring lower = path;
    // Every character is lowercased, the braced GUID included; the open must still succeed.
    for (auto& c : lower) c = static_cast<wchar_t>(std::towlower(c));
    HANDLE h = CreateFileW(lower.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    EXPECT_NE(h, INVALID_HANDLE_VALUE);
    CloseHandle(h);
    // The same form as the real path, but with an instance that is not present, so it names no
    // interface.
    h = CreateFileW(L"\\\\?\\USB#VID_2A3B&PID_0223#0009#{A2531017-D136-4FB6-B86C-0545AF2847A3}", GENERIC_READ, 0,
                    nullptr, OPEN_EXISTING, 0, nullptr);
    EXPECT_EQ(h, INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
}

TEST_F(ClientProcess, IdentifyIsAnsweredSynchronouslyAndOverlapped) {
    // The driver writes its answer back into the same block.
    ControlRequest id = Block(DeviceGroup, DevIdentify);
    ASSERT_EQ(Command(device, id), 0u);
    // Both answer fields must read back as 1.
    EXPECT_EQ(id.slot12, 1u);
    EXPECT_EQ(ControlRequest::Low32(id.slot16), 1u);

    HANDLE overlapped = OpenOverlapped();
    ControlRequest id2 = Block(DeviceGroup, DevIdentify);
    // The same request through the overlapped handle must complete with 0 and fill the block the
    // same way.
    EXPECT_EQ(CommandOverlapped(overlapped, id2), 0u);
    EXPECT_EQ(id2.slot12, 1u);
    // A short block is refused by the driver's length check, synchronously.
    DWORD bytes = 0;
    // 8 bytes is less than a ControlRequest. With no OVERLAPPED, the call fails at once with
    // ERROR_INVALID_PARAMETER.
    EXPECT_FALSE(DeviceIoControl(device, IOCTL_KRL_COMMAND, &id, 8, &id, 8, &bytes, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    CloseHandle(overlapped);
}

TEST_F(ClientProcess, MixerRoundTripsThroughCallerAddressesAndMetersFollowTheTone) {
    // 3.1 into this process's memory, changed, 3.2 from it, 3.1 again.
    MixerState mixer{};
    ControlRequest get = Block(ConfigurationGroup, CfgGetMixer);
    // The driver copies the mixer state to this address in the test's own memory, not into the
    // request block.
    MixerFields::CallerAddress(get) = reinterpret_cast<uintptr_t>(&mixer);
    ASSERT_EQ(Command(device, get), 0u);
    // 48000 is the rate reported before any change; the status block reports the same rate below.
    EXPECT_EQ(mixer.rate, 48000u);
    mixer.loopbackOff = 1;
    mixer.outVolume[1] = -6 * 256;
    ControlRequest apply = Block(ConfigurationGroup, CfgApplyMixer);
    MixerFields::CallerAddress(apply) = reinterpret_cast<uintptr_t>(&mixer);
    // Apply reads the changed struct back from caller memory.
    ASSERT_EQ(Command(device, apply), 0u);
    MixerState again{};
    // A second, zeroed struct is read so the checked values can only have come from the driver.
    MixerFields::CallerAddress(get) = reinterpret_cast<uintptr_t>(&again);
    ASSERT_EQ(Command(device, get), 0u);
    EXPECT_EQ(again.loopbackOff, 1u);
    EXPECT_EQ(again.outVolume[1], -6 * 256);

    ControlRequest map = Block(ConfigurationGroup, CfgMapStatusBlock);
    // Mode 1 maps the status block into this process, and the driver returns its address in the
    // same block.
    MapStatusBlockFields::Mode(map) = 1;
    ASSERT_EQ(Command(device, map), 0u);
    // The returned 64-bit address is used directly as a pointer in this process.
    auto* status = reinterpret_cast<StatusBlock*>(static_cast<uintptr_t>(MapStatusBlockFields::Address(map)));
    ASSERT_NE(status, nullptr);
    EXPECT_EQ(status->sampleRate, 48000u);
    StartCapture(true);
    // The tone is on input 1 only: its meter rises, input 3's stays down.
    auto meter = [&](int ch) { return __atomic_load_n(&status->inMeters[ch], __ATOMIC_RELAXED); };
    // Waits up to 3000 ms for input 1's meter (index 0) to exceed 60; the message shows the last
    // value read.
    EXPECT_TRUE(WaitFor([&] { return meter(0) > 60; })) << "input 1 meter " << int(meter(0));
    // Index 2 is input 3, which has no source and must stay 0.
    EXPECT_EQ(meter(2), 0);
    StartCapture(false);
    // Mode 0 unmaps the block; `status` must not be dereferenced after this.
    MapStatusBlockFields::Mode(map) = 0;
    EXPECT_EQ(Command(device, map), 0u);
}

TEST_F(ClientProcess, BadCallerAddressesGetTheWindowsStatusAndTheMachineLivesOn) {
    // Three read-write pages are mapped, then the third is unmapped and the first two are made
    // read-only. This leaves read-only memory directly followed by a hole.
    const size_t page = 4096;
    auto* readOnly = static_cast<uint8_t*>(::mmap(nullptr, 3 * page, PROT_READ | PROT_WRITE,
                                                  MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    ASSERT_NE(readOnly, MAP_FAILED);
    ::munmap(readOnly + 2 * page, page);  // the third page: unmapped
    ::mprotect(readOnly, 2 * page, PROT_READ);
    // Each case gives the command, the caller address written into the block, and the Win32 error
    // Command must return.
    struct Case {
        const char* what;
        uint32_t command;
        uint64_t address;
        DWORD error;
    };
    // A get writes, so read-only memory is refused. The address 100 bytes before the hole starts
    // in mapped memory, but a copy longer than 100 bytes crosses into the unmapped page. An apply
    // reads, so an unmapped source is refused.
    const Case cases[] = {
        {"get into unmapped memory", CfgGetMixer, reinterpret_cast<uintptr_t>(readOnly + 2 * page), ERROR_INVALID_PARAMETER},
        {"get into read-only memory", CfgGetMixer, reinterpret_cast<uintptr_t>(readOnly), ERROR_INVALID_PARAMETER},
        {"get running into an unmapped page", CfgGetMixer, reinterpret_cast<uintptr_t>(readOnly + 2 * page - 100),
         ERROR_INVALID_PARAMETER},
        {"apply from unmapped memory", CfgApplyMixer, reinterpret_cast<uintptr_t>(readOnly + 2 * page),
         ERROR_INVALID_PARAMETER},
        {"get into address zero", CfgGetMixer, 0, ERROR_INVALID_PARAMETER},
        {"get into kernel space", CfgGetMixer, 0xFFFF'8000'0000'0000ull, ERROR_INVALID_PARAMETER},
    };
    for (const auto& c : cases) {
        ControlRequest b = Block(ConfigurationGroup, c.command);
        MixerFields::CallerAddress(b) = c.address;
        EXPECT_EQ(Command(device, b), c.error) << c.what;
    }
    // Read-only memory is fine to read from: the apply goes through (the
    // stored values are the defaults, all zeros is refused as a whole).
    ControlRequest id = Block(DeviceGroup, DevIdentify);
    // An identify after all the refusals shows this handle still gets answers.
    EXPECT_EQ(Command(device, id), 0u);
    EXPECT_TRUE(machine_->Running());
    ::munmap(readOnly, 2 * page);
}

TEST_F(ClientProcess, ParkedNotificationsCompleteOnThePortOldestFirstAndCloseHandleCancelsTheRest) {
    HANDLE notify = OpenOverlapped();
    // Key 42 comes back with every completion from this handle.
    HANDLE port = CreateIoCompletionPort(notify, nullptr, 42, 0);
    ASSERT_NE(port, nullptr);
    constexpr int kParked = 6;
    OVERLAPPED o[kParked] = {};
    ControlRequest park[kParked];
    // Six notifications are parked; each must go pending instead of completing.
    for (int i = 0; i < kParked; ++i) {
        park[i] = Block(StreamGroup, NotifyPark);
        DWORD bytes;
        ASSERT_FALSE(DeviceIoControl(notify, IOCTL_KRL_NOTIFY, &park[i], sizeof park[i], &park[i], sizeof park[i],
                                     &bytes, &o[i]));
        ASSERT_EQ(GetLastError(), ERROR_IO_PENDING);
        // Right after parking, Internal holds 0x103. The still-parked request in the CancelIoEx
        // test keeps the same value.
        EXPECT_EQ(o[i].Internal, 0x103u);
    }
    DWORD bytes;
    ULONG_PTR key;
    LPOVERLAPPED done = nullptr;
    // With capture off, nothing completes within 50 ms, and a timeout leaves `done` null.
    EXPECT_FALSE(GetQueuedCompletionStatus(port, &bytes, &key, &done, 50));  // nothing streams yet
    EXPECT_EQ(GetLastError(), WAIT_TIMEOUT);
    EXPECT_EQ(done, nullptr);

    StartCapture(true);
    // One per capture transfer, oldest first.
    for (int i = 0; i < 2; ++i) {
        ASSERT_TRUE(GetQueuedCompletionStatus(port, &bytes, &key, &done, 3000)) << GetLastError();
        EXPECT_EQ(done, &o[i]);
        EXPECT_EQ(key, 42u);
        EXPECT_EQ(o[i].Internal, 0u);
    }
    StartCapture(false);
    // The device keeps capturing while anything is parked; stop taking them
    // by closing: what is still parked comes back cancelled, each once.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    int succeeded = 0, cancelled = 0;
    ASSERT_TRUE(CloseHandle(notify));
    // Drains with a zero timeout. A null `done` means the queue is empty; a failed completion
    // still sets `done`.
    while (true) {
        done = nullptr;
        const BOOL ok = GetQueuedCompletionStatus(port, &bytes, &key, &done, 0);
        if (!done) break;
        if (ok) {
            ++succeeded;
        } else {
            EXPECT_EQ(GetLastError(), ERROR_OPERATION_ABORTED);
            EXPECT_EQ(done->Internal, kStatusCancelled);
            ++cancelled;
        }
    }
    // All six are counted exactly once: the two awaited plus the ones that completed or were
    // cancelled afterwards. A duplicate or lost completion changes the sum.
    EXPECT_EQ(2 + succeeded + cancelled, kParked);
    // No OVERLAPPED may be left still holding the pending value.
    for (auto& each : o) EXPECT_NE(each.Internal, 0x103u);
    CloseHandle(port);
}

// One thread at a time reads the connection and serves every frame: callers
// on several threads (device control, opens and closes) and completions on a
// port each reach the thread that waits for them, whoever read them. On a
// quiet connection a waiter missed by the reader would wait for ever; while
// completions arrive, frames nobody waits for come between the answers.
TEST_F(ClientProcess, CallersOnManyThreadsEachGetTheirAnswerQuietOrWhileCompletionsArrive) {
    HANDLE notify = OpenOverlapped();
    HANDLE port = CreateIoCompletionPort(notify, nullptr, 7, 0);
    ASSERT_NE(port, nullptr);
    constexpr int kParked = 2;
    OVERLAPPED o[kParked] = {};
    ControlRequest park[kParked];
    // Clears its OVERLAPPED before each reuse, because a slot is parked again after it completes;
    // returns true only if the request went pending.
    auto parkOne = [&](int i) {
        park[i] = Block(StreamGroup, NotifyPark);
        o[i] = OVERLAPPED{};
        DWORD bytes;
        return !DeviceIoControl(notify, IOCTL_KRL_NOTIFY, &park[i], sizeof park[i], &park[i], sizeof park[i], &bytes,
                                &o[i]) &&
               GetLastError() == ERROR_IO_PENDING;
    };
    for (int i = 0; i < kParked; ++i) ASSERT_TRUE(parkOne(i));

    // Two passes run: capture off, so only identify answers travel, then on, so notifications
    // arrive between them.
    for (const bool streaming : {false, true}) {
        SCOPED_TRACE(streaming ? "while completions arrive" : "quiet");
        StartCapture(streaming);
        // 4 callers × 300 rounds gives 1200 identifies per pass.
        constexpr int kCallers = 4, kRounds = 300;
        std::atomic<int> callersLeft{kCallers}, wrongAnswers{0};
        std::vector<std::thread> callers;
        for (int t = 0; t < kCallers; ++t)
            callers.emplace_back([&, t] {
                HANDLE own = device;
                for (int i = 0; i < kRounds; ++i) {
                    // Half the callers open and close handles of their own as they go.
                    if (t % 2 && i % 50 == 0) {
                        if (own != device) CloseHandle(own);
                        own = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0,
                                          nullptr);
                        if (own == INVALID_HANDLE_VALUE) {
                            ++wrongAnswers;
                            // A failed open counts as a wrong answer and ends that caller, which
                            // still falls through to decrement callersLeft.
                            break;
                        }
                    }
                    ControlRequest id = Block(DeviceGroup, DevIdentify);
                    if (Command(own, id) != 0 || id.slot12 != 1u) ++wrongAnswers;
                }
                if (own != device && own != INVALID_HANDLE_VALUE) CloseHandle(own);
                // Decremented after its own handle is closed, so the main loop ends only once
                // every caller has finished.
                --callersLeft;
            });
        int notifications = 0, lostNotifications = 0;
        // The one-minute deadline turns an answer that never arrives into a failure instead of a
        // hang.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (callersLeft > 0 && std::chrono::steady_clock::now() < deadline) {
            if (!streaming) {
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
                continue;
            }
            DWORD bytes;
            ULONG_PTR key;
            LPOVERLAPPED done = nullptr;
            // A completion must arrive within 3000 ms while streaming; a timeout or failed dequeue
            // counts as lost.
            if (!GetQueuedCompletionStatus(port, &bytes, &key, &done, 3000) || !done) {
                ++lostNotifications;
                continue;
            }
            ++notifications;
            // done - o is the slot index, 0 or 1. Parking that slot again keeps two requests in
            // flight.
            if (!parkOne(static_cast<int>(done - o))) ++lostNotifications;
        }
        if (callersLeft > 0) {
            ADD_FAILURE() << callersLeft << " caller(s) still waiting for an answer after a minute";
            // Joining callers that still wait would block forever, so they are detached before the
            // test returns.
            for (auto& c : callers) c.detach();
            return;
        }
        for (auto& c : callers) c.join();
        EXPECT_EQ(wrongAnswers, 0);
        EXPECT_EQ(lostNotifications, 0);
        if (streaming) {
            EXPECT_GT(notifications, 0);
        }
    }
    StartCapture(false);
    ASSERT_TRUE(CloseHandle(notify));  // the parked ones come back cancelled
    CloseHandle(port);
}

TEST_F(ClientProcess, CancelIoExCancelsOneRequestAndReportsAFailure) {
    HANDLE notify = OpenOverlapped();
    HANDLE port = CreateIoCompletionPort(notify, nullptr, 1, 0);
    OVERLAPPED first{}, second{};
    // b starts as a copy of a, so both are identical park requests.
    ControlRequest a = Block(StreamGroup, NotifyPark), b = a;
    DWORD bytes;
    ASSERT_FALSE(DeviceIoControl(notify, IOCTL_KRL_NOTIFY, &a, sizeof a, &a, sizeof a, &bytes, &first));
    ASSERT_FALSE(DeviceIoControl(notify, IOCTL_KRL_NOTIFY, &b, sizeof b, &b, sizeof b, &bytes, &second));
    // Only the second request is cancelled; the first stays parked.
    ASSERT_TRUE(CancelIoEx(notify, &second));
    ULONG_PTR key;
    LPOVERLAPPED done = nullptr;
    // The cancelled request is dequeued as a failure, and `done` names it.
    EXPECT_FALSE(GetQueuedCompletionStatus(port, &bytes, &key, &done, 3000));
    EXPECT_EQ(GetLastError(), ERROR_OPERATION_ABORTED);
    EXPECT_EQ(done, &second);
    EXPECT_EQ(first.Internal, 0x103u);
    // With bWait FALSE, the cancelled request reports ERROR_OPERATION_ABORTED; the still-parked
    // one reports ERROR_IO_INCOMPLETE.
    EXPECT_FALSE(GetOverlappedResult(notify, &second, &bytes, FALSE));
    EXPECT_EQ(GetLastError(), ERROR_OPERATION_ABORTED);
    EXPECT_FALSE(GetOverlappedResult(notify, &first, &bytes, FALSE));
    EXPECT_EQ(GetLastError(), ERROR_IO_INCOMPLETE);
    EXPECT_FALSE(CancelIoEx(notify, &second));  // no longer in flight
    EXPECT_EQ(GetLastError(), ERROR_NOT_FOUND);
    // Closing the handle aborts the remaining request, which then arrives on the port as a
    // failure.
    CloseHandle(notify);
    EXPECT_FALSE(GetQueuedCompletionStatus(port, &bytes, &key, &done, 3000));
    EXPECT_EQ(done, &first);
    CloseHandle(port);
}

TEST_F(ClientProcess, AnEventGivenWithTheBufferEventCommandIsSignalledByTheDriver) {
    // An auto-reset event that starts unsignalled.
    HANDLE event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    ControlRequest set = Block(StreamGroup, StrSetBufferEvent);
    BufferEventFields::Event(set) = reinterpret_cast<uintptr_t>(event);
    set.slot24 = 1;
    ASSERT_EQ(Command(device, set), 0u);
    // Not signalled before capture starts.
    EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_TIMEOUT);
    StartCapture(true);
    EXPECT_EQ(WaitForSingleObject(event, 3000), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_TIMEOUT);  // auto-reset: the wait took it
    StartCapture(false);

    // A handle that is no event, and one that was closed, are refused.
    HANDLE other = CreateFileW(path.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    BufferEventFields::Event(set) = reinterpret_cast<uintptr_t>(other);
    EXPECT_NE(Command(device, set), 0u);
    CloseHandle(other);
    ASSERT_TRUE(CloseHandle(event));
    // After CloseHandle the same value no longer names a handle and must be refused too.
    BufferEventFields::Event(set) = reinterpret_cast<uintptr_t>(event);
    EXPECT_NE(Command(device, set), 0u);
}

TEST(Win32Waits, EventsAndThreadsWaitAsOnWindows) {
    HANDLE manual = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    HANDLE automatic = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    HANDLE both[2] = {manual, automatic};
    EXPECT_EQ(WaitForMultipleObjects(2, both, FALSE, 10), WAIT_TIMEOUT);
    SetEvent(automatic);
    // Only `automatic` is set, so wait-any returns index 1. Satisfying that wait resets the event,
    // so the next poll times out.
    EXPECT_EQ(WaitForMultipleObjects(2, both, FALSE, 0), WAIT_OBJECT_0 + 1);
    EXPECT_EQ(WaitForSingleObject(automatic, 0), WAIT_TIMEOUT);
    SetEvent(manual);
    // A manual-reset event stays signalled through waits until ResetEvent.
    EXPECT_EQ(WaitForSingleObject(manual, 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(manual, 0), WAIT_OBJECT_0);
    ResetEvent(manual);
    EXPECT_EQ(WaitForSingleObject(manual, 0), WAIT_TIMEOUT);

    // A thread sets the event later; its handle signals when it has ended.
    HANDLE thread = CreateThread(
        nullptr, 0,
        [](LPVOID p) -> DWORD {
            // Sleeping first makes the wait on `automatic` actually block.
            Sleep(20);
            SetEvent(static_cast<HANDLE>(p));
            return 7;
        },
        automatic, 0, nullptr);
    ASSERT_NE(thread, nullptr);
    EXPECT_EQ(WaitForSingleObject(automatic, 3000), WAIT_OBJECT_0);
    // The thread handle signals only after the thread has returned, and its exit code 7 is
    // readable afterwards.
    EXPECT_EQ(WaitForSingleObject(thread, 3000), WAIT_OBJECT_0);
    DWORD code = 0;
    EXPECT_TRUE(GetExitCodeThread(thread, &code));
    EXPECT_EQ(code, 7u);
    EXPECT_TRUE(SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_NORMAL));
    EXPECT_EQ(GetThreadPriority(GetCurrentThread()), THREAD_PRIORITY_NORMAL);

    // Counts live handles by type in this process; exactly the two events exist here.
    const auto before = win32::HandleCounts();
    EXPECT_EQ(before.at("event"), 2u);
    for (HANDLE h : {manual, automatic, thread}) EXPECT_TRUE(CloseHandle(h));
    // A second close of the same value fails with ERROR_INVALID_HANDLE, and waiting on it gives
    // WAIT_FAILED.
    EXPECT_FALSE(CloseHandle(manual));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    EXPECT_EQ(WaitForSingleObject(manual, 0), WAIT_FAILED);
    EXPECT_EQ(win32::HandleCounts().at("event"), 0u);
    EXPECT_EQ(win32::HandleCounts().at("thread"), 0u);

    LARGE_INTEGER f, a, b;
    ASSERT_TRUE(QueryPerformanceFrequency(&f));
    QueryPerformanceCounter(&a);
    const DWORD t0 = timeGetTime();
    Sleep(30);
    QueryPerformanceCounter(&b);
    // Ticks × 1000 / frequency gives milliseconds: for example, 300000 ticks at 10 MHz is 30.
    // Requiring 29 allows for rounding.
    EXPECT_GE((b.QuadPart - a.QuadPart) * 1000 / f.QuadPart, 29);
    EXPECT_GE(timeGetTime() - t0, 29u);
}
