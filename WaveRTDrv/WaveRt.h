// KoralinWdmRt: what the adapter, the link, the miniports and the streams
// share: the device extension, pool tags, the endpoint and pin-format tables,
// the adapter's private interface and the messages to KoralinDRV.
#pragma once

#include "DirectCallInterface.h"
#include "FrameRing.h"
#include "ks.h"
#include "portcls.h"
#include "wdf.h"

#include <cstddef>

namespace wavert {

// ---------------------------------------------------------------- pool tags
constexpr ULONG kTagRegistryPath = MakePoolTag("KKK4");
constexpr ULONG kTagAdapter = MakePoolTag("KKK1");
constexpr ULONG kTagCacheEntry = MakePoolTag("KKK3");
constexpr ULONG kTagMixerState = MakePoolTag("MNew");
constexpr ULONG kTagFramework = MakePoolTag("SyAu");
constexpr ULONG kTagWave = MakePoolTag("MNWR");       // wave miniports, speaker topology, streams
constexpr ULONG kTagMicTopology = MakePoolTag("MNTR");
constexpr ULONG kTagStreamData = MakePoolTag("MWRS");  // FIFO data areas

constexpr ULONG kDebugComponent = 79;

// ---------------------------------------------------------------- device extension
// PortCls's area (the AdapterCore pointer in the slot it leaves to the
// adapter), then the direct-call interface record KoralinDRV fills.
constexpr ULONG kDirectCallOffset = PORT_CLASS_DEVICE_EXTENSION_SIZE;
constexpr ULONG kDeviceExtensionSize = kDirectCallOffset + kDirectCallInterfaceSize;
static_assert(kDeviceExtensionSize == 576);

inline DirectCallInterface* LinkOf(PDEVICE_OBJECT device) {
    return reinterpret_cast<DirectCallInterface*>(static_cast<char*>(device->DeviceExtension) + kDirectCallOffset);
}
struct IAdapterCore;
inline IAdapterCore** AdapterSlotOf(PDEVICE_OBJECT device) {
    return reinterpret_cast<IAdapterCore**>(static_cast<char*>(device->DeviceExtension) +
                                            PORT_CLASS_ADAPTER_CONTEXT_OFFSET);
}
// The endpointIndex being installed travels to the miniport factories in the
// link record's word at 52.
inline void SetInstallingEndpoint(PDEVICE_OBJECT device, ULONG index) { LinkOf(device)->childIndex = index; }
inline ULONG InstallingEndpoint(PDEVICE_OBJECT device) { return LinkOf(device)->childIndex; }

// ---------------------------------------------------------------- the link
struct Link {
    MessageDispatchRoutine routine = nullptr;
    void* context = nullptr;
    bool Present() const { return routine && context; }
};
inline Link LinkFrom(const DirectCallInterface* record) { return Link{record->MessageDispatch, record->state}; }

// Never called with a stream's spin lock held.
inline void Send(const Link& link, DeviceMessageCode code, DeviceMessage* message) {
    if (link.Present()) link.routine(link.context, code, message);
}
ULONG QueryRate(const Link& link);       // 0 without a link or engine
ULONG QueryBlockSize(const Link& link);  // KoralinDRV's buffer size in frames
NTSTATUS AcquireLink(PDEVICE_OBJECT device);

// ---------------------------------------------------------------- pins and endpoints
enum DeviceType : ULONG { kRenderDevice = 0, kCaptureDevice = 1 };
enum PinKind : ULONG { kBridgePin = 1, kPlaybackStreamingPin = 2, kCaptureStreamingPin = 3 };
constexpr ULONG kEndpointsPerDirection = 3;
constexpr ULONG kChannelsPerEndpoint = 2;

struct ModeEntry {
    const GUID* mode;
    const KSDATAFORMAT* defaultFormat;  // none of this driver's modes has one
};

struct PinFormatEntry {
    ULONG kind;  // PinKind
    const KSDATAFORMAT_WAVEFORMATEXTENSIBLE* formats;
    ULONG formatCount;
    const ModeEntry* modes;
    ULONG modeCount;
};

struct PhysicalConnectionEntry {
    ULONG topologyPin;
    ULONG wavePin;
    ULONG direction;  // 0: topology pin -> wave pin; 1: wave pin -> topology pin
};

struct EndpointDescriptor;
// The factory the adapter calls for a miniport: class, outer object, pool, the
// AdapterCore, the endpointIndex and the endpoint descriptor.
using MiniportFactory = NTSTATUS (*)(IUnknown** unknown, REFCLSID classId, IUnknown* outer, POOL_TYPE pool,
                                     IUnknown* adapter, PVOID context, const EndpointDescriptor* descriptor);

struct EndpointDescriptor {
    ULONG deviceType;
    PCWSTR topologyName;
    PCWSTR topologyTemplateName;
    MiniportFactory topologyFactory;
    const PCFILTER_DESCRIPTOR* topologyDescription;
    ULONG topologyPropertyCount;
    const void* topologyProperties;
    PCWSTR waveName;
    PCWSTR waveTemplateName;
    MiniportFactory waveFactory;
    const PCFILTER_DESCRIPTOR* waveDescription;
    ULONG wavePropertyCount;
    const void* waveProperties;
    USHORT maxChannels;
    const PinFormatEntry* pinFormats;
    ULONG pinFormatCount;
    const PhysicalConnectionEntry* connections;
    ULONG connectionCount;
    ULONG flags;
};

// The two descriptors and the table of six endpoints (0-2 speakers, 3-5 microphones).
extern EndpointDescriptor g_speakerDescriptor;
extern EndpointDescriptor g_microphoneDescriptor;
extern EndpointDescriptor* const g_endpointTable[6];

extern const PCAUTOMATION_TABLE g_renderWaveAutomation;   // WaveMiniport.cpp
extern const PCAUTOMATION_TABLE g_captureWaveAutomation;
extern const PCFILTER_DESCRIPTOR g_renderWaveDescription;
extern const PCFILTER_DESCRIPTOR g_captureWaveDescription;
// The topology description of one endpoint: its jack pin names the endpoint.
const PCFILTER_DESCRIPTOR* TopologyDescription(ULONG deviceType, ULONG endpointIndex);

extern const KSDATAFORMAT_WAVEFORMATEXTENSIBLE g_supportedFormats[12];

// ---------------------------------------------------------------- format negotiation
// Is `format` (a KSDATAFORMAT and what follows) supported on `pin` at `rate`?
// The pin-count and rate steps are the caller's.
NTSTATUS CheckFormatEntries(const PinFormatEntry& entry, ULONG maxChannels, const KSDATAFORMAT* format, ULONG rate);
// The one format this driver offers at `rate` (stereo, 32-bit container, 24
// valid bits), its header taken from `ownRange`; `out` holds 104 bytes.
constexpr ULONG kIntersectionSize = sizeof(KSDATAFORMAT_WAVEFORMATEXTENSIBLE);
void BuildIntersection(const KSDATARANGE* ownRange, ULONG rate, void* out);
// The WAVEFORMATEX inside a format: after the 64-byte header, or at 72 for a
// DirectSound specifier; null for other majors or specifiers.
const WAVEFORMATEX* WaveFormatOf(const KSDATAFORMAT* format);

// ---------------------------------------------------------------- the adapter's private interface
// {7EDA2950-BF9F-11D0-871F-00A0C911B544}
inline constexpr IID IID_IAdapterCore = {0x7EDA2950, 0xBF9F, 0x11D0, {0x87, 0x1F, 0x00, 0xA0, 0xC9, 0x11, 0xB5, 0x44}};
struct IAdapterCore : IUnknown {
    virtual NTSTATUS Init(PDEVICE_OBJECT device) = 0;
    virtual PDEVICE_OBJECT GetDeviceObject() = 0;
    virtual PDEVICE_OBJECT GetPhysicalDeviceObject() = 0;
    virtual NTSTATUS InstallEndpoint(EndpointDescriptor* descriptor, ULONG endpointIndex, IUnknown** topologyPort,
                                     IUnknown** wavePort) = 0;
    virtual NTSTATUS LookupSubdevice(PCWSTR name, IUnknown** port, IUnknown** miniport) = 0;
    virtual NTSTATUS RemoveCachedSubdevice(PCWSTR name) = 0;
    virtual void ReleaseAllCachedSubdevices() = 0;
    virtual void SetDiagnosticHelper(IUnknown* topologyPort) = 0;
    virtual void WriteDiagnosticEvent(EPcMiniportEngineEvent type, ULONGLONG d1, ULONGLONG d2, ULONGLONG d3,
                                      ULONGLONG d4) = 0;
    virtual void BroadcastFormatChange() = 0;
    virtual void ResetMixerState() = 0;
    virtual DEVICE_POWER_STATE PowerState() = 0;

protected:
    ~IAdapterCore() = default;
};

NTSTATUS NewAdapterCore(IUnknown** unknown, PDEVICE_OBJECT device);

// Factories of the two miniports (MiniportFactory).
NTSTATUS CreateWaveMiniport(IUnknown** unknown, REFCLSID classId, IUnknown* outer, POOL_TYPE pool, IUnknown* adapter,
                            PVOID context, const EndpointDescriptor* descriptor);
NTSTATUS CreateTopologyMiniport(IUnknown** unknown, REFCLSID classId, IUnknown* outer, POOL_TYPE pool,
                                IUnknown* adapter, PVOID context, const EndpointDescriptor* descriptor);

// ---------------------------------------------------------------- driver-wide
// {2D900DFA-F849-457C-9AFA-6BB8F7D20C7A}
inline constexpr GUID GUID_WAVERT_CONTROL_INTERFACE = {
    0x2D900DFA, 0xF849, 0x457C, {0x9A, 0xFA, 0x6B, 0xB8, 0xF7, 0xD2, 0x0C, 0x7A}};
inline constexpr wchar_t kControlReferenceString[] = L"ZRAKORALINPortClassRefName";

NTSTATUS StartDevice(PDEVICE_OBJECT device, PIRP irp, PRESOURCELIST resources);
UNICODE_STRING* ControlLink();

}  // namespace wavert

// The driver's entry point, as the PnP manager calls it.
NTSTATUS WaveRtDriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING registryPath);
