// The WaveRT miniport of one endpoint: filter description, format checks and
// intersection at the device's rate, modes, NewStream, stream counting and the
// mixed DRM content of its playback streams.
#pragma once

#include "WaveRt.h"

namespace wavert {

// A COM miniport for one WaveRT endpoint, aggregated so that its IUnknown calls go to the object
// that owns it. PortCls reaches it through IMiniportWaveRT, and the wave filters' automation
// tables reach it through the static handlers. Negotiation combines the endpoint's pin-format
// table and channel limit with the rate cached in deviceRate_. Stream bookkeeping lives in
// activeStreams_, maxStreams_ and renderStreams_, and the DRM result lives in mixedContentId_ and
// mixedRights_.
class RtStream;

// {3B1C7A52-8E44-4F0B-9C61-2D7F5A9E0B13}: private, lets the property handlers find the miniport.
inline constexpr IID IID_WaveMiniport = {0x3B1C7A52, 0x8E44, 0x4F0B, {0x9C, 0x61, 0x2D, 0x7F, 0x5A, 0x9E, 0x0B, 0x13}};

class WaveMiniport final : public CUnknown,
                           public IMiniportWaveRT,
                           public IMiniportAudioSignalProcessing,
                           public PoolObject {
public:
    WaveMiniport(IUnknown* outer, IUnknown* adapter, const EndpointDescriptor* descriptor);
    ~WaveMiniport() override;

    // Owner() is the outer object when one was given, so reference counts and interface queries
    // are shared with the aggregate rather than kept here.
    STDMETHODIMP QueryInterface(REFIID iid, void** object) override { return Owner()->QueryInterface(iid, object); }
    STDMETHODIMP_(ULONG) AddRef() override { return Owner()->AddRef(); }
    STDMETHODIMP_(ULONG) Release() override { return Owner()->Release(); }
    // Only this path answers which interfaces the miniport itself exposes; the three methods above
    // forward to it through the owner.
    STDMETHODIMP NonDelegatingQueryInterface(REFIID iid, void** object) override;

    STDMETHODIMP_(NTSTATUS) GetDescription(PPCFILTER_DESCRIPTOR* description) override;
    STDMETHODIMP_(NTSTATUS) DataRangeIntersection(ULONG pin, PKSDATARANGE clientRange, PKSDATARANGE ownRange,
                                                  ULONG bufferLength, PVOID format, PULONG formatLength) override;
    STDMETHODIMP_(NTSTATUS) Init(IUnknown* adapter, PRESOURCELIST resources, PPORTWAVERT port) override;
    STDMETHODIMP_(NTSTATUS) NewStream(IMiniportWaveRTStream** stream, PPORTWAVERTSTREAM portStream, ULONG pin,
                                      BOOLEAN capture, PKSDATAFORMAT format) override;
    STDMETHODIMP_(NTSTATUS) GetDeviceDescription(DEVICE_DESCRIPTION* description) override;
    STDMETHODIMP_(NTSTATUS) GetModes(ULONG pin, GUID* modes, ULONG* count) override;

    NTSTATUS CheckFormat(ULONG pin, const KSDATAFORMAT* format);
    // Count returns a status and may refuse a stream, while Uncount returns nothing.
    NTSTATUS Count(ULONG pin, RtStream* stream);
    void Uncount(ULONG pin, RtStream* stream);
    NTSTATUS RecomputeDrm();

    // Property and event handlers of the wave filters' automation tables.
    static NTSTATUS PropertyHandler(PCPROPERTY_REQUEST* request);
    static NTSTATUS EventHandler(PCEVENT_REQUEST* request);

    IAdapterCore* adapter() const { return adapter_; }
    const Link& link() const { return link_; }
    ULONG endpointIndex() const { return endpointIndex_; }
    ULONG deviceRate() const { return deviceRate_; }
    ULONG activeStreams() const { return activeStreams_; }
    ULONG mixedContentId() const { return mixedContentId_; }

private:
    ULONG RefreshRate();
    NTSTATUS ProposeFormat(PCPROPERTY_REQUEST* r);
    NTSTATUS ProposeFormat2(PCPROPERTY_REQUEST* r);

    PCFILTER_DESCRIPTOR description_;
    ULONG deviceType_;
    ULONG maxChannels_;
    const PinFormatEntry* pinFormats_;
    ULONG pinFormatCount_;
    IAdapterCore* adapter_;  // not referenced: it outlives its miniports
    Link link_;
    ULONG endpointIndex_;
    // deviceRate() reads this without taking rateLock_, and volatile makes each such read fetch
    // the value from memory.
    volatile ULONG deviceRate_;
    ULONG maxStreams_;
    ULONG activeStreams_ = 0;
    // Starts null, so the array of stream pointers does not exist until code outside this
    // declaration sets it.
    RtStream** renderStreams_ = nullptr;
    IDrmPort* drm_ = nullptr;
    IPortEvents* events_ = nullptr;
    ULONG mixedContentId_ = 0;
    DRMRIGHTS mixedRights_{};
    KSPIN_LOCK rateLock_;
};

}  // namespace wavert
