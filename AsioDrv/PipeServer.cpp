// The pipe server: the control panel's 20-byte messages ("sr" + rate, "lc" +
// frames, "END") turned into reset requests to the host.
#include "AsioDirectSound.h"

#include "namedpipeapi.h"

namespace koralinasio {

namespace {
constexpr wchar_t kPipeName[] = L"\\\\.\\pipe\\KORALINPipe666";
constexpr DWORD kMessageBytes = 20;
constexpr DWORD kPipeTimeoutMs = 120000;
constexpr SIZE_T kPipeThreadStack = 4096;

DWORD WINAPI PipeServerMain(LPVOID) {
    DriverProcess& p = Process();
    for (;;) {
        HANDLE pipe = CreateNamedPipeW(kPipeName, PIPE_ACCESS_DUPLEX, PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT,
                                       1, kMessageBytes, kMessageBytes, kPipeTimeoutMs, nullptr);
        // Another process holds the pipe: the panel reaches that one only.
        if (pipe == INVALID_HANDLE_VALUE) return 0;
        // A client that came before the wait counts as connected, even one
        // that has already written and gone: its message is still there.
        if (!ConnectNamedPipe(pipe, nullptr) && GetLastError() != ERROR_PIPE_CONNECTED &&
            GetLastError() != ERROR_NO_DATA) {
            CloseHandle(pipe);
            continue;
        }
        char bytes[kMessageBytes] = {};
        DWORD got = 0;
        if (!ReadFile(pipe, bytes, kMessageBytes, &got, nullptr)) got = 0;
        // The library is being unloaded: touch nothing of it.
        if (p.pipeThreadAbandoned.load()) return 0;
        const PipeMessage m = ParsePipeMessage(bytes, got);
        if (m.kind == PipeMessage::kEnd) {
            DisconnectNamedPipe(pipe);
            CloseHandle(pipe);
            return 0;
        }
        HandlePipeMessage(m);
        CloseHandle(pipe);
    }
}
}  // namespace

PipeMessage ParsePipeMessage(const char* bytes, DWORD length) {
    PipeMessage m;
    if (length < kMessageBytes) return m;
    if (bytes[0] == 'E' && bytes[1] == 'N' && bytes[2] == 'D') {
        m.kind = PipeMessage::kEnd;
        return m;
    }
    int64_t value = 0;
    for (DWORD i = 2; i < kMessageBytes && bytes[i] >= '0' && bytes[i] <= '9'; ++i) {
        value = value * 10 + (bytes[i] - '0');
        if (value > INT32_MAX) return m;  // no rate or size is that large
    }
    m.value = static_cast<int32_t>(value);
    if (bytes[0] == 's' && bytes[1] == 'r' && IsSupportedRate(m.value)) m.kind = PipeMessage::kSampleRate;
    if (bytes[0] == 'l' && bytes[1] == 'c' && IsPowerOfTwo(m.value) && m.value >= kMinBufferFrames &&
        m.value <= kMaxBufferFrames)
        m.kind = PipeMessage::kBufferSize;
    return m;
}

void HandlePipeMessage(const PipeMessage& m) {
    if (m.kind != PipeMessage::kSampleRate && m.kind != PipeMessage::kBufferSize) return;
    DriverProcess& p = Process();
    std::lock_guard<std::recursive_mutex> g(p.instanceLock);
    AsioDirectSound* instance = p.currentInstance.load();
    if (!instance) return;
    ASIOCallbacks* cb = instance->callbacks.load();
    if (m.kind == PipeMessage::kSampleRate) {
        // The panel changed the device itself; the driver only tells the host.
        if (cb) {
            if (cb->sampleRateDidChange) cb->sampleRateDidChange(m.value);
            if (cb->asioMessage) cb->asioMessage(kAsioResetRequest, 0, nullptr, nullptr);
        }
        return;
    }
    RundownReference use(p.rundown);
    if (!use) return;  // the host is closing the device right now
    instance->stop();
    deviceaccess::DeviceTable* t = deviceaccess::GetDeviceTable(false);
    if (!t) return;
    deviceaccess::SelectDevice(t, 0);
    if (!deviceaccess::SetBufferSize(static_cast<uint32_t>(m.value))) return;
    if (cb && cb->asioMessage) {
        cb->asioMessage(kAsioBufferSizeChange, 0, nullptr, nullptr);
        // A host that answered by releasing the driver hears no more of it.
        if (p.currentInstance.load() != instance) return;
        cb->asioMessage(kAsioResetRequest, 0, nullptr, nullptr);
    }
}

void StartPipeServer() {
    DriverProcess& p = Process();
    // One server per process, never a second once it has ended.
    if (p.pipeThreadStarted.exchange(true)) return;
    p.pipeThread = CreateThread(nullptr, kPipeThreadStack, PipeServerMain, nullptr, 0, nullptr);
    if (p.pipeThread) SetThreadPriority(p.pipeThread, THREAD_PRIORITY_LOWEST);
}

void AbandonPipeServer() {
    DriverProcess& p = Process();
    if (!p.pipeThread) return;
    // Windows terminates the thread here (the loader lock is held, no waiting).
    // A thread blocked in a system call cannot be ended safely from outside on
    // this platform, so it is left blocked until the process ends; the library
    // is linked never to be unmapped, so its code stays in place under it.
    p.pipeThreadAbandoned.store(true);
    CloseHandle(p.pipeThread);
    p.pipeThread = nullptr;
}

}  // namespace koralinasio
