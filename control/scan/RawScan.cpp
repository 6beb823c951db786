// The raw-disk scan: every file of every drive read through the raw-disk library and handed to
// the engine as a stream, so that files hidden from the file system can be found.
#include "ScanAreas.h"

#include "ComObject.h"
#include "LoDisk.h"
#include "ScanReport.h"
#include "ScopedHandles.h"
#include "SentrixControl.h"

#include <mutex>

namespace veltrin {

namespace {

// The functions of the raw-disk library; the library is used only when every one exists.
struct LoDiskFunctions {
    // Owns the loaded module, so the function pointers below stay valid exactly as long as this
    // struct lives.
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
        // The && chain stops at the first missing export, leaving the later pointers null and that
        // failure's last error in place for RawScan to print.
        return Find(init, "loDiskInit") && Find(initDev, "loDiskInitDev") &&
               Find(deInit, "loDiskDeInit") && Find(openFile, "loDiskOpenFile") &&
               Find(findFiles, "loDiskFindFiles") && Find(readFile, "loDiskReadFile") &&
               Find(getLength, "loDiskGetLength") && Find(seekFile, "loDiskSeekFile") &&
               Find(closeFile, "loDiskCloseFile") && Find(findNextFile, "loDiskFindNextFile") &&
               Find(findFirstFile, "loDiskFindFirstFile") &&
               Find(getFilePath, "loDiskGetFilePath") && Find(stopNow, "loDiskStopNow");
    }

private:
    template <typename Fn>
    bool Find(Fn& function, const char* name) {
        // Goes through void* to turn GetProcAddress's generic pointer into the typed one.
        function =
            reinterpret_cast<Fn>(reinterpret_cast<void*>(GetProcAddress(library.get(), name)));
        return function != nullptr;
    }
};

// A file of the raw-disk library as the engine reads it. Made with one reference, the maker's;
// it goes with its last reference.
class CQmxiRawStream final : public ComObject<IQmxiStream> {
public:
    // The stream holds a reference to the caller's function table, so that table must outlive it;
    // in RawScan both live within one call.
    CQmxiRawStream(LoDiskFile file, const LoDiskFunctions& functions)
        : ComObject({&IID_IQmxiStream}, E_INVALIDARG), file_(file), functions_(functions) {}

    HRESULT STDMETHODCALLTYPE Read(void* buffer, ULONG count, ULONG* read) override {
        // Every method takes the same mutex, so library calls on one file never overlap.
        std::lock_guard<std::mutex> guard(lock_);
        if (buffer == nullptr || read == nullptr) return E_INVALIDARG;
        // A negative count from the library becomes zero bytes read and a failure code; otherwise
        // the count may be less than `count`.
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
        // Only origins 0 to 2 are accepted; the 32-bit signed offset is widened for the library.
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
    // Private, so only the last Release can delete the stream.
    ~CQmxiRawStream() override = default;

    std::mutex lock_;
    LoDiskFile file_;
    const LoDiskFunctions& functions_;
};

BOOL WINAPI RawProgress(const wchar_t* path, void* token) {
    ScanContext& context = *static_cast<ScanContext*>(token);
    ShowProgress(context, path);
    // `token` is the ScanContext that RawScan hands to findFirstFile. The callback answers FALSE
    // once the scan should stop.
    return !ScanShouldStop(context);
}

void CollectRawResults(ScanContext& context, IQmxiEnum* results) {
    for (;;) {
        ComPtr<IUnknown> item;
        // Items are taken one at a time; the loop ends on any result other than S_OK or on an
        // empty item.
        if (results->Next(1, reinterpret_cast<void**>(item.put()), nullptr) != S_OK || !item) break;
        ComPtr<IQmxiDetection> detection;
        RawResult result;
        // Items without the detection interface are skipped silently.
        if (SUCCEEDED(QueryTo(item, IID_IQmxiDetection, detection))) {
            const HRESULT nameRead = ReadEngineText(
                [&](ULONG c, wchar_t* b, ULONG* n) { return detection->GetThreatName(c, b, n); },
                result.threatName);
            // The location is read only when the name was read; otherwise the name's failure is
            // carried forward, so that failure is the one printed.
            const HRESULT locationRead =
                FAILED(nameRead)
                    ? nameRead
                    : ReadEngineText([&](ULONG c, wchar_t* b,
                                         ULONG* n) { return detection->GetLocation(c, b, n); },
                                     result.location);
            if (FAILED(nameRead)) {
                context.output.Print(
                    OutputSink::printf_error,
                    L"Error: failed to get threat name when adding restart action (0x%x)\n",
                    unsigned(nameRead));
            } else if (FAILED(locationRead)) {
                context.output.Print(
                    OutputSink::printf_error,
                    L"Error: failed to get location when adding restart action (0x%x)\n",
                    unsigned(locationRead));
            } else if (!context.session.rawResults->Add(result)) {
                context.output.Print(OutputSink::printf_error,
                                     L"Error: failed to add to results list\n");
            }
        }
    }
}

}  // namespace

// Answers kRunSetupFailure when the library, the QMXI3 interface or the results list can't be had;
// otherwise 0, including when the scan was stopped part way.
DWORD RawScan(ScanContext& context, unsigned flags) {
    LoDiskFunctions lodisk;
    if (!lodisk.Load()) {
        context.output.Print(OutputSink::printf_error,
                             L"Error: unable to load lodisk.dll (error %d)\n", int(GetLastError()));
        return kRunSetupFailure;
    }
    ComPtr<IQmxi3> engine3;
    const HRESULT asked = QueryTo(context.session.engine, IID_IQmxi3, engine3);
    if (FAILED(asked) || !engine3) {
        context.output.Print(OutputSink::printf_error,
                             L"Error: failed to get QMXI3 object (error 0x%x)\n", unsigned(asked));
        return kRunSetupFailure;
    }
    try {
        // A fresh list for each run, replacing any earlier one. Its entries are compared by
        // location, ignoring case.
        context.session.rawResults =
            std::make_unique<ScanList<RawResult>>([](const RawResult& a, const RawResult& b) {
                return SameTextIgnoringCase(a.location, b.location);
            });
    } catch (const std::bad_alloc&) {
        context.output.Print(OutputSink::printf_error,
                             L"Error: failed to allocate raw scan results list\n");
        return kRunSetupFailure;
    }

    // Lives until RawScan returns, so it spans the scan of every drive.
    const OnAccessPause onAccess;
    // Stopping is checked before each drive. Within a drive, RawProgress passes the stop request
    // to the library.
    for (wchar_t letter = L'A'; letter <= L'Z' && !ScanShouldStop(context); ++letter) {
        LoDiskVolume volume = lodisk.init(letter, -1);
        // Letters whose volume can't be opened are skipped.
        if (volume == nullptr) continue;
        for (LoDiskFile file = lodisk.findFirstFile(volume, &RawProgress, &context, flags);
             file != nullptr; file = lodisk.findNextFile(volume)) {
            // A file with no path is not scanned but is still closed below.
            if (const wchar_t* path = lodisk.getFilePath(file)) {
                const ComPtr<CQmxiRawStream> stream = Make<CQmxiRawStream>(file, lodisk);
                ComPtr<IQmxiEnum> results;
                const HRESULT scanned = engine3->ScanStream(path, IID_IQmxiStream, stream.get(),
                                                            IID_IQmxiEnum, results.put());
                // Overwritten for each file, so after the loop it holds the result of the last
                // file scanned.
                context.session.lastEngineResult = scanned;
                // Only results reported as threats found are collected; any other result, failures
                // included, leaves nothing in the list.
                if (static_cast<DWORD>(scanned) == qmxi::kThreatsFound && results) {
                    CollectRawResults(context, results.get());
                }
            }
            // Each file the library hands out is closed here, and each opened volume is
            // deinitialised after its files.
            lodisk.closeFile(file);
        }
        lodisk.deInit(volume);
    }
    return 0;
}

}  // namespace veltrin
