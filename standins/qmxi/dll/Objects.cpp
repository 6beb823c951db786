/*
 * Implements the COM objects the engine hands to its caller. Detections look up their threat by
 * index in engine data they share. Cleanup items carry copied component results, and enumerators
 * hold a reference to each item they list. Every text getter goes through CopyText with the
 * caller's capacity, and threat and category names kept as UTF-8 are converted to wide strings on
 * each call. Detection::From lets the engine recognise its own detections through a private
 * interface id.
 */
#include "Objects.h"

namespace qmxi {

// Two passes: the first call, with no output buffer, measures the result, and the second converts
// into a string of exactly that size. A failed measurement (0) gives an empty string.
std::wstring Utf8ToWide(const std::string& utf8) {
    // Empty input is answered at once; a zero-length conversion would fail and report 0.
    if (utf8.empty()) return std::wstring();
    const int length = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), int(utf8.size()), nullptr, 0);
    std::wstring wide(size_t(length > 0 ? length : 0), L'\0');
    if (length > 0) {
        MultiByteToWideChar(CP_UTF8, 0, utf8.data(), int(utf8.size()), &wide[0], length);
    }
    return wide;
}

// Same two passes as Utf8ToWide. The default-character arguments are null, as a UTF-8 target
// requires.
std::string WideToUtf8(const std::wstring& wide) {
    if (wide.empty()) return std::string();
    const int length = WideCharToMultiByte(CP_UTF8, 0, wide.data(), int(wide.size()), nullptr, 0,
                                           nullptr, nullptr);
    std::string utf8(size_t(length > 0 ? length : 0), '\0');
    if (length > 0) {
        WideCharToMultiByte(CP_UTF8, 0, wide.data(), int(wide.size()), &utf8[0], length, nullptr,
                            nullptr);
    }
    return utf8;
}

namespace {

// A copy of the category's code and name, made at creation; it keeps no link to the engine data.
class Category : public ComObject<IQmxiCategory> {
public:
    Category(ULONG code, std::wstring name)
        : ComObject({&IID_IQmxiCategory}), code_(code), name_(std::move(name)) {}
    HRESULT STDMETHODCALLTYPE GetCategoryCode(ULONG* code) override {
        if (code == nullptr) return E_POINTER;
        *code = code_;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetName(ULONG capacity, wchar_t* buffer, ULONG* needed) override {
        return CopyText(name_, capacity, buffer, needed);
    }

private:
    ULONG code_;
    std::wstring name_;
};

// Shared by the scalar getters: a null target gives E_POINTER, else the value is written. The
// explicit type argument converts, for example a bool into a BOOL.
template <typename T>
HRESULT Out(T* target, T value) {
    if (target == nullptr) return E_POINTER;
    *target = value;
    return S_OK;
}

}  // namespace

Detection::Detection(std::shared_ptr<const EngineData> data, size_t threat, std::wstring location,
                     std::wstring objectPath, ObjectKind kind, bool inArchive, uint64_t matchOffset,
                     bool rewritable)
    : ComObject({&IID_IQmxiDetection, &IID_IQmxiPuaDetection, &IID_QmxiDetectionSelf}),
      data_(std::move(data)),
      threat_(threat),
      location_(std::move(location)),
      objectPath_(std::move(objectPath)),
      kind_(kind),
      inArchive_(inArchive),
      matchOffset_(matchOffset),
      rewritable_(rewritable) {}

Detection* Detection::From(IUnknown* object) {
    if (object == nullptr) return nullptr;
    // The caller holds its own reference: the one the query gives is let go here.
    veltrin::ComPtr<IQmxiPuaDetection> self;
    // Only Detection answers IID_QmxiDetectionSelf, so any object made elsewhere gives nullptr.
    // The pointer returned is valid only as long as the caller's own reference lasts.
    if (FAILED(veltrin::QueryTo(object, IID_QmxiDetectionSelf, self)) || !self) return nullptr;
    return static_cast<Detection*>(self.get());
}

// Only a file can be rewritten, not a device or a stream: a whole file by the threat's recipe,
// an archive by writing it again without the member (when the threat may be removed at all).
bool Detection::CanDisinfect() const {
    if (kind_ != ObjectKind::File) return false;
    // An archive member needs both the rewrite to be possible and the threat to be removable. The
    // threat's recipe is not consulted here.
    if (inArchive_) return rewritable_ && threat().removable;
    return !threat().recipe.empty();
}

HRESULT Detection::GetCanDisinfect(BOOL* value) { return Out<BOOL>(value, CanDisinfect()); }
HRESULT Detection::GetThreatType(LONG* type) { return Out<LONG>(type, threat().type); }
HRESULT Detection::GetThreatName(ULONG capacity, wchar_t* buffer, ULONG* needed) {
    return CopyText(Utf8ToWide(threat().name), capacity, buffer, needed);
}
HRESULT Detection::GetLocation(ULONG capacity, wchar_t* buffer, ULONG* needed) {
    return CopyText(location_, capacity, buffer, needed);
}
HRESULT Detection::GetKind(ULONG* kind) { return Out<ULONG>(kind, threat().pua.kind); }
// For registry and process detections, the kind of the scanned object decides the location type,
// whatever the threat data says.
HRESULT Detection::GetLocationType(ULONG* type) {
    ULONG value = threat().pua.locationType;
    if (kind_ == ObjectKind::Registry) value = kComponentRegistryKey;
    if (kind_ == ObjectKind::Process) value = kComponentProcess;
    return Out<ULONG>(type, value);
}
HRESULT Detection::GetFullScanAdvised(BOOL* value) {
    return Out<BOOL>(value, threat().pua.fullScanAdvised);
}
HRESULT Detection::GetCountsAsPua(BOOL* value) {
    return Out<BOOL>(value, threat().pua.countsAsPua);
}
HRESULT Detection::GetSecondary(BOOL* value) { return Out<BOOL>(value, threat().pua.secondary); }
HRESULT Detection::GetCategory(IQmxiCategory** category) {
    if (category == nullptr) return E_POINTER;
    *category =
        Make<Category>(threat().pua.categoryCode, Utf8ToWide(threat().pua.categoryName)).detach();
    return S_OK;
}

Enumerator::Enumerator() : ComObject({&IID_IQmxiEnum, &IID_IQmxiEnumEx, &IID_IQmxiCleanupEnum}) {}

HRESULT Enumerator::Next(ULONG count, void** items, ULONG* fetched) {
    // A count of zero is refused as invalid rather than answered with nothing.
    if (items == nullptr || count == 0) return E_INVALIDARG;
    ULONG given = 0;
    // Each item handed out gets a reference of its own (Copy); the enumerator keeps its own
    // reference, so Reset can list the same items again.
    while (given < count && cursor_ < items_.size()) {
        items[given++] = veltrin::ComPtr<IUnknown>::Copy(items_[cursor_++].get()).detach();
    }
    if (fetched != nullptr) *fetched = given;
    // Three items left and a count of 5: fetched is 3 and S_FALSE is returned; the next call
    // fetches 0, again with S_FALSE.
    return given == count ? S_OK : S_FALSE;
}

HRESULT Enumerator::Reset() {
    cursor_ = 0;
    return S_OK;
}

HRESULT CheckEnumId(REFIID id) {
    return IsEqualIID(id, IID_IQmxiEnum) || IsEqualIID(id, IID_IQmxiEnumEx) ||
                   IsEqualIID(id, IID_IQmxiCleanupEnum)
               ? S_OK
               : E_NOINTERFACE;
}

HRESULT Component::GetDisinfectionResult(ULONG* result) { return Out<ULONG>(result, r_.result); }
HRESULT Component::GetThreatName(ULONG capacity, wchar_t* buffer, ULONG* needed) {
    return CopyText(r_.threatName, capacity, buffer, needed);
}
HRESULT Component::GetLocation(ULONG capacity, wchar_t* buffer, ULONG* needed) {
    return CopyText(r_.location, capacity, buffer, needed);
}
HRESULT Component::GetComponentType(ULONG* type) { return Out<ULONG>(type, r_.type); }
// The number is written before the text, so it is set even when CopyText reports a buffer too
// small.
HRESULT Component::GetMechanism(ULONG* number, ULONG capacity, wchar_t* buffer, ULONG* needed) {
    if (number == nullptr) return E_POINTER;
    *number = r_.mechanism;
    return CopyText(r_.mechanismText, capacity, buffer, needed);
}

CleanupItem::CleanupItem(std::wstring name, bool removable, std::vector<ComponentResult> components)
    : ComObject({&IID_IQmxiCleanupItem}),
      name_(std::move(name)),
      removable_(removable),
      components_(std::move(components)) {}

HRESULT CleanupItem::GetRemovable(BOOL* value) { return Out<BOOL>(value, removable_); }
HRESULT CleanupItem::GetName(ULONG capacity, wchar_t* buffer, ULONG* needed) {
    return CopyText(name_, capacity, buffer, needed);
}
HRESULT CleanupItem::GetRebootRequired(BOOL* value) {
    bool reboot = false;
    // One component to be finished at the restart makes the whole item need a reboot. An item with
    // no components answers FALSE.
    for (const ComponentResult& c : components_)
        reboot = reboot || c.result == kDisinfectionAtRestart;
    return Out<BOOL>(value, reboot);
}
HRESULT CleanupItem::GetComponents(REFIID enumId, IQmxiEnum** components) {
    if (components == nullptr) return E_POINTER;
    *components = nullptr;
    // The id is checked before anything is built, so a refused id allocates nothing.
    if (HRESULT hr = CheckEnumId(enumId); FAILED(hr)) return hr;
    veltrin::ComPtr<Enumerator> list = Make<Enumerator>();
    // Each result is copied into a Component of its own. Add takes over the reference that detach
    // gives up.
    for (const ComponentResult& c : components_) list->Add(Make<Component>(c).detach());
    *components = list.detach();
    return S_OK;
}

}  // namespace qmxi
