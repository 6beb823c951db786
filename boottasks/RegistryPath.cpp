/*
 * Parses registry paths written with a short hive prefix and turns them into NT registry forms.
 * ParseRegistryPathText finds the root and subkey, and SplitKeyAndValueName separates a value name
 * from its key. ToNtRegistryKey and ToNtRegistryValue use both of these. They give a
 * "\REGISTRY\Machine\" form only for HKLM subkeys that begin with SYSTEM, and "UNKNOWN" for
 * everything else. Case folding covers ASCII letters only.
 */
#include "RegistryPath.h"

#include <stdexcept>

namespace veltrin {

namespace {

const wchar_t kNtMachinePrefix[] = L"\\REGISTRY\\Machine\\";
const wchar_t kUnknown[] = L"UNKNOWN";

bool IsSeparator(wchar_t ch) { return ch == L'\\' || ch == L'/'; }

wchar_t UpperAscii(wchar_t ch) {
    return ch >= L'a' && ch <= L'z' ? static_cast<wchar_t>(ch - L'a' + L'A') : ch;
}

// The text begins with the prefix, letters compared without regard to case as the registry
// compares names. Only ASCII letters are folded: no other character can pass for one of these.
bool StartsWithIgnoringCase(const std::wstring& text, const std::wstring& prefix) {
    if (text.size() < prefix.size()) return false;
    for (size_t i = 0; i < prefix.size(); ++i) {
        if (UpperAscii(text[i]) != UpperAscii(prefix[i])) return false;
    }
    return true;
}

// The first six characters, in upper case, are "SYSTEM".
bool IsUnderSystem(const std::wstring& subkey) { return StartsWithIgnoringCase(subkey, L"SYSTEM"); }

[[noreturn]] void ThrowUnrecognisedHive() { throw std::runtime_error("Unrecognised hive type"); }

}  // namespace

RegistryPathText ParseRegistryPathText(const std::wstring& path) {
    static const struct {
        const wchar_t* prefix;
        RegistryRoot root;
    } kPrefixes[] = {
        {L"HKLM", RegistryRoot::LocalMachine},  {L"HKCU", RegistryRoot::CurrentUser},
        {L"HKCC", RegistryRoot::CurrentConfig}, {L"HKCR", RegistryRoot::ClassesRoot},
        {L"HKU", RegistryRoot::Users},
    };
    // A leading separator rules out every prefix, so "\HKLM\SYSTEM" throws.
    if (!path.empty() && !IsSeparator(path[0])) {
        for (const auto& entry : kPrefixes) {
            const std::wstring prefix = entry.prefix;
            // The strict length test makes sure a character follows the prefix, so "HKLM" on its
            // own throws.
            if (path.size() > prefix.size() && StartsWithIgnoringCase(path, prefix) &&
                IsSeparator(path[prefix.size()])) {
                // Exactly one separator is skipped: "HKLM\\double" gives the subkey "\double".
                return {entry.root, path.substr(prefix.size() + 1)};
            }
        }
    }
    throw std::runtime_error("RegKey format is not supported");
}

KeyAndValueName SplitKeyAndValueName(const std::wstring& path) {
    const size_t last = path.find_last_of(L"\\/");
    if (last == std::wstring::npos) return {path, std::wstring()};
    size_t keyEnd = last;
    while (keyEnd > 0 && IsSeparator(path[keyEnd - 1])) --keyEnd;
    return {path.substr(0, keyEnd), path.substr(last + 1)};
}

std::wstring ToNtRegistryKey(const std::wstring& path) {
    const RegistryPathText parsed = ParseRegistryPathText(path);
    switch (parsed.root) {
        case RegistryRoot::LocalMachine:
            // This is a prefix test, so "SYSTEMROOT" also passes; the subkey keeps its own case
            // and separators.
            return IsUnderSystem(parsed.subkey) ? kNtMachinePrefix + parsed.subkey : kUnknown;
        case RegistryRoot::ClassesRoot:
        case RegistryRoot::CurrentUser:
        case RegistryRoot::Users:
        case RegistryRoot::CurrentConfig: return kUnknown;
    }
    // Every enumerator returns above, so only a root outside the enumeration gets here.
    ThrowUnrecognisedHive();
}

KeyAndValueName ToNtRegistryValue(const std::wstring& path) {
    const RegistryPathText parsed = ParseRegistryPathText(path);
    switch (parsed.root) {
        case RegistryRoot::LocalMachine: {
            KeyAndValueName split = SplitKeyAndValueName(parsed.subkey);
            // "HKLM\SYSTEM" has no separator, so its value name is empty. "HKLM\\Name" leaves the
            // subkey "\Name", whose key is empty.
            if (split.key.empty() || split.valueName.empty()) {
                throw std::runtime_error("RegKey format is incorrect");
            }
            // The SYSTEM test runs on the key part after the format check, so format errors take
            // precedence.
            if (!IsUnderSystem(split.key)) return {kUnknown, kUnknown};
            return {kNtMachinePrefix + split.key, split.valueName};
        }
        case RegistryRoot::ClassesRoot:
        case RegistryRoot::CurrentUser:
        case RegistryRoot::Users:
        // The other hives return before any split, so no format check applies to them.
        case RegistryRoot::CurrentConfig: return {kUnknown, kUnknown};
    }
    ThrowUnrecognisedHive();
}

}  // namespace veltrin
