/*
 * Loads the detection engine library, creates and initialises its engine object inside a new
 * ScanContext, and fills the context's default settings and its list of system files.
 * InitialiseEngine is the entry point. It gets a class factory through LocateEngineLibrary, which
 * resolves DllGetClassObject once per process and caches it. It then creates the engine, runs its
 * two initialisation calls, adds the default extension and archive lists and registers the
 * notification sink, printing through the context's sink and recording the run code on each
 * failure. The option setters and QueryDataVersion dereference the engine that a successful
 * InitialiseEngine created. BuildSystemFileList collects registry-derived files into
 * settings.systemFiles.
 */
#include "EngineSetup.h"

#include "RegistryValues.h"
#include "ScanNotify.h"
#include "ScanReport.h"
#include "ScopedHandles.h"
#include "SystemInfo.h"
#include "Text.h"

#include <functional>
#include <mutex>
#include <new>
#include <vector>

namespace veltrin {

namespace {

// Registry path under HKEY_CLASSES_ROOT whose default value holds the registered engine library's
// path.
const wchar_t kEngineClassKey[] = L"CLSID\\{91C4C540-9FDD-11D2-AFAA-00105A305A2B}\\InProcServer32";
// Client name passed to the engine's first Initialise call.
const wchar_t kClientName[] = L"TRAWL CLI for Win32/Intel";

using DllGetClassObjectFn = HRESULT(STDAPICALLTYPE*)(REFCLSID, REFIID, void**);

// Returns everything before the last slash or backslash, e.g. C:\a\QMXI.DLL gives C:\a; it is
// empty when there is no separator.
std::wstring FolderOf(const std::wstring& path) {
    const size_t slash = path.find_last_of(L"\\/");
    return slash == std::wstring::npos ? std::wstring() : path.substr(0, slash);
}

// Folders count as the same when their text matches ignoring case, or when both open and share a
// volume serial number and file index, which catches different spellings of one folder.
bool SameFolder(const std::wstring& a, const std::wstring& b) {
    if (SameTextIgnoringCase(a, b)) return true;
    auto open = [](const std::wstring& folder) {
        // Access 0 with full sharing asks only for metadata; CreateFileW needs
        // FILE_FLAG_BACKUP_SEMANTICS to open a directory at all.
        return UniqueHandle(
            CreateFileW(folder.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                        nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    };
    UniqueHandle first = open(a), second = open(b);
    BY_HANDLE_FILE_INFORMATION x, y;
    // The chain stops at the first failure, so a folder that cannot be opened counts as different,
    // and x and y are compared only after both queries succeeded.
    return first && second && GetFileInformationByHandle(first.get(), &x) &&
           GetFileInformationByHandle(second.get(), &y) &&
           x.dwVolumeSerialNumber == y.dwVolumeSerialNumber &&
           x.nFileIndexHigh == y.nFileIndexHigh && x.nFileIndexLow == y.nFileIndexLow;
}

// Empty when the key is missing or its default value cannot be read within the limit below.
std::wstring RegisteredEnginePath() {
    UniqueRegKey key;
    if (RegOpenKeyExW(HKEY_CLASSES_ROOT, kEngineClassKey, 0, KEY_QUERY_VALUE, key.put()) !=
        ERROR_SUCCESS) {
        return std::wstring();
    }
    std::wstring path;
    StringRules rules;
    // MAX_PATH wide characters, i.e. 520 bytes.
    rules.maxBytes = MAX_PATH * sizeof(wchar_t);
    return ReadString(key.get(), nullptr, rules, path) == ERROR_SUCCESS ? path : std::wstring();
}

// The engine library stays loaded for the life of the process: the engine's objects may outlive
// one scan run, and unloading a library while the process ends is not safe.
DllGetClassObjectFn LoadedEngineEntry(HRESULT* error) {
    // The mutex and function-local statics make the lookup happen once across threads; a failed
    // lookup leaves entry null, so the next call tries again.
    static std::mutex lock;
    static DllGetClassObjectFn entry = nullptr;
    std::lock_guard<std::mutex> guard(lock);
    if (entry != nullptr) return entry;

    const std::wstring registered = RegisteredEnginePath();
    const std::wstring local = GetModuleFolder() + L"QMXI.DLL";
    std::wstring chosen;
    // Without a local copy only the registered path is tried; with one, the registered path wins
    // only when it lies in the same folder as the local copy.
    if (GetFileAttributesW(local.c_str()) == INVALID_FILE_ATTRIBUTES) {
        chosen = registered;
    } else {
        chosen = !registered.empty() && SameFolder(FolderOf(registered), FolderOf(local))
                     ? registered
                     : local;
    }
    *error = REGDB_E_CLASSNOTREG;
    // Neither a local copy nor a registration: the caller gets REGDB_E_CLASSNOTREG.
    if (chosen.empty()) return nullptr;
    UniqueLibrary library(LoadLibraryW(chosen.c_str()));
    if (!library) return nullptr;
    entry = reinterpret_cast<DllGetClassObjectFn>(
        reinterpret_cast<void*>(GetProcAddress(library.get(), "DllGetClassObject")));
    // UniqueLibrary unloads on return unless released, so a library without DllGetClassObject is
    // unloaded again.
    if (entry != nullptr) library.release();  // kept for the life of the process
    return entry;
}

// Writes the code as eight hex digits, e.g. [0x80004005].
void EngineMessage(ScanContext* context, DWORD code) {
    context->output.Print(OutputSink::printf_error, L"Error initialising detection engine %s\n",
                          FormatWide(L"[0x%08lx]", static_cast<unsigned long>(code)).c_str());
}

// Executable extensions that are scanned by default ("." stands for files without extension).
const wchar_t* const kExecutableExtensions[] = {
    L"386", L"3GR", L"ADD", L"COM", L"CPL", L"DLL", L"DMD", L"DOC", L"DOT", L"DRV",
    L"EXE", L"FLT", L"FON", L"FOT", L"I13", L"IFS", L"MOD", L"MPD", L"OCX", L"OV?",
    L"PDR", L"SCR", L"SYS", L"VXD", L"XL?", L".",   L"VB?", L"INI", L"PPT", L"PPS",
    L"POT", L"MPP", L"MPT", L"HLP", L"HTA", L"HT?", L"SRC", L"SHB", L"SHS", L"PRC"};

// Returns false as soon as a list refuses an entry; InitialiseEngine then fails the run with
// kRunSetupFailure.
bool BuildDefaultLists(ScanContext& context) {
    for (const wchar_t* extension : kExecutableExtensions) {
        if (!context.settings.executableExtensions.Add(extension)) return false;
    }
    // Six types, each given as a name, a short name and its extensions; gzip is the only one with
    // two extensions.
    const ArchiveType types[] = {
        {L"ZipDecompression", L"zip", {L"ZIP"}}, {L"ArjDecompression", L"arj", {L"ARJ"}},
        {L"RarDecompression", L"rar", {L"RAR"}}, {L"GZipDecompression", L"gzip", {L"GZ", L"TGZ"}},
        {L"CmzDecompression", L"cmz", {L"Z"}},   {L"TarDecompression", L"tar", {L"TAR"}},
    };
    for (const ArchiveType& type : types) {
        if (!context.settings.archiveTypes.Add(type)) return false;
    }
    return true;
}

}  // namespace

// Clears *factory first so that every failure path leaves it null; DllGetClassObject fills it on
// success.
HRESULT LocateEngineLibrary(IClassFactory** factory) {
    *factory = nullptr;
    HRESULT error = REGDB_E_CLASSNOTREG;
    DllGetClassObjectFn entry = LoadedEngineEntry(&error);
    if (entry == nullptr) return error;
    return entry(CLSID_QmxiEngine, IID_IClassFactory, reinterpret_cast<void**>(factory));
}

DWORD InitialiseEngine(OutputSink& output, std::unique_ptr<ScanContext>& out) {
    // With nothrow, a failed allocation gives a null context instead of an exception, and the
    // check below handles it.
    out.reset(new (std::nothrow) ScanContext(output));
    ScanContext* context = out.get();
    if (context == nullptr) {
        // The console alone: a run without the memory for its state writes nowhere else.
        OutputSink().Print(OutputSink::printf_error,
                           L"Insufficient memory to initialise detection engine\n");
        return kRunNoMemory;
    }
    context->settings.followReparse = false;
    // Records the code as the run's result and returns it, so every later exit sets
    // outcome.resultCode the same way; the context stays in out for the caller.
    auto fail = [context](DWORD code) {
        context->outcome.resultCode = code;
        return code;
    };

    ComPtr<IClassFactory> factory;
    HRESULT result = LocateEngineLibrary(factory.put());
    if (FAILED(result) || !factory) {
        // A stub engine gets its own message instead of the hex code.
        if (static_cast<DWORD>(result) == qmxi::kStub) {
            context->output.Print(OutputSink::printf_error,
                                  L"The engine found on your system is a stub");
        } else {
            EngineMessage(context, DWORD(result));
        }
        return fail(kRunEngineFailure);
    }
    result = factory->CreateInstance(nullptr, IID_IQmxiEngine,
                                     reinterpret_cast<void**>(context->session.engine.put()));
    // The factory is not needed once CreateInstance has returned.
    factory.reset();
    if (FAILED(result) || !context->session.engine) {
        // Drops anything a failed CreateInstance may have left, so no later code sees a half-made
        // engine.
        context->session.engine.reset();
        EngineMessage(context, DWORD(result));
        return fail(kRunEngineFailure);
    }

    result = context->session.engine->Initialise(kClientName);
    // Three engine codes get their own text. Any other failing HRESULT gets the generic hex
    // message, and success codes go on to Initialise2.
    switch (static_cast<DWORD>(result)) {
        case qmxi::kNoData:
            context->output.Print(
                OutputSink::printf_error,
                L"Error initialising detection engine - missing main virus data\n");
            return fail(kRunEngineFailure);
        case qmxi::kBadTempFolder:
            context->output.Print(
                OutputSink::printf_error,
                L"Error initialising detection engine - invalid temporary directory\n");
            return fail(kRunEngineFailure);
        case qmxi::kOnAccessActive:
            context->output.Print(
                OutputSink::printf_error,
                L"Sentrix is active, but cannot be disabled.Please use the Veltrin "
                L"Anti-Virus GUI.\n");
            return fail(kRunEngineFailure);
        default:
            if (FAILED(result)) {
                EngineMessage(context, DWORD(result));
                return fail(kRunEngineFailure);
            }
    }
    result = context->session.engine->Initialise2();
    if (FAILED(result)) {
        EngineMessage(context, DWORD(result));
        return fail(kRunEngineFailure);
    }
    if (!BuildDefaultLists(*context)) {
        EngineMessage(context, 4);
        return fail(kRunSetupFailure);
    }

    // Starts as E_OUTOFMEMORY, so a ScanNotify that could not be created reaches the failure
    // message below.
    result = E_OUTOFMEMORY;
    // The engine keeps its own reference; this one only lives through the registration.
    if (const ComPtr<ScanNotify> notify = ScanNotify::Create()) {
        // The context goes in as the callback's context, so notifications reach this run's state.
        // StorageReport is set only after registration succeeded.
        result = context->session.engine->RegisterNotify(IID_IQmxiNotify, notify.get(), context);
        if (SUCCEEDED(result))
            result = context->session.engine->SetOption(L"StorageReport", qmxi::kOptionText, L"1");
    }
    if (FAILED(result)) {
        context->output.Print(OutputSink::printf_error,
                              L"Error registering notification callback [0x%08lx]\n",
                              static_cast<unsigned long>(result));
        return fail(kRunEngineFailure);
    }
    return 0;
}

// The buffer's last element is forced to zero, so version is terminated even when the engine
// filled all 100 characters. Only the text is kept; the number, date and counts are discarded.
HRESULT QueryDataVersion(ScanContext& context, std::wstring& version) {
    wchar_t text[100] = {};
    ULONG number = 0, needed = 0, date = 0, threats = 0, extended = 0;
    const HRESULT result = context.session.engine->QueryVersion(
        IID_IQmxiDataDetails, nullptr, &number, 100, text, &needed, &date, &threats, &extended);
    text[99] = L'\0';
    version = text;
    return result;
}

HRESULT SetEngineOption(ScanContext& context, const std::wstring& name, bool on) {
    // NamespaceSupport gets the bool formatted as 1 or 0, and the engine's result is returned
    // without touching any extension list.
    if (name == L"NamespaceSupport") {
        return context.session.engine->SetOption(
            name.c_str(), qmxi::kOptionText,
            FormatWide(L"%lu", static_cast<unsigned long>(on)).c_str());
    }
    const HRESULT result =
        context.session.engine->SetOption(name.c_str(), qmxi::kOptionText, on ? L"1" : L"0");
    // When the engine fails or reports the option as not applied, that code is returned and the
    // archive extensions stay as they are.
    if (FAILED(result) || static_cast<DWORD>(result) == qmxi::kOptionNotApplied) return result;
    // Two options also decide an archive extension: UueDecompression adds or removes UUE and
    // MSCabinet does the same for CAB; every other option leaves the lists alone.
    const wchar_t* extension = name == L"UueDecompression" ? L"UUE"
                               : name == L"MSCabinet"      ? L"CAB"
                                                           : nullptr;
    if (extension != nullptr) {
        if (on) {
            // A refused add is reported as E_UNEXPECTED even though the engine has already taken
            // the option.
            if (!context.settings.archiveExtensions.Add(extension)) return E_UNEXPECTED;
        } else {
            context.settings.archiveExtensions.Remove(extension);
        }
    }
    return S_OK;
}

HRESULT SetExtensiveGroup(ScanContext& context, bool on) {
    // ProductMobile and ProductUnspecified are set to 1 in both directions; the other five follow
    // on.
    const std::pair<const wchar_t*, bool> settings[] = {
        {L"ExtensiveScan", on},       {L"ProductMobile", true}, {L"ProductGateway", on},
        {L"ProductCLI", on},          {L"ProductWeb", on},      {L"ProductDesktop", on},
        {L"ProductUnspecified", true}};
    HRESULT result = S_OK;
    for (const auto& setting : settings) {
        result = context.session.engine->SetOption(setting.first, qmxi::kOptionText,
                                                   setting.second ? L"1" : L"0");
        // Stops at the first failing option and returns its code; the options set before it stay
        // set.
        if (FAILED(result)) break;
    }
    return result;
}

HRESULT EnableCleanup(ScanContext& context, bool pua) {
    // Both flags are stored before any engine call, so they hold even when a SetOption below
    // fails.
    context.session.puaMode = pua;
    context.session.disinfectEnabled = true;
    HRESULT result = S_OK;
    // The same value goes to all three options: all 1 in pua mode, otherwise all 0.
    for (const wchar_t* option : {L"PuaDetection", L"ThreatAccumulation", L"DetectSecondaries"}) {
        result = context.session.engine->SetOption(option, qmxi::kOptionText, pua ? L"1" : L"0");
        if (FAILED(result)) break;
    }
    return result;
}

namespace {

// A path whose expansion fails is left out without notice.
void AddExpanded(ScanContext& context, const std::wstring& path) {
    std::wstring expanded;
    if (ExpandEnvironment(path, expanded)) context.settings.systemFiles.Add(expanded);
}

// A path value of a key: REG_SZ as stored, REG_EXPAND_SZ expanded. False when absent or of
// another type; an expansion that fails sets *expandFailed as well.
bool ReadPathValue(HKEY key, const wchar_t* name, std::wstring& value,
                   bool* expandFailed = nullptr) {
    // A value the default rules accept is returned at once; otherwise it is read again literally
    // and expanded here.
    if (ReadString(key, name, StringRules(), value) == ERROR_SUCCESS) return true;
    StringRules either;
    either.type = StringType::literal;
    std::wstring stored;
    // Read as stored and expanded here: a failed expansion is told apart from a value of another
    // type.
    if (ReadString(key, name, either, stored) != ERROR_SUCCESS) return false;
    std::wstring expanded;
    if (!ExpandEnvironment(stored, expanded)) {
        if (expandFailed) *expandFailed = true;
        return false;
    }
    value = expanded;
    return true;
}

// Calls each(name) for every subkey until it answers false; false when the subkeys cannot be
// counted.
bool ForEachSubkey(HKEY key, const std::function<bool(const wchar_t*)>& each) {
    // The count is taken once, before the loop. An index that no longer enumerates, or a name
    // longer than 255 characters, is skipped instead of ending the walk.
    DWORD subkeys = 0;
    if (RegQueryInfoKeyW(key, nullptr, nullptr, nullptr, &subkeys, nullptr, nullptr, nullptr,
                         nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) {
        return false;
    }
    for (DWORD i = 0; i < subkeys; ++i) {
        wchar_t name[256];
        DWORD length = 256;
        if (RegEnumKeyExW(key, i, name, &length, nullptr, nullptr, nullptr, nullptr) !=
            ERROR_SUCCESS)
            continue;
        if (!each(name)) break;
    }
    return true;
}

}  // namespace

namespace {

// The registry hives with their logs, and the on-access scanner's checkpoint file.
void AddHiveFiles(ScanContext& context) {
    // Each path is expanded first; the last entry has no variable and stays a bare file name.
    for (const wchar_t* path :
         {L"%SystemRoot%\\SYSTEM32\\CONFIG\\DEFAULT",
          L"%SystemRoot%\\SYSTEM32\\CONFIG\\DEFAULT.LOG", L"%SystemRoot%\\SYSTEM32\\CONFIG\\SAM",
          L"%SystemRoot%\\SYSTEM32\\CONFIG\\SAM.LOG", L"%SystemRoot%\\SYSTEM32\\CONFIG\\SOFTWARE",
          L"%SystemRoot%\\SYSTEM32\\CONFIG\\SOFTWARE.LOG",
          L"%SystemRoot%\\SYSTEM32\\CONFIG\\SECURITY",
          L"%SystemRoot%\\SYSTEM32\\CONFIG\\SECURITY.LOG",
          L"%SystemRoot%\\SYSTEM32\\CONFIG\\SYSTEM", L"%SystemRoot%\\SYSTEM32\\CONFIG\\SYSTEM.ALT",
          L"SENTRIXC.CHK"}) {
        AddExpanded(context, path);
    }
}

// The file of every event log the event log service lists, or the classic three without its key.
// False when its logs cannot be counted.
bool AddEventLogFiles(ScanContext& context) {
    UniqueRegKey eventLog;
    // Without the service's key the three classic files are added and the step still succeeds.
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SYSTEM\\CurrentControlSet\\Services\\EventLog", 0,
                      KEY_READ, eventLog.put()) != ERROR_SUCCESS) {
        for (const wchar_t* path : {L"%SystemRoot%\\SYSTEM32\\CONFIG\\APPEVENT.EVT",
                                    L"%SystemRoot%\\SYSTEM32\\CONFIG\\SECEVENT.EVT",
                                    L"%SystemRoot%\\SYSTEM32\\CONFIG\\SYSEVENT.EVT"}) {
            AddExpanded(context, path);
        }
        return true;
    }
    // A log whose key cannot be opened, or whose File value cannot be read, is skipped; the
    // callback always answers true, so every subkey is visited.
    return ForEachSubkey(eventLog.get(), [&](const wchar_t* name) {
        UniqueRegKey log;
        std::wstring file;
        if (RegOpenKeyExW(eventLog.get(), name, 0, KEY_QUERY_VALUE, log.put()) == ERROR_SUCCESS &&
            ReadPathValue(log.get(), L"File", file)) {
            context.settings.systemFiles.Add(file);
        }
        return true;
    });
}

// The hive file and its log of every user whose hive is loaded. False when the users cannot be
// counted or a profile path cannot be expanded.
bool AddProfileHives(ScanContext& context) {
    UniqueRegKey profiles;
    // With no profile list the step adds nothing and still succeeds.
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE,
                      L"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\ProfileList", 0, KEY_READ,
                      profiles.put()) != ERROR_SUCCESS) {
        return true;
    }
    bool expandFailed = false;
    // Walks the hives loaded under HKEY_USERS and looks each name up in the profile list, so only
    // users with both a loaded hive and a profile entry are added.
    const bool counted = ForEachSubkey(HKEY_USERS, [&](const wchar_t* sid) {
        UniqueRegKey profile;
        if (RegOpenKeyExW(profiles.get(), sid, 0, KEY_QUERY_VALUE, profile.put()) != ERROR_SUCCESS)
            return true;
        std::wstring path;
        // A missing value skips the user; a failed expansion ends the walk and makes the whole
        // step false.
        if (!ReadPathValue(profile.get(), L"ProfileImagePath", path, &expandFailed))
            return !expandFailed;
        const DWORD attributes = GetFileAttributesW(path.c_str());
        // An existing folder gets NTUSER.DAT appended, e.g. C:\Users\a becomes
        // C:\Users\a\NTUSER.DAT; any other path is added as read.
        if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY)) {
            if (path.back() != L'\\') path.push_back(L'\\');
            path += L"NTUSER.DAT";
        }
        context.settings.systemFiles.Add(path);
        context.settings.systemFiles.Add(path + L".LOG");
        return true;
    });
    return counted && !expandFailed;
}

// The paging files the memory manager lists (each entry's first word), or the default one.
void AddPagingFiles(ScanContext& context) {
    UniqueRegKey memory;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE,
                      L"SYSTEM\\CurrentControlSet\\Control\\Session Manager\\Memory Management", 0,
                      KEY_QUERY_VALUE, memory.put()) != ERROR_SUCCESS) {
        // The default paging file is added only when the key itself is missing; a missing or
        // unreadable PagingFiles value adds nothing.
        AddExpanded(context, L"%SystemDrive%\\PAGEFILE.SYS");
        return;
    }
    std::vector<std::wstring> entries;
    if (ReadMultiString(memory.get(), L"PagingFiles", 65536, entries) != ERROR_SUCCESS) return;
    for (const std::wstring& entry : entries) {
        // Keeps the text up to the first space, e.g. "C:\pagefile.sys 1024 2048" gives
        // C:\pagefile.sys; an entry starting with a space is dropped.
        const std::wstring word = entry.substr(0, entry.find(L' '));
        if (!word.empty()) context.settings.systemFiles.Add(word);
    }
}

// The state and checkpoint files in the on-access server's communication folder, when this
// machine is such a server and the folder holds its state file.
void AddOnAccessServerFiles(ScanContext& context) {
    UniqueRegKey trawl;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Veltrin\\TrawlNT", 0, KEY_READ,
                      trawl.put()) != ERROR_SUCCESS) {
        return;
    }
    DWORD server = 0, bytes = sizeof(server), type = 0;
    UniqueRegKey sentrix;
    std::wstring comms;
    // Only a REG_DWORD SentrixServer equal to 1, together with a Sentrix subkey that opens, marks
    // this machine as the server.
    if (RegQueryValueExW(trawl.get(), L"SentrixServer", nullptr, &type,
                         reinterpret_cast<BYTE*>(&server), &bytes) == ERROR_SUCCESS &&
        type == REG_DWORD && server == 1 &&
        RegOpenKeyExW(trawl.get(), L"Sentrix", 0, KEY_QUERY_VALUE, sentrix.put()) ==
            ERROR_SUCCESS) {
        if (ReadString(sentrix.get(), L"Comms Directory", StringRules(), comms) == ERROR_SUCCESS) {
            // A trailing backslash is added so the file names can be appended directly.
            if (!comms.empty() && comms.back() != L'\\') comms.push_back(L'\\');
            // All three files are listed only when SX.STA exists in that folder.
            if (GetFileAttributesW((comms + L"SX.STA").c_str()) != INVALID_FILE_ATTRIBUTES) {
                for (const wchar_t* file : {L"SX.STA", L"SENTRIXC.CHK", L"SENTRX03.CHK"}) {
                    context.settings.systemFiles.Add(comms + file);
                }
            }
        }
    }
}

}  // namespace

// Only the event log and profile steps can fail. A false from either returns before the paging and
// server files are added, and the files added so far stay in the list.
bool BuildSystemFileList(ScanContext& context) {
    AddHiveFiles(context);
    if (!AddEventLogFiles(context) || !AddProfileHives(context)) return false;
    AddPagingFiles(context);
    AddOnAccessServerFiles(context);
    return true;
}

}  // namespace veltrin
