// One function per control request: a zero-filled block, the named fields
// of the command, one synchronous call on the current device.
#include "ControlRequestFields.h"
#include "DeviceAccess.h"

#include <memory>

namespace deviceaccess {
namespace {

ControlRequest Block(uint32_t group, uint32_t command) {
    ControlRequest b{};
    b.group = group;
    b.command = command;
    return b;
}

// The block is input and output of the same call. KoralinDRV completes every
// command before returning, so no overlapped structure is needed even on a
// handle opened for overlapped I/O.
bool Send(HANDLE device, ControlRequest& b) {
    DWORD bytes = 0;
    return DeviceIoControl(device, IOCTL_KRL_COMMAND, &b, sizeof b, &b, sizeof b, &bytes, nullptr) != FALSE;
}

HANDLE CurrentDevice() {
    DeviceTable* t = GetDeviceTable(false);
    if (!t || t->current < 0 || t->current >= kMaxDevices) return INVALID_HANDLE_VALUE;
    return t->handles[t->current];
}

// Without a table nothing is sent; the caller returns its no-device value.
bool SendCurrent(ControlRequest& b) {
    if (!GetDeviceTable(false)) return false;
    return Send(CurrentDevice(), b);
}

uint64_t CallerAddress(const void* p) { return static_cast<uint64_t>(reinterpret_cast<uintptr_t>(p)); }

}  // namespace

bool IdentifyDevice(HANDLE device) {
    ControlRequest b = Block(DeviceGroup, DevIdentify);
    IdentifyFields::SetAnswers(b, 0xFF);
    return Send(device, b) && IdentifyFields::Answer(b) == 1 && IdentifyFields::Confirmation(b) == 1;
}

uint32_t GetBufferSize() {
    ControlRequest b = Block(ConfigurationGroup, CfgGetBufferSize);
    return SendCurrent(b) ? BufferSizeFields::Frames(b) : 0;
}

bool SetBufferSize(uint32_t frames) {
    ControlRequest b = Block(ConfigurationGroup, CfgSetBufferSize);
    BufferSizeFields::Frames(b) = frames;
    BufferSizeFields::Guard(b) = 0;
    return SendCurrent(b);
}

bool ReadMixer(MixerState* image) {
    ControlRequest b = Block(ConfigurationGroup, CfgGetMixer);
    MixerFields::CallerAddress(b) = CallerAddress(image);
    return SendCurrent(b);
}

void WriteMixer(const MixerState& image) {
    // The driver reads a copy of its own, so a caller's image that changes
    // meanwhile (another thread of the ASIO driver) cannot tear it.
    auto copy = std::make_unique<MixerState>(image);
    ControlRequest b = Block(ConfigurationGroup, CfgApplyMixer);
    MixerFields::CallerAddress(b) = CallerAddress(copy.get());
    SendCurrent(b);
}

bool MapPanelStatusBlock(uint32_t mode, uint64_t* address, uint64_t* token) {
    if (!GetDeviceTable(false) || CurrentDevice() == nullptr) return false;
    ControlRequest b = Block(ConfigurationGroup, CfgMapStatusBlock);
    MapStatusBlockFields::Mode(b) = mode;
    MapStatusBlockFields::Address(b) = *address;
    MapStatusBlockFields::Token(b) = *token;
    if (Send(CurrentDevice(), b)) {
        if (MapStatusBlockFields::Address(b) != 0) *address = MapStatusBlockFields::Address(b);
        if (MapStatusBlockFields::Token(b) != 0) *token = MapStatusBlockFields::Token(b);
        return true;
    }
    *address = *token = 0;
    return false;
}

uint32_t QueryBusy() {
    ControlRequest b = Block(StreamGroup, StrQueryBusy);
    QueryBusyFields::Busy(b) = 0;
    return SendCurrent(b) ? QueryBusyFields::Busy(b) : 0;
}

AsioMapping& HeldAsioMapping() {
    static AsioMapping held;
    return held;
}

bool MapAsioStatusBlock(uint32_t mode) {
    AsioMapping& held = HeldAsioMapping();
    ControlRequest b = Block(StreamGroup, StrMapStatusBlock);
    MapStatusBlockFields::Mode(b) = mode;
    MapStatusBlockFields::Address(b) = held.statusBlock;
    MapStatusBlockFields::Token(b) = held.token;
    if (!SendCurrent(b)) return false;
    held.statusBlock = MapStatusBlockFields::Address(b);
    held.token = MapStatusBlockFields::Token(b);
    return true;
}

void SetStreamSampleRate(uint32_t rate) {
    ControlRequest b = Block(StreamGroup, StrSetSampleRate);
    SampleRateFields::Rate(b) = rate;
    SendCurrent(b);
}

bool AllocSharedBuffer(uint64_t* address, uint32_t size, uint64_t statusInfo) {
    ControlRequest b = Block(StreamGroup, StrAllocSharedBuffer);
    SharedBufferFields::Size(b) = size;
    SharedBufferFields::ResultAddress(b) = CallerAddress(address);
    SharedBufferFields::Key(b) = HeldAsioMapping().token;
    if (size == 0 && statusInfo != 0) {
        // Freeing the buffer also gives back the ASIO mapping of the status block.
        SharedBufferFields::MappingMode(b) = 0;
        SharedBufferFields::MappingAddress(b) = statusInfo;
        SharedBufferFields::MappingToken(b) = HeldAsioMapping().token;
    }
    return SendCurrent(b);
}

bool SetChannelRing(uint32_t direction, uint32_t channel, uint64_t ringAddress) {
    ControlRequest b = Block(StreamGroup, StrSetChannelRing);
    ChannelRingFields::Direction(b) = direction;
    ChannelRingFields::Channel(b) = channel;
    ChannelRingFields::Address(b) = ringAddress;
    ChannelRingFields::Attach(b) = 1;
    ChannelRingFields::Key(b) = HeldAsioMapping().token;
    return SendCurrent(b);
}

bool StartChannels(bool enable, int32_t inCount, const int32_t* inList, int32_t outCount, const int32_t* outList) {
    DeviceTable* t = GetDeviceTable(false);
    if (!t) return false;
    uint32_t outMask = 0, inMask = 0;
    for (int32_t k = 0; k < outCount; ++k) outMask |= 1u << (outList[k] & 31);
    for (int32_t k = 0; k < inCount; ++k) inMask |= 1u << (inList[k] & 31);
    // Each device carries channels 0-5 of both directions; the next six belong to the next device.
    for (int32_t i = 0; i < t->count; ++i) {
        if ((outMask & kClientChannelBits) || (inMask & kClientChannelBits)) {
            SelectDevice(t, i);
            ControlRequest b = Block(StreamGroup, StrStartChannels);
            StartChannelsFields::PlaybackMask(b) = outMask & kClientChannelBits;
            StartChannelsFields::CaptureMask(b) = inMask & kClientChannelBits;
            StartChannelsFields::Enable(b) = enable ? 1 : 0;
            Send(t->handles[t->current], b);
        }
        outMask >>= kClientChannels;
        inMask >>= kClientChannels;
    }
    return true;
}

}  // namespace deviceaccess
