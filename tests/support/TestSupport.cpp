/*
 * Implements the shared test helpers. Folders, files, environment variables and registry values
 * are captured when a guard is constructed and put back or removed in its destructor, so each test
 * leaves the machine as it found it. RemoveTree clears a scratch folder recursively without
 * following links. RunProcess starts a child with its standard output and standard error on two
 * pipes, and drains both while it runs and once more after it ends.
 */
#include "TestSupport.h"

#include "LongPath.h"
#include "ModuleFolder.h"
#include "ScopedHandles.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <utility>

namespace veltrin::test {

namespace {
// The folder must end with a backslash, since names are appended to it directly. A failed delete
// is ignored, and the walk goes on with the next entry.
void RemoveTree(const std::wstring& folder) {
    WIN32_FIND_DATAW data;
    UniqueFindHandle find(FindFirstFileW((folder + L"*").c_str(), &data));
    if (find) {
        do {
            const std::wstring name = data.cFileName;
            if (name == L"." || name == L"..") continue;
            const std::wstring full = folder + name;
            // A link goes as a link: what it leads to is not the test's to remove.
            if (data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) {
                // A folder link is removed as a folder; if that fails, it is removed as a file.
                if (!RemoveDirectoryW(full.c_str())) DeleteFileW(full.c_str());
                continue;
            }
            // Clears read-only and similar attributes, which would otherwise make DeleteFileW and
            // RemoveDirectoryW fail.
            SetFileAttributesW(full.c_str(), FILE_ATTRIBUTE_NORMAL);
            if (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
                RemoveTree(full + L"\\");
            } else {
                DeleteFileW(full.c_str());
            }
        } while (FindNextFileW(find.get(), &data));
    }
    // The search handle is closed before the folder itself is removed.
    find.reset();
    RemoveDirectoryW(folder.c_str());
}
}  // namespace

bool MakeSymbolicLink(const std::wstring& target, const std::wstring& link, bool folder) {
    using UnixFileName = char*(CDECL*)(const wchar_t*);
    using UnixSpawn = LONG(WINAPI*)(char* const* argv, int wait);
    // Both Wine exports must be found to take the Wine path; on Windows they are absent, and
    // CreateSymbolicLinkW is used.
    const auto unixFileName = reinterpret_cast<UnixFileName>(
        GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "wine_get_unix_file_name"));
    const auto unixSpawn = reinterpret_cast<UnixSpawn>(
        GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "__wine_unix_spawnvp"));
    const auto exists = [&link] {
        // The "\\?\" prefix lets a link name ending in a dot or blank be found. The check matters
        // because a success answer alone does not prove the link exists.
        return GetFileAttributesW((L"\\\\?\\" + link).c_str()) != INVALID_FILE_ATTRIBUTES;
    };
    if (unixFileName == nullptr || unixSpawn == nullptr) {
        return CreateSymbolicLinkW(link.c_str(), target.c_str(),
                                   folder ? SYMBOLIC_LINK_FLAG_DIRECTORY : 0) != 0 &&
               exists();
    }
    // Both names come back on the process heap and are freed below, whether or not the spawn ran.
    char* unixTarget = unixFileName(target.c_str());
    char* unixLink = unixFileName(link.c_str());
    bool made = false;
    if (unixTarget != nullptr && unixLink != nullptr) {
        char ln[] = "/bin/ln", option[] = "-s";
        char* const argv[] = {ln, option, unixTarget, unixLink, nullptr};
        // A wait argument of 1 runs "ln -s target link" to completion; a zero result and a visible
        // link count as made.
        made = unixSpawn(argv, 1) == 0 && exists();
    }
    HeapFree(GetProcessHeap(), 0, unixTarget);
    HeapFree(GetProcessHeap(), 0, unixLink);
    return made;
}

ScratchFolder::ScratchFolder() {
    wchar_t temp[MAX_PATH];
    GetTempPathW(MAX_PATH, temp);
    static LONG counter = 0;
    for (;;) {
        // The process id plus an atomically incremented counter keeps names apart across processes
        // and threads; for example, the third folder of process 4120 is "vrt-test-4120-3\". A name
        // that already exists fails CreateDirectoryW and moves on to the next counter value.
        path_ = std::wstring(temp) + L"vrt-test-" + std::to_wstring(GetCurrentProcessId()) + L"-" +
                std::to_wstring(InterlockedIncrement(&counter)) + L"\\";
        if (CreateDirectoryW(path_.c_str(), nullptr)) break;
    }
}

// By the long form of its name, so that names ending in a dot or a blank go too.
ScratchFolder::~ScratchFolder() { RemoveTree(LiteralName(path_)); }

DeepTree::DeepTree(const std::wstring& under, int depth, const std::string& content) {
    std::wstring folder = L"\\\\?\\" + under + L"deep";
    // Each level adds "\d". With depth 3 under "C:\t\", the folders are "\\?\C:\t\deep",
    // "...deep\d" and "...deep\d\d". The loop stops early at the first folder that cannot be made,
    // so depth() reports what was really made.
    for (int i = 0; i < depth && CreateDirectoryW(folder.c_str(), nullptr); ++i) {
        folders_.push_back(folder);
        folder += L"\\d";
    }
    if (!folders_.empty()) file_ = folders_.back() + L"\\bottom.com";
    // With no folder made, file_ stays empty and no file is written.
    if (!file_.empty()) WriteFileBytes(file_, content);
}

DeepTree::~DeepTree() {
    DeleteFileW(file_.c_str());
    // The innermost folder goes first, since a folder must be empty to be removed.
    for (auto folder = folders_.rbegin(); folder != folders_.rend(); ++folder)
        RemoveDirectoryW(folder->c_str());
}

void WriteFileBytes(const std::wstring& path, const std::string& bytes) {
    // CREATE_ALWAYS truncates an existing file. A failed ASSERT returns only from this function,
    // and the calling test goes on marked as failed.
    UniqueHandle file(CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                  FILE_ATTRIBUTE_NORMAL, nullptr));
    ASSERT_TRUE(file) << "cannot create test file";
    DWORD written = 0;
    ASSERT_TRUE(WriteFile(file.get(), bytes.data(), DWORD(bytes.size()), &written, nullptr));
}

std::string ReadFileBytes(const std::wstring& path) {
    // Sharing read and write lets a file still open in another program be read. A file that cannot
    // be opened gives the same empty string as an empty file.
    UniqueHandle file(CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                  nullptr, OPEN_EXISTING, 0, nullptr));
    std::string bytes;
    if (!file) return bytes;
    char buffer[65536];
    DWORD read = 0;
    while (ReadFile(file.get(), buffer, sizeof(buffer), &read, nullptr) && read > 0) {
        bytes.append(buffer, read);
    }
    return bytes;
}

bool FileExists(const std::wstring& path) {
    return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

ScopedEnvironment::ScopedEnvironment(const wchar_t* name, const std::wstring& value) : name_(name) {
    wchar_t old[32767];
    // 32767 characters is the largest value an environment variable holds. A length of zero,
    // meaning unset or empty, counts as absent, and the destructor then deletes the variable.
    const DWORD length = GetEnvironmentVariableW(name, old, 32767);
    hadOld_ = length > 0 && length < 32767;
    if (hadOld_) old_.assign(old, length);
    SetEnvironmentVariableW(name, value.c_str());
}

ScopedEnvironment::~ScopedEnvironment() {
    SetEnvironmentVariableW(name_.c_str(), hadOld_ ? old_.c_str() : nullptr);
}

ScopedRegistryValue::ScopedRegistryValue(const std::wstring& key, const std::wstring& name)
    : key_(key), name_(name) {
    DWORD size = 0;
    // The first call passes no buffer and only learns the type and size. The second fills data_
    // and trims it to the size actually returned.
    existed_ = RegGetValueW(HKEY_LOCAL_MACHINE, key.c_str(), name.c_str(),
                            RRF_RT_ANY | RRF_NOEXPAND, &type_, nullptr, &size) == ERROR_SUCCESS;
    data_.resize(size);
    if (existed_ && size > 0) {
        RegGetValueW(HKEY_LOCAL_MACHINE, key.c_str(), name.c_str(), RRF_RT_ANY | RRF_NOEXPAND,
                     &type_, &data_[0], &size);
        data_.resize(size);
    }
}

ScopedRegistryValue::~ScopedRegistryValue() {
    if (existed_) {
        Set(type_, data_);
    } else {
        Remove();
    }
}

void ScopedRegistryValue::Set(DWORD type, const std::string& bytes) {
    RegSetKeyValueW(HKEY_LOCAL_MACHINE, key_.c_str(), name_.c_str(), type, bytes.data(),
                    static_cast<DWORD>(bytes.size()));
}

void ScopedRegistryValue::Set(const std::wstring& text) {
    // The byte count includes the terminator: "ab" becomes 3 wide characters, or 6 bytes.
    Set(REG_SZ, std::string(reinterpret_cast<const char*>(text.c_str()),
                            (text.size() + 1) * sizeof(wchar_t)));
}

void ScopedRegistryValue::Remove() {
    RegDeleteKeyValueW(HKEY_LOCAL_MACHINE, key_.c_str(), name_.c_str());
}

KeyRemovedIfNew::KeyRemovedIfNew(const std::wstring& path) : path_(path) {
    UniqueRegKey key;
    existed_ =
        RegOpenKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ, key.put()) == ERROR_SUCCESS;
}

KeyRemovedIfNew::~KeyRemovedIfNew() {
    if (existed_) return;
    // RegDeleteTreeW clears everything below the key; RegDeleteKeyW then removes the key itself.
    RegDeleteTreeW(HKEY_LOCAL_MACHINE, path_.c_str());
    RegDeleteKeyW(HKEY_LOCAL_MACHINE, path_.c_str());
}

FileRemovedIfNew::FileRemovedIfNew(std::wstring path)
    : path_(std::move(path)), existed_(GetFileAttributesW(path_.c_str()) != INVALID_FILE_ATTRIBUTES) {}

FileRemovedIfNew::~FileRemovedIfNew() {
    if (existed_) return;
    SetFileAttributesW(path_.c_str(), FILE_ATTRIBUTE_NORMAL);
    DeleteFileW(path_.c_str());
}

namespace {
// Appends what the pipe holds now, without waiting for more. False once every writer has closed
// it and it is empty.
bool DrainAvailable(HANDLE pipe, std::string* into) {
    for (;;) {
        DWORD available = 0;
        // Peeking fails once the pipe is broken, that is, every writer has closed it and nothing
        // is left.
        if (!PeekNamedPipe(pipe, nullptr, 0, nullptr, &available, nullptr)) return false;
        if (available == 0) return true;
        char buffer[4096];
        DWORD read = 0;
        // Reading at most what Peek reported, and never more than the buffer holds, means ReadFile
        // never blocks.
        if (!ReadFile(pipe, buffer, std::min<DWORD>(available, sizeof(buffer)), &read, nullptr) ||
            read == 0) {
            return false;
        }
        into->append(buffer, read);
    }
}
}  // namespace

ProcessResult RunProcess(const std::wstring& commandLine, const std::wstring& currentFolder) {
    ProcessResult result;
    SECURITY_ATTRIBUTES inherit = {sizeof(inherit), nullptr, TRUE};
    UniqueHandle outRead, outWrite, errRead, errWrite;
    EXPECT_TRUE(CreatePipe(outRead.put(), outWrite.put(), &inherit, 0));
    EXPECT_TRUE(CreatePipe(errRead.put(), errWrite.put(), &inherit, 0));
    // Only the write ends go to the child; the read ends stay with this process.
    SetHandleInformation(outRead.get(), HANDLE_FLAG_INHERIT, 0);
    SetHandleInformation(errRead.get(), HANDLE_FLAG_INHERIT, 0);

    STARTUPINFOW startup = {};
    startup.cb = sizeof(startup);
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    startup.hStdOutput = outWrite.get();
    startup.hStdError = errWrite.get();
    PROCESS_INFORMATION info = {};
    // Wine now and then refuses a start on a loaded machine with ERROR_INTERNAL_ERROR; that
    // one error is tried again, a missing program or folder is not.
    bool started = false;
    DWORD error = 0;
    for (int attempt = 0; attempt < 5 && !started; ++attempt) {
        // CreateProcessW may write into its command-line buffer, so each attempt gets a fresh
        // copy.
        std::wstring writable = commandLine;
        started = CreateProcessW(nullptr, &writable[0], nullptr, nullptr, TRUE, 0, nullptr,
                                 currentFolder.empty() ? nullptr : currentFolder.c_str(), &startup,
                                 &info) != FALSE;
        error = started ? 0 : GetLastError();
        if (!started && error != ERROR_INTERNAL_ERROR) break;
        if (!started) Sleep(200);
    }
    if (!started) {
        ADD_FAILURE() << "cannot start the program, error " << error;
        // DWORD(-1) marks a program that never started, apart from any real exit code.
        result.exitCode = DWORD(-1);
        return result;
    }
    UniqueHandle process(info.hProcess), thread(info.hThread);
    // The parent's copies of the write ends are closed so that only the child and its heirs hold
    // them.
    outWrite.reset();
    errWrite.reset();
    // The pipes are read while the program runs (so that it never blocks on a full pipe) and
    // once more after it has ended: its output is then all in them. Their end of file is not
    // waited for, since a process that inherited a copy of a handle from the program (Wine starts
    // some of its own that way) would hold it open for as long as it lives.
    for (bool ended = false; !ended;) {
        // Each round waits at most 20 ms. The drain after the round that sees the exit collects
        // the last output.
        ended = WaitForSingleObject(process.get(), 20) == WAIT_OBJECT_0;
        DrainAvailable(outRead.get(), &result.out);
        DrainAvailable(errRead.get(), &result.err);
    }
    GetExitCodeProcess(process.get(), &result.exitCode);
    return result;
}

std::wstring BinFolder() { return veltrin::ModuleFolder(nullptr); }

std::wstring SystemFolder() {
    wchar_t folder[MAX_PATH] = L"";
    EXPECT_NE(0u, GetSystemDirectoryW(folder, MAX_PATH));
    return folder;
}

// A trailing piece without "\r\n" is kept when it is not empty. For example, "a\r\n\r\nb" gives
// {"a", "", "b"}, and "a\r\n" gives {"a"}.
std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    size_t start = 0;
    for (;;) {
        const size_t end = text.find("\r\n", start);
        if (end == std::string::npos) {
            if (start < text.size()) lines.push_back(text.substr(start));
            return lines;
        }
        lines.push_back(text.substr(start, end - start));
        start = end + 2;
    }
}

bool Has(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

bool KeyExists(HKEY root, const std::wstring& path) {
    UniqueRegKey key;
    return RegOpenKeyExW(root, path.c_str(), 0, KEY_READ, key.put()) == ERROR_SUCCESS;
}

std::string ConfigText(const std::string& body) {
    // The root element is named "veltrin", and the document ends with a newline.
    return "<?xml version=\"1.0\"?>\n<veltrin>" + body + "</veltrin>\n";
}

}  // namespace veltrin::test
