// native.exe is run as a process, as its callers run it, against the real system folder, service
// control manager and registry of the Wine prefix. Every test removes what it installed.
#include "ScopedHandles.h"
#include "TestSupport.h"

#include <windows.h>
#include <shlobj.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace veltrin::test;
using veltrin::UniqueServiceHandle;

namespace {

// SystemFolder has no trailing backslash, so the drivers folder is joined with one, as
// GetDriversFolder does in the helper.
std::wstring DriversFolder() { return SystemFolder() + L"\\drivers"; }

// A folder as the helper takes it on its command line: without the trailing backslash.
std::wstring Bare(const std::wstring& folder) { return folder.substr(0, folder.size() - 1); }

// Runs native.exe with the arguments in the given folder (by default the program folder, where
// the boot driver package lies as it does in the tool folder).
ProcessResult RunNative(const std::wstring& arguments, const std::wstring& folder = BinFolder()) {
    // BinFolder ends with a backslash. native.exe's path is quoted so that a folder with blanks
    // stays one word.
    return RunProcess(L"\"" + BinFolder() + L"native.exe\" " + arguments, folder);
}
int ExitCode(const std::wstring& arguments, const std::wstring& folder = BinFolder()) {
    // The DWORD exit code is cast to int so the helper's negative codes compare directly. For
    // example, -1100 arrives as 0xFFFFFBB4.
    return static_cast<int>(RunNative(arguments, folder).exitCode);
}

// For the runs that may show a message box: native.exe gets no handle at all. The first window
// of a session starts the session's desktop process, which would inherit the handles and hold
// the pipes of RunProcess (and so the test) open for as long as the session lasts.
int ExitCodeWithoutHandles(const std::wstring& arguments) {
    std::wstring commandLine = L"\"" + BinFolder() + L"native.exe\" " + arguments;
    STARTUPINFOW startup = {};
    startup.cb = sizeof(startup);
    // STARTF_USESTDHANDLES with the handles left null, and inheritance off, gives the child no
    // standard handles at all.
    startup.dwFlags = STARTF_USESTDHANDLES;
    PROCESS_INFORMATION started = {};
    if (!CreateProcessW(nullptr, &commandLine[0], nullptr, nullptr, FALSE, 0, nullptr,
                        BinFolder().c_str(), &startup, &started)) {
        // A start failure marks the test failed. The 0 returned then also fails the caller's
        // expected code.
        ADD_FAILURE() << "native.exe did not start: " << GetLastError();
        return 0;
    }
    veltrin::UniqueHandle process(started.hProcess), thread(started.hThread);
    // No time limit: a message box left open would hold the test here.
    WaitForSingleObject(process.get(), INFINITE);
    DWORD exitCode = 0;
    GetExitCodeProcess(process.get(), &exitCode);
    return static_cast<int>(exitCode);
}

void RemoveFile(const std::wstring& path) {
    // Read-only is cleared first because DeleteFileW refuses read-only files. Both results are
    // ignored, so a missing file is not an error.
    SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_NORMAL);
    DeleteFileW(path.c_str());
}

struct ServiceConfig {
    bool exists = false;
    DWORD type = 0, startType = 0, errorControl = 0;
    std::wstring imagePath, group;
};

ServiceConfig QueryService(const wchar_t* name) {
    ServiceConfig config;
    UniqueServiceHandle manager(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
    UniqueServiceHandle service(OpenServiceW(manager.get(), name, SERVICE_QUERY_CONFIG));
    if (!service) return config;
    // exists is set once the service opens, even if reading its configuration fails below.
    config.exists = true;
    DWORD needed = 0;
    // This first call, with no buffer, only yields the size needed.
    QueryServiceConfigW(service.get(), nullptr, 0, &needed);
    std::vector<char> buffer(needed);
    auto* query = reinterpret_cast<QUERY_SERVICE_CONFIGW*>(buffer.data());
    if (!QueryServiceConfigW(service.get(), query, needed, &needed)) return config;
    config.type = query->dwServiceType;
    config.startType = query->dwStartType;
    config.errorControl = query->dwErrorControl;
    // Null strings from the query become empty strings.
    config.imagePath = query->lpBinaryPathName ? query->lpBinaryPathName : L"";
    config.group = query->lpLoadOrderGroup ? query->lpLoadOrderGroup : L"";
    return config;
}

void DeleteServiceIfPresent(const wchar_t* name) {
    UniqueServiceHandle manager(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
    UniqueServiceHandle service(OpenServiceW(manager.get(), name, DELETE));
    // A service that is absent is simply not deleted.
    if (service) DeleteService(service.get());
}

void SetStartType(const wchar_t* name, DWORD startType) {
    UniqueServiceHandle manager(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
    UniqueServiceHandle service(OpenServiceW(manager.get(), name, SERVICE_CHANGE_CONFIG));
    // ASSERT_TRUE returns from this helper only, not from the test that called it.
    ASSERT_TRUE(ChangeServiceConfigW(service.get(), SERVICE_NO_CHANGE, startType, SERVICE_NO_CHANGE,
                                     nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                     nullptr));
}

// The text of a string value, or the first string of a multi-string value.
std::wstring ReadRegistryString(const std::wstring& keyPath, const wchar_t* value,
                                DWORD type = RRF_RT_REG_SZ) {
    wchar_t data[512] = L"";
    // The size is in bytes, as RegGetValueW expects: 512 wide characters.
    DWORD size = sizeof(data);
    if (RegGetValueW(HKEY_LOCAL_MACHINE, keyPath.c_str(), value, type, nullptr, data, &size) !=
        ERROR_SUCCESS) {
        // This text marks an absent value and is compared against in the tests.
        return L"<missing>";
    }
    // Building the wstring stops at the first NUL, so a REG_MULTI_SZ gives only its first entry.
    return data;
}

// The same name is used for the source file and for its copy in the system folder.
const std::wstring kProbeName = L"veltrin_native_probe.dat";

}  // namespace

TEST(NativeCommandLine, NoArgumentsWritesTheBannerWithoutLineEnd) {
    const ProcessResult run = RunNative(L"");
    // Exit code 1 and the banner with no line end, exactly.
    EXPECT_EQ(1u, run.exitCode);
    EXPECT_EQ("Native 1.1", run.out);
}

TEST(NativeCommandLine, AMissingWordOrArgumentIsRefused) {
    // "/i" also switches on the message box, which must not wait for an answer here.
    for (const wchar_t* arguments :
         {L"/i", L"/I", L"/lhi", L"/lhu", L"/i /lhi", L"/cp_sys32", L"/rm_sys32", L"/i /rm_sys32",
          L"/unsigned", L"/unsigned_bootdriver", L"/lhi /unsigned", L"/lhi /unsigned_bootdriver",
          L"37"}) {
        SCOPED_TRACE(std::string(arguments, arguments + wcslen(arguments)));
        // Each form lacks a command word or its argument; "37" is the run form with no program.
        // All of them end in kNoApplicationName.
        EXPECT_EQ(-1100, ExitCodeWithoutHandles(arguments));
    }
}

class NativeSystemFolder : public ::testing::Test {
protected:
    // Removes a copy left by an earlier run, so the test does not depend on one.
    void SetUp() override { RemoveFile(systemCopy_); }
    void TearDown() override { RemoveFile(systemCopy_); }

    ScratchFolder source_;
    // Initialized after source_, following declaration order.
    const std::wstring systemCopy_ = SystemFolder() + L"\\" + kProbeName;
};

TEST_F(NativeSystemFolder, CopyOverwritesAReadOnlyCopyAndRemoveDeletesIt) {
    WriteFileBytes(source_ / kProbeName, "new");
    WriteFileBytes(systemCopy_, "old");
    SetFileAttributesW(systemCopy_.c_str(), FILE_ATTRIBUTE_READONLY);

    // Run in source_, so a pattern with no folder part is found there.
    EXPECT_EQ(0, ExitCode(L"/cp_sys32 " + kProbeName, source_.path()));
    EXPECT_EQ("new", ReadFileBytes(systemCopy_));

    EXPECT_EQ(0, ExitCode(L"/rm_sys32 " + kProbeName));
    EXPECT_FALSE(FileExists(systemCopy_));
    // A missing file is the deletion's own error, not shown even when errors are shown.
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, ExitCode(L"/rm_sys32 " + kProbeName));
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, ExitCodeWithoutHandles(L"/i /rm_sys32 " + kProbeName));
}

// Only files of the system folder itself are removed: a name that leads elsewhere is refused and
// the file it names stays.
TEST_F(NativeSystemFolder, RemoveRefusesANameThatLeavesTheSystemFolder) {
    // The probe file in the system folder's parent, which each refused name would otherwise reach.
    const std::wstring outside = SystemFolder() + L"\\..\\" + kProbeName;
    WriteFileBytes(outside, "keep");
    // Each name contains a separator or is exactly "..".
    for (const std::wstring& name : {L"..\\" + kProbeName, L"../" + kProbeName,
                                     L"drivers\\..\\..\\" + kProbeName, std::wstring(L"..")}) {
        SCOPED_TRACE(std::string(name.begin(), name.end()));
        EXPECT_EQ(ERROR_INVALID_NAME, ExitCode(L"/rm_sys32 " + name));
        EXPECT_TRUE(FileExists(outside));
    }
    RemoveFile(outside);
}

TEST_F(NativeSystemFolder, CopyWordsWinOverTheInstallModes) {
    WriteFileBytes(source_ / kProbeName, "copied");
    // The copy and remove words act even after a mode word.
    EXPECT_EQ(0, ExitCode(L"/lhi /cp_sys32 " + kProbeName, source_.path()));
    EXPECT_EQ("copied", ReadFileBytes(systemCopy_));
    EXPECT_EQ(0, ExitCode(L"/lhu /rm_sys32 " + kProbeName));
    EXPECT_FALSE(FileExists(systemCopy_));
}

TEST_F(NativeSystemFolder, APatternThatMatchesNothingFails) {
    // -1090 is kFindFilesFailed: FindFirstFileA finds no match.
    EXPECT_EQ(-1090, ExitCode(L"/cp_sys32 veltrin_no_such_*.dat", source_.path()));
}

TEST_F(NativeSystemFolder, APatternWithAFolderCopiesFromThatFolder) {
    CreateDirectoryW((source_ / L"sub").c_str(), nullptr);
    WriteFileBytes(source_ / kProbeName, "working folder");
    WriteFileBytes(source_ / (L"sub\\" + kProbeName), "sub folder");
    // The "sub\\" folder part makes the copy come from sub, not from the working folder.
    EXPECT_EQ(0, ExitCode(L"/cp_sys32 sub\\" + kProbeName, source_.path()));
    EXPECT_EQ("sub folder", ReadFileBytes(systemCopy_));
}

// A name that only fits the system folder when cut short must not reach the file that the cut
// name would be.
TEST_F(NativeSystemFolder, ANameThatWouldBeCutIsRefused) {
    // Room for the name after the folder and a backslash. For example, a 19-character system
    // folder leaves 259 - 20 = 239, so fitting makes a path of exactly 259 characters and tooLong
    // one of 260.
    const size_t room = MAX_PATH - 1 - (SystemFolder().size() + 1);
    const std::wstring fitting = L"veltrin_" + std::wstring(room - 8, L'x');
    const std::wstring tooLong = fitting + L"y";
    const std::wstring systemFile = SystemFolder() + L"\\" + fitting;
    WriteFileBytes(systemFile, "keep");
    ASSERT_TRUE(FileExists(systemFile));

    // The over-limit name is refused, and the file its shortened form would name stays.
    EXPECT_EQ(ERROR_FILENAME_EXCED_RANGE, ExitCode(L"/rm_sys32 " + tooLong));
    EXPECT_TRUE(FileExists(systemFile));

    WriteFileBytes(source_ / tooLong, "other");
    // The source path fits, but the target does not, so kPathTooLong stops the copy and the
    // existing file keeps "keep".
    EXPECT_EQ(-1075, ExitCode(L"/cp_sys32 " + tooLong, source_.path()));
    EXPECT_EQ("keep", ReadFileBytes(systemFile));

    // The pattern itself is over 259 characters.
    EXPECT_EQ(-1075, ExitCode(L"/cp_sys32 " + std::wstring(300, L'p')));
    // An INF path over the limit is refused before its folder is split off.
    EXPECT_EQ(-1075, ExitCode(L"/lhi x\\" + std::wstring(300, L'p')));
    RemoveFile(systemFile);
}

class NativeBootDriver : public ::testing::Test {
protected:
    void SetUp() override { Clean(); }
    void TearDown() override { Clean(); }
    void Clean() {
        DeleteServiceIfPresent(L"PXRBootDriver");
        RemoveFile(driverFile_);
    }
    const std::wstring driverFile_ = DriversFolder() + L"\\pxrbootdriver.sys";
    // The package folder with its trailing backslash, used as a working folder.
    const std::wstring package_ = BinFolder() + L"PXRBootDriver\\";
};

TEST_F(NativeBootDriver, InfInstallAndUninstall) {
    const std::wstring inf = L"PXRBootDriver\\PXRBootDriver.INF";
    // Run from BinFolder, where the package folder lies.
    EXPECT_EQ(0, ExitCode(L"/lhi " + inf));
    EXPECT_TRUE(FileExists(driverFile_));
    const ServiceConfig config = QueryService(L"PXRBootDriver");
    EXPECT_TRUE(config.exists);
    EXPECT_EQ(DWORD(SERVICE_KERNEL_DRIVER), config.type);
    EXPECT_EQ(DWORD(SERVICE_DEMAND_START), config.startType);
    EXPECT_EQ(DWORD(SERVICE_ERROR_IGNORE), config.errorControl);
    EXPECT_EQ(L"FSFilter AntiVirus", config.group);

    // A second install of an existing service still returns 0.
    EXPECT_EQ(0, ExitCode(L"/lhi " + inf));
    EXPECT_TRUE(QueryService(L"PXRBootDriver").exists);

    // Uninstall removes both the driver file and the service.
    EXPECT_EQ(0, ExitCode(L"/lhu " + inf));
    EXPECT_FALSE(FileExists(driverFile_));
    EXPECT_FALSE(QueryService(L"PXRBootDriver").exists);
}

TEST_F(NativeBootDriver, InfPathForms) {
    // Without a folder part there is no source root; with ".\" the working folder is one.
    EXPECT_EQ(-1080, ExitCode(L"/lhi PXRBootDriver.INF", package_));
    // "/unsigned" is read here as an INF path with no backslash.
    EXPECT_EQ(-1080, ExitCode(L"/lhu /unsigned PXRBootDriver"));
    // -1079 is kOpenInfFailed, for an INF that does not exist.
    EXPECT_EQ(-1079, ExitCode(L"/lhi PXRBootDriver\\Missing.INF"));
    EXPECT_FALSE(QueryService(L"PXRBootDriver").exists);

    // Run from package_, so "." is the source root.
    EXPECT_EQ(0, ExitCode(L"/lhi .\\PXRBootDriver.INF", package_));
    EXPECT_TRUE(FileExists(driverFile_));
    EXPECT_TRUE(QueryService(L"PXRBootDriver").exists);
}

TEST_F(NativeBootDriver, PlainServiceAndASecondRunThatChangesNothing) {
    for (const wchar_t* arguments :
         {L"/unsigned_bootdriver PXRBootDriver", L"/lhi /unsigned_bootdriver PXRBootDriver"}) {
        SCOPED_TRACE(std::string(arguments, arguments + wcslen(arguments)));
        // Cleaned for each form, so the second form starts without the service.
        Clean();
        EXPECT_EQ(0, ExitCode(arguments));
        EXPECT_TRUE(FileExists(driverFile_));
        const ServiceConfig config = QueryService(L"PXRBootDriver");
        ASSERT_TRUE(config.exists);
        EXPECT_EQ(DWORD(SERVICE_KERNEL_DRIVER), config.type);
        EXPECT_EQ(DWORD(SERVICE_DEMAND_START), config.startType);
        EXPECT_EQ(DWORD(SERVICE_ERROR_IGNORE), config.errorControl);
        // The image path is stored in the relative form it was given.
        EXPECT_EQ(L"system32\\drivers\\pxrbootdriver.sys", config.imagePath);
        EXPECT_EQ(L"FSFilter AntiVirus", config.group);

        // A changed start type survives a second run, since an existing service is left untouched.
        SetStartType(L"PXRBootDriver", SERVICE_DISABLED);
        EXPECT_EQ(0, ExitCode(arguments));
        EXPECT_EQ(DWORD(SERVICE_DISABLED), QueryService(L"PXRBootDriver").startType);
    }
}

TEST_F(NativeBootDriver, AMissingDriverFileCreatesNoService) {
    ScratchFolder empty;
    // The copy fails as -1090 before the service manager is opened, so no service appears.
    EXPECT_EQ(-1090, ExitCode(L"/unsigned_bootdriver " + Bare(empty.path())));
    EXPECT_FALSE(QueryService(L"PXRBootDriver").exists);
}

class NativeOnAccessDrivers : public ::testing::Test {
protected:
    void SetUp() override {
        Clean();
        // Only the presence of these files matters, for the copy.
        for (const wchar_t* file : kFiles) WriteFileBytes(source_ / file, "placeholder driver");
    }
    void TearDown() override { Clean(); }
    static void Clean() {
        for (const wchar_t* service :
             {L"QMXOnAccess", L"QMXOnAccessFilter", L"QMXOnAccessControl"}) {
            DeleteServiceIfPresent(service);
        }
        // Clears the mini-filter's registry key along with its Instances subkeys.
        RegDeleteTreeW(HKEY_LOCAL_MACHINE, kServiceKey);
        RegDeleteKeyW(HKEY_LOCAL_MACHINE, kServiceKey);
        for (const wchar_t* file : kFiles) RemoveFile(DriversFolder() + L"\\" + file);
    }

    static constexpr const wchar_t* kServiceKey =
        L"SYSTEM\\CurrentControlSet\\Services\\QMXOnAccess";
    static constexpr const wchar_t* kInstanceKey =
        L"SYSTEM\\CurrentControlSet\\Services\\QMXOnAccess\\Instances\\QMXOnAccess Instance";
    static constexpr const wchar_t* kFiles[] = {L"qmxonaccess.sys", L"qmxonaccessfilter.sys",
                                                L"qmxonaccesscontrol.sys"};
    ScratchFolder source_;
};

TEST_F(NativeOnAccessDrivers, MiniFilterWithItsSettingsWrittenOnce) {
    // Bare drops the trailing backslash, because the helper appends "\\qmxonaccess.sys" itself.
    EXPECT_EQ(0, ExitCode(L"/lhi /unsigned " + Bare(source_.path())));
    EXPECT_TRUE(FileExists(DriversFolder() + L"\\qmxonaccess.sys"));
    const ServiceConfig config = QueryService(L"QMXOnAccess");
    ASSERT_TRUE(config.exists);
    EXPECT_EQ(DWORD(SERVICE_FILE_SYSTEM_DRIVER), config.type);
    EXPECT_EQ(DWORD(SERVICE_SYSTEM_START), config.startType);
    EXPECT_EQ(DWORD(SERVICE_ERROR_NORMAL), config.errorControl);
    EXPECT_EQ(DriversFolder() + L"\\qmxonaccess.sys", config.imagePath);
    EXPECT_EQ(L"FSFilter Anti-Virus", config.group);
    // The double-NUL dependency list reads back as the single entry "FltMgr".
    EXPECT_EQ(L"FltMgr", ReadRegistryString(kServiceKey, L"DependOnService", RRF_RT_REG_MULTI_SZ));
    EXPECT_EQ(L"QMX on-access mini-filter driver", ReadRegistryString(kServiceKey, L"Description"));
    EXPECT_EQ(L"QMXOnAccess Instance",
              ReadRegistryString(std::wstring(kServiceKey) + L"\\Instances", L"DefaultInstance"));
    EXPECT_EQ(L"265000", ReadRegistryString(kInstanceKey, L"Altitude"));
    // flags starts at 1, so reading 0 proves the value was written.
    DWORD flags = 1, size = sizeof(flags);
    EXPECT_EQ(ERROR_SUCCESS, RegGetValueW(HKEY_LOCAL_MACHINE, kInstanceKey, L"Flags",
                                          RRF_RT_REG_DWORD, nullptr, &flags, &size));
    EXPECT_EQ(0u, flags);

    // An existing service keeps its settings.
    ASSERT_EQ(ERROR_SUCCESS,
              RegSetKeyValueW(HKEY_LOCAL_MACHINE, kInstanceKey, L"Altitude", REG_SZ, L"1", 4));
    EXPECT_EQ(0, ExitCode(L"/lhi /unsigned " + Bare(source_.path())));
    // The second install returned before rewriting the settings, so the changed Altitude remains.
    EXPECT_EQ(L"1", ReadRegistryString(kInstanceKey, L"Altitude"));
}

TEST_F(NativeOnAccessDrivers, LegacyFilterPair) {
    EXPECT_EQ(0, ExitCode(L"/unsigned " + Bare(source_.path())));
    for (const wchar_t* name : {L"QMXOnAccessFilter", L"QMXOnAccessControl"}) {
        SCOPED_TRACE(std::string(name, name + wcslen(name)));
        const ServiceConfig config = QueryService(name);
        ASSERT_TRUE(config.exists);
        EXPECT_EQ(DWORD(SERVICE_FILE_SYSTEM_DRIVER), config.type);
        EXPECT_EQ(DWORD(SERVICE_SYSTEM_START), config.startType);
        EXPECT_EQ(L"AntiVirus", config.group);
        // With no dependencies given, no DependOnService value is written.
        EXPECT_EQ(L"<missing>",
                  ReadRegistryString(std::wstring(L"SYSTEM\\CurrentControlSet\\Services\\") + name,
                                     L"DependOnService", RRF_RT_REG_MULTI_SZ));
    }
    EXPECT_EQ(DriversFolder() + L"\\qmxonaccessfilter.sys",
              QueryService(L"QMXOnAccessFilter").imagePath);
    EXPECT_TRUE(FileExists(DriversFolder() + L"\\qmxonaccesscontrol.sys"));
    // A repeated run over existing services still returns 0.
    EXPECT_EQ(0, ExitCode(L"/unsigned " + Bare(source_.path())));
}

// The run form starts the probe program by its full path; the folder id 37 is the system folder.
class NativeRunForm : public ::testing::Test {
protected:
    int RunProbe(const std::wstring& arguments) {
        // 37 is the folder id, and the probe's full path is quoted as one word.
        return ExitCode(L"37 \"" + BinFolder() + L"native_run_probe.exe\" " + arguments);
    }
    ScratchFolder folder_;
    const std::wstring output_ = folder_ / L"probe.txt";
    // The variable is set in this process and inherited by native.exe, and through it by the
    // probe.
    ScopedEnvironment probeOutput_{L"VELTRIN_PROBE_OUTPUT", output_};
};

TEST_F(NativeRunForm, PassesTheExitCodeThrough) {
    for (int code : {0, 1, 7, -5, -1100}) {
        SCOPED_TRACE(code);
        // The probe exits with its last word, and the helper passes that exit code on unchanged.
        EXPECT_EQ(code, RunProbe(std::to_wstring(code)));
    }
}

TEST_F(NativeRunForm, QuotesArgumentsWithBlanksAndOmitsTheProgramName) {
    EXPECT_EQ(3, RunProbe(L"\"a b\" c 3"));
    // The output starts with a blank, and the probe's own name is absent.
    EXPECT_EQ(" \"a b\" c 3", ReadFileBytes(output_));
}

TEST_F(NativeRunForm, RefusesAnOversizedCommandLineBeforeStartingAnything) {
    // Each one-letter argument counts 5 towards the limit of 32767.
    std::wstring arguments;
    // 6600 words of 5 each make 33000, over the limit.
    for (int i = 0; i < 6600; ++i) arguments += L" z";
    EXPECT_EQ(-1099, RunProbe(arguments));
    // No output file means the probe was never started.
    EXPECT_FALSE(FileExists(output_));

    std::wstring fitting;
    // 6400 words make 32000, which with the probe path and " 0" stays under the limit for a
    // program path of ordinary length.
    for (int i = 0; i < 6400; ++i) fitting += L" z";
    EXPECT_EQ(0, RunProbe(fitting + L" 0"));
    EXPECT_TRUE(FileExists(output_));
}

TEST_F(NativeRunForm, StartFailures) {
    // 99999 names no folder (-1094), and a program that does not exist cannot be started (-1097).
    EXPECT_EQ(-1094, ExitCode(L"99999 native_run_probe.exe"));
    EXPECT_EQ(-1097, ExitCode(L"37 veltrin_no_such_program.exe"));
}
