// Operations whose subsystems have not been built yet. Each answers ERROR_CALL_NOT_IMPLEMENTED
// and says so, so that a run never reports work it did not do. Each moves to its own module when
// its subsystem lands.
#include "TamberControl.h"

#include "SystemInfo.h"

using namespace veltrin;

void TamberControl::ReportNotYetAvailable(const wchar_t* operation) {
    Printf(printf_error, L"Error: %s is not available in this build (%s)\n", operation,
           ErrorText(ERROR_CALL_NOT_IMPLEMENTED).c_str());
}

DWORD TamberControl::CreateScanService(DWORD, const wchar_t* const*) {
    ReportNotYetAvailable(L"CreateScanService");
    return ERROR_CALL_NOT_IMPLEMENTED;
}
