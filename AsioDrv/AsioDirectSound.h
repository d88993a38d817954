// KoralinAsio's driver object: the IASIO methods a host calls, the fields the
// buffer thread and the pipe server share with them, and the process-wide
// state of the driver library (current instance, device buffer size, the
// removal listener, the guard that keeps the device table alive).
#pragma once

#include "DeviceAccess.h"
#include "SharedRing.h"
#include "StatusBlock.h"
#include "asio.h"
#include "unknwn.h"
#include "windows.h"

#include <atomic>
#include <cstdint>
#include <mutex>
#include <vector>

namespace koralinasio {

// {FC363A31-F7C7-463F-B12F-AFF8FD4615C9}: the class, and the interface id under which IASIO is handed out.
inline constexpr CLSID kClsidKoralinAsio = {
    0xFC363A31, 0xF7C7, 0x463F, {0xB1, 0x2F, 0xAF, 0xF8, 0xFD, 0x46, 0x15, 0xC9}};

inline constexpr char kDriverName[] = "KORALIN ASIO DRIVER";
inline constexpr int32_t kSupportedRates[] = {44100, 48000, 88200, 96000, 176400, 192000};
inline constexpr int32_t kMinBufferFrames = 32;
inline constexpr int32_t kMaxBufferFrames = 2048;
inline constexpr int32_t kFallbackBufferFrames = 256;
inline constexpr int32_t kChannelsPerDevice = 6;
inline constexpr int32_t kMaxBuffers = 64;
inline constexpr int32_t kParkedRequests = 100;
inline constexpr int32_t kRequestSlots = 110;
inline constexpr int32_t kBusyWordStreaming = 20;
// Wake-ups with a foreign buffer size after start before the driver stops itself.
inline constexpr int32_t kMismatchesBeforeStop = 50;
inline constexpr size_t kErrorTextSize = 124;

enum Direction : uint32_t { kOutput = 0, kInput = 1 };

bool IsSupportedRate(double rate);
bool IsPowerOfTwo(int32_t v);

// One parked notification: the overlapped structure first, so that the
// pointer a completion hands back is the record.
struct NotificationRecord {
    OVERLAPPED overlapped;
    ControlRequest request;
};

// Keeps the device table, the status-block mapping and the shared buffer
// alive while the buffer thread or the pipe thread uses them, without a lock
// on the streaming path: users count themselves in with one atomic
// operation; whoever closes the devices bars new users and waits for the
// count to drain (rundown protection, as kernel drivers do it). A thread
// that closes from inside a use of its own (a host disposing or releasing
// the driver in a callback) waits only for the other users.
class DeviceRundown {
public:
    bool Acquire();
    void Release();
    void BarAndWait();  // before closing or freeing what users touch
    void Reopen();

private:
    std::atomic<int32_t> users_{0};
    std::atomic<bool> barred_{false};
};

class RundownReference {
public:
    explicit RundownReference(DeviceRundown& r) : r_(r), held_(r.Acquire()) {}
    ~RundownReference() {
        if (held_) r_.Release();
    }
    RundownReference(const RundownReference&) = delete;
    RundownReference& operator=(const RundownReference&) = delete;
    explicit operator bool() const { return held_; }

private:
    DeviceRundown& r_;
    bool held_;
};

// The sample position and time stamp getSamplePosition reports, from any
// thread, while the buffer thread moves them: published as one pair under a
// sequence count, so that no reader sees half of a 64-bit value or the
// position of one switch with the time stamp of another.
class PublishedPosition {
public:
    void Publish(uint64_t samples, uint64_t ns);  // one writer at a time
    void Read(uint64_t* samples, uint64_t* ns) const;

private:
    std::atomic<uint32_t> sequence_{0};
    std::atomic<uint64_t> samples_{0};
    std::atomic<uint64_t> ns_{0};
};

class AsioDirectSound;
struct BufferThreadState;

// One copy per process, as a DLL's globals.
struct DriverProcess {
    std::atomic<AsioDirectSound*> currentInstance{nullptr};
    // Every live instance, oldest first: when the current one goes (a host
    // probing with a second instance releases it), the one before it is
    // current again, and a removal reaches every instance that is open.
    std::vector<AsioDirectSound*> instances;
    // Held by the pipe thread and the removal listener while they act on an
    // instance, and by construction and the destructor while they change the
    // list: no instance goes away under them. Recursive, since the host may
    // release the driver from the very callback they make.
    std::recursive_mutex instanceLock;
    std::atomic<uint32_t> deviceBufferSize{0};
    std::atomic<uint32_t> transferCount{0};
    // One listener window per process, kept while any instance that
    // started it lives.
    HWND listenerWindow = nullptr;
    HDEVNOTIFY listenerNotification = nullptr;
    int32_t listenerUsers = 0;
    std::atomic<int32_t> objectCount{0};
    // Buffer threads let go from inside a host's callback that are still
    // collecting their requests: the library's code must stay loaded.
    std::atomic<int32_t> looseThreads{0};
    std::atomic<int32_t> lockCount{0};
    HMODULE module = nullptr;
    HANDLE pipeThread = nullptr;
    std::atomic<bool> pipeThreadStarted{false};
    std::atomic<bool> pipeThreadAbandoned{false};
    DeviceRundown rundown;
    // Set by the removal listener: the table holds a removed device's
    // handles, to be closed before the next open finds a device again.
    std::atomic<bool> deviceRemoved{false};
};
DriverProcess& Process();

StatusBlock* MappedStatusBlock();  // null when none is mapped

// Opens the device for the driver: 1 (or the device count) when open, -1 no
// device, -2 another ASIO client streams, 0 a table with no device that
// rediscovery did not fill. Closes a removed device's table first.
int32_t OpenAsioDevice();
// Closes and frees the process's table after barring its users; gives the
// status-block mapping back first when `unmap`.
void CloseAsioDevices(bool unmap);
// The same, by a caller that has barred the users already.
void CloseAsioDevicesBarred(bool unmap);
// The hidden "ZRAASIODeviceListener" window on the thread that called init.
void StartRemovalListener();
// Destroys it, from any thread: another than its own has it closed there.
void StopRemovalListener();

class AsioDirectSound final : public IASIO, public CUnknown {
public:
    explicit AsioDirectSound(IUnknown* outer);
    ~AsioDirectSound() override;

    static CUnknown* Create(IUnknown* outer, HRESULT* result);

    DECLARE_STD_UNKNOWN()
    STDMETHODIMP NonDelegatingQueryInterface(REFIID iid, void** object) override;

    ASIOBool ASIO_METHOD init(void* sysHandle) override;
    void ASIO_METHOD getDriverName(char* name) override;
    int32_t ASIO_METHOD getDriverVersion() override;
    void ASIO_METHOD getErrorMessage(char* string) override;
    ASIOError ASIO_METHOD start() override;
    ASIOError ASIO_METHOD stop() override;
    ASIOError ASIO_METHOD getChannels(int32_t* numInputChannels, int32_t* numOutputChannels) override;
    ASIOError ASIO_METHOD getLatencies(int32_t* inputLatency, int32_t* outputLatency) override;
    ASIOError ASIO_METHOD getBufferSize(int32_t* minSize, int32_t* maxSize, int32_t* preferredSize,
                                        int32_t* granularity) override;
    ASIOError ASIO_METHOD canSampleRate(ASIOSampleRate rate) override;
    ASIOError ASIO_METHOD getSampleRate(ASIOSampleRate* rate) override;
    ASIOError ASIO_METHOD setSampleRate(ASIOSampleRate rate) override;
    ASIOError ASIO_METHOD getClockSources(ASIOClockSource* clocks, int32_t* numSources) override;
    ASIOError ASIO_METHOD setClockSource(int32_t reference) override;
    ASIOError ASIO_METHOD getSamplePosition(ASIOSamples* position, ASIOTimeStamp* timeStamp) override;
    ASIOError ASIO_METHOD getChannelInfo(ASIOChannelInfo* info) override;
    ASIOError ASIO_METHOD createBuffers(ASIOBufferInfo* bufferInfos, int32_t numChannels, int32_t bufferSize,
                                        ASIOCallbacks* callbacks) override;
    ASIOError ASIO_METHOD disposeBuffers() override;
    ASIOError ASIO_METHOD controlPanel() override;
    ASIOError ASIO_METHOD future(int32_t selector, void* opt) override;
    ASIOError ASIO_METHOD outputReady() override;

    // The buffer thread's work (BufferThread.cpp).
    void ProcessWakeUp();
    void SwitchOnce();
    // The removal listener: the device this instance has open is gone.
    void DeviceRemoved();
    void AppendError(const char* text);

    // Fields, in the order the driver has always kept them. The host's thread
    // writes them; the buffer thread and the pipe thread read them, `running`
    // being the gate between start and stop.
    std::atomic<int32_t> opened{0};
    int32_t buffersCreated = 0;
    std::atomic<int32_t> running{0};
    // 1 while the buffer thread is inside ProcessWakeUp: stop waits for it.
    std::atomic<int32_t> inWakeUp{0};
    int32_t maxPeriodsPerWake = 0;
    int32_t halfBytes = 0;
    NotificationRecord* pendingRequests[kRequestSlots] = {};
    int32_t pendingCount = 0;
    // Records parked on the device and not yet back through the port, as
    // createBuffers parks them; the buffer thread counts them from its start
    // (BufferThreadState), so this counts only for a set without a thread.
    int32_t parkedRequests = 0;
    int32_t mismatchCount = 0;
    std::atomic<ASIOCallbacks*> callbacks{nullptr};
    // Its flags are set by the host's thread and cleared by the buffer
    // thread: changed only atomically (AsioTimeFlags).
    ASIOTime asioTime{};
    // The buffer thread's own (start resets them while no wake-up runs);
    // hosts read them through `position`.
    ASIOTimeStamp timeStamp{};
    double samplesPerMs = 0;
    double totalSamples = 0;
    double sampleRate = 48000;
    int16_t numInputs = 0;
    int16_t numOutputs = 0;
    int32_t* inBuffers[kMaxBuffers] = {};
    int32_t* outBuffers[kMaxBuffers] = {};
    int32_t inCount = 0;
    int32_t outCount = 0;
    int32_t inChannels[kMaxBuffers] = {};
    int32_t outChannels[kMaxBuffers] = {};
    int32_t bufferSize = 0;
    int32_t currentHalf = 0;
    int32_t bufferMs = 0;
    bool timeInfoMode = false;
    char errorText[kErrorTextSize] = {};
    SharedRing* inRings[kMaxBuffers] = {};
    SharedRing* outRings[kMaxBuffers] = {};
    HANDLE ioPort = nullptr;
    HANDLE bufferThread = nullptr;
    DWORD bufferThreadId = 0;
    uint64_t sharedBuffer = 0;
    PublishedPosition publishedPosition;
    // What the buffer thread counts and owns (BufferThread.cpp).
    BufferThreadState* threadState = nullptr;
    // This instance counts among the removal listener's users.
    bool holdsListener = false;

private:
    void RecomputeBufferMs();
    bool OpenCheck();
    void WakeUpOnce();
    // The host's thread: lets a wake-up in progress finish (not when called
    // from inside it).
    void WaitForWakeUp();
    // Called inside a wake-up that is being cut short: it is over for this instance.
    void LeaveWakeUp();
    void PublishPosition();
    // Buffer thread set-up and end (BufferThread.cpp).
    void StartBufferThread();
    void EndBufferThread();
    void FreeHostBuffers(bool detachRings);
    ASIOError DisposePartialSet(ASIOError result);
    // What a removed device leaves to release: host buffers, the buffer
    // thread, the table.
    void ReleaseAfterRemoval();
};

// True on the thread running a wake-up of `instance` (BufferThread.cpp).
bool OnWakeUpThread(const AsioDirectSound* instance);
// asioTime's flags word, changed only atomically.
std::atomic_ref<uint32_t> AsioTimeFlags(ASIOTime& time);

// The pipe server (PipeServer.cpp).
void StartPipeServer();
// Process detach: the thread blocked in the pipe is left to the process's end.
void AbandonPipeServer();

// What a 20-byte pipe message asks for.
struct PipeMessage {
    enum Kind { kIgnored, kSampleRate, kBufferSize, kEnd } kind = kIgnored;
    int32_t value = 0;
};
PipeMessage ParsePipeMessage(const char* bytes, DWORD length);
void HandlePipeMessage(const PipeMessage& m);

// A channel's ring as createBuffers lays it: empty, 8192 samples, data zeroed.
void InitChannelRing(SharedRing* ring);
// ReadRing of the buffer thread: up to `frames` samples from an input ring into dst.
uint32_t ReadRing(SharedRing* ring, int32_t* dst, uint32_t frames);
// WriteRing: the output half into an output ring, after the overrun reset.
void WriteRing(SharedRing* ring, const int32_t* src, uint32_t frames);

}  // namespace koralinasio
