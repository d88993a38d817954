// Named pipes as Unix sockets in the runtime directory. A pipe "NAME" has a
// lock file, held (an open-file-description lock, so it is per handle even
// within one process, and goes with a process that dies) while its one
// instance exists, and a listening socket, present only while the instance
// waits for a client. So a client finds: the socket (it connects), the lock
// without the socket (ERROR_PIPE_BUSY) or neither (ERROR_FILE_NOT_FOUND), as
// Windows answers. Byte pipes are stream sockets, message pipes
// sequenced-packet ones, so each write stays one message.
#include "machine/Wire.h"
#include "win32/HandleTable.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <cwctype>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <string>
#include <string_view>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace win32 {
namespace {
constexpr std::wstring_view kPipePrefix = L"\\\\.\\pipe\\";
}  // namespace

bool IsPipePath(LPCWSTR fileName) {
    if (!fileName) return false;
    size_t i = 0;
    for (; i < kPipePrefix.size() && fileName[i]; ++i)
        if (std::towlower(static_cast<wint_t>(fileName[i])) != static_cast<wint_t>(kPipePrefix[i])) return false;
    return i == kPipePrefix.size();
}

namespace {
const HandleKind kPipeKind("named pipe");

constexpr size_t kMaxPipeNameUnits = 256;

struct PipePaths {
    std::string socket;
    std::string lock;
};

// "\\.\pipe\NAME" (the "pipe" part in any case) to its files; names are
// compared without case, as Windows compares them.
bool PathsOf(LPCWSTR fileName, PipePaths* paths) {
    if (!IsPipePath(fileName)) return false;
    const std::wstring name(fileName);
    if (name.size() == kPipePrefix.size() || name.size() - kPipePrefix.size() > kMaxPipeNameUnits) return false;
    std::string file = "pipe-";
    for (size_t i = kPipePrefix.size(); i < name.size(); ++i) {
        const auto c = static_cast<wchar_t>(std::towlower(static_cast<wint_t>(name[i])));
        if ((c >= L'a' && c <= L'z') || (c >= L'0' && c <= L'9') || c == L'_' || c == L'-' || c == L'.') {
            file += static_cast<char>(c);
        } else {
            char b[16];
            std::snprintf(b, sizeof b, "%%%04X", static_cast<unsigned>(c));
            file += b;
        }
    }
    const std::string dir = wire::DefaultRuntimeDirectory();
    paths->socket = dir + "/" + file + ".sock";
    paths->lock = dir + "/" + file + ".lock";
    return paths->socket.size() < sizeof(sockaddr_un{}.sun_path);
}

// The runtime directory, made 0700 if missing; one that exists must be ours,
// a real directory and closed to others (the machine's own rules).
bool RuntimeDirectoryReady() {
    const std::string dir = wire::DefaultRuntimeDirectory();
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return false;
    struct stat st {};
    return ::lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::getuid() && !(st.st_mode & 077);
}

flock WholeFile(short type) {
    flock l{};
    l.l_type = type;
    l.l_whence = SEEK_SET;
    return l;
}

// Whether some handle (in any process) holds the pipe's instance.
bool InstanceExists(const PipePaths& paths) {
    const int fd = ::open(paths.lock.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    flock l = WholeFile(F_WRLCK);
    const bool held = ::fcntl(fd, F_OFD_GETLK, &l) == 0 && l.l_type != F_UNLCK;
    ::close(fd);
    return held;
}

sockaddr_un AddressOf(const std::string& path) {
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::memcpy(a.sun_path, path.c_str(), path.size() + 1);
    return a;
}

enum class PipeState { Listening, Connected, Disconnected };

class PipeObject final : public HandleObject {
public:
    PipeObject() : HandleObject(kPipeKind), wakeFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
    ~PipeObject() override {
        for (int fd : {listenFd, connFd, lockFd, wakeFd})
            if (fd >= 0) ::close(fd);
        for (int fd : retired) ::close(fd);
    }

    bool Close() override {
        std::lock_guard<std::mutex> g(mutex);
        // A thread still waiting in ConnectNamedPipe or ReadFile wakes; the
        // descriptors go with the last reference.
        if (connFd >= 0) ::shutdown(connFd, SHUT_RDWR);
        StopListening();
        if (lockFd >= 0) {
            ::close(lockFd);  // the name is free again, after its socket is gone
            lockFd = -1;
        }
        return true;
    }

    // Under mutex. The socket file goes first: a client then sees the pipe
    // busy. Closing the socket turns away a client queued on it and not
    // taken; while a ConnectNamedPipe waits on it, it is woken and the
    // socket closed once it has left.
    void StopListening() {
        if (listenFd < 0) return;
        ::unlink(paths.socket.c_str());
        if (waiting == 0) {
            ::close(listenFd);
        } else {
            retired.push_back(listenFd);
            const uint64_t one = 1;
            if (::write(wakeFd, &one, sizeof one) < 0) {
            }  // already pending: the waiter wakes all the same
        }
        listenFd = -1;
    }

    // Under mutex: a ConnectNamedPipe stops waiting.
    void LeaveWait() {
        if (--waiting > 0) return;
        for (int fd : retired) ::close(fd);
        retired.clear();
    }

    // Under mutex.
    bool Listen() {
        uint64_t woken;
        while (::read(wakeFd, &woken, sizeof woken) > 0) {
        }  // a wake meant for an earlier wait
        listenFd = ::socket(AF_UNIX, (messageType ? SOCK_SEQPACKET : SOCK_STREAM) | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (listenFd < 0) return false;
        ::unlink(paths.socket.c_str());  // a dead instance's (we hold the lock)
        const sockaddr_un a = AddressOf(paths.socket);
        // Backlog 0: one client can be waiting for the instance, the next finds it busy.
        if (::bind(listenFd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0 || ::listen(listenFd, 0) != 0) {
            ::close(listenFd);
            listenFd = -1;
            return false;
        }
        state = PipeState::Listening;
        return true;
    }

    std::mutex mutex;
    PipePaths paths;
    bool server = false;
    bool messageType = false;  // writes are messages
    bool readMessages = false;  // reads stop at a message's end (ERROR_MORE_DATA when it does not fit)
    bool canRead = false;
    bool canWrite = false;
    PipeState state = PipeState::Disconnected;
    int lockFd = -1;
    int listenFd = -1;
    int connFd = -1;
    const int wakeFd;  // wakes a ConnectNamedPipe when listening stops
    int waiting = 0;  // threads in ConnectNamedPipe
    std::vector<int> retired;  // listening sockets given up while a thread waited on them
    std::vector<uint8_t> pending;  // the rest of a message read in part
};

BOOL Fail(DWORD error) {
    SetLastError(error);
    return FALSE;
}

HANDLE FailHandle(DWORD error) {
    SetLastError(error);
    return INVALID_HANDLE_VALUE;
}

std::shared_ptr<PipeObject> PipeOf(HANDLE h) { return LookupHandle<PipeObject>(h, kPipeKind); }

// Whether the peer has closed its end (data it wrote may still be unread).
bool PeerClosed(int fd) {
    pollfd p{fd, POLLRDHUP, 0};
    return ::poll(&p, 1, 0) == 1 && (p.revents & (POLLRDHUP | POLLHUP));
}

DWORD ErrorOfSocket(int error) {
    switch (error) {
    case EPIPE:
    case ECONNRESET:
    case ENOTCONN: return ERROR_NO_DATA;
    default: return ERROR_BROKEN_PIPE;
    }
}
}  // namespace


HANDLE OpenPipeClient(LPCWSTR fileName, DWORD desiredAccess, DWORD flagsAndAttributes) {
    PipePaths paths;
    if (!PathsOf(fileName, &paths)) return FailHandle(ERROR_INVALID_NAME);
    if (flagsAndAttributes & FILE_FLAG_OVERLAPPED) return FailHandle(ERROR_NOT_SUPPORTED);
    auto pipe = std::make_shared<PipeObject>();
    pipe->paths = paths;
    pipe->canRead = (desiredAccess & GENERIC_READ) != 0;
    pipe->canWrite = (desiredAccess & GENERIC_WRITE) != 0;
    const sockaddr_un a = AddressOf(paths.socket);
    for (int type : {SOCK_STREAM, SOCK_SEQPACKET}) {
        const int fd = ::socket(AF_UNIX, type | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (fd < 0) return FailHandle(ERROR_NO_SYSTEM_RESOURCES);
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0) {
            ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
            pipe->connFd = fd;
            pipe->messageType = type == SOCK_SEQPACKET;
            pipe->state = PipeState::Connected;
            SetLastError(ERROR_SUCCESS);
            return InsertHandle(pipe);
        }
        const int error = errno;
        ::close(fd);
        if (error == EPROTOTYPE) continue;  // a message pipe: the other kind of socket
        // No listening instance: busy when the instance exists, else no such pipe.
        return FailHandle(error == EAGAIN || InstanceExists(paths) ? ERROR_PIPE_BUSY : ERROR_FILE_NOT_FOUND);
    }
    return FailHandle(ERROR_FILE_NOT_FOUND);
}

}  // namespace win32

using namespace win32;

HANDLE WINAPI CreateNamedPipeW(LPCWSTR name, DWORD openMode, DWORD pipeMode, DWORD maxInstances, DWORD, DWORD,
                               DWORD, LPSECURITY_ATTRIBUTES) {
    PipePaths paths;
    if (!PathsOf(name, &paths)) return FailHandle(ERROR_INVALID_NAME);
    const DWORD access = openMode & PIPE_ACCESS_DUPLEX;
    const bool messageType = (pipeMode & PIPE_TYPE_MESSAGE) != 0;
    const bool readMessages = (pipeMode & PIPE_READMODE_MESSAGE) != 0;
    if (!access || maxInstances == 0 || maxInstances > PIPE_UNLIMITED_INSTANCES || (readMessages && !messageType))
        return FailHandle(ERROR_INVALID_PARAMETER);
    // Blocking pipes with one instance are what the programs here use.
    if ((openMode & FILE_FLAG_OVERLAPPED) || (pipeMode & PIPE_NOWAIT) || maxInstances != 1)
        return FailHandle(ERROR_NOT_SUPPORTED);
    if (!RuntimeDirectoryReady()) return FailHandle(ERROR_PATH_NOT_FOUND);

    auto pipe = std::make_shared<PipeObject>();
    pipe->paths = paths;
    pipe->server = true;
    pipe->messageType = messageType;
    pipe->readMessages = readMessages;
    pipe->canRead = (access & PIPE_ACCESS_INBOUND) != 0;
    pipe->canWrite = (access & PIPE_ACCESS_OUTBOUND) != 0;
    pipe->lockFd = ::open(paths.lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (pipe->lockFd < 0) return FailHandle(ERROR_ACCESS_DENIED);
    flock l = WholeFile(F_WRLCK);
    if (::fcntl(pipe->lockFd, F_OFD_SETLK, &l) != 0)  // another instance, here or in another process
        return FailHandle((openMode & FILE_FLAG_FIRST_PIPE_INSTANCE) ? ERROR_ACCESS_DENIED : ERROR_PIPE_BUSY);
    std::lock_guard<std::mutex> g(pipe->mutex);
    if (!pipe->Listen()) return FailHandle(ERROR_NO_SYSTEM_RESOURCES);
    SetLastError(ERROR_SUCCESS);
    return InsertHandle(pipe);
}

BOOL WINAPI ConnectNamedPipe(HANDLE handle, LPOVERLAPPED overlapped) {
    auto pipe = PipeOf(handle);
    if (!pipe) return Fail(ERROR_INVALID_HANDLE);
    if (!pipe->server) return Fail(ERROR_INVALID_FUNCTION);
    if (overlapped) return Fail(ERROR_INVALID_PARAMETER);  // blocking pipes only
    int listenFd;
    {
        std::lock_guard<std::mutex> g(pipe->mutex);
        if (pipe->state == PipeState::Connected) return Fail(ERROR_PIPE_CONNECTED);
        if (pipe->lockFd < 0) return Fail(ERROR_INVALID_HANDLE);
        if (pipe->state == PipeState::Disconnected && !pipe->Listen()) return Fail(ERROR_NO_SYSTEM_RESOURCES);
        listenFd = pipe->listenFd;
        pipe->waiting++;
    }
    bool waited = false;
    int fd = -1;
    for (;;) {
        {
            std::lock_guard<std::mutex> g(pipe->mutex);
            if (pipe->listenFd != listenFd) {  // closed or disconnected while we waited
                pipe->LeaveWait();
                return Fail(ERROR_BROKEN_PIPE);
            }
        }
        fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0) break;
        if (errno != EAGAIN && errno != EINTR) break;
        pollfd p[2] = {{listenFd, POLLIN, 0}, {pipe->wakeFd, POLLIN, 0}};
        ::poll(p, 2, -1);
        waited = true;
    }
    std::lock_guard<std::mutex> g(pipe->mutex);
    pipe->LeaveWait();
    if (fd < 0 || pipe->listenFd != listenFd) {
        if (fd >= 0) ::close(fd);
        return Fail(ERROR_BROKEN_PIPE);
    }
    pipe->StopListening();
    pipe->connFd = fd;
    pipe->state = PipeState::Connected;
    pipe->pending.clear();
    // A client that came before the call is connected all the same, but
    // Windows says so; one that has already closed its end, too.
    if (!waited && PeerClosed(fd)) return Fail(ERROR_NO_DATA);
    if (!waited) return Fail(ERROR_PIPE_CONNECTED);
    return TRUE;
}

BOOL WINAPI DisconnectNamedPipe(HANDLE handle) {
    auto pipe = PipeOf(handle);
    if (!pipe) return Fail(ERROR_INVALID_HANDLE);
    if (!pipe->server) return Fail(ERROR_INVALID_FUNCTION);
    std::lock_guard<std::mutex> g(pipe->mutex);
    if (pipe->connFd >= 0) {
        ::shutdown(pipe->connFd, SHUT_RDWR);
        ::close(pipe->connFd);
        pipe->connFd = -1;
    }
    pipe->StopListening();
    pipe->pending.clear();
    pipe->state = PipeState::Disconnected;
    return TRUE;
}

BOOL WINAPI WaitNamedPipeW(LPCWSTR name, DWORD timeOut) {
    PipePaths paths;
    if (!PathsOf(name, &paths)) return Fail(ERROR_INVALID_NAME);
    // The server's own default is not known here; Windows' is 50 ms.
    const DWORD limit = timeOut == NMPWAIT_USE_DEFAULT_WAIT ? 50 : timeOut;
    const auto start = std::chrono::steady_clock::now();
    for (;;) {
        struct stat st {};
        if (::stat(paths.socket.c_str(), &st) == 0 && InstanceExists(paths)) return TRUE;
        if (!InstanceExists(paths)) return Fail(ERROR_FILE_NOT_FOUND);
        const auto waited = std::chrono::steady_clock::now() - start;
        if (limit != NMPWAIT_WAIT_FOREVER && waited >= std::chrono::milliseconds(limit)) return Fail(ERROR_SEM_TIMEOUT);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

namespace win32 {
namespace {
BOOL ReadPipe(PipeObject& pipe, LPVOID buffer, DWORD length, LPDWORD bytesRead) {
    int fd;
    {
        std::lock_guard<std::mutex> g(pipe.mutex);
        if (pipe.state == PipeState::Listening) return Fail(ERROR_PIPE_LISTENING);
        if (pipe.state == PipeState::Disconnected || pipe.connFd < 0) return Fail(ERROR_PIPE_NOT_CONNECTED);
        if (!pipe.canRead) return Fail(ERROR_ACCESS_DENIED);
        fd = pipe.connFd;
    }
    auto* out = static_cast<uint8_t*>(buffer);
    std::vector<uint8_t> message;
    {
        std::lock_guard<std::mutex> g(pipe.mutex);
        message.swap(pipe.pending);
    }
    if (message.empty()) {
        if (!pipe.messageType) {
            const ssize_t n = ::recv(fd, out, length, 0);
            if (n <= 0) return Fail(n == 0 ? ERROR_BROKEN_PIPE : ErrorOfSocket(errno));
            *bytesRead = static_cast<DWORD>(n);
            return TRUE;
        }
        // A whole message, however long: what does not fit waits for the next read.
        const ssize_t size = ::recv(fd, nullptr, 0, MSG_PEEK | MSG_TRUNC);
        if (size <= 0) return Fail(size == 0 ? ERROR_BROKEN_PIPE : ErrorOfSocket(errno));
        message.resize(static_cast<size_t>(size));
        if (::recv(fd, message.data(), message.size(), 0) != size) return Fail(ERROR_BROKEN_PIPE);
    }
    const size_t taken = std::min<size_t>(length, message.size());
    std::memcpy(out, message.data(), taken);
    *bytesRead = static_cast<DWORD>(taken);
    if (taken == message.size()) return TRUE;
    {
        std::lock_guard<std::mutex> g(pipe.mutex);
        pipe.pending.assign(message.begin() + static_cast<ptrdiff_t>(taken), message.end());
    }
    return pipe.readMessages ? Fail(ERROR_MORE_DATA) : TRUE;
}

BOOL WritePipe(PipeObject& pipe, LPCVOID buffer, DWORD length, LPDWORD bytesWritten) {
    int fd;
    {
        std::lock_guard<std::mutex> g(pipe.mutex);
        if (pipe.state == PipeState::Listening) return Fail(ERROR_PIPE_LISTENING);
        if (pipe.state == PipeState::Disconnected || pipe.connFd < 0) return Fail(ERROR_PIPE_NOT_CONNECTED);
        if (!pipe.canWrite) return Fail(ERROR_ACCESS_DENIED);
        fd = pipe.connFd;
    }
    // A message pipe's zero-length write sends nothing: a sequenced-packet
    // socket could not tell it from the end.
    const auto* data = static_cast<const uint8_t*>(buffer);
    size_t sent = 0;
    while (sent < length) {
        const ssize_t n = ::send(fd, data + sent, length - sent, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            return Fail(ErrorOfSocket(errno));
        }
        sent += static_cast<size_t>(n);
        if (pipe.messageType) break;  // a message goes whole or not at all
    }
    *bytesWritten = static_cast<DWORD>(sent);
    return TRUE;
}
}  // namespace
}  // namespace win32

BOOL WINAPI ReadFile(HANDLE file, LPVOID buffer, DWORD bytesToRead, LPDWORD bytesRead, LPOVERLAPPED overlapped) {
    auto pipe = PipeOf(file);
    if (!pipe) return Fail(ERROR_INVALID_HANDLE);
    if (overlapped || !bytesRead || (bytesToRead && !buffer)) return Fail(ERROR_INVALID_PARAMETER);
    *bytesRead = 0;
    return ReadPipe(*pipe, buffer, bytesToRead, bytesRead);
}

BOOL WINAPI WriteFile(HANDLE file, LPCVOID buffer, DWORD bytesToWrite, LPDWORD bytesWritten,
                      LPOVERLAPPED overlapped) {
    auto pipe = PipeOf(file);
    if (!pipe) return Fail(ERROR_INVALID_HANDLE);
    if (overlapped || !bytesWritten || (bytesToWrite && !buffer)) return Fail(ERROR_INVALID_PARAMETER);
    *bytesWritten = 0;
    return WritePipe(*pipe, buffer, bytesToWrite, bytesWritten);
}
