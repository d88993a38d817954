// Channel activation: which client channels are on, and the engine started
// with the first of them (and again after its streams died).
#include "DeviceState.h"

void EnableChannel(DeviceState* state, ULONG client, ULONG direction, ULONG channel, bool on) {
    Engine* e = state->engine;
    RoutingState& r = state->routing;
    if (client >= kClients || direction >= kDirections || channel >= kClientChannels) return;
    const ULONG bit = 1u << channel;
    if (on) {
        // A stream that lost its transfers is stopped here and, like an idle
        // engine, started again below.
        const bool deadStream = !StreamsAlive(e);
        if (deadStream) Stop(e);
        const bool wasActive = AnyActive(r);
        // The ASIO client's masks are written whole by StartAsioChannels.
        if (client != kAsioClient) SetActiveMask(r, client, direction, ActiveMask(r, client, direction) | bit);
        if (!wasActive || deadStream) {
            if (!IsRunning(e)) Start(e);
            ClearPeriodState(e, false);
            if (!IsRunning(e)) SetActiveMask(r, client, direction, ActiveMask(r, client, direction) & ~bit);
        }
    } else {
        SetActiveMask(r, client, direction, ActiveMask(r, client, direction) & ~bit);
        // A period already running on another processor may still be reading
        // the channel's ring, which its owner resets or frees once this
        // returns: it is waited out. The channel's start-up count goes too.
        KIRQL irql;
        KeRaiseIrql(DISPATCH_LEVEL, &irql);
        LockStreams(e);
        r.fifoStartSilence[client][channel] = 0;
        UnlockStreams(e);
        KeLowerIrql(irql);
        if (!AnyActive(r)) {
            // The streams keep running; only what was carried between periods goes.
            const bool playback = HasPlaybackStream(e);
            ClearPeriodState(e, playback);
            if (playback) ZeroBus(r);
        }
        state->statusBlock->ClearMeters();
    }
    ResetBus(r, client, channel);
}

void StartAsioChannels(DeviceState* state, ULONG playMask, ULONG recMask, bool on) {
    for (ULONG channel = 0; channel < kClientChannels; ++channel) {
        if (playMask & (1u << channel)) EnableChannel(state, kAsioClient, kPlayback, channel, on);
        if (recMask & (1u << channel)) EnableChannel(state, kAsioClient, kCapture, channel, on);
    }
    if (on) {
        SetActiveMask(state->routing, kAsioClient, kPlayback, playMask);
        SetActiveMask(state->routing, kAsioClient, kCapture, recMask);
        SignalEventSlot(state, kEventAsioStart1);
        SignalEventSlot(state, kEventAsioStart2);
    }
}

ULONG QueryActive(DeviceState* state, ULONG client, LONG direction) {
    const RoutingState& r = state->routing;
    if (client < kClients) {
        const ULONG mask = direction < 0 ? (ActiveMask(r, client, kPlayback) | ActiveMask(r, client, kCapture))
                                         : ActiveMask(r, client, direction == 0 ? kPlayback : kCapture);
        return (mask & kHwChannelBits) ? 1 : 0;
    }
    for (ULONG k = 0; k < kClients; ++k)
        if ((ActiveMask(r, k, kPlayback) | ActiveMask(r, k, kCapture)) & kHwChannelBits) return 1 + k;
    return 0;
}

void AttachClientRing(DeviceState* state, ULONG client, ULONG direction, ULONG channel, FrameRing* ring) {
    if (client >= kClients || direction >= kDirections || channel >= kClientChannels) return;
    KIRQL irql;
    KeRaiseIrql(DISPATCH_LEVEL, &irql);
    LockStreams(state->engine);
    state->routing.clientRings[client][direction][channel] = ring;
    UnlockStreams(state->engine);
    KeLowerIrql(irql);
}
