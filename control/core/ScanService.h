// The temporary scan service and the relay of its output: the pieces of the control object's
// CreateScanService that stand on their own, so that the relay can be driven over a pipe of a
// test's choosing.
#pragma once

#include "ScopedHandles.h"
#include "TamberControl.h"

#include <windows.h>

#include <cstdio>
#include <functional>

namespace veltrin {

// The server end of an output pipe: inbound, message mode, one instance, 4096-byte buffers.
// Opened for overlapped use so that the waits on it can be bounded. Invalid on failure, with the
// last error set (ERROR_PIPE_BUSY when another process holds the one instance).
UniqueHandle CreateRelayPipe(const wchar_t* name);

// Starts the service with the arguments and waits while it reports start-pending and its check
// point moves. True when the service was started, also when it is still pending at the end.
bool StartServiceAndWait(SC_HANDLE service, DWORD count, const wchar_t* const* arguments);

// Stops the service and waits for it to report stopped: 0, or the Windows error code
// (ERROR_TIMEOUT after 60 seconds).
DWORD StopServiceAndWait(SC_HANDLE service);

// Deleting a service is asynchronous: the entry goes once its process has ended and every handle
// to it is closed, and until then creating the name again fails with
// ERROR_SERVICE_MARKED_FOR_DELETE. Waits up to timeoutMs for the entry to be gone; true when it is.
bool WaitForServiceRemoval(SC_HANDLE manager, const wchar_t* name, DWORD timeoutMs);

struct RelayOutcome {
    bool restartRequired = false;  // the scan's restart message came through
    bool serviceStopped = false;   // the service was stopped on request
};

// Reads the pipe's messages until the writer closes it and hands each to the control object's
// Printf with the target of its prefix. Progress messages (text beginning with a tab) turn the
// spinner on the spinner stream instead, unless debug is set. While the control object's stop
// flag is set and the service has not stopped, stopService is called once per message; it runs
// on a thread of its own while the relay goes on reading, because the service finishes its scan
// only once its last lines are written.
RelayOutcome RelayServiceOutput(TamberControl& control, HANDLE pipe, bool debug, FILE* spinner,
                                const std::function<DWORD()>& stopService);

}  // namespace veltrin
