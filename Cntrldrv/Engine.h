// The isochronous streaming engine: playback, capture and feedback streams,
// the period rings between the wire and the clients, start, stop, rate,
// buffer size and transfer count. It knows nothing of its clients: it calls
// back through EngineCallbacks, and publishes its settings into the status
// block it is given.
#pragma once

#include "Clients.h"
#include "IsoStreams.h"
#include "StatusBlock.h"
#include "UsbConfiguration.h"
#include "VectorPaths.h"

struct Engine;

struct EngineSettings {
    ULONG bufferFrames;   // B
    ULONG sampleRate;     // R
    ULONG transferCount;  // U
};

enum class PeriodReset {
    RingsLaidOut,         // new period rings: counts kept per period mean nothing now
    PlaybackStopped,      // the playback period stream ended: history between periods is stale
    RestartedOnNewRings,  // a running engine came back with rings of a new size
};

struct EngineCallbacks {
    void* context;
    // Dispatch level, under the capture lock: one captured period of `frames`
    // frames, four channels interleaved, for the clients. `paths`: the vector
    // code the completion's saved state allows. Returns the clients (bit k)
    // that were late for it; the engine counts them.
    uint32_t (*periodCaptured)(void* context, const int32_t* period, ULONG frames, VectorPaths paths);
    // Dispatch level, under the capture lock, after every capture transfer:
    // how many periods it completed (often none).
    void (*captureCompleted)(void* context, ULONG periods);
    // Dispatch level, under the playback lock: write the next playback period.
    // Returns the clients (bit k) that were late for it.
    uint32_t (*periodDue)(void* context, int32_t* period, ULONG frames, VectorPaths paths);
    // Passive level: B, R or U changed.
    void (*settingsChanged)(void* context, const EngineSettings& settings);
    // Passive level: a rate was sent to the device, whatever the outcome.
    void (*rateSent)(void* context);
    // Passive level.
    void (*periodsReset)(void* context, PeriodReset what);
    // Passive level: the buffer size was set (by a client, or again for a new
    // rate): a point at which the settings are saved.
    void (*bufferSizeSet)(void* context);
    // Dispatch level, under the playback lock: the next playback transfer
    // carries `frames` frames.
    void (*playbackPlanned)(void* context, ULONG frames);
};

// The transfer count a client may ask for; anything else means the default.
inline ULONG ClampTransferCount(ULONG count) {
    return count >= kMinTransferCount && count <= kMaxTransferCount ? count : kMinTransferCount;
}

// Lifetime. The USB state (pipes, configuration) and the status block stay the
// caller's and outlive the engine.
NTSTATUS CreateEngine(PDEVICE_OBJECT lowerDevice, UsbState* usb, StatusBlock* status, const EngineSettings& initial,
                      const EngineCallbacks& callbacks, Engine** out);
void DestroyEngine(Engine* engine);

// The passive-level lock of the engine: commands, start and stop one at a time.
void LockEngine(Engine* engine);
void UnlockEngine(Engine* engine);
// Both streaming locks (raise to dispatch level first): while held, no
// playback or capture completion runs its period work.
void LockStreams(Engine* engine);
void UnlockStreams(Engine* engine);

NTSTATUS Start(Engine* engine);
void Stop(Engine* engine);
// Completions drop instead of resubmitting until the next start.
void MarkStopping(Engine* engine);
bool IsRunning(const Engine* engine);
bool HasPlaybackStream(const Engine* engine);
// False when a playback or capture stream has lost its transfers (fewer than
// two left in flight) or is gone.
bool StreamsAlive(Engine* engine);
// Clears what the mixer carries between completions and, when asked, the
// positions inside the current periods.
void ClearPeriodState(Engine* engine, bool positions);
void ClearBufferHalves(Engine* engine, bool restart);
// Drops every queued playback period, zeroing them.
void DiscardQueuedPlayback(Engine* engine);

EngineSettings Settings(const Engine* engine);
// Settings for an engine with no stream, taken as given (the caller validated
// them) and laid out, with nothing sent to the device: a start applies them.
void Configure(Engine* engine, const EngineSettings& settings);
// `anyActive`: whether a client has a channel on (the engine then restarts).
void SetSampleRate(Engine* engine, ULONG rate, bool restart, bool anyActive);
void SetBufferSize(Engine* engine, ULONG frames);
void SetTransferCount(Engine* engine, ULONG count);

// What the engine is doing, for diagnostics and tests.
struct EngineSnapshot {
    bool running;
    EngineSettings settings;
    ULONG packets;                      // packets per transfer
    ULONG plan[kMaxPackets];            // the next playback transfer's packets
    ULONG periods;                      // capacity of each period ring
    ULONG periodBytes;
    ULONG recPos, playPos;              // frames into the current periods
    bool playAlive, recAlive;
    bool playStream, recStream, feedbackStream;
    ULONG playTransfers;  // U, or more when the USB stack's path delays need them
    LONG playOutstanding, recOutstanding, feedbackOutstanding;
    ULONG lastFeedback;
    // Periods a client was late for since the engine was created, per client
    // and direction: playback periods the driver filled with silence for it,
    // capture periods its ring could not take whole.
    ULONG64 latePeriods[kClients][kDirections];
};
EngineSnapshot Inspect(const Engine* engine);
