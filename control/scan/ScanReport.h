// What a scan writes while it runs (through the context's output sink), and the scan of single
// objects with their disinfection: the progress display, the detection lines, the file and
// boot-area scans with the rescanning loop, and the memory and registry areas.
#pragma once

#include "ScanContext.h"

#include <cstdio>
#include <functional>
#include <string>

namespace veltrin {

// One line or spinner step per scanned object; without a name, ends the progress display.
void ShowProgress(ScanContext& context, const wchar_t* name);

// True when this run is to stop: the process-wide request, or the system-wide stop event.
bool ScanShouldStop(ScanContext& context);
// The engine results after which no further object of the area is scanned.
bool IsEngineAbort(HRESULT result);

// Reads a text out-parameter of the engine, enlarging the buffer once when it was too small. The
// text is as long as the engine says (`needed` less its terminator): a NUL inside it stays, so
// that a location holding one is refused rather than cut to another name.
[[nodiscard]] HRESULT ReadEngineText(const std::function<HRESULT(ULONG, wchar_t*, ULONG*)>& read,
                                     std::wstring& text);

// Writes the detection line; false when its details could not be read (reported as well).
bool ReportDetection(ScanContext& context, IUnknown* detection);

enum ScanOutcome { outcomeNothing = 0, outcomeFound = 1, outcomeDisinfected = 2 };

// Scans one file and disinfects what was found in it when the run may; first is false when the
// file is scanned again after a disinfection (its progress line is not shown twice).
ScanOutcome ScanObject(ScanContext& context, const std::wstring& path, bool first);
// Scans a file again after each disinfection, up to the context's limit.
void RescanObject(ScanContext& context, const std::wstring& path);
void ScanBootArea(ScanContext& context, const ScanArea& area);
void ScanMemoryArea(ScanContext& context);
void ScanRegistryArea(ScanContext& context);

}  // namespace veltrin
