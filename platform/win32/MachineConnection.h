// The client's connection to koralind: opened on first use, found through
// $KORALIN_RUNTIME_DIR (or the default runtime directory). One thread at a
// time reads it and serves what comes (completes requests, maps and unmaps
// the kernel's sections, passes device changes on): a caller waiting for an
// answer while no one else reads, else the receiving thread, which serves the
// connection while no call waits. The Win32 calls use it; so may the
// later parts of the user-mode platform (device-change notifications to
// windows) and the machine's tools (its control channel).
#pragma once

#include "machine/Wire.h"
#include "windows.h"

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace win32 {

struct Reply {
    bool ok = false;  // false: no machine, or it went away
    wire::Frame frame;
};

class MachineConnection {
public:
    // The process's connection, connected if need be; null when no machine answers.
    static MachineConnection* Get();
    // The connection if one is up, without connecting.
    static MachineConnection* Current();
    // Drops the connection (as if the machine went away) and lets the next
    // Get connect again.
    static void Reset();

    // Sends a frame and waits for the frame that answers it.
    Reply Call(uint16_t kind, std::vector<uint8_t> payload);
    // Waits until `finished` holds, serving the connection on this thread
    // while no other thread does, so that the answer to this thread's request
    // wakes it directly. `finished` is asked after every frame any thread
    // serves, under the connection's lock (it must not call back into the
    // connection). False when the connection went away first (every request
    // in flight has then been completed as failed).
    bool WaitUntil(const std::function<bool()>& finished);
    // Sends without waiting for an answer; `tag` 0 takes a fresh one.
    bool Post(uint16_t kind, std::vector<uint8_t> payload, uint64_t tag = 0);
    uint64_t NewTag();
    bool Connected() const;

    // Answers to a tag are handed to this callback instead of a waiting Call
    // (device control in flight). Runs on whichever thread serves the
    // connection: it must not wait for the machine.
    using TagHandler = std::function<void(const wire::Frame&)>;
    void Expect(uint64_t tag, TagHandler handler);
    void Forget(uint64_t tag);

    uint32_t ProcessId() const;  // the machine's id of this process

    // Files opened over this connection. The kernel's mappings made for them
    // outlive the connection until the last of them closes (their cleanup
    // would have unmapped them), as a removed device's user mapping stays
    // readable on Windows until its handle goes.
    void FileOpened();
    void FileClosed();

    struct Impl;

private:
    explicit MachineConnection(Impl* impl) : impl_(impl) {}
    Impl* impl_;
};

// Device changes the machine announces (interface arrival and removal) and
// power changes (sleep and wake), for whoever delivers them (listener
// windows). Callbacks run on whichever thread serves the connection and must
// not wait for the machine. Returns a cookie.
struct DeviceChange {
    uint32_t kind;  // wire::DeviceChangeKind
    GUID interfaceClass;
    std::wstring path;
    MachineConnection* connection;  // the one it came over
};
uint64_t AddDeviceChangeListener(std::function<void(const DeviceChange&)> listener);
uint64_t AddPowerChangeListener(std::function<void(uint32_t kind)> listener);
// Told when this process reaches a machine (up, on the thread that connected)
// and when that connection ends (down, on the thread that saw it end, once
// every frame that came over it has been served). Must not wait for the machine.
uint64_t AddConnectionListener(std::function<void(MachineConnection&, bool up)> listener);
void RemoveListener(uint64_t cookie);

// The machine's control channel of the virtual hardware.
struct ControlResult {
    bool reached = false;
    uint32_t status = 0;
    std::wstring text;
    struct Channel {
        double peakDbfs, rmsDbfs, dominantHz;
    };
    std::vector<Channel> channels;
};
ControlResult MachineControl(uint32_t operation, int32_t channel = 0, double value = 0,
                             const std::wstring& argument = {});
// The machine's counts of what went wrong while streaming, by name (empty
// without a machine or when it did not answer).
std::map<std::string, uint64_t> MachineStreamCounts();

}  // namespace win32
