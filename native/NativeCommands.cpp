/*
 * Carries out the one command of a run of the install helper. RunNative reads an optional /i, then
 * an optional /lhi or /lhu, then a command word, and hands the command to one of these: copying
 * files into the system folder or deleting one from it, installing INF sections, creating driver
 * services, or starting a program in a special folder. Most operations return 0 or a negative
 * NativeError code. That code comes from ReportErrorCode, which looks it up in kMessages, fills in
 * the last Win32 error and shows the message when ShowErrors is set. RemoveFromSystemFolder and
 * the run form instead hand back a Win32 error or the started program's exit code unchanged. Paths
 * are built with JoinPath, which refuses anything over MAX_PATH - 1 characters rather than cutting
 * it short.
 */
#include "NativeCommands.h"

#include "ScopedHandles.h"

#include <windows.h>
#include <sddl.h>
#include <setupapi.h>
#include <shlobj.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <new>
#include <string>

namespace veltrin {

// Written only by RunNative, when the first word is /i or /I. ReportError reads it, so it is
// settled before any operation can report.
bool ShowErrors = false;

namespace {

// Paths live in MAX_PATH buffers on the systems this helper serves.
const size_t kMaxPathLength = MAX_PATH - 1;

// The run form refuses command lines whose size reaches the system's limit.
const long long kMaxCommandLineSize = 32767;

namespace traits {
// SetupOpenInfFileA signals failure with INVALID_HANDLE_VALUE. valid rejects null as well, so
// neither value counts as an open INF.
struct InfFile {
    using pointer = HINF;
    static pointer invalid() { return INVALID_HANDLE_VALUE; }
    static bool valid(pointer h) { return h != INVALID_HANDLE_VALUE && h != nullptr; }
    static void close(pointer h) { ::SetupCloseInfFile(h); }
};
// The context from SetupInitDefaultQueueCallback is null on failure and is ended with
// SetupTermDefaultQueueCallback.
struct QueueCallbackContext {
    using pointer = void*;
    static pointer invalid() { return nullptr; }
    static bool valid(pointer p) { return p != nullptr; }
    static void close(pointer p) { ::SetupTermDefaultQueueCallback(p); }
};
}  // namespace traits

using UniqueInfFile = UniqueAny<traits::InfFile>;
using UniqueQueueCallbackContext = UniqueAny<traits::QueueCallbackContext>;

// Pairs a NativeError code with its message. The text may hold one %d, which ReportErrorCode fills
// with the last Win32 error.
struct ErrorMessage {
    int code;
    const char* text;
};

// Searched linearly by ReportErrorCode. A code absent from this table gets the "Unknown (last
// error=%d)." format instead.
const ErrorMessage kMessages[] = {
    {kNoApplicationName, "No application name specified."},
    {kCommandLineTooBig, "Command line is too big. (Max 32k.)"},
    {kOutOfMemory, "Out of memory."},
    {kCreateProcessFailed, "Unable to create process (last error=%d)."},
    {kNoProcessReturned, "No process returned (last error=%d)."},
    {kNoExitCode, "Unable to retrieve process exit code (last error=%d)."},
    {kNoSystemFolder, "Error getting passed system folder."},
    {kSetWorkingDirectoryFailed,
     "Error setting working directory to passed system folder (last error=%d)."},
    {kWaitTimeout, "Timeout waiting for called process (last error=%d)."},
    {kCloseSearchFailed, "Failed to close search handle for enumerating files."},
    {kFindFilesFailed, "FindNextFile returned an unexpected failure (last error=%d)."},
    {kCopyFileFailed, "Failed to copy file from source (last error=%d)."},
    {kCreateServiceFailed, "Failed to create driver service (last error=%d)."},
    {kOpenServiceManagerFailed, "Failed to get service control manager (last error=%d)."},
    {kOpenFilterServiceFailed, "Failed to open filter driver service (last error=%d)."},
    {kOpenControlServiceFailed, "Failed to open control driver service (last error=%d)."},
    {kCreateKeyFailed, "Failed to create key (last error=%d)."},
    {kOpenKeyFailed, "Failed to open registry key (last error=%d)."},
    {kSetStringValueFailed, "Failed to create string value (last error=%d)."},
    {kSetDwordValueFailed, "Failed to create dword value (last error=%d)."},
    {kInfPathWithoutFolder, "Full path to inf file was not specified (last error=%d)."},
    {kOpenInfFailed, "Failed to open inf file (last error=%d)."},
    {kInitQueueCallbackFailed, "Failed to initialise default queue callback (last error=%d)."},
    {kInstallInfFilesFailed, "Failed to install files from inf (last error=%d)."},
    {kInstallInfServicesFailed, "Failed to install services from inf (last error=%d)."},
    {kPathTooLong, "Path is too long (last error=%d)."},
};

// Refuses a path that would not fit, with the last error saying why.
int ReportPathTooLong() {
    // Set so that the reported message, which formats the last error, names the length limit
    // rather than an error left over from an earlier call.
    SetLastError(ERROR_FILENAME_EXCED_RANGE);
    return ReportErrorCode(kPathTooLong);
}

// Joins parts into out; false when the result would be longer than a path may be.
bool JoinPath(std::string& out, std::initializer_list<const char*> parts) {
    // Cleared first because callers reuse out, as CopyMatchingFiles does for each match. For
    // example, {"C:\\Windows\\System32", "\\drivers"} gives 27 characters, well under 259.
    out.clear();
    for (const char* part : parts) out += part;
    // Only the joined length is checked, so a single overlong part is refused the same way as an
    // overlong sum.
    return out.size() <= kMaxPathLength;
}

// The real system folder: this program is 64-bit, so its view is not redirected.
bool GetSystemFolder(std::string& folder) {
    char path[MAX_PATH];
    // SHGFP_TYPE_CURRENT asks for the folder's present location. The buffer is MAX_PATH
    // characters, the size SHGetFolderPathA writes into.
    if (FAILED(SHGetFolderPathA(nullptr, CSIDL_SYSTEM, nullptr, SHGFP_TYPE_CURRENT, path))) {
        return false;
    }
    folder = path;
    return true;
}

// The drivers folder below the system folder, or a negative code already reported.
int GetDriversFolder(std::string& folder) {
    std::string system;
    // GetSystemFolder reports nothing itself, so its failure is reported here as kNoSystemFolder.
    if (!GetSystemFolder(system)) return ReportErrorCode(kNoSystemFolder);
    if (!JoinPath(folder, {system.c_str(), "\\drivers"})) return ReportPathTooLong();
    return 0;
}

// Copies sourceFolder\fileName into the drivers folder. 0 or a negative code.
int CopyDriverFile(const char* sourceFolder, const char* fileName) {
    std::string drivers, pattern;
    const int result = GetDriversFolder(drivers);
    if (result < 0) return result;
    // Callers pass fileName with a leading backslash, so "C:\\pkg" and "\\pxrbootdriver.sys" join
    // to one file path. A missing file fails inside CopyMatchingFiles as kFindFilesFailed before
    // any service is created.
    if (!JoinPath(pattern, {sourceFolder, fileName})) return ReportPathTooLong();
    // sourceFolder is passed again so the match is copied from that same folder.
    return CopyMatchingFiles(pattern.c_str(), drivers.c_str(), sourceFolder);
}

// Holds the CreateServiceA arguments that differ between the four driver services. The rest (full
// access, no tag, default account, no password) are fixed in CreateDriverService.
struct DriverService {
    const char* name;  // also the display name
    DWORD type;
    DWORD startType;
    DWORD errorControl;
    const char* loadOrderGroup;
    const char* dependencies;  // a double-NUL-terminated list, or null
};

// The literal ends in an explicit NUL plus its own. That gives "FltMgr" followed by two NULs, the
// form CreateServiceA takes for a one-entry dependency list.
const DriverService kMiniFilter = {"QMXOnAccess",         SERVICE_FILE_SYSTEM_DRIVER,
                                   SERVICE_SYSTEM_START,  SERVICE_ERROR_NORMAL,
                                   "FSFilter Anti-Virus", "FltMgr\0"};
// The two legacy services share every setting but their name: group "AntiVirus" and no
// dependencies.
const DriverService kLegacyFilter = {"QMXOnAccessFilter",  SERVICE_FILE_SYSTEM_DRIVER,
                                     SERVICE_SYSTEM_START, SERVICE_ERROR_NORMAL,
                                     "AntiVirus",          nullptr};
const DriverService kLegacyControl = {"QMXOnAccessControl", SERVICE_FILE_SYSTEM_DRIVER,
                                      SERVICE_SYSTEM_START, SERVICE_ERROR_NORMAL,
                                      "AntiVirus",          nullptr};
// A kernel driver started on demand, with load failures ignored. InstallBootDriverService supplies
// its image path in relative form.
const DriverService kBootDriver = {"PXRBootDriver",      SERVICE_KERNEL_DRIVER,
                                   SERVICE_DEMAND_START, SERVICE_ERROR_IGNORE,
                                   "FSFilter AntiVirus", nullptr};

// exists is kept apart from failed so that callers can treat a repeated install as success without
// changing the service.
enum class CreateResult { created, exists, failed };

// Creates the driver service; a service of that name that exists already is left untouched.
CreateResult CreateDriverService(SC_HANDLE manager, const DriverService& service,
                                 const char* imagePath, UniqueServiceHandle& created) {
    // created receives a null handle when creation fails. The last error is read right after,
    // before another call can replace it.
    created = UniqueServiceHandle(
        CreateServiceA(manager, service.name, service.name, SERVICE_ALL_ACCESS, service.type,
                       service.startType, service.errorControl, imagePath, service.loadOrderGroup,
                       nullptr, service.dependencies, nullptr, nullptr));
    if (created) return CreateResult::created;
    const DWORD error = GetLastError();
    // Either error means a service of that name is present. Its configuration is neither read nor
    // changed.
    if (error == ERROR_SERVICE_EXISTS || error == ERROR_ALREADY_EXISTS) return CreateResult::exists;
    return CreateResult::failed;
}

int OpenServiceManager(UniqueServiceHandle& manager) {
    // Full access to the local service control manager, as creating services needs. A failure is
    // reported as kOpenServiceManagerFailed.
    manager = UniqueServiceHandle(OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
    return manager ? 0 : ReportErrorCode(kOpenServiceManagerFailed);
}

// Restricts who may control the on-access service; the service works without it, so a failure
// here is not an error.
void RestrictServiceAccess(SC_HANDLE service) {
    UniqueLocalMemory descriptor;
    // Builds the descriptor from an SDDL string into memory owned by UniqueLocalMemory. A string
    // that cannot be converted ends this step without a report.
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorA(
            "D:P(A;;GRGX;;;SY)(A;;GA;;;BA)(A;;GR;;;IU)(A;;GR;;;SU)", SDDL_REVISION_1,
            descriptor.put(), nullptr)) {
        return;
    }
    // Only the DACL is applied. The result is ignored, in keeping with the step being optional.
    SetServiceObjectSecurity(service, DACL_SECURITY_INFORMATION, descriptor.get());
}

int SetStringValue(HKEY key, const char* name, const char* value) {
    // The byte count includes the terminating NUL, as REG_SZ data needs. For example, "265000" is
    // written as 7 bytes.
    const LONG result = RegSetValueExA(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value),
                                       static_cast<DWORD>(std::strlen(value) + 1));
    if (result == ERROR_SUCCESS) return 0;
    // Registry functions return their error instead of setting the last error. It is copied there
    // so ReportErrorCode's message carries it.
    SetLastError(static_cast<DWORD>(result));
    return ReportErrorCode(kSetStringValueFailed);
}

int CreateKey(HKEY parent, const char* name, UniqueRegKey& key) {
    // RegCreateKeyExA opens the key if it already exists, so running again over an existing key
    // succeeds.
    const LONG result = RegCreateKeyExA(parent, name, 0, nullptr, REG_OPTION_NON_VOLATILE,
                                        KEY_READ | KEY_WRITE, nullptr, key.put(), nullptr);
    if (result == ERROR_SUCCESS) return 0;
    SetLastError(static_cast<DWORD>(result));
    return ReportErrorCode(kCreateKeyFailed);
}

// The values the filter manager needs to attach the mini-filter.
int WriteMiniFilterSettings() {
    UniqueRegKey service;
    // Called only after CreateServiceA made the service, whose registry key therefore exists. That
    // is why the key is opened rather than created.
    const LONG opened =
        RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SYSTEM\\CurrentControlSet\\Services\\QMXOnAccess", 0,
                      KEY_READ | KEY_WRITE, service.put());
    if (opened != ERROR_SUCCESS) {
        SetLastError(static_cast<DWORD>(opened));
        return ReportErrorCode(kOpenKeyFailed);
    }
    // Each key is made under the one opened before it, giving Instances\QMXOnAccess Instance below
    // the service key. The first failure stops the rest and its code is returned.
    int result = SetStringValue(service.get(), "Description", "QMX on-access mini-filter driver");
    if (result < 0) return result;
    UniqueRegKey instances;
    if ((result = CreateKey(service.get(), "Instances", instances)) < 0) return result;
    if ((result = SetStringValue(instances.get(), "DefaultInstance", "QMXOnAccess Instance")) < 0) {
        return result;
    }
    UniqueRegKey instance;
    if ((result = CreateKey(instances.get(), "QMXOnAccess Instance", instance)) < 0) return result;
    if ((result = SetStringValue(instance.get(), "Altitude", "265000")) < 0) return result;
    // Written as a REG_DWORD of 0.
    const DWORD flags = 0;
    const LONG written = RegSetValueExA(instance.get(), "Flags", 0, REG_DWORD,
                                        reinterpret_cast<const BYTE*>(&flags), sizeof(flags));
    if (written != ERROR_SUCCESS) {
        SetLastError(static_cast<DWORD>(written));
        return ReportErrorCode(kSetDwordValueFailed);
    }
    return 0;
}

// lstrcmpA compares case-sensitively, which is why RunNative tests both "/i" and "/I".
bool Is(const char* word, const char* name) { return lstrcmpA(word, name) == 0; }

}  // namespace

int ReportError(int code, const char* text) {
    // With ShowErrors off nothing is shown and code is returned as is.
    if (ShowErrors) {
        char message[1024];
        // snprintf cuts the message to the 1023 characters that fit the buffer.
        std::snprintf(message, sizeof(message), "ERROR: [%d] %s", code, text);
        OutputDebugStringA(message);
        // MessageBoxA waits for an answer, so a run with /i pauses at each report until it is
        // dismissed.
        MessageBoxA(nullptr, message, "Veltrin Install", MB_OK);
    }
    return code;
}

int ReportErrorCode(int code) {
    // Read before the search and formatting, which could overwrite it.
    const DWORD lastError = GetLastError();
    const char* format = "Unknown (last error=%d).";
    // The whole table is scanned, so if a code appeared twice its last entry would be used.
    for (const ErrorMessage& message : kMessages) {
        if (message.code == code) format = message.text;
    }
    char text[512];
    // Only formats holding %d receive the error. The others are copied through "%s" so their text
    // is never used as a format.
    if (std::strstr(format, "%d") != nullptr) {
        std::snprintf(text, sizeof(text), format, static_cast<int>(lastError));
    } else {
        std::snprintf(text, sizeof(text), "%s", format);
    }
    return ReportError(code, text);
}

int CopyMatchingFiles(const char* pattern, const char* targetFolder, const char* sourceFolder) {
    // Checked before FindFirstFileA so an overlong pattern is kPathTooLong rather than a find
    // failure.
    if (std::strlen(pattern) > kMaxPathLength) return ReportPathTooLong();
    WIN32_FIND_DATAA found;
    UniqueFindHandle search(FindFirstFileA(pattern, &found));
    // A pattern that matches nothing also ends here, so an absent file is kFindFilesFailed
    // (-1090).
    if (!search) return ReportErrorCode(kFindFilesFailed);
    // A do-while, because FindFirstFileA already filled found with the first match. Each continue
    // goes on to FindNextFileA.
    do {
        // Folders match patterns too; only files are copied.
        if ((found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) continue;
        std::string source, target;
        // For example, source "sub" and match "probe.dat" give "sub\\probe.dat". A target over the
        // limit stops the whole copy with kPathTooLong instead of writing under a shortened name.
        if (!JoinPath(source, {sourceFolder, "\\", found.cFileName}) ||
            !JoinPath(target, {targetFolder, "\\", found.cFileName})) {
            return ReportPathTooLong();
        }
        // FALSE lets an existing target be overwritten.
        if (CopyFileA(source.c_str(), target.c_str(), FALSE)) continue;
        // A read-only copy in the target folder blocks the copy until its attributes are reset;
        // a target whose attributes cannot be reset is passed over.
        if (!SetFileAttributesA(target.c_str(), FILE_ATTRIBUTE_NORMAL)) continue;
        if (!CopyFileA(source.c_str(), target.c_str(), FALSE)) {
            // Reported with the source path as the text, not a table message, so the last error is
            // not shown.
            return ReportError(kCopyFileFailed, source.c_str());
        }
    } while (FindNextFileA(search.get(), &found));
    // A finished search leaves ERROR_NO_MORE_FILES. Any other error means the listing stopped
    // early.
    if (GetLastError() != ERROR_NO_MORE_FILES) return ReportErrorCode(kFindFilesFailed);
    // The work is done; a search handle that fails to close is only worth a report.
    if (!FindClose(search.release())) ReportErrorCode(kCloseSearchFailed);
    return 0;
}

int CopyToSystemFolder(const char* pattern) {
    std::string system;
    // Looked up first, so a failure here copies nothing.
    if (!GetSystemFolder(system)) return ReportErrorCode(kNoSystemFolder);
    // The files come from where the pattern finds them: its own folder, else the working one.
    std::string source = ".";
    // The source is the pattern up to its last backslash, not including it. For example,
    // "sub\\probe.dat" gives "sub", while "probe.dat" keeps ".".
    if (const char* slash = std::strrchr(pattern, '\\')) source.assign(pattern, slash);
    const int result = CopyMatchingFiles(pattern, system.c_str(), source.c_str());
    return result < 0 ? result : 0;
}

int RemoveFromSystemFolder(const char* name) {
    // Only a file of the system folder itself: a folder part or ".." would reach a file elsewhere.
    if (std::strpbrk(name, "\\/") != nullptr || std::strcmp(name, "..") == 0) {
        // Returned as a plain Win32 code, not through ReportErrorCode, so no message box appears
        // even with /i.
        return ERROR_INVALID_NAME;
    }
    std::string system, path;
    if (!GetSystemFolder(system)) return ReportErrorCode(kNoSystemFolder);
    // Also a plain Win32 code, so nothing is deleted under a shortened name.
    if (!JoinPath(path, {system.c_str(), "\\", name})) return ERROR_FILENAME_EXCED_RANGE;
    // Clears read-only, which would block deletion. The result is ignored, so a missing file
    // reaches DeleteFileA and comes back as ERROR_FILE_NOT_FOUND.
    SetFileAttributesA(path.c_str(), FILE_ATTRIBUTE_NORMAL);
    if (DeleteFileA(path.c_str())) return 0;
    // A positive Win32 error, which cannot be confused with the helper's negative codes.
    return static_cast<int>(GetLastError());
}

int InstallInfSections(const char* infPath, const char* installSection,
                       const char* servicesSection) {
    const std::string path = infPath;
    // Refused before splitting, so an overlong path never reaches the setup functions.
    if (path.size() > kMaxPathLength) return ReportPathTooLong();
    // The INF's own folder becomes the source root. For example,
    // "PXRBootDriver\\PXRBootDriver.INF" gives "PXRBootDriver" and ".\\PXRBootDriver.INF" gives
    // "."; a bare file name has no root and is kInfPathWithoutFolder.
    const size_t slash = path.rfind('\\');
    if (slash == std::string::npos) return ReportErrorCode(kInfPathWithoutFolder);
    const std::string sourceRoot = path.substr(0, slash);

    // A missing or unreadable INF fails here as kOpenInfFailed, before any file is queued.
    UniqueInfFile inf(SetupOpenInfFileA(path.c_str(), nullptr, INF_STYLE_WIN4, nullptr));
    if (!inf) return ReportErrorCode(kOpenInfFailed);
    // The default queue callback handles the copy queue's notifications. It is created without a
    // parent window.
    UniqueQueueCallbackContext context(SetupInitDefaultQueueCallback(nullptr));
    if (!context) return ReportErrorCode(kInitQueueCallbackFailed);
    // SPINST_FILES limits this call to the section's file operations. SP_COPY_IN_USE_NEEDS_REBOOT
    // lets a file that is in use be replaced at the next restart instead of failing.
    if (!SetupInstallFromInfSectionA(nullptr, inf.get(), installSection, SPINST_FILES, nullptr,
                                     sourceRoot.c_str(), SP_COPY_IN_USE_NEEDS_REBOOT,
                                     SetupDefaultQueueCallbackA, context.get(), nullptr, nullptr)) {
        return ReportErrorCode(kInstallInfFilesFailed);
    }
    // The context is ended once the files are done, because the services step does not use it.
    context.reset();
    // Services are processed only after their files. Uninstall reuses this function with the
    // DefaultUninstall sections, so removal keeps the same order.
    if (!SetupInstallServicesFromInfSectionA(inf.get(), servicesSection, 0)) {
        return ReportErrorCode(kInstallInfServicesFailed);
    }
    return 0;
}

int InstallMiniFilterDriver(const char* sourceFolder) {
    // Copied before the service is created, so a missing driver file leaves no service behind.
    int result = CopyDriverFile(sourceFolder, "\\qmxonaccess.sys");
    if (result < 0) return result;
    std::string drivers, imagePath;
    if ((result = GetDriversFolder(drivers)) < 0) return result;
    if (!JoinPath(imagePath, {drivers.c_str(), "\\qmxonaccess.sys"})) return ReportPathTooLong();

    UniqueServiceHandle manager, service;
    if ((result = OpenServiceManager(manager)) < 0) return result;
    // An existing service returns 0 before its security or registry settings are written, so
    // changes made to them since are kept.
    switch (CreateDriverService(manager.get(), kMiniFilter, imagePath.c_str(), service)) {
        case CreateResult::exists: return 0;
        case CreateResult::failed: return ReportErrorCode(kCreateServiceFailed);
        case CreateResult::created: break;
    }
    // The manager is closed once the service exists. The service handle lives only long enough to
    // set its security.
    manager.reset();
    RestrictServiceAccess(service.get());
    service.reset();
    // The settings go under the key CreateServiceA made, after the service handle is closed.
    return WriteMiniFilterSettings();
}

int InstallLegacyFilterDrivers(const char* sourceFolder) {
    // Both files are copied before the service manager is opened. Either copy failing stops the
    // install.
    int result = CopyDriverFile(sourceFolder, "\\qmxonaccessfilter.sys");
    if (result < 0) return result;
    if ((result = CopyDriverFile(sourceFolder, "\\qmxonaccesscontrol.sys")) < 0) return result;
    std::string drivers, filterPath, controlPath;
    if ((result = GetDriversFolder(drivers)) < 0) return result;
    if (!JoinPath(filterPath, {drivers.c_str(), "\\qmxonaccessfilter.sys"}) ||
        !JoinPath(controlPath, {drivers.c_str(), "\\qmxonaccesscontrol.sys"})) {
        return ReportPathTooLong();
    }

    UniqueServiceHandle manager, service;
    if ((result = OpenServiceManager(manager)) < 0) return result;
    // The services are created in order, each with the image path of its own file, and the service
    // handle is reused for both.
    for (const auto& [definition, path] : {std::make_pair(&kLegacyFilter, &filterPath),
                                           std::make_pair(&kLegacyControl, &controlPath)}) {
        // created moves on to the next pair, while failed is reported with the error
        // CreateServiceA left.
        switch (CreateDriverService(manager.get(), *definition, path->c_str(), service)) {
            case CreateResult::exists: return 0;
            case CreateResult::failed: return ReportErrorCode(kCreateServiceFailed);
            case CreateResult::created: break;
        }
    }
    return 0;
}

int InstallBootDriverService(const char* sourceFolder) {
    int result = CopyDriverFile(sourceFolder, "\\pxrbootdriver.sys");
    if (result < 0) return result;
    // Relative to the Windows folder, as the boot loader resolves it.
    const char* const imagePath = "system32\\drivers\\pxrbootdriver.sys";

    UniqueServiceHandle manager, service;
    if ((result = OpenServiceManager(manager)) < 0) return result;
    // Only failure counts. An existing PXRBootDriver, even one whose start type has since changed,
    // is left as it is and 0 is returned.
    if (CreateDriverService(manager.get(), kBootDriver, imagePath, service) ==
        CreateResult::failed) {
        return ReportErrorCode(kCreateServiceFailed);
    }
    return 0;
}

int RunInSpecialFolder(int argc, char** argv, int folderIdPosition) {
    // strtol in base 10, with no check of the rest of the word. A number naming no folder fails in
    // SHGetFolderPathA, as 99999 does in the tests.
    const int folderId = static_cast<int>(std::strtol(argv[folderIdPosition], nullptr, 10));
    char folder[MAX_PATH];
    // Any folder id that fails is reported with the same kNoSystemFolder code.
    if (FAILED(SHGetFolderPathA(nullptr, folderId, nullptr, SHGFP_TYPE_DEFAULT, folder))) {
        return ReportErrorCode(kNoSystemFolder);
    }
    // Changes the helper's own working folder. The child, started with no folder of its own, then
    // runs there.
    if (!SetCurrentDirectoryA(folder)) return ReportErrorCode(kSetWorkingDirectoryFailed);

    // Room for every argument with a blank and quotes, counted before anything is started.
    long long size = 2;
    // Counts from the program name on: each word adds its length plus 4, starting from 2. The loop
    // stops adding once the limit is reached. For example, 6600 one-letter words add 33000 and are
    // refused before anything starts.
    for (int i = folderIdPosition + 1; i < argc && size < kMaxCommandLineSize; ++i) {
        size += static_cast<long long>(std::strlen(argv[i])) + 3 + 1;
    }
    if (size <= 0 || size >= kMaxCommandLineSize) return ReportErrorCode(kCommandLineTooBig);

    std::string commandLine;
    try {
        // Reserving the counted size plus 1 keeps the appends below from reallocating. A bad_alloc
        // from reserve becomes kOutOfMemory.
        commandLine.reserve(static_cast<size_t>(size) + 1);
    } catch (const std::bad_alloc&) {
        return ReportErrorCode(kOutOfMemory);
    }
    // The program name is not repeated: the command line starts with the blank before the first
    // argument.
    for (int i = folderIdPosition + 2; i < argc; ++i) {
        // Only a blank triggers quotes. For example, words "a b", "c" and "3" build " \"a b\" c
        // 3".
        const bool quote = std::strchr(argv[i], ' ') != nullptr;
        commandLine += ' ';
        if (quote) commandLine += '"';
        commandLine += argv[i];
        if (quote) commandLine += '"';
    }

    STARTUPINFOA startup = {};
    startup.cb = sizeof(startup);
    PROCESS_INFORMATION started = {};
    // The program is named through lpApplicationName, so the command line need not repeat it.
    // &commandLine[0] gives CreateProcessA the writable buffer it takes.
    if (!CreateProcessA(argv[folderIdPosition + 1], &commandLine[0], nullptr, nullptr, FALSE, 0,
                        nullptr, nullptr, &startup, &started)) {
        return ReportErrorCode(kCreateProcessFailed);
    }
    // Both handles are held so each is closed on every return. The thread handle is otherwise
    // unused.
    UniqueHandle process(started.hProcess), thread(started.hThread);
    if (!process) return ReportErrorCode(kNoProcessReturned);
    if (WaitForSingleObject(process.get(), INFINITE) == WAIT_TIMEOUT) {
        return ReportErrorCode(kWaitTimeout);
    }
    DWORD exitCode = 0;
    if (!GetExitCodeProcess(process.get(), &exitCode)) return ReportErrorCode(kNoExitCode);
    // The DWORD is cast back to int, so a child that exits with -5 is returned as -5.
    return static_cast<int>(exitCode);
}

int RunNative(int argc, char** argv) {
    // With no words at all, the banner goes to stdout without a line end and the exit code is 1.
    if (argc < 2) {
        std::fputs("Native 1.1", stdout);
        return 1;
    }
    int position = 1;
    // /i is recognised only as the first word.
    if (Is(argv[position], "/i") || Is(argv[position], "/I")) {
        ShowErrors = true;
        ++position;
    }
    enum class Mode { plain, install, uninstall } mode = Mode::plain;
    // A mode word is recognised only right after the optional /i.
    if (position < argc && Is(argv[position], "/lhi")) {
        mode = Mode::install;
        ++position;
    } else if (position < argc && Is(argv[position], "/lhu")) {
        mode = Mode::uninstall;
        ++position;
    }
    // Nothing after the switches means there is no command word.
    if (position >= argc) return ReportErrorCode(kNoApplicationName);

    const char* word = argv[position];
    // The word after the command word, or null when the command word is last.
    const char* argument = position + 1 < argc ? argv[position + 1] : nullptr;
    // A command word given as the last word has nothing to work on: answered like a missing word.
    auto withArgument = [argument](int (*operation)(const char*)) {
        return argument != nullptr ? operation(argument) : ReportErrorCode(kNoApplicationName);
    };

    // Checked before the mode, so these two work the same with /lhi, /lhu or neither.
    if (Is(word, "/cp_sys32")) return withArgument(CopyToSystemFolder);
    if (Is(word, "/rm_sys32")) return withArgument(RemoveFromSystemFolder);
    // In install mode, any other word is taken as an INF path and installed from its
    // DefaultInstall sections.
    if (mode == Mode::install) {
        if (Is(word, "/unsigned")) return withArgument(InstallMiniFilterDriver);
        if (Is(word, "/unsigned_bootdriver")) return withArgument(InstallBootDriverService);
        return InstallInfSections(word, "DefaultInstall", "DefaultInstall.Services");
    }
    // In uninstall mode every remaining word, /unsigned included, is taken as an INF path.
    if (mode == Mode::uninstall) {
        return InstallInfSections(word, "DefaultUninstall", "DefaultUninstall.Services");
    }
    // Without a mode, /unsigned installs the legacy filter pair instead of the mini-filter.
    if (Is(word, "/unsigned")) return withArgument(InstallLegacyFilterDrivers);
    if (Is(word, "/unsigned_bootdriver")) return withArgument(InstallBootDriverService);
    // Anything else is the run form: the word is the folder id and the argument is the program,
    // with the rest of argv following as its arguments.
    if (argument == nullptr) return ReportErrorCode(kNoApplicationName);
    return RunInSpecialFolder(argc, argv, position);
}

}  // namespace veltrin
