// How many frames each playback packet carries. The device's pace comes as
// samples per microframe, first from the nominal rate (a remainder over 8000)
// and then from the feedback endpoint (16.16); an accumulator hands out the
// fraction so that no frame is lost or invented over minutes of streaming.
#pragma once

#include "wdm.h"

inline constexpr ULONG kMaxPackets = 16;

class PacketPlanner {
public:
    // Nominal pace of `rate`, a fresh accumulator and a plan of `packets`
    // packets for the first transfer, none larger than `maxFrames`.
    void Start(ULONG rate, ULONG packets, ULONG maxFrames);
    // The device's pace from a feedback value: samples per microframe in 16.16.
    // Written from the feedback completion while the playback completion reads.
    void SetFeedbackPace(ULONG value) { SetPace(value >> 16, value & 0xFFFF, 65536); }
    void SetPace(ULONG wholeSamples, ULONG remainder, ULONG unit);
    // One microframe's frames, within the packet limit.
    ULONG NextPacket();

    // The plan for the next playback transfer. TakePlan hands it out as packet
    // offsets in bytes and plans the one after; NextTotal is that one's size.
    ULONG Packets() const { return packets_; }
    ULONG Planned(ULONG packet) const { return plan_[packet]; }
    ULONG PlanTotal() const { return planTotal_; }
    ULONG TakePlan(ULONG bytesPerFrame, ULONG* offsets);

private:
    void PlanTransfer();

    // Whole samples, the unit flag and the remainder packed in one word, so
    // the playback path never reads half of an update.
    volatile LONG64 pace_ = 0;
    ULONG accumulator_ = 0;
    ULONG accumulatorUnit_ = 8000;
    ULONG maxFrames_ = 0;
    ULONG packets_ = 0;
    ULONG plan_[kMaxPackets] = {};
    ULONG planTotal_ = 0;
};
