// The project's own COM objects: one reference count model for all of them. An object is made
// with one reference, its maker's, by Make<T>(), which hands that reference over in a ComPtr; it
// answers QueryInterface for IUnknown and the interface ids it names, and goes with its last
// reference.
#pragma once

#include "ScopedHandles.h"

#include <windows.h>
#include <unknwn.h>

#include <atomic>
#include <initializer_list>
#include <utility>

namespace veltrin {

// Implements IUnknown for `Interface` (and the interfaces it derives from, listed in `ids`). An
// object that also implements `Others` answers for them by overriding Find.
template <typename Interface, typename... Others>
class ComObject : public Interface, public Others... {
public:
    // `nullAnswer` is what QueryInterface answers for a null out-pointer.
    explicit ComObject(std::initializer_list<const IID*> ids, HRESULT nullAnswer = E_POINTER)
        : nullAnswer_(nullAnswer) {
        for (const IID* id : ids) {
            if (count_ < kMaxIds) ids_[count_++] = id;
        }
    }
    ComObject(const ComObject&) = delete;
    ComObject& operator=(const ComObject&) = delete;
    virtual ~ComObject() = default;

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** object) override {
        if (object == nullptr) return nullAnswer_;
        *object = Find(iid);
        if (*object == nullptr) return E_NOINTERFACE;
        AddRef();
        return S_OK;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++references_; }
    ULONG STDMETHODCALLTYPE Release() override {
        const ULONG left = --references_;
        if (left == 0) delete this;
        return left;
    }

protected:
    // The object as interface `iid`; null when it has no such interface.
    virtual void* Find(REFIID iid) {
        bool known = IsEqualIID(iid, IID_IUnknown);
        for (size_t i = 0; i < count_; ++i) known = known || IsEqualIID(iid, *ids_[i]);
        return known ? static_cast<Interface*>(this) : nullptr;
    }
    // The references held now.
    ULONG References() const { return references_; }

private:
    static constexpr size_t kMaxIds = 3;
    std::atomic<ULONG> references_{1};
    const IID* ids_[kMaxIds] = {};
    size_t count_ = 0;
    const HRESULT nullAnswer_;
};

// A new object with its maker's reference.
template <typename T, typename... Args>
ComPtr<T> Make(Args&&... args) {
    return ComPtr<T>(new T(std::forward<Args>(args)...));
}

}  // namespace veltrin
