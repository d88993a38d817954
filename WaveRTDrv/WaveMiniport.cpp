// The WaveRT miniport. Every format question reads the device's current rate
// from KoralinDRV first: the endpoints never convert rates.
#include "WaveMiniport.h"

#include "RtStream.h"

namespace wavert {
namespace {

constexpr ULONG kMinimumProposedBits = 16;
constexpr ULONG kPinInstanceSize = 2 * sizeof(ULONG);  // pin id and reserved word

// Render pins answer only the two proposed-format properties.
const PCPROPERTY_ITEM g_renderProperties[] = {
    {&KSPROPSETID_Pin, KSPROPERTY_PIN_PROPOSEDATAFORMAT, KSPROPERTY_TYPE_SET | KSPROPERTY_TYPE_BASICSUPPORT,
     WaveMiniport::PropertyHandler},
    {&KSPROPSETID_Pin, KSPROPERTY_PIN_PROPOSEDATAFORMAT2, KSPROPERTY_TYPE_GET | KSPROPERTY_TYPE_BASICSUPPORT,
     WaveMiniport::PropertyHandler},
};
// Capture adds a component-id item. PropertyHandler answers it with STATUS_INVALID_DEVICE_REQUEST.
const PCPROPERTY_ITEM g_captureProperties[] = {
    {&KSPROPSETID_Pin, KSPROPERTY_PIN_PROPOSEDATAFORMAT, KSPROPERTY_TYPE_SET | KSPROPERTY_TYPE_BASICSUPPORT,
     WaveMiniport::PropertyHandler},
    {&KSPROPSETID_Pin, KSPROPERTY_PIN_PROPOSEDATAFORMAT2, KSPROPERTY_TYPE_GET | KSPROPERTY_TYPE_BASICSUPPORT,
     WaveMiniport::PropertyHandler},
    {&KSPROPSETID_General, KSPROPERTY_GENERAL_COMPONENTID, KSPROPERTY_TYPE_GET | KSPROPERTY_TYPE_BASICSUPPORT,
     WaveMiniport::PropertyHandler},
};
const PCEVENT_ITEM g_waveEvents[] = {
    {&KSEVENTSETID_PinCapsChange, KSEVENT_PINCAPS_FORMATCHANGE, PCEVENT_ITEM_FLAG_ENABLE | PCEVENT_ITEM_FLAG_BASICSUPPORT,
     WaveMiniport::EventHandler},
};

// The reference added by QueryInterface is released at once. The handlers therefore get a plain
// pointer that holds no reference of its own.
WaveMiniport* MiniportOf(IUnknown* target) {
    void* p = nullptr;
    if (!target || !NT_SUCCESS(target->QueryInterface(IID_WaveMiniport, &p)) || !p) return nullptr;
    auto* m = static_cast<WaveMiniport*>(p);
    m->Release();
    return m;
}

}  // namespace

// The property counts, 2 here and 3 below, match the lengths of the item arrays. Both tables share
// the single format-change event item.
const PCAUTOMATION_TABLE g_renderWaveAutomation = {
    sizeof(PCPROPERTY_ITEM), 2, g_renderProperties, 0, 0, nullptr, sizeof(PCEVENT_ITEM), 1, g_waveEvents, 0};
const PCAUTOMATION_TABLE g_captureWaveAutomation = {
    sizeof(PCPROPERTY_ITEM), 3, g_captureProperties, 0, 0, nullptr, sizeof(PCEVENT_ITEM), 1, g_waveEvents, 0};

WaveMiniport::WaveMiniport(IUnknown* outer, IUnknown* adapter, const EndpointDescriptor* d)
    : CUnknown(outer),
      description_(*d->waveDescription),
      deviceType_(d->deviceType),
      maxChannels_(d->maxChannels),
      pinFormats_(d->pinFormats),
      pinFormatCount_(d->pinFormatCount),
      adapter_(nullptr),
      endpointIndex_(0),
      deviceRate_(48000),
      maxStreams_(0) {
    KeInitializeSpinLock(&rateLock_);
    IAdapterCore* core = nullptr;
    // On a failed query, adapter_ stays null, the link stays empty and endpointIndex_ stays 0.
    if (adapter && NT_SUCCESS(adapter->QueryInterface(IID_IAdapterCore, reinterpret_cast<void**>(&core)))) {
        adapter_ = core;
        core->Release();  // kept without a reference
        PDEVICE_OBJECT device = core->GetDeviceObject();
        link_ = LinkFrom(LinkOf(device));
        endpointIndex_ = InstallingEndpoint(device);
    }
    // Only pins covered by both the format table and the filter description are scanned. The last
    // non-bridge pin sets maxStreams_. For example, with pins {bridge, streaming with instance
    // count 4}, maxStreams_ becomes 4.
    for (ULONG pin = 0; pin < pinFormatCount_ && pin < description_.PinCount; ++pin)
        if (pinFormats_[pin].kind != kBridgePin) maxStreams_ = description_.Pins[pin].MaxFilterInstanceCount;
    // Without a link, deviceRate_ keeps the initial 48000.
    if (link_.Present()) deviceRate_ = QueryRate(link_);
}

WaveMiniport::~WaveMiniport() {
    // The slot table is freed with the same tag Init allocated it under.
    if (renderStreams_) ExFreePoolWithTag(renderStreams_, kTagWave);
    if (drm_) {
        if (mixedContentId_) drm_->DestroyContent(mixedContentId_);
        drm_->Release();
    }
    if (events_) events_->Release();
}

STDMETHODIMP WaveMiniport::NonDelegatingQueryInterface(REFIID iid, void** object) {
    if (!object) return STATUS_INVALID_PARAMETER;
    *object = nullptr;
    if (IsEqualIID(iid, IID_IUnknown)) *object = NonDelegating();
    else if (IsEqualIID(iid, IID_IMiniport) || IsEqualIID(iid, IID_IMiniportWaveRT))
        *object = static_cast<IMiniportWaveRT*>(this);
    else if (IsEqualIID(iid, IID_IMiniportAudioSignalProcessing))
        *object = static_cast<IMiniportAudioSignalProcessing*>(this);
    else if (IsEqualIID(iid, IID_WaveMiniport))
        *object = this;
    else
        return STATUS_INVALID_PARAMETER;
    NonDelegatingAddRef();
    return STATUS_SUCCESS;
}

// KoralinDRV is queried outside the spin lock, and only the store is done under it. With no link
// the result is 0, and that 0 is also written into deviceRate_.
ULONG WaveMiniport::RefreshRate() {
    const ULONG rate = link_.Present() ? QueryRate(link_) : 0;
    KIRQL irql;
    KeAcquireSpinLock(&rateLock_, &irql);
    deviceRate_ = rate;
    KeReleaseSpinLock(&rateLock_, irql);
    return rate;
}

STDMETHODIMP_(NTSTATUS) WaveMiniport::GetDescription(PPCFILTER_DESCRIPTOR* description) {
    *description = &description_;
    return STATUS_SUCCESS;
}

STDMETHODIMP_(NTSTATUS) WaveMiniport::DataRangeIntersection(ULONG, PKSDATARANGE clientRange, PKSDATARANGE ownRange,
                                                           ULONG bufferLength, PVOID format, PULONG formatLength) {
    // Only WAVEFORMATEX ranges are handled, and other specifiers are left to PortCls.
    if (!IsEqualGUID(clientRange->Specifier, KSDATAFORMAT_SPECIFIER_WAVEFORMATEX)) return STATUS_NOT_IMPLEMENTED;
    // Size protocol: a zero-length buffer gets the needed size with STATUS_BUFFER_OVERFLOW, and a
    // short buffer gets STATUS_BUFFER_TOO_SMALL.
    if (bufferLength == 0) {
        *formatLength = kIntersectionSize;
        return STATUS_BUFFER_OVERFLOW;
    }
    if (bufferLength < kIntersectionSize) return STATUS_BUFFER_TOO_SMALL;
    // The refresh happens only when a link exists. Without one, the cached rate is used rather
    // than the 0 that RefreshRate would store.
    if (link_.Present()) RefreshRate();
    BuildIntersection(ownRange, deviceRate_, format);
    *formatLength = kIntersectionSize;
    return STATUS_SUCCESS;
}

// Init refuses a port without an event interface: the format-change event
// could not be enabled on it.
STDMETHODIMP_(NTSTATUS) WaveMiniport::Init(IUnknown*, PRESOURCELIST, PPORTWAVERT port) {
    activeStreams_ = 0;
    mixedContentId_ = 0;
    mixedRights_ = DRMRIGHTS{};
    // Render endpoints need at least one stream slot. The table is zeroed so that Count can find
    // free slots by their null entries.
    if (deviceType_ == kRenderDevice) {
        if (maxStreams_ == 0) return STATUS_INVALID_DEVICE_STATE;
        renderStreams_ = static_cast<RtStream**>(ExAllocatePoolWithTag(NonPagedPool, maxStreams_ * sizeof(RtStream*), kTagWave));
        if (!renderStreams_) return STATUS_INSUFFICIENT_RESOURCES;
        std::memset(renderStreams_, 0, maxStreams_ * sizeof(RtStream*));
        // The DRM query's result is ignored. When it fails, drm_ stays null and RecomputeDrm
        // returns STATUS_UNSUCCESSFUL.
        port->QueryInterface(IID_IDrmPort, reinterpret_cast<void**>(&drm_));
    }
    if (!NT_SUCCESS(port->QueryInterface(IID_IPortEvents, reinterpret_cast<void**>(&events_))) || !events_) {
        events_ = nullptr;
        return STATUS_NOT_SUPPORTED;
    }
    return STATUS_SUCCESS;
}

NTSTATUS WaveMiniport::CheckFormat(ULONG pin, const KSDATAFORMAT* format) {
    if (pin >= description_.PinCount || pin >= pinFormatCount_) return STATUS_INVALID_PARAMETER;
    // Every format check first re-reads the device rate. Without a link, the rate passed on is 0.
    const ULONG rate = RefreshRate();
    return CheckFormatEntries(pinFormats_[pin], maxChannels_, format, rate);
}

STDMETHODIMP_(NTSTATUS) WaveMiniport::NewStream(IMiniportWaveRTStream** out, PPORTWAVERTSTREAM portStream, ULONG pin,
                                                BOOLEAN capture, PKSDATAFORMAT format) {
    GUID mode = AUDIO_SIGNALPROCESSING_MODE_DEFAULT;
    // The attribute list starts at the format size rounded up to 8 bytes. For example, a
    // FormatSize of 66 puts the list at offset 72.
    if (format->Flags & KSDATAFORMAT_ATTRIBUTES) {
        const auto* base = reinterpret_cast<const char*>(format) + ((format->FormatSize + 7) & ~7u);
        const auto* list = reinterpret_cast<const KSMULTIPLE_ITEM*>(base);
        if (list->Size < sizeof(KSMULTIPLE_ITEM)) return STATUS_INVALID_PARAMETER;
        ULONG offset = sizeof(KSMULTIPLE_ITEM);
        // Each attribute must be the signal-processing-mode attribute with exactly its own size
        // and must fit in the remaining list. When several are present, the last mode copied wins.
        for (ULONG i = 0; i < list->Count; ++i) {
            if (list->Size - offset < sizeof(KSATTRIBUTE)) return STATUS_INVALID_PARAMETER;
            const auto* attribute = reinterpret_cast<const KSATTRIBUTE*>(base + offset);
            if (attribute->Size < sizeof(KSATTRIBUTE)) return STATUS_INVALID_PARAMETER;
            if (!IsEqualGUID(attribute->Attribute, KSATTRIBUTEID_AUDIOSIGNALPROCESSING_MODE)) return STATUS_NOT_SUPPORTED;
            if (attribute->Size != sizeof(KSATTRIBUTE_AUDIOSIGNALPROCESSING_MODE) || attribute->Size > list->Size - offset)
                return STATUS_INVALID_PARAMETER;
            std::memcpy(&mode, base + offset + sizeof(KSATTRIBUTE), sizeof mode);
            // Attributes are 8-byte aligned, so the offset advances by the rounded size. The loop
            // stops once the offset passes the list's end.
            offset += (attribute->Size + 7) & ~7u;
            if (offset > list->Size) break;
        }
    }
    const ULONG wanted = capture ? kCaptureStreamingPin : kPlaybackStreamingPin;
    // The pin must be a streaming pin in the direction requested. For example, a capture request
    // on a playback pin gets STATUS_NOT_SUPPORTED.
    if (pin >= pinFormatCount_ || pinFormats_[pin].kind != wanted) return STATUS_NOT_SUPPORTED;
    // activeStreams_ is the running total kept by Count and Uncount.
    if (activeStreams_ >= maxStreams_) return STATUS_INSUFFICIENT_RESOURCES;
    NTSTATUS status = CheckFormat(pin, format);
    if (!NT_SUCCESS(status)) return status;
    auto* stream = new (NonPagedPool, kTagWave) RtStream();
    if (!stream) return STATUS_INSUFFICIENT_RESOURCES;
    // A reference is held across Init so the stream stays alive while it is set up. Releasing it
    // afterwards leaves, on success, only the reference that the query put in *out.
    stream->NonDelegatingAddRef();
    status = stream->Init(this, portStream, pin, endpointIndex_, capture != 0, format, mode);
    if (NT_SUCCESS(status))
        status = stream->NonDelegatingQueryInterface(IID_IMiniportWaveRTStream, reinterpret_cast<void**>(out));
    stream->NonDelegatingRelease();
    return status;
}

STDMETHODIMP_(NTSTATUS) WaveMiniport::GetDeviceDescription(DEVICE_DESCRIPTION* description) {
    *description = DEVICE_DESCRIPTION{};
    // The DMA description asks for a 32-bit scatter-gather bus master with no limit on transfer
    // length.
    description->Master = TRUE;
    description->ScatterGather = TRUE;
    description->Dma32BitAddresses = TRUE;
    description->InterfaceType = PCIBus;
    description->MaximumLength = 0xFFFFFFFF;
    return STATUS_SUCCESS;
}

STDMETHODIMP_(NTSTATUS) WaveMiniport::GetModes(ULONG pin, GUID* modes, ULONG* count) {
    // The rate is refreshed even for a pin that is then rejected.
    RefreshRate();
    if (pin >= description_.PinCount || pin >= pinFormatCount_) return STATUS_INVALID_PARAMETER;
    const PinFormatEntry& e = pinFormats_[pin];
    if (e.modeCount == 0) return STATUS_NOT_SUPPORTED;
    // With modes null, only the count is returned. With a short array, the needed count comes back
    // with STATUS_BUFFER_TOO_SMALL.
    if (modes && *count < e.modeCount) {
        *count = e.modeCount;
        return STATUS_BUFFER_TOO_SMALL;
    }
    if (modes)
        for (ULONG i = 0; i < e.modeCount; ++i) modes[i] = *e.modes[i].mode;
    *count = e.modeCount;
    return STATUS_SUCCESS;
}

// ---------------------------------------------------------------- stream counting and DRM
NTSTATUS WaveMiniport::Count(ULONG pin, RtStream* stream) {
    if (pin >= pinFormatCount_) return STATUS_INVALID_PARAMETER;
    // Capture streams are only counted. Playback streams also take the first free slot in
    // renderStreams_, so their content IDs can be mixed.
    if (pinFormats_[pin].kind == kCaptureStreamingPin) {
        ++activeStreams_;
        return STATUS_SUCCESS;
    }
    if (pinFormats_[pin].kind != kPlaybackStreamingPin || !renderStreams_) return STATUS_INVALID_PARAMETER;
    for (ULONG i = 0; i < maxStreams_; ++i) {
        if (!renderStreams_[i]) {
            renderStreams_[i] = stream;
            ++activeStreams_;
            return STATUS_SUCCESS;
        }
    }
    // Every slot is taken, so the playback stream is neither placed nor counted.
    return STATUS_INSUFFICIENT_RESOURCES;
}

void WaveMiniport::Uncount(ULONG pin, RtStream* stream) {
    if (pin >= pinFormatCount_) return;
    if (pinFormats_[pin].kind == kCaptureStreamingPin) {
        if (activeStreams_) --activeStreams_;
        return;
    }
    if (pinFormats_[pin].kind != kPlaybackStreamingPin || !renderStreams_) return;
    // Every slot holding this stream is cleared. The DRM mix is then rebuilt from the streams that
    // remain.
    for (ULONG i = 0; i < maxStreams_; ++i) {
        if (renderStreams_[i] == stream) {
            renderStreams_[i] = nullptr;
            if (activeStreams_) --activeStreams_;
        }
    }
    RecomputeDrm();
}

// The rights are kept, not applied: the audio is the same either way.
NTSTATUS WaveMiniport::RecomputeDrm() {
    if (!drm_ || !renderStreams_) return STATUS_UNSUCCESSFUL;
    ULONG ids[8];
    ULONG n = 0;
    // At most eight content IDs are mixed, taken from the first occupied slots in slot order.
    for (ULONG i = 0; i < maxStreams_ && n < 8; ++i)
        if (renderStreams_[i]) ids[n++] = renderStreams_[i]->contentId();
    // With no playback streams left, the previous mixed content ID and rights stay as they were.
    if (n == 0) return STATUS_UNSUCCESSFUL;
    ULONG mixed = 0;
    NTSTATUS status = drm_->CreateContentMixed(ids, n, &mixed);
    if (!NT_SUCCESS(status)) return status;
    DRMRIGHTS rights{};
    status = drm_->GetContentRights(mixed, &rights);
    // The new mixed content is destroyed if its rights cannot be read, so the stored pair is left
    // unchanged.
    if (!NT_SUCCESS(status)) {
        drm_->DestroyContent(mixed);
        return status;
    }
    // The old mixed content is destroyed only after the new one and its rights are in hand.
    if (mixedContentId_) drm_->DestroyContent(mixedContentId_);
    mixedContentId_ = mixed;
    mixedRights_ = rights;
    return STATUS_SUCCESS;
}

// ---------------------------------------------------------------- properties and events
NTSTATUS WaveMiniport::ProposeFormat(PCPROPERTY_REQUEST* r) {
    if (r->InstanceSize < kPinInstanceSize) return STATUS_INVALID_PARAMETER;
    // The instance's first ULONG is the pin ID.
    const ULONG pin = *static_cast<const ULONG*>(r->Instance);
    // Pins past the table name no format entry.
    if (pin >= pinFormatCount_) return STATUS_INVALID_PARAMETER;
    const ULONG kind = pinFormats_[pin].kind;
    if (kind == kBridgePin) return STATUS_NOT_SUPPORTED;
    if (kind != kPlaybackStreamingPin && kind != kCaptureStreamingPin) return STATUS_INVALID_PARAMETER;
    // Basic support fills a full property description when the buffer has room for one. Otherwise
    // it fills just the access flags, and otherwise it reports that the buffer is too small.
    if (r->Verb & KSPROPERTY_TYPE_BASICSUPPORT) {
        if (r->ValueSize >= sizeof(KSPROPERTY_DESCRIPTION)) {
            auto* d = static_cast<KSPROPERTY_DESCRIPTION*>(r->Value);
            *d = KSPROPERTY_DESCRIPTION{r->PropertyItem->Flags, sizeof(KSPROPERTY_DESCRIPTION), {GUID_NULL, 0, 0}, 0, 0};
            r->ValueSize = sizeof(KSPROPERTY_DESCRIPTION);
            return STATUS_SUCCESS;
        }
        if (r->ValueSize >= sizeof(ULONG)) {
            *static_cast<ULONG*>(r->Value) = r->PropertyItem->Flags;
            r->ValueSize = sizeof(ULONG);
            return STATUS_SUCCESS;
        }
        r->ValueSize = 0;
        return STATUS_BUFFER_TOO_SMALL;
    }
    // This is the same size protocol that DataRangeIntersection follows.
    if (r->ValueSize == 0) {
        r->ValueSize = kIntersectionSize;
        return STATUS_BUFFER_OVERFLOW;
    }
    if (r->ValueSize < kIntersectionSize) return STATUS_BUFFER_TOO_SMALL;
    // The table grants this property only SET and BASICSUPPORT, so a GET is refused here.
    if (r->Verb & KSPROPERTY_TYPE_GET) return STATUS_INVALID_DEVICE_REQUEST;
    if (!(r->Verb & KSPROPERTY_TYPE_SET)) return STATUS_SUCCESS;
    const auto* format = static_cast<const KSDATAFORMAT*>(r->Value);
    // The WAVEFORMATEX is read as lying directly after the KSDATAFORMAT header.
    const auto* w = reinterpret_cast<const WAVEFORMATEX*>(static_cast<const char*>(r->Value) + sizeof(KSDATAFORMAT));
    // The comparison uses the cached rate, and CheckFormat then re-reads the rate from the device.
    // For example, a 44100 Hz proposal while the device runs at 48000 Hz gets STATUS_NO_MATCH, and
    // 8-bit formats are always refused.
    if (w->wBitsPerSample >= kMinimumProposedBits && w->nSamplesPerSec == deviceRate_) return CheckFormat(pin, format);
    return STATUS_NO_MATCH;
}

NTSTATUS WaveMiniport::ProposeFormat2(PCPROPERTY_REQUEST* r) {
    if (r->InstanceSize < kPinInstanceSize) return STATUS_INVALID_PARAMETER;
    const ULONG pin = *static_cast<const ULONG*>(r->Instance);
    if (pin >= description_.PinCount) return STATUS_INVALID_PARAMETER;
    ULONG modes = 0;
    // A pin with no modes, or with an invalid index, gets STATUS_NOT_SUPPORTED, the same status as
    // a pin that has modes.
    if (!NT_SUCCESS(GetModes(pin, nullptr, &modes)) || modes == 0) return STATUS_NOT_SUPPORTED;
    // No mode of this driver has a default format to give.
    return STATUS_NOT_SUPPORTED;
}

NTSTATUS WaveMiniport::PropertyHandler(PCPROPERTY_REQUEST* r) {
    // The owning miniport is found through its private interface ID on the major target.
    WaveMiniport* m = MiniportOf(r->MajorTarget);
    if (!m) return STATUS_INVALID_PARAMETER;
    const PCPROPERTY_ITEM* item = r->PropertyItem;
    if (IsEqualGUID(*item->Set, KSPROPSETID_Pin)) {
        if (item->Id == KSPROPERTY_PIN_PROPOSEDATAFORMAT) return m->ProposeFormat(r);
        if (item->Id == KSPROPERTY_PIN_PROPOSEDATAFORMAT2) return m->ProposeFormat2(r);
    }
    // Every request other than the two proposed-format properties ends as
    // STATUS_INVALID_DEVICE_REQUEST.
    if (IsEqualGUID(*item->Set, KSPROPSETID_General) && item->Id == KSPROPERTY_GENERAL_COMPONENTID &&
        m->deviceType_ == kCaptureDevice)
        return STATUS_INVALID_DEVICE_REQUEST;
    return STATUS_INVALID_DEVICE_REQUEST;
}

NTSTATUS WaveMiniport::EventHandler(PCEVENT_REQUEST* r) {
    WaveMiniport* m = MiniportOf(r->MajorTarget);
    if (!m) return STATUS_INVALID_PARAMETER;
    if (!IsEqualGUID(*r->EventItem->Set, KSEVENTSETID_PinCapsChange)) return STATUS_INVALID_PARAMETER;
    // Only additions are acted on, and every other verb succeeds without doing anything.
    if (r->Verb != PCEVENT_VERB_ADD) return STATUS_SUCCESS;
    if (!r->EventEntry) return STATUS_UNSUCCESSFUL;
    if (r->EventItem->Id != KSEVENT_PINCAPS_FORMATCHANGE) return STATUS_INVALID_PARAMETER;
    // events_ is non-null here, because Init fails whenever the port lacks an event interface.
    m->events_->AddEventToEventList(r->EventEntry);
    return STATUS_SUCCESS;
}

NTSTATUS CreateWaveMiniport(IUnknown** unknown, REFCLSID, IUnknown* outer, POOL_TYPE pool, IUnknown* adapter, PVOID,
                            const EndpointDescriptor* descriptor) {
    auto* m = new (pool, kTagWave) WaveMiniport(outer, adapter, descriptor);
    if (!m) return STATUS_INSUFFICIENT_RESOURCES;
    *unknown = m->NonDelegating();
    // The caller receives the new miniport holding one non-delegating reference.
    m->NonDelegatingAddRef();
    return STATUS_SUCCESS;
}

}  // namespace wavert
