// The relay of the scan service's output, over real message-mode pipes: what a service writes is
// handed to the front end's control object, whose own output goes into a second pipe of the test
// so that the target of every relayed message can be read back from its prefix.
#include "ScanService.h"

#include "SystemInfo.h"
#include "TestSupport.h"
#include "Text.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <regex>
#include <thread>

using namespace veltrin;
using namespace veltrin::test;

namespace {

std::wstring UniquePipeName(const wchar_t* role) {
    static LONG counter = 0;
    return L"\\\\.\\pipe\\VeltrinRelayTest-" + std::wstring(role) + L"-" +
           std::to_wstring(GetCurrentProcessId()) + L"-" +
           std::to_wstring(InterlockedIncrement(&counter));
}

// A pipe message as the service writes it: prefix and text in UTF-16LE, nothing else.
std::string Message(const std::wstring& units) {
    return std::string(reinterpret_cast<const char*>(units.data()), units.size() * sizeof(wchar_t));
}

// The front end's control object, printing into a pipe of the test.
class FrontEnd {
public:
    FrontEnd() : name_(UniquePipeName(L"frontend")) {
        server_.reset(CreateNamedPipeW(name_.c_str(), PIPE_ACCESS_INBOUND,
                                       PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT, 1,
                                       65536, 65536, 0, nullptr));
        EXPECT_TRUE(server_);
        control_ = std::make_unique<TamberControl>(name_.c_str());
        reader_ = std::thread([this] {
            std::wstring buffer(32768, L'\0');
            DWORD bytes = 0;
            while (ReadFile(server_.get(), &buffer[0], DWORD(buffer.size() * 2), &bytes, nullptr)) {
                messages_.push_back(buffer.substr(0, bytes / 2));
            }
        });
    }
    ~FrontEnd() {
        control_.reset();
        reader_.join();
    }
    TamberControl& control() { return *control_; }
    // Everything the control object printed so far, once it has closed its pipe.
    std::vector<std::wstring> Close() {
        control_.reset();
        reader_.join();
        reader_ = std::thread([] {});
        return messages_;
    }

private:
    std::wstring name_;
    UniqueHandle server_;
    std::unique_ptr<TamberControl> control_;
    std::thread reader_;
    std::vector<std::wstring> messages_;
};

// Relays the messages, written by a service stand-in that then closes the pipe.
RelayOutcome Relay(
    TamberControl& control, const std::vector<std::string>& messages, bool debug, FILE* spinner,
    const std::function<DWORD()>& stopService = [] { return DWORD(0); },
    const std::function<void()>& allWritten = nullptr) {
    const std::wstring name = UniquePipeName(L"service");
    UniqueHandle pipe = CreateRelayPipe(name.c_str());
    EXPECT_TRUE(pipe) << GetLastError();
    UniqueHandle client(
        CreateFileW(name.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr));
    EXPECT_TRUE(client) << GetLastError();
    std::thread writer([&] {
        for (const std::string& message : messages) {
            DWORD written = 0;
            EXPECT_TRUE(
                WriteFile(client.get(), message.data(), DWORD(message.size()), &written, nullptr));
        }
        if (allWritten) allWritten();
        client.reset();
    });
    const RelayOutcome outcome =
        RelayServiceOutput(control, pipe.get(), debug, spinner, stopService);
    writer.join();
    return outcome;
}

// A scratch file standing in for standard error, where the spinner turns.
struct SpinnerFile {
    ScratchFolder folder;
    std::wstring path = folder / L"spinner.txt";
    FILE* stream = _wfopen(path.c_str(), L"wb");
    ~SpinnerFile() {
        if (stream) std::fclose(stream);
    }
    std::string Text() {
        std::fflush(stream);
        return ReadFileBytes(path);
    }
};

const std::wstring kRestart = L"The computer must be restarted in order to complete the cleanup.\n";

}  // namespace

TEST(ScanServiceRelay, MessagesKeepTargetAndTextAndProgressTurnsTheSpinner) {
    FrontEnd frontEnd;
    SpinnerFile spinner;
    const std::vector<std::string> sent = {
        Message(L"eError text\n"),
        Message(L"oOutput text\n"),
        Message(L"lLog text\n"),
        Message(L"xUnknown prefix\n"),
        Message(L"o"),     // no text
        std::string("o"),  // not even one code unit
        Message(L"o\tC:\\scanned\\one"),
        Message(L"l\tC:\\scanned\\two"),
        Message(L"o\n"),
        Message(L"o\tthree"),
        Message(L"o\tfour"),
        Message(L"o\tfive"),
        Message(L"oText with %s and %d in it\n"),
    };
    const RelayOutcome outcome = Relay(frontEnd.control(), sent, false, spinner.stream);
    EXPECT_FALSE(outcome.restartRequired);
    EXPECT_FALSE(outcome.serviceStopped);

    const std::vector<std::wstring> relayed = frontEnd.Close();
    const std::vector<std::wstring> expected = {
        L"eError text\n", L"oOutput text\n",
        L"lLog text\n",   L"lUnknown prefix\n",
        L"o\n",           L"oText with %s and %d in it\n",
    };
    ASSERT_GE(relayed.size(), expected.size());
    EXPECT_EQ(std::vector<std::wstring>(relayed.begin(), relayed.begin() + expected.size()),
              expected);
    // Hyphen first: the position moves before the character is shown.
    EXPECT_EQ(spinner.Text(), "-\r\\\r|\r/\r-\r");
}

TEST(ScanServiceRelay, LogRecordsAndProgressInDebugMode) {
    ScratchFolder folder;
    const std::wstring config = folder / L"config.xml";
    const std::wstring log = folder / L"run.log";
    WriteFileBytes(config, "<?xml version=\"1.0\"?>\n<veltrin><logfile>" + WideToNarrow(log) +
                               "</logfile></veltrin>\n");
    SpinnerFile spinner;
    {
        TamberControl control;
        ASSERT_EQ(control.ReadConfigFile(config.c_str()), 0u);
        Relay(control,
              {Message(L"o\n"), Message(L"oLine\n"), Message(L"l\n\n"), Message(L"o\tC:\\item")},
              true, spinner.stream);
        Relay(control, {Message(L"o\tC:\\quiet")}, false, spinner.stream);
    }
    const std::string stamp = R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\t)";
    const std::string text = ReadFileBytes(log);
    // A lone line feed gets no time stamp; every other text does, a progress line in debug mode
    // too, tab and all. Without debug the progress line is neither shown nor logged.
    EXPECT_TRUE(std::regex_search(text, std::regex("^\r\n" + stamp + "Line\r\n" + stamp +
                                                   "\r\n\r\n" + stamp + "\tC:\\\\item")))
        << text;
    EXPECT_EQ(text.find("quiet"), std::string::npos) << text;
    EXPECT_EQ(spinner.Text(), "-\r");
}

TEST(ScanServiceRelay, OnlyTheWholeRestartMessageAloneCounts) {
    const std::wstring cut = kRestart.substr(0, kRestart.size() - 1);
    const struct {
        const char* what;
        std::vector<std::string> messages;
        bool restart;
    } cases[] = {
        {"the message", {Message(L"o" + kRestart)}, true},
        {"as error text", {Message(L"e" + kRestart)}, true},
        {"among other messages",
         {Message(L"oBefore\n"), Message(L"o" + kRestart), Message(L"oAfter\n")},
         true},
        {"split in two", {Message(L"o" + cut), Message(L"o\n")}, false},
        {"with more text", {Message(L"o" + kRestart + L"More\n")}, false},
        {"without its line feed", {Message(L"o" + cut)}, false},
        {"none", {Message(L"oScan completed.\n")}, false},
    };
    for (const auto& c : cases) {
        FrontEnd frontEnd;
        SpinnerFile spinner;
        EXPECT_EQ(Relay(frontEnd.control(), c.messages, false, spinner.stream).restartRequired,
                  c.restart)
            << c.what;
    }
}

TEST(ScanServiceRelay, LongMessageArrivesInPiecesEachWithItsOwnPrefix) {
    FrontEnd frontEnd;
    SpinnerFile spinner;
    // 2048 code units fill the 4096-byte buffer: the unit after them starts the next piece.
    const std::wstring first(2047, L'a');
    const std::wstring rest(1000, L'b');
    const RelayOutcome outcome =
        Relay(frontEnd.control(), {Message(L"o" + first + L"e" + rest), Message(L"oNext\n")}, false,
              spinner.stream);
    EXPECT_FALSE(outcome.restartRequired);
    const std::vector<std::wstring> relayed = frontEnd.Close();
    ASSERT_GE(relayed.size(), 3u);
    EXPECT_EQ(relayed[0], L"o" + first);
    EXPECT_EQ(relayed[1], L"e" + rest);
    EXPECT_EQ(relayed[2], L"oNext\n");
}

// Stops are process-wide and never cleared: this test comes last.
TEST(ScanServiceRelay, StopRequestIsPassedOnWhileTheRelayGoesOn) {
    FrontEnd frontEnd;
    SpinnerFile spinner;
    frontEnd.control().StopScan(0);

    // The service stops only after writing far more than the pipe holds: the relay must go on
    // reading while the stop waits.
    std::vector<std::string> lastLines;
    for (int i = 0; i < 200; ++i)
        lastLines.push_back(Message(L"o\tC:\\file number " + std::to_wstring(i)));
    lastLines.push_back(Message(L"oScan stopped by user.\n"));
    UniqueHandle lastLineRead(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    std::atomic<int> calls{0};
    RelayOutcome outcome = Relay(
        frontEnd.control(), lastLines, false, spinner.stream,
        [&] {
            ++calls;
            return WaitForSingleObject(lastLineRead.get(), 20000) == WAIT_OBJECT_0
                       ? DWORD(0)
                       : DWORD(ERROR_TIMEOUT);
        },
        [&] { SetEvent(lastLineRead.get()); });
    EXPECT_TRUE(outcome.serviceStopped);
    EXPECT_EQ(calls, 1) << "a stop in progress is awaited, a stopped service not stopped again";

    // A stop that fails is reported and tried again with the next message; the relay goes on.
    calls = 0;
    outcome = Relay(frontEnd.control(), {Message(L"oOne\n"), Message(L"oTwo\n")}, false,
                    spinner.stream, [&] {
                        ++calls;
                        return DWORD(ERROR_TIMEOUT);
                    });
    EXPECT_FALSE(outcome.serviceStopped);
    EXPECT_GE(calls, 1);
    const std::vector<std::wstring> relayed = frontEnd.Close();
    const std::wstring warning =
        L"eWarning: failed to stop service (" + ErrorText(ERROR_TIMEOUT) + L")\n";
    size_t warnings = 0;
    for (const std::wstring& message : relayed) warnings += message == warning;
    EXPECT_EQ(warnings, size_t(calls));
    for (const wchar_t* line : {L"oScan stopped by user.\n", L"oOne\n", L"oTwo\n"}) {
        EXPECT_NE(std::find(relayed.begin(), relayed.end(), line), relayed.end());
    }
}
