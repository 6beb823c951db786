#include "ScanContext.h"

#include "Privileges.h"
#include "StopFlag.h"

#include <clocale>
#include <cwctype>

namespace veltrin {

namespace {
wchar_t Upper(wchar_t c) { return static_cast<wchar_t>(std::towupper(c)); }
}  // namespace

bool ExtensionMatches(const std::wstring& stored, const std::wstring& extension) {
    if (stored.size() != extension.size()) return false;
    for (size_t i = 0; i < stored.size(); ++i) {
        if (stored[i] != L'?' && Upper(stored[i]) != Upper(extension[i])) return false;
    }
    return true;
}

bool SameTextIgnoringCase(const std::wstring& a, const std::wstring& b) {
    return a.size() == b.size() && CompareStringW(LOCALE_INVARIANT, NORM_IGNORECASE, a.data(),
                                                  int(a.size()), b.data(), int(b.size())) == CSTR_EQUAL;
}

ScanState::ScanState() {
    // A drive without a medium must not stop the scan with a system dialog.
    SetErrorMode(SEM_FAILCRITICALERRORS);
    enabledBackupPrivilege_ = SetProcessPrivilege(SE_BACKUP_NAME, true);
    // Narrow text of the run-time library (the engine's and the log's) in the OEM code page.
    std::setlocale(LC_CTYPE, ".OCP");
}

ScanState::~ScanState() {
    if (enabledBackupPrivilege_) SetProcessPrivilege(SE_BACKUP_NAME, false);
}

bool ScanState::StopRequested() {
    std::lock_guard<std::mutex> guard(lock_);
    return scanStopRequested != 0;
}

ScanContext::ScanContext()
    : areas([](const ScanArea& a, const ScanArea& b) {
          if (a.kind != b.kind || a.name != b.name) return false;
          return a.kind != areaBootRecord || (a.values[0] == b.values[0] && a.values[1] == b.values[1] &&
                                               a.values[2] == b.values[2]);
      }),
      archiveTypes([](const ArchiveType& a, const ArchiveType& b) { return a.option == b.option; }) {}

ScanContext::~ScanContext() { ClearObjectState(); }

void ScanContext::ClearObjectState() {
    currentName.clear();
    detected = 0;
    pendingDisinfection = false;
    if (pendingDetection != nullptr) pendingDetection->Release();
    pendingDetection = nullptr;
    explicitName = false;
    pattern.clear();
    progressShown = false;
}

}  // namespace veltrin
