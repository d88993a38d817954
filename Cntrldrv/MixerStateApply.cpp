// Applying a new mixer state: what differs from the current one is sent to
// the device (volumes, mutes, mode) and to the engine (transfer count, rate),
// routes are sanitised and the bus and rings they touch start over.
#include "DeviceState.h"

namespace {

// Volumes and mutes that changed, per feature unit; unmuting sends the volume again.
void SendLevels(PDEVICE_OBJECT lower, MixerState& current, MixerState& next) {
    for (ULONG d = 0; d < kDirections; ++d) {
        const FeatureUnit unit = d == kPlayback ? kOutputFeatureUnit : kInputFeatureUnit;
        for (ULONG i = 0; i < kHwChannels; ++i) {
            const int32_t volume = next.Volume(d, i), mute = next.Mute(d, i);
            if (volume != current.Volume(d, i)) {
                if (mute) {
                    SetFeature(lower, unit, i, 1, kFeatureMute);
                } else {
                    SetFeature(lower, unit, i, volume, kFeatureVolume);
                }
            }
            if (mute != current.Mute(d, i)) {
                SetFeature(lower, unit, i, mute, kFeatureMute);
                if (mute == 0) SetFeature(lower, unit, i, volume, kFeatureVolume);
            }
        }
    }
}

// Routes that name a client or channel that does not exist are switched off;
// returns whether any routing (or mirror) is in use.
bool SanitiseRoutes(MixerState& next) {
    bool routing = next.mixVirtual12 || next.mixVirtual34;
    for (auto& client : next.routes) {
        for (auto& route : client) {
            if (route.destIndex >= kClientChannels) {
                route.destIndex = 0;
                route.active = 0;
            }
            if (route.destType >= kClients) {
                route.destType = 0;
                route.active = 0;
            }
            if (route.active || route.incomingCount) routing = true;
        }
    }
    return routing;
}

// A capture channel whose incoming routes change starts its bus history over;
// one that no longer takes routes also starts its ring over, silent. The
// rings are touched under both streaming locks: another device may free the
// shared buffer, and a client may detach its FIFO, only under those.
void RestartRoutedCapture(DeviceState* state, const MixerState& current, const MixerState& next) {
    RoutingState& r = state->routing;
    KIRQL irql;
    KeRaiseIrql(DISPATCH_LEVEL, &irql);
    LockStreams(state->engine);
    for (ULONG k = 0; k < kClients; ++k) {
        for (ULONG c = 0; c < kClientChannels; ++c) {
            if (next.routes[k][c].incomingCount == current.routes[k][c].incomingCount) continue;
            ResetBus(r, k, c);
            if (next.routes[k][c].incomingCount != 0) continue;
            if (k == kAsioClient) {
                SharedRing* header = r.asioRings[kCapture][c];
                if (!header || !r.sharedBase) continue;
                if (auto view = SharedRingView::OpenAddress(r.sharedBase, r.sharedSize, header)) {
                    view->Reset();
                    std::memset(view->Data(), 0, SIZE_T{view->Capacity()} * sizeof(int32_t));
                }
            } else if (FrameRing* ring = r.clientRings[k][kCapture][c]) {
                ring->Reset();
                ring->Clear();
            }
        }
    }
    UnlockStreams(state->engine);
    KeLowerIrql(irql);
}

}  // namespace

NTSTATUS ApplyMixerState(DeviceState* state, MixerState next) {
    MixerState& current = state->mixer;
    Engine* e = state->engine;
    PDEVICE_OBJECT lower = state->record->lowerDevice;
    const bool device = state->usb.configHandle != nullptr;

    for (ULONG i = 0; i < kHwChannels; ++i)
        if (next.channelMap[i] >= kHwChannels) next.channelMap[i] = i;
    if (device) SendLevels(lower, current, next);
    state->statusBlock->routingActive = SanitiseRoutes(next) ? 1 : 0;

    if (next.transferCount != current.transferCount) {
        SetTransferCount(e, next.transferCount);
        next.transferCount = Settings(e).transferCount;
    }
    if (next.rate != current.rate) {
        if (!IsSupportedRate(next.rate)) next.rate = DefaultMixerState().rate;
        SetSampleRate(e, next.rate, false, AnyActive(state->routing));
    }

    RestartRoutedCapture(state, current, next);
    if (next.mixVirtual12 != current.mixVirtual12 || next.mixVirtual34 != current.mixVirtual34) {
        // Mirror switches change what a period holds: periods mixed under the
        // old switches go unless a client is playing into the first outputs.
        bool playing = false;
        for (ULONG k = 0; k < kDeviceInputClient; ++k) playing = playing || (ActiveMask(state->routing, k, kPlayback) & 0x3);
        if (!playing) DiscardQueuedPlayback(e);
    }

    if (next.modeRequest) {
        next.modeRequest = 0;
        Stop(e);
        if (device) SendModeSequence(lower, kModeOne);
    } else if (device) {
        SendModeSequence(lower, next.loopbackOff ? kModeLoopbackOff : kModeLoopbackOn);
    }

    // The periods read the routes at dispatch level on other processors: the
    // new state replaces the old between two periods, never inside one.
    KIRQL irql;
    KeRaiseIrql(DISPATCH_LEVEL, &irql);
    LockStreams(e);
    current = next;
    UnlockStreams(e);
    KeLowerIrql(irql);
    state->statusBlock->ClearMeters();
    SaveMixerState(state);
    return STATUS_SUCCESS;
}
