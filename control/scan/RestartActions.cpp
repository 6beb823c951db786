// The steps after a pass that turn what only a restart can remove into boot tasks. They are not
// built yet: each says so and leaves the run without restart actions.
#include "ScanReport.h"
#include "ScanRun.h"
#include "SystemInfo.h"

namespace veltrin {

namespace {
DWORD NotYetAvailable(ScanContext& context, const wchar_t* operation) {
    ScanOutput(stderr, &context, L"Error: %s is not available in this build (%s)\n", operation,
               ErrorText(ERROR_CALL_NOT_IMPLEMENTED).c_str());
    return context.resultCode;
}
}  // namespace

DWORD ProcessCleanupList(ScanContext& context) { return NotYetAvailable(context, L"ProcessCleanupList"); }
DWORD ProcessRawResults(ScanContext& context) { return NotYetAvailable(context, L"ProcessRawResults"); }

}  // namespace veltrin
