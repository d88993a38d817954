// KoralinDRV memory that user processes map (the status block, the ASIO
// shared buffer). A user address means something only in its own process, so
// each mapping belongs to the handle whose request made it and is unmapped in
// that handle's process: at once when that handle lets go of it, otherwise at
// the handle's cleanup. The memory stays until its holder and every mapping
// of it are gone.
#pragma once

#include "DeviceRecord.h"

struct MappableMemory;

// Whole pages of zeroed non-paged memory (a process never sees the pool
// blocks that would share a page with it), with one reference for the caller.
MappableMemory* AllocateMappable(SIZE_T bytes, ULONG tag);
void* MappableAddress(const MappableMemory* memory);
// Drops the caller's reference.
void ReleaseMappable(MappableMemory* memory);

// Maps the memory into the calling process for the handle `owner`; a unique,
// non-zero token names the mapping. A process that cannot take the mapping
// gives a failure and maps nothing.
NTSTATUS MapIntoCaller(MappableMemory* memory, PFILE_OBJECT owner, ULONG64* userAddress, ULONG64* token);
// The driver is done with the mapping under `token`: it is unmapped now when
// `caller` is the handle that made it, else at that handle's cleanup (the
// current process is not the one it lives in). An unknown token does nothing.
void ReleaseMapping(ULONG64 token, PFILE_OBJECT caller);
// Cleanup of `file`, in its process: every mapping it made is unmapped.
void ReleaseMappingsOf(PFILE_OBJECT file);

// Called once from DriverEntry.
void InitUserMappings();
