// Bringing the device up: at start from its USB configuration and the stored
// mixer state, at power-up from the state it had. Either way the state is
// applied to a device that knows nothing yet, and the engine starts.
#include "DeviceState.h"

namespace {

// A stored state comes from a file anyone could have written: the engine's
// settings out of range become the defaults, in the state itself too. (The
// channel map and the routes are checked by the apply that follows.)
void ReplaceOutOfRange(MixerState& stored) {
    constexpr MixerState defaults = DefaultMixerState();
    if (!IsSupportedRate(stored.rate)) stored.rate = defaults.rate;
    if (stored.bufferFrames < kMinBufferFrames || stored.bufferFrames > kMaxBufferFrames)
        stored.bufferFrames = defaults.bufferFrames;
    if (stored.transferCount < kMinTransferCount || stored.transferCount > kMaxTransferCount)
        stored.transferCount = defaults.transferCount;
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
