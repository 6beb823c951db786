// Reference counting and QueryInterface for the engine's small COM objects.
#pragma once

#include "QmxiCodes.h"

#include <windows.h>
#include <unknwn.h>

#include <atomic>
#include <initializer_list>
#include <string>

namespace qmxi {

// Implements IUnknown for `Interface` (and the interfaces it derives from, listed in `ids`).
template <typename Interface>
class ComObject : public Interface {
public:
    ComObject(std::initializer_list<const IID*> ids) {
        for (const IID* id : ids) {
            if (count_ < kMaxIds) ids_[count_++] = id;
        }
    }
    virtual ~ComObject() = default;

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** object) override {
        if (object == nullptr) return E_POINTER;
        *object = nullptr;
        bool known = IsEqualIID(iid, IID_IUnknown);
        for (size_t i = 0; i < count_; ++i) known = known || IsEqualIID(iid, *ids_[i]);
        if (!known) return E_NOINTERFACE;
        *object = static_cast<Interface*>(this);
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
    static constexpr size_t kMaxIds = 3;
    std::atomic<ULONG> references_{1};
    const IID* ids_[kMaxIds] = {};
    size_t count_ = 0;
};

// Copies a text to a caller's (capacity, buffer, needed) out-parameters.
[[nodiscard]] inline HRESULT CopyText(const std::wstring& text, ULONG capacity, wchar_t* buffer,
                                      ULONG* needed) {
    const ULONG length = static_cast<ULONG>(text.size() + 1);
    if (needed != nullptr) *needed = length;
    if (capacity < length) return HRESULT(kBufferTooSmall);
    if (buffer == nullptr) return E_POINTER;
    text.copy(buffer, text.size());
    buffer[text.size()] = L'\0';
    return S_OK;
}

// The definitions' UTF-8 text and the interfaces' UTF-16 text, each way; an invalid sequence
// becomes U+FFFD (or its UTF-8 form).
std::wstring Utf8ToWide(const std::string& utf8);
std::string WideToUtf8(const std::wstring& wide);

}  // namespace qmxi
