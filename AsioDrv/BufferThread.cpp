// The buffer thread: parked notification requests on a completion port, one
// wake-up per capture transfer KoralinDRV completes, the periods due moved
// between the host's halves and the shared rings, and the host called.
#include "AsioDirectSound.h"

#include "libloaderapi.h"

#include <cstring>
#include <new>
#include <thread>

namespace koralinasio {

// What the buffer thread counts and owns: the requests parked through its
// port. The instance frees it once the thread has ended; a thread the host
// let go from inside its own callback (`cutLoose`) frees it as it ends.
struct BufferThreadState {
    HANDLE port = nullptr;
    int32_t parked = 0;
    bool cutLoose = false;
    NotificationRecord* records[kRequestSlots] = {};
    int32_t recordCount = 0;
};

namespace {
// The instance whose wake-up runs on this thread. Cleared when the host
// disposes or releases that instance from its callback: the wake-up then
// touches the instance no more once the callback returns.
thread_local AsioDirectSound* t_serving = nullptr;

using AvSetCharacteristics = HANDLE(WINAPI*)(const char* task, DWORD* taskIndex);
using AvSetPriority = BOOL(WINAPI*)(HANDLE task, int priority);
using AvRevert = BOOL(WINAPI*)(HANDLE task);
constexpr int kAvrtPriorityHigh = 2;

void FillNotifyRequest(NotificationRecord* record) {
    std::memset(record, 0, sizeof *record);
    record->request.group = StreamGroup;
    record->request.command = NotifyPark;
}

// Parks the record on handles[current]; false when the request was refused
// (it is then not sent again and the pool is one smaller).
bool Park(NotificationRecord* record) {
    deviceaccess::DeviceTable* t = deviceaccess::GetDeviceTable(false);
    if (!t || t->current < 0) return false;
    FillNotifyRequest(record);
    const BOOL done = DeviceIoControl(t->handles[t->current], IOCTL_KRL_NOTIFY, &record->request,
                                      sizeof record->request, &record->request, sizeof record->request, nullptr,
                                      &record->overlapped);
    return done || GetLastError() == ERROR_IO_PENDING;
}

// The one-off nudge of the transfer count before the first wait: two mixer
// writes, the second restoring the value read.
void NudgeTransferCount() {
    const uint32_t v = deviceaccess::asio::GetTransferCount();
    deviceaccess::asio::SetTransferCount(v != 4 ? 4 : 3);
    deviceaccess::asio::SetTransferCount(v);
}

void FreeThreadState(BufferThreadState* state) {
    for (int32_t i = 0; i < state->recordCount; ++i) delete state->records[i];
    if (state->port) CloseHandle(state->port);
    delete state;
    Process().looseThreads.fetch_sub(1);
}

DWORD WINAPI BufferThreadMain(LPVOID parameter) {
    auto* state = static_cast<BufferThreadState*>(parameter);
    HANDLE task = nullptr;
    if (HMODULE avrt = LoadLibraryW(L"avrt.dll")) {
        auto join = reinterpret_cast<AvSetCharacteristics>(GetProcAddress(avrt, "AvSetMmThreadCharacteristicsA"));
        auto raise = reinterpret_cast<AvSetPriority>(GetProcAddress(avrt, "AvSetMmThreadPriority"));
        if (join && raise) {
            DWORD index = 0;
            task = join("Pro Audio", &index);
            if (task) raise(task, kAvrtPriorityHigh);
        }
    }
    {
        RundownReference use(Process().rundown);
        if (use && deviceaccess::GetDeviceTable(false)) NudgeTransferCount();
    }
    // Every parked record comes back through the port exactly once; the
    // thread leaves only when none is parked any more, so that the records
    // are freed with no completion still to be written into them (closing
    // the handles cancels them, but their completions may come after).
    bool failed = false;
    for (;;) {
        DWORD bytes = 0;
        ULONG_PTR key = 0;
        OVERLAPPED* overlapped = nullptr;
        const BOOL ok = GetQueuedCompletionStatus(state->port, &bytes, &key, &overlapped, INFINITE);
        if (!overlapped) {
            if (!ok) break;  // the port itself is gone
            continue;
        }
        auto* record = reinterpret_cast<NotificationRecord*>(overlapped);
        --state->parked;
        // A failed completion (the device handle was closed) ends the
        // wake-ups; the thread only collects what is still parked. So does
        // a thread cut loose: its instance may be gone.
        if (!ok) failed = true;
        if (!failed && !state->cutLoose) {
            // Everything this wake-up touches (table, status block, rings, the
            // host's halves) stays alive until the reference is dropped.
            RundownReference use(Process().rundown);
            if (use) {  // barred: the devices are being closed, the record stays home
                if (Park(record)) ++state->parked;
                reinterpret_cast<AsioDirectSound*>(key)->ProcessWakeUp();
            }
        }
        if (state->parked == 0) break;  // nothing can come back any more
    }
    if (task) {
        if (HMODULE avrt = LoadLibraryW(L"avrt.dll")) {
            if (auto leave = reinterpret_cast<AvRevert>(GetProcAddress(avrt, "AvRevertMmThreadCharacteristics")))
                leave(task);
        }
    }
    if (state->cutLoose) FreeThreadState(state);
    return 0;
}
}  // namespace

// ---------------------------------------------------------------- set-up and end
void AsioDirectSound::StartBufferThread() {
    deviceaccess::DeviceTable* t = deviceaccess::GetDeviceTable(false);
    // The port before the requests: one that completed before its file had a
    // port would send no packet, and the thread would wait for it for ever.
    if (t) ioPort = CreateIoCompletionPort(t->handles[0], nullptr, reinterpret_cast<ULONG_PTR>(this), 0);
    parkedRequests = 0;
    for (int32_t i = 0; i < kParkedRequests && pendingCount < kRequestSlots; ++i) {
        auto* record = new (std::nothrow) NotificationRecord{};
        if (!record) break;
        if (ioPort && t->current >= 0 && Park(record)) ++parkedRequests;
        pendingRequests[pendingCount++] = record;
    }
    if (!ioPort) return;
    auto* state = new (std::nothrow) BufferThreadState{};
    if (!state) return;
    state->port = ioPort;
    state->parked = parkedRequests;
    // Created after the parking: from here on only the thread counts them.
    bufferThread = CreateThread(nullptr, 0, BufferThreadMain, state, 0, &bufferThreadId);
    if (!bufferThread) {
        delete state;
        return;
    }
    threadState = state;
    parkedRequests = 0;
    SetThreadPriority(bufferThread, THREAD_PRIORITY_TIME_CRITICAL);
}

// After the devices were closed: every parked request has been cancelled and
// comes back through the port; the records go once all of them are back.
void AsioDirectSound::EndBufferThread() {
    if (bufferThread && GetCurrentThreadId() == bufferThreadId) {
        // The host disposes or releases the driver from its callback on the
        // buffer thread itself, which cannot wait for itself to end: it takes
        // the port and the records along, collects what is still parked and
        // frees them as it ends, touching this instance no more.
        for (int32_t i = 0; i < pendingCount; ++i) {
            threadState->records[threadState->recordCount++] = pendingRequests[i];
            pendingRequests[i] = nullptr;
        }
        pendingCount = 0;
        Process().looseThreads.fetch_add(1);
        threadState->cutLoose = true;
        threadState = nullptr;
        ioPort = nullptr;
        CloseHandle(bufferThread);
        bufferThread = nullptr;
        bufferThreadId = 0;
        LeaveWakeUp();
        return;
    }
    if (bufferThread) {
        WaitForSingleObject(bufferThread, INFINITE);
        CloseHandle(bufferThread);
        bufferThread = nullptr;
        bufferThreadId = 0;
    }
    delete threadState;  // the thread has ended: nothing of it is parked
    threadState = nullptr;
    // No thread was made to collect them: collected here.
    while (ioPort && parkedRequests > 0) {
        DWORD bytes = 0;
        ULONG_PTR key = 0;
        OVERLAPPED* overlapped = nullptr;
        const BOOL ok = GetQueuedCompletionStatus(ioPort, &bytes, &key, &overlapped, INFINITE);
        if (overlapped) --parkedRequests;
        else if (!ok) break;
    }
    parkedRequests = 0;
    if (ioPort) {
        CloseHandle(ioPort);
        ioPort = nullptr;
    }
    for (int32_t i = 0; i < pendingCount; ++i) {
        delete pendingRequests[i];
        pendingRequests[i] = nullptr;
    }
    pendingCount = 0;
}

// ---------------------------------------------------------------- one wake-up
// A stop made from inside a wake-up (the foreign-size rule, or a host
// stopping from its callback) must not wait for the wake-up to end.
bool OnWakeUpThread(const AsioDirectSound* instance) { return t_serving == instance; }

std::atomic_ref<uint32_t> AsioTimeFlags(ASIOTime& time) { return std::atomic_ref<uint32_t>(time.timeInfo.flags); }

void AsioDirectSound::WaitForWakeUp() {
    if (OnWakeUpThread(this)) return;
    while (inWakeUp.load() != 0) std::this_thread::yield();
}

void AsioDirectSound::LeaveWakeUp() {
    if (!OnWakeUpThread(this)) return;
    t_serving = nullptr;
    inWakeUp.store(0);
}

void AsioDirectSound::PublishPosition() {
    publishedPosition.Publish(static_cast<uint64_t>(totalSamples), uint64_t{timeStamp.hi} << 32 | timeStamp.lo);
}

void AsioDirectSound::ProcessWakeUp() {
    // Announced before `running` is read: stop clears `running` and then
    // waits while this is set, so either this wake-up sees the stop or stop
    // sees this wake-up.
    inWakeUp.store(1);
    t_serving = this;
    WakeUpOnce();
    // Disposed or released from the host's callback: the wake-up was ended
    // there, and the instance may be gone.
    if (!OnWakeUpThread(this)) return;
    t_serving = nullptr;
    inWakeUp.store(0);
}

void AsioDirectSound::WakeUpOnce() {
    if (running.load() != 1) return;
    DriverProcess& p = Process();
    StatusBlock* block = MappedStatusBlock();
    const uint32_t deviceFrames = p.deviceBufferSize.load();
    const int64_t seen = block ? static_cast<int64_t>(block->bufferFrames) : -1;
    if (seen != static_cast<int64_t>(deviceFrames)) {
        // The panel changed the size under the host, or nothing is mapped:
        // the host must start over.
        if (ASIOCallbacks* cb = callbacks.load(); cb && cb->asioMessage) {
            // The host may answer either message by disposing or releasing
            // the driver right there.
            cb->asioMessage(kAsioBufferSizeChange, 0, nullptr, nullptr);
            if (!OnWakeUpThread(this)) return;
            cb->asioMessage(kAsioResetRequest, 0, nullptr, nullptr);
            if (!OnWakeUpThread(this)) return;
        }
        if (mismatchCount++ > kMismatchesBeforeStop) stop();
        return;
    }
    block->StoreBusyWord(kBusyWordStreaming);
    const uint64_t ns = uint64_t{timeGetTime()} * 1'000'000;
    timeStamp.hi = static_cast<uint32_t>(ns >> 32);
    timeStamp.lo = static_cast<uint32_t>(ns);
    PublishPosition();
    if (running.load() == 0 || !callbacks.load() || deviceFrames == 0) return;

    const int32_t avail = block->LoadFramesReady();
    int32_t periods = avail / static_cast<int32_t>(deviceFrames);
    if (periods < 0) periods = 0;
    const int32_t n = periods < maxPeriodsPerWake ? periods : maxPeriodsPerWake;
    // A long backlog (the thread was held up) is dropped, not replayed.
    if (periods > maxPeriodsPerWake && periods > 10 * static_cast<int32_t>(deviceFrames))
        block->ExchangeFramesReady(n * static_cast<int32_t>(deviceFrames));
    block->AddFramesReady(-n * static_cast<int32_t>(deviceFrames));
    // A stop made during a switch (host thread, pipe thread) ends the
    // wake-up; so does a dispose or release from the host's callback.
    for (int32_t i = 0; i < n && running.load() == 1; ++i) {
        SwitchOnce();
        if (!OnWakeUpThread(this)) return;
    }
}

void WriteRing(SharedRing* ring, const int32_t* src, uint32_t frames) {
    const uint32_t capacity = ring->capacity;
    const uint32_t indexMask = ring->indexMask;
    const uint32_t slotMask = ring->slotMask;
    uint32_t write = sharedring::LoadRelaxed(ring->writeIndex);
    uint32_t read = sharedring::LoadAcquire(ring->readIndex);
    uint32_t fill = (write - read) & indexMask;
    if (fill > frames) {
        // More than a period unread: KoralinDRV fell behind. Start the ring
        // over rather than let the delay grow.
        sharedring::StoreRelaxed(ring->readIndex, 0);
        sharedring::StoreRelease(ring->writeIndex, 0);
        write = read = fill = 0;
    }
    const uint32_t room = capacity - fill;
    const uint32_t count = frames < room ? frames : room;
    auto* data = reinterpret_cast<int32_t*>(reinterpret_cast<uint8_t*>(ring) + kSharedRingSize);
    const uint32_t slot = write & slotMask;
    const uint32_t first = count < capacity - slot ? count : capacity - slot;
    std::memcpy(data + slot, src, first * sizeof(int32_t));
    std::memcpy(data, src + first, (count - first) * sizeof(int32_t));
    sharedring::StoreRelease(ring->writeIndex, (write + count) & indexMask);
}

uint32_t ReadRing(SharedRing* ring, int32_t* dst, uint32_t frames) {
    const uint32_t capacity = ring->capacity;
    const uint32_t indexMask = ring->indexMask;
    const uint32_t slotMask = ring->slotMask;
    const uint32_t read = sharedring::LoadRelaxed(ring->readIndex);
    const uint32_t write = sharedring::LoadAcquire(ring->writeIndex);
    const uint32_t fill = (write - read) & indexMask;
    const uint32_t count = frames < fill ? frames : fill;
    const auto* data = reinterpret_cast<const int32_t*>(reinterpret_cast<const uint8_t*>(ring) + kSharedRingSize);
    const uint32_t slot = read & slotMask;
    const uint32_t first = count < capacity - slot ? count : capacity - slot;
    std::memcpy(dst, data + slot, first * sizeof(int32_t));
    std::memcpy(dst + first, data, (count - first) * sizeof(int32_t));
    sharedring::StoreRelease(ring->readIndex, (read + count) & indexMask);
    return count;
}

namespace {
uint32_t RingFill(SharedRing* ring) {
    return (sharedring::LoadAcquire(ring->writeIndex) - sharedring::LoadAcquire(ring->readIndex)) & ring->indexMask;
}
}  // namespace

void AsioDirectSound::SwitchOnce() {
    const uint32_t deviceFrames = Process().deviceBufferSize.load();
    const size_t halfOffset = static_cast<size_t>(currentHalf) * static_cast<size_t>(halfBytes) / sizeof(int32_t);
    for (int32_t k = 0; k < outCount; ++k)
        if (outRings[k]) WriteRing(outRings[k], outBuffers[k] + halfOffset, deviceFrames);
    uint32_t got = 0;
    for (int32_t k = 0; k < inCount; ++k) {
        SharedRing* ring = inRings[k];
        if (!ring) continue;
        int32_t* dst = inBuffers[k] + halfOffset;
        if (RingFill(ring) >= deviceFrames) got = ReadRing(ring, dst, deviceFrames);
        // KoralinDRV fills the input rings one after the other: a ring just
        // behind the previous one gets a short wait without sleeping.
        for (int poll = 0; got != deviceFrames && poll < 16; ++poll)
            if (RingFill(ring) >= deviceFrames) got = ReadRing(ring, dst, deviceFrames);
    }
    totalSamples += bufferSize;
    PublishPosition();
    // Whatever the host does in its callback, this switch is over once it
    // returns if that ended the wake-up (a dispose or a release).
    const bool serving = OnWakeUpThread(this);
    ASIOCallbacks* cb = callbacks.load();
    if (timeInfoMode) {
        getSamplePosition(&asioTime.timeInfo.samplePosition, &asioTime.timeInfo.systemTime);
        // The change flags this switch carries: one the host's thread sets
        // meanwhile stays for the next switch instead of being cleared unseen.
        const uint32_t carried = AsioTimeFlags(asioTime).load() & (kSampleRateChanged | kClockSourceChanged);
        if (cb && cb->bufferSwitchTimeInfo) cb->bufferSwitchTimeInfo(&asioTime, currentHalf, ASIOFalse);
        if (serving && !OnWakeUpThread(this)) return;
        AsioTimeFlags(asioTime).fetch_and(~carried);
    } else if (cb && cb->bufferSwitch) {
        cb->bufferSwitch(currentHalf, ASIOTrue);
        if (serving && !OnWakeUpThread(this)) return;
    }
    currentHalf = 1 - currentHalf;
}

ASIOError ASIO_METHOD AsioDirectSound::getSamplePosition(ASIOSamples* position, ASIOTimeStamp* stamp) {
    uint64_t samples = 0, ns = 0;
    publishedPosition.Read(&samples, &ns);
    if (stamp) {
        stamp->hi = static_cast<uint32_t>(ns >> 32);
        stamp->lo = static_cast<uint32_t>(ns);
    }
    if (position) {
        position->hi = static_cast<uint32_t>(samples >> 32);
        position->lo = static_cast<uint32_t>(samples);
    }
    return ASE_OK;
}

}  // namespace koralinasio
