// The PDO as a bus driver completes what reaches the bottom of the stack:
// PnP, power, file and WMI requests, and what it records of them.
#include "KoralinOnBus.h"

namespace usbtest {
namespace {

// Checks how the fixture's pdo answers requests sent straight to it, and what bus records for each
// one. Each test sends through ksim helpers or IoCallDriver and compares the returned status. It
// then reads bus.Received(pdo) in arrival order, usually after ClearReceived has emptied the
// record. A record gives the major and minor codes, the stack parameters, the status the IRP
// carried on arrival and the status it was completed with. Comparing the last two shows whether
// the PDO handled a request or passed its status back unchanged.
struct PnpCase {
    const char* name;
    UCHAR minor;
    NTSTATUS expected;  // SendPnp starts every request as STATUS_NOT_SUPPORTED
};

// Each PnpCase runs CompletesAsABusDriver once on a fresh fixture instance.
class PdoPnp : public KoralinOnBus, public ::testing::WithParamInterface<PnpCase> {};

TEST_P(PdoPnp, CompletesAsABusDriver) {
    // Clearing drops whatever setup recorded, so the single request sent here is received[0] and
    // the size check of 1 holds.
    bus.ClearReceived(pdo);
    EXPECT_EQ(ksim::SendPnp(pdo, GetParam().minor), GetParam().expected);
    const auto received = bus.Received(pdo);
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0].major, IRP_MJ_PNP);
    EXPECT_EQ(received[0].minor, GetParam().minor);
    // For a handled minor the two statuses differ: Start arrives as STATUS_NOT_SUPPORTED and is
    // completed with STATUS_SUCCESS.
    EXPECT_EQ(received[0].statusOnArrival, STATUS_NOT_SUPPORTED);
    EXPECT_EQ(received[0].completedWith, GetParam().expected);
}

// The lambda names each instance after PnpCase::name, so a failure reads as
// Koralin/PdoPnp.CompletesAsABusDriver/Start.
INSTANTIATE_TEST_SUITE_P(
    Koralin, PdoPnp,
    ::testing::Values(PnpCase{"Start", IRP_MN_START_DEVICE, STATUS_SUCCESS},
                      PnpCase{"QueryStop", IRP_MN_QUERY_STOP_DEVICE, STATUS_SUCCESS},
                      PnpCase{"Stop", IRP_MN_STOP_DEVICE, STATUS_SUCCESS},
                      PnpCase{"QueryRemove", IRP_MN_QUERY_REMOVE_DEVICE, STATUS_SUCCESS},
                      PnpCase{"CancelRemove", IRP_MN_CANCEL_REMOVE_DEVICE, STATUS_SUCCESS},
                      PnpCase{"SurpriseRemoval", IRP_MN_SURPRISE_REMOVAL, STATUS_SUCCESS},
                      // Not answered by this PDO: the status stays as it came.
                      PnpCase{"QueryDeviceRelations", IRP_MN_QUERY_DEVICE_RELATIONS, STATUS_NOT_SUPPORTED},
                      PnpCase{"QueryInterface", IRP_MN_QUERY_INTERFACE, STATUS_NOT_SUPPORTED}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(KoralinOnBus, CapabilitiesSayRemovableAndSurpriseRemovalOk) {
    // Zero-initialised so that any flag bit found set afterwards was set by the PDO.
    DEVICE_CAPABILITIES caps{};
    caps.Size = sizeof caps;
    caps.Version = 1;
    // The lambda points the stack location at the local struct, and the PDO fills it in place.
    ASSERT_EQ(ksim::SendPnp(pdo, IRP_MN_QUERY_CAPABILITIES, nullptr,
                            [&](PIO_STACK_LOCATION s) { s->Parameters.DeviceCapabilities.Capabilities = &caps; }),
              STATUS_SUCCESS);
    EXPECT_TRUE(caps.Flags & (1u << 4)) << "Removable";
    EXPECT_TRUE(caps.Flags & (1u << 9)) << "SurpriseRemovalOK";
    EXPECT_EQ(caps.DeviceState[PowerSystemWorking], PowerDeviceD0);
    EXPECT_EQ(caps.DeviceState[PowerSystemShutdown], PowerDeviceD3);
    EXPECT_EQ(caps.Size, sizeof caps) << "the caller's header is kept";
}

TEST_F(KoralinOnBus, IdsComeFromTheInstancePath) {
    ULONG_PTR info = 0;
    // The PDO hands back a pool string whose address arrives in info. The test reads it, frees it
    // with ExFreePool and reuses info for the second query.
    ASSERT_EQ(ksim::SendPnp(pdo, IRP_MN_QUERY_ID, &info,
                            [](PIO_STACK_LOCATION s) { s->Parameters.QueryId.IdType = BusQueryDeviceID; }),
              STATUS_SUCCESS);
    EXPECT_EQ(std::wstring(reinterpret_cast<const wchar_t*>(info)), L"USB\\VID_2A3B&PID_0223");
    ExFreePool(reinterpret_cast<PVOID>(info));
    ASSERT_EQ(ksim::SendPnp(pdo, IRP_MN_QUERY_ID, &info,
                            [](PIO_STACK_LOCATION s) { s->Parameters.QueryId.IdType = BusQueryInstanceID; }),
              STATUS_SUCCESS);
    EXPECT_EQ(std::wstring(reinterpret_cast<const wchar_t*>(info)), L"0001");
    ExFreePool(reinterpret_cast<PVOID>(info));
}

TEST_F(KoralinOnBus, PowerRequestsComplete) {
    bus.ClearReceived(pdo);
    POWER_STATE d0;
    d0.DeviceState = PowerDeviceD0;
    EXPECT_EQ(ksim::SendPower(pdo, IRP_MN_SET_POWER, DevicePowerState, d0), STATUS_SUCCESS);
    EXPECT_EQ(ksim::SendPower(pdo, IRP_MN_QUERY_POWER, DevicePowerState, d0), STATUS_SUCCESS);
    // An unhandled power minor comes back as STATUS_NOT_SUPPORTED, yet it is still recorded as the
    // third entry.
    EXPECT_EQ(ksim::SendPower(pdo, IRP_MN_WAIT_WAKE, DevicePowerState, d0), STATUS_NOT_SUPPORTED);
    const auto received = bus.Received(pdo);
    ASSERT_EQ(received.size(), 3u);
    EXPECT_EQ(received[0].major, IRP_MJ_POWER);
    EXPECT_EQ(received[0].stack.Parameters.Power.Type, DevicePowerState);
    EXPECT_EQ(received[0].stack.Parameters.Power.State.DeviceState, PowerDeviceD0);
}

TEST_F(KoralinOnBus, FileAndWmiRequestsAreRecorded) {
    bus.ClearReceived(pdo);
    ksim::LocalProcess process;
    NTSTATUS status = STATUS_UNSUCCESSFUL;
    // Opening and closing a file object produces the create, cleanup and close records, in that
    // order.
    auto file = ksim::OpenDeviceObject(&process, pdo, &status);
    ASSERT_EQ(status, STATUS_SUCCESS);
    file->Close();
    file.reset();

    PIRP irp = IoAllocateIrp(1, FALSE);
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    // Presetting the status lets completedWith show whether the PDO touched it.
    irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = IRP_MJ_SYSTEM_CONTROL;
    // A marker value that must reappear unchanged in the record's stack parameters.
    next->Parameters.Others.Argument1 = reinterpret_cast<PVOID>(0x1234);
    // Returning STATUS_MORE_PROCESSING_REQUIRED stops completion processing, so the IRP stays with
    // the test, which frees it with IoFreeIrp.
    IoSetCompletionRoutine(
        irp,
        [](PDEVICE_OBJECT, PIRP, PVOID e) {
            KeSetEvent(static_cast<PKEVENT>(e), IO_NO_INCREMENT, FALSE);
            return STATUS_MORE_PROCESSING_REQUIRED;
        },
        &event, TRUE, TRUE, TRUE);
    EXPECT_EQ(IoCallDriver(pdo, irp), STATUS_NOT_SUPPORTED);
    IoFreeIrp(irp);

    const auto received = bus.Received(pdo);
    ASSERT_EQ(received.size(), 4u);
    EXPECT_EQ(received[0].major, IRP_MJ_CREATE);
    EXPECT_EQ(received[1].major, IRP_MJ_CLEANUP);
    EXPECT_EQ(received[2].major, IRP_MJ_CLOSE);
    EXPECT_EQ(received[0].completedWith, STATUS_SUCCESS);
    EXPECT_EQ(received[3].major, IRP_MJ_SYSTEM_CONTROL);
    EXPECT_EQ(received[3].stack.Parameters.Others.Argument1, reinterpret_cast<PVOID>(0x1234));
    EXPECT_EQ(received[3].completedWith, STATUS_NOT_SUPPORTED) << "a PDO that is no WMI provider leaves it as it came";
}

TEST_F(KoralinOnBus, RemovedPdoServesNothingAndCanBeDeleted) {
    // A buffer of 8 * 72 = 576 bytes, matching the packet sizes Sizes(8, 72) given to Submit.
    IsoRequest r(8, 8 * 72);
    ASSERT_EQ(r.Submit(pdo, out, Sizes(8, 72)), STATUS_PENDING);
    // Removal must finish the pending request with USBD_STATUS_DEVICE_GONE in its URB header. A
    // later submit is refused at once with STATUS_NO_SUCH_DEVICE.
    EXPECT_EQ(ksim::SendPnp(pdo, IRP_MN_REMOVE_DEVICE), STATUS_SUCCESS);
    ASSERT_TRUE(r.done);
    EXPECT_EQ(r.urb()->Hdr.Status, USBD_STATUS_DEVICE_GONE);
    EXPECT_EQ(r.Submit(pdo, out, Sizes(8, 72)), STATUS_NO_SUCH_DEVICE);
    EXPECT_TRUE(bus.DeletePdo(pdo));
}

TEST_F(KoralinOnBus, PhysicalDeviceCarriesTheInstancePath) {
    UNICODE_STRING link{};
    const GUID someInterface = {0x12345678, 1, 2, {1, 2, 3, 4, 5, 6, 7, 8}};
    ASSERT_EQ(IoRegisterDeviceInterface(pdo, &someInterface, nullptr, &link), STATUS_SUCCESS);
    // Length counts bytes, so it is divided by sizeof(WCHAR), and the buffer is not read as
    // NUL-terminated.
    const std::wstring name(link.Buffer, link.Length / sizeof(WCHAR));
    // The link must hold the device and instance IDs from QUERY_ID, joined with '#' in place of
    // the backslash. The narrow copy is only for the failure message.
    EXPECT_NE(name.find(L"USB#VID_2A3B&PID_0223#0001"), std::wstring::npos) << std::string(name.begin(), name.end());
    RtlFreeUnicodeString(&link);
}

}  // namespace
}  // namespace usbtest
