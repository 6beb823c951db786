// Shared fixtures of the Windows tests: scratch folders, files, environment variables and the
// capture of a child program's output.
#pragma once

#include <windows.h>

#include <string>
#include <vector>

namespace veltrin::test {

// A fresh folder under %TEMP%, removed with everything in it when the object goes.
class ScratchFolder {
public:
    ScratchFolder();
    ~ScratchFolder();
    ScratchFolder(const ScratchFolder&) = delete;
    ScratchFolder& operator=(const ScratchFolder&) = delete;
    // The folder with a trailing backslash, or a file in it.
    const std::wstring& path() const { return path_; }
    std::wstring operator/(const std::wstring& name) const { return path_ + name; }

private:
    std::wstring path_;
};

// A tree of folders, one in the other, far deeper than nested calls on a thread's stack could
// follow; the last holds one file. Made and taken away by path, without a walk of its own.
class DeepTree {
public:
    DeepTree(const std::wstring& under, int depth, const std::string& content);
    ~DeepTree();
    DeepTree(const DeepTree&) = delete;
    DeepTree& operator=(const DeepTree&) = delete;
    size_t depth() const { return folders_.size(); }
    // The file's path as a walk names it (without the "\\?\" prefix that makes it).
    std::wstring file() const { return file_.substr(4); }

private:
    std::vector<std::wstring> folders_;
    std::wstring file_;
};

void WriteFileBytes(const std::wstring& path, const std::string& bytes);
std::string ReadFileBytes(const std::wstring& path);
bool FileExists(const std::wstring& path);

// Makes `link` a symbolic link to `target`, a folder when `folder`. Under Wine, Windows programs
// cannot make one (CreateSymbolicLinkW answers success and makes nothing): it is made on the Linux
// side, as `ln -s` in the prefix makes it; Wine shows a folder link with the attributes 0x410, and
// a file link as the file it leads to. On Windows, with CreateSymbolicLinkW. True when the link
// is there.
bool MakeSymbolicLink(const std::wstring& target, const std::wstring& link, bool folder);

// Sets an environment variable for this process and the programs it starts; restores it after.
class ScopedEnvironment {
public:
    ScopedEnvironment(const wchar_t* name, const std::wstring& value);
    ~ScopedEnvironment();
    ScopedEnvironment(const ScopedEnvironment&) = delete;
    ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

private:
    std::wstring name_;
    std::wstring old_;
    bool hadOld_;
};

// A value under HKEY_LOCAL_MACHINE that a test sets, put back as it was at the end (removed when
// it was not there).
class ScopedRegistryValue {
public:
    ScopedRegistryValue(const std::wstring& key, const std::wstring& name);
    ~ScopedRegistryValue();
    ScopedRegistryValue(const ScopedRegistryValue&) = delete;
    ScopedRegistryValue& operator=(const ScopedRegistryValue&) = delete;

    // The value with the type and raw bytes given; the key is created if needed.
    void Set(DWORD type, const std::string& bytes);
    // A REG_SZ value with its terminator.
    void Set(const std::wstring& text);
    void Remove();

private:
    std::wstring key_;
    std::wstring name_;
    bool existed_ = false;
    DWORD type_ = REG_NONE;
    std::string data_;
};

// Removes an HKEY_LOCAL_MACHINE key with everything below it at the end of a test, unless it was
// there before.
class KeyRemovedIfNew {
public:
    explicit KeyRemovedIfNew(const std::wstring& path);
    ~KeyRemovedIfNew();
    KeyRemovedIfNew(const KeyRemovedIfNew&) = delete;
    KeyRemovedIfNew& operator=(const KeyRemovedIfNew&) = delete;

private:
    std::wstring path_;
    bool existed_;
};

// Removes a file at the end of a test when it was not there at the start: for what the code under
// test may put into the system folder.
class FileRemovedIfNew {
public:
    explicit FileRemovedIfNew(std::wstring path);
    ~FileRemovedIfNew();
    FileRemovedIfNew(const FileRemovedIfNew&) = delete;
    FileRemovedIfNew& operator=(const FileRemovedIfNew&) = delete;

    const std::wstring& path() const { return path_; }
    bool existed() const { return existed_; }

private:
    std::wstring path_;
    bool existed_;
};

struct ProcessResult {
    DWORD exitCode = 0;
    std::string out;  // standard output
    std::string err;  // standard error
};

// Runs a program with the given command line and waits; standard output and standard error are
// collected separately. Fails the calling test when the program cannot be started.
ProcessResult RunProcess(const std::wstring& commandLine, const std::wstring& currentFolder = L"");

// Folder of the running test program (where the build puts every program and DLL).
std::wstring BinFolder();

// Windows' system folder (where the boot-time program is installed).
std::wstring SystemFolder();

// Splits text into lines at "\r\n".
std::vector<std::string> Lines(const std::string& text);

// The text with each character cut to a byte: the paths and names of the tests are ASCII.
inline std::string Narrow(const std::wstring& text) { return std::string(text.begin(), text.end()); }

// True when `part` occurs in `text`.
bool Has(const std::string& text, const std::string& part);

// True when the registry key exists (opens for reading).
bool KeyExists(HKEY root, const std::wstring& path);

// A configuration document: the XML declaration and the root element holding `body`.
std::string ConfigText(const std::string& body);

}  // namespace veltrin::test
