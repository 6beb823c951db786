/*
 * Implements the control object, which is itself the parsed TinyXML configuration document and
 * sends all of its printf-style text through one output member to a pipe, a log file, a callback
 * or the standard streams. A pipe is opened only by the constructor. ReadConfigFile loads and
 * checks the configuration, takes the service option from it and opens the log when there is
 * neither a pipe nor a log yet. Welcome and CloseLog print the opening and closing text, and the
 * destructor runs CloseLog. StopScan sets both the per-object stop flag and the process-wide one
 * defined here, and CloseLog reads the process-wide one.
 */
#include "TamberControl.h"

#include "Config.h"
#include "ScopedHandles.h"
#include "StopFlag.h"
#include "SystemInfo.h"
#include "Text.h"
#include "ToolNames.h"

#include <cerrno>
#include <io.h>

namespace veltrin {
// Set to 1 only by StopScan and never reset, so one stop marks the closing lines of every control
// object in the process.
std::atomic<long> scanStopRequested{0};
}

using namespace veltrin;

namespace {

// A configuration document is read whole into memory; a file beyond this size is refused rather
// than allocated.
const long long kMaxConfigBytes = 16LL * 1024 * 1024;
// The parser recurses once per level of nesting; a real configuration is three levels deep.
const int kMaxConfigDepth = 256;

// Returns readable text for every outcome instead of failing. A version-info size of zero,
// whatever its cause, is reported as an absent file.
std::wstring ComponentVersion(const std::wstring& path) {
    DWORD ignored = 0;
    const DWORD size = GetFileVersionInfoSizeW(path.c_str(), &ignored);
    if (size == 0) return L"(file not present)";
    std::string block(size, '\0');
    if (!GetFileVersionInfoW(path.c_str(), 0, size, &block[0])) {
        return L"(GetFileVersionInfo: " + ErrorText(GetLastError()) + L")";
    }
    void* translation = nullptr;
    UINT translationBytes = 0;
    // The translation entry holds WORD pairs of language and code page; at least one pair (4
    // bytes) is needed to build the string path below.
    if (!VerQueryValueW(block.data(), L"\\VarFileInfo\\Translation", &translation,
                        &translationBytes) ||
        translation == nullptr || translationBytes < 4) {
        return L"(VerQueryValue error getting \\VarFileInfo\\Translation)";
    }
    const WORD* languageAndCodePage = static_cast<const WORD*>(translation);
    // Each WORD becomes four hex digits; for example, 0x0409 and 0x04b0 give
    // "\StringFileInfo\040904b0\FileVersion".
    const std::wstring subBlock = FormatWide(L"\\StringFileInfo\\%04x%04x\\FileVersion",
                                             languageAndCodePage[0], languageAndCodePage[1]);
    void* value = nullptr;
    UINT valueChars = 0;
    if (!VerQueryValueW(block.data(), subBlock.c_str(), &value, &valueChars) || value == nullptr) {
        return L"(VerQueryValue error getting " + subBlock + L")";
    }
    return L"version " + std::wstring(static_cast<const wchar_t*>(value));
}

// TinyXML's error ids as Windows error codes.
DWORD MapXmlError(int id) {
    switch (id) {
        case TiXmlBase::TIXML_ERROR: return ERROR_GEN_FAILURE;
        case TiXmlBase::TIXML_ERROR_OPENING_FILE: return ERROR_FILE_NOT_FOUND;
        default: return ERROR_INVALID_DATA;
    }
}

}  // namespace

// With a null name, the object writes only to the log, the callback or the streams. When the pipe
// cannot be opened, the failure goes to the debugger output, and the object goes on without a
// pipe.
TamberControl::TamberControl(const wchar_t* pipeName) {
    if (pipeName == nullptr) return;
    UniqueStream pipe(_wfopen(pipeName, L"wb"));
    if (!pipe) {
        std::wstring message = FormatWide(L" [%s] _wfopen failed %ld", kToolName, long(errno));
        if (message.size() > 99) message.resize(99);
        OutputDebugStringW(message.c_str());
        return;
    }
    output.SetPipe(std::move(pipe));
}

// The atomic flag cannot be copied, so its current value is loaded. The output member is copied
// with the document, and the copy tests show that the copies keep writing to the same log.
TamberControl::TamberControl(const TamberControl& other)
    : TiXmlDocument(other),
      configLoaded(other.configLoaded),
      stopRequested(other.stopRequested.load()),
      scanInService(other.scanInService),
      output(other.output) {}

// The self-check keeps the members from being reassigned from themselves.
TamberControl& TamberControl::operator=(const TamberControl& other) {
    if (this == &other) return *this;
    TiXmlDocument::operator=(other);
    configLoaded = other.configLoaded;
    stopRequested = other.stopRequested.load();
    scanInService = other.scanInService;
    output = other.output;
    return *this;
}

// Because of this call, an object that goes out of scope still prints its closing lines and closes
// its streams.
TamberControl::~TamberControl() { CloseLog(); }

void TamberControl::SetDebug(bool on) { output.SetDebug(on); }
bool TamberControl::ShouldWeStop() const { return stopRequested; }
bool TamberControl::IsService() const { return scanInService; }

void TamberControl::SetPrintfCallback(PrintfCallback callback, void* context) {
    output.SetCallback(callback, context);
}

void TamberControl::Printf(printftarget target, const wchar_t* format, ...) {
    va_list args;
    va_start(args, format);
    output.VPrint(target, format, args);
    va_end(args);
}

DWORD TamberControl::ReportFailure(DWORD error, const std::wstring& what, printftarget target,
                                   const wchar_t* end) {
    return output.PrintFailure(error, what, target, end);
}

// The message names the file when a path is given; either form ends the failure text with a blank
// line.
DWORD TamberControl::ReportConfigFailure(DWORD error, const wchar_t* path, printftarget target) {
    const std::wstring what = path != nullptr
                                  ? FormatWide(L"Error: failed to read config file \"%s\"", path)
                                  : std::wstring(L"Error: failed to read config file");
    return ReportFailure(error, what, target, L"\n\n");
}

// A null path means config.xml in the program's own folder. The configuration is refused by size,
// then by nesting depth, and only then parsed.
DWORD TamberControl::ReadConfigFile(const wchar_t* path) {
    const std::wstring fileName = path ? std::wstring(path) : GetModuleFolder() + L"config.xml";
    // The last error is cleared first, so that an open failure that sets no Windows error returns
    // ERROR_OPEN_FAILED rather than a stale code.
    SetLastError(ERROR_SUCCESS);
    UniqueStream holder(_wfopen(fileName.c_str(), L"rb"));
    if (!holder) {
        const DWORD error = GetLastError();
        return error != ERROR_SUCCESS ? error : ERROR_OPEN_FAILED;
    }
    FILE* const file = holder.get();

    // Cleared before any refusal, so that the name and description getters return null after a
    // failed read.
    configLoaded = false;
    // The 64-bit size: a 32-bit one would let a file of 4 GiB and a few bytes through.
    const long long size = _filelengthi64(_fileno(file));
    // A negative size means the length query failed. A file over 16 MiB (for example, the 17 MiB
    // test document) is refused, and Clear drops any document from an earlier read.
    if (size < 0 || size > kMaxConfigBytes) {
        Clear();
        return ERROR_NOT_ENOUGH_MEMORY;
    }
    // A document nested deeper than the parser's stack allows is refused before it is parsed.
    std::string text(static_cast<size_t>(size), '\0');
    // fread may return fewer bytes than the length; the string is shrunk to what was read, so the
    // depth count sees only real data.
    text.resize(std::fread(&text[0], 1, text.size(), file));
    // The count stops just past the limit, so a document 6000 levels deep reports 257 and is
    // refused before the recursive parser sees it.
    if (XmlNestingDepth(text.c_str(), kMaxConfigDepth) > kMaxConfigDepth) {
        Clear();
        return ERROR_INVALID_DATA;
    }
    // The read above moved the file position; LoadFile must start again from the first byte.
    std::fseek(file, 0, SEEK_SET);
    const bool parsed = LoadFile(file, TIXML_DEFAULT_ENCODING);
    holder.reset();
    // configLoaded stays false on a parse failure.
    if (!parsed) return MapXmlError(ErrorId());

    configLoaded = true;
    if (TiXmlElement* root = FirstChildElement("veltrin")) {
        for (TiXmlElement* options = root->FirstChildElement("options"); options != nullptr;
             options = options->NextSiblingElement("options")) {
            // Each options element overwrites the flag, so the last one decides. In
            // `service="yes"` followed by `archive="on"`, the second has no service attribute and
            // makes the flag false.
            scanInService = ConfigBool(options->Attribute("service"));
        }
    }

    // An object with a pipe opens no log, since its text reaches the front end's log. A failure to
    // open the log is printed but does not fail the read.
    if (!output.HasPipe() && !output.HasLog()) {
        const std::wstring logPath = GetLogPath();
        if (!output.OpenLog(logPath))
            Printf(printf_error, L"Failed to open log file '%s'.\n\n", logPath.c_str());
    }
    return ERROR_SUCCESS;
}

// Text of a child element of the root, when its first child node is text.
const char* TamberControl::RootChildText(const char* element) const {
    const TiXmlElement* root = FirstChildElement("veltrin");
    const TiXmlElement* child = root ? root->FirstChildElement(element) : nullptr;
    const TiXmlNode* first = child ? child->FirstChild() : nullptr;
    return first && first->ToText() ? first->Value() : nullptr;
}

const char* TamberControl::GetName() const {
    return configLoaded ? RootChildText("name") : nullptr;
}

const char* TamberControl::GetDescription() const {
    return configLoaded ? RootChildText("description") : nullptr;
}

std::wstring TamberControl::GetLogPath() const {
    // An empty or missing logfile element falls back to a name built from the threat name under
    // %TEMP%.
    std::wstring raw = Utf8ToWideOrBytes(RootChildText("logfile"));
    if (raw.empty()) raw = DefaultLogPath(GetName());

    std::wstring expanded = raw;
    ExpandEnvironment(raw, expanded);

    // GetLongPathNameW fails for a path that does not exist yet; the expanded path is then
    // returned unchanged.
    const DWORD longNeeded = GetLongPathNameW(expanded.c_str(), nullptr, 0);
    if (longNeeded > 0) {
        std::wstring buffer(longNeeded, L'\0');
        const DWORD written = GetLongPathNameW(expanded.c_str(), &buffer[0], longNeeded);
        // The first call's size includes the terminator, so a successful second call returns less.
        // A count at or above the buffer size means the buffer was too small, and the expanded
        // path is used instead.
        if (written > 0 && written < longNeeded) return buffer.substr(0, written);
    }
    return expanded;
}

// The two banner lines always go to the console. The threat lines are added only after a
// successful read. The Windows and component lines use the log target, so they reach the console
// only with debug on.
void TamberControl::Welcome() {
    Printf(printf_output, L"Veltrin Remedy Tool version %S\n", "1.0");
    Printf(printf_output, L"Threat-specific clean-up for Windows, (c) Veltrin\n\n");
    if (configLoaded) {
        const char* name = GetName();
        Printf(printf_output, L"This tool will detect %S and remove it from this computer.\n\n",
               name ? name : "(null)");
        if (const char* description = GetDescription())
            Printf(printf_output, L"%S\n\n", description);
    }

    OSVERSIONINFOEXW version;
    if (QueryWindowsVersion(version)) {
        using IsWow64ProcessFn = BOOL(WINAPI*)(HANDLE, PBOOL);
        BOOL wow64 = FALSE;
        // IsWow64Process is looked up at run time; when it is missing or fails, the process is
        // reported as Win32.
        auto isWow64 = reinterpret_cast<IsWow64ProcessFn>(
            GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "IsWow64Process"));
        if (isWow64 == nullptr || !isWow64(GetCurrentProcess(), &wow64)) wow64 = FALSE;
        Printf(printf_log, L"Windows version %d.%d SP %d.%d %s build %d SM=0x%x PT=0x%x %s\n",
               int(version.dwMajorVersion), int(version.dwMinorVersion),
               int(version.wServicePackMajor), int(version.wServicePackMinor), version.szCSDVersion,
               int(version.dwBuildNumber), unsigned(version.wSuiteMask),
               unsigned(version.wProductType), wow64 ? L"WOW64" : L"Win32");
    }

    const std::wstring folder = GetModuleFolder();
    // Each component is looked up beside the running program, and its version or the reason for
    // its absence is written to the log.
    for (const wchar_t* file : {L"cli.exe", L"control.dll", L"service.sys", L"fsra.dll",
                                L"nubx.dll", L"qmxi.dll", L"lodisk.dll"}) {
        Printf(printf_log, L"Component %s %s\n", file, ComponentVersion(folder + file).c_str());
    }
}

void TamberControl::CloseLog() {
    // The front end of a scan that ran in the service prints nothing here: the service already
    // sent these lines through the pipe.
    if (output.HasPipe() || !scanInService) {
        Printf(printf_output, L"\n");
        if (scanStopRequested) Printf(printf_output, L"Scan stopped by user.\n");
        Printf(printf_output, L"Scan completed.\n");
        const std::wstring rule = L"\n\n" + std::wstring(60, L'-') + L"\n\n";
        Printf(printf_log, L"%s", rule.c_str());
    }
    // A second call prints the console lines again but finds the log already closed.
    output.Close();
}

// The argument is ignored, and the call always succeeds. The per-object flag is what ShouldWeStop
// reports.
DWORD TamberControl::StopScan(DWORD) {
    scanStopRequested = 1;
    stopRequested = true;
    return ERROR_SUCCESS;
}
