// The front end run as a program: options, help, configuration errors, banner and log.
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <regex>

using namespace veltrin::test;

namespace {

// The seven help lines in the order the front end prints them; ExpectBannerAndHelp compares them
// one by one from the fourth line of output on.
const char* const kHelp[] = {
    "-config X   : Specify alternative config file.",
    "-debug      : Display extra logging information.",
    "-help       : Display this help text.",
    "-preview    : Don't do disinfection/cleanup.",
    "-reboot     : Reboot automatically if required for cleanup.",
    "-reset      : Remove any pending cleanup on reboot operations.",
    "-uninstall  : Uninstall after scan and cleanup is complete.",
};

// A tool folder of its own: cli.exe and control.dll copied beside a config.xml, and %TEMP% in a
// scratch folder so the default log lands where the test can read it.
class CliRun : public ::testing::Test {
protected:
    ScratchFolder tool;
    ScratchFolder temp;
    // The scratch path is cut by its last character, the trailing separator, so that %TEMP% names
    // the bare folder and the default log lands in it.
    ScopedEnvironment tempVariable{L"TEMP", temp.path().substr(0, temp.path().size() - 1)};

    void SetUp() override {
        // A failed copy is fatal in SetUp, so the test body does not run against a half-built tool
        // folder.
        for (const wchar_t* file : {L"cli.exe", L"control.dll"}) {
            ASSERT_TRUE(CopyFileW((BinFolder() + file).c_str(), (tool / file).c_str(), FALSE));
        }
    }
    // Without a name this writes config.xml, the file the front end reads when no -config is
    // given.
    void WriteConfig(const std::string& body, const std::wstring& name = L"config.xml") {
        WriteFileBytes(tool / name, ConfigText(body));
    }
    ProcessResult Run(const std::wstring& arguments) {
        // The program path is quoted in case the scratch folder holds blanks. The tool folder is
        // the working directory, which is what relative -config names such as "first.xml" resolve
        // against.
        return RunProcess(L"\"" + (tool / L"cli.exe") + L"\" " + arguments, tool.path());
    }
};

// Expects at least ten lines: the banner, a non-empty second line, a blank line, then the help.
// The missing "This tool will detect" shows that no scan began, and help always ends with exit
// code 1.
void ExpectBannerAndHelp(const ProcessResult& run) {
    const std::vector<std::string> lines = Lines(run.out);
    ASSERT_GE(lines.size(), 3u + 7u) << run.out;
    EXPECT_EQ(lines[0], "Veltrin Remedy Tool version 1.0");
    EXPECT_FALSE(lines[1].empty());
    EXPECT_EQ(lines[2], "");
    for (size_t i = 0; i < 7; ++i) EXPECT_EQ(lines[3 + i], kHelp[i]);
    EXPECT_EQ(run.out.find("This tool will detect"), std::string::npos);
    EXPECT_EQ(run.exitCode, 1u);
}

}  // namespace

// "-help" and "-h" print the help silently. A bare "-config", the wrong case "-HELP", and an
// unknown "/x" after a valid "-preview" each get a warning on stderr naming that argument, and the
// help is printed anyway.
TEST_F(CliRun, HelpAndInvalidParameters) {
    struct Case {
        std::wstring arguments;
        std::string warning;
    } cases[] = {
        {L"-help", ""},
        {L"-h", ""},
        {L"-config", "Warning: invalid command line parameter \"-config\"\r\n\r\n"},
        {L"-HELP", "Warning: invalid command line parameter \"-HELP\"\r\n\r\n"},
        {L"-preview /x", "Warning: invalid command line parameter \"/x\"\r\n\r\n"},
    };
    for (const Case& c : cases) {
        // Narrowing one wide character at a time is enough for these ASCII arguments.
        SCOPED_TRACE(std::string(c.arguments.begin(), c.arguments.end()));
        const ProcessResult run = Run(c.arguments);
        ExpectBannerAndHelp(run);
        EXPECT_EQ(run.err, c.warning);
    }
}

TEST_F(CliRun, MaintenanceOptionRunsBeforeTheHelp) {
    // The maintenance option is carried out first: the output begins with its result (rfind at 0
    // tests for a prefix), and the help still follows.
    const ProcessResult run = Run(L"-btuninstall -help");
    EXPECT_EQ(run.exitCode, 1u);
    EXPECT_EQ(run.out.rfind("UninstallBTComponents returned ", 0), 0u) << run.out;
    EXPECT_NE(run.out.find("-uninstall  : Uninstall after scan and cleanup is complete."),
              std::string::npos);
}

TEST_F(CliRun, ConfigurationErrorsEndWithCodeOne) {
    // Mismatched tags make this file unparsable, giving error 13. With no arguments the missing
    // config.xml gives 2 and the message names no file. For "absent.xml" the name is shown
    // expanded to a full path, with a drive letter and backslashes.
    WriteFileBytes(tool / L"broken.xml", "<veltrin><name>x</veltrin>");
    struct Case {
        std::wstring arguments;
        std::regex error;
    } cases[] = {
        {L"", std::regex("Error: failed to read config file \\(2: .*\\)\r\n\r\n")},
        {L"-config absent.xml",
         std::regex(
             "Error: failed to read config file \".:\\\\.*\\\\absent\\.xml\" \\(2: .*\\)\r\n\r\n")},
        {L"-config broken.xml",
         std::regex(
             "Error: failed to read config file \".*\\\\broken\\.xml\" \\(13: .*\\)\r\n\r\n")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.arguments.begin(), c.arguments.end()));
        const ProcessResult run = Run(c.arguments);
        EXPECT_EQ(run.exitCode, 1u);
        EXPECT_TRUE(std::regex_match(run.err, c.error)) << run.err;
        // The banner is printed even when the configuration cannot be read.
        EXPECT_EQ(Lines(run.out).at(0), "Veltrin Remedy Tool version 1.0");
    }
}

TEST_F(CliRun, ConfigPathsWithoutAFullPathAreRefusedWithTheirError) {
    const struct {
        std::wstring value;
        const char* code;
    } cases[] = {{L"\"\"", "123"}, {std::wstring(300, L'a') + L".xml", "206"}};
    for (const auto& c : cases) {
        const ProcessResult run = Run(L"-config " + c.value);
        EXPECT_EQ(run.exitCode, 1u) << c.code;
        EXPECT_TRUE(
            std::regex_match(run.out, std::regex(std::string("Error: GetFullPathName failed \\(") +
                                                 c.code + ": .+\\)\r\n\r\nScan completed.\r\n")))
            << run.out;
    }
}

TEST_F(CliRun, LastConfigOptionWins) {
    WriteConfig("<name>First</name>", L"first.xml");
    WriteConfig("<name>Second</name>", L"second.xml");
    // Only the second file's name reaches the output. "-exit" gives exit code 0.
    const ProcessResult run = Run(L"-config first.xml -config second.xml -exit");
    EXPECT_EQ(run.exitCode, 0u);
    EXPECT_NE(run.out.find("This tool will detect Second and remove it"), std::string::npos);
}

TEST_F(CliRun, RunShowsThreatDescriptionAndWritesTheLog) {
    WriteConfig("<name>W32/Worm A</name><description>A worm for testing.</description>");
    const ProcessResult run = Run(L"-debug -exit");
    EXPECT_EQ(run.exitCode, 0u);
    const std::vector<std::string> lines = Lines(run.out);
    ASSERT_GE(lines.size(), 8u) << run.out;
    // The lines at index 3 and 5 are the threat line and the description; the line between them is
    // not checked.
    EXPECT_EQ(lines[3], "This tool will detect W32/Worm A and remove it from this computer.");
    EXPECT_EQ(lines[5], "A worm for testing.");
    EXPECT_NE(run.out.find("Component cli.exe version 1.0.0.0\r\n"), std::string::npos);
    EXPECT_NE(run.out.find("Component control.dll version 1.0.0.0\r\n"), std::string::npos);
    EXPECT_NE(run.out.find("Component service.sys (file not present)\r\n"), std::string::npos);
    EXPECT_NE(run.out.find("Component lodisk.dll (file not present)\r\n"), std::string::npos);

    // The log is named after the threat with the slash and the blank dropped: "W32/Worm A" becomes
    // Veltrin_W32WormA.log.
    const std::string log = ReadFileBytes(temp / L"Veltrin_W32WormA.log");
    const std::string stamp = R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\t)";
    EXPECT_TRUE(
        std::regex_search(log, std::regex(stamp + "Veltrin Remedy Tool version 1\\.0\r\n")));
    EXPECT_TRUE(std::regex_search(log, std::regex(stamp + "This tool will detect W32/Worm A")));
    EXPECT_TRUE(std::regex_search(
        log, std::regex(stamp + "Component qmxi\\.dll \\(file not present\\)\r\n")));
    // The log ends with a stamped empty record, a blank line, sixty dashes and a blank line.
    EXPECT_TRUE(std::regex_search(log, std::regex("\r\n" + stamp + "\r\n\r\n-{60}\r\n\r\n$")))
        << log;
    // Every line feed in the log must follow a carriage return.
    EXPECT_EQ(std::regex_search(log, std::regex("[^\r]\n")), false) << "bare line feed in the log";
}

TEST_F(CliRun, WithoutDebugTheComponentLinesOnlyReachTheLog) {
    WriteConfig("<name>Quiet</name>");
    const ProcessResult run = Run(L"-exit");
    // Without -debug no component line reaches the console, yet the log still holds them, each
    // after its stamp's tab.
    EXPECT_EQ(run.out.find("Component "), std::string::npos);
    EXPECT_NE(
        ReadFileBytes(temp / L"Veltrin_Quiet.log").find("\tComponent cli.exe version 1.0.0.0"),
        std::string::npos);
}
