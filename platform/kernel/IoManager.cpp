// The I/O manager's side of requests: what it builds for a user-mode open,
// DeviceIoControl and close, what the PnP manager sends, and the final
// completion that copies results back and releases the request.
#include "kernel/KernelSim.h"

#include <algorithm>
#include <cstdio>
#include <deque>
#include <set>

namespace ksim {
namespace {
constexpr ULONG kSystemBufferTag = MakePoolTag("IoSb");
constexpr ULONG kFileTag = MakePoolTag("File");

// The I/O manager copies IoStatus.Information bytes of the system buffer back
// to the caller's output buffer, as the driver set it: more than the output
// buffer holds overwrites the caller's memory on Windows, so it is a verifier
// violation and not cut short. (Only a kernel caller's buffer, which is this
// process's own memory here, is not written past.) An error status copies
// nothing back, and a driver that still sets Information for one is reported:
// a caller may take it for bytes returned.
size_t BytesToCopyBack(PIRP irp, ULONG code, ULONG outputLength, ULONG systemBufferLength) {
    const NTSTATUS status = irp->IoStatus.Status;
    const ULONG_PTR information = irp->IoStatus.Information;
    char text[200];
    if (NT_ERROR(status)) {
        if (information != 0) {
            std::snprintf(text, sizeof text, "control code 0x%X failed with 0x%08X and Information %llu",
                          static_cast<unsigned>(code), static_cast<unsigned>(status),
                          static_cast<unsigned long long>(information));
            ReportViolation("io-information-on-error", text);
        }
        return 0;
    }
    if (information > outputLength) {
        std::snprintf(text, sizeof text,
                      "control code 0x%X completed with Information %llu for an output buffer of %lu bytes",
                      static_cast<unsigned>(code), static_cast<unsigned long long>(information),
                      static_cast<unsigned long>(outputLength));
        ReportViolation("io-information-past-output", text);
    }
    return std::min<size_t>(information, systemBufferLength);
}

struct IrpOwner {
    virtual ~IrpOwner() = default;
    virtual void Finish(PIRP irp) = 0;
};

// A request the I/O manager built for a driver with IoBuildDeviceIoControlRequest.
struct KernelRequest final : IrpOwner {
    KernelRequest(ULONG controlCode, PVOID out, ULONG outLength, ULONG bufferLength, PKEVENT done,
                  IO_STATUS_BLOCK* status)
        : code(controlCode), output(out), outputLength(outLength), systemBufferLength(bufferLength), event(done),
          ioStatus(status) {}
    ULONG code;
    PVOID output;
    ULONG outputLength;
    ULONG systemBufferLength;
    PKEVENT event;
    IO_STATUS_BLOCK* ioStatus;
    void Finish(PIRP irp) override {
        // Create, cleanup and close (no control code) return no buffer.
        if (code != 0) {
            const size_t n = std::min<size_t>(BytesToCopyBack(irp, code, outputLength, systemBufferLength), outputLength);
            if (output && irp->AssociatedIrp.SystemBuffer) std::memcpy(output, irp->AssociatedIrp.SystemBuffer, n);
        }
        if (irp->AssociatedIrp.SystemBuffer) ExFreePoolWithTag(irp->AssociatedIrp.SystemBuffer, kSystemBufferTag);
        *ioStatus = irp->IoStatus;
        PKEVENT e = event;
        IoFreeIrp(irp);
        delete this;
        if (e) KeSetEvent(e, IO_NO_INCREMENT, FALSE);
    }
};

// A buffered device-control request as the I/O manager builds it: a system
// buffer of the larger of the two lengths holding the input, and the next
// stack location filled. Null when either allocation fails. The rest of the
// buffer is not cleared: it keeps the pool's fill pattern, so bytes a driver
// returns without writing them reach the caller as that pattern, not as zeros.
PIRP BuildBufferedControl(CHAR stackSize, UCHAR major, ULONG code, const void* input, ULONG inputLength,
                          ULONG outputLength) {
    PIRP irp = IoAllocateIrp(stackSize, FALSE);
    if (!irp) return nullptr;
    const ULONG bufferLength = std::max(inputLength, outputLength);
    if (bufferLength) {
        irp->AssociatedIrp.SystemBuffer = ExAllocatePoolWithTag(NonPagedPool, bufferLength, kSystemBufferTag);
        if (!irp->AssociatedIrp.SystemBuffer) {
            IoFreeIrp(irp);
            return nullptr;
        }
        if (inputLength && input) std::memcpy(irp->AssociatedIrp.SystemBuffer, input, inputLength);
    }
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = major;
    next->Parameters.DeviceIoControl.OutputBufferLength = outputLength;
    next->Parameters.DeviceIoControl.InputBufferLength = inputLength;
    next->Parameters.DeviceIoControl.IoControlCode = code;
    return irp;
}
}  // namespace

void IoManagerFinalCompletion(PIRP irp) { static_cast<IrpOwner*>(irp->PlatformOwner)->Finish(irp); }

// ------------------------------------------------------------------ user requests
// The end of a user request's completion (copying the output back, the
// result, waking the client) runs as Windows runs it: in an APC of the
// client's thread, in its process, at passive level, never inside
// IoCompleteRequest where the driver may hold its locks. Here: when the client
// returns from its next call into the I/O manager, or as soon as the clock
// runs on a thread that is not inside a driver.
struct IoFile::Request final : IrpOwner {
    IoFile* file = nullptr;
    PIRP irp = nullptr;
    ULONG code = 0;
    ULONG outputLength = 0;
    ULONG systemBufferLength = 0;
    IoCompletion done;
    uint64_t id = 0;
    bool completed = false;  // by the driver
    bool delivered = false;  // to the client
    int cancelRefs = 0;

    void Finish(PIRP r) override {
        {
            std::lock_guard<std::mutex> g(file->mutex_);
            auto& v = file->outstanding_;
            v.erase(std::remove(v.begin(), v.end(), r), v.end());
            completed = true;
            file->cv_.notify_all();
        }
        QueueDelivery(this);
    }

    // In the client's context.
    void Deliver() {
        PIRP r = irp;
        IoResult result{r->IoStatus.Status, r->IoStatus.Information};
        std::vector<uint8_t> output;
        const size_t n = BytesToCopyBack(r, code, outputLength, systemBufferLength);
        if (r->AssociatedIrp.SystemBuffer) {
            output.assign(static_cast<uint8_t*>(r->AssociatedIrp.SystemBuffer),
                          static_cast<uint8_t*>(r->AssociatedIrp.SystemBuffer) + n);
            ExFreePoolWithTag(r->AssociatedIrp.SystemBuffer, kSystemBufferTag);
            r->AssociatedIrp.SystemBuffer = nullptr;
        }
        IoCompletion callback = std::move(done);
        IoFile* f = file;
        bool freeNow;
        {
            std::lock_guard<std::mutex> g(f->mutex_);
            delivered = true;
            freeNow = cancelRefs == 0;
            f->cv_.notify_all();
        }
        if (callback) callback(result, output);
        if (freeNow) {
            IoFreeIrp(r);
            delete this;
        }
    }

    static void QueueDelivery(Request* request);
    static void DeliverQueued(IoFile* file);
    static void ScheduleDelivery();
    static void OnDeliveryTimer(uint64_t clockGeneration);
};

namespace {
std::mutex g_deliveryMutex;
std::deque<void*>& Deliveries() {  // IoFile::Request, oldest first
    static auto* q = new std::deque<void*>();
    return *q;
}
// The delivery timer pending, and the clock generation it was scheduled
// under: one left on a clock that has since been replaced never runs, so it
// does not count (under g_deliveryMutex).
bool g_deliveryScheduled = false;
uint64_t g_deliveryClockGeneration = 0;
}  // namespace

// Runs the queued completions of `file` (null: of every file), oldest first.
// Only where a client thread could be: passive level, outside every driver.
void IoFile::Request::DeliverQueued(IoFile* file) {
    if (KeGetCurrentIrql() != PASSIVE_LEVEL || InsideDriverCall()) return;
    for (;;) {
        Request* next = nullptr;
        {
            std::lock_guard<std::mutex> g(g_deliveryMutex);
            auto& q = Deliveries();
            auto it = std::find_if(q.begin(), q.end(),
                                   [file](void* r) { return !file || static_cast<Request*>(r)->file == file; });
            if (it == q.end()) return;
            next = static_cast<Request*>(*it);
            q.erase(it);
        }
        CallerScope scope(next->file->process_);
        next->Deliver();
    }
}

void IoFile::Request::OnDeliveryTimer(uint64_t clockGeneration) {
    {
        std::lock_guard<std::mutex> g(g_deliveryMutex);
        if (clockGeneration == g_deliveryClockGeneration) g_deliveryScheduled = false;
    }
    // The clock may run inside a driver's wait on this thread, where no
    // client thread would be interrupted: then a little later.
    if (InsideDriverCall()) {
        ScheduleDelivery();
        return;
    }
    DeliverQueued(nullptr);
}

void IoFile::Request::ScheduleDelivery() {
    const uint64_t generation = ClockGeneration();
    Clock& clock = CurrentClock();
    {
        std::lock_guard<std::mutex> g(g_deliveryMutex);
        if ((g_deliveryScheduled && g_deliveryClockGeneration == generation) || Deliveries().empty()) return;
        g_deliveryScheduled = true;
        g_deliveryClockGeneration = generation;
    }
    clock.ScheduleAt(clock.Now() + (InsideDriverCall() ? kTicksPerMillisecond : 0),
                     [generation] { OnDeliveryTimer(generation); });
}

void IoFile::Request::QueueDelivery(Request* request) {
    {
        std::lock_guard<std::mutex> g(g_deliveryMutex);
        Deliveries().push_back(request);
    }
    ScheduleDelivery();
}

IoResult IoFile::DeviceIoControlAsync(ULONG code, const void* input, ULONG inputLength, ULONG outputLength,
                                      IoCompletion done, uint64_t* requestId) {
    if (closed_) return IoResult{STATUS_INVALID_HANDLE, 0};
    PDEVICE_OBJECT top = TopOfStack(device_);
    PIRP irp = BuildBufferedControl(top->StackSize, IRP_MJ_DEVICE_CONTROL, code, input, inputLength, outputLength);
    if (!irp) return IoResult{STATUS_INSUFFICIENT_RESOURCES, 0};
    irp->RequestorMode = UserMode;
    irp->Tail.Overlay.OriginalFileObject = file_;
    IoGetNextIrpStackLocation(irp)->FileObject = file_;

    auto* request = new Request();
    request->file = this;
    request->irp = irp;
    request->code = code;
    request->outputLength = outputLength;
    request->systemBufferLength = std::max(inputLength, outputLength);
    request->done = std::move(done);
    irp->PlatformOwner = request;
    {
        std::lock_guard<std::mutex> g(mutex_);
        request->id = nextRequestId_++;
        outstanding_.push_back(irp);
    }
    if (requestId) *requestId = request->id;
    NTSTATUS status;
    {
        CallerScope scope(process_);
        status = IoCallDriver(top, irp);
    }
    Request::DeliverQueued(this);  // back in the client: its completions run now
    if (status == STATUS_PENDING) return IoResult{STATUS_PENDING, 0};
    return IoResult{status, 0};
}

IoResult IoFile::DeviceIoControl(ULONG code, const void* input, ULONG inputLength, std::vector<uint8_t>* output,
                                 ULONG outputLength) {
    struct Wait {
        std::mutex m;
        std::condition_variable cv;
        bool done = false;
        IoResult result;
        std::vector<uint8_t> out;
    };
    auto w = std::make_shared<Wait>();
    IoResult first = DeviceIoControlAsync(code, input, inputLength, outputLength,
                                          [w](const IoResult& r, const std::vector<uint8_t>& out) {
                                              std::lock_guard<std::mutex> g(w->m);
                                              w->result = r;
                                              w->out = out;
                                              w->done = true;
                                              w->cv.notify_all();
                                          });
    std::unique_lock<std::mutex> lk(w->m);
    if (!w->done && first.status != STATUS_PENDING) {
        // Refused before the request was sent (no driver saw it).
        if (output) output->clear();
        return first;
    }
    CurrentClock().WaitUntil(lk, w->cv, kForever, [&] { return w->done; });
    if (output) {
        *output = w->out;
        output->resize(outputLength);
    }
    return w->result;
}

void IoFile::CancelAll() { CancelMatching(0); }

bool IoFile::Cancel(uint64_t requestId) { return requestId != 0 && CancelMatching(requestId); }

// Cancels the outstanding requests with this id (0: every one).
bool IoFile::CancelMatching(uint64_t requestId) {
    std::vector<Request*> requests;
    {
        std::lock_guard<std::mutex> g(mutex_);
        for (PIRP irp : outstanding_) {
            auto* r = static_cast<Request*>(irp->PlatformOwner);
            if (requestId && r->id != requestId) continue;
            r->cancelRefs++;
            requests.push_back(r);
        }
    }
    for (Request* r : requests) {
        IoCancelIrp(r->irp);
        bool freeNow;
        {
            std::lock_guard<std::mutex> g(mutex_);
            freeNow = --r->cancelRefs == 0 && r->delivered;
        }
        if (freeNow) {
            IoFreeIrp(r->irp);
            delete r;
        }
    }
    Request::DeliverQueued(this);
    return !requests.empty();
}

size_t IoFile::Outstanding() const {
    std::lock_guard<std::mutex> g(mutex_);
    return outstanding_.size();
}

void ForgetOpenFile(IoFile* file, PDEVICE_OBJECT stack);

// Sends create, cleanup or close for this file and waits for it.
static IoResult SendFileRequest(CallerProcess* process, PDEVICE_OBJECT device, PFILE_OBJECT file, UCHAR major) {
    PDEVICE_OBJECT top = TopOfStack(device);
    PIRP irp = IoAllocateIrp(top->StackSize, FALSE);
    if (!irp) return IoResult{STATUS_INSUFFICIENT_RESOURCES, 0};
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    IO_STATUS_BLOCK iosb{STATUS_PENDING, 0};
    irp->PlatformOwner = new KernelRequest(0, nullptr, 0, 0, &event, &iosb);
    irp->RequestorMode = UserMode;
    irp->Tail.Overlay.OriginalFileObject = file;
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = major;
    next->FileObject = file;
    {
        CallerScope scope(process);
        IoCallDriver(top, irp);
    }
    KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr);
    return IoResult{iosb.Status, iosb.Information};
}

// The handles each process holds, so that its exit can close them; per
// device stack, the files open or being opened on it, and the stacks whose
// removal is under way.
namespace {
std::mutex g_openFilesMutex;
std::multimap<CallerProcess*, IoFile*>& OpenFiles() {
    static auto* m = new std::multimap<CallerProcess*, IoFile*>();
    return *m;
}
std::map<PDEVICE_OBJECT, size_t>& StackFiles() {
    static auto* m = new std::map<PDEVICE_OBJECT, size_t>();
    return *m;
}
std::set<PDEVICE_OBJECT>& RemovingStacks() {
    static auto* s = new std::set<PDEVICE_OBJECT>();
    return *s;
}

// A file on `stack` is gone (closed, or its create failed). Under g_openFilesMutex.
// True when it was the last one on a stack whose removal waits for it.
bool ReleaseStackFileLocked(PDEVICE_OBJECT stack) {
    auto it = StackFiles().find(stack);
    if (it == StackFiles().end()) return false;
    if (--it->second > 0) return false;
    StackFiles().erase(it);
    return RemovingStacks().count(stack) != 0;
}
}  // namespace

void ForgetOpenFile(IoFile* file, PDEVICE_OBJECT stack) {
    bool last;
    {
        std::lock_guard<std::mutex> g(g_openFilesMutex);
        auto& files = OpenFiles();
        for (auto it = files.begin(); it != files.end(); ++it) {
            if (it->second == file) {
                files.erase(it);
                break;
            }
        }
        last = ReleaseStackFileLocked(stack);
    }
    if (last) PnpStackClosed();
}

size_t OpenFileCount(PDEVICE_OBJECT device) {
    std::lock_guard<std::mutex> g(g_openFilesMutex);
    auto it = StackFiles().find(device);
    return it == StackFiles().end() ? 0 : it->second;
}

void MarkStacksRemoving(const std::vector<PDEVICE_OBJECT>& pdos, std::vector<PDEVICE_OBJECT>* newlyMarked) {
    std::lock_guard<std::mutex> g(g_openFilesMutex);
    for (PDEVICE_OBJECT pdo : pdos)
        if (RemovingStacks().insert(pdo).second && newlyMarked) newlyMarked->push_back(pdo);
}

void UnmarkStacksRemoving(const std::vector<PDEVICE_OBJECT>& pdos) {
    std::lock_guard<std::mutex> g(g_openFilesMutex);
    for (PDEVICE_OBJECT pdo : pdos) RemovingStacks().erase(pdo);
}

void EndProcessIo(CallerProcess* process) {
    std::vector<IoFile*> files;
    {
        std::lock_guard<std::mutex> g(g_openFilesMutex);
        auto [first, last] = OpenFiles().equal_range(process);
        for (auto it = first; it != last; ++it) files.push_back(it->second);
    }
    for (IoFile* f : files) f->CancelAll();
    for (IoFile* f : files) f->Close();
}

std::shared_ptr<IoFile> OpenDeviceObject(CallerProcess* process, PDEVICE_OBJECT device, NTSTATUS* status,
                                         const std::wstring& fileName) {
    // The check and the count are one step under the lock the PnP manager
    // marks a removal under: an open either is refused or is counted before
    // the removal looks, never between the two.
    const PDEVICE_OBJECT stack = BottomOfStack(device);
    {
        std::lock_guard<std::mutex> g(g_openFilesMutex);
        // A stack being removed takes no new file, as the I/O manager refuses
        // a create to a device whose removal is pending.
        if (RemovingStacks().count(stack)) {
            *status = STATUS_NO_SUCH_DEVICE;
            return nullptr;
        }
        if (IsDeletePending(device)) {
            *status = STATUS_DELETE_PENDING;
            return nullptr;
        }
        ++StackFiles()[stack];
    }
    const auto notOpened = [stack] {
        bool last;
        {
            std::lock_guard<std::mutex> g(g_openFilesMutex);
            last = ReleaseStackFileLocked(stack);
        }
        if (last) PnpStackClosed();
    };
    auto* file = static_cast<PFILE_OBJECT>(ExAllocatePoolWithTag(NonPagedPool, sizeof(FILE_OBJECT), kFileTag));
    if (!file) {
        notOpened();
        *status = STATUS_INSUFFICIENT_RESOURCES;
        return nullptr;
    }
    std::memset(file, 0, sizeof *file);
    file->Type = 5;
    file->Size = sizeof(FILE_OBJECT);
    file->DeviceObject = device;
    if (!fileName.empty()) {
        const size_t bytes = fileName.size() * sizeof(WCHAR);
        auto* text = static_cast<PWSTR>(ExAllocatePoolWithTag(NonPagedPool, bytes + sizeof(WCHAR), kFileTag));
        if (!text || bytes > 0xFFF0) {
            if (text) ExFreePoolWithTag(text, kFileTag);
            ExFreePoolWithTag(file, kFileTag);
            notOpened();
            *status = STATUS_INSUFFICIENT_RESOURCES;
            return nullptr;
        }
        std::memcpy(text, fileName.data(), bytes);
        text[fileName.size()] = L'\0';
        file->FileName.Buffer = text;
        file->FileName.Length = static_cast<USHORT>(bytes);
        file->FileName.MaximumLength = static_cast<USHORT>(bytes + sizeof(WCHAR));
    }
    IoResult r = SendFileRequest(process, device, file, IRP_MJ_CREATE);
    *status = r.status;
    if (!NT_SUCCESS(r.status)) {
        if (file->FileName.Buffer) ExFreePoolWithTag(file->FileName.Buffer, kFileTag);
        ExFreePoolWithTag(file, kFileTag);
        notOpened();
        return nullptr;
    }
    std::shared_ptr<IoFile> f(new IoFile());
    f->process_ = process;
    f->device_ = device;
    f->stack_ = stack;
    f->file_ = file;
    file->PlatformOwner = f.get();
    // The file holds its device: deleted, it stays until the file is closed.
    ObReferenceObject(device);
    std::lock_guard<std::mutex> g(g_openFilesMutex);
    OpenFiles().emplace(process, f.get());
    return f;
}

PDEVICE_OBJECT ResolveInterfaceLink(const std::wstring& symbolicLink, std::wstring* fileName, bool* enabled);

std::shared_ptr<IoFile> OpenDevice(CallerProcess* process, const std::wstring& symbolicLink, NTSTATUS* status) {
    bool enabled = false;
    std::wstring fileName;
    PDEVICE_OBJECT pdo = ResolveInterfaceLink(symbolicLink, &fileName, &enabled);
    if (!pdo || !enabled) {
        *status = STATUS_OBJECT_NAME_NOT_FOUND;
        return nullptr;
    }
    auto file = OpenDeviceObject(process, pdo, status, fileName);
    ObDereferenceObject(pdo);  // the lookup's reference; an open file holds its own
    return file;
}

void IoFile::Close() {
    if (closed_) return;
    closed_ = true;
    // Closing a handle cancels nothing: the driver's cleanup must finish the
    // file's requests. Only a thread's or a process's exit cancels them.
    SendFileRequest(process_, device_, file_, IRP_MJ_CLEANUP);
    if (const size_t left = Outstanding()) {
        ReportViolation("io-request-after-cleanup", std::to_string(left) +
                                                        " request(s) of the file still outstanding after its cleanup");
        CancelAll();
    }
    {
        std::unique_lock<std::mutex> lk(mutex_);
        CurrentClock().WaitUntil(lk, cv_, kForever, [this] { return outstanding_.empty(); });
    }
    Request::DeliverQueued(this);
    SendFileRequest(process_, device_, file_, IRP_MJ_CLOSE);
    if (file_->FileName.Buffer) ExFreePoolWithTag(file_->FileName.Buffer, kFileTag);
    ExFreePoolWithTag(file_, kFileTag);
    file_ = nullptr;
    // The file's reference on its device goes before a removal waiting for
    // this close may run (and delete the device).
    ObDereferenceObject(device_);
    ForgetOpenFile(this, stack_);
}

IoFile::~IoFile() { Close(); }

// ------------------------------------------------------------------ PnP and power
static NTSTATUS SignalOnCompletion(PDEVICE_OBJECT, PIRP, PVOID context) {
    KeSetEvent(static_cast<PKEVENT>(context), IO_NO_INCREMENT, FALSE);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

static NTSTATUS SendAndWait(PDEVICE_OBJECT pdo, UCHAR major, UCHAR minor, ULONG_PTR* information,
                            const std::function<void(PIO_STACK_LOCATION)>& fill) {
    PDEVICE_OBJECT top = TopOfStack(pdo);
    PIRP irp = IoAllocateIrp(top->StackSize, FALSE);
    if (!irp) return STATUS_INSUFFICIENT_RESOURCES;
    irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = major;
    next->MinorFunction = minor;
    if (fill) fill(next);
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    IoSetCompletionRoutine(irp, SignalOnCompletion, &event, TRUE, TRUE, TRUE);
    NTSTATUS status = IoCallDriver(top, irp);
    if (status == STATUS_PENDING) KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr);
    status = irp->IoStatus.Status;
    if (information) *information = irp->IoStatus.Information;
    IoFreeIrp(irp);
    return status;
}

NTSTATUS SendPnp(PDEVICE_OBJECT pdo, UCHAR minor, ULONG_PTR* information,
                 const std::function<void(PIO_STACK_LOCATION)>& fill) {
    return SendAndWait(pdo, IRP_MJ_PNP, minor, information, fill);
}

NTSTATUS SendPower(PDEVICE_OBJECT pdo, UCHAR minor, POWER_STATE_TYPE type, POWER_STATE state) {
    return SendAndWait(pdo, IRP_MJ_POWER, minor, nullptr, [&](PIO_STACK_LOCATION s) {
        s->Parameters.Power.Type = type;
        s->Parameters.Power.State = state;
    });
}

}  // namespace ksim

using namespace ksim;

PIRP IoBuildSynchronousFsdRequest(UCHAR majorFunction, PDEVICE_OBJECT device, PVOID buffer, ULONG length,
                                  PLARGE_INTEGER startingOffset, PKEVENT event, IO_STATUS_BLOCK* ioStatus) {
    (void)buffer;
    (void)length;
    (void)startingOffset;
    if (majorFunction != IRP_MJ_PNP && majorFunction != IRP_MJ_POWER) return nullptr;
    PIRP irp = IoAllocateIrp(device->StackSize, FALSE);
    if (!irp) return nullptr;
    IoGetNextIrpStackLocation(irp)->MajorFunction = majorFunction;
    irp->PlatformOwner = new KernelRequest(0, nullptr, 0, 0, event, ioStatus);
    irp->RequestorMode = KernelMode;
    return irp;
}

PIRP IoBuildDeviceIoControlRequest(ULONG code, PDEVICE_OBJECT device, PVOID input, ULONG inputLength, PVOID output,
                                   ULONG outputLength, BOOLEAN internal, PKEVENT event, IO_STATUS_BLOCK* ioStatus) {
    PIRP irp = BuildBufferedControl(device->StackSize, internal ? IRP_MJ_INTERNAL_DEVICE_CONTROL : IRP_MJ_DEVICE_CONTROL,
                                    code, input, inputLength, outputLength);
    if (!irp) return nullptr;
    irp->PlatformOwner =
        new KernelRequest(code, output, outputLength, std::max(inputLength, outputLength), event, ioStatus);
    irp->RequestorMode = KernelMode;
    return irp;
}
