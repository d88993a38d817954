// Format negotiation with the device at 96 kHz: the one format the endpoints
// offer, what a proposed format must satisfy on playback and on capture, the
// property's size and verb rules, and the modes of the capture pin.
#include "WaveRtFixture.h"

#include <algorithm>

namespace {

constexpr ULONG kRenderPin = 0;   // WaveSpeaker: pin 0 streams, pin 1 is the bridge
constexpr ULONG kCapturePin = 1;  // WaveMic: pin 0 is the bridge, pin 1 streams

// Every test here runs with the device at 96 kHz, and each holds WaveSpeaker1 and WaveMic1 open as
// filters for its whole run.
class FormatTest : public WaveRtFixture {
protected:
    // The base setup runs first, then the rate is set, then the filters are opened. An ASSERT
    // failing here stops the test before its body runs.
    void SetUp() override {
        WaveRtFixture::SetUp();
        ASSERT_EQ(SetDeviceRate(96000), STATUS_SUCCESS);
        speaker = OpenFilter(L"WaveSpeaker1");
        mic = OpenFilter(L"WaveMic1");
        ASSERT_TRUE(speaker && mic);
    }
    // The filters are closed before the base teardown runs, so no filter handle is still open
    // during it.
    void TearDown() override {
        speaker.reset();
        mic.reset();
        WaveRtFixture::TearDown();
    }

    // Builds a 104-byte format: the 64-byte KSDATAFORMAT header followed by the 40-byte
    // WAVEFORMATEXTENSIBLE. The container size (bits) and the valid bits are set separately. The
    // channel mask stays stereo even when channels is 1.
    static KSDATAFORMAT_WAVEFORMATEXTENSIBLE Extensible(ULONG rate, USHORT bits, USHORT valid, USHORT channels = 2) {
        KSDATAFORMAT_WAVEFORMATEXTENSIBLE f{};
        f.DataFormat.FormatSize = sizeof f;
        f.DataFormat.MajorFormat = KSDATAFORMAT_TYPE_AUDIO;
        f.DataFormat.SubFormat = KSDATAFORMAT_SUBTYPE_PCM;
        f.DataFormat.Specifier = KSDATAFORMAT_SPECIFIER_WAVEFORMATEX;
        // For example, 2 channels of 32 bits give a block align of 8 and 96000 × 8 = 768000 bytes
        // per second; 1 channel of 32 bits gives 4.
        const USHORT align = static_cast<USHORT>(channels * bits / 8);
        // The fields are wFormatTag, nChannels, nSamplesPerSec, nAvgBytesPerSec, nBlockAlign,
        // wBitsPerSample and cbSize. The value 22 is the extensible part that follows
        // WAVEFORMATEX.
        f.WaveFormatExt.Format = {WAVE_FORMAT_EXTENSIBLE, channels, rate, rate * align, align, bits, 22};
        f.WaveFormatExt.Samples.wValidBitsPerSample = valid;
        f.WaveFormatExt.dwChannelMask = KSAUDIO_SPEAKER_STEREO;
        f.WaveFormatExt.SubFormat = KSDATAFORMAT_SUBTYPE_PCM;
        return f;
    }

    // Sends PIN_PROPOSEDATAFORMAT for the pin, with the instance {pin, 0}. The default instance
    // size of 8 covers both ULONGs; tests pass 4 to make the instance too short. When size is
    // given, it is the value buffer's length on the way in and the driver's answer on the way out.
    static NTSTATUS Propose(pcsim::KsFilter& f, ULONG pin, void* format, ULONG verb = KSPROPERTY_TYPE_SET,
                            ULONG* size = nullptr, ULONG instanceSize = 8) {
        ULONG instance[2] = {pin, 0};
        ULONG valueSize = size ? *size : sizeof(KSDATAFORMAT_WAVEFORMATEXTENSIBLE);
        const NTSTATUS status = f.Property(KSPROPSETID_Pin, KSPROPERTY_PIN_PROPOSEDATAFORMAT, verb, instance,
                                           instanceSize, format, &valueSize);
        // Passes back the size the driver reported, such as the 104 bytes it asks for when the
        // buffer is too small.
        if (size) *size = valueSize;
        return status;
    }

    std::unique_ptr<pcsim::KsFilter> speaker, mic;
};

// The client's range allows only 8 bits at 8000 Hz, yet the intersection still succeeds with the
// device's own format.
TEST_F(FormatTest, IntersectionOffersStereoTwentyFourInThirtyTwoAtTheDeviceRate) {
    KSDATARANGE_AUDIO client{{sizeof(KSDATARANGE_AUDIO), 0, 0, 0, KSDATAFORMAT_TYPE_AUDIO, KSDATAFORMAT_SUBTYPE_PCM,
                              KSDATAFORMAT_SPECIFIER_WAVEFORMATEX},
                             8, 8, 8, 8000, 8000};  // bounds the driver does not consult
    for (auto* f : {speaker.get(), mic.get()}) {
        const ULONG pin = f == speaker.get() ? kRenderPin : kCapturePin;
        KSDATAFORMAT_WAVEFORMATEXTENSIBLE out{};
        ULONG size = 0;
        // A zero-length buffer reports the needed 104 bytes with an overflow status. A buffer one
        // byte short is refused outright, and only the full struct gets the format.
        EXPECT_EQ(f->DataIntersection(pin, &client.DataRange, &out, 0, &size), STATUS_BUFFER_OVERFLOW);
        EXPECT_EQ(size, 104u);
        EXPECT_EQ(f->DataIntersection(pin, &client.DataRange, &out, 103, &size), STATUS_BUFFER_TOO_SMALL);
        ASSERT_EQ(f->DataIntersection(pin, &client.DataRange, &out, sizeof out, &size), STATUS_SUCCESS);
        EXPECT_EQ(size, 104u);
        const WAVEFORMATEX& w = out.WaveFormatExt.Format;
        EXPECT_EQ(out.DataFormat.FormatSize, 104u);
        // SampleSize equals the block align: 2 channels × 4 bytes.
        EXPECT_EQ(out.DataFormat.SampleSize, 8u);
        EXPECT_EQ(out.DataFormat.Flags, KSDATARANGE_ATTRIBUTES);  // the own range's header, flags and all
        EXPECT_EQ(w.wFormatTag, WAVE_FORMAT_EXTENSIBLE);
        EXPECT_EQ(w.nChannels, 2);
        EXPECT_EQ(w.nSamplesPerSec, 96000u);
        EXPECT_EQ(w.nAvgBytesPerSec, 768000u);
        EXPECT_EQ(w.nBlockAlign, 8);
        EXPECT_EQ(w.wBitsPerSample, 32);
        EXPECT_EQ(w.cbSize, 22);
        EXPECT_EQ(out.WaveFormatExt.Samples.wValidBitsPerSample, 24);
        // 3 is front left plus front right, the stereo mask.
        EXPECT_EQ(out.WaveFormatExt.dwChannelMask, 3u);
        EXPECT_TRUE(IsEqualGUID(out.WaveFormatExt.SubFormat, KSDATAFORMAT_SUBTYPE_PCM));
    }
}

// Playback accepts more than capture does. It takes 16 valid bits in a 32-bit container, a wrong
// block align and a non-stereo mask, all of which capture refuses.
TEST_F(FormatTest, ProposedFormatsFollowTheDeviceRateAndThePinsRules) {
    struct Row {
        const char* what;
        KSDATAFORMAT_WAVEFORMATEXTENSIBLE format;
        NTSTATUS playback, capture;
    };
    // Plain WAVE_FORMAT_PCM has no extensible part, so cbSize is 0 and the header's FormatSize
    // shrinks to match. Both pins accept it at 16 bits.
    auto plainPcm = Extensible(96000, 16, 16);
    plainPcm.WaveFormatExt.Format.wFormatTag = WAVE_FORMAT_PCM;
    plainPcm.WaveFormatExt.Format.cbSize = 0;
    plainPcm.DataFormat.FormatSize = KSDATAFORMAT_WAVEFORMATEX_SIZE;
    auto alignSix = Extensible(96000, 32, 16);
    // 6 disagrees with the 2 × 32 / 8 = 8 that the fields imply.
    alignSix.WaveFormatExt.Format.nBlockAlign = 6;
    auto otherMask = Extensible(96000, 32, 24);
    otherMask.WaveFormatExt.dwChannelMask = 0x30;
    auto eightBit = Extensible(96000, 8, 8);
    // Each row gives the expected status for the playback pin and for the capture pin.
    std::vector<Row> rows = {
        {"the device's own format", Extensible(96000, 32, 24), STATUS_SUCCESS, STATUS_SUCCESS},
        {"another rate", Extensible(48000, 32, 24), STATUS_NO_MATCH, STATUS_NO_MATCH},
        {"32-bit container, 16 valid bits", Extensible(96000, 32, 16), STATUS_SUCCESS, STATUS_NO_MATCH},
        {"the same with block align 6", alignSix, STATUS_SUCCESS, STATUS_NO_MATCH},
        {"plain PCM, 16 bits", plainPcm, STATUS_SUCCESS, STATUS_SUCCESS},
        {"mono", Extensible(96000, 32, 24, 1), STATUS_NO_MATCH, STATUS_NO_MATCH},
        {"another channel mask", otherMask, STATUS_SUCCESS, STATUS_NO_MATCH},
        {"8 bits", eightBit, STATUS_NO_MATCH, STATUS_NO_MATCH},
    };
    // The proposal compares with the rate last read, not a fresh one: before
    // any other question the miniports still hold the rate of their creation.
    EXPECT_EQ(Propose(*speaker, kRenderPin, &rows[0].format), STATUS_NO_MATCH);
    // These two intersections are the questions that refresh the rate the miniports hold. After
    // them, the 96 kHz proposals that failed just above can match.
    KSDATARANGE_AUDIO client{{sizeof(KSDATARANGE_AUDIO), 0, 0, 0, KSDATAFORMAT_TYPE_AUDIO, KSDATAFORMAT_SUBTYPE_PCM,
                              KSDATAFORMAT_SPECIFIER_WAVEFORMATEX},
                             2, 16, 32, 1, 384000};
    KSDATAFORMAT_WAVEFORMATEXTENSIBLE offered{};
    ULONG size = 0;
    // Only the status matters here; the offered format is overwritten by the next call and not
    // inspected.
    ASSERT_EQ(speaker->DataIntersection(kRenderPin, &client.DataRange, &offered, sizeof offered, &size), STATUS_SUCCESS);
    ASSERT_EQ(mic->DataIntersection(kCapturePin, &client.DataRange, &offered, sizeof offered, &size), STATUS_SUCCESS);
    for (auto& r : rows) {
        SCOPED_TRACE(r.what);
        EXPECT_EQ(Propose(*speaker, kRenderPin, &r.format), r.playback);
        EXPECT_EQ(Propose(*mic, kCapturePin, &r.format), r.capture);
    }
}

// A bad instance, pin or size is rejected before the format's contents are looked at.
TEST_F(FormatTest, ProposedFormatRequestsAreCheckedBeforeTheFormat) {
    auto f = Extensible(96000, 32, 24);
    // An instance of 4 bytes cannot hold the pin and its reserved word.
    EXPECT_EQ(Propose(*speaker, kRenderPin, &f, KSPROPERTY_TYPE_SET, nullptr, 4), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(Propose(*speaker, 1, &f), STATUS_NOT_SUPPORTED);  // the bridge
    // Pin 2 is past the filter's two pins.
    EXPECT_EQ(Propose(*speaker, 2, &f), STATUS_INVALID_PARAMETER);
    ULONG size = 0;
    EXPECT_EQ(Propose(*speaker, kRenderPin, &f, KSPROPERTY_TYPE_SET, &size), STATUS_BUFFER_OVERFLOW);
    EXPECT_EQ(size, 104u);
    size = 103;
    EXPECT_EQ(Propose(*speaker, kRenderPin, &f, KSPROPERTY_TYPE_SET, &size), STATUS_BUFFER_TOO_SMALL);
    // This pin answers only SET and BASICSUPPORT.
    EXPECT_EQ(Propose(*speaker, kRenderPin, &f, KSPROPERTY_TYPE_GET), STATUS_INVALID_DEVICE_REQUEST);

    // 40 bytes is a full KSPROPERTY_DESCRIPTION, which is returned with DescriptionSize 40. From
    // 39 down to 4 bytes, only the leading AccessFlags ULONG is written. Under 4 bytes, the
    // request is refused and nothing is returned.
    struct Support {
        ULONG given, returned;
        NTSTATUS status;
    } supports[] = {{40, 40, STATUS_SUCCESS}, {39, 4, STATUS_SUCCESS}, {4, 4, STATUS_SUCCESS}, {3, 0, STATUS_BUFFER_TOO_SMALL}};
    for (const Support& s : supports) {
        KSPROPERTY_DESCRIPTION d{};
        ULONG n = s.given;
        EXPECT_EQ(Propose(*speaker, kRenderPin, &d, KSPROPERTY_TYPE_BASICSUPPORT, &n), s.status) << s.given;
        EXPECT_EQ(n, s.returned) << s.given;
        if (s.returned) {
            EXPECT_EQ(d.AccessFlags, KSPROPERTY_TYPE_SET | KSPROPERTY_TYPE_BASICSUPPORT);
        }
        // DescriptionSize is filled only when the whole description fits; otherwise it stays at
        // its zeroed 0.
        EXPECT_EQ(d.DescriptionSize, s.returned == 40 ? 40u : 0u);
    }
}

TEST_F(FormatTest, TheCapturePinListsRawTwiceAndNoModeHasADefaultFormat) {
    struct Modes {
        KSMULTIPLE_ITEM header;
        // The buffer has room for four GUIDs so that the count of 2 is not bounded by the buffer.
        GUID modes[4];
    } modes{};
    ULONG instance[2] = {kCapturePin, 0};
    ULONG size = sizeof modes;
    ASSERT_EQ(mic->Property(KSPROPSETID_AudioSignalProcessing, KSPROPERTY_AUDIOSIGNALPROCESSING_MODES,
                            KSPROPERTY_TYPE_GET, instance, sizeof instance, &modes, &size),
              STATUS_SUCCESS);
    ASSERT_EQ(modes.header.Count, 2u);
    EXPECT_TRUE(IsEqualGUID(modes.modes[0], AUDIO_SIGNALPROCESSING_MODE_RAW));
    EXPECT_TRUE(IsEqualGUID(modes.modes[1], AUDIO_SIGNALPROCESSING_MODE_RAW));
    // The bridge pin has none; a pin past the filter is refused.
    instance[0] = 0;
    EXPECT_EQ(mic->Property(KSPROPSETID_AudioSignalProcessing, KSPROPERTY_AUDIOSIGNALPROCESSING_MODES,
                            KSPROPERTY_TYPE_GET, instance, sizeof instance, &modes, &size),
              STATUS_NOT_SUPPORTED);
    instance[0] = 2;
    EXPECT_EQ(mic->Property(KSPROPSETID_AudioSignalProcessing, KSPROPERTY_AUDIOSIGNALPROCESSING_MODES,
                            KSPROPERTY_TYPE_GET, instance, sizeof instance, &modes, &size),
              STATUS_INVALID_PARAMETER);
    // PROPOSEDATAFORMAT2 has nothing to propose, with modes or without.
    KSDATAFORMAT_WAVEFORMATEXTENSIBLE f{};
    // Both the bridge pin and the streaming pin give the same answer.
    for (ULONG pin : {0u, 1u}) {
        instance[0] = pin;
        size = sizeof f;
        EXPECT_EQ(mic->Property(KSPROPSETID_Pin, KSPROPERTY_PIN_PROPOSEDATAFORMAT2, KSPROPERTY_TYPE_GET, instance,
                                sizeof instance, &f, &size),
                  STATUS_NOT_SUPPORTED);
    }
    // The capture filter answers no component id.
    ULONG id[8];
    size = sizeof id;
    // Passing a null instance asks the filter itself, not a pin.
    EXPECT_EQ(mic->Property(KSPROPSETID_General, KSPROPERTY_GENERAL_COMPONENTID, KSPROPERTY_TYPE_GET, nullptr, 0, id, &size),
              STATUS_INVALID_DEVICE_REQUEST);
}

// The engine's view: a stream opens at the device's rate; a second one on the
// same endpoint is refused.
TEST_F(FormatTest, StreamsOpenAtTheDeviceRateOneEndpointOneStream) {
    std::unique_ptr<audioengine::Stream> first, second;
    ASSERT_EQ(audioengine::Stream::Open(processHolder.get(), L"WaveSpeaker2", {}, &first), STATUS_SUCCESS);
    EXPECT_EQ(first->Rate(), 96000u);
    // The second open on the same endpoint fails because the first stream still holds it.
    EXPECT_EQ(audioengine::Stream::Open(processHolder.get(), L"WaveSpeaker2", {}, &second),
              STATUS_INSUFFICIENT_RESOURCES);
    // A pin created with another rate than the device's is refused by the miniport.
    auto f = Extensible(48000, 32, 24);
    std::unique_ptr<pcsim::KsPin> pin;
    // 48000 differs from the 96000 set in SetUp.
    EXPECT_EQ(mic->CreatePin(kCapturePin, &f.DataFormat, &pin), STATUS_NO_MATCH);
    // A bridge pin is no pin to stream on.
    f = Extensible(96000, 32, 24);
    EXPECT_EQ(mic->CreatePin(0, &f.DataFormat, &pin), STATUS_INVALID_DEVICE_REQUEST);
}

// The attribute list a hostile client puts after its format: only the mode
// attribute is known, every size is checked before it is read, and a list
// KS would not pass on never reaches the miniport.
TEST_F(FormatTest, PinAttributeListsAreCheckedBeforeTheyAreRead) {
    // An attribute's identifier and the size its header declares. The declared size may lie about
    // the bytes actually written.
    struct Attribute {
        GUID id;
        ULONG size;
    };
    struct Row {
        const char* what;
        ULONG listSize;  // 0: the attributes' own sizes, aligned
        ULONG count;
        std::vector<Attribute> attributes;
        NTSTATUS expected;
    };
    const GUID other = KSDATAFORMAT_SUBTYPE_PCM;
    // A mode attribute is its 24-byte KSATTRIBUTE header plus one GUID, 40 bytes. For example,
    // "running past the list" declares a 32-byte list, but 8 + 40 = 48 is needed.
    const Row rows[] = {
        {"the raw mode", 0, 1, {{KSATTRIBUTEID_AUDIOSIGNALPROCESSING_MODE, 40}}, STATUS_SUCCESS},
        {"a list shorter than its header", 4, 0, {}, STATUS_INVALID_PARAMETER},
        {"a list that claims no bytes", 0xFFFFFFFF, 1, {}, STATUS_INVALID_PARAMETER},
        {"a count beyond the list", 8, 1, {}, STATUS_INVALID_PARAMETER},
        {"an attribute shorter than its header", 0, 1, {{KSATTRIBUTEID_AUDIOSIGNALPROCESSING_MODE, 16}},
         STATUS_INVALID_PARAMETER},
        {"an attribute this driver does not know", 0, 1, {{other, 24}}, STATUS_NOT_SUPPORTED},
        {"a mode attribute of the wrong size", 0, 1, {{KSATTRIBUTEID_AUDIOSIGNALPROCESSING_MODE, 24}},
         STATUS_INVALID_PARAMETER},
        {"a mode attribute running past the list", 8 + 24, 1, {{KSATTRIBUTEID_AUDIOSIGNALPROCESSING_MODE, 40}},
         STATUS_INVALID_PARAMETER},
        {"a second attribute past the list", 0, 2, {{KSATTRIBUTEID_AUDIOSIGNALPROCESSING_MODE, 40}},
         STATUS_INVALID_PARAMETER},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        auto f = Extensible(96000, 32, 24);
        // This flag announces that an attribute list follows the format.
        f.DataFormat.Flags = KSDATAFORMAT_ATTRIBUTES;
        // The list's 8-byte KSMULTIPLE_ITEM header goes right after the 104-byte format. The
        // header is written last, once the size is known.
        std::vector<unsigned char> bytes(sizeof f + sizeof(KSMULTIPLE_ITEM));
        std::memcpy(bytes.data(), &f, sizeof f);
        ULONG listSize = sizeof(KSMULTIPLE_ITEM);
        for (const Attribute& a : r.attributes) {
            const size_t at = bytes.size();
            // Storage is at least 40 bytes, rounded up to 8, so the RAW GUID at offset 24 always
            // has room even when the declared size is 16 or 24. The list size counts only the
            // declared size rounded up to 8: a declared 16 adds 16 to the list but reserves 40
            // bytes of storage.
            bytes.resize(at + ((std::max<ULONG>(a.size, 40) + 7) & ~7u), 0);
            const KSATTRIBUTE header{a.size, 0, a.id};
            std::memcpy(bytes.data() + at, &header, sizeof header);
            std::memcpy(bytes.data() + at + sizeof header, &AUDIO_SIGNALPROCESSING_MODE_RAW, sizeof(GUID));
            listSize += (a.size + 7) & ~7u;
        }
        // 0 takes the computed size, 0xFFFFFFFF becomes 0, and any other value is used as given.
        const KSMULTIPLE_ITEM list{r.listSize == 0 ? listSize : r.listSize == 0xFFFFFFFF ? 0 : r.listSize, r.count};
        std::memcpy(bytes.data() + sizeof f, &list, sizeof list);
        std::unique_ptr<pcsim::KsPin> pin;
        // FormatSize stays at 104, so the list is read from the bytes that follow the format.
        EXPECT_EQ(mic->CreatePin(kCapturePin, reinterpret_cast<const KSDATAFORMAT*>(bytes.data()), &pin), r.expected);
    }
}

}  // namespace
