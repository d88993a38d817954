// The platform's device services as a driver meets them: registry calls of a
// device key over the settings store, device objects that outlive their
// deletion while referenced, and pool blocks of a page or more on a page (in
// machine mode: sections a client can map, with a guard page after them).
#include "KernelFixture.h"
#include "kernel/SettingsStore.h"

#include <sys/mman.h>
#include <sys/stat.h>
#include <vector>

namespace {

class DeviceServices : public KernelFixture {
protected:
    void SetUp() override {
        KernelFixture::SetUp();
        driver = ksim::CreateBuiltinDriver(L"\\Driver\\Bus");
        ASSERT_EQ(IoCreateDevice(driver, 0, nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &pdo), STATUS_SUCCESS);
        ksim::MarkPhysicalDevice(pdo, L"ROOT\\SAMPLE\\0000");
    }
    void TearDown() override {
        if (pdo) IoDeleteDevice(pdo);
        ksim::DeleteBuiltinDriver(driver);
        KernelFixture::TearDown();
    }
    PDRIVER_OBJECT driver = nullptr;
    PDEVICE_OBJECT pdo = nullptr;
};

TEST_F(DeviceServices, AValueQueriedWithFullInformationFollowsTheBufferRules) {
    HANDLE key = nullptr;
    ASSERT_EQ(IoOpenDeviceRegistryKey(pdo, PLUGPLAY_REGKEY_DRIVER, KEY_ALL_ACCESS, &key), STATUS_SUCCESS);
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, L"Value");
    ULONG needed = 0;
    std::vector<uint8_t> buffer(256, 0xAB);
    EXPECT_EQ(ZwQueryValueKey(key, &name, KeyValueFullInformation, buffer.data(), 256, &needed),
              STATUS_OBJECT_NAME_NOT_FOUND);

    uint8_t data[100];
    for (size_t i = 0; i < sizeof data; ++i) data[i] = static_cast<uint8_t>(i);
    ASSERT_EQ(ZwSetValueKey(key, &name, 0, REG_BINARY, data, sizeof data), STATUS_SUCCESS);
    const ULONG fixed = offsetof(KEY_VALUE_FULL_INFORMATION, Name);
    struct Row {
        ULONG length;
        NTSTATUS status;
    };
    ULONG total = 0;
    ZwQueryValueKey(key, &name, KeyValueFullInformation, buffer.data(), 0, &total);
    const Row rows[] = {{0, STATUS_BUFFER_TOO_SMALL},
                        {fixed - 1, STATUS_BUFFER_TOO_SMALL},
                        {fixed, STATUS_BUFFER_OVERFLOW},
                        {total - 1, STATUS_BUFFER_OVERFLOW},
                        {total, STATUS_SUCCESS}};
    for (const Row& row : rows) {
        std::fill(buffer.begin(), buffer.end(), 0xAB);
        EXPECT_EQ(ZwQueryValueKey(key, &name, KeyValueFullInformation, buffer.data(), row.length, &needed), row.status)
            << row.length;
        EXPECT_EQ(needed, total);
        EXPECT_EQ(buffer[row.length], 0xAB) << "nothing written past " << row.length;
        if (row.length < fixed) continue;
        const auto* info = reinterpret_cast<const KEY_VALUE_FULL_INFORMATION*>(buffer.data());
        EXPECT_EQ(info->Type, REG_BINARY);
        EXPECT_EQ(info->DataLength, sizeof data);
        EXPECT_EQ(info->NameLength, 5 * sizeof(WCHAR));
        if (NT_SUCCESS(row.status)) {
            EXPECT_EQ(std::memcmp(buffer.data() + info->DataOffset, data, sizeof data), 0);
        }
    }
    EXPECT_EQ(ZwClose(key), STATUS_SUCCESS);

    // Only a physical device object has device keys, and a read-only key takes no writes.
    PDEVICE_OBJECT plain = nullptr;
    ASSERT_EQ(IoCreateDevice(driver, 0, nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &plain), STATUS_SUCCESS);
    EXPECT_EQ(IoOpenDeviceRegistryKey(plain, PLUGPLAY_REGKEY_DRIVER, KEY_READ, &key), STATUS_INVALID_DEVICE_REQUEST);
    IoDeleteDevice(plain);
    ASSERT_EQ(IoOpenDeviceRegistryKey(pdo, PLUGPLAY_REGKEY_DRIVER, KEY_READ, &key), STATUS_SUCCESS);
    EXPECT_EQ(ZwSetValueKey(key, &name, 0, REG_BINARY, data, sizeof data), STATUS_ACCESS_DENIED);
    ZwClose(key);
}

TEST_F(DeviceServices, RegistryMisuseIsReported) {
    HANDLE key = nullptr;
    ASSERT_EQ(IoOpenDeviceRegistryKey(pdo, PLUGPLAY_REGKEY_DRIVER, KEY_READ, &key), STATUS_SUCCESS);
    ksim::RunAtDispatch([&] {
        UNICODE_STRING name;
        RtlInitUnicodeString(&name, L"Value");
        ULONG needed;
        uint8_t b[64];
        ZwQueryValueKey(key, &name, KeyValueFullInformation, b, sizeof b, &needed);
    });
    EXPECT_EQ(TakeViolations(), std::vector<std::string>{"registry-above-passive"});
    ZwClose(key);
    ZwClose(key);
    EXPECT_EQ(TakeViolations(), std::vector<std::string>{"handle-close-unknown"});
    ASSERT_EQ(IoOpenDeviceRegistryKey(pdo, PLUGPLAY_REGKEY_DRIVER, KEY_READ, &key), STATUS_SUCCESS);
    EXPECT_EQ(ksim::PoolOutstanding(MakePoolTag("Key ")), 1u) << "a key left open shows as pool";
    ZwClose(key);
}

TEST_F(DeviceServices, AReferencedDeviceOutlivesItsDeletionUntilTheLastReference) {
    PDEVICE_OBJECT device = nullptr;
    ASSERT_EQ(IoCreateDevice(driver, 16, nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &device), STATUS_SUCCESS);
    const uint64_t before = ksim::PoolOutstanding();
    ObReferenceObject(device);
    IoDeleteDevice(device);
    EXPECT_EQ(ksim::PoolOutstanding(), before) << "still referenced: not freed";
    EXPECT_EQ(driver->DeviceObject, pdo) << "but gone from its driver";
    ObDereferenceObject(device);
    EXPECT_EQ(ksim::PoolOutstanding(), before - 1);
    EXPECT_TRUE(TakeViolations().empty());

    PDEVICE_OBJECT top = IoGetAttachedDeviceReference(pdo);
    EXPECT_EQ(top, pdo);
    EXPECT_EQ(pdo->ReferenceCount, 1);
    ObDereferenceObject(top);
    ObDereferenceObject(top);
    EXPECT_EQ(TakeViolations(), std::vector<std::string>{"object-reference-underflow"});
}

TEST_F(DeviceServices, PoolBlocksOfAPageOrMoreStartOnAPage) {
    for (SIZE_T bytes : {SIZE_T{4096}, SIZE_T{4097}, SIZE_T{3 * 4096 + 80}}) {
        void* p = ExAllocatePoolWithTag(NonPagedPool, bytes, MakePoolTag("Test"));
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 4096, 0u) << bytes;
        ExFreePoolWithTag(p, MakePoolTag("Test"));
    }
}

// In-process tests keep ordinary allocations (AddressSanitizer sees them);
// koralind turns sections on.
TEST_F(DeviceServices, BigBlocksAreSectionsOnlyInMachineMode) {
    void* p = ExAllocatePoolWithTag(NonPagedPool, 2 * 4096, MakePoolTag("Test"));
    ASSERT_NE(p, nullptr);
    ksim::SectionView view{};
    EXPECT_FALSE(ksim::FindSection(p, 2 * 4096, &view));
    ExFreePoolWithTag(p, MakePoolTag("Test"));
}

// A client is given the descriptor of a section, which grants every page of
// it: so a mapping is the block's pages whole or is refused, never a part of
// a bigger block (Windows maps the MDL's pages and no others). The block's
// last page is followed by an inaccessible one, so an overrun faults.
TEST_F(DeviceServices, AMachineSectionIsMappedWholeOrNotAtAllAndAnOverrunFaults) {
    constexpr SIZE_T kBytes = 2 * 4096 + 80;  // three pages
    ksim::SetPoolSections(true);
    auto* p = static_cast<uint8_t*>(ExAllocatePoolWithTag(NonPagedPool, kBytes, MakePoolTag("Test")));
    ksim::SetPoolSections(false);
    ASSERT_NE(p, nullptr);

    ksim::SectionView view{};
    ASSERT_TRUE(ksim::FindSection(p, kBytes, &view));
    EXPECT_EQ(view.offset, 0u);
    EXPECT_EQ(view.sectionLength, 3u * 4096);
    struct stat st {};
    ASSERT_EQ(::fstat(view.fd, &st), 0);
    EXPECT_EQ(st.st_size, 3 * 4096) << "the descriptor grants the block's pages and nothing else";
    void* other = ::mmap(nullptr, 3 * 4096, PROT_READ, MAP_SHARED, view.fd, 0);
    ASSERT_NE(other, MAP_FAILED);
    p[kBytes - 1] = 0x5A;
    EXPECT_EQ(static_cast<uint8_t*>(other)[kBytes - 1], 0x5A) << "one memory, seen from both sides";
    ::munmap(other, 3 * 4096);

    struct Range {
        size_t offset, length;
    };
    for (Range r : {Range{0, 4096}, Range{0, 2 * 4096}, Range{4096, 2 * 4096}, Range{2 * 4096, 80},
                    Range{0, 4 * 4096}})
        EXPECT_FALSE(ksim::FindSection(p + r.offset, r.length, &view)) << r.offset << "+" << r.length;
    EXPECT_TRUE(ksim::FindSection(p, 2 * 4096 + 1, &view)) << "the same pages";

    EXPECT_DEATH(static_cast<volatile uint8_t*>(p)[3 * 4096] = 1, "");
    ExFreePoolWithTag(p, MakePoolTag("Test"));
}

}  // namespace
