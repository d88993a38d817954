// The machine-facing side of PortCls: what the kernel-streaming clients of a
// Windows system (the audio engine, the endpoint builder) do with the filters
// an adapter registers, and what tests look at. Drivers never include this;
// they see only portcls.h.
//
// A filter is opened as Windows opens it, through the I/O manager: a create
// request on the subdevice's interface link, the reference string in the file
// object, so the adapter driver's own create routine sees it first. Property,
// event and pin requests then go to the port as PortCls routes IOCTL_KS_*
// requests on that file: the same handlers, the same refusals, without the
// byte-level marshalling of the request itself.
#pragma once

#include "kernel/KernelSim.h"
#include "portcls.h"

#include <memory>
#include <string>
#include <vector>

namespace pcsim {

struct FilterInstance;
struct PinInstance;

// Every PcRegisterSubdevice that succeeded since the last clear, in order.
std::vector<std::wstring> SubdeviceRegistrations();
void ClearSubdeviceRegistrations();
// The subdevices registered on an adapter device now, in registration order.
std::vector<std::wstring> Subdevices(PDEVICE_OBJECT adapterDevice);
struct PhysicalConnectionInfo {
    std::wstring from;
    ULONG fromPin;
    std::wstring to;
    ULONG toPin;
};
std::vector<PhysicalConnectionInfo> PhysicalConnections(PDEVICE_OBJECT adapterDevice);
// The PortCls adapter device in the stack above `physicalDevice`, or null.
PDEVICE_OBJECT AdapterDeviceOn(PDEVICE_OBJECT physicalDevice);

struct DiagnosticEvent {
    EPcMiniportEngineEvent type;
    ULONGLONG data[4];
};
std::vector<DiagnosticEvent> DiagnosticEvents();
void ClearDiagnosticEvents();

// The symbolic link of the KSCATEGORY_AUDIO interface registered with
// reference string `name` (compared without case), empty when none is enabled.
std::wstring AudioInterfaceLink(const std::wstring& name);

class KsPin;

// One open filter.
class KsFilter {
public:
    // Opens the filter named `name` (WaveSpeaker1, TopologyMic2, ...) for
    // `process`. Null with *status set when the open fails.
    static std::unique_ptr<KsFilter> Open(ksim::CallerProcess* process, const std::wstring& name, NTSTATUS* status);
    ~KsFilter();
    KsFilter(const KsFilter&) = delete;
    KsFilter& operator=(const KsFilter&) = delete;

    // The filter description the miniport gave its port.
    const PCFILTER_DESCRIPTOR& Description() const;

    // A property of the filter (`instance` is what follows the KSPROPERTY
    // identifier: for pin properties the pin id and a reserved word). On
    // return *valueSize holds the bytes the handler reported.
    NTSTATUS Property(const GUID& set, ULONG id, ULONG verb, void* instance, ULONG instanceSize, void* value,
                      ULONG* valueSize);
    // KSPROPERTY_PIN_DATAINTERSECTION for one client range: the miniport's
    // intersection, or PortCls's own when the miniport leaves it.
    NTSTATUS DataIntersection(ULONG pinId, const KSDATARANGE* clientRange, void* format, ULONG formatSize,
                              ULONG* resultSize);

    // Enables a pin event; `event` is set each time the event fires. `*handle`
    // names it for Disable.
    NTSTATUS EnableEvent(const GUID& set, ULONG eventId, ULONG pinId, PKEVENT event, void** handle);
    NTSTATUS DisableEvent(void* handle);
    // Times the event behind `handle` fired.
    ULONG EventSignals(void* handle) const;

    // Creates a pin with the given format (a KSDATAFORMAT with what follows).
    NTSTATUS CreatePin(ULONG pinId, const KSDATAFORMAT* format, std::unique_ptr<KsPin>* pin);

private:
    KsFilter() = default;
    std::shared_ptr<ksim::IoFile> file_;
    FilterInstance* filter_ = nullptr;
};

// One open WaveRT pin, served as the WaveRT port serves the RT audio properties.
class KsPin {
public:
    ~KsPin();  // closes the pin: stopped, events unregistered, buffer freed, stream released
    KsPin(const KsPin&) = delete;
    KsPin& operator=(const KsPin&) = delete;

    // The state goes through every state in between, as KS sets them.
    NTSTATUS SetState(KSSTATE state);
    KSSTATE State() const;
    // KSPROPERTY_RTAUDIO_BUFFER / _BUFFER_WITH_NOTIFICATION: only while stopped;
    // a buffer already there is freed first.
    NTSTATUS AllocateBuffer(ULONG requestedSize, ULONG* actualSize, UCHAR** address);
    NTSTATUS AllocateBufferWithNotification(ULONG requestedSize, ULONG notificationCount, ULONG* actualSize,
                                            UCHAR** address);
    NTSTATUS RegisterNotificationEvent(PKEVENT event);
    NTSTATUS UnregisterNotificationEvent(PKEVENT event);
    NTSTATUS GetPosition(KSAUDIO_POSITION* position);
    NTSTATUS GetPacketCount(ULONG* count);
    NTSTATUS SetWritePacket(ULONG packet, DWORD flags, ULONG eosLength);
    NTSTATUS GetReadPacket(ULONG* packet, DWORD* flags, ULONG64* performanceCounter, BOOL* moreData);
    NTSTATUS GetPresentationPosition(KSAUDIO_PRESENTATION_POSITION* position);
    NTSTATUS GetHWLatency(KSRTAUDIO_HWLATENCY* latency);
    NTSTATUS SetContentId(ULONG contentId);
    // The miniport's stream object behind the pin (what tests inspect).
    IUnknown* MiniportStream() const;

private:
    friend class KsFilter;
    friend void ClosePin(PinInstance* pin);
    explicit KsPin(PinInstance* pin) : pin_(pin) {}
    PinInstance* pin_;
};

}  // namespace pcsim
