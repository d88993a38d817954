// Routing preset files: building the image, writing and reading it, and the
// validation applied on loading.
#include "PresetFile.h"

#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace patchlane {

MixerState PresetImage(const RoutingRecord (&routes)[kClients][kClientChannels], uint32_t mixVirtual12,
                       uint32_t mixVirtual34) {
    MixerState image{};
    image.mixVirtual12 = mixVirtual12;
    image.mixVirtual34 = mixVirtual34;
    std::memcpy(image.routes, routes, sizeof image.routes);
    return image;
}

MixerState PresetImage(const MixerState& state) {
    return PresetImage(state.routes, state.mixVirtual12, state.mixVirtual34);
}

namespace {

// A preset is a plain file. Anything else in its place is refused before it
// is read or written: a pipe would hold the caller until a peer came, a
// device might never end.
int OpenPlainFile(const std::filesystem::path& path, int flags) {
    const int fd = ::open(path.c_str(), flags | O_NONBLOCK | O_CLOEXEC, 0644);
    if (fd < 0) return -1;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return -1;
    }
    return fd;
}

}  // namespace

bool WritePresetFile(const std::filesystem::path& path, const MixerState& image) {
    // No O_TRUNC: the panel writes over the start of an existing file.
    const int fd = OpenPlainFile(path, O_WRONLY | O_CREAT);
    if (fd < 0) return false;
    const ssize_t written = ::pwrite(fd, &image, sizeof image, 0);
    const bool closed = ::close(fd) == 0;
    return written == static_cast<ssize_t>(sizeof image) && closed;
}

std::optional<MixerState> ReadPresetFile(const std::filesystem::path& path) {
    const int fd = OpenPlainFile(path, O_RDONLY);
    if (fd < 0) return std::nullopt;
    MixerState image{};
    auto* bytes = reinterpret_cast<uint8_t*>(&image);
    size_t got = 0;
    while (got < sizeof image) {
        const ssize_t n = ::read(fd, bytes + got, sizeof image - got);
        if (n <= 0) break;
        got += static_cast<size_t>(n);
    }
    ::close(fd);
    if (got == 0) return std::nullopt;
    return image;
}

bool ValidatePreset(MixerState& image) {
    bool changed = false;
    auto clear = [&changed](uint32_t& word) {
        word = 0;
        changed = true;
    };
    for (auto& client : image.routes) {
        for (RoutingRecord& r : client) {
            // Counts and flags are signed words in the file.
            if (static_cast<int32_t>(r.muted) < 0) clear(r.muted);
            if (static_cast<int32_t>(r.incomingCount) < 0) clear(r.incomingCount);
            if (static_cast<int32_t>(r.unused3) < 0) clear(r.unused3);
            if (r.destIndex >= kClientChannels) {
                clear(r.destIndex);
                r.active = 0;
            }
            if (r.destType >= kClients) {
                clear(r.destType);
                r.active = 0;
            }
        }
    }
    return changed;
}

}  // namespace patchlane
