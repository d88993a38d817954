// KoralinDRV's front door: entry, add-device, the handler table, control
// requests as user mode sends them, the state gate and notification parking.
#include "DriverFixture.h"
#include "SharedBuffer.h"

#include <tuple>

namespace {

// The banner must begin a line with the build prefix and contain the name, 34 dashes and a
// newline. The device is removed before the driver unloads, and the unload must log its goodbye
// line.
TEST_F(DriverFixture, EntryPrintsBannerAndUnloadSaysGoodbye) {
    bool banner = false;
    for (const auto& line : ksim::DebugLog())
        banner = banner || (line.rfind("[CNTRL Built version - ", 0) == 0 &&
                            line.find(" KORALIN ]" + std::string(34, '-') + "\n") != std::string::npos);
    EXPECT_TRUE(banner);
    RemoveDevice();
    ksim::UnloadDriver(driver);
    driver = nullptr;
    EXPECT_TRUE(ksim::DebugLogContains("DRV DriverUnload >>>>>>\n"));
}

// WDM 5.1 is below 6, so DriverEntry fails with STATUS_UNSUCCESSFUL and no driver object comes
// back. Only EXPECTs come before the reset to 6.2, so later tests always load with the usual
// version.
TEST_F(KernelFixture, DriverRefusesToLoadBelowWdm6) {
    ksim::SetWdmVersion(5, 1);
    NTSTATUS status;
    EXPECT_EQ(ksim::LoadDriver(DriverEntry, L"\\Driver\\KoralinDRV", &status), nullptr);
    EXPECT_EQ(status, STATUS_UNSUCCESSFUL);
    ksim::SetWdmVersion(6, 2);
}

// A second AddDevice on the same pdo has its attach made to fail. The driver must delete the
// object it just created, leaving the driver's device list head and the pdo's attached device as
// they were.
TEST_F(DriverFixture, AddDeviceWhoseAttachFailsLeavesNothingBehind) {
    PDEVICE_OBJECT before = driver->DeviceObject;
    ksim::FailNextAttach();
    EXPECT_EQ(AddDevice(driver, pdo), STATUS_NO_SUCH_DEVICE);
    EXPECT_EQ(driver->DeviceObject, before) << "the new device was deleted";
    EXPECT_EQ(pdo->AttachedDevice, fdo) << "the stack is as it was";
}

// After AddDevice alone, the physical and lower device are both the pdo because nothing sits
// between them. The initializing flag is already cleared, and the interface stays disabled until a
// start enables it.
TEST_F(DriverFixture, AddDeviceLeavesAPowerPageableStartableDevice) {
    EXPECT_EQ(record->self, fdo);
    EXPECT_EQ(record->physicalDevice, pdo);
    EXPECT_EQ(record->lowerDevice, pdo);
    EXPECT_EQ(record->pnpState, PnpNotStarted);
    EXPECT_EQ(record->devicePowerState, static_cast<ULONG>(PowerDeviceD0));
    EXPECT_TRUE(fdo->Flags & DO_POWER_PAGABLE);
    EXPECT_FALSE(fdo->Flags & DO_DEVICE_INITIALIZING);
    EXPECT_TRUE(ksim::DeviceInterfaces(GUID_KORALIN_DEVICE_INTERFACE).empty()) << "disabled until start";
}

// Each row gives a command in the device group, its expected status and an optional check of the
// slots that command answers in. Command 99 stands for a number the table does not hold.
TEST_F(DriverFixture, DeviceGroupAnswersFromTheTable) {
    ASSERT_EQ(StartDevice(), STATUS_SUCCESS);
    EXPECT_EQ(ksim::DeviceInterfaces(GUID_KORALIN_DEVICE_INTERFACE).size(), 1u);
    struct Row {
        uint32_t command;
        NTSTATUS status;
        std::function<void(const ControlRequest&)> check;
    };
    const std::vector<Row> rows = {
        {1, STATUS_SUCCESS, [](const ControlRequest& b) { EXPECT_EQ(b.slot12, 1u); EXPECT_EQ(b.slot16, 1u); }},
        {6, STATUS_SUCCESS, [](const ControlRequest& b) { EXPECT_EQ(b.slot44, 4u); EXPECT_EQ(b.slot48, 4u); }},
        {7, STATUS_SUCCESS, [](const ControlRequest& b) { EXPECT_EQ(b.slot12, 2u); EXPECT_EQ(b.slot16, 2u); }},
        {11, STATUS_SUCCESS, [](const ControlRequest& b) { EXPECT_EQ(b.slot64, 0u); }},
        {14, STATUS_SUCCESS, [](const ControlRequest& b) { EXPECT_EQ(b.slot32, 1u); }},
        {4, STATUS_SUCCESS, nullptr}, {5, STATUS_SUCCESS, nullptr}, {8, STATUS_SUCCESS, nullptr},
        {10, STATUS_SUCCESS, nullptr}, {12, STATUS_SUCCESS, nullptr}, {13, STATUS_SUCCESS, nullptr},
        {2, STATUS_INVALID_PARAMETER, nullptr}, {3, STATUS_INVALID_PARAMETER, nullptr},
        {9, STATUS_INVALID_PARAMETER, nullptr}, {99, STATUS_INVALID_PARAMETER, nullptr},
    };
    for (const auto& row : rows) {
        ControlRequest b = Block(DeviceGroup, row.command);
        // Sentinel values sit in every slot a check reads, so a passing check shows the driver
        // wrote that slot rather than leaving the test's value.
        b.slot12 = 0xAAAA;
        b.slot16 = 0xBBBB;
        b.slot64 = 0xCCCC;
        b.slot32 = 0xDDDD;
        const ControlRequest sent = b;
        ksim::IoResult r = Send(b);
        EXPECT_EQ(r.status, row.status) << "1." << row.command;
        // A success reports the whole 136-byte block as output; a failure reports zero bytes.
        EXPECT_EQ(r.information, NT_SUCCESS(row.status) ? 136u : 0u) << "1." << row.command << ": none for a failure";
        if (row.check) row.check(b);
        if (!NT_SUCCESS(row.status)) {
            // A failure must leave the block identical to the copy taken before sending, because
            // nothing is copied back.
            EXPECT_EQ(std::memcmp(&b, &sent, sizeof b), 0) << "block unchanged";
        }
        EXPECT_EQ(b.slot40, sent.slot40) << "slots a command does not name stay as written";
    }
    // Block(7, 1) uses a group number outside the table, so even command 1 is refused.
    ControlRequest other = Block(7, 1);
    EXPECT_EQ(Send(other).status, STATUS_INVALID_PARAMETER);
}

// The stream and configuration rows: commands with no effect succeed and
// leave the block as written, unknown ones fail and leave it, and the
// queries answer in their own slots from the state the table names.
TEST_F(DriverFixture, StreamAndConfigurationRowsAnswerInTheirSlots) {
    ASSERT_EQ(StartDevice(), STATUS_SUCCESS);
    for (const auto& [group, command, status] : std::vector<std::tuple<uint32_t, uint32_t, NTSTATUS>>{
             {StreamGroup, 3, STATUS_SUCCESS}, {StreamGroup, 10, STATUS_SUCCESS}, {StreamGroup, 16, STATUS_SUCCESS},
             {ConfigurationGroup, 6, STATUS_SUCCESS}, {ConfigurationGroup, 8, STATUS_SUCCESS},
             {ConfigurationGroup, 17, STATUS_SUCCESS}, {ConfigurationGroup, 20, STATUS_SUCCESS},
             {StreamGroup, 6, STATUS_INVALID_PARAMETER}, {StreamGroup, 11, STATUS_INVALID_PARAMETER},
             {StreamGroup, 12, STATUS_INVALID_PARAMETER}, {StreamGroup, 17, STATUS_INVALID_PARAMETER},
             {ConfigurationGroup, 11, STATUS_INVALID_PARAMETER}, {ConfigurationGroup, 15, STATUS_INVALID_PARAMETER},
             {ConfigurationGroup, 22, STATUS_INVALID_PARAMETER}}) {
        ControlRequest b = Block(group, command);
        auto* raw = reinterpret_cast<uint8_t*>(&b);
        // Every byte from offset 12 on is set to i * 7 + 1 truncated to 8 bits (offset 12 holds
        // 85, offset 40 holds 25). Any byte a command writes then shows up in the memcmp; the
        // first 12 bytes stay as Block wrote them.
        for (size_t i = 12; i < sizeof b; ++i) raw[i] = static_cast<uint8_t>(i * 7 + 1);
        const ControlRequest sent = b;
        const ksim::IoResult r = Send(b);
        EXPECT_EQ(r.status, status) << group << "." << command;
        // A failed request returns nothing: the I/O manager copies no output back.
        EXPECT_EQ(r.information, NT_SUCCESS(status) ? 136u : 0u) << group << "." << command;
        // Unlike the device group, these rows must leave the block untouched on success too, since
        // they neither act nor answer.
        EXPECT_EQ(std::memcmp(&b, &sent, sizeof b), 0) << group << "." << command << " left the block as written";
    }

    DeviceState* state = record->state;
    // The status block is mapped (slot12 = 1) so the test can write a busy word through the user
    // address returned in slot24.
    ControlRequest map = Block(StreamGroup, StrMapStatusBlock);
    map.slot12 = 1;
    ASSERT_EQ(Send(map).status, STATUS_SUCCESS);
    static_cast<StatusBlock*>(process.Pointer(map.slot24))->StoreBusyWord(20);
    // slot72 is preset to 0xFFFF, so a zero answer proves the driver wrote it.
    auto busy = [&] {
        ControlRequest b = Block(StreamGroup, StrQueryBusy);
        b.slot72 = 0xFFFF;
        EXPECT_EQ(Send(b).status, STATUS_SUCCESS);
        return b.slot72;
    };
    EXPECT_EQ(busy(), 0u) << "no ASIO channel on";

    // Only ASIO capture channel 0 and WaveRT playback channel 4 (not a device channel).
    ControlRequest start = Block(StreamGroup, StrStartChannels);
    start.slot100 = 0x1;
    start.slot72 = 1;
    ASSERT_EQ(Send(start).status, STATUS_SUCCESS);
    EXPECT_EQ(start.slot72, 0u);
    // The WaveRT channel is switched on directly in the state, with no command. The busy word is
    // then stored again before the next query.
    EnableChannel(state, kWaveRtClient, kPlayback, 4, true);
    static_cast<StatusBlock*>(process.Pointer(map.slot24))->StoreBusyWord(20);
    EXPECT_EQ(busy(), 20u);
    struct Row {
        uint32_t client;
        int32_t direction;
        uint32_t answer;
    };
    // ASIO has only capture channel 0 on. Directions 1, -1 and 9 answer 1 and direction 0 answers
    // 0, so 9 acts like -1. WaveRT channel 4 counts for busy but not here, because it is not a
    // device channel. Client numbers 7 and 4 answer with the lowest client that has a device
    // channel on, plus one: 3 here.
    for (const Row& row : {Row{7, 0, 3}, Row{4, -1, 3}, Row{kAsioClient, -1, 1}, Row{kAsioClient, 0, 0},
                           Row{kAsioClient, 1, 1}, Row{kAsioClient, 9, 1}, Row{kWaveRtClient, 0, 0},
                           Row{kWaveRtClient, -1, 0}, Row{kDeviceInputClient, -1, 0}}) {
        ControlRequest b = Block(ConfigurationGroup, CfgQueryActive);
        b.slot48 = row.client;
        b.slot52 = static_cast<uint32_t>(row.direction);
        b.slot88 = 0xFFFF;
        EXPECT_EQ(Send(b).status, STATUS_SUCCESS);
        EXPECT_EQ(b.slot88, row.answer) << "client " << row.client << " direction " << row.direction;
    }
    // Channel 1 is a device channel, so the WaveRT client becomes the lowest and the same query
    // drops from 3 to 1.
    EnableChannel(state, kWaveRtClient, kPlayback, 1, true);
    ControlRequest lowest = Block(ConfigurationGroup, CfgQueryActive);
    lowest.slot48 = 7;
    EXPECT_EQ(Send(lowest).status, STATUS_SUCCESS);
    EXPECT_EQ(lowest.slot88, 1u) << "the lowest client with a device channel on, plus one";

    // The size query answers in slot40 with the engine's configured buffer frames.
    ControlRequest size = Block(ConfigurationGroup, CfgGetBufferSize);
    EXPECT_EQ(Send(size).status, STATUS_SUCCESS);
    EXPECT_EQ(size.slot40, Settings(state->engine).bufferFrames);
}

// The gate test shows that a not-started state passes the gate. The failure here is therefore
// STATUS_INVALID_PARAMETER from the missing state object, not the gate's
// STATUS_INVALID_DEVICE_REQUEST.
TEST_F(DriverFixture, CommandsBeforeTheFirstStartFindNoStateObject) {
    ControlRequest b = Block(DeviceGroup, DevIdentify);
    ksim::IoResult r = Send(b);
    EXPECT_EQ(r.status, STATUS_INVALID_PARAMETER);
    EXPECT_EQ(r.information, 0u) << "a failed command returns no bytes";
}

// Both lengths must be the full 136 bytes on the command code, and the notify code needs a
// 136-byte output as well. Codes the driver does not handle are refused with
// STATUS_INVALID_DEVICE_REQUEST, and every refusal reports zero bytes.
TEST_F(DriverFixture, LengthAndCodeRefusals) {
    ASSERT_EQ(StartDevice(), STATUS_SUCCESS);
    struct Case {
        ULONG code, in, out;
        NTSTATUS status;
    };
    const Case cases[] = {
        {IOCTL_KRL_COMMAND, 135, 136, STATUS_INVALID_PARAMETER},
        {IOCTL_KRL_COMMAND, 136, 135, STATUS_INVALID_PARAMETER},
        {IOCTL_KRL_NOTIFY, 135, 136, STATUS_INVALID_PARAMETER},
        {IOCTL_KRL_NOTIFY, 136, 0, STATUS_INVALID_PARAMETER},
        {0x2A3BAC, 136, 136, STATUS_INVALID_DEVICE_REQUEST},
        {0x222003, 136, 136, STATUS_INVALID_DEVICE_REQUEST},
    };
    for (const auto& c : cases) {
        ControlRequest b = Block(DeviceGroup, DevIdentify);
        std::vector<uint8_t> out;
        ksim::IoResult r = File().DeviceIoControl(c.code, &b, c.in, &out, c.out);
        EXPECT_EQ(r.status, c.status) << std::hex << c.code << " " << c.in << "/" << c.out;
        EXPECT_EQ(r.information, 0u);
    }
}

// The IRP is built with InternalDeviceIoControl set to TRUE. The driver completes it itself with
// STATUS_INVALID_DEVICE_REQUEST and zero bytes.
TEST_F(DriverFixture, InternalControlIsRefusedAndCleanupAndSystemControlGoDownUnchanged) {
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    IO_STATUS_BLOCK iosb{};
    PIRP irp = IoBuildDeviceIoControlRequest(0x220003, fdo, nullptr, 0, nullptr, 0, TRUE, &event, &iosb);
    ASSERT_NE(irp, nullptr);
    EXPECT_EQ(IoCallDriver(fdo, irp), STATUS_INVALID_DEVICE_REQUEST);
    EXPECT_EQ(iosb.Status, STATUS_INVALID_DEVICE_REQUEST);
    EXPECT_EQ(iosb.Information, 0u);

    // The received list is cleared so only requests sent from here on appear in what the pdo got.
    bus->ClearReceived(pdo);
    PIRP wmi = IoAllocateIrp(fdo->StackSize, FALSE);
    PIO_STACK_LOCATION s = IoGetNextIrpStackLocation(wmi);
    s->MajorFunction = IRP_MJ_SYSTEM_CONTROL;
    // The minor code and two arguments get recognisable values. The copy recorded below the driver
    // then proves the stack location was forwarded unchanged.
    s->MinorFunction = 0x0B;
    s->Parameters.Others.Argument1 = reinterpret_cast<PVOID>(0x1234);
    s->Parameters.Others.Argument3 = reinterpret_cast<PVOID>(0x5678);
    int taken = 0;
    // The routine counts its calls and returns STATUS_MORE_PROCESSING_REQUIRED, so the IRP stays
    // with the test and is freed with IoFreeIrp. A count of one means it was completed once below.
    IoSetCompletionRoutine(wmi, [](PDEVICE_OBJECT, PIRP, PVOID c) -> NTSTATUS {
        ++*static_cast<int*>(c);
        return STATUS_MORE_PROCESSING_REQUIRED;
    }, &taken, TRUE, TRUE, TRUE);
    IoCallDriver(fdo, wmi);
    EXPECT_EQ(taken, 1);
    IoFreeIrp(wmi);
    // File() makes sure the fixture's file exists, so closing it sends the cleanup that the check
    // below looks for.
    File();
    file->Close();
    file.reset();
    std::vector<usbstack::ReceivedRequest> got = bus->Received(pdo);
    // Returns the first received request with that major code, or null when none came down.
    auto find = [&](UCHAR major) {
        for (const auto& r : got)
            if (r.major == major) return &r;
        return static_cast<const usbstack::ReceivedRequest*>(nullptr);
    };
    const auto* sys = find(IRP_MJ_SYSTEM_CONTROL);
    ASSERT_NE(sys, nullptr);
    EXPECT_EQ(sys->minor, 0x0B);
    EXPECT_EQ(sys->stack.Parameters.Others.Argument1, reinterpret_cast<PVOID>(0x1234));
    EXPECT_EQ(sys->stack.Parameters.Others.Argument3, reinterpret_cast<PVOID>(0x5678));
    const auto* cleanup = find(IRP_MJ_CLEANUP);
    ASSERT_NE(cleanup, nullptr);
    EXPECT_NE(cleanup->stack.FileObject, nullptr) << "the file object travels down with it";
    EXPECT_EQ(find(IRP_MJ_CREATE), nullptr) << "create and close end at the function driver";
}

// Each state is written straight into the record rather than reached through PnP requests. Not
// started and started pass every probe, while stop pending, remove pending and removed pass none.
// Surprise removed passes the three middle probes but refuses 1.1 and 3.5. Only EXPECTs run in the
// loop, so the saved state is always restored.
TEST_F(DriverFixture, StateGateLetsOnlyWhatEachStateAllows) {
    ASSERT_EQ(StartDevice(), STATUS_SUCCESS);
    // Commands that pass the gate and succeed without further arguments.
    struct Probe {
        uint32_t group, command;
    };
    const Probe probes[] = {{1, 1}, {2, 5}, {2, 14}, {3, 3}, {3, 5}};
    struct Gate {
        ULONG state;
        std::vector<bool> pass;  // per probe
    };
    const Gate gates[] = {
        {PnpNotStarted, {true, true, true, true, true}},
        {PnpStarted, {true, true, true, true, true}},
        {PnpStopPending, {false, false, false, false, false}},
        {PnpRemovePending, {false, false, false, false, false}},
        {PnpSurpriseRemoved, {false, true, true, true, false}},
        {PnpRemoved, {false, false, false, false, false}},
    };
    const ULONG saved = record->pnpState;
    for (const auto& g : gates) {
        record->pnpState = g.state;
        for (size_t i = 0; i < std::size(probes); ++i) {
            ControlRequest b = Block(probes[i].group, probes[i].command);
            ksim::IoResult r = Send(b);
            if (g.pass[i]) {
                EXPECT_EQ(r.status, STATUS_SUCCESS) << "state " << g.state << " cmd " << probes[i].group << "." << probes[i].command;
                EXPECT_EQ(r.information, 136u);
            } else {
                EXPECT_EQ(r.status, STATUS_INVALID_DEVICE_REQUEST) << "state " << g.state << " cmd " << probes[i].group << "." << probes[i].command;
                EXPECT_EQ(r.information, 0u);
            }
        }
    }
    record->pnpState = saved;
}

// After the surprise removal the size query is refused. Unmapping (slot12 = 0) still passes, and
// the process's mapping count drops back to zero.
TEST_F(DriverFixture, AfterSurpriseRemovalUnmappingStillWorks) {
    ASSERT_EQ(StartDevice(), STATUS_SUCCESS);
    ControlRequest map = Block(ConfigurationGroup, CfgMapStatusBlock);
    map.slot12 = 1;
    ASSERT_EQ(Send(map).status, STATUS_SUCCESS);
    EXPECT_NE(map.slot24, 0u);
    EXPECT_EQ(process.MappingCount(), 1u);
    EXPECT_EQ(bus->SurpriseRemove(pdo), STATUS_SUCCESS);
    EXPECT_EQ(record->pnpState, PnpSurpriseRemoved);
    ControlRequest size = Block(ConfigurationGroup, CfgGetBufferSize);
    EXPECT_EQ(Send(size).status, STATUS_INVALID_DEVICE_REQUEST);
    ControlRequest unmap = Block(ConfigurationGroup, CfgMapStatusBlock);
    unmap.slot12 = 0;
    EXPECT_EQ(Send(unmap).status, STATUS_SUCCESS);
    EXPECT_EQ(process.MappingCount(), 0u);
}

class Notifications : public DriverFixture {
protected:
    void SetUp() override {
        DriverFixture::SetUp();
        ASSERT_EQ(StartDevice(), STATUS_SUCCESS);
    }
    // The completion callback fills this in, possibly after Park has returned, so tests read the
    // result only once done is true.
    struct Parked {
        bool done = false;
        ksim::IoResult result;
        ControlRequest block{};
    };
    std::shared_ptr<Parked> Park(uint32_t command, uint32_t slot24 = 0, ksim::IoFile* on = nullptr) {
        // The callback holds its own copy of the shared pointer, so the record lives until the
        // completion runs even if the test drops its copy.
        auto p = std::make_shared<Parked>();
        ControlRequest b = Block(StreamGroup, command);
        b.slot24 = slot24;
        b.group = 0xBAD;  // ignored on the notification code
        ksim::IoResult r = (on ? *on : File()).DeviceIoControlAsync(
            IOCTL_KRL_NOTIFY, &b, sizeof b, sizeof b, [p](const ksim::IoResult& res, const std::vector<uint8_t>& out) {
                p->done = true;
                p->result = res;
                // The block is copied only when the output holds a whole ControlRequest. A
                // cancelled request returns no bytes and leaves block zeroed.
                if (out.size() >= sizeof(ControlRequest)) std::memcpy(&p->block, out.data(), sizeof(ControlRequest));
            });
        EXPECT_EQ(r.status, STATUS_PENDING);
        return p;
    }
    size_t QueueLength() {
        size_t n = 0;
        // The walk follows Flink around the circular list back to its head. An empty list counts
        // zero because the head's Flink points at the head.
        for (LIST_ENTRY* e = record->notifyList.Flink; e != &record->notifyList; e = e->Flink) ++n;
        return n;
    }
};

// The requests parked with 41 and 7 queue in that order. Replacing completes only the oldest,
// returning 42 in slot24 and a counter value no earlier than the one read just before. The
// replacing request joins the queue, which then holds two.
TEST_F(Notifications, ReplacingCompletesTheOldestWithItsCountRaised) {
    auto first = Park(NotifyPark, 41);
    auto second = Park(NotifyPark, 7);
    clock.Advance(5 * ksim::kTicksPerMillisecond);
    const int64_t before = KeQueryPerformanceCounter(nullptr).QuadPart;
    auto third = Park(NotifyReplaceOldest);
    ASSERT_TRUE(first->done);
    EXPECT_EQ(first->result.status, STATUS_SUCCESS);
    EXPECT_EQ(first->result.information, 136u);
    EXPECT_EQ(first->block.slot24, 42u);
    EXPECT_GE(static_cast<int64_t>(first->block.slot32), before);
    EXPECT_FALSE(second->done);
    EXPECT_FALSE(third->done);
    EXPECT_EQ(QueueLength(), 2u);
}

// With nothing to replace, the request only joins the queue and stays pending.
TEST_F(Notifications, ReplacingWithAnEmptyQueueOnlyParks) {
    auto only = Park(NotifyReplaceOldest);
    EXPECT_FALSE(only->done);
    EXPECT_EQ(QueueLength(), 1u);
}

// On the notify code, a command that does not park completes at once with the full block. The park
// command sent on the command code returns without pending and queues nothing.
TEST_F(Notifications, OtherNotifyCommandsCompleteAtOnceAndCommand15OnTheCommandCodeIsNotLeftPending) {
    ControlRequest b = Block(StreamGroup, 3);
    ksim::IoResult r = Send(b, IOCTL_KRL_NOTIFY);
    EXPECT_EQ(r.status, STATUS_SUCCESS);
    EXPECT_EQ(r.information, 136u);
    ControlRequest c = Block(StreamGroup, NotifyPark);
    r = Send(c);
    EXPECT_NE(r.status, STATUS_PENDING);
    EXPECT_EQ(QueueLength(), 0u);
}

TEST_F(Notifications, CancellingAndClosingCompleteParkedRequestsAsCancelled) {
    auto a = Park(NotifyPark);
    auto b = Park(NotifyPark);
    // Cancelling every request on the file completes both parked ones.
    File().CancelAll();
    for (const auto& p : {a, b}) {
        ASSERT_TRUE(p->done);
        EXPECT_EQ(p->result.status, STATUS_CANCELLED);
        EXPECT_EQ(p->result.information, 0u);
    }
    EXPECT_EQ(QueueLength(), 0u);
    // Closing a handle cancels nothing by itself: the driver's cleanup
    // completes that file's parked requests, and only those.
    NTSTATUS status;
    auto other = ksim::OpenDeviceObject(&process, fdo, &status);
    ASSERT_EQ(status, STATUS_SUCCESS);
    auto c = Park(NotifyPark);
    auto d = Park(NotifyPark);
    // This request is parked on the other handle, so closing the fixture's file must not touch it.
    auto theirs = Park(NotifyPark, 0, other.get());
    file->Close();
    EXPECT_TRUE(TakeViolations().empty()) << "nothing of the file left after its cleanup";
    for (const auto& p : {c, d}) {
        ASSERT_TRUE(p->done);
        EXPECT_EQ(p->result.status, STATUS_CANCELLED);
        EXPECT_EQ(p->result.information, 0u);
    }
    // Only the other file's own close completes its request and empties the queue.
    EXPECT_FALSE(theirs->done);
    EXPECT_EQ(QueueLength(), 1u);
    other->Close();
    EXPECT_TRUE(theirs->done);
    EXPECT_EQ(QueueLength(), 0u);
}

// TakeNotificationOf removes and returns a parked request whose file object matches, or null when
// none does. The first call finds only the fixture file's request and leaves it queued.
TEST_F(Notifications, PeekingForAFileObjectFindsOnlyItsOwnRequests) {
    NTSTATUS status;
    auto other = ksim::OpenDeviceObject(&process, fdo, &status);
    ASSERT_EQ(status, STATUS_SUCCESS);
    auto mine = Park(NotifyPark);
    EXPECT_EQ(TakeNotificationOf(record, other->FileObject()), nullptr);
    EXPECT_EQ(QueueLength(), 1u);
    auto theirs = Park(NotifyPark, 0, other.get());
    PIRP taken = TakeNotificationOf(record, other->FileObject());
    ASSERT_NE(taken, nullptr);
    EXPECT_EQ(IoGetCurrentIrpStackLocation(taken)->FileObject, other->FileObject());
    taken->IoStatus.Status = STATUS_SUCCESS;
    taken->IoStatus.Information = 136;
    IoCompleteRequest(taken, IO_NO_INCREMENT);
    clock.Advance(0);  // the client's thread gets to run its completion
    EXPECT_TRUE(theirs->done);
    EXPECT_FALSE(mine->done);
    other->Close();
}

// A real event handle is stored as its kernel event. A non-event handle fails with
// STATUS_OBJECT_TYPE_MISMATCH and keeps the old event, and a handle value the process never made
// fails with STATUS_INVALID_HANDLE.
TEST_F(Notifications, CallerAddressesAndHandlesAreCheckedBeforeAnythingChanges) {
    DeviceState* s = record->state;
    HANDLE event = process.CreateEvent(false, false);
    HANDLE notEvent = process.CreateNonEventHandle();
    ControlRequest set = Block(ConfigurationGroup, CfgSetRateEvent);
    set.slot80 = reinterpret_cast<uintptr_t>(event);
    ASSERT_EQ(Send(set).status, STATUS_SUCCESS);
    PKEVENT held = s->eventSlots[kEventRateChanged];
    EXPECT_EQ(held, process.EventOf(event));
    set.slot80 = reinterpret_cast<uintptr_t>(notEvent);
    ksim::IoResult r = Send(set);
    EXPECT_EQ(r.status, STATUS_OBJECT_TYPE_MISMATCH);
    EXPECT_EQ(s->eventSlots[kEventRateChanged], held) << "the slot keeps its event";
    ControlRequest bufferEvent = Block(StreamGroup, StrSetBufferEvent);
    bufferEvent.slot16 = 0x9999;
    EXPECT_EQ(Send(bufferEvent).status, STATUS_INVALID_HANDLE);

    const uint64_t readOnly = process.AllocateUser(sizeof(MixerState), ksim::LocalProcess::ReadOnly);
    const uint64_t small = process.AllocateUser(sizeof(MixerState) - 1);
    struct Case {
        uint32_t group, command;
        uint64_t address;
        bool at80;
    };
    // The get targets memory the driver would write: read-only, one byte short, a low address not
    // from AllocateUser, and an address near the top of the space. The apply cases use memory it
    // would read.
    const Case cases[] = {
        {ConfigurationGroup, CfgGetMixer, readOnly, false},
        {ConfigurationGroup, CfgGetMixer, small, false},
        {ConfigurationGroup, CfgGetMixer, 0x1000, false},
        {ConfigurationGroup, CfgApplyMixer, small, false},
        {ConfigurationGroup, CfgApplyAndSaveMixer, 0xFFFFFFFFFFFFFF00ull, false},
        {StreamGroup, StrAllocSharedBuffer, readOnly, true},
    };
    const MixerState before = s->mixer;
    for (const auto& c : cases) {
        ControlRequest b = Block(c.group, c.command);
        (c.at80 ? b.slot80 : b.slot16) = c.address;
        // The other slots get nonzero values, so the address is the only thing that can cause each
        // refusal.
        b.slot76 = 4096;
        b.slot112 = 0x77;
        EXPECT_EQ(Send(b).status, STATUS_INVALID_PARAMETER) << c.group << "." << c.command;
    }
    // The mixer must match byte for byte after every refusal, including both apply cases.
    EXPECT_EQ(std::memcmp(&before, &s->mixer, sizeof before), 0);
    EXPECT_EQ(g_sharedBuffer.kernelAddress, nullptr) << "no buffer made for a bad result address";
    process.FreeUser(readOnly);
    process.FreeUser(small);
}

// The get writes the state into caller memory with a rate of 48000. One output volume is changed
// there and applied, and both the state and the device then report the new value.
TEST_F(Notifications, MixerStateRoundTripsThroughCallerMemory) {
    const uint64_t address = process.AllocateUser(sizeof(MixerState));
    ControlRequest get = Block(ConfigurationGroup, CfgGetMixer);
    get.slot16 = address;
    ASSERT_EQ(Send(get).status, STATUS_SUCCESS);
    auto* m = static_cast<MixerState*>(process.Pointer(address));
    EXPECT_EQ(m->rate, 48000u);
    m->outVolume[1] = -1536;
    ControlRequest apply = Block(ConfigurationGroup, CfgApplyMixer);
    apply.slot16 = address;
    ASSERT_EQ(Send(apply).status, STATUS_SUCCESS);
    EXPECT_EQ(record->state->mixer.outVolume[1], -1536);
    EXPECT_EQ(device.Volume(3, 2), -1536) << "the difference reached the output feature unit";
    process.FreeUser(address);
}

}  // namespace
