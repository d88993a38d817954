// The buffer thread: parked notification requests on a completion port, one
// wake-up per capture transfer KoralinDRV completes, the periods due moved
// between the host's halves and the shared rings, and the host called.
#include "AsioDirectSound.h"

#include "libloaderapi.h"

#include <cmath>
#include <cstring>

namespace koralinasio {

namespace {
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

DWORD WINAPI BufferThreadMain(LPVOID parameter) {
    HANDLE port = parameter;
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
        const BOOL ok = GetQueuedCompletionStatus(port, &bytes, &key, &overlapped, INFINITE);
        if (!overlapped) {
            if (!ok) break;  // the port itself is gone
            continue;
        }
        auto* record = reinterpret_cast<NotificationRecord*>(overlapped);
        auto* instance = reinterpret_cast<AsioDirectSound*>(key);
        --instance->parkedRequests;
        // A failed completion (the device handle was closed) ends the
        // wake-ups; the thread only collects what is still parked.
        if (!ok) failed = true;
        if (!failed) {
            // Everything this wake-up touches (table, status block, rings, the
            // host's halves) stays alive until the reference is dropped.
            RundownReference use(Process().rundown);
            if (use) {  // barred: the devices are being closed, the record stays home
                if (Park(record)) ++instance->parkedRequests;
                instance->ProcessWakeUp();
            }
        }
        if (instance->parkedRequests == 0) break;  // nothing can come back any more
    }
    if (task) {
        if (HMODULE avrt = LoadLibraryW(L"avrt.dll")) {
            if (auto leave = reinterpret_cast<AvRevert>(GetProcAddress(avrt, "AvRevertMmThreadCharacteristics")))
                leave(task);
        }
    }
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
    // Created after the parking: from here on only the thread counts them.
    bufferThread = CreateThread(nullptr, 0, BufferThreadMain, ioPort, 0, &bufferThreadId);
    if (bufferThread) SetThreadPriority(bufferThread, THREAD_PRIORITY_TIME_CRITICAL);
}

// After the devices were closed: every parked request has been cancelled and
// comes back through the port; the records go once all of them are back.
void AsioDirectSound::EndBufferThread() {
    if (bufferThread) {
        WaitForSingleObject(bufferThread, INFINITE);
        CloseHandle(bufferThread);
        bufferThread = nullptr;
        bufferThreadId = 0;
    }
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
namespace {
// Set on the thread running a wake-up: a stop made from inside it (the
// foreign-size rule, or a host stopping from its callback) must not wait
// for the wake-up to end.
thread_local bool t_inWakeUp = false;
}  // namespace

bool OnWakeUpThread() { return t_inWakeUp; }

void AsioDirectSound::ProcessWakeUp() {
    // Announced before `running` is read: stop clears `running` and then
    // waits while this is set, so either this wake-up sees the stop or stop
    // sees this wake-up.
    inWakeUp.store(1);
    t_inWakeUp = true;
    WakeUpOnce();
    t_inWakeUp = false;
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
            cb->asioMessage(kAsioBufferSizeChange, 0, nullptr, nullptr);
            cb->asioMessage(kAsioResetRequest, 0, nullptr, nullptr);
        }
        if (mismatchCount++ > kMismatchesBeforeStop) stop();
        return;
    }
    block->StoreBusyWord(kBusyWordStreaming);
    const uint64_t ns = uint64_t{timeGetTime()} * 1'000'000;
    timeStamp.hi = static_cast<uint32_t>(ns >> 32);
    timeStamp.lo = static_cast<uint32_t>(ns);
    if (running.load() == 0 || !callbacks.load() || deviceFrames == 0) return;

    const int32_t avail = block->LoadFramesReady();
    int32_t periods = avail / static_cast<int32_t>(deviceFrames);
    if (periods < 0) periods = 0;
    const int32_t n = periods < maxPeriodsPerWake ? periods : maxPeriodsPerWake;
    // A long backlog (the thread was held up) is dropped, not replayed.
    if (periods > maxPeriodsPerWake && periods > 10 * static_cast<int32_t>(deviceFrames))
        block->ExchangeFramesReady(n * static_cast<int32_t>(deviceFrames));
    block->AddFramesReady(-n * static_cast<int32_t>(deviceFrames));
    // A stop made during a switch (host thread, pipe thread) ends the wake-up.
    for (int32_t i = 0; i < n && running.load() == 1; ++i) SwitchOnce();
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
    ASIOCallbacks* cb = callbacks.load();
    if (timeInfoMode) {
        getSamplePosition(&asioTime.timeInfo.samplePosition, &asioTime.timeInfo.systemTime);
        if (cb && cb->bufferSwitchTimeInfo) cb->bufferSwitchTimeInfo(&asioTime, currentHalf, ASIOFalse);
        asioTime.timeInfo.flags &= ~static_cast<uint32_t>(kSampleRateChanged | kClockSourceChanged);
    } else if (cb && cb->bufferSwitch) {
        cb->bufferSwitch(currentHalf, ASIOTrue);
    }
    currentHalf = 1 - currentHalf;
}

ASIOError ASIO_METHOD AsioDirectSound::getSamplePosition(ASIOSamples* position, ASIOTimeStamp* stamp) {
    if (stamp) *stamp = timeStamp;
    if (position) {
        const double hi = std::floor(totalSamples / 4294967296.0);
        position->hi = static_cast<uint32_t>(hi);
        position->lo = static_cast<uint32_t>(totalSamples - hi * 4294967296.0);
    }
    return ASE_OK;
}

}  // namespace koralinasio
