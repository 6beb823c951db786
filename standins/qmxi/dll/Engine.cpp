/*
 * Implements the engine object, which moves from Created to Loaded (Initialise) to Running
 * (Initialise2); the scan methods refuse until Running, and Terminate returns it to Created. Each
 * scan method wraps a file, disk sectors, a process image or a caller's stream in a ByteReader and
 * passes it to ScanObject. ScanObject runs the data's scanner with a Session, which relays name
 * offers, findings, errors and polls to the registered notify object and gathers Detection objects
 * into one enumerator. With threataccumulation on, detections are also recorded in found_;
 * Disinfect marks entries there, GetCleanupList turns them into cleanup items, and EndCleanup
 * forgets them. File scans may read ahead on a worker thread and open the file announced through
 * ExpectFile, which findings, errors, disinfection and cleanup let go of.
 */
#include "Engine.h"

#include <tlhelp32.h>

#include <algorithm>
#include <cctype>
#include <set>

#include "Win32Io.h"

namespace qmxi {
namespace {

// QueryVersion returns this as the version number and kEngineBuild as its extended value.
constexpr ULONG kEngineVersion = 0x00010000;  // 1.0
constexpr ULONG kEngineBuild = 1;

// Option names are stored in lowercase, so every name from callers and from the archive list
// passes through here before a lookup. tolower gets an unsigned char because a negative char value
// would be undefined.
std::string Lower(std::string text) {
    for (char& c : text) c = char(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// Options every caller may set, with their starting values. Archive options come from the data.
// "rewritearchives": an infected member of an archive is disinfected by writing the archive again
// without it; off, the archive is removed whole.
const std::pair<const char*, const char*> kBaseOptions[] = {
    {"storagereport", "0"},       {"namespacesupport", "0"},   {"extensivescan", "0"},
    {"productmobile", "0"},       {"productgateway", "0"},     {"productcli", "0"},
    {"productweb", "0"},          {"productdesktop", "0"},     {"productunspecified", "0"},
    {"puadetection", "0"},        {"threataccumulation", "0"}, {"detectsecondaries", "0"},
    {"behavioursuspicious", "0"}, {"rewritearchives", "1"},
};

}  // namespace

// Bridges the matching core's questions to the caller's notification object, and collects the
// detections of one scan.
class Engine::Session : public ScanCallbacks {
public:
    // Every detection this session makes is stamped with kind and topName. The results enumerator
    // starts empty and outlives the session when ScanObject hands out a second reference to it.
    Session(Engine& engine, ObjectKind kind, const std::wstring& topName)
        : engine_(engine), kind_(kind), topName_(topName), results_(Make<Enumerator>()) {}

    Code ShouldScan(const std::string& name) override {
        return Code(engine_.Offer(Utf8ToWide(name)));
    }

    // Turns a core finding into a Detection, stores it, records it for cleanup, and lets the
    // caller decide how the scan goes on. The last Detection argument is true only when the core
    // marks the finding rewritable and rewritearchives is on.
    Code OnFinding(const Finding& f) override {
        veltrin::ComPtr<Detection> made = Make<Detection>(
            engine_.data_, f.threat, Utf8ToWide(f.location), topName_, kind_, f.inArchive,
            f.matchOffset, f.rewritable && engine_.OptionOn("rewritearchives"));
        Detection* d = made.get();  // the list's reference keeps it
        // detach moves the only reference into the list, so d stays valid for the rest of the
        // scan.
        results_->Add(static_cast<IQmxiDetection*>(made.detach()));
        engine_.Accumulate(*d);
        // With no notify object, each finding is still kept, and the core is answered with
        // kNotifySkip.
        if (!engine_.notify_) return kNotifySkip;
        // A nonzero pua kind sends the same object under IID_IQmxiPuaDetection instead of
        // IID_IQmxiDetection.
        const bool pua = d->threat().pua.kind != 0;
        return Code(engine_.notify_->OnDetection(engine_.token_,
                                                 pua ? IID_IQmxiPuaDetection : IID_IQmxiDetection,
                                                 static_cast<IQmxiDetection*>(d)));
    }

    // Wraps the core's error in an error object for the caller; ReportError supplies the answer
    // when nobody is registered.
    Code OnError(const std::string& name, Code code) override {
        return Code(engine_.ReportError(Utf8ToWide(name), HRESULT(code)));
    }

    Code Poll() override {
        return engine_.notify_ ? Code(engine_.notify_->OnPoll(engine_.token_)) : kNotifyContinue;
    }

    Enumerator* Results() { return results_.get(); }

private:
    Engine& engine_;
    ObjectKind kind_;
    std::wstring topName_;
    veltrin::ComPtr<Enumerator> results_;
};

// Counts toward liveObjects so the library stays loaded while the engine exists. Only the base
// options are filled in here; Initialise adds the archive options.
Engine::Engine() : ComObject({&IID_IQmxiEngine}) {
    ++liveObjects;
    for (const auto& option : kBaseOptions) options_[option.first] = option.second;
}

Engine::~Engine() {
    // The reading threads run the library's code: they end before the library may be unloaded.
    opener_.reset();
    reader_.reset();
    --liveObjects;
}

// Answers the interfaces implemented beyond IQmxiEngine; any other IID falls to the base class.
void* Engine::Find(REFIID iid) {
    if (IsEqualIID(iid, IID_IQmxi3)) return static_cast<IQmxi3*>(this);
    if (IsEqualIID(iid, IID_IQmxiScanAhead)) return static_cast<IQmxiScanAhead*>(this);
    // A file scanned by path is opened with the right to set its times, and its last-access time
    // is put back through that handle before it is closed.
    if (IsEqualIID(iid, IID_IQmxiKeepsAccessTime))
        return static_cast<IQmxiKeepsAccessTime*>(this);
    return ComObject::Find(iid);
}

// Loads the definitions once: in Loaded or Running a call returns S_OK without reloading, and
// clientName is checked for null only. A failed load leaves the state at Created, so scans keep
// returning kNotInitialised.
HRESULT Engine::Initialise(const wchar_t* clientName) {
    if (clientName == nullptr) return E_INVALIDARG;
    if (state_ != State::Created) return S_OK;
    std::shared_ptr<EngineData> data;
    if (LoadEngineData(EngineFolder(), data) != kOk) return HRESULT(kNoData);
    data_ = std::move(data);
    // Decided once per load; ExpectFile and ScanNamedFile read this flag rather than deciding
    // again.
    readAhead_ = ReadAheadWanted();
    for (const ArchiveOption& archive : data_->archives) {
        // emplace never overwrites. An option already present keeps its value, including one set
        // before a Terminate and an archive name repeated in the list.
        options_.emplace(Lower(archive.optionName), "0");
    }
    state_ = State::Loaded;
    return S_OK;
}

// Only Created is refused; calling it again while Running changes nothing.
HRESULT Engine::Initialise2() {
    if (state_ == State::Created) return HRESULT(kNotInitialised);
    state_ = State::Running;
    return S_OK;
}

// Goes back to Created from any state, dropping the data, notify object, accumulated threats and
// threads. Swapping with empty vectors gives the buffers' memory back rather than just emptying
// them.
HRESULT Engine::Terminate() {
    state_ = State::Created;
    data_.reset();
    LetGoOfNextFile();
    opener_.reset();
    reader_.reset();
    std::vector<uint8_t>().swap(readBuffer_);
    std::vector<uint8_t>().swap(aheadBuffer_);
    std::vector<uint8_t>().swap(firstChunk_);
    found_.clear();
    notify_.reset();
    token_ = nullptr;
    return S_OK;
}

HRESULT Engine::RegisterNotify(REFIID notifyId, IUnknown* notify, void* token) {
    // The object must answer a query for IID_IQmxiNotify; a query that succeeds yet yields nothing
    // still gives E_NOINTERFACE. A later call replaces both the object and the token.
    if (notify == nullptr) return E_INVALIDARG;
    if (!IsEqualIID(notifyId, IID_IQmxiNotify)) return E_NOINTERFACE;
    veltrin::ComPtr<IQmxiNotify> asked;
    const HRESULT hr = veltrin::QueryTo(notify, IID_IQmxiNotify, asked);
    if (FAILED(hr) || !asked) return FAILED(hr) ? hr : E_NOINTERFACE;
    notify_ = std::move(asked);
    token_ = token;
    return S_OK;
}

HRESULT Engine::QueryVersion(REFIID detailsId, IQmxiEnum** details, ULONG* number, ULONG capacity,
                             wchar_t* text, ULONG* needed, ULONG* date, ULONG* threatCount,
                             ULONG* extended) {
    // Asking for details is refused before the state check, even on an engine that is not loaded.
    if (details != nullptr) return E_NOTIMPL;
    if (state_ == State::Created) return HRESULT(kNotInitialised);
    if (number != nullptr) *number = kEngineVersion;
    if (date != nullptr) *date = data_->definitions.date;
    if (threatCount != nullptr) *threatCount = ULONG(data_->definitions.threats.size());
    if (extended != nullptr) *extended = kEngineBuild;
    // With no text buffer, no capacity and no needed count, only the numeric values are returned.
    // Otherwise CopyText fits the version string to the caller's capacity.
    if (text == nullptr && capacity == 0 && needed == nullptr) return S_OK;
    return CopyText(Utf8ToWide(data_->definitions.version), capacity, text, needed);
}

// Only text-typed values are accepted, and only for names already in options_: base options
// always, archive options once Initialise has added them. The name is matched case-insensitively;
// the value is kept as given.
HRESULT Engine::SetOption(const wchar_t* name, ULONG type, const wchar_t* value) {
    if (name == nullptr || value == nullptr || type != kOptionText) return E_INVALIDARG;
    const std::string key = Lower(WideToUtf8(name));
    const std::string text = WideToUtf8(value);
    auto option = options_.find(key);
    if (option == options_.end()) return HRESULT(kUnknownOption);

    // namespacesupport takes a decimal count of 1 to 10 digits, so stoull cannot overflow.
    // "4294967296" passes the digit check but is over 0xFFFFFFFF, giving kOptionNotApplied.
    if (key == "namespacesupport") {
        if (text.empty() || text.size() > 10 ||
            !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
            return HRESULT(kBadOptionValue);
        }
        if (std::stoull(text) > 0xFFFFFFFFull) return HRESULT(kOptionNotApplied);
        option->second = text;
        return S_OK;
    }
    // Every other option is a switch holding exactly "0" or "1"; "true" or " 1" is refused.
    if (text != "0" && text != "1") return HRESULT(kBadOptionValue);
    // Turning on an archive option whose type is 0 is refused, as it would add no bits to the
    // archive mask; turning one off is always accepted.
    if (text == "1" && data_) {
        for (const ArchiveOption& archive : data_->archives) {
            if (Lower(archive.optionName) == key && archive.type == 0) {
                return HRESULT(kFormatNotSupported);
            }
        }
    }
    option->second = text;
    return S_OK;
}

// On only when the text is exactly "1"; an unknown name counts as off.
bool Engine::OptionOn(const char* name) const {
    const auto option = options_.find(name);
    return option != options_.end() && option->second == "1";
}

// Rebuilt for each scan from the current options. Each enabled archive option ORs in its type, so
// enabled types 1 and 4 give a mask of 5.
ScanSettings Engine::Settings() const {
    ScanSettings settings;
    settings.pua = OptionOn("puadetection");
    settings.secondaries = OptionOn("detectsecondaries");
    if (data_) {
        for (const ArchiveOption& archive : data_->archives) {
            if (OptionOn(Lower(archive.optionName).c_str())) settings.archives |= archive.type;
        }
    }
    return settings;
}

// Shared check at the start of the scan methods. It clears *results first, so a refused call never
// leaves a stale pointer, then requires Running and a result IID that CheckEnumId accepts.
HRESULT Engine::Ready(REFIID resultId, IQmxiEnum** results) const {
    if (results != nullptr) *results = nullptr;
    if (state_ != State::Running) return HRESULT(kNotInitialised);
    return CheckEnumId(resultId);
}

HRESULT Engine::Offer(const std::wstring& name) {
    return notify_ ? notify_->ShouldScan(token_, name.c_str()) : HRESULT(kNotifyContinue);
}

// The caller sees the error object only while OnError runs; afterwards the local reference is
// released. The callers here return the caller's answer when it is a failure, otherwise the error
// code.
HRESULT Engine::ReportError(const std::wstring& name, HRESULT code) {
    if (!notify_) return HRESULT(kNotifySkip);
    const veltrin::ComPtr<ErrorObject> error = Make<ErrorObject>(name, code);
    return notify_->OnError(token_, IID_IQmxiError, static_cast<IQmxiError*>(error.get()));
}

// Records detections for the cleanup list, grouped by threat index. Each object is kept once per
// kind and per path, paths compared case-insensitively.
void Engine::Accumulate(const Detection& detection) {
    if (!OptionOn("threataccumulation")) return;
    // A program that the definitions do not count as unwanted is reported, never removed.
    const PuaInfo& pua = detection.threat().pua;
    // An ordinary threat has pua kind 0 and is always recorded.
    if (pua.kind != 0 && !pua.countsAsPua) return;
    auto entry = std::find_if(found_.begin(), found_.end(),
                              [&](const Found& f) { return f.threat == detection.threatIndex(); });
    if (entry == found_.end()) {
        found_.push_back(Found{detection.threatIndex(), {}});
        // push_back may reallocate, so the iterator is taken again from the new end rather than
        // kept from find_if.
        entry = found_.end() - 1;
    }
    for (FoundObject& object : entry->objects) {
        // The same path under another kind, for example a process image also found as a file, gets
        // its own entry.
        if (object.kind == detection.kind() &&
            _wcsicmp(object.path.c_str(), detection.objectPath().c_str()) == 0) {
            object.disinfected = false;  // found again: the disinfection did not hold
            return;
        }
    }
    FoundObject object;
    object.path = detection.objectPath();
    object.kind = detection.kind();
    entry->objects.push_back(std::move(object));
}

// Every scan path ends here. The enumerator handed out is a second reference to the session's
// list. A failed outcome is reported once; if the caller answers that with a failure, no
// enumerator is handed out.
HRESULT Engine::ScanObject(ByteReader& reader, const std::wstring& name, ObjectKind kind,
                           IQmxiEnum** results) {
    Session session(*this, kind, name);
    ScanSettings settings = Settings();
    // The core reaches temporaryFiles_ through settings.spill; that member lives as long as the
    // engine, not just this scan.
    settings.spill = &temporaryFiles_;
    // Suspicious-behaviour findings (type 6) only when they were asked for.
    const bool suspicious = OptionOn("behavioursuspicious");
    const std::string narrowName = WideToUtf8(name);
    ScanOutcome outcome;
    if (suspicious) {
        outcome = data_->scanner.Scan(reader, narrowName, settings, session, &readBuffer_);
    } else {
        // Drops findings whose threat type is kThreatSuspicious by answering kNotifySkip, so they
        // never become detections, reach the caller or enter found_. Every other call passes
        // straight to the session.
        class WithoutSuspicious : public ScanCallbacks {
        public:
            WithoutSuspicious(Session& inner, const Definitions& defs)
                : inner_(inner), defs_(defs) {}
            Code ShouldScan(const std::string& n) override { return inner_.ShouldScan(n); }
            Code OnFinding(const Finding& f) override {
                return defs_.threats[f.threat].type == kThreatSuspicious ? kNotifySkip
                                                                         : inner_.OnFinding(f);
            }
            Code OnError(const std::string& n, Code c) override { return inner_.OnError(n, c); }
            Code Poll() override { return inner_.Poll(); }

        private:
            Session& inner_;
            const Definitions& defs_;
        } filter(session, data_->definitions);
        outcome = data_->scanner.Scan(reader, narrowName, settings, filter, &readBuffer_);
    }

    // After reporting a failed scan, the detections made before the failure are still handed back
    // unless the caller's answer is itself a failure.
    if (outcome.code == kScanFailed) {
        const HRESULT answer = ReportError(name, HRESULT(kScanFailed));
        if (FAILED(answer)) return answer;
    }
    if (results != nullptr) *results = veltrin::ComPtr<IQmxiEnum>::Copy(session.Results()).detach();
    // A failing core code wins over detections. Otherwise any detection gives kThreatsFound, even
    // one the caller answered with a skip, because it was stored before the caller was told.
    if (Failed(outcome.code)) return HRESULT(outcome.code);
    return session.Results()->Count() > 0 ? HRESULT(kThreatsFound) : S_OK;
}

HRESULT Engine::ScanFile(const wchar_t* path, REFIID resultId, IQmxiEnum** results) {
    if (HRESULT hr = Ready(resultId, results); FAILED(hr)) return hr;
    if (path == nullptr) return E_INVALIDARG;
    const HRESULT answer = ScanNamedFile(path, results);
    // The next file stays open only past a scan that found nothing: what follows a finding may
    // act on any file, and an error or a stop may end the walk.
    if (answer != S_OK) LetGoOfNextFile();
    return answer;
}

// The file opened ahead is taken first, so its handle is closed or used whatever the caller
// answers. The caller is asked next, then the data's rule for the name, and only then does the
// engine open the file itself.
HRESULT Engine::ScanNamedFile(const std::wstring& name, IQmxiEnum** results) {
    // This file when it was opened ahead, else nothing held open any more.
    FirstChunk first;
    std::unique_ptr<FileObject> file = opener_ ? opener_->Take(name, firstChunk_, first) : nullptr;
    const HRESULT offer = Offer(name);
    // A skipped file counts as clean: S_OK, with *results still null from Ready.
    if (offer == HRESULT(kNotifySkip)) return S_OK;
    if (offer == HRESULT(kNotifyStop)) return HRESULT(kAborted);
    if (FAILED(offer)) return offer;

    // A nonzero Code from ErrorFor refuses this name outright. The caller is told and, unless it
    // answers with a failure, gets that code back.
    if (const Code rule = data_->scanner.ErrorFor(WideToUtf8(name)); rule != 0) {
        const HRESULT answer = ReportError(name, HRESULT(rule));
        return FAILED(answer) ? answer : HRESULT(rule);
    }
    // Not opened ahead, or the open there failed: opened here, so that a failure says why.
    if (!file) {
        file = std::make_unique<FileObject>();
        // A file opened here has no chunk read in advance, so any chunk state from the opener is
        // discarded.
        first = FirstChunk();
        if (!file->OpenKeepingAccessTime(name)) {
            const HRESULT answer = ReportError(name, HRESULT(kOpenFailed));
            return FAILED(answer) ? answer : HRESULT(kOpenFailed);
        }
    }
    if (!readAhead_) return ScanObject(*file, name, ObjectKind::File, results);
    if (!reader_) reader_ = std::make_unique<ReadWorker>();
    // The expected file starts opening only once this file is in hand. Nothing starts when the
    // caller expects the very file being scanned, and expected_ is cleared either way, so each
    // ExpectFile leads to at most one open.
    if (!expected_.empty()) {
        if (!opener_) opener_ = std::make_unique<OpenAhead>();
        if (expected_ != name) opener_->Start(expected_, Settings().chunkBytes);
        expected_.clear();
    }
    // Gone (its read in hand finished) before the file is closed and the scan returns.
    ReadAhead ahead(*file, *reader_, aheadBuffer_, first);
    return ScanObject(ahead, name, ObjectKind::File, results);
}

// The path is only stored here; the next ScanNamedFile starts opening it after its own file is
// open. A null path, or no reading ahead, cancels the expectation and closes any file already
// opened ahead.
HRESULT Engine::ExpectFile(const wchar_t* path) {
    // Without reading ahead (one processor), nothing is opened before its scan.
    if (path == nullptr || !readAhead_) {
        LetGoOfNextFile();
    } else {
        expected_ = path;
    }
    return S_OK;
}

// Called before anything that may act on files (disinfection, the cleanup list, Terminate, a file
// scan that did not end in S_OK), so no file opened ahead stays open across them.
void Engine::LetGoOfNextFile() {
    expected_.clear();
    if (opener_) opener_->Drop();
}

// Scans a single 512-byte sector through ScanBootRecord; both reserved arguments are ignored.
HRESULT Engine::ScanBootSector(const wchar_t* device, ULONG, ULONG, REFIID resultId,
                               IQmxiEnum** results) {
    return ScanBootRecord(device, 0, 0, 1, resultId, results);
}

HRESULT Engine::ScanBootRecord(const wchar_t* device, ULONG, ULONG, ULONG recordCount,
                               REFIID resultId, IQmxiEnum** results) {
    if (HRESULT hr = Ready(resultId, results); FAILED(hr)) return hr;
    if (device == nullptr) return E_INVALIDARG;
    const std::wstring name = device;
    FileObject disk;
    if (!disk.Open(name, false)) {
        const HRESULT answer = ReportError(name, HRESULT(kOpenFailed));
        return FAILED(answer) ? answer : HRESULT(kOpenFailed);
    }
    // The boot record (and as many sectors after it as asked for) is the object.
    const size_t bytes = 512u * std::max<ULONG>(1, std::min<ULONG>(recordCount, 64));
    std::vector<uint8_t> sectors(bytes);
    size_t got = 0;
    // A short read is scanned as far as it got; only a failed or empty read is an error.
    if (!disk.Read(0, sectors.data(), sectors.size(), &got) || got == 0) {
        const HRESULT answer = ReportError(name, HRESULT(kScanFailed));
        return FAILED(answer) ? answer : HRESULT(kScanFailed);
    }
    MemoryReader reader(sectors.data(), got);
    return ScanObject(reader, name, ObjectKind::Device, results);
}

HRESULT Engine::ScanMemory(REFIID resultId, IQmxiEnum** results) {
    if (HRESULT hr = Ready(resultId, results); FAILED(hr)) return hr;
    // The programs running now: each image file once, as its process sees it.
    veltrin::UniqueHandle snapshot(CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
    if (!snapshot) return HRESULT_FROM_WIN32(GetLastError());
    std::set<std::wstring> images;
    PROCESSENTRY32W entry = {};
    entry.dwSize = sizeof(entry);
    // Processes that cannot be opened for limited query, or whose image name cannot be read, are
    // passed over. The set removes duplicates, so an image run by several processes is scanned
    // once, in the set's sorted order.
    for (BOOL more = Process32FirstW(snapshot.get(), &entry); more;
         more = Process32NextW(snapshot.get(), &entry)) {
        veltrin::UniqueHandle process(
            OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, entry.th32ProcessID));
        wchar_t path[MAX_PATH * 2];
        // length goes in as the buffer size in characters and comes back as the name's length
        // without the terminator, which is the length the wstring uses.
        DWORD length = ARRAYSIZE(path);
        if (process && QueryFullProcessImageNameW(process.get(), 0, path, &length)) {
            images.insert(std::wstring(path, length));
        }
    }
    // Each ScanObject call has its own session, so the detections of all images are gathered here
    // into one list.
    const veltrin::ComPtr<Enumerator> all = Make<Enumerator>();
    HRESULT result = S_OK;
    for (const std::wstring& image : images) {
        const HRESULT offer = Offer(image);
        if (offer == HRESULT(kNotifySkip)) continue;
        if (offer == HRESULT(kNotifyStop)) {
            result = HRESULT(kAborted);
            break;
        }
        if (FAILED(offer)) {
            result = offer;
            break;
        }
        FileObject file;
        if (!file.Open(image, false)) continue;  // gone, or not readable: nothing to match
        veltrin::ComPtr<IQmxiEnum> found;
        const HRESULT hr = ScanObject(file, image, ObjectKind::Process, found.put());
        if (found) {
            void* item = nullptr;
            while (found->Next(1, &item, nullptr) == S_OK) all->Add(static_cast<IUnknown*>(item));
        }
        // A failure in one image, including an abort the caller asked for, stops the walk; the
        // detections gathered so far are still handed out.
        if (FAILED(hr)) {
            result = hr;
            break;
        }
    }
    if (results != nullptr) *results = veltrin::ComPtr<IQmxiEnum>::Copy(all.get()).detach();
    if (FAILED(result)) return result;
    // kThreatsFound only when the caller passed a results pointer; without one, an image with
    // detections still gives S_OK.
    return (results != nullptr && all->Count() > 0) ? HRESULT(kThreatsFound) : S_OK;
}

// No bytes go through the core: each wanted threat's parts are checked directly, and a threat is
// reported at its first present part only.
HRESULT Engine::ScanRegistry(REFIID resultId, IQmxiEnum** results) {
    if (HRESULT hr = Ready(resultId, results); FAILED(hr)) return hr;
    // A threat whose registry keys or values are present is found where they are.
    Session session(*this, ObjectKind::Registry, std::wstring());
    const ScanSettings settings = Settings();
    HRESULT result = S_OK;
    const Definitions& defs = data_->definitions;
    for (size_t t = 0; t < defs.threats.size() && result == S_OK; ++t) {
        if (!data_->scanner.Wanted(t, settings)) continue;
        for (const Part& part : defs.threats[t].parts) {
            if (!RegistryPartPresent(part)) continue;
            const std::wstring location = ExpandPath(part.path);
            veltrin::ComPtr<Detection> made = Make<Detection>(
                data_, t, location, location, ObjectKind::Registry, false, MatchSession::kNoMatch);
            Detection* d = made.get();  // the list's reference keeps it
            session.Results()->Add(static_cast<IQmxiDetection*>(made.detach()));
            Accumulate(*d);
            if (!notify_) break;
            const HRESULT answer = notify_->OnDetection(
                token_, defs.threats[t].pua.kind ? IID_IQmxiPuaDetection : IID_IQmxiDetection,
                static_cast<IQmxiDetection*>(d));
            if (FAILED(answer)) result = answer;
            // kNotifyStop turns into kAborted, and any failure stops the outer loop after this
            // threat; other answers let the walk go on.
            if (answer == HRESULT(kNotifyStop)) result = HRESULT(kAborted);
            break;  // one detection per threat
        }
    }
    if (results != nullptr) *results = veltrin::ComPtr<IQmxiEnum>::Copy(session.Results()).detach();
    if (FAILED(result)) return result;
    return session.Results()->Count() > 0 ? HRESULT(kThreatsFound) : S_OK;
}

// The path only names the object for the caller and in detections; the bytes come from the stream.
// A failed Start is reported as kStreamLengthFailed.
HRESULT Engine::ScanStream(const wchar_t* path, REFIID streamId, IQmxiStream* stream,
                           REFIID resultId, IQmxiEnum** results) {
    if (HRESULT hr = Ready(resultId, results); FAILED(hr)) return hr;
    if (path == nullptr || stream == nullptr) return E_INVALIDARG;
    if (!IsEqualIID(streamId, IID_IQmxiStream)) return E_NOINTERFACE;
    StreamReader reader(stream);
    if (FAILED(reader.Start())) {
        const HRESULT answer = ReportError(path, HRESULT(kStreamLengthFailed));
        return FAILED(answer) ? answer : HRESULT(kStreamLengthFailed);
    }
    return ScanObject(reader, path, ObjectKind::Stream, results);
}

// Disinfects a detection this engine made. The IID must be one of the two detection kinds, and
// Detection::From must recognise the object. The file opened ahead is let go before any file is
// touched.
HRESULT Engine::Disinfect(REFIID detectionId, IUnknown* detection) {
    if (state_ != State::Running) return HRESULT(kNotInitialised);
    if (!IsEqualIID(detectionId, IID_IQmxiDetection) &&
        !IsEqualIID(detectionId, IID_IQmxiPuaDetection)) {
        return E_NOINTERFACE;
    }
    Detection* d = Detection::From(detection);
    if (d == nullptr) return E_INVALIDARG;
    if (!d->CanDisinfect()) return HRESULT(kCannotDisinfect);
    LetGoOfNextFile();
    // Archive members go through DisinfectArchive. Any other object is opened for writing and
    // repaired from the matched offset.
    if (d->inArchive()) return DisinfectArchive(*d);
    FileObject file;
    if (!file.Open(d->objectPath(), true)) return HRESULT(kOpenFailed);
    const Code code = qmxi::Disinfect(d->threat(), d->matchOffset(), file);
    if (code != kOk) return HRESULT(code);
    // On success, every accumulated object of this threat at the same path, of any kind and
    // compared case-insensitively, is marked disinfected; Accumulate clears the mark if a later
    // scan finds it again.
    for (Found& f : found_) {
        if (f.threat != d->threatIndex()) continue;
        for (FoundObject& object : f.objects) {
            if (_wcsicmp(object.path.c_str(), d->objectPath().c_str()) == 0)
                object.disinfected = true;
        }
    }
    return S_OK;
}

// *items is cleared before the state check, so any refusal after a non-null pointer leaves it
// null.
HRESULT Engine::GetCleanupList(REFIID listId, IQmxiEnum** items) {
    if (items == nullptr) return E_POINTER;
    *items = nullptr;
    if (state_ != State::Running) return HRESULT(kNotInitialised);
    if (!IsEqualIID(listId, IID_IQmxiCleanupEnum)) return E_NOINTERFACE;
    LetGoOfNextFile();
    veltrin::ComPtr<Enumerator> list = Make<Enumerator>();
    for (const Found& f : found_) {
        const Threat& threat = data_->definitions.threats[f.threat];
        // A threat found only in disinfected objects has nothing left to remove, unless members
        // were taken out of archives: the user learns which.
        const bool cleaned = std::all_of(f.objects.begin(), f.objects.end(),
                                         [](const FoundObject& o) { return o.disinfected; });
        const bool membersRemoved =
            std::any_of(f.objects.begin(), f.objects.end(),
                        [](const FoundObject& o) { return !o.removedMembers.empty(); });
        // A threat with no parts, all of whose objects were disinfected and no archive lost
        // members, is left out; a threat with parts is always listed.
        if (cleaned && threat.parts.empty() && !membersRemoved) continue;
        std::vector<ComponentResult> components;
        // Only removable threats have their parts removed here; others are listed with no
        // component results.
        if (threat.removable) components = RemoveThreatParts(threat, f.objects);
        list->Add(static_cast<IQmxiCleanupItem*>(
            Make<CleanupItem>(Utf8ToWide(threat.name), threat.removable, std::move(components))
                .detach()));
    }
    *items = list.detach();
    return S_OK;
}

// Clears only the accumulated threats; state, options and the notify object stay as they are.
HRESULT Engine::EndCleanup() {
    found_.clear();
    return S_OK;
}

}  // namespace qmxi
