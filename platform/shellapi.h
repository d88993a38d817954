// The shell's execution call (shellapi.h). A URL is opened with xdg-open
// when it is present; a file that is a program is started, any other file is
// opened with xdg-open. A Windows path's backslashes become slashes, and a
// "NAME.exe" that does not exist is looked for as "NAME". Never waits for
// what it started. The result, as on Windows, is a value above 32 on
// success, else one of the codes below.
#pragma once

#include "windows.h"

constexpr int SE_ERR_FNF = 2;
constexpr int SE_ERR_PNF = 3;
constexpr int SE_ERR_ACCESSDENIED = 5;
constexpr int SE_ERR_OOM = 8;
constexpr int SE_ERR_NOASSOC = 31;

// verb null or "open"; others give SE_ERR_NOASSOC. parameters: the
// program's arguments, split at spaces (double quotes group). directory: the
// program's working directory (null: the caller's).
HINSTANCE WINAPI ShellExecuteW(HWND window, LPCWSTR verb, LPCWSTR file, LPCWSTR parameters, LPCWSTR directory,
                               INT showCommand);
