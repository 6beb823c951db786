/*
 * Tests the two task stores. The file-store tests save, load, merge and delete tasks through a
 * FileTaskStore bound to a scratch-folder path. They compare the file's bytes with records built
 * here from the library's own serializer or from hand-laid bytes. Damaged, truncated or random
 * files must still load with S_OK, giving only their valid tasks, and a failing save must leave
 * the previous bytes in place. The registry tests run against kRegistryTaskStoreKey under
 * HKEY_LOCAL_MACHINE, and the fixture deletes that key after each test.
 */
#include "TaskStore.h"

#include "BootTasksTestSupport.h"
#include "RegistryValues.h"
#include "TaskSerialization.h"

#include <gtest/gtest.h>
#include <shlobj.h>

#include <algorithm>
#include <stdexcept>

using namespace veltrin;
using namespace veltrin::testing;

namespace {

using Strings = std::vector<std::wstring>;

// Three tasks with three different commands. The second and third pass an explicit status (0 and
// 1168), while the first passes none. The third has an empty parameter between two others, so an
// empty item must survive the round trip.
BootTaskList ThreeTasks() {
    return {MakeTask(L"Trojan.A", kCommandDeleteFile, L"C:\\a.exe", {L"\\Device\\X\\a.exe"}),
            MakeTask(L"Trojan.B", kCommandDeleteKeyValue, L"HKLM\\SYSTEM\\k\\v",
                     {L"\\REGISTRY\\Machine\\SYSTEM\\k", L"v"}, 0),
            MakeTask(L"Trojan.C", kCommandSetKeyValueString, L"HKLM\\SYSTEM\\k\\w",
                     {L"a", L"", L"b"}, 1168)};
}

// Concatenates byte vectors in the given order, to build a file from several records.
std::vector<BYTE> Join(std::initializer_list<std::vector<BYTE>> parts) {
    std::vector<BYTE> all;
    for (const auto& part : parts) all.insert(all.end(), part.begin(), part.end());
    return all;
}

// The block the library itself writes for one task, made with a fresh BTCXOREncrypt on each call;
// Record adds the length prefix.
ByteVector BlockOfTask(const BootTaskComponent& task) {
    BTCXOREncrypt encrypt;
    return SerializeTask(encrypt, task);
}

// A block of arbitrary encoded items. It builds records that no whole task would produce, such as
// too few items or a status that is not a number.
ByteVector BlockOfItems(std::initializer_list<std::wstring> texts) {
    BTCXOREncrypt encrypt;
    StringBlock block("Test");
    for (const std::wstring& text : texts) block << EncodeTaskItem(encrypt, text);
    return block.Bytes();
}

// A grant callback that always fails, so a save stops at the permission step.
bool FailingGrant(SE_OBJECT_TYPE, HANDLE, PSID) { return false; }

// Members are initialised in declaration order: path needs folder, and store needs path, so this
// order must stay.
class TaskFile : public ::testing::Test {
protected:
    test::ScratchFolder folder;
    std::wstring path = folder / L"VeltrinBootTasks.cfg";
    FileTaskStore store{path};
};

}  // namespace

TEST_F(TaskFile, SaveAndLoadKeepEveryFieldAndNumberTheTasks) {
    // The ids passed to MakeTask are not compared: the load numbers tasks by their position, so
    // the expected ids are "0", "1" and "2".
    ASSERT_EQ(store.SaveComponents(ThreeTasks()), S_OK);
    BootTaskList loaded;
    ASSERT_EQ(store.LoadComponents(loaded), S_OK);
    const BootTaskList expected = ThreeTasks();
    ASSERT_EQ(loaded.size(), 3u);
    for (size_t i = 0; i < loaded.size(); ++i) {
        EXPECT_EQ(loaded[i].GetId(), std::to_wstring(i));
        EXPECT_EQ(loaded[i].GetThreatName(), expected[i].GetThreatName());
        EXPECT_EQ(loaded[i].GetLocation(), expected[i].GetLocation());
        EXPECT_EQ(loaded[i].GetCommand(), expected[i].GetCommand());
        EXPECT_EQ(loaded[i].GetStatus(), expected[i].GetStatus());
        EXPECT_EQ(loaded[i].GetParameters(), expected[i].GetParameters());
    }
    // The file is records of length and block, and nothing else.
    std::vector<BYTE> expectedFile;
    // The expected file is each task's serialized block behind its length field, in list order,
    // with no header or trailer.
    for (const BootTaskComponent& task : expected) {
        const auto record = Record(BlockOfTask(task));
        expectedFile.insert(expectedFile.end(), record.begin(), record.end());
    }
    EXPECT_EQ(ReadAll(path), expectedFile);
    // A save writes "<path>.new" first, and no copy of it may be left behind.
    EXPECT_FALSE(FileExists(path + L".new"));
}

// A record written byte for byte from the store's layout, without the library's own writer: a
// 32-bit little-endian length, then each item's UTF-16LE characters and a 0x0000 unit, and one
// more 0x0000 unit. Each item is the Base64 text (76 characters a line, CR LF between lines) of
// the text's UTF-16LE bytes XOR 0x5D, worked out apart from the library. An empty parameter is
// stored as the blank marker.
TEST_F(TaskFile, ARecordBuiltFromTheLayoutIsReadAndWrittenAlike) {
    const char* const items[] = {
        "CV0vXTJdN108XTNdc10FXQ==",                  // "Trojan.X"
        "Hl1nXQFdJV1zXThdJV04XQ==",                  // "C:\x.exe"
        "cF1sXQ==",                                  // "-1"
        "GV04XTFdOF0pXThdG100XTFdOF0=",              // "DeleteFile"
        "AV0ZXThdK100XT5dOF0BXQRdAV0lXXNdOF0lXThd",  // "\Device\Y\x.exe"
        "Bl0/XTFdPF0zXTZdAF0mXWhdbl1rXWxda11rXWVdbl1wXR9dZV1qXWpdcF1pXWldal0/XXBdH11q\r\n"
        "XW5dH11wXWldbV0ZXR5dbV1rXWpdbV0eXWhdZV0cXSBdBl0/XTFdPF0zXTZdAF0=",  // the blank marker
    };
    // Each ASCII Base64 character becomes one UTF-16LE unit, with a zero high byte.
    std::vector<BYTE> block;
    for (const char* item : items) {
        for (const char* c = item; *c != '\0'; ++c) block.insert(block.end(), {BYTE(*c), 0});
        // The 0x0000 unit that ends this item.
        block.insert(block.end(), {0, 0});
    }
    // The extra 0x0000 unit that ends the block.
    block.insert(block.end(), {0, 0});
    const size_t length = block.size();
    // Little-endian: the shifts take the bytes from low to high. For example, a block of 300
    // (0x12C) bytes gives 2C 01 00 00.
    std::vector<BYTE> file{BYTE(length), BYTE(length >> 8), BYTE(length >> 16), BYTE(length >> 24)};
    file.insert(file.end(), block.begin(), block.end());

    WriteAll(path, file);
    BootTaskList loaded;
    ASSERT_EQ(store.LoadComponents(loaded), S_OK);
    ASSERT_EQ(loaded.size(), 1u);
    // The id comes from the record's position, not from its contents.
    EXPECT_EQ(loaded[0].GetId(), L"0");
    EXPECT_EQ(loaded[0].GetThreatName(), L"Trojan.X");
    EXPECT_EQ(loaded[0].GetLocation(), L"C:\\x.exe");
    // The status item holds "-1", which loads as kTaskPending.
    EXPECT_EQ(loaded[0].GetStatus(), kTaskPending);
    EXPECT_EQ(loaded[0].GetCommand(), kCommandDeleteFile);
    // The blank-marker item loads as an empty parameter, so the list keeps two entries.
    EXPECT_EQ(loaded[0].GetParameters(), (Strings{L"\\Device\\Y\\x.exe", L""}));

    // The library writes the same task as the same bytes.
    ASSERT_EQ(store.SaveComponents({MakeTask(L"Trojan.X", kCommandDeleteFile, L"C:\\x.exe",
                                             {L"\\Device\\Y\\x.exe", L""})}),
              S_OK);
    // Byte equality shows that the writer emits the blank marker for an empty parameter and breaks
    // Base64 lines in the same way.
    EXPECT_EQ(ReadAll(path), file);
}

TEST_F(TaskFile, MissingEmptyAndDeletedStores) {
    BootTaskList loaded;
    // A missing file is an error for a load, yet deleting a missing store succeeds.
    EXPECT_EQ(store.LoadComponents(loaded), HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND));
    EXPECT_EQ(store.DeleteComponents(), S_OK);
    // An empty file is a valid store with no tasks.
    WriteAll(path, {});
    EXPECT_EQ(store.LoadComponents(loaded), S_OK);
    EXPECT_TRUE(loaded.empty());
    ASSERT_EQ(store.SaveComponents(ThreeTasks()), S_OK);
    EXPECT_EQ(store.DeleteComponents(), S_OK);
    EXPECT_FALSE(FileExists(path));
}

// Damaged files give what is valid and never more than the file holds.
TEST_F(TaskFile, CorruptFilesLoadWhatIsValid) {
    // a and b are whole valid records that later cases combine with damaged ones.
    const auto a = Record(BlockOfTask(ThreeTasks()[0]));
    const auto b = Record(BlockOfTask(ThreeTasks()[1]));
    // Three items are too few to make a task.
    const auto threeItems = Record(BlockOfItems({L"X", L"C:\\x", L"-1"}));
    // The status item has digits followed by letters.
    const auto badStatus = Record(BlockOfItems({L"S", L"C:\\s", L"12abc", L"DeleteFile"}));
    const auto damaged = Record(DamagedTaskBlock());
    // The first four bytes form a length field far beyond the three bytes that follow it.
    const std::vector<BYTE> huge{0xF0, 0xFF, 0xFF, 0x7F, 1, 2, 3};
    // Five bytes cannot be whole UTF-16 units.
    const std::vector<BYTE> oddLength = Record(ByteVector{'Y', 0, 'Q', 0, 0});
    struct Case {
        const char* name;
        std::vector<BYTE> file;
        Strings threats;
        Strings ids;
    };
    // Ids number the tasks that load, not the records: in the first case Trojan.B is the third
    // record but gets "1". A zero-length or odd-length record is skipped, and reading continues to
    // the task after it. A truncated record, a cut-off length or an oversized length ends the
    // load, keeping what came before.
    const Case cases[] = {
        {"skipped record gives its id to the next",
         Join({a, threeItems, b}),
         {L"Trojan.A", L"Trojan.B"},
         {L"0", L"1"}},
        {"truncated last record",
         Join({a, std::vector<BYTE>(b.begin(), b.end() - 3)}),
         {L"Trojan.A"},
         {L"0"}},
        {"cut-off length", Join({a, {5, 0}}), {L"Trojan.A"}, {L"0"}},
        {"length beyond the end of the file", Join({a, huge}), {L"Trojan.A"}, {L"0"}},
        {"zero length", Join({{0, 0, 0, 0}, a}), {L"Trojan.A"}, {L"0"}},
        {"odd length", Join({oddLength, a}), {L"Trojan.A"}, {L"0"}},
        {"a threat name that decodes to nothing could not be stored again",
         Join({a, damaged, b}),
         {L"Trojan.A", L"Trojan.B"},
         {L"0", L"1"}},
        {"status text", Join({badStatus}), {L"S"}, {L"0"}},
    };
    for (const Case& c : cases) {
        WriteAll(path, c.file);
        BootTaskList loaded;
        EXPECT_EQ(store.LoadComponents(loaded), S_OK) << c.name;
        EXPECT_EQ(ThreatNames(loaded), c.threats) << c.name;
        Strings ids;
        for (const auto& task : loaded) ids.push_back(task.GetId());
        EXPECT_EQ(ids, c.ids) << c.name;
    }
    // The load reads the status "12abc" as 12: it takes the leading digits and drops the rest.
    WriteAll(path, Join({badStatus}));
    BootTaskList loaded;
    store.LoadComponents(loaded);
    ASSERT_EQ(loaded.size(), 1u);
    EXPECT_EQ(loaded[0].GetStatus(), 12);
}

TEST_F(TaskFile, RandomBytesNeverCrashTheLoad) {
    // A fixed seed for a linear congruential generator, so every run writes the same 200 files.
    // Sizes are round*7 % 300; for example, round 43 gives 301 % 300 = 1 byte.
    std::uint32_t seed = 12345;
    for (int round = 0; round < 200; ++round) {
        std::vector<BYTE> bytes(round * 7 % 300);
        for (BYTE& b : bytes) {
            seed = seed * 1103515245 + 12345;
            // Bits 16 to 23 of the state are taken, because the low bits of this generator repeat
            // with short periods.
            b = static_cast<BYTE>(seed >> 16);
        }
        WriteAll(path, bytes);
        BootTaskList loaded;
        // Whatever the bytes, the load must report S_OK.
        EXPECT_EQ(store.LoadComponents(loaded), S_OK);
    }
}

// A save that fails part-way leaves the previous store as it was.
TEST_F(TaskFile, AFailedSaveKeepsThePreviousStore) {
    ASSERT_EQ(store.SaveComponents(ThreeTasks()), S_OK);
    const std::vector<BYTE> before = ReadAll(path);

    BootTaskList withEmptyName = ThreeTasks();
    // The task with an empty threat name sits second, so the save fails part-way through the list,
    // after one task has already been serialized.
    withEmptyName.insert(withEmptyName.begin() + 1,
                         MakeTask(L"", kCommandDeleteFile, L"C:\\x", {L"p"}));
    try {
        store.SaveComponents(withEmptyName);
        FAIL() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "RegistryBinary::operator << - Cannot store an empty string");
    }
    EXPECT_EQ(ReadAll(path), before);

    // A second store on the same path, with its grant replaced, to exercise a failure at the
    // permission step.
    FileTaskStore deniedGrant{path};
    deniedGrant.SetGrantAccess(FailingGrant);
    try {
        deniedGrant.SaveComponents({MakeTask(L"New", kCommandDeleteFile, L"C:\\n", {L"p"})});
        FAIL() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "TaskData::Save - Unable to set local_service permissions");
    }
    EXPECT_EQ(ReadAll(path), before);
    EXPECT_FALSE(FileExists(path + L".new"));

    // More tasks than a store holds: none is dropped without a word, the store is not replaced.
    const BootTaskList tooMany(kMaxStoredTasks + 1,
                               MakeTask(L"Many", kCommandDeleteFile, L"C:\\m", {L"p"}));
    try {
        store.SaveComponents(tooMany);
        FAIL() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "SaveComponents - Too many tasks to save");
    }
    EXPECT_EQ(ReadAll(path), before);

    // A store held open by a reader cannot be replaced: an error, and the old content stays.
    {
        // A share mode of 0 lets no other handle open the file while this one lives, so replacing
        // the store must fail. EXPECT_LT only asks for some failing HRESULT.
        UniqueHandle reader(
            CreateFileW(path.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr));
        ASSERT_TRUE(reader);
        EXPECT_LT(store.SaveComponents({MakeTask(L"New", kCommandDeleteFile, L"C:\\n", {L"p"})}),
                  0);
    }
    // The handle is closed by now, and the store still holds the earlier bytes.
    EXPECT_EQ(ReadAll(path), before);
}

// The save of a writer that read the store earlier: a missing store is created, bytes the read
// could not take stay at the end, and a store that cannot be read at all is left alone.
TEST_F(TaskFile, AMergedSaveNeverWritesOverWhatItCouldNotRead) {
    BTCXOREncrypt encrypt;
    const BootTaskList one{MakeTask(L"One", kCommandDeleteFile, L"C:\\1", {L"p"})};
    const BootTaskList two{MakeTask(L"Two", kCommandDeleteFile, L"C:\\2", {L"p"})};
    // With no tasks read earlier ({}), the first merged save creates the store from scratch.
    ASSERT_EQ(SaveMergedTaskFile(path, encrypt, one, {}, GrantFullAccess), S_OK);

    std::vector<BYTE> damaged = ReadAll(path);
    const std::vector<BYTE> stray{0x10, 0x00, 0x00};  // a cut-off length field
    damaged.insert(damaged.end(), stray.begin(), stray.end());
    WriteAll(path, damaged);
    ASSERT_EQ(SaveMergedTaskFile(path, encrypt, two, {}, GrantFullAccess), S_OK);
    const std::vector<BYTE> after = ReadAll(path);
    // The stray length field the load could not use is kept, and it stays at the very end of the
    // file.
    EXPECT_EQ(std::vector<BYTE>(after.end() - 3, after.end()), stray);
    BootTaskList stored;
    store.LoadComponents(stored);
    // The merged save kept "One" from the store and added "Two" after it.
    EXPECT_EQ(ThreatNames(stored), (Strings{L"One", L"Two"}));

    UniqueHandle reader(
        CreateFileW(path.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr));
    ASSERT_TRUE(reader);
    // While the exclusive reader is open, the merge fails with a sharing violation instead of
    // writing.
    EXPECT_EQ(SaveMergedTaskFile(path, encrypt, one, {}, GrantFullAccess),
              HRESULT_FROM_WIN32(ERROR_SHARING_VIOLATION));
    reader.reset();
    // Closed again, the file still holds what the previous merge wrote.
    EXPECT_EQ(ReadAll(path), after);
}

// Records that hold no task (their text is not Base64, too few items) cannot be carried out, but
// nor are they the writer's to drop: a merged save keeps them byte for byte, and each load counts
// them. A merge that leaves nothing to store writes no file: a store reset between a writer's read
// and its save stays reset, with no empty store left behind.
TEST_F(TaskFile, AMergedSaveKeepsUndecodableRecordsAndMakesNoEmptyStore) {
    BTCXOREncrypt encrypt;
    const std::vector<BYTE> notBase64 = Record(DamagedTaskBlock());
    const std::vector<BYTE> threeItems = Record(BlockOfItems({L"X", L"C:\\x", L"-1"}));
    WriteAll(path, Join({Record(BlockOfTask(ThreeTasks()[0])), notBase64,
                         Record(BlockOfTask(ThreeTasks()[1])), threeItems}));
    FileTaskStore reader{path};
    BootTaskList read;
    ASSERT_EQ(reader.LoadComponents(read), S_OK);
    ASSERT_EQ(ThreatNames(read), (Strings{L"Trojan.A", L"Trojan.B"}));
    // Two records hold no task: one whose text is not Base64, and one with too few items.
    EXPECT_EQ(reader.UndecodableRecords(), 2u);

    // ours differs from read only in the first task's status, so the merge must carry that change.
    BootTaskList ours = read;
    ours[0].SetStatus(0);
    ASSERT_EQ(SaveMergedTaskFile(path, encrypt, ours, read, GrantFullAccess), S_OK);
    const std::vector<BYTE> after = ReadAll(path);
    // The records are searched as byte subsequences, because their position in the merged file is
    // not asserted.
    auto holds = [&after](const std::vector<BYTE>& record) {
        return std::search(after.begin(), after.end(), record.begin(), record.end()) != after.end();
    };
    EXPECT_TRUE(holds(notBase64));
    EXPECT_TRUE(holds(threeItems));
    BootTaskList reread;
    ASSERT_EQ(reader.LoadComponents(reread), S_OK);
    ASSERT_EQ(ThreatNames(reread), (Strings{L"Trojan.A", L"Trojan.B"}));
    // The status set in ours is what the merged save stored.
    EXPECT_EQ(reread[0].GetStatus(), 0);
    EXPECT_EQ(reader.UndecodableRecords(), 2u);

    // The store is reset after the read: the statuses go with it and no file appears.
    ASSERT_EQ(reader.DeleteComponents(), S_OK);
    // After the reset there is nothing to merge into, and no store may be created.
    ASSERT_EQ(SaveMergedTaskFile(path, encrypt, ours, read, GrantFullAccess), S_OK);
    EXPECT_FALSE(FileExists(path));
    // A store holding only what no load can read keeps it as it is.
    WriteAll(path, Join({notBase64}));
    ASSERT_EQ(SaveMergedTaskFile(path, encrypt, ours, read, GrantFullAccess), S_OK);
    // A store whose only record is undecodable stays byte for byte the same.
    EXPECT_EQ(ReadAll(path), notBase64);
}

TEST_F(TaskFile, SaveIntoAMissingFolderFails) {
    FileTaskStore nowhere{folder / L"missing\\VeltrinBootTasks.cfg"};
    // The parent folder does not exist, so the save fails with ERROR_PATH_NOT_FOUND.
    EXPECT_EQ(nowhere.SaveComponents(ThreeTasks()), HRESULT_FROM_WIN32(ERROR_PATH_NOT_FOUND));
}

TEST(FileTaskStoreUpdate, ReplacesTheEntryWithTheSameIdIgnoringCase) {
    BootTaskList list{BootTaskComponent(L"03", L"x", kCommandDeleteFile, L"C:\\x", -1, {}),
                      BootTaskComponent(L"3", L"y", kCommandDeleteFile, L"C:\\y", -1, {}),
                      BootTaskComponent(L"ab", L"z", kCommandDeleteFile, L"C:\\z", -1, {})};
    // A default-constructed store; the update only changes the list it is given.
    FileTaskStore store;
    BootTaskComponent done(L"3", L"y", kCommandDeleteFile, L"C:\\y", 0, {});
    // Ids are compared as text: "03" is not matched by "3", so only the second entry changes.
    EXPECT_EQ(store.UpdateBootTaskComponent(list, done), S_OK);
    EXPECT_EQ(list[0].GetStatus(), -1);
    EXPECT_EQ(list[1].GetStatus(), 0);
    BootTaskComponent upper(L"AB", L"z", kCommandDeleteFile, L"C:\\z", 5, {});
    // "AB" matches "ab", so the comparison ignores case.
    EXPECT_EQ(store.UpdateBootTaskComponent(list, upper), S_OK);
    EXPECT_EQ(list[2].GetStatus(), 5);
    BootTaskComponent unknown(L"9", L"q", kCommandDeleteFile, L"C:\\q", 0, {});
    // An id that is in no entry gives E_UNEXPECTED.
    EXPECT_EQ(store.UpdateBootTaskComponent(list, unknown), E_UNEXPECTED);
}

TEST(TaskStorePath, IsUnderTheCommonApplicationData) {
    wchar_t common[MAX_PATH];
    // FALSE: the folder is only looked up, never created.
    ASSERT_TRUE(SHGetSpecialFolderPathW(nullptr, common, CSIDL_COMMON_APPDATA, FALSE));
    EXPECT_EQ(
        std::wstring(GetTaskStorePath()),
        std::wstring(common) + L"\\Veltrin\\Veltrin Remedy Tool\\Config\\VeltrinBootTasks.cfg");
}

namespace {

class RegistryStore : public ::testing::Test {
protected:
    // Removes the registry store after each test, so tests do not see each other's values.
    void TearDown() override { store.DeleteComponents(); }

    // The value names under the store key, in the order RegEnumValueW gives them; empty when the
    // key cannot be opened.
    Strings ValueNames() {
        Strings names;
        UniqueRegKey key;
        if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kRegistryTaskStoreKey, 0, KEY_READ, key.put()) !=
            ERROR_SUCCESS) {
            return names;
        }
        wchar_t name[256];
        for (DWORD i = 0;; ++i) {
            // Reset on every pass, because RegEnumValueW overwrites length with the length of the
            // name it returned.
            DWORD length = 256;
            if (RegEnumValueW(key.get(), i, name, &length, nullptr, nullptr, nullptr, nullptr) !=
                ERROR_SUCCESS) {
                // Enumeration ends at the first index that fails, which includes
                // ERROR_NO_MORE_ITEMS.
                break;
            }
            names.push_back(name);
        }
        return names;
    }

    test::KeyRemovedIfNew cleanup{L"SYSTEM\\CurrentControlSet\\Services\\PXRService"};
    RegistryTaskStore store;
};

BootTaskComponent DriverTask(const std::wstring& threat) {
    return MakeTask(threat, kCommandDriverDeleteDriverKey, L"C:\\d.sys", {L"\\Device\\X\\d.sys"});
}

}  // namespace

TEST_F(RegistryStore, OnlyDriverTasksAreStoredUnderTheirPosition) {
    BootTaskList list = ThreeTasks();
    list.insert(list.begin() + 2, DriverTask(L"Rootkit"));
    ASSERT_EQ(store.SaveComponents(list), S_OK);
    // Only the driver task is stored, under its position in the whole list: "2", after the two
    // file tasks before it.
    EXPECT_EQ(ValueNames(), Strings{L"2"});
    BootTaskList loaded;
    ASSERT_EQ(store.LoadComponents(loaded), S_OK);
    ASSERT_EQ(loaded.size(), 1u);
    EXPECT_EQ(loaded[0].GetId(), L"2");
    EXPECT_EQ(loaded[0].GetThreatName(), L"Rootkit");
    EXPECT_EQ(loaded[0].GetParameters(), Strings{L"\\Device\\X\\d.sys"});

    // Each save rebuilds the store.
    ASSERT_EQ(store.SaveComponents({DriverTask(L"Other")}), S_OK);
    // The earlier value "2" is gone, and the single task is stored as "0".
    EXPECT_EQ(ValueNames(), Strings{L"0"});
}

TEST_F(RegistryStore, SixtyFiveDriverTasksThrowAfterSixtyFour) {
    const BootTaskList list(65, DriverTask(L"Rootkit"));
    try {
        store.SaveComponents(list);
        FAIL() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "SaveComponents - Too many tasks to record in the registry");
    }
    // The refusal comes after 64 values have been written, so those values stay in the registry.
    EXPECT_EQ(ValueNames().size(), 64u);
}

TEST_F(RegistryStore, UpdateWritesOneValueAndDeleteRemovesTheKey) {
    BootTaskList ignored;
    BootTaskComponent task(L"7", L"Rootkit", kCommandDriverDeleteDriverKey, L"C:\\d.sys", 0, {});
    // The update writes one value under the task's own id "7" and ignores the list it is given.
    EXPECT_EQ(store.UpdateBootTaskComponent(ignored, task), S_OK);
    BootTaskList loaded;
    store.LoadComponents(loaded);
    ASSERT_EQ(loaded.size(), 1u);
    EXPECT_EQ(loaded[0].GetId(), L"7");
    EXPECT_EQ(loaded[0].GetStatus(), 0);
    EXPECT_EQ(store.DeleteComponents(), S_OK);
    EXPECT_FALSE(test::KeyExists(HKEY_LOCAL_MACHINE, kRegistryTaskStoreKey));
    // Deleting a store that is already gone still succeeds.
    EXPECT_EQ(store.DeleteComponents(), S_OK);
    loaded.clear();
    // A missing key loads as an empty list with S_OK.
    EXPECT_EQ(store.LoadComponents(loaded), S_OK);
    EXPECT_TRUE(loaded.empty());
}

TEST_F(RegistryStore, ValuesOfTheWrongTypeOrSizeThrow) {
    BootTaskList ignored;
    store.UpdateBootTaskComponent(ignored, DriverTask(L"Rootkit"));
    UniqueRegKey key;
    ASSERT_EQ(
        RegOpenKeyExW(HKEY_LOCAL_MACHINE, kRegistryTaskStoreKey, 0, KEY_ALL_ACCESS, key.put()),
        ERROR_SUCCESS);
    EXPECT_TRUE(TaskList(key.get(), L"-1"));
    EXPECT_FALSE(TaskList(key.get(), L"0"));
    // Replaces the value "0" with a REG_SZ of 4 bytes, so the load fails on its type.
    RegSetValueExW(key.get(), L"0", 0, REG_SZ, reinterpret_cast<const BYTE*>(L"x"), 4);
    BootTaskList loaded;
    try {
        store.LoadComponents(loaded);
        FAIL() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "RegistryBinary::Query - Error querying buffer size (13)");
    }
    // A binary value of size zero also makes the load throw.
    RegSetValueExW(key.get(), L"0", 0, REG_BINARY, nullptr, 0);
    try {
        store.LoadComponents(loaded);
        FAIL() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "RegistryBinary::Query - Error querying buffer size (0)");
    }
}
