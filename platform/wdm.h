// Kernel-mode platform: the subset of the Windows Driver Model that Koralin's
// kernel drivers use, declared from what the drivers need and implemented on
// Linux (platform/kernel). Names and contracts follow WDM so driver code reads
// like a Windows driver; the mechanism underneath is ours.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstring>

// ---------------------------------------------------------------- basic types
using UCHAR = uint8_t;
using CHAR = char;
using USHORT = uint16_t;
using CSHORT = int16_t;
using SHORT = int16_t;
using ULONG = uint32_t;
using LONG = int32_t;
using ULONG64 = uint64_t;
using LONG64 = int64_t;
using ULONGLONG = uint64_t;
using LONGLONG = int64_t;
using ULONG_PTR = uintptr_t;
using LONG_PTR = intptr_t;
using SIZE_T = size_t;
using BOOLEAN = uint8_t;
using PVOID = void*;
using HANDLE = void*;
using WCHAR = wchar_t;
using PWSTR = wchar_t*;
using PCWSTR = const wchar_t*;
using NTSTATUS = int32_t;
using KIRQL = UCHAR;
using KPRIORITY = LONG;
using ACCESS_MASK = ULONG;
using KPROCESSOR_MODE = CHAR;
using PULONG = ULONG*;
using PUCHAR = UCHAR*;

#ifndef TRUE
#define TRUE 1
#define FALSE 0
#endif

union LARGE_INTEGER {
    struct {
        ULONG LowPart;
        LONG HighPart;
    } u;
    LONGLONG QuadPart;
};
using PLARGE_INTEGER = LARGE_INTEGER*;

#include "guiddef.h"

struct UNICODE_STRING {
    USHORT Length;         // bytes, without terminator
    USHORT MaximumLength;  // bytes
    PWSTR Buffer;
};
using PUNICODE_STRING = UNICODE_STRING*;
void RtlInitUnicodeString(PUNICODE_STRING dest, PCWSTR source);
void RtlFreeUnicodeString(PUNICODE_STRING s);  // for strings the platform allocated

struct LIST_ENTRY {
    LIST_ENTRY* Flink;
    LIST_ENTRY* Blink;
};
using PLIST_ENTRY = LIST_ENTRY*;
inline void InitializeListHead(PLIST_ENTRY h) { h->Flink = h->Blink = h; }
inline bool IsListEmpty(const LIST_ENTRY* h) { return h->Flink == h; }
inline void InsertTailList(PLIST_ENTRY h, PLIST_ENTRY e) {
    e->Flink = h;
    e->Blink = h->Blink;
    h->Blink->Flink = e;
    h->Blink = e;
}
inline void InsertHeadList(PLIST_ENTRY h, PLIST_ENTRY e) {
    e->Flink = h->Flink;
    e->Blink = h;
    h->Flink->Blink = e;
    h->Flink = e;
}
inline bool RemoveEntryList(PLIST_ENTRY e) {
    PLIST_ENTRY f = e->Flink, b = e->Blink;
    b->Flink = f;
    f->Blink = b;
    return f == b;
}
inline PLIST_ENTRY RemoveHeadList(PLIST_ENTRY h) {
    PLIST_ENTRY e = h->Flink;
    RemoveEntryList(e);
    return e;
}
#define CONTAINING_RECORD(address, type, field) \
    (reinterpret_cast<type*>(reinterpret_cast<char*>(address) - offsetof(type, field)))

// ---------------------------------------------------------------- status codes
#define NT_SUCCESS(s) (static_cast<NTSTATUS>(s) >= 0)
// Severity 3: an error. The I/O manager copies no output back for one.
#define NT_ERROR(s) ((static_cast<ULONG>(s) >> 30) == 3)
constexpr NTSTATUS STATUS_SUCCESS = 0x00000000;
constexpr NTSTATUS STATUS_WAIT_0 = 0x00000000;
constexpr NTSTATUS STATUS_TIMEOUT = 0x00000102;
constexpr NTSTATUS STATUS_PENDING = 0x00000103;
constexpr NTSTATUS STATUS_MORE_PROCESSING_REQUIRED = static_cast<NTSTATUS>(0xC0000016);
constexpr NTSTATUS STATUS_CONTINUE_COMPLETION = STATUS_SUCCESS;
constexpr NTSTATUS STATUS_UNSUCCESSFUL = static_cast<NTSTATUS>(0xC0000001);
constexpr NTSTATUS STATUS_NOT_IMPLEMENTED = static_cast<NTSTATUS>(0xC0000002);
constexpr NTSTATUS STATUS_INVALID_HANDLE = static_cast<NTSTATUS>(0xC0000008);
constexpr NTSTATUS STATUS_INVALID_PARAMETER = static_cast<NTSTATUS>(0xC000000D);
constexpr NTSTATUS STATUS_NO_SUCH_DEVICE = static_cast<NTSTATUS>(0xC000000E);
constexpr NTSTATUS STATUS_INVALID_DEVICE_REQUEST = static_cast<NTSTATUS>(0xC0000010);
constexpr NTSTATUS STATUS_ACCESS_VIOLATION = static_cast<NTSTATUS>(0xC0000005);
constexpr NTSTATUS STATUS_ACCESS_DENIED = static_cast<NTSTATUS>(0xC0000022);
constexpr NTSTATUS STATUS_BUFFER_TOO_SMALL = static_cast<NTSTATUS>(0xC0000023);
constexpr NTSTATUS STATUS_OBJECT_TYPE_MISMATCH = static_cast<NTSTATUS>(0xC0000024);
constexpr NTSTATUS STATUS_OBJECT_NAME_NOT_FOUND = static_cast<NTSTATUS>(0xC0000034);
constexpr NTSTATUS STATUS_DELETE_PENDING = static_cast<NTSTATUS>(0xC0000056);
constexpr NTSTATUS STATUS_INSUFFICIENT_RESOURCES = static_cast<NTSTATUS>(0xC000009A);
constexpr NTSTATUS STATUS_NO_MEMORY = static_cast<NTSTATUS>(0xC0000017);
constexpr NTSTATUS STATUS_DEVICE_DATA_ERROR = static_cast<NTSTATUS>(0xC000009C);
constexpr NTSTATUS STATUS_DEVICE_NOT_CONNECTED = static_cast<NTSTATUS>(0xC000009D);
constexpr NTSTATUS STATUS_IO_TIMEOUT = static_cast<NTSTATUS>(0xC00000B5);
constexpr NTSTATUS STATUS_DEVICE_DOES_NOT_EXIST = static_cast<NTSTATUS>(0xC00000C0);
constexpr NTSTATUS STATUS_NOT_SUPPORTED = static_cast<NTSTATUS>(0xC00000BB);
constexpr NTSTATUS STATUS_CANCELLED = static_cast<NTSTATUS>(0xC0000120);
constexpr NTSTATUS STATUS_INVALID_DEVICE_STATE = static_cast<NTSTATUS>(0xC0000184);
constexpr NTSTATUS STATUS_DEVICE_BUSY = static_cast<NTSTATUS>(0x80000011);
constexpr NTSTATUS STATUS_BUFFER_OVERFLOW = static_cast<NTSTATUS>(0x80000005);

// ---------------------------------------------------------------- IRQL
constexpr KIRQL PASSIVE_LEVEL = 0;
constexpr KIRQL APC_LEVEL = 1;
constexpr KIRQL DISPATCH_LEVEL = 2;
KIRQL KeGetCurrentIrql();
void KeRaiseIrql(KIRQL newIrql, KIRQL* oldIrql);
void KeLowerIrql(KIRQL newIrql);
KIRQL KeRaiseIrqlToDpcLevel();

// ---------------------------------------------------------------- pool
enum POOL_TYPE { NonPagedPool = 0, PagedPool = 1, NonPagedPoolNx = 512 };
// Tags are written as in Windows source: the four characters reversed into a ULONG.
constexpr ULONG MakePoolTag(const char (&t)[5]) {
    return static_cast<ULONG>(static_cast<uint8_t>(t[0])) | (static_cast<ULONG>(static_cast<uint8_t>(t[1])) << 8) |
           (static_cast<ULONG>(static_cast<uint8_t>(t[2])) << 16) | (static_cast<ULONG>(static_cast<uint8_t>(t[3])) << 24);
}
PVOID ExAllocatePoolWithTag(POOL_TYPE type, SIZE_T bytes, ULONG tag);
void ExFreePoolWithTag(PVOID p, ULONG tag);
void ExFreePool(PVOID p);

// ---------------------------------------------------------------- spin locks
// A spin lock that knows its owner, so the verifier can catch a release by a
// thread that does not hold it and a recursive acquire.
struct KSPIN_LOCK {
    void* volatile owner;  // owning thread token, null when free
    volatile int locked;
};
using PKSPIN_LOCK = KSPIN_LOCK*;
void KeInitializeSpinLock(PKSPIN_LOCK lock);
void KeAcquireSpinLock(PKSPIN_LOCK lock, KIRQL* oldIrql);
void KeReleaseSpinLock(PKSPIN_LOCK lock, KIRQL oldIrql);
void KeAcquireSpinLockAtDpcLevel(PKSPIN_LOCK lock);
void KeReleaseSpinLockFromDpcLevel(PKSPIN_LOCK lock);

// ---------------------------------------------------------------- interlocked
LONG InterlockedIncrement(volatile LONG* v);
LONG InterlockedDecrement(volatile LONG* v);
LONG InterlockedExchange(volatile LONG* v, LONG value);
LONG InterlockedExchangeAdd(volatile LONG* v, LONG value);
LONG InterlockedCompareExchange(volatile LONG* v, LONG exchange, LONG comparand);
LONG InterlockedOr(volatile LONG* v, LONG value);
LONG InterlockedAnd(volatile LONG* v, LONG value);
PVOID InterlockedExchangePointer(PVOID volatile* target, PVOID value);
PVOID InterlockedCompareExchangePointer(PVOID volatile* target, PVOID exchange, PVOID comparand);
LONG64 InterlockedExchange64(volatile LONG64* v, LONG64 value);
LONG64 InterlockedExchangeAdd64(volatile LONG64* v, LONG64 value);
LONG64 InterlockedCompareExchange64(volatile LONG64* v, LONG64 exchange, LONG64 comparand);

// ---------------------------------------------------------------- barrier reads and writes
// Single, untorn accesses to a naturally aligned word that other processors
// read or write at the same time. NoFence orders nothing around the access;
// Acquire keeps later accesses after the read, Release keeps earlier accesses
// before the write. Inline, as on Windows: they sit in per-sample loops.
inline LONG ReadAcquire(const volatile LONG* source) { return __atomic_load_n(source, __ATOMIC_ACQUIRE); }
inline LONG ReadNoFence(const volatile LONG* source) { return __atomic_load_n(source, __ATOMIC_RELAXED); }
inline void WriteRelease(volatile LONG* destination, LONG value) {
    __atomic_store_n(destination, value, __ATOMIC_RELEASE);
}
inline void WriteNoFence(volatile LONG* destination, LONG value) {
    __atomic_store_n(destination, value, __ATOMIC_RELAXED);
}
inline LONG64 ReadAcquire64(const volatile LONG64* source) { return __atomic_load_n(source, __ATOMIC_ACQUIRE); }
inline LONG64 ReadNoFence64(const volatile LONG64* source) { return __atomic_load_n(source, __ATOMIC_RELAXED); }
inline void WriteRelease64(volatile LONG64* destination, LONG64 value) {
    __atomic_store_n(destination, value, __ATOMIC_RELEASE);
}
inline void WriteNoFence64(volatile LONG64* destination, LONG64 value) {
    __atomic_store_n(destination, value, __ATOMIC_RELAXED);
}
inline PVOID ReadPointerAcquire(PVOID const volatile* source) { return __atomic_load_n(source, __ATOMIC_ACQUIRE); }
inline PVOID ReadPointerNoFence(PVOID const volatile* source) { return __atomic_load_n(source, __ATOMIC_RELAXED); }
inline void WritePointerRelease(PVOID volatile* destination, PVOID value) {
    __atomic_store_n(destination, value, __ATOMIC_RELEASE);
}
inline void WritePointerNoFence(PVOID volatile* destination, PVOID value) {
    __atomic_store_n(destination, value, __ATOMIC_RELAXED);
}
inline UCHAR ReadUCharNoFence(const volatile UCHAR* source) { return __atomic_load_n(source, __ATOMIC_RELAXED); }
inline void WriteUCharNoFence(volatile UCHAR* destination, UCHAR value) {
    __atomic_store_n(destination, value, __ATOMIC_RELAXED);
}
inline BOOLEAN ReadBooleanAcquire(const volatile BOOLEAN* source) { return __atomic_load_n(source, __ATOMIC_ACQUIRE); }
inline ULONG ReadULongAcquire(const volatile ULONG* source) { return __atomic_load_n(source, __ATOMIC_ACQUIRE); }
inline ULONG ReadULongNoFence(const volatile ULONG* source) { return __atomic_load_n(source, __ATOMIC_RELAXED); }
inline void WriteULongRelease(volatile ULONG* destination, ULONG value) {
    __atomic_store_n(destination, value, __ATOMIC_RELEASE);
}
inline void WriteULongNoFence(volatile ULONG* destination, ULONG value) {
    __atomic_store_n(destination, value, __ATOMIC_RELAXED);
}
inline ULONG64 ReadULong64Acquire(const volatile ULONG64* source) { return __atomic_load_n(source, __ATOMIC_ACQUIRE); }
inline ULONG64 ReadULong64NoFence(const volatile ULONG64* source) { return __atomic_load_n(source, __ATOMIC_RELAXED); }
inline void WriteULong64Release(volatile ULONG64* destination, ULONG64 value) {
    __atomic_store_n(destination, value, __ATOMIC_RELEASE);
}
inline void WriteULong64NoFence(volatile ULONG64* destination, ULONG64 value) {
    __atomic_store_n(destination, value, __ATOMIC_RELAXED);
}

// ---------------------------------------------------------------- processor features
// Features the processor has and the system lets kernel code use (AVX2 only
// where the system also saves the AVX state for threads).
constexpr ULONG PF_SSSE3_INSTRUCTIONS_AVAILABLE = 36;
constexpr ULONG PF_AVX2_INSTRUCTIONS_AVAILABLE = 40;
BOOLEAN ExIsProcessorFeaturePresent(ULONG feature);

// ---------------------------------------------------------------- extended processor state
// Kernel code that touches vector registers beyond what the kernel saves for
// it (on x64: the AVX upper halves, at any IRQL) brackets that use with a save
// and a restore. Saves nest per thread and are restored in reverse order, on
// the saving thread, at the IRQL of the save; callable at IRQL <= DISPATCH_LEVEL.
// A save can fail (no room for the state): the caller then stays off the
// vector path.
constexpr ULONG64 XSTATE_MASK_LEGACY_FLOATING_POINT = 1ull << 0;
constexpr ULONG64 XSTATE_MASK_LEGACY_SSE = 1ull << 1;
constexpr ULONG64 XSTATE_MASK_LEGACY = XSTATE_MASK_LEGACY_FLOATING_POINT | XSTATE_MASK_LEGACY_SSE;
constexpr ULONG64 XSTATE_MASK_GSSE = 1ull << 2;
constexpr ULONG64 XSTATE_MASK_AVX = XSTATE_MASK_GSSE;

// Opaque to drivers; the size of the x64 kernel's record. The registers
// themselves go to an area the kernel finds for the save.
struct XSTATE_SAVE {
    XSTATE_SAVE* PlatformPrevious;  // the save this one nests in
    PVOID PlatformThread;
    ULONG64 PlatformFeatures;
    PVOID PlatformArea;
    ULONG PlatformMagic;
    KIRQL PlatformIrql;
    ULONG64 PlatformReserved[2];
};
using PXSTATE_SAVE = XSTATE_SAVE*;
static_assert(sizeof(XSTATE_SAVE) == 56, "extended state save record is 56 bytes");
NTSTATUS KeSaveExtendedProcessorState(ULONG64 features, PXSTATE_SAVE save);
void KeRestoreExtendedProcessorState(PXSTATE_SAVE save);
// Not a Windows routine: the CPU does not tell a kernel that a thread used
// registers nobody saved, it just corrupts them for whoever it interrupted.
// Vector kernels call this where they enter such code so that the stand-in
// can see the use; it is a verifier violation ("avx-without-saved-state")
// unless a live save of this thread covers `features`.
void KeNoteExtendedStateUse(ULONG64 features);

// ---------------------------------------------------------------- dispatcher objects
enum EVENT_TYPE { NotificationEvent = 0, SynchronizationEvent = 1 };
enum KWAIT_REASON { Executive = 0, UserRequest = 6 };
constexpr KPROCESSOR_MODE KernelMode = 0;
constexpr KPROCESSOR_MODE UserMode = 1;
constexpr KPRIORITY IO_NO_INCREMENT = 0;
constexpr KPRIORITY EVENT_INCREMENT = 1;

// Laid out as on Windows: the wait list head points at itself once
// KeInitializeEvent has run, so no static initialiser or copy makes a usable
// event. The platform reports an event used without it.
struct DISPATCHER_HEADER {
    UCHAR Type;  // EVENT_TYPE
    volatile LONG SignalState;
    LIST_ENTRY WaitListHead;
};
struct KEVENT {
    DISPATCHER_HEADER Header;
};
static_assert(sizeof(KEVENT) == 24, "an event is 24 bytes, as on x64 Windows");
using PKEVENT = KEVENT*;
void KeInitializeEvent(PKEVENT event, EVENT_TYPE type, BOOLEAN state);
LONG KeSetEvent(PKEVENT event, KPRIORITY increment, BOOLEAN wait);
void KeClearEvent(PKEVENT event);
LONG KeResetEvent(PKEVENT event);
LONG KeReadStateEvent(PKEVENT event);
// timeout: null waits forever; negative is relative, in 100 ns units.
NTSTATUS KeWaitForSingleObject(PVOID object, KWAIT_REASON reason, KPROCESSOR_MODE mode, BOOLEAN alertable,
                               PLARGE_INTEGER timeout);
NTSTATUS KeDelayExecutionThread(KPROCESSOR_MODE mode, BOOLEAN alertable, PLARGE_INTEGER interval);
LARGE_INTEGER KeQueryPerformanceCounter(PLARGE_INTEGER frequency);
void KeQuerySystemTime(PLARGE_INTEGER time);

// ---------------------------------------------------------------- debug output
constexpr ULONG DPFLTR_IHVDRIVER_ID = 77;
ULONG DbgPrintEx(ULONG componentId, ULONG level, const char* format, ...) __attribute__((format(printf, 3, 4)));
ULONG DbgPrint(const char* format, ...) __attribute__((format(printf, 1, 2)));

// ---------------------------------------------------------------- objects, handles
struct OBJECT_TYPE;
using POBJECT_TYPE = OBJECT_TYPE*;
extern POBJECT_TYPE* ExEventObjectType;
extern POBJECT_TYPE* IoFileObjectType;
constexpr ACCESS_MASK EVENT_MODIFY_STATE = 0x0002;
constexpr ACCESS_MASK SYNCHRONIZE = 0x00100000;
NTSTATUS ObReferenceObjectByHandle(HANDLE handle, ACCESS_MASK access, POBJECT_TYPE type, KPROCESSOR_MODE mode,
                                   PVOID* object, PVOID handleInformation);
void ObReferenceObject(PVOID object);
void ObDereferenceObject(PVOID object);

// ---------------------------------------------------------------- caller memory
// Reading and writing an address of the calling process. On Windows this is a
// probe and copy under an exception handler; here the platform checks the
// range against the caller's address space. A range outside user space or not
// accessible for the access gives STATUS_ACCESS_VIOLATION and copies nothing.
NTSTATUS MmCopyFromCaller(PVOID destination, ULONG64 callerAddress, SIZE_T length);
NTSTATUS MmCopyToCaller(ULONG64 callerAddress, const void* source, SIZE_T length);
// The check alone (ProbeForRead / ProbeForWrite without the exception).
NTSTATUS MmProbeCaller(ULONG64 callerAddress, SIZE_T length, BOOLEAN write);

// ---------------------------------------------------------------- structured exceptions
// Some routines raise an exception rather than return a failure (mapping
// locked pages into a user process is one); the caller guards them with
// __try / __except, or the machine stops as Windows would on an exception no
// handler takes. Only what drivers here need: a handler runs for every
// raised status, and GetExceptionCode() inside it gives that status.
struct PLATFORM_EXCEPTION {
    NTSTATUS Status;
};
constexpr LONG EXCEPTION_EXECUTE_HANDLER = 1;
#define __try try
#define __except(filter) catch (const PLATFORM_EXCEPTION& platformException)
#define GetExceptionCode() (platformException.Status)
[[noreturn]] void ExRaiseStatus(NTSTATUS status);

// ---------------------------------------------------------------- MDLs and mapping
struct MDL {
    MDL* Next;
    CSHORT Size;
    CSHORT MdlFlags;
    PVOID StartVa;
    ULONG ByteCount;
    ULONG ByteOffset;
    PVOID MappedSystemVa;
};
using PMDL = MDL*;
enum MEMORY_CACHING_TYPE { MmNonCached = 0, MmCached = 1 };
enum MM_PAGE_PRIORITY { LowPagePriority = 0, NormalPagePriority = 16, HighPagePriority = 32 };

// ---------------------------------------------------------------- I/O
struct DRIVER_OBJECT;
struct DEVICE_OBJECT;
struct IRP;
struct IO_STACK_LOCATION;
struct FILE_OBJECT;
using PDRIVER_OBJECT = DRIVER_OBJECT*;
using PDEVICE_OBJECT = DEVICE_OBJECT*;
using PIRP = IRP*;
using PIO_STACK_LOCATION = IO_STACK_LOCATION*;
using PFILE_OBJECT = FILE_OBJECT*;

PMDL IoAllocateMdl(PVOID virtualAddress, ULONG length, BOOLEAN secondaryBuffer, BOOLEAN chargeQuota, PIRP irp);
void IoFreeMdl(PMDL mdl);
void MmBuildMdlForNonPagedPool(PMDL mdl);
// Mapping into UserMode maps into the calling process and returns its address
// there; when the process cannot take it, it raises (ExRaiseStatus) whatever
// bugCheckOnFailure says. KernelMode returns the system address.
PVOID MmMapLockedPagesSpecifyCache(PMDL mdl, KPROCESSOR_MODE mode, MEMORY_CACHING_TYPE cache, PVOID requestedAddress,
                                   ULONG bugCheckOnFailure, ULONG priority);
void MmUnmapLockedPages(PVOID baseAddress, PMDL mdl);

using DRIVER_DISPATCH = NTSTATUS(PDEVICE_OBJECT, PIRP);
using PDRIVER_DISPATCH = DRIVER_DISPATCH*;
using DRIVER_ADD_DEVICE = NTSTATUS(PDRIVER_OBJECT, PDEVICE_OBJECT);
using PDRIVER_ADD_DEVICE = DRIVER_ADD_DEVICE*;
using DRIVER_UNLOAD = void(PDRIVER_OBJECT);
using PDRIVER_UNLOAD = DRIVER_UNLOAD*;
using IO_COMPLETION_ROUTINE = NTSTATUS(PDEVICE_OBJECT, PIRP, PVOID);
using PIO_COMPLETION_ROUTINE = IO_COMPLETION_ROUTINE*;
using DRIVER_CANCEL = void(PDEVICE_OBJECT, PIRP);
using PDRIVER_CANCEL = DRIVER_CANCEL*;

constexpr UCHAR IRP_MJ_CREATE = 0x00;
constexpr UCHAR IRP_MJ_CLOSE = 0x02;
constexpr UCHAR IRP_MJ_READ = 0x03;
constexpr UCHAR IRP_MJ_WRITE = 0x04;
constexpr UCHAR IRP_MJ_DEVICE_CONTROL = 0x0e;
constexpr UCHAR IRP_MJ_INTERNAL_DEVICE_CONTROL = 0x0f;
constexpr UCHAR IRP_MJ_CLEANUP = 0x12;
constexpr UCHAR IRP_MJ_POWER = 0x16;
constexpr UCHAR IRP_MJ_SYSTEM_CONTROL = 0x17;
constexpr UCHAR IRP_MJ_PNP = 0x1b;
constexpr UCHAR IRP_MJ_MAXIMUM_FUNCTION = 0x1b;

constexpr UCHAR IRP_MN_START_DEVICE = 0x00;
constexpr UCHAR IRP_MN_QUERY_REMOVE_DEVICE = 0x01;
constexpr UCHAR IRP_MN_REMOVE_DEVICE = 0x02;
constexpr UCHAR IRP_MN_CANCEL_REMOVE_DEVICE = 0x03;
constexpr UCHAR IRP_MN_STOP_DEVICE = 0x04;
constexpr UCHAR IRP_MN_QUERY_STOP_DEVICE = 0x05;
constexpr UCHAR IRP_MN_CANCEL_STOP_DEVICE = 0x06;
constexpr UCHAR IRP_MN_QUERY_DEVICE_RELATIONS = 0x07;
constexpr UCHAR IRP_MN_QUERY_INTERFACE = 0x08;
constexpr UCHAR IRP_MN_QUERY_CAPABILITIES = 0x09;
constexpr UCHAR IRP_MN_QUERY_RESOURCES = 0x0A;
constexpr UCHAR IRP_MN_QUERY_RESOURCE_REQUIREMENTS = 0x0B;
constexpr UCHAR IRP_MN_QUERY_DEVICE_TEXT = 0x0C;
constexpr UCHAR IRP_MN_FILTER_RESOURCE_REQUIREMENTS = 0x0D;
constexpr UCHAR IRP_MN_READ_CONFIG = 0x0F;
constexpr UCHAR IRP_MN_WRITE_CONFIG = 0x10;
constexpr UCHAR IRP_MN_EJECT = 0x11;
constexpr UCHAR IRP_MN_SET_LOCK = 0x12;
constexpr UCHAR IRP_MN_QUERY_ID = 0x13;
constexpr UCHAR IRP_MN_QUERY_PNP_DEVICE_STATE = 0x14;
constexpr UCHAR IRP_MN_QUERY_BUS_INFORMATION = 0x15;
constexpr UCHAR IRP_MN_DEVICE_USAGE_NOTIFICATION = 0x16;
constexpr UCHAR IRP_MN_SURPRISE_REMOVAL = 0x17;
constexpr UCHAR IRP_MN_QUERY_LEGACY_BUS_INFORMATION = 0x18;
constexpr UCHAR IRP_MN_WAIT_WAKE = 0x00;
constexpr UCHAR IRP_MN_POWER_SEQUENCE = 0x01;
constexpr UCHAR IRP_MN_SET_POWER = 0x02;
constexpr UCHAR IRP_MN_QUERY_POWER = 0x03;

// Device types, characteristics, flags.
constexpr ULONG FILE_DEVICE_UNKNOWN = 0x22;
constexpr ULONG FILE_DEVICE_BUS_EXTENDER = 0x2a;
constexpr ULONG FILE_DEVICE_SECURE_OPEN = 0x100;
constexpr ULONG FILE_AUTOGENERATED_DEVICE_NAME = 0x80;
constexpr ULONG DO_BUFFERED_IO = 0x04;
constexpr ULONG DO_DEVICE_INITIALIZING = 0x80;
constexpr ULONG DO_POWER_PAGABLE = 0x2000;
constexpr ULONG DO_BUS_ENUMERATED_DEVICE = 0x1000;

constexpr ULONG METHOD_BUFFERED = 0;
constexpr ULONG METHOD_NEITHER = 3;
constexpr ULONG FILE_ANY_ACCESS = 0;
constexpr ULONG CTL_CODE(ULONG deviceType, ULONG function, ULONG method, ULONG access) {
    return (deviceType << 16) | (access << 14) | (function << 2) | method;
}

struct IO_STATUS_BLOCK {
    NTSTATUS Status;
    ULONG_PTR Information;
};

struct INTERFACE {
    USHORT Size;
    USHORT Version;
    PVOID Context;
    void (*InterfaceReference)(PVOID);
    void (*InterfaceDereference)(PVOID);
};
using PINTERFACE = INTERFACE*;

enum DEVICE_RELATION_TYPE { BusRelations = 0, EjectionRelations = 1, PowerRelations = 2, RemovalRelations = 3,
                            TargetDeviceRelation = 4 };
enum BUS_QUERY_ID_TYPE { BusQueryDeviceID = 0, BusQueryHardwareIDs = 1, BusQueryCompatibleIDs = 2,
                         BusQueryInstanceID = 3 };
enum SYSTEM_POWER_STATE { PowerSystemUnspecified = 0, PowerSystemWorking = 1, PowerSystemSleeping1 = 2,
                          PowerSystemSleeping2 = 3, PowerSystemSleeping3 = 4, PowerSystemHibernate = 5,
                          PowerSystemShutdown = 6, PowerSystemMaximum = 7 };
enum DEVICE_POWER_STATE { PowerDeviceUnspecified = 0, PowerDeviceD0 = 1, PowerDeviceD1 = 2, PowerDeviceD2 = 3,
                          PowerDeviceD3 = 4 };
enum POWER_STATE_TYPE { SystemPowerState = 0, DevicePowerState = 1 };
union POWER_STATE {
    SYSTEM_POWER_STATE SystemState;
    DEVICE_POWER_STATE DeviceState;
};

struct DEVICE_CAPABILITIES {
    USHORT Size;
    USHORT Version;
    ULONG Flags;
    ULONG Address;
    ULONG UINumber;
    DEVICE_POWER_STATE DeviceState[7];
    SYSTEM_POWER_STATE SystemWake;
    DEVICE_POWER_STATE DeviceWake;
    ULONG D1Latency;
    ULONG D2Latency;
    ULONG D3Latency;
};
static_assert(sizeof(DEVICE_CAPABILITIES) == 64, "capabilities record is 64 bytes");

struct DEVICE_RELATIONS {
    ULONG Count;
    PDEVICE_OBJECT Objects[1];
};

constexpr UCHAR SL_PENDING_RETURNED = 0x01;
constexpr UCHAR SL_INVOKE_ON_CANCEL = 0x20;
constexpr UCHAR SL_INVOKE_ON_SUCCESS = 0x40;
constexpr UCHAR SL_INVOKE_ON_ERROR = 0x80;

struct IO_STACK_LOCATION {
    UCHAR MajorFunction;
    UCHAR MinorFunction;
    UCHAR Flags;
    UCHAR Control;
    union {
        // Pointer-aligned as on 64-bit Windows, so Others.Argument1 and
        // Argument2 never overlap the control code.
        struct {
            alignas(8) ULONG OutputBufferLength;
            alignas(8) ULONG InputBufferLength;
            alignas(8) ULONG IoControlCode;
            PVOID Type3InputBuffer;
        } DeviceIoControl;
        struct {
            const GUID* InterfaceType;
            USHORT Size;
            USHORT Version;
            PINTERFACE Interface;
            PVOID InterfaceSpecificData;
        } QueryInterface;
        struct {
            DEVICE_CAPABILITIES* Capabilities;
        } DeviceCapabilities;
        struct {
            DEVICE_RELATION_TYPE Type;
        } QueryDeviceRelations;
        struct {
            BUS_QUERY_ID_TYPE IdType;
        } QueryId;
        struct {
            ULONG SystemContext;
            POWER_STATE_TYPE Type;
            POWER_STATE State;
            ULONG ShutdownType;
        } Power;
        struct {
            PVOID Argument1;
            PVOID Argument2;
            PVOID Argument3;
            PVOID Argument4;
        } Others;
    } Parameters;
    PDEVICE_OBJECT DeviceObject;
    PFILE_OBJECT FileObject;
    PIO_COMPLETION_ROUTINE CompletionRoutine;
    PVOID Context;
};

struct KDEVICE_QUEUE_ENTRY {
    LIST_ENTRY DeviceListEntry;
};

struct IRP {
    CSHORT Type;
    USHORT Size;
    PMDL MdlAddress;
    ULONG Flags;
    union {
        PVOID SystemBuffer;
    } AssociatedIrp;
    IO_STATUS_BLOCK IoStatus;
    KPROCESSOR_MODE RequestorMode;
    BOOLEAN PendingReturned;
    CHAR StackCount;
    CHAR CurrentLocation;
    volatile BOOLEAN Cancel;
    KIRQL CancelIrql;
    PDRIVER_CANCEL volatile CancelRoutine;
    PVOID UserBuffer;
    struct {
        struct {
            PVOID DriverContext[4];
            LIST_ENTRY ListEntry;
            PIO_STACK_LOCATION CurrentStackLocation;
            PFILE_OBJECT OriginalFileObject;
        } Overlay;
    } Tail;
    // Platform bookkeeping (the verifier's view of the request).
    ULONG PlatformMagic;
    volatile LONG PlatformState;
    void* PlatformOwner;  // I/O manager record for requests it built
    PIO_STACK_LOCATION PlatformStack;
};

struct DRIVER_EXTENSION {
    PDRIVER_OBJECT DriverObject;
    PDRIVER_ADD_DEVICE AddDevice;
};

struct DRIVER_OBJECT {
    CSHORT Type;
    CSHORT Size;
    PDEVICE_OBJECT DeviceObject;  // first device created by this driver
    ULONG Flags;
    DRIVER_EXTENSION* DriverExtension;
    UNICODE_STRING DriverName;
    PDRIVER_UNLOAD DriverUnload;
    PDRIVER_DISPATCH MajorFunction[IRP_MJ_MAXIMUM_FUNCTION + 1];
    DRIVER_EXTENSION PlatformExtension;
    PVOID PlatformContext;  // owner's context for built-in platform drivers
};

struct DEVICE_OBJECT {
    CSHORT Type;
    USHORT Size;
    LONG ReferenceCount;
    PDRIVER_OBJECT DriverObject;
    PDEVICE_OBJECT NextDevice;      // next device of the same driver
    PDEVICE_OBJECT AttachedDevice;  // device attached on top of this one
    ULONG Flags;
    ULONG Characteristics;
    PVOID DeviceExtension;
    ULONG DeviceType;
    CHAR StackSize;
    // Platform bookkeeping.
    PDEVICE_OBJECT PlatformLowerDevice;  // device this one is attached to
    ULONG PlatformMagic;
    PVOID PlatformPnpNode;  // the PnP manager's node, for physical devices
};

struct FILE_OBJECT {
    CSHORT Type;
    CSHORT Size;
    PDEVICE_OBJECT DeviceObject;
    PVOID FsContext;
    PVOID FsContext2;
    UNICODE_STRING FileName;
    PVOID PlatformOwner;
};

// Devices and stacks.
NTSTATUS IoCreateDevice(PDRIVER_OBJECT driver, ULONG extensionSize, PUNICODE_STRING name, ULONG deviceType,
                        ULONG characteristics, BOOLEAN exclusive, PDEVICE_OBJECT* device);
void IoDeleteDevice(PDEVICE_OBJECT device);
PDEVICE_OBJECT IoAttachDeviceToDeviceStack(PDEVICE_OBJECT source, PDEVICE_OBJECT target);
void IoDetachDevice(PDEVICE_OBJECT lower);
PDEVICE_OBJECT IoGetAttachedDeviceReference(PDEVICE_OBJECT device);
BOOLEAN IoIsWdmVersionAvailable(UCHAR major, UCHAR minor);
void IoInvalidateDeviceRelations(PDEVICE_OBJECT pdo, DEVICE_RELATION_TYPE type);

// Requests.
PIRP IoAllocateIrp(CHAR stackSize, BOOLEAN chargeQuota);
void IoFreeIrp(PIRP irp);
void IoReuseIrp(PIRP irp, NTSTATUS status);
PIRP IoBuildDeviceIoControlRequest(ULONG code, PDEVICE_OBJECT device, PVOID input, ULONG inputLength, PVOID output,
                                   ULONG outputLength, BOOLEAN internal, PKEVENT event, IO_STATUS_BLOCK* ioStatus);
// A request of one of the majors a file system driver serves, for a kernel
// caller that waits on `event` (PnP and power here; read, write, flush and
// shutdown are not built by this platform and give null, as does a failed
// allocation). The status block and event are the caller's; the request is
// freed by the I/O manager when it completes. IoStatus starts as
// STATUS_SUCCESS: a PnP request must be preset to STATUS_NOT_SUPPORTED by its
// sender.
PIRP IoBuildSynchronousFsdRequest(UCHAR majorFunction, PDEVICE_OBJECT device, PVOID buffer, ULONG length,
                                  PLARGE_INTEGER startingOffset, PKEVENT event, IO_STATUS_BLOCK* ioStatus);
NTSTATUS IofCallDriver(PDEVICE_OBJECT device, PIRP irp);
#define IoCallDriver IofCallDriver
void IofCompleteRequest(PIRP irp, KPRIORITY increment);
#define IoCompleteRequest IofCompleteRequest
BOOLEAN IoCancelIrp(PIRP irp);
void IoAcquireCancelSpinLock(KIRQL* irql);
void IoReleaseCancelSpinLock(KIRQL irql);

inline PIO_STACK_LOCATION IoGetCurrentIrpStackLocation(PIRP irp) { return irp->Tail.Overlay.CurrentStackLocation; }
inline PIO_STACK_LOCATION IoGetNextIrpStackLocation(PIRP irp) { return irp->Tail.Overlay.CurrentStackLocation - 1; }
inline void IoSkipCurrentIrpStackLocation(PIRP irp) {
    irp->CurrentLocation++;
    irp->Tail.Overlay.CurrentStackLocation++;
}
inline void IoSetNextIrpStackLocation(PIRP irp) {
    irp->CurrentLocation--;
    irp->Tail.Overlay.CurrentStackLocation--;
}
inline void IoCopyCurrentIrpStackLocationToNext(PIRP irp) {
    PIO_STACK_LOCATION cur = IoGetCurrentIrpStackLocation(irp);
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    std::memcpy(next, cur, offsetof(IO_STACK_LOCATION, CompletionRoutine));
    next->Control = 0;
}
inline void IoMarkIrpPending(PIRP irp) { IoGetCurrentIrpStackLocation(irp)->Control |= SL_PENDING_RETURNED; }
inline void IoSetCompletionRoutine(PIRP irp, PIO_COMPLETION_ROUTINE routine, PVOID context, BOOLEAN onSuccess,
                                   BOOLEAN onError, BOOLEAN onCancel) {
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->CompletionRoutine = routine;
    next->Context = context;
    next->Control = 0;
    if (onSuccess) next->Control |= SL_INVOKE_ON_SUCCESS;
    if (onError) next->Control |= SL_INVOKE_ON_ERROR;
    if (onCancel) next->Control |= SL_INVOKE_ON_CANCEL;
}
inline PDRIVER_CANCEL IoSetCancelRoutine(PIRP irp, PDRIVER_CANCEL routine) {
    return __atomic_exchange_n(&irp->CancelRoutine, routine, __ATOMIC_SEQ_CST);
}

// Remove lock.
struct IO_REMOVE_LOCK {
    volatile LONG IoCount;
    volatile BOOLEAN Removed;
    KEVENT RemoveEvent;
    ULONG AllocateTag;
};
using PIO_REMOVE_LOCK = IO_REMOVE_LOCK*;
void IoInitializeRemoveLock(PIO_REMOVE_LOCK lock, ULONG tag, ULONG maxLockedMinutes, ULONG highWatermark);
NTSTATUS IoAcquireRemoveLock(PIO_REMOVE_LOCK lock, PVOID tag);
void IoReleaseRemoveLock(PIO_REMOVE_LOCK lock, PVOID tag);
void IoReleaseRemoveLockAndWait(PIO_REMOVE_LOCK lock, PVOID tag);

// Cancel-safe queue.
struct IO_CSQ;
using PIO_CSQ = IO_CSQ*;
using IO_CSQ_INSERT_IRP = void(PIO_CSQ, PIRP);
using IO_CSQ_REMOVE_IRP = void(PIO_CSQ, PIRP);
using IO_CSQ_PEEK_NEXT_IRP = PIRP(PIO_CSQ, PIRP, PVOID);
using IO_CSQ_ACQUIRE_LOCK = void(PIO_CSQ, KIRQL*);
using IO_CSQ_RELEASE_LOCK = void(PIO_CSQ, KIRQL);
using IO_CSQ_COMPLETE_CANCELED_IRP = void(PIO_CSQ, PIRP);
struct IO_CSQ {
    ULONG Type;
    IO_CSQ_INSERT_IRP* CsqInsertIrp;
    IO_CSQ_REMOVE_IRP* CsqRemoveIrp;
    IO_CSQ_PEEK_NEXT_IRP* CsqPeekNextIrp;
    IO_CSQ_ACQUIRE_LOCK* CsqAcquireLock;
    IO_CSQ_RELEASE_LOCK* CsqReleaseLock;
    IO_CSQ_COMPLETE_CANCELED_IRP* CsqCompleteCanceledIrp;
    PVOID ReservePointer;
};
struct IO_CSQ_IRP_CONTEXT {
    ULONG Type;
    PIRP Irp;
    PIO_CSQ Csq;
};
NTSTATUS IoCsqInitialize(PIO_CSQ csq, IO_CSQ_INSERT_IRP* insert, IO_CSQ_REMOVE_IRP* remove,
                         IO_CSQ_PEEK_NEXT_IRP* peek, IO_CSQ_ACQUIRE_LOCK* acquire, IO_CSQ_RELEASE_LOCK* release,
                         IO_CSQ_COMPLETE_CANCELED_IRP* completeCanceled);
void IoCsqInsertIrp(PIO_CSQ csq, PIRP irp, IO_CSQ_IRP_CONTEXT* context);
PIRP IoCsqRemoveNextIrp(PIO_CSQ csq, PVOID peekContext);
PIRP IoCsqRemoveIrp(PIO_CSQ csq, IO_CSQ_IRP_CONTEXT* context);

// Device interfaces.
NTSTATUS IoRegisterDeviceInterface(PDEVICE_OBJECT physicalDevice, const GUID* interfaceClass,
                                   PUNICODE_STRING referenceString, PUNICODE_STRING symbolicLinkName);
NTSTATUS IoSetDeviceInterfaceState(PUNICODE_STRING symbolicLinkName, BOOLEAN enable);

// Power (platform/kernel/PowerManager.cpp).
POWER_STATE PoSetPowerState(PDEVICE_OBJECT device, POWER_STATE_TYPE type, POWER_STATE state);
void PoStartNextPowerIrp(PIRP irp);
NTSTATUS PoCallDriver(PDEVICE_OBJECT device, PIRP irp);
using REQUEST_POWER_COMPLETE = void(PDEVICE_OBJECT device, UCHAR minorFunction, POWER_STATE state, PVOID context,
                                    IO_STATUS_BLOCK* ioStatus);
using PREQUEST_POWER_COMPLETE = REQUEST_POWER_COMPLETE*;
// Asks the power manager for a device power request (set, query or wait-wake)
// to the stack of `physicalDevice`; `completion` runs once it is done.
NTSTATUS PoRequestPowerIrp(PDEVICE_OBJECT physicalDevice, UCHAR minorFunction, POWER_STATE state,
                           PREQUEST_POWER_COMPLETE completion, PVOID context, PIRP* irp);

// ---------------------------------------------------------------- bus interface and DMA adapter
using PHYSICAL_ADDRESS = LARGE_INTEGER;
using PPHYSICAL_ADDRESS = PHYSICAL_ADDRESS*;
// {496B8280-6F25-11D0-BEAF-08002BE2092F}
inline constexpr GUID GUID_BUS_INTERFACE_STANDARD = {
    0x496B8280, 0x6F25, 0x11D0, {0xBE, 0xAF, 0x08, 0x00, 0x2B, 0xE2, 0x09, 0x2F}};

enum IO_ALLOCATION_ACTION { KeepObject = 1, DeallocateObject = 2, DeallocateObjectKeepRegisters = 3 };
using DRIVER_CONTROL = IO_ALLOCATION_ACTION(PDEVICE_OBJECT device, PIRP irp, PVOID mapRegisterBase, PVOID context);
using PDRIVER_CONTROL = DRIVER_CONTROL*;

struct DMA_OPERATIONS;
struct DMA_ADAPTER {
    USHORT Version;
    USHORT Size;
    DMA_OPERATIONS* DmaOperations;
};
using PDMA_ADAPTER = DMA_ADAPTER*;
struct DEVICE_DESCRIPTION;  // what a driver asks of an adapter; the simulated one looks at none of it

struct DMA_OPERATIONS {
    ULONG Size;
    void (*PutDmaAdapter)(PDMA_ADAPTER adapter);
    PVOID (*AllocateCommonBuffer)(PDMA_ADAPTER adapter, ULONG length, PPHYSICAL_ADDRESS logicalAddress,
                                  BOOLEAN cacheEnabled);
    void (*FreeCommonBuffer)(PDMA_ADAPTER adapter, ULONG length, PHYSICAL_ADDRESS logicalAddress, PVOID virtualAddress,
                             BOOLEAN cacheEnabled);
    NTSTATUS (*AllocateAdapterChannel)(PDMA_ADAPTER adapter, PDEVICE_OBJECT device, ULONG numberOfMapRegisters,
                                       PDRIVER_CONTROL executionRoutine, PVOID context);
    BOOLEAN (*FlushAdapterBuffers)(PDMA_ADAPTER adapter, PMDL mdl, PVOID mapRegisterBase, PVOID currentVa,
                                   ULONG length, BOOLEAN writeToDevice);
    void (*FreeAdapterChannel)(PDMA_ADAPTER adapter);
    void (*FreeMapRegisters)(PDMA_ADAPTER adapter, PVOID mapRegisterBase, ULONG numberOfMapRegisters);
    PHYSICAL_ADDRESS (*MapTransfer)(PDMA_ADAPTER adapter, PMDL mdl, PVOID mapRegisterBase, PVOID currentVa,
                                    PULONG length, BOOLEAN writeToDevice);
    ULONG (*GetDmaAlignment)(PDMA_ADAPTER adapter);
    ULONG (*ReadDmaCounter)(PDMA_ADAPTER adapter);
    NTSTATUS (*GetScatterGatherList)(PDMA_ADAPTER adapter, PDEVICE_OBJECT device, PMDL mdl, PVOID currentVa,
                                     ULONG length, PVOID executionRoutine, PVOID context, BOOLEAN writeToDevice);
    void (*PutScatterGatherList)(PDMA_ADAPTER adapter, PVOID scatterGather, BOOLEAN writeToDevice);
    NTSTATUS (*CalculateScatterGatherList)(PDMA_ADAPTER adapter, PMDL mdl, PVOID currentVa, ULONG length,
                                           PULONG scatterGatherListSize, PULONG numberOfMapRegisters);
    NTSTATUS (*BuildScatterGatherList)(PDMA_ADAPTER adapter, PDEVICE_OBJECT device, PMDL mdl, PVOID currentVa,
                                       ULONG length, PVOID executionRoutine, PVOID context, BOOLEAN writeToDevice,
                                       PVOID scatterGatherBuffer, ULONG scatterGatherLength);
    NTSTATUS (*BuildMdlFromScatterGatherList)(PDMA_ADAPTER adapter, PVOID scatterGather, PMDL originalMdl,
                                              PMDL* targetMdl);
    // The version 2 and 3 entries (adapter and transfer information, the Ex
    // forms, DMA domains, bounded and vector common buffers): no driver here
    // calls them, so they are slots of the table's full size.
    PVOID LaterVersionEntries[19];
};
static_assert(sizeof(DMA_ADAPTER) == 16, "DMA adapter record is 16 bytes");
static_assert(sizeof(DMA_OPERATIONS) == 280, "DMA operations table is 280 bytes");

struct BUS_INTERFACE_STANDARD {
    USHORT Size;
    USHORT Version;
    PVOID Context;
    void (*InterfaceReference)(PVOID context);
    void (*InterfaceDereference)(PVOID context);
    BOOLEAN (*TranslateBusAddress)(PVOID context, PHYSICAL_ADDRESS busAddress, ULONG length, PULONG addressSpace,
                                   PPHYSICAL_ADDRESS translatedAddress);
    PDMA_ADAPTER (*GetDmaAdapter)(PVOID context, DEVICE_DESCRIPTION* description, PULONG numberOfMapRegisters);
    ULONG (*SetBusData)(PVOID context, ULONG dataType, PVOID buffer, ULONG offset, ULONG length);
    ULONG (*GetBusData)(PVOID context, ULONG dataType, PVOID buffer, ULONG offset, ULONG length);
};
static_assert(sizeof(BUS_INTERFACE_STANDARD) == 64, "standard bus interface is 64 bytes");
static_assert(offsetof(BUS_INTERFACE_STANDARD, GetDmaAdapter) == 40, "GetDmaAdapter at 40");

// ---------------------------------------------------------------- strings (ntstrsafe)
// Formats into a buffer of cbDest bytes, always terminated; a text that does
// not fit is cut and STATUS_BUFFER_OVERFLOW returned. %ls takes a wide string.
NTSTATUS RtlStringCbPrintfW(PWSTR dest, size_t cbDest, PCWSTR format, ...);

// ---------------------------------------------------------------- registry
// The device's keys in the settings store (platform/kernel/Registry.cpp):
// passive level only, every opened key closed with ZwClose.
using PHANDLE = HANDLE*;
constexpr ULONG PLUGPLAY_REGKEY_DEVICE = 1;
constexpr ULONG PLUGPLAY_REGKEY_DRIVER = 2;
constexpr ACCESS_MASK KEY_QUERY_VALUE = 0x0001;
constexpr ACCESS_MASK KEY_SET_VALUE = 0x0002;
constexpr ACCESS_MASK KEY_READ = 0x20019;
constexpr ACCESS_MASK KEY_WRITE = 0x20006;
constexpr ACCESS_MASK KEY_ALL_ACCESS = 0xF003F;
constexpr ULONG REG_NONE = 0;
constexpr ULONG REG_SZ = 1;
constexpr ULONG REG_BINARY = 3;
constexpr ULONG REG_DWORD = 4;
enum KEY_VALUE_INFORMATION_CLASS { KeyValueBasicInformation = 0, KeyValueFullInformation = 1,
                                   KeyValuePartialInformation = 2 };
// The name follows the fixed part; the data starts at DataOffset from the
// record's start.
struct KEY_VALUE_FULL_INFORMATION {
    ULONG TitleIndex;
    ULONG Type;
    ULONG DataOffset;
    ULONG DataLength;
    ULONG NameLength;  // bytes
    WCHAR Name[1];
};
NTSTATUS IoOpenDeviceRegistryKey(PDEVICE_OBJECT physicalDevice, ULONG keyType, ACCESS_MASK access, PHANDLE key);
// STATUS_BUFFER_TOO_SMALL when not even the fixed part fits; STATUS_BUFFER_OVERFLOW
// when the fixed part fits and the rest does not (what fits is written);
// *resultLength receives the bytes the whole record needs.
NTSTATUS ZwQueryValueKey(HANDLE key, PUNICODE_STRING valueName, KEY_VALUE_INFORMATION_CLASS informationClass,
                         PVOID information, ULONG length, PULONG resultLength);
NTSTATUS ZwSetValueKey(HANDLE key, PUNICODE_STRING valueName, ULONG titleIndex, ULONG type, PVOID data, ULONG size);
NTSTATUS ZwClose(HANDLE handle);
