#include "Win32Io.h"

#include <climits>

namespace qmxi {

bool FileObject::Open(const std::wstring& path, bool write) {
    const DWORD access = GENERIC_READ | (write ? GENERIC_WRITE : 0);
    const DWORD share = write ? FILE_SHARE_READ : FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
    file_.reset(CreateFileW(path.c_str(), access, share, nullptr, OPEN_EXISTING,
                            FILE_FLAG_SEQUENTIAL_SCAN, nullptr));
    if (!file_) return false;
    LARGE_INTEGER size;
    if (!GetFileSizeEx(file_.get(), &size)) {
        // Devices have no size: read them until they end.
        size.QuadPart = 0;
    }
    size_ = uint64_t(size.QuadPart);
    return true;
}

bool FileObject::Read(uint64_t offset, void* buffer, size_t length, size_t* got) {
    *got = 0;
    char* out = static_cast<char*>(buffer);
    while (*got < length) {
        OVERLAPPED at = {};
        const uint64_t position = offset + *got;
        at.Offset = DWORD(position);
        at.OffsetHigh = DWORD(position >> 32);
        const DWORD want = DWORD(std::min<size_t>(length - *got, 1u << 30));
        DWORD read = 0;
        if (!ReadFile(file_.get(), out + *got, want, &read, &at)) {
            if (GetLastError() == ERROR_HANDLE_EOF) return true;
            return false;
        }
        if (read == 0) return true;
        *got += read;
    }
    return true;
}

bool FileObject::Write(uint64_t offset, const void* data, size_t length) {
    const char* in = static_cast<const char*>(data);
    size_t done = 0;
    while (done < length) {
        OVERLAPPED at = {};
        const uint64_t position = offset + done;
        at.Offset = DWORD(position);
        at.OffsetHigh = DWORD(position >> 32);
        DWORD written = 0;
        const DWORD want = DWORD(std::min<size_t>(length - done, 1u << 30));
        if (!WriteFile(file_.get(), in + done, want, &written, &at) || written == 0) return false;
        done += written;
    }
    if (offset + length > size_) size_ = offset + length;
    return true;
}

bool FileObject::Truncate(uint64_t length) {
    LARGE_INTEGER to;
    to.QuadPart = LONGLONG(length);
    if (!SetFilePointerEx(file_.get(), to, nullptr, FILE_BEGIN) || !SetEndOfFile(file_.get())) {
        return false;
    }
    size_ = length;
    return true;
}

HRESULT StreamReader::Start() {
    ULONGLONG length = 0;
    const HRESULT hr = stream_->GetLength(&length);
    if (FAILED(hr)) return hr;
    size_ = length;
    ULONG position = 0;
    if (FAILED(stream_->Seek(0, 0, &position))) return HRESULT(kStreamSeekFailed);
    position_ = 0;
    return S_OK;
}

bool StreamReader::Read(uint64_t offset, void* buffer, size_t length, size_t* got) {
    *got = 0;
    if (offset >= size_) return true;
    if (offset != position_) {
        if (offset > uint64_t(LONG_MAX)) return false;
        ULONG now = 0;
        if (FAILED(stream_->Seek(LONG(offset), 0, &now)) || now != offset) return false;
        position_ = offset;
    }
    char* out = static_cast<char*>(buffer);
    while (*got < length) {
        ULONG read = 0;
        const ULONG want = ULONG(std::min<size_t>(length - *got, 1u << 20));
        if (FAILED(stream_->Read(out + *got, want, &read))) return false;
        if (read == 0) break;
        *got += read;
        position_ += read;
    }
    return true;
}

}  // namespace qmxi
