// Serving clients: decoding their frames, the I/O manager's calls on their
// behalf, and the connection's threads.
#include "machine/MachineServer.h"

#include "machine/RemoteProcess.h"
#include "win32/Utf8.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <cwctype>
#include <deque>
#include <fcntl.h>
#include <map>
#include <poll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

namespace ksim {
// Called only from End, after the process itself has ended, so whatever a driver left mapped in
// the process is forgotten last.
void ForgetMappingsOf(CallerProcess* process);
}

namespace machine {
namespace {
// Each endpoint's process takes the next id from here, starting at 0x1000 and increasing; being
// atomic, two endpoints built at once still get different ids.
std::atomic<uint32_t> g_nextProcessId{0x1000};
std::mutex g_logMutex;
std::function<void(const std::string&)> g_log;

// The mutex is held while the callback runs, so SetServerLog cannot replace it mid-call. With no
// log set, the text is dropped.
void ServerLog(const std::string& text) {
    std::lock_guard<std::mutex> g(g_logMutex);
    if (g_log) g_log(text);
}
// getsockopt's SO_PEERPIDFD (Linux 6.5), which this C library may not name.
constexpr int kSoPeerPidfd = 77;
// A client of another protocol version.
constexpr NTSTATUS kStatusRevisionMismatch = static_cast<NTSTATUS>(0xC0000059);

// Lowercases each character on its own with towlower, for the case-blind comparisons in FindLink.
std::wstring Lower(std::wstring s) {
    for (auto& c : s) c = static_cast<wchar_t>(std::towlower(static_cast<wint_t>(c)));
    return s;
}

// A user-mode path names a link in the global namespace: "\\?\X" is the
// kernel's "\??\X".
std::wstring KernelLinkOf(const std::wstring& userPath) {
    if (userPath.rfind(L"\\\\?\\", 0) == 0 || userPath.rfind(L"\\\\.\\", 0) == 0) return L"\\??\\" + userPath.substr(4);
    return userPath;
}

std::wstring UserPathOf(const std::wstring& kernelLink) {
    if (kernelLink.rfind(L"\\??\\", 0) == 0) return L"\\\\?\\" + kernelLink.substr(4);
    return kernelLink;
}

// Reads the fields in the order WriteGuid writes them. Data4 is eight raw bytes, not a number.
bool ReadGuid(wire::Reader& r, GUID* g) {
    g->Data1 = r.U32();
    g->Data2 = r.U16();
    g->Data3 = r.U16();
    return r.Raw(g->Data4, 8);
}

void WriteGuid(wire::Writer& w, const GUID& g) {
    w.U32(g.Data1).U16(g.Data2).U16(g.Data3).Raw(g.Data4, 8);
}

// The interface a path opens: its link exactly (case does not matter, as on
// Windows), or a link followed by a further name (a reference string the
// link itself does not carry).
bool FindLink(const std::wstring& path, std::wstring* link) {
    const std::wstring wanted = Lower(KernelLinkOf(path));
    const size_t open = wanted.find(L"#{");
    // A path with no "#{", or too short to hold a braced class GUID after it, names no interface.
    if (open == std::wstring::npos || wanted.size() < open + 38) return false;
    // The class GUID sits in the path: "{xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx}".
    GUID g{};
    unsigned d[11];
    // The braced GUID is parsed into eleven hex fields: 8, 4 and 4 digits, then eight 2-digit
    // bytes. Anything other than eleven matched fields rejects the path.
    if (std::swscanf(wanted.c_str() + open + 1, L"{%8x-%4x-%4x-%2x%2x-%2x%2x%2x%2x%2x%2x}", &d[0], &d[1], &d[2], &d[3],
                     &d[4], &d[5], &d[6], &d[7], &d[8], &d[9], &d[10]) != 11)
        return false;
    g.Data1 = d[0];
    g.Data2 = static_cast<USHORT>(d[1]);
    g.Data3 = static_cast<USHORT>(d[2]);
    for (int i = 0; i < 8; ++i) g.Data4[i] = static_cast<UCHAR>(d[3 + i]);
    // Only interfaces of the class named in the path are searched.
    const auto interfaces = ksim::DeviceInterfaces(g);
    // Exact matches are tried first, in their own pass, so an exact link wins even if another link
    // is a prefix of the path. The stored link keeps its registered case.
    for (const auto& i : interfaces)
        if (Lower(i.symbolicLink) == wanted) {
            *link = i.symbolicLink;
            return true;
        }
    for (const auto& i : interfaces) {
        const std::wstring l = Lower(i.symbolicLink);
        if (wanted.size() > l.size() && wanted.compare(0, l.size(), l) == 0 && wanted[l.size()] == L'\\') {
            *link = i.symbolicLink;
            return true;
        }
    }
    return false;
}
}  // namespace

// If SO_PEERCRED fails, the peer is returned as constructed, without known set; AdmitPeer then
// refuses it.
PeerCredentials ReadPeerCredentials(int socket) {
    PeerCredentials peer;
    ucred credentials{};
    socklen_t length = sizeof credentials;
    if (::getsockopt(socket, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0) return peer;
    peer.known = true;
    peer.pid = static_cast<uint32_t>(credentials.pid);
    peer.uid = credentials.uid;
    // The process that connected, by the kernel's own reference where it
    // gives one (SO_PEERPIDFD, Linux 6.5), else by its number now.
    int pidfd = -1;
    // The first getsockopt overwrote length, so it is reset for the int-sized option.
    length = sizeof pidfd;
    // When the kernel gives no pidfd, one is opened from the pid. If that also fails, pidfd stays
    // negative.
    if (::getsockopt(socket, SOL_SOCKET, kSoPeerPidfd, &pidfd, &length) != 0 || pidfd < 0)
        pidfd = static_cast<int>(::syscall(SYS_pidfd_open, credentials.pid, 0));
    peer.pidfd = pidfd;
    return peer;
}

// All three must hold. A peer of the right user whose process could not be referenced (pidfd below
// zero) is still refused.
bool AdmitPeer(const PeerCredentials& peer, uint32_t ownerUid) {
    return peer.known && peer.uid == ownerUid && peer.pidfd >= 0;
}

// Takes the same mutex as ServerLog, so the swap never happens while a message is being logged.
void SetServerLog(std::function<void(const std::string&)> log) {
    std::lock_guard<std::mutex> g(g_logMutex);
    g_log = std::move(log);
}

// ------------------------------------------------------------------ one client
struct ClientEndpoint::Impl {
    // sink is declared before process, so it is bound before the process's send callback can use
    // it. Frames the process sends itself always carry tag 0.
    Impl(FrameSink& s, uint32_t pid, const ControlHandler& c, int pidfd)
        : sink(s), control(c),
          process(
              g_nextProcessId++, pid,
              [this](uint16_t kind, std::vector<uint8_t> payload, int fd) { sink.Send(kind, 0, std::move(payload), fd); },
              pidfd) {}

    // Kept per in-flight ioctl, keyed by the client's tag. requestId stays 0 until the dispatch
    // returns.
    struct Pending {
        uint64_t handle;
        uint64_t requestId;
        // Until the dispatch returns, a completion's answer waits here: the
        // client must first learn whether the driver left the request
        // pending (its DeviceIoControl then says ERROR_IO_PENDING, as on
        // Windows, however soon the request completes).
        bool dispatching = true;
        // Set only by a completion that arrives while dispatching is true; Ioctl then sends the
        // parked answer.
        bool answered = false;
        std::vector<uint8_t> answer;
    };
    // Completion callbacks hold this through a shared_ptr, so it outlives the Impl. End nulls
    // sink, after which late completions are dropped.
    struct Shared {  // what completions reach after the endpoint is gone
        std::mutex mutex;
        FrameSink* sink;
        std::map<uint64_t, Pending> pending;  // by the client's tag
    };

    FrameSink& sink;
    const ControlHandler& control;
    RemoteProcess process;
    bool greeted = false;
    bool ended = false;
    std::map<uint64_t, std::shared_ptr<ksim::IoFile>> files;
    // Initialised after sink, whose address it keeps.
    std::shared_ptr<Shared> shared = MakeShared(&sink);

    static std::shared_ptr<Shared> MakeShared(FrameSink* sink) {
        auto s = std::make_shared<Shared>();
        s->sink = sink;
        return s;
    }

    // The payload must be exactly version, bits, base and size, and only one hello is allowed.
    // Otherwise the frame breaks the protocol and no reply is sent. A wrong version or bad layout
    // still gets a HelloReply with its status, but returns false, so the connection then ends.
    bool Hello(const wire::Frame& f) {
        wire::Reader r(f.payload.data(), f.payload.size());
        const uint32_t version = r.U32();
        const uint32_t bits = r.U32();
        const uint64_t base = r.U64(), size = r.U64();
        NTSTATUS status = STATUS_SUCCESS;
        if (!r.AtEnd() || greeted) return false;
        // A version mismatch is checked first. After it, Configure runs before the descriptor is
        // checked or attached.
        if (version != wire::kProtocolVersion)
            status = kStatusRevisionMismatch;
        else if (!process.Configure(bits, base, size) || f.fd < 0 || !process.AttachEventPage(f.fd))
            status = STATUS_INVALID_PARAMETER;
        greeted = NT_SUCCESS(status);
        wire::Writer w;
        w.U32(static_cast<uint32_t>(status)).U32(process.Id());
        sink.Send(wire::HelloReply, f.header.tag, std::move(w.Data()));
        return greeted;
    }

    // presentOnly must be 0 or 1. The reply is a count followed by each interface's link in user
    // form.
    bool ListInterfaces(const wire::Frame& f) {
        wire::Reader r(f.payload.data(), f.payload.size());
        GUID g{};
        const bool guidRead = ReadGuid(r, &g);
        const uint32_t presentOnly = r.U32();
        if (!guidRead || !r.AtEnd() || presentOnly > 1) return false;
        const auto interfaces = ksim::DeviceInterfaces(g, presentOnly != 0);
        wire::Writer w;
        w.U32(static_cast<uint32_t>(interfaces.size()));
        for (const auto& i : interfaces) w.String(UserPathOf(i.symbolicLink));
        sink.Send(wire::InterfaceList, f.header.tag, std::move(w.Data()));
        return true;
    }

    // The client picks the handle. 0, or a handle already open, is refused with a status, but the
    // connection is kept. A path that matches no link answers STATUS_OBJECT_NAME_NOT_FOUND;
    // otherwise OpenDevice sets the status.
    bool Open(const wire::Frame& f) {
        wire::Reader r(f.payload.data(), f.payload.size());
        const uint64_t handle = r.U64();
        const std::wstring path = r.String();
        if (!r.AtEnd() || handle == 0) return false;
        NTSTATUS status = STATUS_OBJECT_NAME_NOT_FOUND;
        std::wstring link;
        if (files.count(handle)) {
            status = STATUS_INVALID_HANDLE;
        } else if (FindLink(path, &link)) {
            auto file = ksim::OpenDevice(&process, link, &status);
            if (file) files[handle] = std::move(file);
        }
        wire::Writer w;
        w.U32(static_cast<uint32_t>(status));
        sink.Send(wire::OpenReply, f.header.tag, std::move(w.Data()));
        return true;
    }

    // An unknown handle answers STATUS_INVALID_HANDLE. The file is taken out of the map before
    // Close runs, so the handle is already free while the driver finishes its requests.
    bool Close(const wire::Frame& f) {
        wire::Reader r(f.payload.data(), f.payload.size());
        const uint64_t handle = r.U64();
        if (!r.AtEnd()) return false;
        NTSTATUS status = STATUS_INVALID_HANDLE;
        auto it = files.find(handle);
        if (it != files.end()) {
            auto file = std::move(it->second);
            files.erase(it);
            file->Close();  // cleanup: the driver finishes the file's requests
            status = STATUS_SUCCESS;
        }
        wire::Writer w;
        w.U32(static_cast<uint32_t>(status));
        sink.Send(wire::CloseReply, f.header.tag, std::move(w.Data()));
        return true;
    }

    // May run on any thread that completes a request. The answer is built outside the lock. With
    // no Pending entry (as for an unknown handle), it is sent at once; after End it is dropped
    // because sink is null.
    static void SendDone(const std::shared_ptr<Shared>& shared, uint64_t tag, const ksim::IoResult& result,
                         const std::vector<uint8_t>& output) {
        wire::Writer w;
        w.U32(static_cast<uint32_t>(result.status)).U64(result.information).Bytes(output.data(), output.size());
        std::lock_guard<std::mutex> g(shared->mutex);
        auto p = shared->pending.find(tag);
        if (p != shared->pending.end() && p->second.dispatching) {
            p->second.answered = true;
            p->second.answer = std::move(w.Data());
            return;
        }
        if (p != shared->pending.end()) shared->pending.erase(p);
        if (shared->sink) shared->sink->Send(wire::IoctlDone, tag, std::move(w.Data()));
    }

    // The layout is handle, code, output length, then counted input bytes. Inputs longer than
    // kMaxIoBuffer, oversized output lengths and trailing bytes break the protocol.
    bool Ioctl(const wire::Frame& f) {
        wire::Reader r(f.payload.data(), f.payload.size());
        const uint64_t handle = r.U64();
        const uint32_t code = r.U32();
        const uint32_t outputLength = r.U32();
        uint32_t inputLength = 0;
        const uint8_t* input = r.Bytes(&inputLength, wire::kMaxIoBuffer);
        if (!r.AtEnd() || outputLength > wire::kMaxIoBuffer) return false;
        const uint64_t tag = f.header.tag;
        {
            std::lock_guard<std::mutex> g(shared->mutex);
            // A second ioctl reusing a tag still in the map ends the connection.
            if (shared->pending.count(tag)) return false;  // a tag names one request in flight
        }
        auto it = files.find(handle);
        if (it == files.end()) {
            SendDone(shared, tag, ksim::IoResult{STATUS_INVALID_HANDLE, 0}, {});
            return true;
        }
        {
            std::lock_guard<std::mutex> g(shared->mutex);
            // The entry starts with dispatching true and requestId 0, so a completion during
            // dispatch is parked and Cancel finds nothing to cancel yet.
            shared->pending[tag] = Pending{handle, 0};
        }
        // Completions come back as the client's APC: they only queue a frame.
        std::shared_ptr<Shared> s = shared;
        uint64_t requestId = 0;
        const ksim::IoResult first = it->second->DeviceIoControlAsync(
            code, input, inputLength, outputLength,
            [s, tag](const ksim::IoResult& result, const std::vector<uint8_t>& output) {
                SendDone(s, tag, result, output);
            },
            &requestId);
        std::lock_guard<std::mutex> g(shared->mutex);
        auto p = shared->pending.find(tag);
        if (p == shared->pending.end()) return true;  // the process ended meanwhile
        if (requestId == 0) {  // refused before any driver saw it
            shared->pending.erase(p);
            wire::Writer w;
            // A refused request reports no information and no output, whatever first carried.
            w.U32(static_cast<uint32_t>(first.status)).U64(0).Bytes(nullptr, 0);
            sink.Send(wire::IoctlDone, tag, std::move(w.Data()));
            return true;
        }
        // From here on, completions are sent directly by SendDone and Cancel can reach the
        // request. Example: if the driver returns STATUS_PENDING and completes during dispatch,
        // the client gets IoctlPending and then IoctlDone, in that order.
        p->second.requestId = requestId;
        p->second.dispatching = false;
        if (first.status == STATUS_PENDING) sink.Send(wire::IoctlPending, tag, {});
        // If neither a status of STATUS_PENDING nor an answer arrived, the entry stays until
        // SendDone delivers the completion.
        if (p->second.answered) {
            sink.Send(wire::IoctlDone, tag, std::move(p->second.answer));
            shared->pending.erase(p);
        }
        return true;
    }

    // Tag 0 cancels every request of the file. Any other tag cancels only a request that was sent
    // on this same handle and has a request id. Unknown handles and tags are ignored rather than
    // treated as protocol errors.
    bool Cancel(const wire::Frame& f) {
        wire::Reader r(f.payload.data(), f.payload.size());
        const uint64_t handle = r.U64();
        const uint64_t tag = r.U64();
        if (!r.AtEnd()) return false;
        auto it = files.find(handle);
        if (it == files.end()) return true;  // nothing of it left to cancel
        if (tag == 0) {
            it->second->CancelAll();
            return true;
        }
        uint64_t requestId = 0;
        {
            std::lock_guard<std::mutex> g(shared->mutex);
            auto p = shared->pending.find(tag);
            if (p != shared->pending.end() && p->second.handle == handle) requestId = p->second.requestId;
        }
        if (requestId) it->second->Cancel(requestId);
        return true;
    }

    // The client's handle value is used as a HANDLE as it stands. A manualReset other than 0 or 1,
    // or a failed registration, ends the connection.
    bool EventCreated(const wire::Frame& f) {
        wire::Reader r(f.payload.data(), f.payload.size());
        const uint64_t handle = r.U64();
        const uint32_t slot = r.U32();
        const uint32_t manualReset = r.U32();
        if (!r.AtEnd() || manualReset > 1) return false;
        return NT_SUCCESS(process.RegisterEvent(reinterpret_cast<HANDLE>(static_cast<uintptr_t>(handle)), slot,
                                                manualReset != 0));
    }

    // A handle the process never registered gives a negative slot and ends the connection.
    // Otherwise the freed slot is announced with tag 0.
    bool EventClosed(const wire::Frame& f) {
        wire::Reader r(f.payload.data(), f.payload.size());
        const uint64_t handle = r.U64();
        if (!r.AtEnd()) return false;
        const int64_t slot = process.ReleaseEvent(reinterpret_cast<HANDLE>(static_cast<uintptr_t>(handle)));
        if (slot < 0) return false;
        wire::Writer w;
        w.U32(static_cast<uint32_t>(slot));
        sink.Send(wire::EventReleased, 0, std::move(w.Data()));
        return true;
    }

    // Allowed before the hello. Without a handler, every command answers STATUS_NOT_SUPPORTED with
    // "no hardware". Each channel adds three doubles: peak, RMS and dominant frequency.
    bool Control(const wire::Frame& f) {
        wire::Reader r(f.payload.data(), f.payload.size());
        ControlCommand c;
        c.operation = r.U32();
        c.channel = r.I32();
        c.value = r.F64();
        c.argument = r.String();
        if (!r.AtEnd()) return false;
        ControlAnswer a = control ? control(c) : ControlAnswer{STATUS_NOT_SUPPORTED, "no hardware", {}};
        wire::Writer w;
        w.U32(static_cast<uint32_t>(a.status));
        // The text is UTF-8 (it may quote a file name); the wire carries characters.
        w.String(win32::FromUtf8(a.text));
        w.U32(static_cast<uint32_t>(a.channels.size()));
        for (const auto& ch : a.channels) w.F64(ch.peakDbfs).F64(ch.rmsDbfs).F64(ch.dominantHz);
        sink.Send(wire::ControlReply, f.header.tag, std::move(w.Data()));
        return true;
    }

    // A false return makes the reader log, send Refused and disconnect.
    bool Serve(const wire::Frame& f) {
        if (ended) return false;
        // Only the hello carries a descriptor.
        if (f.fd >= 0 && f.header.kind != wire::Hello) return false;
        // Before a successful hello, only Hello and Control are served.
        if (!greeted && f.header.kind != wire::Hello && f.header.kind != wire::Control) return false;
        switch (f.header.kind) {
        case wire::Hello: return Hello(f);
        case wire::ListInterfaces: return ListInterfaces(f);
        case wire::Open: return Open(f);
        case wire::Close: return Close(f);
        case wire::Ioctl: return Ioctl(f);
        case wire::Cancel: return Cancel(f);
        case wire::EventCreated: return EventCreated(f);
        case wire::EventClosed: return EventClosed(f);
        case wire::Ping:
            // The payload is echoed unchanged under the same tag.
            sink.Send(wire::Pong, f.header.tag, f.payload);
            return true;
        case wire::Control: return Control(f);
        default: return false;
        }
    }

    // As Windows ends a process: its threads' requests cancelled, its handles
    // closed (cleanup, close), then its address space goes with whatever a
    // driver left mapped in it.
    void End() {
        // Safe to call twice: the reader and the destructor both call it. The sink is detached
        // last, so completions produced while requests are cancelled and files closed can still be
        // sent.
        if (ended) return;
        ended = true;
        ksim::EndProcessIo(&process);
        files.clear();
        process.End();
        ksim::ForgetMappingsOf(&process);
        std::lock_guard<std::mutex> g(shared->mutex);
        shared->sink = nullptr;
    }
};

// The endpoint keeps references to sink and control, so both must outlive it.
ClientEndpoint::ClientEndpoint(FrameSink& sink, uint32_t pid, const ControlHandler& control, int pidfd)
    : impl_(std::make_unique<Impl>(sink, pid, control, pidfd)) {}
// The teardown in End runs even if the reader never reached it.
ClientEndpoint::~ClientEndpoint() { End(); }
bool ClientEndpoint::Serve(const wire::Frame& frame) { return impl_->Serve(frame); }
void ClientEndpoint::End() { impl_->End(); }
ksim::CallerProcess& ClientEndpoint::Process() { return impl_->process; }

// ------------------------------------------------------------------ the connection
// A client that does not read its socket must not make the machine hold
// frames without bound: past this, it is disconnected.
constexpr size_t kMaxQueuedBytes = 16 * 1024 * 1024;
class Session;
// Lets Send tell a frame sent by this connection's reader apart from frames sent by other threads.
thread_local const Session* t_serving = nullptr;  // the connection whose reader this thread is

class Session final : public FrameSink {
public:
    // fd_ is declared before endpoint_, and endpoint_ uses this Session as its sink.
    Session(int fd, const PeerCredentials& peer, const ControlHandler& control)
        : fd_(fd), endpoint_(*this, peer.pid, control, peer.pidfd) {}
    // Queued frames may hold descriptors that were never sent; these are closed together with the
    // socket.
    ~Session() override {
        for (auto& q : queue_)
            if (q.fd >= 0) ::close(q.fd);
        ::close(fd_);
    }

    // Each connection gets two threads: one reads and serves requests, the other writes queued
    // frames.
    void Run() {
        sender_ = std::thread([this] { SendLoop(); });
        reader_ = std::thread([this] { ReadLoop(); });
    }

    // A frame sent on the client's own thread (the reader, serving its
    // request) goes straight to the socket when nothing waits before it and
    // the socket takes it without blocking: the answer to a synchronous
    // request then costs no hand-off to the sender. Every other frame, and
    // whatever the socket would not take at once, goes through the queue, so
    // that a completion never waits on a client and frames keep their order.
    void Send(uint16_t kind, uint64_t tag, std::vector<uint8_t> payload, int fd) override {
        std::unique_lock<std::mutex> lk(mutex_);
        if (closing_) {
            if (fd >= 0) ::close(fd);
            return;
        }
        size_t sent = 0;
        // Direct sending needs the reader's own thread, an empty queue and no send in progress, so
        // no earlier frame can be overtaken.
        if (t_serving == this && queue_.empty() && !sending_) {
            sending_ = true;
            lk.unlock();
            const wire::SendResult r = wire::SendFramePart(fd_, kind, tag, payload, fd, &sent, false);
            // A descriptor goes out with the first byte. It is kept only when nothing at all was
            // sent, so the queued copy can carry it later.
            if (fd >= 0 && (r != wire::SendResult::WouldBlock || sent > 0)) {
                ::close(fd);  // it went with the first byte (or never will)
                fd = -1;
            }
            lk.lock();
            sending_ = false;
            // A gone peer is shut down in both directions, so both loops stop.
            if (r == wire::SendResult::Gone) ::shutdown(fd_, SHUT_RDWR);
            if (r != wire::SendResult::WouldBlock) {
                // The sender waits while sending_ is set, so frames queued during the direct send
                // need this wake-up.
                if (!queue_.empty()) cv_.notify_one();
                return;
            }
            // Ahead of whatever was queued meanwhile: those came later.
            queuedBytes_ += payload.size() + wire::kHeaderSize;
            queue_.push_front(Out{kind, tag, std::move(payload), fd, sent});
        } else {
            queuedBytes_ += payload.size() + wire::kHeaderSize;
            queue_.push_back(Out{kind, tag, std::move(payload), fd, 0});
        }
        // Over the limit, the socket is shut down, which ends the connection. The frame is still
        // queued.
        if (queuedBytes_ > kMaxQueuedBytes) ::shutdown(fd_, SHUT_RDWR);
        cv_.notify_one();
    }

    // Shutting the socket makes the reader's ReadFrame return something other than a frame, so the
    // reader ends the endpoint.
    void Disconnect() { ::shutdown(fd_, SHUT_RDWR); }
    // Set only at the end of SendLoop, which exits only after the reader has set closing_.
    bool Finished() const { return finished_.load(); }
    void Join() {
        if (reader_.joinable()) reader_.join();
        if (sender_.joinable()) sender_.join();
    }

private:
    struct Out {
        uint16_t kind;
        uint64_t tag;
        std::vector<uint8_t> payload;
        int fd;
        size_t sent;  // bytes of it already on the socket
    };

    // The reader is the client's threads inside the kernel: a real-time
    // client's requests (an ASIO buffer thread parking its next notification)
    // must not wait behind the machine's normal work.
    void ReadLoop() {
        // From here on, every frame this thread sends may take the direct path in Send.
        ksim::RequestRealTimeScheduling("client request", ksim::kClientPriority);
        t_serving = this;
        wire::Frame frame;
        for (;;) {
            // Reset for each frame, so a frame without a descriptor is not taken to carry the
            // previous one's, which was already closed.
            frame.fd = -1;
            const wire::ReadResult r = wire::ReadFrame(fd_, &frame);
            if (r != wire::ReadResult::Frame) break;
            const bool ok = endpoint_.Serve(frame);
            // The endpoint does not keep the descriptor; it is closed here once the frame has been
            // served.
            if (frame.fd >= 0) ::close(frame.fd);
            if (!ok) {
                ServerLog("client " + std::to_string(endpoint_.Process().Id()) + ": frame of kind " +
                          std::to_string(frame.header.kind) + " and " + std::to_string(frame.payload.size()) +
                          " bytes breaks the protocol; disconnected");
                wire::Writer w;
                w.U32(static_cast<uint32_t>(STATUS_INVALID_PARAMETER));
                // Sent from the reader's thread, so it may go out directly before the loop ends.
                Send(wire::Refused, frame.header.tag, std::move(w.Data()), -1);
                break;
            }
        }
        // End runs before closing_ is set, because Send drops every frame once closing_ is true.
        // Completions raised by End still reach the queue, and the sender drains them.
        endpoint_.End();
        {
            std::lock_guard<std::mutex> g(mutex_);
            closing_ = true;
            cv_.notify_one();
        }
    }

    // The sender carries completions a DPC made: it belongs to their path.
    void SendLoop() {
        ksim::RequestRealTimeScheduling("completion delivery", ksim::kDpcPriority);
        for (;;) {
            Out out;
            {
                std::unique_lock<std::mutex> lk(mutex_);
                // Waiting while sending_ is set keeps the sender from writing in the middle of a
                // direct send by the reader.
                cv_.wait(lk, [this] { return !sending_ && (!queue_.empty() || closing_); });
                // The queue is always drained first; the loop ends only when it is empty and
                // closing_ is set.
                if (queue_.empty()) break;
                out = std::move(queue_.front());
                queue_.pop_front();
                queuedBytes_ -= out.payload.size() + wire::kHeaderSize;
                sending_ = true;
            }
            // Resumes from out.sent bytes, so a frame the reader partly wrote continues where it
            // stopped.
            const bool sent = wire::SendFramePart(fd_, out.kind, out.tag, out.payload, out.fd, &out.sent, true) ==
                              wire::SendResult::Sent;
            if (out.fd >= 0) ::close(out.fd);
            if (!sent) ::shutdown(fd_, SHUT_RDWR);
            std::lock_guard<std::mutex> g(mutex_);
            sending_ = false;
        }
        ::shutdown(fd_, SHUT_RDWR);
        // Lets the acceptor reap this session and join its threads.
        finished_.store(true);
    }

    int fd_;
    ClientEndpoint endpoint_;
    std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<Out> queue_;
    size_t queuedBytes_ = 0;
    bool closing_ = false;
    bool sending_ = false;  // a frame is on its way to the socket, outside the lock
    std::atomic<bool> finished_{false};
    std::thread reader_, sender_;
    // Gives Server access to the session's private members.
    friend class Server;
};

// ------------------------------------------------------------------ the server
Server::Server(ControlHandler control) : control_(std::move(control)) {}

Server::~Server() { Stop(); }

// The path must fit in sun_path with its terminating NUL. A path that is too long fails before any
// socket is made.
bool Server::Start(const std::string& socketPath, std::string* error) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (socketPath.size() >= sizeof address.sun_path) {
        *error = "socket path too long: " + socketPath;
        return false;
    }
    std::memcpy(address.sun_path, socketPath.c_str(), socketPath.size() + 1);
    listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    bool bound = false;
    // bound records whether bind succeeded, so only a socket file this call created is unlinked on
    // failure.
    if (listener_ < 0 || !(bound = ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) ||
        ::listen(listener_, 64) != 0 || ::pipe2(wakePipe_, O_CLOEXEC) != 0) {
        *error = "cannot listen on " + socketPath + ": " + std::strerror(errno);
        if (listener_ >= 0) ::close(listener_);
        if (bound) ::unlink(socketPath.c_str());  // the socket made is ours, and nobody listens on it
        listener_ = -1;
        return false;
    }
    // Registered only once listening works, so device changes reach whichever sessions exist when
    // they happen.
    interfaceListener_ = ksim::AddInterfaceListener(
        [this](const ksim::InterfaceInfo& info, bool arrived) { OnInterfaceChange(info, arrived); });
    acceptor_ = std::thread([this] { AcceptLoop(); });
    return true;
}

void Server::AcceptLoop() {
    for (;;) {
        pollfd p[2] = {{listener_, POLLIN, 0}, {wakePipe_[0], POLLIN, 0}};
        // The one-second timeout reaps finished sessions even when nobody connects.
        if (::poll(p, 2, 1000) < 0 && errno != EINTR) break;
        // Any activity on the wake pipe means Stop was called.
        if (p[1].revents) break;
        ReapFinished();
        if (!(p[0].revents & POLLIN)) continue;
        const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        // Turned away before it is read.
        PeerCredentials peer = ReadPeerCredentials(fd);
        if (!AdmitPeer(peer, static_cast<uint32_t>(::getuid()))) {
            // A mismatched uid is reported as such; any other refusal is put down to a process
            // that is gone.
            ServerLog(peer.uid != ::getuid() ? "turned away a peer of user " + std::to_string(peer.uid)
                                             : "turned away a peer whose process is gone");
            if (peer.pidfd >= 0) ::close(peer.pidfd);
            ::close(fd);
            continue;
        }
        // A session accepted after Stop set stopping_ is dropped unstarted, and its destructor
        // closes the socket.
        auto session = std::make_shared<Session>(fd, peer, control_);
        std::lock_guard<std::mutex> g(mutex_);
        if (stopping_) break;
        sessions_.push_back(session);
        session->Run();
    }
}

// Finished sessions are split off under the lock and joined outside it. Their sender is done, and
// the reader set closing_ before that, so the joins are short.
void Server::ReapFinished() {
    std::vector<std::shared_ptr<Session>> done;
    {
        std::lock_guard<std::mutex> g(mutex_);
        auto it = std::stable_partition(sessions_.begin(), sessions_.end(),
                                        [](const auto& s) { return !s->Finished(); });
        done.assign(it, sessions_.end());
        sessions_.erase(it, sessions_.end());
    }
    for (auto& s : done) s->Join();
}

// Does nothing if never started or already stopped, since listener_ is -1 then.
void Server::Stop() {
    if (listener_ < 0) return;
    {
        std::lock_guard<std::mutex> g(mutex_);
        stopping_ = true;
    }
    const char wake = 1;
    // One byte wakes the acceptor's poll. The write's result is ignored.
    if (::write(wakePipe_[1], &wake, 1) < 0) {
    }
    if (acceptor_.joinable()) acceptor_.join();
    // The acceptor is joined first, so no new session can appear while the existing ones are
    // disconnected.
    ksim::RemoveInterfaceListener(interfaceListener_);
    std::vector<std::shared_ptr<Session>> sessions;
    {
        std::lock_guard<std::mutex> g(mutex_);
        sessions.swap(sessions_);
    }
    // Every session is shut down before any is joined, so they close in parallel.
    for (auto& s : sessions) s->Disconnect();
    for (auto& s : sessions) s->Join();
    ::close(listener_);
    ::close(wakePipe_[0]);
    ::close(wakePipe_[1]);
    listener_ = -1;
}

// Sessions that have finished but are not yet reaped are not counted.
size_t Server::ClientCount() const {
    std::lock_guard<std::mutex> g(mutex_);
    return static_cast<size_t>(std::count_if(sessions_.begin(), sessions_.end(), [](const auto& s) { return !s->Finished(); }));
}

// Runs on whatever thread reports the change. The lock keeps sessions from being reaped or swapped
// out during the broadcast, and each session gets the frame with tag 0.
void Server::OnInterfaceChange(const ksim::InterfaceInfo& info, bool arrived) {
    wire::Writer w;
    w.U32(arrived ? wire::InterfaceArrival : wire::InterfaceRemoval);
    WriteGuid(w, info.interfaceClass);
    w.String(UserPathOf(info.symbolicLink));
    std::lock_guard<std::mutex> g(mutex_);
    for (auto& s : sessions_) s->Send(wire::DeviceChange, 0, w.Data(), -1);
}

// Sent with tag 0 to every session, under the same lock as interface changes.
void Server::BroadcastPower(wire::PowerChangeKind change) {
    wire::Writer w;
    w.U32(change);
    std::lock_guard<std::mutex> g(mutex_);
    for (auto& s : sessions_) s->Send(wire::PowerChange, 0, w.Data(), -1);
}

}  // namespace machine
