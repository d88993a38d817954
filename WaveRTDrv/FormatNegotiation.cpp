// Which formats a streaming pin takes, and the one format it offers: both
// follow the device's current rate, which the caller reads from KoralinDRV.
#include "WaveRt.h"

namespace wavert {
namespace {

// Copies the whole extensible structure only when cbSize reaches 22, the size of its extension
// fields; otherwise only the base WAVEFORMATEX is copied and the extension stays zeroed.
WAVEFORMATEXTENSIBLE ExtensibleOf(const WAVEFORMATEX* w) {
    WAVEFORMATEXTENSIBLE x{};
    std::memcpy(&x, w, w->cbSize >= 22 ? sizeof x : sizeof(WAVEFORMATEX));
    return x;
}

// One entry of the pin's format list against the proposed format, in the
// order the tests are made: playback takes any block align and channel mask.
bool Matches(const KSDATAFORMAT_WAVEFORMATEXTENSIBLE& entry, bool capture, ULONG maxChannels,
             const KSDATAFORMAT* format, const WAVEFORMATEX* w) {
    const KSDATAFORMAT& e = entry.DataFormat;
    const WAVEFORMATEXTENSIBLE& ew = entry.WaveFormatExt;
    if (!IsEqualGUID(format->MajorFormat, e.MajorFormat) || !IsEqualGUID(format->SubFormat, e.SubFormat) ||
        !IsEqualGUID(format->Specifier, e.Specifier) || e.FormatSize < KSDATAFORMAT_WAVEFORMATEX_SIZE)
        return false;
    // A non-extensible proposal's tag must equal the low 16 bits of the entry's subformat GUID's
    // Data1; for PCM both are 1.
    if (w->wFormatTag != WAVE_FORMAT_EXTENSIBLE && w->wFormatTag != static_cast<USHORT>(ew.SubFormat.Data1 & 0xFFFF))
        return false;
    // Mono is refused, and the rate must match the entry's exactly.
    if (w->nChannels < 2 || w->nChannels > maxChannels || w->nSamplesPerSec != ew.Format.nSamplesPerSec) return false;
    if (capture && w->nBlockAlign != ew.Format.nBlockAlign) return false;
    // A proposal may carry more bits per sample than the entry, never fewer.
    if (w->wBitsPerSample < ew.Format.wBitsPerSample) return false;
    // Non-extensible proposals pass here, with no valid-bits or subformat test.
    if (w->wFormatTag != WAVE_FORMAT_EXTENSIBLE) return true;
    const WAVEFORMATEXTENSIBLE x = ExtensibleOf(w);
    if (w->cbSize < 22 || x.Samples.wValidBitsPerSample != ew.Samples.wValidBitsPerSample) return false;
    if (capture && x.dwChannelMask != ew.dwChannelMask) return false;
    return IsEqualGUID(x.SubFormat, ew.SubFormat);
}

}  // namespace

// Finds the wave format inside the data format: right after the header for the WAVEFORMATEX
// specifier, or at the DirectSound offset. It returns null for non-audio formats and for any other
// specifier.
const WAVEFORMATEX* WaveFormatOf(const KSDATAFORMAT* format) {
    if (!IsEqualGUID(format->MajorFormat, KSDATAFORMAT_TYPE_AUDIO)) return nullptr;
    const char* base = reinterpret_cast<const char*>(format);
    if (IsEqualGUID(format->Specifier, KSDATAFORMAT_SPECIFIER_WAVEFORMATEX))
        return reinterpret_cast<const WAVEFORMATEX*>(base + sizeof(KSDATAFORMAT));
    if (IsEqualGUID(format->Specifier, KSDATAFORMAT_SPECIFIER_DSOUND))
        return reinterpret_cast<const WAVEFORMATEX*>(base + KSDSOUND_WAVEFORMAT_OFFSET);
    return nullptr;
}

NTSTATUS CheckFormatEntries(const PinFormatEntry& entry, ULONG maxChannels, const KSDATAFORMAT* format, ULONG rate) {
    const auto* w = reinterpret_cast<const WAVEFORMATEX*>(reinterpret_cast<const char*>(format) + sizeof(KSDATAFORMAT));
    // The rate test comes first. With the device at 48000 Hz, a 44100 Hz proposal returns
    // STATUS_NO_MATCH without reading any entry.
    if (w->nSamplesPerSec != rate) return STATUS_NO_MATCH;
    const bool capture = entry.kind == kCaptureStreamingPin;
    // The first matching entry wins; a formatCount of zero never matches.
    for (ULONG i = 0; i < entry.formatCount; ++i)
        if (Matches(entry.formats[i], capture, maxChannels, format, w)) return STATUS_SUCCESS;
    return STATUS_NO_MATCH;
}

void BuildIntersection(const KSDATARANGE* ownRange, ULONG rate, void* out) {
    KSDATAFORMAT_WAVEFORMATEXTENSIBLE f{};
    std::memcpy(&f.DataFormat, ownRange, sizeof(KSDATAFORMAT));
    f.DataFormat.FormatSize = kIntersectionSize;
    f.DataFormat.SampleSize = 8;
    // Two channels of 4-byte containers give a block align of 8. At 48000 Hz the average is 48000
    // × 8 = 384000 bytes per second.
    f.WaveFormatExt.Format = WAVEFORMATEX{WAVE_FORMAT_EXTENSIBLE, 2, rate, rate * 8, 8, 32, 22};
    f.WaveFormatExt.Samples.wValidBitsPerSample = 24;
    f.WaveFormatExt.dwChannelMask = KSAUDIO_SPEAKER_STEREO;
    f.WaveFormatExt.SubFormat = KSDATAFORMAT_SUBTYPE_PCM;
    std::memcpy(out, &f, sizeof f);
}

}  // namespace wavert
