// Named pipes (namedpipeapi.h, with the pipe constants of winbase.h):
// "\\.\pipe\NAME" is a Unix socket in the runtime directory (next to
// koralind's; names compared without case, as Windows does). Blocking pipes
// only, no overlapped I/O. A pipe's instances are limited as on Windows; the
// client end is CreateFileW on the name; ReadFile and WriteFile move the data.
// Included by windows.h.
#pragma once

#include "windows.h"

constexpr DWORD PIPE_ACCESS_INBOUND = 0x00000001;
constexpr DWORD PIPE_ACCESS_OUTBOUND = 0x00000002;
constexpr DWORD PIPE_ACCESS_DUPLEX = 0x00000003;
constexpr DWORD FILE_FLAG_FIRST_PIPE_INSTANCE = 0x00080000;

constexpr DWORD PIPE_TYPE_BYTE = 0x00000000;
constexpr DWORD PIPE_TYPE_MESSAGE = 0x00000004;
constexpr DWORD PIPE_READMODE_BYTE = 0x00000000;
constexpr DWORD PIPE_READMODE_MESSAGE = 0x00000002;
constexpr DWORD PIPE_WAIT = 0x00000000;
constexpr DWORD PIPE_NOWAIT = 0x00000001;
constexpr DWORD PIPE_ACCEPT_REMOTE_CLIENTS = 0x00000000;
constexpr DWORD PIPE_REJECT_REMOTE_CLIENTS = 0x00000008;
constexpr DWORD PIPE_UNLIMITED_INSTANCES = 255;

constexpr DWORD NMPWAIT_USE_DEFAULT_WAIT = 0x00000000;
constexpr DWORD NMPWAIT_WAIT_FOREVER = 0xFFFFFFFF;

// Fails with ERROR_PIPE_BUSY when the pipe already has maxInstances
// instances (in any process), ERROR_ACCESS_DENIED with
// FILE_FLAG_FIRST_PIPE_INSTANCE when it has any.
HANDLE WINAPI CreateNamedPipeW(LPCWSTR name, DWORD openMode, DWORD pipeMode, DWORD maxInstances,
                               DWORD outBufferSize, DWORD inBufferSize, DWORD defaultTimeOut,
                               LPSECURITY_ATTRIBUTES securityAttributes);
// Waits for a client. A client that connected before the call: FALSE with
// ERROR_PIPE_CONNECTED (it is connected all the same).
BOOL WINAPI ConnectNamedPipe(HANDLE pipe, LPOVERLAPPED overlapped);
// Drops the client (unread data with it); the instance takes no new client
// until the next ConnectNamedPipe.
BOOL WINAPI DisconnectNamedPipe(HANDLE pipe);
// Waits until an instance of the pipe is free for a client: FALSE with
// ERROR_FILE_NOT_FOUND when there is no such pipe, ERROR_SEM_TIMEOUT when
// none became free in time. An instance whose client has connected but not
// yet been taken by ConnectNamedPipe counts as free; the next CreateFileW
// then finds it busy, which callers must expect on Windows too.
BOOL WINAPI WaitNamedPipeW(LPCWSTR name, DWORD timeOut);
