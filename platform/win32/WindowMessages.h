// What the rest of the platform needs from the windows (Windows.cpp): sending
// a message from outside any thread of the program (the machine's device and
// power changes) and finding the windows a broadcast goes to.
#pragma once

#include "windows.h"

#include <cstdint>
#include <vector>

namespace win32 {

// Queues the message for the window's thread, which runs the procedure in its
// next GetMessageW, PeekMessageW or SendMessageW, before any posted message;
// the caller does not wait. lParam points at `record` (0 when it is empty),
// which lives until the procedure has returned. False: no such window.
bool SendFromOutside(HWND window, UINT message, WPARAM wParam, std::vector<uint8_t> record);

// Windows with no parent: broadcasts go to these, never to message-only ones.
std::vector<HWND> TopLevelWindows();

bool IsWindowOfProcess(HWND window);

// Has the machine's device and power changes delivered to windows from now
// on (DeviceNotifications.cpp), connecting to it if need be: called for
// every top-level window made, since Windows broadcasts to those without
// being asked, and for every registration.
void ListenForBroadcasts();

}  // namespace win32
