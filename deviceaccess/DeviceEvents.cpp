// Device events for the panel: the table rediscovered or closed as devices
// come and go, and the handler told; and the panel's teardown.
#include "DeviceAccess.h"

namespace deviceaccess {
namespace {

DeviceEventHandler handler_ = nullptr;
void* context_ = nullptr;

}  // namespace

void SetDeviceEventHandler(DeviceEventHandler handler, void* context) {
    handler_ = handler;
    context_ = context;
}

void HandleDeviceEvent(int32_t code) {
    DeviceTable* table = GetDeviceTable(true);
    if (!table) return;
    if (table->count == 0) {
        // A device that has just arrived may not answer the first time.
        if (OpenDevices(table, kKoralinInterface) == 0 && OpenDevices(table, kKoralinInterface) == 0) {
            if (handler_) handler_(context_, table, code);
            FreeDeviceTable();
            return;
        }
    }
    table->current = table->count - 1;
    if (!handler_) return;
    switch (code) {
    case ZRA_CallbackEvent_Init:
        handler_(context_, table, ZRA_CallbackEvent_DeviceAttached);
        break;
    case ZRA_CallbackEvent_DeviceDetached:
        // The handler still sees the open handles (it unmaps through them).
        handler_(context_, table, code);
        CloseDevices(table);
        break;
    default:
        handler_(context_, table, code);
    }
}

void PanelTeardown() {
    StopDeviceListener();
    uint64_t address = 0, token = 0;
    MapPanelStatusBlock(0, &address, &token);
    if (DeviceTable* table = GetDeviceTable(false)) CloseDevices(table);
    FreeDeviceTable();
}

}  // namespace deviceaccess
