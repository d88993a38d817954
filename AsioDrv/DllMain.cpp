// KoralinAsio.so's exports and its process attach and detach, which are the
// library's load and unload here.
#include "ClassFactory.h"

extern "C" {
__attribute__((visibility("default"))) HRESULT STDMETHODCALLTYPE DllGetClassObject(REFCLSID clsid, REFIID iid,
                                                                                   void** object) {
    return koralinasio::GetClassObject(clsid, iid, object);
}

__attribute__((visibility("default"))) HRESULT STDMETHODCALLTYPE DllCanUnloadNow() {
    return koralinasio::CanUnloadNow();
}
}

namespace {
// Process attach: the module is found by address at construction (the loader
// has not registered it yet while this runs); thread notifications do not
// exist here.
__attribute__((constructor)) void ProcessAttach() { koralinasio::Process(); }

// Process detach: the pipe server may be blocked in its pipe.
__attribute__((destructor)) void ProcessDetach() { koralinasio::AbandonPipeServer(); }
}  // namespace
