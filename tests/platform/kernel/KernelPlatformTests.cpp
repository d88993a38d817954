// The kernel platform's contracts: requests through a device stack, completion
// routines, cancellation, remove lock, cancel-safe queue, time, the caller's
// process, and the verifier checks that stand in for a driver verifier.
#include "KernelFixture.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

namespace {

// One tag for the tests' own pool blocks, so each free below names the tag its allocation used.
constexpr ULONG kTestTag = MakePoolTag("Test");

// A bottom driver that completes at once, or parks requests when asked to.
struct Bottom {
    // Static so the static dispatch and cancel routines reach them; they outlive each test, so
    // KernelPlatform::SetUp sets every one back before the stack is built.
    static inline bool park = false;
    static inline NTSTATUS status = STATUS_SUCCESS;
    static inline ULONG_PTR information = 7;  // what it says it returned; it writes nothing
    static inline std::vector<PIRP> parked;
    static inline std::vector<UCHAR> seenMajors;
    // Called with the cancel spin lock held: it drops that lock at the level saved in CancelIrql
    // before completing, takes the request off the parked list so tests see it gone, and completes
    // it as cancelled with no bytes.
    static void Cancel(PDEVICE_OBJECT, PIRP irp) {
        IoReleaseCancelSpinLock(irp->CancelIrql);
        parked.erase(std::remove(parked.begin(), parked.end(), irp), parked.end());
        irp->IoStatus.Status = STATUS_CANCELLED;
        irp->IoStatus.Information = 0;
        IoCompleteRequest(irp, IO_NO_INCREMENT);
    }
    static NTSTATUS Dispatch(PDEVICE_OBJECT, PIRP irp) {
        // Every request that reaches the bottom is recorded, cleanup and close included, so a test
        // can check which requests came and in what order.
        seenMajors.push_back(IoGetCurrentIrpStackLocation(irp)->MajorFunction);
        if (park) {
            // Marked before STATUS_PENDING is returned, as
            // ADispatchRoutineMustReturnWhatItDidWithTheRequest checks; the cancel routine makes
            // the parked request reachable by IoCancelIrp, CancelAll and the end of a process.
            IoMarkIrpPending(irp);
            parked.push_back(irp);
            IoSetCancelRoutine(irp, Cancel);
            return STATUS_PENDING;
        }
        // Completing at once, the routine returns the very status it put in the request, which the
        // verifier requires.
        irp->IoStatus.Status = status;
        irp->IoStatus.Information = information;
        IoCompleteRequest(irp, IO_NO_INCREMENT);
        return status;
    }
};

// A middle driver that passes everything down with a completion routine that
// records the order in which routines run.
struct Middle {
    static inline std::vector<int> order;
    static inline PDEVICE_OBJECT lower = nullptr;
    // The context is the integer 1 carried as a pointer; it is recorded so a test can see which
    // routine ran and in what order.
    static NTSTATUS OnComplete(PDEVICE_OBJECT, PIRP irp, PVOID context) {
        order.push_back(static_cast<int>(reinterpret_cast<intptr_t>(context)));
        // When the bottom returned pending, this location is marked pending too, so the mark
        // travels up with the pending status Middle returns; the top's PendingReturned check in
        // PendingRequestIsCancelledAndPendingIsPropagated rests on it.
        if (irp->PendingReturned) IoMarkIrpPending(irp);
        return STATUS_SUCCESS;
    }
    static NTSTATUS Dispatch(PDEVICE_OBJECT, PIRP irp) {
        // The next location gets a copy of this one first and the completion routine is set after
        // it, so the routine lands in the location the bottom driver uses and the copy does not
        // overwrite it.
        IoCopyCurrentIrpStackLocationToNext(irp);
        // The three TRUEs run the routine on success, on error and on cancel alike, so
        // Middle::order sees every completion.
        IoSetCompletionRoutine(irp, OnComplete, reinterpret_cast<PVOID>(intptr_t{1}), TRUE, TRUE, TRUE);
        // Returned as is, so STATUS_PENDING from a parked request reaches the caller.
        return IoCallDriver(lower, irp);
    }
};

// Builds a stack of two: the middle driver's device attached over the bottom's, which is marked
// physical; a request sent to middle passes through Middle::Dispatch to Bottom::Dispatch.
class KernelPlatform : public KernelFixture {
protected:
    void SetUp() override {
        KernelFixture::SetUp();
        Bottom::park = false;
        Bottom::status = STATUS_SUCCESS;
        Bottom::information = 7;
        Bottom::parked.clear();
        Bottom::seenMajors.clear();
        Middle::order.clear();
        bottomDriver = ksim::CreateBuiltinDriver(L"\\Driver\\Bottom");
        middleDriver = ksim::CreateBuiltinDriver(L"\\Driver\\Middle");
        // Every major function, cleanup and close included, goes to the one dispatch routine of
        // each driver.
        for (auto& f : bottomDriver->MajorFunction) f = Bottom::Dispatch;
        for (auto& f : middleDriver->MajorFunction) f = Middle::Dispatch;
        ASSERT_EQ(IoCreateDevice(bottomDriver, 0, nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &bottom), STATUS_SUCCESS);
        ksim::MarkPhysicalDevice(bottom, L"TEST\\BOTTOM\\0001");
        ASSERT_EQ(IoCreateDevice(middleDriver, 0, nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &middle), STATUS_SUCCESS);
        // Attaching returns the device that was on top of the stack before; with only the bottom
        // there, that must be bottom, which becomes the middle driver's target.
        Middle::lower = IoAttachDeviceToDeviceStack(middle, bottom);
        ASSERT_EQ(Middle::lower, bottom);
    }
    void TearDown() override {
        // Detaching what sits on bottom comes before the devices go, and the drivers go last, once
        // no device of theirs is left.
        IoDetachDevice(bottom);
        IoDeleteDevice(middle);
        IoDeleteDevice(bottom);
        ksim::DeleteBuiltinDriver(middleDriver);
        ksim::DeleteBuiltinDriver(bottomDriver);
        KernelFixture::TearDown();
    }
    PDRIVER_OBJECT bottomDriver = nullptr, middleDriver = nullptr;
    PDEVICE_OBJECT bottom = nullptr, middle = nullptr;
};

// Set by the tests on the first location of a request they allocate themselves;
// STATUS_MORE_PROCESSING_REQUIRED stops completion there, so the request comes back to the test,
// which may reuse or free it. The int behind context counts the calls.
NTSTATUS TakeBack(PDEVICE_OBJECT device, PIRP, PVOID context) {
    EXPECT_EQ(device, nullptr) << "the top-level routine of a driver's own request has no device";
    *static_cast<int*>(context) += 1;
    return STATUS_MORE_PROCESSING_REQUIRED;
}

TEST_F(KernelPlatform, CompletionRoutinesRunBottomUpAndMoreProcessingReturnsOwnership) {
    // The middle device's StackSize gives a location for each device in the stack; the test's own
    // routine goes in the first next location, above both drivers.
    PIRP irp = IoAllocateIrp(middle->StackSize, FALSE);
    ASSERT_NE(irp, nullptr);
    int topCalls = 0;
    IoGetNextIrpStackLocation(irp)->MajorFunction = IRP_MJ_READ;
    IoSetCompletionRoutine(irp, TakeBack, &topCalls, TRUE, TRUE, TRUE);
    EXPECT_EQ(IoCallDriver(middle, irp), STATUS_SUCCESS);
    // Middle's routine ran once, and the test's routine after it, since topCalls is already 1 when
    // IoCallDriver returns: completion runs from the bottom up.
    EXPECT_EQ(Middle::order, std::vector<int>{1});
    EXPECT_EQ(topCalls, 1);
    // The 7 is what Bottom said it returned, carried unchanged to the top.
    EXPECT_EQ(irp->IoStatus.Information, 7u);
    // Ownership came back: the same request may be reused and sent again.
    IoReuseIrp(irp, STATUS_SUCCESS);
    IoGetNextIrpStackLocation(irp)->MajorFunction = IRP_MJ_WRITE;
    IoSetCompletionRoutine(irp, TakeBack, &topCalls, TRUE, TRUE, TRUE);
    IoCallDriver(middle, irp);
    EXPECT_EQ(topCalls, 2);
    IoFreeIrp(irp);
}

TEST_F(KernelPlatform, PendingRequestIsCancelledAndPendingIsPropagated) {
    Bottom::park = true;
    PIRP irp = IoAllocateIrp(middle->StackSize, FALSE);
    int topCalls = 0;
    IoGetNextIrpStackLocation(irp)->MajorFunction = IRP_MJ_READ;
    IoSetCompletionRoutine(irp, TakeBack, &topCalls, TRUE, TRUE, TRUE);
    // Middle returns what IoCallDriver on the bottom returned, so the parked request shows as
    // pending here and no completion routine has run yet.
    EXPECT_EQ(IoCallDriver(middle, irp), STATUS_PENDING);
    EXPECT_EQ(topCalls, 0);
    // Cancelling calls Bottom::Cancel, which completes the request; the test's routine then runs
    // and takes it back.
    EXPECT_TRUE(IoCancelIrp(irp));
    EXPECT_EQ(topCalls, 1);
    EXPECT_EQ(irp->IoStatus.Status, STATUS_CANCELLED);
    // Seen at the top because the bottom marked the request pending and Middle::OnComplete marked
    // its own location again on the way up.
    EXPECT_TRUE(irp->PendingReturned);
    EXPECT_TRUE(Bottom::parked.empty());
    EXPECT_FALSE(IoCancelIrp(irp)) << "nothing left to cancel";
    IoFreeIrp(irp);
}

TEST_F(KernelPlatform, UserRequestsCarryBufferLengthsAndFile) {
    ksim::LocalProcess process;
    NTSTATUS status;
    // A file object opened on the top of the stack for this process; requests on it are built as
    // this caller's requests, with the file in their stack locations.
    auto file = ksim::OpenDeviceObject(&process, middle, &status);
    ASSERT_EQ(status, STATUS_SUCCESS);
    uint8_t input[12] = {1, 2, 3};
    std::vector<uint8_t> out;
    ksim::IoResult r = file->DeviceIoControl(0x2A3BB8, input, sizeof input, &out, 20);
    EXPECT_EQ(r.status, STATUS_SUCCESS);
    EXPECT_EQ(r.information, 7u);
    // The output comes back with the length asked for, 20 bytes, and its first byte from the
    // input, since one system buffer serves both.
    ASSERT_EQ(out.size(), 20u);
    EXPECT_EQ(out[0], 1) << "buffered: the system buffer starts as the input";

    Bottom::park = true;
    // The parked request stays with the driver, so its stack location can be read below; no
    // callback is given.
    r = file->DeviceIoControlAsync(0x2A3BA8, input, sizeof input, 12, nullptr);
    EXPECT_EQ(r.status, STATUS_PENDING);
    ASSERT_EQ(Bottom::parked.size(), 1u);
    // The current location of the parked request is the bottom driver's, which still carries the
    // file object and both lengths: 12 in from sizeof input, 12 asked for out.
    PIO_STACK_LOCATION s = IoGetCurrentIrpStackLocation(Bottom::parked[0]);
    EXPECT_EQ(s->FileObject, file->FileObject());
    EXPECT_EQ(s->Parameters.DeviceIoControl.InputBufferLength, 12u);
    EXPECT_EQ(s->Parameters.DeviceIoControl.OutputBufferLength, 12u);
    Bottom::park = false;
    // CancelAll reaches the parked request through Bottom::Cancel, which takes it off the list.
    file->CancelAll();
    EXPECT_TRUE(Bottom::parked.empty());
}

// The client learns of a completion in its own context, as from an APC of its
// thread: in its process, at passive level, outside every driver, never
// inside IoCompleteRequest while the completing driver holds a spin lock.
TEST_F(KernelPlatform, AClientsCompletionRunsInItsOwnContextAfterTheDriverLetsGo) {
    ksim::LocalProcess process;
    NTSTATUS status;
    auto file = ksim::OpenDeviceObject(&process, middle, &status);
    ASSERT_EQ(status, STATUS_SUCCESS);
    Bottom::park = true;
    struct Seen {
        bool done = false;
        // Each default is the opposite of what the checks expect, so a field the callback never
        // set fails.
        KIRQL irql = DISPATCH_LEVEL;
        ksim::CallerProcess* caller = nullptr;
        bool insideDriver = true;
    } seen;
    file->DeviceIoControlAsync(0x2A3BA8, nullptr, 0, 16, [&](const ksim::IoResult&, const std::vector<uint8_t>&) {
        seen = Seen{true, KeGetCurrentIrql(), ksim::CurrentCaller(), ksim::InsideDriverCall()};
    });
    Bottom::park = false;
    ASSERT_EQ(Bottom::parked.size(), 1u);
    PIRP irp = Bottom::parked.back();
    Bottom::parked.clear();
    KSPIN_LOCK lock;
    KeInitializeSpinLock(&lock);
    KIRQL irql;
    // The completion below runs with a spin lock held, at raised level, as a driver completing
    // under its own lock would.
    KeAcquireSpinLock(&lock, &irql);
    // The cancel routine is taken off before completing, so it cannot run on a request that is
    // already done.
    IoSetCancelRoutine(irp, nullptr);
    irp->IoStatus.Status = STATUS_SUCCESS;
    // The full 16 bytes of output asked for.
    irp->IoStatus.Information = 16;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    EXPECT_FALSE(seen.done) << "not inside IoCompleteRequest, under the driver's lock";
    KeReleaseSpinLock(&lock, irql);
    // The request has left the driver as soon as the lock is released, though the client has not
    // heard of it yet.
    EXPECT_EQ(file->Outstanding(), 0u) << "the driver is done with it";
    // Advancing by zero runs the timers due now, among them the delivery of this completion to the
    // client.
    clock.Advance(0);
    ASSERT_TRUE(seen.done);
    EXPECT_EQ(seen.irql, PASSIVE_LEVEL);
    EXPECT_EQ(seen.caller, &process);
    EXPECT_FALSE(seen.insideDriver);
}

// A completion delivered at once still leaves its delivery timer on the clock
// of the moment; when that clock is replaced and never runs again (the end of
// a test), later completions must not wait for it.
TEST_F(KernelPlatform, ACompletionIsDeliveredAfterTheClockIsReplaced) {
    ksim::LocalProcess process;
    NTSTATUS status;
    auto file = ksim::OpenDeviceObject(&process, middle, &status);
    ASSERT_EQ(status, STATUS_SUCCESS);
    {
        // A clock used for a single synchronous call; its delivery timer stays on it after the
        // fixture's clock is put back.
        ksim::VirtualClock earlier;
        ksim::SetClock(&earlier);
        // Completes at once with no output vector, yet still leaves a delivery timer on the
        // earlier clock.
        EXPECT_EQ(file->DeviceIoControl(0x2A3BB8, nullptr, 0, nullptr, 8).status, STATUS_SUCCESS);
        ksim::SetClock(&clock);
    }
    Bottom::park = true;
    bool done = false;
    file->DeviceIoControlAsync(0x2A3BA8, nullptr, 0, 4,
                               [&](const ksim::IoResult&, const std::vector<uint8_t>&) { done = true; });
    Bottom::park = false;
    ASSERT_EQ(Bottom::parked.size(), 1u);
    PIRP irp = Bottom::parked.back();
    Bottom::parked.clear();
    IoSetCancelRoutine(irp, nullptr);
    irp->IoStatus.Status = STATUS_SUCCESS;
    IoCompleteRequest(irp, IO_NO_INCREMENT);  // on no client's call: only the clock delivers it
    // Only the fixture's clock runs here; the delivery must not wait on the earlier clock, which
    // is gone and never advances again.
    clock.Advance(0);
    EXPECT_TRUE(done);
}

// Closing a handle sends cleanup with the file's requests still parked and
// cancels none: a driver that keeps them past its cleanup is reported (the
// file would never close on Windows). Only the end of the process (its
// threads) cancels requests, before the handles close.
TEST_F(KernelPlatform, CloseLeavesParkedRequestsToTheDriverAndOnlyProcessExitCancelsThem) {
    for (bool processExits : {false, true}) {
        // On the heap so the process can be ended in the middle of the loop by reset.
        auto process = std::make_unique<ksim::LocalProcess>();
        NTSTATUS status;
        auto file = ksim::OpenDeviceObject(process.get(), middle, &status);
        ASSERT_EQ(status, STATUS_SUCCESS);
        Bottom::park = true;
        Bottom::seenMajors.clear();
        int completions = 0;
        NTSTATUS last = STATUS_SUCCESS;
        for (int i = 0; i < 2; ++i) {
            // Two requests are parked at the bottom; each callback counts its completion and keeps
            // the last status.
            file->DeviceIoControlAsync(0x2A3BA8, nullptr, 0, 12, [&](const ksim::IoResult& res, const std::vector<uint8_t>&) {
                completions++;
                last = res.status;
            });
        }
        Bottom::park = false;  // cleanup and close complete at once; the parked two stay
        if (processExits) {
            // Ending the process cancels both parked requests before its handles close, so cleanup
            // finds nothing of the file left and nothing is reported.
            process.reset();
            EXPECT_TRUE(TakeViolations().empty());
        } else {
            // Cleanup goes down with both requests still parked and the driver keeps them, which
            // is reported; both still end cancelled before close is sent, as the checks below
            // require.
            file->Close();
            EXPECT_EQ(TakeViolations(), std::vector<std::string>{"io-request-after-cleanup"});
        }
        EXPECT_EQ(completions, 2);
        EXPECT_EQ(last, STATUS_CANCELLED);
        EXPECT_EQ(file->Outstanding(), 0u);
        // Both device controls first; cleanup after them, close last.
        const std::vector<UCHAR> order = {IRP_MJ_DEVICE_CONTROL, IRP_MJ_DEVICE_CONTROL, IRP_MJ_CLEANUP, IRP_MJ_CLOSE};
        EXPECT_EQ(Bottom::seenMajors, order) << "close only once nothing of the file is left";
    }
}

// METHOD_BUFFERED: one system buffer of the larger length holding the input;
// the rest is not cleared, so output a driver returns without writing it
// reaches the caller as pool fill, not as zeros. Returning more than the
// output buffer holds is a verifier violation.
TEST_F(KernelPlatform, BufferedOutputTheDriverNeverWroteIsNotZero) {
    constexpr ULONG kCode = 0x2A3BB8;
    const uint8_t input[4] = {1, 2, 3, 4};
    struct Returned {
        NTSTATUS status;
        ULONG_PTR information;
        std::vector<uint8_t> output;
    };
    // Each send from user mode opens its own process and file, and returns what the client was
    // told with the bytes copied back to it.
    auto fromUser = [&](ULONG outLength) {
        ksim::LocalProcess process;
        NTSTATUS status;
        auto file = ksim::OpenDeviceObject(&process, middle, &status);
        EXPECT_EQ(status, STATUS_SUCCESS);
        std::vector<uint8_t> out;
        const ksim::IoResult r = file->DeviceIoControl(kCode, input, sizeof input, &out, outLength);
        return Returned{r.status, r.information, out};
    };
    // A kernel caller's request: the output starts zeroed, so any nonzero byte past the input came
    // back from the system buffer. It waits on the event only when the call pends.
    auto fromKernel = [&](ULONG outLength) {
        std::vector<uint8_t> out(outLength, 0);
        KEVENT event;
        KeInitializeEvent(&event, NotificationEvent, FALSE);
        IO_STATUS_BLOCK io{STATUS_PENDING, 0};
        PIRP irp = IoBuildDeviceIoControlRequest(kCode, middle, const_cast<uint8_t*>(input), sizeof input, out.data(),
                                                 outLength, FALSE, &event, &io);
        if (IoCallDriver(middle, irp) == STATUS_PENDING)
            KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr);
        return Returned{io.Status, io.Information, out};
    };
    for (const auto& send : {std::function<Returned(ULONG)>(fromUser), std::function<Returned(ULONG)>(fromKernel)}) {
        // Information equal to the 16-byte output length: the whole buffer comes back, 4 input
        // bytes then 12 the driver never wrote.
        Bottom::information = 16;
        Returned r = send(16);
        EXPECT_EQ(r.status, STATUS_SUCCESS);
        EXPECT_EQ(r.information, 16u);
        ASSERT_EQ(r.output.size(), 16u);
        EXPECT_TRUE(std::equal(input, input + sizeof input, r.output.begin())) << "the buffer starts as the input";
        // Bytes 4 to 15 were never written by anyone, so they must carry the pool's fill and not
        // zeros.
        for (size_t i = sizeof input; i < r.output.size(); ++i) EXPECT_NE(r.output[i], 0) << "byte " << i;
        EXPECT_TRUE(TakeViolations().empty());

        // One byte more than the 16-byte output buffer holds.
        Bottom::information = 17;
        r = send(16);
        EXPECT_EQ(r.information, 17u) << "the caller is told what the driver said";
        EXPECT_EQ(TakeViolations(), std::vector<std::string>{"io-information-past-output"});
    }
}

// What the I/O manager copies back is what the driver said, checked as the
// verifier does: Information past the output buffer reaches the caller's
// memory (and is reported), Information with an error status is reported and
// nothing is copied, a warning status still copies its output.
TEST_F(KernelPlatform, BufferedCompletionIsCopiedBackAsTheDriverSetIt) {
    struct Case {
        const char* what;
        NTSTATUS status;
        ULONG_PTR information;
        size_t bytesWritten;
        std::vector<std::string> violations;
    };
    // A warning status: its top two bits mark it as neither success nor error, so its output is
    // still copied.
    constexpr NTSTATUS kBufferOverflow = static_cast<NTSTATUS>(0x80000005);
    const Case cases[] = {
        {"within the output", STATUS_SUCCESS, 12, 12, {}},
        {"past the output", STATUS_SUCCESS, 20, 20, {"io-information-past-output"}},
        {"an error with a byte count", STATUS_INVALID_PARAMETER, 16, 0, {"io-information-on-error"}},
        {"an error without one", STATUS_INVALID_PARAMETER, 0, 0, {}},
        {"a warning", kBufferOverflow, 16, 16, {}},
    };
    ksim::LocalProcess process;
    NTSTATUS opened;
    auto file = ksim::OpenDeviceObject(&process, middle, &opened);
    ASSERT_EQ(opened, STATUS_SUCCESS);
    // The system buffer takes the larger of the two lengths, 32 in against 16 out, so 20 bytes of
    // Information still fit inside it though they run past the output.
    const std::vector<uint8_t> input(32, 0x11);  // a system buffer of 32 bytes
    for (const Case& c : cases) {
        Bottom::status = c.status;
        Bottom::information = c.information;
        ksim::IoResult result{};
        // 99 is no case's answer, so a callback that never ran fails the check of written.
        size_t written = 99;
        // The bottom completes at once, so the callback has already run when this call returns,
        // which the checks below rely on.
        file->DeviceIoControlAsync(0x2A3BB8, input.data(), 32, 16,
                                   [&](const ksim::IoResult& r, const std::vector<uint8_t>& out) {
                                       result = r;
                                       written = out.size();
                                   });
        EXPECT_EQ(result.status, c.status) << c.what;
        EXPECT_EQ(result.information, c.information) << c.what << ": as the driver set it";
        EXPECT_EQ(written, c.bytesWritten) << c.what;
        EXPECT_EQ(TakeViolations(), c.violations) << c.what;
    }
}

// A misbehaving driver's dispatch routine: what it does with the request and
// what it returns are chosen per case.
struct Misbehaving {
    // Each mode pairs one thing done with the request and one status returned; only Complete and
    // ParkMarked are consistent.
    enum Mode { Complete, CompleteReturnOther, Park, ParkMarked, MarkAndComplete, ParkReturnStatus };
    static inline Mode mode = Complete;
    static inline PIRP held = nullptr;
    static NTSTATUS Dispatch(PDEVICE_OBJECT, PIRP irp) {
        // Set before every mode so any completion, by the routine or later by the test, carries a
        // status.
        irp->IoStatus.Status = STATUS_UNSUCCESSFUL;
        irp->IoStatus.Information = 0;
        switch (mode) {
        case Complete:
            IoCompleteRequest(irp, IO_NO_INCREMENT);
            return STATUS_UNSUCCESSFUL;
        case CompleteReturnOther:
            IoCompleteRequest(irp, IO_NO_INCREMENT);
            return STATUS_SUCCESS;
        case Park:
            held = irp;
            return STATUS_PENDING;
        case ParkMarked:
            IoMarkIrpPending(irp);
            held = irp;
            return STATUS_PENDING;
        case MarkAndComplete:
            IoMarkIrpPending(irp);
            IoCompleteRequest(irp, IO_NO_INCREMENT);
            return STATUS_UNSUCCESSFUL;
        case ParkReturnStatus:
            held = irp;
            return STATUS_UNSUCCESSFUL;
        }
        // Reached only with a value outside the enum.
        return STATUS_UNSUCCESSFUL;
    }
};

TEST_F(KernelFixture, ADispatchRoutineMustReturnWhatItDidWithTheRequest) {
    PDRIVER_OBJECT d = ksim::CreateBuiltinDriver(L"\\Driver\\Misbehaving");
    for (auto& f : d->MajorFunction) f = Misbehaving::Dispatch;
    PDEVICE_OBJECT dev;
    ASSERT_EQ(IoCreateDevice(d, 0, nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &dev), STATUS_SUCCESS);
    struct Case {
        Misbehaving::Mode mode;
        const char* rule;  // null: nothing to report
    };
    const Case cases[] = {
        {Misbehaving::Complete, nullptr},
        {Misbehaving::ParkMarked, nullptr},
        {Misbehaving::CompleteReturnOther, "irp-status-mismatch"},
        {Misbehaving::Park, "irp-pending-not-marked"},
        {Misbehaving::MarkAndComplete, "irp-marked-pending-not-returned"},
        {Misbehaving::ParkReturnStatus, "irp-returned-not-completed"},
    };
    for (const Case& c : cases) {
        Misbehaving::mode = c.mode;
        Misbehaving::held = nullptr;
        // One stack location: the device has no lower driver, and the test's routine is set in it.
        PIRP irp = IoAllocateIrp(1, FALSE);
        int calls = 0;
        IoGetNextIrpStackLocation(irp)->MajorFunction = IRP_MJ_READ;
        IoSetCompletionRoutine(irp, TakeBack, &calls, TRUE, TRUE, TRUE);
        IoCallDriver(dev, irp);
        // A request left with the driver is completed here, so every case ends with the test's
        // routine run exactly once and the request back for IoFreeIrp.
        if (Misbehaving::held) IoCompleteRequest(Misbehaving::held, IO_NO_INCREMENT);
        EXPECT_EQ(calls, 1);
        const std::vector<std::string> got = TakeViolations();
        // With a null rule the case must report nothing at all.
        EXPECT_EQ(got, c.rule ? std::vector<std::string>{c.rule} : std::vector<std::string>{}) << c.mode;
        IoFreeIrp(irp);
    }
    IoDeleteDevice(dev);
    ksim::DeleteBuiltinDriver(d);
}

TEST_F(KernelFixture, VerifierCatchesKernelMisuse) {
    struct Case {
        const char* rule;
        std::function<void()> provoke;
    };
    const std::vector<Case> cases = {
        {"wait-at-dispatch", [] {
             KEVENT e;
             KeInitializeEvent(&e, NotificationEvent, FALSE);
             ksim::RunAtDispatch([&] { KeWaitForSingleObject(&e, Executive, KernelMode, FALSE, nullptr); });
         }},
        {"paged-pool-at-dispatch", [] {
             ksim::RunAtDispatch([] {
                 void* p = ExAllocatePoolWithTag(PagedPool, 16, kTestTag);
                 if (p) ExFreePoolWithTag(p, kTestTag);
             });
         }},
        {"spinlock-not-held", [] {
             KSPIN_LOCK lock;
             KeInitializeSpinLock(&lock);
             // Released at passive level with no acquire before it.
             KeReleaseSpinLock(&lock, PASSIVE_LEVEL);
         }},
        {"irp-double-complete", [] {
             PIRP irp = IoAllocateIrp(1, FALSE);
             IoCompleteRequest(irp, IO_NO_INCREMENT);  // never sent: not a driver's to complete
             IoFreeIrp(irp);
         }},
        {"irp-freed", [] {
             PIRP irp = IoAllocateIrp(1, FALSE);
             IoFreeIrp(irp);
             // The same request freed a second time.
             IoFreeIrp(irp);
         }},
        {"pool-tag-mismatch", [] {
             void* p = ExAllocatePoolWithTag(NonPagedPool, 8, kTestTag);
             ExFreePoolWithTag(p, MakePoolTag("Othr"));
         }},
        {"pool-leak", [] {
             void* p = ExAllocatePoolWithTag(NonPagedPool, 8, kTestTag);
             // The check runs while the block is still allocated, so it must report it; the block
             // is freed right after.
             ksim::CheckNoPoolLeaks();
             ExFreePoolWithTag(p, kTestTag);
         }},
    };
    // Each case checks only that its own rule is among those reported; others may come with it.
    for (const auto& c : cases) {
        c.provoke();
        std::vector<std::string> got = TakeViolations();
        EXPECT_NE(std::find(got.begin(), got.end(), c.rule), got.end()) << c.rule;
    }
}

// Keeps every request pending and stores it nowhere: the test itself completes it later, in the
// driver's place.
NTSTATUS KeepInDriver(PDEVICE_OBJECT, PIRP irp) {
    IoMarkIrpPending(irp);
    return STATUS_PENDING;
}

TEST_F(KernelFixture, FreeingARequestADriverStillHoldsIsCaught) {
    PDRIVER_OBJECT d = ksim::CreateBuiltinDriver(L"\\Driver\\Holder");
    for (auto& f : d->MajorFunction) f = KeepInDriver;
    PDEVICE_OBJECT dev;
    IoCreateDevice(d, 0, nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &dev);
    PIRP irp = IoAllocateIrp(1, FALSE);
    int calls = 0;
    IoGetNextIrpStackLocation(irp)->MajorFunction = IRP_MJ_READ;
    IoSetCompletionRoutine(irp, TakeBack, &calls, TRUE, TRUE, TRUE);
    EXPECT_EQ(IoCallDriver(dev, irp), STATUS_PENDING);
    // Freeing a request the driver still holds is reported and frees nothing: the same request is
    // completed and freed below.
    IoFreeIrp(irp);
    EXPECT_EQ(TakeViolations(), std::vector<std::string>{"irp-free-in-use"});
    // The driver finishes it; then it is ours to free.
    irp->IoStatus.Status = STATUS_SUCCESS;
    // Completing runs TakeBack, whose STATUS_MORE_PROCESSING_REQUIRED stops completion and hands
    // the request back, after which the free is allowed.
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    EXPECT_EQ(calls, 1);
    IoFreeIrp(irp);
    IoDeleteDevice(dev);
    ksim::DeleteBuiltinDriver(d);
}

TEST_F(KernelFixture, RemoveLockRefusesNewHoldersAndWaitsForOldOnes) {
    IO_REMOVE_LOCK lock;
    IoInitializeRemoveLock(&lock, kTestTag, 0, 0);
    ASSERT_EQ(IoAcquireRemoveLock(&lock, nullptr), STATUS_SUCCESS);  // the remover's own
    ASSERT_EQ(IoAcquireRemoveLock(&lock, nullptr), STATUS_SUCCESS);  // a request in flight
    std::atomic<bool> released{false};
    // released is set before the release, so a wait that returned before the last holder let go
    // would find the flag still false.
    std::thread holder([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        released = true;
        IoReleaseRemoveLock(&lock, nullptr);
    });
    // Drops the remover's own hold and waits until the holder thread's hold is gone as well.
    IoReleaseRemoveLockAndWait(&lock, nullptr);
    EXPECT_TRUE(released.load()) << "the wait returned before the last holder let go";
    // After the wait the lock is removed for good: any new acquire is refused.
    EXPECT_EQ(IoAcquireRemoveLock(&lock, nullptr), STATUS_DELETE_PENDING);
    holder.join();
}

// A positive interval is an absolute system time, as KeQuerySystemTime tells
// it: a loop paced that way never drifts by the time its own steps take.
TEST_F(KernelFixture, AnAbsoluteDelayEndsAtThatSystemTime) {
    // Starting 3 ms in makes start a positive time, which the delay reads as absolute, also when
    // passed as past below.
    clock.Advance(3 * ksim::kTicksPerMillisecond);
    LARGE_INTEGER start;
    KeQuerySystemTime(&start);
    for (int step = 1; step <= 5; ++step) {
        clock.Advance(ksim::kTicksPerMillisecond / 4);  // the step's own work
        LARGE_INTEGER at;
        // Each step's end is counted from start, not from the step before: step 2 ends at start +
        // 2 ms, though the clock already stands at start + 1.25 ms.
        at.QuadPart = start.QuadPart + step * ksim::kTicksPerMillisecond;
        // The delay moves the virtual clock exactly to at, so the quarter millisecond each step
        // spends never adds up.
        KeDelayExecutionThread(KernelMode, FALSE, &at);
        LARGE_INTEGER now;
        KeQuerySystemTime(&now);
        ASSERT_EQ(now.QuadPart, at.QuadPart) << "step " << step;
    }
    // A time already past returns at once.
    const ksim::Ticks before = clock.Now();
    LARGE_INTEGER past = start;
    KeDelayExecutionThread(KernelMode, FALSE, &past);
    EXPECT_EQ(clock.Now(), before);
}

TEST_F(KernelFixture, VirtualTimeRunsTimersInOrderAndBoundsWaits) {
    std::vector<int> fired;
    // Scheduled out of order; the clock runs them by due time.
    clock.ScheduleAt(30 * ksim::kTicksPerMillisecond, [&] { fired.push_back(3); });
    clock.ScheduleAt(10 * ksim::kTicksPerMillisecond, [&] { fired.push_back(1); });
    uint64_t cancelled = clock.ScheduleAt(20 * ksim::kTicksPerMillisecond, [&] { fired.push_back(2); });
    clock.Cancel(cancelled);
    LARGE_INTEGER delay;
    // A negative interval is relative, in 100 ns units, so the clock stops at 25 ms, after the 10
    // ms timer and before the 30 ms one.
    delay.QuadPart = -25 * 10000;  // 25 ms
    KeDelayExecutionThread(KernelMode, FALSE, &delay);
    EXPECT_EQ(fired, std::vector<int>{1});
    EXPECT_EQ(clock.Now(), 25 * ksim::kTicksPerMillisecond);

    KEVENT e;
    KeInitializeEvent(&e, SynchronizationEvent, FALSE);
    clock.ScheduleAt(40 * ksim::kTicksPerMillisecond, [&] { KeSetEvent(&e, IO_NO_INCREMENT, FALSE); });
    LARGE_INTEGER timeout;
    timeout.QuadPart = -100 * 10000;
    // The wait moves the clock only from one due timer to the next: the 30 ms timer fires on the
    // way, then the 40 ms one sets the event.
    EXPECT_EQ(KeWaitForSingleObject(&e, Executive, KernelMode, FALSE, &timeout), STATUS_SUCCESS);
    EXPECT_EQ(clock.Now(), 40 * ksim::kTicksPerMillisecond) << "woken when the timer fired, not at the timeout";
    EXPECT_EQ(KeReadStateEvent(&e), 0) << "a synchronization event resets when a wait takes it";
    // Nothing sets the event again, so the full 100 ms timeout runs: 40 + 100 = 140 ms.
    EXPECT_EQ(KeWaitForSingleObject(&e, Executive, KernelMode, FALSE, &timeout), STATUS_TIMEOUT);
    EXPECT_EQ(clock.Now(), 140 * ksim::kTicksPerMillisecond);
    EXPECT_EQ(fired, (std::vector<int>{1, 3}));
}

TEST_F(KernelFixture, CallerProcessChecksAddressesAndHandles) {
    ksim::LocalProcess process;
    ksim::CallerScope scope(&process);
    // 64 bytes each, one writable and one read-only, in the process's address space.
    uint64_t rw = process.AllocateUser(64);
    uint64_t ro = process.AllocateUser(64, ksim::LocalProcess::ReadOnly);
    uint32_t value = 0x12345678, back = 0;
    // Bytes 60 to 63 are the last four of the 64-byte region.
    EXPECT_EQ(MmCopyToCaller(rw + 60, &value, 4), STATUS_SUCCESS);
    EXPECT_EQ(MmCopyFromCaller(&back, rw + 60, 4), STATUS_SUCCESS);
    EXPECT_EQ(back, value);
    EXPECT_EQ(MmCopyToCaller(rw + 61, &value, 4), STATUS_ACCESS_VIOLATION) << "one byte past the region";
    EXPECT_EQ(MmCopyToCaller(ro, &value, 4), STATUS_ACCESS_VIOLATION) << "read-only";
    EXPECT_EQ(MmCopyFromCaller(&back, ro, 4), STATUS_SUCCESS);
    EXPECT_EQ(MmCopyFromCaller(&back, 0x10, 4), STATUS_ACCESS_VIOLATION);
    EXPECT_EQ(MmCopyFromCaller(&back, ~0ull - 1, 4), STATUS_ACCESS_VIOLATION) << "a range that wraps";

    HANDLE event = process.CreateEvent(true, false);
    HANDLE other = process.CreateNonEventHandle();
    PVOID object = nullptr;
    // A user-mode reference checks the handle's type and access and takes a reference, dropped on
    // the next line.
    EXPECT_EQ(ObReferenceObjectByHandle(event, EVENT_MODIFY_STATE, *ExEventObjectType, UserMode, &object, nullptr),
              STATUS_SUCCESS);
    ObDereferenceObject(object);
    EXPECT_EQ(ObReferenceObjectByHandle(other, EVENT_MODIFY_STATE, *ExEventObjectType, UserMode, &object, nullptr),
              STATUS_OBJECT_TYPE_MISMATCH);
    EXPECT_EQ(ObReferenceObjectByHandle(reinterpret_cast<HANDLE>(0x7777), 0, *ExEventObjectType, UserMode, &object,
                                        nullptr),
              STATUS_INVALID_HANDLE);
    process.FreeUser(rw);
    process.FreeUser(ro);
    process.CloseHandle(event);
    process.CloseHandle(other);
}

// A user mapping lives in one process: unmapping it from any other context
// is reported (and unmaps nothing), as is a process that ends with a driver's
// mapping in it, and pool or an MDL released while a process still maps it.
TEST_F(KernelFixture, UserMappingsBelongToTheProcessThatMadeThem) {
    void* memory = ExAllocatePoolWithTag(NonPagedPool, 4096, kTestTag);
    PMDL mdl = IoAllocateMdl(memory, 4096, FALSE, FALSE, nullptr);
    MmBuildMdlForNonPagedPool(mdl);
    // The owner is on the heap so its end can be brought about in the middle of the test.
    auto owner = std::make_unique<ksim::LocalProcess>(1);
    ksim::LocalProcess stranger(2);
    auto map = [&] {
        ksim::CallerScope scope(owner.get());
        // Mapped while the owner is the caller, so the mapping belongs to the owner's process.
        return MmMapLockedPagesSpecifyCache(mdl, UserMode, MmCached, nullptr, FALSE, NormalPagePriority);
    };
    PVOID address = map();
    ASSERT_NE(address, nullptr);
    {
        ksim::CallerScope scope(&stranger);
        // The stranger unmapping another process's mapping is reported.
        MmUnmapLockedPages(address, mdl);
    }
    MmUnmapLockedPages(address, mdl);  // a system thread: no process at all
    EXPECT_EQ(TakeViolations(), (std::vector<std::string>{"unmap-wrong-process", "unmap-wrong-process"}));
    EXPECT_EQ(owner->MappingCount(), 1u) << "nothing was unmapped";

    // Freeing the pool and then the MDL while the owner still maps them is reported, once each.
    ExFreePoolWithTag(memory, kTestTag);
    memory = ExAllocatePoolWithTag(NonPagedPool, 4096, kTestTag);  // the mapping stays valid for the test
    IoFreeMdl(mdl);
    EXPECT_EQ(TakeViolations(), (std::vector<std::string>{"pool-freed-while-mapped", "mdl-freed-while-mapped"}));
    // A new MDL over the new block, so the mappings that follow rest on memory still allocated.
    mdl = IoAllocateMdl(memory, 4096, FALSE, FALSE, nullptr);
    MmBuildMdlForNonPagedPool(mdl);

    address = map();
    {
        ksim::CallerScope scope(owner.get());
        // Unmapped from inside the owner: nothing to report.
        MmUnmapLockedPages(address, mdl);
    }
    EXPECT_TRUE(TakeViolations().empty()) << "unmapped in its own process";
    address = map();
    // The process ends with the mapping still in it, which is reported.
    owner.reset();
    EXPECT_EQ(TakeViolations(), std::vector<std::string>{"process-exit-with-mappings"});
    // The mapping went with the process, so unmapping it now finds nothing to report.
    MmUnmapLockedPages(address, mdl);
    EXPECT_TRUE(TakeViolations().empty()) << "what the ended process lost is gone";
    IoFreeMdl(mdl);
    ExFreePoolWithTag(memory, kTestTag);
}

// An event is usable only after KeInitializeEvent: zero-filled memory (a
// static) or a copy of another event is reported at its first use.
TEST_F(KernelFixture, AnEventIsUsableOnlyOnceInitialised) {
    KEVENT zeroed;
    std::memset(&zeroed, 0, sizeof zeroed);
    // Zero-filled memory never given to KeInitializeEvent.
    KeSetEvent(&zeroed, IO_NO_INCREMENT, FALSE);
    EXPECT_EQ(TakeViolations(), std::vector<std::string>{"event-not-initialised"});
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, TRUE);
    KEVENT copy;
    std::memcpy(&copy, &event, sizeof copy);
    // A byte copy of an initialised event is not itself initialised; even a read reports it.
    KeReadStateEvent(&copy);
    EXPECT_EQ(TakeViolations(), std::vector<std::string>{"event-not-initialised"});
    // The original was initialised signalled as a notification event, so the wait returns at once
    // with success.
    EXPECT_EQ(KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr), STATUS_SUCCESS);
    EXPECT_TRUE(TakeViolations().empty());
}

// A deleted device object stays while something references it: a caller of
// IoGetAttachedDeviceReference, or an open file, whose cleanup and close still
// reach the driver. New opens are refused. It goes with the last reference.
TEST_F(KernelPlatform, ADeletedDeviceLivesUntilItsLastReferenceGoes) {
    for (bool byFile : {false, true}) {
        PDEVICE_OBJECT device;
        ASSERT_EQ(IoCreateDevice(bottomDriver, 64, nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &device), STATUS_SUCCESS);
        // Pool blocks in use with the device alive: the baseline for both the file and the
        // reference.
        const uint64_t withDevice = ksim::PoolOutstanding();
        ksim::LocalProcess process;
        std::shared_ptr<ksim::IoFile> file;
        NTSTATUS status;
        if (byFile) {
            file = ksim::OpenDeviceObject(&process, device, &status);
            ASSERT_EQ(status, STATUS_SUCCESS);
        } else {
            // Takes a reference on the top of the device's stack, which is the device itself since
            // nothing is attached.
            EXPECT_EQ(IoGetAttachedDeviceReference(device), device);
        }
        IoDeleteDevice(device);
        EXPECT_TRUE(ksim::IsDeletePending(device)) << byFile;
        // The open file adds one more pool block while it lives; the device's own block is still
        // there after IoDeleteDevice.
        EXPECT_EQ(ksim::PoolOutstanding(), withDevice + (byFile ? 1 : 0)) << "the device is still there";
        EXPECT_EQ(ksim::OpenDeviceObject(&process, device, &status), nullptr);
        EXPECT_EQ(status, STATUS_DELETE_PENDING);
        Bottom::seenMajors.clear();
        if (byFile) {
            // Closing the last handle still sends cleanup and close to the bottom driver, which
            // owns the device, and ends the file's reference.
            file->Close();
            EXPECT_EQ(Bottom::seenMajors, (std::vector<UCHAR>{IRP_MJ_CLEANUP, IRP_MJ_CLOSE}));
        } else {
            // Drops the reference IoGetAttachedDeviceReference took above.
            ObDereferenceObject(device);
        }
        // One block fewer than with the device: the device is freed, and with a file, the file's
        // block too.
        EXPECT_EQ(ksim::PoolOutstanding(), withDevice - 1) << byFile << ": gone with its last reference";
        EXPECT_TRUE(TakeViolations().empty());
    }
}

// Mapping into a process that cannot take it raises; a driver guards the call.
TEST_F(KernelFixture, AFailedUserMappingRaises) {
    void* memory = ExAllocatePoolWithTag(NonPagedPool, 4096, kTestTag);
    PMDL mdl = IoAllocateMdl(memory, 4096, FALSE, FALSE, nullptr);
    MmBuildMdlForNonPagedPool(mdl);
    ksim::LocalProcess process;
    ksim::CallerScope scope(&process);
    // Only the next mapping into this process fails.
    process.FailNextMaps(1);
    NTSTATUS raised = STATUS_SUCCESS;
    PVOID address = nullptr;
    // The failed mapping raises instead of returning, so the call is guarded; the assignment never
    // happens and address stays null.
    __try {
        address = MmMapLockedPagesSpecifyCache(mdl, UserMode, MmCached, nullptr, FALSE, NormalPagePriority);
    } __except (EXCEPTION_EXECUTE_HANDLER) {
        raised = GetExceptionCode();
    }
    EXPECT_EQ(raised, STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(address, nullptr);
    EXPECT_EQ(process.MappingCount(), 0u);
    IoFreeMdl(mdl);
    ExFreePoolWithTag(memory, kTestTag);
}

// The performance counter's unit is whatever frequency it reports: not a
// round number by default, and a setting of the machine.
TEST_F(KernelFixture, ThePerformanceCounterCountsAtTheFrequencyItReports) {
    // 0 stands for no setting: the default frequency applies.
    for (int64_t hertz : {int64_t{0}, int64_t{24'000'000}, int64_t{3'000'001}}) {
        ksim::SetPerformanceFrequency(hertz);
        LARGE_INTEGER frequency;
        const int64_t before = KeQueryPerformanceCounter(&frequency).QuadPart;
        const int64_t want = hertz > 0 ? hertz : ksim::kDefaultPerformanceFrequency;
        EXPECT_EQ(frequency.QuadPart, want);
        // Three seconds of virtual time must move the counter by three times the reported
        // frequency, within one count: 3'000'001 Hz gives 9'000'003.
        clock.Advance(3 * ksim::kTicksPerSecond);
        EXPECT_NEAR(static_cast<double>(KeQueryPerformanceCounter(nullptr).QuadPart - before), 3.0 * want, 1.0) << hertz;
    }
    EXPECT_NE(ksim::kDefaultPerformanceFrequency % 1000, 0) << "no code may take it for a round unit";
    // Back to no setting, so tests after this one see the default frequency.
    ksim::SetPerformanceFrequency(0);
}

TEST_F(KernelPlatform, DeviceInterfacesAreNamedListedAndAnnounced) {
    const GUID g = {0x11111111, 0x2222, 0x3333, {1, 2, 3, 4, 5, 6, 7, 8}};
    std::vector<bool> announcements;
    // The listener records each announcement, true on arrival and false on removal; the cookie
    // removes it at the end.
    uint64_t cookie = ksim::AddInterfaceListener([&](const ksim::InterfaceInfo&, bool arrived) { announcements.push_back(arrived); });
    UNICODE_STRING name{};
    ASSERT_EQ(IoRegisterDeviceInterface(bottom, &g, nullptr, &name), STATUS_SUCCESS);
    EXPECT_TRUE(ksim::DeviceInterfaces(g).empty()) << "disabled until enabled";
    IoSetDeviceInterfaceState(&name, TRUE);
    ASSERT_EQ(ksim::DeviceInterfaces(g).size(), 1u);
    // The link names the class GUID in its usual braced form: Data1, Data2 and Data3, then Data4's
    // first two bytes and its last six.
    EXPECT_NE(ksim::DeviceInterfaces(g)[0].symbolicLink.find(L"{11111111-2222-3333-0102-030405060708}"), std::wstring::npos);
    IoSetDeviceInterfaceState(&name, FALSE);
    EXPECT_EQ(announcements, (std::vector<bool>{true, false}));
    UNICODE_STRING bogus{};
    EXPECT_EQ(IoRegisterDeviceInterface(middle, &g, nullptr, &bogus), STATUS_INVALID_DEVICE_REQUEST)
        << "only a physical device object carries interfaces";
    RtlFreeUnicodeString(&name);
    ksim::RemoveInterfaceListener(cookie);
    // Drops what the bottom device registered, so nothing of this test is left for the next.
    ksim::ForgetInterfacesOf(bottom);
}

// The lateness counters tell how late the system woke the timer thread: a
// timer that fell due while the thread ran another's callback (a DPC it runs
// itself) was not woken late by anyone, and counting it would blame the
// system for the driver's own time.
TEST(RealClockLateness, ATimerDueWhileAnotherRunsIsNotCountedAsWokenLate) {
    constexpr auto kCallback = std::chrono::milliseconds(50);
    // A real clock: its timers run on its own threads in real time, so the test waits with a
    // deadline instead of advancing time.
    ksim::RealClock clock;
    std::atomic<int> ran{0}, overlapped{0};
    std::atomic<bool> inCallback{false};
    // Both timers fall due at the same moment, 20 ms from now.
    const ksim::Ticks at = clock.Now() + 20 * ksim::kTicksPerMillisecond;
    clock.ScheduleAt(at, [&] {
        // exchange yields 1 only when the other callback is inside its own at that moment, so
        // overlapped counts timers run at once.
        overlapped += inCallback.exchange(true);
        std::this_thread::sleep_for(kCallback);
        inCallback = false;
        ++ran;
    });
    clock.ScheduleAt(at, [&] {
        overlapped += inCallback.exchange(true);
        inCallback = false;
        ++ran;
    });
    // Ten seconds only bounds a hang; the loop ends as soon as both timers have run.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (ran < 2 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_EQ(ran, 2);
    // The clock has a timer thread per processor; its timers still run one at a time.
    EXPECT_EQ(overlapped, 0);
    // Lateness is kept in microseconds: the bound below is 50 ms × 10 = 500'000 µs.
    const ksim::RealClock::Lateness l = clock.WakeLateness();
    EXPECT_GE(l.wakeups, 1u);
    EXPECT_LT(l.worst, std::chrono::duration_cast<std::chrono::microseconds>(kCallback).count() * 10)
        << "the second timer's wait behind the first one's callback was counted as the system's lateness";
}

}  // namespace
