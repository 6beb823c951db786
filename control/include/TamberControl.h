// The control object: the one object through which the front end and the scan service drive the
// system. It is itself the parsed configuration document (config.xml), owns the output sink
// through which every line of text the system prints goes (OutputSink.h), and offers the
// operations of a run: scan, scan service, restart follow-up, boot components.
#pragma once

#include "ControlApi.h"
#include "OutputSink.h"

#include <tinyxml.h>
#include <windows.h>

#include <atomic>
#include <cstdarg>
#include <string>

class CONTROL_API TamberControl : public TiXmlDocument, public veltrin::OutputTargets {
public:
    using PrintfCallback = veltrin::OutputSink::Callback;

    // With a pipe name, connects to that pipe as a client; all console text then goes there.
    explicit TamberControl(const wchar_t* pipeName = nullptr);
    // A copy shares the source's open streams (its sink is a copy of the source's).
    TamberControl(const TamberControl& other);
    TamberControl& operator=(const TamberControl& other);
    ~TamberControl();

    void SetDebug(bool on);
    bool ShouldWeStop() const;
    bool IsService() const;
    void SetPrintfCallback(PrintfCallback callback, void* context);

    // The sink's Print and PrintFailure.
    void Printf(printftarget target, const wchar_t* format, ...);
    DWORD ReportFailure(DWORD error, const std::wstring& what, printftarget target = printf_error,
                        const wchar_t* end = L"\n");

    [[nodiscard]] DWORD ReadConfigFile(const wchar_t* path);
    // Reports a ReadConfigFile that failed with `error`, naming the file when one was given.
    DWORD ReportConfigFailure(DWORD error, const wchar_t* path, printftarget target);
    const char* GetName() const;
    const char* GetDescription() const;
    void Welcome();
    void CloseLog();
    DWORD StopScan(DWORD timeoutMs);

    // The run: scan in this process, or in the temporary scan service.
    DWORD StartScan(bool preview);
    [[nodiscard]] DWORD CreateScanService(DWORD count, const wchar_t* const* arguments);

    // Follow-up of a restart.
    [[nodiscard]] DWORD ReportRebootResults();
    void ResetBootTasks();
    // For an uninstall: the reset, then everything else the tool put on the computer outside its
    // folder (the clean-up service, the "BootExecute" entry, the run-once entries, the tool's
    // registry keys, stores and data folders). Failures are printed; every part is tried.
    void RemoveFromSystem();
    void SetRunOnce(DWORD count, const wchar_t* const* arguments);
    void Uninstall();

    // Boot components, installed through the 64-bit helper.
    [[nodiscard]] DWORD RunCommand(const wchar_t* commandLine);
    [[nodiscard]] DWORD InstallBTComponents(bool withDriver);
    DWORD UninstallBTComponents();

private:
    std::wstring GetLogPath() const;
    const char* RootChildText(const char* element) const;

    bool configLoaded = false;
    std::atomic<bool> stopRequested{false};
    bool scanInService = false;
    veltrin::OutputSink output;
};

// Restarts Windows (the free function of the control library). False when the restart was
// refused; the last error says why.
CONTROL_API bool RebootSystem();
