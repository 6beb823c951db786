/*
 * Wraps Win32 file handles and the engine's stream interface as byte readers with a tracked
 * position, and makes temporary spill files. FileObject caches the size and the position, so reads
 * and writes that go on where the last one ended make no seek. Every open goes through OpenWith,
 * which first closes the handle held, and Close puts back the last-access time when the file was
 * opened by OpenKeepingAccessTime. StreamReader::Start must succeed before reading. TemporaryFiles
 * hands out files deleted when closed, which grow only by appending.
 */
#include "Win32Io.h"

#include <climits>

#include "LongPath.h"

namespace qmxi {

FileObject::~FileObject() { Close(); }

void FileObject::Close() {
    // Reading the file may have moved its last-access time: back as it was, through this
    // handle (no further open), and only when it moved.
    FILETIME now;
    // keepAccessTime_ is set only by OpenKeepingAccessTime, and only when the attribute-writing
    // open succeeded and the time was read.
    if (keepAccessTime_ && GetFileTime(file_.get(), nullptr, &now, nullptr) &&
        CompareFileTime(&now, &lastAccess_) != 0) {
        SetFileTime(file_.get(), nullptr, &lastAccess_, nullptr);
    }
    keepAccessTime_ = false;
    file_.reset();
}

bool FileObject::Open(const std::wstring& path, bool write) {
    // An open for writing keeps others from writing or deleting while it is held; a read-only open
    // shares everything.
    const DWORD access = GENERIC_READ | (write ? GENERIC_WRITE : 0);
    const DWORD share =
        write ? FILE_SHARE_READ : FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
    return OpenWith(path, access, share, OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN);
}

bool FileObject::OpenItself(const std::wstring& path) {
    // With FILE_FLAG_OPEN_REPARSE_POINT a link or junction is opened itself, not its target.
    return OpenWith(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                    OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN | FILE_FLAG_OPEN_REPARSE_POINT);
}

bool FileObject::CreateNew(const std::wstring& path) {
    // CREATE_NEW fails when the name already exists, so an existing file is never overwritten.
    return OpenWith(path, GENERIC_READ | GENERIC_WRITE | DELETE, FILE_SHARE_READ, CREATE_NEW,
                    FILE_FLAG_SEQUENTIAL_SCAN);
}

bool FileObject::OpenKeepingAccessTime(const std::wstring& path) {
    const DWORD share = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
    // Writing attributes is not subject to sharing; where it is not granted (access rules, a
    // write-protected volume), the file is just read.
    const DWORD flags = FILE_FLAG_SEQUENTIAL_SCAN;
    // OpenWith closes first, which clears keepAccessTime_, so after the fallback open no time is
    // put back.
    if (!OpenWith(path, GENERIC_READ | FILE_WRITE_ATTRIBUTES, share, OPEN_EXISTING, flags))
        return OpenWith(path, GENERIC_READ, share, OPEN_EXISTING, flags);
    // When the time cannot be read, Close leaves it as it is.
    keepAccessTime_ = GetFileTime(file_.get(), nullptr, &lastAccess_, nullptr) != FALSE;
    return true;
}

bool FileObject::CreateTemporary() {
    wchar_t folder[MAX_PATH + 1];
    wchar_t name[MAX_PATH];
    const DWORD length = GetTempPathW(ARRAYSIZE(folder), folder);
    // 0 means GetTempPathW failed, and a length not below the buffer size means the path did not
    // fit.
    if (length == 0 || length >= ARRAYSIZE(folder)) return false;
    // Makes the file under a name of its own; it is opened again to be deleted when closed.
    if (GetTempFileNameW(folder, L"qmx", 0, name) == 0) return false;
    // Share mode 0 lets no other handle open the file, and CREATE_ALWAYS reopens the empty file
    // GetTempFileNameW made.
    file_.reset(CreateFileW(name, GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                            FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr));
    if (!file_) {
        const DWORD error = GetLastError();
        // The empty file is removed, and the open's error is restored for the caller.
        DeleteFileW(name);
        SetLastError(error);
        return false;
    }
    position_ = 0;
    size_ = 0;
    return true;
}

bool FileObject::OpenWith(const std::wstring& path, DWORD access, DWORD share, DWORD disposition,
                          DWORD flags) {
    Close();
    file_.reset(CreateFileW(veltrin::LiteralName(path).c_str(), access, share, nullptr, disposition,
                            flags, nullptr));
    if (!file_) return false;
    position_ = 0;
    LARGE_INTEGER size;
    if (!GetFileSizeEx(file_.get(), &size)) {
        // Devices have no size: read them until they end.
        size.QuadPart = 0;
    }
    size_ = uint64_t(size.QuadPart);
    return true;
}

// Reads and writes go through the file pointer, moved only when a call does not continue where
// the last one ended: an offset passed in an OVERLAPPED makes Wine post a completion to its
// server on every call, a round trip that the plain call does not make.
bool FileObject::MoveTo(uint64_t offset) {
    if (offset == position_) return true;
    LARGE_INTEGER to;
    to.QuadPart = LONGLONG(offset);
    if (!SetFilePointerEx(file_.get(), to, nullptr, FILE_BEGIN)) return false;
    position_ = offset;
    return true;
}

bool FileObject::Read(uint64_t offset, void* buffer, size_t length, size_t* got) {
    *got = 0;
    if (!MoveTo(offset)) return false;
    char* out = static_cast<char*>(buffer);
    while (*got < length) {
        // ReadFile takes a DWORD length, so at most 1 GiB is asked per call: a 3 GiB read takes
        // three calls.
        const DWORD want = DWORD(std::min<size_t>(length - *got, 1u << 30));
        DWORD read = 0;
        if (!ReadFile(file_.get(), out + *got, want, &read, nullptr)) {
            // Reaching the end counts as success, with the bytes read so far in *got.
            if (GetLastError() == ERROR_HANDLE_EOF) return true;
            // After a failure the file pointer's place is not known, so the next call seeks again.
            position_ = kUnknownPosition;
            return false;
        }
        // Zero bytes read means the end, so *got may be less than length.
        if (read == 0) return true;
        *got += read;
        position_ += read;
    }
    return true;
}

bool FileObject::Write(uint64_t offset, const void* data, size_t length) {
    if (!MoveTo(offset)) return false;
    const char* in = static_cast<const char*>(data);
    size_t done = 0;
    while (done < length) {
        DWORD written = 0;
        const DWORD want = DWORD(std::min<size_t>(length - done, 1u << 30));
        // A write of zero bytes is treated as failure, so the loop cannot spin without progress.
        if (!WriteFile(file_.get(), in + done, want, &written, nullptr) || written == 0) {
            position_ = kUnknownPosition;
            return false;
        }
        done += written;
        position_ += written;
    }
    // Writing inside the file keeps the size; writing past its end raises it to the end of the
    // data written.
    if (offset + length > size_) size_ = offset + length;
    return true;
}

bool FileObject::Truncate(uint64_t length) {
    // The end of the file is set at the file pointer once it has been moved to `length`, so this
    // can shorten the file or lengthen it.
    if (!MoveTo(length) || !SetEndOfFile(file_.get())) return false;
    size_ = length;
    return true;
}

HRESULT StreamReader::Start() {
    ULONGLONG length = 0;
    const HRESULT hr = stream_->GetLength(&length);
    if (FAILED(hr)) return hr;
    size_ = length;
    ULONG position = 0;
    // A failed rewind is reported with the engine's own code, not the stream's.
    if (FAILED(stream_->Seek(0, 0, &position))) return HRESULT(kStreamSeekFailed);
    position_ = 0;
    return S_OK;
}

bool StreamReader::Read(uint64_t offset, void* buffer, size_t length, size_t* got) {
    *got = 0;
    // Reading at or past the end succeeds with nothing read.
    if (offset >= size_) return true;
    if (offset != position_) {
        // The stream's Seek takes a LONG offset, so offsets above LONG_MAX cannot be reached and
        // fail.
        if (offset > uint64_t(LONG_MAX)) return false;
        ULONG now = 0;
        // A seek that lands anywhere but the asked offset is a failure too.
        if (FAILED(stream_->Seek(LONG(offset), 0, &now)) || now != offset) return false;
        position_ = offset;
    }
    char* out = static_cast<char*>(buffer);
    while (*got < length) {
        ULONG read = 0;
        // At most 1 MiB is asked of the stream per call.
        const ULONG want = ULONG(std::min<size_t>(length - *got, 1u << 20));
        if (FAILED(stream_->Read(out + *got, want, &read))) return false;
        // A stream that ends early leaves *got below length, yet the read succeeds.
        if (read == 0) break;
        *got += read;
        position_ += read;
    }
    return true;
}

namespace {

class TemporaryFile : public SpillFile {
public:
    explicit TemporaryFile(std::unique_ptr<FileObject> file) : file_(std::move(file)) {}
    uint64_t Size() const override { return file_->Size(); }
    bool Read(uint64_t offset, void* buffer, size_t length, size_t* got) override {
        return file_->Read(offset, buffer, length, got);
    }
    Code Append(const uint8_t* data, size_t length) override {
        // Appends at the cached size, so the spill only grows at its end.
        if (file_->Write(file_->Size(), data, length)) return kOk;
        const DWORD error = GetLastError();
        // A full disk is told apart as kOutOfDiskSpace; any other write failure is kScanFailed.
        return error == ERROR_DISK_FULL || error == ERROR_HANDLE_DISK_FULL ? kOutOfDiskSpace
                                                                           : kScanFailed;
    }

private:
    std::unique_ptr<FileObject> file_;
};

}  // namespace

std::unique_ptr<SpillFile> TemporaryFiles::Create(Code& why) {
    auto file = std::make_unique<FileObject>();
    if (!file->CreateTemporary()) {
        // Any failure to make the file, whether the folder, the name or the open, is reported as
        // kBadTempFolder.
        why = kBadTempFolder;
        return nullptr;
    }
    return std::make_unique<TemporaryFile>(std::move(file));
}

}  // namespace qmxi
