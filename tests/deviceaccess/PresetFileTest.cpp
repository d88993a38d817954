// Routing preset files: the image on disk, short and long files, and the
// validation a loaded file passes.
#include "PresetFile.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <future>
#include <sys/stat.h>
#include <unistd.h>
#include <fstream>
#include <vector>

using namespace patchlane;

namespace {

// Each test gets a fresh directory from mkdtemp, and TearDown removes it along with everything
// written into it.
class PresetFiles : public ::testing::Test {
protected:
    void SetUp() override {
        char base[] = "/tmp/koralin-preset-XXXXXX";
        dir_ = ::mkdtemp(base);
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }
    std::filesystem::path File(const char* name) const { return dir_ / name; }

    // Reads the whole file, and a missing file reads as empty.
    static std::vector<uint8_t> Bytes(const std::filesystem::path& path) {
        std::ifstream in(path, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), {}};
    }
    // Creates the file or truncates it to exactly these bytes.
    static void WriteBytes(const std::filesystem::path& path, const std::vector<uint8_t>& bytes) {
        std::ofstream out(path, std::ios::binary);
        out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    }

    std::filesystem::path dir_;
};

// With no route set, the toggle passed as 1 is the only nonzero byte, at offset 132, and every
// other byte of kPresetFileSize is zero.
TEST_F(PresetFiles, AnUneditedRoutingSavesAsZerosButTheToggles) {
    RoutingRecord none[kClients][kClientChannels]{};
    ASSERT_TRUE(WritePresetFile(File("a.KoralinPatchlane"), PresetImage(none, 1, 0)));
    const auto bytes = Bytes(File("a.KoralinPatchlane"));
    ASSERT_EQ(bytes.size(), kPresetFileSize);
    for (size_t i = 0; i < bytes.size(); ++i) EXPECT_EQ(bytes[i], i == 132 ? 1 : 0) << "byte " << i;
}

// The whole-block compare shows that volume and loopback are dropped while only the toggle and the
// route survive, with every other byte zero.
TEST_F(PresetFiles, OnlyTheRoutingSliceOfAMixerStateIsSaved) {
    MixerState state = DefaultMixerState();
    state.outVolume[0] = -1536;
    state.loopbackOff = 1;
    state.mixVirtual34 = 1;
    state.routes[3][5] = {1, 2, 3, 4, 5, 6, 7};
    const MixerState image = PresetImage(state);
    MixerState expected{};
    expected.mixVirtual34 = 1;
    expected.routes[3][5] = state.routes[3][5];
    EXPECT_EQ(std::memcmp(&image, &expected, sizeof image), 0);
}

TEST_F(PresetFiles, AShortFileLoadsOverZerosAndAnEmptyOrMissingOneLoadsNothing) {
    MixerState full{};
    for (auto& client : full.routes)
        for (auto& r : client) r = {1, 1, 2, 0, 3, 1, 1};
    // The file holds the first 200 bytes of full, and full is zero outside its routes.
    std::vector<uint8_t> bytes(200);
    std::memcpy(bytes.data(), &full, bytes.size());
    WriteBytes(File("short"), bytes);
    const auto loaded = ReadPresetFile(File("short"));
    ASSERT_TRUE(loaded);
    // 200 bytes reach into route (0, 0) only: words 0-4 of it, nothing after.
    EXPECT_EQ(loaded->routes[0][0].active, 1u);
    // The muted word, word 5, sits at byte 200, so route (0, 0) starts at byte 180 and destIndex
    // (word 4, bytes 196-199) is still inside the file.
    EXPECT_EQ(loaded->routes[0][0].destIndex, 3u);
    EXPECT_EQ(loaded->routes[0][0].muted, 0u) << "byte 200 is past the file";
    // Every other route lies past the file and keeps the zeros it was loaded over.
    for (uint32_t k = 0; k < kClients; ++k)
        for (uint32_t c = 0; c < kClientChannels; ++c)
            if (k || c) {
                EXPECT_EQ(loaded->routes[k][c].active, 0u) << k << "," << c;
            }

    // An empty file gives no block at all, not a zero block, just as a missing file does.
    WriteBytes(File("empty"), {});
    EXPECT_FALSE(ReadPresetFile(File("empty")));
    EXPECT_FALSE(ReadPresetFile(File("missing")));
}

// Saving writes in place without truncating, so the length stays 2000 and the byte at
// kPresetFileSize keeps 0xEE. Loading stops at kPresetFileSize, so the trailing 0xEE bytes never
// reach the block.
TEST_F(PresetFiles, SavingOverALongerFileRewritesOnlyItsStartAndLoadingReadsOnlyThat) {
    WriteBytes(File("long"), std::vector<uint8_t>(2000, 0xEE));
    MixerState image{};
    image.routes[2][1] = {1, 0, 0, 0, 4, 0, 0};
    ASSERT_TRUE(WritePresetFile(File("long"), image));
    const auto bytes = Bytes(File("long"));
    ASSERT_EQ(bytes.size(), 2000u);
    EXPECT_EQ(std::memcmp(bytes.data(), &image, sizeof image), 0);
    EXPECT_EQ(bytes[kPresetFileSize], 0xEE);
    const auto loaded = ReadPresetFile(File("long"));
    ASSERT_TRUE(loaded);
    EXPECT_EQ(std::memcmp(&*loaded, &image, sizeof image), 0);
}

TEST_F(PresetFiles, AFileThatCannotBeCreatedReportsFailure) {
    // The parent directory does not exist, so the open fails and the write reports false.
    EXPECT_FALSE(WritePresetFile(File("no-such-dir/x.KoralinPatchlane"), MixerState{}));
}

// A pipe in a preset's place is refused at once, loading or saving: waiting
// for a peer that never comes would hold the panel or koralinctl for good.
TEST_F(PresetFiles, APipeInThePresetsPlaceIsRefusedWithoutWaiting) {
    // Opening a FIFO for reading waits for a writer, and opening it for writing waits for a
    // reader, so a plain open here would block.
    const auto pipe = File("pipe.KoralinPatchlane");
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    // Opens the other end without blocking, which frees a caller held in open().
    auto freeHeldCaller = [&](int flags) {
        const int fd = ::open(pipe.c_str(), flags | O_NONBLOCK);
        if (fd >= 0) ::close(fd);
    };
    // Each call runs on its own thread with two seconds to return. If it is still held, opening
    // the other end releases it, so get() returns and the test fails instead of hanging.
    auto load = std::async(std::launch::async, [&] { return ReadPresetFile(pipe).has_value(); });
    if (load.wait_for(std::chrono::seconds(2)) != std::future_status::ready) {
        freeHeldCaller(O_WRONLY);
        ADD_FAILURE() << "loading waited for a writer";
    }
    // Either way the call must report failure.
    EXPECT_FALSE(load.get());
    auto save = std::async(std::launch::async, [&] { return WritePresetFile(pipe, MixerState{}); });
    if (save.wait_for(std::chrono::seconds(2)) != std::future_status::ready) {
        freeHeldCaller(O_RDONLY);
        ADD_FAILURE() << "saving waited for a reader";
    }
    EXPECT_FALSE(save.get());
}

// One route at a time with one bad word; what validation leaves of it.
struct BadWord {
    const char* what;
    RoutingRecord in;
    RoutingRecord out;
};
// A negative muted, incomingCount or word 3 is zeroed and the route stays active. A destIndex of 6
// or 0xFFFFFFFF turns the route off and zeroes destIndex. A destType of 4 or 7 turns the route off
// and zeroes destType, leaving the other words, even word 6's 9, untouched.
const BadWord kBadWords[] = {
    {"muted negative", {1, 0, 2, 0, 1, 0xFFFFFFFF, 0}, {1, 0, 2, 0, 1, 0, 0}},
    {"incomingCount negative", {0, 0x80000000, 0, 0, 0, 0, 0}, {0, 0, 0, 0, 0, 0, 0}},
    {"word 3 negative", {1, 1, 0, 0xFFFFFFFE, 2, 1, 0}, {1, 1, 0, 0, 2, 1, 0}},
    {"destIndex 6", {1, 0, 2, 0, 6, 0, 0}, {0, 0, 2, 0, 0, 0, 0}},
    {"destIndex negative is large unsigned", {1, 0, 0, 0, 0xFFFFFFFF, 0, 0}, {0, 0, 0, 0, 0, 0, 0}},
    {"destType 7", {1, 0, 7, 0, 3, 0, 0}, {0, 0, 0, 0, 3, 0, 0}},
    {"destType 4", {1, 3, 4, 0, 5, 1, 9}, {0, 3, 0, 0, 5, 1, 9}},
};

// ValidatePreset returns true when it changed something. A second call returning false shows the
// corrected block passes, and the good route (0, 0) and mixVirtual12 stay untouched.
TEST(PresetValidation, EachBadWordIsClearedAndReportedOnce) {
    for (const BadWord& w : kBadWords) {
        MixerState image{};
        image.mixVirtual12 = 1;
        image.routes[1][3] = w.in;
        image.routes[0][0] = {1, 1, 0, 0, 0, 0, 0};
        EXPECT_TRUE(ValidatePreset(image)) << w.what;
        EXPECT_EQ(std::memcmp(&image.routes[1][3], &w.out, sizeof w.out), 0) << w.what;
        EXPECT_EQ(image.routes[0][0].active, 1u) << w.what << ": a good route stays";
        EXPECT_EQ(image.mixVirtual12, 1u);
        EXPECT_FALSE(ValidatePreset(image)) << w.what << ": a corrected block is consistent";
    }
}

TEST(PresetValidation, WordSixAndBytesOutsideTheRoutesAreNotExamined) {
    MixerState image{};
    std::memset(&image, 0xFF, offsetof(MixerState, routes));
    // These values all pass: incomingCount 6, word 3 at 7, destType 3, destIndex 5 and muted 1.
    // Word 6 at 0xFFFFFFFF is never examined.
    image.routes[3][5] = {1, 6, 3, 7, 5, 1, 0xFFFFFFFF};
    const MixerState before = image;
    // The call returns false and changes no byte, including the 0xFF bytes before the routes.
    EXPECT_FALSE(ValidatePreset(image));
    EXPECT_EQ(std::memcmp(&image, &before, sizeof image), 0);
}

}  // namespace
