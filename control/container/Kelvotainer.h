// The engine's data container: named sections spread over up to 99 part files, each section
// optionally zlib-compressed, scrambled and MAC-checked. CreateKelvotainer opens a container and
// hands out a container object, which opens section streams; CreateKelvotainExtList and
// CreateKelvotainArchList read two particular section formats through such streams.
//
// Every object is reached through a table of operations (COM style) whose first four are
// QueryInterface, AddRef, Release and LastError, and keeps a 16-bit last-error code.
#pragma once

#include <cstdint>

#include "ContainerExport.h"

// Result codes of the container, its streams and list readers.
constexpr uint16_t KelvoOk = 0;
constexpr uint16_t KelvoBadArgument = 1;
constexpr uint16_t KelvoNoInterface = 2;
constexpr uint16_t KelvoNoReference = 3;
constexpr uint16_t KelvoOutOfMemory = 5;
constexpr uint16_t KelvoBaseNameTooLong = 6;
constexpr uint16_t KelvoSeekFailed = 7;
constexpr uint16_t KelvoReadFailed = 8;
constexpr uint16_t KelvoOpenFailed = 9;
constexpr uint16_t KelvoNoPartOpen = 10;
constexpr uint16_t KelvoFormatError = 11;
constexpr uint16_t KelvoBadPartVersion = 12;
constexpr uint16_t KelvoBadPartNumber = 13;
constexpr uint16_t KelvoOutOfRange = 14;
constexpr uint16_t KelvoNoSection = 15;
constexpr uint16_t KelvoStreamSeekMismatch = 17;
constexpr uint16_t KelvoBadReadPosition = 18;
constexpr uint16_t KelvoDefaultListSelected = 19;
constexpr uint16_t KelvoNoList = 20;
constexpr uint16_t KelvoNoMoreStrings = 21;
constexpr uint16_t KelvoNoQualifier = 22;
constexpr uint16_t KelvoTextCut = 23;
constexpr uint16_t KelvoMacMismatch = 24;
constexpr uint16_t KelvoBadCompression = 25;
constexpr uint16_t KelvoBadCheck = 26;
constexpr uint16_t KelvoBadScrambling = 27;
constexpr uint16_t KelvoInflateFailed = 28;
constexpr uint16_t KelvoNoMoreEntries = 29;

// Interface id, laid out like a Windows GUID.
struct KelvoGuid {
    uint32_t data1;
    uint16_t data2;
    uint16_t data3;
    uint8_t data4[8];
};

inline bool operator==(const KelvoGuid& a, const KelvoGuid& b) {
    if (a.data1 != b.data1 || a.data2 != b.data2 || a.data3 != b.data3) return false;
    for (int i = 0; i < 8; ++i)
        if (a.data4[i] != b.data4[i]) return false;
    return true;
}

extern "C" {
CONTAINER_API extern const KelvoGuid IKelvoUnknown;
CONTAINER_API extern const KelvoGuid IKelvotainer;
CONTAINER_API extern const KelvoGuid IKelvoExtList;
CONTAINER_API extern const KelvoGuid IKelvoStream;
CONTAINER_API extern const KelvoGuid IKelvoArchList;
CONTAINER_API extern const KelvoGuid IKelvoArchInfo;
}

struct KelvoUnknown {
    virtual uint16_t WINAPI QueryInterface(const KelvoGuid* iid, void** object) = 0;
    virtual int32_t WINAPI AddRef() = 0;
    // The new reference count; -1 (last error 3) when there was no reference left.
    virtual int32_t WINAPI Release() = 0;
    // Answers the last error code and clears it.
    virtual uint16_t WINAPI LastError() = 0;
};

struct KelvoStream;

struct Kelvotainer : KelvoUnknown {
    // Opens the first section whose 8-byte name equals `name` byte for byte.
    virtual uint16_t WINAPI OpenSection(const char* name, KelvoStream** stream) = 0;
    // Checks the section headers and MACs of every section, or of the one named.
    virtual uint16_t WINAPI VerifySections(const char* name) = 0;
};

// A section's data, uncompressed and unscrambled. The position is a byte offset into it.
struct KelvoStream : KelvoUnknown {
    // Bytes read (at most 0xFFFE, so that no successful count looks like the failure value),
    // 0 at the end, 0xFFFF on failure.
    virtual uint16_t WINAPI Read(void* buffer, uint16_t count) = 0;
    virtual int32_t WINAPI Seek(int32_t position) = 0;
    virtual int32_t WINAPI Tell() = 0;
    virtual int32_t WINAPI GetSize() = 0;
    virtual uint16_t WINAPI GetName(char* name8) = 0;
    virtual Kelvotainer* WINAPI GetContainer() = 0;
};

// Reader of an "extlist" section: numbered lists of narrow strings.
struct KelvoExtList : KelvoUnknown {
    // Selects the list with `key`, or else the default list (key 0) with code 19.
    virtual uint16_t WINAPI SelectList(uint32_t key, uint32_t* stringCount) = 0;
    // Copies the next string with its zero byte into `buffer` of `*length` bytes; on return
    // `*length` holds the length of the text placed there, without the zero byte.
    virtual uint16_t WINAPI NextString(char* buffer, uint32_t* length) = 0;
};

// One archive type of an "archinfo" section.
struct KelvoArchInfo : KelvoUnknown {
    virtual uint16_t WINAPI GetOptionName(char* buffer, uint32_t size) = 0;
    virtual uint16_t WINAPI GetQualifier(char* buffer, uint32_t size) = 0;
    // Answers the number of extensions and rewinds NextExtension.
    virtual uint16_t WINAPI GetExtensionCount(uint32_t* count) = 0;
    virtual uint16_t WINAPI NextExtension(char* buffer, uint32_t size) = 0;
};

// Reader of an "archinfo" section.
struct KelvoArchList : KelvoUnknown {
    virtual uint16_t WINAPI GetHeaderValues(uint16_t* value1, uint16_t* value2) = 0;
    virtual uint16_t WINAPI Reset(uint16_t* entryCount) = 0;
    virtual uint16_t WINAPI Next(const KelvoGuid* iid, void** entry) = 0;
};

// File access supplied by the caller; handles are -1 on failure.
typedef intptr_t(WINAPI* KelvoOpenFn)(const wchar_t* path, uint32_t mode);
typedef int32_t(WINAPI* KelvoReadFn)(intptr_t handle, void* buffer, uint32_t count);
typedef int64_t(WINAPI* KelvoSeekFn)(intptr_t handle, int64_t offset, int32_t origin);
typedef int32_t(WINAPI* KelvoCloseFn)(intptr_t handle);

const uint32_t kKelvoFileAccessTag = 0x464C0001;
// The mode the default open callback passes to KelvoFileAccess::open: read an existing file.
const uint32_t kKelvoOpenMode = 133;

struct KelvoFileAccess {
    uint32_t tag;  // kKelvoFileAccessTag
    KelvoOpenFn open;
    KelvoReadFn read;
    KelvoSeekFn seek;
    void* unused1;
    void* unused2;
    KelvoCloseFn close;
};

// Checks the 24-byte header of part `part` through `handle`: 0 or the failure code.
typedef uint16_t(WINAPI* KelvoHeaderCheckFn)(Kelvotainer* container, intptr_t handle,
                                             uint32_t part);
// Opens part `part` of a container; -1 on failure.
typedef intptr_t(WINAPI* KelvoPartOpenFn)(Kelvotainer* container, const wchar_t* fileName,
                                          uint32_t part, KelvoHeaderCheckFn headerCheck,
                                          void* userData);
typedef void(WINAPI* KelvoPartCloseFn)(Kelvotainer* container, intptr_t handle, void* userData);

const uint32_t kKelvoFileSpecV1 = 0x50540001;
const uint32_t kKelvoFileSpecV2 = 0x50540002;

struct KelvoFileSpec {
    uint32_t version;          // kKelvoFileSpecV1 or kKelvoFileSpecV2
    KelvoPartOpenFn openPart;  // both callbacks null for the defaults, or both set
    KelvoPartCloseFn closePart;
    void* userData;
    // Version 2 only: both null for ".dat" and ".d", or both set.
    const wchar_t* mainExtension;
    const wchar_t* partExtension;
};

extern "C" {
CONTAINER_API uint16_t WINAPI CreateKelvotainer(void** object, const KelvoGuid* iid,
                                                const wchar_t* folder, const wchar_t* baseName,
                                                const KelvoFileSpec* fileSpec,
                                                const KelvoFileAccess* access);
CONTAINER_API uint16_t WINAPI CreateKelvotainExtList(void** object, const KelvoGuid* iid,
                                                     Kelvotainer* container,
                                                     const char* sectionName);
CONTAINER_API uint16_t WINAPI CreateKelvotainArchList(void** object, const KelvoGuid* iid,
                                                      Kelvotainer* container,
                                                      const char* sectionName);
}
