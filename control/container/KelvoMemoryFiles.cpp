/*
 * Keeps named byte vectors as files in one process-wide table and serves them through plain open,
 * read, seek and close callbacks. Those callbacks carry no object, so each one finds the table
 * through Get. An open file is a handle that maps to a vector and a position. The table also
 * records each requested open mode, counts opens and can be told to fail every read or seek, and
 * Clear empties all of it.
 */
#include "KelvoMemoryFiles.h"

#include <algorithm>
#include <cstring>

namespace kelvo {

MemoryFiles& MemoryFiles::Get() {
    static MemoryFiles files;
    return files;
}

MemoryFiles::MemoryFiles()
    : access_{kKelvoFileAccessTag, Open, Read, Seek, nullptr, nullptr, Close} {}

void MemoryFiles::Clear() {
    files_.clear();
    open_.clear();
    opens_ = 0;
    modes_.clear();
    failReads_ = failSeeks_ = false;
}

void MemoryFiles::Put(const std::wstring& name, std::vector<uint8_t> bytes) {
    files_[name] = std::move(bytes);
}

// Part 1 is named base plus mainExtension, and part n from 2 on takes partExtension plus two
// digits, so part 3 ends in 03. The two digits cover at most 99 parts.
void MemoryFiles::PutParts(const std::vector<std::vector<uint8_t>>& parts, const std::wstring& base,
                           const std::wstring& mainExtension, const std::wstring& partExtension) {
    for (size_t i = 0; i < parts.size(); ++i) {
        const unsigned n = static_cast<unsigned>(i + 1);
        std::wstring name = base + (n == 1 ? mainExtension : partExtension);
        if (n > 1) {
            name += static_cast<wchar_t>(L'0' + n / 10);
            name += static_cast<wchar_t>(L'0' + n % 10);
        }
        Put(name, parts[i]);
    }
}

intptr_t WINAPI MemoryFiles::Open(const wchar_t* path, uint32_t mode) {
    MemoryFiles& self = Get();
    // The mode is recorded even when the name is not found.
    self.modes_.push_back(mode);
    const auto found = self.files_.find(path);
    if (found == self.files_.end()) return -1;
    const intptr_t handle = self.nextHandle_++;
    self.open_[handle] = {&found->second, 0};
    ++self.opens_;
    return handle;
}

int32_t WINAPI MemoryFiles::Read(intptr_t handle, void* buffer, uint32_t count) {
    MemoryFiles& self = Get();
    const auto found = self.open_.find(handle);
    if (self.failReads_ || found == self.open_.end()) return -1;
    OpenFile& file = found->second;
    const uint64_t size = file.bytes->size();
    // A position at or past the end reads 0 bytes, which is not an error.
    const uint64_t n = file.position >= size ? 0 : std::min<uint64_t>(count, size - file.position);
    if (n) std::memcpy(buffer, file.bytes->data() + file.position, static_cast<size_t>(n));
    file.position += n;
    return static_cast<int32_t>(n);
}

int64_t WINAPI MemoryFiles::Seek(intptr_t handle, int64_t offset, int32_t origin) {
    MemoryFiles& self = Get();
    const auto found = self.open_.find(handle);
    if (self.failSeeks_ || found == self.open_.end()) return -1;
    OpenFile& file = found->second;
    // Origin 0 counts from the start, 1 from the current position, and any other value from the
    // end.
    const int64_t base = origin == 0   ? 0
                         : origin == 1 ? static_cast<int64_t>(file.position)
                                       : static_cast<int64_t>(file.bytes->size());
    // A seek before the start fails. A seek past the end is allowed, and later reads there answer
    // 0.
    if (offset < -base) return -1;
    file.position = static_cast<uint64_t>(base + offset);
    return static_cast<int64_t>(file.position);
}

// Closing an unknown or already closed handle answers -1.
int32_t WINAPI MemoryFiles::Close(intptr_t handle) { return Get().open_.erase(handle) ? 0 : -1; }

}  // namespace kelvo
