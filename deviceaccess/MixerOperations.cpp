// Read-modify-write over the 852-byte mixer state: the ASIO driver's few
// operations on a local image, and the panel's on its process-wide image.
#include "DeviceAccess.h"

#include <cmath>
#include <cstring>

namespace deviceaccess {
namespace {

// Smallest transfer count the ASIO side accepts; together with kAsioMaxTransfers it bounds both
// the setter and the value read back.
constexpr uint32_t kAsioMinTransfers = 2;
constexpr uint32_t kAsioMaxTransfers = 10;  // also the answer when the device cannot be asked

// Asks for the table without creating one, so the panel getters answer 0 or false until discovery
// has made a table.
bool HaveTable() { return GetDeviceTable(false) != nullptr; }

}  // namespace

namespace asio {

// Falls back to the maximum when the read failed or the field is out of range: a field of 6 gives
// 6, a field of 1 or 11 gives 10, and any field after a failed read gives 10.
uint32_t UsableTransferCount(bool read, uint32_t field) {
    if (!read) return kAsioMaxTransfers;
    return field >= kAsioMinTransfers && field <= kAsioMaxTransfers ? field : kAsioMaxTransfers;
}

uint32_t GetTransferCount() {
    MixerState image{};
    const bool read = ReadMixer(&image);
    return UsableTransferCount(read, image.transferCount);
}

// Out-of-range counts are refused before the device is touched; every other field of the image
// goes back as it was read.
bool SetTransferCount(uint32_t n) {
    if (n < kAsioMinTransfers || n > kAsioMaxTransfers) return false;
    MixerState image{};
    if (!ReadMixer(&image)) return false;
    image.transferCount = n;
    WriteMixer(image);
    return true;
}

uint32_t GetSampleRate() {
    // The mapped status block answers without a request.
    if (const uint64_t mapped = HeldAsioMapping().statusBlock)
        return reinterpret_cast<const StatusBlock*>(static_cast<uintptr_t>(mapped))->sampleRate;
    // Without a mapped status block the rate comes from a read, and is 0 when that read fails.
    MixerState image{};
    return ReadMixer(&image) ? image.rate : 0;
}

}  // namespace asio

namespace panel {

// One image shared by every panel operation; each operation reads into it first, so the fields it
// doesn't set go back to the device as last read.
MixerState& MixerImage() {
    static MixerState image{};
    return image;
}

uint32_t GetTransferCount() { return ReadMixer(&MixerImage()) ? MixerImage().transferCount : 0; }

bool SetTransferCount(uint32_t n) {
    if (!ReadMixer(&MixerImage())) return false;
    MixerImage().transferCount = n;
    WriteMixer(MixerImage());
    return true;
}

// With a table present, the read's result is not checked: on failure this returns the rate last
// read into the image.
uint32_t GetSampleRate() {
    if (!HaveTable()) return 0;
    ReadMixer(&MixerImage());
    return MixerImage().rate;
}

// Announces the old and new rate, writes, then reads back; only when the device reports the new
// rate is the changed notice sent and true returned.
bool ChangeSampleRate(uint32_t rate) {
    ReadMixer(&MixerImage());
    const uint32_t oldRate = MixerImage().rate;
    NotifyRateChanging(oldRate, rate);
    MixerImage().rate = rate;
    WriteMixer(MixerImage());
    ReadMixer(&MixerImage());
    if (MixerImage().rate != rate) return false;
    NotifyRateChanged(rate);
    return true;
}

// A failed read leaves the image as last read, and that is what goes back:
// the panel's controls then keep what they showed.
void SetVolume(uint32_t direction, uint32_t channel, double value) {
    ReadMixer(&MixerImage());
    // std::trunc cuts toward zero before the cast: 12.9 stores 12 and -3.7 stores -3.
    MixerImage().Volume(direction, channel) = static_cast<int32_t>(std::trunc(value));
    WriteMixer(MixerImage());
}

bool SetStereoVolume(uint32_t direction, double value) {
    ReadMixer(&MixerImage());
    MixerImage().Volume(direction, 0) = static_cast<int32_t>(std::trunc(value));
    MixerImage().Volume(direction, 1) = static_cast<int32_t>(std::trunc(value));
    WriteMixer(MixerImage());
    return true;
}

int32_t GetVolume(uint32_t direction, uint32_t channel) {
    if (!HaveTable()) return 0;
    ReadMixer(&MixerImage());
    return MixerImage().Volume(direction, channel);
}

bool SetMute(uint32_t direction, bool on) {
    if (!ReadMixer(&MixerImage())) return false;
    MixerImage().Mute(direction, 0) = on ? 1 : 0;
    MixerImage().Mute(direction, 1) = on ? 1 : 0;
    WriteMixer(MixerImage());
    return true;
}

bool GetMute(uint32_t direction) {
    if (!HaveTable()) return false;
    ReadMixer(&MixerImage());
    // The two channels are summed as 64-bit values so the sum cannot overflow: 0 and 0 give false,
    // 1 and 1 give true.
    return int64_t{MixerImage().Mute(direction, 0)} + MixerImage().Mute(direction, 1) != 0;
}

bool SetLoopbackMode(uint32_t value) {
    if (!ReadMixer(&MixerImage())) return false;
    MixerImage().loopbackOff = value;
    WriteMixer(MixerImage());
    return true;
}

int32_t GetLoopbackMode() {
    if (!ReadMixer(&MixerImage())) return -1;
    return static_cast<int32_t>(MixerImage().loopbackOff);
}

// The image is copied even after a failed read, so dest receives the image as last read; the
// return value tells whether the read succeeded.
bool FetchMixerImage(MixerState* dest) {
    const bool read = ReadMixer(&MixerImage());
    std::memcpy(dest, &MixerImage(), sizeof *dest);
    return read;
}

// Only the two mix fields and the routes come from block; every other field is what the fresh read
// left.
void WriteRouting(const MixerState& block) {
    ReadMixer(&MixerImage());
    MixerImage().mixVirtual12 = block.mixVirtual12;
    MixerImage().mixVirtual34 = block.mixVirtual34;
    std::memcpy(MixerImage().routes, block.routes, sizeof block.routes);
    WriteMixer(MixerImage());
}

}  // namespace panel
}  // namespace deviceaccess
