// Isochronous streams: a set of transfers on one pipe, each a reused request,
// a URB and a buffer, kept in flight until the stream stops. What a completed
// transfer carries is its owner's business (a handler given at creation); the
// stream decides only whether a completion is resubmitted or dropped.
#pragma once

#include "PacketPlanner.h"
#include "usb.h"

inline constexpr ULONG kMaxTransfers = 10;

enum class TransferKind { Playback, Capture, Feedback };

struct IsoStream;

struct IsoTransfer {
    ULONG index;
    PIRP request;
    _URB_ISOCH_TRANSFER* urb;
    UCHAR* buffer;
    ULONG bufferCapacity;  // bytes the buffer holds
    ULONG bufferLength;
    ULONG frames;      // frames this transfer carries
    ULONG nextFrames;  // frames planned for the following playback transfer
    ULONG packetOffsets[kMaxPackets];
    IsoStream* stream;
};

struct IsoStreamConfig {
    TransferKind kind;
    PDEVICE_OBJECT lowerDevice;
    const USBD_PIPE_INFORMATION* pipe;
    ULONG transferCount;
    PIRP* requests;          // allocated once by the owner and reused
    UCHAR* const* buffers;   // one per transfer, `bufferCapacity` bytes each
    ULONG bufferCapacity;
    void* owner;
    // Fills a transfer's URB (BuildIsoUrb) before its first submission, at passive level.
    void (*prepare)(void* owner, IsoTransfer* transfer);
    // A completion to be used: the owner reads it, prepares it again and
    // calls SubmitTransfer. At dispatch level.
    void (*completed)(void* owner, IsoTransfer* transfer);
    volatile LONG* stopping;  // set: every completion is dropped
    volatile LONG* alive;     // cleared when the stream's last transfer is dropped
};

// What a completed transfer leads to, from its kind, the request's status and
// the URB's statuses.
enum class CompletionAction { Resubmit, Drop };
CompletionAction ClassifyCompletion(TransferKind kind, NTSTATUS status, bool cancelled, bool stopping,
                                    const _URB_ISOCH_TRANSFER& urb);

// Creates the stream with every transfer allocated (or none: null and
// STATUS_INSUFFICIENT_RESOURCES) and submits them. Null when nothing stayed
// in flight; `status` is the first submission failure, if any.
IsoStream* CreateIsoStream(const IsoStreamConfig& config, NTSTATUS* status);
// Sets `stopping`, cancels every transfer, waits for the drain within its
// bound and releases the stream (the requests stay with the owner).
void StopIsoStream(IsoStream*& stream);
// Transfers still in flight, read as one word.
LONG Outstanding(const IsoStream* stream);
ULONG TransferCount(const IsoStream* stream);

void BuildIsoUrb(IsoTransfer* transfer, ULONG packets, ULONG flags);
NTSTATUS SubmitTransfer(IsoTransfer* transfer);
