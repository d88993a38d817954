// The COM server's entry points, as functions the library exports under
// their Windows names (DllMain.cpp) and tests call directly.
#pragma once

#include "AsioDirectSound.h"

namespace koralinasio {

HRESULT GetClassObject(REFCLSID clsid, REFIID iid, void** object);
HRESULT CanUnloadNow();

}  // namespace koralinasio
