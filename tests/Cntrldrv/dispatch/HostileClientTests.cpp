// A client that sends whatever it likes: random blocks on both codes, with
// random caller addresses, handles, ring addresses and settings, while the
// engine streams. The kernel side must answer each with a status, never
// crash, corrupt or leak, and keep streaming.
#include "DriverFixture.h"
#include "SharedBuffer.h"
#include "SharedRing.h"
#include "StatusBlock.h"

#include <random>

namespace {

TEST_F(DriverFixture, RandomRequestsFromAHostileClientLeaveTheDriverSoundAndStreaming) {
    ASSERT_EQ(StartDevice(), STATUS_SUCCESS);
    std::mt19937_64 rng(20261213);
    const uint64_t userBuffer = process.AllocateUser(4096);
    HANDLE event = process.CreateEvent(true, false);
    auto pick = [&](std::initializer_list<uint64_t> values) {
        return *(values.begin() + static_cast<ptrdiff_t>(rng() % values.size()));
    };
    size_t pending = 0;
    for (int i = 0; i < 3000; ++i) {
        ControlRequest b;
        auto* raw = reinterpret_cast<uint8_t*>(&b);
        for (size_t k = 0; k < sizeof b; ++k) raw[k] = static_cast<uint8_t>(rng());
        b.group = static_cast<uint32_t>(pick({0, 1, 2, 3, 4, 0xFFFFFFFF}));
        b.command = static_cast<uint32_t>(rng() % 24);
        // Addresses and handles that are sometimes real, sometimes near misses.
        const uint64_t addresses[] = {rng(), 0, userBuffer, userBuffer + 4096 - 8, userBuffer + 4090,
                                      reinterpret_cast<uintptr_t>(event)};
        b.slot16 = addresses[rng() % 6];
        b.slot80 = addresses[rng() % 6];
        b.slot56 = addresses[rng() % 6];
        b.slot76 = static_cast<uint32_t>(pick({0, 64, 4096, 1u << 20, 0xFFFFFFFF}));
        b.slot40 = static_cast<uint32_t>(pick({0, 31, 32, 48000, 4096, 0xFFFFFFFF, rng()}));
        b.slot72 = static_cast<uint32_t>(rng() % 3);
        const ULONG code = (rng() % 4 == 0) ? IOCTL_KRL_NOTIFY : IOCTL_KRL_COMMAND;
        const ULONG length = (rng() % 16 == 0) ? static_cast<ULONG>(rng() % 136) : 136;
        ksim::IoResult r = File().DeviceIoControlAsync(code, &b, length, length, nullptr);
        if (r.status == STATUS_PENDING) {
            ++pending;
        } else {
            // A refused request carries no information; a served one its output length.
            EXPECT_TRUE(r.information == 0 || r.information == 136);
        }
        if (i % 50 == 0) clock.Advance(2 * ksim::kTicksPerMillisecond);
        ASSERT_TRUE(TakeViolations().empty()) << "request " << i;
    }
    EXPECT_GT(pending, 0u);
    File().CancelAll();
    EXPECT_EQ(File().Outstanding(), 0u);

    // Put sane settings back and check that audio still moves.
    ControlRequest rate = Block(StreamGroup, StrSetSampleRate);
    rate.slot40 = 48000;
    EXPECT_EQ(Send(rate).status, STATUS_SUCCESS);
    const uint64_t before = bus->Stats(pdo).isoCompleted;
    clock.Advance(20 * ksim::kTicksPerMillisecond);
    EXPECT_GT(bus->Stats(pdo).isoCompleted, before);
    process.CloseHandle(event);
    process.FreeUser(userBuffer);
}

// The ASIO side's whole shared-buffer surface at random while the engine
// streams: buffers allocated and freed under right and wrong keys, rings
// attached inside, across and outside the buffer, channels started and
// stopped, and ring headers rewritten under the completions' feet. The
// sanitizer build catches any access outside the buffer or after its release.
TEST_F(DriverFixture, RandomSharedBufferSequencesAndRingHeadersWhileStreamingStaySound) {
    ASSERT_EQ(StartDevice(), STATUS_SUCCESS);
    std::mt19937_64 rng(4242);
    ControlRequest map = Block(StreamGroup, StrMapStatusBlock);
    map.slot12 = 1;
    ASSERT_EQ(Send(map).status, STATUS_SUCCESS);
    const uint64_t key = map.slot32;
    const uint64_t result = process.AllocateUser(8);
    auto pick = [&](std::initializer_list<uint64_t> values) {
        return *(values.begin() + static_cast<ptrdiff_t>(rng() % values.size()));
    };
    constexpr uint32_t kSlice = kAsioChannelSliceSize;
    int streamedWithRings = 0;
    for (int i = 0; i < 3000; ++i) {
        const uint64_t base = g_sharedBuffer.processAddress;
        const uint64_t size = g_sharedBuffer.size;
        // Mostly what a live ASIO session does, now and then what wrecks it.
        static constexpr int kAction[] = {0, 1, 1, 1, 1, 2, 2, 3, 4, 4, 4, 5};
        switch (kAction[rng() % std::size(kAction)]) {
        case 0: {
            ControlRequest b = Block(StreamGroup, StrAllocSharedBuffer);
            b.slot12 = static_cast<uint32_t>(rng() % 2);
            b.slot76 = static_cast<uint32_t>(pick({0, 36, 4096, kSlice * 12, kSlice * 12 + 1, 1u << 20, 0xFFFFFFFF}));
            b.slot80 = pick({result, result, 0, result + 4, rng()});
            b.slot112 = rng() % 4 ? key : pick({key + 1, 0, rng()});
            Send(b);
            break;
        }
        case 1: {
            ControlRequest b = Block(StreamGroup, StrSetChannelRing);
            b.slot44 = static_cast<uint32_t>(rng() % 3);
            b.slot48 = static_cast<uint32_t>(rng() % 8);
            b.slot56 = base + pick({0, kSlice * (rng() % 12), size - 36, size - 35, size, rng() % (size + 1), rng()});
            b.slot112 = rng() % 10 ? key : pick({key + 1, 0});
            Send(b);
            break;
        }
        case 2: {
            ControlRequest b = Block(StreamGroup, StrStartChannels);
            b.slot96 = static_cast<uint32_t>(rng());
            b.slot100 = static_cast<uint32_t>(rng());
            b.slot72 = static_cast<uint32_t>(rng() % 2);
            Send(b);
            break;
        }
        case 3:
            if (size >= kSlice) {
                const size_t offset = kSlice * (rng() % (size / kSlice));
                SharedRingView::Format(process.Pointer(base), size, offset, pick({8192, 4096, 16}), 0);
            }
            break;
        case 4:
            if (size >= kSharedRingSize) {
                // Any word of any header, or of the data, to anything.
                const size_t word = rng() % (size / 4);
                static_cast<uint32_t*>(process.Pointer(base))[word] = static_cast<uint32_t>(
                    pick({0, 1, 36, 8191, 8192, 16383, 0x7FFFFFFF, 0xFFFFFFFF, rng()}));
            }
            break;
        default: {
            ControlRequest b = Block(StreamGroup, StrEnableChannels);
            b.slot68 = static_cast<uint32_t>(rng());
            b.slot72 = static_cast<uint32_t>(rng() % 2);
            Send(b);
            break;
        }
        }
        if (i % 10 == 0) {
            clock.Advance(static_cast<ksim::Ticks>(1 + rng() % 3) * ksim::kTicksPerMillisecond);
            const RoutingState& r = record->state->routing;
            for (const auto& direction : r.asioRings)
                for (const SharedRing* ring : direction)
                    streamedWithRings += (ring && AnyActive(r)) ? 1 : 0;
        }
        ASSERT_TRUE(TakeViolations().empty()) << "step " << i;
    }
    EXPECT_GT(streamedWithRings, 50) << "the completions did meet attached rings";
    ControlRequest stop = Block(StreamGroup, StrStartChannels);
    EXPECT_EQ(Send(stop).status, STATUS_SUCCESS);
    ControlRequest release = Block(StreamGroup, StrAllocSharedBuffer);
    release.slot112 = key;
    EXPECT_EQ(Send(release).status, STATUS_SUCCESS);
    EXPECT_EQ(g_sharedBuffer.kernelAddress, nullptr);
    const uint64_t before = bus->Stats(pdo).isoCompleted;
    clock.Advance(20 * ksim::kTicksPerMillisecond);
    EXPECT_GT(bus->Stats(pdo).isoCompleted, before) << "still streaming";
    process.FreeUser(result);
}

// The status block is mapped writable into every client; what a client writes
// there must not steer the engine.
TEST_F(DriverFixture, ScribblingOverTheMappedStatusBlockDoesNotSteerTheEngine) {
    ASSERT_EQ(StartDevice(), STATUS_SUCCESS);
    ControlRequest map = Block(ConfigurationGroup, CfgMapStatusBlock);
    map.slot12 = 1;
    ASSERT_EQ(Send(map).status, STATUS_SUCCESS);
    auto* sb = static_cast<StatusBlock*>(process.Pointer(map.slot24));
    const ULONG B = TheSettings().bufferFrames;
    for (uint32_t frames : {0u, 4096u, 0x7FFFFFFFu}) {
        sb->bufferFrames = frames;
        sb->sampleRate = 0xFFFFFFFF;
        sb->transferCount = 1000;
        clock.Advance(20 * ksim::kTicksPerMillisecond);
    }
    EXPECT_EQ(TheSettings().bufferFrames, B);
    ControlRequest size = Block(ConfigurationGroup, CfgGetBufferSize);
    ASSERT_EQ(Send(size).status, STATUS_SUCCESS);
    EXPECT_EQ(size.slot40, B);
    EXPECT_GT(bus->Stats(pdo).isoCompleted, 100u);
    EXPECT_TRUE(TakeViolations().empty());
}

// A replacing request with a larger output buffer than the parked one must
// not make the parked one return more than its own buffer holds.
TEST_F(DriverFixture, ReplacingNeverReturnsMoreThanTheParkedRequestsBuffer) {
    ASSERT_EQ(StartDevice(), STATUS_SUCCESS);
    ControlRequest b = Block(StreamGroup, NotifyPark);
    ksim::IoResult parked{};
    size_t returned = 0;
    File().DeviceIoControlAsync(IOCTL_KRL_NOTIFY, &b, sizeof b, sizeof b,
                                [&](const ksim::IoResult& r, const std::vector<uint8_t>& out) {
                                    parked = r;
                                    returned = out.size();
                                });
    std::vector<uint8_t> big(4096, 0);
    auto* replace = reinterpret_cast<ControlRequest*>(big.data());
    replace->command = NotifyReplaceOldest;
    EXPECT_EQ(File().DeviceIoControlAsync(IOCTL_KRL_NOTIFY, big.data(), 4096, 4096, nullptr).status, STATUS_PENDING);
    EXPECT_EQ(parked.status, STATUS_SUCCESS);
    EXPECT_EQ(parked.information, 136u);
    EXPECT_EQ(returned, 136u);
    File().CancelAll();
}

// A parked request with a large output buffer, completed by a replacing one:
// every byte it returns beyond the block was written by the driver (zero),
// never pool the I/O manager left in the system buffer.
TEST_F(DriverFixture, AReplacedNotificationReturnsNothingButTheBlockAndZeros) {
    ASSERT_EQ(StartDevice(), STATUS_SUCCESS);
    std::vector<uint8_t> request(4096, 0);
    reinterpret_cast<ControlRequest*>(request.data())->command = NotifyPark;
    ksim::IoResult parked{};
    std::vector<uint8_t> returned;
    File().DeviceIoControlAsync(IOCTL_KRL_NOTIFY, request.data(), sizeof(ControlRequest), 4096,
                                [&](const ksim::IoResult& r, const std::vector<uint8_t>& out) {
                                    parked = r;
                                    returned = out;
                                });
    reinterpret_cast<ControlRequest*>(request.data())->command = NotifyReplaceOldest;
    EXPECT_EQ(File().DeviceIoControlAsync(IOCTL_KRL_NOTIFY, request.data(), sizeof(ControlRequest), 4096, nullptr).status,
              STATUS_PENDING);
    EXPECT_EQ(parked.status, STATUS_SUCCESS);
    ASSERT_EQ(parked.information, 4096u);
    ASSERT_EQ(returned.size(), 4096u);
    for (size_t i = sizeof(ControlRequest); i < returned.size(); ++i) ASSERT_EQ(returned[i], 0) << "byte " << i;
    File().CancelAll();
}

}  // namespace
