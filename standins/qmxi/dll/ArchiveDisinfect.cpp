// Disinfecting a member of an archive: the archive is written again beside the original without
// its infected members, the new file is scanned (it must open without error and give no
// detection), then put in the original's place in one move, with the original's attributes and
// creation time. Any failure leaves the original as it was: the cleanup then removes it whole (or
// at the restart when it is in use), and reports why it was not written again.
#include <windows.h>

#include <string>

#include "Engine.h"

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

void DeleteNewFile(const std::wstring& path) {
    SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_NORMAL);
    DeleteFileW(path.c_str());
}

// Moves the new archive over the original in one step, the original's creation time and
// attributes carried over first. ERROR_SUCCESS, or why not (the original then is as it was).
DWORD PutInPlace(const std::wstring& fresh, const std::wstring& original) {
    WIN32_FILE_ATTRIBUTE_DATA was;
    if (!GetFileAttributesExW(original.c_str(), GetFileExInfoStandard, &was)) return GetLastError();
    {
        veltrin::UniqueHandle file(CreateFileW(fresh.c_str(), FILE_WRITE_ATTRIBUTES,
                                               FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0,
                                               nullptr));
        if (!file || !SetFileTime(file.get(), &was.ftCreationTime, nullptr, nullptr))
            return GetLastError();
    }
    if (!SetFileAttributesW(fresh.c_str(), was.dwFileAttributes)) return GetLastError();
    // A read-only original would refuse to be replaced: the flag goes for the move, and comes
    // back if it fails (the new file carries it already).
    const bool readOnly = (was.dwFileAttributes & FILE_ATTRIBUTE_READONLY) != 0;
    if (readOnly && !SetFileAttributesW(original.c_str(),
                                        was.dwFileAttributes & ~DWORD(FILE_ATTRIBUTE_READONLY))) {
        return GetLastError();
    }
    if (MoveFileExW(fresh.c_str(), original.c_str(),
                    MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        return ERROR_SUCCESS;
    }
    const DWORD error = GetLastError();
    if (readOnly) SetFileAttributesW(original.c_str(), was.dwFileAttributes);
    return error;
}

// A new, empty file in the archive's own folder, so that the move is a rename on one volume.
bool CreateBeside(const std::wstring& path, std::wstring& fresh) {
    const size_t cut = path.find_last_of(L"\\/");
    const std::wstring folder = cut == std::wstring::npos ? L"." : path.substr(0, cut);
    wchar_t name[MAX_PATH];
    if (GetTempFileNameW(folder.c_str(), L"vrt", 0, name) == 0) return false;
    fresh = name;
    return true;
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

    std::wstring fresh;
    if (!CreateBeside(path, fresh)) {
        return ArchiveKeptWhole(
            path, ErrorNumber(L"no new archive could be made beside it", GetLastError()));
    }
    Code written = kOk;
    RewriteResult result;
    {
        FileObject original, copy;
        if (!original.Open(path, false) || !copy.Open(fresh, true)) {
            const DWORD error = GetLastError();
            DeleteNewFile(fresh);
            return ArchiveKeptWhole(path, ErrorNumber(L"it could not be opened", error));
        }
        FileSink sink(copy);
        written = RewriteArchive(
            original, name, found.drop, settings, sink,
            [&] { return notify == nullptr || notify->OnPoll(token_) != HRESULT(kNotifyStop); },
            result);
    }
    if (written != kOk) {
        DeleteNewFile(fresh);
        return ArchiveKeptWhole(path, RewriteFailure(written));
    }
    // An archive of infected members alone is not kept as an empty shell.
    if (result.kept == 0) {
        DeleteNewFile(fresh);
        return ArchiveKeptWhole(path, L"it holds nothing else");
    }

    // The new archive must open and scan clean, under the archive's own name.
    Collector again(data_->definitions, suspicious, std::string(), notify, token_);
    ScanOutcome outcome;
    {
        FileObject copy;
        if (!copy.Open(fresh, false)) {
            const DWORD error = GetLastError();
            DeleteNewFile(fresh);
            return ArchiveKeptWhole(path, ErrorNumber(L"the new archive could not be read", error));
        }
        outcome = data_->scanner.Scan(copy, name, settings, again, &readBuffer_);
    }
    if (outcome.code != kOk || again.findings > 0 || again.firstError != kOk) {
        DeleteNewFile(fresh);
        return ArchiveKeptWhole(path, L"the new archive did not scan clean");
    }

    if (const DWORD error = PutInPlace(fresh, path); error != ERROR_SUCCESS) {
        DeleteNewFile(fresh);
        return ArchiveKeptWhole(path, InUse(error)
                                          ? std::wstring(L"it is in use")
                                          : ErrorNumber(L"it could not be replaced", error));
    }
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
