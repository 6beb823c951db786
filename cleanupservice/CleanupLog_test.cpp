/*
 * Tests the clean-up log. One test checks that it appends raw UTF-16 text after earlier content
 * and discards writes once an open fails. The other checks the log path that CleanupLogPath
 * derives from the LogFileName registry value, across types, sizes, terminators and names of the
 * task store.
 */
#include "CleanupLog.h"

#include "CleanupServiceModule.h"
#include "CleanupTestSupport.h"

#include <gtest/gtest.h>

using namespace veltrin;
using namespace veltrin::test;

namespace {

// The raw bytes of the string. By default they include the terminator, as a registry string value
// normally holds it.
std::string Bytes(const std::wstring& text, bool withTerminator = true) {
    return std::string(reinterpret_cast<const char*>(text.c_str()),
                       (text.size() + (withTerminator ? 1 : 0)) * sizeof(wchar_t));
}

}  // namespace

TEST(CleanupLogFile, AppendsUtf16WithoutAByteOrderMark) {
    ScratchFolder folder;
    const std::wstring path = folder / L"log.txt";
    WriteFileBytes(path, Bytes(L"old", false));
    CleanupLog& log = CleanupLog::Instance();
    ASSERT_EQ(log.Open(path), S_OK);
    // The numbers are written as decimal text with no separator, so -1 and 1168 run together as
    // "-11168".
    log.Write(L"Delete key '").Write(L"HKLM\\\x00e9").Write(L"'").Write(-1).Write(1168);
    EXPECT_EQ(ReadFileBytes(path), Bytes(L"oldDelete key 'HKLM\\\x00e9'-11168", false));

    // A log that cannot be opened swallows what is written.
    EXPECT_EQ(log.Open(folder / L"missing\\log.txt"), HRESULT_FROM_WIN32(ERROR_PATH_NOT_FOUND));
    // The failed Open already closed the earlier handle, so this text goes nowhere.
    log.Write(L"lost");
    EXPECT_TRUE(FAILED(log.Open(L"")));
    log.Write(L"lost");
    // Neither failed open nor either write touched the first file.
    EXPECT_EQ(ReadFileBytes(path), Bytes(L"oldDelete key 'HKLM\\\x00e9'-11168", false));
}

TEST(CleanupLogFile, PathComesFromLogFileNameWhenItIsWellFormed) {
    KeyRemovedIfNew bootService{kBootServiceKey};
    ScopedRegistryValue value{kBootConfigurationKey, L"LogFileName"};
    // 1022 characters plus the terminator exactly fill the 1023-character read buffer.
    const std::wstring maximal(1022, L'a');
    std::wstring storeOtherwise = GetTaskStorePath();
    // The same store path, written in lower case with forward slashes, must still be recognised as
    // the task store.
    for (wchar_t& c : storeOtherwise) c = c == L'\\' ? L'/' : towlower(c);
    struct Case {
        const char* name;
        DWORD type;
        std::string bytes;
        std::wstring expected;
    };
    const Case cases[] = {
        {"plain text", REG_SZ, Bytes(L"C:\\logs\\a.txt"), L"C:\\logs\\a.txt"},
        {"expandable text is taken literally", REG_EXPAND_SZ, Bytes(L"%TEMP%\\a.txt"),
         L"%TEMP%\\a.txt"},
        {"empty text is the path", REG_SZ, Bytes(L""), L""},
        {"no data at all is the path", REG_SZ, std::string(), L""},
        {"1022 characters fit", REG_SZ, Bytes(maximal), maximal},
        {"1023 characters do not", REG_SZ, Bytes(maximal + L"b"), kDefaultCleanupLogPath},
        {"another type", REG_MULTI_SZ, Bytes(L"C:\\a.txt") + std::string(2, '\0'),
         kDefaultCleanupLogPath},
        {"a number", REG_DWORD, std::string(4, '\1'), kDefaultCleanupLogPath},
        {"an odd size", REG_SZ, Bytes(L"C:\\a.txt") + "x", kDefaultCleanupLogPath},
        // Filling the buffer, so that the read has no room to add a terminator.
        {"no terminator", REG_SZ, Bytes(maximal + L"b", false), kDefaultCleanupLogPath},
        // The log never goes into the task store.
        {"the task store", REG_SZ, Bytes(GetTaskStorePath()), kDefaultCleanupLogPath},
        {"the task store written otherwise", REG_EXPAND_SZ, Bytes(storeOtherwise),
         kDefaultCleanupLogPath},
    };
    for (const Case& c : cases) {
        // Each case rewrites the same registry value with its own type and raw bytes.
        value.Set(c.type, c.bytes);
        EXPECT_EQ(CleanupLogPath(), c.expected) << c.name;
    }
    value.Remove();
    // With the value removed, the default path is used.
    EXPECT_EQ(CleanupLogPath(), kDefaultCleanupLogPath);
}
