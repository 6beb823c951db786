// Installation of the boot components: the choice of helper command lines, the start of the
// helper, and the whole road through the front end's maintenance options, run in a tool folder
// of its own against the real system folder and service control manager of the Wine prefix.
#include "BootComponents.h"
#include "ScopedHandles.h"
#include "TestSupport.h"

#include <windows.h>
#include <shlobj.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace veltrin;
using namespace veltrin::test;

namespace {

using CommandLines = std::vector<std::wstring>;

const wchar_t kCopy[] = L"native.exe /cp_sys32 PXRBootTasks.exe";
const wchar_t kInf[] = L"native.exe /lhi PXRBootDriver\\PXRBootDriver.INF";
const wchar_t kService[] = L"native.exe /unsigned_bootdriver PXRBootDriver";

std::wstring CurrentFolder() {
    wchar_t path[MAX_PATH];
    const DWORD length = GetCurrentDirectoryW(MAX_PATH, path);
    return std::wstring(path, length);
}

// The image path of the boot driver service, or "<none>" when there is no such service.
std::wstring BootDriverImagePath() {
    UniqueServiceHandle manager(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
    UniqueServiceHandle service(
        OpenServiceW(manager.get(), L"PXRBootDriver", SERVICE_QUERY_CONFIG));
    if (!service) return L"<none>";
    DWORD needed = 0;
    QueryServiceConfigW(service.get(), nullptr, 0, &needed);
    std::vector<char> buffer(needed);
    auto* config = reinterpret_cast<QUERY_SERVICE_CONFIGW*>(buffer.data());
    if (!QueryServiceConfigW(service.get(), config, needed, &needed)) return L"<unreadable>";
    return config->lpBinaryPathName != nullptr ? config->lpBinaryPathName : L"";
}

// Removes what an install put in place, so every case starts from a clean system.
void RemoveBootComponents() {
    UniqueServiceHandle manager(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
    UniqueServiceHandle service(OpenServiceW(manager.get(), L"PXRBootDriver", DELETE));
    if (service) DeleteService(service.get());
    for (const std::wstring& path : {SystemFolder() + L"\\PXRBootTasks.exe",
                                     SystemFolder() + L"\\drivers\\pxrbootdriver.sys"}) {
        SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_NORMAL);
        DeleteFileW(path.c_str());
    }
}

// Sets the Windows version that Wine reports to the programs started from now on; restores the
// setting when it goes.
class ScopedWineVersion {
public:
    explicit ScopedWineVersion(const wchar_t* version) {
        RegCreateKeyExW(HKEY_CURRENT_USER, L"Software\\Wine", 0, nullptr, 0, KEY_READ | KEY_WRITE,
                        nullptr, key_.put(), nullptr);
        DWORD size = sizeof(old_);
        hadOld_ = RegQueryValueExW(key_.get(), L"Version", nullptr, nullptr,
                                   reinterpret_cast<BYTE*>(old_), &size) == ERROR_SUCCESS;
        Set(version);
    }
    ~ScopedWineVersion() {
        if (hadOld_) {
            Set(old_);
        } else {
            RegDeleteValueW(key_.get(), L"Version");
        }
    }

private:
    void Set(const wchar_t* version) {
        RegSetValueExW(key_.get(), L"Version", 0, REG_SZ, reinterpret_cast<const BYTE*>(version),
                       DWORD((wcslen(version) + 1) * sizeof(wchar_t)));
    }
    UniqueRegKey key_;
    wchar_t old_[64] = L"";
    bool hadOld_ = false;
};

}  // namespace

TEST(BootComponentCommands, TheDriverFormFollowsTheWindowsVersion) {
    struct Case {
        int version;
        bool withDriver;
        CommandLines expected;
    } cases[] = {
        {400, true, {kCopy, kInf}},     {500, true, {kCopy, kInf}},
        {501, true, {kCopy, kService}}, {502, true, {kCopy, kService}},
        {599, true, {kCopy, kService}}, {600, true, {kCopy, kInf}},
        {1000, true, {kCopy, kInf}},    {501, false, {kCopy}},
        {601, false, {kCopy}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.version);
        EXPECT_EQ(c.expected, InstallCommandLines(c.withDriver, c.version));
    }
    EXPECT_EQ((CommandLines{L"native.exe /rm_sys32 PXRBootTasks.exe",
                            L"native.exe /lhu PXRBootDriver\\PXRBootDriver.INF"}),
              UninstallCommandLines());
}

TEST(BootComponentCommands, RunCommandWaitsInTheToolFolderAndReportsOnlyStartErrors) {
    SetCurrentDirectoryW(SystemFolder().c_str());
    // The helper fails (nothing to remove), but it was started and has ended.
    EXPECT_EQ(0u, RunCommand(L"native.exe /rm_sys32 veltrin_absent_boot_program.exe"));
    EXPECT_EQ(BinFolder(), CurrentFolder() + L"\\");
    EXPECT_EQ(DWORD(ERROR_FILE_NOT_FOUND), RunCommand(L"veltrin_absent_helper.exe /cp_sys32 x"));
}

// cli.exe, control.dll, native.exe and the boot components copied into a folder of their own,
// as they lie in the tool folder. The boot-time program is a fixture file: only where it lands
// is looked at.
class BootComponentsFromTheFrontEnd : public ::testing::Test {
protected:
    void SetUp() override {
        RemoveBootComponents();
        CreateDirectoryW((tool_ / L"PXRBootDriver").c_str(), nullptr);
        for (const wchar_t* file :
             {L"cli.exe", L"control.dll", L"native.exe", L"PXRBootDriver\\PXRBootDriver.INF",
              L"PXRBootDriver\\pxrbootdriver.sys"}) {
            ASSERT_TRUE(CopyFileW((BinFolder() + file).c_str(), (tool_ / file).c_str(), FALSE))
                << "missing from the build: " << std::string(file, file + wcslen(file));
        }
        WriteFileBytes(tool_ / L"PXRBootTasks.exe", "boot-time program");
    }
    void TearDown() override { RemoveBootComponents(); }

    // The first line the front end prints for the option.
    std::string Run(const wchar_t* option) {
        const ProcessResult run =
            RunProcess(L"\"" + (tool_ / L"cli.exe") + L"\" " + option, tool_.path());
        return run.out.substr(0, run.out.find("\r\n"));
    }

    ScratchFolder tool_;
    const std::wstring bootProgram_ = SystemFolder() + L"\\PXRBootTasks.exe";
};

TEST_F(BootComponentsFromTheFrontEnd, InstallWithDriverThroughTheInfThenUninstall) {
    EXPECT_EQ("InstallBTComponents (with driver) returned 0", Run(L"-btinstalldrv"));
    EXPECT_EQ("boot-time program", ReadFileBytes(bootProgram_));
    EXPECT_TRUE(FileExists(SystemFolder() + L"\\drivers\\pxrbootdriver.sys"));
    const std::wstring imagePath = BootDriverImagePath();
    EXPECT_NE(L"<none>", imagePath);
    EXPECT_NE(L"system32\\drivers\\pxrbootdriver.sys", imagePath) << "the plain service form";

    EXPECT_EQ("UninstallBTComponents returned 0", Run(L"-btuninstall"));
    EXPECT_FALSE(FileExists(bootProgram_));
    EXPECT_FALSE(FileExists(SystemFolder() + L"\\drivers\\pxrbootdriver.sys"));
    EXPECT_EQ(L"<none>", BootDriverImagePath());
}

TEST_F(BootComponentsFromTheFrontEnd, OnXpTheDriverBecomesAPlainService) {
    ScopedWineVersion xp(L"winxp64");
    EXPECT_EQ("InstallBTComponents (with driver) returned 0", Run(L"-btinstalldrv"));
    EXPECT_TRUE(FileExists(bootProgram_));
    EXPECT_EQ(L"system32\\drivers\\pxrbootdriver.sys", BootDriverImagePath());
}

TEST_F(BootComponentsFromTheFrontEnd, WithoutDriverOnlyTheProgramIsCopied) {
    EXPECT_EQ("InstallBTComponents (no driver) returned 0", Run(L"-btinstall"));
    EXPECT_TRUE(FileExists(bootProgram_));
    EXPECT_EQ(L"<none>", BootDriverImagePath());
}

TEST_F(BootComponentsFromTheFrontEnd, UninstallWithNothingInstalledSucceeds) {
    EXPECT_EQ("UninstallBTComponents returned 0", Run(L"-btuninstall"));
}

TEST_F(BootComponentsFromTheFrontEnd, AMissingHelperGivesTheStartError) {
    ASSERT_TRUE(DeleteFileW((tool_ / L"native.exe").c_str()));
    EXPECT_EQ("InstallBTComponents (with driver) returned 2", Run(L"-btinstalldrv"));
    EXPECT_EQ("UninstallBTComponents returned 2", Run(L"-btuninstall"));
    EXPECT_FALSE(FileExists(bootProgram_));
    EXPECT_EQ(L"<none>", BootDriverImagePath());
}
