// AsioDirectSound: the IASIO methods. Opening the device, the shared buffer
// and its rings, start and stop, sample rate and buffer size, teardown.
#include "AsioDirectSound.h"

#include "shellapi.h"
#include "winreg.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <dlfcn.h>
#include <new>
#include <thread>

namespace koralinasio {

namespace {
constexpr char kNoHardware[] = "Open ASIO failed: Could not open HW driver: no hardware!?\n";
constexpr char kAsioRunning[] = "Open ASIO failed: Could not open HW driver:  Asio is running!?\n";
constexpr char kNoDeviceInTable[] = "Open ASIO failed: Could not open HW driver:  HOP\n";
constexpr char kSizeNotAllowed[] = "ASIO Open Fails: createBuffers fail... bufferSize not allowed";
constexpr char kSetSysLatency[] = "ASIO Open Fails: createBuffers fail... SetSysLatency";

// The text, cut to fit `room` bytes with its terminator.
void CopyText(char* dest, const char* text, size_t room) {
    const size_t length = std::min(std::strlen(text), room - 1);
    std::memcpy(dest, text, length);
    dest[length] = '\0';
}

int32_t DeviceCount() {
    const deviceaccess::DeviceTable* t = deviceaccess::GetDeviceTable(false);
    return t ? t->count : 0;
}

// Formats the channel name: pairs L/R of the device's stereo pairs.
void ChannelName(char* name, size_t room, bool input, int32_t channel) {
    const char* form = input ? (channel % 2 == 0 ? "In %s %d/%d:L" : "In %s %d/%d:R")
                             : (channel % 2 == 0 ? "Out %s %d/%d:L" : "Out %s %d/%d:R");
    const int32_t first = channel % 2 == 0 ? channel + 1 : channel;
    std::snprintf(name, room, form, "KORALIN", first, first + 1);
}
}  // namespace

AsioDirectSound::AsioDirectSound(IUnknown* outer) : CUnknown(outer, &Process().objectCount) {
    CopyText(errorText, kDriverName, sizeof errorText);
    // The module this code lives in, for the listener's window class.
    Dl_info info{};
    if (::dladdr(reinterpret_cast<void*>(&OpenAsioDevice), &info) == 0 || !info.dli_fname) {
        std::fprintf(stderr, "GetModuleFileName failed, error = %d\n", static_cast<int>(ERROR_MOD_NOT_FOUND));
    } else {
        std::wstring wide;
        for (const char* c = info.dli_fname; *c; ++c) wide += static_cast<wchar_t>(static_cast<unsigned char>(*c));
        HMODULE module = GetModuleHandleW(wide.c_str());
        // A library linked into the program rather than loaded is the program's module.
        if (!module) module = GetModuleHandleW(nullptr);
        if (!module)
            std::fprintf(stderr, "GetModuleHandle failed, error = %d\n", static_cast<int>(GetLastError()));
        Process().module = module;
    }
    for (int32_t& c : inChannels) c = -1;
    for (int32_t& c : outChannels) c = -1;
    DriverProcess& p = Process();
    std::lock_guard<std::recursive_mutex> g(p.instanceLock);
    p.instances.push_back(this);
    p.currentInstance.store(this);
}

CUnknown* AsioDirectSound::Create(IUnknown* outer, HRESULT* result) {
    auto* object = new (std::nothrow) AsioDirectSound(outer);
    if (!object) *result = E_OUTOFMEMORY;
    return object;
}

STDMETHODIMP AsioDirectSound::NonDelegatingQueryInterface(REFIID iid, void** object) {
    if (!object) return E_POINTER;
    if (IsEqualIID(iid, kClsidKoralinAsio)) {
        IASIO* asio = this;
        *object = asio;
        asio->AddRef();
        return S_OK;
    }
    return CUnknown::NonDelegatingQueryInterface(iid, object);
}

void AsioDirectSound::AppendError(const char* text) {
    const size_t used = std::strlen(errorText);
    const size_t add = std::strlen(text);
    if (used + add >= sizeof errorText) return;  // what does not fit is dropped whole
    std::memcpy(errorText + used, text, add + 1);
}

void AsioDirectSound::RecomputeBufferMs() {
    const uint32_t frames = Process().deviceBufferSize.load();
    bufferMs = sampleRate > 0 ? static_cast<int32_t>(frames * 1000.0 / sampleRate) : 0;
}

bool AsioDirectSound::OpenCheck() {
    if (opened.load() == 0) {
        if (OpenAsioDevice() != 1) return false;
        opened.store(1);
    }
    return true;
}

// ---------------------------------------------------------------- init and queries
ASIOBool ASIO_METHOD AsioDirectSound::init(void*) {
    const int32_t rc = OpenAsioDevice();
    if (rc <= 0) {
        opened.store(0);
        AppendError(rc == -2 ? kAsioRunning : rc == -1 ? kNoHardware : kNoDeviceInTable);
        return ASIOFalse;
    }
    DriverProcess& p = Process();
    {
        std::lock_guard<std::recursive_mutex> g(p.instanceLock);
        if (!holdsListener) {
            StartRemovalListener();
            holdsListener = true;
            ++p.listenerUsers;
        }
    }
    StartPipeServer();
    opened.store(1);
    p.deviceBufferSize.store(deviceaccess::GetBufferSize());
    p.transferCount.store(deviceaccess::asio::GetTransferCount());
    bufferSize = static_cast<int32_t>(p.deviceBufferSize.load());
    halfBytes = bufferSize * 4;
    sampleRate = deviceaccess::asio::GetSampleRate();
    samplesPerMs = sampleRate / 1000;
    RecomputeBufferMs();
    numInputs = numOutputs = static_cast<int16_t>(kChannelsPerDevice * DeviceCount());
    return ASIOTrue;
}

void ASIO_METHOD AsioDirectSound::getDriverName(char* name) {
    if (name) CopyText(name, kDriverName, 32);
}

int32_t ASIO_METHOD AsioDirectSound::getDriverVersion() { return 2; }

void ASIO_METHOD AsioDirectSound::getErrorMessage(char* string) {
    if (string) CopyText(string, errorText, sizeof errorText);
}

ASIOError ASIO_METHOD AsioDirectSound::getChannels(int32_t* numInputChannels, int32_t* numOutputChannels) {
    if (!OpenCheck()) return ASE_NotPresent;
    const int32_t count = DeviceCount();
    const int32_t channels = kChannelsPerDevice * (count == 0 ? 1 : count);
    numInputs = numOutputs = static_cast<int16_t>(channels);
    if (numInputChannels) *numInputChannels = channels;
    if (numOutputChannels) *numOutputChannels = channels;
    return ASE_OK;
}

ASIOError ASIO_METHOD AsioDirectSound::getLatencies(int32_t* inputLatency, int32_t* outputLatency) {
    if (!OpenCheck()) return ASE_NotPresent;
    // Fresh reads of the device; the streaming fields stay as createBuffers set them.
    const uint32_t transfers = deviceaccess::asio::GetTransferCount();
    Process().transferCount.store(transfers);
    const double rate = deviceaccess::asio::GetSampleRate();
    const int32_t frames = static_cast<int32_t>(deviceaccess::GetBufferSize());
    const int32_t ms = static_cast<int32_t>(rate / 1000);
    if (inputLatency) *inputLatency = frames + 2 * ms;
    if (outputLatency) *outputLatency = frames + static_cast<int32_t>(transfers + 1) * ms;
    return ASE_OK;
}

ASIOError ASIO_METHOD AsioDirectSound::getBufferSize(int32_t* minSize, int32_t* maxSize, int32_t* preferredSize,
                                                     int32_t* granularity) {
    if (!OpenCheck()) return ASE_NotPresent;
    const int32_t device = static_cast<int32_t>(deviceaccess::GetBufferSize());
    const bool usable = IsPowerOfTwo(device) && device >= kMinBufferFrames && device <= kMaxBufferFrames;
    if (minSize) *minSize = kMinBufferFrames;
    if (maxSize) *maxSize = kMaxBufferFrames;
    if (preferredSize) *preferredSize = usable ? device : kFallbackBufferFrames;
    if (granularity) *granularity = -1;
    return ASE_OK;
}

ASIOError ASIO_METHOD AsioDirectSound::canSampleRate(ASIOSampleRate rate) {
    if (!OpenCheck()) return ASE_NotPresent;
    return IsSupportedRate(rate) ? ASE_OK : ASE_NoClock;
}

ASIOError ASIO_METHOD AsioDirectSound::getSampleRate(ASIOSampleRate* rate) {
    if (!OpenCheck()) return ASE_NotPresent;
    if (rate) *rate = sampleRate;
    return ASE_OK;
}

ASIOError ASIO_METHOD AsioDirectSound::getClockSources(ASIOClockSource* clocks, int32_t* numSources) {
    if (clocks) {
        *clocks = ASIOClockSource{};
        clocks->index = 0;
        clocks->associatedChannel = -1;
        clocks->associatedGroup = -1;
        clocks->isCurrentSource = ASIOTrue;
        CopyText(clocks->name, "KORALIN Clock", sizeof clocks->name);
    }
    if (numSources) *numSources = 1;
    return ASE_OK;
}

ASIOError ASIO_METHOD AsioDirectSound::setClockSource(int32_t reference) {
    if (reference != 0) return ASE_NotPresent;
    AsioTimeFlags(asioTime).fetch_or(kClockSourceChanged);
    return ASE_OK;
}

ASIOError ASIO_METHOD AsioDirectSound::getChannelInfo(ASIOChannelInfo* info) {
    if (!OpenCheck()) return ASE_NotPresent;
    if (!info) return ASE_InvalidParameter;
    const int32_t limit = info->isInput ? numInputs : numOutputs;
    if (info->channel < 0 || info->channel >= limit) return ASE_InvalidParameter;
    info->isActive = ASIOTrue;
    info->channelGroup = 0;
    info->type = ASIOSTInt32LSB;
    ChannelName(info->name, sizeof info->name, info->isInput != ASIOFalse, info->channel);
    return ASE_OK;
}

ASIOError ASIO_METHOD AsioDirectSound::future(int32_t, void*) { return ASE_NotPresent; }
ASIOError ASIO_METHOD AsioDirectSound::outputReady() { return ASE_NotPresent; }

// ---------------------------------------------------------------- buffers
void InitChannelRing(SharedRing* ring) {
    ring->capacity = kAsioRingCapacity;
    ring->writeIndex = 0;
    ring->readIndex = 0;
    ring->indexMask = 2 * kAsioRingCapacity - 1;
    ring->slotMask = kAsioRingCapacity - 1;
    ring->bytesPerSample = kSharedRingBytesPerSample;
    ring->dataOffset = kSharedRingSize;
    ring->pendingCount = 0;
    // The field is 32 bits wide: in a 64-bit process it keeps the low half.
    ring->dataAddress = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(ring) + kSharedRingSize);
    std::memset(reinterpret_cast<uint8_t*>(ring) + kSharedRingSize, 0, kAsioRingCapacity * 4);
}

ASIOError ASIO_METHOD AsioDirectSound::createBuffers(ASIOBufferInfo* infos, int32_t count, int32_t frames,
                                                     ASIOCallbacks* hostCallbacks) {
    if (!OpenCheck()) return ASE_NotPresent;
    if (frames <= 0 || (frames & (frames - 1)) != 0) {
        AppendError(kSizeNotAllowed);
        return ASE_InvalidMode;
    }
    if (count < 0 || count > 2 * kMaxBuffers || (count > 0 && !infos)) return ASE_InvalidParameter;
    // Buffers made before and never disposed go first, as disposeBuffers
    // takes them: their thread, their parked requests and their rings would
    // otherwise stay on the device, and freeing their shared buffer below
    // would take the status block's mapping from under this process.
    if (buffersCreated) {
        disposeBuffers();
        if (!OpenCheck()) return ASE_NotPresent;
    }
    DriverProcess& p = Process();
    buffersCreated = 0;
    inCount = outCount = 0;
    if (deviceaccess::GetBufferSize() != static_cast<uint32_t>(frames)) {
        if (deviceaccess::DeviceTable* t = deviceaccess::GetDeviceTable(false)) deviceaccess::SelectDevice(t, 0);
        if (!deviceaccess::SetBufferSize(static_cast<uint32_t>(frames))) {
            AppendError(kSetSysLatency);
            return ASE_NoMemory;
        }
        sampleRate = deviceaccess::asio::GetSampleRate();
        samplesPerMs = sampleRate / 1000;
    }
    // The device runs `frames` either way: the panel may have set it since
    // init (an "lc" message), and the buffer thread compares against this.
    p.deviceBufferSize.store(static_cast<uint32_t>(frames));
    RecomputeBufferMs();
    bufferSize = frames;
    halfBytes = frames * 4;
    for (int32_t& c : inChannels) c = -1;
    for (int32_t& c : outChannels) c = -1;
    const uint64_t statusInfo = deviceaccess::HeldAsioMapping().statusBlock;
    if (sharedBuffer != 0 && deviceaccess::GetDeviceTable(false)) {
        deviceaccess::AllocSharedBuffer(&sharedBuffer, 0, statusInfo);
    }
    sharedBuffer = 0;
    if (!deviceaccess::GetDeviceTable(false)) return ASE_NoMemory;
    const uint32_t sliceBytes = kAsioChannelSliceSize;
    if (!deviceaccess::AllocSharedBuffer(&sharedBuffer, static_cast<uint32_t>(count) * sliceBytes * DeviceCount(), 0) ||
        sharedBuffer == 0)
        return ASE_NoMemory;
    auto* base = reinterpret_cast<uint8_t*>(static_cast<uintptr_t>(sharedBuffer));
    std::memset(base, 0, static_cast<size_t>(count) * sliceBytes);

    for (int32_t k = 0; k < count; ++k) {
        ASIOBufferInfo& info = infos[k];
        const bool input = info.isInput != ASIOFalse;
        const int32_t channel = info.channelNum;
        if (channel < 0 || channel >= (input ? numInputs : numOutputs)) return DisposePartialSet(ASE_InvalidParameter);
        int32_t& created = input ? inCount : outCount;
        if (created >= (input ? numInputs : numOutputs) || created >= kMaxBuffers)
            return DisposePartialSet(ASE_InvalidParameter);
        auto* pair = new (std::nothrow) int32_t[2 * static_cast<size_t>(frames)]();
        if (!pair) return DisposePartialSet(ASE_NoMemory);
        info.buffers[0] = pair;
        info.buffers[1] = pair + frames;
        auto* ring = reinterpret_cast<SharedRing*>(base + static_cast<size_t>(k) * sliceBytes);
        InitChannelRing(ring);
        if (input) {
            inChannels[created] = channel;
            inBuffers[created] = pair;
            inRings[created] = ring;
        } else {
            outChannels[created] = channel;
            outBuffers[created] = pair;
            outRings[created] = ring;
        }
        deviceaccess::SetChannelRing(input ? kInput : kOutput, static_cast<uint32_t>(channel),
                                     static_cast<uint64_t>(reinterpret_cast<uintptr_t>(ring)));
        ++created;
    }

    callbacks.store(hostCallbacks);
    asioTime = ASIOTime{};
    asioTime.timeInfo.sampleRate = sampleRate;
    asioTime.timeCode.speed = 1.0;
    timeInfoMode = false;
    if (hostCallbacks && hostCallbacks->asioMessage &&
        hostCallbacks->asioMessage(kAsioSupportsTimeInfo, 0, nullptr, nullptr) == 1) {
        timeInfoMode = true;
        asioTime = ASIOTime{};
        asioTime.timeInfo.speed = 1.0;
        asioTime.timeInfo.sampleRate = sampleRate;
        asioTime.timeInfo.flags = kSystemTimeValid | kSamplePositionValid | kSampleRateValid;
        asioTime.timeCode.speed = 1.0;
    }
    buffersCreated = 1;
    StartBufferThread();
    return ASE_OK;
}

// A set refused half-way: the pairs made so far, their attached rings and
// the shared buffer go as disposeBuffers takes a created set (a plain
// disposeBuffers would refuse, nothing being created yet).
ASIOError AsioDirectSound::DisposePartialSet(ASIOError result) {
    buffersCreated = 1;
    disposeBuffers();
    return result;
}

void AsioDirectSound::FreeHostBuffers(bool detachRings) {
    const bool table = deviceaccess::GetDeviceTable(false) != nullptr;
    for (int32_t k = 0; k < inCount; ++k) {
        delete[] inBuffers[k];
        inBuffers[k] = nullptr;
        if (detachRings && table) deviceaccess::SetChannelRing(kInput, static_cast<uint32_t>(inChannels[k]), 0);
        inRings[k] = nullptr;
    }
    for (int32_t k = 0; k < outCount; ++k) {
        delete[] outBuffers[k];
        outBuffers[k] = nullptr;
        if (detachRings && table) deviceaccess::SetChannelRing(kOutput, static_cast<uint32_t>(outChannels[k]), 0);
        outRings[k] = nullptr;
    }
    inCount = outCount = 0;
}

ASIOError ASIO_METHOD AsioDirectSound::disposeBuffers() {
    if (opened.load() == 0) {
        // A removed device: release what it leaves behind now, so that the
        // host's next init finds the device again (the removal listener left
        // the table and this instance's buffers as they were).
        if (buffersCreated) ReleaseAfterRemoval();
        callbacks.store(nullptr);
        return ASE_NotPresent;
    }
    if (!buffersCreated) {
        callbacks.store(nullptr);
        return ASE_InvalidMode;
    }
    if (running.load()) stop();
    DriverProcess& p = Process();
    // The buffer thread and the pipe thread are kept out of the rings, the
    // host's buffers and the status block while they go.
    p.rundown.BarAndWait();
    // No client steps any more: the word that tells KoralinDRV an ASIO client
    // is in step goes with the set, while the block is still mapped.
    if (StatusBlock* block = MappedStatusBlock()) block->StoreBusyWord(0);
    FreeHostBuffers(true);
    if (sharedBuffer != 0) {
        if (deviceaccess::DeviceTable* t = deviceaccess::GetDeviceTable(false)) {
            deviceaccess::SelectDevice(t, 0);
            deviceaccess::AllocSharedBuffer(&sharedBuffer, 0, deviceaccess::HeldAsioMapping().statusBlock);
        }
        sharedBuffer = 0;
        CloseAsioDevicesBarred(true);  // cancels the parked requests: the buffer thread ends
        p.rundown.Reopen();
        EndBufferThread();
        opened.store(0);
    } else {
        p.rundown.Reopen();
    }
    buffersCreated = 0;
    callbacks.store(nullptr);
    return ASE_OK;
}

void AsioDirectSound::ReleaseAfterRemoval() {
    running.store(0);
    DriverProcess& p = Process();
    p.rundown.BarAndWait();
    FreeHostBuffers(false);
    sharedBuffer = 0;
    CloseAsioDevicesBarred(false);
    p.rundown.Reopen();
    EndBufferThread();
    buffersCreated = 0;
}

void AsioDirectSound::DeviceRemoved() {
    opened.store(0);
    Process().deviceRemoved.store(true);
    if (ASIOCallbacks* cb = callbacks.load(); cb && cb->asioMessage)
        cb->asioMessage(kAsioResetRequest, 0, nullptr, nullptr);
}

// ---------------------------------------------------------------- start and stop
ASIOError ASIO_METHOD AsioDirectSound::start() {
    mismatchCount = 0;
    if (StatusBlock* block = MappedStatusBlock()) block->ExchangeFramesReady(0);
    if (!callbacks.load()) return ASE_NotPresent;
    running.store(0);
    WaitForWakeUp();  // the position below is the buffer thread's while a wake-up runs
    timeStamp = ASIOTimeStamp{};
    halfBytes = bufferSize * 4;
    totalSamples = 0;
    PublishPosition();
    samplesPerMs = sampleRate / 1000;
    const double deviceFrames = Process().deviceBufferSize.load();
    int32_t k = 1;
    while (deviceFrames > 0 && k * deviceFrames < samplesPerMs) ++k;
    maxPeriodsPerWake = k + 1;
    currentHalf = 0;
    running.store(1);
    deviceaccess::StartChannels(true, inCount, inChannels, outCount, outChannels);
    return ASE_OK;
}

ASIOError ASIO_METHOD AsioDirectSound::stop() {
    if (StatusBlock* block = MappedStatusBlock()) block->ExchangeFramesReady(0);
    running.store(0);
    // A host may take its processing down once stop returns: the switch the
    // buffer thread is in finishes first, and no further one starts.
    WaitForWakeUp();
    deviceaccess::StartChannels(false, inCount, inChannels, outCount, outChannels);
    return ASE_OK;
}

// ---------------------------------------------------------------- sample rate
ASIOError ASIO_METHOD AsioDirectSound::setSampleRate(ASIOSampleRate rate) {
    if (!IsSupportedRate(rate)) return ASE_NoClock;
    if (rate == sampleRate) return ASE_OK;
    const auto newRate = static_cast<uint32_t>(rate);
    const auto oldRate = static_cast<uint32_t>(sampleRate);
    if (deviceaccess::DeviceTable* t = deviceaccess::GetDeviceTable(false)) {
        for (int32_t i = 0; i < t->count; ++i) {
            deviceaccess::SelectDevice(t, i);
            deviceaccess::NotifyRateChanging(oldRate, newRate);
            deviceaccess::SetStreamSampleRate(newRate);
            deviceaccess::NotifyRateChanged(newRate);
        }
        deviceaccess::SelectDevice(t, 0);  // requests go to the last device found again
    }
    AsioTimeFlags(asioTime).fetch_or(kSampleRateChanged);
    sampleRate = asioTime.timeInfo.sampleRate = rate;
    RecomputeBufferMs();
    if (ASIOCallbacks* cb = callbacks.load(); cb && cb->sampleRateDidChange) {
        cb->sampleRateDidChange(rate);
        if (cb->asioMessage) cb->asioMessage(kAsioResetRequest, 0, nullptr, nullptr);
    }
    return ASE_OK;
}

// ---------------------------------------------------------------- control panel
ASIOError ASIO_METHOD AsioDirectSound::controlPanel() {
    StartPipeServer();
    HKEY key = nullptr;
    wchar_t path[512] = {};
    DWORD bytes = sizeof path - sizeof(wchar_t);
    DWORD type = 0;
    if (RegOpenKeyExW(HKEY_CURRENT_USER, L"Software\\ZRA\\KORALIN_USB", 0, KEY_READ, &key) == ERROR_SUCCESS) {
        if (RegQueryValueExW(key, L"InstallationPath", nullptr, &type, reinterpret_cast<BYTE*>(path), &bytes) !=
                ERROR_SUCCESS ||
            type != REG_SZ)
            path[0] = L'\0';
        RegCloseKey(key);
    }
    std::wstring program = path;
    if (!program.empty()) {
        program += L"\\koralinPan.exe";
        ShellExecuteW(nullptr, nullptr, program.c_str(), L"", nullptr, SW_SHOWNORMAL);
    }
    return ASE_OK;
}

// ---------------------------------------------------------------- final release
AsioDirectSound::~AsioDirectSound() {
    DriverProcess& p = Process();
    // Released from the host's callback on the buffer thread: that wake-up
    // is over before anything here waits (a pipe message stopping this
    // instance waits for it while holding the lock taken below).
    LeaveWakeUp();
    // The process has one device table and one status-block mapping: while
    // another instance has them open (a host's probe instance going while
    // its streaming one stays), they are that one's, and stay.
    bool deviceShared = false;
    {
        // First, so that no pipe message or removal notice reaches an
        // instance on its way out. The instance made before this one, if it
        // still lives, is the current one again.
        std::lock_guard<std::recursive_mutex> g(p.instanceLock);
        p.instances.erase(std::remove(p.instances.begin(), p.instances.end(), this), p.instances.end());
        AsioDirectSound* self = this;
        p.currentInstance.compare_exchange_strong(self, p.instances.empty() ? nullptr : p.instances.back());
        if (holdsListener && --p.listenerUsers == 0) StopRemovalListener();
        holdsListener = false;
        for (const AsioDirectSound* other : p.instances) deviceShared = deviceShared || other->opened.load() == 1;
    }
    if (StatusBlock* block = MappedStatusBlock(); block && opened.load() && !deviceShared) {
        block->StoreBusyWord(0);
        Sleep(10);
    }
    if (opened.load()) {
        // (A probe's stop would clear the streaming instance's frame count.)
        if (buffersCreated || !deviceShared) stop();
        if (buffersCreated) disposeBuffers();
        if (deviceaccess::GetDeviceTable(false) && !deviceShared) {
            CloseAsioDevices(true);
            EndBufferThread();
        }
        opened.store(0);
    } else if (buffersCreated) {
        ReleaseAfterRemoval();
    }
    EndBufferThread();
}

}  // namespace koralinasio
