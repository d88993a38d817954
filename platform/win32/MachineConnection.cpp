// The connection to koralind, who reads it, and its receiving thread.
#include "win32/MachineConnection.h"

#include "win32/HandleTable.h"

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <iterator>
#include <map>
#include <mutex>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <sys/epoll.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

namespace win32 {
void RegisterEventsWith(MachineConnection& c);

namespace {
// The address range kept free for the kernel's mappings into this process.
constexpr uint64_t kReserveBytes = sizeof(void*) == 8 ? 256ull << 20 : 64ull << 20;

std::mutex g_listenersMutex;
uint64_t g_nextCookie = 1;
std::map<uint64_t, std::function<void(const DeviceChange&)>>& DeviceListeners() {
    static auto* m = new std::map<uint64_t, std::function<void(const DeviceChange&)>>();
    return *m;
}
std::map<uint64_t, std::function<void(uint32_t)>>& PowerListeners() {
    static auto* m = new std::map<uint64_t, std::function<void(uint32_t)>>();
    return *m;
}
using ConnectionListener = std::function<void(MachineConnection&, bool)>;
std::map<uint64_t, ConnectionListener>& ConnectionListeners() {
    static auto* m = new std::map<uint64_t, ConnectionListener>();
    return *m;
}
void TellConnectionListeners(MachineConnection& c, bool up) {
    std::vector<ConnectionListener> listeners;
    {
        std::lock_guard<std::mutex> g(g_listenersMutex);
        for (auto& [cookie, l] : ConnectionListeners()) listeners.push_back(l);
    }
    for (auto& l : listeners) l(c, up);
}
}  // namespace

struct MachineConnection::Impl {
    int fd = -1;
    // The receiving thread sleeps here; the socket is taken out of it while
    // a caller reads, so that an answer wakes only that caller.
    int epoll = -1;
    uint8_t* reserve = nullptr;
    uint32_t processId = 0;
    std::atomic<bool> connected{false};
    std::atomic<uint64_t> nextTag{1};
    std::mutex sendMutex;
    std::mutex mutex;
    std::condition_variable changed;   // a frame was served, the reader left, or the connection ended
    std::condition_variable roleFree;  // the receiving thread waits here for a caller to stop reading
    bool reading = false;              // a thread reads the socket (one at a time: frames stay whole and in order)
    bool gone = false;                 // the connection ended and every request in flight was failed
    bool receiving = false;            // the receiving thread may still wait on the epoll or read
    bool closed = false;               // ended: socket and epoll closed, the free reserve given back
    uint32_t files = 0;                // open files made over this connection
    // The kernel's mappings in the reserve (start -> length), under `mutex`:
    // what an ended connection keeps while its files are open.
    std::map<uint64_t, uint64_t> mapped;
    std::map<uint64_t, Reply*> calls;
    std::map<uint64_t, TagHandler> handlers;
    MachineConnection* self = nullptr;

    bool InReserve(uint64_t address, uint64_t length) const {
        const auto base = reinterpret_cast<uintptr_t>(reserve);
        return address >= base && length <= kReserveBytes && address - base <= kReserveBytes - length;
    }

    void OnMapAt(const wire::Frame& f) {
        wire::Reader r(f.payload.data(), f.payload.size());
        const uint64_t address = r.U64(), length = r.U64(), offset = r.U64();
        if (!r.AtEnd() || f.fd < 0 || !InReserve(address, length)) return;
        void* at = ::mmap(reinterpret_cast<void*>(static_cast<uintptr_t>(address)), length, PROT_READ | PROT_WRITE,
                          MAP_SHARED | MAP_FIXED, f.fd, static_cast<off_t>(offset));
        if (at == MAP_FAILED) return;
        std::lock_guard<std::mutex> g(mutex);
        Carve(address, length);
        mapped[address] = length;
    }

    void OnUnmapAt(const wire::Frame& f) {
        wire::Reader r(f.payload.data(), f.payload.size());
        const uint64_t address = r.U64(), length = r.U64();
        if (!r.AtEnd() || !InReserve(address, length)) return;
        // Back to reserved address space: the next mapping may go there.
        ::mmap(reinterpret_cast<void*>(static_cast<uintptr_t>(address)), length, PROT_NONE,
               MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED | MAP_NORESERVE, -1, 0);
        std::lock_guard<std::mutex> g(mutex);
        Carve(address, length);
    }

    // Takes [address, address + length) out of `mapped`, cutting what it
    // overlaps: the machine's ranges are its own to place, the bookkeeping
    // must follow whatever it sends. Under `mutex`.
    void Carve(uint64_t address, uint64_t length) {
        const uint64_t end = address + length;
        auto it = mapped.lower_bound(address);
        if (it != mapped.begin() && std::prev(it)->first + std::prev(it)->second > address) --it;
        while (it != mapped.end() && it->first < end) {
            const uint64_t start = it->first, stop = it->first + it->second;
            it = mapped.erase(it);
            if (start < address) mapped[start] = address - start;
            if (stop > end) mapped[end] = stop - end;
        }
    }

    void OnDeviceChange(const wire::Frame& f) {
        wire::Reader r(f.payload.data(), f.payload.size());
        DeviceChange change{};
        change.kind = r.U32();
        change.interfaceClass.Data1 = r.U32();
        change.interfaceClass.Data2 = r.U16();
        change.interfaceClass.Data3 = r.U16();
        r.Raw(change.interfaceClass.Data4, 8);
        change.path = r.String();
        change.connection = self;
        if (!r.AtEnd()) return;
        std::vector<std::function<void(const DeviceChange&)>> listeners;
        {
            std::lock_guard<std::mutex> g(g_listenersMutex);
            for (auto& [c, l] : DeviceListeners()) listeners.push_back(l);
        }
        for (auto& l : listeners) l(change);
    }

    void OnPowerChange(const wire::Frame& f) {
        wire::Reader r(f.payload.data(), f.payload.size());
        const uint32_t kind = r.U32();
        if (!r.AtEnd()) return;
        std::vector<std::function<void(uint32_t)>> listeners;
        {
            std::lock_guard<std::mutex> g(g_listenersMutex);
            for (auto& [c, l] : PowerListeners()) listeners.push_back(l);
        }
        for (auto& l : listeners) l(kind);
    }

    void Serve(wire::Frame& f) {
        switch (f.header.kind) {
        case wire::MapAt: OnMapAt(f); break;
        case wire::UnmapAt: OnUnmapAt(f); break;
        case wire::DeviceChange: OnDeviceChange(f); break;
        case wire::PowerChange: OnPowerChange(f); break;
        case wire::EventReleased: {
            wire::Reader r(f.payload.data(), f.payload.size());
            const uint32_t slot = r.U32();
            if (r.AtEnd() && slot < wire::kEventSlots) FreeEventSlot(slot);
            break;
        }
        default: Answer(f); break;
        }
    }

    // Reads and serves one frame; false when the connection ended. Only the
    // thread that has the reading role calls it.
    bool ServeOne() {
        wire::Frame f;
        if (wire::ReadFrame(fd, &f) != wire::ReadResult::Frame) return false;
        Serve(f);
        if (f.fd >= 0) ::close(f.fd);
        return true;
    }

    void WatchSocket(bool watch) {
        epoll_event e{};
        e.events = watch ? uint32_t{EPOLLIN} : 0u;
        ::epoll_ctl(epoll, EPOLL_CTL_MOD, fd, &e);
    }

    bool Readable() const {
        pollfd p{fd, POLLIN, 0};
        return ::poll(&p, 1, 0) > 0;
    }

    // The receiving thread: serves the connection while no caller does
    // (frames nobody waits for: completions of overlapped requests, unmaps,
    // device changes).
    // This thread is the kernel queueing completions and setting events: a
    // real-time buffer thread waits for it, so it must not wait behind normal
    // work. It runs at the machine's DPC priority, below its timer, as it
    // also runs the program's listeners. Without the right to real time it
    // runs normally; the client's own time-critical threads say so.
    void Receive() {
        sched_param p{};
        p.sched_priority = 70;
        pthread_setschedparam(pthread_self(), SCHED_FIFO, &p);
        for (;;) {
            epoll_event e;
            const int n = ::epoll_wait(epoll, &e, 1, -1);
            if (n < 0 && errno != EINTR) break;
            if (n <= 0) continue;
            std::unique_lock<std::mutex> lk(mutex);
            roleFree.wait(lk, [this] { return !reading || !connected; });
            if (!connected) break;
            reading = true;
            lk.unlock();
            // A caller may have read what woke this thread.
            const bool alive = !Readable() || ServeOne();
            lk.lock();
            reading = false;
            lk.unlock();
            changed.notify_all();
            if (!alive) break;
        }
        GoneAway();  // nothing when a caller saw the end first
        {
            std::lock_guard<std::mutex> g(mutex);
            receiving = false;
        }
        ReleaseWhatEnded();
    }

    bool WaitUntil(const std::function<bool()>& finished) {
        std::unique_lock<std::mutex> lk(mutex);
        for (;;) {
            if (finished()) return true;
            if (gone) return false;
            if (reading || !connected) {
                changed.wait(lk);
                continue;
            }
            reading = true;
            lk.unlock();
            WatchSocket(false);
            bool alive = true, done = false;
            while (!done) {
                alive = ServeOne();
                lk.lock();
                done = !alive || finished();
                lk.unlock();
                changed.notify_all();  // others' answers may have come
            }
            WatchSocket(true);
            lk.lock();
            reading = false;
            roleFree.notify_one();
            changed.notify_all();
            if (!alive) {
                lk.unlock();
                GoneAway();
                lk.lock();
            }
            if (gone) {  // this thread may have been the last to hold the socket
                lk.unlock();
                ReleaseWhatEnded();
                lk.lock();
            }
        }
    }

    void Answer(wire::Frame& f) {
        TagHandler handler;
        {
            std::lock_guard<std::mutex> g(mutex);
            auto c = calls.find(f.header.tag);
            if (c != calls.end()) {
                c->second->ok = true;
                c->second->frame = std::move(f);
                f = wire::Frame{};
                calls.erase(c);
                return;
            }
            auto h = handlers.find(f.header.tag);
            if (h == handlers.end()) return;
            handler = h->second;
        }
        handler(f);
    }

    // The machine went away: every call answered "not reached", every request
    // in flight completed as failed (the device is not connected any more).
    void GoneAway() {
        if (!connected.exchange(false)) return;  // another reader saw the end first
        // An end the machine did not make (a broken frame, Reset) leaves the
        // socket open: shut, it wakes the receiving thread and ends the
        // machine's side too. Still open here: it closes only once `gone`.
        ::shutdown(fd, SHUT_RDWR);
        std::map<uint64_t, TagHandler> orphans;
        {
            std::lock_guard<std::mutex> g(mutex);
            calls.clear();
            orphans.swap(handlers);
        }
        roleFree.notify_all();
        for (auto& [tag, handler] : orphans) {
            wire::Frame done;
            done.header.kind = wire::IoctlDone;
            done.header.tag = tag;
            wire::Writer w;
            w.U32(0xC000009D).U64(0).U32(0);  // STATUS_DEVICE_NOT_CONNECTED
            done.payload = w.Data();
            handler(done);
        }
        {
            std::lock_guard<std::mutex> g(mutex);
            gone = true;
        }
        changed.notify_all();
        TellConnectionListeners(*self, false);
        ReleaseWhatEnded();
    }

    // Gives back what the ended connection holds once nothing can use it:
    // the socket and epoll when no thread reads or waits on them any more
    // (after `gone` no thread takes the reading role again, so no mapping
    // frame is served after that either) with the reserve's free ranges, and
    // the remaining mappings once no file made over it is open.
    void ReleaseWhatEnded() {
        int socket = -1, poller = -1;
        std::vector<std::pair<uint64_t, uint64_t>> ranges;
        {
            std::lock_guard<std::mutex> g(mutex);
            if (!gone || reading || receiving) return;
            if (!closed) {
                closed = true;
                socket = fd;
                poller = epoll;
                uint64_t at = reinterpret_cast<uintptr_t>(reserve);
                for (const auto& [address, length] : mapped) {
                    if (address > at) ranges.emplace_back(at, address - at);
                    at = address + length;
                }
                const uint64_t end = reinterpret_cast<uintptr_t>(reserve) + kReserveBytes;
                if (at < end) ranges.emplace_back(at, end - at);
            }
            if (files == 0) {
                ranges.insert(ranges.end(), mapped.begin(), mapped.end());
                mapped.clear();
            }
        }
        if (socket >= 0) {
            // A Send that checked `connected` before the end finishes first.
            std::lock_guard<std::mutex> g(sendMutex);
            ::close(socket);
        }
        if (poller >= 0) ::close(poller);
        for (const auto& [address, length] : ranges)
            ::munmap(reinterpret_cast<void*>(static_cast<uintptr_t>(address)), length);
    }

    bool Connect() {
        const std::string path = wire::SocketPath(wire::DefaultRuntimeDirectory());
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        if (path.size() >= sizeof address.sun_path) return false;
        std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
        fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return false;
        if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            ::close(fd);
            fd = -1;
            return false;
        }
        // The machine reads and writes this process's memory as a kernel does
        // a caller's: only a machine of this user gets that right, and where
        // Yama restricts ptrace to ancestors it is granted to that machine
        // alone (one machine at a time; elsewhere the call fails harmlessly).
        ucred peer{};
        socklen_t peerLength = sizeof peer;
        if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &peerLength) != 0 || peer.uid != ::getuid()) {
            ::close(fd);
            fd = -1;
            return false;
        }
        ::prctl(PR_SET_PTRACER, static_cast<unsigned long>(peer.pid), 0, 0, 0);
        void* r = ::mmap(nullptr, kReserveBytes, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        if (r == MAP_FAILED || TheEventPage().fd < 0) return Fail();
        reserve = static_cast<uint8_t*>(r);
        wire::Writer w;
        w.U32(wire::kProtocolVersion)
            .U32(sizeof(void*) * 8)
            .U64(reinterpret_cast<uintptr_t>(reserve))
            .U64(kReserveBytes);
        if (!wire::SendFrame(fd, wire::Hello, nextTag++, w.Data(), TheEventPage().fd)) return Fail();
        wire::Frame reply;
        if (wire::ReadFrame(fd, &reply) != wire::ReadResult::Frame || reply.header.kind != wire::HelloReply)
            return Fail();
        wire::Reader rr(reply.payload.data(), reply.payload.size());
        const uint32_t status = rr.U32();
        processId = rr.U32();
        if (!rr.AtEnd() || status != 0) return Fail();
        epoll = ::epoll_create1(EPOLL_CLOEXEC);
        epoll_event e{};
        e.events = EPOLLIN;
        if (epoll < 0 || ::epoll_ctl(epoll, EPOLL_CTL_ADD, fd, &e) != 0) return Fail();
        connected = true;
        receiving = true;
        std::thread([this] { Receive(); }).detach();
        return true;
    }

    bool Fail() {
        if (reserve) ::munmap(reserve, kReserveBytes);
        reserve = nullptr;
        if (epoll >= 0) ::close(epoll);
        epoll = -1;
        ::close(fd);
        fd = -1;
        return false;
    }

    bool Send(uint16_t kind, uint64_t tag, const std::vector<uint8_t>& payload) {
        std::lock_guard<std::mutex> g(sendMutex);
        return connected && wire::SendFrame(fd, kind, tag, payload);
    }
};

namespace {
std::mutex g_connectMutex;
MachineConnection* g_current = nullptr;
std::vector<MachineConnection*>& RetiredConnections() {  // under g_connectMutex
    static auto* v = new std::vector<MachineConnection*>();
    return *v;
}
}  // namespace

MachineConnection* MachineConnection::Get() {
    MachineConnection* made = nullptr;
    {
        std::lock_guard<std::mutex> g(g_connectMutex);
        if (g_current && g_current->Connected()) return g_current;
        auto* impl = new Impl();
        // Named before it connects: what its receiving thread serves names it.
        auto* connection = new MachineConnection(impl);
        impl->self = connection;
        if (!impl->Connect()) {
            delete connection;
            delete impl;
            return nullptr;
        }
        // The previous connection (gone) stays: handles made over it keep
        // failing cleanly through it, and events name it as theirs.
        if (g_current) RetiredConnections().push_back(g_current);
        g_current = made = connection;
    }
    RegisterEventsWith(*made);
    TellConnectionListeners(*made, true);
    return made;
}

MachineConnection* MachineConnection::Current() {
    std::lock_guard<std::mutex> g(g_connectMutex);
    return g_current && g_current->Connected() ? g_current : nullptr;
}

void MachineConnection::Reset() {
    std::lock_guard<std::mutex> g(g_connectMutex);
    if (!g_current) return;
    std::lock_guard<std::mutex> c(g_current->impl_->mutex);
    if (!g_current->impl_->closed) ::shutdown(g_current->impl_->fd, SHUT_RDWR);
}

bool MachineConnection::Connected() const { return impl_->connected; }
uint32_t MachineConnection::ProcessId() const { return impl_->processId; }
uint64_t MachineConnection::NewTag() { return impl_->nextTag++; }

void MachineConnection::FileOpened() {
    std::lock_guard<std::mutex> g(impl_->mutex);
    ++impl_->files;
}

void MachineConnection::FileClosed() {
    {
        std::lock_guard<std::mutex> g(impl_->mutex);
        --impl_->files;
    }
    impl_->ReleaseWhatEnded();
}

Reply MachineConnection::Call(uint16_t kind, std::vector<uint8_t> payload) {
    Reply reply;
    const uint64_t tag = NewTag();
    {
        std::lock_guard<std::mutex> g(impl_->mutex);
        impl_->calls[tag] = &reply;
    }
    if (!impl_->Send(kind, tag, payload)) {
        std::lock_guard<std::mutex> g(impl_->mutex);
        impl_->calls.erase(tag);
        return reply;
    }
    impl_->WaitUntil([&] { return reply.ok; });
    std::lock_guard<std::mutex> g(impl_->mutex);
    impl_->calls.erase(tag);
    return reply;
}

bool MachineConnection::WaitUntil(const std::function<bool()>& finished) { return impl_->WaitUntil(finished); }

bool MachineConnection::Post(uint16_t kind, std::vector<uint8_t> payload, uint64_t tag) {
    return impl_->Send(kind, tag ? tag : NewTag(), payload);
}

void MachineConnection::Expect(uint64_t tag, TagHandler handler) {
    std::lock_guard<std::mutex> g(impl_->mutex);
    impl_->handlers[tag] = std::move(handler);
}

void MachineConnection::Forget(uint64_t tag) {
    TagHandler dropped;  // ends after the lock: it may hold the last reference to a file
    std::lock_guard<std::mutex> g(impl_->mutex);
    auto it = impl_->handlers.find(tag);
    if (it == impl_->handlers.end()) return;
    dropped = std::move(it->second);
    impl_->handlers.erase(it);
}

uint64_t AddDeviceChangeListener(std::function<void(const DeviceChange&)> listener) {
    std::lock_guard<std::mutex> g(g_listenersMutex);
    const uint64_t cookie = g_nextCookie++;
    DeviceListeners()[cookie] = std::move(listener);
    return cookie;
}

uint64_t AddPowerChangeListener(std::function<void(uint32_t)> listener) {
    std::lock_guard<std::mutex> g(g_listenersMutex);
    const uint64_t cookie = g_nextCookie++;
    PowerListeners()[cookie] = std::move(listener);
    return cookie;
}

uint64_t AddConnectionListener(std::function<void(MachineConnection&, bool)> listener) {
    std::lock_guard<std::mutex> g(g_listenersMutex);
    const uint64_t cookie = g_nextCookie++;
    ConnectionListeners()[cookie] = std::move(listener);
    return cookie;
}

void RemoveListener(uint64_t cookie) {
    std::lock_guard<std::mutex> g(g_listenersMutex);
    DeviceListeners().erase(cookie);
    PowerListeners().erase(cookie);
    ConnectionListeners().erase(cookie);
}

ControlResult MachineControl(uint32_t operation, int32_t channel, double value, const std::wstring& argument) {
    ControlResult result;
    MachineConnection* c = MachineConnection::Get();
    if (!c) return result;
    wire::Writer w;
    w.U32(operation).I32(channel).F64(value).String(argument);
    Reply reply = c->Call(wire::Control, std::move(w.Data()));
    if (!reply.ok || reply.frame.header.kind != wire::ControlReply) return result;
    wire::Reader r(reply.frame.payload.data(), reply.frame.payload.size());
    result.status = r.U32();
    result.text = r.String(64 * 1024);
    const uint32_t n = r.U32();
    for (uint32_t i = 0; i < n && i < 64 && r.Ok(); ++i) {
        ControlResult::Channel ch{};
        ch.peakDbfs = r.F64();
        ch.rmsDbfs = r.F64();
        ch.dominantHz = r.F64();
        result.channels.push_back(ch);
    }
    result.reached = r.AtEnd();
    return result;
}

std::map<std::string, uint64_t> MachineStreamCounts() {
    const ControlResult r = MachineControl(wire::CtlStreamCounts);
    if (!r.reached || r.status != 0) return {};
    return wire::ParseCounts(std::string(r.text.begin(), r.text.end()));
}

}  // namespace win32
