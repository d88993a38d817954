// Plug and play of the functional device: stop and removal refused while the
// WaveRT side holds the interface, cancels restoring the state, a stopped
// device refusing what would reach it, surprise removal while streaming,
// many plugs and unplugs, and requests in orders a buggy PnP manager sends.
#include "DriverFixture.h"
#include "MachineFixture.h"

#include "FrameRing.h"

#include <fstream>
#include <random>
#include <string>

namespace {

int ThreadCount() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
    return -1;
}

struct CommandCase {
    uint32_t group, command;
};
// Commands that succeed with an empty block (or one they ignore) on a started device.
constexpr CommandCase kHarmless[] = {{DeviceGroup, DevIdentify}, {StreamGroup, StrQueryBusy},
                                     {ConfigurationGroup, CfgGetBufferSize}, {ConfigurationGroup, CfgMapStatusBlock},
                                     {StreamGroup, StrAllocSharedBuffer},    {StreamGroup, StrSetChannelRing}};
// Commands that start the engine or send requests to the device.
constexpr CommandCase kReachTheDevice[] = {
    {StreamGroup, StrSetSampleRate},       {StreamGroup, StrEnableChannels},       {StreamGroup, StrStartChannels},
    {StreamGroup, StrResetPosition},       {ConfigurationGroup, CfgApplyMixer},    {ConfigurationGroup, CfgSetBufferSize},
    {ConfigurationGroup, CfgApplyAndSaveMixer}, {ConfigurationGroup, CfgStopStreaming}};

class Pnp : public MachineFixture {
protected:
    void SetUp() override {
        MachineFixture::SetUp();
        ASSERT_EQ(Plug(), STATUS_SUCCESS);
        mixerAddress = process.AllocateUser(sizeof(MixerState));
    }

    // Fills what each command reads so that, on a started device, it succeeds.
    ControlRequest Ready(const CommandCase& c) {
        ControlRequest b = Block(c.group, c.command);
        b.slot16 = mixerAddress;
        b.slot40 = c.command == StrSetSampleRate ? 48000 : 256;
        if (c.group == ConfigurationGroup && (c.command == CfgApplyMixer || c.command == CfgApplyAndSaveMixer))
            std::memcpy(process.Pointer(mixerAddress), &State()->mixer, sizeof(MixerState));
        return b;
    }

    uint64_t mixerAddress = 0;
};

TEST_F(Pnp, QueryStopAndQueryRemoveFailWhileTheInterfaceIsHeldAndPassOnceReleased) {
    ASSERT_TRUE(testchild::g.holding);
    EXPECT_EQ(ksim::PnpStopDevice(pdo), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(Record()->pnpState, PnpStarted);
    EXPECT_EQ(ksim::PnpRemoveDevice(pdo), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(Record()->pnpState, PnpStarted);
    EXPECT_NE(Child(), nullptr);
    const std::vector<UCHAR> childSaw = testchild::g.pnpSeen;
    ASSERT_GE(childSaw.size(), 2u);
    EXPECT_EQ(childSaw[childSaw.size() - 2], IRP_MN_QUERY_REMOVE_DEVICE) << "the child is asked first";
    EXPECT_EQ(childSaw.back(), IRP_MN_CANCEL_REMOVE_DEVICE) << "and hears the removal is off";
    ControlRequest b = Block(DeviceGroup, DevIdentify);
    EXPECT_EQ(Send(b).status, STATUS_SUCCESS);

    testchild::Release();
    EXPECT_EQ(ksim::PnpStopDevice(pdo), STATUS_SUCCESS);
    EXPECT_EQ(Record()->pnpState, PnpNotStarted);
    EXPECT_EQ(ksim::PnpStartStoppedDevice(pdo), STATUS_SUCCESS);
    EXPECT_EQ(Record()->pnpState, PnpStarted);
    file.reset();
    EXPECT_EQ(ksim::PnpRemoveDevice(pdo), STATUS_SUCCESS);
    EXPECT_TRUE(ksim::PnpDevices().empty());
    EXPECT_EQ(testchild::g.fdo, nullptr) << "the child's stack went first";
}

// The bus driver's removal of the child drops a reference the WaveRT side
// still thinks it holds; when that side lets go afterwards, or twice, the
// count stays at zero and the device can still be removed.
TEST_F(Pnp, ReleasingTheInterfaceMoreOftenThanItWasTakenLeavesTheDeviceRemovable) {
    const DirectCallInterface iface = testchild::g.iface;
    testchild::g.releaseAfterRemoveWentDown = true;
    ASSERT_EQ(ksim::PnpRemoveDevice(Child()), STATUS_SUCCESS);  // the WaveRT device alone goes
    EXPECT_EQ(Record()->interfaceRefs, 0);
    iface.InterfaceDereference(iface.context);
    EXPECT_EQ(Record()->interfaceRefs, 0);
    file.reset();
    EXPECT_EQ(ksim::PnpRemoveDevice(pdo), STATUS_SUCCESS);
    EXPECT_TRUE(ksim::PnpDevices().empty());
}

TEST_F(Pnp, CancellingAQueryRestoresTheStateAndTheGate) {
    testchild::Release();
    struct Row {
        UCHAR query, cancel;
        ULONG pending;
    };
    const Row rows[] = {{IRP_MN_QUERY_REMOVE_DEVICE, IRP_MN_CANCEL_REMOVE_DEVICE, PnpRemovePending},
                        {IRP_MN_QUERY_STOP_DEVICE, IRP_MN_CANCEL_STOP_DEVICE, PnpStopPending}};
    for (const Row& row : rows) {
        EXPECT_EQ(ksim::SendPnp(pdo, row.query), STATUS_SUCCESS);
        EXPECT_EQ(Record()->pnpState, row.pending);
        ControlRequest b = Block(DeviceGroup, DevIdentify);
        EXPECT_EQ(Send(b).status, STATUS_INVALID_DEVICE_REQUEST) << "nothing passes while pending";
        EXPECT_EQ(ksim::SendPnp(pdo, row.cancel), STATUS_SUCCESS);
        EXPECT_EQ(Record()->pnpState, PnpStarted);
        EXPECT_EQ(Send(b).status, STATUS_SUCCESS);
    }
}

// A file open anywhere in the tree (on the device, or on its child below)
// vetoes a safe removal: each device asked hears it is off, the device goes
// on answering, and opens are allowed again; closed, the removal passes.
TEST_F(Pnp, ASafeRemovalWithAFileOpenIsVetoedAndTheDeviceKeepsAnswering) {
    testchild::Release();
    const std::pair<const char*, PDEVICE_OBJECT> targets[] = {{"the device", Fdo()}, {"its child", Child()}};
    for (const auto& [what, target] : targets) {
        SCOPED_TRACE(what);
        NTSTATUS status;
        std::shared_ptr<ksim::IoFile> held = ksim::OpenDeviceObject(&process, target, &status);
        ASSERT_EQ(status, STATUS_SUCCESS);
        testchild::g.pnpSeen.clear();
        EXPECT_EQ(ksim::PnpRemoveDevice(pdo), STATUS_DEVICE_BUSY);
        EXPECT_EQ(testchild::g.pnpSeen,
                  (std::vector<UCHAR>{IRP_MN_QUERY_REMOVE_DEVICE, IRP_MN_CANCEL_REMOVE_DEVICE}));
        EXPECT_EQ(Record()->pnpState, PnpStarted);
        EXPECT_NE(testchild::g.fdo, nullptr);
        ControlRequest identify = Block(DeviceGroup, DevIdentify);
        EXPECT_EQ(Send(identify).status, STATUS_SUCCESS) << "a new open and a command after the veto";
        EXPECT_EQ(held->DeviceIoControl(IOCTL_KRL_COMMAND, &identify, sizeof identify, nullptr, sizeof identify).status,
                  target == Fdo() ? STATUS_SUCCESS : STATUS_INVALID_DEVICE_REQUEST)
            << "the held file still reaches its stack";
        held.reset();
        file.reset();
    }
    EXPECT_EQ(ksim::PnpRemoveDevice(pdo), STATUS_SUCCESS);
    EXPECT_TRUE(ksim::PnpDevices().empty());
    EXPECT_TRUE(TakeViolations().empty());
}

// Once a removal is under way (the drivers asked, or told the device is
// gone) no file is opened on the device or below it, so none can outlive
// its stack; the removal then completes with a silent verifier.
TEST_F(Pnp, AnOpenArrivingWhileARemovalIsUnderWayIsRefused) {
    testchild::Release();
    struct Row {
        const char* what;
        UCHAR when;  // the request the child is handling as the opens arrive
    };
    const Row rows[] = {{"safe removal", IRP_MN_QUERY_REMOVE_DEVICE}, {"surprise removal", IRP_MN_SURPRISE_REMOVAL}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        if (!pdo) {
            device.Plug();
            ASSERT_EQ(Plug(), STATUS_SUCCESS);
        }
        const PDEVICE_OBJECT targets[] = {Fdo(), Child()};
        const auto tryOpens = [&] {
            std::vector<NTSTATUS> statuses;
            for (PDEVICE_OBJECT target : targets) {
                NTSTATUS status;
                // Closed at once if it got through, while the stack is still whole.
                if (auto f = ksim::OpenDeviceObject(&process, target, &status)) f->Close();
                statuses.push_back(status);
            }
            return statuses;
        };
        const std::vector<NTSTATUS> refused(2, STATUS_NO_SUCH_DEVICE);
        std::vector<NTSTATUS> during;
        testchild::g.onPnp = [&](UCHAR minor) {
            if (minor == row.when) during = tryOpens();
        };
        if (row.when == IRP_MN_SURPRISE_REMOVAL) {
            bus->Unplug(pdo);
            ksim::PnpDeviceGone(pdo);
            EXPECT_EQ(tryOpens(), refused) << "between the surprise removal and the removal";
            FinishRemoval();
        } else {
            EXPECT_EQ(ksim::PnpRemoveDevice(pdo), STATUS_SUCCESS);
            EXPECT_TRUE(bus->DeletePdo(pdo));
            pdo = nullptr;
        }
        testchild::g.onPnp = nullptr;
        EXPECT_EQ(during, refused);
        EXPECT_TRUE(ksim::PnpDevices().empty());
        EXPECT_TRUE(TakeViolations().empty());
    }
}

// A child its bus no longer reports while a file is open on it is told it is
// gone at once, but removed only after that file is closed (its parent's safe
// removal is vetoed meanwhile); no new file is opened on it.
TEST_F(Pnp, AChildNoLongerReportedIsRemovedAfterItsLastFileCloses) {
    testchild::Release();
    const PDEVICE_OBJECT child = Child();
    NTSTATUS status;
    std::shared_ptr<ksim::IoFile> held = ksim::OpenDeviceObject(&process, child, &status);
    ASSERT_EQ(status, STATUS_SUCCESS);
    testchild::g.pnpSeen.clear();
    Record()->childrenMissing = TRUE;
    IoInvalidateDeviceRelations(pdo, BusRelations);
    ksim::PnpProcessInvalidations();
    EXPECT_EQ(testchild::g.pnpSeen, std::vector<UCHAR>{IRP_MN_SURPRISE_REMOVAL});
    EXPECT_NE(testchild::g.fdo, nullptr) << "not removed under the open file";
    EXPECT_EQ(ksim::OpenDeviceObject(&process, child, &status), nullptr);
    EXPECT_EQ(status, STATUS_NO_SUCH_DEVICE);
    EXPECT_EQ(ksim::PnpRemoveDevice(pdo), STATUS_DEVICE_BUSY);
    EXPECT_EQ(Record()->pnpState, PnpStarted);

    held.reset();
    EXPECT_EQ(testchild::g.pnpSeen.back(), IRP_MN_REMOVE_DEVICE) << "the close let the removal run";
    EXPECT_EQ(testchild::g.fdo, nullptr);
    EXPECT_EQ(Child(), nullptr);
    EXPECT_TRUE(TakeViolations().empty());
}

// Stopped is not "never started": the state object and the interface name
// survive a stop, nothing may start the engine or reach the device until the
// next start, and each start brings the same state back up.
TEST_F(Pnp, StopStartStopStartKeepsOneDeviceStateAndAStoppedDeviceRefusesWhatWouldReachIt) {
    testchild::Release();
    DeviceState* const state = State();
    const PWSTR name = Record()->interfaceName.Buffer;
    const PDEVICE_OBJECT child = Child();
    ASSERT_NE(name, nullptr);
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        ASSERT_EQ(ksim::PnpStopDevice(pdo), STATUS_SUCCESS);
        EXPECT_EQ(State(), state);
        EXPECT_EQ(Record()->interfaceName.Buffer, name);
        EXPECT_TRUE(ksim::DeviceInterfaces(GUID_KORALIN_DEVICE_INTERFACE).empty());
        EXPECT_FALSE(IsRunning(state->engine));
        EXPECT_EQ(state->usb.configHandle, nullptr) << "the device's configuration was given back";
        device.ClearControlLog();
        const uint64_t isoBefore = bus->Stats(pdo).isoSubmitted;
        for (const CommandCase& c : kReachTheDevice) {
            ControlRequest b = Ready(c);
            EXPECT_EQ(Send(b).status, STATUS_INVALID_DEVICE_REQUEST) << c.group << "." << c.command;
        }
        for (const CommandCase& c : kHarmless) {
            ControlRequest b = Ready(c);
            EXPECT_EQ(Send(b).status, STATUS_SUCCESS) << c.group << "." << c.command;
        }
        Run(20);
        EXPECT_TRUE(device.ControlLog().empty()) << "the stopped device heard nothing";
        EXPECT_EQ(bus->Stats(pdo).isoSubmitted, isoBefore);

        ASSERT_EQ(ksim::PnpStartStoppedDevice(pdo), STATUS_SUCCESS);
        EXPECT_EQ(State(), state);
        EXPECT_EQ(Child(), child) << "the child stays through a stop";
        EXPECT_EQ(ksim::DeviceInterfaces(GUID_KORALIN_DEVICE_INTERFACE).size(), 1u);
        const uint64_t completed = bus->Stats(pdo).isoCompleted;
        Run(20);
        EXPECT_GT(bus->Stats(pdo).isoCompleted, completed) << "streaming again";
        for (const CommandCase& c : kReachTheDevice) {
            ControlRequest b = Ready(c);
            EXPECT_EQ(Send(b).status, STATUS_SUCCESS) << c.group << "." << c.command;
        }
    }
}

// A request that passed the gate while the device ran can reach the engine
// only after a stop, a removal or a surprise removal took it down (that work
// waited for the engine the request held): it must not bring it back up.
TEST_F(Pnp, ACommandReachingTheEngineAfterTheDeviceWentDownIsRefused) {
    testchild::Release();
    struct Row {
        const char* what;
        std::function<void()> down;
    };
    const Row rows[] = {
        {"stopped", [&] { ASSERT_EQ(ksim::PnpStopDevice(pdo), STATUS_SUCCESS); }},
        {"removal asked", [&] { ASSERT_EQ(ksim::SendPnp(pdo, IRP_MN_QUERY_REMOVE_DEVICE), STATUS_SUCCESS); }},
        {"surprise-removed", [&] { ksim::PnpDeviceGone(pdo); }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        row.down();
        const bool running = IsRunning(State()->engine);
        device.ClearControlLog();
        for (const CommandCase& c : kReachTheDevice) {
            ControlRequest b = Ready(c);
            EXPECT_EQ(ExecuteCommand(Record(), b, File().FileObject()), STATUS_INVALID_DEVICE_REQUEST)
                << c.group << "." << c.command;
        }
        Run(20);
        EXPECT_EQ(IsRunning(State()->engine), running);
        EXPECT_TRUE(device.ControlLog().empty()) << "the device heard nothing";
        if (Record()->pnpState == PnpNotStarted) {
            ASSERT_EQ(ksim::PnpStartStoppedDevice(pdo), STATUS_SUCCESS);
        } else if (Record()->pnpState == PnpRemovePending) {
            ASSERT_EQ(ksim::SendPnp(pdo, IRP_MN_CANCEL_REMOVE_DEVICE), STATUS_SUCCESS);
        }
    }
}

TEST_F(Pnp, QueryCapabilitiesNeedsAVersionAndTheWholeRecord) {
    struct Row {
        USHORT size, version;
        NTSTATUS status;
    };
    const Row rows[] = {{64, 0, STATUS_UNSUCCESSFUL}, {63, 1, STATUS_UNSUCCESSFUL}, {64, 1, STATUS_SUCCESS}};
    for (const Row& row : rows) {
        DEVICE_CAPABILITIES caps{};
        caps.Size = row.size;
        caps.Version = row.version;
        EXPECT_EQ(ksim::SendPnp(pdo, IRP_MN_QUERY_CAPABILITIES, nullptr,
                                [&](PIO_STACK_LOCATION s) { s->Parameters.DeviceCapabilities.Capabilities = &caps; }),
                  row.status)
            << row.size << "/" << row.version;
        if (!NT_SUCCESS(row.status)) continue;
        EXPECT_TRUE(caps.Flags & (1u << 9)) << "surprise removal is fine";
        EXPECT_EQ(std::memcmp(&caps, &Record()->capabilities, sizeof caps), 0);
        EXPECT_EQ(Record()->capabilities.DeviceState[PowerSystemSleeping1], PowerDeviceD3);
    }
}

TEST_F(Pnp, SurpriseRemovalWhileStreamingLeavesOnlyTheLetGoCommandsAndNothingBehind) {
    const int threadsBefore = ThreadCount();
    FrameRing fifo;
    std::vector<uint8_t> storage(size_t{4096} * 8);
    fifo.Init(8, 4096, storage.data(), true);
    fifo.channels = 2;
    for (uint32_t direction : {kPlayback, kCapture}) {
        DeviceMessage attach{direction, 0, 0, 2, reinterpret_cast<uintptr_t>(&fifo), 0, 0};
        testchild::Send(MsgAttachFifo, attach);
        DeviceMessage start{direction, 0, 0, 2, 0, 0, 0};
        testchild::Send(MsgStartChannels, start);
    }
    ControlRequest map = Block(ConfigurationGroup, CfgMapStatusBlock);
    map.slot12 = 1;
    ASSERT_EQ(Send(map).status, STATUS_SUCCESS);
    Run(30);
    ASSERT_TRUE(IsRunning(State()->engine));

    bus->Unplug(pdo);
    Run(3);
    ksim::PnpDeviceGone(pdo);
    EXPECT_EQ(Record()->pnpState, PnpSurpriseRemoved);
    EXPECT_TRUE(ksim::DeviceInterfaces(GUID_KORALIN_DEVICE_INTERFACE).empty());
    EXPECT_FALSE(IsRunning(State()->engine));
    const CommandCase passing[] = {{StreamGroup, StrAllocSharedBuffer}, {StreamGroup, StrSetChannelRing},
                                   {ConfigurationGroup, CfgMapStatusBlock}};
    for (const CommandCase& c : passing) {
        ControlRequest b = Ready(c);
        EXPECT_EQ(Send(b).status, STATUS_SUCCESS) << c.group << "." << c.command;
    }
    EXPECT_EQ(process.MappingCount(), 0u) << "3.3 with mode 0 let go of the status block";
    for (const CommandCase& c : kReachTheDevice) {
        ControlRequest b = Ready(c);
        EXPECT_EQ(Send(b).status, STATUS_INVALID_DEVICE_REQUEST) << c.group << "." << c.command;
    }
    ControlRequest identify = Block(DeviceGroup, DevIdentify);
    EXPECT_EQ(Send(identify).status, STATUS_INVALID_DEVICE_REQUEST);
    Run(20);

    FinishRemoval();
    EXPECT_TRUE(ksim::PnpDevices().empty()) << "the child went with its parent";
    EXPECT_EQ(testchild::g.fdo, nullptr);
    bus->Shutdown();
    ksim::ForgetPnpDrivers();
    EXPECT_EQ(ksim::PoolOutstanding(), poolAtStart) << ksim::PoolReport();
    EXPECT_EQ(ThreadCount(), threadsBefore) << "no platform thread left";
}

TEST_F(Pnp, PlugStreamAndUnplugManyTimesAtRandomMoments) {
    std::mt19937 rng(1709);
    testchild::Release();
    FinishRemoval();  // the fixture's device: every round plugs its own
    FrameRing fifo;
    std::vector<uint8_t> storage(size_t{4096} * 8);
    fifo.Init(8, 4096, storage.data(), true);
    fifo.channels = 2;
    for (int round = 0; round < 25; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        ASSERT_EQ(Plug(), STATUS_SUCCESS);
        ASSERT_TRUE(testchild::g.holding);
        if (rng() % 2) {
            for (uint32_t direction : {kPlayback, kCapture}) {
                DeviceMessage attach{direction, 0, 0, 2, reinterpret_cast<uintptr_t>(&fifo), 0, 0};
                testchild::Send(MsgAttachFifo, attach);
                DeviceMessage start{direction, 0, 0, 2, 0, 0, 0};
                testchild::Send(MsgStartChannels, start);
            }
        }
        if (rng() % 2) {
            ControlRequest rate = Block(StreamGroup, StrSetSampleRate);
            rate.slot40 = (rng() % 2) ? 96000 : 44100;
            Send(rate);
        }
        Run(static_cast<double>(rng() % 4000) / 100.0);
        // Sometimes the cable goes while a transfer is half through its microframes.
        if (rng() % 2) device.UnplugAfter(rng() % 40);
        Run(static_cast<double>(rng() % 500) / 100.0);
        Unplug();
        Run(static_cast<double>(rng() % 1000) / 100.0);
        FinishRemoval();
        device.Plug();
        ASSERT_TRUE(TakeViolations().empty());
        ASSERT_EQ(ksim::PoolOutstanding() - ksim::PoolOutstanding(MakePoolTag("Drv ")), poolAtStart)
            << "the bus driver only\n"
            << ksim::PoolReport();
        ASSERT_EQ(ksim::PoolOutstanding(MakePoolTag("Drv ")), 1u) << "KoralinDRV and the child driver unloaded";
    }
}

// Requests in orders the PnP manager never sends, straight to the stack.
TEST_F(DriverFixture, PlugAndPlayRequestsInAnyOrderLeaveNoCrashNoLeakAndASilentVerifier) {
    const std::vector<std::vector<UCHAR>> orders = {
        {IRP_MN_REMOVE_DEVICE},
        {IRP_MN_START_DEVICE, IRP_MN_REMOVE_DEVICE},
        {IRP_MN_START_DEVICE, IRP_MN_STOP_DEVICE, IRP_MN_STOP_DEVICE, IRP_MN_REMOVE_DEVICE},
        {IRP_MN_START_DEVICE, IRP_MN_CANCEL_STOP_DEVICE, IRP_MN_CANCEL_REMOVE_DEVICE, IRP_MN_REMOVE_DEVICE},
        {IRP_MN_START_DEVICE, IRP_MN_QUERY_STOP_DEVICE, IRP_MN_STOP_DEVICE, IRP_MN_STOP_DEVICE, IRP_MN_START_DEVICE,
         IRP_MN_START_DEVICE, IRP_MN_REMOVE_DEVICE},
        {IRP_MN_START_DEVICE, IRP_MN_SURPRISE_REMOVAL, IRP_MN_SURPRISE_REMOVAL, IRP_MN_CANCEL_REMOVE_DEVICE,
         IRP_MN_REMOVE_DEVICE},
        {IRP_MN_QUERY_REMOVE_DEVICE, IRP_MN_START_DEVICE, IRP_MN_QUERY_STOP_DEVICE, IRP_MN_QUERY_REMOVE_DEVICE,
         IRP_MN_CANCEL_STOP_DEVICE, IRP_MN_REMOVE_DEVICE},
        {IRP_MN_SURPRISE_REMOVAL, IRP_MN_START_DEVICE, IRP_MN_REMOVE_DEVICE},
    };
    for (size_t k = 0; k < orders.size(); ++k) {
        SCOPED_TRACE("order " + std::to_string(k));
        for (UCHAR minor : orders[k]) {
            ksim::SendPnp(pdo, minor);
            clock.Advance(3 * ksim::kTicksPerMillisecond);
        }
        fdo = nullptr;
        record = nullptr;
        EXPECT_TRUE(TakeViolations().empty());
        EXPECT_EQ(pdo->AttachedDevice, nullptr);
        ASSERT_TRUE(bus->DeletePdo(pdo));
        EXPECT_EQ(ksim::PoolOutstanding() - ksim::PoolOutstanding(MakePoolTag("Drv ")), poolAtStart)
            << "the driver objects only\n"
            << ksim::PoolReport();
        pdo = bus->Plug(device);
        ASSERT_EQ(driver->DriverExtension->AddDevice(driver, pdo), STATUS_SUCCESS);
        fdo = pdo->AttachedDevice;
        record = RecordOf(fdo);
    }
}

}  // namespace
