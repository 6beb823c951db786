// Disinfecting a member of an archive: the archive is written again beside the original without
// its infected members, the new file is scanned (it must open without error and give no
// detection), then put in the original's place in one move, with the original's attributes and
// creation time. Every call names the file the scan read exactly (the long form of its name), and
// only a file that a replacement cleans is rewritten: not a link (the file it leads to would stay
// as it is), not a file with other hard links, not a stream of another file. Any failure leaves
// the original as it was: the cleanup then removes it whole (or at the restart when it is in use),
// and reports why it was not written again.
#include <windows.h>

#include <cwchar>
#include <string>

#include "Engine.h"
#include "LongPath.h"

namespace qmxi {
namespace {

// What one scan of an archive found, with every member offered: the members to leave out, the
// findings after a given one (which the caller's scan stopped at), and what went wrong.
class Collector : public ScanCallbacks {
public:
    Collector(const Definitions& definitions, bool suspicious, std::string after,
              IQmxiNotify* notify, void* token)
        : definitions_(definitions),
          suspicious_(suspicious),
          after_(std::move(after)),
          notify_(notify),
          token_(token) {}

    Code ShouldScan(const std::string&) override { return kNotifyContinue; }
    Code OnFinding(const Finding& f) override {
        if (!suspicious_ && definitions_.threats[f.threat].type == kThreatSuspicious)
            return kNotifySkip;
        ++findings;
        if (!f.inArchive) {
            wholeInfected = true;
            return kNotifySkip;
        }
        drop.emplace(f.location, f.threat);
        if (passed) later.push_back(f);
        if (f.location == after_) passed = true;
        return kNotifySkip;
    }
    Code OnError(const std::string&, Code code) override {
        if (firstError == kOk) firstError = code;
        return kNotifySkip;
    }
    Code Poll() override {
        return notify_ != nullptr ? Code(notify_->OnPoll(token_)) : kNotifyContinue;
    }

    MembersToDrop drop;
    std::vector<Finding> later;
    size_t findings = 0;
    bool wholeInfected = false;
    bool passed = false;
    Code firstError = kOk;

private:
    const Definitions& definitions_;
    bool suspicious_;
    std::string after_;
    IQmxiNotify* notify_;
    void* token_;
};

// The new archive, written to a file front to back.
class FileSink : public ArchiveSink {
public:
    explicit FileSink(FileObject& file) : file_(file) {}
    Code Append(const uint8_t* data, size_t length) override {
        if (file_.Write(file_.Size(), data, length)) return kOk;
        const DWORD error = GetLastError();
        return error == ERROR_DISK_FULL || error == ERROR_HANDLE_DISK_FULL ? kOutOfDiskSpace
                                                                           : kScanFailed;
    }

private:
    FileObject& file_;
};

std::wstring ErrorNumber(const wchar_t* what, DWORD error) {
    return std::wstring(what) + L" (error " + std::to_wstring(error) + L")";
}

// Why the rewrite did not give a new archive, in the words the run reports.
std::wstring RewriteFailure(Code code) {
    switch (code) {
        case kPasswordProtected: return L"it holds encrypted members";
        case kZipBomb: return L"it unpacks past the scan's size or ratio limits";
        case kNestedTooDeep: return L"its archives are nested past the scan's limit";
        case kOutOfMemory: return L"it needs more memory than the scan allows";
        case kFormatNotSupported: return L"its format, or a nested archive's, cannot be written";
        case kCorrupt: return L"it is damaged or changed since it was scanned";
        case kOutOfDiskSpace: return L"there is no disk space for the new archive";
        case kBadTempFolder: return L"no temporary file could be made";
        case kAborted: return L"the scan was stopped";
        case kScanFailed: return L"it could not be read or the new archive written";
        default: {
            std::wstring hex = L"unexpected error 0x";
            for (int shift = 28; shift >= 0; shift -= 4)
                hex += L"0123456789ABCDEF"[(code >> shift) & 0xF];
            return hex;
        }
    }
}

// A file in use by another program cannot be replaced now; the removal after it will wait for
// the restart the same way.
bool InUse(DWORD error) {
    return error == ERROR_SHARING_VIOLATION || error == ERROR_ACCESS_DENIED ||
           error == ERROR_LOCK_VIOLATION;
}

bool SameText(const std::wstring& a, const std::wstring& b) {
    return CompareStringOrdinal(a.c_str(), int(a.size()), b.c_str(), int(b.size()), TRUE) ==
           CSTR_EQUAL;
}

// The name that reaches exactly the file the archive's name reached when the scan opened it: a
// full name as it is spelt, in the long form (as the scan's open took it); any other name in
// Windows' reading (trailing dots and blanks dropped, "." and ".." steps taken) made once, in the
// long form that no later call reads again. Empty when it cannot be made.
std::wstring ExactName(const std::wstring& name) {
    const std::wstring path = veltrin::LiteralName(name);
    if (path.compare(0, 4, L"\\\\?\\") == 0) return path;
    const DWORD needed = GetFullPathNameW(path.c_str(), 0, nullptr, nullptr);
    if (needed == 0) return std::wstring();
    std::wstring full(needed, L'\0');
    const DWORD length = GetFullPathNameW(path.c_str(), needed, &full[0], nullptr);
    if (length == 0 || length >= needed) return std::wstring();
    full.resize(length);
    return veltrin::LongForm(full);
}

// True for the name of a stream of a file ("\\?\C:\d\a.zip:more"): a colon after the drive's.
bool IsStreamName(const std::wstring& exact) {
    const size_t from = exact.size() > 5 && exact[5] == L':' ? 6 : 4;
    return exact.find(L':', from) != std::wstring::npos;
}

bool SameFile(const BY_HANDLE_FILE_INFORMATION& a, const BY_HANDLE_FILE_INFORMATION& b) {
    return a.dwVolumeSerialNumber == b.dwVolumeSerialNumber &&
           a.nFileIndexHigh == b.nFileIndexHigh && a.nFileIndexLow == b.nFileIndexLow;
}

// The file at `exact` opened to be looked at (and its attributes changed, when `write`), a link
// itself rather than what it leads to (no sharing applies to this access); invalid as CreateFileW.
veltrin::UniqueHandle OpenToLookAt(const std::wstring& exact, bool write = false) {
    return veltrin::UniqueHandle(
        CreateFileW(exact.c_str(), FILE_READ_ATTRIBUTES | (write ? FILE_WRITE_ATTRIBUTES : 0),
                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                    FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
}

// True when the file of `file` is the one `exact` names in its own folder, not one that a link
// in the name (a linked folder, or a link that Windows does not show as one) leads to.
bool ReachedDirectly(HANDLE file, const std::wstring& exact,
                     const BY_HANDLE_FILE_INFORMATION& info) {
    std::wstring final(32768, L'\0');
    const DWORD length = GetFinalPathNameByHandleW(file, &final[0], DWORD(final.size()),
                                                   FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    if (length == 0 || length >= final.size()) return false;
    final.resize(length);
    if (SameText(final, exact)) return true;
    // Wine gives a name that ends in dots or blanks without them: the file is still this one
    // when that shorter name does not lead to the same file (a link named like its target).
    const size_t end = exact.find_last_not_of(L". ");
    if (end == std::wstring::npos || end + 1 == exact.size() ||
        !SameText(final, exact.substr(0, end + 1))) {
        return false;
    }
    const veltrin::UniqueHandle shorter = OpenToLookAt(final);
    BY_HANDLE_FILE_INFORMATION other;
    return !shorter || !GetFileInformationByHandle(shorter.get(), &other) || !SameFile(other, info);
}

// Why the file at `exact`, open on `file` without following a link, must not be replaced by a
// new file of that name, or empty: replacing a link would leave the file it leads to as it is,
// and a file with other hard links would keep its content under them. `info` is filled from the
// handle.
std::wstring WhyNotReplaceable(HANDLE file, const std::wstring& exact,
                               BY_HANDLE_FILE_INFORMATION& info) {
    if (!GetFileInformationByHandle(file, &info))
        return ErrorNumber(L"it could not be read", GetLastError());
    if ((info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0)
        return L"it is a link to another file";
    if (info.nNumberOfLinks > 1) return L"it has other hard links";
    if (!ReachedDirectly(file, exact, info)) return L"it is reached through a link or another name";
    return std::wstring();
}

// The new archive beside the original: in the original's own folder, so that the move is a
// rename on one volume, under a name no file had ("vrtXXXX.tmp"), open for writing and reading
// from its creation. Until it is finished it is marked for deletion, so that it goes with its
// handle even when the process ends in the middle; on every failure it is deleted.
class NewArchive {
public:
    NewArchive() = default;
    NewArchive(const NewArchive&) = delete;
    NewArchive& operator=(const NewArchive&) = delete;
    ~NewArchive() {
        if (name_.empty()) return;
        file.Close();
        SetFileAttributesW(name_.c_str(), FILE_ATTRIBUTE_NORMAL);
        DeleteFileW(name_.c_str());
    }

    // False, with GetLastError saying why, when no new file could be made.
    bool Create(const std::wstring& exact) {
        const std::wstring folder = exact.substr(0, exact.find_last_of(L'\\') + 1);
        unsigned unique = unsigned(GetTickCount() ^ (GetCurrentProcessId() << 4));
        for (unsigned tries = 0; tries < 0x10000; ++tries, ++unique) {
            wchar_t name[16];
            swprintf(name, 16, L"vrt%04X.tmp", unique & 0xFFFF);
            if (file.CreateNew(folder + name)) {
                name_ = folder + name;
                // Where the mark cannot be set, the file is still deleted on every failure.
                marked_ = Mark(TRUE);
                return true;
            }
            if (GetLastError() != ERROR_FILE_EXISTS) return false;
        }
        return false;
    }

    // Takes the deletion mark off, gives the file the original's creation time and attributes (a
    // read-only file could not be marked or unmarked) and closes it, ready to be moved; false,
    // with GetLastError saying why, when it is not.
    bool Finish(const BY_HANDLE_FILE_INFORMATION& was) {
        FILE_BASIC_INFO basic = {};
        basic.CreationTime.LowPart = was.ftCreationTime.dwLowDateTime;
        basic.CreationTime.HighPart = LONG(was.ftCreationTime.dwHighDateTime);
        basic.FileAttributes = was.dwFileAttributes;
        const bool finished =
            (!marked_ || Mark(FALSE)) &&
            SetFileInformationByHandle(file.Handle(), FileBasicInfo, &basic, sizeof(basic));
        const DWORD error = GetLastError();
        file.Close();
        SetLastError(error);
        return finished;
    }
    const std::wstring& Name() const { return name_; }
    // The file took the original's place: it stays.
    void Keep() { name_.clear(); }

    FileObject file;

private:
    bool Mark(BOOLEAN deleted) {
        FILE_DISPOSITION_INFO disposition = {deleted};
        return SetFileInformationByHandle(file.Handle(), FileDispositionInfo, &disposition,
                                          sizeof(disposition)) != FALSE;
    }

    std::wstring name_;
    bool marked_ = false;
};

// Moves the new archive over the original in one step, the original's creation time and
// attributes (as `was` gives them) carried over first. The original must still be the file that
// was read: the same file, unchanged, and reached by its name directly. Empty, or why not (the
// original then is as it was).
std::wstring PutInPlace(NewArchive& fresh, const std::wstring& exact,
                        const BY_HANDLE_FILE_INFORMATION& was) {
    if (!fresh.Finish(was))
        return ErrorNumber(L"the new archive could not be written", GetLastError());

    // The checks made on the read again, as close to the move as they can be. A read-only
    // original would refuse to be replaced: the flag goes for the move, through the handle
    // checked, and comes back if the move fails (the new file carries it already).
    const bool readOnly = (was.dwFileAttributes & FILE_ATTRIBUTE_READONLY) != 0;
    {
        const veltrin::UniqueHandle original = OpenToLookAt(exact, readOnly);
        if (!original) {
            const DWORD error = GetLastError();
            return InUse(error) ? std::wstring(L"it is in use")
                                : ErrorNumber(L"it could not be opened", error);
        }
        BY_HANDLE_FILE_INFORMATION now;
        if (const std::wstring why = WhyNotReplaceable(original.get(), exact, now); !why.empty())
            return why;
        if (!SameFile(now, was) || now.nFileSizeHigh != was.nFileSizeHigh ||
            now.nFileSizeLow != was.nFileSizeLow ||
            CompareFileTime(&now.ftLastWriteTime, &was.ftLastWriteTime) != 0) {
            return L"it changed while the new archive was made";
        }
        FILE_BASIC_INFO writable = {};
        writable.FileAttributes = now.dwFileAttributes & ~DWORD(FILE_ATTRIBUTE_READONLY);
        if (writable.FileAttributes == 0) writable.FileAttributes = FILE_ATTRIBUTE_NORMAL;
        if (readOnly && !SetFileInformationByHandle(original.get(), FileBasicInfo, &writable,
                                                    sizeof(writable))) {
            return ErrorNumber(L"it could not be replaced", GetLastError());
        }
    }
    if (MoveFileExW(fresh.Name().c_str(), exact.c_str(),
                    MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        fresh.Keep();
        return std::wstring();
    }
    const DWORD error = GetLastError();
    if (readOnly) SetFileAttributesW(exact.c_str(), was.dwFileAttributes);
    return InUse(error) ? std::wstring(L"it is in use")
                        : ErrorNumber(L"it could not be replaced", error);
}

}  // namespace

HRESULT Engine::DisinfectArchive(const Detection& detection) {
    // Copies: the caller may let go of the detection when it is told of the others.
    const std::wstring path = detection.objectPath();
    const std::string name = WideToUtf8(path), target = WideToUtf8(detection.location());
    ScanSettings settings = Settings();
    settings.spill = &temporaryFiles_;
    const bool suspicious = OptionOn("behavioursuspicious");
    IQmxiNotify* const notify = notify_.get();

    // Every infected member is left out at once; the caller's scan stopped at the first, so those
    // after it are reported now, as that scan would have.
    Collector found(data_->definitions, suspicious, target, notify, token_);
    {
        FileObject original;
        if (!original.Open(path, false))
            return ArchiveKeptWhole(path, ErrorNumber(L"it could not be opened", GetLastError()));
        data_->scanner.Scan(original, name, settings, found, &readBuffer_);
    }
    for (const Finding& f : found.later) {
        const veltrin::ComPtr<Detection> later = Make<Detection>(
            data_, f.threat, Utf8ToWide(f.location), path, ObjectKind::File, true, f.matchOffset);
        Accumulate(*later.get());
        if (notify != nullptr) {
            const bool pua = later->threat().pua.kind != 0;
            notify->OnDetection(token_, pua ? IID_IQmxiPuaDetection : IID_IQmxiDetection,
                                static_cast<IQmxiDetection*>(later.get()));
        }
    }
    if (found.wholeInfected) return ArchiveKeptWhole(path, L"the archive itself is infected");
    if (!found.passed) return ArchiveKeptWhole(path, RewriteFailure(kCorrupt));

    // Every call from here on names the file the scan read, exactly; the file is read on a handle
    // that says whether replacing its name would clean it.
    const std::wstring exact = ExactName(path);
    if (exact.empty())
        return ArchiveKeptWhole(path,
                                ErrorNumber(L"its full name could not be made", GetLastError()));
    if (IsStreamName(exact)) return ArchiveKeptWhole(path, L"it is a stream of another file");
    FileObject original;
    if (!original.OpenItself(exact))
        return ArchiveKeptWhole(path, ErrorNumber(L"it could not be opened", GetLastError()));
    BY_HANDLE_FILE_INFORMATION was;
    if (const std::wstring why = WhyNotReplaceable(original.Handle(), exact, was); !why.empty())
        return ArchiveKeptWhole(path, why);

    NewArchive fresh;
    if (!fresh.Create(exact)) {
        return ArchiveKeptWhole(
            path, ErrorNumber(L"no new archive could be made beside it", GetLastError()));
    }
    RewriteResult result;
    FileSink sink(fresh.file);
    const Code written = RewriteArchive(
        original, name, found.drop, settings, sink,
        [&] { return notify == nullptr || notify->OnPoll(token_) != HRESULT(kNotifyStop); },
        result);
    original.Close();
    if (written != kOk) return ArchiveKeptWhole(path, RewriteFailure(written));
    // An archive of infected members alone is not kept as an empty shell.
    if (result.kept == 0) return ArchiveKeptWhole(path, L"it holds nothing else");

    // The new archive must open and scan clean, under the archive's own name.
    Collector again(data_->definitions, suspicious, std::string(), notify, token_);
    const ScanOutcome outcome =
        data_->scanner.Scan(fresh.file, name, settings, again, &readBuffer_);
    if (outcome.code != kOk || again.findings > 0 || again.firstError != kOk)
        return ArchiveKeptWhole(path, L"the new archive did not scan clean");

    if (const std::wstring why = PutInPlace(fresh, exact, was); !why.empty())
        return ArchiveKeptWhole(path, why);
    ArchiveRewritten(path, found.drop);
    return S_OK;
}

void Engine::ArchiveRewritten(const std::wstring& path, const MembersToDrop& removed) {
    const std::string name = WideToUtf8(path);
    for (Found& f : found_) {
        for (FoundObject& object : f.objects) {
            if (object.kind != ObjectKind::File || _wcsicmp(object.path.c_str(), path.c_str()) != 0)
                continue;
            object.disinfected = true;
            object.notRewritten.clear();
            object.removedMembers.clear();
            for (const auto& member : removed) {
                if (member.second == f.threat)
                    object.removedMembers.push_back(Utf8ToWide(MemberPart(member.first, name)));
            }
        }
    }
}

HRESULT Engine::ArchiveKeptWhole(const std::wstring& path, const std::wstring& why) {
    for (Found& f : found_) {
        for (FoundObject& object : f.objects) {
            if (object.kind == ObjectKind::File && _wcsicmp(object.path.c_str(), path.c_str()) == 0)
                object.notRewritten = why;
        }
    }
    return HRESULT(kDisinfectFailed);
}

}  // namespace qmxi
