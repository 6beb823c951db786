// The scan run from config.xml to the scan report: the front end in a tool folder of its own with
// the detection engine, on small fixture folders.
#include "TestSupport.h"
#include "ScopedHandles.h"
#include "TestZip.h"

#include <gtest/gtest.h>

#include <regex>

using namespace veltrin;
using namespace veltrin::test;

namespace {

// A tool folder: the front end, the control library and the raw-disk library of the build, with
// the shipped engine or the test engine (whose definitions make it answer what a test needs).
class ScanRun : public ::testing::Test {
protected:
    ScratchFolder tool;
    ScratchFolder temp;
    ScratchFolder files;
    ScopedEnvironment tempVariable{L"TEMP", temp.path().substr(0, temp.path().size() - 1)};

    void Install(bool testEngine) {
        for (const wchar_t* file : {L"cli.exe", L"control.dll", L"lodisk.dll"}) {
            ASSERT_TRUE(CopyFileW((BinFolder() + file).c_str(), (tool / file).c_str(), FALSE)) << file;
        }
        const std::wstring engine = testEngine ? BinFolder() + L"qmxi-test\\" : BinFolder();
        for (const wchar_t* file : {L"qmxi.dll", L"qmxi.dat"}) {
            ASSERT_TRUE(CopyFileW((engine + file).c_str(), (tool / file).c_str(), FALSE)) << file;
        }
    }
    void Config(const std::string& body) {
        WriteFileBytes(tool / L"config.xml",
                       "<?xml version=\"1.0\"?>\n<veltrin><name>Test</name>" + body + "</veltrin>\n");
    }
    std::string FilesArea() const { return "<scan area=\"file\">" + Narrow(files.path()) + "</scan>"; }
    static std::string Narrow(const std::wstring& text) { return std::string(text.begin(), text.end()); }
    ProcessResult Run(const std::wstring& arguments = L"") {
        return RunProcess(L"\"" + (tool / L"cli.exe") + L"\" " + arguments, tool.path());
    }
    std::string Log() { return ReadFileBytes(temp / L"Veltrin_Test.log"); }
    std::string Found(const char* kind, const char* threat, const std::wstring& file) {
        return std::string(">>> ") + kind + " '" + threat + "' found in file " + Narrow(files / file) + "\r\n";
    }
};

bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

}  // namespace

TEST_F(ScanRun, EicarInAFileAndInAZipNothingElse) {
    Install(false);
    WriteFileBytes(files / L"EICAR.COM", qmxi::testing::kEicar);
    WriteFileBytes(files / L"CLEAN.EXE", "MZ clean program");
    const std::vector<uint8_t> zip = qmxi::testing::BuildZip({{"EICAR.COM", qmxi::testing::Bytes(qmxi::testing::kEicar)}});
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
    for (size_t at = run.out.find(">>> "); at != std::string::npos; at = run.out.find(">>> ", at + 1)) ++lines;
    EXPECT_EQ(lines, 2u) << "two detection lines only\n" << run.out;
    EXPECT_FALSE(Has(run.out, "must be restarted"));

    const std::string log = Log();
    const std::string stamp = R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\t)";
    auto escaped = [](std::string text) { return std::regex_replace(text, std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)"); };
    EXPECT_TRUE(std::regex_search(log, std::regex(stamp + escaped(eicar)))) << log;
    EXPECT_TRUE(std::regex_search(log, std::regex(stamp + escaped(member)))) << log;
    EXPECT_TRUE(Has(log, "\tVirus data version ")) << log;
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
    EXPECT_TRUE(Has(run.out, "Running in preview mode - will not perform disinfection/cleanup\r\n\r\n")) << run.out;
    EXPECT_TRUE(Has(run.out, Found("Virus", "Test.Appender", L"app.com"))) << run.out;
    EXPECT_FALSE(Has(run.out, "PUA")) << run.out;
    EXPECT_FALSE(Has(run.out, "Disinfection")) << run.out;
    EXPECT_EQ(ReadFileBytes(files / L"app.com"), appender);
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
    EXPECT_TRUE(Has(run.out, Found("Virus", "Test.Appender", L"app.com") + "Disinfection successful\r\n")) << run.out;
    EXPECT_EQ(ReadFileBytes(files / L"app.com"), "program body ");
    EXPECT_TRUE(Has(run.out, "Too many disinfection attempts for " + Narrow(files / L"stubborn.com") + "\r\n"))
        << run.out;
    // A PUA that does not count as one: reported, left as it is, and the file counts as clean.
    EXPECT_TRUE(Has(run.out, ">>> PUA 'Toolbar' (of type Toolbar) found in file " + Narrow(files / L"toolbar.com")))
        << run.out;
    EXPECT_EQ(ReadFileBytes(files / L"toolbar.com"), "toolbar VELTRIN-TEST-PUA-NOTCOUNTED");
    EXPECT_TRUE(Has(run.out, ">>> File \"" + Narrow(files / L"sus.com") + "\" has been identified as suspicious 'Test.Suspicious'.\r\n"))
        << run.out;
    EXPECT_TRUE(Has(run.out, "Password protected file " + Narrow(files / L"err-password.com") + "\r\n")) << run.out;
}

TEST_F(ScanRun, SettingAndAreaErrorsAreReportedAndTheRunGoesOn) {
    Install(true);
    WriteFileBytes(files / L"frag.com", "VELTRIN-TEST-FRAGMENT");
    Config("<options NoSuchOption=\"1\"/><scan area=\"file\"/><scan area=\"nowhere\"/><scan/>" + FilesArea());
    const ProcessResult run = Run();
    EXPECT_EQ(run.exitCode, 0u);
    EXPECT_TRUE(std::regex_search(run.err, std::regex("Couldn't apply option 'NoSuchOption' to the detection engine "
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
    EXPECT_TRUE(Has(run.out, Found("Virus fragment", "Test.Fragment", L"sub\\deep.com"))) << run.out;
}

TEST_F(ScanRun, StopEventEndsTheRunWithNothingScanned) {
    Install(true);
    WriteFileBytes(files / L"frag.com", "VELTRIN-TEST-FRAGMENT");
    Config(FilesArea());
    UniqueHandle stop(CreateEventW(nullptr, TRUE, FALSE, L"{481698A1-7312-4943-8CCD-A1730411FE5A}"));
    ASSERT_TRUE(stop);
    const ProcessResult run = Run();
    EXPECT_EQ(run.exitCode, 0u);
    EXPECT_FALSE(Has(run.out, ">>>")) << run.out;
    EXPECT_TRUE(Has(run.out, "Scan completed.")) << run.out;
}

TEST_F(ScanRun, IncompleteRawDiskLibraryIsRefused) {
    Install(true);
    ASSERT_TRUE(CopyFileW((BinFolder() + L"lodisk-incomplete\\lodisk.dll").c_str(), (tool / L"lodisk.dll").c_str(), FALSE));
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
        UniqueHandle file(CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr));
        ASSERT_TRUE(file);
        ASSERT_TRUE(SetFileTime(file.get(), nullptr, &old, nullptr));
    }
    Config(FilesArea());
    EXPECT_EQ(Run().exitCode, 0u);
    WIN32_FILE_ATTRIBUTE_DATA after = {};
    ASSERT_TRUE(GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &after));
    EXPECT_EQ(CompareFileTime(&after.ftLastAccessTime, &old), 0);
}

TEST_F(ScanRun, BootMemoryAndRegistryAreasRun) {
    Install(true);
    Config("<scan area=\"boot\"/><scan area=\"memory\"/><scan area=\"registry\"/>");
    // In preview, so that nothing found in memory is cleaned up.
    const ProcessResult run = Run(L"-debug -preview");
    EXPECT_EQ(run.exitCode, 0u);
    for (const char* line : {"Scan area: boot sectors\r\n", "Scan area: memory\r\n", "Scan area: registry\r\n"}) {
        EXPECT_TRUE(Has(run.out, line)) << line << run.out;
    }
    EXPECT_FALSE(Has(run.err, "failed to add scan area")) << run.err;
    // This test program is running and its image holds the test markers: the memory scan finds it.
    wchar_t self[MAX_PATH];
    GetModuleFileNameW(nullptr, self, MAX_PATH);
    EXPECT_TRUE(Has(run.out, ">>> Virus fragment 'Test.Fragment' found in file " + Narrow(self) + "\r\n")) << run.out;
}
