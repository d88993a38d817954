// koralin-test-client: a user program of its own, for the machine tests.
//   roundtrip  discovery, identification, the status block mapped and read,
//              and a notification round trip through a completion port;
//              exit 0 when all of it worked (built 32-bit too, for the
//              32-bit client test)
//   park       opens the device, maps the status block, parks notification
//              requests, says "parked" and waits to be killed
//   busy       as park, then sends commands without pause (through caller
//              addresses too), says "busy" and goes on until it is killed
//   churn N    for N seconds opens the device, identifies it and closes it
//              again without pause (opens may fail while it is away), then
//              says how many opens succeeded; exit 0
#include "KoralinClient.h"
#include "StatusBlock.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

using namespace koralintest;

namespace {
int Failed(const char* what, DWORD error) {
    std::printf("FAILED: %s (error %u)\n", what, static_cast<unsigned>(error));
    return 1;
}

int RoundTrip() {
    std::printf("client of %u bits\n", static_cast<unsigned>(sizeof(void*) * 8));
    const auto paths = FindKoralins();
    if (paths.empty()) return Failed("no Koralin found", GetLastError());
    HANDLE device = CreateFileW(paths[0].c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (device == INVALID_HANDLE_VALUE) return Failed("open", GetLastError());

    ControlRequest id = Block(DeviceGroup, DevIdentify);
    if (DWORD e = Command(device, id)) return Failed("identify", e);
    if (id.slot12 != 1 || ControlRequest::Low32(id.slot16) != 1) return Failed("identify answered wrongly", 0);
    std::printf("identified\n");

    ControlRequest map = Block(ConfigurationGroup, CfgMapStatusBlock);
    MapStatusBlockFields::Mode(map) = 1;
    if (DWORD e = Command(device, map)) return Failed("map the status block", e);
    const auto* status = reinterpret_cast<const StatusBlock*>(static_cast<uintptr_t>(MapStatusBlockFields::Address(map)));
    if (!status || status->sampleRate == 0) return Failed("status block unreadable", 0);
    std::printf("status block at %#llx: %u Hz, %u frames\n",
                static_cast<unsigned long long>(MapStatusBlockFields::Address(map)), status->sampleRate,
                status->bufferFrames);

    // Notifications: parked on an overlapped handle, completed through a port
    // once the capture stream runs.
    HANDLE notify = CreateFileW(paths[0].c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                FILE_FLAG_OVERLAPPED, nullptr);
    if (notify == INVALID_HANDLE_VALUE) return Failed("open for overlapped I/O", GetLastError());
    HANDLE port = CreateIoCompletionPort(notify, nullptr, 7, 0);
    if (!port) return Failed("completion port", GetLastError());
    ControlRequest park = Block(StreamGroup, NotifyPark);
    OVERLAPPED o{};
    DWORD bytes = 0;
    if (DeviceIoControl(notify, IOCTL_KRL_NOTIFY, &park, sizeof park, &park, sizeof park, &bytes, &o) ||
        GetLastError() != ERROR_IO_PENDING)
        return Failed("the notification was not left pending", GetLastError());
    ControlRequest start = Block(StreamGroup, StrStartChannels);
    StartChannelsFields::CaptureMask(start) = 1;
    StartChannelsFields::Enable(start) = 1;
    if (DWORD e = Command(device, start)) return Failed("start channels", e);
    ULONG_PTR key = 0;
    LPOVERLAPPED done = nullptr;
    if (!GetQueuedCompletionStatus(port, &bytes, &key, &done, 5000) || done != &o || key != 7)
        return Failed("no notification came through the port", GetLastError());
    std::printf("notification completed with %u bytes\n", static_cast<unsigned>(bytes));
    StartChannelsFields::CaptureMask(start) = 1;
    StartChannelsFields::Enable(start) = 0;
    Command(device, start);

    MapStatusBlockFields::Mode(map) = 0;
    Command(device, map);
    CloseHandle(port);
    CloseHandle(notify);
    CloseHandle(device);
    std::printf("round trip done\n");
    return 0;
}

int Park() {
    const auto paths = FindKoralins();
    if (paths.empty()) return Failed("no Koralin found", GetLastError());
    HANDLE device = CreateFileW(paths[0].c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                FILE_FLAG_OVERLAPPED, nullptr);
    if (device == INVALID_HANDLE_VALUE) return Failed("open", GetLastError());
    HANDLE plain = CreateFileW(paths[0].c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ControlRequest map = Block(ConfigurationGroup, CfgMapStatusBlock);
    MapStatusBlockFields::Mode(map) = 1;
    if (DWORD e = Command(plain, map)) return Failed("map the status block", e);
    static OVERLAPPED o[4];
    static ControlRequest park[4];
    for (int i = 0; i < 4; ++i) {
        park[i] = Block(StreamGroup, NotifyPark);
        DWORD bytes = 0;
        if (DeviceIoControl(device, IOCTL_KRL_NOTIFY, &park[i], sizeof park[i], &park[i], sizeof park[i], &bytes,
                            &o[i]) ||
            GetLastError() != ERROR_IO_PENDING)
            return Failed("park", GetLastError());
    }
    std::printf("parked\n");
    std::fflush(stdout);
    return 0;
}

int ParkAndWait() {
    if (int failed = Park()) return failed;
    for (;;) ::pause();
}

// Killed at any moment, it leaves requests in every state: sent, in the
// driver, answered and unread.
int BusyUntilKilled() {
    if (int failed = Park()) return failed;
    const auto paths = FindKoralins();
    HANDLE plain = CreateFileW(paths[0].c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    static uint8_t mixer[4096];
    for (long i = 0;; ++i) {
        ControlRequest b = Block(DeviceGroup, DevIdentify);
        if (i % 2) {
            b = Block(ConfigurationGroup, CfgGetMixer);
            MixerFields::CallerAddress(b) = reinterpret_cast<uintptr_t>(mixer);
        }
        if (DWORD e = Command(plain, b)) return Failed("command", e);
        if (i == 100) std::printf("busy\n");
    }
}

int ChurnFor(int seconds) {
    const auto paths = FindKoralins();
    if (paths.empty()) return Failed("find", ERROR_FILE_NOT_FOUND);
    const std::wstring path = paths[0];  // the device comes back under the same path
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    long opened = 0;
    while (std::chrono::steady_clock::now() < end) {
        HANDLE h = CreateFileW(path.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
        if (h == INVALID_HANDLE_VALUE) continue;
        ++opened;
        ControlRequest id = Block(DeviceGroup, DevIdentify);
        Command(h, id);  // fails once the device is gone under the handle
        if (!CloseHandle(h)) return Failed("close", GetLastError());
    }
    std::printf("opened %ld\n", opened);
    return 0;
}
}  // namespace

int main(int argc, char** argv) {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "roundtrip") return RoundTrip();
    if (mode == "park") return ParkAndWait();
    if (mode == "busy") return BusyUntilKilled();
    if (mode == "churn" && argc > 2) return ChurnFor(std::atoi(argv[2]));
    std::fprintf(stderr, "usage: koralin-test-client roundtrip|park|busy|churn SECONDS\n");
    return 2;
}
