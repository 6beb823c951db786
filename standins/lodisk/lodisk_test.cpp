/*
 * Loads lodisk.dll from the binary folder, resolves its exports by name, and tests it against a
 * scratch folder tree opened as a volume through initDev. The tests cover volume creation, full
 * and hidden-only enumeration, callback and stop handling, reads, seeks and lengths. Each test
 * builds its own loader and tree, so no volume or file state carries over between tests.
 */
#include "LoDisk.h"
#include "ScopedHandles.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>

using namespace veltrin;
using namespace veltrin::test;

namespace {

struct LoDisk {
    // Declared before the function pointers, so the library is already loaded when their
    // initialisers call Get.
    UniqueLibrary library{LoadLibraryW((BinFolder() + L"lodisk.dll").c_str())};
    template <typename Fn>
    Fn Get(const char* name) {
        // Goes through void* to turn the FARPROC into the typed pointer; a missing export yields
        // null, which the first test checks for each member.
        return reinterpret_cast<Fn>(reinterpret_cast<void*>(GetProcAddress(library.get(), name)));
    }
    LoDiskInitFn init = Get<LoDiskInitFn>("loDiskInit");
    LoDiskInitDevFn initDev = Get<LoDiskInitDevFn>("loDiskInitDev");
    LoDiskDeInitFn deInit = Get<LoDiskDeInitFn>("loDiskDeInit");
    LoDiskOpenFileFn openFile = Get<LoDiskOpenFileFn>("loDiskOpenFile");
    LoDiskFindFilesFn findFiles = Get<LoDiskFindFilesFn>("loDiskFindFiles");
    LoDiskReadFileFn readFile = Get<LoDiskReadFileFn>("loDiskReadFile");
    LoDiskGetLengthFn getLength = Get<LoDiskGetLengthFn>("loDiskGetLength");
    LoDiskSeekFileFn seekFile = Get<LoDiskSeekFileFn>("loDiskSeekFile");
    LoDiskCloseFileFn closeFile = Get<LoDiskCloseFileFn>("loDiskCloseFile");
    LoDiskFindNextFileFn findNextFile = Get<LoDiskFindNextFileFn>("loDiskFindNextFile");
    LoDiskFindFirstFileFn findFirstFile = Get<LoDiskFindFirstFileFn>("loDiskFindFirstFile");
    LoDiskGetFilePathFn getFilePath = Get<LoDiskGetFilePathFn>("loDiskGetFilePath");
    LoDiskStopNowFn stopNow = Get<LoDiskStopNowFn>("loDiskStopNow");
};

// A small volume: files at the root and two levels down, one hidden.
struct Tree {
    ScratchFolder root;
    Tree() {
        CreateDirectoryW((root / L"sub").c_str(), nullptr);
        CreateDirectoryW((root / L"sub\\deeper").c_str(), nullptr);
        WriteFileBytes(root / L"a.txt", "alpha");
        WriteFileBytes(root / L"sub\\b.bin", std::string(10000, 'b'));
        WriteFileBytes(root / L"sub\\deeper\\c.dat", "charlie");
        WriteFileBytes(root / L"sub\\hidden.sys", "hidden");
        // The only file with hidden or system attributes, so it is all that kLoDiskRootkitSearch
        // should return.
        SetFileAttributesW((root / L"sub\\hidden.sys").c_str(), FILE_ATTRIBUTE_HIDDEN);
    }
};

std::vector<std::wstring> Enumerate(LoDisk& disk, LoDiskVolume volume, unsigned flags,
                                    LoDiskCallback callback = nullptr, void* context = nullptr) {
    std::vector<std::wstring> paths;
    // Each handle is closed as soon as its path is copied, so no file stays open past its step.
    for (LoDiskFile file = disk.findFirstFile(volume, callback, context, flags); file != nullptr;
         file = disk.findNextFile(volume)) {
        paths.push_back(disk.getFilePath(file));
        disk.closeFile(file);
    }
    // The library walks depth first from a stack of folders in the file system's listing order, so
    // paths are sorted to compare regardless of order.
    std::sort(paths.begin(), paths.end());
    return paths;
}

}  // namespace

TEST(LoDisk, ExportsAllThirteenFunctions) {
    LoDisk disk;
    ASSERT_TRUE(disk.library);
    for (void* fn :
         {(void*)disk.init, (void*)disk.initDev, (void*)disk.deInit, (void*)disk.openFile,
          (void*)disk.findFiles, (void*)disk.readFile, (void*)disk.getLength, (void*)disk.seekFile,
          (void*)disk.closeFile, (void*)disk.findNextFile, (void*)disk.findFirstFile,
          (void*)disk.getFilePath, (void*)disk.stopNow}) {
        EXPECT_NE(fn, nullptr);
    }
}

TEST(LoDisk, VolumesByLetterAndDevice) {
    LoDisk disk;
    // loDiskInit never reads its second argument; only the letter and the drive type decide.
    LoDiskVolume c = disk.init(L'C', -1);
    EXPECT_NE(c, nullptr);
    disk.deInit(c);
    EXPECT_EQ(disk.init(L'1', -1), nullptr);
    LoDiskVolume device = disk.initDev(L"\\\\.\\C:");
    EXPECT_NE(device, nullptr);
    disk.deInit(device);
    // GetFileAttributesW fails on a missing folder, so NewVolume answers null.
    EXPECT_EQ(disk.initDev(L"C:\\no\\such\\folder"), nullptr);
    EXPECT_EQ(disk.initDev(nullptr), nullptr);
}

TEST(LoDisk, EnumeratesEveryFileOrOnlyHiddenOnes) {
    LoDisk disk;
    Tree tree;
    LoDiskVolume volume = disk.initDev(tree.root.path().c_str());
    ASSERT_NE(volume, nullptr);
    // The folders sub and deeper are entered but never returned, leaving four files.
    EXPECT_EQ(Enumerate(disk, volume, kLoDiskSystemScan),
              (std::vector<std::wstring>{tree.root / L"a.txt", tree.root / L"sub\\b.bin",
                                         tree.root / L"sub\\deeper\\c.dat",
                                         tree.root / L"sub\\hidden.sys"}));
    EXPECT_EQ(Enumerate(disk, volume, kLoDiskRootkitSearch),
              std::vector<std::wstring>{tree.root / L"sub\\hidden.sys"});
    EXPECT_EQ(disk.findFiles(volume, nullptr, nullptr, kLoDiskSystemScan), 4);
    disk.deInit(volume);
}

TEST(LoDisk, CallbackAndStopEndTheEnumeration) {
    LoDisk disk;
    Tree tree;
    LoDiskVolume volume = disk.initDev(tree.root.path().c_str());
    struct Progress {
        int seen = 0;
        int limit = 0;
        static BOOL WINAPI Callback(const wchar_t*, void* context) {
            auto* self = static_cast<Progress*>(context);
            // The callback sees every entry, folders included, before they are filtered. With
            // limit 2, the second entry gives 2 < 2, which is false, so the library sets stop. At
            // most the first entry can be returned, and only if it is a file.
            return ++self->seen < self->limit;
        }
    } progress;
    progress.limit = 2;
    EXPECT_LE(Enumerate(disk, volume, kLoDiskSystemScan, &Progress::Callback, &progress).size(),
              1u);
    EXPECT_EQ(progress.seen, 2);

    LoDiskFile first = disk.findFirstFile(volume, nullptr, nullptr, kLoDiskSystemScan);
    ASSERT_NE(first, nullptr);
    disk.closeFile(first);
    // NextFile checks the stop flag before anything else, so the next call ends the enumeration
    // even with entries left.
    disk.stopNow(volume);
    EXPECT_EQ(disk.findNextFile(volume), nullptr);
    disk.deInit(volume);
}

TEST(LoDisk, ReadSeekAndLength) {
    LoDisk disk;
    Tree tree;
    LoDiskVolume volume = disk.initDev(tree.root.path().c_str());
    LoDiskFile file = disk.openFile(volume, L"sub\\b.bin");
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(disk.getLength(file), 10000);
    char buffer[64];
    // Origin 2 is FILE_END, giving 10000 - 4 = 9996, so the read that follows gets only 4 bytes
    // and the next one gets 0.
    EXPECT_EQ(disk.seekFile(file, -4, 2), 9996);
    EXPECT_EQ(disk.readFile(file, buffer, sizeof(buffer)), 4);
    EXPECT_EQ(disk.readFile(file, buffer, sizeof(buffer)), 0);
    EXPECT_EQ(disk.seekFile(file, 100, 0), 100);
    EXPECT_EQ(disk.seekFile(file, 50, 1), 150);
    // 150 - 1000 would be a negative position, which SetFilePointerEx refuses.
    EXPECT_EQ(disk.seekFile(file, -1000, 1), -1);
    EXPECT_EQ(disk.seekFile(file, 0, 3), -1);
    EXPECT_EQ(disk.readFile(nullptr, buffer, 4), -1);
    EXPECT_EQ(disk.getLength(nullptr), -1);
    disk.closeFile(file);
    // A relative path is joined to the volume root; CreateFileW fails and no File is made.
    EXPECT_EQ(disk.openFile(volume, L"missing.txt"), nullptr);
    disk.deInit(volume);
}
