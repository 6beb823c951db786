// The notification object the engine calls while it scans: whether to scan an object, what it
// found, what went wrong, and whether to stop. The token of every call is the scan context.
#pragma once

#include "ComObject.h"
#include "ScanContext.h"

namespace veltrin {

class ScanNotify final : public ComObject<IQmxiNotify> {
public:
    // A new object with the caller's reference; empty when there is no memory for it.
    static ComPtr<ScanNotify> Create();

    ScanNotify() : ComObject({&IID_IQmxiNotify}, E_INVALIDARG) {}

    // ComObject's, each behind Valid(); AddRef answers E_UNEXPECTED rather than reach the sign
    // bit.
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID id, void** object) override;
    ULONG STDMETHODCALLTYPE AddRef() override;
    ULONG STDMETHODCALLTYPE Release() override;
    HRESULT STDMETHODCALLTYPE ShouldScan(void* token, const wchar_t* name) override;
    HRESULT STDMETHODCALLTYPE OnDetection(void* token, REFIID detectionId,
                                          IUnknown* detection) override;
    HRESULT STDMETHODCALLTYPE OnError(void* token, REFIID errorId, IUnknown* error) override;
    HRESULT STDMETHODCALLTYPE OnPoll(void* token) override;
    HRESULT STDMETHODCALLTYPE OnMessage(void* token, ULONG messageId) override;
    HRESULT STDMETHODCALLTYPE OnObjectStart(void* token, const wchar_t* name) override;
    HRESULT STDMETHODCALLTYPE OnObjectEnd(void* token, const wchar_t* name,
                                          HRESULT result) override;
    HRESULT STDMETHODCALLTYPE OnProgress(void* token, ULONG percent) override;

private:
    ~ScanNotify() override = default;
    // Guards against a call on something that is not this object.
    bool Valid() const { return IsEqualIID(id_, IID_IQmxiNotify) != FALSE; }

    IID id_ = IID_IQmxiNotify;
};

// Whether the engine is to scan an object offered under this name (the rule of ShouldScan,
// without its side effects): system files, patterns and extension lists.
bool WantsObject(ScanContext& context, const std::wstring& name);

// "?" matches any one character, "*" any run; case-insensitive.
bool WildcardMatch(const wchar_t* pattern, const wchar_t* name);

}  // namespace veltrin
