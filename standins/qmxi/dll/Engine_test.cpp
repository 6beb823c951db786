// The engine library as its callers see it: loaded from bin\qmxi-test with the test definitions
// beside it, driven through its class factory and interfaces, with real files and registry.
#include <windows.h>
#include <tlhelp32.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "Archive.h"
#include "Qmxi.h"
#include "ScopedHandles.h"
#include "TestSupport.h"
#include "TestZip.h"

namespace {

using qmxi::testing::BuildZip;
using qmxi::testing::Bytes;
using qmxi::testing::kEicar;
using qmxi::testing::Sample;
using qmxi::testing::TestMember;
using veltrin::test::KeyExists;
using veltrin::test::MakeSymbolicLink;
using veltrin::test::Narrow;
using veltrin::test::ScopedEnvironment;
using veltrin::test::ScratchFolder;

// Reads a text out-parameter the way callers do: ask for the length, then fetch.
template <typename F>
std::wstring ReadText(F get) {
    ULONG needed = 0;
    if (get(0, nullptr, &needed) != HRESULT(qmxi::kBufferTooSmall)) return L"<no length>";
    std::wstring text(needed, L'\0');
    if (FAILED(get(needed, &text[0], &needed))) return L"<failed>";
    text.resize(needed - 1);
    return text;
}

std::string Hex(HRESULT hr) {
    char text[16];
    std::snprintf(text, sizeof(text), "%08lX", static_cast<unsigned long>(hr));
    return text;
}

// Records every notification; answers as the test says.
class Notify : public IQmxiNotify {
public:
    std::vector<std::string> offered, detections, errors;
    HRESULT offerAnswer = HRESULT(qmxi::kNotifyContinue);
    HRESULT detectionAnswer = HRESULT(qmxi::kNotifySkip);
    HRESULT pollAnswer = HRESULT(qmxi::kNotifyContinue);
    int polls = 0;
    // When set, answers each poll, given its number (from 1) in the scan.
    std::function<HRESULT(int)> pollHook;
    veltrin::ComPtr<IQmxiDetection> kept;
    void* expectedToken = nullptr;

    void Clear() {
        offered.clear();
        detections.clear();
        errors.clear();
        kept.reset();
        polls = 0;
    }

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** object) override {
        if (!IsEqualIID(iid, IID_IUnknown) && !IsEqualIID(iid, IID_IQmxiNotify))
            return E_NOINTERFACE;
        *object = this;
        return S_OK;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return 2; }
    ULONG STDMETHODCALLTYPE Release() override { return 1; }
    HRESULT STDMETHODCALLTYPE ShouldScan(void* token, const wchar_t* name) override {
        EXPECT_EQ(token, expectedToken);
        offered.push_back(Narrow(name));
        return offerAnswer;
    }
    HRESULT STDMETHODCALLTYPE OnDetection(void* token, REFIID id, IUnknown* object) override {
        EXPECT_EQ(token, expectedToken);
        IQmxiDetection* d = static_cast<IQmxiDetection*>(object);
        LONG type = 0;
        BOOL canDisinfect = FALSE;
        d->GetThreatType(&type);
        d->GetCanDisinfect(&canDisinfect);
        std::string line = Narrow(ReadText([&](ULONG c, wchar_t* b, ULONG* n) {
                               return d->GetThreatName(c, b, n);
                           })) +
                           " type " + std::to_string(type) + (canDisinfect ? " cleanable" : "") +
                           " in " + Narrow(ReadText([&](ULONG c, wchar_t* b, ULONG* n) {
                               return d->GetLocation(c, b, n);
                           }));
        if (IsEqualIID(id, IID_IQmxiPuaDetection)) {
            veltrin::ComPtr<IQmxiPuaDetection> pua;
            EXPECT_EQ(veltrin::QueryTo(d, IID_IQmxiPuaDetection, pua), S_OK);
            ULONG kind = 0, location = 0, code = 0;
            BOOL counts = FALSE, secondary = FALSE, fullScan = FALSE;
            veltrin::ComPtr<IQmxiCategory> category;
            pua->GetKind(&kind);
            pua->GetLocationType(&location);
            pua->GetCountsAsPua(&counts);
            pua->GetSecondary(&secondary);
            pua->GetFullScanAdvised(&fullScan);
            pua->GetCategory(category.put());
            category->GetCategoryCode(&code);
            line += " pua kind " + std::to_string(kind) + " location " + std::to_string(location) +
                    " category " + std::to_string(code) + " " +
                    Narrow(ReadText([&](ULONG c, wchar_t* b, ULONG* n) {
                        return category->GetName(c, b, n);
                    })) +
                    (counts ? " counts" : "") + (secondary ? " secondary" : "") +
                    (fullScan ? " fullscan" : "");
        }
        detections.push_back(line);
        if (detectionAnswer == HRESULT(qmxi::kNotifyStop)) {
            d->AddRef();
            kept.reset(d);
        }
        return detectionAnswer;
    }
    HRESULT STDMETHODCALLTYPE OnError(void* token, REFIID id, IUnknown* object) override {
        EXPECT_TRUE(IsEqualIID(id, IID_IQmxiError));
        IQmxiError* e = static_cast<IQmxiError*>(object);
        HRESULT code = 0;
        e->GetErrorCode(&code);
        errors.push_back(Narrow(ReadText([&](ULONG c, wchar_t* b, ULONG* n) {
                             return e->GetObjectName(c, b, n);
                         })) +
                         " " + Hex(code));
        return HRESULT(qmxi::kNotifySkip);
    }
    HRESULT STDMETHODCALLTYPE OnPoll(void*) override {
        ++polls;
        return pollHook ? pollHook(polls) : pollAnswer;
    }
    HRESULT STDMETHODCALLTYPE OnMessage(void*, ULONG) override {
        return HRESULT(qmxi::kNotifyContinue);
    }
    HRESULT STDMETHODCALLTYPE OnObjectStart(void*, const wchar_t*) override {
        return HRESULT(qmxi::kNotifyContinue);
    }
    HRESULT STDMETHODCALLTYPE OnObjectEnd(void*, const wchar_t*, HRESULT) override {
        return HRESULT(qmxi::kNotifyContinue);
    }
    HRESULT STDMETHODCALLTYPE OnProgress(void*, ULONG) override {
        return HRESULT(qmxi::kNotifyContinue);
    }
};

std::wstring TempFolder() {
    wchar_t path[MAX_PATH];
    GetTempPathW(MAX_PATH, path);
    std::wstring folder =
        std::wstring(path) + L"qmxi-engine-test-" + std::to_wstring(GetCurrentProcessId());
    CreateDirectoryW(folder.c_str(), nullptr);
    return folder + L"\\";
}

void WriteBytes(const std::wstring& path, const std::vector<uint8_t>& bytes) {
    std::ofstream out(path.c_str(), std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

std::string ReadAll(const std::wstring& path) {
    std::ifstream in(path.c_str(), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

using GetClassObjectFn = HRESULT(STDAPICALLTYPE*)(REFCLSID, REFIID, void**);

// Creates an engine from the library in `folder`.
HRESULT CreateEngine(const std::wstring& library, IQmxiEngine** engine, HMODULE* module) {
    *module = LoadLibraryW(library.c_str());
    if (*module == nullptr) return HRESULT_FROM_WIN32(GetLastError());
    auto get = reinterpret_cast<GetClassObjectFn>(GetProcAddress(*module, "DllGetClassObject"));
    if (get == nullptr) return E_FAIL;
    veltrin::ComPtr<IClassFactory> factory;
    const HRESULT hr =
        get(CLSID_QmxiEngine, IID_IClassFactory, reinterpret_cast<void**>(factory.put()));
    if (FAILED(hr)) return hr;
    return factory->CreateInstance(nullptr, IID_IQmxiEngine, reinterpret_cast<void**>(engine));
}

class EngineTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(CreateEngine(L"qmxi-test\\qmxi.dll", engine_.put(), &module_), S_OK);
        ASSERT_EQ(engine_->Initialise(L"TRAWL CLI for Win32/Intel"), S_OK);
        ASSERT_EQ(engine_->Initialise2(), S_OK);
        notify_.expectedToken = &notify_;
        ASSERT_EQ(engine_->RegisterNotify(IID_IQmxiNotify, &notify_, &notify_), S_OK);
        folder_ = TempFolder();
    }
    void TearDown() override {
        if (engine_) engine_->Terminate();
    }
    void Option(const wchar_t* name, const wchar_t* value) {
        ASSERT_EQ(engine_->SetOption(name, 3, value), S_OK) << Narrow(name);
    }
    std::wstring File(const std::wstring& name, const std::vector<uint8_t>& bytes) {
        const std::wstring path = folder_ + name;
        WriteBytes(path, bytes);
        return path;
    }
    HRESULT Scan(const std::wstring& path) {
        notify_.Clear();
        veltrin::ComPtr<IQmxiEnum> results;
        return engine_->ScanFile(path.c_str(), IID_IQmxiEnum, results.put());
    }

    veltrin::ComPtr<IQmxiEngine> engine_;
    HMODULE module_ = nullptr;
    Notify notify_;
    std::wstring folder_;
};

TEST_F(EngineTest, FactoryAndVersion) {
    auto get = reinterpret_cast<GetClassObjectFn>(GetProcAddress(module_, "DllGetClassObject"));
    void* object = nullptr;
    EXPECT_EQ(get(IID_IQmxiNotify, IID_IClassFactory, &object), CLASS_E_CLASSNOTAVAILABLE);
    veltrin::ComPtr<IClassFactory> factory;
    ASSERT_EQ(get(CLSID_QmxiEngine, IID_IClassFactory, reinterpret_cast<void**>(factory.put())),
              S_OK);
    EXPECT_EQ(factory->CreateInstance(engine_.get(), IID_IQmxiEngine, &object),
              CLASS_E_NOAGGREGATION);
    EXPECT_EQ(factory->CreateInstance(nullptr, IID_IQmxiNotify, &object), E_NOINTERFACE);

    ULONG number = 0, date = 0, count = 0, extended = 0, needed = 0;
    wchar_t small[3];
    EXPECT_EQ(engine_->QueryVersion(IID_IQmxiDataDetails, nullptr, &number, 3, small, &needed,
                                    &date, &count, &extended),
              HRESULT(qmxi::kBufferTooSmall));
    EXPECT_EQ(needed, 7u);  // "test-1" and its null
    wchar_t text[100];
    ASSERT_EQ(engine_->QueryVersion(IID_IQmxiDataDetails, nullptr, &number, 100, text, &needed,
                                    &date, &count, &extended),
              S_OK);
    EXPECT_STREQ(text, L"test-1");
    EXPECT_EQ(date, 20261201u);
    EXPECT_EQ(count, 14u);  // the threats of the test definitions

    veltrin::ComPtr<IQmxi3> q3;
    EXPECT_EQ(veltrin::QueryTo(engine_, IID_IQmxi3, q3), S_OK);
}

TEST_F(EngineTest, MissingOrDamagedDataIsRefused) {
    const std::wstring bare = folder_ + L"bare\\";
    CreateDirectoryW(bare.c_str(), nullptr);
    ASSERT_TRUE(CopyFileW(L"qmxi-test\\qmxi.dll", (bare + L"qmxi.dll").c_str(), FALSE));
    // A copy under another name: the same file name would give the library already loaded.
    const std::wstring damaged = folder_ + L"damaged\\";
    CreateDirectoryW(damaged.c_str(), nullptr);
    ASSERT_TRUE(CopyFileW(L"qmxi-test\\qmxi.dll", (damaged + L"qmxi.dll").c_str(), FALSE));
    std::string data = ReadAll(L"qmxi-test\\qmxi.dat");
    ASSERT_GT(data.size(), 200u);
    data[data.size() - 20] ^= 0x55;
    WriteBytes(damaged + L"qmxi.dat", Bytes(data));

    for (const std::wstring& dir : {bare, damaged}) {
        veltrin::ComPtr<IQmxiEngine> engine;
        HMODULE module = nullptr;
        // Loading by full path loads the copy, not the library already in the process.
        ASSERT_EQ(CreateEngine(dir + L"qmxi.dll", engine.put(), &module), S_OK);
        EXPECT_NE(module, module_);
        EXPECT_EQ(engine->Initialise(L"test"), HRESULT(qmxi::kNoData)) << Narrow(dir);
        EXPECT_EQ(engine->Initialise2(), HRESULT(qmxi::kNotInitialised));
        IQmxiEnum* results = nullptr;
        EXPECT_EQ(engine->ScanFile(L"x", IID_IQmxiEnum, &results), HRESULT(qmxi::kNotInitialised));
    }
}

TEST_F(EngineTest, Options) {
    struct Case {
        const wchar_t* name;
        ULONG type;
        const wchar_t* value;
        HRESULT result;
    } cases[] = {
        {L"StorageReport", 3, L"1", S_OK},
        {L"ProductMobile", 3, L"1", S_OK},
        {L"ProductUnspecified", 3, L"0", S_OK},
        {L"zipdecompression", 3, L"1", S_OK},
        {L"NamespaceSupport", 3, L"7", S_OK},
        {L"NamespaceSupport", 3, L"seven", HRESULT(qmxi::kBadOptionValue)},
        {L"NamespaceSupport", 3, L"9999999999", HRESULT(qmxi::kOptionNotApplied)},
        {L"ArjDecompression", 3, L"1", HRESULT(qmxi::kFormatNotSupported)},
        {L"ArjDecompression", 3, L"0", S_OK},
        {L"MSCabinet", 3, L"1", S_OK},
        {L"SevenZipDecompression", 3, L"1", S_OK},
        {L"CpioDecompression", 3, L"1", S_OK},
        {L"PuaDetection", 3, L"yes", HRESULT(qmxi::kBadOptionValue)},
        {L"PuaDetection", 1, L"1", E_INVALIDARG},
        {L"NoSuchOption", 3, L"1", HRESULT(qmxi::kUnknownOption)},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Hex(engine_->SetOption(c.name, c.type, c.value)), Hex(c.result))
            << Narrow(c.name) << "=" << Narrow(c.value);
    }
}

TEST_F(EngineTest, FindsEicarInFilesAndZipArchivesAndNothingInCleanFiles) {
    const std::wstring eicar = File(L"eicar.com", Bytes(kEicar));
    const std::wstring clean = File(L"clean.exe", Bytes("MZ nothing to see here"));
    const std::wstring zip =
        File(L"archive.zip",
             BuildZip({{"readme.txt", Bytes("hello")}, {"sub/eicar.com", Bytes(kEicar)}}));
    const std::string z = Narrow(zip);

    EXPECT_EQ(Scan(eicar), HRESULT(qmxi::kThreatsFound));
    EXPECT_EQ(notify_.detections,
              std::vector<std::string>{"EICAR-Test-File type 1 in " + Narrow(eicar)});
    EXPECT_EQ(notify_.offered, std::vector<std::string>{Narrow(eicar)});

    EXPECT_EQ(Scan(clean), S_OK);
    EXPECT_TRUE(notify_.detections.empty());

    EXPECT_EQ(Scan(zip), S_OK);  // archives stay closed until asked for
    EXPECT_TRUE(notify_.detections.empty());

    Option(L"ZipDecompression", L"1");
    EXPECT_EQ(Scan(zip), HRESULT(qmxi::kThreatsFound));
    EXPECT_EQ(notify_.offered,
              (std::vector<std::string>{z, z + "->readme.txt", z + "->sub/eicar.com"}));
    EXPECT_EQ(notify_.detections, std::vector<std::string>{"EICAR-Test-File type 1 cleanable in " +
                                                           z + "->sub/eicar.com"});

    // A member the caller skips is not read.
    notify_.Clear();
    notify_.offerAnswer = HRESULT(qmxi::kNotifySkip);
    IQmxiEnum* results = nullptr;
    EXPECT_EQ(engine_->ScanFile(zip.c_str(), IID_IQmxiEnum, &results), S_OK);
    EXPECT_EQ(results, nullptr);
}

// Reading a file moves its last-access time (here as on a volume that records it); a file scan
// puts it back through its own handle, also after the random-access reads of an archive and
// after a file read in several pieces. The engine says so, and the walk of a scan run then leaves
// a scanned file's time to it.
TEST_F(EngineTest, FileScanLeavesTheLastAccessTimeAsItWas) {
    veltrin::ComPtr<IQmxiKeepsAccessTime> keeps;
    EXPECT_EQ(veltrin::QueryTo(engine_, IID_IQmxiKeepsAccessTime, keeps), S_OK);
    Option(L"ZipDecompression", L"1");
    const std::wstring plain = File(L"eicar.com", Bytes(kEicar));
    const std::wstring zip =
        File(L"archive.zip", BuildZip({{"a.txt", Bytes("hello")}, {"b/eicar.com", Bytes(kEicar)}}));
    const std::wstring large =
        File(L"large.bin", Bytes(std::string(1 << 20, '.') + "VELTRIN-TEST-FRAGMENT"));
    FILETIME old = {};
    SYSTEMTIME when = {2001, 2, 0, 3, 4, 5, 6, 0};
    ASSERT_TRUE(SystemTimeToFileTime(&when, &old));
    for (const std::wstring& path : {plain, zip, large}) {
        {
            veltrin::UniqueHandle file(CreateFileW(path.c_str(), FILE_WRITE_ATTRIBUTES, 0, nullptr,
                                                   OPEN_EXISTING, 0, nullptr));
            ASSERT_TRUE(file);
            ASSERT_TRUE(SetFileTime(file.get(), nullptr, &old, nullptr));
        }
        EXPECT_EQ(Scan(path), HRESULT(qmxi::kThreatsFound)) << Narrow(path);
        WIN32_FILE_ATTRIBUTE_DATA after = {};
        ASSERT_TRUE(GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &after));
        EXPECT_EQ(CompareFileTime(&after.ftLastAccessTime, &old), 0) << Narrow(path);
    }

    // A read-only file is scanned all the same.
    ASSERT_TRUE(SetFileAttributesW(plain.c_str(), FILE_ATTRIBUTE_READONLY));
    EXPECT_EQ(Scan(plain), HRESULT(qmxi::kThreatsFound));
    SetFileAttributesW(plain.c_str(), FILE_ATTRIBUTE_NORMAL);
}

TEST_F(EngineTest, ErrorsAreReportedWithTheirCodes) {
    Option(L"ZipDecompression", L"1");
    Option(L"XzDecompression", L"1");
    TestMember encrypted{"locked.com", Bytes(kEicar)};
    encrypted.extraFlags = 1;
    const std::wstring zip = File(L"errors.zip", BuildZip({encrypted}));
    // Archives built to wear the scan out: fifty nested in each other, and one of 100,000 empty
    // members (the first 65,535 are looked at).
    std::vector<uint8_t> nest = BuildZip({{"eicar.com", Bytes(kEicar)}});
    for (int level = 1; level < 50; ++level) nest = BuildZip({{"level.zip", nest}});
    std::vector<TestMember> empties;
    for (int i = 0; i < 100000; ++i) empties.push_back({std::to_string(i), {}, false});
    std::string tooDeep = "nest.zip";
    for (int level = 0; level < 5; ++level) tooDeep += "->level.zip";  // five deep at most
    tooDeep += " A0040237";
    struct Case {
        std::wstring path;
        HRESULT result;
        std::string error;
    } cases[] = {
        {File(L"err-password.txt", Bytes("x")), HRESULT(0xA0040212), "err-password.txt A0040212"},
        {File(L"err-corrupt.txt", Bytes("x")), HRESULT(0xA004021A), "err-corrupt.txt A004021A"},
        {File(L"err-other.txt", Bytes("x")), HRESULT(0x80004005), "err-other.txt 80004005"},
        {folder_ + L"missing.exe", HRESULT(qmxi::kOpenFailed), "missing.exe A0040210"},
        {zip, S_OK, "errors.zip->locked.com A0040212"},
        {File(L"nest.zip", nest), S_OK, tooDeep},
        {File(L"empties.zip", BuildZip(empties)), S_OK, "empties.zip A0040231"},
        // A dictionary larger than the engine lets its decoders take.
        {File(L"dict512m.com.xz", Sample("dict512m.com.xz")), S_OK, "dict512m.com.xz 8007000E"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Hex(Scan(c.path)), Hex(c.result)) << c.error;
        ASSERT_EQ(notify_.errors.size(), 1u) << c.error;
        const std::string& got = notify_.errors[0];
        EXPECT_EQ(got.substr(got.size() - c.error.size()), c.error);
    }
}

TEST_F(EngineTest, ThreatKindsFollowTheirOptions) {
    const std::wstring fragment = File(L"frag.exe", Bytes("..VELTRIN-TEST-FRAGMENT.."));
    const std::wstring suspicious = File(L"susp.exe", Bytes("..VELTRIN-TEST-SUSPICIOUS.."));
    const std::wstring hashed = File(L"hashed.bin", Bytes("VELTRIN HASHED TEST OBJECT"));
    const std::wstring pua =
        File(L"pua.exe", Bytes("VELTRIN-TEST-PUA-ADWARE VELTRIN-TEST-PUA-NOTCOUNTED "
                               "VELTRIN-TEST-PUA-SECONDARY"));
    const std::string p = Narrow(pua);

    Scan(fragment);
    EXPECT_EQ(notify_.detections,
              std::vector<std::string>{"Test.Fragment type 2 in " + Narrow(fragment)});
    Scan(hashed);
    EXPECT_EQ(notify_.detections,
              std::vector<std::string>{"Test.Hashed type 1 in " + Narrow(hashed)});

    EXPECT_EQ(Scan(suspicious), S_OK);
    Option(L"BehaviourSuspicious", L"1");
    Scan(suspicious);
    EXPECT_EQ(notify_.detections,
              std::vector<std::string>{"Test.Suspicious type 6 in " + Narrow(suspicious)});

    EXPECT_EQ(Scan(pua), S_OK);
    Option(L"PuaDetection", L"1");
    Scan(pua);
    EXPECT_EQ(
        notify_.detections,
        (std::vector<std::string>{"Test.Pua.Adware type 4 cleanable in " + p +
                                      " pua kind 1 location 1 category 0 Adware counts fullscan",
                                  "Test.Pua.NotCounted type 4 cleanable in " + p +
                                      " pua kind 4 location 1 category 18 Toolbar"}));
    Option(L"DetectSecondaries", L"1");
    Scan(pua);
    ASSERT_EQ(notify_.detections.size(), 3u);
    EXPECT_EQ(notify_.detections[2],
              "Test.Pua.Secondary type 4 in " + p +
                  " pua kind 1 location 3 category 3 Spyware counts secondary");
}

TEST_F(EngineTest, DisinfectionByRecipe) {
    const std::wstring appender =
        File(L"host.exe", Bytes("MZ-host-code|VELTRIN-TEST-APPENDER body"));
    const std::wstring stubborn = File(L"stub.exe", Bytes("MZ-host-VELTRIN-TEST-STUBBORN"));
    const std::wstring fixed = File(L"fixed.exe", Bytes("..VELTRIN-TEST-NOTREMOVABLE.."));
    notify_.detectionAnswer = HRESULT(qmxi::kNotifyStop);

    EXPECT_EQ(Scan(appender), HRESULT(qmxi::kThreatsFound));
    ASSERT_NE(notify_.kept.get(), nullptr);
    EXPECT_EQ(engine_->Disinfect(IID_IQmxiDetection, notify_.kept.get()), S_OK);
    EXPECT_EQ(ReadAll(appender), "MZ-host-code|");
    EXPECT_EQ(Scan(appender), S_OK);

    for (int round = 0; round < 3; ++round) {
        EXPECT_EQ(Scan(stubborn), HRESULT(qmxi::kThreatsFound)) << round;
        ASSERT_NE(notify_.kept.get(), nullptr);
        EXPECT_EQ(engine_->Disinfect(IID_IQmxiDetection, notify_.kept.get()), S_OK) << round;
    }
    EXPECT_EQ(ReadAll(stubborn), "stubbornVELTRIN-TEST-STUBBORN");

    Scan(fixed);
    ASSERT_NE(notify_.kept.get(), nullptr);
    EXPECT_EQ(engine_->Disinfect(IID_IQmxiDetection, notify_.kept.get()),
              HRESULT(qmxi::kCannotDisinfect));
    EXPECT_EQ(engine_->Disinfect(IID_IQmxiDetection, &notify_), E_INVALIDARG);
}

// The cleanup list as lines: each item's name and flags, then each component's result, type,
// mechanism, location (with `shorten` written as "%TEMP%\") and mechanism text.
std::vector<std::string> CleanupLines(IQmxiEngine* engine, const std::wstring& shorten) {
    std::vector<std::string> lines;
    veltrin::ComPtr<IQmxiEnum> list;
    if (engine->GetCleanupList(IID_IQmxiCleanupEnum, list.put()) != S_OK) return {"<no list>"};
    void* item = nullptr;
    while (list->Next(1, &item, nullptr) == S_OK) {
        const veltrin::ComPtr<IQmxiCleanupItem> cleanup(static_cast<IQmxiCleanupItem*>(item));
        BOOL removable = FALSE, reboot = FALSE;
        cleanup->GetRemovable(&removable);
        cleanup->GetRebootRequired(&reboot);
        lines.push_back(Narrow(ReadText([&](ULONG c, wchar_t* b, ULONG* n) {
                            return cleanup->GetName(c, b, n);
                        })) +
                        (removable ? " removable" : " fixed") + (reboot ? " reboot" : ""));
        veltrin::ComPtr<IQmxiEnum> components;
        if (cleanup->GetComponents(IID_IQmxiEnumEx, components.put()) != S_OK) {
            lines.push_back("<no components>");
            continue;
        }
        void* part = nullptr;
        while (components->Next(1, &part, nullptr) == S_OK) {
            const veltrin::ComPtr<IQmxiComponent> c(static_cast<IQmxiComponent*>(part));
            ULONG result = 0, type = 0, mechanism = 0;
            c->GetDisinfectionResult(&result);
            c->GetComponentType(&type);
            const std::wstring text = ReadText([&](ULONG cap, wchar_t* b, ULONG* n) {
                return c->GetMechanism(&mechanism, cap, b, n);
            });
            std::wstring location = ReadText(
                [&](ULONG cap, wchar_t* b, ULONG* n) { return c->GetLocation(cap, b, n); });
            if (location.compare(0, shorten.size(), shorten) == 0)
                location = L"%TEMP%\\" + location.substr(shorten.size());
            char head[64];
            std::snprintf(head, sizeof(head), "  %lu type %lu mechanism %04lX ", result, type,
                          mechanism);
            lines.push_back(head + Narrow(location) + " [" + Narrow(text) + "]");
        }
    }
    return lines;
}

// Every regular member of an archive file with its bytes, in archive order.
std::vector<std::pair<std::string, std::string>> Members(const std::wstring& path) {
    const std::string bytes = ReadAll(path);
    qmxi::MemoryReader reader(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
    uint64_t budget = 1ull << 30;
    const qmxi::ArchiveLimits limits;  // the reader keeps a reference
    qmxi::ArchiveReader archive(reader, "a", qmxi::kAllArchiveTypes, limits, budget,
                                [] { return true; });
    std::vector<std::pair<std::string, std::string>> members;
    for (;;) {
        qmxi::ArchiveMember member;
        bool atEnd = false;
        if (archive.Next(member, atEnd) != qmxi::kOk) return {{"<failed>", ""}};
        if (atEnd) return members;
        if (!member.hasData) continue;
        std::string content;
        if (archive.ReadMember(member, [&](const uint8_t* d, size_t n) {
                content.append(reinterpret_cast<const char*>(d), n);
                return true;
            }) != qmxi::kOk) {
            return {{"<failed>", member.name}};
        }
        members.emplace_back(member.name, content);
    }
}

class ArchiveDisinfection : public EngineTest {
protected:
    void SetUp() override {
        EngineTest::SetUp();
        for (const wchar_t* option :
             {L"ZipDecompression", L"TarDecompression", L"GZipDecompression", L"Bzip2Decompression",
              L"XzDecompression", L"SevenZipDecompression", L"CpioDecompression",
              L"RarDecompression", L"ThreatAccumulation"}) {
            Option(option, L"1");
        }
        notify_.detectionAnswer = HRESULT(qmxi::kNotifyStop);
        wchar_t temp[MAX_PATH];
        GetTempPathW(MAX_PATH, temp);
        shorten_ = temp;
    }
    void TearDown() override {
        if (engine_) engine_->EndCleanup();
        EngineTest::TearDown();
    }
    // A sample copied into the test folder under `name`.
    std::wstring Copy(const char* sample, const std::wstring& name) {
        return File(name, Sample(sample));
    }
    // Scans, and disinfects the detection the scan stopped at.
    HRESULT ScanAndDisinfect(const std::wstring& path) {
        Scan(path);
        if (!notify_.kept) return E_POINTER;
        return engine_->Disinfect(IID_IQmxiDetection, notify_.kept.get());
    }
    // The files in the folder (the test folder unless given) whose names start with the
    // rewrite's prefix.
    size_t LeftoverFiles(const std::wstring& folder = std::wstring()) {
        WIN32_FIND_DATAW entry;
        veltrin::UniqueFindHandle find(
            FindFirstFileW(((folder.empty() ? folder_ : folder) + L"vrt*").c_str(), &entry));
        size_t count = 0;
        if (find) {
            do ++count;
            while (FindNextFileW(find.get(), &entry));
        }
        return count;
    }
    std::string Short(const std::wstring& path) {
        return Narrow(L"%TEMP%\\" + path.substr(shorten_.size()));
    }

    std::wstring shorten_;
};

// Each sample holds the test file between two clean members. Disinfected, the archive is the same
// file with the two clean members as they were, scans clean, and the cleanup names the member
// taken out; nothing is left beside it.
TEST_F(ArchiveDisinfection, EachWrittenFormatLosesOnlyTheInfectedMember) {
    for (const char* sample : {"three.zip", "three.7z", "three.tar", "three.tar.gz",
                               "three.tar.bz2", "three.tar.xz", "three.cpio", "three-odc.cpio"}) {
        SCOPED_TRACE(sample);
        const std::string file = sample;
        const std::wstring path = Copy(sample, std::wstring(file.begin(), file.end()));
        std::vector<std::pair<std::string, std::string>> kept = Members(path);
        kept.erase(std::remove_if(kept.begin(), kept.end(),
                                  [](const auto& m) { return m.first == "eicar.com"; }),
                   kept.end());
        ASSERT_EQ(kept.size(), 2u);

        EXPECT_EQ(ScanAndDisinfect(path), S_OK);
        EXPECT_EQ(notify_.detections,
                  std::vector<std::string>{"EICAR-Test-File type 1 cleanable in " + Narrow(path) +
                                           "->eicar.com"});
        EXPECT_EQ(Members(path), kept);
        EXPECT_EQ(Scan(path), S_OK);
        EXPECT_TRUE(notify_.detections.empty());
        EXPECT_TRUE(notify_.errors.empty());
        EXPECT_EQ(CleanupLines(engine_.get(), shorten_),
                  (std::vector<std::string>{
                      "EICAR-Test-File removable",
                      "  0 type 1 mechanism 000D " + Short(path) + " [eicar.com]"}));
        engine_->EndCleanup();
        EXPECT_EQ(LeftoverFiles(), 0u);
    }
}

// The new archive takes the original's place with its attributes (Wine keeps no creation time of
// its own, so the one carried over cannot be read back here); every
// infected member goes at once, those after the first reported as the scan would have; a zip
// inside a tar.gz is written again inside out.
TEST_F(ArchiveDisinfection, KeepsAttributesAndTakesOutEveryInfectedMemberNestedOnesToo) {
    std::vector<TestMember> members = {
        {"a.com", Bytes(kEicar)}, {"keep.txt", Bytes("keep me")}, {"b.com", Bytes(kEicar)}};
    const std::wstring zip = File(L"two.zip", BuildZip(members));
    ASSERT_TRUE(SetFileAttributesW(zip.c_str(), FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_READONLY));
    WIN32_FILE_ATTRIBUTE_DATA was;
    ASSERT_TRUE(GetFileAttributesExW(zip.c_str(), GetFileExInfoStandard, &was));

    EXPECT_EQ(ScanAndDisinfect(zip), S_OK);
    const std::string z = Narrow(zip);
    EXPECT_EQ(notify_.detections,
              (std::vector<std::string>{"EICAR-Test-File type 1 cleanable in " + z + "->a.com",
                                        "EICAR-Test-File type 1 in " + z + "->b.com"}));
    EXPECT_EQ(Members(zip),
              (std::vector<std::pair<std::string, std::string>>{{"keep.txt", "keep me"}}));
    EXPECT_EQ(GetFileAttributesW(zip.c_str()), was.dwFileAttributes);
    EXPECT_EQ(CleanupLines(engine_.get(), shorten_),
              (std::vector<std::string>{"EICAR-Test-File removable",
                                        "  0 type 1 mechanism 000D " + Short(zip) + " [a.com]",
                                        "  0 type 1 mechanism 000D " + Short(zip) + " [b.com]"}));
    SetFileAttributesW(zip.c_str(), FILE_ATTRIBUTE_NORMAL);
    engine_->EndCleanup();

    const std::wstring nested = Copy("nested3.tar.gz", L"nested3.tar.gz");
    EXPECT_EQ(ScanAndDisinfect(nested), S_OK);
    EXPECT_EQ(Scan(nested), S_OK);
    const auto outer = Members(nested);
    ASSERT_EQ(outer.size(), 2u);
    EXPECT_EQ(outer[0], (std::pair<std::string, std::string>{"notes.txt", "kept as it was\n"}));
    EXPECT_EQ(CleanupLines(engine_.get(), shorten_),
              (std::vector<std::string>{
                  "EICAR-Test-File removable",
                  "  0 type 1 mechanism 000D " + Short(nested) + " [inner.zip->eicar.com]"}));
}

// Where the archive cannot be written again, the original stays as it was and the cleanup
// removes it whole, after a component that says why; where no writer exists, the archive holds
// encrypted members, or the option is
// off, the member is not offered for disinfection at all and the cleanup is as it always was.
TEST_F(ArchiveDisinfection, WhatCannotBeWrittenAgainIsRemovedWhole) {
    // An archive that says it holds encrypted members, which cannot be copied without their
    // password, is not offered.
    const std::wstring encrypted = Copy("encrypted-member.zip", L"encrypted.zip");
    EXPECT_EQ(ScanAndDisinfect(encrypted), HRESULT(qmxi::kCannotDisinfect));
    EXPECT_EQ(notify_.detections, std::vector<std::string>{"EICAR-Test-File type 1 in " +
                                                           Narrow(encrypted) + "->eicar.com"});
    EXPECT_EQ(LeftoverFiles(), 0u);

    const std::wstring alone = File(L"alone.zip", BuildZip({{"only.com", Bytes(kEicar)}}));
    EXPECT_EQ(ScanAndDisinfect(alone), HRESULT(qmxi::kDisinfectFailed));
    EXPECT_EQ(LeftoverFiles(), 0u);

    // Past the scan's limits: after the test file, a member that unpacks to more than 250 times
    // the archive's size (the scan stopped at the test file and never read it).
    const std::wstring bomb =
        File(L"bomb.zip", BuildZip({{"eicar.com", Bytes(kEicar)},
                                    {"zeros.txt", std::vector<uint8_t>(size_t(20) << 20, 0)}}));
    EXPECT_EQ(ScanAndDisinfect(bomb), HRESULT(qmxi::kDisinfectFailed));

    const std::wstring locked = Copy("three.zip", L"locked.zip");
    const std::string lockedBefore = ReadAll(locked);
    {
        veltrin::UniqueHandle holder(CreateFileW(locked.c_str(), GENERIC_READ, FILE_SHARE_READ,
                                                 nullptr, OPEN_EXISTING, 0, nullptr));
        ASSERT_TRUE(holder);
        EXPECT_EQ(ScanAndDisinfect(locked), HRESULT(qmxi::kDisinfectFailed));
        EXPECT_EQ(LeftoverFiles(), 0u);
    }
    EXPECT_EQ(ReadAll(locked), lockedBefore);

    // Another program adds to the archive while it is written again: the new archive would lose
    // what it added, so the original stays with it.
    const std::wstring changed = Copy("three.zip", L"changed.zip");
    const std::string added = ReadAll(changed) + "added by another program";
    notify_.pollHook = [&](int) {
        if (LeftoverFiles() > 0 && ReadAll(changed).size() < added.size()) {
            std::ofstream(changed.c_str(), std::ios::binary | std::ios::app)
                << "added by another program";
        }
        return HRESULT(qmxi::kNotifyContinue);
    };
    EXPECT_EQ(ScanAndDisinfect(changed), HRESULT(qmxi::kDisinfectFailed));
    notify_.pollHook = nullptr;
    EXPECT_EQ(ReadAll(changed), added);
    EXPECT_EQ(LeftoverFiles(), 0u);

    EXPECT_EQ(CleanupLines(engine_.get(), shorten_),
              (std::vector<std::string>{
                  "EICAR-Test-File removable",
                  "  0 type 1 mechanism 0003 " + Short(encrypted) + " [remove]",
                  "  0 type 1 mechanism 000E " + Short(alone) + " [it holds nothing else]",
                  "  0 type 1 mechanism 0003 " + Short(alone) + " [remove]",
                  "  0 type 1 mechanism 000E " + Short(bomb) +
                      " [it unpacks past the scan's size or ratio limits]",
                  "  0 type 1 mechanism 0003 " + Short(bomb) + " [remove]",
                  "  0 type 1 mechanism 000E " + Short(locked) + " [it is in use]",
                  "  0 type 1 mechanism 0003 " + Short(locked) + " [remove]",
                  "  0 type 1 mechanism 000E " + Short(changed) +
                      " [it changed while the new archive was made]",
                  "  0 type 1 mechanism 0003 " + Short(changed) + " [remove]"}));
    EXPECT_EQ(GetFileAttributesW(encrypted.c_str()), INVALID_FILE_ATTRIBUTES);
    EXPECT_EQ(GetFileAttributesW(locked.c_str()), INVALID_FILE_ATTRIBUTES);
    EXPECT_EQ(GetFileAttributesW(alone.c_str()), INVALID_FILE_ATTRIBUTES);
    EXPECT_EQ(GetFileAttributesW(changed.c_str()), INVALID_FILE_ATTRIBUTES);
    engine_->EndCleanup();

    const std::wstring rar = Copy("sample.rar", L"sample.rar");
    const std::wstring zip = Copy("three.zip", L"option-off.zip");
    Scan(rar);
    EXPECT_EQ(notify_.detections.at(0), "Test.Rar.Member type 1 in " + Narrow(rar) + "->test.txt");
    Option(L"RewriteArchives", L"0");
    Scan(zip);
    EXPECT_EQ(notify_.detections,
              std::vector<std::string>{"EICAR-Test-File type 1 in " + Narrow(zip) + "->eicar.com"});
    EXPECT_EQ(
        CleanupLines(engine_.get(), shorten_),
        (std::vector<std::string>{
            "Test.Rar.Member removable", "  0 type 1 mechanism 0003 " + Short(rar) + " [remove]",
            "EICAR-Test-File removable", "  0 type 1 mechanism 0003 " + Short(zip) + " [remove]"}));
}

// Only the file the scan read is written again, and only where replacing its name cleans it. A
// name with a trailing dot (made in the long form) is its own file, not the one without the dot
// beside it. A link, a file with another hard link, a file reached through a linked folder and a
// stream name would leave the infected bytes where they are after a replacement: the archive and
// the other file stay as they were, and the cleanup removes the archive whole after a line that
// says why.
TEST_F(ArchiveDisinfection, ReplacesOnlyTheFileItsNameReaches) {
    const ScratchFolder scratch;
    const auto write = [&scratch](const std::wstring& name, const std::vector<uint8_t>& bytes) {
        WriteBytes(scratch / name, bytes);
        return scratch / name;
    };
    const std::vector<uint8_t> clean = BuildZip({{"clean.txt", Bytes("clean")}});
    const std::wstring plain = write(L"d.zip", clean);
    std::vector<std::string> lines = {"EICAR-Test-File removable"};
    const std::vector<uint8_t> infected = Sample("three.zip");
    std::vector<std::pair<std::string, std::string>> kept = Members(write(L"three.zip", infected));
    kept.erase(std::remove_if(kept.begin(), kept.end(),
                              [](const auto& m) { return m.first == "eicar.com"; }),
               kept.end());
    std::vector<std::wstring> ownNames;
    for (const wchar_t* name : {L"d.zip.", L"d.zip "}) {
        const std::wstring own = L"\\\\?\\" + scratch / name;
        SCOPED_TRACE(Narrow(own));
        ownNames.push_back(own);
        WriteBytes(own, infected);
        EXPECT_EQ(ScanAndDisinfect(own), S_OK);
        EXPECT_EQ(Members(own), kept);
        EXPECT_EQ(ReadAll(plain), std::string(clean.begin(), clean.end()));
        EXPECT_EQ(LeftoverFiles(scratch.path()), 0u);
        lines.push_back("  0 type 1 mechanism 000D " + Narrow(own) + " [eicar.com]");
    }

    const std::wstring hardLinked = write(L"hard.zip", Sample("three.zip"));
    const std::wstring otherName = scratch / L"hard-too.zip";
    ASSERT_TRUE(CreateHardLinkW(otherName.c_str(), hardLinked.c_str(), nullptr));

    const std::wstring target = write(L"target.zip", Sample("three.zip"));
    const std::wstring link = scratch / L"link.zip";
    ASSERT_TRUE(MakeSymbolicLink(target, link, false));
    // Windows shows a link as one; a link made on Wine's Linux side looks like the file it leads
    // to, and only the name the open reached gives it away.
    const char* const linkWhy = (GetFileAttributesW(link.c_str()) & FILE_ATTRIBUTE_REPARSE_POINT)
                                    ? "it is a link to another file"
                                    : "it is reached through a link or another name";

    ASSERT_TRUE(CreateDirectoryW((scratch / L"real").c_str(), nullptr));
    const std::wstring inReal = write(L"real\\in.zip", Sample("three.zip"));
    ASSERT_TRUE(MakeSymbolicLink(scratch / L"real", scratch / L"linked", true));

    const std::wstring host = write(L"host.zip", clean);
    const std::wstring stream = write(L"host.zip:more", Sample("three.zip"));

    const struct {
        std::wstring scanned, other;
        const char* why;
    } refused[] = {
        {hardLinked, otherName, "it has other hard links"},
        {link, target, linkWhy},
        {scratch / L"linked\\in.zip", inReal, "it is reached through a link or another name"},
        {stream, host, "it is a stream of another file"},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(Narrow(c.scanned));
        const std::string before = ReadAll(c.scanned), otherBefore = ReadAll(c.other);
        ASSERT_FALSE(before.empty());
        EXPECT_EQ(ScanAndDisinfect(c.scanned), HRESULT(qmxi::kDisinfectFailed));
        EXPECT_EQ(ReadAll(c.scanned), before);
        EXPECT_EQ(ReadAll(c.other), otherBefore);
        EXPECT_EQ(LeftoverFiles(scratch.path()), 0u);
        lines.push_back("  0 type 1 mechanism 000E " + Short(c.scanned) + " [" + c.why + "]");
        lines.push_back("  0 type 1 mechanism 0003 " + Short(c.scanned) + " [remove]");
    }
    EXPECT_EQ(CleanupLines(engine_.get(), shorten_), lines);
    // The scratch folder's removal names its files plainly, which misses these.
    for (const std::wstring& own : ownNames) DeleteFileW(own.c_str());
}

// The new archive is marked for deletion while it is being made: when the process ends in the
// middle of a rewrite, nothing is left beside the archive, which is as it was. The process that
// ends is a child that runs this test again up to the rewrite, in a folder of a fixed name that
// both see, cleared first of what an earlier run may have left.
TEST_F(ArchiveDisinfection, NothingIsLeftBesideWhenTheProcessEndsMidway) {
    const std::wstring folder = shorten_ + L"qmxi-rewrite-ends\\";
    CreateDirectoryW(folder.c_str(), nullptr);
    for (WIN32_FIND_DATAW entry; LeftoverFiles(folder) > 0;) {
        veltrin::UniqueFindHandle find(FindFirstFileW((folder + L"vrt*").c_str(), &entry));
        ASSERT_TRUE(find && DeleteFileW((folder + entry.cFileName).c_str()));
    }
    const std::wstring zip = folder + L"ends.zip";
    WriteBytes(zip, Sample("three.zip"));
    const std::string before = ReadAll(zip);
    EXPECT_EXIT(
        {
            notify_.pollHook = [&](int) {
                if (LeftoverFiles(folder) > 0) TerminateProcess(GetCurrentProcess(), 3);
                return HRESULT(qmxi::kNotifyContinue);
            };
            ScanAndDisinfect(zip);
        },
        ::testing::ExitedWithCode(3), "");
    EXPECT_EQ(LeftoverFiles(folder), 0u);
    EXPECT_EQ(ReadAll(zip), before);
    DeleteFileW(zip.c_str());
    RemoveDirectoryW(folder.c_str());
}

// Registry helpers for the cleanup test.
void SetString(const wchar_t* key, const wchar_t* name, const wchar_t* value) {
    veltrin::UniqueRegKey k;
    ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, key, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                              k.put(), nullptr),
              ERROR_SUCCESS);
    RegSetValueExW(k.get(), name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value),
                   DWORD((wcslen(value) + 1) * sizeof(wchar_t)));
}
bool ValueExists(const wchar_t* key, const wchar_t* name) {
    veltrin::UniqueRegKey k;
    return RegOpenKeyExW(HKEY_CURRENT_USER, key, 0, KEY_READ, k.put()) == ERROR_SUCCESS &&
           RegQueryValueExW(k.get(), name, nullptr, nullptr, nullptr, nullptr) == ERROR_SUCCESS;
}

TEST_F(EngineTest, CleanupRemovesWhatItCanAndLeavesTheRestForTheRestart) {
    wchar_t temp[MAX_PATH];
    GetTempPathW(MAX_PATH, temp);
    const std::wstring dropped = std::wstring(temp) + L"veltrin-test-dropped.txt";
    const std::wstring droppedFolder = std::wstring(temp) + L"veltrin-test-dropper";
    WriteBytes(dropped, Bytes("dropped"));
    CreateDirectoryW(droppedFolder.c_str(), nullptr);
    WriteBytes(droppedFolder + L"\\inner.txt", Bytes("inner"));
    SetString(L"Software\\VeltrinTest\\Dropper\\Sub", L"x", L"1");
    SetString(L"Software\\VeltrinTest\\Run", L"dropper", L"dropper.exe");
    SetString(L"Software\\VeltrinTest\\Run", L"keep", L"keep.exe");
    SetString(L"Software\\VeltrinTest\\Driver", L"Start", L"0");

    const std::wstring infected = File(L"dropper.exe", Bytes("MZ VELTRIN-TEST-DROPPER"));
    const std::wstring fixed = File(L"fixed.exe", Bytes("..VELTRIN-TEST-NOTREMOVABLE.."));

    // Nothing is gathered for the cleanup until accumulation is switched on.
    Scan(infected);
    veltrin::ComPtr<IQmxiEnum> list;
    ASSERT_EQ(engine_->GetCleanupList(IID_IQmxiCleanupEnum, list.put()), S_OK);
    void* item = nullptr;
    EXPECT_EQ(list->Next(1, &item, nullptr), S_FALSE);

    Option(L"ThreatAccumulation", L"1");
    Scan(infected);
    Scan(fixed);
    // The infected file is in use: it can only go at the restart.
    veltrin::UniqueHandle inUse(CreateFileW(infected.c_str(), GENERIC_READ, FILE_SHARE_READ,
                                            nullptr, OPEN_EXISTING, 0, nullptr));
    ASSERT_TRUE(inUse);

    const std::vector<std::string> lines = CleanupLines(engine_.get(), temp);
    list.reset();
    EXPECT_EQ(engine_->EndCleanup(), S_OK);

    const std::string infectedName = "%TEMP%\\" + Narrow(infected.substr(wcslen(temp)));
    EXPECT_EQ(lines,
              (std::vector<std::string>{
                  "Test.Dropper removable reboot",
                  "  3 type 1 mechanism 8003 " + infectedName + " [remove]",
                  "  0 type 1 mechanism 0003 %TEMP%\\veltrin-test-dropped.txt [remove]",
                  "  0 type 8 mechanism 0003 %TEMP%\\veltrin-test-dropper [remove]",
                  "  0 type 3 mechanism 0003 HKCU\\Software\\VeltrinTest\\Dropper [remove]",
                  "  0 type 4 mechanism 0003 HKCU\\Software\\VeltrinTest\\Run\\dropper [remove]",
                  "  3 type 3 mechanism 8003 HKCU\\Software\\VeltrinTest\\Driver [remove]",
                  "  3 type 4 mechanism 800C HKCU\\Software\\VeltrinTest\\Settings\\Start Page "
                  "[about:blank]",
                  "Test.NotRemovable fixed",
              }));
    EXPECT_EQ(GetFileAttributesW(dropped.c_str()), INVALID_FILE_ATTRIBUTES);
    EXPECT_EQ(GetFileAttributesW(droppedFolder.c_str()), INVALID_FILE_ATTRIBUTES);
    EXPECT_FALSE(KeyExists(HKEY_CURRENT_USER, L"Software\\VeltrinTest\\Dropper"));
    EXPECT_FALSE(ValueExists(L"Software\\VeltrinTest\\Run", L"dropper"));
    EXPECT_TRUE(ValueExists(L"Software\\VeltrinTest\\Run", L"keep"));
    EXPECT_TRUE(KeyExists(HKEY_CURRENT_USER, L"Software\\VeltrinTest\\Driver"));
    EXPECT_NE(GetFileAttributesW(infected.c_str()), INVALID_FILE_ATTRIBUTES);
    EXPECT_NE(GetFileAttributesW(fixed.c_str()), INVALID_FILE_ATTRIBUTES);

    // After EndCleanup the list starts empty again.
    ASSERT_EQ(engine_->GetCleanupList(IID_IQmxiCleanupEnum, list.put()), S_OK);
    EXPECT_EQ(list->Next(1, &item, nullptr), S_FALSE);
    RegDeleteTreeW(HKEY_CURRENT_USER, L"Software\\VeltrinTest");
    RegDeleteKeyW(HKEY_CURRENT_USER, L"Software\\VeltrinTest");
}

TEST_F(EngineTest, RegistryScanFindsTheThreatsKeys) {
    EXPECT_EQ(engine_->ScanRegistry(IID_IQmxiEnumEx, nullptr), S_OK);
    SetString(L"Software\\VeltrinTest\\Run", L"dropper", L"dropper.exe");
    EXPECT_EQ(engine_->ScanRegistry(IID_IQmxiEnumEx, nullptr), HRESULT(qmxi::kThreatsFound));
    EXPECT_EQ(notify_.detections,
              std::vector<std::string>{
                  "Test.Dropper type 1 in HKCU\\Software\\VeltrinTest\\Run\\dropper"});
    RegDeleteTreeW(HKEY_CURRENT_USER, L"Software\\VeltrinTest");
    RegDeleteKeyW(HKEY_CURRENT_USER, L"Software\\VeltrinTest");
}

// A stream over bytes in memory, as a raw-disk reader would hand one over.
class MemoryStream : public IQmxiStream {
public:
    explicit MemoryStream(std::string data) : data_(std::move(data)) {}
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID, void**) override { return E_NOINTERFACE; }
    ULONG STDMETHODCALLTYPE AddRef() override { return 2; }
    ULONG STDMETHODCALLTYPE Release() override { return 1; }
    HRESULT STDMETHODCALLTYPE Read(void* buffer, ULONG count, ULONG* read) override {
        const size_t n = std::min<size_t>(count, data_.size() - position_);
        data_.copy(static_cast<char*>(buffer), n, position_);
        position_ += n;
        *read = ULONG(n);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE Write(const void*, ULONG, ULONG*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE Seek(LONG offset, ULONG origin, ULONG* now) override {
        if (origin != 0 || offset < 0 || size_t(offset) > data_.size()) return E_INVALIDARG;
        position_ = size_t(offset);
        *now = ULONG(position_);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetLength(ULONGLONG* length) override {
        *length = data_.size();
        return S_OK;
    }

private:
    std::string data_;
    size_t position_ = 0;
};

TEST_F(EngineTest, StreamsAndBootRecordsAreScannedToo) {
    veltrin::ComPtr<IQmxi3> q3;
    ASSERT_EQ(veltrin::QueryTo(engine_, IID_IQmxi3, q3), S_OK);
    MemoryStream stream(std::string(5000, '.') + "VELTRIN-TEST-FRAGMENT");
    veltrin::ComPtr<IQmxiEnum> results;
    EXPECT_EQ(q3->ScanStream(L"C:\\raw\\driver.sys", IID_IQmxiStream, &stream, IID_IQmxiEnum,
                             results.put()),
              HRESULT(qmxi::kThreatsFound));
    ASSERT_NE(results.get(), nullptr);
    void* item = nullptr;
    ASSERT_EQ(results->Next(1, &item, nullptr), S_OK);
    veltrin::ComPtr<IQmxiDetection> d(static_cast<IQmxiDetection*>(item));
    EXPECT_EQ(ReadText([&](ULONG c, wchar_t* b, ULONG* n) { return d->GetLocation(c, b, n); }),
              L"C:\\raw\\driver.sys");
    BOOL canDisinfect = TRUE;
    d->GetCanDisinfect(&canDisinfect);
    EXPECT_FALSE(canDisinfect);
    d.reset();
    EXPECT_EQ(results->Next(1, &item, nullptr), S_FALSE);
    results.reset();
    q3.reset();

    // A boot record is the first sector of the device it is read from: a marker further on is
    // not part of it.
    const std::string sector =
        std::string(100, '.') + "VELTRIN-TEST-FRAGMENT" + std::string(400, '.');
    const std::wstring image = File(L"disk.img", Bytes(sector + "VELTRIN-TEST-SUSPICIOUS"));
    Option(L"BehaviourSuspicious", L"1");
    notify_.Clear();
    EXPECT_EQ(engine_->ScanBootRecord(image.c_str(), 0, 0, 1, IID_IQmxiEnum, nullptr),
              HRESULT(qmxi::kThreatsFound));
    EXPECT_EQ(notify_.detections,
              std::vector<std::string>{"Test.Fragment type 2 in " + Narrow(image)});
}

TEST_F(EngineTest, TheCallerCanStopAScan) {
    const std::wstring eicar = File(L"stop.com", Bytes(kEicar));
    notify_.offerAnswer = HRESULT(qmxi::kNotifyStop);
    EXPECT_EQ(Scan(eicar), HRESULT(qmxi::kAborted));
    notify_.offerAnswer = HRESULT(qmxi::kNotifyContinue);
    notify_.pollAnswer = HRESULT(qmxi::kNotifyStop);
    EXPECT_EQ(Scan(eicar), HRESULT(qmxi::kAborted));
    EXPECT_TRUE(notify_.detections.empty());
    notify_.pollAnswer = HRESULT(qmxi::kNotifyContinue);
    notify_.detectionAnswer = HRESULT(qmxi::kUnexpected);
    EXPECT_EQ(Scan(eicar), HRESULT(qmxi::kUnexpected));
}

// A file read in several pieces: a marker across a piece boundary or in the last piece is found,
// a stop asked between pieces ends the scan, and a file cut short while it is read is matched as
// far as it goes.
TEST_F(EngineTest, FilesOfSeveralPiecesAreScannedWhole) {
    constexpr size_t kPiece = 256 * 1024;  // what the engine reads at a time
    const std::string marker = "VELTRIN-TEST-FRAGMENT";
    auto withMarker = [&](size_t at) {
        std::vector<uint8_t> data(4 * kPiece + 100, '.');
        std::memcpy(&data[at], marker.data(), marker.size());
        return data;
    };
    const std::wstring across = File(L"across.bin", withMarker(kPiece - 8));
    const std::wstring last = File(L"last.bin", withMarker(4 * kPiece + 50));
    for (const std::wstring& path : {across, last}) {
        EXPECT_EQ(Scan(path), HRESULT(qmxi::kThreatsFound)) << Narrow(path);
        EXPECT_EQ(notify_.detections,
                  std::vector<std::string>{"Test.Fragment type 2 in " + Narrow(path)});
        EXPECT_EQ(notify_.polls, 5);
    }

    notify_.pollHook = [](int poll) {
        return HRESULT(poll == 3 ? qmxi::kNotifyStop : qmxi::kNotifyContinue);
    };
    EXPECT_EQ(Scan(last), HRESULT(qmxi::kAborted));
    EXPECT_TRUE(notify_.detections.empty());
    EXPECT_EQ(notify_.polls, 3);

    // Cut to a piece and a bit before the second piece is read: what is left is matched.
    notify_.pollHook = [&](int poll) {
        if (poll == 2) {
            veltrin::UniqueHandle file(CreateFileW(across.c_str(), GENERIC_WRITE,
                                                   FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                                   OPEN_EXISTING, 0, nullptr));
            LARGE_INTEGER end;
            end.QuadPart = kPiece + 100;
            EXPECT_TRUE(file && SetFilePointerEx(file.get(), end, nullptr, FILE_BEGIN) &&
                        SetEndOfFile(file.get()));
        }
        return HRESULT(qmxi::kNotifyContinue);
    };
    EXPECT_EQ(Scan(across), HRESULT(qmxi::kThreatsFound));
    EXPECT_EQ(notify_.detections,
              std::vector<std::string>{"Test.Fragment type 2 in " + Narrow(across)});
    EXPECT_EQ(notify_.polls, 3);
    notify_.pollHook = nullptr;
    EXPECT_EQ(ReadAll(across).size(), kPiece + 100);
}

// An engine of the test library, started, its notifications going to `notify`.
void StartEngine(veltrin::ComPtr<IQmxiEngine>& engine, HMODULE& module, Notify& notify) {
    ASSERT_EQ(CreateEngine(L"qmxi-test\\qmxi.dll", engine.put(), &module), S_OK);
    ASSERT_EQ(engine->Initialise(L"TRAWL CLI for Win32/Intel"), S_OK);
    ASSERT_EQ(engine->Initialise2(), S_OK);
    ASSERT_EQ(engine->RegisterNotify(IID_IQmxiNotify, &notify, nullptr), S_OK);
}

// The threads of this process that started in the code of `module` (other threads come and go
// with the system's own work).
std::set<DWORD> ThreadsOf(HMODULE module) {
    using QueryThreadFn = LONG(NTAPI*)(HANDLE, int, void*, ULONG, ULONG*);
    const auto query = reinterpret_cast<QueryThreadFn>(reinterpret_cast<void*>(
        GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "NtQueryInformationThread")));
    const int kStartAddress = 9;  // ThreadQuerySetWin32StartAddress
    std::set<DWORD> threads;
    veltrin::UniqueHandle snapshot(CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0));
    THREADENTRY32 entry = {};
    entry.dwSize = sizeof(entry);
    for (BOOL more = Thread32First(snapshot.get(), &entry); more;
         more = Thread32Next(snapshot.get(), &entry)) {
        if (entry.th32OwnerProcessID != GetCurrentProcessId()) continue;
        veltrin::UniqueHandle thread(
            OpenThread(THREAD_QUERY_INFORMATION, FALSE, entry.th32ThreadID));
        void* start = nullptr;
        MEMORY_BASIC_INFORMATION memory = {};
        if (thread && query != nullptr &&
            query(thread.get(), kStartAddress, &start, sizeof(start), nullptr) == 0 &&
            VirtualQuery(start, &memory, sizeof(memory)) != 0 && memory.AllocationBase == module) {
            threads.insert(entry.th32ThreadID);
        }
    }
    return threads;
}

// A file of several pieces scanned with its next piece read ahead (QMXI_READ_AHEAD=1, whatever the
// processors) and piece by piece (0): for a stop asked at each poll in turn, and for no stop, both
// give the same answer after the same polls with the same detections; once a scan has returned,
// nothing of the engine holds the file open (a disinfection or a removal may follow); and the
// reading thread ends with the engine.
TEST(EngineReadAhead, StopsWhereAPieceByPieceScanStopsAndLeavesNothingBehind) {
    constexpr size_t kPiece = 256 * 1024;  // what the engine reads at a time
    std::vector<uint8_t> data(4 * kPiece + 100, '.');
    const std::string appender = "VELTRIN-TEST-APPENDER", fragment = "VELTRIN-TEST-FRAGMENT";
    std::memcpy(&data[kPiece + 10], appender.data(), appender.size());
    std::memcpy(&data[4 * kPiece + 50], fragment.data(), fragment.size());
    const std::wstring path = TempFolder() + L"read-ahead.bin";
    WriteBytes(path, data);

    std::vector<std::string> outcomes[2];
    for (int ahead = 0; ahead < 2; ++ahead) {
        SCOPED_TRACE(ahead ? "read ahead" : "piece by piece");
        const ScopedEnvironment setting(L"QMXI_READ_AHEAD", ahead ? L"1" : L"0");
        Notify notify;
        veltrin::ComPtr<IQmxiEngine> engine;
        HMODULE module = nullptr;
        ASSERT_NO_FATAL_FAILURE(StartEngine(engine, module, notify));
        for (int stopAt = 1; stopAt <= 6; ++stopAt) {  // 6: past the last poll, no stop
            notify.Clear();
            notify.pollHook = [stopAt](int poll) {
                return HRESULT(poll == stopAt ? qmxi::kNotifyStop : qmxi::kNotifyContinue);
            };
            veltrin::ComPtr<IQmxiEnum> results;
            const HRESULT hr = engine->ScanFile(path.c_str(), IID_IQmxiEnum, results.put());
            const veltrin::UniqueHandle alone(CreateFileW(
                path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr));
            EXPECT_TRUE(alone) << "a handle of the scan was still open after a stop at poll "
                               << stopAt;
            std::string outcome = Hex(hr) + " after " + std::to_string(notify.polls) + " polls:";
            for (const std::string& found : notify.detections) outcome += " " + found;
            outcomes[ahead].push_back(outcome);
        }
        EXPECT_EQ(ThreadsOf(module).size(), size_t(ahead))
            << "the reading thread is there while the engine is";
        engine->Terminate();
        EXPECT_TRUE(ThreadsOf(module).empty()) << "a thread of the engine outlived it";
    }
    EXPECT_EQ(outcomes[1], outcomes[0]);
    ASSERT_EQ(outcomes[0].size(), 6u);
    EXPECT_EQ(outcomes[0][2], Hex(HRESULT(qmxi::kAborted)) + " after 3 polls:");
    EXPECT_EQ(outcomes[0][5], Hex(HRESULT(qmxi::kThreatsFound)) +
                                  " after 5 polls: Test.Fragment type 2 in " + Narrow(path) +
                                  " Test.Appender type 1 cleanable in " + Narrow(path));
}

// Whether a handle of ours is open on the file: one that shares nothing can be opened only when
// no other handle is.
bool HeldOpen(const std::wstring& path) {
    const veltrin::UniqueHandle alone(CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0,
                                                  nullptr, OPEN_EXISTING, 0, nullptr));
    return !alone && GetLastError() == ERROR_SHARING_VIOLATION;
}

// A walk that names each next file before it scans the current one (the engine's look ahead),
// the engine opening that file while the current one is scanned (QMXI_READ_AHEAD=1) and one
// file at a time (0): every step gives the same answer, offers, polls, detections and errors.
// After every step that ends the look ahead (a finding, a stop, a scan of a file other than the
// one named, the name taken back, the cleanup list) no file is held open any more, and the
// engine's threads end with it.
TEST(EngineScanAhead, AWalkThatNamesItsNextFileScansAsOneFileAtATime) {
    constexpr size_t kPiece = 256 * 1024;  // what the engine reads at a time
    const std::wstring folder = TempFolder();
    auto file = [&](const wchar_t* name, size_t size, const char* marker) {
        std::vector<uint8_t> data(size, '.');
        if (marker != nullptr) std::memcpy(&data[size - 40], marker, std::strlen(marker));
        WriteBytes(folder + name, data);
        return folder + name;
    };
    const std::wstring a = file(L"ahead-a.bin", 2 * kPiece + 5, nullptr);
    const std::wstring b = file(L"ahead-b.bin", 100, nullptr);
    const std::wstring c = file(L"ahead-c.bin", kPiece + 3, "VELTRIN-TEST-FRAGMENT");
    const std::wstring d = file(L"ahead-d.bin", 10, nullptr);
    const std::wstring e = file(L"ahead-e.bin", 100, "VELTRIN-TEST-FRAGMENT");
    const std::wstring missing = folder + L"ahead-missing.bin";
    const std::wstring* const files[] = {&a, &b, &c, &d, &e};

    enum class Then { nothing, takeBack, cleanupList };
    struct Step {
        const std::wstring* expect;  // named as the next file first; none: nothing named
        const std::wstring* scan;
        int stopAt;  // the poll answered with a stop; 0: none
        Then then;
        bool mayHoldNext;    // the named file may be held open after the step
        bool pause = false;  // a pause at the first poll, for an open ahead to finish meanwhile
    };
    const Step walk[] = {
        {&b, &a, 0, Then::nothing, true},        // b opened while a is scanned
        {nullptr, &b, 0, Then::nothing, false},  // and scanned from that open
        {&c, &a, 0, Then::nothing, true},
        {nullptr, &c, 0, Then::nothing, false},  // a finding in a file opened ahead
        {&b, &c, 0, Then::nothing, false},       // a finding lets go of the next file
        {&b, &a, 1, Then::nothing, false},       // and so does a stop
        {&b, &a, 0, Then::takeBack, false},
        {&b, &a, 0, Then::nothing, true},
        {nullptr, &d, 0, Then::nothing, false},  // a file other than the one named
        {&b, &a, 0, Then::cleanupList, false},
        {&missing, &a, 0, Then::nothing, false},
        {nullptr, &missing, 0, Then::nothing, false},  // fails as itself
        // A file scanned from its open ahead while the next one is opened: the start of the
        // next (a detection) does not reach the scan of the clean one.
        {&b, &d, 0, Then::nothing, true},
        {&e, &b, 0, Then::nothing, true, true},
        {nullptr, &e, 0, Then::nothing, false},
    };

    std::vector<std::string> outcomes[2];
    for (int ahead = 0; ahead < 2; ++ahead) {
        SCOPED_TRACE(ahead ? "next file opened ahead" : "one file at a time");
        const ScopedEnvironment setting(L"QMXI_READ_AHEAD", ahead ? L"1" : L"0");
        Notify notify;
        veltrin::ComPtr<IQmxiEngine> engine;
        HMODULE module = nullptr;
        ASSERT_NO_FATAL_FAILURE(StartEngine(engine, module, notify));
        veltrin::ComPtr<IQmxiScanAhead> scanAhead;
        ASSERT_EQ(veltrin::QueryTo(engine, IID_IQmxiScanAhead, scanAhead), S_OK);
        for (size_t i = 0; i < std::size(walk); ++i) {
            const Step& step = walk[i];
            SCOPED_TRACE("step " + std::to_string(i + 1));
            notify.Clear();
            const int stopAt = step.stopAt;
            const bool pause = step.pause;
            notify.pollHook = [stopAt, pause](int poll) {
                if (pause && poll == 1) Sleep(100);
                return HRESULT(poll == stopAt ? qmxi::kNotifyStop : qmxi::kNotifyContinue);
            };
            if (step.expect != nullptr) {
                ASSERT_EQ(scanAhead->ExpectFile(step.expect->c_str()), S_OK);
            }
            veltrin::ComPtr<IQmxiEnum> results;
            const HRESULT hr = engine->ScanFile(step.scan->c_str(), IID_IQmxiEnum, results.put());
            results.reset();
            if (step.then == Then::takeBack) {
                ASSERT_EQ(scanAhead->ExpectFile(nullptr), S_OK);
            }
            if (step.then == Then::cleanupList) {
                veltrin::ComPtr<IQmxiEnum> list;
                EXPECT_EQ(engine->GetCleanupList(IID_IQmxiCleanupEnum, list.put()), S_OK);
            }
            for (const std::wstring* path : files) {
                if (step.mayHoldNext && path == step.expect) continue;
                EXPECT_FALSE(HeldOpen(*path)) << Narrow(*path) << " held open after the step";
            }
            std::string outcome = Hex(hr) + " after " + std::to_string(notify.polls) + " polls:";
            for (const std::string& offered : notify.offered) outcome += " offered " + offered;
            for (const std::string& found : notify.detections) outcome += " found " + found;
            for (const std::string& error : notify.errors) outcome += " error " + error;
            outcomes[ahead].push_back(outcome);
        }
        // Only a walk that looks ahead starts the reading and the opening threads.
        EXPECT_EQ(ThreadsOf(module).size(), size_t(2 * ahead));
        engine->Terminate();
        EXPECT_TRUE(ThreadsOf(module).empty()) << "a thread of the engine outlived it";
        for (const std::wstring* path : files) EXPECT_FALSE(HeldOpen(*path)) << Narrow(*path);
    }
    EXPECT_EQ(outcomes[1], outcomes[0]);
    // What the steps did, one file at a time.
    ASSERT_EQ(outcomes[0].size(), std::size(walk));
    EXPECT_EQ(outcomes[0][3], Hex(HRESULT(qmxi::kThreatsFound)) + " after 2 polls: offered " +
                                  Narrow(c) + " found Test.Fragment type 2 in " + Narrow(c));
    EXPECT_EQ(outcomes[0][5],
              Hex(HRESULT(qmxi::kAborted)) + " after 1 polls: offered " + Narrow(a));
    EXPECT_NE(outcomes[0][11].find(" error " + Narrow(missing)), std::string::npos)
        << outcomes[0][11];
    EXPECT_EQ(outcomes[0][13], Hex(S_OK) + " after 1 polls: offered " + Narrow(b));
    for (const std::wstring* path : files) DeleteFileW(path->c_str());
}

}  // namespace
