// The COM subset our drivers implement and hosts call: GUIDs and interface
// references, HRESULT codes, IUnknown, IClassFactory, and the non-delegating
// unknown with aggregation (CUnknown). Our own declarations, written from what
// the code needs. Depends on nothing of user or kernel mode, so both the ASIO
// driver (user mode) and KoralinWdmRt (kernel, PortCls objects) build on it;
// it can be included next to windows.h or wdm.h.
//
// Calling convention: COM methods are __stdcall on 32-bit Windows. On a 32-bit
// x86 build (-m32) STDMETHODCALLTYPE is GCC's stdcall, so the vtable slots
// clean up their arguments as a Windows caller expects; on x86-64 there is
// one convention and it is empty.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstring>

#if defined(__i386__)
#define STDMETHODCALLTYPE __attribute__((stdcall))
#else
#define STDMETHODCALLTYPE
#endif
#define STDMETHOD(method) virtual HRESULT STDMETHODCALLTYPE method
#define STDMETHOD_(type, method) virtual type STDMETHODCALLTYPE method
#define STDMETHODIMP HRESULT STDMETHODCALLTYPE
#define STDMETHODIMP_(type) type STDMETHODCALLTYPE
#define PURE = 0

// Same types as windows.h and wdm.h give them (an alias may be repeated).
using HRESULT = int32_t;
using ULONG = uint32_t;

#include "guiddef.h"

using IID = GUID;
using CLSID = GUID;
using REFGUID = const GUID&;
using REFIID = const IID&;
using REFCLSID = const CLSID&;
inline bool IsEqualIID(REFIID a, REFIID b) { return IsEqualGUID(a, b); }
inline bool IsEqualCLSID(REFCLSID a, REFCLSID b) { return IsEqualGUID(a, b); }

// ---------------------------------------------------------------- HRESULT
constexpr HRESULT S_OK = 0;
constexpr HRESULT S_FALSE = 1;
constexpr HRESULT E_NOTIMPL = static_cast<HRESULT>(0x80004001u);
constexpr HRESULT E_NOINTERFACE = static_cast<HRESULT>(0x80004002u);
constexpr HRESULT E_POINTER = static_cast<HRESULT>(0x80004003u);
constexpr HRESULT E_FAIL = static_cast<HRESULT>(0x80004005u);
constexpr HRESULT E_UNEXPECTED = static_cast<HRESULT>(0x8000FFFFu);
constexpr HRESULT E_OUTOFMEMORY = static_cast<HRESULT>(0x8007000Eu);
constexpr HRESULT E_INVALIDARG = static_cast<HRESULT>(0x80070057u);
constexpr HRESULT CLASS_E_NOAGGREGATION = static_cast<HRESULT>(0x80040110u);
constexpr HRESULT CLASS_E_CLASSNOTAVAILABLE = static_cast<HRESULT>(0x80040111u);
constexpr bool SUCCEEDED(HRESULT hr) { return hr >= 0; }
constexpr bool FAILED(HRESULT hr) { return hr < 0; }

// ---------------------------------------------------------------- interfaces
// {00000000-0000-0000-C000-000000000046}
inline constexpr IID IID_IUnknown = {0x00000000, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
// {00000001-0000-0000-C000-000000000046}
inline constexpr IID IID_IClassFactory = {0x00000001, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
// {00020400-0000-0000-C000-000000000046}: not implemented by anything here;
// named so that refusing it can be shown.
inline constexpr IID IID_IDispatch = {0x00020400, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};

struct IUnknown {
    STDMETHOD(QueryInterface)(REFIID iid, void** object) PURE;
    STDMETHOD_(ULONG, AddRef)() PURE;
    STDMETHOD_(ULONG, Release)() PURE;

protected:
    ~IUnknown() = default;  // objects go away through Release, never through delete of an interface
};
using PUNKNOWN = IUnknown*;
using LPUNKNOWN = IUnknown*;

struct IClassFactory : IUnknown {
    STDMETHOD(CreateInstance)(IUnknown* outer, REFIID iid, void** object) PURE;
    STDMETHOD(LockServer)(int32_t lock) PURE;

protected:
    ~IClassFactory() = default;
};

// The unknown of an object that may be aggregated: its own reference count and
// interface table, never forwarded. Slot order: the three methods, then the
// (deleting) destructor.
struct INonDelegatingUnknown {
    STDMETHOD(NonDelegatingQueryInterface)(REFIID iid, void** object) PURE;
    STDMETHOD_(ULONG, NonDelegatingAddRef)() PURE;
    STDMETHOD_(ULONG, NonDelegatingRelease)() PURE;
    virtual ~INonDelegatingUnknown() = default;
};
using PNONDELEGATINGUNKNOWN = INonDelegatingUnknown*;

// Base of a reference-counted COM object. Interfaces the object implements
// forward QueryInterface/AddRef/Release to Owner(): the outer object when
// aggregated, else this object's own non-delegating unknown. That unknown is
// handed out as an IUnknown through a small forwarding object (NonDelegating()),
// so every call through an interface pointer reaches a real IUnknown vtable.
//
// objectCount, when given, is the server's count of live objects (what
// DllCanUnloadNow looks at): raised here, lowered by the destructor.
class CUnknown : public INonDelegatingUnknown {
public:
    explicit CUnknown(IUnknown* outer, std::atomic<int32_t>* objectCount = nullptr)
        : inner_(this), owner_(outer ? outer : &inner_), objectCount_(objectCount) {
        if (objectCount_) objectCount_->fetch_add(1);
    }
    ~CUnknown() override {
        if (objectCount_) objectCount_->fetch_sub(1);
    }
    CUnknown(const CUnknown&) = delete;
    CUnknown& operator=(const CUnknown&) = delete;

    IUnknown* Owner() const { return owner_; }
    IUnknown* NonDelegating() { return &inner_; }

    // Answers IID_IUnknown with the non-delegating unknown; a derived object
    // answers its own interfaces first and falls back to this.
    STDMETHODIMP NonDelegatingQueryInterface(REFIID iid, void** object) override {
        if (!object) return E_POINTER;
        if (IsEqualIID(iid, IID_IUnknown)) {
            *object = NonDelegating();
            NonDelegatingAddRef();
            return S_OK;
        }
        *object = nullptr;
        return E_NOINTERFACE;
    }
    // Never reports less than 1: a count read during construction or
    // destruction must not look like a dead object to the caller.
    STDMETHODIMP_(ULONG) NonDelegatingAddRef() override {
        const int32_t now = refs_.fetch_add(1) + 1;
        return static_cast<ULONG>(now < 1 ? 1 : now);
    }
    // At zero the count is set back to 1 before the object is deleted, so a
    // Release made by the destructor itself (an aggregate letting go of an
    // inner object) cannot delete twice.
    STDMETHODIMP_(ULONG) NonDelegatingRelease() override {
        const int32_t now = refs_.fetch_sub(1) - 1;
        if (now == 0) {
            refs_.store(1);
            delete this;
            return 0;
        }
        return static_cast<ULONG>(now < 1 ? 1 : now);
    }

private:
    struct Inner final : IUnknown {
        explicit Inner(CUnknown* self) : self(self) {}
        STDMETHODIMP QueryInterface(REFIID iid, void** object) override {
            return self->NonDelegatingQueryInterface(iid, object);
        }
        STDMETHODIMP_(ULONG) AddRef() override { return self->NonDelegatingAddRef(); }
        STDMETHODIMP_(ULONG) Release() override { return self->NonDelegatingRelease(); }
        CUnknown* self;
    };

    Inner inner_;
    IUnknown* owner_;
    std::atomic<int32_t> refs_{0};
    std::atomic<int32_t>* objectCount_;
};

// The three IUnknown methods of an interface a CUnknown-derived object
// implements, forwarded to its owner.
#define DECLARE_STD_UNKNOWN()                                                         \
    STDMETHODIMP QueryInterface(REFIID iid, void** object) override {                \
        return Owner()->QueryInterface(iid, object);                                  \
    }                                                                                 \
    STDMETHODIMP_(ULONG) AddRef() override { return Owner()->AddRef(); }             \
    STDMETHODIMP_(ULONG) Release() override { return Owner()->Release(); }
