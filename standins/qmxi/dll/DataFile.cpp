// Loading the engine's data: the container "qmxi.dat" (and its part files) beside the library,
// every section MAC-checked first; the threat definitions from the section "threats", the archive
// types from "archinfo". Anything missing or damaged leaves the engine without data.
#include <windows.h>

#include <cstring>
#include <string>
#include <vector>

#include "Engine.h"
#include "Kelvotainer.h"
#include "ScopedHandles.h"

namespace qmxi {
namespace {

// The definitions source: room for millions of hash signatures; it is read a piece at a time.
constexpr size_t kMaxDefinitionBytes = 256u << 20;
const char kThreatsSection[8] = {'t', 'h', 'r', 'e', 'a', 't', 's', 0};

intptr_t WINAPI OpenPart(const wchar_t* path, uint32_t) {
    const HANDLE file = CreateFileW(path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                    FILE_ATTRIBUTE_NORMAL, nullptr);
    return file == INVALID_HANDLE_VALUE ? -1 : reinterpret_cast<intptr_t>(file);
}
int32_t WINAPI ReadPart(intptr_t handle, void* buffer, uint32_t count) {
    DWORD read = 0;
    if (!ReadFile(reinterpret_cast<HANDLE>(handle), buffer, count, &read, nullptr)) return -1;
    return int32_t(read);
}
int64_t WINAPI SeekPart(intptr_t handle, int64_t offset, int32_t origin) {
    LARGE_INTEGER to, now;
    to.QuadPart = offset;
    const DWORD method = origin == 1 ? FILE_CURRENT : origin == 2 ? FILE_END : FILE_BEGIN;
    if (!SetFilePointerEx(reinterpret_cast<HANDLE>(handle), to, &now, method)) return -1;
    return now.QuadPart;
}
int32_t WINAPI ClosePart(intptr_t handle) {
    veltrin::UniqueHandle closing(reinterpret_cast<HANDLE>(handle));
    return 0;
}

// The untyped out-parameter of the container's creating calls, for a holder of the object.
template <typename T>
void** Out(veltrin::ComPtr<T>& holder) {
    return reinterpret_cast<void**>(holder.put());
}

// Parses the definitions section as it is read, a piece at a time, so that the source text is
// never held whole.
bool ReadDefinitions(Kelvotainer* container, Definitions& definitions) {
    veltrin::ComPtr<KelvoStream> stream;
    if (container->OpenSection(kThreatsSection, stream.put()) != KelvoOk) return false;
    const int32_t size = stream->GetSize();
    if (size < 0 || size_t(size) > kMaxDefinitionBytes) return false;
    DefinitionsParser parser;
    std::vector<char> piece(0xF000);
    std::string partial;  // a line begun in an earlier piece
    for (size_t done = 0; done < size_t(size);) {
        const uint16_t want = uint16_t(std::min<size_t>(size_t(size) - done, piece.size()));
        const uint16_t got = stream->Read(piece.data(), want);
        if (got == 0xFFFF || got == 0) return false;
        done += got;
        size_t from = 0;
        for (const char* end; (end = static_cast<const char*>(
                                   std::memchr(piece.data() + from, '\n', got - from)));) {
            const size_t i = size_t(end - piece.data());
            bool fine;
            if (partial.empty()) {
                fine = parser.AddLine(piece.data() + from, i - from);
            } else {
                partial.append(piece.data() + from, i - from);
                fine = parser.AddLine(partial.data(), partial.size());
                partial.clear();
            }
            if (!fine) return false;
            from = i + 1;
        }
        partial.append(piece.data() + from, got - from);
    }
    if (!partial.empty() && !parser.AddLine(partial.data(), partial.size())) return false;
    std::string error;
    return parser.Finish(definitions, error);
}

bool ReadArchives(Kelvotainer* container, std::vector<ArchiveOption>& archives) {
    veltrin::ComPtr<KelvoArchList> list;
    if (CreateKelvotainArchList(Out(list), &IKelvoArchList, container, nullptr) != KelvoOk) {
        return false;
    }
    uint16_t count = 0;
    if (list->Reset(&count) != KelvoOk) return false;
    for (uint16_t i = 0; i < count; ++i) {
        veltrin::ComPtr<KelvoArchInfo> entry;
        if (list->Next(&IKelvoArchInfo, Out(entry)) != KelvoOk) return false;
        char option[256] = {}, qualifier[256] = {};
        if (entry->GetOptionName(option, sizeof(option)) != KelvoOk) return false;
        const uint16_t q = entry->GetQualifier(qualifier, sizeof(qualifier));
        if (q != KelvoOk && q != KelvoNoQualifier) return false;
        ArchiveOption archive;
        archive.optionName = option;
        archive.qualifier = qualifier;
        archive.type = ArchiveTypeForQualifier(archive.qualifier);
        archives.push_back(archive);
    }
    return true;
}

}  // namespace

Code LoadEngineData(const std::wstring& folder, std::shared_ptr<EngineData>& data) {
    const KelvoFileAccess access = {
        kKelvoFileAccessTag, OpenPart, ReadPart, SeekPart, nullptr, nullptr, ClosePart};
    veltrin::ComPtr<Kelvotainer> container;
    if (CreateKelvotainer(Out(container), &IKelvotainer, folder.c_str(), L"qmxi", nullptr,
                          &access) != KelvoOk ||
        container->VerifySections(nullptr) != KelvoOk) {
        return kNoData;
    }
    try {
        Definitions definitions;
        if (!ReadDefinitions(container.get(), definitions)) return kNoData;
        std::vector<ArchiveOption> archives;
        if (!ReadArchives(container.get(), archives)) return kNoData;
        data = std::make_shared<EngineData>(std::move(definitions));
        data->archives = std::move(archives);
    } catch (const std::bad_alloc&) {
        return kOutOfMemory;
    }
    return kOk;
}

}  // namespace qmxi
