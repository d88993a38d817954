// Bringing the device up: at start from its USB configuration and the stored
// mixer state, at power-up from the state it had. Either way the state is
// applied to a device that knows nothing yet, and the engine starts.
#include "DeviceState.h"

namespace {

constexpr ULONG kRates[] = {44100, 48000, 88200, 96000, 176400, 192000};
constexpr ULONG kDefaultRate = 48000;
constexpr ULONG kDefaultBufferFrames = 256;
constexpr ULONG kDefaultTransferCount = 4;
constexpr ULONG kMinTransferCount = 2;
constexpr ULONG kMaxTransferCount = 9;

bool KnownRate(ULONG rate) {
    for (ULONG r : kRates)
        if (r == rate) return true;
    return false;
}

// A stored state comes from a file anyone could have written: out-of-range
// settings are replaced, in the state itself too.
void ReplaceOutOfRange(MixerState& stored) {
    for (ULONG i = 0; i < kHwChannels; ++i)
        if (stored.channelMap[i] >= kHwChannels) stored.channelMap[i] = i;
    if (!KnownRate(stored.rate)) stored.rate = kDefaultRate;
    if (stored.bufferFrames < kMinBufferFrames || stored.bufferFrames > kMaxBufferFrames)
        stored.bufferFrames = kDefaultBufferFrames;
    if (stored.transferCount < kMinTransferCount || stored.transferCount > kMaxTransferCount)
        stored.transferCount = kDefaultTransferCount;
}

}  // namespace

NTSTATUS InitialiseDevice(DeviceState* state, bool powerUp) {
    Engine* e = state->engine;
    state->missedNotifications = 0;
    MixerState next;
    if (!powerUp) {
        // A start after a stop finds the configuration released with the
        // device's resources, and reads it again like a first start.
        if (!state->usb.configHandle) {
            const NTSTATUS status = ReadDeviceConfiguration(state->record->lowerDevice, state->usb);
            if (!NT_SUCCESS(status)) return status;
        }
        next = LoadMixerState(state->record->physicalDevice);
        state->mixerLoaded = TRUE;
        ReplaceOutOfRange(next);

        StatusBlock* sb = state->statusBlock;
        sb->ClearMeters();
        sb->metersOn = next.metersDefault;
        sb->reserved4 = 0;
        sb->StoreBusyWord(0);

        // The device knows nothing yet: every setting that differs from an
        // all-zero state is sent. Rate, buffer size and transfer count go to
        // the engine directly instead, so the apply does not start it early;
        // its start sends the rate.
        state->mixer = MixerState{};
        state->mixer.rate = next.rate;
        state->mixer.bufferFrames = next.bufferFrames;
        state->mixer.transferCount = next.transferCount;
        Configure(e, EngineSettings{next.bufferFrames, next.rate, next.transferCount});
    } else {
        next = state->mixer;
    }
    ApplyMixerState(state, next);
    // A device whose streams cannot start still starts: a client's next
    // enable or rate command tries again.
    Start(e);
    return STATUS_SUCCESS;
}
