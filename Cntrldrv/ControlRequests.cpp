// Control requests from user mode: the two codes, the length check, and every
// command as one row of a table (its handler, and whether it may still run
// after the device was surprise-removed).
#include "ControlRequestFields.h"
#include "DeviceState.h"
#include "SharedBuffer.h"

namespace {

// `caller`: the handle the request came on (mappings are made for it).
using Handler = NTSTATUS (*)(DeviceState* state, ControlRequest& block, PFILE_OBJECT caller);

// One row per group and command pair; FindCommand matches on both. The last two flags feed
// GatePasses, and a row that leaves out the last flag gets false.
struct CommandRow {
    ULONG group;
    ULONG command;
    const char* name;
    Handler handler;
    bool afterSurpriseRemoval;  // what a client needs to let go of shared memory
    // Starts the engine or sends requests to the device: refused on a device
    // that plug and play stopped, until it starts again, and on a device that
    // sleeps, until it is back at full power.
    bool needsStartedDevice = false;
};

// Event handles reach the driver as 64-bit request fields. Going through uintptr_t turns them into
// a HANDLE at either pointer width.
HANDLE HandleOf(uint64_t slot) { return reinterpret_cast<HANDLE>(static_cast<uintptr_t>(slot)); }

// Commands with nothing to do succeed without touching the block. The dispatcher copies the block
// back on success, so the caller gets its own bytes back unchanged.
NTSTATUS Accept(DeviceState*, ControlRequest&, PFILE_OBJECT) { return STATUS_SUCCESS; }

// ---------------------------------------------------------------- device group
NTSTATUS Identify(DeviceState*, ControlRequest& b, PFILE_OBJECT) {
    IdentifyFields::SetAnswers(b, 1);
    return STATUS_SUCCESS;
}
NTSTATUS IdentifyAlt(DeviceState*, ControlRequest& b, PFILE_OBJECT) {
    IdentifyFields::SetAnswers(b, 2);
    return STATUS_SUCCESS;
}
// Both directions report the same hardware count, whichever client asks.
NTSTATUS GetChannelCounts(DeviceState*, ControlRequest& b, PFILE_OBJECT) {
    ChannelCountFields::PlaybackChannels(b) = kHwChannels;
    ChannelCountFields::CaptureChannels(b) = kHwChannels;
    return STATUS_SUCCESS;
}
NTSTATUS LegacyQuery11(DeviceState*, ControlRequest& b, PFILE_OBJECT) {
    LegacyQueryFields::Answer11(b) = 0;
    return STATUS_SUCCESS;
}
NTSTATUS LegacyQuery14(DeviceState*, ControlRequest& b, PFILE_OBJECT) {
    LegacyQueryFields::SetAnswer14(b, 1);
    return STATUS_SUCCESS;
}

// ---------------------------------------------------------------- stream group
NTSTATUS SetBufferEvent(DeviceState* s, ControlRequest& b, PFILE_OBJECT) {
    // Only selector 1 picks the first ASIO start slot. Any other value, 0 and 2 included, picks
    // the second.
    const ULONG slot = BufferEventFields::Selector(b) == 1 ? kEventAsioStart1 : kEventAsioStart2;
    return SetEventSlot(s, slot, HandleOf(BufferEventFields::Event(b)));
}
NTSTATUS SetRate(DeviceState* s, ControlRequest& b, PFILE_OBJECT) {
    // Whether any client channel is active goes along with the rate, read at the moment the
    // command runs under the engine lock.
    SetSampleRate(s->engine, SampleRateFields::Rate(b), true, AnyActive(s->routing));
    return STATUS_SUCCESS;
}
// The low 16 bits of the mask are playback channels and the high 16 are capture. For example,
// 0x00030001 touches playback 0 and capture 0 and 1. When switching on, EnableChannel does not set
// the ASIO client's mask bits, so this only restarts the engine; StartChannels writes those masks
// whole.
NTSTATUS EnableAsioChannels(DeviceState* s, ControlRequest& b, PFILE_OBJECT) {
    // Bits 6-15 of either half name channels that do not exist: ignored.
    const ULONG mask = EnableChannelsFields::Mask(b);
    const bool on = EnableChannelsFields::Enable(b) != 0;
    for (ULONG n = 0; n < kClientChannels; ++n) {
        if (mask & (1u << n)) EnableChannel(s, kAsioClient, kPlayback, n, on);
        if (mask & (1u << (16 + n))) EnableChannel(s, kAsioClient, kCapture, n, on);
    }
    // The enable field is cleared so the block copied back to the caller reads 0.
    EnableChannelsFields::Enable(b) = 0;
    return STATUS_SUCCESS;
}
NTSTATUS AllocShared(DeviceState* s, ControlRequest& b, PFILE_OBJECT caller) {
    // A malformed request fails here before any mapping is released.
    const NTSTATUS checked = CheckSharedBufferRequest(b);
    if (!NT_SUCCESS(checked)) return checked;
    // Mode 0 with the mapping's address and token lets go of the ASIO mapping too.
    if (SharedBufferFields::MappingMode(b) == 0 && SharedBufferFields::MappingAddress(b) != 0 &&
        SharedBufferFields::MappingToken(b) != 0)
        ReleaseStatusMapping(s->asioMapping, caller);
    return AllocSharedBuffer(b, caller);
}
NTSTATUS StartChannels(DeviceState* s, ControlRequest& b, PFILE_OBJECT) {
    // The masks take the same form as StartAsioChannels uses them. With enable set, they replace
    // the ASIO client's active masks outright and both ASIO start events are signalled.
    StartAsioChannels(s, StartChannelsFields::PlaybackMask(b), StartChannelsFields::CaptureMask(b),
                      StartChannelsFields::Enable(b) != 0);
    StartChannelsFields::Enable(b) = 0;
    return STATUS_SUCCESS;
}
NTSTATUS ResetPosition(DeviceState* s, ControlRequest& b, PFILE_OBJECT) {
    // A nonzero restart field is passed on as true, and zero as false.
    ClearBufferHalves(s->engine, ResetPositionFields::Restart(b) != 0);
    return STATUS_SUCCESS;
}
NTSTATUS QueryBusy(DeviceState* s, ControlRequest& b, PFILE_OBJECT) {
    QueryBusyFields::Busy(b) = AsioBusyWord(s->routing);
    return STATUS_SUCCESS;
}
NTSTATUS MapAsioStatusBlock(DeviceState* s, ControlRequest& b, PFILE_OBJECT caller) {
    // The true argument selects the ASIO status block, where the panel variant passes false.
    // Success is reported whatever the mapping does.
    MapStatusBlock(s, true, MapStatusBlockFields::Mode(b), b, caller);
    return STATUS_SUCCESS;
}
NTSTATUS SetRing(DeviceState* s, ControlRequest& b, PFILE_OBJECT caller) {
    // Rings set here go to the buffer-user state, keyed by direction and channel, for the handle
    // the request came on.
    return SetChannelRing(&s->bufferUser, ChannelRingFields::Direction(b), ChannelRingFields::Channel(b),
                          ChannelRingFields::Address(b), ChannelRingFields::Key(b), caller);
}

// ---------------------------------------------------------------- configuration group
NTSTATUS GetMixer(DeviceState* s, ControlRequest& b, PFILE_OBJECT) {
    const ULONG64 address = MixerFields::CallerAddress(b);
    // The caller's range is probed for writing before the copy. A failed probe or a failed copy
    // both come back as STATUS_INVALID_PARAMETER.
    if (!NT_SUCCESS(MmProbeCaller(address, sizeof(MixerState), TRUE))) return STATUS_INVALID_PARAMETER;
    return NT_SUCCESS(MmCopyToCaller(address, &s->mixer, sizeof(MixerState))) ? STATUS_SUCCESS
                                                                               : STATUS_INVALID_PARAMETER;
}
NTSTATUS ApplyMixer(DeviceState* s, ControlRequest& b, PFILE_OBJECT) {
    // The caller's mixer is copied into a local first, so ApplyMixerState works on one snapshot
    // and never reads caller memory again.
    MixerState next;
    if (!NT_SUCCESS(MmCopyFromCaller(&next, MixerFields::CallerAddress(b), sizeof next))) return STATUS_INVALID_PARAMETER;
    return ApplyMixerState(s, next);
}
NTSTATUS ApplyAndSaveMixer(DeviceState* s, ControlRequest& b, PFILE_OBJECT caller) {
    const NTSTATUS status = ApplyMixer(s, b, caller);
    // The mixer is saved only if it was applied, so a refused state is never stored.
    if (NT_SUCCESS(status)) SaveMixerState(s);
    return status;
}
NTSTATUS MapPanelStatusBlock(DeviceState* s, ControlRequest& b, PFILE_OBJECT caller) {
    MapStatusBlock(s, false, MapStatusBlockFields::Mode(b), b, caller);
    return STATUS_SUCCESS;
}
NTSTATUS SetBufferFrames(DeviceState* s, ControlRequest& b, PFILE_OBJECT) {
    const ULONG frames = BufferSizeFields::Frames(b);
    // With guard 1, the size cannot change while any hardware channel is active; any other guard
    // value skips that check. Sizes below the minimum are refused.
    if ((BufferSizeFields::Guard(b) == 1 && AnyHwChannelActive(s->routing)) || frames < kMinBufferFrames)
        return STATUS_INVALID_PARAMETER;
    // Sizes above the maximum are clamped rather than refused. For example, asking for more than
    // kMaxBufferFrames sets exactly kMaxBufferFrames.
    SetBufferSize(s->engine, frames < kMaxBufferFrames ? frames : kMaxBufferFrames);
    return STATUS_SUCCESS;
}
NTSTATUS GetBufferFrames(DeviceState* s, ControlRequest& b, PFILE_OBJECT) {
    // The answer is the engine's current setting, not the last value requested.
    BufferSizeFields::Frames(b) = Settings(s->engine).bufferFrames;
    return STATUS_SUCCESS;
}
NTSTATUS SetRateEvent(DeviceState* s, ControlRequest& b, PFILE_OBJECT) {
    return SetEventSlot(s, kEventRateChanged, HandleOf(EventFields::Event(b)));
}
NTSTATUS GetActive(DeviceState* s, ControlRequest& b, PFILE_OBJECT) {
    QueryActiveFields::Answer(b) = QueryActive(s, QueryActiveFields::Client(b), QueryActiveFields::Direction(b));
    return STATUS_SUCCESS;
}
NTSTATUS SetStopEvent(DeviceState* s, ControlRequest& b, PFILE_OBJECT) {
    return SetEventSlot(s, kEventStopping, HandleOf(EventFields::Event(b)));
}
NTSTATUS StopStreaming(DeviceState* s, ControlRequest&, PFILE_OBJECT) {
    // This stops the engine only; the channel masks stay as they are.
    Stop(s->engine);
    return STATUS_SUCCESS;
}

// Only three rows survive a surprise removal: the shared buffer, the channel ring and the panel
// status block, which is what a client needs to unmap. The rows marked as needing a started device
// all start the engine or change its settings. Numbered "accepted" rows succeed and do nothing.
// The search takes the first matching row.
constexpr CommandRow kCommands[] = {
    {DeviceGroup, DevIdentify, "identify", Identify, false},
    {DeviceGroup, 4, "accepted", Accept, false},
    {DeviceGroup, 5, "accepted", Accept, false},
    {DeviceGroup, DevGetChannelCounts, "channel counts", GetChannelCounts, false},
    {DeviceGroup, DevIdentifyAlt, "identify (alternative)", IdentifyAlt, false},
    {DeviceGroup, 8, "accepted", Accept, false},
    {DeviceGroup, 10, "accepted", Accept, false},
    {DeviceGroup, DevLegacyQuery11, "legacy query 11", LegacyQuery11, false},
    {DeviceGroup, 12, "accepted", Accept, false},
    {DeviceGroup, 13, "accepted", Accept, false},
    {DeviceGroup, DevLegacyQuery14, "legacy query 14", LegacyQuery14, false},

    {StreamGroup, StrSetBufferEvent, "buffer event", SetBufferEvent, false},
    {StreamGroup, StrSetSampleRate, "sample rate", SetRate, false, true},
    {StreamGroup, 3, "accepted", Accept, false},
    {StreamGroup, StrEnableChannels, "enable ASIO channels", EnableAsioChannels, false, true},
    {StreamGroup, StrAllocSharedBuffer, "shared buffer", AllocShared, true},
    {StreamGroup, StrStartChannels, "start ASIO channels", StartChannels, false, true},
    {StreamGroup, StrResetPosition, "reset position", ResetPosition, false, true},
    {StreamGroup, StrQueryBusy, "busy", QueryBusy, false},
    {StreamGroup, 10, "accepted", Accept, false},
    {StreamGroup, StrMapStatusBlock, "map status block (ASIO)", MapAsioStatusBlock, false},
    {StreamGroup, StrSetChannelRing, "channel ring", SetRing, true},
    {StreamGroup, 16, "accepted", Accept, false},

    {ConfigurationGroup, CfgGetMixer, "get mixer", GetMixer, false},
    {ConfigurationGroup, CfgApplyMixer, "apply mixer", ApplyMixer, false, true},
    {ConfigurationGroup, CfgMapStatusBlock, "map status block (panel)", MapPanelStatusBlock, true},
    {ConfigurationGroup, CfgSetBufferSize, "set buffer size", SetBufferFrames, false, true},
    {ConfigurationGroup, CfgGetBufferSize, "get buffer size", GetBufferFrames, false},
    {ConfigurationGroup, 6, "accepted", Accept, false},
    {ConfigurationGroup, CfgSetRateEvent, "rate event", SetRateEvent, false},
    {ConfigurationGroup, 8, "accepted", Accept, false},
    {ConfigurationGroup, CfgApplyAndSaveMixer, "apply and save mixer", ApplyAndSaveMixer, false, true},
    {ConfigurationGroup, CfgQueryActive, "active channels", GetActive, false},
    {ConfigurationGroup, CfgSetStopEvent, "stop event", SetStopEvent, false},
    {ConfigurationGroup, 17, "accepted", Accept, false},
    {ConfigurationGroup, 18, "accepted", Accept, false},
    {ConfigurationGroup, 19, "accepted", Accept, false},
    {ConfigurationGroup, 20, "accepted", Accept, false},
    {ConfigurationGroup, CfgStopStreaming, "stop streaming", StopStreaming, false, true},
};

// This is a linear scan of the table. An unknown pair gives null, which GatePasses and
// ExecuteCommand each treat differently.
const CommandRow* FindCommand(ULONG group, ULONG command) {
    for (const CommandRow& row : kCommands)
        if (row.group == group && row.command == command) return &row;
    return nullptr;
}

// Which commands may run in the device's plug-and-play state.
bool GatePasses(const DeviceRecord* record, const CommandRow* row) {
    // A null row passes while the device is not stopped and while it is started, and is then
    // refused with STATUS_INVALID_PARAMETER. After a surprise removal, or in any other state, it
    // is refused with STATUS_INVALID_DEVICE_REQUEST.
    switch (record->pnpState) {
    case PnpNotStarted:
        // Never started, everything passes (and finds no state object); stopped,
        // nothing may reach a device whose resources were given back.
        return !(record->stoppedByPnp && row && row->needsStartedDevice);
    case PnpStarted:
        return !(row && row->needsStartedDevice && record->devicePowerState != PowerDeviceD0);
    case PnpSurpriseRemoved:
        return row && row->afterSurpriseRemoval;
    default:
        return false;
    }
}

}  // namespace

NTSTATUS ExecuteCommand(DeviceRecord* record, ControlRequest& block, PFILE_OBJECT caller) {
    // The gate runs before the state check. This way a gated command on a stopped device reports
    // an invalid request rather than a bad parameter.
    const CommandRow* row = FindCommand(block.group, block.command);
    if (!GatePasses(record, row)) return STATUS_INVALID_DEVICE_REQUEST;
    DeviceState* state = record->state;
    if (!row || !state) return STATUS_INVALID_PARAMETER;
    // Device-group rows only write constants into the block, so they run without waiting for the
    // engine lock.
    if (row->group == DeviceGroup) return row->handler(state, block, caller);
    // Commands that change the engine or the shared memory run one at a time.
    // The gate is asked again once the engine is this request's: a stop or a
    // removal that took the engine down while the request waited for it has
    // changed the answer.
    LockEngine(state->engine);
    const NTSTATUS status =
        GatePasses(record, row) ? row->handler(state, block, caller) : STATUS_INVALID_DEVICE_REQUEST;
    UnlockEngine(state->engine);
    return status;
}

NTSTATUS DispatchDeviceControl(PDEVICE_OBJECT device, PIRP irp) {
    auto* record = RecordOf(device);
    // The child device takes no control requests at all.
    if (record->flags & kRecordIsChild) return CompleteIrp(irp, STATUS_INVALID_DEVICE_REQUEST, 0);

    // The remove lock is held from here until the release below, so removal cannot finish while a
    // command runs. The park path returns before that release.
    NTSTATUS status = IoAcquireRemoveLock(&record->removeLock, irp);
    if (!NT_SUCCESS(status)) return CompleteIrp(irp, status, 0);

    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    const ULONG code = stack->Parameters.DeviceIoControl.IoControlCode;
    const ULONG inLength = stack->Parameters.DeviceIoControl.InputBufferLength;
    const ULONG outLength = stack->Parameters.DeviceIoControl.OutputBufferLength;
    ULONG_PTR information = 0;

    // Only the command and notify codes are accepted; every other code is refused before any
    // buffer is read.
    if (code != IOCTL_KRL_COMMAND && code != IOCTL_KRL_NOTIFY) {
        status = STATUS_INVALID_DEVICE_REQUEST;
    } else if (inLength < kControlRequestSize || outLength < kControlRequestSize ||
               !irp->AssociatedIrp.SystemBuffer) {
        status = STATUS_INVALID_PARAMETER;
    } else if (code == IOCTL_KRL_COMMAND) {
        // Work on a copy so a failing command leaves the caller's block as it was.
        ControlRequest block;
        std::memcpy(&block, irp->AssociatedIrp.SystemBuffer, sizeof block);
        status = ExecuteCommand(record, block, stack->FileObject);
        if (NT_SUCCESS(status)) std::memcpy(irp->AssociatedIrp.SystemBuffer, &block, sizeof block);
        // A failed command returns nothing: the I/O manager copies no
        // output back for an error, so no byte count may say otherwise.
        information = NT_ERROR(status) ? 0 : outLength;
    } else {
        // Notify requests are read straight from the system buffer. Any command other than park or
        // replace-oldest completes at once with the full output length.
        const auto* block = static_cast<const ControlRequest*>(irp->AssociatedIrp.SystemBuffer);
        if (block->command == NotifyPark || block->command == NotifyReplaceOldest)
            return ParkOrReplace(record, irp, block->command == NotifyReplaceOldest);
        status = STATUS_SUCCESS;
        information = outLength;
    }
    IoReleaseRemoveLock(&record->removeLock, irp);
    // Every path except the park path ends here, after the remove lock has been released.
    return CompleteControlRequest(irp, status, information);
}
