// The packet planner: pace, accumulator and the plan of the next transfer.
#include "PacketPlanner.h"

void PacketPlanner::Start(ULONG rate, ULONG packets, ULONG maxFrames) {
    SetPace(rate / 8000, rate % 8000, 8000);
    accumulatorUnit_ = 8000;
    accumulator_ = 0;
    maxFrames_ = maxFrames;
    packets_ = packets < kMaxPackets ? packets : kMaxPackets;
    PlanTransfer();
}

void PacketPlanner::SetPace(ULONG wholeSamples, ULONG remainder, ULONG unit) {
    const uint64_t packed = (uint64_t{wholeSamples} << 32) | (uint64_t{unit == 65536 ? 1u : 0u} << 31) |
                            (remainder & 0x7FFFFFFFu);
    WriteRelease64(&pace_, static_cast<LONG64>(packed));
}

ULONG PacketPlanner::NextPacket() {
    const auto pace = static_cast<uint64_t>(ReadAcquire64(&pace_));
    const ULONG whole = static_cast<ULONG>(pace >> 32);
    const ULONG unit = (pace >> 31) & 1 ? 65536 : 8000;
    const ULONG remainder = static_cast<ULONG>(pace & 0x7FFFFFFFu);
    // A switch of unit (the first feedback value) carries the accumulated
    // fraction over, so none is lost or invented.
    if (unit != accumulatorUnit_) {
        accumulator_ = static_cast<ULONG>(uint64_t{accumulator_} * unit / accumulatorUnit_);
        accumulatorUnit_ = unit;
    }
    ULONG frames = whole;
    if (accumulator_ < unit) {
        accumulator_ += remainder;
    } else {
        accumulator_ = accumulator_ + remainder - unit;
        frames = whole + 1;
    }
    // A rate asked for by a client could ask for more than the endpoint
    // carries in a microframe, or for nothing at all; the host controller
    // refuses a transfer with an oversized or an empty packet.
    if (frames == 0) return 1;
    return frames < maxFrames_ ? frames : maxFrames_;
}

void PacketPlanner::PlanTransfer() {
    planTotal_ = 0;
    for (ULONG i = 0; i < packets_; ++i) {
        plan_[i] = NextPacket();
        planTotal_ += plan_[i];
    }
}

ULONG PacketPlanner::TakePlan(ULONG bytesPerFrame, ULONG* offsets) {
    ULONG frames = 0;
    for (ULONG i = 0; i < packets_; ++i) {
        offsets[i] = frames * bytesPerFrame;
        frames += plan_[i];
    }
    PlanTransfer();
    return frames;
}
