// koralind's life: its runtime directory, one machine per directory, a clean
// stop, clients that die, the control channel of the virtual hardware, and
// the 32-bit client.
#include "KoralinClient.h"
#include "MachineHarness.h"
#include "StatusBlock.h"
#include "win32/MachineConnection.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <thread>

using namespace koralintest;

namespace {
// Polls every 10 ms until the condition holds or the budget is spent, then tries once more, so a
// condition that turns true during the last sleep still counts; the default 5000 ms gives 500
// polls plus that final check.
bool WaitFor(const std::function<bool()>& condition, int milliseconds = 5000) {
    for (int waited = 0; waited < milliseconds; waited += 10) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return condition();
}

// Asks the machine over the control channel for its outstanding pool count, which comes back as
// decimal text; when the request does not reach the machine it returns ~0ull, and the
// killed-client test asserts its baseline is not that value.
uint64_t PoolOutstanding() {
    const auto r = win32::MachineControl(wire::CtlPoolOutstanding);
    return r.reached ? std::stoull(std::string(r.text.begin(), r.text.end())) : ~0ull;
}

// Counts the entries of /proc/self/fd. The restart test only compares this against the count after
// its first round, so any fixed offset in the count cancels out.
size_t OpenDescriptors() {
    return static_cast<size_t>(std::distance(std::filesystem::directory_iterator("/proc/self/fd"),
                                             std::filesystem::directory_iterator()));
}

// This process's address space in use (any protection, reserves too), and
// how many of its mappings show the kernel's memory.
struct AddressSpace {
    // Sum of end minus start over every parsed line of /proc/self/maps.
    uint64_t bytes = 0;
    // Lines naming koralin-pool. The restart test expects one while a mapped status block's handle
    // is open and none after it closes.
    size_t kernelMappings = 0;
};
// Each maps line starts with "start-end" in hex. For example, "7f0000000000-7f0000100000" adds
// 0x100000 bytes (1 MiB). A line that does not parse adds no bytes but can still count as a kernel
// mapping.
AddressSpace MappedNow() {
    AddressSpace a;
    std::ifstream maps("/proc/self/maps");
    for (std::string line; std::getline(maps, line);) {
        unsigned long long start = 0, end = 0;
        if (std::sscanf(line.c_str(), "%llx-%llx", &start, &end) == 2) a.bytes += end - start;
        if (line.find("koralin-pool") != std::string::npos) ++a.kernelMappings;
    }
    return a;
}
}  // namespace

TEST(Koralind, OptionsAreCheckedWithOneLineAndStatusTwo) {
    char base[] = "/tmp/koralin-options-XXXXXX";
    ASSERT_NE(::mkdtemp(base), nullptr);
    // The temporary base is about 27 characters; adding "/" and 100 'd's makes about 128, more
    // than a Unix socket path can hold on Linux.
    const std::string kTooLongForASocket = base + ("/" + std::string(100, 'd'));
    std::string out;
    // --help must exit 0 and mention every option in the list below.
    EXPECT_EQ(RunProgram({KORALIND_PATH, "--help"}, &out), 0);
    for (const char* option : {"--runtime-dir", "--state-dir", "--drift", "--input", "--record-outputs", "--log",
                               "--verifier=log"})
        EXPECT_NE(out.find(option), std::string::npos) << option;
    // One bad command line and a fragment that its single line of output must contain.
    struct Case {
        std::vector<std::string> args;
        const char* says;
    };
    const Case cases[] = {
        {{"--drift", "fast"}, "drift"},
        {{"--drift", "20000"}, "drift"},
        {{"--input", "5=tone:1000"}, "CH from 1 to 4"},
        {{"--input", "1=noise"}, "tone:HZ"},
        {{"--input", "1=tone:-3"}, "tone:HZ"},
        {{"--verifier=maybe"}, "--verifier"},
        {{"--frobnicate"}, "unknown option"},
        {{"--log"}, "needs a value"},
        {{"--runtime-dir", kTooLongForASocket}, "too long"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> argv = {KORALIND_PATH};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        // Usage errors give status 2, unlike the status 1 for unusable directories in the next
        // test; the first argument labels a failing case.
        EXPECT_EQ(RunProgram(argv, &out), 2) << c.args[0];
        EXPECT_NE(out.find(c.says), std::string::npos) << out;
        // Exactly one newline: the message alone, with no usage text after it.
        EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out;
    }
    // The too-long runtime directory must be refused before anything is created at that path.
    EXPECT_FALSE(std::filesystem::exists(kTooLongForASocket)) << "made before it was refused";
    // Removed here because this test runs koralind through RunProgram, so no MachineProcess
    // destructor cleans this base.
    std::filesystem::remove_all(base);
}

// Each unsuitable runtime directory must make koralind exit 1 with its reason, leave the path's
// mode as it was, and create no machine.sock. The MachineProcess is never started; it only lends
// its temporary base directory.
TEST(Koralind, RuntimeDirectoryNotOursOrOpenIsRefusedAndLeftAlone) {
    MachineProcess m;
    const std::string base = m.Base();
    struct Case {
        const char* what;
        std::function<std::string()> make;  // returns the directory to offer
        const char* says;
    };
    const Case cases[] = {
        {"open to others",
         [&] {
             // chmod follows mkdir because the umask can narrow mkdir's mode, and the case needs
             // exactly 0755.
             const std::string d = base + "/open";
             ::mkdir(d.c_str(), 0755);
             ::chmod(d.c_str(), 0755);
             return d;
         },
         "open to group or others"},
        {"a symbolic link",
         [&] {
             const std::string target = base + "/target", link = base + "/link";
             ::mkdir(target.c_str(), 0700);
             // An empty path makes the ASSERT in the loop stop this test instead of offering a
             // link that was never made.
             if (::symlink(target.c_str(), link.c_str()) != 0) return std::string();
             return link;
         },
         "symbolic link"},
        {"not a directory",
         [&] {
             const std::string f = base + "/file";
             std::ofstream(f) << "x";
             return f;
         },
         "not a directory"},
    };
    for (const auto& c : cases) {
        const std::string dir = c.make();
        ASSERT_FALSE(dir.empty()) << c.what;
        // lstat, not stat, so a symbolic link is compared as itself rather than through its
        // target.
        struct stat before {};
        ::lstat(dir.c_str(), &before);
        std::string out;
        EXPECT_EQ(RunProgram({KORALIND_PATH, "--runtime-dir", dir}, &out), 1) << c.what;
        EXPECT_NE(out.find(c.says), std::string::npos) << c.what << ": " << out;
        struct stat after {};
        ::lstat(dir.c_str(), &after);
        EXPECT_EQ(before.st_mode, after.st_mode) << c.what << ": loosened or changed";
        EXPECT_FALSE(std::filesystem::exists(dir + "/machine.sock")) << c.what;
    }
    // Another user's directory: only root can make one to test with.
    if (::getuid() == 0) {
        // Owned by uid 12345, which the refusal message must name.
        const std::string d = base + "/theirs";
        ::mkdir(d.c_str(), 0700);
        ASSERT_EQ(::chown(d.c_str(), 12345, 12345), 0);
        std::string out;
        EXPECT_EQ(RunProgram({KORALIND_PATH, "--runtime-dir", d}, &out), 1);
        EXPECT_NE(out.find("belongs to user 12345"), std::string::npos) << out;
    }
}

TEST(Koralind, OneMachinePerDirectoryAndAStaleSocketIsReplaced) {
    MachineProcess first;
    ASSERT_TRUE(first.Start()) << first.Log();
    struct stat st {};
    ASSERT_EQ(::stat(first.RuntimeDir().c_str(), &st), 0);
    // koralind leaves its runtime directory at exactly 0700.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    std::string out;
    // A second koralind on the same directory must exit 1 and leave the first running.
    EXPECT_EQ(RunProgram({KORALIND_PATH, "--runtime-dir", first.RuntimeDir()}, &out), 1);
    EXPECT_NE(out.find("another koralind is already running on " + first.RuntimeDir()), std::string::npos) << out;
    EXPECT_TRUE(first.Running());

    // The first dies without cleaning up; the next one takes its place.
    ::kill(first.Pid(), SIGKILL);
    // After SIGKILL, Stop's SIGTERM hits a process that is already dead; it only reaps it and
    // clears the pid so this object can Start again with the same directories and log.
    first.Stop();
    ASSERT_TRUE(std::filesystem::exists(first.RuntimeDir() + "/machine.sock"));
    // Start only accepts a "listening on" written after the log's current length, so the killed
    // machine's line does not count.
    ASSERT_TRUE(first.Start()) << first.Log();
    EXPECT_NE(first.Log().find("replaced the stale socket"), std::string::npos);
    EXPECT_EQ(FindKoralins().size(), 1u);
    EXPECT_EQ(first.Stop(), 0);
    // The last line of a clean stop reports nothing left outstanding.
    EXPECT_NE(first.LastLogLine().find("stopped: 0 pool block(s) outstanding"), std::string::npos) << first.Log();
}

TEST(Koralind, StopClosesTheHandlesOfConnectedClients) {
    MachineProcess m;
    ASSERT_TRUE(m.Start()) << m.Log();
    const auto paths = FindKoralins();
    ASSERT_EQ(paths.size(), 1u);
    // Overlapped, so the park request below can stay pending while the test goes on.
    HANDLE h = CreateFileW(paths[0].c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    OVERLAPPED o{};
    o.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    ControlRequest park = Block(StreamGroup, NotifyPark);
    DWORD bytes;
    // A pending overlapped request returns FALSE at once; the event signals when it ends.
    ASSERT_FALSE(DeviceIoControl(h, IOCTL_KRL_NOTIFY, &park, sizeof park, &park, sizeof park, &bytes, &o));
    ControlRequest map = Block(ConfigurationGroup, CfgMapStatusBlock);
    MapStatusBlockFields::Mode(map) = 1;
    // A second handle without FILE_FLAG_OVERLAPPED, so Command calls on it complete before
    // returning.
    HANDLE plain = CreateFileW(paths[0].c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_EQ(Command(plain, map), 0u);

    EXPECT_EQ(m.Stop(), 0);
    EXPECT_NE(m.LastLogLine().find("stopped: 0 pool block(s) outstanding, 0 verifier violation(s)"), std::string::npos)
        << m.Log();
    // The parked request ended with the machine; the handle fails cleanly now.
    EXPECT_EQ(WaitForSingleObject(o.hEvent, 3000), WAIT_OBJECT_0);
    // Waits for the result, which must be a failure because the machine ended the request.
    EXPECT_FALSE(GetOverlappedResult(h, &o, &bytes, TRUE));
    ControlRequest id = Block(DeviceGroup, DevIdentify);
    // Any command on a handle from the stopped machine must return a nonzero status.
    EXPECT_NE(Command(plain, id), 0u);
    for (HANDLE each : {h, plain, o.hEvent}) CloseHandle(each);
}

// A long-running client (the panel, a host with the ASIO driver) outlives
// many machines: each ended connection gives back its descriptors and its
// reserve, while the status block it mapped stays readable until the handle
// it came through closes. A caller parked in a synchronous request holds the
// socket when the machine stops.
TEST(Koralind, AClientOutlivingMachineRestartsKeepsItsDescriptorsAndAddressSpace) {
    constexpr int kRestarts = 20;
    // 256 MiB. After 20 machines, this process may have grown by less than one such reserve over
    // its size after the first round.
    constexpr uint64_t kOneReserve = 256ull << 20;
    MachineProcess m;
    size_t descriptorsAfterFirst = 0;
    uint64_t bytesAfterFirst = 0;
    for (int round = 0; round < kRestarts; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        ASSERT_TRUE(m.Start()) << m.Log();
        const auto paths = FindKoralins();
        ASSERT_EQ(paths.size(), 1u);
        // plain maps the status block; parkedOn is held by the parking thread when the machine
        // stops.
        HANDLE plain = CreateFileW(paths[0].c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
        HANDLE parkedOn = CreateFileW(paths[0].c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
        ASSERT_NE(plain, INVALID_HANDLE_VALUE);
        ASSERT_NE(parkedOn, INVALID_HANDLE_VALUE);
        ControlRequest map = Block(ConfigurationGroup, CfgMapStatusBlock);
        MapStatusBlockFields::Mode(map) = 1;
        ASSERT_EQ(Command(plain, map), 0u);
        // The address returned in the request is read directly in this process; volatile makes
        // every read go to the mapping.
        const auto* block = reinterpret_cast<const volatile StatusBlock*>(
            static_cast<uintptr_t>(MapStatusBlockFields::Address(map)));
        const uint32_t rate = block->sampleRate;
        EXPECT_NE(rate, 0u);
        std::atomic<bool> parkAnswered{false};
        // The synchronous park blocks until the machine answers or goes away, so it runs on its
        // own thread while this one stops the machine.
        std::thread park([&] {
            ControlRequest p = Block(StreamGroup, NotifyPark);
            DWORD bytes;
            parkAnswered = DeviceIoControl(parkedOn, IOCTL_KRL_NOTIFY, &p, sizeof p, &p, sizeof p, &bytes, nullptr);
        });

        EXPECT_EQ(m.Stop(), 0);
        park.join();
        // The park ends with a failure, not an answer.
        EXPECT_FALSE(parkAnswered);
        // The process's connection must be dropped before the mappings are checked.
        ASSERT_TRUE(WaitFor([] { return win32::MachineConnection::Current() == nullptr; }));
        EXPECT_EQ(block->sampleRate, rate);  // still mapped: its handle is open
        EXPECT_EQ(MappedNow().kernelMappings, 1u);
        CloseHandle(parkedOn);
        CloseHandle(plain);
        // Closing both handles must release the status block mapping.
        EXPECT_TRUE(WaitFor([] { return MappedNow().kernelMappings == 0; }));
        // Taken after the first round's cleanup, so anything the first connection sets up once is
        // part of the baseline.
        if (round == 0) {
            descriptorsAfterFirst = OpenDescriptors();
            bytesAfterFirst = MappedNow().bytes;
        }
    }
    // No descriptors accumulate over the 19 later restarts.
    EXPECT_LE(OpenDescriptors(), descriptorsAfterFirst);
    // Threads' stacks and allocator arenas come and go; the reserves of the
    // ended connections would be 19 times this.
    EXPECT_LT(MappedNow().bytes, bytesAfterFirst + kOneReserve)
        << (MappedNow().bytes - bytesAfterFirst) / (1 << 20) << " MiB more than after the first machine";
}

TEST(Koralind, AKilledClientHasItsRequestsCancelledAndItsMappingsFreed) {
    MachineProcess m;
    ASSERT_TRUE(m.Start()) << m.Log();
    // Pool count of the idle machine, before any client connects.
    const uint64_t idle = PoolOutstanding();
    ASSERT_NE(idle, ~0ull);
    char outPath[] = "/tmp/koralin-client-XXXXXX";
    const int fd = ::mkstemp(outPath);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fd, 1);
    // The test client in park mode, with its standard output going to the temporary file; it
    // prints "parked" once its requests are waiting.
    char* argv[] = {const_cast<char*>(KORALIN_TEST_CLIENT_PATH), const_cast<char*>("park"), nullptr};
    pid_t client = 0;
    ASSERT_EQ(::posix_spawn(&client, argv[0], &actions, nullptr, argv, environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fd);
    auto output = [&] {
        std::ifstream in(outPath);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    };
    ASSERT_TRUE(WaitFor([&] { return output().find("parked") != std::string::npos; })) << output();
    const uint64_t busy = PoolOutstanding();
    EXPECT_GT(busy, idle);  // its files, its parked requests, its status block mapping

    ::kill(client, SIGKILL);
    int status;
    ::waitpid(client, &status, 0);
    ::unlink(outPath);
    // After the kill, the machine must release everything the client held within WaitFor's 5
    // seconds.
    EXPECT_TRUE(WaitFor([&] { return PoolOutstanding() <= idle; })) << PoolOutstanding() << " vs " << idle;
    // The log may not mention the verifier at all.
    EXPECT_EQ(m.Log().find("verifier"), std::string::npos) << m.Log();
    EXPECT_EQ(m.Stop(), 0);
    EXPECT_NE(m.LastLogLine().find("stopped: 0 pool block(s) outstanding, 0 verifier"), std::string::npos) << m.Log();
}

TEST(Koralind, UnplugAndReplugAreAnnouncedAndRediscoveryWorks) {
    MachineProcess m;
    ASSERT_TRUE(m.Start()) << m.Log();
    std::mutex mutex;
    std::vector<win32::DeviceChange> changes;
    // The listener and count share changes only under the mutex.
    const uint64_t cookie = win32::AddDeviceChangeListener([&](const win32::DeviceChange& c) {
        std::lock_guard<std::mutex> g(mutex);
        changes.push_back(c);
    });
    auto count = [&](uint32_t kind) {
        std::lock_guard<std::mutex> g(mutex);
        return std::count_if(changes.begin(), changes.end(), [&](const auto& c) {
            return c.kind == kind && c.interfaceClass == kKoralinInterface;
        });
    };
    const auto paths = FindKoralins();
    ASSERT_EQ(paths.size(), 1u);
    HANDLE h = CreateFileW(paths[0].c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);

    // Pulls the device without a safe removal.
    const auto unplug = win32::MachineControl(wire::CtlSurpriseRemove);
    ASSERT_TRUE(unplug.reached);
    EXPECT_EQ(unplug.status, 0u);
    // Exactly one removal of the koralin interface, and no device left to find.
    EXPECT_TRUE(WaitFor([&] { return count(wire::InterfaceRemoval) == 1; }));
    EXPECT_TRUE(FindKoralins().empty());
    ControlRequest id = Block(DeviceGroup, DevIdentify);
    EXPECT_NE(Command(h, id), 0u);  // the device is gone under the open handle
    // The dead handle can still be closed.
    EXPECT_TRUE(CloseHandle(h));

    const auto replug = win32::MachineControl(wire::CtlReplug);
    ASSERT_TRUE(replug.reached) << m.Log();
    EXPECT_EQ(replug.status, 0u);
    // Exactly one arrival after the replug.
    EXPECT_TRUE(WaitFor([&] { return count(wire::InterfaceArrival) == 1; })) << m.Log();
    const auto again = FindKoralins();
    ASSERT_EQ(again.size(), 1u);
    h = CreateFileW(again[0].c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    // The same identify request succeeds on a handle to the new device.
    EXPECT_EQ(Command(h, id), 0u);
    EXPECT_EQ(id.slot12, 1u);
    CloseHandle(h);
    // Removed before Stop so no change arrives after this test ends.
    win32::RemoveListener(cookie);
    EXPECT_EQ(m.Stop(), 0);
    EXPECT_NE(m.LastLogLine().find("stopped: 0 pool block(s) outstanding, 0 verifier"), std::string::npos) << m.Log();
}

// Another program opens and closes the device without pause while this one
// unplugs it safely, pulls it and plugs it back: a safe unplug is refused or
// done, no open lands on a device being removed, and the machine ends with no
// verifier report and nothing outstanding.
TEST(Koralind, OpensRacingUnplugsAndReplugsLeaveTheMachineClean) {
    MachineProcess m;
    ASSERT_TRUE(m.Start()) << m.Log();
    std::string churned;
    int churnStatus = -1;
    // RunProgram blocks, so it runs on a thread while this thread keeps unplugging and replugging.
    std::thread churn([&] { churnStatus = RunProgram({KORALIN_TEST_CLIENT_PATH, "churn", "4"}, &churned); });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the client is opening by then
    int unplugged = 0, refused = 0;
    const auto start = std::chrono::steady_clock::now();
    // Up to 3 seconds, ending early if the machine died. Each pass tries a safe unplug (status 0
    // means done, anything else refused), plugs back after a done one, then replugs.
    while (std::chrono::steady_clock::now() - start < std::chrono::seconds(3) && m.Running()) {
        const auto unplug = win32::MachineControl(wire::CtlUnplug);
        ASSERT_TRUE(unplug.reached) << m.Log();
        if (unplug.status == 0) {
            ++unplugged;
            // A done safe unplug must be undone before the replug in the same pass.
            ASSERT_EQ(win32::MachineControl(wire::CtlPlug).status, 0u) << m.Log();
        } else {
            ++refused;
        }
        const auto replug = win32::MachineControl(wire::CtlReplug);
        ASSERT_TRUE(replug.reached) << m.Log();
        EXPECT_EQ(replug.status, 0u) << m.Log();
    }
    churn.join();
    EXPECT_EQ(churnStatus, 0) << churned;
    EXPECT_NE(churned.find("opened "), std::string::npos) << churned;
    // At least one safe unplug was either done or refused.
    EXPECT_GT(unplugged + refused, 0);
    EXPECT_EQ(m.Log().find("verifier"), std::string::npos) << m.Log();
    EXPECT_EQ(m.Stop(), 0);
    EXPECT_NE(m.LastLogLine().find("stopped: 0 pool block(s) outstanding, 0 verifier"), std::string::npos) << m.Log();
}

// Events are told to the machine when they are made, and all at once when the
// process connects (again): made and closed by one thread while another
// connects, each is registered once and released once, so the machine never
// sees a duplicate or an unknown handle and the connection lives on.
TEST(Koralind, EventsMadeAndClosedWhileTheProcessConnectsKeepTheConnection) {
    MachineProcess m;
    ASSERT_TRUE(m.Start()) << m.Log();
    HANDLE longLived = CreateEventW(nullptr, TRUE, FALSE, nullptr);  // registered with every connection
    for (int round = 0; round < 100; ++round) {
        // Drops the process's connection and waits until it is gone, so Get makes a fresh one.
        win32::MachineConnection::Reset();
        ASSERT_TRUE(WaitFor([] { return win32::MachineConnection::Current() == nullptr; }));
        std::atomic<bool> go{false};
        // The thread spins on go, so its events are made and closed while Get connects.
        std::thread churn([&] {
            while (!go) std::this_thread::yield();
            for (int i = 0; i < 40; ++i) CloseHandle(CreateEventW(nullptr, FALSE, FALSE, nullptr));
        });
        go = true;
        ASSERT_NE(win32::MachineConnection::Get(), nullptr);
        churn.join();
    }
    EXPECT_TRUE(CloseHandle(longLived));
    EXPECT_EQ(m.Stop(), 0);  // every frame of every connection served by then
    // The log must not report any frame that breaks the protocol.
    EXPECT_EQ(m.Log().find("breaks the protocol"), std::string::npos) << m.Log();
}

TEST(Koralind, ControlChannelChangesTheHardwareAndRefusesNonsense) {
    MachineProcess m;
    ASSERT_TRUE(m.Start()) << m.Log();
    std::atomic<int> sleeping{0}, woken{0};
    // Counts Suspending changes and every other kind separately; the loop's sleep and wake must
    // each be counted once.
    const uint64_t cookie = win32::AddPowerChangeListener([&](uint32_t kind) {
        (kind == wire::Suspending ? sleeping : woken)++;
    });
    struct Case {
        uint32_t operation;
        int32_t channel;
        double value;
        const wchar_t* argument;
        bool accepted;
    };
    // Channels 1 to 4 are accepted and 5 is refused. A drift of 250 is accepted but 1e6 is
    // refused, as are an unknown input, a missing file and an unknown operation.
    const Case cases[] = {
        {wire::CtlInput, 2, 0, L"tone:440:-12", true},
        {wire::CtlInput, 1, 0, L"pattern", true},
        {wire::CtlInput, 4, 0, L"silence", true},
        {wire::CtlInput, 5, 0, L"silence", false},
        {wire::CtlInput, 1, 0, L"wav:/no/such/file.wav", false},
        {wire::CtlInput, 1, 0, L"chirp", false},
        {wire::CtlDrift, 0, 250, L"", true},
        {wire::CtlDrift, 0, 1e6, L"", false},
        {wire::CtlSleep, 0, 0, L"", true},
        {wire::CtlWake, 0, 0, L"", true},
        {wire::CtlPlug, 0, 0, L"", false},  // already plugged
        {wire::CtlUnplug, 3, 0, L"", false},  // no third device: the first stays
        {wire::CtlSurpriseRemove, -1, 0, L"", false},
        {wire::CtlReplug, 7, 0, L"", false},
        {999, 0, 0, L"", false},
    };
    for (const auto& c : cases) {
        const auto r = win32::MachineControl(c.operation, c.channel, c.value, c.argument);
        ASSERT_TRUE(r.reached);
        // The wide argument is narrowed one character at a time, only for the failure message.
        EXPECT_EQ(r.status == 0, c.accepted) << c.operation << " " << std::string(c.argument, c.argument + wcslen(c.argument));
    }
    EXPECT_TRUE(WaitFor([&] { return sleeping == 1 && woken == 1; }));
    const auto analysis = win32::MachineControl(wire::CtlAnalyse);
    ASSERT_TRUE(analysis.reached);
    // The analysis reports all four channels.
    EXPECT_EQ(analysis.channels.size(), 4u);
    // The device works after the sleep.
    const auto paths = FindKoralins();
    ASSERT_EQ(paths.size(), 1u);
    HANDLE h = CreateFileW(paths[0].c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ControlRequest id = Block(DeviceGroup, DevIdentify);
    EXPECT_EQ(Command(h, id), 0u);
    CloseHandle(h);
    win32::RemoveListener(cookie);
    EXPECT_EQ(m.Stop(), 0);
    EXPECT_NE(m.LastLogLine().find("stopped: 0 pool block(s) outstanding, 0 verifier"), std::string::npos) << m.Log();
}

// The 32-bit client (built with -m32 by tools/run-tests.sh) against this
// machine: identification, the status block, a notification round trip.
TEST(Koralind, ThirtyTwoBitClientRoundTrip) {
    const char* client = std::getenv("KORALIN_CLIENT32");
    // Skipped when the variable is unset or empty.
    if (!client || !*client) GTEST_SKIP() << "KORALIN_CLIENT32 names no 32-bit client program";
    MachineProcess m;
    ASSERT_TRUE(m.Start()) << m.Log();
    std::string out;
    // The 32-bit client must exit 0 and print both lines checked below.
    EXPECT_EQ(RunProgram({client, "roundtrip"}, &out), 0) << out;
    EXPECT_NE(out.find("client of 32 bits"), std::string::npos) << out;
    EXPECT_NE(out.find("round trip done"), std::string::npos) << out;
    EXPECT_EQ(m.Stop(), 0);
    EXPECT_NE(m.LastLogLine().find("stopped: 0 pool block(s) outstanding, 0 verifier"), std::string::npos) << m.Log();
}

// The same round trip from the 64-bit test client; only its exit status and the clean stop are
// checked.
TEST(Koralind, SixtyFourBitClientProgramRoundTrip) {
    MachineProcess m;
    ASSERT_TRUE(m.Start()) << m.Log();
    std::string out;
    EXPECT_EQ(RunProgram({KORALIN_TEST_CLIENT_PATH, "roundtrip"}, &out), 0) << out;
    EXPECT_EQ(m.Stop(), 0);
}
