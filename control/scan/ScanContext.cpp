/*
 * Holds the non-inline parts of the scan context. It names the stop event, putting it in the
 * global namespace when Terminal Services are present. It matches extensions and keeps the indexed
 * extension list, and supplies the case-insensitive comparison. It probes the stop flag and the
 * stop event, gives the scan lists their equality functions, and resets the per-object state.
 * ExtensionList keeps three structures in step: items_ in list order, positions_ from capitalised
 * text to position, and shapes_ counting the wildcard entries of each shape. Add and Remove index
 * and unindex positions so all three agree.
 */
#include "ScanContext.h"

#include "RegistryValues.h"
#include "ScopedHandles.h"
#include "StopFlag.h"
#include "WindowsVersion.h"

#include <cwctype>

namespace veltrin {

namespace {
// Used both for matching and for building index keys, so the index and the entry-by-entry
// comparison agree on case.
wchar_t Upper(wchar_t c) { return static_cast<wchar_t>(std::towupper(c)); }

const wchar_t kStopEventId[] = L"{481698A1-7312-4943-8CCD-A1730411FE5A}";

// Terminal Services keep a session namespace per user: the stop event is then created in the
// global one, so that any session can stop the scan.
bool HasTerminalServices() {
    const TerminalSuite suite = TerminalServicesSuite();
    // Only when the suite check cannot decide is the registry read; any failure to open or read
    // the key counts as no Terminal Services.
    if (suite != TerminalSuite::askRegistry) return suite == TerminalSuite::present;
    UniqueRegKey key;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SYSTEM\\CurrentControlSet\\Control\\ProductOptions", 0,
                      KEY_QUERY_VALUE, key.put()) != ERROR_SUCCESS) {
        return false;
    }
    std::vector<std::wstring> suites;
    if (ReadMultiString(key.get(), L"ProductSuite", 1022 * sizeof(wchar_t), suites) !=
        ERROR_SUCCESS)
        return false;
    for (const std::wstring& suite : suites) {
        // A substring test, so any suite entry that contains "Terminal Server" counts.
        if (suite.find(L"Terminal Server") != std::wstring::npos) return true;
    }
    return false;
}

}  // namespace

std::wstring StopEventName() {
    // A function-local static: the registry is consulted once per process, and the initialisation
    // is thread-safe under C++11.
    static const std::wstring name = HasTerminalServices()
                                         ? std::wstring(L"Global\\") + kStopEventId
                                         : std::wstring(kStopEventId);
    return name;
}

// For example, stored "OV?" against "ovl" has equal lengths, matching letters after towupper, and
// a skipped "?", so it matches. A "?" in the extension is literal, so "EX?" does not match stored
// "EXE".
bool ExtensionMatches(const std::wstring& stored, const std::wstring& extension) {
    if (stored.size() != extension.size()) return false;
    for (size_t i = 0; i < stored.size(); ++i) {
        if (stored[i] != L'?' && Upper(stored[i]) != Upper(extension[i])) return false;
    }
    return true;
}

namespace {
std::wstring Capitals(const std::wstring& text) {
    std::wstring upper = text;
    for (wchar_t& c : upper) c = Upper(c);
    return upper;
}

// "?" where the entry has one, "-" elsewhere.
std::wstring ShapeOf(const std::wstring& entry) {
    std::wstring shape(entry.size(), L'-');
    for (size_t i = 0; i < entry.size(); ++i) {
        if (entry[i] == L'?') shape[i] = L'?';
    }
    return shape;
}

bool HasWildcard(const std::wstring& entry) { return entry.find(L'?') != std::wstring::npos; }
}  // namespace

size_t ExtensionList::Position(const std::wstring& item) const {
    const std::wstring upper = Capitals(item);
    size_t first = std::wstring::npos;
    // Stored entries without "?" hold no "?", so only an item without one can equal them.
    if (!HasWildcard(upper)) {
        const auto exact = positions_.find(upper);
        if (exact != positions_.end()) first = exact->second;
    }
    for (const auto& shape : shapes_) {
        if (shape.first.size() != upper.size()) continue;
        std::wstring key = upper;
        for (size_t i = 0; i < key.size(); ++i) {
            if (shape.first[i] == L'?') key[i] = L'?';
        }
        const auto match = positions_.find(key);
        if (match != positions_.end() && match->second < first) {
            first = match->second;
        }
    }
    return first;
}

// Keys stay unique because Add refuses an item that Position already finds, including one equal to
// a stored wildcard entry through that entry's own shape.
void ExtensionList::Index(size_t position) {
    const std::wstring& entry = items_[position];
    positions_[Capitals(entry)] = position;
    // The count keeps a shape listed while any entry still has it.
    if (HasWildcard(entry)) ++shapes_[ShapeOf(entry)];
}

void ExtensionList::Unindex(size_t position) {
    const std::wstring& entry = items_[position];
    positions_.erase(Capitals(entry));
    if (HasWildcard(entry)) {
        const auto shape = shapes_.find(ShapeOf(entry));
        // A shape whose count reaches zero is erased, so lookups stop trying shapes that no entry
        // has.
        if (shape != shapes_.end() && --shape->second == 0) shapes_.erase(shape);
    }
}

bool ExtensionList::Add(const std::wstring& item) {
    // An item that an entry already matches succeeds without being added, as in ScanList.
    if (Position(item) != std::wstring::npos) return true;
    const size_t count = items_.size();
    try {
        items_.push_back(item);
        Index(count);
    } catch (const std::bad_alloc&) {
        // Nothing of a half-made addition stays.
        if (items_.size() > count) {
            const auto indexed = positions_.find(Capitals(items_.back()));
            if (indexed != positions_.end() && indexed->second == count) positions_.erase(indexed);
            items_.pop_back();
        }
        return false;
    }
    return true;
}

bool ExtensionList::Remove(const std::wstring& item) {
    const size_t position = Position(item);
    if (position == std::wstring::npos) return true;
    Unindex(position);
    const size_t last = items_.size() - 1;
    if (position != last) {
        Unindex(last);
        items_[position] = std::move(items_[last]);
        items_.pop_back();
        Index(position);
    } else {
        items_.pop_back();
    }
    return true;
}

const std::wstring* ExtensionList::Find(const std::wstring& item) const {
    const size_t position = Position(item);
    return position == std::wstring::npos ? nullptr : &items_[position];
}

void ExtensionList::Clear() {
    items_.clear();
    positions_.clear();
    shapes_.clear();
}

// Lengths are compared first. CompareStringW then compares under the invariant locale, ignoring
// case.
bool SameTextIgnoringCase(const std::wstring& a, const std::wstring& b) {
    return a.size() == b.size() &&
           CompareStringW(LOCALE_INVARIANT, NORM_IGNORECASE, a.data(), int(a.size()), b.data(),
                          int(b.size())) == CSTR_EQUAL;
}

bool ScanState::StopRequested() {
    std::lock_guard<std::mutex> guard(lock_);
    return scanStopRequested != 0;
}

bool ScanState::StopEventExists() {
    // Between probes the last answer is returned. The first call always probes, since
    // nextEventProbe_ starts at 0, and calls within the next 100 ms reuse its answer. The event is
    // opened only to test that it exists.
    const ULONGLONG now = GetTickCount64();
    if (now >= nextEventProbe_) {
        nextEventProbe_ = now + kStopEventProbeMs;
        UniqueHandle event(OpenEventW(SYNCHRONIZE, FALSE, StopEventName().c_str()));
        eventSeen_ = bool(event);
    }
    return eventSeen_;
}

RunSettings::RunSettings()
    : archiveTypes(
          [](const ArchiveType& a, const ArchiveType& b) { return a.option == b.option; }) {}

EngineSession::EngineSession()
    : areas([](const ScanArea& a, const ScanArea& b) {
          // Areas are equal on kind and name. Boot records must also agree on all three values, so
          // two records of the same drive with different values are both kept.
          if (a.kind != b.kind || a.name != b.name) return false;
          return a.kind != areaBootRecord ||
                 (a.values[0] == b.values[0] && a.values[1] == b.values[1] &&
                  a.values[2] == b.values[2]);
      }) {}

EngineSession::~EngineSession() {
    // The engine is terminated only if one was made.
    if (engine) engine->Terminate();
}

// Every field is reset, so nothing of one object carries over to the next.
void ObjectState::Clear() {
    currentName.clear();
    detected = Detection::none;
    pendingDisinfection = false;
    pendingDetection.reset();
    explicitName = false;
    pattern.clear();
    progressShown = false;
}

}  // namespace veltrin
