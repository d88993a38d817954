// libFuzzer target: the machine's decoding of client frames. The input is a
// stream of frames (16-byte header, payload) fed to one client endpoint as
// its connection would; a hello frame carries a fresh event page, as a real
// client's does. Nothing may crash, and a client's end leaves no pool behind.
#include "kernel/KernelSim.h"
#include "machine/MachineServer.h"

#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

namespace {
struct DiscardingSink final : machine::FrameSink {
    void Send(uint16_t, uint64_t, std::vector<uint8_t>, int fd) override {
        if (fd >= 0) ::close(fd);
    }
};

int EventPage() {
    const int fd = ::memfd_create("fuzz-events", MFD_CLOEXEC | MFD_ALLOW_SEALING);
    if (fd >= 0 && ::ftruncate(fd, wire::kEventPageBytes) == 0)
        ::fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL);
    return fd;
}

[[noreturn]] void Fail(const char* what) {
    std::fprintf(stderr, "fuzz check failed: %s\n", what);
    std::abort();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static ksim::VirtualClock clock;
    static bool once = [] {
        ksim::SetClock(&clock);
        ksim::SetViolationHandler([](const ksim::Violation& v) {
            std::fprintf(stderr, "violation %s: %s\n", v.rule.c_str(), v.message.c_str());
            Fail("verifier violation");
        });
        return true;
    }();
    (void)once;
    DiscardingSink sink;
    machine::ControlHandler noHardware;
    {
        machine::ClientEndpoint client(sink, 0, noHardware);
        size_t at = 0;
        while (size - at >= wire::kHeaderSize) {
            wire::Frame frame;
            frame.header = wire::DecodeHeader(data + at);
            at += wire::kHeaderSize;
            if (frame.header.length > wire::kMaxPayload) break;  // the connection refuses it unread
            const size_t length = std::min<size_t>(frame.header.length, size - at);
            frame.payload.assign(data + at, data + at + length);
            at += length;
            if (frame.header.kind == wire::Hello) frame.fd = EventPage();
            const bool ok = client.Serve(frame);
            if (frame.fd >= 0) ::close(frame.fd);
            if (!ok) break;  // the connection ends here
        }
        client.End();
    }
    if (ksim::PoolOutstanding() != 0) Fail("a client's end left pool behind");
    return 0;
}
