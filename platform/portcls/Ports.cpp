// The ports PcNewPort creates (topology and WaveRT) with the interfaces
// PortCls ports answer to: port events, DRM, the diagnostic helper and the
// unregister interfaces; and the port stream a WaveRT pin's miniport stream
// allocates its buffer through.
#include "PortClsInternal.h"
#include "PortClsSim.h"

#include "kernel/KernelSim.h"

#include <algorithm>

namespace pcsim {

// The two unregister interfaces of Port forward here once their IUnknown arguments have been
// resolved to ports through PortFrom.
NTSTATUS UnregisterSubdeviceOf(PDEVICE_OBJECT device, Port* port);
NTSTATUS UnregisterConnectionOf(PDEVICE_OBJECT device, Port* from, ULONG fromPin, Port* to, ULONG toPin);

namespace {
// {5D4F3A8E-2B6C-4E1F-9A7D-3C8B0E6F1A22}: private, lets PortCls recognise its own ports.
constexpr IID IID_PlatformPort = {0x5D4F3A8E, 0x2B6C, 0x4E1F, {0x9A, 0x7D, 0x3C, 0x8B, 0x0E, 0x6F, 0x1A, 0x22}};

// Guards the diagnostic log for RecordDiagnostic, DiagnosticEvents and ClearDiagnosticEvents.
std::mutex g_diagnosticMutex;
// The vector is allocated once and never destroyed, so it stays usable even while static objects
// are being torn down.
std::vector<DiagnosticEvent>& Diagnostics() {
    static auto* v = new std::vector<DiagnosticEvent>();
    return *v;
}
}  // namespace

// Passing no outer unknown makes the port its own owner. The event list head must start empty
// before AddEventToEventList can append to it.
Port::Port(Kind kind) : CUnknown(nullptr), kind_(kind) { InitializeListHead(&events_); }

Port::~Port() { DropMiniport(); }

// Two references are held: the query reference in the kind's pointer and the extra AddRef behind
// miniport_. The members are cleared before anything is released. If a release drops the port's
// own last reference, ~Port calls DropMiniport again and then finds only nulls, so nothing is
// released twice.
void Port::DropMiniport() {
    IMiniport* m = miniport_;
    IMiniportWaveRT* w = waveMiniport_;
    IMiniportTopology* t = topologyMiniport_;
    miniport_ = nullptr;
    waveMiniport_ = nullptr;
    topologyMiniport_ = nullptr;
    description_ = nullptr;
    if (m) m->Release();
    if (w) w->Release();
    if (t) t->Release();
}

// Unregistering with no filter open drops the miniport at once. Otherwise the last FilterClosed
// drops it. Registering again only sets the flag.
void Port::SetRegistered(bool on) {
    registered_ = on;
    if (!on && openFilters_ == 0) DropMiniport();
}

// The counter never goes below zero. When a filter closes after unregistration and the count
// reaches zero, the miniport is released.
void Port::FilterClosed() {
    if (openFilters_) --openFilters_;
    if (!registered_ && openFilters_ == 0) DropMiniport();
}

// IID_IPort answers with the IPort base of the kind's own interface. IPortWaveRT and IDrmPort are
// given only by WaveRT ports, IPortTopology only by topology ports. The private IID yields the raw
// Port pointer. Anything else goes to CUnknown, and its S_OK becomes STATUS_SUCCESS.
STDMETHODIMP Port::NonDelegatingQueryInterface(REFIID iid, void** object) {
    if (!object) return STATUS_INVALID_PARAMETER;
    *object = nullptr;
    if (IsEqualIID(iid, IID_IPort) || (kind_ == Kind::WaveRT && IsEqualIID(iid, IID_IPortWaveRT)))
        *object = kind_ == Kind::WaveRT ? static_cast<IPort*>(static_cast<IPortWaveRT*>(this))
                                        : static_cast<IPort*>(static_cast<IPortTopology*>(this));
    else if (kind_ == Kind::Topology && IsEqualIID(iid, IID_IPortTopology))
        *object = static_cast<IPortTopology*>(this);
    else if (IsEqualIID(iid, IID_IPortEvents))
        *object = static_cast<IPortEvents*>(this);
    else if (kind_ == Kind::WaveRT && IsEqualIID(iid, IID_IDrmPort))
        *object = static_cast<IDrmPort*>(this);
    else if (IsEqualIID(iid, IID_IPortClsEtwHelper))
        *object = static_cast<IPortClsEtwHelper*>(this);
    else if (IsEqualIID(iid, IID_IUnregisterSubdevice))
        *object = static_cast<IUnregisterSubdevice*>(this);
    else if (IsEqualIID(iid, IID_IUnregisterPhysicalConnection))
        *object = static_cast<IUnregisterPhysicalConnection*>(this);
    else if (IsEqualIID(iid, IID_PlatformPort))
        *object = this;
    else
        return CUnknown::NonDelegatingQueryInterface(iid, object) == S_OK ? STATUS_SUCCESS : STATUS_INVALID_PARAMETER;
    // Every branch that found an interface adds one reference, which the caller must release.
    NonDelegatingAddRef();
    return STATUS_SUCCESS;
}

// The reference added by the query is released at once, so the returned pointer is borrowed. It is
// only valid while the caller still holds `unknown`.
Port* PortFrom(IUnknown* unknown) {
    if (!unknown) return nullptr;
    void* p = nullptr;
    if (!NT_SUCCESS(unknown->QueryInterface(IID_PlatformPort, &p)) || !p) return nullptr;
    Port* port = static_cast<Port*>(p);
    port->Release();
    return port;
}

// The port asks its miniport for the interface of its kind, initialises it
// and takes its filter description; a miniport that fails either fails the port.
STDMETHODIMP_(NTSTATUS) Port::Init(PDEVICE_OBJECT device, PIRP, IUnknown* miniport, IUnknown* adapter,
                                   PRESOURCELIST resources) {
    // A port that already holds a miniport refuses a second Init.
    if (miniport_) return STATUS_INVALID_DEVICE_STATE;
    // The device must be one that AdapterOf recognises as a PortCls adapter device.
    if (!device || !miniport || !AdapterOf(device)) return STATUS_INVALID_PARAMETER;
    NTSTATUS status;
    IMiniport* base = nullptr;
    if (kind_ == Kind::WaveRT) {
        // The query reference goes straight into the member. Any failure, whatever its status,
        // becomes STATUS_INVALID_PARAMETER.
        status = miniport->QueryInterface(IID_IMiniportWaveRT, reinterpret_cast<void**>(&waveMiniport_));
        if (!NT_SUCCESS(status) || !waveMiniport_) return STATUS_INVALID_PARAMETER;
        // The miniport receives this port's interface of the same kind.
        status = waveMiniport_->Init(adapter, resources, static_cast<IPortWaveRT*>(this));
        base = waveMiniport_;
    } else {
        status = miniport->QueryInterface(IID_IMiniportTopology, reinterpret_cast<void**>(&topologyMiniport_));
        if (!NT_SUCCESS(status) || !topologyMiniport_) return STATUS_INVALID_PARAMETER;
        status = topologyMiniport_->Init(adapter, resources, static_cast<IPortTopology*>(this));
        base = topologyMiniport_;
    }
    // The description is requested only after the miniport's Init succeeded. A success that
    // returns no description still fails.
    if (NT_SUCCESS(status)) status = base->GetDescription(&description_);
    if (NT_SUCCESS(status) && !description_) status = STATUS_INVALID_PARAMETER;
    // On failure the query reference is released and miniport_ stays null, so the port remains
    // uninitialised and Init may be called again.
    if (!NT_SUCCESS(status)) {
        if (waveMiniport_) waveMiniport_->Release();
        if (topologyMiniport_) topologyMiniport_->Release();
        waveMiniport_ = nullptr;
        topologyMiniport_ = nullptr;
        description_ = nullptr;
        return status;
    }
    // This second reference belongs to miniport_. DropMiniport later releases it together with the
    // kind-specific one.
    base->AddRef();
    miniport_ = base;
    device_ = device;
    // There is one zeroed instance counter per pin in the description. For example, PinCount 3
    // gives counters for pins 0 to 2.
    pinInstances_.assign(description_->PinCount, 0);
    return STATUS_SUCCESS;
}

// The Listed flag, checked under eventLock, makes adding the same entry twice a no-op.
STDMETHODIMP_(void) Port::AddEventToEventList(PKSEVENT_ENTRY entry) {
    if (!entry) return;
    std::lock_guard<std::mutex> g(eventLock);
    if (entry->Listed) return;
    InsertTailList(&events_, &entry->ListEntry);
    entry->Listed = true;
}

// A null set matches entries of any set. A non-pin call matches every pin. A node event matches
// nothing. For example, set null, id 2, pinEvent TRUE, pinId 1 signals only entries with Id 2 on
// pin 1: each such entry's Signals rises by one and its event is set.
STDMETHODIMP_(void) Port::GenerateEventList(GUID* set, ULONG eventId, BOOL pinEvent, ULONG pinId, BOOL nodeEvent,
                                            ULONG) {
    std::lock_guard<std::mutex> g(eventLock);
    for (PLIST_ENTRY l = events_.Flink; l != &events_; l = l->Flink) {
        PKSEVENT_ENTRY e = CONTAINING_RECORD(l, KSEVENT_ENTRY, ListEntry);
        if (set && !IsEqualGUID(*set, e->Set)) continue;
        if (e->Id != eventId) continue;
        if (pinEvent && e->PinId != pinId) continue;
        if (nodeEvent) continue;  // nobody enables node events here
        ++e->Signals;
        if (e->Event) KeSetEvent(e->Event, IO_NO_INCREMENT, FALSE);
    }
}

// An entry that was never listed is only marked unlisted. Afterwards AddEventToEventList may add
// it again.
void Port::RemoveEventEntry(PKSEVENT_ENTRY entry) {
    std::lock_guard<std::mutex> g(eventLock);
    if (entry->Listed) RemoveEntryList(&entry->ListEntry);
    entry->Listed = false;
}

// Pin ids beyond the description's PinCount read as zero instances, and CountPin ignores them.
ULONG Port::PinInstances(ULONG pinId) const { return pinId < pinInstances_.size() ? pinInstances_[pinId] : 0; }
void Port::CountPin(ULONG pinId, int delta) {
    if (pinId < pinInstances_.size()) pinInstances_[pinId] += delta;
}

// Mixed content: a new id for each mix; its rights are the defaults (nothing
// protected). Ids given must be zero (unprotected) or contents of this port.
STDMETHODIMP_(NTSTATUS) Port::CreateContentMixed(PULONG contentIds, ULONG count, PULONG mixedContentId) {
    // A nonzero count requires an id array. An empty mix with a null array is accepted.
    if (!mixedContentId || (count && !contentIds)) return STATUS_INVALID_PARAMETER;
    // Ids start at 1 and rise by one per mix, so the first mix is 1 and the second 2. Zero is
    // never handed out.
    contents_.push_back(nextContent_);
    *mixedContentId = nextContent_++;
    return STATUS_SUCCESS;
}

// Only ids made by CreateContentMixed on this port can be destroyed, each once. Destroying 0 or an
// id already destroyed fails.
STDMETHODIMP_(NTSTATUS) Port::DestroyContent(ULONG contentId) {
    auto it = std::find(contents_.begin(), contents_.end(), contentId);
    if (it == contents_.end()) return STATUS_INVALID_PARAMETER;
    contents_.erase(it);
    return STATUS_SUCCESS;
}

// Id 0 is always accepted. Any other id must be a live content of this port. The rights returned
// are all zero.
STDMETHODIMP_(NTSTATUS) Port::GetContentRights(ULONG contentId, PDRMRIGHTS rights) {
    if (!rights) return STATUS_INVALID_PARAMETER;
    if (contentId != 0 && std::find(contents_.begin(), contents_.end(), contentId) == contents_.end())
        return STATUS_INVALID_PARAMETER;
    *rights = DRMRIGHTS{0, 0, 0};
    return STATUS_SUCCESS;
}

// Every call succeeds and appends one entry to the shared diagnostic log.
STDMETHODIMP_(NTSTATUS) Port::MiniportWriteEtwEvent(EPcMiniportEngineEvent type, ULONGLONG d1, ULONGLONG d2,
                                                    ULONGLONG d3, ULONGLONG d4) {
    RecordDiagnostic(this, type, d1, d2, d3, d4);
    return STATUS_SUCCESS;
}

// A subdevice that is not a port of this platform is passed on as null.
STDMETHODIMP_(NTSTATUS) Port::UnregisterSubdevice(PDEVICE_OBJECT device, IUnknown* subdevice) {
    return UnregisterSubdeviceOf(device, PortFrom(subdevice));
}

STDMETHODIMP_(NTSTATUS) Port::UnregisterPhysicalConnection(PDEVICE_OBJECT device, IUnknown* fromUnknown, ULONG fromPin,
                                                           IUnknown* toUnknown, ULONG toPin) {
    // Both ends must resolve to ports of this platform. Otherwise the call fails before any
    // connection is looked up.
    Port* from = PortFrom(fromUnknown);
    Port* to = PortFrom(toUnknown);
    if (!from || !to) return STATUS_INVALID_PARAMETER;
    return UnregisterConnectionOf(device, from, fromPin, to, toPin);
}

// The port is not kept; each entry holds only the type and the four data words.
void RecordDiagnostic(Port*, EPcMiniportEngineEvent type, ULONGLONG d1, ULONGLONG d2, ULONGLONG d3, ULONGLONG d4) {
    std::lock_guard<std::mutex> g(g_diagnosticMutex);
    Diagnostics().push_back(DiagnosticEvent{type, {d1, d2, d3, d4}});
}

// Returns a copy taken under the lock, so later records do not change what the caller holds.
std::vector<DiagnosticEvent> DiagnosticEvents() {
    std::lock_guard<std::mutex> g(g_diagnosticMutex);
    return Diagnostics();
}

void ClearDiagnosticEvents() {
    std::lock_guard<std::mutex> g(g_diagnosticMutex);
    Diagnostics().clear();
}

// ---------------------------------------------------------------- port stream
namespace {

// Pages for a WaveRT buffer: zeroed, as the memory manager hands them out,
// described by an MDL. A mapping is one per MDL; freeing mapped pages, or
// unmapping what was never mapped, is what the memory manager bug-checks on.
class PortStream final : public CUnknown, public IPortWaveRTStream, public PoolObject {
public:
    PortStream() : CUnknown(nullptr) {}
    // Allocations still tracked when the last reference goes are reported as a leak and are not
    // freed here.
    ~PortStream() override {
        if (!allocations_.empty())
            ksim::ReportViolation("portcls-pages-leak",
                                  std::to_string(allocations_.size()) + " buffer page allocation(s) never freed");
    }
    DECLARE_STD_UNKNOWN()
    STDMETHODIMP NonDelegatingQueryInterface(REFIID iid, void** object) override {
        if (object && IsEqualIID(iid, IID_IPortWaveRTStream)) {
            *object = static_cast<IPortWaveRTStream*>(this);
            NonDelegatingAddRef();
            return STATUS_SUCCESS;
        }
        return CUnknown::NonDelegatingQueryInterface(iid, object) == S_OK ? STATUS_SUCCESS : STATUS_INVALID_PARAMETER;
    }

    STDMETHODIMP_(PMDL) AllocatePagesForMdl(PHYSICAL_ADDRESS, SIZE_T totalBytes) override {
        // The MDL length is a ULONG. A size of zero or one above 0xFFFFFFFF gets no allocation.
        if (totalBytes == 0 || totalBytes > 0xFFFFFFFFu) return nullptr;
        // This rounds up to whole pages in bytes. For example, 5000 bytes gives (5000+4095)/4096 =
        // 2 pages, so 8192 bytes are allocated.
        const SIZE_T pages = (totalBytes + kPage - 1) / kPage * kPage;
        void* memory = ExAllocatePoolWithTag(NonPagedPool, pages, kTagPages);
        if (!memory) return nullptr;
        std::memset(memory, 0, pages);
        // The MDL describes exactly the requested bytes, 5000 in the example, not the rounded
        // size.
        PMDL mdl = IoAllocateMdl(memory, static_cast<ULONG>(totalBytes), FALSE, FALSE, nullptr);
        if (!mdl) {
            ExFreePoolWithTag(memory, kTagPages);
            return nullptr;
        }
        MmBuildMdlForNonPagedPool(mdl);
        // Each allocation is tracked as unmapped until MapAllocatedPages is called on it.
        allocations_.push_back({mdl, memory, false});
        return mdl;
    }
    // Uses the same pool allocation path. Contiguity and the address bounds play no part.
    STDMETHODIMP_(PMDL) AllocateContiguousPagesForMdl(PHYSICAL_ADDRESS, PHYSICAL_ADDRESS high,
                                                      SIZE_T totalBytes) override {
        return AllocatePagesForMdl(high, totalBytes);
    }
    // The mapping is the pool address itself. Only one mapping per MDL is allowed at a time.
    STDMETHODIMP_(PVOID) MapAllocatedPages(PMDL mdl, MEMORY_CACHING_TYPE) override {
        Allocation* a = Find(mdl);
        if (!a) {
            ksim::ReportViolation("portcls-map-unknown-mdl", "MapAllocatedPages with an MDL this stream did not allocate");
            return nullptr;
        }
        if (a->mapped) {
            ksim::ReportViolation("portcls-map-twice", "MapAllocatedPages on pages already mapped");
            return nullptr;
        }
        a->mapped = true;
        return a->memory;
    }
    STDMETHODIMP_(void) UnmapAllocatedPages(PVOID address, PMDL mdl) override {
        Allocation* a = Find(mdl);
        // The address must be the one that MapAllocatedPages returned for this MDL.
        if (!a || !a->mapped || address != a->memory) {
            ksim::ReportViolation("portcls-unmap-not-mapped", "UnmapAllocatedPages of pages not mapped there");
            return;
        }
        a->mapped = false;
    }
    STDMETHODIMP_(void) FreePagesFromMdl(PMDL mdl) override {
        auto it = std::find_if(allocations_.begin(), allocations_.end(), [&](const Allocation& a) { return a.mdl == mdl; });
        if (it == allocations_.end()) {
            ksim::ReportViolation("portcls-free-unknown-mdl", "FreePagesFromMdl with an MDL this stream did not allocate");
            return;
        }
        // Still-mapped pages are reported, but they are freed all the same.
        if (it->mapped) ksim::ReportViolation("portcls-free-mapped-pages", "FreePagesFromMdl on pages still mapped");
        IoFreeMdl(it->mdl);
        ExFreePoolWithTag(it->memory, kTagPages);
        allocations_.erase(it);
    }
    // The count comes from the MDL's byte count, so 5000 bytes gives 2. An MDL this stream did not
    // allocate gives 0.
    STDMETHODIMP_(ULONG) GetPhysicalPagesCount(PMDL mdl) override {
        Allocation* a = Find(mdl);
        return a ? static_cast<ULONG>((mdl->ByteCount + kPage - 1) / kPage) : 0;
    }

private:
    static constexpr SIZE_T kPage = 4096;
    struct Allocation {
        PMDL mdl;
        void* memory;
        bool mapped;
    };
    // Linear search over this stream's allocations. Returns null for an MDL it did not allocate.
    Allocation* Find(PMDL mdl) {
        for (auto& a : allocations_)
            if (a.mdl == mdl) return &a;
        return nullptr;
    }
    std::vector<Allocation> allocations_;
};

}  // namespace

// Hands the stream out through IPortWaveRTStream, holding the reference the query added. Returns
// null when pool allocation fails.
IPortWaveRTStream* NewPortStream() {
    auto* s = new (NonPagedPool, kTagPort) PortStream();
    if (!s) return nullptr;
    IPortWaveRTStream* out = nullptr;
    s->NonDelegatingQueryInterface(IID_IPortWaveRTStream, reinterpret_cast<void**>(&out));
    return out;
}

}  // namespace pcsim

NTSTATUS PcNewPort(PPORT* port, REFCLSID classId) {
    using pcsim::Port;
    if (!port) return STATUS_INVALID_PARAMETER;
    *port = nullptr;
    Port::Kind kind;
    // Only the WaveRT and topology class ids are accepted; every other class id fails.
    if (IsEqualGUID(classId, CLSID_PortWaveRT)) kind = Port::Kind::WaveRT;
    else if (IsEqualGUID(classId, CLSID_PortTopology)) kind = Port::Kind::Topology;
    else return STATUS_INVALID_PARAMETER;
    // A null result from the pool allocation is reported as insufficient resources.
    auto* p = new (NonPagedPool, pcsim::kTagPort) Port(kind);
    if (!p) return STATUS_INSUFFICIENT_RESOURCES;
    // The caller receives the IPort base of the kind's interface, with one reference added.
    return p->NonDelegatingQueryInterface(IID_IPort, reinterpret_cast<void**>(port));
}

// PortCls's own miniports (the sample DMUS and UART ones) are not provided.
NTSTATUS PcNewMiniport(PMINIPORT* miniport, REFCLSID) {
    // The output is cleared and every request fails.
    if (miniport) *miniport = nullptr;
    return STATUS_INVALID_PARAMETER;
}
