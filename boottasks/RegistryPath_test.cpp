/*
 * Table-driven tests of the registry path functions. Each case passes one path and compares every
 * field of the result. Rejections are checked by comparing the exception message, which
 * ThrownMessage captures. Separators, letter case and runs of backslashes are covered because the
 * parser and splitter treat each of them in a particular way.
 */
#include "RegistryPath.h"

#include <gtest/gtest.h>

#include <stdexcept>

using namespace veltrin;

namespace {
// Returns the runtime_error message, or "(no exception)" so that a missing throw shows up as a
// mismatched string. Other exception types propagate and fail the test.
std::string ThrownMessage(void (*call)(const std::wstring&), const std::wstring& path) {
    try {
        call(path);
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return "(no exception)";
}
}  // namespace

TEST(ParseRegistryPathText, AcceptsTheShortPrefixesInAnyCase) {
    struct Case {
        std::wstring path;
        RegistryRoot root;
        std::wstring subkey;
    };
    // Only one separator is taken after the prefix: "HKLM\\\\double" keeps a leading backslash,
    // and "HKLM\\" gives an empty subkey.
    const Case cases[] = {
        {L"HKLM\\SYSTEM\\abc", RegistryRoot::LocalMachine, L"SYSTEM\\abc"},
        {L"HKLM\\", RegistryRoot::LocalMachine, L""},
        {L"HKCU/Software", RegistryRoot::CurrentUser, L"Software"},
        {L"HKCC\\x", RegistryRoot::CurrentConfig, L"x"},
        {L"HKCR\\.txt", RegistryRoot::ClassesRoot, L".txt"},
        {L"HKU/S-1-5-18/Software", RegistryRoot::Users, L"S-1-5-18/Software"},
        {L"HKLM\\\\double", RegistryRoot::LocalMachine, L"\\double"},
        {L"hklm\\SYSTEM\\abc", RegistryRoot::LocalMachine, L"SYSTEM\\abc"},
        {L"Hku\\x", RegistryRoot::Users, L"x"},
        {L"hKcR/x", RegistryRoot::ClassesRoot, L"x"},
    };
    for (const Case& c : cases) {
        const RegistryPathText parsed = ParseRegistryPathText(c.path);
        EXPECT_EQ(parsed.root, c.root);
        EXPECT_EQ(parsed.subkey, c.subkey);
    }
}

TEST(ParseRegistryPathText, RejectsEverythingElse) {
    // The cases cover empty text, a prefix with nothing after it, a prefix followed by a letter,
    // the long hive name, a leading separator and an unknown prefix.
    for (const wchar_t* path :
         {L"", L"HKLM", L"hklm", L"HKLMX/a", L"HKEY_LOCAL_MACHINE\\SYSTEM\\abc",
          L"\\HKLM\\SYSTEM", L"HKU", L"HKCUx\\a", L"HK\\a"}) {
        // The streamed text names the failing case; it copies each wide character into a char,
        // which suits these ASCII paths.
        EXPECT_EQ(ThrownMessage([](const std::wstring& p) { ParseRegistryPathText(p); }, path),
                  "RegKey format is not supported")
            << std::string(path, path + wcslen(path));
    }
}

TEST(SplitKeyAndValueName, SplitsAtTheLastSeparator) {
    struct Case {
        std::wstring path, key, value;
    };
    // In "\\\\Name" the whole run of separators before the name is dropped, leaving an empty key.
    // "Key/" leaves an empty value name.
    const Case cases[] = {
        {L"Run", L"Run", L""},
        {L"Software/Run/Name", L"Software/Run", L"Name"},
        {L"Software\\Run\\Name", L"Software\\Run", L"Name"},
        {L"Software\\Run/Name", L"Software\\Run", L"Name"},
        {L"Key\\\\\\Name", L"Key", L"Name"},
        {L"Key/", L"Key", L""},
        {L"\\\\Name", L"", L"Name"},
        {L"", L"", L""},
    };
    for (const Case& c : cases) {
        const KeyAndValueName split = SplitKeyAndValueName(c.path);
        EXPECT_EQ(split.key, c.key);
        EXPECT_EQ(split.valueName, c.value);
    }
}

TEST(ToNtRegistryKey, OnlyKeysUnderSystemHaveAnNtForm) {
    struct Case {
        std::wstring path, nt;
    };
    // "SYSTEMROOT" passes because the test checks a prefix, and "SYSTE" is too short to match.
    // HKCR\SYSTEM is UNKNOWN because only HKLM is mapped.
    const Case cases[] = {
        {L"HKLM\\system\\CurrentControlSet\\Services\\abc",
         L"\\REGISTRY\\Machine\\system\\CurrentControlSet\\Services\\abc"},
        {L"HKLM\\SYSTEMROOT", L"\\REGISTRY\\Machine\\SYSTEMROOT"},
        {L"HKLM/SYSTEM/x", L"\\REGISTRY\\Machine\\SYSTEM/x"},
        {L"hklm\\SYSTEM\\x", L"\\REGISTRY\\Machine\\SYSTEM\\x"},
        {L"HKLM\\SYSTE", L"UNKNOWN"},
        {L"HKLM\\SOFTWARE\\abc", L"UNKNOWN"},
        {L"HKCU\\Software\\abc", L"UNKNOWN"},
        {L"HKCR\\SYSTEM", L"UNKNOWN"},
    };
    for (const Case& c : cases) EXPECT_EQ(ToNtRegistryKey(c.path), c.nt);
    // A bad prefix reaches the caller as the parser's own message.
    EXPECT_EQ(ThrownMessage([](const std::wstring& p) { ToNtRegistryKey(p); }, L"hklmx\\SYSTEM"),
              "RegKey format is not supported");
}

TEST(ToNtRegistryValue, SplitsKeyAndValueName) {
    struct Case {
        std::wstring path, key, value;
    };
    const Case cases[] = {
        {L"HKLM\\SYSTEM\\Setup\\Upgrade", L"\\REGISTRY\\Machine\\SYSTEM\\Setup", L"Upgrade"},
        {L"HKLM\\SOFTWARE\\Run\\x", L"UNKNOWN", L"UNKNOWN"},
        {L"HKCU\\Software", L"UNKNOWN", L"UNKNOWN"},
        {L"HKCU\\", L"UNKNOWN", L"UNKNOWN"},  // no format checks outside HKLM
    };
    for (const Case& c : cases) {
        const KeyAndValueName nt = ToNtRegistryValue(c.path);
        EXPECT_EQ(nt.key, c.key);
        EXPECT_EQ(nt.valueName, c.value);
    }
    // The first path has no value name, the second has an empty one after its trailing slash, and
    // the third leaves an empty key.
    for (const wchar_t* path : {L"HKLM\\SYSTEM", L"HKLM\\SYSTEM\\Setup/", L"HKLM\\\\Name"}) {
        EXPECT_EQ(ThrownMessage([](const std::wstring& p) { ToNtRegistryValue(p); }, path),
                  "RegKey format is incorrect");
    }
}
