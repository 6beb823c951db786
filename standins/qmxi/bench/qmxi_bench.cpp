// Benchmark of the detection engine at the size of real threat data. For 1,000 / 10,000 / 100,000
// byte patterns (16 to 48 bytes, a quarter with a wildcard, a tenth with placement bounds), each
// without and with 1,000,000 SHA-256 file hashes, it prints one row of a table:
//   load     time and peak memory of a fresh process that loads the engine and its data container
//   compiled bytes per pattern held by the compiled patterns and every table of the matcher
//   core     the matching core alone on random data fed in 256 KiB pieces, in this process
//   engine   the engine's file scan of the corpus through its COM interface
//   cli      the whole scan run by the front end (cli.exe -preview: engine load, walk,
//            notifications, last-access restore; preview, so that the files found stay for the
//            next row) over the same corpus, without what the same run over an empty folder
//            takes (the fixed column: the process start under Wine, its libraries, the engine
//            load, the settings); both runs make kCliPasses passes over their folder (three
//            times as many with a million hashes, which take seconds to load), so that the scan
//            outweighs the run-to-run noise of the fixed cost; "cli s" is the whole run
//   read     the plain read of the same files through the file API (open, 256 KiB reads, close)
// and then a row for many small files (files/s) with 1,000 patterns. Every time is the shortest of
// three runs. A cold-cache row sets the plain read, the engine and the front end (one pass) against
// each other on the same corpus with the host's page cache dropped before each run (which needs
// root on the host; the row says when it is skipped). A line per row of 1,000 and 100,000
// patterns sets the whole scan limited to one processor (where the engine reads nothing ahead)
// against the same on every processor. With 1,000 patterns the
// engine scans the corpus and the small files a second time with every archive type switched on:
// plain files must not feel it. A first line gives the cost of a call that goes to the Wine server
// against one that does not: the whole scan makes such calls per file (the engine's open, the
// first use of its handle, its close).
//
//   qmxi_bench [files] [total MiB] [small files] [rows]   (defaults: 300 files, 64 MiB, 20000, all
//   6) qmxi_bench --load FOLDER RESULT                    (the load measurement, run as a child)
#include <windows.h>
#include <psapi.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "Definitions.h"
#include "KelvoWriter.h"
#include "PatternMatcher.h"
#include "Qmxi.h"
#include "ScopedHandles.h"
#include "Sha256.h"

namespace {

using Clock = std::chrono::steady_clock;

double Seconds(Clock::time_point since) {
    return std::chrono::duration<double>(Clock::now() - since).count();
}

// The shortest of three runs of a measurement that answers seconds: other work on the machine
// only ever makes a run slower.
template <typename Measure>
double Best(Measure measure) {
    double best = 1e9;
    for (int run = 0; run < 3; ++run) best = std::min(best, measure());
    return best;
}

void Fail(const char* what) {
    std::fprintf(stderr, "qmxi_bench: %s (%lu)\n", what, GetLastError());
    std::exit(1);
}

void WriteFileBytes(const std::wstring& path, const void* data, size_t size) {
    veltrin::UniqueHandle file(
        CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr));
    DWORD written = 0;
    if (!file || !WriteFile(file.get(), data, DWORD(size), &written, nullptr) || written != size) {
        Fail("cannot write a file");
    }
}

std::wstring Folder(const std::wstring& path) {
    CreateDirectoryW(path.c_str(), nullptr);
    return path + L"\\";
}

// Reads every file in 256 KiB chunks, as the engine does; answers the bytes read.
uint64_t ReadAll(const std::vector<std::wstring>& files) {
    std::vector<char> buffer(256 * 1024);
    uint64_t total = 0;
    for (const std::wstring& path : files) {
        veltrin::UniqueHandle file(CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                               OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, nullptr));
        DWORD read = 0;
        while (file && ReadFile(file.get(), buffer.data(), DWORD(buffer.size()), &read, nullptr) &&
               read > 0) {
            total += read;
        }
    }
    return total;
}

// Answers every notification with "go on" and counts the detections.
class CountingNotify : public IQmxiNotify {
public:
    long detections = 0;
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** object) override {
        if (!IsEqualIID(iid, IID_IUnknown) && !IsEqualIID(iid, IID_IQmxiNotify))
            return E_NOINTERFACE;
        *object = this;
        return S_OK;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return 2; }
    ULONG STDMETHODCALLTYPE Release() override { return 1; }
    HRESULT STDMETHODCALLTYPE ShouldScan(void*, const wchar_t*) override {
        return qmxi::kNotifyContinue;
    }
    HRESULT STDMETHODCALLTYPE OnDetection(void*, REFIID, IUnknown*) override {
        ++detections;
        return qmxi::kNotifySkip;
    }
    HRESULT STDMETHODCALLTYPE OnError(void*, REFIID, IUnknown*) override {
        return qmxi::kNotifySkip;
    }
    HRESULT STDMETHODCALLTYPE OnPoll(void*) override { return qmxi::kNotifyContinue; }
    HRESULT STDMETHODCALLTYPE OnMessage(void*, ULONG) override { return qmxi::kNotifyContinue; }
    HRESULT STDMETHODCALLTYPE OnObjectStart(void*, const wchar_t*) override {
        return qmxi::kNotifyContinue;
    }
    HRESULT STDMETHODCALLTYPE OnObjectEnd(void*, const wchar_t*, HRESULT) override {
        return qmxi::kNotifyContinue;
    }
    HRESULT STDMETHODCALLTYPE OnProgress(void*, ULONG) override { return qmxi::kNotifyContinue; }
};

veltrin::ComPtr<IQmxiEngine> CreateEngine(const std::wstring& folder) {
    HMODULE library = LoadLibraryW((folder + L"qmxi.dll").c_str());
    auto get = reinterpret_cast<HRESULT(STDAPICALLTYPE*)(REFCLSID, REFIID, void**)>(
        GetProcAddress(library, "DllGetClassObject"));
    veltrin::ComPtr<IClassFactory> factory;
    veltrin::ComPtr<IQmxiEngine> engine;
    if (get == nullptr ||
        FAILED(get(CLSID_QmxiEngine, IID_IClassFactory, reinterpret_cast<void**>(factory.put()))) ||
        FAILED(factory->CreateInstance(nullptr, IID_IQmxiEngine,
                                       reinterpret_cast<void**>(engine.put())))) {
        Fail("cannot create the engine");
    }
    return engine;
}

// The child's part: load the engine and its data once, report seconds and peak memory.
int MeasureLoad(const std::wstring& folder, const std::wstring& result) {
    veltrin::ComPtr<IQmxiEngine> engine = CreateEngine(folder);
    const auto start = Clock::now();
    if (FAILED(engine->Initialise(L"bench")) || FAILED(engine->Initialise2()))
        Fail("the engine did not load its data");
    const double seconds = Seconds(start);
    PROCESS_MEMORY_COUNTERS memory = {};
    memory.cb = sizeof(memory);
    GetProcessMemoryInfo(GetCurrentProcess(), &memory, sizeof(memory));
    char text[64];
    const int length =
        std::snprintf(text, sizeof(text), "%.3f %zu\n", seconds, size_t(memory.PeakWorkingSetSize));
    WriteFileBytes(result, text, size_t(length));
    engine->Terminate();
    return 0;
}

// Runs a program with its output on NUL and waits; answers the seconds it took. With a
// processor mask, the program runs on those processors only, from its first instruction.
double Run(std::wstring command, const std::wstring& folder, DWORD_PTR processors = 0) {
    SECURITY_ATTRIBUTES inherit = {sizeof(inherit), nullptr, TRUE};
    veltrin::UniqueHandle nul(
        CreateFileW(L"NUL", GENERIC_WRITE, FILE_SHARE_WRITE, &inherit, OPEN_EXISTING, 0, nullptr));
    STARTUPINFOW startup = {};
    startup.cb = sizeof(startup);
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdOutput = startup.hStdError = nul.get();
    PROCESS_INFORMATION process = {};
    const auto start = Clock::now();
    const DWORD flags = processors != 0 ? CREATE_SUSPENDED : 0;
    if (!CreateProcessW(nullptr, &command[0], nullptr, nullptr, TRUE, flags, nullptr,
                        folder.c_str(), &startup, &process)) {
        Fail("cannot start a program");
    }
    veltrin::UniqueHandle processHandle(process.hProcess), thread(process.hThread);
    if (processors != 0) {
        if (!SetProcessAffinityMask(processHandle.get(), processors)) {
            TerminateProcess(processHandle.get(), 1);
            Fail("cannot limit a program to one processor");
        }
        ResumeThread(thread.get());
    }
    WaitForSingleObject(processHandle.get(), INFINITE);
    return Seconds(start);
}

struct Signatures {
    std::string source;
    std::vector<std::string> planted;  // literal forms of some patterns, to plant in the corpus
};

// `patterns` byte patterns, then `hashes` file hashes in threats of 100 (and the corpus file
// `hashed` among them, so that a hash finds something). The first patterns are the same for every
// count, so the same files are found in every row.
Signatures MakeSignatures(int patterns, int hashes, const std::vector<uint8_t>& hashed) {
    Signatures s;
    std::mt19937_64 random(20261212);
    s.source.reserve(size_t(patterns) * 130 + size_t(hashes) * 90);
    s.source = "version \"bench\"\n";
    for (int i = 0; i < patterns; ++i) {
        const int length = 16 + int(random() % 33);
        std::string hex, literal;
        for (int b = 0; b < length; ++b) {
            const uint8_t byte = uint8_t(random());
            char two[4];
            std::snprintf(two, sizeof(two), "%02x ", byte);
            hex += i % 4 == 0 && b == length / 2 ? "?? " : two;
            literal.push_back(char(byte));
        }
        s.source += "threat \"Bench." + std::to_string(i) + "\"\n  pattern " +
                    (i % 10 == 0 ? "@0-4096 " : "") + hex + "\nend\n";
        if (i % 97 == 13 && i < 1000) s.planted.push_back(literal);
    }
    const qmxi::Sha256Digest known = qmxi::Sha256Of(hashed.data(), hashed.size());
    for (int i = 0; i < hashes; ++i) {
        if (i % 100 == 0) s.source += "threat \"Bench.Hash." + std::to_string(i / 100) + "\"\n";
        char line[100];
        char digest[65];
        uint64_t size = 1024 + random() % (4u << 20);
        if (i == 0) {
            for (int d = 0; d < 32; ++d) std::snprintf(digest + 2 * d, 3, "%02x", known[size_t(d)]);
            size = hashed.size();
        } else {
            for (int d = 0; d < 64; ++d) digest[d] = "0123456789abcdef"[random() % 16];
        }
        digest[64] = 0;
        std::snprintf(line, sizeof(line), "  sha256 %s %llu\n", digest, (unsigned long long)size);
        s.source += line;
        if (i % 100 == 99 || i == hashes - 1) s.source += "end\n";
    }
    return s;
}

// Passes of the front end's runs over the corpus (and over the empty folder it is set against),
// and with a million hashes, whose load alone moves by more than half a second from run to run.
constexpr int kCliPasses = 5;
constexpr int kCliPassesWithHashes = 3 * kCliPasses;

// The pattern counts of the table's rows, first without hashes and then with a million: row n
// (from 1) has kPatternCounts[(n - 1) % 3] patterns.
constexpr int kPatternCounts[] = {1000, 10000, 100000};

// The archive types the engine opens, with their options and qualifiers.
const char* const kArchiveOptions[] = {
    "ZipDecompression",  "RarDecompression", "GZipDecompression", "CmzDecompression",
    "TarDecompression",  "MSCabinet",        "UueDecompression",  "SevenZipDecompression",
    "CpioDecompression", "XzDecompression",  "Bzip2Decompression"};
const char* const kQualifiers[] = {"zip", "rar", "gzip", "cmz", "tar",  "cab",
                                   "uue", "7z",  "cpio", "xz",  "bzip2"};

// The engine folder: the library, the front end (stripped copies, as the tool folder holds them)
// and a data container of these signatures.
void MakeEngineFolder(const std::wstring& here, const std::wstring& folder,
                      const std::wstring& corpus, const std::wstring& log,
                      const std::string& source, int passes) {
    std::vector<kelvo::SectionInput> sections(2);
    sections[0].name = "threats";
    sections[0].data.assign(source.begin(), source.end());
    sections[0].compress = sections[0].scramble = sections[0].mac = true;
    sections[1].name = "archinfo";
    std::string archinfo;
    for (size_t i = 0; i < std::size(kArchiveOptions); ++i) {
        archinfo +=
            std::string("archive ") + kArchiveOptions[i] + "\nqualifier " + kQualifiers[i] + "\n";
    }
    sections[1].data = kelvo::BuildArchInfo(archinfo);
    sections[1].mac = true;
    const std::vector<std::vector<uint8_t>> parts =
        kelvo::WriteContainer(sections, kelvo::ContainerLayout());
    WriteFileBytes(folder + L"qmxi.dat", parts[0].data(), parts[0].size());
    for (const wchar_t* file : {L"qmxi.dll", L"cli.exe", L"control.dll"}) {
        if (!CopyFileW((here + L"bench-programs\\" + file).c_str(), (folder + file).c_str(),
                       FALSE)) {
            Fail(
                "qmxi.dll, cli.exe and control.dll must lie in bench-programs beside the "
                "benchmark");
        }
    }
    auto config = [&](const std::wstring& area) {
        return "<?xml version=\"1.0\"?>\n<veltrin><name>Bench</name><logfile>" +
               std::string(log.begin(), log.end()) +
               "</logfile><options all=\"yes\" repeat=\"" + std::to_string(passes) +
               "\"/><scan area=\"file\">" +
               std::string(area.begin(), area.end()) + "</scan></veltrin>\n";
    };
    const std::string full = config(corpus), empty = config(Folder(folder + L"empty"));
    WriteFileBytes(folder + L"config.xml", full.data(), full.size());
    // The same run over an empty folder: what the front end costs whatever it scans.
    WriteFileBytes(folder + L"empty.xml", empty.data(), empty.size());
    // One pass over the corpus: the cold-cache row, where a second pass would find it cached.
    std::string once = full;
    const std::string repeat = "repeat=\"" + std::to_string(passes) + "\"";
    once.replace(once.find(repeat), repeat.size(), "repeat=\"1\"");
    WriteFileBytes(folder + L"once.xml", once.data(), once.size());
}

// Writes the corpus: sizes spread exponentially around the mean (1 KiB to 4 MiB), a third
// text-like, the rest random; some files carry a planted pattern.
std::vector<std::wstring> MakeCorpus(const std::wstring& folder, int count, uint64_t totalBytes,
                                     const std::vector<std::string>& planted,
                                     std::vector<uint8_t>& first) {
    std::mt19937_64 random(7);
    std::vector<std::wstring> files;
    const uint64_t mean = totalBytes / uint64_t(count);
    std::exponential_distribution<double> spread(1.0 / double(mean));
    std::vector<uint8_t> content;
    for (int i = 0; i < count; ++i) {
        const uint64_t size =
            std::min<uint64_t>(std::max<uint64_t>(uint64_t(spread(random)), 1024), 4u << 20);
        content.resize(size_t(size));
        if (i % 3 == 0) {
            for (auto& b : content) b = uint8_t("etaoin shrdlu\r\n"[random() % 15]);
        } else {
            for (size_t b = 0; b + 8 <= content.size(); b += 8) {
                const uint64_t r = random();
                std::memcpy(&content[b], &r, 8);
            }
        }
        if (i % 29 == 5 && !planted.empty()) {
            const std::string& p = planted[size_t(i) % planted.size()];
            if (p.size() < content.size())
                std::memcpy(&content[content.size() / 2], p.data(), p.size());
        }
        if (i == 1) first = content;
        const std::wstring path = folder + L"f" + std::to_wstring(i) + L".bin";
        WriteFileBytes(path, content.data(), content.size());
        files.push_back(path);
    }
    return files;
}

// Drops the host's page cache, so that the next reads come from the disk: the host's shell, started
// through drive Z: (the whole host file system under Wine), writes the dirty pages out and then
// "3" to the kernel's drop_caches switch, which needs root on the host. A host program started
// from Wine gives no handle to wait on: it answers through a file, "1" when the cache was dropped.
// False where that is not allowed (no drive Z:, not root).
bool DropPageCache() {
    const std::wstring pid = std::to_wstring(GetCurrentProcessId());
    const std::wstring answer = L"Z:\\tmp\\qmxi-bench-drop-" + pid;
    const std::wstring unixAnswer = L"/tmp/qmxi-bench-drop-" + pid;
    DeleteFileW(answer.c_str());
    std::wstring command =
        L"Z:\\bin\\sh -c \"(sync && echo 3 > /proc/sys/vm/drop_caches && echo 1 || "
        L"echo 0) > " +
        unixAnswer + L" 2>/dev/null\"";
    STARTUPINFOW startup = {};
    startup.cb = sizeof(startup);
    PROCESS_INFORMATION process = {};
    if (!CreateProcessW(nullptr, &command[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                        &startup, &process)) {
        return false;
    }
    veltrin::UniqueHandle processHandle(process.hProcess), thread(process.hThread);
    for (int wait = 0; wait < 1200; ++wait) {  // up to two minutes for the write-out
        char text[2] = {};
        DWORD read = 0;
        {
            veltrin::UniqueHandle file(
                CreateFileW(answer.c_str(), GENERIC_READ,
                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                            OPEN_EXISTING, 0, nullptr));
            if (file) ReadFile(file.get(), text, 1, &read, nullptr);
        }
        if (read == 1) {
            DeleteFileW(answer.c_str());
            return text[0] == '1';
        }
        Sleep(100);
    }
    return false;
}

uint64_t TotalBytes(const std::vector<std::wstring>& files) {
    uint64_t total = 0;
    for (const std::wstring& path : files) {
        WIN32_FILE_ATTRIBUTE_DATA data;
        if (GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data)) {
            total += uint64_t(data.nFileSizeHigh) << 32 | data.nFileSizeLow;
        }
    }
    return total;
}

// The matching core alone: the best of three passes over 64 MiB of random bytes.
double CoreRate(const qmxi::PatternSet& set) {
    std::vector<uint8_t> data(64u << 20);
    std::mt19937_64 random(99);
    for (size_t b = 0; b < data.size(); b += 8) {
        const uint64_t r = random();
        std::memcpy(&data[b], &r, 8);
    }
    double best = 1e9;
    for (int pass = 0; pass < 3; ++pass) {
        const auto start = Clock::now();
        qmxi::MatchSession session(set);
        for (size_t at = 0; at < data.size(); at += 256 * 1024)
            session.Feed(data.data() + at, 256 * 1024);
        session.Finish();
        best = std::min(best, Seconds(start));
    }
    return double(data.size()) / best / 1e9;
}

// The engine's file scan of every file, optionally with every archive type on; answers seconds
// and counts detections.
double EngineScan(const std::wstring& folder, const std::vector<std::wstring>& files,
                  long& detections, bool archives = false) {
    veltrin::ComPtr<IQmxiEngine> engine = CreateEngine(folder);
    if (FAILED(engine->Initialise(L"bench")) || FAILED(engine->Initialise2()))
        Fail("the engine did not load its data");
    for (const char* option : kArchiveOptions) {
        const std::wstring name(option, option + std::strlen(option));
        if (archives && FAILED(engine->SetOption(name.c_str(), 3, L"1")))
            Fail("an archive option was refused");
    }
    CountingNotify notify;
    engine->RegisterNotify(IID_IQmxiNotify, &notify, nullptr);
    const auto start = Clock::now();
    for (const std::wstring& path : files) {
        veltrin::ComPtr<IQmxiEnum> results;
        engine->ScanFile(path.c_str(), IID_IQmxiEnum, results.put());
    }
    const double seconds = Seconds(start);
    detections = notify.detections;
    engine->Terminate();
    return seconds;
}

// The fixed cost of a call that goes to the Wine server (opening an event that does not exist:
// one request, no file system), and of one that stays in the process (the attributes of an
// existing file by name); microseconds per call, the best of three runs of 2,000.
void PrintCallCosts(const std::wstring& existing) {
    auto perCall = [](auto call) {
        double best = 1e9;
        for (int run = 0; run < 3; ++run) {
            const auto start = Clock::now();
            for (int i = 0; i < 2000; ++i) call();
            best = std::min(best, Seconds(start) / 2000 * 1e6);
        }
        return best;
    };
    const double server = perCall(
        [] { veltrin::UniqueHandle event(OpenEventW(SYNCHRONIZE, FALSE, L"qmxi-bench-none")); });
    const double local = perCall([&] {
        WIN32_FILE_ATTRIBUTE_DATA data;
        GetFileAttributesExW(existing.c_str(), GetFileExInfoStandard, &data);
    });
    std::printf(
        "call cost: %.1f us a server round trip (a missing event opened), %.1f us a call in the "
        "process "
        "(attributes of a file by name)\n\n",
        server, local);
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    if (argc == 4 && std::wcscmp(argv[1], L"--load") == 0)
        return MeasureLoad(std::wstring(argv[2]) + L"\\", argv[3]);
    const int fileCount = argc > 1 ? _wtoi(argv[1]) : 300;
    const uint64_t totalBytes = uint64_t(argc > 2 ? _wtoi(argv[2]) : 64) << 20;
    const int smallCount = argc > 3 ? _wtoi(argv[3]) : 20000;
    const int rowCount = argc > 4 ? _wtoi(argv[4]) : 6;
    if (fileCount < 2 || totalBytes == 0 || smallCount < 0 || rowCount < 0 || rowCount > 6) {
        std::fprintf(stderr, "usage: qmxi_bench [files] [total MiB] [small files] [rows 0-6]\n");
        return 2;
    }

    wchar_t temp[MAX_PATH], self[MAX_PATH];
    GetTempPathW(MAX_PATH, temp);
    GetModuleFileNameW(nullptr, self, MAX_PATH);
    std::wstring here(self);
    here = here.substr(0, here.find_last_of(L'\\') + 1);
    const std::wstring root = Folder(std::wstring(temp) + L"qmxi-bench");
    const std::wstring corpusFolder = Folder(root + L"corpus");
    const std::wstring log = root + L"bench.log";

    std::vector<uint8_t> hashed;
    const std::vector<std::wstring> files = MakeCorpus(corpusFolder, fileCount, totalBytes,
                                                       MakeSignatures(1000, 0, {}).planted, hashed);
    const double mib = double(TotalBytes(files)) / (1 << 20);
    PrintCallCosts(files.front());
    std::printf(
        "corpus: %d files, %.1f MiB; rates in MiB/s over the corpus, core in GB/s on random "
        "data\n\n",
        fileCount, mib);
    std::printf("%9s %9s | %7s %8s | %8s %7s | %8s %8s %8s | %7s %7s | %6s %6s | %s\n", "patterns",
                "hashes", "load s", "load MB", "B/patt", "core", "engine", "cli", "read", "cli s",
                "fixed s", "cli/rd", "eng/rd", "detections");
    int row = 0;
    for (int hashes : {0, 1000000}) {
        for (int patterns : kPatternCounts) {
            if (row == rowCount) break;
            // A folder per row: the engine library stays loaded in this process once it scanned.
            const std::wstring engineFolder = Folder(root + L"engine" + std::to_wstring(++row));
            const Signatures signatures = MakeSignatures(patterns, hashes, hashed);
            const int passes = hashes > 0 ? kCliPassesWithHashes : kCliPasses;
            MakeEngineFolder(here, engineFolder, corpusFolder, log, signatures.source, passes);

            const std::wstring result = root + L"load.txt";
            size_t loadBytes = 0;
            const double loadSeconds = Best([&] {
                // (The folder without its last backslash, which would quote the closing quote.)
                Run(L"\"" + here + L"qmxi_bench.exe\" --load \"" +
                        engineFolder.substr(0, engineFolder.size() - 1) + L"\" \"" + result + L"\"",
                    engineFolder);
                double seconds = 0;
                size_t bytes = 0;
                if (veltrin::UniqueStream f{_wfopen(result.c_str(), L"r")}) {
                    if (std::fscanf(f.get(), "%lf %zu", &seconds, &bytes) != 2)
                        Fail("no load figures");
                }
                loadBytes = std::max(loadBytes, bytes);
                return seconds;
            });

            qmxi::Definitions definitions;
            std::string error;
            if (!qmxi::ParseDefinitions(signatures.source.data(), signatures.source.size(),
                                        definitions, error)) {
                Fail(error.c_str());
            }
            double bytesPerPattern, core;
            {
                const qmxi::PatternSet set(definitions);
                bytesPerPattern = double(set.MemoryBytes()) / double(set.PatternCount());
                core = CoreRate(set);
            }
            definitions = qmxi::Definitions();

            ReadAll(files);  // from the cache in every measurement
            const double readSeconds = Best([&] {
                const auto start = Clock::now();
                ReadAll(files);
                return Seconds(start);
            });
            long detections = 0;
            const double engineSeconds =
                Best([&] { return EngineScan(engineFolder, files, detections); });
            const std::wstring cli = L"\"" + engineFolder + L"cli.exe\" -preview";
            const double cliSeconds = Best([&] { return Run(cli, engineFolder); });
            const double fixedSeconds =
                Best([&] { return Run(cli + L" -config empty.xml", engineFolder); });
            // The front end's rate over the corpus, without its fixed cost; none when the fixed
            // cost swamped the difference (a busy machine).
            const double cliScan = (cliSeconds - fixedSeconds) / passes;  // one pass
            char cliRate[16] = "-", cliShare[16] = "-";
            if (cliSeconds - fixedSeconds > 0.01 * cliSeconds) {
                std::snprintf(cliRate, sizeof(cliRate), "%.0f", mib / cliScan);
                std::snprintf(cliShare, sizeof(cliShare), "%.2f", readSeconds / cliScan);
            }
            std::printf(
                "%9d %9d | %7.2f %8.0f | %8.0f %7.2f | %8.0f %8s %8.0f | %7.2f %7.2f | %6s %6.2f | "
                "%ld\n",
                patterns, hashes, loadSeconds, double(loadBytes) / 1e6, bytesPerPattern, core,
                mib / engineSeconds, cliRate, mib / readSeconds, cliSeconds, fixedSeconds, cliShare,
                readSeconds / engineSeconds, detections);
            std::fflush(stdout);
        }
    }
    if (rowCount > 0) {
        long plain = 0, archived = 0;
        const std::wstring engineFolder = root + L"engine1\\";
        const double without = Best([&] { return EngineScan(engineFolder, files, plain); });
        const double with = Best([&] { return EngineScan(engineFolder, files, archived, true); });
        std::printf(
            "\nevery archive type on, 1000 patterns: engine %.0f MiB/s against %.0f MiB/s without "
            "(%.0f%%), %ld detections against %ld\n",
            mib / with, mib / without, 100.0 * without / with, archived, plain);
    }
    // The whole scan limited to one processor, where the engine reads nothing ahead and scans one
    // file at a time as it did before it had a reading thread, against the same run on every
    // processor: with light matching (1,000 patterns) and heavy (100,000), where their rows ran.
    DWORD_PTR mine = 0, system = 0;
    GetProcessAffinityMask(GetCurrentProcess(), &mine, &system);
    const DWORD_PTR first = mine & (~mine + 1);  // the lowest processor this process may use
    if (rowCount > 0 && mine != first) {
        std::printf("\n");
        for (int row : {1, 3}) {
            if (row > rowCount) break;
            const std::wstring engineFolder = root + L"engine" + std::to_wstring(row) + L"\\";
            const std::wstring cli = L"\"" + engineFolder + L"cli.exe\" -preview";
            auto scanSeconds = [&](DWORD_PTR processors) {
                const double whole = Best([&] { return Run(cli, engineFolder, processors); });
                const double fixed = Best(
                    [&] { return Run(cli + L" -config empty.xml", engineFolder, processors); });
                return std::max(whole - fixed, 1e-6) / kCliPasses;  // one pass
            };
            const double all = scanSeconds(0), one = scanSeconds(first);
            std::printf(
                "one processor, %d patterns: cli %.0f MiB/s against %.0f MiB/s on all of them "
                "(one/all %.2f)\n",
                kPatternCounts[row - 1], mib / one, mib / all, all / one);
        }
    }
    if (rowCount > 0) {
        // The same files with nothing of them in the page cache at the start of each timed run:
        // the plain read against the engine and the whole front-end run, one pass each. Before
        // the front end's timed run, its run over the empty folder loads Wine and the programs
        // again; its fixed cost is that of the warm run over the empty folder.
        const std::wstring engineFolder = root + L"engine1\\";
        const std::wstring cli = L"\"" + engineFolder + L"cli.exe\" -preview -config ";
        if (!DropPageCache()) {
            std::printf(
                "\ncold cache: skipped (the page cache cannot be dropped here: that needs root on "
                "the host and drive Z:)\n");
        } else {
            const double readSeconds = Best([&] {
                DropPageCache();
                const auto start = Clock::now();
                ReadAll(files);
                return Seconds(start);
            });
            long detections = 0;
            const double engineSeconds = Best([&] {
                DropPageCache();
                return EngineScan(engineFolder, files, detections);
            });
            const double fixedSeconds = Best([&] { return Run(cli + L"empty.xml", engineFolder); });
            const double cliSeconds = Best([&] {
                DropPageCache();
                Run(cli + L"empty.xml", engineFolder);
                return Run(cli + L"once.xml", engineFolder);
            });
            // As in the table: no front-end rate when its fixed cost swamped the difference (a
            // corpus too small for the disk, or a busy machine).
            const double cliScan = cliSeconds - fixedSeconds;
            char cliRate[16] = "-", cliShare[16] = "-";
            if (cliScan > 0.1 * cliSeconds) {
                std::snprintf(cliRate, sizeof(cliRate), "%.0f", mib / cliScan);
                std::snprintf(cliShare, sizeof(cliShare), "%.2f", readSeconds / cliScan);
            }
            std::printf(
                "\ncold cache, 1000 patterns, page cache dropped before each run: read %.0f MiB/s, "
                "engine %.0f MiB/s, cli %s MiB/s (%.2f s, %.2f s of it the fixed cost); "
                "eng/rd %.2f, cli/rd %s\n",
                mib / readSeconds, mib / engineSeconds, cliRate, cliSeconds, fixedSeconds,
                readSeconds / engineSeconds, cliShare);
        }
    }
    for (const std::wstring& path : files) DeleteFileW(path.c_str());

    if (smallCount > 0) {
        // Many small files: 4 KiB each, 1,000 patterns, no hashes.
        const std::wstring smallFolder = Folder(root + L"small");
        std::vector<std::wstring> small;
        std::vector<uint8_t> content(4096);
        std::mt19937_64 random(3);
        for (int i = 0; i < smallCount; ++i) {
            for (size_t b = 0; b < content.size(); b += 8) {
                const uint64_t r = random();
                std::memcpy(&content[b], &r, 8);
            }
            small.push_back(smallFolder + L"s" + std::to_wstring(i) + L".bin");
            WriteFileBytes(small.back(), content.data(), content.size());
        }
        const std::wstring engineFolder = Folder(root + L"engine-small");
        MakeEngineFolder(here, engineFolder, smallFolder, log, MakeSignatures(1000, 0, {}).source,
                         1);
        ReadAll(small);
        const double readSeconds = Best([&] {
            const auto start = Clock::now();
            ReadAll(small);
            return Seconds(start);
        });
        long detections = 0;
        const double engineSeconds =
            Best([&] { return EngineScan(engineFolder, small, detections); });
        const double archiveSeconds =
            Best([&] { return EngineScan(engineFolder, small, detections, true); });
        const std::wstring cli = L"\"" + engineFolder + L"cli.exe\" -preview";
        const double cliSeconds = Best([&] { return Run(cli, engineFolder); });
        const double fixedSeconds =
            Best([&] { return Run(cli + L" -config empty.xml", engineFolder); });
        const double cliScan = std::max(cliSeconds - fixedSeconds, 1e-6);
        std::printf(
            "\nsmall files: %d of 4 KiB, 1000 patterns: read %.0f files/s, engine %.0f files/s "
            "(every archive type on: %.0f files/s), cli %.0f files/s (%.2f s; %.0f files/s "
            "without the %.2f s fixed cost); cli/read %.2f (%.2f without the fixed cost)\n",
            smallCount, smallCount / readSeconds, smallCount / engineSeconds,
            smallCount / archiveSeconds, smallCount / cliSeconds, cliSeconds, smallCount / cliScan,
            fixedSeconds, readSeconds / cliSeconds, readSeconds / cliScan);
        for (const std::wstring& path : small) DeleteFileW(path.c_str());
    }
    return 0;
}
