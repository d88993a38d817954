// Files on device interfaces, device control (synchronous and overlapped),
// cancellation and completion ports.
#include "win32/HandleTable.h"
#include "win32/MachineConnection.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <functional>
#include <map>

namespace win32 {
bool IsPipePath(LPCWSTR fileName);
HANDLE OpenPipeClient(LPCWSTR fileName, DWORD desiredAccess, DWORD flagsAndAttributes);

namespace {
const HandleKind kFileKind("device file");
const HandleKind kPortKind("completion port");

constexpr uint32_t kStatusSuccess = 0;
constexpr uint32_t kStatusPending = 0x103;

bool IsError(uint32_t status) { return (status >> 30) == 3; }
bool IsWarning(uint32_t status) { return (status >> 30) == 2; }

struct Packet {
    DWORD bytes;
    ULONG_PTR key;
    LPOVERLAPPED overlapped;
    uint32_t status;
};

class PortObject final : public HandleObject {
public:
    PortObject() : HandleObject(kPortKind) {}
    void Post(const Packet& p) {
        std::lock_guard<std::mutex> g(mutex);
        packets.push_back(p);
        cv.notify_one();
    }
    std::mutex mutex;
    std::condition_variable cv;
    std::deque<Packet> packets;
};

// Completion of every request: the one lock and condition that
// GetOverlappedResult and synchronous calls wait on.
std::mutex g_ioMutex;
std::condition_variable g_ioDone;

class FileObject final : public HandleObject {
public:
    FileObject(MachineConnection* c, bool overlapped)
        : HandleObject(kFileKind), connection(c), overlappedMode(overlapped) {
        connection->FileOpened();
    }
    // Last reference gone (handle closed, no request of it left): what the
    // kernel mapped for it may go once its connection has ended.
    ~FileObject() override { connection->FileClosed(); }
    bool Close() override;

    MachineConnection* connection;
    const bool overlappedMode;
    uint64_t wireHandle = 0;
    std::shared_ptr<PortObject> port;
    ULONG_PTR key = 0;
    struct InFlight {
        LPOVERLAPPED overlapped;  // null for a synchronous call
        DWORD thread;
    };
    std::map<uint64_t, InFlight> inFlight;  // by tag, under g_ioMutex
};

// What the answer to one request does: copy the output, fill the
// OVERLAPPED, signal its event, queue the packet, wake the synchronous caller.
struct Request {
    std::shared_ptr<FileObject> file;
    uint64_t tag = 0;
    LPOVERLAPPED overlapped = nullptr;
    void* output = nullptr;
    DWORD outputLength = 0;
    bool pendingSeen = false;  // the driver left it pending: failures queue a packet too
    bool answered = false;     // pending or done: the caller may return
    bool done = false;
    uint32_t status = kStatusPending;
    uint64_t information = 0;
    // What the caller waits for (answered when overlapped, else done), set
    // after the fields above: the thread serving the connection, maybe the
    // caller itself, tells the caller through it.
    std::atomic<bool> settled{false};
};

void OnAnswer(const std::shared_ptr<Request>& r, const wire::Frame& f) {
    if (f.header.kind == wire::IoctlPending) {
        std::lock_guard<std::mutex> g(g_ioMutex);
        r->pendingSeen = true;
        r->answered = true;
        if (r->overlapped) r->settled.store(true, std::memory_order_release);
        g_ioDone.notify_all();
        return;
    }
    if (f.header.kind != wire::IoctlDone) return;
    wire::Reader rd(f.payload.data(), f.payload.size());
    const uint32_t status = rd.U32();
    const uint64_t information = rd.U64();
    uint32_t length = 0;
    const uint8_t* data = rd.Bytes(&length, wire::kMaxIoBuffer);
    if (!rd.AtEnd()) return;
    r->file->connection->Forget(r->tag);
    if (data && r->output) std::memcpy(r->output, data, std::min<size_t>(length, r->outputLength));
    bool queuePacket;
    {
        std::lock_guard<std::mutex> g(g_ioMutex);
        r->file->inFlight.erase(r->tag);
        r->status = status;
        r->information = std::min<uint64_t>(information, r->outputLength);
        // A request failed at once reports only to its caller; one that went
        // pending, or succeeded, completes as an overlapped request does.
        queuePacket = r->overlapped && (r->pendingSeen || !IsError(status));
        if (r->overlapped) {
            r->overlapped->InternalHigh = static_cast<ULONG_PTR>(r->information);
            __atomic_store_n(&r->overlapped->Internal, static_cast<ULONG_PTR>(status), __ATOMIC_RELEASE);
        }
        r->done = r->answered = true;
        r->settled.store(true, std::memory_order_release);
        g_ioDone.notify_all();
    }
    if (!queuePacket) return;
    const auto eventHandle = reinterpret_cast<uintptr_t>(r->overlapped->hEvent);
    if (eventHandle) SetEvent(reinterpret_cast<HANDLE>(eventHandle & ~uintptr_t{1}));
    if (r->file->port && !(eventHandle & 1))
        r->file->port->Post(Packet{static_cast<DWORD>(r->information), r->file->key, r->overlapped, status});
}

bool FileObject::Close() {
    wire::Writer w;
    w.U64(wireHandle);
    // Cleanup: the driver completes what it holds of this file before the
    // answer comes, so every completion is in before CloseHandle returns.
    Reply reply = connection->Call(wire::Close, std::move(w.Data()));
    if (!reply.ok) return true;  // the machine is gone, and the file with it
    wire::Reader r(reply.frame.payload.data(), reply.frame.payload.size());
    const uint32_t status = r.U32();
    if (status != kStatusSuccess) {
        SetLastError(ErrorOfStatus(status));
        return false;
    }
    return true;
}

bool Fail(DWORD error) {
    SetLastError(error);
    return false;
}
}  // namespace
}  // namespace win32

using namespace win32;

HANDLE WINAPI CreateFileW(LPCWSTR fileName, DWORD desiredAccess, DWORD, LPSECURITY_ATTRIBUTES,
                          DWORD creationDisposition, DWORD flagsAndAttributes, HANDLE) {
    if (!fileName) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    if (IsPipePath(fileName) && creationDisposition == OPEN_EXISTING)  // the client end of a named pipe
        return OpenPipeClient(fileName, desiredAccess, flagsAndAttributes);
    const std::wstring path(fileName);
    if (creationDisposition != OPEN_EXISTING || path.rfind(L"\\\\", 0) != 0) {
        SetLastError(path.rfind(L"\\\\", 0) != 0 ? ERROR_PATH_NOT_FOUND : ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    MachineConnection* c = MachineConnection::Get();
    if (!c) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
    }
    auto file = std::make_shared<FileObject>(c, (flagsAndAttributes & FILE_FLAG_OVERLAPPED) != 0);
    HANDLE h = InsertHandle(file);
    file->wireHandle = reinterpret_cast<uintptr_t>(h);
    wire::Writer w;
    w.U64(file->wireHandle).String(path.size() > wire::kMaxNameUnits ? path.substr(0, wire::kMaxNameUnits) : path);
    Reply reply = c->Call(wire::Open, std::move(w.Data()));
    uint32_t status = 0xC000009D;
    if (reply.ok) {
        wire::Reader r(reply.frame.payload.data(), reply.frame.payload.size());
        status = r.U32();
    }
    if (status != kStatusSuccess) {
        RemoveHandle(h);
        SetLastError(ErrorOfStatus(status));
        return INVALID_HANDLE_VALUE;
    }
    SetLastError(ERROR_SUCCESS);
    return h;
}

BOOL WINAPI DeviceIoControl(HANDLE device, DWORD code, LPVOID inBuffer, DWORD inBufferSize, LPVOID outBuffer,
                            DWORD outBufferSize, LPDWORD bytesReturned, LPOVERLAPPED overlapped) {
    auto file = LookupHandle<FileObject>(device, kFileKind);
    if (!file) return Fail(ERROR_INVALID_HANDLE);
    if ((inBufferSize && !inBuffer) || (outBufferSize && !outBuffer)) return Fail(ERROR_INVALID_PARAMETER);
    if (inBufferSize > wire::kMaxIoBuffer || outBufferSize > wire::kMaxIoBuffer) return Fail(ERROR_INVALID_PARAMETER);
    // Synchronous unless the handle was opened for overlapped I/O and the
    // caller gave an OVERLAPPED.
    const bool async = file->overlappedMode && overlapped;
    if (!async && !bytesReturned) return Fail(ERROR_INVALID_PARAMETER);

    auto r = std::make_shared<Request>();
    r->file = file;
    r->tag = file->connection->NewTag();
    r->overlapped = async ? overlapped : nullptr;
    r->output = outBuffer;
    r->outputLength = outBufferSize;
    if (async) {
        overlapped->Internal = kStatusPending;
        overlapped->InternalHigh = 0;
        if (overlapped->hEvent) ResetEvent(reinterpret_cast<HANDLE>(reinterpret_cast<uintptr_t>(overlapped->hEvent) & ~uintptr_t{1}));
    }
    {
        std::lock_guard<std::mutex> g(g_ioMutex);
        file->inFlight[r->tag] = FileObject::InFlight{r->overlapped, GetCurrentThreadId()};
    }
    file->connection->Expect(r->tag, [r](const wire::Frame& f) { OnAnswer(r, f); });
    wire::Writer w;
    w.U64(file->wireHandle).U32(code).U32(outBufferSize).Bytes(inBuffer, inBufferSize);
    if (!file->connection->Post(wire::Ioctl, std::move(w.Data()), r->tag)) {
        file->connection->Forget(r->tag);
        std::lock_guard<std::mutex> g(g_ioMutex);
        file->inFlight.erase(r->tag);
        return Fail(ERROR_DEVICE_NOT_CONNECTED);
    }
    // The answer comes on this thread when no other thread reads the
    // connection; after a lost connection it has come already (failed).
    file->connection->WaitUntil([&] { return r->settled.load(std::memory_order_acquire); });
    std::unique_lock<std::mutex> lk(g_ioMutex);
    g_ioDone.wait(lk, [&] { return async ? r->answered : r->done; });
    if (!r->done) {
        SetLastError(ERROR_IO_PENDING);
        return FALSE;
    }
    // The driver left it pending: so says the call, as on Windows, even when
    // it completed before this thread woke (its result is in the OVERLAPPED
    // and the port).
    if (async && r->pendingSeen) {
        SetLastError(ERROR_IO_PENDING);
        return FALSE;
    }
    if (bytesReturned) *bytesReturned = static_cast<DWORD>(r->information);
    if (r->status == kStatusSuccess || (!IsError(r->status) && !IsWarning(r->status))) return TRUE;
    SetLastError(ErrorOfStatus(r->status));
    return FALSE;
}

BOOL WINAPI GetOverlappedResult(HANDLE file, LPOVERLAPPED overlapped, LPDWORD bytesTransferred, BOOL wait) {
    if (!overlapped || !bytesTransferred) return Fail(ERROR_INVALID_PARAMETER);
    if (!LookupHandle<FileObject>(file, kFileKind)) return Fail(ERROR_INVALID_HANDLE);
    auto status = [&] { return __atomic_load_n(&overlapped->Internal, __ATOMIC_ACQUIRE); };
    if (status() == kStatusPending) {
        if (!wait) return Fail(ERROR_IO_INCOMPLETE);
        std::unique_lock<std::mutex> lk(g_ioMutex);
        g_ioDone.wait(lk, [&] { return status() != kStatusPending; });
    }
    *bytesTransferred = static_cast<DWORD>(overlapped->InternalHigh);
    const auto s = static_cast<uint32_t>(status());
    if (IsError(s) || IsWarning(s)) return Fail(ErrorOfStatus(s));
    return TRUE;
}

namespace {
// Cancels the matching requests of the file; false when none matched.
bool CancelWhere(const std::shared_ptr<FileObject>& file, const std::function<bool(const FileObject::InFlight&)>& match) {
    std::vector<uint64_t> tags;
    {
        std::lock_guard<std::mutex> g(g_ioMutex);
        for (const auto& [tag, f] : file->inFlight)
            if (match(f)) tags.push_back(tag);
    }
    for (uint64_t tag : tags) {
        wire::Writer w;
        w.U64(file->wireHandle).U64(tag);
        file->connection->Post(wire::Cancel, std::move(w.Data()));
    }
    return !tags.empty();
}
}  // namespace

BOOL WINAPI CancelIo(HANDLE handle) {
    auto file = LookupHandle<FileObject>(handle, kFileKind);
    if (!file) return Fail(ERROR_INVALID_HANDLE);
    const DWORD me = GetCurrentThreadId();
    CancelWhere(file, [me](const FileObject::InFlight& f) { return f.thread == me; });
    return TRUE;
}

BOOL WINAPI CancelIoEx(HANDLE handle, LPOVERLAPPED overlapped) {
    auto file = LookupHandle<FileObject>(handle, kFileKind);
    if (!file) return Fail(ERROR_INVALID_HANDLE);
    const bool any = CancelWhere(file, [overlapped](const FileObject::InFlight& f) {
        return !overlapped || f.overlapped == overlapped;
    });
    if (!any) return Fail(ERROR_NOT_FOUND);
    return TRUE;
}

HANDLE WINAPI CreateIoCompletionPort(HANDLE fileHandle, HANDLE existingPort, ULONG_PTR key, DWORD) {
    std::shared_ptr<PortObject> port;
    HANDLE portHandle = existingPort;
    if (existingPort) {
        port = LookupHandle<PortObject>(existingPort, kPortKind);
        if (!port) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return nullptr;
        }
    }
    std::shared_ptr<FileObject> file;
    if (fileHandle != INVALID_HANDLE_VALUE) {
        file = LookupHandle<FileObject>(fileHandle, kFileKind);
        if (!file) {
            SetLastError(ERROR_INVALID_HANDLE);
            return nullptr;
        }
        if (file->port || !file->overlappedMode) {  // a file joins one port, and only for overlapped I/O
            SetLastError(ERROR_INVALID_PARAMETER);
            return nullptr;
        }
    } else if (existingPort) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    if (!port) {
        port = std::make_shared<PortObject>();
        portHandle = InsertHandle(port);
    }
    if (file) {
        std::lock_guard<std::mutex> g(g_ioMutex);
        file->port = port;
        file->key = key;
    }
    return portHandle;
}

BOOL WINAPI GetQueuedCompletionStatus(HANDLE completionPort, LPDWORD bytesTransferred, PULONG_PTR completionKey,
                                      LPOVERLAPPED* overlapped, DWORD milliseconds) {
    auto port = LookupHandle<PortObject>(completionPort, kPortKind);
    if (!port || !bytesTransferred || !completionKey || !overlapped) {
        if (overlapped) *overlapped = nullptr;
        return Fail(port ? ERROR_INVALID_PARAMETER : ERROR_INVALID_HANDLE);
    }
    std::unique_lock<std::mutex> lk(port->mutex);
    auto ready = [&] { return !port->packets.empty(); };
    if (milliseconds == INFINITE)
        port->cv.wait(lk, ready);
    else
        port->cv.wait_for(lk, std::chrono::milliseconds(milliseconds), ready);
    if (port->packets.empty()) {
        *overlapped = nullptr;
        return Fail(WAIT_TIMEOUT);
    }
    const Packet p = port->packets.front();
    port->packets.pop_front();
    *bytesTransferred = p.bytes;
    *completionKey = p.key;
    *overlapped = p.overlapped;
    if (IsError(p.status) || IsWarning(p.status)) return Fail(ErrorOfStatus(p.status));
    return TRUE;
}

BOOL WINAPI PostQueuedCompletionStatus(HANDLE completionPort, DWORD bytesTransferred, ULONG_PTR completionKey,
                                       LPOVERLAPPED overlapped) {
    auto port = LookupHandle<PortObject>(completionPort, kPortKind);
    if (!port) return Fail(ERROR_INVALID_HANDLE);
    port->Post(Packet{bytesTransferred, completionKey, overlapped, kStatusSuccess});
    return TRUE;
}
