// In-memory part files behind a KelvoFileAccess table, for the reader's tests, fuzz target and
// benchmark. The table's functions carry no context, so the files live in one process-wide set;
// it is meant for single-threaded test programs.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "Kelvotainer.h"

namespace kelvo {

class MemoryFiles {
public:
    static MemoryFiles& Get();

    void Clear();
    void Put(const std::wstring& name, std::vector<uint8_t> bytes);
    // Puts part files under the default names (vdl.dat, vdl.d02, ...) unless told otherwise.
    void PutParts(const std::vector<std::vector<uint8_t>>& parts, const std::wstring& base = L"vdl",
                  const std::wstring& mainExtension = L".dat",
                  const std::wstring& partExtension = L".d");
    std::vector<uint8_t>& Bytes(const std::wstring& name) { return files_.at(name); }

    const KelvoFileAccess* Access() const { return &access_; }

    int OpenHandles() const { return static_cast<int>(open_.size()); }
    size_t Opens() const { return opens_; }
    const std::vector<uint32_t>& ModesSeen() const { return modes_; }
    // Makes every read from now on fail (-1), or every seek.
    void FailReads(bool fail) { failReads_ = fail; }
    void FailSeeks(bool fail) { failSeeks_ = fail; }

private:
    MemoryFiles();
    struct OpenFile {
        const std::vector<uint8_t>* bytes;
        uint64_t position;
    };
    static intptr_t WINAPI Open(const wchar_t* path, uint32_t mode);
    static int32_t WINAPI Read(intptr_t handle, void* buffer, uint32_t count);
    static int64_t WINAPI Seek(intptr_t handle, int64_t offset, int32_t origin);
    static int32_t WINAPI Close(intptr_t handle);

    KelvoFileAccess access_;
    std::map<std::wstring, std::vector<uint8_t>> files_;
    std::map<intptr_t, OpenFile> open_;
    intptr_t nextHandle_ = 1;
    size_t opens_ = 0;
    std::vector<uint32_t> modes_;
    bool failReads_ = false, failSeeks_ = false;
};

}  // namespace kelvo
