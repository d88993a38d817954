// Kernel-streaming requests on filters and WaveRT pins, routed as PortCls
// routes them: filter properties and events to the miniport's automation
// table (PortCls's own pin properties otherwise), intersection to the
// miniport and then to PortCls's default, pin creation checked against the
// pin's description before the miniport's NewStream, and the RT audio
// properties to the miniport stream's interfaces.
#include "PortClsInternal.h"
#include "PortClsSim.h"

#include <algorithm>
#include <cwctype>

namespace pcsim {
namespace {

const PCPROPERTY_ITEM* FindProperty(const PCAUTOMATION_TABLE* t, const GUID& set, ULONG id) {
    if (!t) return nullptr;
    for (ULONG i = 0; i < t->PropertyCount; ++i) {
        const auto* item = reinterpret_cast<const PCPROPERTY_ITEM*>(reinterpret_cast<const char*>(t->Properties) +
                                                                    i * t->PropertyItemSize);
        if (IsEqualGUID(*item->Set, set) && item->Id == id) return item;
    }
    return nullptr;
}

const PCEVENT_ITEM* FindEvent(const PCAUTOMATION_TABLE* t, const GUID& set, ULONG id) {
    if (!t) return nullptr;
    for (ULONG i = 0; i < t->EventCount; ++i) {
        const auto* item =
            reinterpret_cast<const PCEVENT_ITEM*>(reinterpret_cast<const char*>(t->Events) + i * t->EventItemSize);
        if (IsEqualGUID(*item->Set, set) && item->Id == id) return item;
    }
    return nullptr;
}

// The ranges of a pin, without the attribute lists that follow ranges
// flagged KSDATARANGE_ATTRIBUTES.
std::vector<const KSDATARANGE*> RangesOf(const KSPIN_DESCRIPTOR& pin) {
    std::vector<const KSDATARANGE*> out;
    for (ULONG i = 0; i < pin.DataRangesCount; ++i) {
        const KSDATARANGE* r = pin.DataRanges[i];
        out.push_back(r);
        if (r->Flags & KSDATARANGE_ATTRIBUTES) ++i;
    }
    return out;
}

bool GuidMatches(const GUID& a, const GUID& b, const GUID& wildcard) {
    return IsEqualGUID(a, b) || IsEqualGUID(a, wildcard) || IsEqualGUID(b, wildcard);
}
// {00000000-0000-0000-0000-000000000000} stands for "any" in the KS wildcards used here.
bool RangeTypesMatch(const KSDATARANGE& a, const KSDATARANGE& b) {
    return GuidMatches(a.MajorFormat, b.MajorFormat, GUID_NULL) && GuidMatches(a.SubFormat, b.SubFormat, GUID_NULL) &&
           GuidMatches(a.Specifier, b.Specifier, GUID_NULL);
}

// PortCls's own intersection for an audio range, when the miniport leaves it:
// the largest channel count, sample size and rate both ranges allow.
NTSTATUS DefaultIntersection(const KSDATARANGE* client, const KSDATARANGE* own, void* out, ULONG size, ULONG* result) {
    // Only WAVEFORMATEX audio ranges get a real intersection. Any other specifier gets just a
    // header built from the pin's own range.
    if (IsEqualGUID(own->Specifier, KSDATAFORMAT_SPECIFIER_WAVEFORMATEX)) {
        // Both records must be long enough to be read as KSDATARANGE_AUDIO before the casts below.
        if (client->FormatSize < sizeof(KSDATARANGE_AUDIO) || own->FormatSize < sizeof(KSDATARANGE_AUDIO))
            return STATUS_NO_MATCH;
        const auto* c = reinterpret_cast<const KSDATARANGE_AUDIO*>(client);
        const auto* o = reinterpret_cast<const KSDATARANGE_AUDIO*>(own);
        // Each limit is the overlap of the two ranges, taking the top of it. For example, a client
        // range of 2 channels, 8–32 bits and 8000–96000 Hz against an own range of 8 channels,
        // 16–24 bits and 44100–48000 Hz gives 2 channels, 24 bits and 48000 Hz.
        const ULONG channels = std::min(c->MaximumChannels, o->MaximumChannels);
        const ULONG bitsLow = std::max(c->MinimumBitsPerSample, o->MinimumBitsPerSample);
        const ULONG bits = std::min(c->MaximumBitsPerSample, o->MaximumBitsPerSample);
        const ULONG rateLow = std::max(c->MinimumSampleFrequency, o->MinimumSampleFrequency);
        const ULONG rate = std::min(c->MaximumSampleFrequency, o->MaximumSampleFrequency);
        // An empty overlap (a maximum below the minimum) or a zero maximum yields STATUS_NO_MATCH,
        // so the caller moves on to its next range.
        if (channels == 0 || bits < bitsLow || bits == 0 || rate < rateLow || rate == 0) return STATUS_NO_MATCH;
        *result = KSDATAFORMAT_WAVEFORMATEX_SIZE;
        // The needed size is already in *result. A zero-size buffer is treated as a size query
        // (STATUS_BUFFER_OVERFLOW), while a nonzero short buffer gets STATUS_BUFFER_TOO_SMALL.
        if (size == 0) return STATUS_BUFFER_OVERFLOW;
        if (size < KSDATAFORMAT_WAVEFORMATEX_SIZE) return STATUS_BUFFER_TOO_SMALL;
        // The header keeps the pin's own GUIDs. FormatSize and Flags are rewritten because the
        // output is a single format without an attribute list, not a range.
        KSDATAFORMAT header = *own;
        header.FormatSize = KSDATAFORMAT_WAVEFORMATEX_SIZE;
        header.Flags = 0;
        // Block align rounds bits up to whole bytes, so 2 channels of 24 bits give 2 * 3 = 6. At
        // 48000 Hz, nAvgBytesPerSec is then 288000. cbSize stays 0 because plain PCM carries no
        // extra bytes.
        WAVEFORMATEX w{WAVE_FORMAT_PCM, static_cast<USHORT>(channels), rate, 0,
                       static_cast<USHORT>(channels * ((bits + 7) / 8)), static_cast<USHORT>(bits), 0};
        w.nAvgBytesPerSec = rate * w.nBlockAlign;
        std::memcpy(out, &header, sizeof header);
        std::memcpy(static_cast<char*>(out) + sizeof header, &w, sizeof w);
        return STATUS_SUCCESS;
    }
    *result = sizeof(KSDATAFORMAT);
    if (size == 0) return STATUS_BUFFER_OVERFLOW;
    if (size < sizeof(KSDATAFORMAT)) return STATUS_BUFFER_TOO_SMALL;
    KSDATAFORMAT header = *own;
    header.FormatSize = sizeof(KSDATAFORMAT);
    header.Flags = 0;
    std::memcpy(out, &header, sizeof header);
    return STATUS_SUCCESS;
}

// KS checks a pin's format against its ranges by type before the driver sees
// it, that the record is as long as it says, and that an attribute list
// following it holds at least its own header.
NTSTATUS ValidateFormat(const KSPIN_DESCRIPTOR& pin, const KSDATAFORMAT* format) {
    // Every later check reads past the header, so a record shorter than the header is refused
    // first.
    if (format->FormatSize < sizeof(KSDATAFORMAT)) return STATUS_INVALID_PARAMETER;
    if (format->Flags & KSDATAFORMAT_ATTRIBUTES) {
        KSMULTIPLE_ITEM list;
        // The attribute list starts at FormatSize rounded up to a multiple of 8; a FormatSize of
        // 68 puts it at offset 72. Only its header is copied out here.
        std::memcpy(&list, reinterpret_cast<const char*>(format) + ((format->FormatSize + 7) & ~7u), sizeof list);
        if (list.Size < sizeof(KSMULTIPLE_ITEM)) return STATUS_INVALID_PARAMETER;
    }
    if (IsEqualGUID(format->Specifier, KSDATAFORMAT_SPECIFIER_WAVEFORMATEX)) {
        // A WAVEFORMATEX format must hold the header and the WAVEFORMATEX, and then the cbSize
        // extra bytes it claims. With cbSize 22, the record needs KSDATAFORMAT_WAVEFORMATEX_SIZE +
        // 22 bytes.
        if (format->FormatSize < KSDATAFORMAT_WAVEFORMATEX_SIZE) return STATUS_INVALID_PARAMETER;
        WAVEFORMATEX w;
        std::memcpy(&w, reinterpret_cast<const char*>(format) + sizeof(KSDATAFORMAT), sizeof w);
        if (format->FormatSize < KSDATAFORMAT_WAVEFORMATEX_SIZE + w.cbSize) return STATUS_INVALID_PARAMETER;
    }
    // Unlike RangeTypesMatch, this needs exact GUID equality with no wildcard. The first range of
    // the same type accepts the format; channel, bit and rate limits are not compared here.
    for (const KSDATARANGE* r : RangesOf(pin))
        if (IsEqualGUID(r->MajorFormat, format->MajorFormat) && IsEqualGUID(r->SubFormat, format->SubFormat) &&
            IsEqualGUID(r->Specifier, format->Specifier))
            return STATUS_SUCCESS;
    return STATUS_NO_MATCH;
}

// The bytes of a format and the attribute list that may follow it (at the next
// 8-byte boundary, its size in its own header).
ULONG FormatBytes(const KSDATAFORMAT* format) {
    // Without attributes the size is just FormatSize. With them, FormatSize 68 and a list Size of
    // 40 give 72 + 40 = 112, which includes the padding. CreatePin copies this many bytes.
    ULONG size = format->FormatSize;
    if (format->Flags & KSDATAFORMAT_ATTRIBUTES) {
        const ULONG aligned = (size + 7) & ~7u;
        const auto* list = reinterpret_cast<const KSMULTIPLE_ITEM*>(reinterpret_cast<const char*>(format) + aligned);
        size = aligned + list->Size;
    }
    return size;
}

// Moves one state toward the target, relying on the KSSTATE order STOP < ACQUIRE < PAUSE < RUN;
// from STOP toward RUN gives ACQUIRE. StepTo only calls it while the states differ.
KSSTATE Next(KSSTATE from, KSSTATE to) { return static_cast<KSSTATE>(from < to ? from + 1 : from - 1); }

}  // namespace

// Compares the name case-insensitively with towlower, one character at a time, against the
// reference strings of KSCATEGORY_AUDIO interfaces. The length test first keeps the loop within
// both strings. The first match's symbolic link is returned. An empty result means no match, which
// Open reports as STATUS_OBJECT_NAME_NOT_FOUND.
std::wstring AudioInterfaceLink(const std::wstring& name) {
    for (const auto& i : ksim::DeviceInterfaces(KSCATEGORY_AUDIO, true)) {
        if (i.referenceString.size() != name.size()) continue;
        bool same = true;
        for (size_t k = 0; k < name.size() && same; ++k)
            same = std::towlower(i.referenceString[k]) == std::towlower(name[k]);
        if (same) return i.symbolicLink;
    }
    return {};
}

// Resolves the name to an interface link, then opens that device for the calling process. On
// failure OpenDevice sets *status itself. A filter exists only when the open left an FsContext,
// which is read as this port's FilterInstance.
std::unique_ptr<KsFilter> KsFilter::Open(ksim::CallerProcess* process, const std::wstring& name, NTSTATUS* status) {
    const std::wstring link = AudioInterfaceLink(name);
    if (link.empty()) {
        *status = STATUS_OBJECT_NAME_NOT_FOUND;
        return nullptr;
    }
    auto file = ksim::OpenDevice(process, link, status);
    if (!file) return nullptr;
    if (!file->FileObject()->FsContext) {
        // The driver completed the open itself: no filter behind it.
        *status = STATUS_OBJECT_NAME_NOT_FOUND;
        return nullptr;
    }
    // The KsFilter takes over the open file. filter_ is read from that file's FsContext, and every
    // method below goes through it.
    std::unique_ptr<KsFilter> f(new KsFilter());
    f->file_ = std::move(file);
    f->filter_ = static_cast<FilterInstance*>(f->file_->FileObject()->FsContext);
    return f;
}

KsFilter::~KsFilter() {
    if (file_) file_->Close();
}

// The descriptor belongs to the port, so every filter opened on it shares the same one.
const PCFILTER_DESCRIPTOR& KsFilter::Description() const { return *filter_->port->description(); }

// Routing order: a removed device is refused first. Then an item in the miniport's automation
// table takes the request. Then come the signal-processing modes, then PortCls's own pin-set
// answers. Anything else is STATUS_NOT_FOUND.
NTSTATUS KsFilter::Property(const GUID& set, ULONG id, ULONG verb, void* instance, ULONG instanceSize, void* value,
                            ULONG* valueSize) {
    Port* port = filter_->port;
    const PCFILTER_DESCRIPTOR* d = port->description();
    if (filter_->adapter->removed) return STATUS_DEVICE_NOT_CONNECTED;
    if (const PCPROPERTY_ITEM* item = FindProperty(d->AutomationTable, set, id)) {
        // An item that exists but lacks this verb bit or a handler is refused outright. PortCls's
        // own answers below are not tried for it.
        if (!(item->Flags & verb) || !item->Handler) return STATUS_INVALID_DEVICE_REQUEST;
        // A filter-level request has no minor target and uses node PCFILTER_NODE. The value size
        // travels in r.ValueSize, which the handler may change to the size it wrote or needs.
        PCPROPERTY_REQUEST r{port->miniport(), nullptr, PCFILTER_NODE, item, verb, instanceSize,
                             instance,         valueSize ? *valueSize : 0, value, nullptr};
        const NTSTATUS status = item->Handler(&r);
        // The size is copied back even on failure, so a handler reporting the needed size on
        // overflow reaches the caller.
        if (valueSize) *valueSize = r.ValueSize;
        return status;
    }
    // A pin's modes come from the miniport's signal-processing interface.
    if (IsEqualGUID(set, KSPROPSETID_AudioSignalProcessing) && id == KSPROPERTY_AUDIOSIGNALPROCESSING_MODES &&
        verb == KSPROPERTY_TYPE_GET) {
        // The pin id is read from the first ULONG of the instance.
        if (instanceSize < 8) return STATUS_INVALID_PARAMETER;
        IMiniportAudioSignalProcessing* sp = nullptr;
        if (!NT_SUCCESS(port->miniport()->QueryInterface(IID_IMiniportAudioSignalProcessing, reinterpret_cast<void**>(&sp))))
            return STATUS_NOT_FOUND;
        const ULONG pin = *static_cast<ULONG*>(instance);
        ULONG count = 0;
        // This first call passes no array and only counts the modes, so the needed size can be
        // reported. Three modes need sizeof(KSMULTIPLE_ITEM) + 3 * 16 bytes.
        NTSTATUS status = sp->GetModes(pin, nullptr, &count);
        const ULONG need = sizeof(KSMULTIPLE_ITEM) + count * sizeof(GUID);
        const ULONG given = valueSize ? *valueSize : 0;
        if (NT_SUCCESS(status) && given < need) {
            if (valueSize) *valueSize = need;
            // Whether the buffer is empty or just short, the caller learns the needed size. Only
            // the status differs: overflow for a size query, too small otherwise.
            status = given == 0 ? STATUS_BUFFER_OVERFLOW : STATUS_BUFFER_TOO_SMALL;
        } else if (NT_SUCCESS(status)) {
            auto* header = static_cast<KSMULTIPLE_ITEM*>(value);
            // The second call fills the GUIDs directly after the KSMULTIPLE_ITEM header. The
            // header is then written with the total size and the count.
            status = sp->GetModes(pin, reinterpret_cast<GUID*>(header + 1), &count);
            *header = KSMULTIPLE_ITEM{need, count};
            *valueSize = need;
        }
        // The interface obtained from QueryInterface is released on every path past that call.
        sp->Release();
        return status;
    }
    // PortCls answers the pin set's description properties itself.
    if (IsEqualGUID(set, KSPROPSETID_Pin) && verb == KSPROPERTY_TYPE_GET) {
        // The pin count needs no instance, so it is answered before the instance checks.
        if (id == KSPROPERTY_PIN_CTYPES) {
            if (!valueSize || *valueSize < sizeof(ULONG)) return STATUS_BUFFER_TOO_SMALL;
            *static_cast<ULONG*>(value) = d->PinCount;
            *valueSize = sizeof(ULONG);
            return STATUS_SUCCESS;
        }
        if (instanceSize < 8) return STATUS_INVALID_PARAMETER;
        const ULONG pin = *static_cast<ULONG*>(instance);
        // Pins are indexed straight into d->Pins, so an id past PinCount is refused.
        if (pin >= d->PinCount) return STATUS_INVALID_PARAMETER;
        const PCPIN_DESCRIPTOR& p = d->Pins[pin];
        if (id == KSPROPERTY_PIN_DATAFLOW || id == KSPROPERTY_PIN_CINSTANCES) {
            // CINSTANCES returns two ULONGs: the pin's MaxFilterInstanceCount and the port's
            // current instance count for that pin.
            const ULONG need = id == KSPROPERTY_PIN_DATAFLOW ? sizeof(ULONG) : 2 * sizeof(ULONG);
            if (!valueSize || *valueSize < need) return STATUS_BUFFER_TOO_SMALL;
            auto* v = static_cast<ULONG*>(value);
            if (id == KSPROPERTY_PIN_DATAFLOW) {
                v[0] = p.KsPinDescriptor.DataFlow;
            } else {
                v[0] = p.MaxFilterInstanceCount;
                v[1] = port->PinInstances(pin);
            }
            *valueSize = need;
            return STATUS_SUCCESS;
        }
        if (id == KSPROPERTY_PIN_CATEGORY || id == KSPROPERTY_PIN_NAME) {
            const GUID* g = id == KSPROPERTY_PIN_CATEGORY ? p.KsPinDescriptor.Category : p.KsPinDescriptor.Name;
            // A pin whose descriptor has no category or name GUID has no such property.
            if (!g) return STATUS_NOT_FOUND;
            if (!valueSize || *valueSize < sizeof(GUID)) return STATUS_BUFFER_TOO_SMALL;
            std::memcpy(value, g, sizeof(GUID));
            *valueSize = sizeof(GUID);
            return STATUS_SUCCESS;
        }
    }
    // Set requests on the pin set, and ids not handled above, also end here.
    return STATUS_NOT_FOUND;
}

// The pin's ranges are tried in order, skipping those whose types don't match. The miniport gets
// each pair first. STATUS_NOT_IMPLEMENTED hands the pair to DefaultIntersection, and
// STATUS_NO_MATCH moves to the next range. Any other status, including success or a buffer-size
// status, ends the search with the result size copied out.
NTSTATUS KsFilter::DataIntersection(ULONG pinId, const KSDATARANGE* clientRange, void* format, ULONG formatSize,
                                    ULONG* resultSize) {
    const PCFILTER_DESCRIPTOR* d = filter_->port->description();
    if (pinId >= d->PinCount) return STATUS_INVALID_PARAMETER;
    for (const KSDATARANGE* own : RangesOf(d->Pins[pinId].KsPinDescriptor)) {
        if (!RangeTypesMatch(*clientRange, *own)) continue;
        ULONG result = 0;
        NTSTATUS status = filter_->port->miniport()->DataRangeIntersection(
            pinId, const_cast<KSDATARANGE*>(clientRange), const_cast<KSDATARANGE*>(own), formatSize, format, &result);
        if (status == STATUS_NOT_IMPLEMENTED) status = DefaultIntersection(clientRange, own, format, formatSize, &result);
        if (status == STATUS_NO_MATCH) continue;
        *resultSize = result;
        return status;
    }
    return STATUS_NO_MATCH;
}

// Only events listed in the miniport's automation table, with a handler and the enable flag, can
// be enabled. The entry comes from nonpaged pool and is passed to the handler with
// PCEVENT_VERB_ADD. On success it is kept in this filter's event list, and its address becomes the
// handle.
NTSTATUS KsFilter::EnableEvent(const GUID& set, ULONG eventId, ULONG pinId, PKEVENT event, void** handle) {
    Port* port = filter_->port;
    const PCEVENT_ITEM* item = FindEvent(port->description()->AutomationTable, set, eventId);
    if (!item || !item->Handler) return STATUS_NOT_FOUND;
    if (!(item->Flags & PCEVENT_ITEM_FLAG_ENABLE)) return STATUS_INVALID_DEVICE_REQUEST;
    if (pinId >= port->description()->PinCount) return STATUS_INVALID_PARAMETER;
    auto* e = static_cast<PKSEVENT_ENTRY>(ExAllocatePoolWithTag(NonPagedPool, sizeof(KSEVENT_ENTRY), kTagEvent));
    if (!e) return STATUS_INSUFFICIENT_RESOURCES;
    *e = KSEVENT_ENTRY{{nullptr, nullptr}, set, eventId, pinId, event, filter_, false, 0};
    PCEVENT_REQUEST r{port->miniport(), nullptr, PCFILTER_NODE, item, e, PCEVENT_VERB_ADD, nullptr};
    const NTSTATUS status = item->Handler(&r);
    if (!NT_SUCCESS(status)) {
        // After a failed ADD the entry is dropped from the port before its memory is freed.
        port->RemoveEventEntry(e);
        ExFreePoolWithTag(e, kTagEvent);
        return status;
    }
    filter_->events.push_back(e);
    *handle = e;
    return STATUS_SUCCESS;
}

// The handle is looked up in this filter's list before it is dereferenced. An unknown or
// already-disabled handle is refused with STATUS_INVALID_PARAMETER. The miniport's status for
// REMOVE is not checked, and after this the handle no longer refers to anything.
NTSTATUS KsFilter::DisableEvent(void* handle) {
    auto* e = static_cast<PKSEVENT_ENTRY>(handle);
    auto& v = filter_->events;
    auto it = std::find(v.begin(), v.end(), e);
    if (it == v.end()) return STATUS_INVALID_PARAMETER;
    Port* port = filter_->port;
    if (const PCEVENT_ITEM* item = FindEvent(port->description()->AutomationTable, e->Set, e->Id)) {
        PCEVENT_REQUEST r{port->miniport(), nullptr, PCFILTER_NODE, item, e, PCEVENT_VERB_REMOVE, nullptr};
        item->Handler(&r);
    }
    port->RemoveEventEntry(e);
    v.erase(it);
    ExFreePoolWithTag(e, kTagEvent);
    return STATUS_SUCCESS;
}

// The signal count is read under the port's eventLock. The handle must still be one this filter
// has enabled.
ULONG KsFilter::EventSignals(void* handle) const {
    std::lock_guard<std::mutex> g(filter_->port->eventLock);
    return static_cast<PKSEVENT_ENTRY>(handle)->Signals;
}

// Checks run in this order: device present, WaveRT port, pin id and format. Next come the pin's
// communication, the instance limits and the format itself. Then the format copy, the port stream,
// the miniport stream and the PinInstance are created in turn. Each failure releases what was made
// before it.
NTSTATUS KsFilter::CreatePin(ULONG pinId, const KSDATAFORMAT* format, std::unique_ptr<KsPin>* out) {
    Port* port = filter_->port;
    const PCFILTER_DESCRIPTOR* d = port->description();
    if (filter_->adapter->removed) return STATUS_DEVICE_NOT_CONNECTED;
    if (port->kind() != Port::Kind::WaveRT || pinId >= d->PinCount || !format) return STATUS_INVALID_PARAMETER;
    const PCPIN_DESCRIPTOR& pin = d->Pins[pinId];
    const KSPIN_COMMUNICATION c = pin.KsPinDescriptor.Communication;
    // Pins that do not communicate, and bridge pins, cannot be instantiated.
    if (c == KSPIN_COMMUNICATION_NONE || c == KSPIN_COMMUNICATION_BRIDGE) return STATUS_INVALID_DEVICE_REQUEST;
    // The per-filter count comes from this filter's pins. The global count comes from the port,
    // which CountPin keeps up to date.
    ULONG onFilter = 0;
    for (PinInstance* p : filter_->pins)
        if (p->pinId == pinId) ++onFilter;
    // For example, with MaxFilterInstanceCount 1 and one instance of this pin already open on this
    // filter, the request fails with STATUS_INSUFFICIENT_RESOURCES.
    if (onFilter >= pin.MaxFilterInstanceCount || port->PinInstances(pinId) >= pin.MaxGlobalInstanceCount)
        return STATUS_INSUFFICIENT_RESOURCES;
    NTSTATUS status = ValidateFormat(pin.KsPinDescriptor, format);
    if (!NT_SUCCESS(status)) return status;

    // The copy includes any attribute list, so the miniport sees the whole format. The PinInstance
    // owns the copy, and ClosePin frees it.
    const ULONG bytes = FormatBytes(format);
    auto* copy = static_cast<KSDATAFORMAT*>(ExAllocatePoolWithTag(NonPagedPool, bytes, kTagPort));
    if (!copy) return STATUS_INSUFFICIENT_RESOURCES;
    std::memcpy(copy, format, bytes);
    IPortWaveRTStream* portStream = NewPortStream();
    if (!portStream) {
        ExFreePoolWithTag(copy, kTagPort);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    // Data flowing out of the filter is treated as capture.
    const bool capture = pin.KsPinDescriptor.DataFlow == KSPIN_DATAFLOW_OUT;
    IMiniportWaveRTStream* stream = nullptr;
    status = port->waveMiniport()->NewStream(&stream, portStream, pinId, capture, copy);
    // A success status with no stream still counts as failure and is reported as
    // STATUS_UNSUCCESSFUL.
    if (!NT_SUCCESS(status) || !stream) {
        portStream->Release();
        ExFreePoolWithTag(copy, kTagPort);
        return NT_SUCCESS(status) ? STATUS_UNSUCCESSFUL : status;
    }
    void* memory = ExAllocatePoolWithTag(NonPagedPool, sizeof(PinInstance), kTagPort);
    if (!memory) {
        stream->Release();
        portStream->Release();
        ExFreePoolWithTag(copy, kTagPort);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    // This is a placement new on pool memory. ClosePin pairs it with an explicit destructor call
    // and a free under the same tag.
    auto* p = new (memory) PinInstance();
    p->filter = filter_;
    p->pinId = pinId;
    p->capture = capture;
    p->stream = stream;
    p->portStream = portStream;
    p->format = copy;
    // The notification interface is optional and its status is not checked. Notification buffers
    // and events are refused later when p->notification is null.
    stream->QueryInterface(IID_IMiniportWaveRTStreamNotification, reinterpret_cast<void**>(&p->notification));
    filter_->pins.push_back(p);
    // The pin counts toward the port's total until ClosePin takes it off again. owner lets
    // ClosePin clear the KsPin's pointer.
    port->CountPin(pinId, +1);
    out->reset(new KsPin(p));
    p->owner = out->get();
    return STATUS_SUCCESS;
}

// ---------------------------------------------------------------- pins
namespace {

// Does nothing when no buffer is held. Otherwise it frees the buffer through the same interface
// that allocated it, then clears every buffer field so a later allocation or ClosePin sees no
// buffer.
void FreeBuffer(PinInstance* p) {
    if (!p->bufferMdl && !p->bufferSize) return;
    if (p->bufferWithNotification) p->notification->FreeBufferWithNotification(p->bufferMdl, p->bufferSize);
    else p->stream->FreeAudioBuffer(p->bufferMdl, p->bufferSize);
    p->bufferMdl = nullptr;
    p->bufferSize = 0;
    p->bufferAddress = nullptr;
    p->bufferWithNotification = false;
}

// Moves one state at a time, so RUN to STOP passes through PAUSE and ACQUIRE, with a SetState call
// for each. On failure it stops there. p->state keeps the last state the miniport accepted, so a
// retry resumes from it.
NTSTATUS StepTo(PinInstance* p, KSSTATE target) {
    while (p->state != target) {
        const KSSTATE next = Next(p->state, target);
        const NTSTATUS status = p->stream->SetState(next);
        if (!NT_SUCCESS(status)) return status;
        p->state = next;
    }
    return STATUS_SUCCESS;
}

}  // namespace

// The stream is stopped first and the StepTo status is not used, so teardown always continues.
// After unregistering events, freeing the buffer and releasing the interfaces, the pin leaves its
// filter and the port count. Clearing owner->pin_ makes later KsPin calls return
// STATUS_DEVICE_NOT_CONNECTED.
void ClosePin(PinInstance* p) {
    StepTo(p, KSSTATE_STOP);
    for (PKEVENT e : p->notificationEvents) p->notification->UnregisterNotificationEvent(e);
    p->notificationEvents.clear();
    FreeBuffer(p);
    if (p->notification) p->notification->Release();
    p->stream->Release();
    p->portStream->Release();
    ExFreePoolWithTag(p->format, kTagPort);
    FilterInstance* f = p->filter;
    f->pins.erase(std::remove(f->pins.begin(), f->pins.end(), p), f->pins.end());
    f->port->CountPin(p->pinId, -1);
    if (p->owner) p->owner->pin_ = nullptr;
    // The explicit destructor call matches the placement new in CreatePin.
    p->~PinInstance();
    ExFreePoolWithTag(p, kTagPort);
}

// The device is going: every running pin is stopped, as the port stops its
// streams when the device is removed under them; clients close them later.
void StopPinsOf(AdapterDevice* adapter) {
    // Pins are only stopped. They stay in their filters' lists with their buffers until each is
    // closed.
    for (FilterInstance* f : adapter->filters)
        for (PinInstance* p : f->pins) StepTo(p, KSSTATE_STOP);
}

KsPin::~KsPin() {
    // A pin already closed through ClosePin has pin_ cleared and is not closed again.
    if (pin_) ClosePin(pin_);
}

NTSTATUS KsPin::SetState(KSSTATE state) {
    if (!pin_) return STATUS_DEVICE_NOT_CONNECTED;
    // Leaving STOP needs an allocated buffer.
    if (state > KSSTATE_STOP && !pin_->bufferMdl) return STATUS_INVALID_DEVICE_STATE;
    // Once the device is removed only STOP can be requested, so a client can still stop the pin.
    if (state > KSSTATE_STOP && pin_->filter->adapter->removed) return STATUS_DEVICE_NOT_CONNECTED;
    return StepTo(pin_, state);
}

IUnknown* KsPin::MiniportStream() const { return pin_ ? pin_->stream : nullptr; }

// A closed pin reports STOP.
KSSTATE KsPin::State() const { return pin_ ? pin_->state : KSSTATE_STOP; }

// Allowed only in STOP. Any earlier buffer is freed first, so a repeat call replaces it. The
// address is the MDL's mapped address plus the miniport's offset, and the actual size may differ
// from the requested one.
NTSTATUS KsPin::AllocateBuffer(ULONG requestedSize, ULONG* actualSize, UCHAR** address) {
    if (!pin_) return STATUS_DEVICE_NOT_CONNECTED;
    if (pin_->state != KSSTATE_STOP) return STATUS_INVALID_DEVICE_STATE;
    FreeBuffer(pin_);
    PMDL mdl = nullptr;
    ULONG actual = 0, offset = 0;
    MEMORY_CACHING_TYPE cache;
    const NTSTATUS status = pin_->stream->AllocateAudioBuffer(requestedSize, &mdl, &actual, &offset, &cache);
    if (!NT_SUCCESS(status)) return status;
    pin_->bufferMdl = mdl;
    pin_->bufferSize = actual;
    pin_->bufferAddress = static_cast<UCHAR*>(mdl->MappedSystemVa) + offset;
    *actualSize = actual;
    *address = pin_->bufferAddress;
    return STATUS_SUCCESS;
}

// The miniport takes the notification count before the size. bufferWithNotification makes
// FreeBuffer use the matching free call.
NTSTATUS KsPin::AllocateBufferWithNotification(ULONG requestedSize, ULONG notificationCount, ULONG* actualSize,
                                               UCHAR** address) {
    if (!pin_) return STATUS_DEVICE_NOT_CONNECTED;
    if (!pin_->notification) return STATUS_NOT_SUPPORTED;
    if (pin_->state != KSSTATE_STOP) return STATUS_INVALID_DEVICE_STATE;
    FreeBuffer(pin_);
    PMDL mdl = nullptr;
    ULONG actual = 0, offset = 0;
    MEMORY_CACHING_TYPE cache;
    const NTSTATUS status = pin_->notification->AllocateBufferWithNotification(notificationCount, requestedSize, &mdl,
                                                                               &actual, &offset, &cache);
    if (!NT_SUCCESS(status)) return status;
    pin_->bufferMdl = mdl;
    pin_->bufferSize = actual;
    pin_->bufferWithNotification = true;
    pin_->bufferAddress = static_cast<UCHAR*>(mdl->MappedSystemVa) + offset;
    *actualSize = actual;
    *address = pin_->bufferAddress;
    return STATUS_SUCCESS;
}

// Events the miniport accepts are remembered, so ClosePin unregisters any still left.
NTSTATUS KsPin::RegisterNotificationEvent(PKEVENT event) {
    if (!pin_) return STATUS_DEVICE_NOT_CONNECTED;
    if (!pin_->notification) return STATUS_NOT_SUPPORTED;
    const NTSTATUS status = pin_->notification->RegisterNotificationEvent(event);
    if (NT_SUCCESS(status)) pin_->notificationEvents.push_back(event);
    return status;
}

NTSTATUS KsPin::UnregisterNotificationEvent(PKEVENT event) {
    if (!pin_) return STATUS_DEVICE_NOT_CONNECTED;
    if (!pin_->notification) return STATUS_NOT_SUPPORTED;
    auto& v = pin_->notificationEvents;
    // The event is forgotten here before the miniport call, even if that call then fails.
    v.erase(std::remove(v.begin(), v.end(), event), v.end());
    return pin_->notification->UnregisterNotificationEvent(event);
}

namespace {
bool Gone(const PinInstance* pin);
}

NTSTATUS KsPin::GetPosition(KSAUDIO_POSITION* position) {
    // Gone also covers a closed pin, since pin_ is then null.
    if (Gone(pin_)) return STATUS_DEVICE_NOT_CONNECTED;
    return pin_->stream->GetPosition(position);
}

namespace {
// Requests on a pin of a device that is gone are refused before the miniport.
bool Gone(const PinInstance* pin) { return !pin || pin->filter->adapter->removed; }

// Checks that the device is present, then queries the miniport stream for the interface. A stream
// without it gives STATUS_NOT_SUPPORTED. The call runs on the interface, and the interface is
// released before the call's status is returned.
template <typename Interface, typename Call>
NTSTATUS WithInterface(PinInstance* pin, const IID& iid, Call call) {
    if (Gone(pin)) return STATUS_DEVICE_NOT_CONNECTED;
    Interface* i = nullptr;
    if (!NT_SUCCESS(pin->stream->QueryInterface(iid, reinterpret_cast<void**>(&i))) || !i) return STATUS_NOT_SUPPORTED;
    const NTSTATUS status = call(i);
    i->Release();
    return status;
}
}  // namespace

NTSTATUS KsPin::GetPacketCount(ULONG* count) {
    return WithInterface<IMiniportWaveRTOutputStream>(pin_, IID_IMiniportWaveRTOutputStream,
                                                      [&](auto* s) { return s->GetPacketCount(count); });
}

NTSTATUS KsPin::SetWritePacket(ULONG packet, DWORD flags, ULONG eosLength) {
    // Capture pins are refused before any query. A null pin falls through to WithInterface, which
    // reports STATUS_DEVICE_NOT_CONNECTED.
    if (pin_ && pin_->capture) return STATUS_NOT_SUPPORTED;
    return WithInterface<IMiniportWaveRTOutputStream>(
        pin_, IID_IMiniportWaveRTOutputStream, [&](auto* s) { return s->SetWritePacket(packet, flags, eosLength); });
}

// Read packets come from the input-stream interface, so a render stream without it gets
// STATUS_NOT_SUPPORTED.
NTSTATUS KsPin::GetReadPacket(ULONG* packet, DWORD* flags, ULONG64* performanceCounter, BOOL* moreData) {
    return WithInterface<IMiniportWaveRTInputStream>(pin_, IID_IMiniportWaveRTInputStream, [&](auto* s) {
        return s->GetReadPacket(packet, flags, performanceCounter, moreData);
    });
}

NTSTATUS KsPin::GetPresentationPosition(KSAUDIO_PRESENTATION_POSITION* position) {
    if (pin_ && pin_->capture) return STATUS_NOT_SUPPORTED;
    return WithInterface<IMiniportWaveRTOutputStream>(
        pin_, IID_IMiniportWaveRTOutputStream, [&](auto* s) { return s->GetOutputStreamPresentationPosition(position); });
}

NTSTATUS KsPin::GetHWLatency(KSRTAUDIO_HWLATENCY* latency) {
    // Only an open pin is required here, and the result is always STATUS_SUCCESS once the miniport
    // is called.
    if (!pin_) return STATUS_DEVICE_NOT_CONNECTED;
    pin_->stream->GetHWLatency(latency);
    return STATUS_SUCCESS;
}

NTSTATUS KsPin::SetContentId(ULONG contentId) {
    // The content id is passed with all-zero DRM rights.
    const DRMRIGHTS rights{0, 0, 0};
    return WithInterface<IDrmAudioStream>(pin_, IID_IDrmAudioStream,
                                          [&](auto* s) { return s->SetContentId(contentId, &rights); });
}

}  // namespace pcsim
