// What each slot of a ControlRequest means at each command, by name. The
// driver, its tests and tools, and the device-access library read and fill
// blocks only through these.
#pragma once

#include "ControlRequest.h"

// Device group.
struct IdentifyFields {  // DevIdentify (1 and 1), DevIdentifyAlt (2 and 2)
    static uint32_t& Answer(ControlRequest& b) { return b.slot12; }
    static uint32_t Confirmation(const ControlRequest& b) { return ControlRequest::Low32(b.slot16); }
    static void SetAnswers(ControlRequest& b, uint32_t value) {
        b.slot12 = value;
        ControlRequest::SetLow32(b.slot16, value);
    }
};
struct ChannelCountFields {  // DevGetChannelCounts
    static uint32_t& PlaybackChannels(ControlRequest& b) { return b.slot44; }
    static uint32_t& CaptureChannels(ControlRequest& b) { return b.slot48; }
};
struct LegacyQueryFields {  // DevLegacyQuery11 answers at 64, DevLegacyQuery14 in the low half of 32
    static uint32_t& Answer11(ControlRequest& b) { return b.slot64; }
    static uint32_t Answer14(const ControlRequest& b) { return ControlRequest::Low32(b.slot32); }
    static void SetAnswer14(ControlRequest& b, uint32_t value) { ControlRequest::SetLow32(b.slot32, value); }
};

struct RateNoticeFields {  // WaveRtRateChanging, WaveRtRateChanged to KoralinWdmRt
    static uint32_t& NewRate(ControlRequest& b) { return b.slot68; }
    static uint32_t& OldRate(ControlRequest& b) { return b.slot72; }  // 0 in the "changed" notice
    static uint32_t& Answer(ControlRequest& b) { return b.slot12; }
};

// Stream group.
struct BufferEventFields {  // StrSetBufferEvent
    static uint64_t& Event(ControlRequest& b) { return b.slot16; }
    // 1 names event slot 1, anything else slot 2.
    static uint32_t Selector(const ControlRequest& b) { return ControlRequest::Low32(b.slot24); }
};
struct SampleRateFields {  // StrSetSampleRate
    static uint32_t& Rate(ControlRequest& b) { return b.slot40; }
};
struct EnableChannelsFields {  // StrEnableChannels
    // Bits 0-5: ASIO playback channels; bits 16-21: ASIO capture channels.
    static uint32_t& Mask(ControlRequest& b) { return b.slot68; }
    static uint32_t& Enable(ControlRequest& b) { return b.slot72; }  // cleared in the answer
};
struct SharedBufferFields {  // StrAllocSharedBuffer
    // Mode 0 with a mapping address and token also releases the ASIO mapping.
    static uint32_t& MappingMode(ControlRequest& b) { return b.slot12; }
    static uint64_t& MappingAddress(ControlRequest& b) { return b.slot24; }
    static uint64_t& MappingToken(ControlRequest& b) { return b.slot32; }
    static uint32_t& Size(ControlRequest& b) { return b.slot76; }  // 0 frees the buffer
    static uint64_t& ResultAddress(ControlRequest& b) { return b.slot80; }  // caller address of a u64
    static uint64_t& Key(ControlRequest& b) { return b.slot112; }  // the ASIO mapping's token
};
struct StartChannelsFields {  // StrStartChannels
    static uint32_t& PlaybackMask(ControlRequest& b) { return b.slot96; }
    static uint32_t& CaptureMask(ControlRequest& b) { return b.slot100; }
    static uint32_t& Enable(ControlRequest& b) { return b.slot72; }  // cleared in the answer
};
struct ResetPositionFields {  // StrResetPosition
    static uint32_t& Restart(ControlRequest& b) { return b.slot72; }
};
struct QueryBusyFields {  // StrQueryBusy
    static uint32_t& Busy(ControlRequest& b) { return b.slot72; }
};
struct MapStatusBlockFields {  // StrMapStatusBlock, CfgMapStatusBlock
    static uint32_t& Mode(ControlRequest& b) { return b.slot12; }  // 1 maps, anything else releases
    static uint64_t& Address(ControlRequest& b) { return b.slot24; }
    static uint64_t& Token(ControlRequest& b) { return b.slot32; }
};
struct ChannelRingFields {  // StrSetChannelRing
    static uint64_t& Address(ControlRequest& b) { return b.slot56; }  // the header in the caller's mapping
    static uint64_t& Key(ControlRequest& b) { return b.slot112; }
    static uint32_t& Direction(ControlRequest& b) { return b.slot44; }
    static uint32_t& Channel(ControlRequest& b) { return b.slot48; }
    static uint32_t& Attach(ControlRequest& b) { return b.slot64; }  // clients send 1; the driver does not read it
};

// Configuration group.
struct MixerFields {  // CfgGetMixer, CfgApplyMixer, CfgApplyAndSaveMixer
    static uint64_t& CallerAddress(ControlRequest& b) { return b.slot16; }  // 852 bytes
};
struct BufferSizeFields {  // CfgSetBufferSize, CfgGetBufferSize
    static uint32_t& Frames(ControlRequest& b) { return b.slot40; }
    // 1: refuse while any device channel of any client is active.
    static uint32_t& Guard(ControlRequest& b) { return b.slot44; }
};
struct EventFields {  // CfgSetRateEvent, CfgSetStopEvent
    static uint64_t& Event(ControlRequest& b) { return b.slot80; }
};
struct QueryActiveFields {  // CfgQueryActive
    static uint32_t& Client(ControlRequest& b) { return b.slot48; }
    static int32_t& Direction(ControlRequest& b) { return b.slot52; }  // negative: either
    static uint32_t& Answer(ControlRequest& b) { return b.slot88; }
};

// Notification requests, as the driver completes them.
struct NotificationFields {
    // Completions since the last delivered one that found no request parked;
    // a replaced request instead counts one up from what it carried.
    static uint32_t Count(const ControlRequest& b) { return ControlRequest::Low32(b.slot24); }
    static void SetCount(ControlRequest& b, uint32_t value) { ControlRequest::SetLow32(b.slot24, value); }
    static uint64_t& Time(ControlRequest& b) { return b.slot32; }  // performance counter
};
