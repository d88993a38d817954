// Control requests from user mode: the two codes, the length check, the state
// gate, dispatch on group and command, and notification parking.
#include "DeviceState.h"
#include "Engine.h"

namespace {

// Which commands may run in the device's plug-and-play state.
bool GatePasses(ULONG pnpState, const ControlRequest& block) {
    switch (pnpState) {
    case PnpNotStarted:
    case PnpStarted:
        return true;
    case PnpSurpriseRemoved:
        // What a client needs to let go of shared memory after the device vanished.
        return (block.group == StreamGroup &&
                (block.command == StrAllocSharedBuffer || block.command == StrSetChannelRing)) ||
               (block.group == ConfigurationGroup && block.command == CfgMapStatusBlock);
    default:
        return false;
    }
}

NTSTATUS RunDeviceCommand(ControlRequest& b) {
    switch (b.command) {
    case DevIdentify:
        b.slot12 = 1;
        ControlRequest::SetLow32(b.slot16, 1);
        return STATUS_SUCCESS;
    case DevGetChannelCounts:
        b.slot44 = 4;
        b.slot48 = 4;
        return STATUS_SUCCESS;
    case DevIdentifyAlt:
        b.slot12 = 2;
        ControlRequest::SetLow32(b.slot16, 2);
        return STATUS_SUCCESS;
    case 11:
        b.slot64 = 0;
        return STATUS_SUCCESS;
    case 14:
        ControlRequest::SetLow32(b.slot32, 1);
        return STATUS_SUCCESS;
    case 4: case 5: case 8: case 10: case 12: case 13:
        return STATUS_SUCCESS;
    default:
        return STATUS_INVALID_PARAMETER;
    }
}

NTSTATUS RunStreamCommand(DeviceState* s, ControlRequest& b) {
    Engine* engine = s->engine;
    switch (b.command) {
    case StrSetBufferEvent:
        return SetEventSlot(s, ControlRequest::Low32(b.slot24) == 1 ? kEventAsioStart1 : kEventAsioStart2,
                            reinterpret_cast<HANDLE>(static_cast<uintptr_t>(b.slot16)));
    case StrSetSampleRate:
        if (!engine) return STATUS_INVALID_DEVICE_STATE;
        engine->bytesPerSample[0] = engine->bytesPerSample[1] = 3;
        SetSampleRate(engine, b.slot40, true);
        return STATUS_SUCCESS;
    case StrEnableChannels: {
        // Bits 6-15 of either half name channels that do not exist: ignored.
        ULONG on = b.slot72;
        for (ULONG n = 0; n < kClientChannels; ++n) {
            if (b.slot68 & (1u << n)) EnableChannel(engine, kAsioClient, 0, n, on);
            if (b.slot68 & (1u << (16 + n))) EnableChannel(engine, kAsioClient, 1, n, on);
        }
        b.slot72 = 0;
        return STATUS_SUCCESS;
    }
    case StrAllocSharedBuffer:
        return AllocSharedBuffer(s, b);
    case StrStartChannels:
        StartAsioChannels(s, b.slot96, b.slot100, b.slot72);
        b.slot72 = 0;
        return STATUS_SUCCESS;
    case StrResetPosition:
        ClearBufferHalves(engine, b.slot72);
        return STATUS_SUCCESS;
    case StrQueryBusy:
        b.slot72 = AsioInUse(s);
        return STATUS_SUCCESS;
    case StrMapStatusBlock:
        MapStatusBlock(s, true, b.slot12, b);
        return STATUS_SUCCESS;
    case StrSetChannelRing:
        return SetChannelRing(s, b.slot44, b.slot48, b.slot56, b.slot112);
    case 3: case 10: case 16:
        return STATUS_SUCCESS;
    default:
        // Includes 15, which only means something on the notification code.
        return STATUS_INVALID_PARAMETER;
    }
}

NTSTATUS ReadMixerFromCaller(ULONG64 address, MixerState* out) {
    if (!NT_SUCCESS(MmCopyFromCaller(out, address, sizeof *out))) return STATUS_INVALID_PARAMETER;
    return STATUS_SUCCESS;
}

bool AnyHwChannelActive(const Engine* engine) {
    if (!engine) return false;
    for (ULONG k = 0; k < kClients; ++k)
        for (ULONG d = 0; d < 2; ++d)
            if (engine->activeMask[k][d] & 0xF) return true;
    return false;
}

ULONG QueryActive(const Engine* engine, ULONG client, LONG direction) {
    if (!engine) return 0;
    if (client <= 3) {
        ULONG mask = direction < 0 ? (engine->activeMask[client][0] | engine->activeMask[client][1])
                                   : engine->activeMask[client][direction == 0 ? 0 : 1];
        return (mask & 0xF) ? 1 : 0;
    }
    for (ULONG k = 0; k < kClients; ++k)
        if ((engine->activeMask[k][0] | engine->activeMask[k][1]) & 0xF) return 1 + k;
    return 0;
}

NTSTATUS RunConfigurationCommand(DeviceState* s, ControlRequest& b) {
    Engine* engine = s->engine;
    switch (b.command) {
    case CfgGetMixer:
        if (!NT_SUCCESS(MmProbeCaller(b.slot16, sizeof(MixerState), TRUE))) return STATUS_INVALID_PARAMETER;
        return NT_SUCCESS(MmCopyToCaller(b.slot16, &s->mixer, sizeof(MixerState))) ? STATUS_SUCCESS
                                                                                      : STATUS_INVALID_PARAMETER;
    case CfgApplyMixer:
    case CfgApplyAndSaveMixer: {
        MixerState next;
        NTSTATUS st = ReadMixerFromCaller(b.slot16, &next);
        if (!NT_SUCCESS(st)) return st;
        return ApplyMixerState(s, next);
    }
    case CfgMapStatusBlock:
        MapStatusBlock(s, false, b.slot12, b);
        return STATUS_SUCCESS;
    case CfgSetBufferSize:
        if ((b.slot44 == 1 && AnyHwChannelActive(engine)) || b.slot40 < kMinBufferFrames)
            return STATUS_INVALID_PARAMETER;
        SetBufferSize(engine, b.slot40 < kMaxBufferFrames ? b.slot40 : kMaxBufferFrames);
        return STATUS_SUCCESS;
    case CfgGetBufferSize:
        b.slot40 = engine ? engine->bufferFrames : 256;
        return STATUS_SUCCESS;
    case CfgSetRateEvent:
        return SetEventSlot(s, kEventRateChanged, reinterpret_cast<HANDLE>(static_cast<uintptr_t>(b.slot80)));
    case CfgQueryActive:
        b.slot88 = QueryActive(engine, b.slot48, b.slot52);
        return STATUS_SUCCESS;
    case CfgSetStopEvent:
        return SetEventSlot(s, kEventStopping, reinterpret_cast<HANDLE>(static_cast<uintptr_t>(b.slot80)));
    case CfgStopStreaming:
        if (engine) Stop(engine);
        return STATUS_SUCCESS;
    case 6: case 8: case 17: case 18: case 19: case 20:
        return STATUS_SUCCESS;
    default:
        return STATUS_INVALID_PARAMETER;
    }
}

// Completes a control request. The I/O manager copies `information` bytes of
// the system buffer back to the caller and never cleared them: whatever lies
// beyond the block the driver wrote is zeroed here, on every path.
NTSTATUS CompleteControlRequest(PIRP irp, NTSTATUS status, ULONG_PTR information) {
    if (information > kControlRequestSize)
        std::memset(static_cast<uint8_t*>(irp->AssociatedIrp.SystemBuffer) + kControlRequestSize, 0,
                    information - kControlRequestSize);
    return CompleteIrp(irp, status, information);
}

// Completes `taken` (a parked notification) for a 16 that replaced it.
void CompleteReplaced(PIRP taken, ULONG_PTR information) {
    auto* block = static_cast<ControlRequest*>(taken->AssociatedIrp.SystemBuffer);
    ControlRequest::SetLow32(block->slot24, ControlRequest::Low32(block->slot24) + 1);
    block->slot32 = static_cast<uint64_t>(KeQueryPerformanceCounter(nullptr).QuadPart);
    CompleteControlRequest(taken, STATUS_SUCCESS, information);
}

}  // namespace

NTSTATUS ExecuteCommand(DeviceRecord* record, ControlRequest& block) {
    DeviceState* state = record->state;
    switch (block.group) {
    case DeviceGroup:
        return state ? RunDeviceCommand(block) : STATUS_INVALID_PARAMETER;
    case StreamGroup:
    case ConfigurationGroup: {
        if (!state) return STATUS_INVALID_PARAMETER;
        // Commands that change the engine or the shared memory run one at a time.
        LockEngine(state->engine);
        NTSTATUS status = block.group == StreamGroup ? RunStreamCommand(state, block)
                                                     : RunConfigurationCommand(state, block);
        UnlockEngine(state->engine);
        return status;
    }
    default:
        return STATUS_INVALID_PARAMETER;
    }
}

NTSTATUS DispatchDeviceControl(PDEVICE_OBJECT device, PIRP irp) {
    auto* record = RecordOf(device);
    if (record->flags & kRecordIsChild) return CompleteIrp(irp, STATUS_INVALID_DEVICE_REQUEST, 0);

    NTSTATUS status = IoAcquireRemoveLock(&record->removeLock, irp);
    if (!NT_SUCCESS(status)) return CompleteIrp(irp, status, 0);

    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    const ULONG code = stack->Parameters.DeviceIoControl.IoControlCode;
    const ULONG inLength = stack->Parameters.DeviceIoControl.InputBufferLength;
    const ULONG outLength = stack->Parameters.DeviceIoControl.OutputBufferLength;
    ULONG_PTR information = 0;

    if (code != IOCTL_KRL_COMMAND && code != IOCTL_KRL_NOTIFY) {
        status = STATUS_INVALID_DEVICE_REQUEST;
    } else if (inLength < kControlRequestSize || outLength < kControlRequestSize ||
               !irp->AssociatedIrp.SystemBuffer) {
        status = STATUS_INVALID_PARAMETER;
    } else if (code == IOCTL_KRL_COMMAND) {
        // Work on a copy so a failing command leaves the caller's block as it was.
        ControlRequest block;
        std::memcpy(&block, irp->AssociatedIrp.SystemBuffer, sizeof block);
        if (!GatePasses(record->pnpState, block)) {
            status = STATUS_INVALID_DEVICE_REQUEST;
        } else {
            status = ExecuteCommand(record, block);
            if (NT_SUCCESS(status)) std::memcpy(irp->AssociatedIrp.SystemBuffer, &block, sizeof block);
            information = outLength;
        }
    } else {
        const auto* block = static_cast<const ControlRequest*>(irp->AssociatedIrp.SystemBuffer);
        if (block->command == NotifyPark || block->command == NotifyReplaceOldest) {
            PIRP taken = block->command == NotifyReplaceOldest ? TakeOldestNotification(record) : nullptr;
            ParkNotification(record, irp);
            IoReleaseRemoveLock(&record->removeLock, irp);
            if (taken) {
                // Never more than the taken request's own buffer holds.
                const ULONG takenOut =
                    IoGetCurrentIrpStackLocation(taken)->Parameters.DeviceIoControl.OutputBufferLength;
                CompleteReplaced(taken, outLength < takenOut ? outLength : takenOut);
            }
            return STATUS_PENDING;
        }
        status = STATUS_SUCCESS;
        information = outLength;
    }

    IoReleaseRemoveLock(&record->removeLock, irp);
    return CompleteControlRequest(irp, status, information);
}
