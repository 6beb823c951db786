// The areas of a scan run: how each scan element of config.xml becomes areas, and how each kind of
// area is scanned (the file-tree walk above all, and the raw-disk scan below the file system).
#pragma once

#include "ScanContext.h"

#include <string>

namespace veltrin {

// "/" becomes "\", runs of separators one, "X:" gets its root backslash; the leading "\\?\UNC\",
// "\\?\" or "\\" stays as it is. Then the full path, when the system gives one with a file part.
std::wstring NormalisePath(const std::wstring& path);

// A file or folder area; a name with "?" or "*" makes a folder area with that pattern.
bool AddFileArea(ScanContext& context, const std::wstring& path);
// Boot sector and root of every fixed drive, and of removable drives other than A: and B: when
// asked for.
bool AddSystemAreas(ScanContext& context, bool removable);
// Boot record of every physical drive, then the boot sector of every fixed drive.
bool AddBootAreas(ScanContext& context);
// Memory, registry, rootkit search or raw system scan: areas without a name.
bool AddSpecialArea(ScanContext& context, ScanAreaKind kind);

// Walks a file or folder; 1 when the walk was aborted or the path could not be opened, else 0.
int WalkPath(ScanContext& context, const std::wstring& path, bool top, const std::wstring& pattern);

// Scans one area of the list by its kind.
void ScanOneArea(ScanContext& context, const ScanArea& area);

// Every file of every drive read through the raw-disk library and scanned as a stream.
// 0, or kRunSetupFailure when the library or the engine's stream interface is missing.
DWORD RawScan(ScanContext& context, unsigned flags);

}  // namespace veltrin
