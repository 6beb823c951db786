/*
 * Google Test checks for the control object and the shared helpers, covering the whole path from
 * configuration to output. It checks how Printf routes by target and debug setting to a callback,
 * redirected streams, a message pipe and a time-stamped log. It checks how ReadConfigFile refuses
 * bad, oversized and deeply nested files and reads the service, name, description and log path. It
 * also checks the Welcome and CloseLog text, copying, and the system helpers. Most tests build the
 * configuration in a scratch folder, and LoggedControl bundles that setup with a log file in the
 * same folder.
 */
#include "TamberControl.h"

#include "Config.h"
#include "ScopedHandles.h"
#include "SystemInfo.h"
#include "CapturedOutput.h"
#include "Output.h"
#include "TestSupport.h"
#include "Text.h"

#include <winioctl.h>

#include <gtest/gtest.h>

#include <regex>

using namespace veltrin;
using namespace veltrin::test;

namespace {

// A control object whose configuration names a log file in a scratch folder.
struct LoggedControl {
    // Declared first, so it is built before the log path that uses it and destroyed after the
    // control, whose destructor closes the log inside it.
    ScratchFolder folder;
    TamberControl control;
    std::wstring log = folder / L"run.log";

    // A successful read also opens the log, so every LoggedControl writes its stamped records to
    // run.log.
    explicit LoggedControl(const std::string& body = "<name>Test</name>") {
        const std::wstring config = folder / L"config.xml";
        WriteFileBytes(config, ConfigText(body + "<logfile>" + WideToNarrow(log) + "</logfile>"));
        EXPECT_EQ(control.ReadConfigFile(config.c_str()), 0u);
    }
};

// Each stamped log record starts with a date, a time and a tab.
const char kStamp[] = R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\t)";

}  // namespace

// Without debug, the log target stays off the console; with debug, it reaches the console. An
// unknown target (7) reaches it in neither case.
TEST(TamberControlPrintf, ConsoleTargetsReachTheCallbackByDebugSetting) {
    struct Case {
        int target;
        bool debug;
        bool reachesConsole;
    } cases[] = {
        {TamberControl::printf_error, false, true},
        {TamberControl::printf_output, false, true},
        {TamberControl::printf_log, false, false},
        {TamberControl::printf_log, true, true},
        {7, true, false},
    };
    for (const Case& c : cases) {
        CapturedOutput captured;
        TamberControl control;
        control.SetPrintfCallback(&CapturedOutput::Callback, &captured);
        control.SetDebug(c.debug);
        // `%S` takes a narrow string in a wide format, so the expected line is "w=n 42" with no
        // line break added.
        control.Printf(TamberControl::printftarget(c.target), L"%s=%S %d", L"w", "n", 42);
        if (c.reachesConsole) {
            ASSERT_EQ(captured.lines.size(), 1u) << "target " << c.target;
            EXPECT_EQ(captured.lines[0], L"w=n 42");
        } else {
            EXPECT_TRUE(captured.lines.empty()) << "target " << c.target;
        }
    }
}

// Clearing the callback sends the text back to stdout, so nothing reaches the released capture.
TEST(TamberControlPrintf, NullCallbackGoesBackToStreams) {
    TamberControl control;
    CapturedOutput captured;
    control.SetPrintfCallback(&CapturedOutput::Callback, &captured);
    control.SetPrintfCallback(nullptr, nullptr);
    control.Printf(TamberControl::printf_output, L"to stdout\n");
    EXPECT_TRUE(captured.lines.empty());
}

namespace {
// Builds a route with only a console stream, so RouteOutput's handling of a redirected console is
// tested on its own.
void Route(FILE* console, const wchar_t* format, ...) {
    OutputRoute route;
    route.console = console;
    va_list args;
    va_start(args, format);
    RouteOutput(route, format, args);
    va_end(args);
}
}  // namespace

// A console stream that is not a console (a file, NUL) gets each message in one write: what the
// stream still holds goes first, and its text mode turns line feeds into CR LF as before.
TEST(TamberControlPrintf, RedirectedStreamKeepsOrderAndTextMode) {
    ScratchFolder folder;
    const std::wstring path = folder / L"console.txt";
    {
        UniqueStream stream{_wfopen(path.c_str(), L"w")};
        ASSERT_TRUE(stream);
        std::fputs("before\n", stream.get());
        Route(stream.get(), L"%s %d\n", L"line", 1);
        std::fputs("after\n", stream.get());
        Route(stream.get(), L"last");
    }
    // The text-mode stream turns each line feed into CR LF, and "last" keeps no line break of its
    // own.
    EXPECT_EQ(ReadFileBytes(path), "before\r\nline 1\r\nafter\r\nlast");
}

TEST(TamberControlPrintf, PipeCarriesPrefixedUtf16Messages) {
    // The process id makes the pipe name unique among concurrent test runs.
    const std::wstring name =
        L"\\\\.\\pipe\\VeltrinRemedyToolTest" + std::to_wstring(GetCurrentProcessId());
    UniqueHandle server(CreateNamedPipeW(name.c_str(), PIPE_ACCESS_INBOUND,
                                         PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT, 1,
                                         4096, 4096, 0, nullptr));
    ASSERT_TRUE(server);
    ScratchFolder folder;
    const std::wstring config = folder / L"config.xml";
    const std::wstring log = folder / L"service.log";
    WriteFileBytes(config, ConfigText("<logfile>" + WideToNarrow(log) + "</logfile>"));
    {
        TamberControl control(name.c_str());
        // The client end is already open, so this call only completes the connection; its result
        // is not needed.
        ConnectNamedPipe(server.get(), nullptr);
        // The service never opens a log of its own: its text reaches the front end's log.
        EXPECT_EQ(control.ReadConfigFile(config.c_str()), 0u);
        // Having a pipe means ReadConfigFile opens no log file at all.
        EXPECT_FALSE(FileExists(log));

        control.Printf(TamberControl::printf_error, L"err %d\n", 1);
        control.Printf(TamberControl::printf_output, L"out %S\n", "2");
        control.Printf(TamberControl::printf_log, L"log\n");  // debug off: still sent
        control.Printf(TamberControl::printftarget(9), L"other\n");
        control.CloseLog();
        control.Printf(TamberControl::printf_output, L"after close\n");
    }
    std::vector<std::wstring> messages;
    // Each Printf arrives as one message. Reading stops when ReadFile fails after the client end
    // is closed and the pipe is empty.
    for (;;) {
        wchar_t buffer[2048];
        DWORD read = 0;
        if (!ReadFile(server.get(), buffer, sizeof(buffer), &read, nullptr)) break;
        messages.emplace_back(buffer, read / sizeof(wchar_t));
    }
    // Each message starts with its target's letter. Target 9 is sent like the log target. CloseLog
    // adds its three lines, and nothing follows the close.
    const std::vector<std::wstring> expected = {L"eerr 1\n",
                                                L"oout 2\n",
                                                L"llog\n",
                                                L"lother\n",
                                                L"o\n",
                                                L"oScan completed.\n",
                                                L"l\n\n" + std::wstring(60, L'-') + L"\n\n"};
    EXPECT_EQ(messages, expected);
}

// Traces the stamping: one stamp per call, not per line. A lone "\n" is unstamped, and an empty
// format writes nothing. "\n\n" and "%s\n" (whose text is two line feeds) are stamped. CloseLog's
// "\n" is unstamped, while "Scan completed." and the rule are stamped.
TEST(TamberControlLog, RecordsAreStampedExceptEmptyAndSingleLineFeed) {
    LoggedControl run;
    run.control.Printf(TamberControl::printf_output, L"first line\nsecond line\n");
    run.control.Printf(TamberControl::printf_output, L"\n");
    run.control.Printf(TamberControl::printf_output, L"");
    run.control.Printf(TamberControl::printf_log, L"\n\n");
    run.control.Printf(TamberControl::printf_error, L"%s\n", L"\n");  // only the format counts
    run.control.CloseLog();
    const std::string log = ReadFileBytes(run.log);
    const std::string hyphens(60, '-');
    const std::regex expected(std::string("") + kStamp + "first line\r\nsecond line\r\n" + "\r\n" +
                              kStamp + "\r\n\r\n" + kStamp + "\r\n\r\n" + "\r\n" + kStamp +
                              "Scan completed.\r\n" + kStamp + "\r\n\r\n" + hyphens + "\r\n\r\n");
    EXPECT_TRUE(std::regex_match(log, expected)) << log;
}

TEST(TamberControlLog, AppendsToAnExistingLog) {
    ScratchFolder folder;
    WriteFileBytes(folder / L"run.log", "earlier run\r\n");
    const std::wstring config = folder / L"config.xml";
    WriteFileBytes(config,
                   ConfigText("<logfile>" + WideToNarrow(folder / L"run.log") + "</logfile>"));
    TamberControl control;
    ASSERT_EQ(control.ReadConfigFile(config.c_str()), 0u);
    control.Printf(TamberControl::printf_output, L"next\n");
    control.CloseLog();
    // The earlier run's bytes are still at the start, so the log is opened for appending.
    EXPECT_EQ(ReadFileBytes(folder / L"run.log").rfind("earlier run\r\n", 0), 0u);
}

// The log's folder does not exist. The failure reaches the console through printf_error, and the
// read still returns 0.
TEST(TamberControlLog, UnopenableLogIsReportedAndTheReadSucceeds) {
    ScratchFolder folder;
    const std::wstring config = folder / L"config.xml";
    const std::wstring log = folder / L"missing\\folder\\run.log";
    WriteFileBytes(config, ConfigText("<logfile>" + WideToNarrow(log) + "</logfile>"));
    CapturedOutput captured;
    TamberControl control;
    control.SetPrintfCallback(&CapturedOutput::Callback, &captured);
    EXPECT_EQ(control.ReadConfigFile(config.c_str()), 0u);
    EXPECT_EQ(captured.text(), L"Failed to open log file '" + log + L"'.\n\n");
}

TEST(TamberControlLog, LogPathIsExpandedAndDefaultsToTemp) {
    ScratchFolder folder;
    // TEMP has no trailing backslash because the default path adds one; the custom variable keeps
    // its own, so "%VRT_LOG_FOLDER%given.log" lands in the folder.
    ScopedEnvironment temp(L"TEMP", folder.path().substr(0, folder.path().size() - 1));
    ScopedEnvironment where(L"VRT_LOG_FOLDER", folder.path());
    struct Case {
        std::string body;
        std::wstring expectedLog;
    } cases[] = {
        {"<name>W32/Worm A</name><logfile>%VRT_LOG_FOLDER%given.log</logfile>", L"given.log"},
        {"<name>W32/Worm A</name><logfile></logfile>", L"Veltrin_W32WormA.log"},
        {"<name>a.b c/d</name>", L"Veltrin_abcd.log"},
        {"<description>no name</description>", L"Veltrin_cleaner.log"},
    };
    for (const Case& c : cases) {
        const std::wstring config = folder / L"config.xml";
        WriteFileBytes(config, ConfigText(c.body));
        {
            TamberControl control;
            ASSERT_EQ(control.ReadConfigFile(config.c_str()), 0u);
            // Something is written, and the control's destruction at the end of the block closes
            // the log before the file is checked.
            control.Printf(TamberControl::printf_output, L"x\n");
        }
        EXPECT_TRUE(FileExists(folder / c.expectedLog)) << c.body;
        DeleteFileW((folder / c.expectedLog).c_str());
    }
}

// Only ASCII letters, digits and hyphens are kept. The underscore, the dot, spaces, slashes and
// the two UTF-8 bytes of "é" are dropped, and a null name gives "cleaner".
TEST(DefaultLogPath, KeepsLettersDigitsAndHyphens) {
    EXPECT_EQ(DefaultLogPath("W32/Worm A"), L"%TEMP%\\Veltrin_W32WormA.log");
    EXPECT_EQ(DefaultLogPath("a.b c/d"), L"%TEMP%\\Veltrin_abcd.log");
    EXPECT_EQ(DefaultLogPath("Trojan-X_9"), L"%TEMP%\\Veltrin_Trojan-X9.log");
    EXPECT_EQ(DefaultLogPath("\xc3\xa9z"), L"%TEMP%\\Veltrin_z.log");
    EXPECT_EQ(DefaultLogPath(nullptr), L"%TEMP%\\Veltrin_cleaner.log");
}

// All parse failures map to ERROR_INVALID_DATA. The 17 MiB file exceeds the 16 MiB limit, and the
// 6000-deep document is stopped by the depth check. No failure leaves a name behind.
TEST(TamberControlConfig, UnreadableDocumentsGiveTheMappedCode) {
    ScratchFolder folder;
    struct Case {
        const char* what;
        std::string bytes;
        DWORD code;
    } cases[] = {
        {"empty", "", ERROR_INVALID_DATA},
        {"not well-formed", "<veltrin><name>x</veltrin>", ERROR_INVALID_DATA},
        {"truncated", ConfigText("<name>x</name>").substr(0, 30), ERROR_INVALID_DATA},
        {"binary", std::string("\x00\x01\xff\xfe<veltrin/>\x00", 14), ERROR_INVALID_DATA},
        {"very large", "<veltrin>" + std::string(17 * 1024 * 1024, ' ') + "</veltrin>",
         ERROR_NOT_ENOUGH_MEMORY},
        {"nested 6000 deep",
         [] {
             std::string deep;
             for (int i = 0; i < 6000; ++i) deep += "<a>";
             for (int i = 0; i < 6000; ++i) deep += "</a>";
             return "<veltrin>" + deep + "</veltrin>";
         }(),
         ERROR_INVALID_DATA},
    };
    for (const Case& c : cases) {
        const std::wstring path = folder / L"config.xml";
        WriteFileBytes(path, c.bytes);
        TamberControl control;
        EXPECT_EQ(control.ReadConfigFile(path.c_str()), c.code) << c.what;
        EXPECT_EQ(control.GetName(), nullptr) << c.what;
    }
    TamberControl control;
    // The missing file's error comes from _wfopen's Windows error, not from the parser.
    EXPECT_EQ(control.ReadConfigFile((folder / L"absent.xml").c_str()),
              DWORD(ERROR_FILE_NOT_FOUND));
}

// The size of a file past 4 GiB does not wrap into the allowed range: a sparse file whose first
// bytes are a complete configuration is refused like any other file over the limit.
TEST(TamberControlConfig, AFileJustOverFourGibibytesIsTooLarge) {
    // The first bytes are a valid configuration; only the length makes the file too large.
    ScratchFolder folder;
    const std::wstring path = folder / L"config.xml";
    WriteFileBytes(path, ConfigText("<name>Sparse</name>"));
    {
        UniqueHandle file(
            CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr));
        ASSERT_TRUE(file);
        DWORD ignored = 0;
        // Marking the file sparse keeps the extended length from being written out to disk where
        // the file system supports it.
        DeviceIoControl(file.get(), FSCTL_SET_SPARSE, nullptr, 0, nullptr, 0, &ignored, nullptr);
        LARGE_INTEGER end;
        // 4 GiB plus 148 bytes; a 32-bit length would wrap to 148, well inside the limit.
        end.QuadPart = (4LL << 30) + 148;
        ASSERT_TRUE(SetFilePointerEx(file.get(), end, nullptr, FILE_BEGIN));
        ASSERT_TRUE(SetEndOfFile(file.get()));
    }
    TamberControl control;
    EXPECT_EQ(control.ReadConfigFile(path.c_str()), DWORD(ERROR_NOT_ENOUGH_MEMORY));
    EXPECT_EQ(control.GetName(), nullptr);
}

// Nesting is counted as the parser reads the markup: what it does not read as an element start or
// end (comments, CDATA, declarations, quoted values) neither deepens nor closes.
TEST(TamberControlConfig, NestingDepthFollowsTheParsersReadingOfMarkup) {
    // The depth is the deepest level of open elements reached. Counting stops at the first NUL,
    // because the text is passed as a C string.
    struct Case {
        const char* what;
        std::string text;
        int depth;
    } cases[] = {
        {"plain", "<a><b/><c x='1'>text</c></a><d/>", 2},
        {"end tag in a comment", "<a><!-- </a> --><b><c/></b></a>", 3},
        {"end tag in a quoted value", "<a x=\"</a>\"><b y='/>'><c/></b></a>", 3},
        {"end tag in CDATA", "<a><![CDATA[</a>]]><b><c/></b></a>", 3},
        {"end tag in the declaration", "<?xml version=\"</a>\"?><a><b><c/></b></a>", 3},
        {"unknown markup", "<a><!DOCTYPE x><? pi ?><b><c/></b></a>", 3},
        {"unclosed", "<a><b><c>", 3},
        {"up to a NUL only", std::string("<a></a>\0<b><c><d>", 17), 1},
    };
    for (const Case& c : cases) EXPECT_EQ(XmlNestingDepth(c.text.c_str(), 100), c.depth) << c.what;

    // Tricks that hide end tags from the parser do not hide the depth; counting stops past the
    // limit.
    std::string hidden;
    // Each repetition opens an element whose quoted value and comment hide the end tags. The depth
    // grows by one per repetition and is cut off at the limit plus one (257).
    for (int i = 0; i < 5000; ++i) hidden += "<a x='></a>'><!-- </a> -->";
    EXPECT_EQ(XmlNestingDepth(hidden.c_str(), 256), 257);
}

// Only the last options element counts, and only an attribute spelled exactly "service". Its value
// must be one of ConfigBool's true words in any ASCII case.
TEST(TamberControlConfig, ServiceIsTakenFromEveryOptionsElementInTurn) {
    struct Case {
        std::string options;
        bool service;
    } cases[] = {
        {"<options service=\"yes\"/><options archive=\"on\"/>", false},
        {"<options service=\"no\"/><options service=\"TRUE\"/>", true},
        {"<options service=\"On\"/>", true},
        {"<options service=\"1\"/>", true},
        {"<options service=\"y\"/>", false},
        {"<options service=\"enabled\"/>", false},
        {"<options service=\"\"/>", false},
        {"<options Service=\"yes\"/>", false},
    };
    for (const Case& c : cases) {
        LoggedControl run("<name>x</name>" + c.options);
        EXPECT_EQ(run.control.IsService(), c.service) << c.options;
    }
}

// Words must match exactly: surrounding spaces or extra letters make them false, and a null value
// is false.
TEST(ConfigBool, TrueWordsInAnyAsciiCase) {
    for (const char* yes : {"1", "on", "ON", "yes", "Yes", "true", "tRuE"})
        EXPECT_TRUE(ConfigBool(yes)) << yes;
    for (const char* no : {"", "0", "no", "y", "enabled", "true ", " 1", "onn"})
        EXPECT_FALSE(ConfigBool(no)) << no;
    EXPECT_FALSE(ConfigBool(nullptr));
}

// Text is taken only when it is the element's first node. An empty element, or a name nested under
// another element, gives null.
TEST(TamberControlConfig, NameAndDescriptionOnlyFromLeadingText) {
    struct Case {
        std::string body;
        const char* name;
        const char* description;
    } cases[] = {
        {"<name>Worm</name><description>Text</description>", "Worm", "Text"},
        {"<name><b>x</b>Worm</name>", nullptr, nullptr},
        {"<name/><description></description>", nullptr, nullptr},
        {"<other><name>Nested</name></other>", nullptr, nullptr},
    };
    for (const Case& c : cases) {
        LoggedControl run(c.body);
        const char* name = run.control.GetName();
        const char* description = run.control.GetDescription();
        EXPECT_STREQ(name, c.name) << c.body;
        EXPECT_STREQ(description, c.description) << c.body;
    }
    // An object that never read a configuration returns null from both getters.
    TamberControl unread;
    EXPECT_EQ(unread.GetName(), nullptr);
    EXPECT_EQ(unread.GetDescription(), nullptr);
}

TEST(TamberControlWelcome, BannerThreatDescriptionWindowsAndComponents) {
    CapturedOutput captured;
    LoggedControl run("<name>Worm</name><description>About it</description>");
    run.control.SetPrintfCallback(&CapturedOutput::Callback, &captured);
    run.control.SetDebug(true);
    run.control.Welcome();
    // Two banner lines, a name line and a description line, the Windows line, and seven component
    // lines. Debug is on, so the log-target lines are captured as well.
    ASSERT_EQ(captured.lines.size(), 2u + 2u + 1u + 7u);
    EXPECT_EQ(captured.lines[0], L"Veltrin Remedy Tool version 1.0\n");
    EXPECT_EQ(captured.lines[1].substr(captured.lines[1].size() - 2), L"\n\n");
    EXPECT_EQ(captured.lines[2],
              L"This tool will detect Worm and remove it from this computer.\n\n");
    EXPECT_EQ(captured.lines[3], L"About it\n\n");
    EXPECT_TRUE(std::regex_match(WideToNarrow(captured.lines[4]),
                                 std::regex(R"(Windows version \d+\.\d+ SP \d+\.\d+ .* build \d+ )"
                                            R"(SM=0x[0-9a-f]+ PT=0x[0-9a-f]+ (Win32|WOW64)\n)")))
        << WideToNarrow(captured.lines[4]);
    // The components are looked up in the test program's folder, where the build puts what it
    // has built so far; every file there carries our version resource.
    const wchar_t* const components[] = {L"cli.exe",  L"control.dll", L"service.sys", L"fsra.dll",
                                         L"nubx.dll", L"qmxi.dll",    L"lodisk.dll"};
    for (size_t i = 0; i < 7; ++i) {
        const bool present = FileExists(BinFolder() + components[i]);
        EXPECT_EQ(captured.lines[5 + i],
                  std::wstring(L"Component ") + components[i] +
                      (present ? L" version 1.0.0.0\n" : L" (file not present)\n"));
    }
    EXPECT_TRUE(FileExists(BinFolder() + L"control.dll"));
}

TEST(TamberControlWelcome, BeforeConfigAndWithoutName) {
    {
        CapturedOutput captured;
        TamberControl control;
        control.SetPrintfCallback(&CapturedOutput::Callback, &captured);
        // Without a configuration, only the two banner lines reach the console.
        control.Welcome();  // debug off: the log-target lines stay off the console
        EXPECT_EQ(captured.lines.size(), 2u);
    }
    CapturedOutput captured;
    LoggedControl run("<description>d</description>");
    run.control.SetPrintfCallback(&CapturedOutput::Callback, &captured);
    run.control.Welcome();
    ASSERT_GE(captured.lines.size(), 3u);
    // The configuration has no name, so the name line prints "(null)".
    EXPECT_EQ(captured.lines[2],
              L"This tool will detect (null) and remove it from this computer.\n\n");
    run.control.CloseLog();
    // The log holds the Windows line and the component lines even without -debug.
    const std::string log = ReadFileBytes(run.log);
    // The tab from the stamp shows that these lines were written as log records.
    EXPECT_NE(log.find("\tWindows version "), std::string::npos);
    EXPECT_NE(log.find("\tComponent fsra.dll (file not present)\r\n"), std::string::npos);
}

// A configuration marked for the service, read with no pipe, is the front end of a service scan,
// so CloseLog prints nothing.
TEST(TamberControlCloseLog, FrontEndOfAServiceScanPrintsNothing) {
    CapturedOutput captured;
    LoggedControl run("<options service=\"yes\"/>");
    run.control.SetPrintfCallback(&CapturedOutput::Callback, &captured);
    run.control.CloseLog();
    EXPECT_TRUE(captured.lines.empty());
    // A second call finds nothing left to close.
    run.control.CloseLog();
    EXPECT_TRUE(captured.lines.empty());
}

// Each call prints "\n" and "Scan completed.\n" to the console. The rule uses the log target and
// stays off the console, and the second call leaves the closed log unchanged.
TEST(TamberControlCloseLog, SecondCallPrintsAgainOnTheConsoleOnly) {
    CapturedOutput captured;
    LoggedControl run;
    run.control.SetPrintfCallback(&CapturedOutput::Callback, &captured);
    run.control.CloseLog();
    const std::string logAfterFirst = ReadFileBytes(run.log);
    run.control.CloseLog();
    EXPECT_EQ(captured.text(), L"\nScan completed.\n\nScan completed.\n");
    EXPECT_EQ(ReadFileBytes(run.log), logAfterFirst);
}

// A copy and an assigned object both keep the parsed document. Their destruction at the end of the
// block does not stop the original from writing to the log.
TEST(TamberControlCopy, CopiesShareStreamsAndCloseThemOnce) {
    LoggedControl run("<name>Copied</name>");
    {
        TamberControl copy(run.control);
        EXPECT_STREQ(copy.GetName(), "Copied");
        copy.Printf(TamberControl::printf_output, L"from copy\n");
        TamberControl assigned;
        assigned = run.control;
        EXPECT_STREQ(assigned.GetName(), "Copied");
    }
    // The copies are gone and closed their share; the original still writes.
    run.control.Printf(TamberControl::printf_output, L"from original\n");
    run.control.CloseLog();
    const std::string log = ReadFileBytes(run.log);
    EXPECT_NE(log.find("from copy\r\n"), std::string::npos);
    EXPECT_NE(log.find("from original\r\n"), std::string::npos);
}

TEST(SystemHelpers, ErrorTextModuleFolderAndVersion) {
    const std::wstring notFound = ErrorText(ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(notFound.rfind(L"2: ", 0), 0u);
    EXPECT_GT(notFound.size(), 3u);
    EXPECT_NE(notFound.back(), L'\n');
    EXPECT_NE(notFound.back(), L'\r');
    // A code with no system message gives only its decimal form (0x2004ABCD is 537177037).
    EXPECT_EQ(ErrorText(0x2004ABCDu), L"537177037");
    EXPECT_EQ(GetModuleFolder(), BinFolder());
    EXPECT_EQ(GetModuleFolder().back(), L'\\');
    OSVERSIONINFOW info = {};
    info.dwOSVersionInfoSize = sizeof(info);
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    ASSERT_TRUE(GetVersionExW(&info));
    EXPECT_EQ(WindowsVersion(), int(info.dwMajorVersion * 100 + info.dwMinorVersion));
}
