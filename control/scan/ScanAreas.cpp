#include "ScanAreas.h"

#include "ScanReport.h"
#include "ScopedHandles.h"
#include "SentrixControl.h"
#include "Text.h"

#include <vector>

namespace veltrin {

namespace {

bool IsSeparator(wchar_t c) { return c == L'\\' || c == L'/'; }

bool IsLetter(wchar_t c) { return (c >= L'A' && c <= L'Z') || (c >= L'a' && c <= L'z'); }

// The walk of one area: where it started, and whether the on-access driver was there.
struct Walk {
    DWORD topVolume = 0;
    OnAccessProbe onAccess;
};

// The serial number of the volume that holds the path, or 0.
DWORD VolumeSerial(const std::wstring& path) {
    wchar_t root[MAX_PATH + 1];
    if (!GetVolumePathNameW(path.c_str(), root, MAX_PATH)) return 0;
    DWORD serial = 0;
    return GetVolumeInformationW(root, nullptr, 0, &serial, nullptr, nullptr, nullptr, 0) ? serial : 0;
}

UINT DriveTypeOf(const std::wstring& path) {
    wchar_t root[MAX_PATH + 1];
    return GetVolumePathNameW(path.c_str(), root, MAX_PATH) ? GetDriveTypeW(root) : DRIVE_UNKNOWN;
}

bool IsSystemFolder(const ScanContext& context, const std::wstring& path) {
    for (const std::wstring& entry : context.systemFiles) {
        if (SameTextIgnoringCase(entry, path)) return true;
    }
    return false;
}

void RestoreLastAccess(Walk& walk, const std::wstring& path, const FILETIME& lastAccess, bool folder) {
    WithOnAccessSuspended([&] {
        UniqueHandle item(CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                      folder ? FILE_FLAG_BACKUP_SEMANTICS : 0, nullptr));
        if (item) SetFileTime(item.get(), nullptr, &lastAccess, nullptr);
    }, &walk.onAccess);
}

int WalkItem(ScanContext& context, Walk& walk, const std::wstring& path, bool top,
             const std::wstring& pattern, const WIN32_FIND_DATAW* listed) {
    WIN32_FIND_DATAW info = {};
    bool haveTimes = false;
    if (listed != nullptr) {
        info = *listed;
        haveTimes = true;
    } else {
        UniqueFindHandle find(FindFirstFileW(path.c_str(), &info));
        if (find) {
            haveTimes = true;
        } else {
            // A root or a device has no entry of its own: its attributes are all there is.
            info.dwFileAttributes = GetFileAttributesW(path.c_str());
            if (info.dwFileAttributes == INVALID_FILE_ATTRIBUTES) {
                ScanOutput(stdout, &context, L"Could not open %s\n", path.c_str());
                return 1;
            }
        }
    }
    const bool folder = (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;

    if (!top) {
        if ((info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) && !context.followReparse) return 0;
        if (folder && context.skipSpecial && IsSystemFolder(context, path)) return 0;
    }
    if (top) {
        walk.topVolume = VolumeSerial(path);
    } else if (folder && (context.stayOnFilesystem || context.stayOnMachine)) {
        if (context.stayOnFilesystem && VolumeSerial(path + L"\\") != walk.topVolume) return 0;
        if (context.stayOnMachine && DriveTypeOf(path + L"\\") == DRIVE_REMOTE) return 0;
    }

    int aborted = 0;
    if (!folder) {
        context.pattern = pattern;
        context.explicitName = top;
        RescanObject(context, path);
    } else if (top || context.recursive) {
        std::wstring base = path;
        if (base.empty() || base.back() != L'\\') base.push_back(L'\\');
        WIN32_FIND_DATAW entry;
        UniqueFindHandle find(FindFirstFileW((base + L"*.*").c_str(), &entry));
        if (!find) {
            ScanOutput(stdout, &context, L"Could not open %s\n", path.c_str());
        } else {
            do {
                const std::wstring name = entry.cFileName;
                if (name == L"." || name == L"..") continue;
                WalkItem(context, walk, base + name, false, pattern, &entry);
                if (ScanShouldStop(context) || IsEngineAbort(context.lastEngineResult)) {
                    aborted = 1;
                    break;
                }
            } while (FindNextFileW(find.get(), &entry));
        }
    }

    if (haveTimes && context.resetAccessTime && context.resultCode != 788) {
        RestoreLastAccess(walk, path, info.ftLastAccessTime, folder);
    }
    context.ClearObjectState();
    return aborted;
}

ScanArea BootSectorArea(wchar_t letter) { return ScanArea(areaBootSector, FormatWide(L"\\\\.\\%c:", letter)); }

}  // namespace

std::wstring NormalisePath(const std::wstring& path) {
    size_t prefixLength = 0;
    if (path.compare(0, 8, L"\\\\?\\UNC\\") == 0) {
        prefixLength = 8;
    } else if (path.compare(0, 4, L"\\\\?\\") == 0) {
        prefixLength = 4;
    } else if (path.compare(0, 2, L"\\\\") == 0) {
        prefixLength = 2;
    }
    std::wstring cleaned = path.substr(0, prefixLength);
    for (size_t i = prefixLength; i < path.size(); ++i) {
        const wchar_t c = path[i];
        if (IsSeparator(c)) {
            if (!cleaned.empty() && cleaned.size() > prefixLength && cleaned.back() == L'\\') continue;
            cleaned.push_back(L'\\');
        } else {
            cleaned.push_back(c);
        }
    }
    const size_t rest = prefixLength;
    if (cleaned.size() >= rest + 2 && IsLetter(cleaned[rest]) && cleaned[rest + 1] == L':' &&
        (cleaned.size() == rest + 2 || cleaned[rest + 2] != L'\\')) {
        cleaned.insert(rest + 2, 1, L'\\');
    }

    const DWORD needed = GetFullPathNameW(cleaned.c_str(), 0, nullptr, nullptr);
    if (needed == 0) return cleaned;
    std::vector<wchar_t> full(needed + 1, L'\0');
    wchar_t* filePart = nullptr;
    const DWORD length = GetFullPathNameW(cleaned.c_str(), DWORD(full.size()), full.data(), &filePart);
    if (length == 0 || length >= full.size() || filePart == nullptr) return cleaned;
    return std::wstring(full.data(), length);
}

bool AddFileArea(ScanContext& context, const std::wstring& path) {
    const std::wstring normalised = NormalisePath(path);
    const size_t slash = normalised.find_last_of(L'\\');
    const std::wstring folder = slash == std::wstring::npos ? L"." : normalised.substr(0, slash);
    const std::wstring name = slash == std::wstring::npos ? normalised : normalised.substr(slash + 1);
    if (context.wildcards && name.find_first_of(L"?*") != std::wstring::npos) {
        return context.areas.Add(ScanArea(areaFolderPattern, folder, name));
    }
    return context.areas.Add(ScanArea(areaPath, normalised));
}

bool AddSystemAreas(ScanContext& context, bool removable) {
    const DWORD drives = GetLogicalDrives();
    for (int i = 0; i < 26; ++i) {
        if (!(drives & (1u << i))) continue;
        const wchar_t letter = wchar_t(L'A' + i);
        const std::wstring drive = FormatWide(L"%c:", letter);
        const UINT type = GetDriveTypeW(drive.c_str());
        const bool wanted = type == DRIVE_FIXED ||
                            (type == DRIVE_REMOVABLE && removable && letter != L'A' && letter != L'B');
        if (!wanted) continue;
        if (!context.areas.Add(BootSectorArea(letter)) || !AddFileArea(context, drive)) return false;
    }
    context.systemScan = true;
    return true;
}

bool AddBootAreas(ScanContext& context) {
    for (int n = 0; n < 64; ++n) {
        const std::wstring name = FormatWide(L"\\\\.\\PHYSICALDRIVE%d", n);
        UniqueHandle drive(CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE,
                                       FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                       FILE_FLAG_RANDOM_ACCESS, nullptr));
        if (!drive) break;
        drive.reset();
        ScanArea record(areaBootRecord, name);
        record.values[2] = 1;
        if (!context.areas.Add(record)) return false;
    }
    const DWORD drives = GetLogicalDrives();
    for (int i = 0; i < 26; ++i) {
        if (!(drives & (1u << i))) continue;
        const wchar_t letter = wchar_t(L'A' + i);
        if (GetDriveTypeW(FormatWide(L"%c:\\", letter).c_str()) != DRIVE_FIXED) continue;
        if (!context.areas.Add(BootSectorArea(letter))) return false;
    }
    return true;
}

bool AddSpecialArea(ScanContext& context, int kind) {
    return context.areas.Add(ScanArea(kind, std::wstring()));
}

int WalkPath(ScanContext& context, const std::wstring& path, bool top, const std::wstring& pattern) {
    Walk walk;
    return WalkItem(context, walk, path, top, pattern, nullptr);
}

void ScanOneArea(ScanContext& context, const ScanArea& area) {
    switch (area.kind) {
        case areaPath: WalkPath(context, area.name, true, std::wstring()); break;
        case areaFolderPattern: WalkPath(context, area.name, true, area.pattern); break;
        case areaMemory: ScanMemoryArea(context); break;
        case areaBootRecord:
        case areaBootSector:
        case areaCdBootImage: ScanBootArea(context, area); break;
        case areaRegistry: ScanRegistryArea(context); break;
        case areaRootkitSearch: RawScan(context, 0); break;
        case areaRawSystem: RawScan(context, 4); break;
        default: break;
    }
}

}  // namespace veltrin
