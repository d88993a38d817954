// The machine-facing side of the kernel platform: what the simulated kernel,
// the tests and koralind use to run drivers (clock, verifier, pool accounting,
// debug log, caller processes, the PnP and I/O manager). Drivers never include
// this; they see only wdm.h.
#pragma once

#include "wdm.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace ksim {

// ------------------------------------------------------------------ time
// 100 ns ticks since the machine booted.
using Ticks = int64_t;
constexpr Ticks kTicksPerSecond = 10'000'000;
constexpr Ticks kTicksPerMillisecond = 10'000;
constexpr Ticks kForever = INT64_MAX;
// System time (100 ns since 1601, as KeQuerySystemTime reports it) at boot;
// an absolute KeDelayExecutionThread interval is a system time.
constexpr Ticks kSystemTimeAtBoot = 132'000'000'000'000'000;

class Clock {
public:
    virtual ~Clock() = default;
    virtual Ticks Now() const = 0;
    virtual bool IsVirtual() const = 0;
    // Block the calling thread until pred() holds or the deadline passes.
    // `lock` guards whatever pred reads; it is held when pred is called.
    virtual bool WaitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, Ticks deadline,
                           const std::function<bool()>& pred) = 0;
    virtual void Delay(Ticks duration) = 0;
    // Sleep until the clock reads `deadline` (at once when it has passed).
    // Periodic work paces itself by absolute deadlines, so that the time its
    // own steps take never adds up.
    virtual void DelayUntil(Ticks deadline) = 0;
    // Run fn once at `when` (on the clock's own thread in real time; on the
    // thread that advances time in virtual time). Returns an id for Cancel.
    virtual uint64_t ScheduleAt(Ticks when, std::function<void()> fn) = 0;
    virtual void Cancel(uint64_t id) = 0;
};

// Deterministic time for tests: nothing happens until someone advances it.
// A thread that waits or delays advances time itself, running due timers.
class VirtualClock final : public Clock {
public:
    VirtualClock();
    ~VirtualClock() override;
    Ticks Now() const override;
    bool IsVirtual() const override { return true; }
    bool WaitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, Ticks deadline,
                   const std::function<bool()>& pred) override;
    void Delay(Ticks duration) override;
    void DelayUntil(Ticks deadline) override;
    uint64_t ScheduleAt(Ticks when, std::function<void()> fn) override;
    void Cancel(uint64_t id) override;
    // Advance to `until`, running every timer due on the way, in time order.
    void RunUntil(Ticks until);
    void Advance(Ticks duration) { RunUntil(Now() + duration); }

private:
    bool RunNextTimerBefore(Ticks limit);
    mutable std::mutex mutex_;
    std::atomic<Ticks> now_{0};
    uint64_t nextId_ = 1;
    std::multimap<Ticks, std::pair<uint64_t, std::function<void()>>> timers_;
};

class RealClock final : public Clock {
public:
    RealClock();
    ~RealClock() override;
    Ticks Now() const override;
    bool IsVirtual() const override { return false; }
    bool WaitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, Ticks deadline,
                   const std::function<bool()>& pred) override;
    void Delay(Ticks duration) override;
    void DelayUntil(Ticks deadline) override;
    uint64_t ScheduleAt(Ticks when, std::function<void()> fn) override;
    void Cancel(uint64_t id) override;

    // How late the system woke the timer thread for its timers, since this
    // clock started: the share of latency no driver can do anything about
    // (what a DPC latency checker shows on Windows).
    struct Lateness {
        uint64_t wakeups = 0;
        uint64_t over1ms = 0;
        uint64_t over5ms = 0;
        Ticks worst = 0;
    };
    Lateness WakeLateness() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// The clock the kernel uses. Set it before loading drivers; defaults to a
// real clock.
Clock& CurrentClock();
void SetClock(Clock* clock);
// Counts SetClock calls: a timer scheduled under an earlier count sits on a
// clock that may never run again (a test's clock, gone with the test).
uint64_t ClockGeneration();

// Real-time scheduling for a thread that stands for an interrupt or a DPC
// (the clock's timer, the USB DPC threads) or for a client's time-critical
// thread: SCHED_FIFO at `priority` (1-99) where the system allows it, else
// the highest nice level it allows. The first refusal is said once, plainly,
// on stderr (every later one is silent). True when the thread got SCHED_FIFO.
bool RequestRealTimeScheduling(const char* role, int priority);
inline constexpr int kTimerPriority = 80;   // above the DPCs, as the clock interrupt is
inline constexpr int kDpcPriority = 70;
inline constexpr int kClientPriority = 60;  // a client's buffer thread: below the kernel's

// KeQueryPerformanceCounter counts at a frequency the machine chooses and
// reports; code must take the unit from there. The default is the ACPI power
// management timer's 3.579545 MHz, deliberately not a round number.
constexpr int64_t kDefaultPerformanceFrequency = 3'579'545;
void SetPerformanceFrequency(int64_t hertz);  // 0 or less: the default

// ------------------------------------------------------------------ verifier
struct Violation {
    std::string rule;     // short rule name, e.g. "irp-double-complete"
    std::string message;  // what happened
};
// By default a violation prints and aborts, as a bug check would. Tests that
// exercise the checks install a recorder instead.
using ViolationHandler = std::function<void(const Violation&)>;
void SetViolationHandler(ViolationHandler handler);
void ReportViolation(const std::string& rule, const std::string& message);

// ------------------------------------------------------------------ extended processor state
// Saves not yet restored, on every thread (a driver that leaves one behind
// has corrupted whatever that thread runs next).
uint64_t ExtendedStateSavesOutstanding();
// Make the next `count` saves fail with STATUS_INSUFFICIENT_RESOURCES.
void FailNextExtendedStateSaves(int count);
// KeLowerIrql's check: lowering below the IRQL of a live save means the code
// that saved returned without restoring. Reported, and those saves dropped.
void CheckExtendedStateOnLower(KIRQL newIrql);

// ------------------------------------------------------------------ pool
struct PoolTagStats {
    uint64_t allocations = 0;
    uint64_t outstanding = 0;
    uint64_t outstandingBytes = 0;
};
std::map<ULONG, PoolTagStats> PoolStats();
uint64_t PoolOutstanding();             // every tag
uint64_t PoolOutstanding(ULONG tag);    // one tag
uint64_t PoolAllocationsAtDispatch();   // allocations made at dispatch level so far
std::string PoolTagName(ULONG tag);
std::string PoolReport();               // one line per tag with outstanding blocks
// Make the next `count` allocations fail (for failure-path tests).
void PoolFailNext(int count);
// Let `skip` allocations through, then fail the following `count`.
void PoolFailAfter(int skip, int count);
// Make the next allocation with `tag` fail, whatever is allocated before it
// (a late step of a long sequence, without counting what comes first).
void PoolFailNextWithTag(ULONG tag);
// Failures asked for that have not happened yet (counted or by tag).
int PoolFailuresPending();
// Verifier sweep: reports a leak violation for every outstanding block.
void CheckNoPoolLeaks();
// Machine mode (koralind; off by default, so that in-process tests keep
// ordinary allocations under AddressSanitizer's eye): blocks of a page or more
// become sections, a sealed memfd each, which a process in another address
// space can map, followed by an inaccessible guard page (as special pool
// places them), so an overrun past their last page faults in the machine.
void SetPoolSections(bool on);
// The section behind the pages of [address, address + length): its offset in
// it and its length. False for memory that is no section block, and for a
// range that does not cover its block's pages whole: a descriptor grants every
// page of its section, and a process must see no page of kernel memory beyond
// what the driver mapped for it.
struct SectionView {
    int fd;                  // the machine's descriptor: duplicate it to keep it
    uint64_t offset;
    uint64_t sectionLength;  // whole pages
};
bool FindSection(const void* address, size_t length, SectionView* view);

// ------------------------------------------------------------------ debug log
std::vector<std::string> DebugLog();
bool DebugLogContains(const std::string& text);
void ClearDebugLog();

// ------------------------------------------------------------------ WDM version
void SetWdmVersion(UCHAR major, UCHAR minor);

// ------------------------------------------------------------------ kernel objects
// A reference-counted kernel object (events and files handed out by handle).
struct ObjectHeader;
// Creates an event object with one reference; used by processes' CreateEvent.
PKEVENT CreateEventObject(EVENT_TYPE type, bool initialState);
// An event whose waiters live in another process: told every new state the
// kernel gives it (set, clear, reset), under the dispatcher's lock, in order;
// it must not block. An empty observer removes it.
using EventObserver = std::function<void(LONG state)>;
void SetEventObserver(PKEVENT event, EventObserver observer);

// ------------------------------------------------------------------ caller process
// "The caller's process" as the kernel sees it: its address space, its handle
// table and its mappings. The kernel reaches it only through this interface,
// so a driver cannot tell a test process from a remote client of koralind.
class CallerProcess {
public:
    virtual ~CallerProcess() = default;
    // Copy from / to the process; STATUS_ACCESS_VIOLATION when any byte of the
    // range is outside its user space or lacks the access.
    virtual NTSTATUS Read(uint64_t address, void* destination, size_t length) = 0;
    virtual NTSTATUS Write(uint64_t address, const void* source, size_t length) = 0;
    // The check alone: the whole range is user space with the access asked.
    virtual NTSTATUS Probe(uint64_t address, size_t length, bool write) = 0;
    // Look a handle up; on success *object carries a new reference.
    virtual NTSTATUS ReferenceHandle(HANDLE handle, POBJECT_TYPE type, PVOID* object) = 0;
    // Map `length` bytes of kernel memory into the process; returns its
    // address there, 0 on failure.
    virtual uint64_t Map(void* kernelAddress, size_t length) = 0;
    virtual void Unmap(uint64_t address) = 0;
    virtual uint32_t Id() const = 0;
};

// The process on whose behalf the current thread runs, or null (system thread).
CallerProcess* CurrentCaller();
// Scoped: makes `process` the caller for this thread.
class CallerScope {
public:
    explicit CallerScope(CallerProcess* process);
    ~CallerScope();
    CallerScope(const CallerScope&) = delete;
    CallerScope& operator=(const CallerScope&) = delete;

private:
    CallerProcess* previous_;
};

// ------------------------------------------------------------------ drivers and devices
using DriverEntryFn = NTSTATUS (*)(PDRIVER_OBJECT, PUNICODE_STRING);

// Loads a driver: creates its driver object and calls its entry point. On
// failure the driver object is released and null is returned with *status set.
PDRIVER_OBJECT LoadDriver(DriverEntryFn entry, const wchar_t* name, NTSTATUS* status);
// Calls the driver's unload routine (if any) and releases the driver object.
// Its devices must have been deleted.
void UnloadDriver(PDRIVER_OBJECT driver);
// A built-in driver whose dispatch routines the caller fills (bus drivers of
// the machine, test doubles).
PDRIVER_OBJECT CreateBuiltinDriver(const wchar_t* name);
void DeleteBuiltinDriver(PDRIVER_OBJECT driver);

// Marks a device object as a physical device object enumerated by its bus
// driver, with the instance path that device-interface names are built from.
void MarkPhysicalDevice(PDEVICE_OBJECT pdo, const std::wstring& instancePath);
// Drops the device interfaces registered on a physical device that is going away.
void ForgetInterfacesOf(PDEVICE_OBJECT pdo);
// Runs fn at dispatch level on this thread, as a DPC would.
void RunAtDispatch(const std::function<void()>& fn);
// Whether this thread is inside a driver's dispatch routine (IoCallDriver).
bool InsideDriverCall();

// Makes the next IoAttachDeviceToDeviceStack fail (for failure-path tests).
void FailNextAttach();

// Top of the stack that `device` belongs to.
PDEVICE_OBJECT TopOfStack(PDEVICE_OBJECT device);
// Bottom of that stack: its physical device object (the device itself when
// nothing is below it).
PDEVICE_OBJECT BottomOfStack(PDEVICE_OBJECT device);
// Deleted with IoDeleteDevice but still referenced (an open file, a caller of
// IoGetAttachedDeviceReference): its memory stays until the last reference goes.
bool IsDeletePending(PDEVICE_OBJECT device);

// Sends a PnP or power request to the top of the stack of `pdo` and waits for
// it, as the PnP manager does. Returns the final status; `information`
// receives the request's information field.
NTSTATUS SendPnp(PDEVICE_OBJECT pdo, UCHAR minor, ULONG_PTR* information = nullptr,
                 const std::function<void(PIO_STACK_LOCATION)>& fill = {});
NTSTATUS SendPower(PDEVICE_OBJECT pdo, UCHAR minor, POWER_STATE_TYPE type, POWER_STATE state);

// ------------------------------------------------------------------ device interfaces
struct InterfaceInfo {
    GUID interfaceClass;
    std::wstring symbolicLink;
    std::wstring referenceString;
    PDEVICE_OBJECT physicalDevice;
    bool enabled;
};
std::vector<InterfaceInfo> DeviceInterfaces(const GUID& interfaceClass, bool enabledOnly = true);
// Arrival/removal notifications for user-mode discovery. Returns a cookie.
using InterfaceListener = std::function<void(const InterfaceInfo&, bool arrived)>;
uint64_t AddInterfaceListener(InterfaceListener listener);
void RemoveInterfaceListener(uint64_t cookie);

// ------------------------------------------------------------------ I/O manager
// What the I/O manager does for a user-mode program: open a device interface
// (create request, file object), send a buffered DeviceIoControl (system
// buffer, lengths, file object), close the handle (cleanup, then close once
// no request of the file is left), and end a process (its threads' requests
// cancelled, its handles closed).
class IoFile;
struct IoResult {
    NTSTATUS status = STATUS_PENDING;
    ULONG_PTR information = 0;
};
using IoCompletion = std::function<void(const IoResult& result, const std::vector<uint8_t>& output)>;

// Opens the device behind `symbolicLink` for `process`. Null with *status set
// on failure.
std::shared_ptr<IoFile> OpenDevice(CallerProcess* process, const std::wstring& symbolicLink, NTSTATUS* status);
// Opens a device object directly (tests and the machine's own clients).
// `fileName` is what the create request's file object names (empty: none).
std::shared_ptr<IoFile> OpenDeviceObject(CallerProcess* process, PDEVICE_OBJECT device, NTSTATUS* status,
                                         const std::wstring& fileName = {});
// The process ends: as its threads exit, the I/O manager cancels their
// requests; then every handle it still has is closed (cleanup, close).
void EndProcessIo(CallerProcess* process);
// Files open, or being opened, on the stack whose physical device is
// `device` (a file counts from before its create is sent until its close has
// returned). The PnP manager sends no removal while any is (a safe removal is
// vetoed; after a surprise removal the removal waits for the last one).
size_t OpenFileCount(PDEVICE_OBJECT device);
// The removal of these physical devices' stacks is under way: the I/O manager
// opens no new file on them (STATUS_NO_SUCH_DEVICE). The mark is set under the
// lock opens are counted under, so from here OpenFileCount can only fall.
// *newlyMarked receives the devices that were not marked already.
void MarkStacksRemoving(const std::vector<PDEVICE_OBJECT>& pdos, std::vector<PDEVICE_OBJECT>* newlyMarked);
// The removal is off (vetoed), or the devices are gone: opens are allowed again.
void UnmarkStacksRemoving(const std::vector<PDEVICE_OBJECT>& pdos);
// The I/O manager closed the last file on a stack being removed: the PnP
// manager runs the removals that waited for it.
void PnpStackClosed();

class IoFile {
public:
    ~IoFile();
    PFILE_OBJECT FileObject() const { return file_; }
    PDEVICE_OBJECT Device() const { return device_; }
    // Synchronous device control: waits for completion. The output vector is
    // resized to outputLength and receives what the driver returned.
    IoResult DeviceIoControl(ULONG code, const void* input, ULONG inputLength, std::vector<uint8_t>* output,
                             ULONG outputLength);
    // Overlapped device control: returns STATUS_PENDING when the driver left
    // the request pending. `done` runs once the driver completed it, as the
    // client's completion APC: in its process, at passive level, never inside
    // the driver; when the client next returns from a call on this file, or
    // as soon as the clock runs outside every driver (before this returns
    // when the request completed at once).
    // *requestId (when given) names the request for Cancel.
    IoResult DeviceIoControlAsync(ULONG code, const void* input, ULONG inputLength, ULONG outputLength,
                                  IoCompletion done, uint64_t* requestId = nullptr);
    // Cancels every outstanding request of this file (CancelIo).
    void CancelAll();
    // Cancels one request (CancelIoEx with its OVERLAPPED); false when it is
    // no longer outstanding.
    bool Cancel(uint64_t requestId);
    // CloseHandle: cleanup goes to the driver with the file's requests still
    // in its hands; it must complete them there. Any left afterwards is a
    // verifier violation (on Windows the file would never close); they are
    // then cancelled, as at thread exit, so that close can follow.
    void Close();
    size_t Outstanding() const;

private:
    friend std::shared_ptr<IoFile> OpenDeviceObject(CallerProcess*, PDEVICE_OBJECT, NTSTATUS*, const std::wstring&);
    struct Request;  // one request in flight, and its delivery to the client
    IoFile() = default;
    static NTSTATUS OnComplete(PDEVICE_OBJECT, PIRP irp, PVOID context);
    bool CancelMatching(uint64_t requestId);
    CallerProcess* process_ = nullptr;
    PDEVICE_OBJECT device_ = nullptr;
    PDEVICE_OBJECT stack_ = nullptr;  // the physical device its open is counted on
    PFILE_OBJECT file_ = nullptr;
    bool closed_ = false;
    mutable std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<PIRP> outstanding_;
    uint64_t nextRequestId_ = 1;
};

// ------------------------------------------------------------------ the test process
// An in-process CallerProcess: its "user space" is the set of regions
// registered with it, its handle table holds event objects and other
// objects. Tests and the machine's in-process clients use it.
class LocalProcess final : public CallerProcess {
public:
    enum Access { ReadOnly = 1, ReadWrite = 3 };
    explicit LocalProcess(uint32_t id = 1000);
    ~LocalProcess() override;

    // User memory: a zeroed region that the process can pass as addresses.
    uint64_t AllocateUser(size_t length, Access access = ReadWrite);
    void FreeUser(uint64_t address);
    void* Pointer(uint64_t address) const { return reinterpret_cast<void*>(static_cast<uintptr_t>(address)); }

    HANDLE CreateEvent(bool manualReset, bool initialState);
    // A handle that names something other than an event (for lookup tests).
    HANDLE CreateNonEventHandle();
    void CloseHandle(HANDLE handle);
    PKEVENT EventOf(HANDLE handle) const;  // the object behind an event handle, or null
    size_t MappingCount() const;
    // The next `count` mappings into this process fail (its address space is full).
    void FailNextMaps(int count);

    NTSTATUS Read(uint64_t address, void* destination, size_t length) override;
    NTSTATUS Write(uint64_t address, const void* source, size_t length) override;
    NTSTATUS Probe(uint64_t address, size_t length, bool write) override;
    NTSTATUS ReferenceHandle(HANDLE handle, POBJECT_TYPE type, PVOID* object) override;
    uint64_t Map(void* kernelAddress, size_t length) override;
    void Unmap(uint64_t address) override;
    uint32_t Id() const override { return id_; }

private:
    struct Region {
        size_t length;
        int access;
        bool owned;     // allocated here (freed with the process)
        int mappings;   // kernel mappings of this range (the same address serves each)
    };
    struct HandleEntry {
        POBJECT_TYPE type;
        PVOID object;
    };
    bool Check(uint64_t address, size_t length, int access) const;
    uint32_t id_;
    mutable std::mutex mutex_;
    std::map<uint64_t, Region> regions_;
    std::map<uintptr_t, HandleEntry> handles_;
    uintptr_t nextHandle_ = 0x100;
    int failMaps_ = 0;
};

// ------------------------------------------------------------------ per-test reset
// Checks that nothing is left behind (pool, devices, drivers) and reports a
// violation for what is.
void CheckCleanShutdown();

}  // namespace ksim
