#!/usr/bin/env python3
"""Writes the seed corpus of the KoralinDRV fuzz targets.

    tests/fuzz/make_corpus.py [DIR]   (default: tests/fuzz/corpus)

The encodings are the ones described at the top of SequenceFuzzer.cpp and
HostileDeviceFuzzer.cpp; the seeds are committed, so this only needs to run
again when an encoding changes.
"""
import os
import struct
import sys

# ------------------------------------------------------------ sequence target
OPS = ["SetRate", "SetBufferSize", "EnableChannels", "StartChannels", "ResetPosition", "StopStreaming",
       "ApplyMixer", "AllocShared", "SetChannelRing", "MapStatusBlock", "Notify", "RawBlock",
       "Advance", "RewriteRing", "FormatRing", "IsoFault", "Unplug", "Plug",
       "ClearFaults", "Drift", "SetEvent", "ClientPeriod", "Query", "CancelIo",
       "Reopen", "ScribbleStatus"]
OP = {name: i for i, name in enumerate(OPS)}

RATES = [44100, 48000, 88200, 96000, 176400, 192000, 250000]
FRAMES = [32, 33, 64, 128, 256, 253, 512, 1024, 2048, 4096, 0, 31, 48, 100]
SLICE = 36 + 8192 * 4
CAPTURE = 0x3F << 16  # StrEnableChannels: bits 16-21 are the capture channels
PLAYBACK = 0x3F


def u8(v): return struct.pack("<B", v & 0xFF)
def u16(v): return struct.pack("<H", v & 0xFFFF)
def u32(v): return struct.pack("<I", v & 0xFFFFFFFF)
def u64(v): return struct.pack("<Q", v & 0xFFFFFFFFFFFFFFFF)


def op(name, *fields): return u8(OP[name]) + b"".join(fields)


def rate(hz):
    return op("SetRate", u8(RATES.index(hz))) if hz in RATES else op("SetRate", u8(0x80), u32(hz))


def buffer_size(frames, guard=0):
    choice = u8(FRAMES.index(frames)) if frames in FRAMES else u8(0x80) + u32(frames)
    return op("SetBufferSize", choice, u8(guard))


def advance_ms(ms):
    """Advance steps of at most 50 ms each."""
    out = b""
    while ms > 0:
        step = min(ms, 50)
        out += op("Advance", u8(round((step - 0.1) / 0.1957)))
        ms -= step
    return out


def enable(mask, on=1): return op("EnableChannels", u32(mask), u8(on))
def start_channels(play, rec, on=1): return op("StartChannels", u16(play), u16(rec), u8(on))
def iso_fault(endpoint_index, nth, microframes, result): return op("IsoFault", u8(endpoint_index), u8(nth), u16(microframes), u8(result))


def asio_session(capacity_index=0):
    """Status block mapping, shared buffer under the ASIO token, twelve rings."""
    out = op("MapStatusBlock", u8(1), u8(1))
    # size: 12 slices (table 3), key: the ASIO token (1), slot12 1, keep mapping, result address
    out += op("AllocShared", u8(3), u8(1), u8(1), u8(0), u8(0))
    for ring in range(12):
        out += op("FormatRing", u8(ring), u8(capacity_index))
    return out


def mixer(offset, data, save=0, where=0):
    return op("ApplyMixer", u8(save), u8(where), u16(offset), u16(len(data)), data)


def raw_block(group, command, fields=b"", code_choice=0, fixups=0, fixup_fields=b""):
    block = bytearray(136)
    struct.pack_into("<III", block, 0, group, 0, command)
    block[12:12 + len(fields)] = fields
    return op("RawBlock", u8(code_choice), u8(0), bytes(block), u8(fixups), fixup_fields)


EP_OUT, EP_FEEDBACK, EP_IN = 1, 2, 3  # indexes into the target's endpoint table
STALL, ERROR, NO_DEVICE = 0, 1, 2

SEQUENCE = {
    # A rate the device refuses (it stays at 192 kHz, so capture brings 192
    # frames a millisecond), then the smallest buffer while capture runs.
    "rate_250k_then_32_frames_under_capture":
        rate(192000) + advance_ms(5) + rate(250000) + advance_ms(21) + buffer_size(32) + advance_ms(200),
    # With ASIO channels running, every OUT packet fails until the playback
    # stream is dead; then the faults go and a client enables channels.
    "out_errors_clear_then_enable":
        start_channels(0x3, 0x3) + iso_fault(EP_OUT, 1, 0, ERROR) + advance_ms(40) + op("ClearFaults") +
        enable(CAPTURE | PLAYBACK) + advance_ms(30),
    "asio_session":
        asio_session() + start_channels(0x3, 0x3) +
        (op("ClientPeriod", u8(1)) + advance_ms(5)) * 6 + start_channels(0x3, 0x3, 0) + advance_ms(5),
    "asio_rings_rewritten":
        asio_session() + start_channels(0x3F, 0x3F) + advance_ms(5) +
        op("RewriteRing", u8(0), u32(0xFFFFFFFF) + u32(7) + u32(0) + u32(0xFFFFFFFF) * 2 + u32(4) + u32(36) + u32(99) + u32(0)) +
        op("RewriteRing", u8(7), u32(8192) + u32(0) + u32(0x10000) + u32(16383) + u32(8191) + u32(4) + u32(0xFFFFFF00) + u32(0) + u32(0)) +
        advance_ms(10) + op("ClientPeriod", u8(0)) + advance_ms(10),
    "mixer_records":
        mixer(132, u32(1) + u32(1) + u32(1) + u32(1)) + advance_ms(5) +
        mixer(0, u32(96000) + u32(64) + u32(9), save=1) + advance_ms(10) +
        mixer(180, (u32(1) + u32(1) + u32(2) + u32(0) + u32(3) + u32(0) + u32(0)) * 6) + advance_ms(10) +
        mixer(16, u32(1) * 4 + u32(0) * 2 + u32(0x8000) * 4, where=1) + advance_ms(5),
    "notifications_parked_replaced_cancelled":
        op("Notify", u8(0), u8(0)) * 3 + op("Notify", u8(1), u8(1)) + advance_ms(5) +
        start_channels(0x1, 0x1) + advance_ms(10) + op("CancelIo") + op("Notify", u8(0), u8(2)) + op("Reopen") + advance_ms(5),
    "raw_blocks":
        raw_block(2, 9) + raw_block(3, 10, fields=b"\0" * 36 + u32(2) + u32(0xFFFFFFFF)) +
        raw_block(1, 11) + raw_block(3, 1, fixups=1, fixup_fields=u8(1)) +
        raw_block(2, 5, fixups=2, fixup_fields=u8(3)) + raw_block(0, 15, code_choice=1) + advance_ms(5),
    "unplug_and_replug":
        advance_ms(5) + op("Unplug", u16(40)) + advance_ms(10) + op("Plug") + advance_ms(10),
    "every_rate":
        b"".join(rate(hz) + advance_ms(6) for hz in RATES + [48000]),
    "buffer_sizes_and_guard":
        enable(0x1) + buffer_size(2048) + advance_ms(10) + buffer_size(33, guard=1) + buffer_size(100) +
        advance_ms(10) + buffer_size(4096) + buffer_size(0) + advance_ms(5),
    "drift_extremes":
        op("Drift", u16(10000)) + advance_ms(30) + op("Drift", u16(-10000)) + advance_ms(30),
    "events_rate_stop_reset":
        op("SetEvent", u8(0), u8(1), u8(1)) + op("SetEvent", u8(1), u8(1)) + op("SetEvent", u8(2), u8(2)) +
        rate(96000) + advance_ms(5) + op("StopStreaming") + advance_ms(5) + op("ResetPosition", u8(1)) + advance_ms(5) +
        op("ResetPosition", u8(0)),
    "shared_buffer_keys_and_rings":
        op("MapStatusBlock", u8(1), u8(1)) + op("AllocShared", u8(2), u8(7), u8(0), u8(0), u8(0)) +
        op("SetChannelRing", u8(0), u8(0), u8(2), u32(4000), u8(3)) +
        op("SetChannelRing", u8(1), u8(5), u8(1), u16(0), u8(3)) +
        op("AllocShared", u8(3), u8(9), u8(1), u8(1), u8(0)) + op("FormatRing", u8(3), u8(5)) +
        op("AllocShared", u8(0), u8(3), u8(0), u8(0), u8(0)) + advance_ms(5),
    "capture_and_feedback_faults":
        iso_fault(EP_IN, 3, 400, STALL) + iso_fault(EP_FEEDBACK, 1, 200, ERROR) + enable(CAPTURE) + advance_ms(40) +
        iso_fault(0, 7, 100, NO_DEVICE) + advance_ms(20),
}

# ------------------------------------------------------------ hostile-device target
# The virtual Koralin's descriptors as it sends them.
CONFIGURATION = bytes.fromhex(
    "090271010301008064080b0003010020000904000000010120000924010002087f000008240a010307000011240202010100"
    "010400000000000000001a24060302000000000f0000000f0000000f0000000f000000000c24030403060003010000001124"
    "0205030600010400000000000000001a24060605000000000f0000000f0000000f0000000f000000000c2403070101000601"
    "0000000904010000010220000904010102010220001024010200010100000004000000000006240201021007050105d00001"
    "0825010000000000070581110400040904010202010220001024010200010100000004000000000006240201031807050105"
    "3801010825010000000000070581110400040904020000010220000904020101010220001024010700010100000004000000"
    "000006240201021007058205d000010825010000000000090402020101022000102401070001010000000400000000000624"
    "02010318070582053801010825010000000000")
DEVICE = bytes.fromhex("12010002ef0201403b2a2302000101020001")

OK, H_STALL, H_ERROR, H_NO_DEVICE = 0, 1, 2, 3


def hostile(configuration=None, device=None, fault=(0, 0, 0), feedback=(), results=(), steps=b""):
    out = u8((1 if configuration is not None else 0) | (2 if device is not None else 0))
    if configuration is not None:
        out += u16(len(configuration)) + configuration
    if device is not None:
        out += device
    out += u8(fault[0]) + u8(fault[1]) + u8(fault[2])
    out += u8(len(feedback)) + b"".join(u8(length) + u32(value) for length, value in feedback)
    out += u8(len(results)) + bytes(results)
    return out + steps


def h_advance(ms): return u8(0) + u8(ms - 1)
def h_enable(mask, on=1): return u8(1) + u32(mask) + u8(on)
def h_rate(index): return u8(2) + u8(index)
def h_frames(frames): return u8(3) + u16(frames)


def patched(offset, data):
    d = bytearray(CONFIGURATION)
    d[offset:offset + len(data)] = data
    return bytes(d)


def feedback_of(hz):
    return (4, round(hz / 8000 * 65536))


HOSTILE = {
    "own_descriptors_streaming": hostile(CONFIGURATION, DEVICE, steps=h_advance(20) + h_enable(0x000F000F) + h_advance(20)),
    "feedback_zero_and_huge": hostile(CONFIGURATION, feedback=[(4, 0), (4, 0xFFFFFFFF), (3, 0x7FFFFF), (0, 0)],
                                      steps=h_advance(30) + h_rate(5) + h_advance(20)),
    "feedback_fast_then_slow": hostile(feedback=[feedback_of(52000)] * 4 + [feedback_of(44000)] * 4,
                                       steps=h_enable(0x00030003) + h_advance(40) + h_frames(32) + h_advance(20)),
    "feedback_short_packets": hostile(feedback=[(1, 6 << 16), (2, 6 << 16), (3, 6 << 16)], steps=h_advance(30)),
    "packet_errors_mixed": hostile(results=[OK, OK, H_ERROR, OK, H_STALL, OK, OK, OK],
                                   steps=h_enable(0x000F000F) + h_advance(40) + h_rate(3) + h_advance(10)),
    "device_gone_mid_stream": hostile(results=[OK] * 40 + [H_NO_DEVICE], steps=h_advance(30)),
    "short_configuration_descriptor": hostile(CONFIGURATION[:40], steps=h_advance(5)),
    "configuration_total_length_lies": hostile(patched(2, b"\xff"), steps=h_advance(5)),
    # The 24-bit OUT endpoint (alternate 2) claims 4 bytes per packet.
    "out_endpoint_max_packet_4": hostile(patched(CONFIGURATION.find(bytes.fromhex("0705010538")) + 4, u16(4)),
                                          steps=h_advance(20)),
    "descriptor_faults": hostile(fault=(2, 0, 2), steps=h_advance(10)),
    "device_descriptor_strings": hostile(device=bytes.fromhex("12010002ef0201403b2a23020001090a0001"), steps=h_advance(5)),
    "rate_250k_with_feedback": hostile(feedback=[feedback_of(250000)], steps=h_rate(6) + h_advance(20) + h_frames(32) + h_advance(20)),
}


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    root = os.path.abspath(sys.argv[1]) if len(sys.argv) > 1 else os.path.join(here, "corpus")
    for target, seeds in (("sequence_fuzzer", SEQUENCE), ("hostile_device_fuzzer", HOSTILE)):
        folder = os.path.join(root, target)
        os.makedirs(folder, exist_ok=True)
        for name, data in seeds.items():
            with open(os.path.join(folder, name), "wb") as f:
                f.write(data)
        print(f"{folder}: {len(seeds)} seeds")


if __name__ == "__main__":
    main()
