// The driver object against the real machine: koralind runs as a process and
// this test is the ASIO host, calling the driver the way hosts do, on the
// thread that pumps the driver's window messages.
#include "AsioTestSupport.h"
#include "MachineHarness.h"
#include "machine/Wire.h"
#include "win32/MachineConnection.h"

#include <gtest/gtest.h>

#include <cstring>

using namespace koralinasio;
using namespace asiotest;

namespace {

void PumpMessages() {
    MSG m;
    while (PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE)) {
        TranslateMessage(&m);
        DispatchMessageW(&m);
    }
}

// Waits while pumping this thread's messages, as a host's message loop does.
template <typename Pred>
bool PumpUntil(Pred pred, int ms = 5000) {
    return WaitFor(
        [&] {
            PumpMessages();
            return pred();
        },
        ms);
}

size_t SwitchCount() {
    return HostRecorder::Get().Calls().size() - HostRecorder::Get().Messages().size();
}

class AsioOnMachine : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(machine_.Start()) << machine_.Log();
        HostRecorder::Get().Clear();
        HostRecorder::Get().timeInfoAnswer = 0;
        asio_ = CreateDriver();
        ASSERT_NE(asio_, nullptr);
        ASSERT_EQ(asio_->init(nullptr), ASIOTrue);
    }
    void TearDown() override {
        if (asio_) {
            asio_->stop();
            asio_->disposeBuffers();
            EXPECT_EQ(asio_->Release(), 0u);
        }
        EXPECT_EQ(deviceaccess::GetDeviceTable(false), nullptr);  // the last release closed the device
        win32::MachineConnection::Reset();
        EXPECT_EQ(machine_.Stop(), 0) << machine_.Log();
        EXPECT_NE(machine_.LastLogLine().find(" 0 pool block(s) outstanding, 0 verifier"), std::string::npos)
            << machine_.Log();
    }

    // Two inputs and two outputs on channels 0 and 1.
    ASIOError CreateStereo(int32_t frames) {
        for (int k = 0; k < 4; ++k) infos_[k] = ASIOBufferInfo{k < 2 ? ASIOTrue : ASIOFalse, k % 2, {}};
        return asio_->createBuffers(infos_, 4, frames, RecordingCallbacks());
    }

    koralintest::MachineProcess machine_;
    IASIO* asio_ = nullptr;
    ASIOBufferInfo infos_[4] = {};
};

TEST_F(AsioOnMachine, ChannelsAndTheirNames) {
    int32_t in = 0, out = 0;
    ASSERT_EQ(asio_->getChannels(&in, &out), ASE_OK);
    EXPECT_EQ(in, 6);
    EXPECT_EQ(out, 6);
    struct Case {
        ASIOBool input;
        int32_t channel;
        ASIOError result;
        const char* name;
    };
    const Case cases[] = {
        {ASIOTrue, 0, ASE_OK, "In KORALIN 1/2:L"},   {ASIOTrue, 1, ASE_OK, "In KORALIN 1/2:R"},
        {ASIOFalse, 5, ASE_OK, "Out KORALIN 5/6:R"}, {ASIOFalse, 4, ASE_OK, "Out KORALIN 5/6:L"},
        {ASIOTrue, 6, ASE_InvalidParameter, ""},     {ASIOFalse, -1, ASE_InvalidParameter, ""},
    };
    for (const Case& c : cases) {
        ASIOChannelInfo info{};
        info.channel = c.channel;
        info.isInput = c.input;
        EXPECT_EQ(asio_->getChannelInfo(&info), c.result) << c.channel;
        if (c.result != ASE_OK) continue;
        EXPECT_STREQ(info.name, c.name);
        EXPECT_EQ(info.type, ASIOSTInt32LSB);
        EXPECT_EQ(info.isActive, ASIOTrue);
    }
    ASIOClockSource clock{};
    int32_t sources = 0;
    EXPECT_EQ(asio_->getClockSources(&clock, &sources), ASE_OK);
    EXPECT_EQ(sources, 1);
    EXPECT_STREQ(clock.name, "KORALIN Clock");
    char name[32];
    asio_->getDriverName(name);
    EXPECT_STREQ(name, "KORALIN ASIO DRIVER");
}

TEST_F(AsioOnMachine, PreferredBufferSizeIsTheDevicesWhenItIsAPowerOfTwo) {
    const std::pair<uint32_t, int32_t> cases[] = {{96, 256}, {128, 128}, {2048, 2048}};
    for (const auto& [device, preferred] : cases) {
        ASSERT_TRUE(deviceaccess::SetBufferSize(device));
        int32_t min = 0, max = 0, pref = 0, gran = 0;
        ASSERT_EQ(asio_->getBufferSize(&min, &max, &pref, &gran), ASE_OK);
        EXPECT_EQ(pref, preferred) << device;
        EXPECT_EQ(min, 32);
        EXPECT_EQ(max, 2048);
        EXPECT_EQ(gran, -1);
    }
    // Latencies follow the device: buffer plus 2 ms in, buffer plus (transfers + 1) ms out.
    ASSERT_TRUE(deviceaccess::SetBufferSize(256));
    ASSERT_TRUE(deviceaccess::asio::SetTransferCount(4));
    int32_t inLatency = 0, outLatency = 0;
    ASSERT_EQ(asio_->getLatencies(&inLatency, &outLatency), ASE_OK);
    EXPECT_EQ(inLatency, 256 + 2 * 48);
    EXPECT_EQ(outLatency, 256 + 5 * 48);
}

TEST_F(AsioOnMachine, CreateBuffersTakesPowersOfTwoAndSetsTheDeviceFirst) {
    ASSERT_TRUE(deviceaccess::SetBufferSize(256));
    EXPECT_EQ(CreateStereo(100), ASE_InvalidMode);
    EXPECT_EQ(deviceaccess::GetBufferSize(), 256u);  // nothing was sent
    char text[124];
    asio_->getErrorMessage(text);
    EXPECT_STREQ(text, "KORALIN ASIO DRIVERASIO Open Fails: createBuffers fail... bufferSize not allowed");

    ASSERT_EQ(CreateStereo(64), ASE_OK);
    EXPECT_EQ(deviceaccess::GetBufferSize(), 64u);
    EXPECT_EQ(MappedStatusBlock()->bufferFrames, 64u);
    // The pairs: two halves of 64 samples, contiguous.
    for (const ASIOBufferInfo& info : infos_) {
        ASSERT_NE(info.buffers[0], nullptr);
        EXPECT_EQ(static_cast<int32_t*>(info.buffers[1]) - static_cast<int32_t*>(info.buffers[0]), 64);
    }
}

TEST_F(AsioOnMachine, TwoPlusTwoBuffersLayFourRingsAtTheirOffsetsAndStream) {
    ASSERT_TRUE(deviceaccess::SetBufferSize(256));
    ASSERT_EQ(CreateStereo(256), ASE_OK);
    AsioDirectSound* object = Object(asio_);
    ASSERT_NE(object->sharedBuffer, 0u);
    auto* base = reinterpret_cast<uint8_t*>(static_cast<uintptr_t>(object->sharedBuffer));
    SharedRing* rings[4] = {object->inRings[0], object->inRings[1], object->outRings[0], object->outRings[1]};
    for (int k = 0; k < 4; ++k) {
        SCOPED_TRACE(k);
        EXPECT_EQ(reinterpret_cast<uint8_t*>(rings[k]), base + k * 32804);
        EXPECT_EQ(rings[k]->capacity, 8192u);
        EXPECT_EQ(rings[k]->indexMask, 0x3FFFu);
        EXPECT_EQ(rings[k]->slotMask, 0x1FFFu);
        EXPECT_EQ(rings[k]->bytesPerSample, 4u);
        EXPECT_EQ(rings[k]->dataOffset, 36u);
        EXPECT_EQ(rings[k]->dataAddress, static_cast<uint32_t>(reinterpret_cast<uintptr_t>(rings[k]) + 36));
    }
    // Attached where KoralinDRV looks: it fills the input rings and drains the output rings.
    ASSERT_EQ(asio_->start(), ASE_OK);
    EXPECT_EQ(object->maxPeriodsPerWake, 2);
    ASSERT_TRUE(PumpUntil([] { return SwitchCount() >= 20; }));
    for (int k = 0; k < 4; ++k) {
        EXPECT_NE(rings[k]->writeIndex, 0u) << k;
        if (k >= 2) {
            EXPECT_NE(rings[k]->readIndex, 0u) << k;
        }
    }
    const auto calls = HostRecorder::Get().Calls();
    for (size_t i = 0; i < 20; ++i) EXPECT_EQ(calls[i].value, static_cast<int32_t>(i % 2));
    // After stop the host hears nothing more (frames KoralinDRV counts while
    // its channels wind down are cleared by the next start).
    EXPECT_EQ(asio_->stop(), ASE_OK);
    const size_t stopped = SwitchCount();
    PumpUntil([] { return false; }, 200);
    EXPECT_EQ(SwitchCount(), stopped);
}

// A second createBuffers without disposeBuffers, and one refused for a
// channel the device does not have: neither leaves the earlier set's
// buffers, rings or mapping behind, and the next set streams.
TEST_F(AsioOnMachine, CreatingBuffersAgainOrWithABadChannelLeavesAWorkingDriver) {
    ASSERT_EQ(CreateStereo(256), ASE_OK);
    ASSERT_EQ(asio_->start(), ASE_OK);
    ASSERT_TRUE(PumpUntil([] { return SwitchCount() >= 4; }));

    ASSERT_EQ(CreateStereo(256), ASE_OK);
    ASSERT_EQ(asio_->start(), ASE_OK);
    size_t before = SwitchCount();
    ASSERT_TRUE(PumpUntil([&] { return SwitchCount() >= before + 10; }));
    asio_->stop();

    ASIOBufferInfo bad[3] = {{ASIOTrue, 0, {}}, {ASIOFalse, 1, {}}, {ASIOFalse, 6, {}}};
    EXPECT_EQ(asio_->createBuffers(bad, 3, 256, RecordingCallbacks()), ASE_InvalidParameter);
    EXPECT_EQ(asio_->start(), ASE_NotPresent);  // nothing of the refused set is left to start

    ASSERT_EQ(CreateStereo(256), ASE_OK);
    ASSERT_EQ(asio_->start(), ASE_OK);
    before = SwitchCount();
    ASSERT_TRUE(PumpUntil([&] { return SwitchCount() >= before + 10; }));
    EXPECT_TRUE(HostRecorder::Get().Messages().empty());
}

TEST_F(AsioOnMachine, SampleRateRulesAndPeriodsPerWake) {
    ASSERT_EQ(CreateStereo(256), ASE_OK);
    // Streaming once first: the device has settled from its start before
    // the rate moves.
    ASSERT_EQ(asio_->start(), ASE_OK);
    ASSERT_TRUE(PumpUntil([] { return SwitchCount() >= 4; }));
    asio_->stop();
    HostRecorder::Get().Clear();
    EXPECT_EQ(asio_->setSampleRate(48000), ASE_OK);
    EXPECT_TRUE(HostRecorder::Get().Calls().empty());
    EXPECT_EQ(asio_->setSampleRate(32000), ASE_NoClock);
    EXPECT_EQ(asio_->canSampleRate(32000), ASE_NoClock);
    EXPECT_EQ(asio_->canSampleRate(176400), ASE_OK);

    struct Case {
        double rate;
        int32_t frames, periodsPerWake;
    };
    const Case cases[] = {{96000, 32, 4}, {192000, 32, 7}, {48000, 256, 2}, {44100, 32, 3}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.rate);
        HostRecorder::Get().Clear();
        ASSERT_EQ(asio_->setSampleRate(c.rate), ASE_OK);
        EXPECT_EQ(HostRecorder::Get().Calls(),
                  (std::vector<HostCall>{{HostCall::kRateDidChange, static_cast<int32_t>(c.rate)},
                                         {HostCall::kMessage, kAsioResetRequest}}));
        ASSERT_TRUE(WaitFor([&] { return MappedStatusBlock()->sampleRate == c.rate; }));
        // A host answers the reset: buffers again at the new rate.
        ASSERT_EQ(asio_->disposeBuffers(), ASE_OK);
        ASSERT_EQ(CreateStereo(c.frames), ASE_OK);
        ASSERT_EQ(asio_->start(), ASE_OK);
        EXPECT_EQ(Object(asio_)->maxPeriodsPerWake, c.periodsPerWake);
        ASSERT_TRUE(PumpUntil([] { return SwitchCount() >= 4; }));
        asio_->stop();
    }
}

TEST_F(AsioOnMachine, PanelBufferSizeWhileStreamingStopsAndAsksForAReset) {
    ASSERT_TRUE(deviceaccess::SetBufferSize(256));
    ASSERT_EQ(CreateStereo(256), ASE_OK);
    ASSERT_EQ(asio_->start(), ASE_OK);
    ASSERT_TRUE(PumpUntil([] { return SwitchCount() >= 4; }));
    // One connection per message; a connection turned away as the server
    // takes the previous one fails its write and is made again.
    auto send = [](const char* text) {
        char message[20] = {};
        std::memcpy(message, text, std::strlen(text));
        for (int attempt = 0; attempt < 20; ++attempt) {
            HANDLE pipe = INVALID_HANDLE_VALUE;
            WaitFor([&] {
                pipe = CreateFileW(L"\\\\.\\pipe\\KORALINPipe666", GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                   OPEN_EXISTING, 0, nullptr);
                return pipe != INVALID_HANDLE_VALUE;
            });
            ASSERT_NE(pipe, INVALID_HANDLE_VALUE);
            DWORD written = 0;
            const BOOL ok = WriteFile(pipe, message, sizeof message, &written, nullptr);
            CloseHandle(pipe);
            if (ok) return;
        }
        FAIL() << "the pipe never took " << text;
    };
    send("lc96");
    const size_t before = SwitchCount();
    ASSERT_TRUE(PumpUntil([&] { return SwitchCount() >= before + 10; }));  // still streaming
    EXPECT_TRUE(HostRecorder::Get().Messages().empty());

    send("lc512");
    ASSERT_TRUE(PumpUntil([] { return HostRecorder::Get().Messages().size() >= 2; }));
    EXPECT_EQ(HostRecorder::Get().Messages(), (std::vector<int32_t>{kAsioBufferSizeChange, kAsioResetRequest}));
    EXPECT_EQ(Object(asio_)->running.load(), 0);
    EXPECT_EQ(deviceaccess::GetBufferSize(), 512u);

    // A host answering kAsioBufferSizeChange as the message asks (buffers
    // again at the new size, the same driver instance) streams at 512.
    ASSERT_EQ(asio_->disposeBuffers(), ASE_OK);
    HostRecorder::Get().Clear();
    ASSERT_EQ(CreateStereo(512), ASE_OK);
    ASSERT_EQ(asio_->start(), ASE_OK);
    ASSERT_TRUE(PumpUntil([] { return SwitchCount() >= 10; }));
    EXPECT_TRUE(HostRecorder::Get().Messages().empty());
}

TEST_F(AsioOnMachine, PulledDeviceGivesOneResetAndTheHostsResetOpensTheReplugged) {
    ASSERT_EQ(CreateStereo(128), ASE_OK);
    ASSERT_EQ(asio_->start(), ASE_OK);
    ASSERT_TRUE(PumpUntil([] { return SwitchCount() >= 4; }));

    ASSERT_EQ(win32::MachineControl(wire::CtlSurpriseRemove).status, 0u);
    ASSERT_TRUE(PumpUntil([] { return !HostRecorder::Get().Messages().empty(); }));
    EXPECT_EQ(Object(asio_)->opened.load(), 0);

    // The host's answer: stop, dispose, release, a new instance, init.
    asio_->stop();
    asio_->disposeBuffers();
    EXPECT_EQ(asio_->Release(), 0u);
    asio_ = nullptr;
    EXPECT_EQ(deviceaccess::GetDeviceTable(false), nullptr);  // the removed device's handles are closed
    ASSERT_EQ(win32::MachineControl(wire::CtlPlug).status, 0u);
    ASSERT_TRUE(WaitFor([&] {
        if (asio_) asio_->Release();
        asio_ = CreateDriver();
        return asio_->init(nullptr) == ASIOTrue;
    }));
    HostRecorder::Get().Clear();
    ASSERT_EQ(CreateStereo(128), ASE_OK);
    ASSERT_EQ(asio_->start(), ASE_OK);
    ASSERT_TRUE(PumpUntil([] { return SwitchCount() >= 10; }));
    EXPECT_TRUE(HostRecorder::Get().Messages().empty());
}

// ---------------------------------------------------------------- letting go from a callback
// A host that stops, disposes or releases the driver from inside a callback
// the buffer thread makes: the call returns, the device is let go, and the
// next instance streams.
struct LetGo {
    enum Action { kStopDisposeRelease, kReleaseOnly, kDisposeOnly } action = kReleaseOnly;
    bool onSizeChange = false;  // in asioMessage(kAsioBufferSizeChange) rather than bufferSwitch
    IASIO* driver = nullptr;
    std::atomic<int> switches{0};
    std::atomic<bool> done{false};
    std::atomic<bool> inCallback{false};
    ULONG released = 99;

    static LetGo& Get() {
        static LetGo g;
        return g;
    }
    void Act() {
        if (done.load() || inCallback.exchange(true)) return;
        if (action == kStopDisposeRelease) driver->stop();
        if (action != kReleaseOnly) driver->disposeBuffers();
        if (action != kDisposeOnly) released = driver->Release();
        done.store(true);
    }
};

void LetGoSwitch(int32_t, ASIOBool) {
    if (++LetGo::Get().switches == 4 && !LetGo::Get().onSizeChange) LetGo::Get().Act();
}
int32_t LetGoMessage(int32_t selector, int32_t, void*, double*) {
    if (selector == kAsioBufferSizeChange && LetGo::Get().onSizeChange) LetGo::Get().Act();
    return selector == kAsioResetRequest || selector == kAsioBufferSizeChange ? 1 : 0;
}

TEST_F(AsioOnMachine, HostLettingGoFromTheBufferThreadsCallbackDoesNotHangTheDriver) {
    struct Case {
        const char* what;
        LetGo::Action action;
        bool onSizeChange;
    };
    const Case cases[] = {
        {"stop, dispose and release in bufferSwitch", LetGo::kStopDisposeRelease, false},
        {"release alone in bufferSwitch", LetGo::kReleaseOnly, false},
        {"dispose alone in bufferSwitch", LetGo::kDisposeOnly, false},
        {"stop, dispose and release in the size-change message", LetGo::kStopDisposeRelease, true},
    };
    static ASIOCallbacks callbacks{LetGoSwitch, nullptr, LetGoMessage, nullptr};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        LetGo& g = LetGo::Get();
        g.action = c.action;
        g.onSizeChange = c.onSizeChange;
        g.driver = asio_;
        g.switches = 0;
        g.done = false;
        g.inCallback = false;
        for (int k = 0; k < 4; ++k) infos_[k] = ASIOBufferInfo{k < 2 ? ASIOTrue : ASIOFalse, k % 2, {}};
        ASSERT_EQ(asio_->createBuffers(infos_, 4, 256, &callbacks), ASE_OK);
        ASSERT_EQ(asio_->start(), ASE_OK);
        ASSERT_TRUE(PumpUntil([&] { return g.switches.load() >= 2; }));
        // The panel's size under the streaming driver: the buffer thread asks the host to reset.
        if (c.onSizeChange) {
            ASSERT_TRUE(deviceaccess::SetBufferSize(128));
        }
        ASSERT_TRUE(PumpUntil([&] { return g.done.load(); })) << "the driver hung in the host's callback";
        if (c.action == LetGo::kDisposeOnly) {
            // The same instance goes on: buffers again from the host's own thread.
            const int before = g.switches.load();
            ASSERT_EQ(asio_->createBuffers(infos_, 4, 256, &callbacks), ASE_OK);
            ASSERT_EQ(asio_->start(), ASE_OK);
            EXPECT_TRUE(PumpUntil([&] { return g.switches.load() >= before + 10; }));
            asio_->stop();
            asio_->disposeBuffers();
            EXPECT_EQ(asio_->Release(), 0u);
        } else {
            EXPECT_EQ(g.released, 0u);
        }
        asio_ = nullptr;
        EXPECT_EQ(deviceaccess::GetDeviceTable(false), nullptr);  // the device was let go
        EXPECT_EQ(Process().objectCount.load(), 0);
        // The next instance opens the device and streams.
        asio_ = CreateDriver();
        ASSERT_EQ(asio_->init(nullptr), ASIOTrue);
        HostRecorder::Get().Clear();
        ASSERT_EQ(CreateStereo(256), ASE_OK);
        ASSERT_EQ(asio_->start(), ASE_OK);
        EXPECT_TRUE(PumpUntil([] { return SwitchCount() >= 10; }));
        asio_->stop();
        asio_->disposeBuffers();
    }
}

// KoralinDRV reads the status block's busy word as "an ASIO client is in
// step": it goes with the buffers, not only with an instance released while
// they are still there.
TEST_F(AsioOnMachine, DisposedBuffersLeaveNoBusyWordBehind) {
    ASSERT_EQ(CreateStereo(256), ASE_OK);
    ASSERT_EQ(asio_->start(), ASE_OK);
    ASSERT_TRUE(PumpUntil([] { return SwitchCount() >= 4; }));
    EXPECT_EQ(MappedStatusBlock()->LoadBusyWord(), 20u);
    asio_->stop();
    ASSERT_EQ(asio_->disposeBuffers(), ASE_OK);
    ASSERT_EQ(deviceaccess::GetDeviceTable(false), nullptr);

    // The block as the panel sees it, through a table of this test's own.
    deviceaccess::DeviceTable* t = deviceaccess::GetDeviceTable(true);
    ASSERT_EQ(deviceaccess::OpenDevices(t, deviceaccess::kKoralinInterface), 1);
    deviceaccess::SelectDevice(t, 0);
    uint64_t address = 0, token = 0;
    ASSERT_TRUE(deviceaccess::MapPanelStatusBlock(1, &address, &token));
    EXPECT_EQ(reinterpret_cast<StatusBlock*>(static_cast<uintptr_t>(address))->LoadBusyWord(), 0u);
    deviceaccess::MapPanelStatusBlock(0, &address, &token);
    deviceaccess::CloseDevices(t);
    deviceaccess::FreeDeviceTable();
}

// ---------------------------------------------------------------- a second instance
// Hosts create a second instance to probe the driver and release it again:
// the first, streaming one keeps its removal notice and the panel's messages.
TEST_F(AsioOnMachine, AProbeInstanceLeavesTheStreamingOneItsNotices) {
    ASSERT_EQ(CreateStereo(256), ASE_OK);
    ASSERT_EQ(asio_->start(), ASE_OK);
    ASSERT_TRUE(PumpUntil([] { return SwitchCount() >= 4; }));

    IASIO* probe = CreateDriver();
    ASSERT_NE(probe, nullptr);
    EXPECT_EQ(probe->init(nullptr), ASIOTrue);
    int32_t in = 0, out = 0;
    EXPECT_EQ(probe->getChannels(&in, &out), ASE_OK);
    EXPECT_EQ(probe->Release(), 0u);
    PumpMessages();
    EXPECT_EQ(Process().currentInstance.load(), Object(asio_));
    // The device is still open for the streaming one, which goes on.
    const size_t before = SwitchCount();
    ASSERT_TRUE(PumpUntil([&] { return SwitchCount() >= before + 10; }));
    EXPECT_TRUE(HostRecorder::Get().Messages().empty());

    // The panel's rate notice reaches the streaming instance's host.
    char message[20] = "sr48000";
    ASSERT_TRUE(WaitFor([&] {
        HANDLE pipe = CreateFileW(L"\\\\.\\pipe\\KORALINPipe666", GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                  OPEN_EXISTING, 0, nullptr);
        if (pipe == INVALID_HANDLE_VALUE) return false;
        DWORD written = 0;
        const BOOL ok = WriteFile(pipe, message, sizeof message, &written, nullptr);
        CloseHandle(pipe);
        return ok == TRUE;
    }));
    ASSERT_TRUE(PumpUntil([] { return HostRecorder::Get().Count(HostCall::kRateDidChange, 48000) == 1; }));

    // A probe alive beside it when the device goes: both hear it, the streaming one included.
    probe = CreateDriver();
    char text[124] = {};
    ASSERT_EQ(probe->init(nullptr), ASIOTrue) << (probe->getErrorMessage(text), text);
    HostRecorder::Get().Clear();
    ASSERT_EQ(win32::MachineControl(wire::CtlSurpriseRemove).status, 0u);
    ASSERT_TRUE(PumpUntil([&] { return Object(asio_)->opened.load() == 0; }));
    EXPECT_EQ(Object(probe)->opened.load(), 0);
    EXPECT_EQ(HostRecorder::Get().Messages(), std::vector<int32_t>{kAsioResetRequest});
    EXPECT_EQ(probe->Release(), 0u);
}

TEST_F(AsioOnMachine, ASecondRemovalNoticeSendsNoReset) {
    ASSERT_EQ(CreateStereo(128), ASE_OK);
    ASSERT_EQ(win32::MachineControl(wire::CtlSurpriseRemove).status, 0u);
    ASSERT_TRUE(PumpUntil([] { return !HostRecorder::Get().Messages().empty(); }));
    // The device comes back and goes again before the host got round to its reset.
    ASSERT_EQ(win32::MachineControl(wire::CtlPlug).status, 0u);
    ASSERT_EQ(win32::MachineControl(wire::CtlSurpriseRemove).status, 0u);
    PumpUntil([] { return false; }, 500);
    EXPECT_EQ(HostRecorder::Get().Messages(), std::vector<int32_t>{kAsioResetRequest});
}

}  // namespace
