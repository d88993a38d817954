// Modules (libloaderapi.h): libraries loaded by name, their exports by name.
// Included by windows.h. A module is a shared object: "NAME.dll" and "NAME"
// are looked for as the system looks for libraries (so an absent "avrt.dll"
// gives NULL and ERROR_MOD_NOT_FOUND), a name with a slash or ending in ".so"
// is opened as it stands.
#pragma once

#include "windows.h"

// The generic function pointer, which code casts to the export's real type
// (void(*)() is the type compilers let that cast pass without a warning).
using FARPROC = void(WINAPI*)();

HMODULE WINAPI LoadLibraryW(LPCWSTR fileName);
HMODULE WINAPI LoadLibraryA(LPCSTR fileName);
// Exports by name only; an ordinal gives NULL and ERROR_PROC_NOT_FOUND.
FARPROC WINAPI GetProcAddress(HMODULE module, LPCSTR procName);
BOOL WINAPI FreeLibrary(HMODULE module);
// Null: the program itself (never freed). Else a module already loaded.
HMODULE WINAPI GetModuleHandleW(LPCWSTR moduleName);
