// The engine object: loads the data, keeps the options, scans files, boot areas, memory, the
// registry and callers' streams through the matching core, disinfects, and cleans up what the
// threats it found left behind.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "ArchiveRewrite.h"
#include "Cleanup.h"
#include "Objects.h"
#include "Qmxi.h"
#include "ReadAhead.h"
#include "ScopedHandles.h"
#include "Win32Io.h"

namespace qmxi {

// Loads the data container beside the engine library: kOk or kNoData.
[[nodiscard]] Code LoadEngineData(const std::wstring& folder, std::shared_ptr<EngineData>& data);

// Engines and factories alive: the library may be unloaded when there are none.
extern std::atomic<long> liveObjects;

// Folder of the engine library, with its trailing backslash.
std::wstring EngineFolder();

class Engine : public ComObject<IQmxiEngine, IQmxi3, IQmxiScanAhead, IQmxiKeepsAccessTime> {
public:
    Engine();
    ~Engine() override;

    // IQmxiEngine
    HRESULT STDMETHODCALLTYPE Initialise(const wchar_t* clientName) override;
    HRESULT STDMETHODCALLTYPE Initialise2() override;
    HRESULT STDMETHODCALLTYPE Terminate() override;
    HRESULT STDMETHODCALLTYPE RegisterNotify(REFIID notifyId, IUnknown* notify,
                                             void* token) override;
    HRESULT STDMETHODCALLTYPE QueryVersion(REFIID detailsId, IQmxiEnum** details, ULONG* number,
                                           ULONG capacity, wchar_t* text, ULONG* needed,
                                           ULONG* date, ULONG* threatCount,
                                           ULONG* extended) override;
    HRESULT STDMETHODCALLTYPE SetOption(const wchar_t* name, ULONG type,
                                        const wchar_t* value) override;
    HRESULT STDMETHODCALLTYPE ScanFile(const wchar_t* path, REFIID resultId,
                                       IQmxiEnum** results) override;
    HRESULT STDMETHODCALLTYPE ScanBootSector(const wchar_t* device, ULONG reserved1,
                                             ULONG reserved2, REFIID resultId,
                                             IQmxiEnum** results) override;
    HRESULT STDMETHODCALLTYPE ScanBootRecord(const wchar_t* device, ULONG reserved1,
                                             ULONG reserved2, ULONG recordCount, REFIID resultId,
                                             IQmxiEnum** results) override;
    HRESULT STDMETHODCALLTYPE ScanMemory(REFIID resultId, IQmxiEnum** results) override;
    HRESULT STDMETHODCALLTYPE Disinfect(REFIID detectionId, IUnknown* detection) override;
    HRESULT STDMETHODCALLTYPE ScanRegistry(REFIID resultId, IQmxiEnum** results) override;
    HRESULT STDMETHODCALLTYPE GetCleanupList(REFIID listId, IQmxiEnum** items) override;
    HRESULT STDMETHODCALLTYPE EndCleanup() override;

    // IQmxi3
    HRESULT STDMETHODCALLTYPE ScanStream(const wchar_t* path, REFIID streamId, IQmxiStream* stream,
                                         REFIID resultId, IQmxiEnum** results) override;

    // IQmxiScanAhead
    HRESULT STDMETHODCALLTYPE ExpectFile(const wchar_t* path) override;

    // What one scan reports back to the caller; defined in Engine.cpp.
    class Session;

protected:
    void* Find(REFIID iid) override;

private:
    enum class State { Created, Loaded, Running };

    [[nodiscard]] HRESULT Ready(REFIID resultId, IQmxiEnum** results) const;
    // Disinfects a member of an archive: the archive written again without its infected members
    // (ArchiveDisinfect.cpp).
    [[nodiscard]] HRESULT DisinfectArchive(const Detection& detection);
    // After a rewrite, or its failure: what the cleanup reports for the objects at `path`.
    void ArchiveRewritten(const std::wstring& path, const MembersToDrop& removed);
    [[nodiscard]] HRESULT ArchiveKeptWhole(const std::wstring& path, const std::wstring& why);
    // Closes the file opened ahead, if any, and forgets the one expected.
    void LetGoOfNextFile();
    // ScanFile for a path given.
    [[nodiscard]] HRESULT ScanNamedFile(const std::wstring& name, IQmxiEnum** results);
    // Scans one object that the caller has already agreed to (or that needs no asking).
    [[nodiscard]] HRESULT ScanObject(ByteReader& reader, const std::wstring& name, ObjectKind kind,
                                     IQmxiEnum** results);
    [[nodiscard]] HRESULT Offer(const std::wstring& name);
    [[nodiscard]] HRESULT ReportError(const std::wstring& name, HRESULT code);
    void Accumulate(const Detection& detection);
    ScanSettings Settings() const;
    bool OptionOn(const char* name) const;

    State state_ = State::Created;
    std::shared_ptr<EngineData> data_;
    veltrin::ComPtr<IQmxiNotify> notify_;
    void* token_ = nullptr;
    std::map<std::string, std::string> options_;
    // The chunks of every object scanned are read into this one buffer; a file's next chunk, read
    // ahead while one is matched, into the second (the two change places as the scan goes on).
    std::vector<uint8_t> readBuffer_;
    std::vector<uint8_t> aheadBuffer_;
    bool readAhead_ = false;
    std::unique_ptr<ReadWorker> reader_;  // made at the first file scan that reads ahead
    // The file the caller will scan next (ExpectFile), opened once the current scan has its own
    // file; made at the first file scan that reads ahead.
    std::wstring expected_;
    std::unique_ptr<OpenAhead> opener_;
    std::vector<uint8_t> firstChunk_;  // the first chunk of the file opened ahead, once taken
    TemporaryFiles temporaryFiles_;

    // Threats found since the last EndCleanup, in the order they were first found.
    struct Found {
        size_t threat;
        std::vector<FoundObject> objects;
    };
    std::vector<Found> found_;
};

}  // namespace qmxi
