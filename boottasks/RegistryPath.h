// Registry paths written with a hive prefix ("HKLM\SYSTEM\...") and their NT forms
// ("\REGISTRY\Machine\SYSTEM\...") as the boot-time components read them. Pure code: the root is an
// enumeration here; RegistryAccess.h maps it to the predefined key handles.
#pragma once

#include <string>

namespace veltrin {

enum class RegistryRoot { ClassesRoot, CurrentUser, LocalMachine, Users, CurrentConfig };

struct RegistryPathText {
    RegistryRoot root;
    std::wstring subkey;
};

struct KeyAndValueName {
    std::wstring key;
    std::wstring valueName;
};

// Accepts the prefixes "HKLM", "HKCU", "HKCC", "HKCR" and "HKU" in any letter case (registry names
// are case-insensitive: "hklm\SOFTWARE" names the same key), each followed by a backslash or
// forward slash; the subkey is the rest, unchanged and possibly empty. Anything else throws
// std::runtime_error "RegKey format is not supported".
RegistryPathText ParseRegistryPathText(const std::wstring& path);

// Splits at the last separator: the value name is what follows it, the key what precedes it
// without the run of separators in front. Without a separator the key is the whole text.
KeyAndValueName SplitKeyAndValueName(const std::wstring& path);

// The NT form of a key under HKLM\SYSTEM (tested without regard to case, the text keeps its case);
// "UNKNOWN" for any other key. Throws the parser's exception.
std::wstring ToNtRegistryKey(const std::wstring& path);

// The NT form of the key of a value path and the value name. Under HKLM an empty key or value name
// throws "RegKey format is incorrect"; outside HKLM\SYSTEM both parts are "UNKNOWN".
KeyAndValueName ToNtRegistryValue(const std::wstring& path);

}  // namespace veltrin
