// Frames over a Unix stream socket, with at most one descriptor each.
#include "machine/Wire.h"

#include <cerrno>
#include <cstdlib>
#include <sstream>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

namespace wire {
namespace {
// Reads exactly `length` bytes; a descriptor that arrives on the way is kept
// in *fd (a second one is a malformed frame: it is closed and reported).
bool ReadAll(int socket, uint8_t* data, size_t length, int* fd, bool* extraFd) {
    while (length > 0) {
        iovec io{data, length};
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * 4)];
        msghdr msg{};
        msg.msg_iov = &io;
        msg.msg_iovlen = 1;
        msg.msg_control = control;
        msg.msg_controllen = sizeof control;
        const ssize_t n = ::recvmsg(socket, &msg, MSG_CMSG_CLOEXEC);
        if (n < 0 && errno == EINTR) continue;
        // Zero bytes is the peer's end of stream; ending mid-frame counts as a failed read just as
        // an error does.
        if (n <= 0) return false;
        for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
            if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
            // The descriptor count is the control message's length minus its header, in ints: a
            // message carrying two descriptors gives 2.
            const size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
            for (size_t i = 0; i < count; ++i) {
                int received;
                std::memcpy(&received, CMSG_DATA(c) + i * sizeof(int), sizeof(int));
                if (*fd < 0) {
                    *fd = received;
                } else {
                    ::close(received);
                    *extraFd = true;
                }
            }
        }
        // Truncated control data means descriptors were lost on the way, so the frame cannot be
        // trusted.
        if (msg.msg_flags & MSG_CTRUNC) *extraFd = true;
        data += n;
        length -= static_cast<size_t>(n);
    }
    return true;
}
}  // namespace

bool SendFrame(int socket, uint16_t kind, uint64_t tag, const std::vector<uint8_t>& payload, int fd) {
    size_t sent = 0;
    // A blocking send from byte 0, so only Sent or Gone can come back.
    return SendFramePart(socket, kind, tag, payload, fd, &sent, true) == SendResult::Sent;
}

SendResult SendFramePart(int socket, uint16_t kind, uint64_t tag, const std::vector<uint8_t>& payload, int fd,
                         size_t* sent, bool wait) {
    uint8_t header[kHeaderSize];
    // The header is encoded again on every call, and always to the same bytes, so a resumed send
    // can pick up inside it by *sent.
    EncodeHeader(Header{static_cast<uint32_t>(payload.size()), kind, tag}, header);
    const size_t total = kHeaderSize + payload.size();
    while (*sent < total) {
        iovec io[2];
        int parts = 0;
        // With kHeaderSize 16: at *sent 10 the header's last 6 bytes go with the whole payload; at
        // *sent 20 the header is skipped and the payload resumes at its byte 4.
        if (*sent < kHeaderSize) io[parts++] = {header + *sent, kHeaderSize - *sent};
        const size_t payloadSent = *sent > kHeaderSize ? *sent - kHeaderSize : 0;
        if (payloadSent < payload.size())
            io[parts++] = {const_cast<uint8_t*>(payload.data()) + payloadSent, payload.size() - payloadSent};
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
        msghdr msg{};
        msg.msg_iov = io;
        msg.msg_iovlen = static_cast<decltype(msg.msg_iovlen)>(parts);
        // The descriptor rides only on the frame's first byte, so a resumed send never passes it
        // twice.
        if (fd >= 0 && *sent == 0) {
            msg.msg_control = control;
            msg.msg_controllen = sizeof control;
            cmsghdr* c = CMSG_FIRSTHDR(&msg);
            c->cmsg_level = SOL_SOCKET;
            c->cmsg_type = SCM_RIGHTS;
            c->cmsg_len = CMSG_LEN(sizeof(int));
            std::memcpy(CMSG_DATA(c), &fd, sizeof(int));
        }
        // MSG_NOSIGNAL turns a closed peer into an EPIPE error, reported as Gone, instead of a
        // SIGPIPE.
        const ssize_t n = ::sendmsg(socket, &msg, MSG_NOSIGNAL | (wait ? 0 : MSG_DONTWAIT));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && !wait && (errno == EAGAIN || errno == EWOULDBLOCK)) return SendResult::WouldBlock;
        if (n <= 0) return SendResult::Gone;
        *sent += static_cast<size_t>(n);
    }
    return SendResult::Sent;
}

ReadResult ReadFrame(int socket, Frame* frame) {
    uint8_t header[kHeaderSize];
    int fd = -1;
    bool extraFd = false;
    // A descriptor that came before the failure is closed here, as the caller gets no frame to own
    // it.
    if (!ReadAll(socket, header, kHeaderSize, &fd, &extraFd)) {
        if (fd >= 0) ::close(fd);
        return ReadResult::Closed;
    }
    frame->header = DecodeHeader(header);
    // The length is checked before resize, so a forged header cannot make the reader allocate
    // gigabytes.
    if (frame->header.length > kMaxPayload || extraFd) {
        if (fd >= 0) ::close(fd);
        return ReadResult::Malformed;
    }
    frame->payload.resize(frame->header.length);
    // A second descriptor may also arrive with the payload bytes, so extraFd is checked once more.
    if (!ReadAll(socket, frame->payload.data(), frame->payload.size(), &fd, &extraFd) || extraFd) {
        if (fd >= 0) ::close(fd);
        return extraFd ? ReadResult::Malformed : ReadResult::Closed;
    }
    // From here the descriptor belongs to the caller.
    frame->fd = fd;
    return ReadResult::Frame;
}

std::string DefaultRuntimeDirectory() {
    if (const char* d = std::getenv("KORALIN_RUNTIME_DIR"); d && *d) return d;
    if (const char* x = std::getenv("XDG_RUNTIME_DIR"); x && *x) return std::string(x) + "/koralin";
    // The uid in the name keeps each user's fallback directory apart.
    return "/tmp/koralin-" + std::to_string(::getuid());
}

std::string SocketPath(const std::string& runtimeDirectory) { return runtimeDirectory + "/" + kSocketName; }

std::map<std::string, uint64_t> ParseCounts(const std::string& text) {
    std::map<std::string, uint64_t> counts;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        std::string name, number, rest;
        // Exactly two fields: a line with a third is skipped, as is one with only a name.
        if (!(fields >> name >> number) || fields >> rest) continue;
        // Digits only: a stream would take "-1" as the largest count.
        if (number.find_first_not_of("0123456789") != std::string::npos) continue;
        // strtoull sets errno only on failure, so it is cleared first; 18446744073709551616 gives
        // ERANGE and the line is dropped.
        errno = 0;
        const unsigned long long n = std::strtoull(number.c_str(), nullptr, 10);
        if (errno == ERANGE) continue;
        counts[name] = n;
    }
    return counts;
}

}  // namespace wire
