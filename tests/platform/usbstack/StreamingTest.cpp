// Streams over the bus as the driver runs them: the feedback endpoint follows
// the device's crystal, playback paced from it is consumed exactly, and with a
// real clock completions run on at most two DPC threads, each pipe in order.
#include "KoralinOnBus.h"

#include <chrono>
#include <cmath>
#include <iterator>
#include <mutex>
#include <numeric>
#include <set>

namespace usbtest {
namespace {

// Packet sizes the way the driver plans them: the integer part of the rate
// per microframe, plus one whenever the remainder has built up past 8000.
struct Planner {
    ULONG perMicroframe = 6, remainder = 0, acc = 0, lastFeedback = 0;
    void Feedback(ULONG v) {
        if (v == 0 || v == lastFeedback) return;
        const ULONG rate = static_cast<ULONG>(uint64_t{v} * 8000 / 65536);
        perMicroframe = rate / 8000;
        remainder = rate % 8000;
        lastFeedback = v;
    }
    ULONG Next() {
        if (acc < 8000) {
            acc += remainder;
            return perMicroframe;
        }
        acc = acc + remainder - 8000;
        return perMicroframe + 1;
    }
};

class FeedbackTracking : public KoralinOnBus, public ::testing::WithParamInterface<double> {};

TEST_P(FeedbackTracking, ValuesFollowTheCrystal) {
    device.SetDriftPpm(GetParam());
    std::vector<ULONG> values;
    bool resubmit = true;
    std::vector<std::unique_ptr<IsoRequest>> requests;
    for (int i = 0; i < 10; ++i) {
        requests.push_back(std::make_unique<IsoRequest>(1, 4));
        requests.back()->onComplete = [&](IsoRequest& r) {
            if (r.urb()->IsoPacket[0].Status == USBD_STATUS_SUCCESS && r.urb()->IsoPacket[0].Length == 4)
                values.push_back(Le32(r.data.data()));
            if (resubmit) r.Submit(pdo, feedback, Sizes(1, 4));
        };
        requests.back()->Submit(pdo, feedback, Sizes(1, 4));
    }
    AdvanceTo(2000 * kMs);
    resubmit = false;
    AdvanceTo(2020 * kMs);
    ASSERT_GE(values.size(), 1990u);
    // The device's values settle within a few ms; from then on each is the
    // crystal's give or take its noise (8 units) and dithering, and they add
    // up to the crystal's.
    const ptrdiff_t settled = 40;
    const double ideal = device.CrystalRate() / 8000.0 * 65536.0;  // 16.16 samples per microframe
    for (auto v = values.begin() + settled; v != values.end(); ++v)
        ASSERT_LE(std::abs(static_cast<double>(*v) - ideal), 9.0) << "value " << *v;
    const double sum = std::accumulate(values.begin() + settled, values.end(), 0.0);
    EXPECT_NEAR(sum, ideal * static_cast<double>(values.size() - settled), 9.0);
    EXPECT_NEAR(sum / static_cast<double>(values.size() - settled) * 8000.0 / 65536.0,
                48000.0 * (1.0 + GetParam() / 1e6), 0.05);
}

INSTANTIATE_TEST_SUITE_P(Koralin, FeedbackTracking, ::testing::Values(0.0, 100.0, -250.0, 2000.0));

// A feedback packet with room for less than the device's four bytes: the
// device sends all four, and the host controller reports babble, not a
// clipped value.
TEST_F(KoralinOnBus, AFeedbackPacketTooShortForTheValueBabbles) {
    IsoRequest r(1, 3);
    bool done = false;
    r.onComplete = [&](IsoRequest&) { done = true; };
    ASSERT_EQ(r.Submit(pdo, feedback, Sizes(1, 3)), STATUS_PENDING);
    AdvanceTo(10 * kMs);
    ASSERT_TRUE(done);
    EXPECT_EQ(r.urb()->IsoPacket[0].Status, USBD_STATUS_BABBLE_DETECTED);
}

// Playback paced from feedback, four transfers in flight, as the engine does.
class PacedPlayback : public KoralinOnBus, public ::testing::WithParamInterface<double> {};

TEST_P(PacedPlayback, DeviceConsumesExactlyWhatTheHostPlans) {
    device.SetDriftPpm(GetParam());
    Planner planner;
    bool running = true;
    uint64_t planned = 0, delivered = 0;
    std::vector<std::unique_ptr<IsoRequest>> fb, play;
    for (int i = 0; i < 10; ++i) {
        fb.push_back(std::make_unique<IsoRequest>(1, 4));
        fb.back()->onComplete = [&](IsoRequest& r) {
            if (r.urb()->IsoPacket[0].Status == USBD_STATUS_SUCCESS) planner.Feedback(Le32(r.data.data()));
            if (running) r.Submit(pdo, feedback, Sizes(1, 4));
        };
        fb.back()->Submit(pdo, feedback, Sizes(1, 4));
    }
    auto submitPlayback = [&](IsoRequest& r) {
        std::vector<ULONG> sizes;
        for (int p = 0; p < 8; ++p) {
            const ULONG frames = planner.Next();
            planned += frames;
            sizes.push_back(frames * 12);
        }
        ASSERT_EQ(r.Submit(pdo, out, sizes), STATUS_PENDING);
    };
    for (int i = 0; i < 4; ++i) {
        play.push_back(std::make_unique<IsoRequest>(8, 8 * 312));
        play.back()->onComplete = [&](IsoRequest& r) {
            ASSERT_EQ(r.status, STATUS_SUCCESS);
            ASSERT_EQ(r.urb()->ErrorCount, 0u);
            delivered += r.urb()->TransferBufferLength / 12;
            if (running) submitPlayback(r);
        };
        submitPlayback(*play.back());
    }
    AdvanceTo(200 * kMs);
    const size_t settled = device.Stats().fifoFrames;
    AdvanceTo(5000 * kMs);
    const auto mid = device.Stats();
    running = false;
    AdvanceTo(5020 * kMs);

    const auto stats = device.Stats();
    EXPECT_EQ(stats.framesReceived, planned) << "every planned frame reached the device";
    EXPECT_EQ(delivered, planned);
    EXPECT_EQ(stats.partialFrameBytes, 0u);
    EXPECT_EQ(stats.overflows, 0u);
    EXPECT_EQ(mid.underruns, 0u);
    // The FIFO neither fills nor drains: the host sends what the crystal takes.
    EXPECT_LE(std::abs(static_cast<long>(mid.fifoFrames) - static_cast<long>(settled)), 8)
        << "settled at " << settled << ", now " << mid.fifoFrames;
}

INSTANTIATE_TEST_SUITE_P(Koralin, PacedPlayback, ::testing::Values(100.0, -2000.0, 2000.0));

// ---------------------------------------------------------------- real time
TEST(RealTimeBus, CompletionsRunOnTwoProcessorsEachPipeInOrder) {
    ksim::RealClock realClock;
    ksim::SetClock(&realClock);
    {
        usbsim::VirtualKoralin device;
        usbstack::UsbBus bus;
        PDEVICE_OBJECT pdo = bus.Plug(device);
        ASSERT_NE(pdo, nullptr);
        Pipes pipes;
        std::vector<uint8_t> config = usbsim::VirtualKoralin::ConfigurationDescriptor();
        ASSERT_EQ(SelectConfiguration(pdo, config, pipes), STATUS_SUCCESS);
        ASSERT_EQ(SelectInterface(pdo, pipes, vk::kPlaybackInterface, vk::kAlternate24Bit, 2), STATUS_SUCCESS);
        ASSERT_EQ(SelectInterface(pdo, pipes, vk::kCaptureInterface, vk::kAlternate24Bit, 1), STATUS_SUCCESS);

        std::mutex m;
        std::map<USBD_PIPE_HANDLE, std::vector<ULONG>> framesByPipe;
        std::set<std::thread::id> threads;
        std::atomic<int> wrongIrql{0};
        std::atomic<bool> running{true};
        std::atomic<int> outstanding{0};
        struct Stream {
            USBD_PIPE_HANDLE pipe;
            ULONG packets, bytes;
            std::chrono::microseconds routine;
        };
        // Routines long enough that completions of different pipes overlap,
        // and one longer than a step, so that a pipe's next completion is due
        // while a DPC thread still runs the one before.
        const Stream streams[] = {{pipes.Handle(vk::kEndpointOut), 8, 72, std::chrono::microseconds(1000)},
                                  {pipes.Handle(vk::kEndpointIn), 8, 1024, std::chrono::microseconds(3000)},
                                  {pipes.Handle(vk::kEndpointFeedback), 1, 4, std::chrono::microseconds(200)}};
        // Seen from the completion routines themselves, not from the bus's own count.
        std::atomic<int> inFlightByPipe[std::size(streams)] = {}, inFlight{0}, mostInFlight{0}, samePipeOverlaps{0};
        std::vector<std::unique_ptr<IsoRequest>> requests;
        for (size_t k = 0; k < std::size(streams); ++k) {
            const Stream& s = streams[k];
            for (int i = 0; i < 4; ++i) {
                requests.push_back(std::make_unique<IsoRequest>(s.packets, s.packets * s.bytes));
                requests.back()->onComplete = [&, s, k](IsoRequest& r) {
                    samePipeOverlaps += inFlightByPipe[k].fetch_add(1) != 0;
                    const int now = ++inFlight;
                    for (int most = mostInFlight; now > most && !mostInFlight.compare_exchange_weak(most, now);) {
                    }
                    if (KeGetCurrentIrql() != DISPATCH_LEVEL) ++wrongIrql;
                    {
                        std::lock_guard<std::mutex> g(m);
                        threads.insert(std::this_thread::get_id());
                        if (NT_SUCCESS(r.status)) framesByPipe[s.pipe].push_back(r.urb()->StartFrame);
                    }
                    std::this_thread::sleep_for(s.routine);
                    --inFlight;
                    --inFlightByPipe[k];
                    if (running && r.Submit(pdo, s.pipe, Sizes(s.packets, s.bytes)) == STATUS_PENDING) return;
                    --outstanding;
                };
                ++outstanding;
                ASSERT_EQ(requests.back()->Submit(pdo, s.pipe, Sizes(s.packets, s.bytes)), STATUS_PENDING);
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        running = false;
        for (int i = 0; i < 500 && outstanding > 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
        ASSERT_EQ(outstanding, 0);

        EXPECT_EQ(wrongIrql, 0);
        // The clock's timer threads (whichever woke first) and the DPC thread,
        // never the submitter; no more than two of them at once.
        EXPECT_FALSE(threads.count(std::this_thread::get_id()));
        const auto stats = bus.Stats(pdo);
        EXPECT_GE(stats.maxConcurrentCompletions, 1u);
        EXPECT_LE(stats.maxConcurrentCompletions, 2u);
        EXPECT_EQ(samePipeOverlaps, 0) << "two completions of one pipe ran at once";
        EXPECT_GE(mostInFlight, 1);
        EXPECT_LE(mostInFlight, 2);
        for (auto& [pipe, frames] : framesByPipe) {
            ASSERT_GT(frames.size(), 20u);
            for (size_t i = 1; i < frames.size(); ++i)
                ASSERT_LT(frames[i - 1], frames[i]) << "completions of one pipe out of order at " << i;
        }
        bus.Shutdown();
        requests.clear();
    }
    ksim::SetClock(nullptr);
    EXPECT_EQ(ksim::PoolOutstanding(), 0u) << ksim::PoolReport();
}

}  // namespace
}  // namespace usbtest
