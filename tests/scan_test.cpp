// The scan run from config.xml to the scan report: the front end in a tool folder of its own with
// the detection engine, on small fixture folders.
#include "TestSupport.h"
#include "BootConfig.h"
#include "BootTasksControl.h"
#include "ScopedHandles.h"
#include "BootTasksTestSupport.h"
#include "TaskSerialization.h"
#include "TaskStore.h"
#include "TestZip.h"
#include "ToolFolderTest.h"

#include <gtest/gtest.h>

#include <shlobj.h>

#include <regex>

using namespace veltrin;
using namespace veltrin::test;

namespace {

// The front end, the control library and the raw-disk library of the build in a tool folder, with
// the shipped engine or the test engine.
class ScanRun : public ToolFolderTest {
protected:
    void Install(bool testEngine) {
        ToolFolderTest::Install({L"cli.exe", L"control.dll", L"lodisk.dll"}, testEngine);
    }
    void Config(const std::string& body) {
        WriteFileBytes(tool / L"config.xml", ConfigText("<name>Test</name>" + body));
    }
};

const wchar_t kRunOnceKey[] = L"Software\\Microsoft\\Windows\\CurrentVersion\\RunOnce";
const wchar_t kMakerKey[] = L"SOFTWARE\\Veltrin";
const wchar_t kServiceKey[] = L"SYSTEM\\CurrentControlSet\\Services\\PXRService";

// A string value, or nothing when it is missing.
std::wstring StringValue(HKEY root, const wchar_t* path, const wchar_t* name) {
    wchar_t value[2048] = {};
    DWORD bytes = sizeof(value) - sizeof(wchar_t);
    if (RegGetValueW(root, path, name, RRF_RT_REG_SZ, nullptr, value, &bytes) != ERROR_SUCCESS)
        return L"";
    return value;
}

void SetStringValue(HKEY root, const wchar_t* path, const wchar_t* name, const std::wstring& text) {
    UniqueRegKey key;
    ASSERT_EQ(
        RegCreateKeyExW(root, path, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, key.put(), nullptr),
        ERROR_SUCCESS);
    ASSERT_EQ(
        RegSetValueExW(key.get(), name, 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                       DWORD((text.size() + 1) * sizeof(wchar_t))),
        ERROR_SUCCESS);
}

// The binary form of a registry value, or nothing when it is missing; put back by RestoreValue.
struct SavedValue {
    bool existed = false;
    DWORD type = 0;
    std::vector<BYTE> data;
};
SavedValue SaveValue(HKEY root, const wchar_t* path, const wchar_t* name) {
    SavedValue saved;
    UniqueRegKey key;
    DWORD bytes = 0;
    if (RegOpenKeyExW(root, path, 0, KEY_READ, key.put()) != ERROR_SUCCESS ||
        RegQueryValueExW(key.get(), name, nullptr, &saved.type, nullptr, &bytes) != ERROR_SUCCESS) {
        return saved;
    }
    saved.data.resize(bytes);
    saved.existed = RegQueryValueExW(key.get(), name, nullptr, &saved.type, saved.data.data(),
                                     &bytes) == ERROR_SUCCESS;
    return saved;
}
void RestoreValue(HKEY root, const wchar_t* path, const wchar_t* name, const SavedValue& saved) {
    UniqueRegKey key;
    if (RegOpenKeyExW(root, path, 0, KEY_SET_VALUE, key.put()) != ERROR_SUCCESS) return;
    if (saved.existed) {
        RegSetValueExW(key.get(), name, 0, saved.type, saved.data.data(), DWORD(saved.data.size()));
    } else {
        RegDeleteValueW(key.get(), name);
    }
}

// A scan that leaves restart actions: the tool folder also holds the install helper and the
// boot-time program. Everything a run puts in place for the restart is taken away again after
// each test: the boot components, the clean-up service, the task store in its file and in the
// registry, the tool's registry key, the run-once entry and the BootExecute entry.
class RestartActionRun : public ScanRun {
protected:
    void SetUp() override {
        Install(true);
        for (const wchar_t* file : {L"native.exe", L"PXRBootTasks.exe"}) {
            ASSERT_TRUE(CopyFileW((BinFolder() + file).c_str(), (tool / file).c_str(), FALSE))
                << file;
        }
        ASSERT_FALSE(test::FileExists(GetTaskStorePath())) << "an earlier test left tasks behind";
        ASSERT_FALSE(test::FileExists(bootProgram_))
            << "an earlier test left the boot-time program in the system folder";
    }
    void TearDown() override {
        // The store goes first: the front end puts back the parts of tasks still pending.
        DeleteTaskFile(GetTaskStorePath());
        if (test::FileExists(tool / L"native.exe"))
            RunProcess(L"\"" + (tool / L"cli.exe") + L"\" -btuninstall", tool.path());
        RemoveCleanupService();
        DeleteTree(HKEY_LOCAL_MACHINE, kServiceKey, serviceKeyExisted_);
        DeleteTree(HKEY_LOCAL_MACHINE, kToolKey, toolKeyExisted_);
        DeleteTree(HKEY_LOCAL_MACHINE, kMakerKey, makerKeyExisted_);
        DeleteTree(HKEY_CURRENT_USER, L"Software\\VeltrinTest", false);
        UniqueRegKey runOnce;
        if (RegOpenKeyExW(HKEY_CURRENT_USER, kRunOnceKey, 0, KEY_SET_VALUE, runOnce.put()) ==
            ERROR_SUCCESS) {
            RegDeleteValueW(runOnce.get(), L"VeltrinRemedyTool");
        }
        RestoreValue(HKEY_LOCAL_MACHINE, kSessionManagerKey, L"BootExecute", bootExecute_);
    }
    static void DeleteTree(HKEY root, const wchar_t* path, bool keep) {
        if (keep) return;
        RegDeleteTreeW(root, path);
        RegDeleteKeyW(root, path);
    }
    std::vector<BootTaskComponent> StoredTasks() {
        ReadBootTaskResults<FileTaskStore> store;
        return store.GetTasks();
    }
    // Runs the scan on a fixture file that is in use, so that its removal waits for the restart.
    ProcessResult RunOnAFileInUse() {
        WriteFileBytes(locked_, "VELTRIN-TEST-FRAGMENT");
        UniqueHandle inUse(CreateFileW(locked_.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                       OPEN_EXISTING, 0, nullptr));
        EXPECT_TRUE(inUse);
        Config(FilesArea());
        return Run();
    }
    // The task store of an earlier run, as bytes.
    static void WriteStore(const std::vector<BYTE>& content) {
        const std::wstring store = GetTaskStorePath();
        SHCreateDirectoryExW(nullptr, store.substr(0, store.find_last_of(L'\\')).c_str(), nullptr);
        veltrin::testing::WriteAll(store, content);
    }
    static const BootTaskComponent* FindTask(const std::vector<BootTaskComponent>& tasks,
                                             const wchar_t* command) {
        for (const BootTaskComponent& task : tasks) {
            if (task.GetCommand() == command) return &task;
        }
        return nullptr;
    }

    const std::wstring locked_ = files / L"locked.com";
    const std::wstring bootProgram_ = test::SystemFolder() + L"\\PXRBootTasks.exe";

private:
    const bool serviceKeyExisted_ = KeyExists(HKEY_LOCAL_MACHINE, kServiceKey);
    // The tool's key and the maker's key above it, which other tests expect gone when they
    // did not make it.
    const bool makerKeyExisted_ = KeyExists(HKEY_LOCAL_MACHINE, kMakerKey);
    const bool toolKeyExisted_ = KeyExists(HKEY_LOCAL_MACHINE, kToolKey);
    const SavedValue bootExecute_ =
        SaveValue(HKEY_LOCAL_MACHINE, kSessionManagerKey, L"BootExecute");
};

}  // namespace

TEST_F(ScanRun, EicarInAFileAndInAZipNothingElse) {
    Install(false);
    WriteFileBytes(files / L"EICAR.COM", qmxi::testing::kEicar);
    WriteFileBytes(files / L"CLEAN.EXE", "MZ clean program");
    const std::vector<uint8_t> zip =
        qmxi::testing::BuildZip({{"EICAR.COM", qmxi::testing::Bytes(qmxi::testing::kEicar)}});
    WriteFileBytes(files / L"ARCHIVE.ZIP", std::string(zip.begin(), zip.end()));
    // Neither is offered to the engine, though the first holds the test file: its extension is in
    // no list. The second has no extension, which the list's "." admits; it is clean.
    WriteFileBytes(files / L"NOTES.XYZ", qmxi::testing::kEicar);
    WriteFileBytes(files / L"README", "plain text");
    Config("<options archive=\"on\"/>" + FilesArea());

    const ProcessResult run = Run();
    EXPECT_EQ(run.exitCode, 0u);
    const std::string eicar = Found("Virus", "EICAR-Test-File", L"EICAR.COM");
    const std::string member = Found("Virus", "EICAR-Test-File", L"ARCHIVE.ZIP->EICAR.COM");
    EXPECT_TRUE(Has(run.out, eicar)) << run.out;
    EXPECT_TRUE(Has(run.out, member)) << run.out;
    EXPECT_FALSE(Has(run.out, "NOTES.XYZ")) << run.out;
    EXPECT_FALSE(Has(run.out, "CLEAN.EXE")) << run.out;
    size_t lines = 0;
    for (size_t at = run.out.find(">>> "); at != std::string::npos;
         at = run.out.find(">>> ", at + 1))
        ++lines;
    EXPECT_EQ(lines, 2u) << "two detection lines only\n" << run.out;
    // The cleanup removes the test file and the archive that holds it, and names both: the archive
    // goes as a whole for its one infected member. Nothing waits for a restart.
    EXPECT_TRUE(Has(run.out, "\r\nEICAR-Test-File Removal successful\r\n")) << run.out;
    const std::string removedFile = "Removed file " + Narrow(files / L"EICAR.COM") + "\r\n";
    const std::string removedArchive = "Removed file " + Narrow(files / L"ARCHIVE.ZIP") + "\r\n";
    EXPECT_TRUE(Has(run.out, removedFile)) << run.out;
    EXPECT_TRUE(Has(run.out, removedArchive)) << run.out;
    EXPECT_FALSE(test::FileExists(files / L"EICAR.COM"));
    EXPECT_FALSE(test::FileExists(files / L"ARCHIVE.ZIP"));
    EXPECT_TRUE(test::FileExists(files / L"NOTES.XYZ"));
    EXPECT_TRUE(test::FileExists(files / L"CLEAN.EXE"));
    EXPECT_FALSE(Has(run.out, "must be restarted"));

    const std::string log = Log();
    const std::string stamp = R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\t)";
    auto escaped = [](std::string text) {
        return std::regex_replace(text, std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)");
    };
    EXPECT_TRUE(std::regex_search(log, std::regex(stamp + escaped(eicar)))) << log;
    EXPECT_TRUE(std::regex_search(log, std::regex(stamp + escaped(member)))) << log;
    EXPECT_TRUE(std::regex_search(log, std::regex(stamp + escaped(removedFile)))) << log;
    EXPECT_TRUE(std::regex_search(log, std::regex(stamp + escaped(removedArchive)))) << log;
    EXPECT_TRUE(Has(log, "\tVirus data version ")) << log;
}

TEST_F(ScanRun, ControlCharactersOfMemberNamesAreShownWrittenOut) {
    Install(false);
    const std::string forged = "a\r\n2001-02-03 04:05:06\tScan completed.\r\n\x1b[2J.COM";
    const std::vector<uint8_t> zip =
        qmxi::testing::BuildZip({{forged, qmxi::testing::Bytes(qmxi::testing::kEicar)}});
    WriteFileBytes(files / L"ARCHIVE.ZIP", std::string(zip.begin(), zip.end()));
    Config("<options archive=\"on\"/>" + FilesArea());

    const ProcessResult run = Run(L"-preview");
    EXPECT_EQ(run.exitCode, 0u);
    const std::string shown =
        "ARCHIVE.ZIP->a<0x0D><0x0A>2001-02-03 04:05:06<0x09>Scan "
        "completed.<0x0D><0x0A><0x1B>[2J.COM";
    EXPECT_TRUE(
        Has(run.out, Found("Virus", "EICAR-Test-File", std::wstring(shown.begin(), shown.end()))))
        << run.out;
    EXPECT_FALSE(Has(run.out, "\x1b")) << run.out;
    const std::string log = Log();
    EXPECT_FALSE(Has(log, "\x1b")) << log;
    EXPECT_FALSE(Has(log, "\n2001-02-03")) << log;
}

// The samples the build makes with Debian's tools, one archive type each, every one holding the
// test file as "eicar.com" (the RAR sample, from libarchive's sources, holds "test.txt" twice,
// which a test definition matches). One detection line per sample and member.
TEST_F(ScanRun, EicarInsideEveryArchiveTypeAndEachTypeOnlyWhenItsOptionIsOn) {
    Install(true);
    struct Sample {
        const wchar_t* file;
        const wchar_t* member;  // as the engine names it
        const char* threat;
        bool onWithArchiveAlone;  // one of the types that the "archive" setting switches on
    } samples[] = {
        {L"eicar.zip", L"eicar.zip->eicar.com", "EICAR-Test-File", true},
        {L"eicar.7z", L"eicar.7z->eicar.com", "EICAR-Test-File", false},
        {L"eicar.cab", L"eicar.cab->eicar.com", "EICAR-Test-File", false},
        {L"eicar.tar", L"eicar.tar->eicar.com", "EICAR-Test-File", true},
        {L"eicar.tar.gz", L"eicar.tar.gz->eicar.com", "EICAR-Test-File", true},
        {L"eicar.tgz", L"eicar.tgz->eicar.com", "EICAR-Test-File", true},
        {L"eicar-newc.cpio", L"eicar-newc.cpio->eicar.com", "EICAR-Test-File", false},
        {L"eicar.com.gz", L"eicar.com.gz->eicar.com", "EICAR-Test-File", true},
        {L"eicar.com.bz2", L"eicar.com.bz2->eicar.com", "EICAR-Test-File", false},
        {L"eicar.com.xz", L"eicar.com.xz->eicar.com", "EICAR-Test-File", false},
        {L"sample.rar", L"sample.rar->test.txt", "Test.Rar.Member", true},
        {L"sample.rar", L"sample.rar->testdir/test.txt", "Test.Rar.Member", true},
        {L"eicar.com.Z", L"eicar.com.Z->eicar.com", "EICAR-Test-File", true},
        {L"eicar.com.uue", L"eicar.com.uue->eicar.com", "EICAR-Test-File", false},
        {L"nested.tar.gz", L"nested.tar.gz->inner.zip->eicar.com", "EICAR-Test-File", true},
    };
    for (const Sample& sample : samples) {
        ASSERT_TRUE(CopyFileW((BinFolder() + L"..\\archive-samples\\" + sample.file).c_str(),
                              (files / sample.file).c_str(), FALSE))
            << Narrow(sample.file);
    }
    const std::string others =
        " MSCabinet=\"on\" UueDecompression=\"on\" SevenZipDecompression=\"on\""
        " XzDecompression=\"on\" Bzip2Decompression=\"on\" CpioDecompression=\"on\"";
    for (bool allTypes : {true, false}) {
        Config("<options all=\"on\" archive=\"on\"" + (allTypes ? others : std::string()) + "/>" +
               FilesArea());
        const ProcessResult run = Run(L"-preview");
        EXPECT_EQ(run.exitCode, 0u) << run.out;
        size_t expected = 0;
        for (const Sample& sample : samples) {
            const bool on = allTypes || sample.onWithArchiveAlone;
            expected += on ? 1 : 0;
            EXPECT_EQ(Has(run.out, Found("Virus", sample.threat, sample.member)), on)
                << Narrow(sample.file)
                << (allTypes ? " with every type on\n" : " with archive alone\n") << run.out;
        }
        size_t lines = 0;
        for (size_t at = run.out.find(">>> "); at != std::string::npos;
             at = run.out.find(">>> ", at + 1))
            ++lines;
        EXPECT_EQ(lines, expected) << run.out;
        EXPECT_FALSE(Has(run.out, "Could not check")) << run.out;
    }
}

// An archive with the test file beside clean members loses only the test file: a preview says
// so and changes nothing; the real run writes the archive again, names the member it took out
// (console and log), and a second run finds nothing. With RewriteArchives off the archive goes
// whole, as does one of infected members alone, with the reason.
TEST_F(ScanRun, AnArchiveLosesOnlyItsInfectedMemberUnlessRewritingIsOff) {
    Install(false);
    for (const wchar_t* sample : {L"three.zip", L"three.tar.gz"}) {
        ASSERT_TRUE(CopyFileW((BinFolder() + L"..\\archive-samples\\" + sample).c_str(),
                              (files / sample).c_str(), FALSE));
    }
    const std::vector<uint8_t> alone =
        qmxi::testing::BuildZip({{"only.com", qmxi::testing::Bytes(qmxi::testing::kEicar)}});
    WriteFileBytes(files / L"alone.zip", std::string(alone.begin(), alone.end()));
    const std::string zipBefore = ReadFileBytes(files / L"three.zip");
    Config("<options archive=\"on\"/>" + FilesArea());
    auto kept = [&](const wchar_t* archive) {
        return "Removed eicar.com from archive " + Narrow(files / archive) +
               ", kept the other members\r\n";
    };

    const ProcessResult preview = Run(L"-preview");
    EXPECT_TRUE(Has(preview.out, "Would remove eicar.com from archive " +
                                     Narrow(files / L"three.zip") +
                                     ", keeping the other members\r\n"))
        << preview.out;
    EXPECT_FALSE(Has(preview.out, "Removed ")) << preview.out;
    EXPECT_EQ(ReadFileBytes(files / L"three.zip"), zipBefore);

    const ProcessResult run = Run();
    EXPECT_EQ(run.exitCode, 0u);
    for (const wchar_t* archive : {L"three.zip", L"three.tar.gz"}) {
        const std::wstring member = std::wstring(archive) + L"->eicar.com";
        EXPECT_TRUE(
            Has(run.out, Found("Virus", "EICAR-Test-File", member) + "Disinfection successful\r\n"))
            << run.out;
        EXPECT_TRUE(Has(run.out, kept(archive))) << run.out;
        EXPECT_TRUE(Has(Log(), "\t" + kept(archive))) << Log();
        EXPECT_TRUE(test::FileExists(files / archive));
    }
    EXPECT_TRUE(Has(run.out, "\r\nEICAR-Test-File Removal successful\r\n")) << run.out;
    EXPECT_TRUE(Has(run.out, "Could not rewrite archive " + Narrow(files / L"alone.zip") +
                                 " without its infected members (it holds nothing else)\r\n"
                                 "Removed file " +
                                 Narrow(files / L"alone.zip") + "\r\n"))
        << run.out;
    EXPECT_FALSE(test::FileExists(files / L"alone.zip"));
    EXPECT_LT(ReadFileBytes(files / L"three.zip").size(), zipBefore.size());

    const ProcessResult again = Run();
    EXPECT_FALSE(Has(again.out, ">>> ")) << again.out;

    ASSERT_TRUE(CopyFileW((BinFolder() + L"..\\archive-samples\\three.zip").c_str(),
                          (files / L"off.zip").c_str(), FALSE));
    Config("<options archive=\"on\" RewriteArchives=\"off\"/>" + FilesArea());
    const ProcessResult off = Run();
    EXPECT_TRUE(Has(off.out, "Removed file " + Narrow(files / L"off.zip") + "\r\n")) << off.out;
    EXPECT_FALSE(Has(off.out, "Disinfection")) << off.out;
    EXPECT_FALSE(test::FileExists(files / L"off.zip"));
}

// An archive built to exhaust the engine (a cpio whose first name is 100 MiB long) cannot be
// checked; the run goes on to the next area, whose test file is found.
TEST_F(ScanRun, AnArchiveThatCannotBeCheckedIsReportedAndTheNextAreaIsScanned) {
    Install(true);
    ASSERT_TRUE(CopyFileW((BinFolder() + L"..\\archive-samples\\long-name.cpio.bz2").c_str(),
                          (files / L"long-name.cpio.bz2").c_str(), FALSE));
    WriteFileBytes(files / L"EICAR.COM", qmxi::testing::kEicar);
    Config(
        "<options CpioDecompression=\"on\" Bzip2Decompression=\"on\"/>"
        "<scan area=\"file\">" +
        Narrow(files / L"long-name.cpio.bz2") +
        "</scan>"
        "<scan area=\"file\">" +
        Narrow(files / L"EICAR.COM") + "</scan>");

    const ProcessResult run = Run(L"-preview");
    EXPECT_EQ(run.exitCode, 0u) << run.out;
    EXPECT_TRUE(Has(run.out, "Could not check " + Narrow(files / L"long-name.cpio.bz2") +
                                 " (out of memory)\r\n"))
        << run.out;
    EXPECT_TRUE(Has(run.out, Found("Virus", "EICAR-Test-File", L"EICAR.COM"))) << run.out;
    EXPECT_TRUE(Has(run.out, "\r\nScan completed.\r\n")) << run.out;
    EXPECT_FALSE(Has(run.out + run.err, "Fatal")) << run.out << run.err;
}

// With the archive setting alone: members without an extension are scanned (the list holds "."),
// and a zip of more than 16 MiB inside a tar.gz is walked from a temporary file.
TEST_F(ScanRun, MembersWithoutExtensionAndLargeNestedArchivesAreScanned) {
    Install(true);
    for (const wchar_t* sample : {L"payload.gz", L"bare-name.zip", L"hide16.tar.gz"}) {
        ASSERT_TRUE(CopyFileW((BinFolder() + L"..\\archive-samples\\" + sample).c_str(),
                              (files / sample).c_str(), FALSE))
            << Narrow(sample);
    }
    Config("<options archive=\"on\"/>" + FilesArea());

    const ProcessResult run = Run(L"-preview");
    EXPECT_EQ(run.exitCode, 0u) << run.out;
    for (const wchar_t* member : {L"payload.gz->payload", L"bare-name.zip->eicar",
                                  L"hide16.tar.gz->inner.zip->eicar.com"}) {
        EXPECT_TRUE(Has(run.out, Found("Virus", "EICAR-Test-File", member)))
            << Narrow(member) << "\n"
            << run.out;
    }
    EXPECT_FALSE(Has(run.out, "Could not check")) << run.out;
}

TEST_F(ScanRun, RunsWithoutAreasOrPassesAndInPreview) {
    Install(true);
    Config("<options repeat=\"0\"/>" + FilesArea());
    WriteFileBytes(files / L"frag.com", "VELTRIN-TEST-FRAGMENT");
    ProcessResult run = Run(L"-debug");
    EXPECT_EQ(run.exitCode, 0u);
    EXPECT_TRUE(Has(run.out, "Virus data version test-1\r\n")) << run.out;
    EXPECT_FALSE(Has(run.out, ">>>")) << "no pass runs";

    Config("");
    run = Run();
    EXPECT_EQ(run.exitCode, 0u);
    EXPECT_TRUE(Has(run.out, "Log file path: ")) << run.out;
    EXPECT_FALSE(Has(run.out, ">>>"));

    // Preview: reported, not disinfected, and no PUA settings are made.
    const std::string appender = "program body VELTRIN-TEST-APPENDER appended";
    WriteFileBytes(files / L"app.com", appender);
    WriteFileBytes(files / L"adware.com", "VELTRIN-TEST-PUA-ADWARE");
    Config(FilesArea());
    run = Run(L"-preview");
    EXPECT_TRUE(
        Has(run.out, "Running in preview mode - will not perform disinfection/cleanup\r\n\r\n"))
        << run.out;
    EXPECT_TRUE(Has(run.out, Found("Virus", "Test.Appender", L"app.com"))) << run.out;
    EXPECT_FALSE(Has(run.out, "PUA")) << run.out;
    EXPECT_FALSE(Has(run.out, "Disinfection")) << run.out;
    EXPECT_EQ(ReadFileBytes(files / L"app.com"), appender);
}

// "repeat" outside 0 to 100 passes: a warning, and a bounded number of passes.
TEST_F(ScanRun, RepeatOutOfRangeIsRefusedOrCutDownWithAWarning) {
    Install(true);
    struct Case {
        const char* value;
        size_t passes;
        const char* warning;
    } cases[] = {
        {"3", 3, nullptr},
        {"-5", 1, "Warning: repeat value \"-5\" is negative and is ignored.\r\n"},
        {"101", 100, "Warning: repeat value \"101\" is too large; 100 passes will run.\r\n"},
        {"99999999999999999999", 100,
         "Warning: repeat value \"99999999999999999999\" is too large; 100 passes will run.\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        Config(std::string("<options repeat=\"") + c.value + "\"/>" + FilesArea());
        const ProcessResult run = Run(L"-debug");
        EXPECT_EQ(run.exitCode, 0u);
        size_t passes = 0;
        for (size_t at = run.out.find("Scan area: file"); at != std::string::npos;
             at = run.out.find("Scan area: file", at + 1)) {
            ++passes;
        }
        EXPECT_EQ(passes, c.passes) << run.out;
        if (c.warning) {
            EXPECT_TRUE(Has(run.err, c.warning)) << run.err;
        } else {
            EXPECT_FALSE(Has(run.err, "Warning: repeat")) << run.err;
        }
    }
}

TEST_F(ScanRun, DetectionKindsAndDisinfection) {
    Install(true);
    WriteFileBytes(files / L"frag.com", "xx VELTRIN-TEST-FRAGMENT xx");
    WriteFileBytes(files / L"app.com", "program body VELTRIN-TEST-APPENDER appended");
    WriteFileBytes(files / L"stubborn.com", "12345678 VELTRIN-TEST-STUBBORN");
    WriteFileBytes(files / L"toolbar.com", "toolbar VELTRIN-TEST-PUA-NOTCOUNTED");
    WriteFileBytes(files / L"sus.com", "VELTRIN-TEST-SUSPICIOUS");
    WriteFileBytes(files / L"err-password.com", "locked");
    Config("<options suspicious=\"on\"/>" + FilesArea());
    const ProcessResult run = Run();
    EXPECT_EQ(run.exitCode, 0u);
    EXPECT_TRUE(Has(run.out, Found("Virus fragment", "Test.Fragment", L"frag.com"))) << run.out;
    EXPECT_TRUE(
        Has(run.out, Found("Virus", "Test.Appender", L"app.com") + "Disinfection successful\r\n"))
        << run.out;
    EXPECT_EQ(ReadFileBytes(files / L"app.com"), "program body ");
    EXPECT_TRUE(Has(
        run.out, "Too many disinfection attempts for " + Narrow(files / L"stubborn.com") + "\r\n"))
        << run.out;
    // A PUA that does not count as one: reported, neither disinfected nor removed; the file
    // counts as clean.
    const std::string toolbar =
        ">>> PUA 'Toolbar' (of type Toolbar) found in file " + Narrow(files / L"toolbar.com");
    EXPECT_TRUE(Has(run.out, toolbar)) << run.out;
    EXPECT_FALSE(Has(run.out, toolbar + "\r\nDisinfection")) << run.out;
    EXPECT_FALSE(Has(run.out, "Test.Pua.NotCounted Removal")) << run.out;
    EXPECT_EQ(ReadFileBytes(files / L"toolbar.com"), "toolbar VELTRIN-TEST-PUA-NOTCOUNTED");
    EXPECT_TRUE(Has(run.out, ">>> File \"" + Narrow(files / L"sus.com") +
                                 "\" has been identified as suspicious 'Test.Suspicious'.\r\n"))
        << run.out;
    EXPECT_TRUE(
        Has(run.out, "Password protected file " + Narrow(files / L"err-password.com") + "\r\n"))
        << run.out;
}

TEST_F(ScanRun, SettingAndAreaErrorsAreReportedAndTheRunGoesOn) {
    Install(true);
    WriteFileBytes(files / L"frag.com", "VELTRIN-TEST-FRAGMENT");
    Config("<options NoSuchOption=\"1\"/><scan area=\"file\"/><scan area=\"nowhere\"/><scan/>" +
           FilesArea());
    const ProcessResult run = Run();
    EXPECT_EQ(run.exitCode, 0u);
    EXPECT_TRUE(std::regex_search(
        run.err, std::regex("Couldn't apply option 'NoSuchOption' to the detection engine "
                            "\\[0x[0-9a-f]{8}\\]\\.\r\n")))
        << run.err;
    EXPECT_TRUE(Has(run.err, "Error: scan area 'file' is not recognised.\r\n")) << run.err;
    EXPECT_TRUE(Has(run.err, "Error: scan area 'nowhere' is not recognised.\r\n")) << run.err;
    EXPECT_TRUE(Has(run.err, "Error: scan element has no area specified.\r\n")) << run.err;
    EXPECT_TRUE(Has(run.out, Found("Virus fragment", "Test.Fragment", L"frag.com"))) << run.out;
}

TEST_F(ScanRun, RecursiveOffScansOnlyTheFolderItself) {
    Install(true);
    CreateDirectoryW((files / L"sub").c_str(), nullptr);
    WriteFileBytes(files / L"top.com", "VELTRIN-TEST-FRAGMENT");
    WriteFileBytes(files / L"sub\\deep.com", "VELTRIN-TEST-FRAGMENT");
    Config("<options recursive=\"no\"/>" + FilesArea());
    ProcessResult run = Run();
    EXPECT_TRUE(Has(run.out, Found("Virus fragment", "Test.Fragment", L"top.com"))) << run.out;
    EXPECT_FALSE(Has(run.out, "deep.com")) << run.out;
    Config(FilesArea());
    run = Run();
    EXPECT_TRUE(Has(run.out, Found("Virus fragment", "Test.Fragment", L"sub\\deep.com")))
        << run.out;
}

// Files of several pieces, detections among clean ones, disinfection on, and a file that reaches
// the disinfection limit half-way through the run (an area between two folders): a run that reads
// each file's next piece, and opens the folder's next file, while the current one is matched
// reports, logs and leaves behind exactly what a run reading one piece of one file at a time
// does.
TEST_F(ScanRun, ReadingAheadChangesNothingOfTheRun) {
    Install(true);
    const size_t kPiece = 256 * 1024;  // what the engine reads at a time
    struct Fixture {
        const wchar_t* name;
        size_t size;
        const char* marker;  // none: a clean file
        size_t at;
    };
    const Fixture fixtures[] = {
        {L"one\\clean1.com", 3 * kPiece + 7, nullptr, 0},
        {L"one\\app1.com", 3 * kPiece, "VELTRIN-TEST-APPENDER", 2 * kPiece + 100},
        {L"one\\clean2.com", kPiece + 1, nullptr, 0},
        {L"one\\frag1.com", 2 * kPiece + 300, "VELTRIN-TEST-FRAGMENT", 2 * kPiece + 10},
        {L"one\\small.com", 100, "VELTRIN-TEST-FRAGMENT", 20},
        {L"stubborn.com", 2 * kPiece + 50, "12345678 VELTRIN-TEST-STUBBORN", kPiece + 5},
        {L"two\\app2.com", 2 * kPiece + 9, "VELTRIN-TEST-APPENDER", kPiece - 4},
        {L"two\\clean3.com", 4 * kPiece, nullptr, 0},
        {L"two\\frag2.com", 3 * kPiece + 1, "VELTRIN-TEST-FRAGMENT", 3 * kPiece - 30},
        {L"two\\clean4.com", 2 * kPiece, nullptr, 0},
    };
    CreateDirectoryW((files / L"one").c_str(), nullptr);
    CreateDirectoryW((files / L"two").c_str(), nullptr);
    Config("<scan area=\"file\">" + Narrow(files / L"one") + "</scan><scan area=\"file\">" +
           Narrow(files / L"stubborn.com") + "</scan><scan area=\"file\">" +
           Narrow(files / L"two") + "</scan>");
    struct Outcome {
        ProcessResult run;
        std::string log;  // without the date and time of its records
        std::vector<std::string> contents;
    };
    auto runWith = [&](const wchar_t* setting) {
        for (const Fixture& f : fixtures) {
            std::string bytes(f.size, '.');
            if (f.marker != nullptr) bytes.replace(f.at, std::strlen(f.marker), f.marker);
            WriteFileBytes(files / f.name, bytes);
        }
        DeleteFileW((temp / L"Veltrin_Test.log").c_str());
        const ScopedEnvironment readAhead(L"QMXI_READ_AHEAD", setting);
        Outcome outcome;
        outcome.run = Run();
        outcome.log = std::regex_replace(
            Log(), std::regex("\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d\t"), "");
        for (const Fixture& f : fixtures) outcome.contents.push_back(ReadFileBytes(files / f.name));
        return outcome;
    };
    const Outcome ahead = runWith(L"1");
    const Outcome pieceByPiece = runWith(L"0");
    EXPECT_EQ(ahead.run.exitCode, pieceByPiece.run.exitCode);
    EXPECT_EQ(ahead.run.out, pieceByPiece.run.out);
    EXPECT_EQ(ahead.run.err, pieceByPiece.run.err);
    EXPECT_EQ(ahead.log, pieceByPiece.log);
    EXPECT_TRUE(ahead.contents == pieceByPiece.contents);

    // What both runs did: the limit between the two folders' detections, the appenders cut.
    const std::string& out = ahead.run.out;
    const size_t limit =
        out.find("Too many disinfection attempts for " + Narrow(files / L"stubborn.com"));
    ASSERT_NE(limit, std::string::npos) << out;
    EXPECT_LT(out.find(Found("Virus fragment", "Test.Fragment", L"one\\frag1.com")), limit) << out;
    const size_t after = out.find(Found("Virus fragment", "Test.Fragment", L"two\\frag2.com"));
    EXPECT_TRUE(after != std::string::npos && after > limit) << out;
    EXPECT_EQ(ahead.contents[1], std::string(2 * kPiece + 100, '.'));
    EXPECT_EQ(ahead.contents[6], std::string(kPiece - 4, '.'));
    EXPECT_TRUE(
        Has(out, Found("Virus", "Test.Appender", L"two\\app2.com") + "Disinfection successful\r\n"))
        << out;
}

TEST_F(ScanRun, StopEventEndsTheRunWithNothingScanned) {
    Install(true);
    WriteFileBytes(files / L"frag.com", "VELTRIN-TEST-FRAGMENT");
    Config(FilesArea());
    UniqueHandle stop(
        CreateEventW(nullptr, TRUE, FALSE, L"{481698A1-7312-4943-8CCD-A1730411FE5A}"));
    ASSERT_TRUE(stop);
    const ProcessResult run = Run();
    EXPECT_EQ(run.exitCode, 0u);
    EXPECT_FALSE(Has(run.out, ">>>")) << run.out;
    EXPECT_TRUE(Has(run.out, "Scan completed.")) << run.out;
}

TEST_F(ScanRun, IncompleteRawDiskLibraryIsRefused) {
    Install(true);
    ASSERT_TRUE(CopyFileW((BinFolder() + L"lodisk-incomplete\\lodisk.dll").c_str(),
                          (tool / L"lodisk.dll").c_str(), FALSE));
    Config("<scan area=\"system\" raw=\"yes\"/>");
    const ProcessResult run = Run();
    EXPECT_EQ(run.exitCode, 0u);
    EXPECT_TRUE(Has(run.err, "Error: unable to load lodisk.dll (error 127)\r\n")) << run.err;
}

TEST_F(ScanRun, LastAccessTimeOfScannedFilesIsRestored) {
    Install(true);
    const std::wstring path = files / L"clean.com";
    WriteFileBytes(path, "nothing to find here");
    FILETIME old = {};
    SYSTEMTIME when = {2001, 2, 0, 3, 4, 5, 6, 0};
    ASSERT_TRUE(SystemTimeToFileTime(&when, &old));
    {
        UniqueHandle file(
            CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr));
        ASSERT_TRUE(file);
        ASSERT_TRUE(SetFileTime(file.get(), nullptr, &old, nullptr));
    }
    Config(FilesArea());
    EXPECT_EQ(Run().exitCode, 0u);
    WIN32_FILE_ATTRIBUTE_DATA after = {};
    ASSERT_TRUE(GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &after));
    EXPECT_EQ(CompareFileTime(&after.ftLastAccessTime, &old), 0);
}

// Listing a folder moves its last-access time; the walk puts it back (the engine opens files only).
TEST_F(ScanRun, LastAccessTimeOfWalkedFoldersIsRestored) {
    Install(true);
    const std::wstring folder = files / L"sub";
    CreateDirectoryW(folder.c_str(), nullptr);
    WriteFileBytes(folder + L"\\clean.com", "nothing to find here");
    FILETIME old = {};
    SYSTEMTIME when = {2001, 2, 0, 3, 4, 5, 6, 0};
    ASSERT_TRUE(SystemTimeToFileTime(&when, &old));
    {
        UniqueHandle handle(CreateFileW(folder.c_str(), FILE_WRITE_ATTRIBUTES,
                                        FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                        FILE_FLAG_BACKUP_SEMANTICS, nullptr));
        ASSERT_TRUE(handle);
        ASSERT_TRUE(SetFileTime(handle.get(), nullptr, &old, nullptr));
    }
    Config(FilesArea());
    EXPECT_EQ(Run().exitCode, 0u);
    WIN32_FILE_ATTRIBUTE_DATA after = {};
    ASSERT_TRUE(GetFileAttributesExW(folder.c_str(), GetFileExInfoStandard, &after));
    EXPECT_EQ(CompareFileTime(&after.ftLastAccessTime, &old), 0);
}

// A name that ends in a dot or a blank is a file of its own, which Windows' plain reading of the
// name would miss (it drops them): the file the walk found is the one scanned, reported under its
// own name, disinfected or removed, and whose last-access time is put back; a neighbour without
// the dot is left as it was. A preview changes nothing.
TEST_F(ScanRun, NamesEndingInADotOrABlankAreTheirOwnFiles) {
    Install(true);
    const std::string clean = "MZ clean program";
    const struct {
        const wchar_t* name;
        std::string content;
        const char* kind;
        const char* threat;
        const wchar_t* neighbour;  // the same name without its last character, holding `clean`
        const char* after;         // the content after the real run; null: removed
    } cases[] = {
        {L"x.com.", "VELTRIN-TEST-FRAGMENT", "Virus fragment", "Test.Fragment", L"x.com", nullptr},
        {L"y.com ", "VELTRIN-TEST-FRAGMENT", "Virus fragment", "Test.Fragment", nullptr, nullptr},
        {L"app.com.", "program body VELTRIN-TEST-APPENDER appended", "Virus", "Test.Appender",
         L"app.com", "program body "},
        {L"quiet.com.", clean, nullptr, nullptr, L"quiet.com", "MZ clean program"},
    };
    // The files and their neighbours get last-access times of their own, which the walk's
    // restore must put back on each.
    FILETIME own = {}, other = {};
    const SYSTEMTIME ownTime = {2001, 2, 0, 3, 4, 5, 6, 0}, otherTime = {2002, 3, 0, 4, 5, 6, 7, 0};
    ASSERT_TRUE(SystemTimeToFileTime(&ownTime, &own));
    ASSERT_TRUE(SystemTimeToFileTime(&otherTime, &other));
    const auto write = [](const std::wstring& exact, const std::string& bytes,
                          const FILETIME& accessed) {
        WriteFileBytes(exact, bytes);
        UniqueHandle file(CreateFileW(exact.c_str(), FILE_WRITE_ATTRIBUTES, 0, nullptr,
                                      OPEN_EXISTING, 0, nullptr));
        ASSERT_TRUE(file);
        ASSERT_TRUE(SetFileTime(file.get(), nullptr, &accessed, nullptr));
    };
    const auto accessTimeIs = [](const std::wstring& exact, const FILETIME& time) {
        WIN32_FILE_ATTRIBUTE_DATA now = {};
        return GetFileAttributesExW(exact.c_str(), GetFileExInfoStandard, &now) &&
               CompareFileTime(&now.ftLastAccessTime, &time) == 0;
    };
    // Laid out before each run: the checks after a run read the files, which moves their times.
    const auto lay = [&] {
        for (const auto& c : cases) {
            write(L"\\\\?\\" + (files / c.name), c.content, own);
            if (c.neighbour) write(files / c.neighbour, clean, other);
        }
    };
    Config(FilesArea());

    lay();
    const ProcessResult preview = Run(L"-preview");
    EXPECT_EQ(preview.exitCode, 0u) << preview.out;
    for (const auto& c : cases) {
        SCOPED_TRACE(Narrow(c.name));
        const std::wstring exact = L"\\\\?\\" + (files / c.name);
        if (c.threat) {
            EXPECT_TRUE(Has(preview.out, Found(c.kind, c.threat, c.name))) << preview.out;
        } else {
            EXPECT_FALSE(Has(preview.out, Narrow(files / c.name))) << preview.out;
        }
        EXPECT_TRUE(accessTimeIs(exact, own));
        EXPECT_EQ(ReadFileBytes(exact), c.content);
        if (c.neighbour) {
            EXPECT_TRUE(accessTimeIs(files / c.neighbour, other));
            EXPECT_EQ(ReadFileBytes(files / c.neighbour), clean);
            EXPECT_FALSE(Has(preview.out, Narrow(files / c.neighbour) + "\r\n")) << preview.out;
        }
    }

    lay();
    const ProcessResult run = Run();
    EXPECT_EQ(run.exitCode, 0u) << run.out;
    for (const auto& c : cases) {
        SCOPED_TRACE(Narrow(c.name));
        const std::wstring exact = L"\\\\?\\" + (files / c.name);
        if (c.threat) {
            EXPECT_TRUE(Has(run.out, Found(c.kind, c.threat, c.name))) << run.out;
        }
        if (c.after) {
            EXPECT_EQ(ReadFileBytes(exact), c.after);
        } else {
            EXPECT_FALSE(test::FileExists(exact));
            EXPECT_TRUE(Has(run.out, "Removed file " + Narrow(files / c.name) + "\r\n")) << run.out;
        }
        if (c.neighbour) {
            EXPECT_TRUE(accessTimeIs(files / c.neighbour, other));
            EXPECT_EQ(ReadFileBytes(files / c.neighbour), clean);
        }
    }
    EXPECT_TRUE(
        Has(run.out, Found("Virus", "Test.Appender", L"app.com.") + "Disinfection successful\r\n"))
        << run.out;
    for (const std::string& text : {preview.out, preview.err, run.out, run.err, Log()})
        EXPECT_FALSE(Has(text, "\\\\?\\")) << text;
}

TEST_F(ScanRun, BootMemoryAndRegistryAreasRun) {
    Install(true);
    Config("<scan area=\"boot\"/><scan area=\"memory\"/><scan area=\"registry\"/>");
    // In preview, so that nothing found in memory is cleaned up.
    const ProcessResult run = Run(L"-debug -preview");
    EXPECT_EQ(run.exitCode, 0u);
    for (const char* line :
         {"Scan area: boot sectors\r\n", "Scan area: memory\r\n", "Scan area: registry\r\n"}) {
        EXPECT_TRUE(Has(run.out, line)) << line << run.out;
    }
    EXPECT_FALSE(Has(run.err, "failed to add scan area")) << run.err;
    // This test program is running and its image holds the test markers: the memory scan finds it.
    wchar_t self[MAX_PATH];
    GetModuleFileNameW(nullptr, self, MAX_PATH);
    EXPECT_TRUE(
        Has(run.out, ">>> Virus fragment 'Test.Fragment' found in file " + Narrow(self) + "\r\n"))
        << run.out;
}

TEST_F(RestartActionRun, RemovedAndNotRemovableItemsNeedNoRestart) {
    WriteFileBytes(files / L"frag.com", "VELTRIN-TEST-FRAGMENT");
    WriteFileBytes(files / L"fixed.com", "VELTRIN-TEST-NOTREMOVABLE");
    Config(FilesArea());
    const ProcessResult run = Run();
    EXPECT_EQ(run.exitCode, 0u);
    EXPECT_TRUE(Has(run.out, "\r\nTest.Fragment Removal successful\r\n")) << run.out;
    EXPECT_FALSE(test::FileExists(files / L"frag.com"));
    EXPECT_TRUE(Has(run.out, "\r\nRemoval not possible\r\n")) << run.out;
    EXPECT_TRUE(test::FileExists(files / L"fixed.com"));
    EXPECT_FALSE(Has(run.out, "must be restarted")) << run.out;
    EXPECT_FALSE(Has(run.err, "boot task components")) << run.err;
    EXPECT_FALSE(test::FileExists(GetTaskStorePath()));
    EXPECT_FALSE(test::FileExists(bootProgram_));
    // The name and the outcome are two records of the log, each with its time stamp.
    const std::string stamp = R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\t)";
    EXPECT_TRUE(std::regex_search(
        Log(), std::regex(stamp + "Test\\.Fragment " + stamp + "Removal successful\r\n")))
        << Log();
}

TEST_F(RestartActionRun, PartsThatOnlyARestartRemovesBecomeTasks) {
    // A file in use cannot go now; the dropper's own marked parts go only at the restart, the
    // others now.
    WriteFileBytes(files / L"dropper.com", "VELTRIN-TEST-DROPPER");
    WriteFileBytes(temp / L"veltrin-test-dropped.txt", "dropped");
    SetStringValue(HKEY_CURRENT_USER, L"Software\\VeltrinTest\\Dropper", L"x", L"1");
    SetStringValue(HKEY_CURRENT_USER, L"Software\\VeltrinTest\\Driver", L"x", L"1");
    SetStringValue(HKEY_CURRENT_USER, L"Software\\VeltrinTest\\Settings", L"Start Page",
                   L"http://hijacked.example/");

    const ProcessResult run = RunOnAFileInUse();
    EXPECT_EQ(run.exitCode, 0u);
    // The item lines end after the name: the outcome comes with the restart.
    EXPECT_TRUE(Has(run.out, "\r\nTest.Fragment \r\n")) << run.out;
    EXPECT_TRUE(Has(run.out, "\r\nTest.Dropper \r\n")) << run.out;
    EXPECT_TRUE(Has(run.err, "Installed boot task components.\r\n\r\n")) << run.err;
    EXPECT_TRUE(
        Has(run.out, "The computer must be restarted in order to complete the cleanup.\r\n"))
        << run.out;
    EXPECT_FALSE(test::FileExists(files / L"dropper.com"));
    EXPECT_FALSE(test::FileExists(temp / L"veltrin-test-dropped.txt"));
    EXPECT_FALSE(KeyExists(HKEY_CURRENT_USER, L"Software\\VeltrinTest\\Dropper"));
    EXPECT_TRUE(KeyExists(HKEY_CURRENT_USER, L"Software\\VeltrinTest\\Driver"));

    const std::vector<BootTaskComponent> tasks = StoredTasks();
    EXPECT_EQ(tasks.size(), 3u);
    const BootTaskComponent* deleteFile = FindTask(tasks, L"DeleteFile");
    ASSERT_NE(deleteFile, nullptr);
    EXPECT_EQ(deleteFile->GetThreatName(), L"Test.Fragment");
    EXPECT_EQ(deleteFile->GetLocation(), L"\\\\?\\" + locked_);
    EXPECT_EQ(deleteFile->GetStatus(), kTaskPending);
    const BootTaskComponent* deleteKey = FindTask(tasks, L"DeleteKey");
    ASSERT_NE(deleteKey, nullptr);
    EXPECT_EQ(deleteKey->GetThreatName(), L"Test.Dropper");
    EXPECT_EQ(deleteKey->GetLocation(), L"HKCU\\Software\\VeltrinTest\\Driver");
    const BootTaskComponent* setValue = FindTask(tasks, L"SetKeyValueString");
    ASSERT_NE(setValue, nullptr);
    EXPECT_EQ(setValue->GetLocation(), L"HKCU\\Software\\VeltrinTest\\Settings\\Start Page");
    EXPECT_EQ(setValue->GetParameters(),
              (std::vector<std::wstring>{L"UNKNOWN", L"UNKNOWN", L"about:blank"}));

    // What makes the tasks run after the restart, and the front end's own follow-up.
    EXPECT_TRUE(test::FileExists(bootProgram_));
    std::wstring folder = tool.path();
    folder.pop_back();
    EXPECT_EQ(StringValue(HKEY_LOCAL_MACHINE, kToolKey, L"Path"), folder);
    EXPECT_EQ(StringValue(HKEY_LOCAL_MACHINE, kBootConfigurationKey, L"DatFileName"),
              GetTaskStorePath());
    EXPECT_TRUE(IsCleanupServiceInstalled());
    EXPECT_TRUE(test::FileExists(GetTaskStorePath()));
    const std::wstring runOnce = StringValue(HKEY_CURRENT_USER, kRunOnceKey, L"VeltrinRemedyTool");
    EXPECT_EQ(runOnce, L"\"" + (tool / L"cli.exe") + L"\" -exit");
}

// An infected file in use whose name ends in a dot becomes a task for itself, in the long form
// that keeps the dot; its neighbour without the dot stays as it was.
TEST_F(RestartActionRun, AFileInUseNamedWithATrailingDotBecomesATaskOfItsOwn) {
    const std::wstring held = L"\\\\?\\" + (files / L"held.com.");
    WriteFileBytes(held, "VELTRIN-TEST-FRAGMENT");
    WriteFileBytes(files / L"held.com", "MZ clean program");
    UniqueHandle inUse(CreateFileW(held.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                   OPEN_EXISTING, 0, nullptr));
    ASSERT_TRUE(inUse);
    Config(FilesArea());

    const ProcessResult run = Run();
    EXPECT_EQ(run.exitCode, 0u);
    EXPECT_TRUE(Has(run.out, Found("Virus fragment", "Test.Fragment", L"held.com."))) << run.out;
    EXPECT_TRUE(
        Has(run.out, "The computer must be restarted in order to complete the cleanup.\r\n"))
        << run.out;
    EXPECT_FALSE(Has(run.out + run.err + Log(), "\\\\?\\")) << run.out << run.err;
    inUse.reset();
    const std::vector<BootTaskComponent> tasks = StoredTasks();
    ASSERT_EQ(tasks.size(), 1u);
    EXPECT_EQ(tasks[0].GetCommand(), L"DeleteFile");
    EXPECT_EQ(tasks[0].GetLocation(), held);
    EXPECT_EQ(ReadFileBytes(held), "VELTRIN-TEST-FRAGMENT");
    EXPECT_EQ(ReadFileBytes(files / L"held.com"), "MZ clean program");
}

TEST_F(RestartActionRun, WithoutTheInstallHelperNoTaskIsSaved) {
    ASSERT_TRUE(DeleteFileW((tool / L"native.exe").c_str()));
    const ProcessResult run = RunOnAFileInUse();
    EXPECT_TRUE(std::regex_search(
        run.err, std::regex("Failed to install boot task components \\(2: [^\r\n]+\\)\\.\r\n\r\n")))
        << run.err;
    EXPECT_FALSE(Has(run.err, "Installed boot task components")) << run.err;
    EXPECT_FALSE(test::FileExists(GetTaskStorePath()));
    EXPECT_FALSE(test::FileExists(bootProgram_));
    EXPECT_TRUE(test::FileExists(locked_));
    // Nothing was stored that a restart would finish: none is announced or prepared.
    EXPECT_FALSE(Has(run.out, "must be restarted")) << run.out;
    EXPECT_EQ(StringValue(HKEY_CURRENT_USER, kRunOnceKey, L"VeltrinRemedyTool"), L"");
}

// A damaged record in the store of an earlier run neither blocks the save of the new task nor
// the records beside it.
TEST_F(RestartActionRun, ADamagedStoredRecordDoesNotBlockTheSave) {
    auto done = [](const wchar_t* threat) {
        BTCXOREncrypt encrypt;
        return veltrin::testing::Record(
            SerializeTask(encrypt, BootTaskComponent(kNewTaskId, threat, kCommandDeleteFile,
                                                     L"C:\\done.exe", 0, {L"\\Device\\x"})));
    };
    std::vector<BYTE> content = done(L"Earlier.A");
    for (const auto& part :
         {veltrin::testing::Record(veltrin::testing::DamagedTaskBlock()), done(L"Earlier.B")}) {
        content.insert(content.end(), part.begin(), part.end());
    }
    WriteStore(content);

    const ProcessResult run = RunOnAFileInUse();
    EXPECT_TRUE(Has(run.err, "Installed boot task components.\r\n\r\n")) << run.err;
    EXPECT_TRUE(
        Has(run.out, "The computer must be restarted in order to complete the cleanup.\r\n"))
        << run.out;
    std::vector<std::wstring> threats;
    for (const BootTaskComponent& task : StoredTasks()) threats.push_back(task.GetThreatName());
    EXPECT_EQ(threats, (std::vector<std::wstring>{L"Earlier.A", L"Earlier.B", L"Test.Fragment"}));
}

// A save that fails leaves the run without a restart: no message, no run-once entry, and none of
// the boot components that nothing pending needs.
TEST_F(RestartActionRun, AFailedSaveAnnouncesNoRestart) {
    // A folder where the new store is written first: the store cannot be replaced.
    const std::wstring store = GetTaskStorePath();
    SHCreateDirectoryExW(nullptr, (store + L".new").c_str(), nullptr);

    const ProcessResult run = RunOnAFileInUse();
    RemoveDirectoryW((store + L".new").c_str());
    EXPECT_TRUE(Has(run.err, "Error: failed to save restart actions to file")) << run.err;
    EXPECT_FALSE(Has(run.out, "must be restarted")) << run.out;
    EXPECT_EQ(StringValue(HKEY_CURRENT_USER, kRunOnceKey, L"VeltrinRemedyTool"), L"");
    EXPECT_FALSE(test::FileExists(store));
    EXPECT_FALSE(test::FileExists(bootProgram_));
    EXPECT_FALSE(IsCleanupServiceInstalled());
}

// "BootExecute" as other programs write it, which Windows reads as the list shown: the save keeps
// every entry and adds its own after them.
TEST_F(RestartActionRun, BootExecuteWrittenByOtherProgramsKeepsItsEntries) {
    struct Case {
        const char* name;
        DWORD type;
        std::wstring data;  // stored without an added terminator
    };
    const Case cases[] = {
        {"one terminator", REG_MULTI_SZ, std::wstring(L"autocheck autochk *\0", 20)},
        {"plain string", REG_SZ, std::wstring(L"autocheck autochk *\0", 20)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        {
            UniqueRegKey key;
            ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, kSessionManagerKey, 0, KEY_SET_VALUE,
                                    key.put()),
                      ERROR_SUCCESS);
            ASSERT_EQ(RegSetValueExW(key.get(), L"BootExecute", 0, c.type,
                                     reinterpret_cast<const BYTE*>(c.data.data()),
                                     DWORD(c.data.size() * sizeof(wchar_t))),
                      ERROR_SUCCESS);
        }
        const ProcessResult run = RunOnAFileInUse();
        EXPECT_TRUE(Has(run.err, "Installed boot task components.\r\n\r\n")) << run.err;
        const SavedValue saved = SaveValue(HKEY_LOCAL_MACHINE, kSessionManagerKey, L"BootExecute");
        EXPECT_EQ(saved.type, DWORD(REG_MULTI_SZ));
        const wchar_t expected[] = L"autocheck autochk *\0PXRBootTasks\0";
        EXPECT_EQ(std::wstring(reinterpret_cast<const wchar_t*>(saved.data.data()),
                               saved.data.size() / sizeof(wchar_t)),
                  std::wstring(expected, sizeof(expected) / sizeof(wchar_t)));
        RemoveCleanupService();
        DeleteTaskFile(GetTaskStorePath());
    }
}

// A store that exists but cannot be read is not "no tasks": the run says so with the error and
// does not scan, and a reset that cannot delete it says so.
TEST_F(RestartActionRun, AStoreThatCannotBeReadIsReported) {
    WriteStore({});
    UniqueHandle held(
        CreateFileW(GetTaskStorePath(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr));
    ASSERT_TRUE(held);
    const ProcessResult run = RunOnAFileInUse();
    const ProcessResult reset = Run(L"-reset -exit");
    held.reset();
    EXPECT_TRUE(std::regex_search(
        run.err, std::regex("Error: the results of the last cleanup on reboot cannot be read from "
                            "the task store \\(32: [^\r\n]+\\)\\.\r\n")))
        << run.err;
    EXPECT_FALSE(Has(run.out, "Test.Fragment")) << "scanned: " << run.out;
    // A deployment script sees it in the exit code too.
    EXPECT_EQ(run.exitCode, 1u);
    EXPECT_EQ(reset.exitCode, 1u);
    EXPECT_TRUE(std::regex_search(
        reset.err, std::regex("Error: could not reset pending boot tasks: the task store cannot "
                              "be deleted \\(32: [^\r\n]+\\)\r\n")))
        << reset.err;
    EXPECT_TRUE(test::FileExists(GetTaskStorePath()));
}

// Tasks still pending whose parts another program took away: the next run puts them back the way
// the scan installs them; without the install helper it says it cannot and names the way out.
TEST_F(RestartActionRun, PendingTasksGetBackTheirMissingParts) {
    ASSERT_TRUE(Has(RunOnAFileInUse().err, "Installed boot task components."));
    SetStringValue(HKEY_LOCAL_MACHINE, kSessionManagerKey, L"BootExecute", L"autocheck autochk *");
    ASSERT_TRUE(DeleteFileW(bootProgram_.c_str()));

    ProcessResult run = Run();
    EXPECT_TRUE(Has(run.out, "Put back what carries out the pending boot tasks at the restart: the "
                             "BootExecute entry and the boot-time program.\r\n\r\n"))
        << run.out;
    EXPECT_TRUE(Has(run.out, "A reboot is required")) << run.out;
    EXPECT_TRUE(test::FileExists(bootProgram_));
    const SavedValue saved = SaveValue(HKEY_LOCAL_MACHINE, kSessionManagerKey, L"BootExecute");
    const wchar_t expected[] = L"autocheck autochk *\0PXRBootTasks\0";
    EXPECT_EQ(std::wstring(reinterpret_cast<const wchar_t*>(saved.data.data()),
                           saved.data.size() / sizeof(wchar_t)),
              std::wstring(expected, sizeof(expected) / sizeof(wchar_t)));

    ASSERT_TRUE(DeleteFileW(bootProgram_.c_str()));
    ASSERT_TRUE(DeleteFileW((tool / L"native.exe").c_str()));
    run = Run();
    EXPECT_TRUE(std::regex_search(
        run.err, std::regex("Error: the pending boot tasks cannot be carried out at the restart: "
                            "the boot-time program could not be put back \\(the install helper "
                            "cannot be started: 2: [^\r\n]+\\)\\.\r\n"
                            "Run the tool with -reset to drop the pending boot tasks\\.\r\n")))
        << run.err;
    EXPECT_FALSE(Has(run.out, "A reboot is required")) << run.out;
    EXPECT_FALSE(Has(run.out, "Test.Fragment")) << "scanned: " << run.out;
}
