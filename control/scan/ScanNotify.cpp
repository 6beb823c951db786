/*
 * Holds the engine's notification callbacks and the filter that decides which objects are scanned.
 * The engine passes the ScanContext back as the token. Each callback checks Valid() and the
 * arguments before touching the context. ShouldScan checks for a stop, then accepts every object
 * during the memory scan or asks WantsObject. OnDetection reports a detection, sorts out PUA
 * detections and, when disinfection is on, holds the detection and stops the object's scan.
 * OnError prints one line for the error code, and OnPoll answers stop or continue.
 */
#include "ScanNotify.h"

#include "ScanReport.h"
#include "Text.h"

#include <cwctype>
#include <new>

namespace veltrin {

namespace {

// The engine's reply codes, as the HRESULTs the callbacks return.
const HRESULT kContinue = HRESULT(qmxi::kNotifyContinue);
const HRESULT kSkip = HRESULT(qmxi::kNotifySkip);
const HRESULT kStop = HRESULT(qmxi::kNotifyStop);

// The token is the ScanContext handed to the engine; callers check it for null first.
ScanContext& ContextOf(void* token) { return *static_cast<ScanContext*>(token); }

std::wstring FileNamePart(const std::wstring& path) {
    const size_t slash = path.find_last_of(L'\\');
    return slash == std::wstring::npos ? path : path.substr(slash + 1);
}

// Entries with a backslash are compared with the full path, and the others with the file name
// only. For example, "pagefile.sys" matches "C:\pagefile.sys".
bool IsSystemFile(const ScanContext& context, const std::wstring& path) {
    const std::wstring fileName = FileNamePart(path);
    for (const std::wstring& entry : context.settings.systemFiles) {
        const bool withFolder = entry.find(L'\\') != std::wstring::npos;
        if (SameTextIgnoringCase(entry, withFolder ? path : fileName)) return true;
    }
    return false;
}

// The name an object is known by on its own: after the last folder separator, or after the
// engine's "->" between an archive and one of its members.
std::wstring OwnName(const std::wstring& name) {
    // The later of the two separators wins. For example, "C:\a.zip->dir/b.exe" and
    // "C:\x\a.zip->b.exe" both give "b.exe".
    const size_t folder = name.find_last_of(L"\\/");
    const size_t member = name.rfind(L"->");
    size_t start = folder == std::wstring::npos ? 0 : folder + 1;
    if (member != std::wstring::npos && member + 2 > start) start = member + 2;
    return name.substr(start);
}

// The name Windows gives a file written under `name`: without a stream suffix ("::$DATA",
// ":stream") and without trailing spaces and dots.
std::wstring AsWindowsNamesIt(std::wstring name) {
    // Cuts at the first colon. For example, "b.exe::$DATA" and "b.exe. " both give "b.exe", and a
    // name of only dots and spaces becomes empty.
    name = name.substr(0, name.find(L':'));
    const size_t last = name.find_last_not_of(L" .");
    name.erase(last == std::wstring::npos ? 0 : last + 1);
    return name;
}

bool ExtensionListed(const ScanContext& context, const std::wstring& name) {
    const size_t dot = name.find_last_of(L'.');
    // Names with no dot, or ending in one (such as "README" or "file."), count only when "." is in
    // the executable list.
    if (dot == std::wstring::npos || dot + 1 == name.size()) {
        return context.settings.executableExtensions.Find(L".") != nullptr;
    }
    const std::wstring extension = name.substr(dot + 1);
    return context.settings.executableExtensions.Find(extension) != nullptr ||
           context.settings.archiveExtensions.Find(extension) != nullptr;
}

// The extension test on the object's own name, as it stands and as an extractor would write it
// out: either form with a listed extension is scanned.
bool HasListedExtension(const ScanContext& context, const std::wstring& path) {
    const std::wstring own = OwnName(path);
    const std::wstring written = AsWindowsNamesIt(own);
    // The written form is tested only when it differs. For example, "evil.exe." is also tested as
    // "evil.exe", so it is scanned when "exe" is listed.
    return ExtensionListed(context, own) || (written != own && ExtensionListed(context, written));
}

// In a preview: a member of an archive that a real run would take out by writing the archive
// again ("archive->member", the archive being the file before the first "->").
void ReportArchiveRewrite(ScanContext& context, IUnknown* object) {
    ComPtr<IQmxiDetection> detection;
    std::wstring location;
    if (FAILED(QueryTo(object, IID_IQmxiDetection, detection)) ||
        FAILED(ReadEngineText(
            [&](ULONG c, wchar_t* b, ULONG* n) { return detection->GetLocation(c, b, n); },
            location))) {
        return;
    }
    const size_t cut = location.find(L"->");
    // A location without "->" is no archive member, so nothing is printed.
    if (cut == std::wstring::npos) return;
    context.output.Print(
        OutputSink::printf_output, L"Would remove %s from archive %s, keeping the other members\n",
        ShownName(location.substr(cut + 2)).c_str(), ShownName(location.substr(0, cut)).c_str());
}

}  // namespace

// For example, "*.doc" against "x.doc": the star records resume at "x", then '.' fails against
// 'x'. The pattern restarts after the star with the name one further on, and ".doc" then matches
// to the end. "?" matches any one character and letters compare through towupper.
bool WildcardMatch(const wchar_t* pattern, const wchar_t* name) {
    // Iterative matching with one backtrack point for the last "*": linear in practice and
    // never recursive, whatever the pattern.
    const wchar_t* star = nullptr;
    const wchar_t* resume = nullptr;
    while (*name != L'\0') {
        if (*pattern == L'*') {
            star = pattern++;
            resume = name;
        } else if (*pattern == L'?' ||
                   (*pattern != L'\0' && std::towupper(*pattern) == std::towupper(*name))) {
            ++pattern;
            ++name;
        } else if (star != nullptr) {
            pattern = star + 1;
            name = ++resume;
        } else {
            return false;
        }
    }
    while (*pattern == L'*') ++pattern;
    return *pattern == L'\0';
}

// System files are refused first, even when named explicitly or matched by a pattern. A pattern
// then decides on the file name part alone. Otherwise an explicit name, the all-files setting or a
// listed extension lets the object through.
bool WantsObject(ScanContext& context, const std::wstring& name) {
    if (context.settings.skipSpecial && IsSystemFile(context, name)) return false;
    if (!context.object.pattern.empty())
        return WildcardMatch(context.object.pattern.c_str(), FileNamePart(name).c_str());
    return context.object.explicitName || context.settings.allFiles ||
           HasListedExtension(context, name);
}

ComPtr<ScanNotify> ScanNotify::Create() {
    // With nothrow new, an allocation failure gives an empty pointer instead of an exception.
    return ComPtr<ScanNotify>(new (std::nothrow) ScanNotify);
}

HRESULT ScanNotify::QueryInterface(REFIID id, void** object) {
    if (!Valid()) return E_INVALIDARG;
    return ComObject::QueryInterface(id, object);
}

ULONG ScanNotify::AddRef() {
    if (!Valid()) return ULONG(E_INVALIDARG);
    // The count is held below 0x7fffffff: at that count AddRef returns E_UNEXPECTED as its value
    // and adds no reference.
    if (References() == ULONG(0x7fffffff)) return ULONG(E_UNEXPECTED);
    return ComObject::AddRef();
}

ULONG ScanNotify::Release() {
    if (!Valid()) return ULONG(E_INVALIDARG);
    return ComObject::Release();
}

HRESULT ScanNotify::ShouldScan(void* token, const wchar_t* name) {
    if (!Valid() || token == nullptr) return E_INVALIDARG;
    ScanContext& context = ContextOf(token);
    // The stop test comes first, so a stop request ends the scan before another object is
    // accepted.
    if (ScanShouldStop(context)) return kStop;
    const std::wstring object = name ? name : L"";
    // During the memory scan every object is accepted without the filter.
    const bool scan = context.state.memoryScanInProgress || WantsObject(context, object);
    // explicitName and pattern serve one decision: they are cleared whatever the answer, so the
    // next object takes the extension test unless they are set again.
    context.object.explicitName = false;
    context.object.pattern.clear();
    if (scan && !context.object.progressShown) ShowProgress(context, object.c_str());
    return scan ? kContinue : kSkip;
}

HRESULT ScanNotify::OnDetection(void* token, REFIID detectionId, IUnknown* detection) {
    if (!Valid() || token == nullptr || detection == nullptr) return E_INVALIDARG;
    if (!IsEqualIID(detectionId, IID_IQmxiDetection) &&
        !IsEqualIID(detectionId, IID_IQmxiPuaDetection)) {
        return E_INVALIDARG;
    }
    ScanContext& context = ContextOf(token);
    // The object is marked as a threat before reporting; the PUA branch below can lower this to
    // none or change it to actionablePua.
    context.object.detected = Detection::threat;
    if (!ReportDetection(context, detection)) return E_UNEXPECTED;

    BOOL canDisinfect = FALSE;
    bool canDisinfectRead = false;
    {
        ComPtr<IQmxiDetection> basic;
        if (FAILED(QueryTo(detection, IID_IQmxiDetection, basic))) return E_UNEXPECTED;
        // canDisinfectRead keeps a failed read from counting as disinfectable.
        canDisinfectRead = SUCCEEDED(basic->GetCanDisinfect(&canDisinfect));
    }

    if (context.session.puaMode) {
        ComPtr<IQmxiPuaDetection> pua;
        if (SUCCEEDED(QueryTo(detection, IID_IQmxiPuaDetection, pua))) {
            ULONG kind = 0;
            // Only kinds 1 and 4 are handled here; a PUA detection of any other kind stays a
            // threat.
            if (SUCCEEDED(pua->GetKind(&kind)) && (kind == 1 || kind == 4)) {
                BOOL countsAsPua = FALSE, advised = FALSE;
                ULONG locationType = 0;
                // Failures are ignored here, so countsAsPua stays FALSE when its read fails and
                // the detection is withdrawn.
                pua->GetCountsAsPua(&countsAsPua);
                pua->GetLocationType(&locationType);
                if (!context.outcome.fullScanAdvised &&
                    SUCCEEDED(pua->GetFullScanAdvised(&advised)) && advised) {
                    context.outcome.fullScanAdvised = true;
                }
                // A PUA detection of these kinds clears any disinfection pending for the object.
                context.object.pendingDisinfection = false;
                if (!countsAsPua) {
                    context.object.detected = Detection::none;
                    // kContinue lets the engine go on scanning the object after a withdrawn
                    // detection.
                    return kContinue;
                }
                context.object.detected = Detection::actionablePua;
            }
        }
    }

    if (context.settings.preview && canDisinfectRead && canDisinfect)
        ReportArchiveRewrite(context, detection);
    // kStop ends the engine's work on the object while the held detection waits for disinfection.
    // Otherwise kSkip is returned.
    if (context.session.disinfectEnabled && canDisinfectRead && canDisinfect) {
        context.object.pendingDisinfection = true;
        // The engine's reference stays the engine's.
        context.object.pendingDetection = ComPtr<IUnknown>::Copy(detection);
        return kStop;
    }
    return kSkip;
}

HRESULT ScanNotify::OnError(void* token, REFIID errorId, IUnknown* object) {
    if (!Valid() || token == nullptr || object == nullptr || !IsEqualIID(errorId, IID_IQmxiError)) {
        return E_INVALIDARG;
    }
    ScanContext& context = ContextOf(token);
    ComPtr<IQmxiError> error;
    std::wstring name;
    HRESULT code = 0;
    // Each read needs the one before it; a name read without a code still names the file in the
    // message.
    const bool gotError = SUCCEEDED(QueryTo(object, IID_IQmxiError, error));
    const bool gotName =
        gotError &&
        SUCCEEDED(ReadEngineText(
            [&](ULONG c, wchar_t* b, ULONG* n) { return error->GetObjectName(c, b, n); }, name));
    const bool gotCode = gotName && SUCCEEDED(error->GetErrorCode(&code));
    name = ShownName(name);
    if (!gotCode) {
        if (gotName) {
            context.output.Print(
                OutputSink::printf_output,
                L"Error retrieving information on error encountered whilst checking file %s\n",
                name.c_str());
        } else {
            context.output.Print(OutputSink::printf_output,
                                 L"Error retrieving information on error encountered\n");
        }
        return E_UNEXPECTED;
    }
    const wchar_t* line = nullptr;
    // Known codes get a fixed line and unknown ones are printed in hex. Every printed error
    // returns kSkip. Only a failure to read the error itself returns E_UNEXPECTED.
    switch (static_cast<DWORD>(code)) {
        case qmxi::kScanFailed: line = L"Could not check %s (virus scan failed)\n"; break;
        case qmxi::kOutOfMemory: line = L"Could not check %s (out of memory)\n"; break;
        case qmxi::kOutOfDiskSpace: line = L"Out of disk space checking %s\n"; break;
        case qmxi::kFormatNotSupported:
            line = L"Could not check %s (format not supported)\n";
            break;
        case qmxi::kOpenFailed: line = L"Could not open %s\n"; break;
        case qmxi::kCompressed: line = L"%s is compressed\n"; break;
        case qmxi::kPasswordProtected: line = L"Password protected file %s\n"; break;
        case qmxi::kCorrupt: line = L"Could not check %s (corrupt)\n"; break;
        case qmxi::kMultiVolume:
            line = L"Could not check %s (part of multi volume archive)\n";
            break;
        case qmxi::kZipBomb: line = L"Aborted checking %s - appears to be a 'zip bomb'\n"; break;
        case qmxi::kNestedTooDeep:
            line = L"Could not check %s (archive files nested too deeply)\n";
            break;
        case qmxi::kBadTempFolder:
            line = L"Could not check %s - invalid temporary directory\n";
            break;
        default:
            context.output.Print(OutputSink::printf_output,
                                 L"Could not check %s (unexpected error [0x%08lx])\n", name.c_str(),
                                 static_cast<unsigned long>(code));
            return kSkip;
    }
    context.output.Print(OutputSink::printf_output, line, name.c_str());
    return kSkip;
}

HRESULT ScanNotify::OnPoll(void* token) {
    if (!Valid() || token == nullptr) return E_INVALIDARG;
    // The engine polls between its own steps, which lets a stop request end a long object.
    return ScanShouldStop(ContextOf(token)) ? kStop : kContinue;
}

// The remaining callbacks accept everything once the object is valid.
HRESULT ScanNotify::OnMessage(void*, ULONG) { return Valid() ? kContinue : E_INVALIDARG; }
HRESULT ScanNotify::OnObjectStart(void*, const wchar_t*) {
    return Valid() ? kContinue : E_INVALIDARG;
}
HRESULT ScanNotify::OnObjectEnd(void*, const wchar_t*, HRESULT) {
    return Valid() ? kContinue : E_INVALIDARG;
}
HRESULT ScanNotify::OnProgress(void*, ULONG) { return Valid() ? kContinue : E_INVALIDARG; }

}  // namespace veltrin
