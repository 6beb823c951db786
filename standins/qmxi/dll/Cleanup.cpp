/*
 * Removes the system parts that a threat's definition names, and reports each removal as a
 * ComponentResult. RemoveThreatParts expands each part's path, picks a helper for the part's kind,
 * and hands that helper's Win32 error to Outcome. Outcome sorts the error into one of three
 * results: cleaned, at restart, or the raw code. Every helper treats a target that is already gone
 * as success. Registry paths start with a root prefix such as HKLM, which SplitRegistryPath
 * resolves to a root handle and a subkey; SplitValuePath then cuts the value name off at the last
 * backslash.
 */
#include "Cleanup.h"

#include <tlhelp32.h>

#include "LongPath.h"
#include "ScopedHandles.h"

namespace qmxi {
namespace {

// The prefix is matched case-sensitively and must be followed by a separator, so "HKLMX\A" is
// rejected. Example: "HKCU/Software/A" gives HKEY_CURRENT_USER and "Software\A". "HKLM\" fails
// because its subkey is empty.
bool SplitRegistryPath(const std::wstring& path, HKEY& root, std::wstring& subKey) {
    static const struct {
        const wchar_t* prefix;
        HKEY root;
    } roots[] = {{L"HKLM", HKEY_LOCAL_MACHINE},
                 {L"HKCU", HKEY_CURRENT_USER},
                 {L"HKCR", HKEY_CLASSES_ROOT},
                 {L"HKCC", HKEY_CURRENT_CONFIG},
                 {L"HKU", HKEY_USERS}};
    for (const auto& r : roots) {
        const size_t n = wcslen(r.prefix);
        if (path.compare(0, n, r.prefix) == 0 && path.size() > n &&
            (path[n] == L'\\' || path[n] == L'/')) {
            root = r.root;
            subKey = path.substr(n + 1);
            for (wchar_t& c : subKey) {
                if (c == L'/') c = L'\\';
            }
            return !subKey.empty();
        }
    }
    return false;
}

// Example: "HKLM\Software\Run\Evil" gives key "Software\Run" and value "Evil". "HKLM\Evil" fails
// because no key remains above the value.
bool SplitValuePath(const std::wstring& path, HKEY& root, std::wstring& key, std::wstring& value) {
    std::wstring full;
    if (!SplitRegistryPath(path, root, full)) return false;
    const size_t cut = full.find_last_of(L'\\');
    if (cut == std::wstring::npos) return false;
    key = full.substr(0, cut);
    value = full.substr(cut + 1);
    return true;
}

// A deletion that failed because something holds the object can be done at the restart.
bool Deferrable(DWORD error) {
    return error == ERROR_SHARING_VIOLATION || error == ERROR_ACCESS_DENIED ||
           error == ERROR_LOCK_VIOLATION;
}

// The defaults describe a plain removal. ERROR_SUCCESS gives kDisinfectionCleaned with `action`. A
// Deferrable error gives kDisinfectionAtRestart with kActionAtRestart added to `action`. Any other
// error is stored as the result itself.
ComponentResult Outcome(const Threat& threat, const std::wstring& location, ULONG type, DWORD error,
                        ULONG action = kActionRemove, std::wstring text = L"remove") {
    ComponentResult r;
    r.threatName = Utf8ToWide(threat.name);
    r.location = location;
    r.type = type;
    r.mechanismText = std::move(text);
    // What is already gone counts as removed (and a raw code 3 must not read as "at restart").
    if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) error = ERROR_SUCCESS;
    if (error == ERROR_SUCCESS) {
        r.result = kDisinfectionCleaned;
        r.mechanism = action;
    } else if (Deferrable(error)) {
        r.result = kDisinfectionAtRestart;
        r.mechanism = kActionAtRestart | action;
    } else {
        r.result = error;
        r.mechanism = action;
    }
    return r;
}

DWORD DeleteFileNow(const std::wstring& path) {
    // The path goes through veltrin::LiteralName before the call. A file that is not there counts
    // as deleted.
    if (DeleteFileW(veltrin::LiteralName(path).c_str())) return ERROR_SUCCESS;
    const DWORD error = GetLastError();
    return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND ? ERROR_SUCCESS : error;
}

DWORD DeleteFolderNow(const std::wstring& location) {
    const std::wstring path = veltrin::LiteralName(location);
    const DWORD attributes = GetFileAttributesW(path.c_str());
    // A missing folder counts as deleted, while an existing file at this path is reported as
    // ERROR_DIRECTORY.
    if (attributes == INVALID_FILE_ATTRIBUTES) return ERROR_SUCCESS;
    if (!(attributes & FILE_ATTRIBUTE_DIRECTORY)) return ERROR_DIRECTORY;
    WIN32_FIND_DATAW entry;
    // A long-form name takes no doubled separator.
    const std::wstring inside = path.back() == L'\\' ? path : path + L'\\';
    // If the listing cannot be opened, the loop is skipped and RemoveDirectoryW reports whatever
    // stops the removal.
    veltrin::UniqueFindHandle find(FindFirstFileW((inside + L"*").c_str(), &entry));
    DWORD first = ERROR_SUCCESS;
    if (find) {
        do {
            const std::wstring name = entry.cFileName;
            if (name == L"." || name == L"..") continue;
            const std::wstring child = inside + name;
            // A directory that is a reparse point is not descended into; it is handed to
            // DeleteFileNow as a single entry.
            const bool folder = (entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) &&
                                !(entry.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT);
            const DWORD error = folder ? DeleteFolderNow(child) : DeleteFileNow(child);
            // Every child is attempted even after a failure. Only the first error is kept, and it
            // keeps the folder itself from being removed.
            if (first == ERROR_SUCCESS) first = error;
        } while (FindNextFileW(find.get(), &entry));
    }
    if (first != ERROR_SUCCESS) return first;
    return RemoveDirectoryW(path.c_str()) ? ERROR_SUCCESS : GetLastError();
}

DWORD DeleteKeyNow(const std::wstring& path) {
    HKEY root;
    std::wstring subKey;
    if (!SplitRegistryPath(path, root, subKey)) return ERROR_BAD_PATHNAME;
    // The tree below the key first, then the key itself.
    LSTATUS status = RegDeleteTreeW(root, subKey.c_str());
    if (status == ERROR_FILE_NOT_FOUND) return ERROR_SUCCESS;
    if (status != ERROR_SUCCESS) return DWORD(status);
    status = RegDeleteKeyW(root, subKey.c_str());
    return status == ERROR_FILE_NOT_FOUND ? ERROR_SUCCESS : DWORD(status);
}

DWORD DeleteValueNow(const std::wstring& path) {
    HKEY root;
    std::wstring key, value;
    if (!SplitValuePath(path, root, key, value)) return ERROR_BAD_PATHNAME;
    veltrin::UniqueRegKey opened;
    // Only KEY_SET_VALUE is requested, which is all the deletion needs. A missing key means the
    // value is gone too.
    LSTATUS status = RegOpenKeyExW(root, key.c_str(), 0, KEY_SET_VALUE, opened.put());
    if (status == ERROR_FILE_NOT_FOUND) return ERROR_SUCCESS;
    if (status != ERROR_SUCCESS) return DWORD(status);
    status = RegDeleteValueW(opened.get(), value.c_str());
    return status == ERROR_FILE_NOT_FOUND ? ERROR_SUCCESS : DWORD(status);
}

DWORD SetValueNow(const std::wstring& path, const std::wstring& text) {
    HKEY root;
    std::wstring key, value;
    if (!SplitValuePath(path, root, key, value)) return ERROR_BAD_PATHNAME;
    veltrin::UniqueRegKey opened;
    LSTATUS status = RegOpenKeyExW(root, key.c_str(), 0, KEY_SET_VALUE, opened.put());
    if (status == ERROR_FILE_NOT_FOUND) return ERROR_SUCCESS;  // nothing hijacked there
    if (status != ERROR_SUCCESS) return DWORD(status);
    // The size counts the terminator in bytes, so "abc" is written as (3 + 1) * 2 = 8 bytes of
    // REG_SZ.
    status = RegSetValueExW(opened.get(), value.c_str(), 0, REG_SZ,
                            reinterpret_cast<const BYTE*>(text.c_str()),
                            DWORD((text.size() + 1) * sizeof(wchar_t)));
    return DWORD(status);
}

DWORD EndProcesses(const std::wstring& imageName) {
    veltrin::UniqueHandle snapshot(CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
    if (!snapshot) return GetLastError();
    PROCESSENTRY32W entry = {};
    entry.dwSize = sizeof(entry);
    DWORD first = ERROR_SUCCESS;
    for (BOOL more = Process32FirstW(snapshot.get(), &entry); more;
         more = Process32NextW(snapshot.get(), &entry)) {
        // Names are compared without case, and this process is skipped even when its image name
        // matches.
        if (entry.th32ProcessID == GetCurrentProcessId() ||
            _wcsicmp(entry.szExeFile, imageName.c_str()) != 0) {
            continue;
        }
        veltrin::UniqueHandle process(OpenProcess(PROCESS_TERMINATE, FALSE, entry.th32ProcessID));
        DWORD error = ERROR_SUCCESS;
        // Each match is tried with exit code 1. A process that cannot be opened or terminated
        // records its error, and the loop goes on to the next one. No match at all returns
        // ERROR_SUCCESS.
        if (!process || !TerminateProcess(process.get(), 1)) error = GetLastError();
        if (first == ERROR_SUCCESS) first = error;
    }
    return first;
}

}  // namespace

std::wstring ExpandPath(const std::string& utf8) {
    const std::wstring raw = Utf8ToWide(utf8);
    // A size-only call gives the length including the terminator. If that call or the second one
    // fails, the unexpanded text is returned.
    const DWORD needed = ExpandEnvironmentStringsW(raw.c_str(), nullptr, 0);
    if (needed == 0) return raw;
    std::wstring expanded(needed, L'\0');
    const DWORD written = ExpandEnvironmentStringsW(raw.c_str(), &expanded[0], needed);
    if (written == 0 || written > needed) return raw;
    // This drops the terminator that the count includes: a needed and written count of 10 leaves 9
    // characters.
    expanded.resize(written - 1);
    return expanded;
}

// Presence is checked without changing anything. A key only has to open for reading. A value is
// queried with null buffers, so only its existence is tested. Any other part kind reports false.
bool RegistryPartPresent(const Part& part) {
    HKEY root;
    veltrin::UniqueRegKey opened;
    if (part.kind == Part::RegKey) {
        std::wstring subKey;
        return SplitRegistryPath(ExpandPath(part.path), root, subKey) &&
               RegOpenKeyExW(root, subKey.c_str(), 0, KEY_READ, opened.put()) == ERROR_SUCCESS;
    }
    if (part.kind == Part::RegValue) {
        std::wstring key, value;
        return SplitValuePath(ExpandPath(part.path), root, key, value) &&
               RegOpenKeyExW(root, key.c_str(), 0, KEY_QUERY_VALUE, opened.put()) ==
                   ERROR_SUCCESS &&
               RegQueryValueExW(opened.get(), value.c_str(), nullptr, nullptr, nullptr, nullptr) ==
                   ERROR_SUCCESS;
    }
    return false;
}

std::vector<ComponentResult> RemoveThreatParts(const Threat& threat,
                                               const std::vector<FoundObject>& objects) {
    std::vector<Part> parts = threat.parts;
    // A threat with no listed parts is given one default-constructed Part.
    if (parts.empty()) parts.push_back(Part());  // by default the infected object goes

    std::vector<ComponentResult> results;
    for (const Part& part : parts) {
        const std::wstring path = ExpandPath(part.path);
        // A part marked for the restart is not tried now: it is known to be held (a loaded
        // driver's key, a file locked by the system).
        auto now = [&](DWORD (*remove)(const std::wstring&), const std::wstring& target) {
            // ERROR_ACCESS_DENIED is Deferrable, so Outcome reports a part marked for the restart
            // as kDisinfectionAtRestart without touching it.
            return part.atRestart ? DWORD(ERROR_ACCESS_DENIED) : remove(target);
        };
        switch (part.kind) {
            case Part::Object:
                for (const FoundObject& object : objects) {
                    // Only found objects of kind File are handled; objects of any other kind give
                    // no result.
                    if (object.kind != ObjectKind::File) continue;
                    // A disinfected file stays: its part is done, by another action than removal.
                    // An archive written again names each member taken out of it.
                    if (object.disinfected) {
                        // A disinfected object without removed members gives one "disinfected"
                        // result with kActionNone. An archive gives one kActionRemoveMember result
                        // per member, with the member's name as its text. Neither case deletes the
                        // file.
                        if (object.removedMembers.empty()) {
                            results.push_back(Outcome(threat, object.path, kComponentFile,
                                                      ERROR_SUCCESS, kActionNone, L"disinfected"));
                        }
                        for (const std::wstring& member : object.removedMembers) {
                            results.push_back(Outcome(threat, object.path, kComponentFile,
                                                      ERROR_SUCCESS, kActionRemoveMember, member));
                        }
                        continue;
                    }
                    // An archive that could not be written again goes whole, for the reason
                    // given first.
                    if (!object.notRewritten.empty()) {
                        // The reason is reported first, as its own successful kActionNotRewritten
                        // result. The whole file is then deleted, which gives a second result.
                        results.push_back(Outcome(threat, object.path, kComponentFile,
                                                  ERROR_SUCCESS, kActionNotRewritten,
                                                  object.notRewritten));
                    }
                    results.push_back(Outcome(threat, object.path, kComponentFile,
                                              now(DeleteFileNow, object.path)));
                }
                break;
            case Part::File:
                results.push_back(Outcome(threat, path, kComponentFile, now(DeleteFileNow, path)));
                break;
            case Part::Folder:
                results.push_back(
                    Outcome(threat, path, kComponentFolder, now(DeleteFolderNow, path)));
                break;
            case Part::RegKey:
                results.push_back(
                    Outcome(threat, path, kComponentRegistryKey, now(DeleteKeyNow, path)));
                break;
            case Part::RegValue:
                results.push_back(
                    Outcome(threat, path, kComponentRegistryValue, now(DeleteValueNow, path)));
                break;
            case Part::SetValue: {
                const std::wstring text = Utf8ToWide(part.text);
                // The at-restart marking behaves as for removals. The result carries
                // kActionSetText with the written text, and a missing key reads as cleaned.
                const DWORD error =
                    part.atRestart ? DWORD(ERROR_ACCESS_DENIED) : SetValueNow(path, text);
                results.push_back(
                    Outcome(threat, path, kComponentRegistryValue, error, kActionSetText, text));
                break;
            }
            case Part::Process: {
                // A process ends with the restart anyway: a failure here is just a failure.
                const DWORD error = EndProcesses(path);
                // The result is built from ERROR_SUCCESS, so it can never be marked at restart.
                // Any failure, even access denied, is then stored as the raw error code.
                ComponentResult r = Outcome(threat, path, kComponentProcess, ERROR_SUCCESS);
                if (error != ERROR_SUCCESS) r.result = error;
                results.push_back(r);
                break;
            }
        }
    }
    return results;
}

}  // namespace qmxi
