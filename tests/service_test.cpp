// The scan in the temporary scan service: the front end in a tool folder of its own creates the
// service through the real service control manager, and the service's output comes back through
// the pipe to the front end's console and log.
#include "ScanService.h"
#include "ScopedHandles.h"
#include "SystemInfo.h"
#include "TamberControl.h"
#include "TestSupport.h"
#include "CapturedOutput.h"
#include "TestZip.h"
#include "ToolFolderTest.h"

#include <gtest/gtest.h>

#include <tlhelp32.h>

#include <regex>

using namespace veltrin;
using namespace veltrin::test;

namespace {

const wchar_t kServiceName[] = L"VeltrinRemedyTool";
const wchar_t kPipeName[] = L"\\\\.\\pipe\\VeltrinRemedyTool";

size_t Count(const std::string& text, const std::string& part) {
    size_t count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++count;
    return count;
}

bool ServiceExists() {
    UniqueServiceHandle manager(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
    UniqueServiceHandle service(OpenServiceW(manager.get(), kServiceName, SERVICE_QUERY_STATUS));
    return bool(service);
}

// Stops and deletes the scan service when a run or a test left it behind.
void RemoveService() {
    UniqueServiceHandle manager(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
    UniqueServiceHandle service(
        OpenServiceW(manager.get(), kServiceName, SERVICE_QUERY_STATUS | SERVICE_STOP | DELETE),
        true);
    if (!service) return;
    StopServiceAndWait(service.get());
    service.reset();
    ASSERT_TRUE(WaitForServiceRemoval(manager.get(), kServiceName, 30000));
}

// The front end, the scan service, the control library, the raw-disk library and the test engine
// in a tool folder.
class ServiceRun : public ToolFolderTest {
protected:
    void SetUp() override {
        RemoveService();
        Install({L"cli.exe", L"service.sys", L"control.dll", L"lodisk.dll"}, true);
    }
    void TearDown() override { RemoveService(); }

    void Config(const std::string& body) {
        WriteFileBytes(tool / L"config.xml",
                       ConfigText("<name>Test</name><options service=\"yes\"/>" + body));
    }
};

const std::string kStamp = R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\t)";

std::string Escaped(const std::string& text) {
    return std::regex_replace(text, std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)");
}

}  // namespace

TEST_F(ServiceRun, DetectionReachesTheFrontEndsOutputAndLogOnce) {
    WriteFileBytes(files / L"EICAR.COM", qmxi::testing::kEicar);
    WriteFileBytes(files / L"CLEAN.COM", "nothing here");
    Config(FilesArea());

    const ProcessResult run = Run();
    EXPECT_EQ(run.exitCode, 0u);
    const std::string found = Found("Virus", "EICAR-Test-File", L"EICAR.COM");
    EXPECT_EQ(Count(run.out, found), 1u) << run.out;
    EXPECT_EQ(Count(run.out, "\r\nScan completed.\r\n"), 1u) << run.out;
    EXPECT_FALSE(Has(run.out, "Scan stopped by user.")) << run.out;
    // Progress is a spinner on standard error, neither printed in full nor logged.
    EXPECT_TRUE(std::regex_search(run.err, std::regex(R"([-\\|/]\r)"))) << run.err;
    EXPECT_FALSE(Has(run.err, "CLEAN.COM")) << run.err;

    const std::string log = Log();
    EXPECT_TRUE(std::regex_search(log, std::regex(kStamp + Escaped(found)))) << log;
    EXPECT_EQ(Count(log, "Scan completed."), 1u) << log;
    EXPECT_EQ(Count(log, std::string(60, '-')), 1u) << log;
    EXPECT_FALSE(Has(log, "CLEAN.COM")) << log;
    EXPECT_TRUE(Has(log, "Component service.sys version 1.0.0.0\r\n")) << log;
    EXPECT_FALSE(ServiceExists());
}

// The same archive through the scan service: the service lives on, the next area is scanned and
// the run ends as a finished scan.
TEST_F(ServiceRun, AnArchiveThatCannotBeCheckedIsReportedAndTheNextAreaIsScanned) {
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
    EXPECT_EQ(Count(run.out, Found("Virus", "EICAR-Test-File", L"EICAR.COM")), 1u) << run.out;
    EXPECT_EQ(Count(run.out, "\r\nScan completed.\r\n"), 1u) << run.out;
    EXPECT_FALSE(Has(run.out + run.err, "Warning: failed to stop service")) << run.err;
    EXPECT_FALSE(Has(run.out + run.err, "ended before its scan was done")) << run.err;
    EXPECT_FALSE(ServiceExists());
}

TEST_F(ServiceRun, FrontEndOptionsReachTheService) {
    const std::string appender = "program body VELTRIN-TEST-APPENDER appended";
    WriteFileBytes(files / L"app.com", appender);
    // The configuration named on the command line is the one the service reads.
    ScratchFolder elsewhere;
    WriteFileBytes(elsewhere / L"other.xml",
                   ConfigText("<name>Test</name><options service=\"yes\"/>" + FilesArea()));
    Config("");

    const ProcessResult run =
        Run(L"-debug -preview -reboot -config \"" + (elsewhere / L"other.xml") + L"\"");
    EXPECT_EQ(run.exitCode, 0u);
    EXPECT_TRUE(Has(run.out, "Running in preview mode - will not perform disinfection/cleanup\r\n"))
        << run.out;
    EXPECT_TRUE(Has(run.out, Found("Virus", "Test.Appender", L"app.com"))) << run.out;
    EXPECT_EQ(ReadFileBytes(files / L"app.com"), appender);
    // In debug mode progress lines are shown and logged whole.
    const std::string progress = "\t" + Narrow(files / L"app.com") + "\r\n";
    EXPECT_TRUE(Has(run.err, progress)) << run.err;
    EXPECT_TRUE(Has(Log(), progress)) << Log();
    EXPECT_FALSE(ServiceExists());
}

TEST_F(ServiceRun, LeftoverServiceIsReplaced) {
    {
        UniqueServiceHandle manager(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
        UniqueServiceHandle leftover(CreateServiceW(
            manager.get(), kServiceName, kServiceName, SERVICE_ALL_ACCESS,
            SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL,
            (tool / L"gone.exe").c_str(), nullptr, nullptr, nullptr, nullptr, nullptr));
        ASSERT_TRUE(leftover) << GetLastError();
    }
    WriteFileBytes(files / L"EICAR.COM", qmxi::testing::kEicar);
    Config(FilesArea());
    const ProcessResult run = Run();
    EXPECT_TRUE(Has(run.out, Found("Virus", "EICAR-Test-File", L"EICAR.COM")))
        << run.out << run.err;
    EXPECT_FALSE(ServiceExists());
}

TEST_F(ServiceRun, SecondInstanceIsRefusedWhileThePipeExists) {
    UniqueHandle pipe(CreateNamedPipeW(kPipeName, PIPE_ACCESS_INBOUND,
                                       PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT, 1,
                                       4096, 4096, 0, nullptr));
    ASSERT_TRUE(pipe) << GetLastError();
    WriteFileBytes(files / L"EICAR.COM", qmxi::testing::kEicar);
    Config(FilesArea());

    const ProcessResult run = Run();
    EXPECT_EQ(run.exitCode, 0u);
    EXPECT_TRUE(Has(run.err, "Error: an instance of this application is already running.\r\n"))
        << run.err;
    EXPECT_FALSE(Has(run.out, ">>>")) << run.out;
    EXPECT_FALSE(Has(run.out, "Scan completed.")) << run.out;
    EXPECT_FALSE(ServiceExists());

    // The code behind it, for a caller of the control library.
    CapturedOutput captured;
    TamberControl control;
    control.SetPrintfCallback(&CapturedOutput::Callback, &captured);
    EXPECT_EQ(control.CreateScanService(0, nullptr), DWORD(ERROR_PIPE_BUSY));
    EXPECT_EQ(captured.text(), L"Error: an instance of this application is already running.\n");
    control.SetPrintfCallback(nullptr, nullptr);
}

// Here the test program is the front end: the service is the build's own service.sys beside it,
// and reads its configuration from the test's folder, where there is none.
TEST(ScanServiceConfiguration, ReadErrorComesThroughThePipe) {
    RemoveService();
    ASSERT_FALSE(FileExists(BinFolder() + L"config.xml"))
        << "the build folder must hold no config.xml";
    ScratchFolder folder;
    const std::wstring missing = folder / L"missing.xml";
    const std::wstring notFound = ErrorText(ERROR_FILE_NOT_FOUND);
    const struct {
        std::vector<const wchar_t*> arguments;
        std::wstring error;
    } cases[] = {
        // "-config" as the last argument is ignored: config.xml of the program folder is read.
        {{L"-reboot", L"-config"}, L"Error: failed to read config file (" + notFound + L")\n\n"},
        {{L"-config", missing.c_str(), L"-uninstall"},
         L"Error: failed to read config file \"" + missing + L"\" (" + notFound + L")\n\n"},
    };
    for (const auto& c : cases) {
        CapturedOutput captured;
        {
            TamberControl control;
            control.SetPrintfCallback(&CapturedOutput::Callback, &captured);
            EXPECT_EQ(control.CreateScanService(DWORD(c.arguments.size()), c.arguments.data()), 0u);
            control.SetPrintfCallback(nullptr, nullptr);
        }
        EXPECT_EQ(captured.text(), c.error + L"\nScan completed.\n");
        EXPECT_FALSE(ServiceExists());
    }
    RemoveService();
}

namespace {

// The thread of a process that carries the name, or none.
UniqueHandle NamedThread(DWORD processId, const wchar_t* name) {
    using GetThreadDescriptionFunction = HRESULT(WINAPI*)(HANDLE, wchar_t**);
    const auto getDescription =
        reinterpret_cast<GetThreadDescriptionFunction>(reinterpret_cast<void*>(
            GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "GetThreadDescription")));
    UniqueHandle snapshot(CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0));
    if (!snapshot || getDescription == nullptr) return UniqueHandle();
    THREADENTRY32 entry = {};
    entry.dwSize = sizeof(entry);
    for (BOOL more = Thread32First(snapshot.get(), &entry); more;
         more = Thread32Next(snapshot.get(), &entry)) {
        if (entry.th32OwnerProcessID != processId) continue;
        UniqueHandle thread(OpenThread(THREAD_TERMINATE | THREAD_QUERY_LIMITED_INFORMATION, FALSE,
                                       entry.th32ThreadID));
        wchar_t* description = nullptr;
        if (!thread || FAILED(getDescription(thread.get(), &description)) || description == nullptr)
            continue;
        const bool wanted = std::wcscmp(description, name) == 0;
        LocalFree(description);
        if (wanted) return thread;
    }
    return UniqueHandle();
}

// At the first line the scan service sends, its scan thread is ended, as a thread that overflows
// its stack is ended under Wine, or its whole process, as a library's exit or a crash ends it:
// the rest of the scan's output still waits to be written.
struct ScanKiller {
    bool wholeProcess = false;
    CapturedOutput captured;
    bool killed = false;

    static void Callback(void* context, const wchar_t* format, va_list args) {
        auto* self = static_cast<ScanKiller*>(context);
        if (!self->killed) self->killed = self->Kill();
        CapturedOutput::Callback(&self->captured, format, args);
    }
    bool Kill() {
        UniqueServiceHandle manager(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
        UniqueServiceHandle service(
            OpenServiceW(manager.get(), kServiceName, SERVICE_QUERY_STATUS));
        SERVICE_STATUS_PROCESS status = {};
        DWORD needed = 0;
        if (!QueryServiceStatusEx(service.get(), SC_STATUS_PROCESS_INFO,
                                  reinterpret_cast<BYTE*>(&status), sizeof(status), &needed)) {
            return false;
        }
        if (wholeProcess) {
            UniqueHandle process(OpenProcess(PROCESS_TERMINATE, FALSE, status.dwProcessId));
            return process && TerminateProcess(process.get(), 1);
        }
        UniqueHandle scan = NamedThread(status.dwProcessId, L"VeltrinRemedyTool scan");
        return scan && TerminateThread(scan.get(), 1);
    }
};

}  // namespace

// The test program is the front end, with the build's service.sys and shipped engine.
TEST(ScanServiceBreakOff, AServiceWhoseScanThreadOrProcessDiedEndsTheRelayWithAnError) {
    ScratchFolder folder;
    // Progress lines of many files in debug mode: far more than the pipe holds.
    for (int i = 0; i < 300; ++i) {
        WriteFileBytes(folder / (L"clean-file-with-a-long-name-to-fill-the-pipe-" +
                                 std::to_wstring(i) + L".com"),
                       "clean");
    }
    WriteFileBytes(folder / L"config.xml", ConfigText("<name>Test</name><scan area=\"file\">" +
                                                      Narrow(folder.path()) + "</scan>"));
    const std::wstring config = folder / L"config.xml";
    const wchar_t* arguments[] = {L"-debug", L"-preview", L"-config", config.c_str()};

    for (bool wholeProcess : {false, true}) {
        RemoveService();
        ScanKiller killer;
        killer.wholeProcess = wholeProcess;
        DWORD result = 0;
        {
            TamberControl control;
            control.SetDebug(true);
            control.SetPrintfCallback(&ScanKiller::Callback, &killer);
            result = control.CreateScanService(4, arguments);
            control.SetPrintfCallback(nullptr, nullptr);
        }
        const char* what = wholeProcess ? "the process" : "the scan thread";
        ASSERT_TRUE(killer.killed) << "could not end " << what;
        EXPECT_EQ(result, DWORD(ERROR_PROCESS_ABORTED)) << what;
        const std::wstring text = killer.captured.text();
        EXPECT_NE(text.find(L"Error: the scan service ended before its scan was done (" +
                            ErrorText(ERROR_PROCESS_ABORTED) + L")\n"),
                  std::wstring::npos)
            << what << "\n"
            << Narrow(text);
        EXPECT_EQ(text.find(L"Scan completed."), std::wstring::npos) << what;
        // The entry goes once the service process has gone, which the system notes a little
        // later.
        for (int i = 0; i < 300 && ServiceExists(); ++i) Sleep(100);
        EXPECT_FALSE(ServiceExists()) << what;
    }
    RemoveService();
}
