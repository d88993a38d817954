// The mixer state in the device's driver settings: what a start loads (and
// replaces), what every save point writes, and that a restarted machine finds
// what the last one saved.
#include "DriverFixture.h"

#include <string>

namespace {

// Fixture that writes and reads the raw mixer value under the device's driver key, and can unplug
// and replug the same virtual device.
class StoredMixerState : public DriverFixture {
protected:
    std::wstring DriverKey() const { return ksim::DeviceKeyPath(L"USB\\VID_2A3B&PID_0223\\0001", PLUGPLAY_REGKEY_DRIVER); }

    void Store(const void* bytes, size_t length) {
        const auto* p = static_cast<const uint8_t*>(bytes);
        // The value is exactly `length` bytes, so tests can store empty, partial, exact or
        // oversized records.
        ASSERT_TRUE(ksim::WriteStoredValue(DriverKey(), L"MixerKORALIN223", REG_BINARY, {p, p + length}));
    }

    // A missing value, wrong type or wrong size fails the test and returns a zeroed state, so
    // later comparisons fail too.
    MixerState Stored() const {
        ULONG type = 0;
        std::vector<uint8_t> data;
        MixerState m{};
        EXPECT_TRUE(ksim::ReadStoredValue(DriverKey(), L"MixerKORALIN223", &type, &data));
        EXPECT_EQ(type, REG_BINARY);
        EXPECT_EQ(data.size(), sizeof(MixerState));
        // Copies only when the size matches exactly, so a value of any other length is never read
        // into the record.
        if (data.size() == sizeof m) std::memcpy(&m, data.data(), sizeof m);
        return m;
    }

    // A valid state with something other than the default in every group.
    static MixerState Custom() {
        MixerState m = DefaultMixerState();
        m.rate = 96000;
        m.bufferFrames = 128;
        m.transferCount = 6;
        m.outMute[2] = 1;
        m.outVolume[1] = -1536;
        m.inVolume[0] = -256;
        m.metersDefault = 0;
        m.mixVirtual12 = 1;
        m.loopbackOff = 1;
        // Entries 0 and 3 are swapped, which keeps every map entry in range.
        m.channelMap[0] = 3;
        m.channelMap[3] = 0;
        m.routes[0][0] = RoutingRecord{1, 0, 2, 0, 1, 0, 0};
        m.routes[2][1].incomingCount = 1;
        m.routes[3][5] = RoutingRecord{1, 0, 1, 0, 5, 1, 0};
        return m;
    }

    // Compares every byte, so a difference in any field, reserved bytes included, counts.
    static bool Same(const MixerState& a, const MixerState& b) { return std::memcmp(&a, &b, sizeof a) == 0; }

    // The device goes and comes back on a new port, to be started afresh.
    void Replug() {
        // The old PDO is deleted and a new one is plugged, so fdo and record must be fetched
        // again. The virtual device object is reused and keeps its own settings.
        RemoveDevice();
        ASSERT_TRUE(bus->DeletePdo(pdo));
        pdo = bus->Plug(device);
        ASSERT_EQ(driver->DriverExtension->AddDevice(driver, pdo), STATUS_SUCCESS);
        fdo = pdo->AttachedDevice;
        record = RecordOf(fdo);
    }
};

TEST_F(StoredMixerState, WithNothingStoredTheDeviceStartsFromTheDefaults) {
    ASSERT_EQ(StartDevice(), STATUS_SUCCESS);
    EXPECT_TRUE(ksim::DebugLogContains("LoadRegistry C0000034\n")) << "the value was not found";
    const MixerState m = record->state->mixer;
    EXPECT_TRUE(Same(m, DefaultMixerState()));
    EXPECT_EQ(m.rate, 48000u);
    EXPECT_EQ(m.bufferFrames, 256u);
    EXPECT_EQ(m.transferCount, 4u);
    EXPECT_EQ(record->state->statusBlock->metersOn, 1u);
    EXPECT_EQ(TheSettings().sampleRate, 48000u);
    EXPECT_EQ(device.SampleRate(), 48000u);
    EXPECT_TRUE(device.Loopback());
    // The start applies the loaded state and saves it, so a value now exists where none did
    // before.
    EXPECT_TRUE(Same(Stored(), DefaultMixerState())) << "the start's apply saved it";
}

// Each stored length: the bytes stored over the defaults, nothing read past
// them, and a value longer than the record ignored entirely.
TEST_F(StoredMixerState, AStoredValueIsUsedUpToItsLengthAndAnOversizedOneNotAtAll) {
    const MixerState custom = Custom();
    // Bytes past the record are filler that differs from the defaults, so any read beyond the
    // stored length would change the state and fail Same.
    std::vector<uint8_t> source(4096, 0x5A);
    std::memcpy(source.data(), &custom, sizeof custom);
    for (size_t length : {size_t{0}, size_t{200}, size_t{852}, size_t{853}, size_t{900}, size_t{940}, size_t{4096}}) {
        SCOPED_TRACE("stored " + std::to_string(length) + " bytes");
        Store(source.data(), length);
        ksim::ClearDebugLog();
        ASSERT_EQ(StartDevice(), STATUS_SUCCESS);
        MixerState expected = DefaultMixerState();
        // A value that fits overlays its first `length` bytes on the defaults. A longer one is
        // ignored: 0 bytes gives the defaults, and 4096 gives the defaults plus the C0000023 line.
        if (length <= sizeof expected) std::memcpy(&expected, source.data(), length);
        EXPECT_EQ(ksim::DebugLogContains("LoadRegistry C0000023\n"), length > sizeof(MixerState));
        EXPECT_TRUE(Same(record->state->mixer, expected));
        EXPECT_EQ(TheSettings().bufferFrames, expected.bufferFrames);
        EXPECT_EQ(device.SampleRate(), expected.rate);
        // The device keeps a volume across the replug; one that was sent shows.
        if (expected.outVolume[1] != 0) {
            EXPECT_EQ(device.Volume(3, 2), static_cast<int16_t>(expected.outVolume[1]));
        }
        EXPECT_EQ(device.Loopback(), expected.loopbackOff == 0);
        EXPECT_EQ(record->state->statusBlock->metersOn, expected.metersDefault);
        // A fresh device record for the next length. The next Store overwrites the value before
        // that start.
        Replug();
    }
}

// Every field of bad is outside its accepted range except channelMap[0] and the custom routes.
TEST_F(StoredMixerState, OutOfRangeStoredFieldsAreReplacedInTheStateToo) {
    MixerState bad = Custom();
    bad.rate = 32000;
    bad.bufferFrames = 4096;
    bad.transferCount = 10;
    bad.channelMap[1] = 4;
    bad.channelMap[2] = 0xFFFFFFFF;
    bad.routes[1][2] = RoutingRecord{1, 3, 9, 0, 17, 1, 0};
    Store(&bad, sizeof bad);
    ASSERT_EQ(StartDevice(), STATUS_SUCCESS);
    const MixerState m = record->state->mixer;
    EXPECT_EQ(m.rate, 48000u);
    EXPECT_EQ(m.bufferFrames, 256u);
    EXPECT_EQ(m.transferCount, 4u);
    EXPECT_EQ(m.channelMap[0], 3u) << "in range: kept";
    // An out-of-range map entry falls back to its own index: 4 becomes 1 at index 1, and
    // 0xFFFFFFFF becomes 2 at index 2.
    EXPECT_EQ(m.channelMap[1], 1u);
    EXPECT_EQ(m.channelMap[2], 2u);
    EXPECT_EQ(m.routes[1][2].active, 0u) << "a route to a client and channel that do not exist is off";
    // The status block carries the corrected values, not the stored ones.
    const StatusBlock& sb = *record->state->statusBlock;
    EXPECT_EQ(sb.sampleRate, 48000u);
    EXPECT_EQ(sb.bufferFrames, 256u);
    EXPECT_EQ(sb.transferCount, 4u);
    EXPECT_EQ(device.SampleRate(), 48000u);
    EXPECT_EQ(Stored().rate, 48000u) << "what is saved is what runs";

    // Counts below the range are replaced as well, each on a freshly replugged device.
    for (uint32_t count : {0u, 1u}) {
        bad.transferCount = count;
        Store(&bad, sizeof bad);
        Replug();
        ASSERT_EQ(StartDevice(), STATUS_SUCCESS);
        EXPECT_EQ(record->state->mixer.transferCount, 4u) << count;
    }
}

TEST_F(StoredMixerState, AnUnreadableKeyOrAFailedSaveIsPrintedAndChangesNothingElse) {
    // The load's key open fails, so the start logs C0000022 and runs on the defaults.
    ksim::FailNextKeyOpens(1);
    ASSERT_EQ(StartDevice(), STATUS_SUCCESS);
    EXPECT_TRUE(ksim::DebugLogContains("LoadRegistry C0000022\n"));
    EXPECT_TRUE(Same(record->state->mixer, DefaultMixerState()));

    const uint64_t address = process.AllocateUser(sizeof(MixerState));
    MixerState next = DefaultMixerState();
    next.outVolume[1] = -1536;
    std::memcpy(process.Pointer(address), &next, sizeof next);
    // Only the save's value write fails. The apply still succeeds and changes the state in memory.
    ksim::FailNextValueWrites(1);
    ControlRequest apply = Block(ConfigurationGroup, CfgApplyMixer);
    // slot16 carries the user address of the record to apply.
    apply.slot16 = address;
    EXPECT_EQ(Send(apply).status, STATUS_SUCCESS);
    EXPECT_TRUE(ksim::DebugLogContains("SaveRegistry C000009A\n"));
    EXPECT_EQ(record->state->mixer.outVolume[1], -1536) << "the state in memory is the applied one";
    EXPECT_TRUE(Same(Stored(), DefaultMixerState())) << "the store kept the last good save";
    process.FreeUser(address);
}

TEST_F(StoredMixerState, AStartThatFailsBeforeLoadingLeavesTheStoredStateAlone) {
    const MixerState custom = Custom();
    Store(&custom, sizeof custom);
    // With every device request stalled, the start fails before loading anything, and its teardown
    // leaves no state.
    device.StallEverything(true);
    EXPECT_FALSE(NT_SUCCESS(StartDevice()));
    device.StallEverything(false);
    EXPECT_EQ(record->state, nullptr);
    EXPECT_TRUE(Same(Stored(), custom)) << "the teardown of the failed start saved nothing";
    ASSERT_EQ(StartDevice(), STATUS_SUCCESS);
    // Once the stall ends, the same stored record loads in full.
    EXPECT_TRUE(Same(record->state->mixer, custom));
}

TEST_F(StoredMixerState, EverySavePointWritesTheCurrentState) {
    ASSERT_EQ(StartDevice(), STATUS_SUCCESS);
    const uint64_t address = process.AllocateUser(sizeof(MixerState));
    auto withVolume = [&](int32_t volume) {
        MixerState m = record->state->mixer;
        m.outVolume[0] = volume;
        std::memcpy(process.Pointer(address), &m, sizeof m);
    };
    // One save point: its action, the least number of value writes it must cause, and a check on
    // what was stored.
    struct Row {
        const char* what;
        uint64_t writes;
        std::function<void()> act;
        std::function<bool(const MixerState&)> saved;
    };
    // Rows run in order and build on each other. The stop and removal rows expect the buffer size
    // and volume set by earlier rows.
    const Row rows[] = {
        {"3.2 apply", 1,
         [&] {
             withVolume(-100);
             ControlRequest b = Block(ConfigurationGroup, CfgApplyMixer);
             b.slot16 = address;
             EXPECT_EQ(Send(b).status, STATUS_SUCCESS);
         },
         [](const MixerState& m) { return m.outVolume[0] == -100; }},
        {"3.9 apply and save", 2,
         [&] {
             withVolume(-200);
             ControlRequest b = Block(ConfigurationGroup, CfgApplyAndSaveMixer);
             b.slot16 = address;
             EXPECT_EQ(Send(b).status, STATUS_SUCCESS);
         },
         [](const MixerState& m) { return m.outVolume[0] == -200; }},
        {"3.4 buffer size", 1,
         [&] {
             ControlRequest b = Block(ConfigurationGroup, CfgSetBufferSize);
             b.slot40 = 512;
             EXPECT_EQ(Send(b).status, STATUS_SUCCESS);
         },
         [](const MixerState& m) { return m.bufferFrames == 512; }},
        {"the device state's stop", 1, [&] { StopDeviceState(record->state); },
         [](const MixerState& m) { return m.bufferFrames == 512 && m.outVolume[0] == -200; }},
        {"teardown at removal", 2, [&] { RemoveDevice(); },
         [](const MixerState& m) { return m.bufferFrames == 512 && m.outVolume[0] == -200; }},
    };
    for (const Row& row : rows) {
        const uint64_t before = ksim::StoredValueWrites();
        row.act();
        // A lower bound only, so a save point that writes more than once still passes.
        EXPECT_GE(ksim::StoredValueWrites() - before, row.writes) << row.what;
        EXPECT_TRUE(row.saved(Stored())) << row.what;
        // The in-memory comparison runs only while record is non-null. Otherwise only the stored
        // value is checked.
        if (record) {
            EXPECT_TRUE(Same(Stored(), record->state->mixer)) << row.what;
        }
    }
    process.FreeUser(address);
}

TEST_F(StoredMixerState, ReadingAndApplyingTheSameStateSendsOnlyTheModeSequenceAndSaves) {
    ASSERT_EQ(StartDevice(), STATUS_SUCCESS);
    const uint64_t address = process.AllocateUser(sizeof(MixerState));
    // Reading the current state first makes the following apply a no-op change.
    ControlRequest get = Block(ConfigurationGroup, CfgGetMixer);
    get.slot16 = address;
    ASSERT_EQ(Send(get).status, STATUS_SUCCESS);
    device.ClearControlLog();
    const uint64_t writes = ksim::StoredValueWrites();
    ControlRequest apply = Block(ConfigurationGroup, CfgApplyMixer);
    apply.slot16 = address;
    ASSERT_EQ(Send(apply).status, STATUS_SUCCESS);
    const std::vector<usbsim::ControlRecord> log = device.ControlLog();
    // An unchanged state sends nothing per setting: only three one-byte transfers carrying the
    // fixed sequence below.
    ASSERT_EQ(log.size(), 3u);
    const uint8_t sequence[] = {0x5A, 0xA5, 2};
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(log[i].dataLength, 1u);
        EXPECT_EQ(log[i].data[0], sequence[i]);
    }
    // Exactly one save, a tighter check than the lower bound in the save-point table.
    EXPECT_EQ(ksim::StoredValueWrites(), writes + 1);
    process.FreeUser(address);
}

// Everything goes: the device, the driver, the bus. A new machine on the same
// state directory starts the device with what the first one saved.
TEST_F(StoredMixerState, ARestartedMachineStartsTheDeviceWithWhatWasSaved) {
    ASSERT_EQ(StartDevice(), STATUS_SUCCESS);
    const uint64_t address = process.AllocateUser(sizeof(MixerState));
    const MixerState custom = Custom();
    std::memcpy(process.Pointer(address), &custom, sizeof custom);
    ControlRequest apply = Block(ConfigurationGroup, CfgApplyAndSaveMixer);
    apply.slot16 = address;
    ASSERT_EQ(Send(apply).status, STATUS_SUCCESS);
    process.FreeUser(address);
    // Captured after the apply, so the comparison after restart uses what the driver kept, not
    // what was sent.
    const MixerState saved = record->state->mixer;

    RemoveDevice();
    bus->Shutdown();
    ksim::UnloadDriver(driver);
    driver = nullptr;
    // After unload, the pool holds the same allocations as at the start, so nothing from the first
    // machine is left behind.
    EXPECT_EQ(ksim::PoolOutstanding(), poolAtStart) << ksim::PoolReport();

    // A new virtual device with its own default settings. Rate, volume, mute and loopback seen
    // after the start can only come from the driver sending the stored state.
    usbsim::VirtualKoralin fresh;
    bus = std::make_unique<usbstack::UsbBus>();
    pdo = bus->Plug(fresh);
    NTSTATUS status;
    driver = ksim::LoadDriver(DriverEntry, L"\\Driver\\KoralinDRV", &status);
    ASSERT_EQ(status, STATUS_SUCCESS);
    ASSERT_EQ(driver->DriverExtension->AddDevice(driver, pdo), STATUS_SUCCESS);
    fdo = pdo->AttachedDevice;
    record = RecordOf(fdo);
    ksim::ClearDebugLog();
    ASSERT_EQ(StartDevice(), STATUS_SUCCESS);
    // No LoadRegistry line at all: the full-size value was found and read.
    EXPECT_FALSE(ksim::DebugLogContains("LoadRegistry"));
    EXPECT_TRUE(Same(record->state->mixer, saved));
    EXPECT_EQ(fresh.SampleRate(), 96000u);
    // outVolume[1] and outMute[2] from Custom show on the device as channel arguments 2 and 3.
    EXPECT_EQ(fresh.Volume(3, 2), -1536);
    EXPECT_TRUE(fresh.Mute(3, 3));
    EXPECT_FALSE(fresh.Loopback());
    EXPECT_EQ(TheSettings().bufferFrames, 128u);
    EXPECT_EQ(TheSettings().transferCount, 6u);
    RemoveDevice();
    bus->Shutdown();
}

}  // namespace
