// The COM plumbing of the Win32 backend (and of the tests' stand-in
// runtime): counted references, texts the callee allocated, and IUnknown for
// objects of our own.
//
// Threading: a ComObject may be referenced and released from any thread.
#pragma once

#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
// windows.h first
#include <objbase.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <initializer_list>
#include <string_view>
#include <utility>
#include <vector>

#include "base/owned.h"

namespace solvane::platform::win32 {

// A counted reference to a COM object.
template <typename T>
class ComRef {
public:
    ComRef() = default;
    explicit ComRef(T* adopted) : p_(adopted) {}
    ComRef(const ComRef& other) : p_(other.p_) {
        if (p_) p_->AddRef();
    }
    ComRef& operator=(ComRef other) {
        std::swap(p_, other.p_);
        return *this;
    }
    ~ComRef() {
        if (p_) p_->Release();
    }
    T* get() const { return p_; }
    T* operator->() const { return p_; }
    explicit operator bool() const { return p_ != nullptr; }
    // For an out parameter: releases what was held.
    T** put() {
        *this = ComRef();
        return &p_;
    }
    // The same object through another of its interfaces; empty when it has none.
    template <typename U>
    ComRef<U> as(const IID& iid) const {
        ComRef<U> out;
        if (p_) p_->QueryInterface(iid, reinterpret_cast<void**>(out.put()));
        return out;
    }

private:
    T* p_ = nullptr;
};

// A copy of `text` in memory the receiver frees with the COM task
// allocator, for an out parameter of a COM interface.
inline HRESULT coTaskText(std::wstring_view text, LPWSTR* out) {
    if (!out) return E_POINTER;
    const std::size_t bytes = (text.size() + 1) * sizeof(wchar_t);
    *out = static_cast<LPWSTR>(CoTaskMemAlloc(bytes));
    if (!*out) return E_OUTOFMEMORY;
    std::memcpy(*out, text.data(), text.size() * sizeof(wchar_t));
    (*out)[text.size()] = L'\0';
    return S_OK;
}

inline void freeCoTaskText(LPWSTR text) {
    CoTaskMemFree(text);
}

// A text the runtime or the system allocated for us (an out parameter),
// freed with its holder.
class CoText {
public:
    LPWSTR* put() { return text_.put(); }
    LPWSTR get() const { return text_.get(); }
    std::wstring_view view() const { return text_ ? std::wstring_view(text_.get()) : std::wstring_view(); }

private:
    Owned<LPWSTR, nullptr, freeCoTaskText> text_;
};

// A COM object is deleted by its own Release, never through an interface
// pointer: the interfaces' destructors need not be virtual.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnon-virtual-dtor"

// IUnknown for an object of one interface (and the interfaces it derives from,
// listed by their IIDs), counted atomically: the runtime may release it on
// any thread.
template <typename Interface>
class ComObject : public Interface {
public:
    explicit ComObject(std::initializer_list<const IID*> iids) : iids_(iids) {}
    virtual ~ComObject() = default;
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
        if (!out) return E_POINTER;
        const bool known =
            IsEqualIID(iid, IID_IUnknown) ||
            std::any_of(iids_.begin(), iids_.end(), [&](const IID* own) { return IsEqualIID(iid, *own); });
        if (!known) {
            *out = nullptr;
            return E_NOINTERFACE;
        }
        *out = static_cast<Interface*>(this);
        AddRef();
        return S_OK;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++references_; }
    ULONG STDMETHODCALLTYPE Release() override {
        const ULONG left = --references_;
        if (left == 0) delete this;
        return left;
    }

private:
    std::vector<const IID*> iids_;
    std::atomic<ULONG> references_{1};
};

#pragma GCC diagnostic pop

}  // namespace solvane::platform::win32
