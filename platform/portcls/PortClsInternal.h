// What PortCls keeps behind the adapter calls: one record per adapter device
// (its subdevices, physical connections, power interface), the ports, their
// filters and pins, and the event entries. Shared by the files of
// platform/portcls only.
#pragma once

#include "portcls.h"
#include "PortClsSim.h"

#include <mutex>
#include <string>
#include <vector>

namespace pcsim {

constexpr ULONG kTagPortCls = MakePoolTag("PcDv");
constexpr ULONG kTagPort = MakePoolTag("PcPt");
constexpr ULONG kTagPages = MakePoolTag("PcPg");
constexpr ULONG kTagEvent = MakePoolTag("PcEv");

class Port;
struct FilterInstance;
struct AdapterDevice;

struct Subdevice {
    std::wstring name;
    Port* port;  // one reference
    std::vector<std::wstring> links;  // the interfaces PcRegisterSubdevice enabled
};

struct Connection {
    IUnknown* from;
    ULONG fromPin;
    IUnknown* to;
    ULONG toPin;
};

// Kept at the start of the adapter device's extension, in PortCls's area.
struct AdapterDevice {
    PDEVICE_OBJECT device = nullptr;
    PDEVICE_OBJECT physicalDevice = nullptr;
    PDEVICE_OBJECT lowerDevice = nullptr;
    PCPFNSTARTDEVICE startDevice = nullptr;
    ULONG maxObjects = 0;
    bool started = false;
    bool removed = false;  // surprise-removed or removed: no new opens
    std::vector<Subdevice> subdevices;
    std::vector<Connection> connections;
    IAdapterPowerManagement* power = nullptr;
    DEVICE_POWER_STATE powerState = PowerDeviceD0;
    std::vector<FilterInstance*> filters;  // open filter files
};

AdapterDevice* AdapterOf(PDEVICE_OBJECT device);

// The record the KS event machinery keeps for one enabled event.
}  // namespace pcsim

struct KSEVENT_ENTRY {
    LIST_ENTRY ListEntry;  // in the port's list once the driver added it
    GUID Set;
    ULONG Id;
    ULONG PinId;  // the pin the client enabled it for
    PKEVENT Event;
    pcsim::FilterInstance* Filter;
    bool Listed;
    ULONG Signals;
};

namespace pcsim {

struct PinInstance;

// One open filter (a file on the adapter device naming a subdevice).
struct FilterInstance {
    AdapterDevice* adapter;
    Port* port;  // one reference
    std::vector<PinInstance*> pins;
    std::vector<PKSEVENT_ENTRY> events;
};

// One WaveRT pin: the miniport's stream and what the port gave it.
struct PinInstance {
    FilterInstance* filter;
    ULONG pinId;
    bool capture;
    IMiniportWaveRTStream* stream = nullptr;
    IMiniportWaveRTStreamNotification* notification = nullptr;  // when the stream has it
    IPortWaveRTStream* portStream = nullptr;
    KSSTATE state = KSSTATE_STOP;
    PMDL bufferMdl = nullptr;
    ULONG bufferSize = 0;
    bool bufferWithNotification = false;
    UCHAR* bufferAddress = nullptr;
    std::vector<PKEVENT> notificationEvents;
    KSDATAFORMAT* format = nullptr;  // the port's copy, alive as long as the pin
    class KsPin* owner = nullptr;    // the client's handle, told when the pin closes
};

// The object PcNewPort creates: a topology or WaveRT port, with the events,
// DRM, diagnostic and unregister interfaces PortCls ports answer to.
class Port final : public CUnknown,
                   public IPortWaveRT,
                   public IPortTopology,
                   public IPortEvents,
                   public IDrmPort,
                   public IPortClsEtwHelper,
                   public IUnregisterSubdevice,
                   public IUnregisterPhysicalConnection,
                   public PoolObject {
public:
    enum class Kind { Topology, WaveRT };
    explicit Port(Kind kind);
    ~Port() override;

    STDMETHODIMP NonDelegatingQueryInterface(REFIID iid, void** object) override;
    // Each interface forwards to this object's own unknown.
    STDMETHODIMP QueryInterface(REFIID iid, void** object) override { return Owner()->QueryInterface(iid, object); }
    STDMETHODIMP_(ULONG) AddRef() override { return Owner()->AddRef(); }
    STDMETHODIMP_(ULONG) Release() override { return Owner()->Release(); }

    STDMETHODIMP_(NTSTATUS) Init(PDEVICE_OBJECT device, PIRP irp, IUnknown* miniport, IUnknown* adapter,
                                 PRESOURCELIST resources) override;

    STDMETHODIMP_(void) AddEventToEventList(PKSEVENT_ENTRY entry) override;
    STDMETHODIMP_(void) GenerateEventList(GUID* set, ULONG eventId, BOOL pinEvent, ULONG pinId, BOOL nodeEvent,
                                          ULONG nodeId) override;

    STDMETHODIMP_(NTSTATUS) CreateContentMixed(PULONG contentIds, ULONG count, PULONG mixedContentId) override;
    STDMETHODIMP_(NTSTATUS) DestroyContent(ULONG contentId) override;
    STDMETHODIMP_(NTSTATUS) GetContentRights(ULONG contentId, PDRMRIGHTS rights) override;

    STDMETHODIMP_(NTSTATUS) MiniportWriteEtwEvent(EPcMiniportEngineEvent type, ULONGLONG data1, ULONGLONG data2,
                                                  ULONGLONG data3, ULONGLONG data4) override;

    STDMETHODIMP_(NTSTATUS) UnregisterSubdevice(PDEVICE_OBJECT device, IUnknown* subdevice) override;
    STDMETHODIMP_(NTSTATUS) UnregisterPhysicalConnection(PDEVICE_OBJECT device, IUnknown* fromUnknown, ULONG fromPin,
                                                         IUnknown* toUnknown, ULONG toPin) override;

    Kind kind() const { return kind_; }
    bool initialised() const { return miniport_ != nullptr; }
    const PCFILTER_DESCRIPTOR* description() const { return description_; }
    IMiniport* miniport() const { return miniport_; }
    IMiniportWaveRT* waveMiniport() const { return waveMiniport_; }
    PDEVICE_OBJECT device() const { return device_; }

    // A subdevice's port lets go of its miniport once the subdevice is
    // unregistered and no filter of it is open: the miniport holds port
    // interfaces too, and only this breaks that circle.
    void SetRegistered(bool on);
    void FilterOpened() { ++openFilters_; }
    void FilterClosed();

    // Event entries the driver added, walked under eventLock.
    void RemoveEventEntry(PKSEVENT_ENTRY entry);
    ULONG PinInstances(ULONG pinId) const;
    void CountPin(ULONG pinId, int delta);

    std::mutex eventLock;

private:
    Kind kind_;
    PDEVICE_OBJECT device_ = nullptr;
    IMiniport* miniport_ = nullptr;
    IMiniportWaveRT* waveMiniport_ = nullptr;
    IMiniportTopology* topologyMiniport_ = nullptr;
    PPCFILTER_DESCRIPTOR description_ = nullptr;
    LIST_ENTRY events_;
    std::vector<ULONG> contents_;
    ULONG nextContent_ = 1;
    std::vector<ULONG> pinInstances_;
    bool registered_ = false;
    ULONG openFilters_ = 0;
    void DropMiniport();
};

Port* PortFrom(IUnknown* unknown);  // null when `unknown` is not a port of this platform

// The port's stream object for one WaveRT pin: page allocation and mapping.
IPortWaveRTStream* NewPortStream();

// Called by the WaveRT port when the device goes: pins are stopped.
void StopPinsOf(AdapterDevice* adapter);
void ClosePin(PinInstance* pin);

void RecordRegistration(const std::wstring& name);
void RecordDiagnostic(Port* port, EPcMiniportEngineEvent type, ULONGLONG d1, ULONGLONG d2, ULONGLONG d3, ULONGLONG d4);

}  // namespace pcsim
