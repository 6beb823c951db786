// The scan run around the areas: the area loop with its stop tests, and the steps after each
// pass that turn what only a restart can remove into restart actions.
#pragma once

#include "ScanContext.h"

namespace veltrin {

// Scans every area of the list in order; the context's result code after it (kRunStopped when
// stopped).
[[nodiscard]] DWORD RunScanAreas(ScanContext& context);

// After-pass steps: the engine's cleanup list and the raw-disk findings become restart actions.
[[nodiscard]] DWORD ProcessCleanupList(ScanContext& context);
[[nodiscard]] DWORD ProcessRawResults(ScanContext& context);

}  // namespace veltrin
