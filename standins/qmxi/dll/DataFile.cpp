// Loading the engine's data: the container "qmxi.dat" (and its part files) beside the library,
// every section MAC-checked first; the threat definitions from the section "threats", the archive
// types from "archinfo". Anything missing or damaged leaves the engine without data.
#include <windows.h>

#include <string>
#include <vector>

#include "Engine.h"
#include "Kelvotainer.h"
#include "ScopedHandles.h"

namespace qmxi {
namespace {

constexpr size_t kMaxDefinitionBytes = 64u << 20;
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

// Releases a container object when it goes out of scope.
template <typename T>
struct Held {
    T* object = nullptr;
    ~Held() {
        if (object != nullptr) object->Release();
    }
    void** put() { return reinterpret_cast<void**>(&object); }
};

bool ReadSection(Kelvotainer* container, const char* name, std::string& text) {
    Held<KelvoStream> stream;
    if (container->OpenSection(name, &stream.object) != KelvoOk) return false;
    const int32_t size = stream.object->GetSize();
    if (size < 0 || size_t(size) > kMaxDefinitionBytes) return false;
    text.assign(size_t(size), '\0');
    size_t done = 0;
    while (done < text.size()) {
        const uint16_t want = uint16_t(std::min<size_t>(text.size() - done, 0x8000));
        const uint16_t got = stream.object->Read(&text[done], want);
        if (got == 0xFFFF || got == 0) return false;
        done += got;
    }
    return true;
}

bool ReadArchives(Kelvotainer* container, std::vector<ArchiveOption>& archives) {
    Held<KelvoArchList> list;
    if (CreateKelvotainArchList(list.put(), &IKelvoArchList, container, nullptr) != KelvoOk) {
        return false;
    }
    uint16_t count = 0;
    if (list.object->Reset(&count) != KelvoOk) return false;
    for (uint16_t i = 0; i < count; ++i) {
        Held<KelvoArchInfo> entry;
        if (list.object->Next(&IKelvoArchInfo, entry.put()) != KelvoOk) return false;
        char option[256] = {}, qualifier[256] = {};
        if (entry.object->GetOptionName(option, sizeof(option)) != KelvoOk) return false;
        const uint16_t q = entry.object->GetQualifier(qualifier, sizeof(qualifier));
        if (q != KelvoOk && q != KelvoNoQualifier) return false;
        ArchiveOption archive;
        archive.optionName = option;
        archive.qualifier = qualifier;
        // The one archive format this engine opens.
        archive.supported = archive.qualifier == "zip";
        archives.push_back(archive);
    }
    return true;
}

}  // namespace

Code LoadEngineData(const std::wstring& folder, std::shared_ptr<EngineData>& data) {
    const KelvoFileAccess access = {kKelvoFileAccessTag, OpenPart, ReadPart, SeekPart,
                                    nullptr, nullptr, ClosePart};
    Held<Kelvotainer> container;
    if (CreateKelvotainer(container.put(), &IKelvotainer, folder.c_str(), L"qmxi", nullptr,
                          &access) != KelvoOk ||
        container.object->VerifySections(nullptr) != KelvoOk) {
        return kNoData;
    }
    std::string source;
    if (!ReadSection(container.object, kThreatsSection, source)) return kNoData;
    Definitions definitions;
    std::string error;
    if (!ParseDefinitions(source.data(), source.size(), definitions, error)) return kNoData;
    std::vector<ArchiveOption> archives;
    if (!ReadArchives(container.object, archives)) return kNoData;
    try {
        data = std::make_shared<EngineData>(std::move(definitions));
    } catch (const std::bad_alloc&) {
        return kOutOfMemory;
    }
    data->archives = std::move(archives);
    return kOk;
}

}  // namespace qmxi
