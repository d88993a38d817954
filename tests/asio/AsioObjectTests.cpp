// The driver object without a device: the COM server, init with no hardware,
// the buffer thread's wake-ups on a status block and rings held in this
// process, and the panel pipe.
#include "AsioTestSupport.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>

using namespace koralinasio;
using namespace asiotest;

namespace {

// No machine: an empty runtime directory of this process's own (the pipe lives there too).
const bool kNoMachine = [] {
    char dir[] = "/tmp/koralin-asio-nomachine-XXXXXX";
    ::setenv("KORALIN_RUNTIME_DIR", ::mkdtemp(dir), 1);
    return true;
}();

// ---------------------------------------------------------------- COM server
TEST(AsioComServer, ClassObjectOnlyForItsClassAndFactoryInterfaces) {
    void* object = nullptr;
    ASSERT_EQ(GetClassObject(kClsidKoralinAsio, IID_IClassFactory, &object), S_OK);
    ASSERT_NE(object, nullptr);
    EXPECT_EQ(static_cast<IClassFactory*>(object)->Release(), 0u);

    const CLSID other = {0xFC363A31, 0xF7C7, 0x463F, {0xB1, 0x2F, 0xAF, 0xF8, 0xFD, 0x46, 0x15, 0xCA}};
    EXPECT_EQ(GetClassObject(other, IID_IClassFactory, &object), CLASS_E_CLASSNOTAVAILABLE);
    EXPECT_EQ(object, nullptr);
    EXPECT_EQ(GetClassObject(kClsidKoralinAsio, IID_IDispatch, &object), E_NOINTERFACE);
    EXPECT_EQ(GetClassObject(kClsidKoralinAsio, IID_IUnknown, nullptr), E_POINTER);
}

TEST(AsioComServer, ReleaseToZeroDestroysTheObjectAndLowersTheCount) {
    const int32_t before = Process().objectCount.load();
    IASIO* asio = CreateDriver();
    ASSERT_NE(asio, nullptr);
    EXPECT_EQ(Process().objectCount.load(), before + 1);
    EXPECT_EQ(Process().currentInstance.load(), Object(asio));
    EXPECT_EQ(CanUnloadNow(), S_FALSE);

    // The interface answers its class id and IUnknown, nothing else.
    void* other = nullptr;
    EXPECT_EQ(asio->QueryInterface(IID_IDispatch, &other), E_NOINTERFACE);
    IUnknown* unknown = nullptr;
    ASSERT_EQ(asio->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&unknown)), S_OK);
    EXPECT_EQ(unknown->Release(), 1u);

    EXPECT_EQ(asio->Release(), 0u);
    EXPECT_EQ(Process().objectCount.load(), before);
    EXPECT_EQ(Process().currentInstance.load(), nullptr);
}

// An outer object that aggregates the driver: it must ask for IUnknown.
struct Outer final : IUnknown {
    STDMETHODIMP QueryInterface(REFIID, void** object) override {
        *object = this;
        ++queries;
        return S_OK;
    }
    STDMETHODIMP_(ULONG) AddRef() override { return 2; }
    STDMETHODIMP_(ULONG) Release() override { return 1; }
    int queries = 0;
};

TEST(AsioComServer, AggregationOnlyThroughTheInnerUnknown) {
    IClassFactory* factory = nullptr;
    ASSERT_EQ(GetClassObject(kClsidKoralinAsio, IID_IClassFactory, reinterpret_cast<void**>(&factory)), S_OK);
    Outer outer;
    void* object = reinterpret_cast<void*>(1);
    EXPECT_EQ(factory->CreateInstance(&outer, kClsidKoralinAsio, &object), E_NOINTERFACE);
    EXPECT_EQ(object, nullptr);
    EXPECT_EQ(Process().currentInstance.load(), nullptr);  // nothing was made

    // With IID_IUnknown the inner object is made, and its IASIO forwards to the outer.
    IUnknown* inner = nullptr;
    ASSERT_EQ(factory->CreateInstance(&outer, IID_IUnknown, reinterpret_cast<void**>(&inner)), S_OK);
    IASIO* asio = nullptr;
    ASSERT_EQ(inner->QueryInterface(kClsidKoralinAsio, reinterpret_cast<void**>(&asio)), S_OK);
    void* through = nullptr;
    asio->QueryInterface(IID_IDispatch, &through);
    EXPECT_EQ(outer.queries, 1);
    EXPECT_EQ(inner->Release(), 0u);
    EXPECT_EQ(factory->CreateInstance(nullptr, kClsidKoralinAsio, nullptr), E_POINTER);
    factory->Release();
}

TEST(AsioComServer, CanUnloadNowFollowsLockServer) {
    IClassFactory* factory = nullptr;
    ASSERT_EQ(GetClassObject(kClsidKoralinAsio, IID_IClassFactory, reinterpret_cast<void**>(&factory)), S_OK);
    EXPECT_EQ(CanUnloadNow(), S_OK);
    factory->LockServer(TRUE);
    EXPECT_EQ(CanUnloadNow(), S_FALSE);
    factory->LockServer(FALSE);
    EXPECT_EQ(CanUnloadNow(), S_OK);
    factory->Release();
}

// ---------------------------------------------------------------- init without a device
TEST(AsioDriverObject, InitWithoutDeviceSaysNoHardwareAfterTheName) {
    IASIO* asio = CreateDriver();
    ASSERT_NE(asio, nullptr);
    EXPECT_EQ(asio->init(nullptr), ASIOFalse);
    char text[124];
    asio->getErrorMessage(text);
    EXPECT_STREQ(text, "KORALIN ASIO DRIVEROpen ASIO failed: Could not open HW driver: no hardware!?\n");
    int32_t in = 0, out = 0;
    EXPECT_EQ(asio->getChannels(&in, &out), ASE_NotPresent);
    EXPECT_EQ(asio->future(kAsioEngineVersion, nullptr), ASE_NotPresent);
    EXPECT_EQ(asio->setClockSource(1), ASE_NotPresent);
    EXPECT_EQ(asio->setClockSource(0), ASE_OK);
    EXPECT_EQ(Object(asio)->asioTime.timeInfo.flags & kClockSourceChanged, kClockSourceChanged);
    // Every further failure appends; what does not fit is dropped, never cut.
    for (int i = 0; i < 3; ++i) asio->init(nullptr);
    asio->getErrorMessage(text);
    EXPECT_LT(std::strlen(text), 124u);
    EXPECT_EQ(std::string(text).rfind("\n"), std::strlen(text) - 1);
    asio->Release();
}

// ---------------------------------------------------------------- buffer thread wake-ups
// A driver object streaming on a status block and rings held here: what one
// wake-up does is the thread's whole work once the completion is in.
class WakeUp : public ::testing::Test {
protected:
    static constexpr int kChannels = 2;

    void SetUp() override {
        HostRecorder::Get().Clear();
        HostRecorder::Get().timeInfoAnswer = 0;
        asio_ = CreateDriver();
        ASSERT_NE(asio_, nullptr);
        object_ = Object(asio_);
        deviceaccess::HeldAsioMapping().statusBlock = reinterpret_cast<uintptr_t>(&block_);
        shared_.assign(2 * kChannels * kAsioChannelSliceSize, 0);
    }
    void TearDown() override {
        object_->running.store(0);
        object_->inCount = object_->outCount = 0;  // the halves are the fixture's
        object_->callbacks.store(nullptr);
        deviceaccess::HeldAsioMapping().statusBlock = 0;
        asio_->Release();
    }

    // Streaming with `frames` per buffer, one output and one input channel.
    void Stream(uint32_t frames, int32_t maxPerWake, bool timeInfo = false) {
        Process().deviceBufferSize.store(frames);
        block_.bufferFrames = frames;
        object_->bufferSize = static_cast<int32_t>(frames);
        object_->halfBytes = static_cast<int32_t>(frames * 4);
        object_->maxPeriodsPerWake = maxPerWake;
        object_->timeInfoMode = timeInfo;
        outHalves_.assign(2 * frames, 0);
        inHalves_.assign(2 * frames, -1);
        for (uint32_t i = 0; i < 2 * frames; ++i) outHalves_[i] = static_cast<int32_t>((i + 1) << 8);
        object_->outBuffers[0] = outHalves_.data();
        object_->outRings[0] = Ring(0);
        object_->inBuffers[0] = inHalves_.data();
        object_->inRings[0] = Ring(1);
        object_->outCount = object_->inCount = 1;
        object_->callbacks.store(RecordingCallbacks());
        object_->currentHalf = 0;
        object_->totalSamples = 0;
        object_->running.store(1);
    }
    SharedRing* Ring(int k) {
        auto* ring = reinterpret_cast<SharedRing*>(shared_.data() + k * kAsioChannelSliceSize);
        if (ring->capacity == 0) InitChannelRing(ring);
        return ring;
    }
    int32_t* RingData(int k) { return reinterpret_cast<int32_t*>(shared_.data() + k * kAsioChannelSliceSize + 36); }
    size_t Switches() {
        return HostRecorder::Get().Calls().size() - HostRecorder::Get().Messages().size();
    }

    IASIO* asio_ = nullptr;
    AsioDirectSound* object_ = nullptr;
    alignas(8) StatusBlock block_{};
    std::vector<uint8_t> shared_;
    std::vector<int32_t> outHalves_, inHalves_;
};

TEST_F(WakeUp, PeriodsDueFromFramesReady) {
    struct Case {
        const char* what;
        uint32_t frames;
        int32_t maxPerWake, framesReady;
        size_t switches;
        int32_t left;
    };
    const Case cases[] = {
        {"three periods, two per wake-up", 256, 2, 3 * 256, 2, 256},
        {"less than a period", 256, 2, 100, 0, 100},
        {"negative", 256, 2, -40, 0, -40},
        // More than ten buffers' worth of periods: the backlog is dropped.
        {"long backlog", 32, 2, 400 * 32, 2, 0},
        {"a backlog of periods still under ten buffers", 32, 2, 300 * 32, 2, 298 * 32},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        HostRecorder::Get().Clear();
        Stream(c.frames, c.maxPerWake);
        object_->timeStamp = {};
        block_.framesReady = c.framesReady;
        object_->ProcessWakeUp();
        EXPECT_EQ(Switches(), c.switches);
        EXPECT_EQ(block_.framesReady, c.left);
        EXPECT_EQ(block_.busyWord, 20u);
        // The time stamp moves at every matching wake-up, switch or none, and
        // is what the host reads.
        EXPECT_NE(uint64_t{object_->timeStamp.hi} << 32 | object_->timeStamp.lo, 0u);
        ASIOTimeStamp stamp{};
        EXPECT_EQ(asio_->getSamplePosition(nullptr, &stamp), ASE_OK);
        EXPECT_EQ(stamp.hi, object_->timeStamp.hi);
        EXPECT_EQ(stamp.lo, object_->timeStamp.lo);
    }
}

TEST_F(WakeUp, ThirdPeriodServedOnTheNextWakeUp) {
    Stream(256, 2);
    block_.framesReady = 3 * 256;
    object_->ProcessWakeUp();
    object_->ProcessWakeUp();
    EXPECT_EQ(Switches(), 3u);
    EXPECT_EQ(block_.framesReady, 0);
}

TEST_F(WakeUp, OutputRingBehindByMoreThanAPeriodStartsOver) {
    Stream(256, 2);
    SharedRing* ring = Ring(0);
    ring->writeIndex = 300;  // 300 unread samples
    block_.framesReady = 256;
    object_->ProcessWakeUp();
    EXPECT_EQ(ring->readIndex, 0u);
    EXPECT_EQ(ring->writeIndex, 256u);
    EXPECT_EQ(std::memcmp(RingData(0), outHalves_.data(), 256 * 4), 0);  // half 0 went out
}

TEST_F(WakeUp, OutputWrapsAtTheEndOfTheRing) {
    Stream(256, 2);
    SharedRing* ring = Ring(0);
    ring->writeIndex = ring->readIndex = 8100;
    block_.framesReady = 256;
    object_->ProcessWakeUp();
    EXPECT_EQ(ring->writeIndex, 8356u);
    EXPECT_EQ(std::memcmp(RingData(0) + 8100, outHalves_.data(), 92 * 4), 0);
    EXPECT_EQ(std::memcmp(RingData(0), outHalves_.data() + 92, 164 * 4), 0);
    EXPECT_EQ(RingData(0)[164], 0);
}

TEST_F(WakeUp, InputPeriodLandsInTheHalfHandedOverAndAShortRingLeavesItAlone) {
    Stream(64, 2);
    SharedRing* in = Ring(1);
    for (int i = 0; i < 64; ++i) RingData(1)[i] = (i + 7) << 8;
    in->writeIndex = 64;
    block_.framesReady = 2 * 64;
    object_->ProcessWakeUp();  // half 0 gets the period, half 1 nothing (ring empty)
    for (int i = 0; i < 64; ++i) ASSERT_EQ(inHalves_[i], (i + 7) << 8) << i;
    for (int i = 64; i < 128; ++i) ASSERT_EQ(inHalves_[i], -1) << i;
    EXPECT_EQ(in->readIndex, 64u);
}

TEST_F(WakeUp, HalvesAlternateAndProcessDirectlyWithoutTimeInfo) {
    Stream(256, 8);
    block_.framesReady = 5 * 256;
    object_->ProcessWakeUp();
    const auto calls = HostRecorder::Get().Calls();
    ASSERT_EQ(calls.size(), 5u);
    for (size_t i = 0; i < calls.size(); ++i) {
        EXPECT_EQ(calls[i].kind, HostCall::kBufferSwitch);
        EXPECT_EQ(calls[i].value, static_cast<int32_t>(i % 2));
        EXPECT_EQ(calls[i].directProcess, ASIOTrue);
    }
}

TEST_F(WakeUp, SamplePositionCountsEverySwitch) {
    Stream(512, 4, true);
    object_->asioTime.timeInfo.flags = kSystemTimeValid | kSamplePositionValid | kSampleRateValid | kSampleRateChanged;
    block_.framesReady = 3 * 512;
    object_->ProcessWakeUp();
    ASIOSamples position{};
    ASIOTimeStamp stamp{};
    EXPECT_EQ(asio_->getSamplePosition(&position, &stamp), ASE_OK);
    EXPECT_EQ(position.hi, 0u);
    EXPECT_EQ(position.lo, 1536u);
    const auto calls = HostRecorder::Get().Calls();
    ASSERT_EQ(calls.size(), 3u);
    // With time info the host gets the position of each switch, not directly processed.
    EXPECT_EQ(calls[2].kind, HostCall::kBufferSwitchTimeInfo);
    EXPECT_EQ(calls[2].position.lo, 1536u);
    EXPECT_EQ(calls[2].directProcess, ASIOFalse);
    EXPECT_EQ(object_->asioTime.timeInfo.flags, kSystemTimeValid | kSamplePositionValid | kSampleRateValid);
    // Past 2^32 samples the count carries into hi.
    object_->totalSamples = 4294967296.0 * 3 + 5 - 512;
    block_.framesReady = 512;
    object_->ProcessWakeUp();
    asio_->getSamplePosition(&position, &stamp);
    EXPECT_EQ(position.hi, 3u);
    EXPECT_EQ(position.lo, 5u);
}

// A change flag the host's thread sets while the buffer thread is inside a
// switch (here from the callback itself, the widest such window) is carried
// by the next switch, not cleared unseen with the flags of this one.
TEST_F(WakeUp, AChangeFlagSetDuringASwitchReachesTheNextOne) {
    static IASIO* driver;
    static std::vector<uint32_t> seen;
    driver = asio_;
    seen.clear();
    static ASIOCallbacks host{nullptr, nullptr, Message, [](ASIOTime* time, int32_t, ASIOBool) {
                                  seen.push_back(time->timeInfo.flags);
                                  if (seen.size() == 1) driver->setClockSource(0);
                                  return time;
                              }};
    Stream(256, 4, true);
    object_->callbacks.store(&host);
    object_->asioTime.timeInfo.flags = kSystemTimeValid | kSamplePositionValid | kSampleRateValid;
    block_.framesReady = 3 * 256;
    object_->ProcessWakeUp();
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0] & kClockSourceChanged, 0u);
    EXPECT_EQ(seen[1] & kClockSourceChanged, kClockSourceChanged);
    EXPECT_EQ(seen[2] & kClockSourceChanged, 0u);
}

TEST_F(WakeUp, ForeignBufferSizeAsksForResetsAndStopsAtThe52nd) {
    Stream(256, 2);
    block_.bufferFrames = 128;  // the panel set another size
    block_.framesReady = 4 * 256;
    for (int wake = 1; wake <= 51; ++wake) object_->ProcessWakeUp();
    EXPECT_EQ(object_->running.load(), 1);
    EXPECT_EQ(Switches(), 0u);
    const auto messages = HostRecorder::Get().Messages();
    ASSERT_EQ(messages.size(), 2u * 51);
    EXPECT_EQ(messages[0], kAsioBufferSizeChange);
    EXPECT_EQ(messages[1], kAsioResetRequest);
    object_->ProcessWakeUp();
    EXPECT_EQ(object_->running.load(), 0);
    EXPECT_EQ(block_.framesReady, 0);  // stop resets it
    object_->ProcessWakeUp();          // stopped: nothing more
    EXPECT_EQ(HostRecorder::Get().Messages().size(), 2u * 52);
}

// The host's stop on its own thread while the buffer thread is inside a
// switch with a second period due: stop returns once that switch is over,
// and no switch reaches the host after it.
TEST_F(WakeUp, NoSwitchReachesTheHostAfterStopReturns) {
    static std::atomic<int> entered;
    static std::atomic<bool> stopReturned;
    static std::atomic<int> afterStop;
    entered = 0;
    stopReturned = false;
    afterStop = 0;
    static ASIOCallbacks slowHost{[](int32_t, ASIOBool) {
                                      if (stopReturned.load()) ++afterStop;
                                      ++entered;
                                      std::this_thread::sleep_for(std::chrono::milliseconds(100));
                                      if (stopReturned.load()) ++afterStop;
                                  },
                                  nullptr, Message, nullptr};
    Stream(256, 2);
    object_->callbacks.store(&slowHost);
    block_.framesReady = 2 * 256;
    std::thread bufferThread([&] { object_->ProcessWakeUp(); });
    ASSERT_TRUE(WaitFor([] { return entered.load() == 1; }));
    EXPECT_EQ(asio_->stop(), ASE_OK);
    stopReturned = true;
    bufferThread.join();
    EXPECT_EQ(entered.load(), 1);
    EXPECT_EQ(afterStop.load(), 0);
}

TEST_F(WakeUp, NothingMappedIsAForeignSize) {
    Stream(256, 2);
    deviceaccess::HeldAsioMapping().statusBlock = 0;
    object_->ProcessWakeUp();
    EXPECT_EQ(HostRecorder::Get().Messages(), (std::vector<int32_t>{kAsioBufferSizeChange, kAsioResetRequest}));
}

// ---------------------------------------------------------------- panel pipe
HANDLE OpenPipe(int ms = 3000) {
    HANDLE pipe = INVALID_HANDLE_VALUE;
    WaitFor(
        [&] {
            pipe = CreateFileW(L"\\\\.\\pipe\\KORALINPipe666", GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                               OPEN_EXISTING, 0, nullptr);
            return pipe != INVALID_HANDLE_VALUE;
        },
        ms);
    return pipe;
}

// Sends one message on a connection of its own, as the panel does. A client
// that connects just as the server takes the previous one can be turned away
// after connecting (its write fails): it tries again.
void Send(const char* text, DWORD length) {
    char message[20] = {};
    std::memcpy(message, text, std::strlen(text));
    for (int attempt = 0; attempt < 20; ++attempt) {
        HANDLE pipe = OpenPipe();
        ASSERT_NE(pipe, INVALID_HANDLE_VALUE);
        DWORD written = 0;
        const BOOL ok = WriteFile(pipe, message, length, &written, nullptr);
        CloseHandle(pipe);
        if (ok) return;
    }
    FAIL() << "the pipe never took " << text;
}

// Each message is followed by a marker ("sr48000") whose effect shows that
// the server has dealt with the message before it: every message is served
// in turn on one pipe instance.
TEST(AsioPanelPipe, MessagesWithoutADeviceReachTheHostInOrderUntilEnd) {
    IASIO* asio = CreateDriver();
    ASSERT_NE(asio, nullptr);
    Object(asio)->callbacks.store(RecordingCallbacks());
    StartPipeServer();
    const std::vector<HostCall> marker = {{HostCall::kRateDidChange, 48000}, {HostCall::kMessage, kAsioResetRequest}};
    struct Case {
        const char* text;
        DWORD length;
        std::vector<HostCall> calls;
    };
    const Case cases[] = {
        {"sr96000", 20, {{HostCall::kRateDidChange, 96000}, {HostCall::kMessage, kAsioResetRequest}}},
        {"sr32000", 20, {}},  // not a rate of the device
        {"sr44100", 5, {}},   // short: ignored
        {"sr44100xyz", 20, {{HostCall::kRateDidChange, 44100}, {HostCall::kMessage, kAsioResetRequest}}},
        {"lc96", 20, {}},     // not a power of two
        {"lc4096", 20, {}},   // above 2048
        {"xx48000", 20, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        HostRecorder::Get().Clear();
        Send(c.text, c.length);
        std::vector<HostCall> expected = c.calls;
        expected.insert(expected.end(), marker.begin(), marker.end());
        // A marker lost to a turned-away connection is sent again.
        for (int attempt = 0; attempt < 5 && HostRecorder::Get().Count(HostCall::kRateDidChange, 48000) == 0;
             ++attempt) {
            Send("sr48000", 20);
            WaitFor([] { return HostRecorder::Get().Count(HostCall::kRateDidChange, 48000) != 0; }, 1000);
        }
        ASSERT_TRUE(WaitFor([&] { return HostRecorder::Get().Calls().size() >= expected.size(); }));
        EXPECT_EQ(HostRecorder::Get().Calls(), expected);
    }
    Send("END", 20);
    // The server is gone for good: the panel's open fails and its message is dropped.
    ASSERT_TRUE(WaitFor([] {
        HANDLE pipe = CreateFileW(L"\\\\.\\pipe\\KORALINPipe666", GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                  OPEN_EXISTING, 0, nullptr);
        if (pipe != INVALID_HANDLE_VALUE) CloseHandle(pipe);
        return pipe == INVALID_HANDLE_VALUE && GetLastError() == ERROR_FILE_NOT_FOUND;
    }));
    StartPipeServer();  // never a second server in a process
    EXPECT_EQ(OpenPipe(300), INVALID_HANDLE_VALUE);
    asio->Release();
}

TEST(AsioPanelPipe, ValuesAreTheLeadingDigits) {
    struct Case {
        const char* text;
        PipeMessage::Kind kind;
        int32_t value;
    };
    const Case cases[] = {
        {"sr192000", PipeMessage::kSampleRate, 192000}, {"lc2048", PipeMessage::kBufferSize, 2048},
        {"lc32", PipeMessage::kBufferSize, 32},         {"lc16", PipeMessage::kIgnored, 16},
        {"lc", PipeMessage::kIgnored, 0},               {"sr99999999999", PipeMessage::kIgnored, 0},
        {"END", PipeMessage::kEnd, 0},                  {"ENDx", PipeMessage::kEnd, 0},
    };
    for (const Case& c : cases) {
        char bytes[20] = {};
        std::memcpy(bytes, c.text, std::strlen(c.text));
        const PipeMessage m = ParsePipeMessage(bytes, 20);
        EXPECT_EQ(m.kind, c.kind) << c.text;
        if (m.kind != PipeMessage::kIgnored) {
            EXPECT_EQ(m.value, c.value) << c.text;
        }
    }
}

}  // namespace
