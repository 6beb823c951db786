#include "RegistryPath.h"

#include <stdexcept>

namespace veltrin {

namespace {

const wchar_t kNtMachinePrefix[] = L"\\REGISTRY\\Machine\\";
const wchar_t kUnknown[] = L"UNKNOWN";

bool IsSeparator(wchar_t ch) { return ch == L'\\' || ch == L'/'; }

// The first six characters, in upper case, are "SYSTEM". Only ASCII letters are folded, so no
// other character can pass for one of these.
bool IsUnderSystem(const std::wstring& subkey) {
    static const wchar_t kSystem[] = L"SYSTEM";
    if (subkey.size() < 6) return false;
    for (size_t i = 0; i < 6; ++i) {
        wchar_t ch = subkey[i];
        if (ch >= L'a' && ch <= L'z') ch = static_cast<wchar_t>(ch - L'a' + L'A');
        if (ch != kSystem[i]) return false;
    }
    return true;
}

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
    if (!path.empty() && !IsSeparator(path[0])) {
        for (const auto& entry : kPrefixes) {
            const std::wstring prefix = entry.prefix;
            if (path.size() > prefix.size() && path.compare(0, prefix.size(), prefix) == 0 &&
                IsSeparator(path[prefix.size()])) {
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
            return IsUnderSystem(parsed.subkey) ? kNtMachinePrefix + parsed.subkey : kUnknown;
        case RegistryRoot::ClassesRoot:
        case RegistryRoot::CurrentUser:
        case RegistryRoot::Users:
        case RegistryRoot::CurrentConfig: return kUnknown;
    }
    ThrowUnrecognisedHive();
}

KeyAndValueName ToNtRegistryValue(const std::wstring& path) {
    const RegistryPathText parsed = ParseRegistryPathText(path);
    switch (parsed.root) {
        case RegistryRoot::LocalMachine: {
            KeyAndValueName split = SplitKeyAndValueName(parsed.subkey);
            if (split.key.empty() || split.valueName.empty()) {
                throw std::runtime_error("RegKey format is incorrect");
            }
            if (!IsUnderSystem(split.key)) return {kUnknown, kUnknown};
            return {kNtMachinePrefix + split.key, split.valueName};
        }
        case RegistryRoot::ClassesRoot:
        case RegistryRoot::CurrentUser:
        case RegistryRoot::Users:
        case RegistryRoot::CurrentConfig: return {kUnknown, kUnknown};
    }
    ThrowUnrecognisedHive();
}

}  // namespace veltrin
