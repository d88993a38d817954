// KoralinWdmRt as Windows sees it after start: the twelve filters in their
// order, their physical connections and jacks, the control interface and its
// notices, and the endpoints' channels at KoralinDRV.
#include "RtStream.h"
#include "WaveRtFixture.h"

#include <algorithm>
#include <cwctype>

namespace {

using Registrations = std::vector<std::wstring>;

TEST_F(WaveRtFixture, StartRegistersTwelveSubdevicesMicrophonesFirstFromTheThirdDown) {
    const Registrations expected = {L"TopologyMic3",     L"WaveMic3",     L"TopologyMic2",     L"WaveMic2",
                                    L"TopologyMic1",     L"WaveMic1",     L"TopologySpeaker3", L"WaveSpeaker3",
                                    L"TopologySpeaker2", L"WaveSpeaker2", L"TopologySpeaker1", L"WaveSpeaker1"};
    EXPECT_EQ(pcsim::SubdeviceRegistrations(), expected);
    EXPECT_EQ(pcsim::Subdevices(WaveRtDevice()), expected);
    // Each is an audio interface named by its reference string, enabled.
    for (const auto& name : expected) EXPECT_FALSE(pcsim::AudioInterfaceLink(name).empty()) << std::string(name.begin(), name.end());
    EXPECT_EQ(ksim::DeviceInterfaces(wavert::GUID_WAVERT_CONTROL_INTERFACE).size(), 1u);
}

TEST_F(WaveRtFixture, EachEndpointConnectsItsWaveAndTopologyFiltersInTheSignalDirection) {
    std::vector<std::wstring> seen;
    for (const auto& c : pcsim::PhysicalConnections(WaveRtDevice())) {
        const bool speaker = c.from.find(L"Speaker") != std::wstring::npos;
        const std::wstring n = c.from.substr(c.from.size() - 1);
        if (speaker) {
            EXPECT_EQ(c.from, L"WaveSpeaker" + n);
            EXPECT_EQ(c.fromPin, 1u);
            EXPECT_EQ(c.to, L"TopologySpeaker" + n);
            EXPECT_EQ(c.toPin, 0u);
        } else {
            EXPECT_EQ(c.from, L"TopologyMic" + n);
            EXPECT_EQ(c.fromPin, 1u);
            EXPECT_EQ(c.to, L"WaveMic" + n);
            EXPECT_EQ(c.toPin, 0u);
        }
        seen.push_back(c.from);
    }
    EXPECT_EQ(seen.size(), 6u);
}

TEST_F(WaveRtFixture, TopologyJackPinsNameTheirEndpoint) {
    const GUID line2 = {0x6B5DCD4B, 0xFFEE, 0x4579, {0x8E, 0x8F, 0xBD, 0x19, 0xEB, 0xFC, 0x1B, 0x48}};
    const GUID line3 = {0x89CFC86D, 0xB7B2, 0x41E1, {0x9F, 0x62, 0xC5, 0xE1, 0x6A, 0x4C, 0x0D, 0x6C}};
    const GUID speaker1 = {0xC71DE056, 0x62AF, 0x49AB, {0x81, 0x7A, 0x14, 0x3E, 0x59, 0x19, 0xC7, 0x1E}};
    const GUID mic1 = {0x3555F498, 0xFF3A, 0x4651, {0x87, 0x51, 0x43, 0x88, 0x33, 0xD7, 0x74, 0xD6}};
    struct Row {
        const wchar_t* filter;
        ULONG jackPin;
        const GUID* category;
        const GUID* name;
    } rows[] = {
        {L"TopologySpeaker1", 1, &KSNODETYPE_SPEAKER, &speaker1},
        {L"TopologySpeaker2", 1, &KSNODETYPE_LINE_CONNECTOR, &line2},
        {L"TopologySpeaker3", 1, &KSNODETYPE_LINE_CONNECTOR, &line3},
        {L"TopologyMic1", 0, &KSNODETYPE_LINE_CONNECTOR, &mic1},
        {L"TopologyMic2", 0, &KSNODETYPE_LINE_CONNECTOR, &line2},
        {L"TopologyMic3", 0, &KSNODETYPE_LINE_CONNECTOR, &line3},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(std::string(r.filter, r.filter + std::wcslen(r.filter)));
        auto f = OpenFilter(r.filter);
        ASSERT_NE(f, nullptr);
        ULONG instance[2] = {r.jackPin, 0};
        GUID got{};
        ULONG size = sizeof got;
        ASSERT_EQ(f->Property(KSPROPSETID_Pin, KSPROPERTY_PIN_CATEGORY, KSPROPERTY_TYPE_GET, instance, sizeof instance,
                              &got, &size), STATUS_SUCCESS);
        EXPECT_TRUE(IsEqualGUID(got, *r.category));
        ASSERT_EQ(f->Property(KSPROPSETID_Pin, KSPROPERTY_PIN_NAME, KSPROPERTY_TYPE_GET, instance, sizeof instance,
                              &got, &size), STATUS_SUCCESS);
        EXPECT_TRUE(IsEqualGUID(got, *r.name));
        // The other pin is a plain audio bridge without a name.
        instance[0] = 1 - r.jackPin;
        EXPECT_EQ(f->Property(KSPROPSETID_Pin, KSPROPERTY_PIN_NAME, KSPROPERTY_TYPE_GET, instance, sizeof instance,
                              &got, &size), STATUS_NOT_FOUND);
    }
}

// The panel's and the ASIO driver's rate notices: only "about to change" and
// "changed" of the device group make every wave pin re-announce its formats.
TEST_F(WaveRtFixture, RateNoticesRaiseTheFormatChangeEventOnBothPinsOfEveryFilter) {
    struct Enabled {
        std::unique_ptr<pcsim::KsFilter> filter;
        void* handle[2];
    };
    std::vector<Enabled> all;
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    for (const wchar_t* name : audioengine::kEndpointNames) {
        Enabled e{OpenFilter(name), {nullptr, nullptr}};
        ASSERT_NE(e.filter, nullptr);
        for (ULONG pin = 0; pin < 2; ++pin)
            ASSERT_EQ(e.filter->EnableEvent(KSEVENTSETID_PinCapsChange, KSEVENT_PINCAPS_FORMATCHANGE, pin, &event,
                                            &e.handle[pin]),
                      STATUS_SUCCESS);
        all.push_back(std::move(e));
    }
    struct Row {
        uint32_t group, command;
        ULONG raises;
    } rows[] = {{DeviceGroup, WaveRtRateChanging, 1}, {DeviceGroup, WaveRtRateChanged, 1}, {DeviceGroup, 14, 0},
                {StreamGroup, 15, 0}};
    ULONG expected = 0;
    for (const Row& r : rows) {
        SCOPED_TRACE(testing::Message() << r.group << "." << r.command);
        const ksim::IoResult result = Notice(r.group, r.command);
        EXPECT_EQ(result.status, STATUS_SUCCESS);
        EXPECT_EQ(result.information, 0u);
        expected += r.raises;
        for (auto& e : all)
            for (void* h : e.handle) EXPECT_EQ(e.filter->EventSignals(h), expected);
    }
    // A block too short to hold a group and a command is refused.
    EXPECT_EQ(Notice(DeviceGroup, WaveRtRateChanged, {}, 11).status, STATUS_INVALID_PARAMETER);
    for (auto& e : all)
        for (void* h : e.handle) EXPECT_EQ(e.filter->DisableEvent(h), STATUS_SUCCESS);
}

TEST_F(WaveRtFixture, TheControlNameOpensInAnyCaseWithoutReachingPortCls) {
    const auto v = ksim::DeviceInterfaces(wavert::GUID_WAVERT_CONTROL_INTERFACE);
    ASSERT_EQ(v.size(), 1u);
    const std::wstring link = v.front().symbolicLink;
    const std::wstring base = link.substr(0, link.size() - std::wcslen(wavert::kControlReferenceString));
    std::wstring lower = base, mixed = base;
    for (wchar_t c : std::wstring(wavert::kControlReferenceString)) {
        lower += static_cast<wchar_t>(std::towlower(c));
        mixed += mixed.size() % 2 ? static_cast<wchar_t>(std::towupper(c)) : static_cast<wchar_t>(std::towlower(c));
    }
    for (const auto& name : {link, lower, mixed}) EXPECT_EQ(Notice(DeviceGroup, WaveRtRateChanged, name).status, STATUS_SUCCESS);
    // Any other name goes to PortCls, which knows no such subdevice.
    EXPECT_EQ(Notice(DeviceGroup, WaveRtRateChanged, base + L"ZRAKORALINPortClassRefNam").status,
              STATUS_OBJECT_NAME_NOT_FOUND);
}

// Each endpoint carries two channels of KoralinDRV's WaveRT client: the
// stream's FIFO is attached there and only those channels start.
TEST_F(WaveRtFixture, EndpointsCarryTheirTwoClientChannels) {
    struct Row {
        const wchar_t* endpoint;
        ULONG direction;
        ULONG firstChannel;
    } rows[] = {{L"WaveSpeaker1", kPlayback, 0}, {L"WaveSpeaker3", kPlayback, 4}, {L"WaveMic2", kCapture, 2}};
    for (const Row& r : rows) {
        SCOPED_TRACE(std::string(r.endpoint, r.endpoint + std::wcslen(r.endpoint)));
        std::unique_ptr<audioengine::Stream> s;
        ASSERT_EQ(audioengine::Stream::Open(processHolder.get(), r.endpoint, {}, &s), STATUS_SUCCESS);
        wavert::RtStream* stream = wavert::RtStreamFrom(s->Pin()->MiniportStream());
        ASSERT_NE(stream, nullptr);
        FrameRing* fifo = stream->Inspect().fifo;
        for (ULONG ch = 0; ch < kClientChannels; ++ch) {
            const bool mine = ch == r.firstChannel || ch == r.firstChannel + 1;
            EXPECT_EQ(State()->routing.clientRings[kWaveRtClient][r.direction][ch], mine ? fifo : nullptr) << ch;
        }
        ASSERT_EQ(s->Pin()->SetState(KSSTATE_RUN), STATUS_SUCCESS);
        EXPECT_EQ(State()->routing.activeMask[kWaveRtClient][r.direction], 3u << r.firstChannel);
        ASSERT_EQ(s->Pin()->SetState(KSSTATE_STOP), STATUS_SUCCESS);
        EXPECT_EQ(State()->routing.activeMask[kWaveRtClient][r.direction], 0u);
        s.reset();
        for (ULONG ch = 0; ch < kClientChannels; ++ch)
            EXPECT_EQ(State()->routing.clientRings[kWaveRtClient][r.direction][ch], nullptr) << ch;
    }
}

}  // namespace

// KoralinWdmRt's start failing at one of its allocations (each named by its
// tag, from the adapter object to the miniports and PortCls's ports) is
// followed by its removal, as on Windows: nothing it recorded may be used
// after it went, and once the device is gone no pool is left behind. The
// next plug starts all twelve subdevices again.
TEST_F(WaveRtFixture, AStartFailingAtAnyOfItsAllocationsLeavesNothingBehind) {
    const auto pull = [&] {
        drvFile.reset();
        bus->Unplug(pdo);
        ksim::PnpDeviceGone(pdo);
        ASSERT_EQ(ksim::PnpRemoveDevice(pdo), STATUS_SUCCESS);
        ASSERT_TRUE(bus->DeletePdo(pdo));
        pdo = nullptr;
    };
    pull();
    const uint64_t absent = ksim::PoolOutstanding();
    for (ULONG tag : {MakePoolTag("KKK1"), MakePoolTag("MNew"), MakePoolTag("KKK3"), MakePoolTag("MNTR"),
                      MakePoolTag("MNWR"), MakePoolTag("PcPt"), MakePoolTag("Wdf ")}) {
        SCOPED_TRACE(ksim::PoolTagName(tag));
        pdo = bus->Plug(device);
        ASSERT_NE(pdo, nullptr);
        ksim::PoolFailNextWithTag(tag);
        ASSERT_EQ(ksim::PnpDeviceArrived(pdo), STATUS_SUCCESS);  // KoralinDRV's own start
        EXPECT_EQ(ksim::PoolFailuresPending(), 0);
        // A rate notice reaches whatever is left of the driver.
        Notice(DeviceGroup, WaveRtRateChanged);
        pull();
        EXPECT_EQ(ksim::PoolOutstanding(), absent) << ksim::PoolReport();
    }
    pdo = bus->Plug(device);
    ASSERT_EQ(ksim::PnpDeviceArrived(pdo), STATUS_SUCCESS);
    EXPECT_EQ(pcsim::Subdevices(WaveRtDevice()).size(), 12u);
}
