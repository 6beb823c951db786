#include "ScanAreas.h"

#include "LongPath.h"
#include "ScanNotify.h"
#include "ScanReport.h"
#include "ScopedHandles.h"
#include "SentrixControl.h"
#include "Text.h"

#include <cwchar>
#include <optional>
#include <vector>

namespace veltrin {

namespace {

bool IsSeparator(wchar_t c) { return c == L'\\' || c == L'/'; }

bool IsLetter(wchar_t c) { return (c >= L'A' && c <= L'Z') || (c >= L'a' && c <= L'z'); }

UINT DriveTypeOf(const std::wstring& path) {
    wchar_t root[MAX_PATH + 1];
    return GetVolumePathNameW(LiteralName(path).c_str(), root, MAX_PATH) ? GetDriveTypeW(root)
                                                                         : DRIVE_UNKNOWN;
}

// The serial number of the volume that holds the path, or 0.
DWORD VolumeSerial(const std::wstring& path) {
    wchar_t root[MAX_PATH + 1];
    if (!GetVolumePathNameW(LiteralName(path).c_str(), root, MAX_PATH)) return 0;
    DWORD serial = 0;
    return GetVolumeInformationW(root, nullptr, 0, &serial, nullptr, nullptr, nullptr, 0) ? serial
                                                                                          : 0;
}

bool AccessTimeIs(const std::wstring& path, const FILETIME& time) {
    WIN32_FILE_ATTRIBUTE_DATA now;
    return GetFileAttributesExW(LiteralName(path).c_str(), GetFileExInfoStandard, &now) &&
           CompareFileTime(&now.ftLastAccessTime, &time) == 0;
}

bool IsSystemFolder(const ScanContext& context, const std::wstring& path) {
    for (const std::wstring& entry : context.settings.systemFiles) {
        if (SameTextIgnoringCase(entry, path)) return true;
    }
    return false;
}

// Which folder a path leads to, after any links on the way: its volume and its file id. Two
// paths with the same identity are the same folder.
struct FolderIdentity {
    DWORD volume = 0;
    ULONGLONG file = 0;
    bool known = false;
    bool operator==(const FolderIdentity& other) const {
        return known && other.known && volume == other.volume && file == other.file;
    }
};

FolderIdentity IdentityOf(const std::wstring& path) {
    FolderIdentity identity;
    UniqueHandle folder(CreateFileW(LiteralName(path).c_str(), FILE_READ_ATTRIBUTES,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                    OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    BY_HANDLE_FILE_INFORMATION info;
    if (folder && GetFileInformationByHandle(folder.get(), &info)) {
        identity.volume = info.dwVolumeSerialNumber;
        identity.file = (ULONGLONG(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
        identity.known = true;
    }
    return identity;
}

// The file-tree walk of one area. It keeps the folders it is inside on a list of its own rather
// than on the call stack, so that no depth of tree can exhaust the thread's stack; a folder
// stays open (its listing handle held) until its last entry is done. One path buffer serves the
// whole walk: each open folder keeps only where its own path and its entries' names begin.
class TreeWalk {
public:
    TreeWalk(ScanContext& context, const std::wstring& pattern)
        : context_(context), pattern_(pattern) {
        // An engine without the look ahead is walked one file at a time.
        if (context_.session.engine) {
            (void)QueryTo(context_.session.engine, IID_IQmxiScanAhead, scanAhead_);
            ComPtr<IQmxiKeepsAccessTime> keeps;
            engineKeepsAccessTime_ =
                SUCCEEDED(QueryTo(context_.session.engine, IID_IQmxiKeepsAccessTime, keeps));
        }
    }

    // Whatever way the walk ends, the engine holds no file open for it.
    ~TreeWalk() {
        if (scanAhead_) scanAhead_->ExpectFile(nullptr);
    }

    // 1 when the walk was aborted or the path could not be opened, else 0.
    int Run(const std::wstring& path, bool top) {
        path_ = path;
        WIN32_FIND_DATAW info = {};
        bool haveTimes = false;
        if (!LookUp(info, haveTimes)) {
            context_.output.Print(OutputSink::printf_output, L"Could not open %s\n",
                                  ShownName(path_).c_str());
            return 1;
        }
        Visit(top, info, haveTimes);
        while (!open_.empty()) {
            WIN32_FIND_DATAW entry;
            if (!open_.back().Next(entry)) {
                Leave();
                // The folder just left was itself an entry of the one below it.
                if (!open_.empty() && ShouldAbort()) return Unwind();
                continue;
            }
            if (std::wcscmp(entry.cFileName, L".") == 0 || std::wcscmp(entry.cFileName, L"..") == 0)
                continue;
            path_.resize(open_.back().baseLength);
            path_ += entry.cFileName;
            const bool entered = Visit(false, entry, true);
            if (!entered && ShouldAbort()) return Unwind();
        }
        return 0;
    }

private:
    struct OpenFolder {
        size_t pathLength;  // the folder's path: the start of the walk's path buffer
        size_t baseLength;  // the same with a trailing backslash, where its entries' names begin
        WIN32_FIND_DATAW info;
        bool haveTimes;
        UniqueFindHandle find;
        WIN32_FIND_DATAW first;
        bool firstTaken = false;
        FolderIdentity identity;  // looked up only when a link is to be checked against it
        std::optional<WIN32_FIND_DATAW> peeked;  // the entry after the last one taken, read early
        bool ended = false;

        bool Next(WIN32_FIND_DATAW& entry) {
            if (!firstTaken) {
                firstTaken = true;
                entry = first;
                return true;
            }
            if (peeked) {
                entry = *peeked;
                peeked.reset();
                return true;
            }
            return !ended && FindNextFileW(find.get(), &entry) != FALSE;
        }

        // The entry Next will give, or none at the end of the listing.
        const WIN32_FIND_DATAW* Peek() {
            if (!firstTaken) return &first;
            if (!peeked && !ended) {
                WIN32_FIND_DATAW entry;
                if (FindNextFileW(find.get(), &entry)) {
                    peeked = entry;
                } else {
                    ended = true;
                }
            }
            return peeked ? &*peeked : nullptr;
        }
    };

    // A root or a device has no entry of its own: its attributes are all there is.
    bool LookUp(WIN32_FIND_DATAW& info, bool& haveTimes) const {
        UniqueFindHandle find(FindFirstFileW(LiteralName(path_).c_str(), &info));
        haveTimes = bool(find);
        if (haveTimes) return true;
        info.dwFileAttributes = GetFileAttributesW(LiteralName(path_).c_str());
        return info.dwFileAttributes != INVALID_FILE_ATTRIBUTES;
    }

    bool ShouldAbort() {
        return ScanShouldStop(context_) || IsEngineAbort(context_.session.lastEngineResult);
    }

    // The volume of the walk's top folder (the first open one), looked up when a link first asks.
    DWORD TopVolume() {
        if (!topVolume_) topVolume_ = VolumeSerial(path_.substr(0, open_.front().pathLength));
        return *topVolume_;
    }

    // A followed link that leads back to a folder the walk is inside would repeat that folder
    // without end.
    bool LeadsBackInside() {
        const FolderIdentity identity = IdentityOf(path_);
        if (!identity.known) return false;
        for (OpenFolder& folder : open_) {
            if (!folder.identity.known)
                folder.identity = IdentityOf(path_.substr(0, folder.pathLength));
            if (folder.identity == identity) return true;
        }
        return false;
    }

    bool Skipped(bool top, const WIN32_FIND_DATAW& info) {
        const bool folder = (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
        const bool link = (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
        if (top) return false;
        if (link && !context_.settings.followReparse) return true;
        if (!folder) return false;
        if (context_.settings.skipSpecial && IsSystemFolder(context_, path_)) return true;
        // Only a link (a junction, a mount point) leads off the volume that holds it, or back
        // into the tree: any other folder is on its parent's volume. The volume look-ups take
        // longer the deeper the path, so they are not made for every folder.
        if (!link) return false;
        if (context_.settings.stayOnFilesystem && VolumeSerial(path_ + L"\\") != TopVolume())
            return true;
        if (context_.settings.stayOnMachine && DriveTypeOf(path_ + L"\\") == DRIVE_REMOTE)
            return true;
        return LeadsBackInside();
    }

    // Scans the file at the path, or opens the folder there to be walked; true when a folder was
    // opened.
    bool Visit(bool top, const WIN32_FIND_DATAW& info, bool haveTimes) {
        if (Skipped(top, info)) return false;
        if (!(info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) {
            context_.object.pattern = pattern_;
            context_.object.explicitName = top;
            if (!top) ExpectNext();
            RescanObject(context_, path_);
        } else if (top || context_.settings.recursive) {
            OpenFolder folder{path_.size(), 0,     info, haveTimes,    UniqueFindHandle(),
                              {},           false, {},   std::nullopt, false};
            if (path_.empty() || path_.back() != L'\\') path_.push_back(L'\\');
            folder.baseLength = path_.size();
            folder.find.reset(FindFirstFileW(LiteralName(path_ + L"*.*").c_str(), &folder.first));
            if (folder.find) {
                open_.push_back(std::move(folder));
                return true;
            }
            path_.resize(folder.pathLength);
            context_.output.Print(OutputSink::printf_output, L"Could not open %s\n",
                                  ShownName(path_).c_str());
        }
        Finish(info, haveTimes);
        return false;
    }

    // Names to the engine the file the walk will scan after the one at the path, when that is the
    // next entry of the same folder and a plain file the scan wants (the same test as the
    // engine's question before the scan, with this file's area settings), so that the engine can
    // open it and read its start while this one is scanned. A small file is not named: it is
    // opened and read in about the time that handing it to the engine's other thread and back
    // takes (a scan of many files of 4 or 8 KiB was about 5% slower with them opened ahead, one
    // of 16 KiB files about 5% faster).
    void ExpectNext() {
        static constexpr ULONGLONG kSmallestFileOpenedAhead = 16 * 1024;
        if (!scanAhead_ || open_.empty()) return;
        const WIN32_FIND_DATAW* next = open_.back().Peek();
        if (next == nullptr ||
            (next->dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)))
            return;
        const ULONGLONG size = (ULONGLONG(next->nFileSizeHigh) << 32) | next->nFileSizeLow;
        if (size < kSmallestFileOpenedAhead) return;
        const std::wstring nextPath = path_.substr(0, open_.back().baseLength) + next->cFileName;
        if (WantsObject(context_, nextPath)) scanAhead_->ExpectFile(nextPath.c_str());
    }

    void Leave() {
        const OpenFolder folder = std::move(open_.back());
        open_.pop_back();
        path_.resize(folder.pathLength);
        Finish(folder.info, folder.haveTimes);
    }

    int Unwind() {
        while (!open_.empty()) Leave();
        return 1;
    }

    // After the file at the path was scanned or the folder there walked: its last-access time
    // back as it was, unless it still is, which a look-up by name tells without the open, the
    // time setting and the close of the restore. A file is not looked up when the engine says it
    // keeps the time itself: on a walk of many small files that look-up is a good part of the
    // time per file.
    void Finish(const WIN32_FIND_DATAW& info, bool haveTimes) {
        const bool folder = (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
        if (haveTimes && context_.settings.resetAccessTime &&
            context_.outcome.resultCode != kRunDisinfected &&
            (folder || !engineKeepsAccessTime_) && !AccessTimeIs(path_, info.ftLastAccessTime)) {
            WithOnAccessSuspended(
                [&] {
                    UniqueHandle item(CreateFileW(
                        LiteralName(path_).c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                        folder ? FILE_FLAG_BACKUP_SEMANTICS : 0, nullptr));
                    if (item) SetFileTime(item.get(), nullptr, &info.ftLastAccessTime, nullptr);
                },
                &onAccess_);
        }
        context_.object.Clear();
    }

    ScanContext& context_;
    const std::wstring& pattern_;
    std::wstring path_;
    std::optional<DWORD> topVolume_;
    OnAccessProbe onAccess_;
    std::vector<OpenFolder> open_;
    ComPtr<IQmxiScanAhead> scanAhead_;
    bool engineKeepsAccessTime_ = false;
};

ScanArea BootSectorArea(wchar_t letter) {
    return ScanArea(areaBootSector, FormatWide(L"\\\\.\\%c:", letter));
}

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
            if (!cleaned.empty() && cleaned.size() > prefixLength && cleaned.back() == L'\\')
                continue;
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
    const DWORD length =
        GetFullPathNameW(cleaned.c_str(), DWORD(full.size()), full.data(), &filePart);
    if (length == 0 || length >= full.size() || filePart == nullptr) return cleaned;
    return std::wstring(full.data(), length);
}

bool AddFileArea(ScanContext& context, const std::wstring& path) {
    const std::wstring normalised = NormalisePath(path);
    const size_t slash = normalised.find_last_of(L'\\');
    const std::wstring folder = slash == std::wstring::npos ? L"." : normalised.substr(0, slash);
    const std::wstring name =
        slash == std::wstring::npos ? normalised : normalised.substr(slash + 1);
    if (context.settings.wildcards && name.find_first_of(L"?*") != std::wstring::npos) {
        return context.session.areas.Add(ScanArea(areaFolderPattern, folder, name));
    }
    return context.session.areas.Add(ScanArea(areaPath, normalised));
}

bool AddSystemAreas(ScanContext& context, bool removable) {
    const DWORD drives = GetLogicalDrives();
    for (int i = 0; i < 26; ++i) {
        if (!(drives & (1u << i))) continue;
        const wchar_t letter = wchar_t(L'A' + i);
        const std::wstring drive = FormatWide(L"%c:", letter);
        const UINT type = GetDriveTypeW(drive.c_str());
        const bool wanted = type == DRIVE_FIXED || (type == DRIVE_REMOVABLE && removable &&
                                                    letter != L'A' && letter != L'B');
        if (!wanted) continue;
        if (!context.session.areas.Add(BootSectorArea(letter)) || !AddFileArea(context, drive))
            return false;
    }
    context.outcome.systemScan = true;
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
        if (!context.session.areas.Add(record)) return false;
    }
    const DWORD drives = GetLogicalDrives();
    for (int i = 0; i < 26; ++i) {
        if (!(drives & (1u << i))) continue;
        const wchar_t letter = wchar_t(L'A' + i);
        if (GetDriveTypeW(FormatWide(L"%c:\\", letter).c_str()) != DRIVE_FIXED) continue;
        if (!context.session.areas.Add(BootSectorArea(letter))) return false;
    }
    return true;
}

bool AddSpecialArea(ScanContext& context, ScanAreaKind kind) {
    return context.session.areas.Add(ScanArea(kind, std::wstring()));
}

int WalkPath(ScanContext& context, const std::wstring& path, bool top,
             const std::wstring& pattern) {
    return TreeWalk(context, pattern).Run(path, top);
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
    }
}

}  // namespace veltrin
