// Port class (PortCls) for audio adapter drivers: adapter initialisation,
// subdevices and physical connections, the topology and WaveRT ports, port
// streams, port events, DRM, power and the diagnostic-event helper. Declared
// from what KoralinWdmRt needs, with Windows' names; implemented in
// platform/portcls on the kernel platform.
#pragma once

#include "ks.h"
#include "unknwn.h"
#include "wdm.h"

// ---------------------------------------------------------------- kernel-mode COM objects
// PortCls objects live in pool like every kernel allocation: `new (pool, tag)`
// and a Release that frees with the tag's accounting.
struct PoolObject {
    // Allocation for `new (pool, tag)`. Because it is noexcept, a null return from
    // ExAllocatePoolWithTag makes the new-expression yield null without running the constructor,
    // so every caller must test the result.
    static void* operator new(size_t size, POOL_TYPE pool, ULONG tag) noexcept {
        return ExAllocatePoolWithTag(pool, size, tag);
    }
    // Runs for a plain `delete p`, typically from a Release. It frees without the tag, so the tag
    // matters only when allocating.
    static void operator delete(void* p) { ExFreePool(p); }
    // The language calls this form only when a constructor throws inside `new (pool, tag)`, which
    // frees the memory that was just allocated.
    static void operator delete(void* p, POOL_TYPE, ULONG) { ExFreePool(p); }
};

using BOOL = int32_t;
using DWORD = uint32_t;
using PRESOURCELIST = IUnknown*;  // no resources: every adapter here passes null

// ---------------------------------------------------------------- descriptors
struct PCPROPERTY_REQUEST;
// Declared ahead so the handler pointer types below can name the request structs before those
// structs are defined.
struct PCEVENT_REQUEST;
using PCPFNPROPERTY_HANDLER = NTSTATUS (*)(PCPROPERTY_REQUEST* request);
using PCPFNEVENT_HANDLER = NTSTATUS (*)(PCEVENT_REQUEST* request);

// One row of an automation table. Set and Id together identify the property, and Flags lists the
// verbs the handler accepts. A verb missing from Flags never reaches Handler.
struct PCPROPERTY_ITEM {
    const GUID* Set;
    ULONG Id;
    ULONG Flags;  // KSPROPERTY_TYPE_GET | _SET | _BASICSUPPORT
    PCPFNPROPERTY_HANDLER Handler;
};
struct PCEVENT_ITEM {
    const GUID* Set;
    ULONG Id;
    ULONG Flags;  // PCEVENT_ITEM_FLAG_*
    PCPFNEVENT_HANDLER Handler;
};
// Equal to the KS enable type, so an item's Flags can be tested directly against KS event types.
constexpr ULONG PCEVENT_ITEM_FLAG_ENABLE = KSEVENT_TYPE_ENABLE;
constexpr ULONG PCEVENT_ITEM_FLAG_BASICSUPPORT = 0x00000200;

// Each *ItemSize gives the stride of its array, so an item may be larger than the declared struct.
// Methods is untyped because no method item type is declared here.
struct PCAUTOMATION_TABLE {
    ULONG PropertyItemSize;
    ULONG PropertyCount;
    const PCPROPERTY_ITEM* Properties;
    ULONG MethodItemSize;
    ULONG MethodCount;
    const void* Methods;
    ULONG EventItemSize;
    ULONG EventCount;
    const PCEVENT_ITEM* Events;
    ULONG Reserved;
};

// The three instance limits come before the KS pin descriptor, which is embedded by value. The
// adapter's category and bridge tests read its Communication and DataFlow.
struct PCPIN_DESCRIPTOR {
    ULONG MaxGlobalInstanceCount;
    ULONG MaxFilterInstanceCount;
    ULONG MinFilterInstanceCount;
    const PCAUTOMATION_TABLE* AutomationTable;
    KSPIN_DESCRIPTOR KsPinDescriptor;
};

// A topology node: Type is the node's kind and Name its display name; AutomationTable may carry
// node-specific properties and events.
struct PCNODE_DESCRIPTOR {
    ULONG Flags;
    const PCAUTOMATION_TABLE* AutomationTable;
    const GUID* Type;
    const GUID* Name;
};

// All ones in FromNode or ToNode means the filter's own pin rather than a node's. For example,
// {PCFILTER_NODE, 0, 0, 1} joins filter pin 0 to pin 1 of node 0.
constexpr ULONG PCFILTER_NODE = static_cast<ULONG>(-1);
struct PCCONNECTION_DESCRIPTOR {
    ULONG FromNode;
    ULONG FromNodePin;
    ULONG ToNode;
    ULONG ToNodePin;
};

// Counts pair with the array after them. When CategoryCount is 0, subdevice registration in
// Adapter.cpp derives the categories from the port kind and the pin directions instead.
struct PCFILTER_DESCRIPTOR {
    ULONG Version;
    const PCAUTOMATION_TABLE* AutomationTable;
    ULONG PinSize;
    ULONG PinCount;
    const PCPIN_DESCRIPTOR* Pins;
    ULONG NodeSize;
    ULONG NodeCount;
    const PCNODE_DESCRIPTOR* Nodes;
    ULONG ConnectionCount;
    const PCCONNECTION_DESCRIPTOR* Connections;
    ULONG CategoryCount;
    const GUID* Categories;
};
using PPCFILTER_DESCRIPTOR = PCFILTER_DESCRIPTOR*;

// ---------------------------------------------------------------- requests
constexpr ULONG PCPROPERTY_ITEM_FLAG_GET = KSPROPERTY_TYPE_GET;
// These values equal the KS property types, so a request's Verb can be masked directly against an
// item's Flags.
constexpr ULONG PCPROPERTY_ITEM_FLAG_SET = KSPROPERTY_TYPE_SET;
constexpr ULONG PCPROPERTY_ITEM_FLAG_BASICSUPPORT = KSPROPERTY_TYPE_BASICSUPPORT;

// Instance points past the KSPROPERTY identifier (for a pin property: the pin
// id and its reserved word); Value is the caller's value buffer.
struct PCPROPERTY_REQUEST {
    // The miniport whose automation table matched the request.
    IUnknown* MajorTarget;  // the miniport
    // Set only when the property is aimed at a pin instance, where it is the stream object.
    IUnknown* MinorTarget;  // the stream, for pin-instance properties
    ULONG Node;
    const PCPROPERTY_ITEM* PropertyItem;
    ULONG Verb;  // KSPROPERTY_TYPE_*
    // Byte count at Instance: for a pin property this covers the pin id and its reserved word.
    ULONG InstanceSize;
    void* Instance;
    // Byte count of Value. A get fills it and a set reads it; a basic-support query may use a
    // smaller size.
    ULONG ValueSize;
    void* Value;
    PIRP Irp;
};

// Values carried in PCEVENT_REQUEST::Verb. Add and remove pair with EventEntry, and support asks
// only whether the event exists.
constexpr ULONG PCEVENT_VERB_NONE = 0;
constexpr ULONG PCEVENT_VERB_ADD = 1;
constexpr ULONG PCEVENT_VERB_REMOVE = 2;
constexpr ULONG PCEVENT_VERB_SUPPORT = 4;

struct PCEVENT_REQUEST {
    IUnknown* MajorTarget;
    IUnknown* MinorTarget;
    ULONG Node;
    const PCEVENT_ITEM* EventItem;
    // The KS entry being added or removed; IPortEvents::AddEventToEventList takes this entry to
    // list it.
    PKSEVENT_ENTRY EventEntry;
    ULONG Verb;
    PIRP Irp;
};

// ---------------------------------------------------------------- RT audio records
struct KSRTAUDIO_HWLATENCY {
    // Delays the stream reports through GetHWLatency.
    ULONG FifoSize;
    ULONG ChipsetDelay;
    ULONG CodecDelay;
};
// Describes a register the client may read directly. Register is its mapped address and Width its
// size in bits.
struct KSRTAUDIO_HWREGISTER {
    PVOID Register;
    ULONG Width;
    // Numerator and Denominator give the register's rate as a fraction.
    ULONGLONG Numerator;
    ULONGLONG Denominator;
    ULONG Accuracy;
};
// A block count paired with the performance-counter time at which that block was presented.
struct KSAUDIO_PRESENTATION_POSITION {
    ULONGLONG u64PositionInBlocks;
    ULONGLONG u64QPCPosition;
};
// Passed in SetWritePacket's flags to mark the last packet; eosPacketLength then gives that
// packet's valid length.
constexpr DWORD KSSTREAM_HEADER_OPTIONSF_ENDOFSTREAM = 0x00000200;

// Rights carried with a content id: copy protection and whether digital output must be disabled.
struct DRMRIGHTS {
    BOOL CopyProtect;
    ULONG Reserved;
    BOOL DigitalOutputDisable;
};
using PDRMRIGHTS = DRMRIGHTS*;
using PCDRMRIGHTS = const DRMRIGHTS*;

// A DMA adapter request (what a miniport tells the port of its bus master).
enum INTERFACE_TYPE : LONG { InterfaceTypeUndefined = -1, Internal = 0, Isa = 1, PCIBus = 5 };
// Filled by IMiniportWaveRT::GetDeviceDescription so the port can request a DMA adapter matching
// the bus master.
struct DEVICE_DESCRIPTION {
    ULONG Version;
    BOOLEAN Master;
    BOOLEAN ScatterGather;
    BOOLEAN DemandMode;
    BOOLEAN AutoInitialize;
    BOOLEAN Dma32BitAddresses;
    BOOLEAN IgnoreCount;
    BOOLEAN Reserved1;
    BOOLEAN Dma64BitAddresses;
    ULONG BusNumber;
    ULONG DmaChannel;
    INTERFACE_TYPE InterfaceType;
    ULONG DmaWidth;
    ULONG DmaSpeed;
    ULONG MaximumLength;
    ULONG DmaPort;
    ULONG DmaAddressWidth;
    ULONG DmaControllerInstance;
    ULONG DmaRequestLine;
    ULONGLONG DeviceAddress;
};
// Pins the layout. 4 bytes of Version plus 8 BOOLEANs give 12, then two ULONGs give 20,
// InterfaceType 24, and seven ULONGs 52. Aligning DeviceAddress adds 4 bytes of padding to reach
// 56, and its 8 bytes reach 64.
static_assert(sizeof(DEVICE_DESCRIPTION) == 64);

// Engine events a miniport reports through the port's diagnostic helper.
enum EPcMiniportEngineEvent : ULONG {
    // Values passed as the type of IPortClsEtwHelper::MiniportWriteEtwEvent; the four data words
    // that follow depend on the event.
    eMINIPORT_IHV_DEFINED = 0,
    eMINIPORT_BUFFER_COMPLETE = 1,
    eMINIPORT_PIN_STATE = 2,
    eMINIPORT_GET_STREAM_POS = 3,
    eMINIPORT_SET_WAVERT_BUFFER_WRITE_POS = 4,
    eMINIPORT_GET_PRESENTATION_POS = 5,
    eMINIPORT_PROGRAM_DMA = 6,
    eMINIPORT_GLITCH_REPORT = 7,
};

// ---------------------------------------------------------------- interfaces
struct IPortWaveRT;
// Declared ahead for the PPORT* aliases and IMiniport*::Init parameters that precede their
// definitions.
struct IPortTopology;
struct IPortWaveRTStream;

// {B4C90A25-5791-11D0-86F9-00A0C911B544}
inline constexpr IID IID_IPort = {0xB4C90A25, 0x5791, 0x11D0, {0x86, 0xF9, 0x00, 0xA0, 0xC9, 0x11, 0xB5, 0x44}};
// Every interface here has a protected destructor, so no object can be deleted through an
// interface pointer; lifetime goes only through Release.
struct IPort : IUnknown {
    // Binds the port to its adapter device, its miniport and the adapter's object. The adapter in
    // Adapter.cpp later checks that a registered port is initialised and belongs to the
    // registering device.
    STDMETHOD_(NTSTATUS, Init)(PDEVICE_OBJECT device, PIRP irp, IUnknown* miniport, IUnknown* adapter,
                               PRESOURCELIST resources) PURE;
protected:
    ~IPort() = default;
};
using PPORT = IPort*;

// {B4C90A30-5791-11D0-86F9-00A0C911B544}
inline constexpr IID IID_IPortTopology = {0xB4C90A30, 0x5791, 0x11D0, {0x86, 0xF9, 0x00, 0xA0, 0xC9, 0x11, 0xB5, 0x44}};
struct IPortTopology : IPort {
protected:
    ~IPortTopology() = default;
};
// {339FF909-68A9-4310-B09B-274E96EE4CBD}
inline constexpr IID IID_IPortWaveRT = {0x339FF909, 0x68A9, 0x4310, {0xB0, 0x9B, 0x27, 0x4E, 0x96, 0xEE, 0x4C, 0xBD}};
struct IPortWaveRT : IPort {
protected:
    ~IPortWaveRT() = default;
};
using PPORTTOPOLOGY = IPortTopology*;
using PPORTWAVERT = IPortWaveRT*;

// {B4C90A32-5791-11D0-86F9-00A0C911B544}
inline constexpr CLSID CLSID_PortTopology = {0xB4C90A32, 0x5791, 0x11D0, {0x86, 0xF9, 0x00, 0xA0, 0xC9, 0x11, 0xB5, 0x44}};
// {CC9BE57A-EB9E-42B4-94FC-0CAD3DBCE7FA}
inline constexpr CLSID CLSID_PortWaveRT = {0xCC9BE57A, 0xEB9E, 0x42B4, {0x94, 0xFC, 0x0C, 0xAD, 0x3D, 0xBC, 0xE7, 0xFA}};

// {1809CE5A-64BC-4E62-BD7D-95BCE43DE393}
inline constexpr IID IID_IPortWaveRTStream = {0x1809CE5A, 0x64BC, 0x4E62, {0xBD, 0x7D, 0x95, 0xBC, 0xE4, 0x3D, 0xE3, 0x93}};
// Page services the port lends a stream. A buffer goes through allocate, map, unmap, then free,
// each step taking the MDL from the one before.
struct IPortWaveRTStream : IUnknown {
    // highAddress caps the physical addresses of the pages, which need not be contiguous.
    STDMETHOD_(PMDL, AllocatePagesForMdl)(PHYSICAL_ADDRESS highAddress, SIZE_T totalBytes) PURE;
    STDMETHOD_(PMDL, AllocateContiguousPagesForMdl)(PHYSICAL_ADDRESS lowAddress, PHYSICAL_ADDRESS highAddress,
                                                    SIZE_T totalBytes) PURE;
    STDMETHOD_(PVOID, MapAllocatedPages)(PMDL mdl, MEMORY_CACHING_TYPE cacheType) PURE;
    STDMETHOD_(void, UnmapAllocatedPages)(PVOID baseAddress, PMDL mdl) PURE;
    STDMETHOD_(void, FreePagesFromMdl)(PMDL mdl) PURE;
    // Number of physical pages described by the MDL.
    STDMETHOD_(ULONG, GetPhysicalPagesCount)(PMDL mdl) PURE;
protected:
    ~IPortWaveRTStream() = default;
};
using PPORTWAVERTSTREAM = IPortWaveRTStream*;

// {A80F29C4-5498-11D2-95D9-00C04FB925D3}
inline constexpr IID IID_IPortEvents = {0xA80F29C4, 0x5498, 0x11D2, {0x95, 0xD9, 0x00, 0xC0, 0x4F, 0xB9, 0x25, 0xD3}};
// AddEventToEventList lists an entry. GenerateEventList signals the matching entries, with
// pinEvent and nodeEvent deciding whether pinId and nodeId narrow the match.
struct IPortEvents : IUnknown {
    STDMETHOD_(void, AddEventToEventList)(PKSEVENT_ENTRY eventEntry) PURE;
    STDMETHOD_(void, GenerateEventList)(GUID* set, ULONG eventId, BOOL pinEvent, ULONG pinId, BOOL nodeEvent,
                                        ULONG nodeId) PURE;
protected:
    ~IPortEvents() = default;
};
using PPORTEVENTS = IPortEvents*;

// {286D3DF8-CA22-4E2E-B9BC-20B4F0E201CE}
inline constexpr IID IID_IDrmPort = {0x286D3DF8, 0xCA22, 0x4E2E, {0xB9, 0xBC, 0x20, 0xB4, 0xF0, 0xE2, 0x01, 0xCE}};
// Content ids: CreateContentMixed combines count ids into one new id, and the rights of a mixed id
// come from its parts.
struct IDrmPort : IUnknown {
    STDMETHOD_(NTSTATUS, CreateContentMixed)(PULONG contentIds, ULONG count, PULONG mixedContentId) PURE;
    STDMETHOD_(NTSTATUS, DestroyContent)(ULONG contentId) PURE;
    STDMETHOD_(NTSTATUS, GetContentRights)(ULONG contentId, PDRMRIGHTS rights) PURE;
protected:
    ~IDrmPort() = default;
};
using PDRMPORT = IDrmPort*;

// {80EF6667-E8B1-4252-AB09-8F6D5EBBD19F}: the port's diagnostic-event helper.
inline constexpr IID IID_IPortClsEtwHelper = {0x80EF6667, 0xE8B1, 0x4252, {0xAB, 0x09, 0x8F, 0x6D, 0x5E, 0xBB, 0xD1, 0x9F}};
// Obtained from the port through QueryInterface; a miniport reports engine events through it.
struct IPortClsEtwHelper : IUnknown {
    STDMETHOD_(NTSTATUS, MiniportWriteEtwEvent)(EPcMiniportEngineEvent type, ULONGLONG data1, ULONGLONG data2,
                                                ULONGLONG data3, ULONGLONG data4) PURE;
protected:
    ~IPortClsEtwHelper() = default;
};
using PPORTCLSETWHELPER = IPortClsEtwHelper*;

// {16738177-E199-41F9-9A87-ABB2A5432F21}
inline constexpr IID IID_IUnregisterSubdevice = {0x16738177, 0xE199, 0x41F9, {0x9A, 0x87, 0xAB, 0xB2, 0xA5, 0x43, 0x2F, 0x21}};
// Takes back a registration made with PcRegisterSubdevice; Adapter.cpp's UnregisterSubdeviceOf
// does the work.
struct IUnregisterSubdevice : IUnknown {
    STDMETHOD_(NTSTATUS, UnregisterSubdevice)(PDEVICE_OBJECT device, IUnknown* subdevice) PURE;
protected:
    ~IUnregisterSubdevice() = default;
};
// {6C38E231-2A0D-428D-81F8-07CC428BB9A4}
inline constexpr IID IID_IUnregisterPhysicalConnection = {
    0x6C38E231, 0x2A0D, 0x428D, {0x81, 0xF8, 0x07, 0xCC, 0x42, 0x8B, 0xB9, 0xA4}};
// Removes one connection previously made with PcRegisterPhysicalConnection, matched by both ports
// and pins in the same direction.
struct IUnregisterPhysicalConnection : IUnknown {
    STDMETHOD_(NTSTATUS, UnregisterPhysicalConnection)(PDEVICE_OBJECT device, IUnknown* fromUnknown, ULONG fromPin,
                                                       IUnknown* toUnknown, ULONG toPin) PURE;
protected:
    ~IUnregisterPhysicalConnection() = default;
};

// Miniports.
// {B4C90A24-5791-11D0-86F9-00A0C911B544}
inline constexpr IID IID_IMiniport = {0xB4C90A24, 0x5791, 0x11D0, {0x86, 0xF9, 0x00, 0xA0, 0xC9, 0x11, 0xB5, 0x44}};
// GetDescription hands back a pointer to the miniport's own filter descriptor, which the port
// reads for pins, nodes and categories.
struct IMiniport : IUnknown {
    STDMETHOD_(NTSTATUS, GetDescription)(PPCFILTER_DESCRIPTOR* description) PURE;
    // Chooses a format both ranges allow. outputBufferLength bounds the write to resultantFormat,
    // and the length actually used comes back through resultantFormatLength.
    STDMETHOD_(NTSTATUS, DataRangeIntersection)(ULONG pinId, PKSDATARANGE dataRange, PKSDATARANGE matchingDataRange,
                                                ULONG outputBufferLength, PVOID resultantFormat,
                                                PULONG resultantFormatLength) PURE;
protected:
    ~IMiniport() = default;
};
using PMINIPORT = IMiniport*;

// {B4C90A31-5791-11D0-86F9-00A0C911B544}
inline constexpr IID IID_IMiniportTopology = {0xB4C90A31, 0x5791, 0x11D0, {0x86, 0xF9, 0x00, 0xA0, 0xC9, 0x11, 0xB5, 0x44}};
// The port calls Init with itself; the miniport keeps that port pointer.
struct IMiniportTopology : IMiniport {
    STDMETHOD_(NTSTATUS, Init)(IUnknown* adapter, PRESOURCELIST resources, PPORTTOPOLOGY port) PURE;
protected:
    ~IMiniportTopology() = default;
};

struct IMiniportWaveRTStream;
// {0F9FC4D6-6061-4F3C-B1FC-075E35F7960A}
inline constexpr IID IID_IMiniportWaveRT = {0x0F9FC4D6, 0x6061, 0x4F3C, {0xB1, 0xFC, 0x07, 0x5E, 0x35, 0xF7, 0x96, 0x0A}};
struct IMiniportWaveRT : IMiniport {
    STDMETHOD_(NTSTATUS, Init)(IUnknown* adapter, PRESOURCELIST resources, PPORTWAVERT port) PURE;
    // Creates the miniport's stream for a pin. portStream is the port's page service, and capture
    // selects the direction.
    STDMETHOD_(NTSTATUS, NewStream)(IMiniportWaveRTStream** stream, PPORTWAVERTSTREAM portStream, ULONG pin,
                                    BOOLEAN capture, PKSDATAFORMAT dataFormat) PURE;
    STDMETHOD_(NTSTATUS, GetDeviceDescription)(DEVICE_DESCRIPTION* description) PURE;
protected:
    ~IMiniportWaveRT() = default;
};

// {000AC9AB-FAAB-4F3D-9455-6FF8306A74A0}
inline constexpr IID IID_IMiniportWaveRTStream = {0x000AC9AB, 0xFAAB, 0x4F3D, {0x94, 0x55, 0x6F, 0xF8, 0x30, 0x6A, 0x74, 0xA0}};
// The stream's base interface. SetState moves it through KS states, and GetPosition reports the
// play or record position.
struct IMiniportWaveRTStream : IUnknown {
    STDMETHOD_(NTSTATUS, SetFormat)(PKSDATAFORMAT dataFormat) PURE;
    STDMETHOD_(NTSTATUS, SetState)(KSSTATE state) PURE;
    STDMETHOD_(NTSTATUS, GetPosition)(KSAUDIO_POSITION* position) PURE;
    // Outputs the buffer's MDL, its real size (which may differ from requestedSize), where the
    // data starts within the first page, and the caching type to map it with.
    STDMETHOD_(NTSTATUS, AllocateAudioBuffer)(ULONG requestedSize, PMDL* mdl, ULONG* actualSize,
                                              ULONG* offsetFromFirstPage, MEMORY_CACHING_TYPE* cacheType) PURE;
    // Takes the MDL and size that AllocateAudioBuffer returned.
    STDMETHOD_(void, FreeAudioBuffer)(PMDL mdl, ULONG size) PURE;
    STDMETHOD_(void, GetHWLatency)(KSRTAUDIO_HWLATENCY* latency) PURE;
    // Fill a KSRTAUDIO_HWREGISTER so clients can read position or clock without a call.
    STDMETHOD_(NTSTATUS, GetPositionRegister)(KSRTAUDIO_HWREGISTER* reg) PURE;
    STDMETHOD_(NTSTATUS, GetClockRegister)(KSRTAUDIO_HWREGISTER* reg) PURE;
protected:
    ~IMiniportWaveRTStream() = default;
};
using PMINIPORTWAVERTSTREAM = IMiniportWaveRTStream*;

// {23759128-96F1-423B-AB4D-81635BCF8CA1}
inline constexpr IID IID_IMiniportWaveRTStreamNotification = {
    0x23759128, 0x96F1, 0x423B, {0xAB, 0x4D, 0x81, 0x63, 0x5B, 0xCF, 0x8C, 0xA1}};
// Adds buffers split into notificationCount notifications; each registered event is signalled at
// every notification point.
struct IMiniportWaveRTStreamNotification : IMiniportWaveRTStream {
    STDMETHOD_(NTSTATUS, AllocateBufferWithNotification)(ULONG notificationCount, ULONG requestedSize, PMDL* mdl,
                                                         ULONG* actualSize, ULONG* offsetFromFirstPage,
                                                         MEMORY_CACHING_TYPE* cacheType) PURE;
    STDMETHOD_(void, FreeBufferWithNotification)(PMDL mdl, ULONG size) PURE;
    STDMETHOD_(NTSTATUS, RegisterNotificationEvent)(PKEVENT event) PURE;
    STDMETHOD_(NTSTATUS, UnregisterNotificationEvent)(PKEVENT event) PURE;
protected:
    ~IMiniportWaveRTStreamNotification() = default;
};

// {B4E3B6C2-4A4E-4D1B-A0E7-9E3E0F0C6F1D}
inline constexpr IID IID_IMiniportWaveRTInputStream = {
    0xB4E3B6C2, 0x4A4E, 0x4D1B, {0xA0, 0xE7, 0x9E, 0x3E, 0x0F, 0x0C, 0x6F, 0x1D}};
// For packet-mode capture: reports the next packet to read, its timestamp, and whether more data
// is already waiting.
struct IMiniportWaveRTInputStream : IUnknown {
    STDMETHOD_(NTSTATUS, GetReadPacket)(ULONG* packetNumber, DWORD* flags, ULONG64* performanceCounterValue,
                                        BOOL* moreData) PURE;
protected:
    ~IMiniportWaveRTInputStream() = default;
};
// {F39F8C4B-8F0B-4E5F-9B2C-0A7D6F4E2C11}
inline constexpr IID IID_IMiniportWaveRTOutputStream = {
    0xF39F8C4B, 0x8F0B, 0x4E5F, {0x9B, 0x2C, 0x0A, 0x7D, 0x6F, 0x4E, 0x2C, 0x11}};
// For packet-mode render: the client reports each written packet, and
// KSSTREAM_HEADER_OPTIONSF_ENDOFSTREAM in flags marks the last.
struct IMiniportWaveRTOutputStream : IUnknown {
    STDMETHOD_(NTSTATUS, SetWritePacket)(ULONG packetNumber, DWORD flags, ULONG eosPacketLength) PURE;
    STDMETHOD_(NTSTATUS, GetOutputStreamPresentationPosition)(KSAUDIO_PRESENTATION_POSITION* position) PURE;
    STDMETHOD_(NTSTATUS, GetPacketCount)(ULONG* packetCount) PURE;
protected:
    ~IMiniportWaveRTOutputStream() = default;
};

// {1DF8B0F4-5B2E-4A59-9E62-3F2C9F1A7A41}
inline constexpr IID IID_IDrmAudioStream = {0x1DF8B0F4, 0x5B2E, 0x4A59, {0x9E, 0x62, 0x3F, 0x2C, 0x9F, 0x1A, 0x7A, 0x41}};
// Applies a content id and its rights to one stream.
struct IDrmAudioStream : IUnknown {
    STDMETHOD_(NTSTATUS, SetContentId)(ULONG contentId, PCDRMRIGHTS rights) PURE;
protected:
    ~IDrmAudioStream() = default;
};

// {E8698236-0A3C-4E0A-9D2A-5B6C1C5F0A9E}
inline constexpr IID IID_IMiniportAudioSignalProcessing = {
    0xE8698236, 0x0A3C, 0x4E0A, {0x9D, 0x2A, 0x5B, 0x6C, 0x1C, 0x5F, 0x0A, 0x9E}};
// The caller passes the array and its capacity in numSignalProcessingModes, and the count of modes
// comes back through the same pointer.
struct IMiniportAudioSignalProcessing : IUnknown {
    STDMETHOD_(NTSTATUS, GetModes)(ULONG pin, GUID* signalProcessingModes, ULONG* numSignalProcessingModes) PURE;
protected:
    ~IMiniportAudioSignalProcessing() = default;
};

// {793417D0-35FE-11D1-AD08-00A0C90AB1B0}
inline constexpr IID IID_IAdapterPowerManagement = {
    0x793417D0, 0x35FE, 0x11D1, {0xAD, 0x08, 0x00, 0xA0, 0xC9, 0x0A, 0xB1, 0xB0}};
// Adapter callbacks that DispatchPower in Adapter.cpp drives. QueryPowerChangeState may refuse a
// state before PowerChangeState is told of it.
struct IAdapterPowerManagement : IUnknown {
    STDMETHOD_(void, PowerChangeState)(POWER_STATE newState) PURE;
    STDMETHOD_(NTSTATUS, QueryPowerChangeState)(POWER_STATE newState) PURE;
    STDMETHOD_(NTSTATUS, QueryDeviceCapabilities)(DEVICE_CAPABILITIES* capabilities) PURE;
protected:
    ~IAdapterPowerManagement() = default;
};

// ---------------------------------------------------------------- adapter calls
// The extension area PortCls keeps at the start of every adapter device's
// extension; its last pointer slot is the adapter's own.
constexpr ULONG PORT_CLASS_DEVICE_EXTENSION_SIZE = 512;
// The last pointer-sized slot of the 512-byte area: 504 with 8-byte pointers, 508 with 4-byte
// ones.
constexpr ULONG PORT_CLASS_ADAPTER_CONTEXT_OFFSET = PORT_CLASS_DEVICE_EXTENSION_SIZE - sizeof(void*);

using PCPFNSTARTDEVICE = NTSTATUS (*)(PDEVICE_OBJECT device, PIRP irp, PRESOURCELIST resources);

// Installs PortCls's dispatch routines, its unload routine and `addDevice`.
NTSTATUS PcInitializeAdapterDriver(PDRIVER_OBJECT driver, PUNICODE_STRING registryPath, PDRIVER_ADD_DEVICE addDevice);
// Creates the functional device (extension at least PORT_CLASS_DEVICE_EXTENSION_SIZE),
// attaches it to `physicalDevice`; `startDevice` runs when the device starts,
// at most `maxObjects` subdevices may be registered on it.
NTSTATUS PcAddAdapterDevice(PDRIVER_OBJECT driver, PDEVICE_OBJECT physicalDevice, PCPFNSTARTDEVICE startDevice,
                            ULONG maxObjects, ULONG deviceExtensionSize);
// Installed for every major function by PcInitializeAdapterDriver.
NTSTATUS PcDispatchIrp(PDEVICE_OBJECT device, PIRP irp);
// Returns the physical device the adapter device was attached to in PcAddAdapterDevice.
NTSTATUS PcGetPhysicalDeviceObject(PDEVICE_OBJECT device, PDEVICE_OBJECT* physicalDevice);
// Registers the adapter's power callbacks with the device; `device` is a PDEVICE_OBJECT passed
// untyped.
NTSTATUS PcRegisterAdapterPowerManagement(IUnknown* unknown, PVOID device);
// Create a port or miniport of the given class; the caller owns the reference returned.
NTSTATUS PcNewPort(PPORT* port, REFCLSID classId);
NTSTATUS PcNewMiniport(PMINIPORT* miniport, REFCLSID classId);
// Makes an initialised port a filter the system can open by `name` (the
// reference string of the interfaces registered for it).
NTSTATUS PcRegisterSubdevice(PDEVICE_OBJECT device, PCWSTR name, IUnknown* port);
// Records a connection between a pin of one filter and a pin of another; both pins must be bridge
// pins.
NTSTATUS PcRegisterPhysicalConnection(PDEVICE_OBJECT device, IUnknown* fromPort, ULONG fromPin, IUnknown* toPort,
                                      ULONG toPin);
