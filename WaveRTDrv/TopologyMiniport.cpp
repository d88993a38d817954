// The topology miniport: it only describes the endpoint's jack. Its
// description is the one of its endpointIndex, whose jack pin carries the
// category and name Windows shows the endpoint by.
#include "WaveRt.h"

namespace wavert {
namespace {

// Built by CreateTopologyMiniport, which tags the pool allocation by device type and hands back
// the non-delegating interface with one reference taken.
class TopologyMiniport final : public CUnknown, public IMiniportTopology, public PoolObject {
public:
    // The description is copied here from the descriptor. GetDescription later overwrites that
    // copy with the table for the installing endpoint.
    TopologyMiniport(IUnknown* outer, const EndpointDescriptor* d)
        : CUnknown(outer), description_(*d->topologyDescription), deviceType_(d->deviceType) {}
    ~TopologyMiniport() override {
        if (adapter_) adapter_->Release();
        if (events_) events_->Release();
    }

    STDMETHODIMP QueryInterface(REFIID iid, void** object) override { return Owner()->QueryInterface(iid, object); }
    STDMETHODIMP_(ULONG) AddRef() override { return Owner()->AddRef(); }
    STDMETHODIMP_(ULONG) Release() override { return Owner()->Release(); }
    STDMETHODIMP NonDelegatingQueryInterface(REFIID iid, void** object) override {
        if (!object) return STATUS_INVALID_PARAMETER;
        *object = nullptr;
        if (IsEqualIID(iid, IID_IUnknown)) *object = NonDelegating();
        else if (IsEqualIID(iid, IID_IMiniport) || IsEqualIID(iid, IID_IMiniportTopology))
            *object = static_cast<IMiniportTopology*>(this);
        else
            return STATUS_INVALID_PARAMETER;
        NonDelegatingAddRef();
        return STATUS_SUCCESS;
    }

    // The copy is refreshed on every call, so the pointer handed out always shows the description
    // for endpointIndex_ and never the one copied at construction. The result depends on
    // endpointIndex_ being set by Init before the port asks for the description.
    STDMETHODIMP_(NTSTATUS) GetDescription(PPCFILTER_DESCRIPTOR* description) override {
        description_ = *TopologyDescription(deviceType_, endpointIndex_);
        *description = &description_;
        return STATUS_SUCCESS;
    }
    // PortCls intersects the analog bridge ranges by itself.
    STDMETHODIMP_(NTSTATUS) DataRangeIntersection(ULONG, PKSDATARANGE, PKSDATARANGE, ULONG, PVOID, PULONG) override {
        return STATUS_NOT_IMPLEMENTED;
    }
    STDMETHODIMP_(NTSTATUS) Init(IUnknown* adapter, PRESOURCELIST, PPORTTOPOLOGY port) override {
        // A null adapter fails with STATUS_INVALID_PARAMETER before any query is made. On success
        // adapter_ holds the reference that the query added.
        NTSTATUS status = adapter ? adapter->QueryInterface(IID_IAdapterCore, reinterpret_cast<void**>(&adapter_))
                                  : STATUS_INVALID_PARAMETER;
        if (NT_SUCCESS(status)) {
            // The endpoint index comes from the adapter's device object, so the index is known
            // only after the core interface is obtained.
            endpointIndex_ = InstallingEndpoint(adapter_->GetDeviceObject());
            status = port->QueryInterface(IID_IPortEvents, reinterpret_cast<void**>(&events_));
        }
        // On either failure both interfaces are released and nulled. The destructor then has
        // nothing left to release a second time.
        if (!NT_SUCCESS(status)) {
            if (adapter_) adapter_->Release();
            if (events_) events_->Release();
            adapter_ = nullptr;
            events_ = nullptr;
            return status;
        }
        // The mixer state is reset only after both interfaces are held.
        adapter_->ResetMixerState();
        return STATUS_SUCCESS;
    }

private:
    PCFILTER_DESCRIPTOR description_;
    ULONG deviceType_;
    ULONG endpointIndex_ = 0;
    IAdapterCore* adapter_ = nullptr;
    IPortEvents* events_ = nullptr;
};

}  // namespace

NTSTATUS CreateTopologyMiniport(IUnknown** unknown, REFCLSID, IUnknown* outer, POOL_TYPE pool, IUnknown*, PVOID,
                                const EndpointDescriptor* descriptor) {
    // Render endpoints use the wave tag, and every other device type uses the microphone topology
    // tag.
    const ULONG tag = descriptor->deviceType == kRenderDevice ? kTagWave : kTagMicTopology;
    auto* m = new (pool, tag) TopologyMiniport(outer, descriptor);
    if (!m) return STATUS_INSUFFICIENT_RESOURCES;
    *unknown = m->NonDelegating();
    m->NonDelegatingAddRef();
    return STATUS_SUCCESS;
}

}  // namespace wavert
