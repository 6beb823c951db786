// The state of one scan run, in parts with one owner each: the run's settings, its outcome, the
// engine session, the state of the object being scanned and the progress display, beside the
// output sink the control object lends it. Every scan operation receives it; the engine passes it
// back as the token of each notification.
#pragma once

#include "OutputSink.h"
#include "Qmxi.h"
#include "ScopedHandles.h"

#include <windows.h>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace veltrin {

// An owned, unsorted list whose items compare through a function of the list: adding an item
// equal to one present succeeds without adding it; removing deletes the first equal item by
// moving the last one into its place, and removing an absent item succeeds too.
template <typename T>
class ScanList {
public:
    using Compare = std::function<bool(const T& stored, const T& item)>;  // true when equal

    explicit ScanList(Compare equal) : equal_(std::move(equal)) {}

    bool Add(const T& item) {
        if (Find(item) != nullptr) return true;
        try {
            if (items_.size() == items_.capacity()) items_.reserve(items_.size() + 5);
            items_.push_back(item);
        } catch (const std::bad_alloc&) {
            return false;
        }
        return true;
    }
    bool Remove(const T& item) {
        for (size_t i = 0; i < items_.size(); ++i) {
            if (equal_(items_[i], item)) {
                items_[i] = std::move(items_.back());
                items_.pop_back();
                break;
            }
        }
        return true;
    }
    const T* Find(const T& item) const {
        for (const T& stored : items_) {
            if (equal_(stored, item)) return &stored;
        }
        return nullptr;
    }
    void Clear() { items_.clear(); }
    size_t Count() const { return items_.size(); }
    const T& operator[](size_t index) const { return items_[index]; }
    typename std::vector<T>::const_iterator begin() const { return items_.begin(); }
    typename std::vector<T>::const_iterator end() const { return items_.end(); }

private:
    std::vector<T> items_;
    Compare equal_;
};

// Extension entries: case-insensitive, "?" in the stored entry matches any one character, and
// the lengths must agree.
bool ExtensionMatches(const std::wstring& stored, const std::wstring& extension);

// A list of extension entries that behaves as a ScanList compared with ExtensionMatches (an
// entry that a stored one matches is not added again; removal takes the first matching entry in
// list order and moves the last one into its place), in time that does not grow with the list:
// entries are indexed by their text in capitals, those with "?" by their shape (length and the
// places of "?") as well, so that a look-up tries each shape once.
class ExtensionList {
public:
    bool Add(const std::wstring& item);
    bool Remove(const std::wstring& item);
    const std::wstring* Find(const std::wstring& item) const;
    void Clear();
    size_t Count() const { return items_.size(); }
    const std::wstring& operator[](size_t index) const { return items_[index]; }
    std::vector<std::wstring>::const_iterator begin() const { return items_.begin(); }
    std::vector<std::wstring>::const_iterator end() const { return items_.end(); }

private:
    // Position of the first entry that matches, or npos.
    size_t Position(const std::wstring& item) const;
    void Index(size_t position);
    void Unindex(size_t position);

    std::vector<std::wstring> items_;
    std::unordered_map<std::wstring, size_t> positions_;  // capitals, "?" kept, to position
    std::map<std::wstring, size_t> shapes_;               // "?" and "-" per character, to use count
};
// Case-insensitive text comparison (system files, raw result locations).
bool SameTextIgnoringCase(const std::wstring& a, const std::wstring& b);

// Result codes of a scan run. The run keeps the highest one it met (ScanContext::RaiseResult).
enum RunResult : DWORD {
    kRunNoMemory = 255,         // the run's state could not be allocated
    kRunStopped = 296,          // a stop request, or the engine gave up
    kRunEngineFailure = 544,    // the engine could not be loaded or initialised
    kRunSetupFailure = 548,     // a step of the run failed (lists, areas, restart actions)
    kRunDisinfected = 788,      // something was found and cleaned
    kRunFoundNotCleaned = 792,  // something was found and is still there
};

enum ScanAreaKind {
    areaPath = 0,           // a file or folder
    areaFolderPattern = 1,  // a folder and a wildcard pattern
    areaMemory = 2,
    areaBootRecord = 3,  // "\\.\PHYSICALDRIVE<n>"
    areaBootSector = 4,  // "\\.\<letter>:"
    areaCdBootImage = 5,
    areaRegistry = 6,
    areaRootkitSearch = 7,
    areaRawSystem = 8,
};

struct ScanArea {
    ScanArea() = default;
    ScanArea(ScanAreaKind areaKind, std::wstring areaName,
             std::wstring areaPattern = std::wstring())
        : kind(areaKind), name(std::move(areaName)), pattern(std::move(areaPattern)) {}

    ScanAreaKind kind = areaPath;
    std::wstring name;
    std::wstring pattern;  // kind 1
    DWORD values[3] = {0, 0, 0};
};

// One engine type of archive: the engine option that switches it on and its extensions.
struct ArchiveType {
    std::wstring option;
    std::wstring qualifier;
    std::vector<std::wstring> extensions;
};

// A threat found by the raw-disk scan, kept for the restart actions.
struct RawResult {
    std::wstring threatName;
    std::wstring location;
};

// Name of the event any process can create to stop every running scan.
std::wstring StopEventName();

// The stop test of a run: the lock that guards the stop flag and the probe of the stop event; and
// whether the memory area is being scanned.
class ScanState {
public:
    ScanState() = default;
    ScanState(const ScanState&) = delete;
    ScanState& operator=(const ScanState&) = delete;

    // The process-wide stop request, read under the lock.
    bool StopRequested();
    // Whether the system-wide stop event exists. The event is looked for at most every
    // kStopEventProbeMs: the scan asks for every object, and each look is a system call.
    bool StopEventExists();
    static const unsigned kStopEventProbeMs = 100;

    bool memoryScanInProgress = false;

private:
    std::mutex lock_;
    ULONGLONG nextEventProbe_ = 0;
    bool eventSeen_ = false;
};

// How much the scan shows of each object it scans.
enum class Verbosity {
    quiet,        // nothing
    spinner,      // a turning character on a console
    everyObject,  // a line per object (on the pipe, or in debug mode)
};

// The settings of the run: written by the engine set-up (InitialiseEngine, BuildSystemFileList)
// and the run's options, and only read once the passes begin.
struct RunSettings {
    RunSettings();

    bool allFiles = false;
    // A preview run: nothing is disinfected, and a detection that a real run would disinfect by
    // writing its archive again says so.
    bool preview = false;
    bool followReparse = true;
    bool stayOnFilesystem = false;
    bool stayOnMachine = true;
    bool recursive = true;
    bool skipSpecial = true;
    bool resetAccessTime = true;
    bool wildcards = true;
    int maxDisinfections = 100;
    Verbosity verbosity = Verbosity::quiet;

    ExtensionList executableExtensions;
    ExtensionList archiveExtensions;
    ScanList<ArchiveType> archiveTypes;
    ScanList<std::wstring> systemFiles{&SameTextIgnoringCase};
};

// What the run has come to: its result code, which any step raises, and whether it needs a
// restart, which the restart actions decide (and StartScan withdraws).
struct RunOutcome {
    DWORD resultCode = 0;
    bool restartRequired = false;
    bool systemScan = false;
    bool fullScanAdvised = false;

    // Raises the result code of the run; it only ever grows.
    void RaiseResult(DWORD code) {
        if (code > resultCode) resultCode = code;
    }
};

// The engine of the run (made by InitialiseEngine), the mode the current pass has set it to
// (EnableCleanup), its last answer, and the lists it works through: the areas of the pass and what
// the raw-disk scan found. The engine is terminated when the session goes.
struct EngineSession {
    EngineSession();
    ~EngineSession();
    EngineSession(const EngineSession&) = delete;
    EngineSession& operator=(const EngineSession&) = delete;

    ComPtr<IQmxiEngine> engine;
    bool puaMode = false;
    bool disinfectEnabled = false;
    bool cleanupPhase = false;
    HRESULT lastEngineResult = 0;

    ScanList<ScanArea> areas;
    std::unique_ptr<ScanList<RawResult>> rawResults;
};

// What the engine found in the object being scanned.
enum class Detection {
    none,
    threat,         // a detection
    actionablePua,  // a PUA detection that counts
};

// The object being scanned: written by the scan of one object (ScanReport.h, the file-tree walk)
// and the engine's notifications (ScanNotify), and cleared after each scanned file or area (the
// only part of the context that is).
struct ObjectState {
    std::wstring currentName;
    Detection detected = Detection::none;
    bool pendingDisinfection = false;
    ComPtr<IUnknown> pendingDetection;  // held while pendingDisinfection
    bool explicitName = false;
    std::wstring pattern;
    bool progressShown = false;

    void Clear();
};

// Whether standard output is a console: asked once per run, not for every object.
enum class ConsoleCheck { notAsked, console, notConsole };

// The progress display's own state (ShowProgress).
struct ProgressDisplay {
    int spinnerPosition = -1;
    ConsoleCheck standardOutput = ConsoleCheck::notAsked;
};

struct ScanContext {
    explicit ScanContext(OutputSink& sink) : output(sink) {}
    ScanContext(const ScanContext&) = delete;
    ScanContext& operator=(const ScanContext&) = delete;

    OutputSink& output;  // the control object's
    RunSettings settings;
    RunOutcome outcome;
    EngineSession session;
    ObjectState object;  // after the session: a held detection goes before the engine ends
    ProgressDisplay progress;
    ScanState state;
};

}  // namespace veltrin
