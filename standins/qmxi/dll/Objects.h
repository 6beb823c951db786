// The objects the engine hands out: detections (with their PUA form and category), errors,
// cleanup items and their components, and the enumerators that carry them.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "ComText.h"
#include "Definitions.h"
#include "PatternMatcher.h"
#include "Qmxi.h"
#include "Scanner.h"
#include "ScopedHandles.h"

namespace qmxi {

// An archive type the data names: its engine option, and the type this engine opens for it.
struct ArchiveOption {
    std::string optionName;
    std::string qualifier;
    uint32_t type = 0;  // ArchiveType bit; 0: known, not opened
};

// The loaded data; detections keep it alive for as long as they are held. Once the patterns and
// hash signatures are compiled into the scanner's indexes, the definitions no longer keep them.
struct EngineData {
    explicit EngineData(Definitions d)
        : definitions(std::move(d)), patterns(definitions), scanner(definitions, patterns) {
        for (Threat& threat : definitions.threats) {
            std::vector<Pattern>().swap(threat.patterns);
            std::vector<HashSignature>().swap(threat.hashes);
        }
    }
    Definitions definitions;
    PatternSet patterns;
    Scanner scanner;
    std::vector<ArchiveOption> archives;
};

// What was scanned: a file (which the cleanup may remove) or something else.
enum class ObjectKind { File, Device, Stream, Registry, Process };

// Answered by the engine's own detections only: lets Disinfect recognise them.
inline constexpr IID IID_QmxiDetectionSelf = {
    0xB60F384B, 0x9638, 0x403A, {0xB4, 0xFD, 0x01, 0x12, 0x4D, 0x9B, 0x55, 0x6F}};

class Detection : public ComObject<IQmxiPuaDetection> {
public:
    // `rewritable`: a member of an archive that can be written again without it (and the
    // engine is to do so), which is then how it is disinfected.
    Detection(std::shared_ptr<const EngineData> data, size_t threat, std::wstring location,
              std::wstring objectPath, ObjectKind kind, bool inArchive, uint64_t matchOffset,
              bool rewritable = false);
    static Detection* From(IUnknown* object);

    HRESULT STDMETHODCALLTYPE GetCanDisinfect(BOOL* value) override;
    HRESULT STDMETHODCALLTYPE GetThreatType(LONG* type) override;
    HRESULT STDMETHODCALLTYPE GetThreatName(ULONG capacity, wchar_t* buffer,
                                            ULONG* needed) override;
    HRESULT STDMETHODCALLTYPE GetLocation(ULONG capacity, wchar_t* buffer, ULONG* needed) override;
    HRESULT STDMETHODCALLTYPE GetKind(ULONG* kind) override;
    HRESULT STDMETHODCALLTYPE GetLocationType(ULONG* type) override;
    HRESULT STDMETHODCALLTYPE GetFullScanAdvised(BOOL* value) override;
    HRESULT STDMETHODCALLTYPE GetCountsAsPua(BOOL* value) override;
    HRESULT STDMETHODCALLTYPE GetSecondary(BOOL* value) override;
    HRESULT STDMETHODCALLTYPE GetCategory(IQmxiCategory** category) override;

    const Threat& threat() const { return data_->definitions.threats[threat_]; }
    size_t threatIndex() const { return threat_; }
    const std::wstring& objectPath() const { return objectPath_; }
    const std::wstring& location() const { return location_; }
    bool inArchive() const { return inArchive_; }
    ObjectKind kind() const { return kind_; }
    uint64_t matchOffset() const { return matchOffset_; }
    bool CanDisinfect() const;

private:
    std::shared_ptr<const EngineData> data_;
    size_t threat_;
    std::wstring location_;
    std::wstring objectPath_;
    ObjectKind kind_;
    bool inArchive_;
    uint64_t matchOffset_;
    bool rewritable_;
};

class ErrorObject : public ComObject<IQmxiError> {
public:
    ErrorObject(std::wstring name, HRESULT code)
        : ComObject({&IID_IQmxiError}), name_(std::move(name)), code_(code) {}
    HRESULT STDMETHODCALLTYPE GetObjectName(ULONG capacity, wchar_t* buffer,
                                            ULONG* needed) override {
        return CopyText(name_, capacity, buffer, needed);
    }
    HRESULT STDMETHODCALLTYPE GetErrorCode(HRESULT* code) override {
        if (code == nullptr) return E_POINTER;
        *code = code_;
        return S_OK;
    }

private:
    std::wstring name_;
    HRESULT code_;
};

// Holds one reference to each item; Next hands out another.
class Enumerator : public ComObject<IQmxiEnum> {
public:
    Enumerator();
    // Takes over the caller's reference.
    void Add(IUnknown* item) { items_.emplace_back(item); }
    size_t Count() const { return items_.size(); }

    HRESULT STDMETHODCALLTYPE Next(ULONG count, void** items, ULONG* fetched) override;
    HRESULT STDMETHODCALLTYPE Reset() override;

private:
    std::vector<veltrin::ComPtr<IUnknown>> items_;
    size_t cursor_ = 0;
};

// Accepts the enumerator ids of the interfaces; E_NOINTERFACE for any other.
[[nodiscard]] HRESULT CheckEnumId(REFIID id);

struct ComponentResult {
    ULONG result =
        kDisinfectionCleaned;  // removed or absent; or at the restart; or a failure's code
    std::wstring threatName;
    std::wstring location;
    ULONG type = kComponentFile;
    ULONG mechanism = kActionRemove;
    std::wstring mechanismText;
};

class Component : public ComObject<IQmxiComponent> {
public:
    explicit Component(ComponentResult r) : ComObject({&IID_IQmxiComponent}), r_(std::move(r)) {}
    HRESULT STDMETHODCALLTYPE GetDisinfectionResult(ULONG* result) override;
    HRESULT STDMETHODCALLTYPE GetThreatName(ULONG capacity, wchar_t* buffer,
                                            ULONG* needed) override;
    HRESULT STDMETHODCALLTYPE GetLocation(ULONG capacity, wchar_t* buffer, ULONG* needed) override;
    HRESULT STDMETHODCALLTYPE GetComponentType(ULONG* type) override;
    HRESULT STDMETHODCALLTYPE GetMechanism(ULONG* number, ULONG capacity, wchar_t* buffer,
                                           ULONG* needed) override;

private:
    ComponentResult r_;
};

class CleanupItem : public ComObject<IQmxiCleanupItem> {
public:
    CleanupItem(std::wstring name, bool removable, std::vector<ComponentResult> components);
    HRESULT STDMETHODCALLTYPE GetRemovable(BOOL* value) override;
    HRESULT STDMETHODCALLTYPE GetName(ULONG capacity, wchar_t* buffer, ULONG* needed) override;
    HRESULT STDMETHODCALLTYPE GetRebootRequired(BOOL* value) override;
    HRESULT STDMETHODCALLTYPE GetComponents(REFIID enumId, IQmxiEnum** components) override;

private:
    std::wstring name_;
    bool removable_;
    std::vector<ComponentResult> components_;
};

}  // namespace qmxi
