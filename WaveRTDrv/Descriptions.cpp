// The filters as data: the twelve supported formats, the pin ranges with
// their attribute list, the wave and topology filter descriptions, the pin
// format tables with their modes, and the two endpoint descriptors.
#include "WaveRt.h"

namespace wavert {
namespace {

// Builds a stereo PCM extensible format. blockAlign is 2 channels times bits/8: 16-bit gives 4
// bytes, so 48000 Hz gives 192000 bytes per second, and 32-bit containers give 8 bytes, so 384000
// bytes per second at 48000 Hz. 22 is the extensible tail after WAVEFORMATEX.
constexpr KSDATAFORMAT_WAVEFORMATEXTENSIBLE Format(ULONG rate, USHORT bits, USHORT validBits) {
    KSDATAFORMAT_WAVEFORMATEXTENSIBLE f{};
    f.DataFormat.FormatSize = sizeof(KSDATAFORMAT_WAVEFORMATEXTENSIBLE);
    f.DataFormat.MajorFormat = KSDATAFORMAT_TYPE_AUDIO;
    f.DataFormat.SubFormat = KSDATAFORMAT_SUBTYPE_PCM;
    f.DataFormat.Specifier = KSDATAFORMAT_SPECIFIER_WAVEFORMATEX;
    const USHORT blockAlign = static_cast<USHORT>(2 * bits / 8);
    f.WaveFormatExt.Format = WAVEFORMATEX{WAVE_FORMAT_EXTENSIBLE, 2, rate, rate * blockAlign, blockAlign, bits, 22};
    f.WaveFormatExt.Samples.wValidBitsPerSample = validBits;
    f.WaveFormatExt.dwChannelMask = KSAUDIO_SPEAKER_STEREO;
    f.WaveFormatExt.SubFormat = KSDATAFORMAT_SUBTYPE_PCM;
    return f;
}

// The analog range of every bridge pin.
KSDATARANGE g_analogRange = {sizeof(KSDATARANGE), 0, 0, 0, KSDATAFORMAT_TYPE_AUDIO, KSDATAFORMAT_SUBTYPE_ANALOG,
                             KSDATAFORMAT_SPECIFIER_NONE};
// One-entry range list shared by every bridge pin through Pin(1, ...).
PKSDATARANGE g_analogRanges[] = {&g_analogRange};

// The playback range carries zero bounds (the capture pin's are not repeated
// there); both streaming ranges are followed by the one-attribute list.
KSDATARANGE_AUDIO g_renderRange = {{sizeof(KSDATARANGE_AUDIO), KSDATARANGE_ATTRIBUTES, 0, 0, KSDATAFORMAT_TYPE_AUDIO,
                                    KSDATAFORMAT_SUBTYPE_PCM, KSDATAFORMAT_SPECIFIER_WAVEFORMATEX},
                                   0, 0, 0, 0, 0};
// Capture bounds: up to 2 channels, 16 to 24 bits per sample, 44100 to 192000 Hz.
KSDATARANGE_AUDIO g_captureRange = {{sizeof(KSDATARANGE_AUDIO), KSDATARANGE_ATTRIBUTES, 0, 0, KSDATAFORMAT_TYPE_AUDIO,
                                     KSDATAFORMAT_SUBTYPE_PCM, KSDATAFORMAT_SPECIFIER_WAVEFORMATEX},
                                    2, 16, 24, 44100, 192000};
// A KSMULTIPLE_ITEM header with count 1 followed by one attribute. It sits in a range array
// directly after a range flagged KSDATARANGE_ATTRIBUTES.
struct AttributeList {
    KSMULTIPLE_ITEM header;
    KSATTRIBUTE mode;
};
// The header's size covers the whole struct; the attribute carries no flags.
AttributeList g_modeAttributes = {{sizeof(AttributeList), 1},
                                  {sizeof(KSATTRIBUTE), 0, KSATTRIBUTEID_AUDIOSIGNALPROCESSING_MODE}};
// The attribute list counts as a second array entry, which is why the streaming pins pass a range
// count of 2.
PKSDATARANGE g_renderRanges[] = {&g_renderRange.DataRange, reinterpret_cast<PKSDATARANGE>(&g_modeAttributes)};
PKSDATARANGE g_captureRanges[] = {&g_captureRange.DataRange, reinterpret_cast<PKSDATARANGE>(&g_modeAttributes)};

// {185FEDFA-9905-11D1-95A9-00C04FB925D3}
constexpr GUID kCapturePinName = {0x185FEDFA, 0x9905, 0x11D1, {0x95, 0xA9, 0x00, 0xC0, 0x4F, 0xB9, 0x25, 0xD3}};

// Builds a pin descriptor with no interfaces, mediums or constrained ranges. Only the ranges, data
// flow, communication, category and name are set.
constexpr KSPIN_DESCRIPTOR Pin(ULONG rangeCount, const PKSDATARANGE* ranges, KSPIN_DATAFLOW flow,
                               KSPIN_COMMUNICATION communication, const GUID* category, const GUID* name) {
    return KSPIN_DESCRIPTOR{0, nullptr, 0, nullptr, rangeCount, ranges, flow, communication, category, name, 0, nullptr};
}

// Render wave filter: pin 0 is the streaming sink input, limited to one instance; pin 1 is the
// analog output bridge.
const PCPIN_DESCRIPTOR g_renderWavePins[] = {
    {1, 1, 0, nullptr,
     Pin(2, g_renderRanges, KSPIN_DATAFLOW_IN, KSPIN_COMMUNICATION_SINK, &KSCATEGORY_AUDIO, nullptr)},
    {0, 0, 0, nullptr,
     Pin(1, g_analogRanges, KSPIN_DATAFLOW_OUT, KSPIN_COMMUNICATION_NONE, &KSCATEGORY_AUDIO, nullptr)},
};
// Mirror of the render layout: pin 0 is the analog input bridge, and pin 1 is the streaming
// output, limited to one instance and carrying a pin name.
const PCPIN_DESCRIPTOR g_captureWavePins[] = {
    {0, 0, 0, nullptr, Pin(1, g_analogRanges, KSPIN_DATAFLOW_IN, KSPIN_COMMUNICATION_NONE, &KSCATEGORY_AUDIO, nullptr)},
    {1, 1, 0, nullptr,
     Pin(2, g_captureRanges, KSPIN_DATAFLOW_OUT, KSPIN_COMMUNICATION_SINK, &KSCATEGORY_AUDIO, &kCapturePinName)},
};

// Pin numbers of the ADC node: input 1, output 0.
constexpr ULONG KSNODEPIN_STANDARD_IN = 1;
constexpr ULONG KSNODEPIN_STANDARD_OUT = 0;
const PCNODE_DESCRIPTOR g_captureWaveNodes[] = {{0, nullptr, &KSNODETYPE_ADC, nullptr}};
const PCCONNECTION_DESCRIPTOR g_renderWaveConnections[] = {{PCFILTER_NODE, 0, PCFILTER_NODE, 1}};
// Filter pin 0 feeds the ADC node's input, and the ADC node's output feeds filter pin 1.
const PCCONNECTION_DESCRIPTOR g_captureWaveConnections[] = {
    {PCFILTER_NODE, 0, 0, KSNODEPIN_STANDARD_IN},
    {0, KSNODEPIN_STANDARD_OUT, PCFILTER_NODE, 1},
};
// Shared by all six topology filters: pin 0 runs straight to pin 1.
const PCCONNECTION_DESCRIPTOR g_topologyConnections[] = {{PCFILTER_NODE, 0, PCFILTER_NODE, 1}};

// ---------------------------------------------------------------- topology filters
// {C71DE056-62AF-49AB-817A-143E5919C71E}
constexpr GUID kSpeaker1Name = {0xC71DE056, 0x62AF, 0x49AB, {0x81, 0x7A, 0x14, 0x3E, 0x59, 0x19, 0xC7, 0x1E}};
// {3555F498-FF3A-4651-8751-438833D774D6}
constexpr GUID kMic1Name = {0x3555F498, 0xFF3A, 0x4651, {0x87, 0x51, 0x43, 0x88, 0x33, 0xD7, 0x74, 0xD6}};
// {6B5DCD4B-FFEE-4579-8E8F-BD19EBFC1B48}
constexpr GUID kLine2Name = {0x6B5DCD4B, 0xFFEE, 0x4579, {0x8E, 0x8F, 0xBD, 0x19, 0xEB, 0xFC, 0x1B, 0x48}};
// {89CFC86D-B7B2-41E1-9F62-C5E16A4C0D6C}
constexpr GUID kLine3Name = {0x89CFC86D, 0xB7B2, 0x41E1, {0x9F, 0x62, 0xC5, 0xE1, 0x6A, 0x4C, 0x0D, 0x6C}};

struct Jack {
    const GUID* category;
    const GUID* name;
};
// Endpoint 0 on the render side is a speaker and the rest are line connectors. The second and
// third jacks reuse the same names on both sides.
constexpr Jack kSpeakerJacks[kEndpointsPerDirection] = {
    {&KSNODETYPE_SPEAKER, &kSpeaker1Name}, {&KSNODETYPE_LINE_CONNECTOR, &kLine2Name}, {&KSNODETYPE_LINE_CONNECTOR, &kLine3Name}};
constexpr Jack kMicJacks[kEndpointsPerDirection] = {
    {&KSNODETYPE_LINE_CONNECTOR, &kMic1Name}, {&KSNODETYPE_LINE_CONNECTOR, &kLine2Name}, {&KSNODETYPE_LINE_CONNECTOR, &kLine3Name}};

// Bridge pins have zero instance counts and offer only the analog range.
constexpr PCPIN_DESCRIPTOR Bridge(KSPIN_DATAFLOW flow, const GUID* category, const GUID* name) {
    return PCPIN_DESCRIPTOR{0, 0, 0, nullptr, Pin(1, g_analogRanges, flow, KSPIN_COMMUNICATION_NONE, category, name)};
}
// One description per endpoint: the jack pin (speaker pin 1, microphone pin 0)
// names it, the other pin is a plain audio bridge.
const PCPIN_DESCRIPTOR g_speakerTopologyPins[kEndpointsPerDirection][2] = {
    {Bridge(KSPIN_DATAFLOW_IN, &KSCATEGORY_AUDIO, nullptr), Bridge(KSPIN_DATAFLOW_OUT, kSpeakerJacks[0].category, kSpeakerJacks[0].name)},
    {Bridge(KSPIN_DATAFLOW_IN, &KSCATEGORY_AUDIO, nullptr), Bridge(KSPIN_DATAFLOW_OUT, kSpeakerJacks[1].category, kSpeakerJacks[1].name)},
    {Bridge(KSPIN_DATAFLOW_IN, &KSCATEGORY_AUDIO, nullptr), Bridge(KSPIN_DATAFLOW_OUT, kSpeakerJacks[2].category, kSpeakerJacks[2].name)},
};
const PCPIN_DESCRIPTOR g_micTopologyPins[kEndpointsPerDirection][2] = {
    {Bridge(KSPIN_DATAFLOW_IN, kMicJacks[0].category, kMicJacks[0].name), Bridge(KSPIN_DATAFLOW_OUT, &KSCATEGORY_AUDIO, nullptr)},
    {Bridge(KSPIN_DATAFLOW_IN, kMicJacks[1].category, kMicJacks[1].name), Bridge(KSPIN_DATAFLOW_OUT, &KSCATEGORY_AUDIO, nullptr)},
    {Bridge(KSPIN_DATAFLOW_IN, kMicJacks[2].category, kMicJacks[2].name), Bridge(KSPIN_DATAFLOW_OUT, &KSCATEGORY_AUDIO, nullptr)},
};

// Each topology filter has two pins, no nodes, no automation table and the single shared
// connection.
constexpr PCFILTER_DESCRIPTOR Topology(const PCPIN_DESCRIPTOR* pins) {
    return PCFILTER_DESCRIPTOR{0, nullptr, sizeof(PCPIN_DESCRIPTOR), 2, pins, sizeof(PCNODE_DESCRIPTOR), 0, nullptr,
                               1, g_topologyConnections, 0, nullptr};
}
const PCFILTER_DESCRIPTOR g_speakerTopology[kEndpointsPerDirection] = {
    Topology(g_speakerTopologyPins[0]), Topology(g_speakerTopologyPins[1]), Topology(g_speakerTopologyPins[2])};
const PCFILTER_DESCRIPTOR g_micTopology[kEndpointsPerDirection] = {
    Topology(g_micTopologyPins[0]), Topology(g_micTopologyPins[1]), Topology(g_micTopologyPins[2])};

// ---------------------------------------------------------------- pin format tables
const ModeEntry g_rawMode[] = {{&AUDIO_SIGNALPROCESSING_MODE_RAW, nullptr}};
// The capture pin lists RAW twice, with a count of two.
const ModeEntry g_rawModeTwice[] = {{&AUDIO_SIGNALPROCESSING_MODE_RAW, nullptr}, {&AUDIO_SIGNALPROCESSING_MODE_RAW, nullptr}};

// Only the streaming pin lists formats (all 12) and a mode; the bridge pin has none.
const PinFormatEntry g_speakerPinFormats[] = {
    {kPlaybackStreamingPin, g_supportedFormats, 12, g_rawMode, 1},
    {kBridgePin, nullptr, 0, nullptr, 0},
};
const PinFormatEntry g_micPinFormats[] = {
    {kBridgePin, nullptr, 0, nullptr, 0},
    {kCaptureStreamingPin, g_supportedFormats, 12, g_rawModeTwice, 2},
};

const PhysicalConnectionEntry g_speakerConnections[] = {{0, 1, 1}};
const PhysicalConnectionEntry g_micConnections[] = {{1, 0, 0}};

}  // namespace

// Six rates at 16 bits, then the same six rates at 24 valid bits in 32-bit containers. The pin
// format tables cite this count of 12.
const KSDATAFORMAT_WAVEFORMATEXTENSIBLE g_supportedFormats[12] = {
    Format(44100, 16, 16), Format(48000, 16, 16), Format(88200, 16, 16),
    Format(96000, 16, 16), Format(176400, 16, 16), Format(192000, 16, 16),
    Format(44100, 32, 24), Format(48000, 32, 24), Format(88200, 32, 24),
    Format(96000, 32, 24), Format(176400, 32, 24), Format(192000, 32, 24),
};

const PCFILTER_DESCRIPTOR g_renderWaveDescription = {
    0, &g_renderWaveAutomation, sizeof(PCPIN_DESCRIPTOR), 2, g_renderWavePins, sizeof(PCNODE_DESCRIPTOR), 0, nullptr,
    1, g_renderWaveConnections, 0, nullptr};
const PCFILTER_DESCRIPTOR g_captureWaveDescription = {
    0, &g_captureWaveAutomation, sizeof(PCPIN_DESCRIPTOR), 2, g_captureWavePins, sizeof(PCNODE_DESCRIPTOR), 1,
    g_captureWaveNodes, 2, g_captureWaveConnections, 0, nullptr};

// An index past the table falls back to the first description. Any device type other than
// kRenderDevice gets a microphone filter.
const PCFILTER_DESCRIPTOR* TopologyDescription(ULONG deviceType, ULONG endpointIndex) {
    if (endpointIndex >= kEndpointsPerDirection) endpointIndex = 0;
    return deviceType == kRenderDevice ? &g_speakerTopology[endpointIndex] : &g_micTopology[endpointIndex];
}

// Three g_endpointTable slots share this descriptor, and each InstallEndpoint call overwrites its
// name pointers with that call's generated names.
EndpointDescriptor g_speakerDescriptor = {
    kRenderDevice, L"TopologySpeaker12", nullptr, CreateTopologyMiniport, &g_speakerTopology[0], 0, nullptr,
    L"WaveSpeaker12", nullptr, CreateWaveMiniport, &g_renderWaveDescription, 0, nullptr,
    kChannelsPerEndpoint, g_speakerPinFormats, 2, g_speakerConnections, 1, 0};
EndpointDescriptor g_microphoneDescriptor = {
    kCaptureDevice, L"TopologyMic12", nullptr, CreateTopologyMiniport, &g_micTopology[0], 0, nullptr,
    L"WaveMic12", nullptr, CreateWaveMiniport, &g_captureWaveDescription, 0, nullptr,
    kChannelsPerEndpoint, g_micPinFormats, 2, g_micConnections, 1, 0};

// Three render slots followed by three capture slots. Slots of the same direction alias one
// descriptor, so they never hold separate state.
EndpointDescriptor* const g_endpointTable[6] = {&g_speakerDescriptor, &g_speakerDescriptor, &g_speakerDescriptor,
                                                &g_microphoneDescriptor, &g_microphoneDescriptor, &g_microphoneDescriptor};

}  // namespace wavert
