// The raw-disk library "lodisk.dll": the functions a raw scan looks up by name, and their types.
// A volume is opened per drive letter; its files are enumerated one by one and read as streams.
#pragma once

#include <windows.h>

#include <cstdint>

namespace veltrin {

using LoDiskVolume = void*;
using LoDiskFile = void*;

// Called for every path the enumeration passes; returns FALSE to end the enumeration.
using LoDiskCallback = BOOL(WINAPI*)(const wchar_t* path, void* context);

// Enumeration flags.
const unsigned kLoDiskRootkitSearch = 0;  // only the items a file listing is asked to hide
const unsigned kLoDiskSystemScan = 4;     // every file of the volume

using LoDiskInitFn = LoDiskVolume(WINAPI*)(wchar_t driveLetter, int device);
using LoDiskInitDevFn = LoDiskVolume(WINAPI*)(const wchar_t* devicePath);
using LoDiskDeInitFn = void(WINAPI*)(LoDiskVolume volume);
using LoDiskOpenFileFn = LoDiskFile(WINAPI*)(LoDiskVolume volume, const wchar_t* path);
using LoDiskFindFilesFn = int(WINAPI*)(LoDiskVolume volume, LoDiskCallback callback, void* context,
                                       unsigned flags);
using LoDiskReadFileFn = int(WINAPI*)(LoDiskFile file, void* buffer, unsigned count);
using LoDiskGetLengthFn = int64_t(WINAPI*)(LoDiskFile file);
using LoDiskSeekFileFn = int64_t(WINAPI*)(LoDiskFile file, int64_t offset, int origin);
using LoDiskCloseFileFn = void(WINAPI*)(LoDiskFile file);
using LoDiskFindNextFileFn = LoDiskFile(WINAPI*)(LoDiskVolume volume);
using LoDiskFindFirstFileFn = LoDiskFile(WINAPI*)(LoDiskVolume volume, LoDiskCallback callback,
                                                  void* context, unsigned flags);
using LoDiskGetFilePathFn = const wchar_t*(WINAPI*)(LoDiskFile file);
using LoDiskStopNowFn = void(WINAPI*)(LoDiskVolume volume);

}  // namespace veltrin
