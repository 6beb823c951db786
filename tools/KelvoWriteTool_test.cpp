/*
 * Runs the writer in-process on files in a per-test temporary folder and checks its results in two
 * ways. Written parts are opened with the container reader through a small file-access table built
 * on C stdio. Bad command lines are checked by their exit code and message. The first test also
 * reruns the same command to check that the output repeats byte for byte. Run clears the captured
 * streams first, so each check sees only the latest run's messages.
 */
#include "KelvoWriteTool.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "Kelvotainer.h"

namespace kelvo {
namespace {

namespace fs = std::filesystem;

// File access over the C runtime's files: the container read from real part files.
intptr_t WINAPI StdioOpen(const wchar_t* path, uint32_t) {
#if defined(_WIN32)
    FILE* f = _wfopen(path, L"rb");
#else
    FILE* f = std::fopen(fs::path(path).string().c_str(), "rb");
#endif
    // Answers -1 when the file cannot be opened; otherwise the FILE pointer itself serves as the
    // handle.
    return f ? reinterpret_cast<intptr_t>(f) : -1;
}
int32_t WINAPI StdioRead(intptr_t handle, void* buffer, uint32_t count) {
    FILE* f = reinterpret_cast<FILE*>(handle);
    const size_t got = std::fread(buffer, 1, count, f);
    // A short read without a stream error returns the count read, which is 0 at end of file.
    return std::ferror(f) ? -1 : static_cast<int32_t>(got);
}
int64_t WINAPI StdioSeek(intptr_t handle, int64_t offset, int32_t origin) {
    FILE* f = reinterpret_cast<FILE*>(handle);
    // Origin 0 maps to start and 1 to current; any other value is treated as end.
    const int whence = origin == 0 ? SEEK_SET : origin == 1 ? SEEK_CUR : SEEK_END;
#if defined(_WIN32)
    // Answers the new position after a successful seek, or -1 on failure.
    if (_fseeki64(f, offset, whence) != 0) return -1;
    return _ftelli64(f);
#else
    if (fseeko(f, offset, whence) != 0) return -1;
    return ftello(f);
#endif
}
int32_t WINAPI StdioClose(intptr_t handle) { return std::fclose(reinterpret_cast<FILE*>(handle)); }

// The tag comes first, then the functions; two slots are left null.
const KelvoFileAccess kStdio = {
    kKelvoFileAccessTag, StdioOpen, StdioRead, StdioSeek, nullptr, nullptr, StdioClose};

class KelvoWriteTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Naming the folder after the test keeps the two tests' files apart. It is emptied first
        // in case an earlier run left it behind.
        dir_ = fs::temp_directory_path() /
               ("kelvowrite_test_" +
                std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }

    std::string File(const std::string& name, const std::string& contents) {
        const std::string path = (dir_ / name).string();
        std::ofstream(path, std::ios::binary) << contents;
        return path;
    }
    int Run(std::vector<std::string> args) {
        out_.str("");
        err_.str("");
        return RunKelvoWrite(args, out_, err_);
    }
    std::string Bytes(const std::string& name) {
        std::ifstream in(dir_ / name, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }

    fs::path dir_;
    std::ostringstream out_, err_;
};

TEST_F(KelvoWriteTest, WritesPartFilesTheReaderReads) {
    std::string payload;
    for (int i = 0; i < 3000; ++i) payload += "signature " + std::to_string(i) + "\n";
    const std::string data = File("data.bin", payload);
    const std::string ext = File("ext.txt", "list 0x4200\n.exe\n.dll\n");
    const std::string arch = File("arch.txt", "archive ZIPOPT\nqualifier PK\nextensions .zip\n");
    const std::string base = (dir_ / "engine").string();
    // A part size of 4000 makes the writer split the container, so a second part, named with the
    // part extension and number 2, must appear and be reported on out.
    ASSERT_EQ(Run({"--out", base, "--part-size", "4000", "--section", "data", "zxm", data,
                   "--extlist", "extlist", "m", ext, "--archinfo", "archinfo", "-", arch}),
              0)
        << err_.str();
    EXPECT_TRUE(fs::exists(dir_ / "engine.dat"));
    EXPECT_TRUE(fs::exists(dir_ / "engine.d02"));
    EXPECT_NE(out_.str().find("engine.d02"), std::string::npos);

    // Appending an empty element gives the folder path with a trailing separator.
    const std::wstring folder = (dir_ / "").wstring();
    Kelvotainer* container = nullptr;
    ASSERT_EQ(CreateKelvotainer(reinterpret_cast<void**>(&container), &IKelvotainer, folder.c_str(),
                                L"engine", nullptr, &kStdio),
              KelvoOk);
    EXPECT_EQ(container->VerifySections(nullptr), KelvoOk);

    KelvoStream* stream = nullptr;
    ASSERT_EQ(container->OpenSection("data", &stream), KelvoOk);
    std::string read;
    char buffer[1000];
    // Reads until Read answers 0 or 0xFFFF. Either one ends the loop, so the comparison with
    // payload catches a stream that stops early.
    for (uint16_t got; (got = stream->Read(buffer, sizeof buffer)) != 0 && got != 0xFFFF;)
        read.append(buffer, got);
    EXPECT_EQ(read, payload);
    stream->Release();

    KelvoExtList* list = nullptr;
    ASSERT_EQ(
        CreateKelvotainExtList(reinterpret_cast<void**>(&list), &IKelvoExtList, container, nullptr),
        KelvoOk);
    // length gives NextString the buffer's 1000 bytes.
    uint32_t count = 0, length = sizeof buffer;
    // The key 0x4200 and its two strings come from ext.txt.
    EXPECT_EQ(list->SelectList(0x4200, &count), KelvoOk);
    EXPECT_EQ(count, 2u);
    EXPECT_EQ(list->NextString(buffer, &length), KelvoOk);
    EXPECT_STREQ(buffer, ".exe");
    list->Release();

    KelvoArchList* archList = nullptr;
    ASSERT_EQ(CreateKelvotainArchList(reinterpret_cast<void**>(&archList), &IKelvoArchList,
                                      container, nullptr),
              KelvoOk);
    KelvoArchInfo* entry = nullptr;
    ASSERT_EQ(archList->Next(&IKelvoArchInfo, reinterpret_cast<void**>(&entry)), KelvoOk);
    // "PK" comes from the qualifier line of arch.txt.
    EXPECT_EQ(entry->GetQualifier(buffer, sizeof buffer), KelvoOk);
    EXPECT_STREQ(buffer, "PK");
    entry->Release();
    archList->Release();
    container->Release();

    // The same inputs give the same files, container id included.
    const std::string first = Bytes("engine.dat");
    // Equal bytes rely on IdFromContents, since this command gives no --id.
    ASSERT_EQ(Run({"--out", base, "--part-size", "4000", "--section", "data", "zxm", data,
                   "--extlist", "extlist", "m", ext, "--archinfo", "archinfo", "-", arch}),
              0);
    EXPECT_EQ(Bytes("engine.dat"), first);
}

TEST_F(KelvoWriteTest, BadCommandLinesAndInputsAreRefusedWithAReason) {
    const std::string data = File("data.bin", "x");
    const std::string badList = File("bad.txt", "list 0\nlist nope\n");
    const std::string out = (dir_ / "c").string();
    struct Case {
        std::vector<std::string> args;
        int code;
        const char* message;
    } cases[] = {
        {{"--section", "a", "-", data}, 2, "--out is required"},
        {{"--out", out, "--section", "a", "q", data}, 2, "unknown section flag 'q'"},
        {{"--out", out, "--section", "a", "-"}, 2, "--section needs 3 value(s)"},
        {{"--out", (dir_ / "ninechars").string()}, 2, "more than 8 characters"},
        {{"--out", out, "--part-size", "lots"}, 2, "--part-size needs a number"},
        {{"--out", out, "--id", "1234"}, 2, "--id needs 32 hex digits"},
        {{"--out", out, "--frobnicate"}, 2, "unknown argument \"--frobnicate\""},
        {{"--out", out, "--section", "a", "-", (dir_ / "missing").string()}, 1, "cannot read"},
        {{"--out", out, "--extlist", "extlist", "-", badList}, 1, "bad.txt: line 2: \"nope\""},
        {{"--out", out, "--part-size", "30", "--section", "a", "-", data}, 1, "cannot hold"},
    };
    // Every case fails before any part is written. Usage errors stop parsing, read and list errors
    // stop while inputs are read, and the part size of 30 is refused while the container is built,
    // so c.dat must never exist.
    for (const Case& c : cases) {
        EXPECT_EQ(Run(c.args), c.code) << c.message;
        EXPECT_NE(err_.str().find(c.message), std::string::npos) << err_.str();
    }
    EXPECT_FALSE(fs::exists(dir_ / "c.dat"));
    // --help needs no --out and answers 0, with the usage on out.
    EXPECT_EQ(Run({"--help"}), 0);
    EXPECT_NE(out_.str().find("usage: kelvowrite"), std::string::npos);
}

}  // namespace
}  // namespace kelvo
