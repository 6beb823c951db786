// Our raw-disk library: the volume of a drive enumerated file by file and each file read as a
// stream. It reads through the ordinary file API, so it sees what the file system shows; the
// "rootkit search" enumeration lists the items a directory listing is asked to hide (hidden or
// system attributes), where such programs keep their files.
#include "LoDisk.h"
#include "ScopedHandles.h"

#include <atomic>
#include <string>
#include <vector>

using namespace veltrin;

namespace {

struct Volume {
    std::wstring root;  // with a trailing backslash
    std::vector<std::wstring> pendingFolders;
    UniqueFindHandle find;
    std::wstring findFolder;
    LoDiskCallback callback = nullptr;
    void* context = nullptr;
    unsigned flags = kLoDiskSystemScan;
    std::atomic<bool> stop{false};
};

struct File {
    UniqueHandle handle;
    std::wstring path;
};

Volume* NewVolume(std::wstring root) {
    if (root.empty()) return nullptr;
    if (root.back() != L'\\') root.push_back(L'\\');
    const DWORD attributes = GetFileAttributesW(root.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES || !(attributes & FILE_ATTRIBUTE_DIRECTORY))
        return nullptr;
    Volume* volume = new Volume;
    volume->root = root;
    return volume;
}

File* OpenFileAt(const std::wstring& path) {
    UniqueHandle handle(CreateFileW(path.c_str(), GENERIC_READ,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                    OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, nullptr));
    if (!handle) return nullptr;
    File* file = new File;
    file->handle = std::move(handle);
    file->path = path;
    return file;
}

bool Wanted(const WIN32_FIND_DATAW& entry, unsigned flags) {
    if (flags & kLoDiskSystemScan) return true;
    return (entry.dwFileAttributes & (FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM)) != 0;
}

// The next file of the enumeration, depth first; folders are entered, reparse points are not
// (they lead to other volumes or back into this one).
File* NextFile(Volume* volume) {
    for (;;) {
        if (volume->stop) return nullptr;
        WIN32_FIND_DATAW entry;
        bool haveEntry = false;
        if (volume->find) {
            haveEntry = FindNextFileW(volume->find.get(), &entry) != FALSE;
            if (!haveEntry) volume->find.reset();
        }
        if (!haveEntry) {
            if (volume->pendingFolders.empty()) return nullptr;
            volume->findFolder = volume->pendingFolders.back();
            volume->pendingFolders.pop_back();
            volume->find.reset(FindFirstFileW((volume->findFolder + L"*").c_str(), &entry));
            if (!volume->find) continue;
        }
        const std::wstring name = entry.cFileName;
        if (name == L"." || name == L"..") continue;
        const std::wstring path = volume->findFolder + name;
        if (volume->callback && !volume->callback(path.c_str(), volume->context)) {
            volume->stop = true;
            return nullptr;
        }
        if (entry.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) continue;
        if (entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
            volume->pendingFolders.push_back(path + L"\\");
            continue;
        }
        if (!Wanted(entry, volume->flags)) continue;
        if (File* file = OpenFileAt(path)) return file;
    }
}

}  // namespace

extern "C" {

__declspec(dllexport) LoDiskVolume WINAPI loDiskInit(wchar_t driveLetter, int device) {
    if (!((driveLetter >= L'A' && driveLetter <= L'Z') ||
          (driveLetter >= L'a' && driveLetter <= L'z'))) {
        return nullptr;
    }
    const wchar_t root[] = {driveLetter, L':', L'\\', L'\0'};
    const UINT type = GetDriveTypeW(root);
    if (type != DRIVE_FIXED && type != DRIVE_REMOVABLE) return nullptr;
    return NewVolume(root);
}

// A volume given by its device name ("\\.\C:") or by a folder that stands for its root.
__declspec(dllexport) LoDiskVolume WINAPI loDiskInitDev(const wchar_t* devicePath) {
    if (devicePath == nullptr) return nullptr;
    std::wstring path = devicePath;
    if (path.size() == 6 && path.compare(0, 4, L"\\\\.\\") == 0 && path[5] == L':') {
        return loDiskInit(path[4], -1);
    }
    return NewVolume(path);
}

__declspec(dllexport) void WINAPI loDiskDeInit(LoDiskVolume volume) {
    delete static_cast<Volume*>(volume);
}

__declspec(dllexport) LoDiskFile WINAPI loDiskOpenFile(LoDiskVolume volume, const wchar_t* path) {
    if (volume == nullptr || path == nullptr) return nullptr;
    std::wstring full = path;
    // A path without a drive or root is taken relative to the volume's root.
    if (full.size() < 2 || (full[1] != L':' && full[0] != L'\\'))
        full = static_cast<Volume*>(volume)->root + full;
    return OpenFileAt(full);
}

__declspec(dllexport) LoDiskFile WINAPI
    loDiskFindFirstFile(LoDiskVolume volume, LoDiskCallback callback, void* context,
                        unsigned flags) {
    Volume* v = static_cast<Volume*>(volume);
    if (v == nullptr) return nullptr;
    v->find.reset();
    v->pendingFolders.assign(1, v->root);
    v->callback = callback;
    v->context = context;
    v->flags = flags;
    v->stop = false;
    return NextFile(v);
}

__declspec(dllexport) LoDiskFile WINAPI loDiskFindNextFile(LoDiskVolume volume) {
    return volume ? NextFile(static_cast<Volume*>(volume)) : nullptr;
}

// Counts the files an enumeration with these flags would give.
__declspec(dllexport) int WINAPI
    loDiskFindFiles(LoDiskVolume volume, LoDiskCallback callback, void* context, unsigned flags) {
    int count = 0;
    for (LoDiskFile file = loDiskFindFirstFile(volume, callback, context, flags); file != nullptr;
         file = loDiskFindNextFile(volume)) {
        delete static_cast<File*>(file);
        ++count;
    }
    return count;
}

__declspec(dllexport) void WINAPI loDiskStopNow(LoDiskVolume volume) {
    if (volume) static_cast<Volume*>(volume)->stop = true;
}

__declspec(dllexport) const wchar_t* WINAPI loDiskGetFilePath(LoDiskFile file) {
    return file ? static_cast<File*>(file)->path.c_str() : nullptr;
}

__declspec(dllexport) int WINAPI loDiskReadFile(LoDiskFile file, void* buffer, unsigned count) {
    if (file == nullptr || (buffer == nullptr && count > 0)) return -1;
    DWORD read = 0;
    if (!ReadFile(static_cast<File*>(file)->handle.get(), buffer,
                  count > 0x7fffffffu ? 0x7fffffffu : count, &read, nullptr)) {
        return -1;
    }
    return static_cast<int>(read);
}

__declspec(dllexport) int64_t WINAPI loDiskGetLength(LoDiskFile file) {
    LARGE_INTEGER size;
    if (file == nullptr || !GetFileSizeEx(static_cast<File*>(file)->handle.get(), &size)) return -1;
    return size.QuadPart;
}

__declspec(dllexport) int64_t WINAPI loDiskSeekFile(LoDiskFile file, int64_t offset, int origin) {
    static const DWORD methods[] = {FILE_BEGIN, FILE_CURRENT, FILE_END};
    if (file == nullptr || origin < 0 || origin > 2) return -1;
    LARGE_INTEGER distance, position;
    distance.QuadPart = offset;
    if (!SetFilePointerEx(static_cast<File*>(file)->handle.get(), distance, &position,
                          methods[origin]))
        return -1;
    return position.QuadPart;
}

__declspec(dllexport) void WINAPI loDiskCloseFile(LoDiskFile file) {
    delete static_cast<File*>(file);
}

}  // extern "C"
