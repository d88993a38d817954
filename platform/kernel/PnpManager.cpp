// The plug-and-play manager: a tree of device nodes, each a physical device
// object with its identity, capabilities, driver and state, and the requests
// of a device's life sent to the top of its stack in Windows' order.
#include "kernel/PnpManager.h"

#include <algorithm>
#include <atomic>
#include <map>
#include <memory>
#include <set>

namespace ksim {
bool InstancePathOf(PDEVICE_OBJECT pdo, std::wstring* path);
NTSTATUS SendSystemPower(PDEVICE_OBJECT physicalDevice, UCHAR minor, SYSTEM_POWER_STATE state);
void SetSystemStateRecord(SYSTEM_POWER_STATE state);

namespace {

struct LoadedDriver {
    std::wstring name;
    DriverEntryFn entry;
    PDRIVER_OBJECT object = nullptr;
    int devices = 0;
};

struct Node {
    PDEVICE_OBJECT pdo = nullptr;
    Node* parent = nullptr;
    std::vector<Node*> children;
    std::wstring deviceId, instanceId, instancePath;
    std::vector<std::wstring> hardwareIds, compatibleIds;
    LoadedDriver* driver = nullptr;
    bool added = false;  // the driver's add-device succeeded: a stack to remove
    // No longer reported by its bus while files were open on it (or below):
    // removed once the last of them is closed.
    bool removeWhenClosed = false;
    PnpNodeState state = PnpNodeState::NoDriver;
    DEVICE_CAPABILITIES capabilities{};
};

// One PnP operation at a time, as Windows' PnP manager serialises them.
std::recursive_mutex g_pnpMutex;
int g_depth = 0;  // operations in progress on the owning thread
std::map<std::wstring, std::pair<DriverEntryFn, std::wstring>>& Registrations() {
    static auto* r = new std::map<std::wstring, std::pair<DriverEntryFn, std::wstring>>();
    return *r;
}
std::map<std::wstring, std::unique_ptr<LoadedDriver>>& Drivers() {
    static auto* d = new std::map<std::wstring, std::unique_ptr<LoadedDriver>>();
    return *d;
}
std::map<PDEVICE_OBJECT, std::unique_ptr<Node>>& Nodes() {
    static auto* n = new std::map<PDEVICE_OBJECT, std::unique_ptr<Node>>();
    return *n;
}
std::mutex g_invalidMutex;
std::vector<PDEVICE_OBJECT> g_invalidated;
std::atomic<int> g_removalsWaiting{0};  // nodes with removeWhenClosed

Node* NodeOf(PDEVICE_OBJECT pdo) {
    auto it = Nodes().find(pdo);
    return it == Nodes().end() ? nullptr : it->second.get();
}

// Every operation ends by following the bus relations drivers invalidated on the way.
class Operation {
public:
    Operation() : lock_(g_pnpMutex) { ++g_depth; }
    ~Operation();
    Operation(const Operation&) = delete;
    Operation& operator=(const Operation&) = delete;

private:
    std::unique_lock<std::recursive_mutex> lock_;
};

// ---------------------------------------------------------------- identity
std::vector<std::wstring> SplitMulti(const WCHAR* text) {
    std::vector<std::wstring> out;
    while (text && *text) {
        out.emplace_back(text);
        text += out.back().size() + 1;
    }
    return out;
}

// The id strings come from the bus driver's pool; the PnP manager frees them.
NTSTATUS QueryId(PDEVICE_OBJECT pdo, BUS_QUERY_ID_TYPE type, std::vector<std::wstring>* ids) {
    ULONG_PTR information = 0;
    const NTSTATUS status = SendPnp(pdo, IRP_MN_QUERY_ID, &information,
                                    [&](PIO_STACK_LOCATION s) { s->Parameters.QueryId.IdType = type; });
    auto* text = reinterpret_cast<WCHAR*>(information);
    // Device and instance ids are one string; hardware and compatible ids a
    // list ending in an empty string.
    const bool list = type == BusQueryHardwareIDs || type == BusQueryCompatibleIDs;
    if (NT_SUCCESS(status) && text) *ids = list ? SplitMulti(text) : std::vector<std::wstring>{std::wstring(text)};
    if (text) ExFreePool(text);
    return status;
}

NTSTATUS QueryIdentity(Node* n) {
    std::vector<std::wstring> ids;
    NTSTATUS status = QueryId(n->pdo, BusQueryDeviceID, &ids);
    if (!NT_SUCCESS(status) || ids.empty()) return NT_SUCCESS(status) ? STATUS_UNSUCCESSFUL : status;
    n->deviceId = ids.front();
    QueryId(n->pdo, BusQueryHardwareIDs, &n->hardwareIds);
    QueryId(n->pdo, BusQueryCompatibleIDs, &n->compatibleIds);
    ids.clear();
    QueryId(n->pdo, BusQueryInstanceID, &ids);
    n->instanceId = ids.empty() ? L"0" : ids.front();

    DEVICE_CAPABILITIES caps{};
    caps.Size = sizeof caps;
    caps.Version = 1;
    caps.Address = 0xFFFFFFFF;
    caps.UINumber = 0xFFFFFFFF;
    if (NT_SUCCESS(SendPnp(n->pdo, IRP_MN_QUERY_CAPABILITIES, nullptr,
                           [&](PIO_STACK_LOCATION s) { s->Parameters.DeviceCapabilities.Capabilities = &caps; })))
        n->capabilities = caps;
    return STATUS_SUCCESS;
}

// A child's instance path; made unique in the tree when the bus gave an
// instance id another device of the same id already has.
std::wstring UniqueInstancePath(const Node* n) {
    std::wstring path = n->deviceId + L"\\" + n->instanceId;
    auto taken = [&](const std::wstring& p) {
        for (const auto& [pdo, other] : Nodes())
            if (other.get() != n && other->instancePath == p) return true;
        return false;
    };
    for (int k = 1; taken(path); ++k) path = n->deviceId + L"\\" + n->instanceId + L"&" + std::to_wstring(k);
    return path;
}

// ---------------------------------------------------------------- drivers
LoadedDriver* DriverFor(const Node* n) {
    std::vector<std::wstring> ids = n->hardwareIds;
    ids.insert(ids.end(), n->compatibleIds.begin(), n->compatibleIds.end());
    for (const std::wstring& id : ids) {
        auto reg = Registrations().find(id);
        if (reg == Registrations().end()) continue;
        auto& slot = Drivers()[reg->second.second];
        if (!slot) slot = std::make_unique<LoadedDriver>(LoadedDriver{reg->second.second, reg->second.first});
        if (!slot->object) {
            NTSTATUS status;
            slot->object = LoadDriver(slot->entry, slot->name.c_str(), &status);
            if (!slot->object) return nullptr;
        }
        return slot.get();
    }
    return nullptr;
}

void ReleaseDriver(LoadedDriver* d) {
    if (!d || --d->devices > 0 || !d->object) return;
    UnloadDriver(d->object);
    d->object = nullptr;
}

// ---------------------------------------------------------------- the tree
NTSTATUS StartNode(Node* n);
void RemoveNode(Node* n);
void PostOrder(Node* n, std::vector<Node*>* out);

std::vector<PDEVICE_OBJECT> PdosOf(const std::vector<Node*>& nodes) {
    std::vector<PDEVICE_OBJECT> out;
    for (const Node* n : nodes) out.push_back(n->pdo);
    return out;
}

// Files open or being opened on the stacks of `nodes`.
size_t OpenFilesOn(const std::vector<Node*>& nodes) {
    size_t open = 0;
    for (const Node* n : nodes) open += OpenFileCount(n->pdo);
    return open;
}

void ForgetNode(Node* n) {
    if (n->removeWhenClosed) --g_removalsWaiting;
    UnmarkStacksRemoving({n->pdo});
    if (n->parent) {
        auto& siblings = n->parent->children;
        siblings.erase(std::remove(siblings.begin(), siblings.end(), n), siblings.end());
    }
    PDEVICE_OBJECT pdo = n->pdo;
    Nodes().erase(pdo);
    ObDereferenceObject(pdo);  // the tree's reference
}

// The bus relations of a started device: new children join the tree and
// start; children no longer reported are gone (surprise removal, removal).
void FollowBusRelations(Node* n) {
    if (n->state != PnpNodeState::Started) return;
    ULONG_PTR information = 0;
    const NTSTATUS status = SendPnp(n->pdo, IRP_MN_QUERY_DEVICE_RELATIONS, &information, [](PIO_STACK_LOCATION s) {
        s->Parameters.QueryDeviceRelations.Type = BusRelations;
    });
    auto* relations = reinterpret_cast<DEVICE_RELATIONS*>(information);
    if (!NT_SUCCESS(status)) {
        if (relations) ReportViolation("pnp-relations-on-failure", "a failed bus relations query returned a list");
        return;
    }
    std::vector<PDEVICE_OBJECT> reported;
    if (relations) {
        for (ULONG i = 0; i < relations->Count; ++i) reported.push_back(relations->Objects[i]);
        ExFreePool(relations);
    }
    std::vector<Node*> fresh;
    for (PDEVICE_OBJECT child : reported) {
        if (NodeOf(child)) {
            ObDereferenceObject(child);  // known: the driver's reference is not needed
            continue;
        }
        auto node = std::make_unique<Node>();  // keeps the driver's reference
        node->pdo = child;
        node->parent = n;
        n->children.push_back(node.get());
        fresh.push_back(node.get());
        Nodes()[child] = std::move(node);
    }
    std::vector<Node*> gone;
    for (Node* c : n->children)
        if (!c->removeWhenClosed && std::find(reported.begin(), reported.end(), c->pdo) == reported.end())
            gone.push_back(c);
    for (Node* c : gone) {
        PnpDeviceGone(c->pdo);
        // As Windows holds the removal of a surprise-removed device until the
        // last handle to it is closed.
        std::vector<Node*> subtree;
        PostOrder(c, &subtree);
        if (OpenFilesOn(subtree) == 0) {
            RemoveNode(c);
        } else {
            c->removeWhenClosed = true;
            ++g_removalsWaiting;
        }
    }
    for (Node* c : fresh) StartNode(c);
}

NTSTATUS StartNode(Node* n) {
    NTSTATUS status = QueryIdentity(n);
    if (!NT_SUCCESS(status)) {
        n->state = PnpNodeState::StartFailed;
        return status;
    }
    if (n->parent) {
        n->instancePath = UniqueInstancePath(n);
        MarkPhysicalDevice(n->pdo, n->instancePath);
    } else if (!InstancePathOf(n->pdo, &n->instancePath)) {
        n->instancePath = UniqueInstancePath(n);
        MarkPhysicalDevice(n->pdo, n->instancePath);
    }
    n->driver = DriverFor(n);
    if (!n->driver) {
        n->state = PnpNodeState::NoDriver;
        return STATUS_SUCCESS;
    }
    n->driver->devices++;
    status = n->driver->object->DriverExtension->AddDevice
                 ? n->driver->object->DriverExtension->AddDevice(n->driver->object, n->pdo)
                 : STATUS_SUCCESS;
    if (!NT_SUCCESS(status)) {
        n->state = PnpNodeState::StartFailed;
        return status;
    }
    n->added = true;
    status = SendPnp(n->pdo, IRP_MN_START_DEVICE);
    if (!NT_SUCCESS(status)) {
        // As Windows does, a stack that failed to start is removed at once.
        SendPnp(n->pdo, IRP_MN_REMOVE_DEVICE);
        n->added = false;
        n->state = PnpNodeState::StartFailed;
        return status;
    }
    n->state = PnpNodeState::Started;
    FollowBusRelations(n);
    return STATUS_SUCCESS;
}

// Deepest first: every device below `n`, then `n`.
void PostOrder(Node* n, std::vector<Node*>* out) {
    for (Node* c : std::vector<Node*>(n->children)) PostOrder(c, out);
    out->push_back(n);
}

void RemoveNode(Node* n) {
    std::vector<Node*> order;
    PostOrder(n, &order);
    for (Node* d : order) {
        if (d->added) SendPnp(d->pdo, IRP_MN_REMOVE_DEVICE);
        d->added = false;
        ReleaseDriver(d->driver);
        d->driver = nullptr;
        ForgetNode(d);
    }
}

// A device the bus no longer reported whose last file is closed: removed now.
bool RemoveOneClosedDevice() {
    if (g_removalsWaiting == 0) return false;
    for (const auto& [pdo, n] : Nodes()) {
        if (!n->removeWhenClosed) continue;
        std::vector<Node*> subtree;
        PostOrder(n.get(), &subtree);
        if (OpenFilesOn(subtree) != 0) continue;
        RemoveNode(n.get());
        return true;
    }
    return false;
}

Operation::~Operation() {
    // Followed once the operation that let a driver ask is finished, as
    // Windows follows them from its own worker; so are the removals that
    // waited for a device's last file.
    if (--g_depth == 0) {
        for (;;) {
            PDEVICE_OBJECT pdo = nullptr;
            {
                std::lock_guard<std::mutex> g(g_invalidMutex);
                if (!g_invalidated.empty()) {
                    pdo = g_invalidated.front();
                    g_invalidated.erase(g_invalidated.begin());
                }
            }
            ++g_depth;
            bool worked = pdo != nullptr;
            if (pdo) {
                if (Node* n = NodeOf(pdo)) FollowBusRelations(n);
            } else {
                worked = RemoveOneClosedDevice();
            }
            --g_depth;
            if (!worked) break;
        }
    }
}

}  // namespace

void RegisterPnpDriver(const std::wstring& matchingId, DriverEntryFn entry, const std::wstring& name) {
    Operation op;
    Registrations()[matchingId] = {entry, name};
}

void ForgetPnpDrivers() {
    Operation op;
    Registrations().clear();
    for (auto it = Drivers().begin(); it != Drivers().end();) {
        if (!it->second->object) it = Drivers().erase(it);
        else ++it;
    }
}

NTSTATUS PnpDeviceArrived(PDEVICE_OBJECT pdo) {
    Operation op;
    if (NodeOf(pdo)) return STATUS_SUCCESS;
    ObReferenceObject(pdo);
    auto node = std::make_unique<Node>();
    node->pdo = pdo;
    Node* n = node.get();
    Nodes()[pdo] = std::move(node);
    return StartNode(n);
}

void PnpDeviceGone(PDEVICE_OBJECT pdo) {
    Operation op;
    Node* n = NodeOf(pdo);
    if (!n) return;
    std::vector<Node*> order;
    PostOrder(n, &order);
    MarkStacksRemoving(PdosOf(order), nullptr);  // no new file on a device that is gone
    for (Node* d : order) {
        if (d->state == PnpNodeState::SurpriseRemoved) continue;
        if (d->added) SendPnp(d->pdo, IRP_MN_SURPRISE_REMOVAL);
        d->state = PnpNodeState::SurpriseRemoved;
    }
}

NTSTATUS PnpRemoveDevice(PDEVICE_OBJECT pdo) {
    Operation op;
    Node* n = NodeOf(pdo);
    if (!n) return STATUS_NO_SUCH_DEVICE;
    std::vector<Node*> order;
    PostOrder(n, &order);
    // From here no file is opened on these stacks, so the files counted
    // after the drivers' answers can only be fewer, never more.
    std::vector<PDEVICE_OBJECT> marked;
    MarkStacksRemoving(PdosOf(order), &marked);
    if (n->state == PnpNodeState::SurpriseRemoved) {
        // Gone already: its removal waits for the last file on it (or below).
        if (OpenFilesOn(order) != 0) return STATUS_DEVICE_BUSY;
        RemoveNode(n);
        return STATUS_SUCCESS;
    }
    std::vector<Node*> asked;
    NTSTATUS refusal = STATUS_SUCCESS;
    for (Node* d : order) {
        if (!d->added || d->state == PnpNodeState::SurpriseRemoved) continue;
        asked.push_back(d);
        refusal = SendPnp(d->pdo, IRP_MN_QUERY_REMOVE_DEVICE);
        if (!NT_SUCCESS(refusal)) break;
    }
    // A file open on any of the stacks vetoes a safe removal.
    if (NT_SUCCESS(refusal) && OpenFilesOn(order) != 0) refusal = STATUS_DEVICE_BUSY;
    if (!NT_SUCCESS(refusal)) {
        // Every device asked hears the removal is off, the one that refused too.
        for (auto it = asked.rbegin(); it != asked.rend(); ++it) SendPnp((*it)->pdo, IRP_MN_CANCEL_REMOVE_DEVICE);
        UnmarkStacksRemoving(marked);
        return refusal;
    }
    RemoveNode(n);
    return STATUS_SUCCESS;
}

NTSTATUS PnpStopDevice(PDEVICE_OBJECT pdo) {
    Operation op;
    Node* n = NodeOf(pdo);
    if (!n || n->state != PnpNodeState::Started) return STATUS_INVALID_DEVICE_STATE;
    const NTSTATUS status = SendPnp(pdo, IRP_MN_QUERY_STOP_DEVICE);
    if (!NT_SUCCESS(status)) {
        SendPnp(pdo, IRP_MN_CANCEL_STOP_DEVICE);
        return status;
    }
    SendPnp(pdo, IRP_MN_STOP_DEVICE);
    n->state = PnpNodeState::Stopped;
    return STATUS_SUCCESS;
}

NTSTATUS PnpStartStoppedDevice(PDEVICE_OBJECT pdo) {
    Operation op;
    Node* n = NodeOf(pdo);
    if (!n || n->state != PnpNodeState::Stopped) return STATUS_INVALID_DEVICE_STATE;
    const NTSTATUS status = SendPnp(pdo, IRP_MN_START_DEVICE);
    if (!NT_SUCCESS(status)) {
        n->state = PnpNodeState::StartFailed;
        return status;
    }
    n->state = PnpNodeState::Started;
    FollowBusRelations(n);
    return STATUS_SUCCESS;
}

void PnpProcessInvalidations() { Operation op; }

// The I/O manager closed the last file on a stack being removed.
void PnpStackClosed() {
    if (g_removalsWaiting == 0) return;  // the machine finishes its own removals
    Operation op;
}

void PnpShutdown() {
    Operation op;
    std::vector<Node*> roots;
    for (const auto& [pdo, n] : Nodes())
        if (!n->parent) roots.push_back(n.get());
    for (Node* r : roots) RemoveNode(r);
}

NTSTATUS PoSetSystemState(SYSTEM_POWER_STATE state) {
    Operation op;
    std::vector<Node*> all, order;
    for (const auto& [pdo, n] : Nodes())
        if (!n->parent) PostOrder(n.get(), &all);
    for (Node* n : all)
        if (n->state == PnpNodeState::Started) order.push_back(n);
    NTSTATUS first = STATUS_SUCCESS;
    if (state != PowerSystemWorking) {
        // Deepest first, every device asked before any is told.
        for (size_t i = 0; i < order.size(); ++i) {
            const NTSTATUS status = SendSystemPower(order[i]->pdo, IRP_MN_QUERY_POWER, state);
            if (NT_SUCCESS(status)) continue;
            for (size_t k = 0; k <= i; ++k) SendSystemPower(order[k]->pdo, IRP_MN_SET_POWER, PowerSystemWorking);
            return status;
        }
        for (Node* n : order) {
            const NTSTATUS status = SendSystemPower(n->pdo, IRP_MN_SET_POWER, state);
            if (NT_SUCCESS(first) && !NT_SUCCESS(status)) first = status;
        }
    } else {
        for (auto it = order.rbegin(); it != order.rend(); ++it) {
            const NTSTATUS status = SendSystemPower((*it)->pdo, IRP_MN_SET_POWER, PowerSystemWorking);
            if (NT_SUCCESS(first) && !NT_SUCCESS(status)) first = status;
        }
    }
    SetSystemStateRecord(state);
    return first;
}

std::vector<PnpNodeInfo> PnpDevices() {
    Operation op;
    std::vector<PnpNodeInfo> out;
    for (const auto& [pdo, n] : Nodes())
        out.push_back(PnpNodeInfo{pdo, n->parent ? n->parent->pdo : nullptr, n->deviceId, n->instanceId,
                                  n->instancePath, n->hardwareIds, n->driver ? n->driver->name : L"", n->state,
                                  n->capabilities});
    return out;
}

std::vector<PDEVICE_OBJECT> PnpChildrenOf(PDEVICE_OBJECT pdo) {
    Operation op;
    std::vector<PDEVICE_OBJECT> out;
    if (Node* n = NodeOf(pdo))
        for (Node* c : n->children) out.push_back(c->pdo);
    return out;
}

}  // namespace ksim

void IoInvalidateDeviceRelations(PDEVICE_OBJECT pdo, DEVICE_RELATION_TYPE type) {
    if (type != BusRelations) return;  // only bus relations change the tree here
    std::lock_guard<std::mutex> g(ksim::g_invalidMutex);
    if (std::find(ksim::g_invalidated.begin(), ksim::g_invalidated.end(), pdo) == ksim::g_invalidated.end())
        ksim::g_invalidated.push_back(pdo);
}
