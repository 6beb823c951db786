// Names and texts that the programs of the tool must spell alike: the control library, which
// installs the scan service and relays its output, and the scan service itself.
#pragma once

namespace veltrin {

// The name the tool goes by: the temporary scan service and the run-once entry that starts the
// front end again after a restart.
inline constexpr wchar_t kToolName[] = L"VeltrinRemedyTool";
// The pipe the scan service writes its output to; the front end reads it.
inline constexpr wchar_t kScanPipeName[] = L"\\\\.\\pipe\\VeltrinRemedyTool";
// The scan's line that asks for a restart. The relay recognises it in the service's output, so it
// must reach the pipe exactly as written here.
inline constexpr wchar_t kRestartLine[] =
    L"The computer must be restarted in order to complete the cleanup.\n";

}  // namespace veltrin
