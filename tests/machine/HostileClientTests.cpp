// Clients that break the rules, against koralind as a real process: garbage
// and broken frames, handles that are not theirs, caller addresses in the
// kernel's mappings, deaths in the middle of requests, a thousand arrivals.
// Each costs that client its connection (or gets the Windows status); the
// machine streams on for this test's own client and keeps no pool, thread or
// descriptor of theirs.
#include "KoralinClient.h"
#include "MachineHarness.h"
#include "MixerState.h"
#include "StatusBlock.h"
#include "machine/Wire.h"
#include "win32/MachineConnection.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <chrono>
#include <filesystem>
#include <random>
#include <thread>

using namespace koralintest;

namespace {
constexpr uint32_t kStatusInvalidHandle = 0xC0000008;

bool WaitFor(const std::function<bool()>& condition, int milliseconds = 5000) {
    for (int waited = 0; waited < milliseconds; waited += 10) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return condition();
}

size_t EntriesIn(const std::string& directory) {
    std::error_code e;
    size_t n = 0;
    for (auto it = std::filesystem::directory_iterator(directory, e); !e && it != std::filesystem::directory_iterator();
         it.increment(e))
        ++n;
    return n;
}

// A connection that speaks the wire itself, as a hostile program would.
class RawClient {
public:
    explicit RawClient(const std::string& runtimeDir) {
        fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        const std::string path = wire::SocketPath(runtimeDir);
        std::memcpy(a.sun_path, path.c_str(), path.size() + 1);
        connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    }
    ~RawClient() {
        if (fd_ >= 0) ::close(fd_);
        if (reserve_) ::munmap(reserve_, kReserve);
    }
    bool Connected() const { return connected_; }
    void Raw(const std::vector<uint8_t>& bytes) { (void)!::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL); }
    void Send(uint16_t kind, const std::vector<uint8_t>& payload, uint64_t tag = 1, int fd = -1) {
        wire::SendFrame(fd_, kind, tag, payload, fd);
    }
    void EndWriting() { ::shutdown(fd_, SHUT_WR); }
    void Close() {
        ::close(fd_);
        fd_ = -1;
    }
    // The next frame (false: none within the time, or the connection ended).
    bool Next(wire::Frame* f, int milliseconds = 3000) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, milliseconds) <= 0) return false;
        f->fd = -1;
        const bool got = wire::ReadFrame(fd_, f) == wire::ReadResult::Frame;
        if (got && f->fd >= 0) ::close(f->fd);
        return got;
    }
    // The machine ends the connection (after at most a refusal).
    bool ClosedByMachine() {
        wire::Frame f;
        for (int frames = 0; frames < 4; ++frames)
            if (!Next(&f)) return PeerClosed();
        return false;
    }
    // A good hello: a sealed page of event words, a reserve for mappings.
    bool Hello(uint64_t reserveBase = 0) {
        if (!reserve_) {
            reserve_ = ::mmap(nullptr, kReserve, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
            if (reserve_ == MAP_FAILED) reserve_ = nullptr;
        }
        const int page = ::memfd_create("events", MFD_CLOEXEC | MFD_ALLOW_SEALING);
        if (page < 0 || ::ftruncate(page, wire::kEventPageBytes) != 0) return false;
        ::fcntl(page, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW);
        wire::Writer w;
        w.U32(wire::kProtocolVersion).U32(64);
        w.U64(reserveBase ? reserveBase : reinterpret_cast<uintptr_t>(reserve_)).U64(kReserve);
        Send(wire::Hello, w.Data(), 1, page);
        ::close(page);
        wire::Frame reply;
        return Next(&reply) && reply.header.kind == wire::HelloReply && reply.payload.size() >= 4 &&
               wire::Reader(reply.payload.data(), 4).U32() == 0;
    }
    // A device control on a client handle; the status it completed with.
    uint32_t Ioctl(uint64_t handle, ControlRequest b, uint64_t tag) {
        wire::Writer w;
        w.U64(handle).U32(IOCTL_KRL_COMMAND).U32(sizeof b).Bytes(&b, sizeof b);
        Send(wire::Ioctl, w.Data(), tag);
        wire::Frame f;
        while (Next(&f))
            if (f.header.kind == wire::IoctlDone && f.header.tag == tag)
                return wire::Reader(f.payload.data(), f.payload.size()).U32();
        return ~0u;
    }
    uint32_t Status(uint16_t kind, uint16_t answer, const std::vector<uint8_t>& payload, uint64_t tag) {
        Send(kind, payload, tag);
        wire::Frame f;
        while (Next(&f))
            if (f.header.kind == answer && f.header.tag == tag)
                return wire::Reader(f.payload.data(), f.payload.size()).U32();
        return ~0u;
    }
    bool Pings() {
        Send(wire::Ping, {1, 2, 3}, 99);
        wire::Frame f;
        while (Next(&f))
            if (f.header.kind == wire::Pong) return true;
        return false;
    }

private:
    bool PeerClosed() {
        uint8_t byte;
        pollfd p{fd_, POLLIN, 0};
        return ::poll(&p, 1, 3000) == 1 && ::recv(fd_, &byte, 1, MSG_DONTWAIT) <= 0;
    }
    static constexpr size_t kReserve = 16 << 20;
    int fd_ = -1;
    bool connected_ = false;
    void* reserve_ = nullptr;
};

std::vector<uint8_t> Header(uint32_t length, uint16_t kind) {
    std::vector<uint8_t> h(wire::kHeaderSize);
    wire::EncodeHeader(wire::Header{length, kind, 1}, h.data());
    return h;
}

std::vector<uint8_t> OpenPayload(uint64_t handle, const std::wstring& path) {
    wire::Writer w;
    w.U64(handle).String(path);
    return w.Data();
}

std::vector<uint8_t> HandlePayload(uint64_t handle) {
    wire::Writer w;
    w.U64(handle);
    return w.Data();
}
}  // namespace

class HostileClient : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        machine_ = new MachineProcess();
        ASSERT_TRUE(machine_->Start({"--input", "1=tone:1000:-6"})) << machine_->Log();
    }
    static void TearDownTestSuite() {
        EXPECT_EQ(machine_->Stop(), 0) << machine_->Log();
        EXPECT_NE(machine_->LastLogLine().find(" 0 pool block(s) outstanding, 0 verifier"), std::string::npos)
            << machine_->Log();
        delete machine_;
    }

    // This process is the client that streams throughout: a notification
    // parked on a completion port comes back with the next capture transfer.
    void SetUp() override {
        const auto paths = FindKoralins();
        ASSERT_EQ(paths.size(), 1u);
        path = paths[0];
        device = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
        ASSERT_NE(device, INVALID_HANDLE_VALUE);
        notify = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                             FILE_FLAG_OVERLAPPED, nullptr);
        ASSERT_NE(notify, INVALID_HANDLE_VALUE);
        port = CreateIoCompletionPort(notify, nullptr, 1, 0);
        poolAtStart = PoolOutstanding();  // while nothing streams: transfers in flight come and go
        Capture(true);
        ASSERT_TRUE(Streaming());
        threadsAtStart = EntriesIn("/proc/" + std::to_string(machine_->Pid()) + "/task");
        descriptorsAtStart = EntriesIn("/proc/" + std::to_string(machine_->Pid()) + "/fd");
    }
    void TearDown() override {
        EXPECT_TRUE(machine_->Running());
        EXPECT_TRUE(Streaming()) << "the machine stopped streaming for the client that behaved\n" << machine_->Log();
        Capture(false);
        EXPECT_TRUE(WaitFor([&] { return PoolOutstanding() == poolAtStart; }))
            << PoolOutstanding() << " pool blocks, " << poolAtStart << " before";
        const std::string proc = "/proc/" + std::to_string(machine_->Pid());
        EXPECT_TRUE(WaitFor([&] { return EntriesIn(proc + "/task") == threadsAtStart; }))
            << EntriesIn(proc + "/task") << " threads, " << threadsAtStart << " before";
        EXPECT_TRUE(WaitFor([&] { return EntriesIn(proc + "/fd") == descriptorsAtStart; }))
            << EntriesIn(proc + "/fd") << " descriptors, " << descriptorsAtStart << " before";
        EXPECT_EQ(machine_->Log().find("verifier"), std::string::npos) << machine_->Log();
        for (HANDLE h : {notify, port, device}) CloseHandle(h);
    }

    void Capture(bool on) {
        ControlRequest start = Block(StreamGroup, StrStartChannels);
        StartChannelsFields::CaptureMask(start) = 1;
        StartChannelsFields::Enable(start) = on ? 1 : 0;
        EXPECT_EQ(Command(device, start), 0u);
    }
    bool Streaming() {
        ControlRequest park = Block(StreamGroup, NotifyPark);
        OVERLAPPED o{};
        DWORD bytes;
        if (DeviceIoControl(notify, IOCTL_KRL_NOTIFY, &park, sizeof park, &park, sizeof park, &bytes, &o) ||
            GetLastError() != ERROR_IO_PENDING)
            return false;
        ULONG_PTR key;
        LPOVERLAPPED done = nullptr;
        return GetQueuedCompletionStatus(port, &bytes, &key, &done, 3000) && done == &o;
    }
    static uint64_t PoolOutstanding() {
        const auto r = win32::MachineControl(wire::CtlPoolOutstanding);
        return r.reached ? std::stoull(std::string(r.text.begin(), r.text.end())) : ~0ull;
    }

    static MachineProcess* machine_;
    std::wstring path;
    HANDLE device = INVALID_HANDLE_VALUE;
    HANDLE notify = INVALID_HANDLE_VALUE, port = nullptr;
    uint64_t poolAtStart = 0;
    size_t threadsAtStart = 0, descriptorsAtStart = 0;
};
MachineProcess* HostileClient::machine_ = nullptr;

TEST_F(HostileClient, GarbageAndBrokenFramesCostOnlyThatConnection) {
    std::mt19937 random(14);
    std::vector<uint8_t> noise(4096);
    for (auto& b : noise) b = static_cast<uint8_t>(random());
    std::vector<uint8_t> truncated = Header(64, wire::Ping);
    truncated.resize(truncated.size() + 10);
    wire::Writer shortHello;
    shortHello.U32(wire::kProtocolVersion).U32(64);
    struct Case {
        const char* what;
        bool greetFirst;
        std::function<void(RawClient&)> send;
    };
    const Case cases[] = {
        {"random bytes", false, [&](RawClient& c) { c.Raw(noise); }},
        {"a length of 4 GiB", false, [](RawClient& c) { c.Raw(Header(0xFFFF'FFFF, wire::Ping)); }},
        {"a length one past the largest frame", true,
         [](RawClient& c) { c.Raw(Header(wire::kMaxPayload + 1, wire::Ioctl)); }},
        {"a frame cut short", true, [&](RawClient& c) { c.Raw(truncated); c.EndWriting(); }},
        {"a header cut short", true, [](RawClient& c) { c.Raw({5, 0, 0, 0, 9, 0, 0}); c.EndWriting(); }},
        {"a hello with fields missing", false, [&](RawClient& c) { c.Send(wire::Hello, shortHello.Data()); }},
        {"a request before the hello", false, [](RawClient& c) { c.Send(wire::Open, OpenPayload(1, L"x")); }},
        {"a second hello", true, [](RawClient& c) { c.Hello(); }},
        {"a hello with a reserve in kernel space", false, [](RawClient& c) { c.Hello(0xFFFF'8000'0000'0000ull); }},
        {"an unknown kind", true, [](RawClient& c) { c.Send(0x7777, {}); }},
        {"a descriptor with a request", true,
         [](RawClient& c) {
             const int fd = ::memfd_create("x", MFD_CLOEXEC);
             c.Send(wire::Ping, {}, 1, fd);
             ::close(fd);
         }},
        {"a path that is no string", true,
         [](RawClient& c) { c.Send(wire::Open, {1, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0x7F}); }},
        {"a device control with more input than the frame", true,
         [](RawClient& c) {
             wire::Writer w;
             w.U64(1).U32(IOCTL_KRL_COMMAND).U32(0).U32(1000).U32(0);
             c.Send(wire::Ioctl, w.Data());
         }},
    };
    for (const auto& c : cases) {
        RawClient client(machine_->RuntimeDir());
        ASSERT_TRUE(client.Connected()) << c.what;
        if (c.greetFirst) {
            ASSERT_TRUE(client.Hello()) << c.what;
        }
        c.send(client);
        EXPECT_TRUE(client.ClosedByMachine()) << c.what;
    }
}

// A handle is a number in one client's table: another client's numbers, and
// numbers it closed or never had, are no handles of its own.
TEST_F(HostileClient, HandlesOfAnotherClientClosedOrNeverHadAreInvalid) {
    RawClient owner(machine_->RuntimeDir()), other(machine_->RuntimeDir());
    ASSERT_TRUE(owner.Hello());
    ASSERT_TRUE(other.Hello());
    ASSERT_EQ(owner.Status(wire::Open, wire::OpenReply, OpenPayload(5, path), 2), 0u);
    const ControlRequest identify = Block(DeviceGroup, DevIdentify);
    EXPECT_EQ(other.Ioctl(5, identify, 3), kStatusInvalidHandle) << "another client's handle";
    EXPECT_EQ(other.Ioctl(77, identify, 4), kStatusInvalidHandle) << "never had";
    EXPECT_EQ(other.Status(wire::Close, wire::CloseReply, HandlePayload(5), 5), kStatusInvalidHandle);
    EXPECT_EQ(owner.Ioctl(5, identify, 6), 0u) << "untouched for its owner";
    EXPECT_EQ(owner.Status(wire::Close, wire::CloseReply, HandlePayload(5), 7), 0u);
    EXPECT_EQ(owner.Ioctl(5, identify, 8), kStatusInvalidHandle) << "closed";
    EXPECT_EQ(owner.Status(wire::Close, wire::CloseReply, HandlePayload(5), 9), kStatusInvalidHandle);
    wire::Writer cancel;
    cancel.U64(5).U64(0);
    owner.Send(wire::Cancel, cancel.Data(), 10);  // nothing to cancel: no answer, no harm
    EXPECT_TRUE(owner.Pings());
    EXPECT_TRUE(other.Pings());
}

// A client that writes far faster than it reads: answers its socket cannot
// take at once wait in its queue (one may be cut short on the socket and
// finished from there), and every one arrives whole and in order.
TEST_F(HostileClient, AClientSlowToReadGetsEveryAnswerWholeAndInOrder) {
    RawClient client(machine_->RuntimeDir());
    ASSERT_TRUE(client.Hello());
    // Several times what a socket holds, far below what the machine queues
    // for a client; the lengths differ so that a frame resumed at the wrong
    // byte shows.
    constexpr int kPings = 64;
    auto payload = [](int i) {
        std::vector<uint8_t> p(60 * 1024 + static_cast<size_t>(i) * 13);
        for (size_t k = 0; k < p.size(); ++k) p[k] = static_cast<uint8_t>(k * 7 + static_cast<size_t>(i));
        return p;
    };
    for (int i = 0; i < kPings; ++i) client.Send(wire::Ping, payload(i), 100 + static_cast<uint64_t>(i));
    for (int i = 0; i < kPings; ++i) {
        wire::Frame f;
        ASSERT_TRUE(client.Next(&f)) << "answer " << i;
        EXPECT_EQ(f.header.kind, wire::Pong) << i;
        EXPECT_EQ(f.header.tag, 100 + static_cast<uint64_t>(i));
        EXPECT_TRUE(f.payload == payload(i)) << "answer " << i << " is not its ping's bytes";
    }
    EXPECT_TRUE(client.Pings());
}

// The status block mapped into this process is its memory as any other: a
// command may write into it (as on Windows, where the mapping is the
// process's writable pages), and a range that runs past it or outlives it is
// refused.
TEST_F(HostileClient, CallerAddressesInAKernelMappingAreTheClientsPagesAndNoMore) {
    ControlRequest map = Block(ConfigurationGroup, CfgMapStatusBlock);
    MapStatusBlockFields::Mode(map) = 1;
    ASSERT_EQ(Command(device, map), 0u);
    const uint64_t mapped = MapStatusBlockFields::Address(map);
    const uint64_t mappedBytes = (sizeof(StatusBlock) + 4095) & ~uint64_t{4095};
    auto get = [&](uint64_t address) {
        ControlRequest b = Block(ConfigurationGroup, CfgGetMixer);
        MixerFields::CallerAddress(b) = address;
        return Command(device, b);
    };
    EXPECT_EQ(get(mapped), 0u) << "inside the mapping";
    EXPECT_EQ(get(mapped + mappedBytes - sizeof(MixerState) / 2), static_cast<DWORD>(ERROR_INVALID_PARAMETER))
        << "running off its end";
    MapStatusBlockFields::Mode(map) = 0;
    ASSERT_EQ(Command(device, map), 0u);
    EXPECT_TRUE(WaitFor([&] { return get(mapped) == ERROR_INVALID_PARAMETER; })) << "after the unmap";
}

// Killed while its requests are sent, inside the driver, answered and unread,
// or parked: the machine ends it as a process and keeps nothing of it.
TEST_F(HostileClient, ClientsKilledInTheMiddleOfRequestsLeaveNothingBehind) {
    for (int round = 0; round < 5; ++round) {
        char outPath[] = "/tmp/koralin-busy-XXXXXX";
        const int fd = ::mkstemp(outPath);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, fd, 1);
        char* argv[] = {const_cast<char*>(KORALIN_TEST_CLIENT_PATH), const_cast<char*>("busy"), nullptr};
        pid_t client = 0;
        ASSERT_EQ(::posix_spawn(&client, argv[0], &actions, nullptr, argv, environ), 0);
        posix_spawn_file_actions_destroy(&actions);
        ::close(fd);
        auto output = [&] {
            std::ifstream in(outPath);
            return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        };
        EXPECT_TRUE(WaitFor([&] { return output().find("busy") != std::string::npos; })) << output();
        std::this_thread::sleep_for(std::chrono::milliseconds(7 * round));
        ::kill(client, SIGKILL);
        int status;
        ::waitpid(client, &status, 0);
        ::unlink(outPath);
    }
    // And connections that send a request and vanish before its answer.
    for (int i = 0; i < 50; ++i) {
        RawClient c(machine_->RuntimeDir());
        ASSERT_TRUE(c.Hello());
        c.Send(wire::Open, OpenPayload(1, path), 2);
        wire::Writer w;
        const ControlRequest identify = Block(DeviceGroup, DevIdentify);
        w.U64(1).U32(IOCTL_KRL_COMMAND).U32(sizeof identify).Bytes(&identify, sizeof identify);
        c.Send(wire::Ioctl, w.Data(), 3);
    }
}

TEST_F(HostileClient, AThousandClientsComeAndGo) {
    constexpr int kClients = 1000, kAtOnce = 50;
    for (int batch = 0; batch < kClients / kAtOnce; ++batch) {
        std::vector<std::unique_ptr<RawClient>> clients;
        for (int i = 0; i < kAtOnce; ++i) {
            clients.push_back(std::make_unique<RawClient>(machine_->RuntimeDir()));
            ASSERT_TRUE(clients.back()->Connected());
            ASSERT_TRUE(clients.back()->Hello()) << batch * kAtOnce + i;
        }
        for (auto& c : clients) ASSERT_TRUE(c->Pings());
    }
}

// The machine's counts as koralinctl and koralin-stream read them: a line that
// is not a name and a plain count is skipped, never read as a wrapped number.
TEST(MachineCounts, OnlyLinesOfANameAndDigitsCount) {
    const auto counts = wire::ParseCounts(
        "underruns 3\noverflows -1\ncaptureOverruns 2 extra\nlatePlaybackPeriods 99999999999999999999\n"
        "lateCapturePeriods 0\ntimerWakeups 18446744073709551615\nnameonly\n\n");
    EXPECT_EQ(counts.at("underruns"), 3u);
    EXPECT_EQ(counts.at("lateCapturePeriods"), 0u);
    EXPECT_EQ(counts.at("timerWakeups"), 18446744073709551615u);
    for (const char* skipped : {"overflows", "captureOverruns", "latePlaybackPeriods", "nameonly"})
        EXPECT_EQ(counts.count(skipped), 0u) << skipped;
}
