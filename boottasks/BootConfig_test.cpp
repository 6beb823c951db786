/*
 * Google Test cases that run the boot configuration functions against the real registry and
 * service manager, which requires administrative rights. The fixture holds a test::KeyRemovedIfNew
 * for each of three key paths and removes the clean-up service in TearDown. Helpers write the
 * tool's Path value with any registry type and read string and DWORD values back by path, so each
 * test checks what a function actually stored.
 */
#include "BootConfig.h"

#include "BootTasksTestSupport.h"
#include "SystemUtil.h"

#include <gtest/gtest.h>
#include <shlobj.h>

using namespace veltrin;
using namespace veltrin::testing;

namespace {

// ASSERT inside a void helper returns only from the helper, so the calling test carries on after a
// failure here.
void SetToolPath(DWORD type, const void* data, DWORD size) {
    UniqueRegKey key;
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, kToolKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                              key.put(), nullptr),
              ERROR_SUCCESS);
    ASSERT_EQ(RegSetValueExW(key.get(), L"Path", 0, type, static_cast<const BYTE*>(data), size),
              ERROR_SUCCESS);
}

void SetToolPath(const std::wstring& folder) {
    // The size in bytes includes the terminating NUL at two bytes per character, so an empty
    // folder writes 2 bytes.
    SetToolPath(REG_SZ, folder.c_str(), static_cast<DWORD>((folder.size() + 1) * 2));
}

bool ReadString(const wchar_t* keyPath, const wchar_t* name, std::wstring& text) {
    wchar_t buffer[1024] = L"";
    DWORD size = sizeof buffer;
    // RRF_RT_REG_SZ makes a value of any other type fail the read, and the buffer holds 1024 wide
    // characters including the NUL.
    if (RegGetValueW(HKEY_LOCAL_MACHINE, keyPath, name, RRF_RT_REG_SZ, nullptr, buffer, &size) !=
        ERROR_SUCCESS) {
        return false;
    }
    text = buffer;
    return true;
}

DWORD ReadDword(const wchar_t* keyPath, const wchar_t* name) {
    // 0xFFFFFFFF remains when the value is missing or is not a DWORD, so a failed read can never
    // match 1 or 4.
    DWORD value = 0xFFFFFFFF;
    DWORD size = sizeof value;
    RegGetValueW(HKEY_LOCAL_MACHINE, keyPath, name, RRF_RT_REG_DWORD, nullptr, &value, &size);
    return value;
}

std::wstring CommonAppData(const wchar_t* relative) {
    wchar_t folder[MAX_PATH];
    SHGetSpecialFolderPathW(nullptr, folder, CSIDL_COMMON_APPDATA, FALSE);
    return std::wstring(folder) + L"\\" + relative;
}

class BootConfig : public ::testing::Test {
protected:
    // TearDown runs after every test, failed ones included. Removing an absent service is S_OK, so
    // this call is harmless when nothing was installed.
    void TearDown() override { RemoveCleanupService(); }

    // This guards the parent of kToolKey, and the next line the parent of kBootConfigurationKey,
    // not the keys themselves.
    test::KeyRemovedIfNew tool{L"SOFTWARE\\Veltrin"};
    test::KeyRemovedIfNew configuration{L"SYSTEM\\CurrentControlSet\\Services\\PXRService"};
    test::KeyRemovedIfNew driver{kBootDriverKey};
};

}  // namespace

TEST_F(BootConfig, ToolFolderGetsOneTrailingSeparator) {
    struct Case {
        std::wstring path, folder;
    };
    const Case cases[] = {
        {L"C:\\tool", L"C:\\tool\\"}, {L"C:\\tool\\", L"C:\\tool\\"}, {L"C:/tool/", L"C:/tool/"}};
    for (const Case& c : cases) {
        SetToolPath(c.path);
        std::wstring folder;
        ASSERT_EQ(GetToolFolder(folder), S_OK);
        EXPECT_EQ(folder, c.folder);
    }
    const wchar_t expand[] = L"%ProgramFiles%\\tool";
    // sizeof expand includes the NUL, so the stored string is terminated.
    SetToolPath(REG_EXPAND_SZ, expand, sizeof expand);
    std::wstring folder;
    ASSERT_EQ(GetToolFolder(folder), S_OK);
    EXPECT_EQ(folder, L"%ProgramFiles%\\tool\\");  // not expanded
}

TEST_F(BootConfig, ToolFolderErrors) {
    std::wstring folder = L"kept";
    // This expects the tool key to be absent at the start, so RegOpenKeyExW itself fails.
    EXPECT_EQ(GetToolFolder(folder), HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND));
    SetToolPath(L"");
    EXPECT_EQ(GetToolFolder(folder), E_INVALIDARG);
    const DWORD number = 5;
    SetToolPath(REG_DWORD, &number, sizeof number);
    EXPECT_EQ(GetToolFolder(folder), HRESULT_FROM_WIN32(ERROR_INVALID_DATA));
    const wchar_t unterminated[] = L"C:\\x";
    SetToolPath(REG_BINARY, unterminated, 8);
    EXPECT_EQ(GetToolFolder(folder), HRESULT_FROM_WIN32(ERROR_INVALID_DATA));
    const std::wstring tooLong(1100, L'x');
    SetToolPath(tooLong);
    // 1100 characters exceed the 1023 characters GetToolFolder reads.
    EXPECT_EQ(GetToolFolder(folder), HRESULT_FROM_WIN32(ERROR_MORE_DATA));
    // None of the failures above changed the output.
    EXPECT_EQ(folder, L"kept");
}

TEST_F(BootConfig, InstallRegistersTheServiceOnceAndPublishesThePaths) {
    // A folder with a space: unquoted, the service manager would try "C:\Program.exe" first.
    SetToolPath(L"C:\\Program Files\\tool");
    ASSERT_FALSE(IsCleanupServiceInstalled());
    ASSERT_EQ(InstallCleanupService(), S_OK);
    EXPECT_TRUE(IsCleanupServiceInstalled());
    {
        UniqueServiceHandle manager(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
        UniqueServiceHandle service(
            OpenServiceW(manager.get(), kCleanupServiceName, SERVICE_QUERY_CONFIG));
        ASSERT_TRUE(service);
        std::vector<BYTE> buffer(8192);
        DWORD needed = 0;
        ASSERT_TRUE(QueryServiceConfigW(service.get(),
                                        reinterpret_cast<QUERY_SERVICE_CONFIGW*>(buffer.data()),
                                        static_cast<DWORD>(buffer.size()), &needed));
        const auto* config = reinterpret_cast<QUERY_SERVICE_CONFIGW*>(buffer.data());
        // The stored command line keeps the quotes, so the path with its space is read as a single
        // path.
        EXPECT_STREQ(config->lpBinaryPathName,
                     L"\"C:\\Program Files\\tool\\PXRCleanupService.exe\"");
        EXPECT_STREQ(config->lpDisplayName, L"Veltrin Remedy Tool Cleanup Service");
        EXPECT_STREQ(config->lpLoadOrderGroup, L"Event log");
        EXPECT_EQ(config->dwStartType, static_cast<DWORD>(SERVICE_AUTO_START));
        EXPECT_EQ(config->dwServiceType, static_cast<DWORD>(SERVICE_WIN32_OWN_PROCESS));
        EXPECT_EQ(config->dwErrorControl, static_cast<DWORD>(SERVICE_ERROR_NORMAL));
    }
    std::wstring value;
    ASSERT_TRUE(ReadString(kBootConfigurationKey, L"DatFileName", value));
    EXPECT_EQ(value, GetTaskStorePath());
    EXPECT_EQ(value, CommonAppData(kTaskStoreRelativePath));
    ASSERT_TRUE(ReadString(kBootConfigurationKey, L"LogFileName", value));
    EXPECT_EQ(value, CommonAppData(kCleanupLogRelativePath));

    // Installed already: the values are left as they are.
    UniqueRegKey key;
    RegOpenKeyExW(HKEY_LOCAL_MACHINE, kBootConfigurationKey, 0, KEY_SET_VALUE, key.put());
    // 4 bytes cover 'x' and its NUL.
    RegSetValueExW(key.get(), L"DatFileName", 0, REG_SZ, reinterpret_cast<const BYTE*>(L"x"), 4);
    // A second install returns S_OK early and must not rewrite DatFileName.
    EXPECT_EQ(InstallCleanupService(), S_OK);
    ASSERT_TRUE(ReadString(kBootConfigurationKey, L"DatFileName", value));
    EXPECT_EQ(value, L"x");

    EXPECT_EQ(RemoveCleanupService(), S_OK);
    EXPECT_FALSE(IsCleanupServiceInstalled());
    // Removing a service that is already gone is still S_OK.
    EXPECT_EQ(RemoveCleanupService(), S_OK);
}

TEST_F(BootConfig, InstallWithoutAToolFolderCreatesNothing) {
    // With no tool key, install fails at GetToolFolder, before the service or any value exists.
    EXPECT_EQ(InstallCleanupService(), HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND));
    EXPECT_FALSE(IsCleanupServiceInstalled());
    std::wstring value;
    EXPECT_FALSE(ReadString(kBootConfigurationKey, L"DatFileName", value));
}

TEST_F(BootConfig, BootDriverStartAndSystemRoot) {
    // The missing-key error can be checked only on a machine without the driver key, so otherwise
    // this step is skipped.
    if (!test::KeyExists(HKEY_LOCAL_MACHINE, kBootDriverKey)) {
        EXPECT_EQ(ConfigureBootDriver(true), HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND));
    }
    UniqueRegKey created;
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, kBootDriverKey, 0, nullptr, 0, KEY_ALL_ACCESS,
                              nullptr, created.put(), nullptr),
              ERROR_SUCCESS);
    EXPECT_EQ(ConfigureBootDriver(false), S_OK);
    EXPECT_EQ(ReadDword(kBootDriverKey, L"Start"), 4u);
    std::wstring systemRoot;
    // This expects no earlier SystemRoot; disabling must not create one.
    EXPECT_FALSE(ReadString(kBootConfigurationKey, L"SystemRoot", systemRoot));

    EXPECT_EQ(ConfigureBootDriver(true), S_OK);
    EXPECT_EQ(ReadDword(kBootDriverKey, L"Start"), 1u);
    wchar_t windows[MAX_PATH];
    ASSERT_TRUE(SHGetSpecialFolderPathW(nullptr, windows, CSIDL_WINDOWS, FALSE));
    std::wstring expected;
    ASSERT_EQ(ToDevicePath(windows, expected), S_OK);
    ASSERT_TRUE(ReadString(kBootConfigurationKey, L"SystemRoot", systemRoot));
    EXPECT_EQ(systemRoot, expected);
    // This expects the Windows folder to lie on the device path of the first hard disk volume.
    EXPECT_EQ(systemRoot.rfind(L"\\Device\\HarddiskVolume1\\", 0), 0u);
}
