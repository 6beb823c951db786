// The process-wide stop request of the control library: set by TamberControl::StopScan from any
// thread, polled by the scan between objects and areas. Never cleared within a process.
#pragma once

#include <atomic>

namespace veltrin {
extern std::atomic<long> scanStopRequested;
}
