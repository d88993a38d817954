// Runs koralind as a real process for a test: temporary runtime and state
// directories, its log, and a clean stop whose exit status and last log line
// the test can read. The test process becomes its client through
// KORALIN_RUNTIME_DIR.
#pragma once

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <spawn.h>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace koralintest {

// Runs a program to its end; its exit status (-1: did not start), its
// standard output and error together in *output.
inline int RunProgram(const std::vector<std::string>& argv, std::string* output, int timeoutSeconds = 60) {
    char outPath[] = "/tmp/koralin-run-XXXXXX";
    const int fd = ::mkstemp(outPath);
    if (fd < 0) return -1;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fd, 1);
    posix_spawn_file_actions_adddup2(&actions, fd, 2);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = 0;
    const int spawned = ::posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fd);
    int status = -1;
    if (spawned == 0) {
        for (int waited = 0; ::waitpid(pid, &status, WNOHANG) == 0; ++waited) {
            if (waited > timeoutSeconds * 100) {
                ::kill(pid, SIGKILL);
                ::waitpid(pid, &status, 0);
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    std::ifstream in(outPath);
    std::stringstream s;
    s << in.rdbuf();
    if (output) *output = s.str();
    ::unlink(outPath);
    if (spawned != 0) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

class MachineProcess {
public:
    MachineProcess() {
        char base[] = "/tmp/koralin-machine-XXXXXX";
        base_ = ::mkdtemp(base);
        runtimeDir_ = base_ + "/run";
        stateDir_ = base_ + "/state";
        logPath_ = base_ + "/koralind.log";
    }
    ~MachineProcess() {
        Stop();
        std::error_code ignored;
        std::filesystem::remove_all(base_, ignored);
    }

    // Starts the machine and waits for its socket; false when it did not come up.
    bool Start(const std::vector<std::string>& extra = {}) {
        std::vector<std::string> argv = {KORALIND_PATH, "--runtime-dir", runtimeDir_, "--state-dir", stateDir_,
                                         "--log", logPath_};
        argv.insert(argv.end(), extra.begin(), extra.end());
        std::vector<char*> args;
        for (auto& a : argv) args.push_back(a.data());
        args.push_back(nullptr);
        // Up once it says it listens (a dead machine's socket may be there before).
        const size_t logged = Log().size();
        if (::posix_spawn(&pid_, args[0], nullptr, nullptr, args.data(), environ) != 0) return false;
        ::setenv("KORALIN_RUNTIME_DIR", runtimeDir_.c_str(), 1);
        for (int i = 0; i < 1000; ++i) {
            if (Log().find("listening on", logged) != std::string::npos) return true;
            int status;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = 0;
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }

    // SIGTERM and its exit status (-1 when it was not running).
    int Stop() {
        if (pid_ <= 0) return -1;
        ::kill(pid_, SIGTERM);
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = 0;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }

    bool Running() const { return pid_ > 0 && ::kill(pid_, 0) == 0; }
    pid_t Pid() const { return pid_; }

    std::string Log() const {
        std::ifstream in(logPath_);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    std::string LastLogLine() const {
        std::string log = Log();
        while (!log.empty() && log.back() == '\n') log.pop_back();
        const size_t cut = log.rfind('\n');
        return cut == std::string::npos ? log : log.substr(cut + 1);
    }

    const std::string& RuntimeDir() const { return runtimeDir_; }
    const std::string& StateDir() const { return stateDir_; }
    const std::string& Base() const { return base_; }

private:
    std::string base_, runtimeDir_, stateDir_, logPath_;
    pid_t pid_ = 0;
};

}  // namespace koralintest
