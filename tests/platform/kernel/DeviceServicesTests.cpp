// The platform's device services as a driver meets them: registry calls of a
// device key over the settings store, device objects that outlive their
// deletion while referenced, and pool blocks of a page or more on a page (in
// machine mode: sections a client can map, with a guard page after them).
#include "KernelFixture.h"
#include "kernel/SettingsStore.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>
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
    // The one value file in the store.
    std::string StoredFile() const {
        std::string file;
        for (const auto& entry : std::filesystem::recursive_directory_iterator(stateDirectory))
            if (entry.is_regular_file()) file = entry.path().string();
        return file;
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

// Key paths come from bus drivers' ids and value names from drivers: whatever
// text they hold, every value lands inside the state directory, and two
// different names never share a file.
TEST_F(DeviceServices, AnyKeyOrValueNameStaysInsideTheStateDirectoryInAFileOfItsOwn) {
    const std::string store = stateDirectory + "/store";
    ksim::SetStateDirectory(store);
    struct Row {
        std::wstring key, value;
    };
    const Row rows[] = {
        {L"..\\..\\escaped", L"Value"},  // <store>/registry/../.. is the directory the store is in
        {L"Machine\\..\\..\\..\\escaped", L"Value"},
        {L"Machine", L"Value"},
        {L"Machine\\.", L"Value"},      // not the key above
        {L"Machine\\A.value", L"Value"},  // not the value A below
        {L"Machine", L"A"},
        {L"Machine", L"A.value.new"},
        {L"Machine", L".."},
        {L"Machine", L"a/b"},
        {L"Machine", std::wstring(1, wchar_t(0x10000))},
        {L"Machine", std::wstring(1, wchar_t(0x1000)) + L"0"},
    };
    for (size_t i = 0; i < std::size(rows); ++i)
        EXPECT_TRUE(ksim::WriteStoredValue(rows[i].key, rows[i].value, REG_BINARY, {static_cast<uint8_t>(i)})) << i;
    for (size_t i = 0; i < std::size(rows); ++i) {
        ULONG type = 0;
        std::vector<uint8_t> data;
        ASSERT_TRUE(ksim::ReadStoredValue(rows[i].key, rows[i].value, &type, &data)) << i;
        EXPECT_EQ(data, std::vector<uint8_t>{static_cast<uint8_t>(i)}) << "row " << i << " shares a file";
    }
    for (const auto& entry : std::filesystem::directory_iterator(stateDirectory))
        EXPECT_EQ(entry.path().filename(), "store") << "written outside the state directory: " << entry.path();
}

// A store someone tampered with. A value file that is a pipe or a device is
// no value, and nobody waits on it.
TEST_F(DeviceServices, AValueFileThatIsNoPlainFileIsNoValue) {
    const std::wstring key = L"Machine\\Enum\\ROOT\\SAMPLE\\0000\\Driver";
    ASSERT_TRUE(ksim::WriteStoredValue(key, L"Value", REG_BINARY, {1, 2, 3}));
    const std::string file = StoredFile();
    ASSERT_FALSE(file.empty());
    ULONG type = 0;
    std::vector<uint8_t> data;

    std::filesystem::remove(file);
    ASSERT_EQ(mkfifo(file.c_str(), 0600), 0);
    auto read = std::async(std::launch::async, [&] {
        ULONG t = 0;
        std::vector<uint8_t> d;
        return ksim::ReadStoredValue(key, L"Value", &t, &d);
    });
    const bool answered = read.wait_for(std::chrono::seconds(2)) == std::future_status::ready;
    if (!answered) close(open(file.c_str(), O_WRONLY | O_NONBLOCK));  // let the stuck reader go
    ASSERT_TRUE(answered) << "a read waits on a pipe in the store";
    EXPECT_FALSE(read.get());

    std::filesystem::remove(file);
    std::filesystem::create_symlink("/dev/zero", file);
    EXPECT_FALSE(ksim::ReadStoredValue(key, L"Value", &type, &data)) << "a device is no value";
    std::filesystem::remove(file);
    // Bigger than any value the store writes (sparse: nothing is written).
    ASSERT_EQ(close(open(file.c_str(), O_WRONLY | O_CREAT, 0600)), 0);
    std::filesystem::resize_file(file, (uintmax_t{1} << 20) + 5);
    EXPECT_FALSE(ksim::ReadStoredValue(key, L"Value", &type, &data)) << "no value is that big";
    std::vector<uint8_t> huge((size_t{1} << 20) + 1);
    HANDLE handle = nullptr;
    ASSERT_EQ(IoOpenDeviceRegistryKey(pdo, PLUGPLAY_REGKEY_DRIVER, KEY_ALL_ACCESS, &handle), STATUS_SUCCESS);
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, L"Value");
    EXPECT_EQ(ZwSetValueKey(handle, &name, 0, REG_BINARY, huge.data(), static_cast<ULONG>(huge.size())),
              STATUS_INSUFFICIENT_RESOURCES);
    ZwClose(handle);
}

// A value is written aside and renamed into place: through no link planted
// where it is written aside, and whole even while another write of the same
// value runs (every read finds one write or the other).
TEST_F(DeviceServices, AWriteFollowsNoPlantedLinkAndNeverTearsAValue) {
    const std::wstring key = L"Machine\\Enum\\ROOT\\SAMPLE\\0000\\Driver";
    ASSERT_TRUE(ksim::WriteStoredValue(key, L"Value", REG_BINARY, {1, 2, 3}));
    const std::string file = StoredFile();
    ASSERT_FALSE(file.empty());
    const std::string outside = stateDirectory + "-outside";
    std::ofstream(outside) << "untouched";
    std::filesystem::create_symlink(outside, file + ".new");
    EXPECT_TRUE(ksim::WriteStoredValue(key, L"Value", REG_BINARY, {4, 5}));
    std::string text;
    std::getline(std::ifstream(outside), text);
    std::filesystem::remove(outside);
    EXPECT_EQ(text, "untouched") << "the write followed a planted link";
    ULONG type = 0;
    std::vector<uint8_t> data;
    ASSERT_TRUE(ksim::ReadStoredValue(key, L"Value", &type, &data));
    EXPECT_EQ(data, (std::vector<uint8_t>{4, 5}));

    std::atomic<bool> writing{true};
    auto writer = [&](uint8_t fill) {
        const std::vector<uint8_t> value(8192, fill);
        for (int i = 0; i < 200; ++i) EXPECT_TRUE(ksim::WriteStoredValue(key, L"Value", REG_BINARY, value));
    };
    std::thread a(writer, uint8_t{0xAA}), b(writer, uint8_t{0xBB});
    std::thread reader([&] {
        while (writing) {
            ULONG t = 0;
            std::vector<uint8_t> d;
            if (!ksim::ReadStoredValue(key, L"Value", &t, &d) || d == std::vector<uint8_t>{4, 5}) continue;
            const bool whole = d.size() == 8192 && std::count(d.begin(), d.end(), d[0]) == 8192;
            EXPECT_TRUE(whole) << "a torn value of " << d.size() << " bytes";
            if (!whole) return;
        }
    });
    a.join();
    b.join();
    writing = false;
    reader.join();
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
