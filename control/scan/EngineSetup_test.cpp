/*
 * Tests the engine binding. RecordingEngine stands in for the engine to check which options
 * SetExtensiveGroup, EnableCleanup and SetEngineOption pass on, in what order, and what they do to
 * the run settings. The real engine beside the test is used for initialisation, the library search
 * order and the system file list; the search-order tests copy a probe program into scratch folders
 * and set or remove the engine's registry entry between runs. Other tests walk a 300-level folder
 * tree on a nearly used-up stack, and check that a full scan run gives back the process error mode
 * and locale.
 */
#include "EngineSetup.h"

#include "CapturedOutput.h"
#include "ScanAreas.h"
#include "ScopedHandles.h"
#include "TestSupport.h"
#include "TestZip.h"
#include "Text.h"
#include "SystemInfo.h"
#include "TamberControl.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <clocale>
#include <malloc.h>
#include <cctype>
#include <fstream>
#include <string>
#include <vector>

using namespace veltrin;

namespace {

// Records the options it is given; refuses the ones it is told to.
class RecordingEngine : public IQmxiEngine {
public:
    // Every option as "name=value", in call order, so the tests can see both the sequence and
    // where a refusal cut it short.
    std::vector<std::wstring> calls;
    std::wstring refuse;
    // Its top bit is set, so FAILED is true for it; OptionsWithArchiveExtensions swaps in a code
    // with the top bit clear.
    HRESULT refusal = HRESULT(0xA0040207);

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID, void**) override { return E_NOINTERFACE; }
    // Fixed counts and no delete: the fixture owns this object as a member, so reference counting
    // must never free it.
    ULONG STDMETHODCALLTYPE AddRef() override { return 2; }
    ULONG STDMETHODCALLTYPE Release() override { return 1; }
    HRESULT STDMETHODCALLTYPE SetOption(const wchar_t* name, ULONG type,
                                        const wchar_t* value) override {
        // Every option the code sets is passed with type 3; a call with any other type fails the
        // running test.
        EXPECT_EQ(type, 3u);
        calls.push_back(std::wstring(name) + L"=" + value);
        // Only the option named in `refuse` gets `refusal`; an empty `refuse` matches no name, so
        // every option is accepted.
        return refuse == name ? refusal : S_OK;
    }
    HRESULT STDMETHODCALLTYPE Initialise(const wchar_t*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE Initialise2() override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE Terminate() override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE RegisterNotify(REFIID, IUnknown*, void*) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE QueryVersion(REFIID, IQmxiEnum**, ULONG*, ULONG, wchar_t*, ULONG*,
                                           ULONG*, ULONG*, ULONG*) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE ScanFile(const wchar_t*, REFIID, IQmxiEnum**) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE ScanBootSector(const wchar_t*, ULONG, ULONG, REFIID,
                                             IQmxiEnum**) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE ScanBootRecord(const wchar_t*, ULONG, ULONG, ULONG, REFIID,
                                             IQmxiEnum**) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE ScanMemory(REFIID, IQmxiEnum**) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE Disinfect(REFIID, IUnknown*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE ScanRegistry(REFIID, IQmxiEnum**) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetCleanupList(REFIID, IQmxiEnum**) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE EndCleanup() override { return E_NOTIMPL; }
};

class EngineSettings : public ::testing::Test {
protected:
    // The engine lives here; the context borrows it.
    EngineSettings() { context_.session.engine.reset(&engine_); }
    // Detached before the members go; otherwise the context would terminate and release the
    // fixture's own engine member. engine_ is declared before context_, so it is built first and
    // destroyed last.
    ~EngineSettings() override { context_.session.engine.detach(); }
    RecordingEngine engine_;
    OutputSink output_;
    ScanContext context_{output_};
};

// SetExtensiveGroup with false still sends ProductMobile=1 and ProductUnspecified=1; the other
// product flags and ExtensiveScan follow the value.
TEST_F(EngineSettings, ExtensiveGroupSetsMobileAndUnspecifiedWhateverTheValue) {
    EXPECT_EQ(SetExtensiveGroup(context_, false), S_OK);
    EXPECT_EQ(engine_.calls,
              (std::vector<std::wstring>{L"ExtensiveScan=0", L"ProductMobile=1",
                                         L"ProductGateway=0", L"ProductCLI=0", L"ProductWeb=0",
                                         L"ProductDesktop=0", L"ProductUnspecified=1"}));
    engine_.calls.clear();
    // Refusing ProductCLI stops the sequence there: the first four options are sent, the last
    // three are not, and the refusal comes back unchanged.
    engine_.refuse = L"ProductCLI";
    EXPECT_EQ(SetExtensiveGroup(context_, true), engine_.refusal);
    EXPECT_EQ(engine_.calls, (std::vector<std::wstring>{L"ExtensiveScan=1", L"ProductMobile=1",
                                                        L"ProductGateway=1", L"ProductCLI=1"}));
}

// With true, all three options go out and both run flags are set.
TEST_F(EngineSettings, EnableCleanupSetsThePuaOptionsAndTheRunState) {
    EXPECT_EQ(EnableCleanup(context_, true), S_OK);
    EXPECT_TRUE(context_.session.puaMode);
    EXPECT_TRUE(context_.session.disinfectEnabled);
    EXPECT_EQ(engine_.calls, (std::vector<std::wstring>{L"PuaDetection=1", L"ThreatAccumulation=1",
                                                        L"DetectSecondaries=1"}));
    engine_.calls.clear();
    // PuaDetection is refused and nothing after it is sent, yet puaMode still follows the argument
    // and comes back false.
    engine_.refuse = L"PuaDetection";
    EXPECT_EQ(EnableCleanup(context_, false), engine_.refusal);
    EXPECT_FALSE(context_.session.puaMode);
    EXPECT_EQ(engine_.calls, std::vector<std::wstring>{L"PuaDetection=0"});
}

// MSCabinet and UueDecompression each add one archive extension when switched on, so the count
// goes from 0 to 2. Switching MSCabinet off removes its "cab" entry again. NamespaceSupport is
// only passed to the engine.
TEST_F(EngineSettings, OptionsWithArchiveExtensions) {
    // Switching off an extension that was never added is no failure.
    EXPECT_EQ(SetEngineOption(context_, L"MSCabinet", false), S_OK);
    EXPECT_EQ(context_.settings.archiveExtensions.Count(), 0u);
    EXPECT_EQ(SetEngineOption(context_, L"MSCabinet", true), S_OK);
    EXPECT_EQ(SetEngineOption(context_, L"UueDecompression", true), S_OK);
    EXPECT_EQ(context_.settings.archiveExtensions.Count(), 2u);
    EXPECT_NE(context_.settings.archiveExtensions.Find(L"cab"), nullptr);
    EXPECT_EQ(SetEngineOption(context_, L"MSCabinet", false), S_OK);
    EXPECT_EQ(context_.settings.archiveExtensions.Find(L"CAB"), nullptr);
    EXPECT_EQ(SetEngineOption(context_, L"NamespaceSupport", true), S_OK);
    EXPECT_EQ(engine_.calls.back(), L"NamespaceSupport=1");

    // A refused option leaves the list alone and its result reaches the caller unchanged.
    engine_.refuse = L"UueDecompression";
    // A code with the top bit clear, so SUCCEEDED holds, but it is not S_OK. It still counts as a
    // refusal: the UUE entry stays and the code reaches the caller as it is.
    engine_.refusal = HRESULT(0x20040224);
    EXPECT_EQ(SetEngineOption(context_, L"UueDecompression", false), HRESULT(0x20040224));
    EXPECT_NE(context_.settings.archiveExtensions.Find(L"UUE"), nullptr);
}

// The real engine beside this program, with its shipped data.
TEST(EngineBinding, InitialisesTheEngineBesideTheProgram) {
    OutputSink output;
    std::unique_ptr<ScanContext> context;
    ASSERT_EQ(InitialiseEngine(output, context), 0u);
    ASSERT_NE(context, nullptr);
    EXPECT_NE(context->session.engine.get(), nullptr);
    EXPECT_FALSE(context->settings.followReparse);
    EXPECT_EQ(context->settings.executableExtensions.Count(), 40u);
    EXPECT_EQ(context->settings.executableExtensions[0], L"386");
    EXPECT_EQ(context->settings.executableExtensions[25], L".");
    EXPECT_NE(context->settings.executableExtensions.Find(L"ovl"), nullptr);
    EXPECT_EQ(context->settings.executableExtensions.Find(L"ov"), nullptr);
    EXPECT_EQ(context->settings.archiveExtensions.Count(), 0u);
    ASSERT_EQ(context->settings.archiveTypes.Count(), 6u);
    EXPECT_EQ(context->settings.archiveTypes[3].option, L"GZipDecompression");
    EXPECT_EQ(context->settings.archiveTypes[3].extensions,
              (std::vector<std::wstring>{L"GZ", L"TGZ"}));
    wchar_t loaded[MAX_PATH] = {};
    // The engine library stays loaded after InitialiseEngine, so its module handle shows the file
    // it came from: the copy in the test's own folder.
    GetModuleFileNameW(GetModuleHandleW(L"qmxi.dll"), loaded, MAX_PATH);
    EXPECT_TRUE(SameTextIgnoringCase(loaded, GetModuleFolder() + L"qmxi.dll"))
        << WideToNarrow(loaded);

    std::wstring version;
    EXPECT_EQ(QueryDataVersion(*context, version), S_OK);
    EXPECT_FALSE(version.empty());
    // The real engine knows every option the run sets, and refuses a name it does not know.
    EXPECT_EQ(SetExtensiveGroup(*context, false), S_OK);
    EXPECT_EQ(EnableCleanup(*context, true), S_OK);
    EXPECT_EQ(SetEngineOption(*context, L"ZipDecompression", true), S_OK);
    EXPECT_EQ(SetEngineOption(*context, L"BehaviourSuspicious", true), S_OK);
    EXPECT_EQ(SetEngineOption(*context, L"NamespaceSupport", false), S_OK);
    EXPECT_EQ(SetEngineOption(*context, L"MSCabinet", false), S_OK);
    // An unknown name is a failure code (below zero), not S_OK.
    EXPECT_LT(SetEngineOption(*context, L"NoSuchOption", true), 0);
}

// One folder per process and name under the temp folder. A CreateDirectory failure, such as the
// folder already existing, is ignored. The trailing backslash lets callers append file names
// directly.
std::wstring TempFolder(const wchar_t* name) {
    wchar_t temp[MAX_PATH];
    GetTempPathW(MAX_PATH, temp);
    std::wstring folder = std::wstring(temp) + L"engine-binding-" +
                          std::to_wstring(GetCurrentProcessId()) + L"-" + name;
    CreateDirectoryW(folder.c_str(), nullptr);
    return folder + L"\\";
}

// Runs the probe copied into `folder`; answers its exit code, with its output and errors.
DWORD RunProbe(const std::wstring& folder, std::string& output, std::string& errors) {
    const std::wstring probe = folder + L"engine_probe.exe";
    // The probe is run from a copy inside `folder`, so the library copy "beside the program" is
    // looked for in that folder and not in the test's.
    EXPECT_TRUE(CopyFileW((GetModuleFolder() + L"engine_probe.exe").c_str(), probe.c_str(), FALSE));
    // The output files are inheritable, and CreateProcess is given TRUE for handle inheritance, so
    // the probe writes its stdout and stderr straight into them.
    SECURITY_ATTRIBUTES inherit = {sizeof(inherit), nullptr, TRUE};
    const std::wstring outPath = folder + L"out.txt", errPath = folder + L"err.txt";
    UniqueHandle out(CreateFileW(outPath.c_str(), GENERIC_WRITE, FILE_SHARE_READ, &inherit,
                                 CREATE_ALWAYS, 0, nullptr));
    UniqueHandle err(CreateFileW(errPath.c_str(), GENERIC_WRITE, FILE_SHARE_READ, &inherit,
                                 CREATE_ALWAYS, 0, nullptr));
    STARTUPINFOW startup = {};
    startup.cb = sizeof(startup);
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdOutput = out.get();
    startup.hStdError = err.get();
    PROCESS_INFORMATION info = {};
    std::wstring commandLine = L"\"" + probe + L"\"";
    if (!CreateProcessW(probe.c_str(), &commandLine[0], nullptr, nullptr, TRUE, 0, nullptr,
                        folder.c_str(), &startup, &info)) {
        ADD_FAILURE() << "CreateProcess " << GetLastError();
        return DWORD(-1);
    }
    UniqueHandle process(info.hProcess), thread(info.hThread);
    // The wait is capped at 60 seconds. If the probe is still running then, GetExitCodeProcess
    // reports STILL_ACTIVE and that becomes the answer.
    WaitForSingleObject(process.get(), 60000);
    DWORD code = 0;
    GetExitCodeProcess(process.get(), &code);
    // The parent's write handles are closed before the files are read back.
    out.reset();
    err.reset();
    auto read = [](const std::wstring& path) {
        std::ifstream in(path.c_str(), std::ios::binary);
        std::string text(std::istreambuf_iterator<char>(in), (std::istreambuf_iterator<char>()));
        // Carriage returns are dropped, so expectations are written with plain "\n".
        text.erase(std::remove(text.begin(), text.end(), '\r'), text.end());
        return text;
    };
    output = read(outPath);
    errors = read(errPath);
    return code;
}

// File names compare without regard to case.
std::string Lower(std::string text) {
    // Byte by byte through the C locale's tolower, so only single-byte letters change case; the
    // path checks use it to compare without regard to case.
    for (char& c : text) c = char(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

const wchar_t kServerKey[] = L"CLSID\\{91C4C540-9FDD-11D2-AFAA-00105A305A2B}";

void Register(const std::wstring& path) {
    UniqueRegKey key;
    // ASSERT in a void helper only ends the helper; the calling test goes on, with the failure
    // recorded.
    ASSERT_EQ(
        RegCreateKeyExW(HKEY_CLASSES_ROOT, (std::wstring(kServerKey) + L"\\InProcServer32").c_str(),
                        0, nullptr, 0, KEY_ALL_ACCESS, nullptr, key.put(), nullptr),
        ERROR_SUCCESS);
    // The default value of InProcServer32, holding the library path. Its size counts the
    // terminating null: (size + 1) wide characters.
    ASSERT_EQ(
        RegSetValueExW(key.get(), nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(path.c_str()),
                       DWORD((path.size() + 1) * sizeof(wchar_t))),
        ERROR_SUCCESS);
}
void Unregister() {
    // RegDeleteTreeW clears the key's subkeys and values, then RegDeleteKeyW removes the key
    // itself. Errors are ignored, so this also does nothing harmful when no entry exists.
    RegDeleteTreeW(HKEY_CLASSES_ROOT, kServerKey);
    RegDeleteKeyW(HKEY_CLASSES_ROOT, kServerKey);
}

TEST(EngineBinding, NoEngineAnywhere) {
    // The entry is removed first, so the empty folder leaves neither a local nor a registered
    // library to find.
    Unregister();
    const std::wstring empty = TempFolder(L"empty");
    std::string output, errors;
    // The probe's exit code, its error line and its "code=...", "path=" report are compared as
    // exact text; the path is empty because no library was loaded.
    EXPECT_EQ(RunProbe(empty, output, errors), 544u);
    EXPECT_EQ(errors, "Error initialising detection engine [0x80040154]\n");
    EXPECT_EQ(output, "code=544\npath=\n");
}

TEST(EngineBinding, TheLocalCopyWinsOverARegisteredOneElsewhere) {
    const std::wstring local = TempFolder(L"local"), other = TempFolder(L"other");
    for (const std::wstring& folder : {local, other}) {
        for (const wchar_t* file : {L"qmxi.dll", L"qmxi.dat"}) {
            ASSERT_TRUE(
                CopyFileW((GetModuleFolder() + file).c_str(), (folder + file).c_str(), FALSE));
        }
    }
    std::string output, errors;
    // Both folders hold a library and its data. With the registration pointing at `other`, the
    // probe in `local` still loads the copy in `local`.
    Register(other + L"qmxi.dll");
    EXPECT_EQ(RunProbe(local, output, errors), 0u) << errors;
    EXPECT_EQ(Lower(output), Lower("code=0\npath=" + WideToNarrow(local) + "qmxi.dll\n"));

    // No local copy: the registered one.
    DeleteFileW((local + L"qmxi.dll").c_str());
    // Registered again so that this case does not depend on the entry surviving the previous probe
    // run.
    Register(other + L"qmxi.dll");
    EXPECT_EQ(RunProbe(local, output, errors), 0u) << errors;
    EXPECT_EQ(Lower(output), Lower("code=0\npath=" + WideToNarrow(other) + "qmxi.dll\n"));

    // A local copy without its data.
    ASSERT_TRUE(
        CopyFileW((GetModuleFolder() + L"qmxi.dll").c_str(), (local + L"qmxi.dll").c_str(), FALSE));
    DeleteFileW((local + L"qmxi.dat").c_str());
    EXPECT_EQ(RunProbe(local, output, errors), 544u);
    EXPECT_EQ(errors, "Error initialising detection engine - missing main virus data\n");
    Unregister();
}

TEST(EngineBinding, SystemFiles) {
    const std::wstring comms = TempFolder(L"comms");
    // Only SX.STA is created; SENTRX03.CHK below is expected in the list without the file
    // existing.
    std::ofstream((comms + L"SX.STA").c_str()) << "state";
    {
        UniqueRegKey trawl, sentrix, log;
        ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Veltrin\\TrawlNT", 0, nullptr, 0,
                                  KEY_ALL_ACCESS, nullptr, trawl.put(), nullptr),
                  ERROR_SUCCESS);
        const DWORD one = 1;
        RegSetValueExW(trawl.get(), L"SentrixServer", 0, REG_DWORD,
                       reinterpret_cast<const BYTE*>(&one), sizeof(one));
        ASSERT_EQ(RegCreateKeyExW(trawl.get(), L"Sentrix", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                                  sentrix.put(), nullptr),
                  ERROR_SUCCESS);
        // The comms path ends in a backslash, as TempFolder returns it, so file names are joined
        // to it directly.
        RegSetValueExW(sentrix.get(), L"Comms Directory", 0, REG_SZ,
                       reinterpret_cast<const BYTE*>(comms.c_str()),
                       DWORD((comms.size() + 1) * sizeof(wchar_t)));
        ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE,
                                  L"SYSTEM\\CurrentControlSet\\Services\\EventLog\\VeltrinTest", 0,
                                  nullptr, 0, KEY_ALL_ACCESS, nullptr, log.put(), nullptr),
                  ERROR_SUCCESS);
        // REG_EXPAND_SZ with %SystemRoot%, so the list must hold the expanded path, root +
        // "\veltrin-test.evt". sizeof includes the terminating null.
        const wchar_t file[] = L"%SystemRoot%\\veltrin-test.evt";
        RegSetValueExW(log.get(), L"File", 0, REG_EXPAND_SZ, reinterpret_cast<const BYTE*>(file),
                       sizeof(file));
    }
    OutputSink output;
    ScanContext context(output);
    EXPECT_TRUE(BuildSystemFileList(context));
    wchar_t windows[MAX_PATH];
    GetEnvironmentVariableW(L"SystemRoot", windows, MAX_PATH);
    const std::wstring root = windows;
    // Expected entries: two hives under the system root, a bare SENTRIXC.CHK with no folder, the
    // expanded event log file, and two files in the comms folder.
    for (const std::wstring& path :
         {root + L"\\SYSTEM32\\CONFIG\\SAM", root + L"\\system32\\config\\system.alt",
          std::wstring(L"SENTRIXC.CHK"), root + L"\\veltrin-test.evt", comms + L"SX.STA",
          comms + L"SENTRX03.CHK"}) {
        EXPECT_NE(context.settings.systemFiles.Find(path), nullptr) << WideToNarrow(path);
    }
    // The profile hives of the users whose hives are loaded.
    bool profileHive = false;
    for (const std::wstring& path : context.settings.systemFiles) {
        // A case-sensitive check of the last 14 characters; one matching entry is enough.
        profileHive = profileHive || (path.size() > 14 &&
                                      path.compare(path.size() - 14, 14, L"NTUSER.DAT.LOG") == 0);
    }
    EXPECT_TRUE(profileHive);
    // The test's keys are removed after the check. A failed EXPECT above does not skip this,
    // though a failed ASSERT would.
    RegDeleteTreeW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Veltrin\\TrawlNT");
    RegDeleteKeyW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Veltrin\\TrawlNT");
    // Removed only when empty: other tests own what else may be under it.
    RegDeleteKeyW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Veltrin");
    RegDeleteKeyW(HKEY_LOCAL_MACHINE,
                  L"SYSTEM\\CurrentControlSet\\Services\\EventLog\\VeltrinTest");
}

}  // namespace

namespace {
// Passed to the walking thread. result keeps -1 unless WalkPath returns, so a walk that never ends
// shows up as a failure.
struct Walk {
    ScanContext* context;
    std::wstring top;
    int result = -1;
};

// What the walk is left of its thread's stack: far less than a call per level of the tree would
// take (more than a kilobyte a level), far more than a walk that keeps its folders elsewhere needs.
const size_t kStackLeft = 128 * 1024;

DWORD WINAPI WalkOnWhatIsLeftOfTheStack(void* parameter) {
    ULONG_PTR low = 0, high = 0;
    // The stack grows downward: `low` is its lowest usable address and `here` lies near the top.
    GetCurrentThreadStackLimits(&low, &high);
    // The rest is taken before the walk begins (Wine gives every thread at least a megabyte).
    const ULONG_PTR here = reinterpret_cast<ULONG_PTR>(&low);
    // Allocates everything between this frame and low + kStackLeft. For example, a thread with 1
    // MiB of stack is left about 128 KiB. The volatile write keeps the allocation from being
    // optimised away.
    volatile char* taken = static_cast<volatile char*>(_alloca(here - low - kStackLeft));
    taken[0] = 0;
    auto* walk = static_cast<Walk*>(parameter);
    // Runs on the thread that was just shortened, so any deep recursion inside WalkPath would
    // overflow the stack.
    walk->result = WalkPath(*walk->context, walk->top, true, std::wstring());
    return 0;
}
}  // namespace

// A folder tree deeper than the walking thread's stack could follow with a call per level (the
// front end's two megabytes give out at about 1,600 levels, which Wine takes minutes to walk;
// here 300 levels on what is left of a thread's stack). The walk reaches the file at the bottom
// and ends as usual.
TEST(WalkPath, TreeDeeperThanTheThreadsStackIsWalkedToTheEnd) {
    test::ScratchFolder files;
    test::DeepTree tree(files.path(), 300, qmxi::testing::kEicar);
    ASSERT_EQ(tree.depth(), 300u);
    test::CapturedOutput captured;
    OutputSink output;
    output.SetCallback(&test::CapturedOutput::Callback, &captured);
    std::unique_ptr<ScanContext> context;
    // The engine is initialised on the test thread; only the walk runs on the thread with little
    // stack.
    ASSERT_EQ(InitialiseEngine(output, context), 0u);

    Walk walk{context.get(), files.path() + L"deep"};
    // A stack size of 0 gives the executable's default size, which the thread function then mostly
    // takes up.
    UniqueHandle thread(CreateThread(nullptr, 0, WalkOnWhatIsLeftOfTheStack, &walk, 0, nullptr));
    ASSERT_TRUE(thread);
    // Up to five minutes for 300 levels. If the wait fails, walk.result is checked anyway, as the
    // thread may still be running.
    EXPECT_EQ(WaitForSingleObject(thread.get(), 300000), WAIT_OBJECT_0);
    // The engine is terminated and released before the output is checked.
    context.reset();
    EXPECT_EQ(walk.result, 0);
    // The location is shown as the engine's narrow text carries it: the first 259 characters.
    const std::wstring found =
        L">>> Virus 'EICAR-Test-File' found in file " + tree.file().substr(0, 259) + L"\n";
    // Exactly one line is expected: the EICAR file at the bottom of the tree.
    EXPECT_EQ(captured.text(), found);
}

// A scan run changes the error mode, the backup privilege and the run-time library's locale of
// the whole process while it runs; the process gets the error mode and the locale back as they
// were.
TEST(ScanRun, PutsTheProcessSettingsBack) {
    test::ScratchFolder folder;
    const std::wstring scanned = folder / L"clean.txt";
    test::WriteFileBytes(scanned, "nothing to find");
    const std::wstring config = folder / L"config.xml";
    // The run's log file and a single file scan area both sit in the scratch folder.
    test::WriteFileBytes(config, test::ConfigText("<name>Test</name><logfile>" +
                                                  WideToNarrow(folder / L"run.log") +
                                                  "</logfile><scan area=\"file\">" +
                                                  WideToNarrow(scanned) + "</scan>"));
    test::CapturedOutput captured;
    TamberControl control;
    control.SetPrintfCallback(&test::CapturedOutput::Callback, &captured);
    ASSERT_EQ(control.ReadConfigFile(config.c_str()), 0u);

    // Known values are set before the run, so the checks after it can tell whether the run put
    // them back.
    const UINT before = SetErrorMode(SEM_NOOPENFILEERRORBOX);
    ASSERT_NE(std::setlocale(LC_CTYPE, "C"), nullptr);
    EXPECT_EQ(control.StartScan(true), 0u) << WideToNarrow(captured.text());
    EXPECT_EQ(GetErrorMode(), UINT(SEM_NOOPENFILEERRORBOX));
    EXPECT_STREQ(std::setlocale(LC_CTYPE, nullptr), "C");
    // The error mode the process had before the test is restored; the locale is left at "C".
    SetErrorMode(before);
}
