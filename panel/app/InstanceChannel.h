#pragma once
// One panel per user: the first launch holds a lock and listens on a Unix socket in the
// user's runtime directory; a later launch hands its command line over that socket to
// the running panel and ends. (JUCE's own check on Linux is one lock file for all users
// and never tells the running copy.)

#include <functional>
#include <string>
#include <thread>

namespace koralin::panel {

class InstanceChannel {
public:
    // $XDG_RUNTIME_DIR/koralin-panel, else /tmp/koralin-panel-<uid>; made 0700.
    static std::string directory();

    // True when this process is the first panel: it now holds the lock for its lifetime.
    // Otherwise the command line went to the running panel (true in *delivered).
    static bool claimOrForward(const std::string& commandLine, bool* delivered);

    // Serves later launches: each command line is handed to `onCommandLine` on a
    // thread of the channel's (the receiver moves it to the message thread).
    explicit InstanceChannel(std::function<void(std::string)> onCommandLine);
    ~InstanceChannel();
    bool listening() const noexcept { return listenFd_ >= 0; }

    InstanceChannel(const InstanceChannel&) = delete;
    InstanceChannel& operator=(const InstanceChannel&) = delete;

private:
    void serve();

    std::function<void(std::string)> onCommandLine_;
    int listenFd_ = -1;
    int wakeFd_[2] = {-1, -1};
    std::thread thread_;
};

}  // namespace koralin::panel
