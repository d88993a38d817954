// The machine's side of its socket: every client connection is a process as
// the kernel sees it (a RemoteProcess behind the CallerProcess seam), served
// on its own thread standing for the client's calling thread, with its own
// send queue and sender thread so that nothing in the kernel ever waits on a
// client. koralind owns one Server; tests may run one in process.
#pragma once

#include "kernel/KernelSim.h"
#include "machine/Wire.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace machine {

// What the control channel of the virtual hardware answers.
struct ControlAnswer {
    NTSTATUS status = STATUS_SUCCESS;
    std::string text;
    struct Channel {
        double peakDbfs, rmsDbfs, dominantHz;
    };
    std::vector<Channel> channels;
};
struct ControlCommand {
    uint32_t operation = 0;
    int32_t channel = 0;
    double value = 0;
    std::wstring argument;
};
using ControlHandler = std::function<ControlAnswer(const ControlCommand&)>;

class Session;

// The peer of a connection as the kernel names it.
struct PeerCredentials {
    bool known = false;  // the credentials could be read
    uint32_t pid = 0;
    uint32_t uid = 0;
    int pidfd = -1;  // the peer process itself (owned by the caller), -1 when it is already gone
};
PeerCredentials ReadPeerCredentials(int socket);
// The runtime directory is the user's own, but a socket is one more door:
// only a live peer of the machine's own user is served.
bool AdmitPeer(const PeerCredentials& peer, uint32_t ownerUid);

// Where the server says what it did to a client (a refused frame, a peer
// turned away). Default: nowhere.
void SetServerLog(std::function<void(const std::string&)> log);

class Server {
public:
    explicit Server(ControlHandler control);
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // Listens on `socketPath` (which must not exist). False with *error set.
    bool Start(const std::string& socketPath, std::string* error);
    // Stops accepting and ends every client as a process that exits: its
    // requests cancelled, its handles closed, its mappings released.
    void Stop();
    size_t ClientCount() const;
    // Sleep and wake of the system, to every client.
    void BroadcastPower(wire::PowerChangeKind change);

private:
    void AcceptLoop();
    void ReapFinished();
    void OnInterfaceChange(const ksim::InterfaceInfo& info, bool arrived);

    ControlHandler control_;
    int listener_ = -1;
    int wakePipe_[2] = {-1, -1};
    std::thread acceptor_;
    uint64_t interfaceListener_ = 0;
    mutable std::mutex mutex_;
    std::vector<std::shared_ptr<Session>> sessions_;
    bool stopping_ = false;
};

// Decodes and serves one frame of a connected client; false when the frame
// breaks the protocol (the connection is then closed). Exposed for the
// fuzz target, which feeds it frames without a socket.
struct FrameSink {
    virtual ~FrameSink() = default;
    virtual void Send(uint16_t kind, uint64_t tag, std::vector<uint8_t> payload, int fd = -1) = 0;
};
// A client as the machine serves it. `pid` (with `pidfd`, owned from here)
// and `pointerBits` come from the peer credentials and the hello; with pid 0
// caller addresses are never valid (the fuzz target's clients have no address
// space).
class ClientEndpoint {
public:
    ClientEndpoint(FrameSink& sink, uint32_t pid, const ControlHandler& control, int pidfd = -1);
    ~ClientEndpoint();
    bool Serve(const wire::Frame& frame);
    // The client is gone: the process ends.
    void End();
    ksim::CallerProcess& Process();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace machine
