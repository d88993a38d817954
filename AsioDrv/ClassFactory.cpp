// The COM server: one class, its class factory, and the two exports hosts
// call (DllGetClassObject, DllCanUnloadNow).
#include "ClassFactory.h"

#include <new>

namespace koralinasio {

namespace {
using CreateFunction = CUnknown* (*)(IUnknown* outer, HRESULT* result);

// Pairs a class id with the function that builds its object; GetClassObject picks the entry by
// comparing class ids.
struct ClassEntry {
    const wchar_t* name;
    const CLSID* clsid;
    CreateFunction create;
};

// Holds a single entry, so any other class id ends in CLASS_E_CLASSNOTAVAILABLE.
const ClassEntry kClasses[] = {
    {L"Asio 2.0", &kClsidKoralinAsio, &AsioDirectSound::Create},
};

class CClassFactory final : public IClassFactory {
public:
    explicit CClassFactory(const ClassEntry* entry) : entry_(entry) {}

    STDMETHODIMP QueryInterface(REFIID iid, void** object) override {
        if (!object) return E_POINTER;
        if (IsEqualIID(iid, IID_IUnknown) || IsEqualIID(iid, IID_IClassFactory)) {
            *object = static_cast<IClassFactory*>(this);
            AddRef();
            return S_OK;
        }
        *object = nullptr;
        return E_NOINTERFACE;
    }
    STDMETHODIMP_(ULONG) AddRef() override { return static_cast<ULONG>(++references_); }
    // The count starts at zero and GetClassObject's AddRef brings it to one before the factory is
    // handed out, so the last Release deletes it.
    STDMETHODIMP_(ULONG) Release() override {
        const int32_t now = --references_;
        if (now == 0) delete this;
        return static_cast<ULONG>(now);
    }

    STDMETHODIMP CreateInstance(IUnknown* outer, REFIID iid, void** object) override {
        if (!object) return E_POINTER;
        *object = nullptr;
        // An aggregate may only ask for the inner object's own unknown.
        if (outer && !IsEqualIID(iid, IID_IUnknown)) return E_NOINTERFACE;
        HRESULT result = S_OK;
        // Failure comes back in two ways: a null object, taken as out of memory, or an object with
        // a failed result, which is deleted here.
        CUnknown* created = entry_->create(outer, &result);
        if (!created) return E_OUTOFMEMORY;
        if (FAILED(result)) {
            delete created;
            return result;
        }
        // The reference held across the query keeps the object alive through it; on success, the
        // reference the query took is the only one left.
        created->NonDelegatingAddRef();
        result = created->NonDelegatingQueryInterface(iid, object);
        created->NonDelegatingRelease();  // the object goes away when the query failed
        return result;
    }
    // Each lock adds to the process-wide count that CanUnloadNow checks, so every lock needs a
    // matching unlock.
    STDMETHODIMP LockServer(int32_t lock) override {
        if (lock) Process().lockCount.fetch_add(1);
        else Process().lockCount.fetch_sub(1);
        return S_OK;
    }

private:
    ~CClassFactory() = default;
    const ClassEntry* entry_;
    int32_t references_ = 0;  // plain: a class factory is used by one thread at a time
};
}  // namespace

HRESULT GetClassObject(REFCLSID clsid, REFIID iid, void** object) {
    if (!object) return E_POINTER;
    *object = nullptr;
    if (!IsEqualIID(iid, IID_IUnknown) && !IsEqualIID(iid, IID_IClassFactory)) return E_NOINTERFACE;
    for (const ClassEntry& entry : kClasses) {
        if (!IsEqualCLSID(clsid, *entry.clsid)) continue;
        auto* factory = new (std::nothrow) CClassFactory(&entry);
        if (!factory) return E_OUTOFMEMORY;
        factory->AddRef();
        *object = static_cast<IClassFactory*>(factory);
        return S_OK;
    }
    return CLASS_E_CLASSNOTAVAILABLE;
}

// Unloading is refused while the server is locked, any object lives, or a buffer thread cut loose
// from its instance is still running the library's code until FreeThreadState ends its count.
HRESULT CanUnloadNow() {
    const DriverProcess& p = Process();
    return p.lockCount.load() > 0 || p.objectCount.load() != 0 || p.looseThreads.load() != 0 ? S_FALSE : S_OK;
}

}  // namespace koralinasio
