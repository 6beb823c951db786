// Binding to the detection engine: finding and loading its library, creating and initialising
// the engine object for one scan run, the engine settings a run makes, and the list of system
// files the scan leaves alone.
#pragma once

#include "ScanContext.h"

#include <memory>
#include <string>

namespace veltrin {

// Creates the scan context, printing through the sink, and the engine for one run. Answers 0,
// kRunNoMemory, kRunEngineFailure or kRunSetupFailure, having printed why; the context comes back
// whenever one was made, also after a failure. It owns the engine: the engine is terminated and
// released when the context goes.
[[nodiscard]] DWORD InitialiseEngine(OutputSink& output, std::unique_ptr<ScanContext>& context);

// The engine library's class factory: the copy beside the program, or the registered one.
[[nodiscard]] HRESULT LocateEngineLibrary(IClassFactory** factory);

[[nodiscard]] HRESULT QueryDataVersion(ScanContext& context, std::wstring& version);
[[nodiscard]] HRESULT SetEngineOption(ScanContext& context, const std::wstring& name, bool on);
[[nodiscard]] HRESULT SetExtensiveGroup(ScanContext& context, bool on);
[[nodiscard]] HRESULT EnableCleanup(ScanContext& context, bool pua);
bool BuildSystemFileList(ScanContext& context);

}  // namespace veltrin
