// The 64-bit install helper: each run carries out one command given on its command line (copy a
// file into the real system folder or remove it, install or uninstall the sections of an INF
// file, create driver services, run a program in a special folder) and answers only through its
// exit code, and, when asked with "/i", through a message box.
//
// Text is narrow (ANSI) throughout. Paths are limited to MAX_PATH - 1 characters; a path that
// would not fit is refused with kPathTooLong (ERROR_FILENAME_EXCED_RANGE for /rm_sys32), never
// cut short, since a shortened name can name another file in the system folder.
#pragma once

namespace veltrin {

// The helper's own error codes, returned as the process exit code.
enum NativeError {
    kNoApplicationName = -1100,
    kCommandLineTooBig = -1099,
    kOutOfMemory = -1098,
    kCreateProcessFailed = -1097,
    kNoProcessReturned = -1096,
    kNoExitCode = -1095,
    kNoSystemFolder = -1094,
    kSetWorkingDirectoryFailed = -1093,
    kWaitTimeout = -1092,
    kCloseSearchFailed = -1091,
    kFindFilesFailed = -1090,
    kCopyFileFailed = -1089,
    kCreateServiceFailed = -1088,
    kOpenServiceManagerFailed = -1087,
    kOpenFilterServiceFailed = -1086,
    kOpenControlServiceFailed = -1085,
    kCreateKeyFailed = -1084,
    kOpenKeyFailed = -1083,
    kSetStringValueFailed = -1082,
    kSetDwordValueFailed = -1081,
    kInfPathWithoutFolder = -1080,
    kOpenInfFailed = -1079,
    kInitQueueCallbackFailed = -1078,
    kInstallInfFilesFailed = -1077,
    kInstallInfServicesFailed = -1076,
    kPathTooLong = -1075,
};

// Set by a leading "/i" or "/I": failures are then shown in a message box as well.
extern bool ShowErrors;

// Shows "ERROR: [code] text" when ShowErrors is set; returns code.
int ReportError(int code, const char* text);
// Reports code with its message from the helper's table (filled with the last error); returns code.
int ReportErrorCode(int code);

// Copies every file matching pattern from sourceFolder into targetFolder, overwriting read-only
// copies. 0 or a negative code.
int CopyMatchingFiles(const char* pattern, const char* targetFolder, const char* sourceFolder);
// Copies the files matching pattern into the system folder. 0 or a negative code.
int CopyToSystemFolder(const char* pattern);
// Deletes name from the system folder. 0 or the Win32 error of the deletion, never reported; a
// name with a separator, or "..", is ERROR_INVALID_NAME.
int RemoveFromSystemFolder(const char* name);
// Installs the file operations of installSection, then the services of servicesSection, taking
// the files from the INF file's own folder. 0 or a negative code.
int InstallInfSections(const char* infPath, const char* installSection,
                       const char* servicesSection);
// Driver services whose files are copied from sourceFolder into the drivers folder. A service
// that exists already is left as it is and counts as success. 0 or a negative code.
int InstallMiniFilterDriver(const char* sourceFolder);
int InstallLegacyFilterDrivers(const char* sourceFolder);
int InstallBootDriverService(const char* sourceFolder);
// argv[folderIdPosition] is a CSIDL number; the program argv[folderIdPosition + 1] is run in that
// folder with the remaining arguments and waited for. Its exit code, or a negative code.
int RunInSpecialFolder(int argc, char** argv, int folderIdPosition);

// The whole run: parses the command line, carries out its command, returns the exit code.
int RunNative(int argc, char** argv);

}  // namespace veltrin
