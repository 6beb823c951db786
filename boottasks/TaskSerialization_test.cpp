/*
 * Tests the string block form, the XOR scrambler, item encoding, status parsing and the serialised
 * task, building the expected bytes and blocks with small local helpers. Units gives little-endian
 * UTF-16 bytes, and Split reads such bytes back as the block's strings. Task makes a delete-file
 * task with a chosen threat name, parameters and status. BlockOf writes arbitrary encoded items
 * into a block, so records that SerializeTask would never produce (too few items, a non-numeric
 * status) can be fed to DeserializeTask.
 */
#include "TaskSerialization.h"

#include <gtest/gtest.h>

#include <stdexcept>

using namespace veltrin;

namespace {

// Each unit is written low byte first, so Units({0x61, 0}) gives the bytes 61 00 00 00: the
// character a, then the zero unit that ends a string.
ByteVector Units(std::initializer_list<std::uint16_t> units) {
    ByteVector bytes;
    for (std::uint16_t unit : units) {
        bytes.push_back(static_cast<std::uint8_t>(unit & 0xFF));
        bytes.push_back(static_cast<std::uint8_t>(unit >> 8));
    }
    return bytes;
}

// The name given to StringBlock only prefixes its error messages, as BlockForm shows with
// "RegistryBinary".
std::vector<std::wstring> Split(const ByteVector& bytes) {
    StringBlock block("Test");
    block.AssignBytes(bytes.data(), bytes.size());
    return block.Strings();
}

// The id given here is never checked after a read, because DeserializeTask takes its id from the
// caller.
BootTaskComponent Task(std::wstring threat, BootTaskParameters parameters = {L"p"},
                       std::int32_t status = kTaskPending) {
    return BootTaskComponent(L"-1", std::move(threat), kCommandDeleteFile, L"C:\\dir\\a.exe",
                             status, std::move(parameters));
}

// A block of the given items, each encoded as the store does.
ByteVector BlockOf(std::initializer_list<std::wstring> texts) {
    // The items are encoded but not validated, so three items or a status such as "abc" can be
    // stored.
    BTCXOREncrypt encrypt;
    StringBlock block("Test");
    for (const std::wstring& text : texts) block << EncodeTaskItem(encrypt, text);
    return block.Bytes();
}

}  // namespace

TEST(StringBlock, BlockForm) {
    StringBlock block("RegistryBinary");
    // An empty block is a single zero unit, the block's terminator.
    EXPECT_EQ(block.Bytes(), Units({0}));
    block << L"a" << L"b";
    // Each string ends with one zero unit, and the block ends with one more.
    EXPECT_EQ(block.Bytes(), Units({0x61, 0, 0x62, 0, 0}));
    try {
        // An empty string cannot be stored, because its lone zero unit would read as the end of
        // the block.
        block << L"";
        FAIL() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "RegistryBinary::operator << - Cannot store an empty string");
    }
    // The failed insertion leaves the block with the two earlier strings.
    EXPECT_EQ(block.Strings(), (std::vector<std::wstring>{L"a", L"b"}));
}

TEST(StringBlock, SplittingStopsAtTheFirstEmptyStringOrTheEndOfTheData) {
    using List = std::vector<std::wstring>;
    EXPECT_EQ(Split(Units({0x61, 0, 0x62, 0, 0})), (List{L"a", L"b"}));
    // The double zero ends the block, so b after it is never read.
    EXPECT_EQ(Split(Units({0x61, 0, 0, 0x62, 0, 0})), (List{L"a"}));
    EXPECT_EQ(Split(Units({0x61, 0x62})), (List{L"ab"}));  // no terminator
    EXPECT_EQ(Split(Units({0})), List{});
    EXPECT_EQ(Split(ByteVector{}), List{});
    // The odd last byte still gives a character, so the result is "ab".
    EXPECT_EQ(Split(ByteVector{0x61, 0x00, 0x62}), (List{L"ab"}));  // odd last byte
}

TEST(BTCXOREncrypt, XorsEveryByteWithTheKeyAndClearsTheOutput) {
    BTCXOREncrypt encrypt;
    ByteVector out{1, 2, 3, 4};
    // The four bytes already in out are replaced rather than appended to, and the call returns 0.
    EXPECT_EQ(encrypt.Encrypt({0x00, 0x5D, 0xFF}, out), 0);
    EXPECT_EQ(out, (ByteVector{0x5D, 0x00, 0xA2}));
    EXPECT_EQ(encrypt.Decrypt(ByteVector{}, out), 0);
    EXPECT_TRUE(out.empty());
}

TEST(TaskItem, HundredCharacterThreatNameBecomes274Characters) {
    BTCXOREncrypt encrypt;
    // Worked number: 100 characters are 200 bytes, which Base64 makes 268 characters (66 full
    // groups of three bytes, plus one two-byte group padded with a single '='). Split into lines
    // of 76, that is three lines of 76 plus CR LF (3 × 78 = 234) and a last line of 40 with no
    // break, 274 in all.
    const std::wstring name(100, L'T');
    const std::wstring item = EncodeTaskItem(encrypt, name);
    ASSERT_EQ(item.size(), 274u);
    for (size_t line = 0; line < 3; ++line) EXPECT_EQ(item.substr(line * 78 + 76, 2), L"\r\n");
    EXPECT_EQ(item.size() - 3 * 78, 40u);
    EXPECT_EQ(item.back(), L'=');
    EXPECT_NE(item[item.size() - 2], L'=');
    EXPECT_EQ(DecodeTaskItem(encrypt, item), name);
    // An empty text encodes to an empty item, which a block cannot hold; this is why empty
    // required fields throw on serialisation.
    EXPECT_EQ(EncodeTaskItem(encrypt, L""), L"");
}

TEST(TaskItem, StatusTextReadsLikeAStream) {
    struct Case {
        std::wstring text;
        std::int32_t status;
    };
    const Case cases[] = {{L"-1", -1}, {L"0", 0},      {L"1168", 1168},
                          {L"abc", 1}, {L"12abc", 12}, {L"  7", 7},
                          {L"", 1},    {L"-", 1},      {L"99999999999", 1}};
    for (const Case& c : cases) EXPECT_EQ(ParseTaskStatus(c.text), c.status);
}

TEST(SerializedTask, RoundTripKeepsEveryFieldAndTakesTheGivenId) {
    BTCXOREncrypt encrypt;
    const BootTaskComponent task(L"-1", L"Trojan.X", kCommandSetKeyValueString,
                                 L"HKLM\\SYSTEM\\a\\v", 1168,
                                 {L"\\REGISTRY\\Machine\\SYSTEM\\a", L"", L"b", kBlankMarker});
    const ByteVector block = SerializeTask(encrypt, task);
    // The block is made of UTF-16 units, so its byte count is even.
    EXPECT_EQ(block.size() % 2, 0u);
    const auto read = DeserializeTask(encrypt, block.data(), block.size(), L"7");
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(read->GetId(), L"7");
    EXPECT_EQ(read->GetThreatName(), L"Trojan.X");
    EXPECT_EQ(read->GetLocation(), L"HKLM\\SYSTEM\\a\\v");
    EXPECT_EQ(read->GetCommand(), kCommandSetKeyValueString);
    EXPECT_EQ(read->GetStatus(), 1168);
    // An empty parameter and one that is literally the marker both come back empty.
    EXPECT_EQ(read->GetParameters(),
              (BootTaskParameters{L"\\REGISTRY\\Machine\\SYSTEM\\a", L"", L"b", L""}));
}

TEST(SerializedTask, EmptyRequiredFieldsThrowAndParametersMayBeNone) {
    BTCXOREncrypt encrypt;
    // Each of these tasks lacks exactly one required field.
    const BootTaskComponent noThreat(L"-1", L"", kCommandDeleteFile, L"C:\\a", -1, {});
    const BootTaskComponent noLocation(L"-1", L"T", kCommandDeleteFile, L"", -1, {});
    const BootTaskComponent noCommand(L"-1", L"T", L"", L"C:\\a", -1, {});
    for (const BootTaskComponent* task : {&noThreat, &noLocation, &noCommand}) {
        try {
            SerializeTask(encrypt, *task);
            ADD_FAILURE() << "no exception";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "RegistryBinary::operator << - Cannot store an empty string");
        }
    }
    // With no parameters, the block holds exactly four items, the fewest that still give a task.
    const ByteVector block = SerializeTask(encrypt, Task(L"T", {}));
    const auto read = DeserializeTask(encrypt, block.data(), block.size(), L"0");
    ASSERT_TRUE(read.has_value());
    EXPECT_TRUE(read->GetParameters().empty());
}

TEST(SerializedTask, BlocksOfFewerThanFourItemsGiveNoTask) {
    BTCXOREncrypt encrypt;
    // Three items give no task, even though each one decodes.
    const ByteVector three = BlockOf({L"T", L"C:\\a", L"-1"});
    EXPECT_FALSE(DeserializeTask(encrypt, three.data(), three.size(), L"0").has_value());
    // The status "abc" has no number, so ParseTaskStatus gives 1, as checked below.
    const ByteVector four = BlockOf({L"T", L"C:\\a", L"abc", L"DeleteFile"});
    const auto read = DeserializeTask(encrypt, four.data(), four.size(), L"0");
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(read->GetStatus(), 1);
    // A null block of size zero holds no items and so gives no task.
    EXPECT_FALSE(DeserializeTask(encrypt, nullptr, 0, L"0").has_value());
}

// A record whose threat name, location or command is empty could not be stored again: it is not
// read, so it cannot make the next save of the list fail.
TEST(SerializedTask, RecordsThatCouldNotBeStoredAgainGiveNoTask) {
    BTCXOREncrypt encrypt;
    const std::vector<std::wstring> cases[] = {{L"", L"C:\\a", L"0", L"DeleteFile"},
                                               {L"T", L"", L"0", L"DeleteFile"},
                                               {L"T", L"C:\\a", L"0", L""}};
    for (const auto& items : cases) {
        std::vector<std::wstring> encoded;
        for (const std::wstring& item : items) encoded.push_back(EncodeTaskItem(encrypt, item));
        // The empty item is a damaged one: it decodes to nothing without ending the block.
        for (std::wstring& item : encoded) {
            // "!" is outside the Base64 alphabet, so it decodes to an empty text.
            if (item.empty()) item = L"!";
        }
        EXPECT_FALSE(DeserializeTask(encrypt, encoded, L"0").has_value());
    }
}

TEST(BootTaskComponent, AssignFromAndResultCopies) {
    BootTaskComponent task = Task(L"a", {L"x"}, 0);
    const BootTaskComponentResult result(Task(L"b", {L"y", L"z"}, 5));
    // AssignFrom takes the threat name, parameters and status from the result.
    task.AssignFrom(result);
    EXPECT_EQ(task.GetThreatName(), L"b");
    EXPECT_EQ(task.GetParameters(), (BootTaskParameters{L"y", L"z"}));
    EXPECT_EQ(task.GetStatus(), 5);
    task.SetStatus(0);
    // The result still reads 5 after the task changes, so AssignFrom copied the values instead of
    // sharing them.
    EXPECT_EQ(result.GetStatus(), 5);
}
