// The raw-disk scan: every file of every drive read through the raw-disk library and handed to
// the engine as a stream, so that files hidden from the file system can be found.
#include "ScanAreas.h"

#include "LoDisk.h"
#include "ScanReport.h"
#include "ScopedHandles.h"
#include "SentrixControl.h"

#include <mutex>

namespace veltrin {

namespace {

// The functions of the raw-disk library; the library is used only when every one exists.
struct LoDiskFunctions {
    UniqueLibrary library;
    LoDiskInitFn init = nullptr;
    LoDiskInitDevFn initDev = nullptr;
    LoDiskDeInitFn deInit = nullptr;
    LoDiskOpenFileFn openFile = nullptr;
    LoDiskFindFilesFn findFiles = nullptr;
    LoDiskReadFileFn readFile = nullptr;
    LoDiskGetLengthFn getLength = nullptr;
    LoDiskSeekFileFn seekFile = nullptr;
    LoDiskCloseFileFn closeFile = nullptr;
    LoDiskFindNextFileFn findNextFile = nullptr;
    LoDiskFindFirstFileFn findFirstFile = nullptr;
    LoDiskGetFilePathFn getFilePath = nullptr;
    LoDiskStopNowFn stopNow = nullptr;

    // False with the last error of the failed step.
    bool Load() {
        library.reset(LoadLibraryW(L"lodisk.dll"));
        if (!library) return false;
        return Find(init, "loDiskInit") && Find(initDev, "loDiskInitDev") && Find(deInit, "loDiskDeInit") &&
               Find(openFile, "loDiskOpenFile") && Find(findFiles, "loDiskFindFiles") &&
               Find(readFile, "loDiskReadFile") && Find(getLength, "loDiskGetLength") &&
               Find(seekFile, "loDiskSeekFile") && Find(closeFile, "loDiskCloseFile") &&
               Find(findNextFile, "loDiskFindNextFile") && Find(findFirstFile, "loDiskFindFirstFile") &&
               Find(getFilePath, "loDiskGetFilePath") && Find(stopNow, "loDiskStopNow");
    }

private:
    template <typename Fn>
    bool Find(Fn& function, const char* name) {
        function = reinterpret_cast<Fn>(reinterpret_cast<void*>(GetProcAddress(library.get(), name)));
        return function != nullptr;
    }
};

// A file of the raw-disk library as the engine reads it.
class CQmxiRawStream : public IQmxiStream {
public:
    CQmxiRawStream(LoDiskFile file, const LoDiskFunctions& functions) : file_(file), functions_(functions) {}
    virtual ~CQmxiRawStream() = default;

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID id, void** object) override {
        std::lock_guard<std::mutex> guard(lock_);
        if (object == nullptr) return E_INVALIDARG;
        if (!IsEqualIID(id, IID_IUnknown) && !IsEqualIID(id, IID_IQmxiStream)) {
            *object = nullptr;
            return E_NOINTERFACE;
        }
        *object = static_cast<IQmxiStream*>(this);
        ++references_;
        return S_OK;
    }
    ULONG STDMETHODCALLTYPE AddRef() override {
        std::lock_guard<std::mutex> guard(lock_);
        if (references_ == -1) return ULONG(E_UNEXPECTED);
        return ULONG(++references_);
    }
    // The scan that made the stream holds its first reference and disposes of it.
    ULONG STDMETHODCALLTYPE Release() override {
        std::lock_guard<std::mutex> guard(lock_);
        if (references_ == 0) return ULONG(E_UNEXPECTED);
        return ULONG(--references_);
    }
    HRESULT STDMETHODCALLTYPE Read(void* buffer, ULONG count, ULONG* read) override {
        std::lock_guard<std::mutex> guard(lock_);
        if (buffer == nullptr || read == nullptr) return E_INVALIDARG;
        const int got = functions_.readFile(file_, buffer, count);
        if (got < 0) {
            *read = 0;
            return HRESULT(qmxi::kStreamReadFailed);
        }
        *read = ULONG(got);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE Write(const void*, ULONG, ULONG*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE Seek(LONG offset, ULONG origin, ULONG* newPosition) override {
        std::lock_guard<std::mutex> guard(lock_);
        if (origin > 2 || newPosition == nullptr) return E_INVALIDARG;
        const int64_t position = functions_.seekFile(file_, int64_t(offset), int(origin));
        if (position < 0) {
            *newPosition = 0;
            return HRESULT(qmxi::kStreamSeekFailed);
        }
        *newPosition = ULONG(uint64_t(position) & 0xffffffffu);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetLength(ULONGLONG* length) override {
        std::lock_guard<std::mutex> guard(lock_);
        if (length == nullptr) return E_INVALIDARG;
        const int64_t size = functions_.getLength(file_);
        if (size < 0) return HRESULT(qmxi::kStreamLengthFailed);
        *length = ULONGLONG(size);
        return S_OK;
    }

private:
    std::mutex lock_;
    LONG references_ = 1;
    LoDiskFile file_;
    const LoDiskFunctions& functions_;
};

BOOL WINAPI RawProgress(const wchar_t* path, void* token) {
    ScanContext& context = *static_cast<ScanContext*>(token);
    ShowProgress(context, path);
    return !ScanShouldStop(context);
}

void CollectRawResults(ScanContext& context, IQmxiEnum* results) {
    IUnknown* item = nullptr;
    while (results->Next(1, reinterpret_cast<void**>(&item), nullptr) == S_OK && item != nullptr) {
        IQmxiDetection* detection = nullptr;
        RawResult result;
        if (SUCCEEDED(item->QueryInterface(IID_IQmxiDetection, reinterpret_cast<void**>(&detection)))) {
            const HRESULT nameRead = ReadEngineText(
                [&](ULONG c, wchar_t* b, ULONG* n) { return detection->GetThreatName(c, b, n); }, result.threatName);
            const HRESULT locationRead = FAILED(nameRead) ? nameRead : ReadEngineText(
                [&](ULONG c, wchar_t* b, ULONG* n) { return detection->GetLocation(c, b, n); }, result.location);
            if (FAILED(nameRead)) {
                ScanOutput(stderr, &context, L"Error: failed to get threat name when adding restart action (0x%x)\n",
                           unsigned(nameRead));
            } else if (FAILED(locationRead)) {
                ScanOutput(stderr, &context, L"Error: failed to get location when adding restart action (0x%x)\n",
                           unsigned(locationRead));
            } else if (!context.rawResults->Add(result)) {
                ScanOutput(stderr, &context, L"Error: failed to add to results list\n");
            }
            detection->Release();
        }
        item->Release();
        item = nullptr;
    }
}

}  // namespace

DWORD RawScan(ScanContext& context, unsigned flags) {
    LoDiskFunctions lodisk;
    if (!lodisk.Load()) {
        ScanOutput(stderr, &context, L"Error: unable to load lodisk.dll (error %d)\n", int(GetLastError()));
        return kRunSetupFailure;
    }
    IQmxi3* engine3 = nullptr;
    const HRESULT asked = context.engine->QueryInterface(IID_IQmxi3, reinterpret_cast<void**>(&engine3));
    if (FAILED(asked) || engine3 == nullptr) {
        ScanOutput(stderr, &context, L"Error: failed to get QMXI3 object (error 0x%x)\n", unsigned(asked));
        return kRunSetupFailure;
    }
    try {
        context.rawResults = std::make_unique<ScanList<RawResult>>(
            [](const RawResult& a, const RawResult& b) { return SameTextIgnoringCase(a.location, b.location); });
    } catch (const std::bad_alloc&) {
        ScanOutput(stderr, &context, L"Error: failed to allocate raw scan results list\n");
        engine3->Release();
        return kRunSetupFailure;
    }

    const OnAccessPause onAccess;
    for (wchar_t letter = L'A'; letter <= L'Z' && !ScanShouldStop(context); ++letter) {
        LoDiskVolume volume = lodisk.init(letter, -1);
        if (volume == nullptr) continue;
        for (LoDiskFile file = lodisk.findFirstFile(volume, &RawProgress, &context, flags); file != nullptr;
             file = lodisk.findNextFile(volume)) {
            if (const wchar_t* path = lodisk.getFilePath(file)) {
                CQmxiRawStream* stream = new CQmxiRawStream(file, lodisk);
                IQmxiEnum* results = nullptr;
                const HRESULT scanned = engine3->ScanStream(path, IID_IQmxiStream, stream, IID_IQmxiEnum, &results);
                context.lastEngineResult = scanned;
                if (static_cast<DWORD>(scanned) == qmxi::kThreatsFound && results != nullptr) {
                    CollectRawResults(context, results);
                }
                if (results != nullptr) results->Release();
                delete stream;
            }
            lodisk.closeFile(file);
        }
        lodisk.deInit(volume);
    }
    engine3->Release();
    return 0;
}

}  // namespace veltrin
