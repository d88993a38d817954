// DeviceAccess: how user-mode programs reach KoralinDRV. Device discovery and
// the process's device table, one function per control request, the two
// sample-rate notices to KoralinWdmRt, the mixer-state operations, and the
// panel's device listener. Plain functions over process-wide state; no locks.
//
// Its own namespace: several names (ReadMixer, StartChannels, ...) are also
// KoralinDRV's, and system tests link both. Where the ASIO driver and the
// panel behave differently the function lives in `asio` or `panel`.
#pragma once

#include "ControlRequest.h"
#include "MixerState.h"
#include "StatusBlock.h"
#include "windows.h"

#include <cstdint>

namespace deviceaccess {

// {A2531017-D136-4FB6-B86C-0545AF2847A3}: KoralinDRV's device interface.
inline constexpr GUID kKoralinInterface = {0xA2531017, 0xD136, 0x4FB6, {0xB8, 0x6C, 0x05, 0x45, 0xAF, 0x28, 0x47, 0xA3}};
// {2D900DFA-F849-457C-9AFA-6BB8F7D20C7A}: KoralinWdmRt's WaveRtControlInterface.
inline constexpr GUID kWaveRtControlInterface = {
    0x2D900DFA, 0xF849, 0x457C, {0x9A, 0xFA, 0x6B, 0xB8, 0xF7, 0xD2, 0x0C, 0x7A}};

inline constexpr int32_t kMaxDevices = 8;

struct DeviceTable {
    HANDLE handles[kMaxDevices];  // handles[0 .. count-1] are open; free slots are INVALID_HANDLE_VALUE
    int32_t count;                // devices accepted by the last discovery
    int32_t current;              // the handle every request goes to
};

// ------------------------------------------------------------ discovery and table
// Opens every present interface of the class that identifies as a Koralin,
// at most eight; returns the count (current follows it).
int32_t OpenDevices(DeviceTable* table, const GUID& interfaceGuid);
// Closes handles[count-1] down to handles[0]; count = current = 0.
void CloseDevices(DeviceTable* table);
// The process's table; with create, an empty one is made when there is none.
DeviceTable* GetDeviceTable(bool create);
// Frees the process's table (its owner closes the devices first).
void FreeDeviceTable();
// Loops over devices walk i = 0, 1, ...: device i is the i-th from the end.
void SelectDevice(DeviceTable* table, int32_t i);

// ------------------------------------------------------------ control requests
// All go to handles[current] of the process's table, synchronously.
bool IdentifyDevice(HANDLE device);
uint32_t GetBufferSize();  // frames; 0 without a table or when the request fails
bool SetBufferSize(uint32_t frames);
bool ReadMixer(MixerState* image);
void WriteMixer(const MixerState& image);  // the driver's answer is not looked at
// mode 1 maps, 0 unmaps; on success *address and *token are replaced, on failure zeroed.
bool MapPanelStatusBlock(uint32_t mode, uint64_t* address, uint64_t* token);
uint32_t QueryBusy();  // non-zero: another ASIO client streams

// The ASIO driver's held status-block address and mapping token (process-wide).
struct AsioMapping {
    uint64_t statusBlock = 0;
    uint64_t token = 0;
};
AsioMapping& HeldAsioMapping();
// Maps (1) or unmaps (0) with the held values; what comes back becomes them.
bool MapAsioStatusBlock(uint32_t mode);
void SetStreamSampleRate(uint32_t rate);
// size 0 frees; statusInfo: the held status-block address to release with it (or 0).
bool AllocSharedBuffer(uint64_t* address, uint32_t size, uint64_t statusInfo);
bool SetChannelRing(uint32_t direction, uint32_t channel, uint64_t ringAddress);
// Channels numbered across devices in blocks of six; false only without a table.
bool StartChannels(bool enable, int32_t inCount, const int32_t* inList, int32_t outCount, const int32_t* outList);

// ------------------------------------------------------------ notices to KoralinWdmRt
// The driver's answer word, or 0 when its interface is absent or cannot be opened.
uint32_t NotifyRateChanging(uint32_t oldRate, uint32_t newRate);
uint32_t NotifyRateChanged(uint32_t newRate);

// ------------------------------------------------------------ mixer-state operations
namespace asio {
uint32_t GetTransferCount();  // 2-10; 10 when the read fails or the field is outside
// What GetTransferCount makes of a read: KoralinDRV never stores a count outside
// 2-9, so the outside cases are reachable only through this.
uint32_t UsableTransferCount(bool read, uint32_t field);
bool SetTransferCount(uint32_t n);
uint32_t GetSampleRate();  // from the mapped status block when there is one
}  // namespace asio

namespace panel {
// The last mixer state read by the operations below.
MixerState& MixerImage();
uint32_t GetTransferCount();  // 0 when the read fails
bool SetTransferCount(uint32_t n);
uint32_t GetSampleRate();
// Announces, changes, reads back; false (and no second notice) when the device kept another rate.
bool ChangeSampleRate(uint32_t rate);
void SetVolume(uint32_t direction, uint32_t channel, double value);  // 1/256 dB
bool SetStereoVolume(uint32_t direction, double value);
int32_t GetVolume(uint32_t direction, uint32_t channel);
bool SetMute(uint32_t direction, bool on);
bool GetMute(uint32_t direction);
bool SetLoopbackMode(uint32_t value);  // 1: loopback off, 0: on
int32_t GetLoopbackMode();             // -1 without a table or when the read fails
bool FetchMixerImage(MixerState* dest);
// Bytes 132-139 and 180-851 of the block over the device's state.
void WriteRouting(const MixerState& block);
// ------------------------------------------------------------ the pipe to a running ASIO driver
inline constexpr wchar_t kPanelPipeName[] = L"\\\\.\\pipe\\KORALINPipe666";
inline constexpr size_t kPipeMessageBytes = 20;
// One message, zero-padded to 20 bytes; nothing happens when no ASIO driver runs.
void SendPipeMessage(const char* text);
void SendRateToAsio(uint32_t rate);          // "sr" and the rate
void SendBufferSizeToAsio(uint32_t frames);  // "lc" and the frames
}  // namespace panel

// ------------------------------------------------------------ device events (panel)
enum DeviceEventCode : int32_t {
    ZRA_CallbackEvent_Zero = 0,
    ZRA_CallbackEvent_DeviceAttached = 1,
    ZRA_CallbackEvent_DeviceDetached = 2,
    ZRA_CallbackEvent_ConfigurationChanged = 3,
    ZRA_CallbackEvent_Init = 4,
    ZRA_CallbackEvent_kIOMessageSystemWillSleep = 5,
    ZRA_CallbackEventkIOMessageSystemWillPowerOn = 6,
    ZRA_CallbackEventkIOMessageSystemHasPoweredOn = 7,
};
// The handler must not keep the table pointer: the table may be freed right after.
using DeviceEventHandler = void (*)(void* context, DeviceTable* table, int32_t code);

void SetDeviceEventHandler(DeviceEventHandler handler, void* context);
void HandleDeviceEvent(int32_t code);

// The device listener: a hidden window that turns device-interface and power
// broadcasts into device events. Started once, on the thread that pumps its
// messages; reports the devices present at once (Init).
void StartDeviceListener(DeviceEventHandler handler, void* context);
void StopDeviceListener();
HWND DeviceListenerWindow();  // null when none runs

// The panel's end: listener gone, its status-block mapping given back,
// devices closed, table freed.
void PanelTeardown();

}  // namespace deviceaccess
