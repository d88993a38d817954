// The adapter-wide object of a started device: endpoint and subdevice
// installation, the subdevice cache, the format-change broadcast, the
// diagnostic helper and the adapter's power management.
#include "WaveRt.h"

namespace wavert {

// Supplies the framework driver handle that Init passes to WdfDeviceMiniportCreate.
WDFDRIVER FrameworkDriver();

namespace {

// Capacity of a cached name in WCHARs. AddToCache cuts a longer name to fit, so lookups only ever
// compare against the cut copy.
constexpr ULONG kMaxSubdeviceName = 260;
// Capacity of each generated subdevice name. "TopologySpeaker" plus a decimal endpoint number fits
// with ample room.
constexpr ULONG kMaxGeneratedName = 64;
// Size of the block that Init allocates and ResetMixerState zeroes.
constexpr SIZE_T kMixerStateBytes = 852;

// One cached subdevice. The entry holds one reference on each non-null interface pointer, and
// ReleaseEntry gives them back.
struct CacheEntry {
    LIST_ENTRY links;
    WCHAR name[kMaxSubdeviceName];
    IUnknown* port;
    IUnknown* miniport;
    IAdapterPowerManagement* power;  // none of this driver's miniports has one
    IPortEvents* events;
};

// The names written last; the descriptors point here. Lives as long as the driver.
WCHAR g_speakerNames[2][kMaxGeneratedName];
// Slot 0 holds the topology name and slot 1 the wave name. Each InstallEndpoint of the same
// direction overwrites them.
WCHAR g_microphoneNames[2][kMaxGeneratedName];

// Exact, case-sensitive comparison of two NUL-terminated strings. The loop stops at the first
// difference or at the end of a, and the strings are equal only if both end there. Neither pointer
// may be null.
bool SameName(PCWSTR a, PCWSTR b) {
    while (*a && *a == *b) ++a, ++b;
    return *a == *b;
}

// Drops the references AddToCache took and frees the entry. The caller must already have unlinked
// it from the cache list.
void ReleaseEntry(CacheEntry* e) {
    if (e->port) e->port->Release();
    if (e->miniport) e->miniport->Release();
    if (e->power) e->power->Release();
    if (e->events) e->events->Release();
    std::memset(e->name, 0, sizeof e->name);
    ExFreePoolWithTag(e, kTagCacheEntry);
}

// One reference-counted object serves as both IAdapterCore and IAdapterPowerManagement. Every walk
// or change of the subdevice cache happens under cacheLock_.
class AdapterCore final : public CUnknown, public IAdapterCore, public IAdapterPowerManagement, public PoolObject {
public:
    AdapterCore() : CUnknown(nullptr) {
        InitializeListHead(&cache_);
        KeInitializeSpinLock(&cacheLock_);
    }
    // Cached subdevices are released before the diagnostic helper, the mixer block and the WDF
    // device object.
    ~AdapterCore() override {
        ReleaseAllCachedSubdevices();
        if (etw_) etw_->Release();
        if (mixerState_) ExFreePoolWithTag(mixerState_, kTagMixerState);
        if (wdfDevice_) WdfObjectDelete(wdfDevice_);
    }

    // The IUnknown methods forward to Owner; only the NonDelegating methods act on this object
    // itself.
    STDMETHODIMP QueryInterface(REFIID iid, void** object) override { return Owner()->QueryInterface(iid, object); }
    STDMETHODIMP_(ULONG) AddRef() override { return Owner()->AddRef(); }
    STDMETHODIMP_(ULONG) Release() override { return Owner()->Release(); }
    // Known IIDs get the matching interface pointer with one added reference. Any other IID gets a
    // null pointer and STATUS_INVALID_PARAMETER.
    STDMETHODIMP NonDelegatingQueryInterface(REFIID iid, void** object) override {
        if (!object) return STATUS_INVALID_PARAMETER;
        if (IsEqualIID(iid, IID_IAdapterCore)) *object = static_cast<IAdapterCore*>(this);
        else if (IsEqualIID(iid, IID_IAdapterPowerManagement)) *object = static_cast<IAdapterPowerManagement*>(this);
        else if (IsEqualIID(iid, IID_IUnknown)) *object = NonDelegating();
        else {
            *object = nullptr;
            return STATUS_INVALID_PARAMETER;
        }
        NonDelegatingAddRef();
        return STATUS_SUCCESS;
    }

    // Must run before InstallEndpoint, because InstallSubdevice uses device_ and physicalDevice_.
    // Only a failed mixer allocation is reported; anything already created is then freed by the
    // destructor.
    NTSTATUS Init(PDEVICE_OBJECT device) override {
        device_ = device;
        PcGetPhysicalDeviceObject(device, &physicalDevice_);
        WdfDeviceMiniportCreate(FrameworkDriver(), WDF_NO_OBJECT_ATTRIBUTES, device, nullptr, physicalDevice_,
                                &wdfDevice_);
        mixerState_ = ExAllocatePoolWithTag(NonPagedPool, kMixerStateBytes, kTagMixerState);
        if (!mixerState_) return STATUS_INSUFFICIENT_RESOURCES;
        ResetMixerState();
        return STATUS_SUCCESS;
    }
    PDEVICE_OBJECT GetDeviceObject() override { return device_; }
    PDEVICE_OBJECT GetPhysicalDeviceObject() override { return physicalDevice_; }

    NTSTATUS InstallEndpoint(EndpointDescriptor* d, ULONG index, IUnknown** topologyPort, IUnknown** wavePort) override;

    // Linear search for the first entry whose name matches. On a hit, each requested output gets
    // the cached pointer plus one reference, and a null cached pointer comes back as null with no
    // reference taken. On a miss, the outputs are left untouched.
    NTSTATUS LookupSubdevice(PCWSTR name, IUnknown** port, IUnknown** miniport) override {
        KIRQL irql;
        KeAcquireSpinLock(&cacheLock_, &irql);
        for (PLIST_ENTRY l = cache_.Flink; l != &cache_; l = l->Flink) {
            CacheEntry* e = CONTAINING_RECORD(l, CacheEntry, links);
            if (!SameName(e->name, name)) continue;
            // The assignment happens inside the condition, so AddRef runs only when the copied
            // pointer is non-null.
            if (port && (*port = e->port)) e->port->AddRef();
            if (miniport && (*miniport = e->miniport)) e->miniport->AddRef();
            KeReleaseSpinLock(&cacheLock_, irql);
            return STATUS_SUCCESS;
        }
        KeReleaseSpinLock(&cacheLock_, irql);
        return STATUS_OBJECT_NAME_NOT_FOUND;
    }

    // The first matching entry is unlinked under the lock, and its interfaces are released after
    // the lock is dropped, for the same reason as ReleaseAllCachedSubdevices.
    NTSTATUS RemoveCachedSubdevice(PCWSTR name) override {
        CacheEntry* found = nullptr;
        KIRQL irql;
        KeAcquireSpinLock(&cacheLock_, &irql);
        for (PLIST_ENTRY l = cache_.Flink; l != &cache_; l = l->Flink) {
            CacheEntry* e = CONTAINING_RECORD(l, CacheEntry, links);
            if (SameName(e->name, name)) {
                RemoveEntryList(&e->links);
                found = e;
                break;
            }
        }
        KeReleaseSpinLock(&cacheLock_, irql);
        if (!found) return STATUS_OBJECT_NAME_NOT_FOUND;
        ReleaseEntry(found);
        return STATUS_SUCCESS;
    }

    // The entries leave the list under the lock; their interfaces are let go
    // afterwards, since the last port reference takes a subdevice down.
    void ReleaseAllCachedSubdevices() override {
        // A local list holds the moved entries so the lock is not held while releasing them.
        LIST_ENTRY taken;
        InitializeListHead(&taken);
        KIRQL irql;
        KeAcquireSpinLock(&cacheLock_, &irql);
        while (!IsListEmpty(&cache_)) InsertTailList(&taken, RemoveHeadList(&cache_));
        KeReleaseSpinLock(&cacheLock_, irql);
        while (!IsListEmpty(&taken)) ReleaseEntry(CONTAINING_RECORD(RemoveHeadList(&taken), CacheEntry, links));
    }

    // The stored helper is replaced only when the new query succeeds. A null port or a failed
    // query keeps the previous helper.
    void SetDiagnosticHelper(IUnknown* topologyPort) override {
        IPortClsEtwHelper* helper = nullptr;
        if (!topologyPort || !NT_SUCCESS(topologyPort->QueryInterface(IID_IPortClsEtwHelper,
                                                                      reinterpret_cast<void**>(&helper))))
            return;
        if (etw_) etw_->Release();
        etw_ = helper;
    }
    void WriteDiagnosticEvent(EPcMiniportEngineEvent type, ULONGLONG d1, ULONGLONG d2, ULONGLONG d3,
                              ULONGLONG d4) override {
        // Does nothing until SetDiagnosticHelper has stored a helper.
        if (etw_) etw_->MiniportWriteEtwEvent(type, d1, d2, d3, d4);
    }

    // Every filter's pins are told their formats changed; Windows asks them
    // again and finds the device's new rate. Under the cache lock, so that no
    // entry goes while it is walked.
    void BroadcastFormatChange() override {
        GUID set = KSEVENTSETID_PinCapsChange;
        KIRQL irql;
        KeAcquireSpinLock(&cacheLock_, &irql);
        for (PLIST_ENTRY l = cache_.Flink; l != &cache_; l = l->Flink) {
            CacheEntry* e = CONTAINING_RECORD(l, CacheEntry, links);
            if (!e->events) continue;
            // Pins 0 and 1 are signalled because every filter in Descriptions.cpp has exactly two
            // pins.
            for (ULONG pin = 0; pin < 2; ++pin)
                e->events->GenerateEventList(&set, KSEVENT_PINCAPS_FORMATCHANGE, TRUE, pin, FALSE, PCFILTER_NODE);
        }
        KeReleaseSpinLock(&cacheLock_, irql);
    }

    // Does nothing until Init has allocated the block.
    void ResetMixerState() override {
        if (mixerState_) std::memset(mixerState_, 0, kMixerStateBytes);
    }
    DEVICE_POWER_STATE PowerState() override { return powerState_; }

    // The new state is first forwarded to each cached miniport that supplied a power interface. It
    // is recorded only when it lies between D0 and D3. For example, D2 is recorded, while
    // PowerDeviceUnspecified or PowerDeviceMaximum leaves the previous state in place.
    STDMETHODIMP_(void) PowerChangeState(POWER_STATE newState) override {
        KIRQL irql;
        KeAcquireSpinLock(&cacheLock_, &irql);
        for (PLIST_ENTRY l = cache_.Flink; l != &cache_; l = l->Flink) {
            CacheEntry* e = CONTAINING_RECORD(l, CacheEntry, links);
            if (e->power) e->power->PowerChangeState(newState);
        }
        KeReleaseSpinLock(&cacheLock_, irql);
        const DEVICE_POWER_STATE s = newState.DeviceState;
        if (s != powerState_ && s >= PowerDeviceD0 && s <= PowerDeviceD3) powerState_ = s;
    }
    // Both queries accept every request and change nothing.
    STDMETHODIMP_(NTSTATUS) QueryPowerChangeState(POWER_STATE) override { return STATUS_SUCCESS; }
    STDMETHODIMP_(NTSTATUS) QueryDeviceCapabilities(DEVICE_CAPABILITIES*) override { return STATUS_SUCCESS; }

    // The stored request is handed to every port's Init in InstallSubdevice, so it must be set
    // before InstallEndpoint runs.
    void SetStartRequest(PIRP irp) { startIrp_ = irp; }

private:
    NTSTATUS InstallSubdevice(PCWSTR name, REFCLSID portClass, MiniportFactory factory, const EndpointDescriptor* d,
                              ULONG context, REFIID portInterface, IUnknown** port, IUnknown** miniport);
    NTSTATUS AddToCache(PCWSTR name, IUnknown* port, IUnknown* miniport);
    NTSTATUS ConnectTopologies(IUnknown* topologyPort, IUnknown* wavePort, const EndpointDescriptor* d);
    void UnregisterSubdevice(IUnknown* port);

    PDEVICE_OBJECT device_ = nullptr;
    PDEVICE_OBJECT physicalDevice_ = nullptr;
    WDFDEVICE wdfDevice_ = nullptr;
    // Starts at D0 and changes only through PowerChangeState.
    DEVICE_POWER_STATE powerState_ = PowerDeviceD0;
    LIST_ENTRY cache_;
    KSPIN_LOCK cacheLock_;
    IPortClsEtwHelper* etw_ = nullptr;
    void* mixerState_ = nullptr;
    PIRP startIrp_ = nullptr;
};

// Registers a KSCATEGORY_AUDIO device interface whose reference string is name, then creates the
// port, builds the miniport through the factory with the endpoint index as context, initializes
// the port and registers the subdevice. Finally, the typed port interface is queried into portOut.
NTSTATUS AdapterCore::InstallSubdevice(PCWSTR name, REFCLSID portClass, MiniportFactory factory,
                                       const EndpointDescriptor* d, ULONG context, REFIID portInterface,
                                       IUnknown** portOut, IUnknown** miniportOut) {
    UNICODE_STRING reference, link{};
    RtlInitUnicodeString(&reference, name);
    if (NT_SUCCESS(IoRegisterDeviceInterface(physicalDevice_, &KSCATEGORY_AUDIO, &reference, &link)))
        RtlFreeUnicodeString(&link);
    PPORT port = nullptr;
    NTSTATUS status = PcNewPort(&port, portClass);
    if (!NT_SUCCESS(status)) return status;
    IUnknown* miniport = nullptr;
    status = factory(&miniport, portClass, nullptr, NonPagedPool, NonDelegating(),
                     reinterpret_cast<PVOID>(static_cast<ULONG_PTR>(context)), d);
    if (NT_SUCCESS(status)) status = port->Init(device_, startIrp_, miniport, NonDelegating(), nullptr);
    if (NT_SUCCESS(status)) status = PcRegisterSubdevice(device_, name, port);
    // portOut keeps the reference this query adds; the creation reference is always dropped at the
    // end.
    if (NT_SUCCESS(status)) status = port->QueryInterface(portInterface, reinterpret_cast<void**>(portOut));
    // On success the factory's miniport reference moves to the caller; on any failure it is
    // released.
    if (NT_SUCCESS(status)) {
        *miniportOut = miniport;
        miniport = nullptr;
    }
    if (miniport) miniport->Release();
    port->Release();
    return status;
}

// The entry takes its own references, independent of the caller's. Duplicate names are not
// checked, so LookupSubdevice would find the earlier entry.
NTSTATUS AdapterCore::AddToCache(PCWSTR name, IUnknown* port, IUnknown* miniport) {
    auto* e = static_cast<CacheEntry*>(ExAllocatePoolWithTag(NonPagedPool, sizeof(CacheEntry), kTagCacheEntry));
    if (!e) return STATUS_INSUFFICIENT_RESOURCES;
    std::memset(e, 0, sizeof *e);
    RtlStringCbPrintfW(e->name, sizeof e->name, L"%ls", name);
    e->port = port;
    e->miniport = miniport;
    port->AddRef();
    miniport->AddRef();
    // Optional interfaces: an entry whose miniport or port lacks them keeps a null pointer from
    // the memset, and BroadcastFormatChange and PowerChangeState skip it.
    miniport->QueryInterface(IID_IAdapterPowerManagement, reinterpret_cast<void**>(&e->power));
    port->QueryInterface(IID_IPortEvents, reinterpret_cast<void**>(&e->events));
    KIRQL irql;
    KeAcquireSpinLock(&cacheLock_, &irql);
    InsertTailList(&cache_, &e->links);
    KeReleaseSpinLock(&cacheLock_, irql);
    return STATUS_SUCCESS;
}

// Direction 0 registers topology pin to wave pin; any other value registers wave pin to topology
// pin.
NTSTATUS AdapterCore::ConnectTopologies(IUnknown* topologyPort, IUnknown* wavePort, const EndpointDescriptor* d) {
    for (ULONG i = 0; i < d->connectionCount; ++i) {
        const PhysicalConnectionEntry& c = d->connections[i];
        const NTSTATUS status =
            c.direction == 0 ? PcRegisterPhysicalConnection(device_, topologyPort, c.topologyPin, wavePort, c.wavePin)
                             : PcRegisterPhysicalConnection(device_, wavePort, c.wavePin, topologyPort, c.topologyPin);
        if (NT_SUCCESS(status)) continue;
        // At the first failure, every listed connection is unregistered through the topology port,
        // and the failing status is returned.
        IUnregisterPhysicalConnection* undo = nullptr;
        if (NT_SUCCESS(topologyPort->QueryInterface(IID_IUnregisterPhysicalConnection, reinterpret_cast<void**>(&undo)))) {
            for (ULONG k = 0; k < d->connectionCount; ++k) {
                const PhysicalConnectionEntry& u = d->connections[k];
                if (u.direction == 0)
                    undo->UnregisterPhysicalConnection(device_, topologyPort, u.topologyPin, wavePort, u.wavePin);
                else
                    undo->UnregisterPhysicalConnection(device_, wavePort, u.wavePin, topologyPort, u.topologyPin);
            }
            undo->Release();
        }
        return status;
    }
    return STATUS_SUCCESS;
}

void AdapterCore::UnregisterSubdevice(IUnknown* port) {
    IUnregisterSubdevice* unregister = nullptr;
    // A port without IUnregisterSubdevice is left registered.
    if (!NT_SUCCESS(port->QueryInterface(IID_IUnregisterSubdevice, reinterpret_cast<void**>(&unregister)))) return;
    unregister->UnregisterSubdevice(device_, port);
    unregister->Release();
}

// Names come from index + 1, so index 0 of a render endpoint yields "TopologySpeaker1" and
// "WaveSpeaker1". A subdevice already cached under that name is reused; otherwise it is installed
// and cached. The wave step runs only after the topology step succeeds.
NTSTATUS AdapterCore::InstallEndpoint(EndpointDescriptor* d, ULONG index, IUnknown** topologyPortOut,
                                      IUnknown** wavePortOut) {
    SetInstallingEndpoint(device_, index);
    // The names point into static storage, so the descriptor's name pointers stay valid after this
    // call returns.
    WCHAR(*names)[kMaxGeneratedName] = d->deviceType == kRenderDevice ? g_speakerNames : g_microphoneNames;
    const bool speaker = d->deviceType == kRenderDevice;
    RtlStringCbPrintfW(names[0], sizeof names[0], speaker ? L"TopologySpeaker%d" : L"TopologyMic%d",
                       static_cast<int>(index + 1));
    RtlStringCbPrintfW(names[1], sizeof names[1], speaker ? L"WaveSpeaker%d" : L"WaveMic%d",
                       static_cast<int>(index + 1));
    d->topologyName = names[0];
    d->waveName = names[1];

    IUnknown *topologyPort = nullptr, *topologyMiniport = nullptr, *wavePort = nullptr, *waveMiniport = nullptr;
    bool topologyCreated = false, waveCreated = false;
    NTSTATUS status = LookupSubdevice(d->topologyName, &topologyPort, &topologyMiniport);
    // A hit that lacks either pointer counts as a miss, and any reference it returned is dropped
    // first.
    if (!NT_SUCCESS(status) || !topologyPort || !topologyMiniport) {
        if (topologyPort) topologyPort->Release();
        if (topologyMiniport) topologyMiniport->Release();
        topologyPort = topologyMiniport = nullptr;
        status = InstallSubdevice(d->topologyName, CLSID_PortTopology, d->topologyFactory, d, index,
                                  IID_IPortTopology, &topologyPort, &topologyMiniport);
        if (NT_SUCCESS(status)) {
            topologyCreated = true;
            status = AddToCache(d->topologyName, topologyPort, topologyMiniport);
        }
    }
    bool failed = false;
    if (NT_SUCCESS(status)) {
        status = LookupSubdevice(d->waveName, &wavePort, &waveMiniport);
        if (!NT_SUCCESS(status) || !wavePort || !waveMiniport) {
            if (wavePort) wavePort->Release();
            if (waveMiniport) waveMiniport->Release();
            wavePort = waveMiniport = nullptr;
            status = InstallSubdevice(d->waveName, CLSID_PortWaveRT, d->waveFactory, d, index, IID_IPortWaveRT,
                                      &wavePort, &waveMiniport);
            if (NT_SUCCESS(status)) {
                waveCreated = true;
                status = AddToCache(d->waveName, wavePort, waveMiniport);
            }
        }
        // The physical connections are registered even when both subdevices were reused from the
        // cache.
        if (NT_SUCCESS(status) && topologyPort && wavePort) status = ConnectTopologies(topologyPort, wavePort, d);
        // failed is set only here, so the undo below runs only for failures from the wave step or
        // the connection step.
        failed = !NT_SUCCESS(status);
    }
    // Only subdevices created by this call are unregistered and uncached; reused ones stay.
    if (failed) {
        if (waveCreated) {
            UnregisterSubdevice(wavePort);
            RemoveCachedSubdevice(d->waveName);
        }
        if (topologyCreated) {
            UnregisterSubdevice(topologyPort);
            RemoveCachedSubdevice(d->topologyName);
        }
    }
    if (topologyMiniport) topologyMiniport->Release();
    if (waveMiniport) waveMiniport->Release();
    // Each output receives the port reference, or the reference is released when the caller passed
    // no output.
    if (topologyPortOut) *topologyPortOut = topologyPort;
    else if (topologyPort) topologyPort->Release();
    if (wavePortOut) *wavePortOut = wavePort;
    else if (wavePort) wavePort->Release();
    return status;
}

}  // namespace

// The device argument is unused. The caller receives the non-delegating IUnknown holding the
// object's one reference.
NTSTATUS NewAdapterCore(IUnknown** unknown, PDEVICE_OBJECT) {
    auto* core = new (NonPagedPool, kTagAdapter) AdapterCore();
    if (!core) return STATUS_INSUFFICIENT_RESOURCES;
    *unknown = core->NonDelegating();
    core->NonDelegatingAddRef();
    return STATUS_SUCCESS;
}

// The start request reaches the ports' Init through the adapter.
void SetAdapterStartRequest(IAdapterCore* core, PIRP irp) {
    // The cast holds only for objects made by NewAdapterCore.
    static_cast<AdapterCore*>(core)->SetStartRequest(irp);
}

}  // namespace wavert
