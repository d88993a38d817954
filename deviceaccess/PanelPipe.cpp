// The panel's side of the pipe to a running ASIO driver: one 20-byte text
// message per connection, nothing read back.
#include "DeviceAccess.h"
#include "namedpipeapi.h"

#include <cstdio>
#include <cstring>

namespace deviceaccess::panel {

void SendPipeMessage(const char* text) {
    char message[kPipeMessageBytes] = {};
    // Two letters, digits and the terminating zero: longer text is cut, never sent unterminated.
    std::strncpy(message, text, sizeof message - 1);
    HANDLE pipe = CreateFileW(kPanelPipeName, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (pipe == INVALID_HANDLE_VALUE) return;  // no ASIO driver runs
    DWORD written = 0;
    WriteFile(pipe, message, sizeof message, &written, nullptr);
    CloseHandle(pipe);
}

void SendRateToAsio(uint32_t rate) {
    char text[kPipeMessageBytes];
    std::snprintf(text, sizeof text, "sr%u", static_cast<unsigned>(rate));
    SendPipeMessage(text);
}

void SendBufferSizeToAsio(uint32_t frames) {
    char text[kPipeMessageBytes];
    std::snprintf(text, sizeof text, "lc%u", static_cast<unsigned>(frames));
    SendPipeMessage(text);
}

}  // namespace deviceaccess::panel
