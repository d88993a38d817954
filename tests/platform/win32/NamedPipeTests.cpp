// Named pipes as the panel pipe uses them: one instance (in any process),
// one 20-byte message per connection, the errors a Windows client and
// server see; and message-mode reads.
#include "Win32TestSupport.h"
#include "windows.h"

#include <gtest/gtest.h>

#include <cstring>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {
const wchar_t* const kPanelPipe = L"\\\\.\\pipe\\KORALINPipe666";

HANDLE CreatePanelPipe(const wchar_t* name = kPanelPipe) {
    koralintest::PrivateDirectories::UseThem();
    return CreateNamedPipeW(name, PIPE_ACCESS_DUPLEX, PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT, 1, 20, 20,
                            120000, nullptr);
}

HANDLE OpenClient(const wchar_t* name = kPanelPipe) {
    return CreateFileW(name, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
}

// The server's wait for a client: a client that came first counts too.
bool Connected(HANDLE server) {
    if (ConnectNamedPipe(server, nullptr)) return true;
    const DWORD e = GetLastError();
    return e == ERROR_PIPE_CONNECTED || e == ERROR_NO_DATA;
}

struct Message {
    char text[20];
};
Message PanelMessage(const char* text) {
    Message m{};
    std::strncpy(m.text, text, sizeof m.text - 1);
    return m;
}
}  // namespace

TEST(NamedPipe, ThePanelPipeHasOneInstanceAndTakesOneMessagePerConnection) {
    HANDLE server = CreatePanelPipe();
    ASSERT_NE(server, INVALID_HANDLE_VALUE) << GetLastError();
    // A second instance is refused, under any spelling of the name, and in
    // another process too (another ASIO host with the driver loaded).
    EXPECT_EQ(CreatePanelPipe(L"\\\\.\\PIPE\\koralinpipe666"), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_PIPE_BUSY);
    const pid_t child = ::fork();
    if (child == 0) {
        const HANDLE h = CreatePanelPipe();
        ::_exit(h == INVALID_HANDLE_VALUE ? static_cast<int>(GetLastError() & 0xFF) : 0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_EQ(WEXITSTATUS(status), static_cast<int>(ERROR_PIPE_BUSY));

    // The panel: open, one 20-byte write, close; before the server waits.
    HANDLE client = OpenClient();
    ASSERT_NE(client, INVALID_HANDLE_VALUE) << GetLastError();
    const Message sent = PanelMessage("sr96000");
    DWORD written = 0;
    ASSERT_TRUE(WriteFile(client, &sent, sizeof sent, &written, nullptr));
    EXPECT_EQ(written, 20u);
    // While the instance has its client, a second one finds the pipe busy.
    EXPECT_EQ(OpenClient(), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_PIPE_BUSY);
    ASSERT_TRUE(CloseHandle(client));

    ASSERT_TRUE(Connected(server));
    Message received{};
    DWORD read = 0;
    ASSERT_TRUE(ReadFile(server, &received, sizeof received, &read, nullptr));
    EXPECT_EQ(read, 20u);
    EXPECT_EQ(std::memcmp(&received, &sent, sizeof sent), 0);
    EXPECT_FALSE(ReadFile(server, &received, sizeof received, &read, nullptr));  // the client has gone
    EXPECT_EQ(GetLastError(), ERROR_BROKEN_PIPE);
    ASSERT_TRUE(CloseHandle(server));

    // No instance: the panel's open fails and its message is dropped.
    EXPECT_EQ(OpenClient(), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
    EXPECT_FALSE(WaitNamedPipeW(kPanelPipe, NMPWAIT_USE_DEFAULT_WAIT));
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
    // The name is free again for the next instance.
    server = CreatePanelPipe();
    ASSERT_NE(server, INVALID_HANDLE_VALUE);
    EXPECT_TRUE(WaitNamedPipeW(kPanelPipe, 0));
    EXPECT_TRUE(CloseHandle(server));
}

TEST(NamedPipe, AServerWaitsForItsClientAndADisconnectedInstanceTakesNoneUntilItWaitsAgain) {
    HANDLE server = CreatePanelPipe();
    ASSERT_NE(server, INVALID_HANDLE_VALUE);
    std::thread panel([] {
        while (!WaitNamedPipeW(kPanelPipe, NMPWAIT_WAIT_FOREVER)) std::this_thread::yield();
        HANDLE c = OpenClient();
        const Message m = PanelMessage("lc512");
        DWORD written = 0;
        EXPECT_TRUE(WriteFile(c, &m, sizeof m, &written, nullptr));
        // Server to client: the pipe is duplex.
        char reply[4] = {};
        DWORD read = 0;
        EXPECT_TRUE(ReadFile(c, reply, sizeof reply, &read, nullptr));
        EXPECT_EQ(std::string(reply, read), "ok");
        // The server disconnects: the client's end is dead.
        EXPECT_FALSE(ReadFile(c, reply, sizeof reply, &read, nullptr));
        EXPECT_FALSE(WriteFile(c, &m, sizeof m, &written, nullptr));
        CloseHandle(c);
    });
    ASSERT_TRUE(Connected(server));
    Message m{};
    DWORD read = 0, written = 0;
    ASSERT_TRUE(ReadFile(server, &m, sizeof m, &read, nullptr));
    EXPECT_STREQ(m.text, "lc512");
    ASSERT_TRUE(WriteFile(server, "ok", 2, &written, nullptr));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_TRUE(DisconnectNamedPipe(server));
    panel.join();
    EXPECT_FALSE(ReadFile(server, &m, sizeof m, &read, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_PIPE_NOT_CONNECTED);
    EXPECT_EQ(OpenClient(), INVALID_HANDLE_VALUE);  // disconnected, not yet waiting again
    EXPECT_EQ(GetLastError(), ERROR_PIPE_BUSY);
    EXPECT_FALSE(WaitNamedPipeW(kPanelPipe, 20));
    EXPECT_EQ(GetLastError(), ERROR_SEM_TIMEOUT);
    // Closing the handle wakes a server still waiting for a client.
    std::thread waiter([server] {
        EXPECT_FALSE(ConnectNamedPipe(server, nullptr));
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_TRUE(CloseHandle(server));
    waiter.join();
}

TEST(NamedPipe, MessageModeKeepsEachWriteWholeAndReadsItInParts) {
    const wchar_t* name = L"\\\\.\\pipe\\KoralinMessages";
    HANDLE server = CreateNamedPipeW(name, PIPE_ACCESS_INBOUND, PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE, 1, 64,
                                     64, 0, nullptr);
    ASSERT_NE(server, INVALID_HANDLE_VALUE) << GetLastError();
    HANDLE client = CreateFileW(name, GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(client, INVALID_HANDLE_VALUE) << GetLastError();
    DWORD n = 0;
    ASSERT_TRUE(WriteFile(client, "hello", 5, &n, nullptr));
    ASSERT_TRUE(WriteFile(client, "world!!", 7, &n, nullptr));
    char b[64] = {};
    EXPECT_FALSE(ReadFile(client, b, sizeof b, &n, nullptr));  // opened for writing only
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    ASSERT_TRUE(Connected(server));
    // Both writes are queued; each read stops at its message's end, and a
    // message larger than the buffer comes in parts with ERROR_MORE_DATA.
    EXPECT_FALSE(ReadFile(server, b, 3, &n, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_MORE_DATA);
    EXPECT_EQ(std::string(b, n), "hel");
    ASSERT_TRUE(ReadFile(server, b, sizeof b, &n, nullptr));
    EXPECT_EQ(std::string(b, n), "lo");
    ASSERT_TRUE(ReadFile(server, b, sizeof b, &n, nullptr));
    EXPECT_EQ(std::string(b, n), "world!!");
    EXPECT_TRUE(CloseHandle(client));
    EXPECT_FALSE(ReadFile(server, b, sizeof b, &n, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_BROKEN_PIPE);
    EXPECT_TRUE(CloseHandle(server));
}

TEST(NamedPipe, BadRequestsGetTheWindowsErrors) {
    struct Case {
        const char* what;
        const wchar_t* name;
        DWORD openMode, pipeMode, instances, error;
    };
    const Case cases[] = {
        {"not a pipe name", L"\\\\.\\KORALINPipe666", PIPE_ACCESS_DUPLEX, PIPE_TYPE_BYTE, 1, ERROR_INVALID_NAME},
        {"no name", L"\\\\.\\pipe\\", PIPE_ACCESS_DUPLEX, PIPE_TYPE_BYTE, 1, ERROR_INVALID_NAME},
        {"no direction", kPanelPipe, 0, PIPE_TYPE_BYTE, 1, ERROR_INVALID_PARAMETER},
        {"message reads of a byte pipe", kPanelPipe, PIPE_ACCESS_DUPLEX, PIPE_READMODE_MESSAGE, 1,
         ERROR_INVALID_PARAMETER},
        {"no instances", kPanelPipe, PIPE_ACCESS_DUPLEX, PIPE_TYPE_BYTE, 0, ERROR_INVALID_PARAMETER},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(CreateNamedPipeW(c.name, c.openMode, c.pipeMode, c.instances, 20, 20, 0, nullptr),
                  INVALID_HANDLE_VALUE)
            << c.what;
        EXPECT_EQ(GetLastError(), c.error) << c.what;
    }
    HANDLE server = CreatePanelPipe();
    ASSERT_NE(server, INVALID_HANDLE_VALUE);
    char b[20];
    DWORD n = 0;
    EXPECT_FALSE(ReadFile(server, b, sizeof b, &n, nullptr));  // no client yet
    EXPECT_EQ(GetLastError(), ERROR_PIPE_LISTENING);
    HANDLE client = OpenClient();
    ASSERT_NE(client, INVALID_HANDLE_VALUE);
    EXPECT_FALSE(DisconnectNamedPipe(client));  // the server's call only
    EXPECT_TRUE(CloseHandle(client));
    EXPECT_TRUE(CloseHandle(server));
    EXPECT_FALSE(ReadFile(server, b, sizeof b, &n, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}
