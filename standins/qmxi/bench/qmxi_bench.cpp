// Benchmark of the detection engine: generates a corpus of files and a data set of signatures,
// then prints the plain read rate of the corpus through the file API (the limit a scanner can
// approach) beside the engine's scan rate of the same files through its COM interface, and the
// rate of a whole scan run by the front end (cli.exe, in its own process, over the same engine,
// data and files: walk, notifications, reporting, last-access restore). The engine scan runs
// twice: as it starts, and with every archive type switched on, which plain files must not feel.
//
//   qmxi_bench [files] [total MiB] [signatures]      (defaults: 3000 files, 384 MiB, 2000)
#include <windows.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "KelvoWriter.h"
#include "Qmxi.h"
#include "ScopedHandles.h"

namespace {

using Clock = std::chrono::steady_clock;

double Seconds(Clock::time_point since) {
    return std::chrono::duration<double>(Clock::now() - since).count();
}

void WriteFileBytes(const std::wstring& path, const void* data, size_t size) {
    veltrin::UniqueHandle file(CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr));
    DWORD written = 0;
    if (!file || !WriteFile(file.get(), data, DWORD(size), &written, nullptr) || written != size) {
        std::fprintf(stderr, "cannot write the corpus (%lu)\n", GetLastError());
        std::exit(1);
    }
}

// Reads every file in 256 KiB chunks, as the engine does; answers the bytes read.
uint64_t ReadAll(const std::vector<std::wstring>& files) {
    std::vector<char> buffer(256 * 1024);
    uint64_t total = 0;
    for (const std::wstring& path : files) {
        veltrin::UniqueHandle file(CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                               FILE_FLAG_SEQUENTIAL_SCAN, nullptr));
        DWORD read = 0;
        while (file && ReadFile(file.get(), buffer.data(), DWORD(buffer.size()), &read, nullptr) && read > 0) {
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
        if (!IsEqualIID(iid, IID_IUnknown) && !IsEqualIID(iid, IID_IQmxiNotify)) return E_NOINTERFACE;
        *object = this;
        return S_OK;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return 2; }
    ULONG STDMETHODCALLTYPE Release() override { return 1; }
    HRESULT STDMETHODCALLTYPE ShouldScan(void*, const wchar_t*) override { return qmxi::kNotifyContinue; }
    HRESULT STDMETHODCALLTYPE OnDetection(void*, REFIID, IUnknown*) override {
        ++detections;
        return qmxi::kNotifySkip;
    }
    HRESULT STDMETHODCALLTYPE OnError(void*, REFIID, IUnknown*) override { return qmxi::kNotifySkip; }
    HRESULT STDMETHODCALLTYPE OnPoll(void*) override { return qmxi::kNotifyContinue; }
    HRESULT STDMETHODCALLTYPE OnMessage(void*, ULONG) override { return qmxi::kNotifyContinue; }
    HRESULT STDMETHODCALLTYPE OnObjectStart(void*, const wchar_t*) override { return qmxi::kNotifyContinue; }
    HRESULT STDMETHODCALLTYPE OnObjectEnd(void*, const wchar_t*, HRESULT) override { return qmxi::kNotifyContinue; }
    HRESULT STDMETHODCALLTYPE OnProgress(void*, ULONG) override { return qmxi::kNotifyContinue; }
};

// The archive types the engine opens (the shipped list without ARJ).
const char* const kArchiveOptions[] = {
    "ZipDecompression", "RarDecompression", "GZipDecompression", "CmzDecompression",
    "TarDecompression", "MSCabinet", "UueDecompression", "SevenZipDecompression",
    "CpioDecompression", "XzDecompression", "Bzip2Decompression"};
const char* const kQualifiers[] = {"zip", "rar", "gzip", "cmz", "tar", "cab", "uue", "7z", "cpio", "xz", "bzip2"};

std::string ArchInfo() {
    std::string text;
    for (size_t i = 0; i < std::size(kArchiveOptions); ++i) {
        text += std::string("archive ") + kArchiveOptions[i] + "\nqualifier " + kQualifiers[i] + "\n";
    }
    return text;
}

// One engine scan of every file; answers the seconds it took.
double ScanAll(IQmxiEngine* engine, const std::vector<std::wstring>& files) {
    const auto start = Clock::now();
    for (const std::wstring& path : files) {
        IQmxiEnum* results = nullptr;
        engine->ScanFile(path.c_str(), IID_IQmxiEnum, &results);
        if (results != nullptr) results->Release();
    }
    return Seconds(start);
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    const int fileCount = argc > 1 ? _wtoi(argv[1]) : 3000;
    const uint64_t totalBytes = uint64_t(argc > 2 ? _wtoi(argv[2]) : 384) << 20;
    const int signatureCount = argc > 3 ? _wtoi(argv[3]) : 2000;
    if (fileCount < 1 || totalBytes == 0 || signatureCount < 1) {
        std::fprintf(stderr, "usage: qmxi_bench [files] [total MiB] [signatures]\n");
        return 2;
    }

    wchar_t temp[MAX_PATH];
    GetTempPathW(MAX_PATH, temp);
    const std::wstring root = std::wstring(temp) + L"qmxi-bench\\";
    const std::wstring engineFolder = root + L"engine\\";
    const std::wstring corpusFolder = root + L"corpus\\";
    CreateDirectoryW(root.c_str(), nullptr);
    CreateDirectoryW(engineFolder.c_str(), nullptr);
    CreateDirectoryW(corpusFolder.c_str(), nullptr);

    // Signatures: byte patterns of 16 to 48 bytes, a quarter with wildcards, some anchored, and
    // a few whole-file hashes.
    std::mt19937_64 random(20261212);
    std::string source = "version \"bench\"\n";
    std::vector<std::string> planted;
    for (int i = 0; i < signatureCount; ++i) {
        const int length = 16 + int(random() % 33);
        std::string hex, literal;
        for (int b = 0; b < length; ++b) {
            const uint8_t byte = uint8_t(random());
            char two[3];
            std::snprintf(two, sizeof(two), "%02x", byte);
            const bool wildcard = i % 4 == 0 && b == length / 2;
            hex += wildcard ? "?? " : std::string(two) + " ";
            literal.push_back(char(byte));
        }
        source += "threat \"Bench." + std::to_string(i) + "\"\n  pattern " +
                  (i % 10 == 0 ? "@0-4096 " : "") + hex + "\nend\n";
        if (i % 500 == 7) planted.push_back(literal);
    }
    for (int i = 0; i < 8; ++i) {
        char digest[65];
        for (int d = 0; d < 64; ++d) digest[d] = "0123456789abcdef"[random() % 16];
        digest[64] = 0;
        source += "threat \"Bench.Hash." + std::to_string(i) + "\"\n  sha256 " + digest + " " +
                  std::to_string(1000 + i) + "\nend\n";
    }

    // The engine beside a data container of those signatures.
    std::vector<kelvo::SectionInput> sections(2);
    sections[0].name = "threats";
    sections[0].data.assign(source.begin(), source.end());
    sections[0].compress = sections[0].scramble = sections[0].mac = true;
    sections[1].name = "archinfo";
    sections[1].data = kelvo::BuildArchInfo(ArchInfo());
    sections[1].mac = true;
    const std::vector<std::vector<uint8_t>> parts = kelvo::WriteContainer(sections, kelvo::ContainerLayout());
    WriteFileBytes(engineFolder + L"qmxi.dat", parts[0].data(), parts[0].size());
    wchar_t self[MAX_PATH];
    GetModuleFileNameW(nullptr, self, MAX_PATH);
    std::wstring here(self);
    here = here.substr(0, here.find_last_of(L'\\') + 1);
    if (!CopyFileW((here + L"qmxi.dll").c_str(), (engineFolder + L"qmxi.dll").c_str(), FALSE)) {
        std::fprintf(stderr, "qmxi.dll must lie beside the benchmark\n");
        return 1;
    }

    // The corpus: sizes spread from 1 KiB to 4 MiB around the mean, mostly random bytes with
    // some text-like files; a few carry a planted signature.
    std::vector<std::wstring> files;
    uint64_t corpusBytes = 0;
    const uint64_t mean = totalBytes / uint64_t(fileCount);
    std::vector<uint8_t> content;
    for (int i = 0; i < fileCount; ++i) {
        std::exponential_distribution<double> spread(1.0 / double(mean));
        uint64_t size = std::min<uint64_t>(std::max<uint64_t>(uint64_t(spread(random)), 1024), 4u << 20);
        content.resize(size_t(size));
        if (i % 3 == 0) {
            for (auto& b : content) b = uint8_t("etaoin shrdlu\r\n"[random() % 15]);
        } else {
            for (size_t b = 0; b + 8 <= content.size(); b += 8) {
                const uint64_t r = random();
                std::memcpy(&content[b], &r, 8);
            }
        }
        if (i % 97 == 5 && !planted.empty()) {
            const std::string& p = planted[size_t(i) % planted.size()];
            if (p.size() < content.size()) std::memcpy(&content[content.size() / 2], p.data(), p.size());
        }
        const std::wstring path = corpusFolder + L"f" + std::to_wstring(i) + L".bin";
        WriteFileBytes(path, content.data(), content.size());
        files.push_back(path);
        corpusBytes += size;
    }
    const double mib = double(corpusBytes) / (1 << 20);
    std::printf("corpus: %d files, %.1f MiB; %d pattern signatures and 8 hashes\n", fileCount, mib,
                signatureCount);

    // Engine set-up, timed on its own: data load, parse and automaton build.
    HMODULE library = LoadLibraryW((engineFolder + L"qmxi.dll").c_str());
    auto get = reinterpret_cast<HRESULT(STDAPICALLTYPE*)(REFCLSID, REFIID, void**)>(
        GetProcAddress(library, "DllGetClassObject"));
    IClassFactory* factory = nullptr;
    IQmxiEngine* engine = nullptr;
    if (get == nullptr || FAILED(get(CLSID_QmxiEngine, IID_IClassFactory, reinterpret_cast<void**>(&factory))) ||
        FAILED(factory->CreateInstance(nullptr, IID_IQmxiEngine, reinterpret_cast<void**>(&engine)))) {
        std::fprintf(stderr, "cannot create the engine\n");
        return 1;
    }
    factory->Release();
    const auto loadStart = Clock::now();
    if (FAILED(engine->Initialise(L"bench")) || FAILED(engine->Initialise2())) {
        std::fprintf(stderr, "the engine did not load the generated data\n");
        return 1;
    }
    const double loadSeconds = Seconds(loadStart);
    CountingNotify notify;
    engine->RegisterNotify(IID_IQmxiNotify, &notify, nullptr);

    // Warm the cache once so that both passes read from memory, then time each.
    ReadAll(files);
    auto start = Clock::now();
    const uint64_t readBytes = ReadAll(files);
    const double readSeconds = Seconds(start);

    const double scanSeconds = ScanAll(engine, files);
    const long plainDetections = notify.detections;
    for (const char* option : kArchiveOptions) {
        const std::wstring name(option, option + std::strlen(option));
        if (FAILED(engine->SetOption(name.c_str(), 3, L"1"))) {
            std::fprintf(stderr, "the engine refused the option %s\n", option);
            return 1;
        }
    }
    notify.detections = 0;
    const double archiveSeconds = ScanAll(engine, files);

    std::printf("engine load (data container, %d signatures): %.3f s\n", signatureCount + 8, loadSeconds);
    std::printf("plain read : %8.1f MiB/s %9.0f files/s (%.2f s, %.1f MiB)\n", mib / readSeconds,
                fileCount / readSeconds, readSeconds, double(readBytes) / (1 << 20));
    std::printf("engine scan: %8.1f MiB/s %9.0f files/s (%.2f s), %ld detections\n", mib / scanSeconds,
                fileCount / scanSeconds, scanSeconds, plainDetections);
    std::printf("scan / read: %.0f%%\n", 100.0 * readSeconds / scanSeconds);
    std::printf("archives on: %8.1f MiB/s %9.0f files/s (%.2f s), %ld detections; %.0f%% of the scan without\n",
                mib / archiveSeconds, fileCount / archiveSeconds, archiveSeconds, notify.detections,
                100.0 * scanSeconds / archiveSeconds);
    engine->Terminate();
    engine->Release();

    // The whole run as a user starts it: the front end beside this engine and data, scanning the
    // corpus folder with every file offered to the engine.
    bool haveFrontEnd = true;
    for (const wchar_t* file : {L"cli.exe", L"control.dll"}) {
        haveFrontEnd = haveFrontEnd && CopyFileW((here + file).c_str(), (engineFolder + file).c_str(), FALSE);
    }
    if (haveFrontEnd) {
        const std::string config = "<?xml version=\"1.0\"?>\n<veltrin><name>Bench</name><logfile>" +
                                   std::string(root.begin(), root.end()) + "bench.log</logfile>"
                                   "<options all=\"yes\"/><scan area=\"file\">" +
                                   std::string(corpusFolder.begin(), corpusFolder.end()) + "</scan></veltrin>\n";
        WriteFileBytes(engineFolder + L"config.xml", config.data(), config.size());
        SECURITY_ATTRIBUTES inherit = {sizeof(inherit), nullptr, TRUE};
        veltrin::UniqueHandle nul(CreateFileW(L"NUL", GENERIC_WRITE, FILE_SHARE_WRITE, &inherit, OPEN_EXISTING, 0, nullptr));
        STARTUPINFOW startup = {};
        startup.cb = sizeof(startup);
        startup.dwFlags = STARTF_USESTDHANDLES;
        startup.hStdOutput = startup.hStdError = nul.get();
        PROCESS_INFORMATION process = {};
        std::wstring command = L"\"" + engineFolder + L"cli.exe\"";
        start = Clock::now();
        if (CreateProcessW(nullptr, &command[0], nullptr, nullptr, TRUE, 0, nullptr, engineFolder.c_str(), &startup,
                           &process)) {
            veltrin::UniqueHandle processHandle(process.hProcess), thread(process.hThread);
            WaitForSingleObject(processHandle.get(), INFINITE);
            const double runSeconds = Seconds(start);
            std::printf("full scan  : %8.1f MiB/s %9.0f files/s (%.2f s, cli.exe with engine load)\n",
                        mib / runSeconds, fileCount / runSeconds, runSeconds);
            std::printf("full / read: %.0f%%   full / engine: %.0f%%\n", 100.0 * readSeconds / runSeconds,
                        100.0 * scanSeconds / runSeconds);
        } else {
            std::fprintf(stderr, "cannot start cli.exe (%lu)\n", GetLastError());
        }
    } else {
        std::printf("full scan  : skipped (cli.exe and control.dll must lie beside the benchmark)\n");
    }
    for (const std::wstring& path : files) DeleteFileW(path.c_str());
    return 0;
}
