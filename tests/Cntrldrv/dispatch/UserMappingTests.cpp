// Memory KoralinDRV maps into user processes is unmapped only in the process
// that holds it: at once for the handle that made the mapping, otherwise at
// that handle's cleanup, and never left behind when a process ends.
#include "ControlRequestFields.h"
#include "DriverFixture.h"
#include "SharedBuffer.h"

namespace {

class UserMappings : public DriverFixture {
protected:
    void SetUp() override {
        DriverFixture::SetUp();
        ASSERT_EQ(StartDevice(), STATUS_SUCCESS);
        NTSTATUS status;
        otherFile = ksim::OpenDeviceObject(other.get(), fdo, &status);
        ASSERT_EQ(status, STATUS_SUCCESS);
    }
    void TearDown() override {
        otherFile.reset();
        other.reset();
        DriverFixture::TearDown();
    }
    // One command on the other process's handle.
    NTSTATUS SendFromOther(ControlRequest& b) {
        std::vector<uint8_t> out;
        ksim::IoResult r = otherFile->DeviceIoControl(IOCTL_KRL_COMMAND, &b, sizeof b, &out, sizeof b);
        if (NT_SUCCESS(r.status)) std::memcpy(&b, out.data(), sizeof b);
        return r.status;
    }
    static ControlRequest MapRequest(uint32_t group, uint32_t command, uint32_t mode) {
        ControlRequest b = Block(group, command);
        MapStatusBlockFields::Mode(b) = mode;
        return b;
    }
    // The ASIO side of this process: its status block mapping and a shared
    // buffer under that mapping's token.
    uint64_t MapAsioAndAllocate() {
        ControlRequest map = MapRequest(StreamGroup, StrMapStatusBlock, 1);
        EXPECT_EQ(Send(map).status, STATUS_SUCCESS);
        const uint64_t result = process.AllocateUser(8);
        ControlRequest alloc = Block(StreamGroup, StrAllocSharedBuffer);
        SharedBufferFields::MappingMode(alloc) = 1;
        SharedBufferFields::Size(alloc) = 8192;
        SharedBufferFields::ResultAddress(alloc) = result;
        SharedBufferFields::Key(alloc) = MapStatusBlockFields::Token(map);
        EXPECT_EQ(Send(alloc).status, STATUS_SUCCESS);
        EXPECT_NE(g_sharedBuffer.kernelAddress, nullptr);
        process.FreeUser(result);
        return MapStatusBlockFields::Token(map);
    }

    std::unique_ptr<ksim::LocalProcess> other = std::make_unique<ksim::LocalProcess>(2000);
    std::shared_ptr<ksim::IoFile> otherFile;
};

// Another process's unmap request, or a key that makes the driver give up
// another process's buffer: the driver lets go at once, the mapping goes at
// the owner's cleanup, in the owner's process.
TEST_F(UserMappings, AnotherProcessLettingGoLeavesTheUnmappingToTheOwnersCleanup) {
    struct Row {
        const char* what;
        size_t mappings;  // what this process holds before the other one acts
        std::function<void()> act;
        std::function<void()> check;
    };
    const Row rows[] = {
        {"the panel slot released from another process", 1,
         [&] {
             ControlRequest mine = MapRequest(ConfigurationGroup, CfgMapStatusBlock, 1);
             ASSERT_EQ(Send(mine).status, STATUS_SUCCESS);
             ControlRequest unmap = MapRequest(ConfigurationGroup, CfgMapStatusBlock, 0);
             EXPECT_EQ(SendFromOther(unmap), STATUS_SUCCESS);
         },
         [&] { EXPECT_EQ(record->state->panelMapping.token, 0u) << "the slot forgot it"; }},
        {"the shared buffer given up for another key", 2,
         [&] {
             const uint64_t key = MapAsioAndAllocate();
             ControlRequest ring = Block(StreamGroup, StrSetChannelRing);
             ChannelRingFields::Address(ring) = 0x1000;
             ChannelRingFields::Key(ring) = key + 1;
             EXPECT_EQ(SendFromOther(ring), STATUS_SUCCESS);
         },
         [&] { EXPECT_EQ(g_sharedBuffer.kernelAddress, nullptr) << "no device uses it any more"; }},
        {"the ASIO slot mapped again from another process", 2,
         [&] {
             MapAsioAndAllocate();
             ControlRequest again = MapRequest(StreamGroup, StrMapStatusBlock, 1);
             EXPECT_EQ(SendFromOther(again), STATUS_SUCCESS);
             EXPECT_EQ(other->MappingCount(), 1u);
         },
         [&] { EXPECT_NE(record->state->asioMapping.token, 0u) << "the slot holds the new mapping"; }},
    };
    for (const Row& row : rows) {
        row.act();
        EXPECT_TRUE(TakeViolations().empty()) << row.what << ": nothing unmapped from the wrong process";
        row.check();
        EXPECT_EQ(process.MappingCount(), row.mappings) << row.what << ": still mapped in the owner";
        file->Close();
        file.reset();
        EXPECT_EQ(process.MappingCount(), 0u) << row.what << ": unmapped at the owner's cleanup";
        EXPECT_TRUE(TakeViolations().empty()) << row.what;
        // The other process's own mapping goes with its own handle.
        otherFile->Close();
        EXPECT_EQ(other->MappingCount(), 0u) << row.what;
        NTSTATUS status;
        otherFile = ksim::OpenDeviceObject(other.get(), fdo, &status);
        ASSERT_EQ(status, STATUS_SUCCESS);
    }
}

// A process that ends with its handle open still loses nothing to the
// driver: its handles close first, and their cleanup unmaps in its context.
TEST_F(UserMappings, AProcessEndingWithItsHandleOpenLeavesNoMappingBehind) {
    ControlRequest panel = MapRequest(ConfigurationGroup, CfgMapStatusBlock, 1);
    ASSERT_EQ(SendFromOther(panel), STATUS_SUCCESS);
    ASSERT_EQ(other->MappingCount(), 1u);
    other.reset();
    EXPECT_TRUE(TakeViolations().empty());
    // The device no longer maps anything, so its removal unmaps nothing either.
    RemoveDevice();
    EXPECT_TRUE(TakeViolations().empty());
}

// A process that cannot take a mapping raises inside the mapping call: the
// driver catches it, maps nothing and leaves the caller's answer untouched.
TEST_F(UserMappings, AMappingTheProcessCannotTakeIsRefusedNotFatal) {
    process.FailNextMaps(1);
    ControlRequest panel = MapRequest(ConfigurationGroup, CfgMapStatusBlock, 1);
    MapStatusBlockFields::Address(panel) = 0xAAAA;
    MapStatusBlockFields::Token(panel) = 0xBBBB;
    EXPECT_EQ(Send(panel).status, STATUS_SUCCESS);
    EXPECT_EQ(MapStatusBlockFields::Address(panel), 0xAAAAu) << "nothing returned";
    EXPECT_EQ(MapStatusBlockFields::Token(panel), 0xBBBBu);
    EXPECT_EQ(record->state->panelMapping.token, 0u);

    ControlRequest map = MapRequest(StreamGroup, StrMapStatusBlock, 1);
    ASSERT_EQ(Send(map).status, STATUS_SUCCESS);
    const uint64_t result = process.AllocateUser(8);
    *static_cast<uint64_t*>(process.Pointer(result)) = 0x1234;
    ControlRequest alloc = Block(StreamGroup, StrAllocSharedBuffer);
    SharedBufferFields::Size(alloc) = 8192;
    SharedBufferFields::ResultAddress(alloc) = result;
    SharedBufferFields::Key(alloc) = MapStatusBlockFields::Token(map);
    process.FailNextMaps(1);
    EXPECT_EQ(Send(alloc).status, STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(g_sharedBuffer.kernelAddress, nullptr);
    EXPECT_EQ(*static_cast<uint64_t*>(process.Pointer(result)), 0x1234u) << "nothing written";
    EXPECT_EQ(process.MappingCount(), 1u) << "only the ASIO status block mapping";
    process.FreeUser(result);
}

// Removal with a handle still open: the device object stays until the
// handle closes, and its cleanup still cancels the parked notification and
// unmaps the status block in the handle's process.
TEST_F(UserMappings, AHandleOpenAcrossRemovalIsStillCleanedUp) {
    ControlRequest panel = MapRequest(ConfigurationGroup, CfgMapStatusBlock, 1);
    ASSERT_EQ(Send(panel).status, STATUS_SUCCESS);
    ControlRequest park = Block(StreamGroup, NotifyPark);
    ksim::IoResult parked{};
    File().DeviceIoControlAsync(IOCTL_KRL_NOTIFY, &park, sizeof park, sizeof park,
                                [&](const ksim::IoResult& r, const std::vector<uint8_t>&) { parked = r; });
    otherFile.reset();
    EXPECT_EQ(ksim::SendPnp(pdo, IRP_MN_REMOVE_DEVICE), STATUS_SUCCESS);
    EXPECT_TRUE(ksim::IsDeletePending(fdo)) << "the open handle holds the device object";
    EXPECT_EQ(process.MappingCount(), 1u);
    file->Close();
    EXPECT_EQ(parked.status, STATUS_CANCELLED);
    EXPECT_EQ(process.MappingCount(), 0u);
    EXPECT_TRUE(TakeViolations().empty());
    file.reset();
    fdo = nullptr;
    record = nullptr;
}

}  // namespace
