/*
 * Tests the Windows helpers against the machine they run on, building each expected path from what
 * the system reports (the current folder, the device behind C:, the shell folders, the temp
 * folder) rather than writing it out. Small helpers at the top give the current folder with a
 * closing backslash, the device target of a drive, and a file with given content. The file tests
 * create their files in the current folder and remove them at the end.
 */
#include "SystemUtil.h"

#include "ScopedHandles.h"

#include <shlobj.h>

#include <cwctype>

#include <gtest/gtest.h>

using namespace veltrin;

namespace {

// The current directory ending in one backslash, so that a file name can be appended directly; a
// root such as "C:\" already ends in one and is left as it is.
std::wstring CurrentFolder() {
    wchar_t folder[MAX_PATH];
    GetCurrentDirectoryW(MAX_PATH, folder);
    std::wstring text = folder;
    if (text.back() != L'\\') text.push_back(L'\\');
    return text;
}

// The buffer starts empty, so a failed QueryDosDeviceW leaves an empty string, which the caller
// asserts against.
std::wstring DriveDevice(const wchar_t* drive) {
    wchar_t target[MAX_PATH] = L"";
    QueryDosDeviceW(drive, target, MAX_PATH);
    return target;
}

// CREATE_ALWAYS creates or truncates the file, and the bytes of text are written without their
// terminating zero; the handle closes at the end of the scope, so the file can be opened, changed
// or deleted right after.
void WriteFileWith(const std::wstring& path, const char* text) {
    UniqueHandle file(CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                  FILE_ATTRIBUTE_NORMAL, nullptr));
    ASSERT_TRUE(file);
    DWORD written = 0;
    WriteFile(file.get(), text, static_cast<DWORD>(strlen(text)), &written, nullptr);
}

}  // namespace

// The expected result is built from the queried device of C:, so the long-path prefix must be
// passed over before the first two characters are taken as the drive.
TEST(ToDevicePath, DrivePathsWithAndWithoutTheLongPrefix) {
    const std::wstring c = DriveDevice(L"C:");
    ASSERT_FALSE(c.empty());
    EXPECT_EQ(c, L"\\Device\\HarddiskVolume1");  // what Wine reports for C:
    for (const wchar_t* path : {L"\\\\?\\C:\\dir\\a.exe", L"C:\\dir\\a.exe"}) {
        std::wstring device;
        ASSERT_EQ(ToDevicePath(path, device), S_OK);
        EXPECT_EQ(device, c + L"\\dir\\a.exe");
    }
}

// Each input either has no drive letter at its start or, like Q:, names one with no device behind
// it; "kept" surviving each call shows the output is written only on success.
TEST(ToDevicePath, PathsWithoutADriveFailAndLeaveTheOutput) {
    for (const wchar_t* path :
         {L"\\\\?\\UNC\\server\\share\\a", L"dir\\a.exe", L"\\\\server\\s", L"", L"Q:\\unmapped"}) {
        std::wstring device = L"kept";
        EXPECT_LT(ToDevicePath(path, device), 0);
        EXPECT_EQ(device, L"kept");
    }
}

// Slashes become backslashes, an existing "\\?\" path and a "\\.\" device path keep their form,
// "\\server\share\f" becomes "\\?\UNC\server\share\f", relative names join the current folder with
// trailing dots and blanks kept ("name. " stays "name. "), and "\rooted\f" takes the current
// folder's drive.
TEST(ToLongPath, AddsThePrefixAndKeepsTheLastComponent) {
    const std::wstring here = CurrentFolder();
    const std::wstring drive = here.substr(0, 2);
    struct Case {
        std::wstring path, longPath;
    };
    const Case cases[] = {
        {L"C:\\a\\b", L"\\\\?\\C:\\a\\b"},
        {L"C:/a/b", L"\\\\?\\C:\\a\\b"},
        {L"\\\\?\\C:\\a", L"\\\\?\\C:\\a"},
        {L"//./pipe/x", L"\\\\.\\pipe\\x"},
        {L"\\\\server\\share\\f", L"\\\\?\\UNC\\server\\share\\f"},
        {L"name. ", L"\\\\?\\" + here + L"name. "},
        {L"sub\\x..", L"\\\\?\\" + here + L"sub\\x.."},
        {L"\\rooted\\f", L"\\\\?\\" + drive + L"\\rooted\\f"},
    };
    for (const Case& c : cases) {
        std::wstring result;
        ASSERT_TRUE(ToLongPath(c.path, result));
        EXPECT_EQ(result, c.longPath);
    }
    // An empty path fails and must leave the output untouched.
    std::wstring result = L"kept";
    EXPECT_FALSE(ToLongPath(L"", result));
    EXPECT_EQ(result, L"kept");
}

// The folders whose removal would take the system, the programs or the profiles with them, in
// the forms a path can take; folders beside and below them stay removable.
TEST(IsProtectedPath, RootsSystemProgramAndProfileFoldersAndStepsUp) {
    // The current value of a shell folder by its CSIDL; a failed lookup is reported, but the test
    // goes on with an empty path.
    auto folder = [](int id) {
        wchar_t path[MAX_PATH] = L"";
        EXPECT_EQ(SHGetFolderPathW(nullptr, id, nullptr, SHGFP_TYPE_CURRENT, path), S_OK);
        return std::wstring(path);
    };
    const std::wstring windows = folder(CSIDL_WINDOWS), profile = folder(CSIDL_PROFILE);
    const std::wstring programs = folder(CSIDL_PROGRAM_FILES), system = folder(CSIDL_SYSTEM);
    // The Windows folder in capitals: protection must not depend on letter case.
    std::wstring upper = windows;
    for (wchar_t& c : upper) c = towupper(c);
    wchar_t temp[MAX_PATH];
    ASSERT_GT(GetTempPathW(MAX_PATH, temp), 0u);
    // A name below the temp folder that need not exist; it is the ordinary, removable folder from
    // which the step-up cases are built.
    const std::wstring scratch = std::wstring(temp) + L"veltrin_protected_probe";
    // Protected are every spelling of the volume root (bare drive, slash, long prefix, doubled
    // separator), the Windows folder with a closing separator, a trailing dot, in capitals or in
    // long form, and the system, program, profile and common data folders. So are the parent of
    // the caller's profile, any path stepping up by ".." or by a component of dots and a blank
    // (even from a removable folder), a stream name, and anything that is not a full drive path:
    // relative, drive-relative, UNC or empty.
    for (const std::wstring& path : {std::wstring(L"C:"),
                                     std::wstring(L"C:\\"),
                                     std::wstring(L"C:/"),
                                     std::wstring(L"\\\\?\\C:\\"),
                                     std::wstring(L"c:\\\\"),
                                     windows,
                                     windows + L"\\",
                                     windows + L".",
                                     windows + L"\\.",
                                     upper,
                                     L"\\\\?\\" + windows,
                                     system,
                                     windows + L"\\system32\\drivers",
                                     programs,
                                     profile,
                                     profile.substr(0, profile.find_last_of(L'\\')),
                                     folder(CSIDL_COMMON_APPDATA),
                                     scratch + L"\\..",
                                     scratch + L"\\..\\x",
                                     scratch + L"\\... \\x",
                                     std::wstring(L"relative\\dir"),
                                     windows + L"::$INDEX_ALLOCATION",
                                     std::wstring(L"C:relative"),
                                     std::wstring(L"\\\\server\\share\\dir"),
                                     std::wstring()}) {
        EXPECT_TRUE(IsProtectedPath(path)) << std::string(path.begin(), path.end());
    }
    // Not protected are the scratch folder in both forms and new folders below the Windows,
    // program and profile folders; "..x" is an ordinary name, not a step up.
    for (const std::wstring& path :
         {scratch, L"\\\\?\\" + scratch, windows + L"\\Temp\\veltrin", programs + L"\\Threat",
          profile + L"\\Threat", scratch + L"\\..x"}) {
        EXPECT_FALSE(IsProtectedPath(path)) << std::string(path.begin(), path.end());
    }
}

// Protected are hive roots with a trailing separator and first-level keys, including an unknown
// one such as "HKLM\Threat", in either separator and any letter case, a doubled separator too.
// Also protected are the services and control keys of the current and numbered control sets, the
// keys Windows needs, and the classes roots, under user hives in HKU and their "_Classes" hives as
// well.
TEST(IsProtectedRegistryKey, RootsFirstLevelsAndTheKeysWindowsNeedsWithWhatHoldsThem) {
    for (const wchar_t* location : {
             L"HKLM\\", L"HKLM\\SOFTWARE", L"hklm/software/", L"HKLM\\\\SYSTEM", L"HKLM\\Threat",
             L"HKLM\\SYSTEM\\CurrentControlSet", L"HKLM\\SYSTEM\\CurrentControlSet\\Services",
             L"HKLM\\SYSTEM\\ControlSet002\\services", L"HKLM\\SYSTEM\\ControlSet001\\Control",
             L"HKLM\\SYSTEM\\CurrentControlSet\\Control\\Session Manager",
             L"HKLM\\SOFTWARE\\Microsoft", L"HKLM\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion",
             L"HKLM\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion",
             L"HKLM/SOFTWARE/Microsoft/Windows NT/CurrentVersion/Winlogon",
             L"HKLM\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\ProfileList",
             L"HKLM\\SOFTWARE\\Classes", L"HKLM\\SOFTWARE\\Wow6432Node\\Classes",
             L"HKU\\", L"HKU\\S-1-5-21-1-2-3-1001", L"HKU\\S-1-5-21-1-2-3-1001\\Software",
             L"HKU\\S-1-5-21-1-2-3-1001_Classes", L"HKU\\.DEFAULT\\Software\\Classes",
             L"HKCU\\Software", L"HKCU\\Software\\Microsoft\\Windows\\CurrentVersion",
             L"HKCR\\", L"HKCC\\System"}) {
        EXPECT_TRUE(IsProtectedRegistryKey(location)) << std::string(location, location + wcslen(location));
    }
    // Not protected are keys below the protected ones, such as a service's own key or its
    // Parameters, the Run key and a single CLSID; "ControlSetX" is no control set, so its Services
    // key is ordinary.
    for (const wchar_t* location : {
             L"HKLM\\SYSTEM\\CurrentControlSet\\Services\\ThreatService",
             L"HKLM\\SYSTEM\\ControlSet001\\Services\\ThreatService\\Parameters",
             L"HKLM\\SYSTEM\\CurrentControlSet\\Enum\\Root", L"HKLM\\SYSTEM\\ControlSetX\\Services",
             L"HKLM\\SOFTWARE\\Threat", L"HKLM\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Run",
             L"HKLM\\SOFTWARE\\Classes\\CLSID\\{00000000-0000-0000-0000-000000000001}",
             L"HKU\\S-1-5-21-1-2-3-1001\\Software\\Threat", L"HKCU\\Software\\Threat",
             L"HKCR\\threatfile", L"HKCC\\System\\Threat"}) {
        EXPECT_FALSE(IsProtectedRegistryKey(location)) << std::string(location, location + wcslen(location));
    }
}

TEST(FileExists, FilesOnly) {
    const std::wstring file = CurrentFolder() + L"boottasks_exists.tmp";
    WriteFileWith(file, "x");
    EXPECT_TRUE(FileExists(file));
    // A directory is not a file, whether written with or without its closing backslash.
    EXPECT_FALSE(FileExists(CurrentFolder()));
    EXPECT_FALSE(FileExists(CurrentFolder().substr(0, CurrentFolder().size() - 1)));
    DeleteFileW(file.c_str());
    // Once deleted, the same path reports false again.
    EXPECT_FALSE(FileExists(file));
}

TEST(QMX_DeleteFileW, DeletesReadOnlyFilesAndStreamNamesAreCut) {
    const std::wstring file = CurrentFolder() + L"boottasks_readonly.tmp";
    WriteFileWith(file, "x");
    // The read-only attribute makes a plain DeleteFileW fail, which is the case the two QMX
    // functions must overcome.
    ASSERT_TRUE(SetFileAttributesW(file.c_str(), FILE_ATTRIBUTE_READONLY));
    EXPECT_FALSE(DeleteFileW(file.c_str()));
    // With ":stream" appended the call still acts on the file itself: the base file's read-only
    // attribute is cleared.
    EXPECT_TRUE(QMX_MakeFileWritableW((file + L":stream").c_str()));
    EXPECT_EQ(GetFileAttributesW(file.c_str()) & FILE_ATTRIBUTE_READONLY, 0u);
    SetFileAttributesW(file.c_str(), FILE_ATTRIBUTE_READONLY);
    EXPECT_EQ(QMX_DeleteFileW(file.c_str()), 0);
    EXPECT_FALSE(FileExists(file));
    // With the file gone, deleting it again and deleting the empty path both give -1, and making
    // the missing file writable gives false.
    EXPECT_EQ(QMX_DeleteFileW(file.c_str()), -1);
    EXPECT_EQ(QMX_DeleteFileW(L""), -1);
    EXPECT_FALSE(QMX_MakeFileWritableW(file.c_str()));
}

// The DACL written when access to a file is denied (Wine never denies it): exactly one entry,
// sized for it, granting the caller read, write and the standard rights.
TEST(QMX_MakeFileWritableW, CallerWriteDaclHasOneEntryForTheCaller) {
    // The DACL is built for the SID of the test's own token, the same caller SID that
    // QMX_MakeFileWritableW would grant.
    std::vector<BYTE> tokenUser;
    ASSERT_EQ(GetCurrentUserSid(tokenUser), static_cast<DWORD>(ERROR_SUCCESS));
    PSID sid = reinterpret_cast<TOKEN_USER*>(tokenUser.data())->User.Sid;
    ASSERT_TRUE(IsValidSid(sid));
    std::vector<BYTE> acl = BuildCallerWriteDacl(sid);
    ASSERT_FALSE(acl.empty());
    PACL dacl = reinterpret_cast<PACL>(acl.data());
    EXPECT_EQ(dacl->AclRevision, ACL_REVISION);
    EXPECT_EQ(dacl->AceCount, 1);
    // An ACCESS_ALLOWED_ACE ends in a DWORD that is the start of its SID, so that DWORD is
    // subtracted and the whole SID added; for a 28-byte user SID with five subauthorities, 8 + 12
    // - 4 + 28 = 44 bytes.
    EXPECT_EQ(acl.size(),
              sizeof(ACL) + sizeof(ACCESS_ALLOWED_ACE) - sizeof(DWORD) + GetLengthSid(sid));
    ACCESS_ALLOWED_ACE* ace = nullptr;
    ASSERT_TRUE(GetAce(dacl, 0, reinterpret_cast<void**>(&ace)));
    EXPECT_EQ(ace->Header.AceType, ACCESS_ALLOWED_ACE_TYPE);
    // No inheritance flags: the entry applies to the file alone.
    EXPECT_EQ(ace->Header.AceFlags, 0);
    // This constant equals GENERIC_READ | GENERIC_WRITE | STANDARD_RIGHTS_ALL, that is 0x80000000
    // + 0x40000000 + 0x001F0000.
    EXPECT_EQ(ace->Mask, 0xC01F0000u);
    EXPECT_TRUE(EqualSid(&ace->SidStart, sid));
}

TEST(GrantFullAccess, SucceedsOnAFileHandleWithWriteDac) {
    const std::wstring path = CurrentFolder() + L"boottasks_grant.tmp";
    {
        // The handle is closed at the end of the block before DeleteFileW, because it was opened
        // with no sharing and the delete would fail while it is open.
        UniqueHandle file(CreateFileW(path.c_str(), GENERIC_WRITE | WRITE_DAC, 0, nullptr,
                                      CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
        ASSERT_TRUE(file);
        // Local Service is a fixed well-known SID, so the grant does not depend on the account
        // running the test.
        std::vector<BYTE> sid = WellKnownSid(WinLocalServiceSid);
        ASSERT_FALSE(sid.empty());
        EXPECT_TRUE(GrantFullAccess(SE_FILE_OBJECT, file.get(), sid.data()));
    }
    DeleteFileW(path.c_str());
}

TEST(WindowsVersion, ThisPrefixIsAnNtSystemFromXpOn) {
    // The tests run on an NT-line system from XP on, so both version tests have a fixed answer.
    EXPECT_TRUE(IsWindowsXpOrLater());
    EXPECT_FALSE(IsWindows9x());
}
