// The machine's side of a client, in process: a caller process reached only
// while the process that connected is alive, whatever number it had, and the
// peer check at the socket.
#include "machine/MachineServer.h"
#include "machine/RemoteProcess.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {
constexpr uint64_t kReserveBase = 0x7000'0000'0000ull;  // no mapping is made there in these tests

machine::RemoteProcess::Post Discard() {
    return [](uint16_t, std::vector<uint8_t>, int fd) {
        if (fd >= 0) ::close(fd);
    };
}

// A pidfd of a child that has exited and been reaped: its number is free for
// the next process.
int PidfdOfAGoneProcess() {
    const pid_t child = ::fork();
    if (child == 0) ::_exit(0);
    const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, child, 0));
    int status;
    ::waitpid(child, &status, 0);
    return pidfd;
}
}  // namespace

// A client that dies while its request is in the machine: the number it had
// may already name another process (here: this one, where the addresses are
// valid). Nothing is read from it or written into it.
TEST(RemoteCaller, AProcessThatHasExitedIsNotReachedThroughItsNumberAgain) {
    for (bool exited : {false, true}) {
        SCOPED_TRACE(exited ? "the client has exited; its number names another process" : "the client lives");
        const int pidfd = exited ? PidfdOfAGoneProcess() : -1;
        if (exited) {
            ASSERT_GE(pidfd, 0);
        }
        machine::RemoteProcess process(1, static_cast<uint32_t>(::getpid()), Discard(), pidfd);
        ASSERT_TRUE(process.Configure(64, kReserveBase, 1 << 20));
        uint64_t word = 0x1111;
        const auto address = reinterpret_cast<uintptr_t>(&word);
        const NTSTATUS expected = exited ? STATUS_ACCESS_VIOLATION : STATUS_SUCCESS;
        uint64_t read = 0;
        EXPECT_EQ(process.Read(address, &read, sizeof read), expected);
        EXPECT_EQ(read, exited ? 0u : 0x1111u);
        const uint64_t written = 0x2222;
        EXPECT_EQ(process.Write(address, &written, sizeof written), expected);
        EXPECT_EQ(word, exited ? 0x1111u : 0x2222u);
        EXPECT_EQ(process.Probe(address, sizeof word, true), expected);
    }
}

TEST(PeerCheck, OnlyALivePeerOfTheMachinesUserIsAdmitted) {
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    machine::PeerCredentials real = machine::ReadPeerCredentials(pair[0]);
    EXPECT_TRUE(real.known);
    EXPECT_EQ(real.pid, static_cast<uint32_t>(::getpid()));
    EXPECT_EQ(real.uid, static_cast<uint32_t>(::getuid()));
    ASSERT_GE(real.pidfd, 0);
    const auto owner = static_cast<uint32_t>(::getuid());
    EXPECT_TRUE(machine::AdmitPeer(real, owner));

    // Another user's peer cannot be made without root: its credentials are faked.
    struct Case {
        const char* what;
        machine::PeerCredentials peer;
    };
    const Case cases[] = {
        {"another user", {true, real.pid, owner + 1, real.pidfd}},
        {"root, when the machine is not root's", {true, real.pid, 0, real.pidfd}},
        {"credentials unreadable", {false, 0, 0, -1}},
        {"the process gone before it was accepted", {true, real.pid, owner, -1}},
    };
    for (const auto& c : cases) {
        if (owner == 0 && c.peer.uid == 0) continue;
        EXPECT_FALSE(machine::AdmitPeer(c.peer, owner)) << c.what;
    }
    ::close(real.pidfd);
    ::close(pair[0]);
    ::close(pair[1]);
}
