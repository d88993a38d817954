/*
 * Hands launches over per user: a launch that wins an exclusive flock on a file in the per-user
 * directory becomes the panel and builds an InstanceChannel, whose thread accepts Unix-socket
 * connections. Any other launch connects, sends its command line, closes its write side and waits
 * for a one-byte acknowledgement. The lock descriptor is never closed, so the lock lasts until the
 * process ends. The constructor starts the serving thread; the destructor wakes it through a pipe,
 * joins it and removes the socket file.
 */
#include "app/InstanceChannel.h"

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace koralin::panel {

namespace {
constexpr const char* kSocketName = "/panel.sock";
constexpr const char* kLockName = "/panel.lock";
constexpr size_t kMaxCommandLine = 4096;
// A panel that has taken the lock binds its socket moments later.
constexpr auto kConnectPatience = std::chrono::seconds(5);

int lockFd = -1;  // held for the process's life by the first panel

sockaddr_un socketAddress()
{
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string path = InstanceChannel::directory() + kSocketName;
    // The zero-initialised address and the copy of at most size-1 bytes keep sun_path terminated;
    // a longer path is cut.
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    return address;
}

bool writeAll(int fd, const char* data, size_t size)
{
    while (size > 0) {
        // MSG_NOSIGNAL turns a peer that has closed into an error return instead of SIGPIPE.
        const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}
}  // namespace

std::string InstanceChannel::directory()
{
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    // Only an absolute XDG_RUNTIME_DIR is used; a failing mkdir, such as for a directory that
    // already exists, is ignored.
    const std::string dir = runtime != nullptr && runtime[0] == '/'
                                ? std::string(runtime) + "/koralin-panel"
                                : "/tmp/koralin-panel-" + std::to_string(::getuid());
    ::mkdir(dir.c_str(), 0700);
    return dir;
}

bool InstanceChannel::claimOrForward(const std::string& commandLine, bool* delivered)
{
    *delivered = false;
    const std::string lockPath = directory() + kLockName;
    const int fd = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    // A failed open also falls through to connecting, just as when another panel holds the lock.
    if (fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0) {
        lockFd = fd;
        return true;
    }
    if (fd >= 0)
        ::close(fd);

    const auto deadline = std::chrono::steady_clock::now() + kConnectPatience;
    const sockaddr_un address = socketAddress();
    // Retries every 20 ms for up to five seconds while the first panel has not yet bound its
    // socket; a successful connect ends the loop whatever its outcome.
    while (std::chrono::steady_clock::now() < deadline) {
        const int s = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (s < 0)
            return false;
        if (::connect(s, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
            // The line, then end of stream; the running panel answers one byte once it took it.
            const bool sent = writeAll(s, commandLine.data(), commandLine.size()) && ::shutdown(s, SHUT_WR) == 0;
            char ack = 0;
            *delivered = sent && ::recv(s, &ack, 1, 0) == 1;
            ::close(s);
            return false;
        }
        ::close(s);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

InstanceChannel::InstanceChannel(std::function<void(std::string)> onCommandLine)
    : onCommandLine_(std::move(onCommandLine))
{
    const sockaddr_un address = socketAddress();
    ::unlink(address.sun_path);  // a socket left by a panel that died; we hold the lock
    listenFd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listenFd_ < 0)
        return;
    if (::bind(listenFd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listenFd_, 8) != 0 || ::pipe2(wakeFd_, O_CLOEXEC) != 0) {
        ::close(listenFd_);
        listenFd_ = -1;
        return;
    }
    // The thread starts only after bind, listen and pipe2 all succeed; otherwise listening() is
    // false and no thread runs.
    thread_ = std::thread([this] { serve(); });
}

InstanceChannel::~InstanceChannel()
{
    if (thread_.joinable()) {
        // Any byte on the wake pipe makes serve return; the join comes before listenFd_ is closed,
        // so the thread never polls a closed descriptor.
        const char stop = 0;
        [[maybe_unused]] const ssize_t n = ::write(wakeFd_[1], &stop, 1);
        thread_.join();
    }
    if (listenFd_ >= 0) {
        ::close(listenFd_);
        ::unlink(socketAddress().sun_path);
    }
    for (int fd : wakeFd_)
        if (fd >= 0)
            ::close(fd);
}

void InstanceChannel::serve()
{
    for (;;) {
        pollfd fds[2] = {{listenFd_, POLLIN, 0}, {wakeFd_[0], POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        // The wake pipe is checked before accepting, so a stop request wins over a waiting client.
        if (fds[1].revents != 0)
            return;
        const int client = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0)
            continue;
        // A launch that never finishes its line must not hold the channel.
        timeval patience{2, 0};
        ::setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
        std::string line;
        char buffer[512];
        ssize_t n = 0;
        while (line.size() < kMaxCommandLine && (n = ::recv(client, buffer, sizeof buffer, 0)) > 0)
            line.append(buffer, static_cast<size_t>(n));
        // Only end of stream counts as a full line. A timeout or error leaves n negative, and
        // reaching 4096 bytes stops the loop with n positive; either way the line is dropped
        // unacknowledged, so the sender sees delivered as false.
        if (n == 0) {
            onCommandLine_(line);
            const char ack = 1;
            ::send(client, &ack, 1, MSG_NOSIGNAL);
        }
        ::close(client);
    }
}

}  // namespace koralin::panel
