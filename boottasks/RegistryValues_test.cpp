/*
 * Exercises the registry value code against a real scratch key under HKEY_CURRENT_USER. It covers
 * the RegistryBinary and MultiString block lists, the ReadString, WriteString and ReadMultiString
 * helpers, and ParseRegistryPath. The ScratchKey fixture creates the key in SetUp and deletes its
 * whole tree in TearDown, so each fixture test starts from an empty key. SetRaw and GetRaw go
 * around the classes under test, so the stored bytes and types can be checked and odd values
 * planted. The table tests seed their output with "old" to show which outcomes replace the
 * caller's data and which leave it alone.
 */
#include "RegistryValues.h"

#include "ScopedHandles.h"

#include <gtest/gtest.h>

#include <stdexcept>

using namespace veltrin;

namespace {

// A scratch key under HKCU, removed with everything in it afterwards.
class ScratchKey : public ::testing::Test {
protected:
    void SetUp() override {
        // The ASSERT inside SetUp stops the test before any body runs when the key cannot be
        // created or opened.
        ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, kPath, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                                  key.put(), nullptr),
                  ERROR_SUCCESS);
    }
    void TearDown() override {
        // The fixture's own handle is closed before the tree is deleted, so no handle of the
        // fixture is left on the removed key.
        key.reset();
        RegDeleteTreeW(HKEY_CURRENT_USER, kPath);
    }
    // The size is in bytes and is given explicitly, so a wide literal can be stored with its
    // terminator, without it, or cut at an odd byte.
    void SetRaw(const wchar_t* name, DWORD type, const void* data, DWORD size) {
        ASSERT_EQ(RegSetValueExW(key.get(), name, 0, type, static_cast<const BYTE*>(data), size),
                  ERROR_SUCCESS);
    }
    std::vector<BYTE> GetRaw(const wchar_t* name, DWORD& type) {
        DWORD size = 0;
        // The first call passes no buffer and only learns the type and size. Neither call's result
        // is checked, so callers judge by the returned bytes, as the final test does with empty().
        RegQueryValueExW(key.get(), name, nullptr, &type, nullptr, &size);
        std::vector<BYTE> data(size);
        RegQueryValueExW(key.get(), name, nullptr, &type, data.data(), &size);
        return data;
    }
    // Runs Query on a fresh list and returns the exception text. The "(no exception)" text makes a
    // missing throw fail the string comparison with a readable value.
    template <class List>
    std::string QueryMessage(const wchar_t* name) {
        List list;
        try {
            list.Query(key.get(), name);
        } catch (const std::runtime_error& e) {
            return e.what();
        }
        return "(no exception)";
    }

    static constexpr const wchar_t* kPath = L"Software\\VeltrinBootTasksTest";
    UniqueRegKey key;
};

using Strings = std::vector<std::wstring>;

}  // namespace

TEST_F(ScratchKey, RegistryBinaryStoresTheBlockAndReadsItBack) {
    RegistryBinary list;
    // "a" and "b" each become their UTF-16LE unit plus a 0x0000 unit, and one more 0x0000 closes
    // the block: 2+2+2+2+2 = 10 bytes, as checked below.
    list << L"a" << L"b";
    ASSERT_EQ(list.Store(key.get(), L"v"), S_OK);
    DWORD type = 0;
    EXPECT_EQ(GetRaw(L"v", type), (std::vector<BYTE>{0x61, 0, 0, 0, 0x62, 0, 0, 0, 0, 0}));
    EXPECT_EQ(type, static_cast<DWORD>(REG_BINARY));
    RegistryBinary read;
    // Seeding "old" shows that Query replaces the list rather than appending to it.
    read << L"old";
    read.Query(key.get(), L"v");
    EXPECT_EQ(read.Strings(), (Strings{L"a", L"b"}));
    // Without terminators the data still ends.
    SetRaw(L"bare", REG_BINARY, L"xy", 4);
    // Four bytes hold "x" and "y" with no 0x0000 unit, and the end of the data ends the last
    // string.
    read.Query(key.get(), L"bare");
    EXPECT_EQ(read.Strings(), Strings{L"xy"});
}

TEST_F(ScratchKey, RegistryBinaryQueryErrors) {
    // An empty value, a value of the wrong type and a missing value each make Query throw. Only
    // the number in parentheses differs between the messages.
    SetRaw(L"empty", REG_BINARY, "", 0);
    SetRaw(L"text", REG_SZ, L"a", 4);
    EXPECT_EQ(QueryMessage<RegistryBinary>(L"empty"),
              "RegistryBinary::Query - Error querying buffer size (0)");
    EXPECT_EQ(QueryMessage<RegistryBinary>(L"text"),
              "RegistryBinary::Query - Error querying buffer size (13)");
    EXPECT_EQ(QueryMessage<RegistryBinary>(L"missing"),
              "RegistryBinary::Query - Error querying buffer size (2)");
}

TEST_F(ScratchKey, MultiStringStoresAndQueries) {
    MultiString list;
    list << L"autocheck autochk *" << L"other";
    ASSERT_EQ(list.Store(key.get(), L"BootExecute"), S_OK);
    DWORD type = 0;
    // 19 characters plus a terminator, 5 plus a terminator, and the closing unit give 27 units,
    // which is 54 bytes.
    EXPECT_EQ(GetRaw(L"BootExecute", type).size(), (19u + 1 + 5 + 1 + 1) * 2);
    EXPECT_EQ(type, static_cast<DWORD>(REG_MULTI_SZ));
    MultiString read;
    read.Query(key.get(), L"BootExecute");
    EXPECT_EQ(read.Strings(), (Strings{L"autocheck autochk *", L"other"}));
    try {
        // The refusal comes from StringBlock, so the message names the owner given to it,
        // "MultiString".
        read << L"";
        FAIL() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "MultiString::operator << - Cannot store an empty string");
    }
}

// Values as other programs write "BootExecute": Windows takes each of these as the list shown, and
// so must the reader, or a save would drop the system's own entries.
TEST_F(ScratchKey, MultiStringReadsValuesAsWindowsDoes) {
    // 40 bytes are the 19 characters and one terminator, with no second terminator to close the
    // list, yet one entry is still expected.
    SetRaw(L"oneTerminator", REG_MULTI_SZ, L"autocheck autochk *", 40);
    // A non-zero character after the data keeps the registry from adding a terminator.
    SetRaw(L"noTerminator", REG_MULTI_SZ, L"a\0bcd", 8);
    // The bytes are 0x61 0x00 0x62: the first pair is "a", and the lone 0x62 becomes "b" with a
    // zero high byte, giving the single entry "ab".
    SetRaw(L"odd", REG_MULTI_SZ, "a\0b", 3);  // "a" in UTF-16, then one byte
    // Single-string types are read as a one-entry list, and "%SystemRoot%" is kept as written, not
    // expanded.
    SetRaw(L"sz", REG_SZ, L"autocheck autochk *", 40);
    SetRaw(L"expand", REG_EXPAND_SZ, L"%SystemRoot%\\x", 30);
    // An empty string, a lone terminator, a DWORD and a missing value all leave the reader with an
    // empty list, not "old".
    SetRaw(L"emptySz", REG_SZ, L"", 2);
    SetRaw(L"tiny", REG_MULTI_SZ, L"", 2);
    SetRaw(L"dword", REG_DWORD, "\1\0\0\0", 4);
    struct Case {
        const wchar_t* name;
        Strings strings;
    };
    const Case cases[] = {
        {L"oneTerminator", {L"autocheck autochk *"}},
        {L"noTerminator", {L"a", L"bc"}},
        {L"odd", {L"ab"}},  // the odd last byte is a character of its own
        {L"sz", {L"autocheck autochk *"}},
        {L"expand", {L"%SystemRoot%\\x"}},
        {L"emptySz", {}},
        {L"tiny", {}},
        {L"dword", {}},
        {L"missing", {}},
    };
    for (const Case& c : cases) {
        // The name is narrowed character by character, which is enough for these ASCII names.
        SCOPED_TRACE(std::string(c.name, c.name + wcslen(c.name)));
        MultiString read;
        read << L"old";
        read.Query(key.get(), c.name);
        EXPECT_EQ(read.Strings(), c.strings);
    }
}

TEST_F(ScratchKey, MultiStringRefusesAValueTooLargeToRead) {
    // 1 MiB plus 2 bytes of 'a' is refused: Query throws a read error instead of loading the
    // value.
    const std::vector<BYTE> huge((1 << 20) + 2, 'a');
    SetRaw(L"huge", REG_MULTI_SZ, huge.data(), static_cast<DWORD>(huge.size()));
    EXPECT_EQ(QueryMessage<MultiString>(L"huge"), "MultiString::Query - Error reading (234)");
}

TEST_F(ScratchKey, ReadStringFollowsTheTypeAndExpansionRules) {
    // A known variable gives REG_EXPAND_SZ a predictable expansion. It is removed at the end of
    // the test.
    ASSERT_TRUE(SetEnvironmentVariableW(L"VELTRIN_REGISTRY_TEST", L"D:\\data"));
    SetRaw(L"sz", REG_SZ, L"C:\\x", 10);
    // 52 bytes are the 25 characters of the text plus a terminator.
    SetRaw(L"expand", REG_EXPAND_SZ, L"%VELTRIN_REGISTRY_TEST%\\y", 52);
    SetRaw(L"dword", REG_DWORD, "\1\0\0\0", 4);
    // 14 bytes are 6 characters plus a terminator, more than the 8 bytes the small rules allow, so
    // the read reports ERROR_MORE_DATA.
    SetRaw(L"long", REG_SZ, L"abcdef", 14);
    // Two characters without a terminator (a non-zero character after the data keeps the registry
    // from adding one).
    SetRaw(L"bare", REG_SZ, L"abc", 4);
    // A zero-byte value reads as empty text under plain rules, but as ERROR_NO_DATA when a
    // terminator is required.
    SetRaw(L"empty", REG_SZ, "", 0);
    SetRaw(L"odd", REG_SZ, "abc", 3);
    // Plain reading stops at the first 0x0000 unit, so "a\0b" yields "a".
    SetRaw(L"inner", REG_SZ, L"a\0b", 8);
    // StringRules is filled as type, byte limit, then whether a terminator is required. Only the
    // limit of small and the terminator of terminated differ from the defaults.
    const StringRules plain{StringType::plain}, literal{StringType::literal},
        expanded{StringType::expanded}, small{StringType::plain, 8},
        terminated{StringType::literal, 65536, true};
    struct Case {
        const wchar_t* name;
        StringRules rules;
        LONG result;
        const wchar_t* text;  // what the reader holds afterwards
    };
    // Plain accepts only REG_SZ, literal also takes REG_EXPAND_SZ unexpanded, and expanded
    // substitutes the variables. Every failing row expects the text to stay "old".
    const Case cases[] = {
        {L"sz", plain, ERROR_SUCCESS, L"C:\\x"},
        {L"sz", expanded, ERROR_SUCCESS, L"C:\\x"},
        {L"expand", plain, ERROR_INVALID_DATA, L"old"},
        {L"expand", literal, ERROR_SUCCESS, L"%VELTRIN_REGISTRY_TEST%\\y"},
        {L"expand", expanded, ERROR_SUCCESS, L"D:\\data\\y"},
        {L"dword", literal, ERROR_INVALID_DATA, L"old"},
        {L"missing", literal, ERROR_FILE_NOT_FOUND, L"old"},
        {L"long", small, ERROR_MORE_DATA, L"old"},
        {L"bare", plain, ERROR_SUCCESS, L"ab"},
        {L"bare", terminated, ERROR_INVALID_DATA, L"old"},
        {L"empty", plain, ERROR_SUCCESS, L""},
        {L"empty", terminated, ERROR_NO_DATA, L"old"},
        {L"odd", terminated, ERROR_INVALID_DATA, L"old"},
        {L"inner", plain, ERROR_SUCCESS, L"a"},
        {L"sz", terminated, ERROR_SUCCESS, L"C:\\x"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << std::string(c.name, c.name + wcslen(c.name)) << " "
                                        << static_cast<int>(c.rules.type) << " " << c.rules.maxBytes
                                        << " " << c.rules.terminated);
        std::wstring text = L"old";
        EXPECT_EQ(ReadString(key.get(), c.name, c.rules, text), c.result);
        EXPECT_EQ(text, c.text);
    }
    SetEnvironmentVariableW(L"VELTRIN_REGISTRY_TEST", nullptr);
}

TEST_F(ScratchKey, WriteStringStoresTheTerminatorAndReadsBack) {
    ASSERT_EQ(WriteString(key.get(), L"v", L"C:\\Program Files\\Tool"), ERROR_SUCCESS);
    DWORD type = 0;
    // "C:\Program Files\Tool" has 21 characters, and with the terminator it is stored as 44 bytes.
    EXPECT_EQ(GetRaw(L"v", type).size(), (21u + 1) * 2);
    EXPECT_EQ(type, static_cast<DWORD>(REG_SZ));
    std::wstring text;
    EXPECT_EQ(ReadString(key.get(), L"v", {StringType::plain, 65536, true}, text), ERROR_SUCCESS);
    EXPECT_EQ(text, L"C:\\Program Files\\Tool");
}

TEST_F(ScratchKey, ReadMultiStringTakesTheEntriesUpToTheFirstEmptyOne) {
    // 14 bytes are "a b", a terminator, "c", a terminator, and the literal's own closing
    // terminator.
    SetRaw(L"list", REG_MULTI_SZ, L"a b\0c\0", 14);
    SetRaw(L"bare", REG_MULTI_SZ, L"a\0bcd", 8);  // "a", "bc" and no final terminators
    // The empty entry after "a" ends the list, so "b" is not read.
    SetRaw(L"gap", REG_MULTI_SZ, L"a\0\0b\0\0", 12);
    SetRaw(L"sz", REG_SZ, L"a", 4);
    struct Case {
        const wchar_t* name;
        DWORD maxBytes;
        LONG result;
        Strings strings;
    };
    const Case cases[] = {
        {L"list", 65536, ERROR_SUCCESS, {L"a b", L"c"}},
        {L"bare", 65536, ERROR_SUCCESS, {L"a", L"bc"}},
        {L"gap", 65536, ERROR_SUCCESS, {L"a"}},
        {L"list", 10, ERROR_MORE_DATA, {L"old"}},
        {L"sz", 65536, ERROR_INVALID_DATA, {L"old"}},
        {L"missing", 65536, ERROR_FILE_NOT_FOUND, {L"old"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name, c.name + wcslen(c.name)));
        Strings strings{L"old"};
        EXPECT_EQ(ReadMultiString(key.get(), c.name, c.maxBytes, strings), c.result);
        EXPECT_EQ(strings, c.strings);
    }
}

TEST(ParseRegistryPath, MapsThePrefixesToThePredefinedKeys) {
    EXPECT_EQ(ParseRegistryPath(L"HKLM\\SYSTEM").root, HKEY_LOCAL_MACHINE);
    EXPECT_EQ(ParseRegistryPath(L"HKCU\\x").root, HKEY_CURRENT_USER);
    EXPECT_EQ(ParseRegistryPath(L"HKCC\\x").root, HKEY_CURRENT_CONFIG);
    EXPECT_EQ(ParseRegistryPath(L"HKCR\\x").root, HKEY_CLASSES_ROOT);
    const ParsedRegistryPath users = ParseRegistryPath(L"HKU/S-1-5-18/Software");
    EXPECT_EQ(users.root, HKEY_USERS);
    // The subkey keeps the forward slashes exactly as written. Only the prefix is interpreted,
    // case-insensitively, and "HKLMX" is rejected because a prefix must end at a separator.
    EXPECT_EQ(users.subkey, L"S-1-5-18/Software");
    EXPECT_EQ(ParseRegistryPath(L"hklm\\SYSTEM\\abc").root, HKEY_LOCAL_MACHINE);
    EXPECT_THROW(ParseRegistryPath(L"HKLMX\\SYSTEM\\abc"), std::runtime_error);
}

// A refused write is reported, never passed over: the task store and the boot configuration
// turn it into an error of the save.
TEST_F(ScratchKey, StoreReportsARefusedWrite) {
    UniqueRegKey readOnly;
    // A KEY_READ handle makes each Store fail, and the failure comes back as an HRESULT, not a
    // throw.
    ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, kPath, 0, KEY_READ, readOnly.put()), ERROR_SUCCESS);
    RegistryBinary binary;
    binary << L"a";
    EXPECT_EQ(binary.Store(readOnly.get(), L"v"), HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED));
    MultiString multi;
    multi << L"a";
    EXPECT_EQ(multi.Store(readOnly.get(), L"v"), HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED));
    DWORD type = 0;
    // Neither refused Store left a value behind.
    EXPECT_TRUE(GetRaw(L"v", type).empty());
}
