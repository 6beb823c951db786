/*
 * Builds the named save mutex with its own access list, runs the save protocol and edits the
 * Session Manager's "BootExecute" value. SaveUnderMutex waits for the mutex and runs the optional
 * prepare step. SaveLocked then hands tasks_ to the store callback and, only after that succeeded,
 * empties the list and registers the boot components. driverTaskAdded_ persists across saves until
 * one stores tasks without a registration failure.
 */
#include "BootTasksControl.h"

#include "BootConfig.h"
#include "RegistryValues.h"
#include "StringConvert.h"
#include "SystemUtil.h"

namespace veltrin {

std::vector<BYTE> BuildSaveMutexDacl(bool withLocalService) {
    const std::vector<BYTE> administrators = WellKnownSid(WinBuiltinAdministratorsSid);
    const std::vector<BYTE> localService = WellKnownSid(WinLocalServiceSid);
    const DWORD aceOverhead = sizeof(ACCESS_ALLOWED_ACE) - sizeof(DWORD);
    // The buffer holds the ACL header plus, per entry, an ACCESS_ALLOWED_ACE without its SidStart
    // DWORD and the SID bytes; both SIDs are counted even when only one entry is added. With a
    // 16-byte Administrators SID and a 12-byte LOCAL SERVICE SID: 8 + 2 × 8 + 16 + 12 = 52 bytes.
    const DWORD size = static_cast<DWORD>(sizeof(ACL) + 2 * aceOverhead + administrators.size() +
                                          localService.size());
    std::vector<BYTE> acl(size, 0);
    PACL dacl = reinterpret_cast<PACL>(acl.data());
    InitializeAcl(dacl, size, ACL_REVISION);
    const DWORD fullAccess = STANDARD_RIGHTS_ALL | SPECIFIC_RIGHTS_ALL;
    if (administrators.empty() || !AddAccessAllowedAce(dacl, ACL_REVISION, fullAccess,
                                                       const_cast<BYTE*>(administrators.data()))) {
        FormatAndThrow("Could not add administators group(%d)", static_cast<int>(GetLastError()));
    }
    if (withLocalService &&
        (localService.empty() || !AddAccessAllowedAce(dacl, ACL_REVISION, fullAccess,
                                                      const_cast<BYTE*>(localService.data())))) {
        FormatAndThrow("Could not add local service user(%d)", static_cast<int>(GetLastError()));
    }
    return acl;
}

BootTasksControlBase::BootTasksControlBase() {
    // CreateMutexW reads the descriptor only during the call. If the named mutex already exists it
    // is opened and these attributes are ignored, so all controllers share one mutex, which stays
    // unowned until SaveUnderMutex waits for it.
    std::vector<BYTE> dacl = BuildSaveMutexDacl(IsWindowsXpOrLater());
    SECURITY_DESCRIPTOR descriptor;
    InitializeSecurityDescriptor(&descriptor, SECURITY_DESCRIPTOR_REVISION);
    SetSecurityDescriptorDacl(&descriptor, TRUE, reinterpret_cast<PACL>(dacl.data()), FALSE);
    SECURITY_ATTRIBUTES attributes = {sizeof attributes, &descriptor, FALSE};
    saveMutex_.reset(CreateMutexW(&attributes, FALSE, kSaveMutexName));
    if (!saveMutex_) {
        FormatAndThrow("Mutex could not be created (%d)", static_cast<int>(GetLastError()));
    }
}

BootTasksControlBase::~BootTasksControlBase() = default;

void BootTasksControlBase::SetTasks(BootTaskList& tasks) {
    // Clearing first is what leaves the caller's list empty after the swap.
    tasks_.clear();
    tasks_.swap(tasks);
}

namespace {

// The Session Manager key, which holds BootExecute; a failure throws with the format given (the
// caller's own message, with the error code).
UniqueRegKey OpenSessionManager(REGSAM access, const char* failureFormat) {
    UniqueRegKey key;
    const LONG opened =
        RegOpenKeyExW(HKEY_LOCAL_MACHINE, kSessionManagerKey, 0, access, key.put());
    if (opened != ERROR_SUCCESS) FormatAndThrow(failureFormat, static_cast<int>(opened));
    return key;
}

}  // namespace

void BootTasksControlBase::UpdateBootExecuteKey() {
    const UniqueRegKey key = OpenSessionManager(
        KEY_READ | KEY_SET_VALUE | KEY_CREATE_SUB_KEY,
        "BootTasksControl::UpdateBootExecuteKey - could open the session manager key(%d)");
    MultiString entries;
    entries.Query(key.get(), L"BootExecute");
    for (const std::wstring& entry : entries.Strings()) {
        // Only an exact, case-sensitive match counts: "pxrboottasks" or "PXRBootTasks /x" still
        // get the entry appended last.
        if (entry == kBootExecuteEntry) return;
    }
    entries << kBootExecuteEntry;
    const HRESULT stored = entries.Store(key.get(), L"BootExecute");
    if (FAILED(stored)) {
        FormatAndThrow("BootTasksControl::UpdateBootExecuteKey - could not store the value(0x%x)",
                       static_cast<unsigned>(stored));
    }
}

void BootTasksControlBase::RemoveBootExecuteEntry() {
    const UniqueRegKey key = OpenSessionManager(
        KEY_READ | KEY_SET_VALUE,
        "BootTasksControl::RemoveBootExecuteEntry - could not open the session manager key(%d)");
    MultiString entries;
    entries.Query(key.get(), L"BootExecute");
    MultiString kept;
    for (const std::wstring& entry : entries.Strings()) {
        if (entry != kBootExecuteEntry) kept << entry;
    }
    // Equal sizes mean no entry matched: the value is left unwritten, and a missing one is not
    // created.
    if (kept.Strings().size() == entries.Strings().size()) return;
    const HRESULT stored = kept.Store(key.get(), L"BootExecute");
    if (FAILED(stored)) {
        FormatAndThrow("BootTasksControl::RemoveBootExecuteEntry - could not store the value(0x%x)",
                       static_cast<unsigned>(stored));
    }
}

HRESULT BootTasksControlBase::SaveUnderMutex(
    bool registerBootComponents, const std::function<HRESULT(const BootTaskList&)>& saveComponents,
    const std::function<void()>& prepare) {
    const DWORD waited = WaitForSingleObject(saveMutex_.get(), INFINITE);
    if (waited != WAIT_OBJECT_0 && waited != WAIT_ABANDONED) return E_FAIL;
    // WAIT_ABANDONED also grants ownership, so the guard exists before that case returns and gives
    // the mutex back.
    MutexOwnership owned(saveMutex_.get());
    // The owner died while saving. The store itself is whole (saves replace it only when
    // complete), but the caller hears of it; the ownership the wait granted is given back.
    if (waited == WAIT_ABANDONED) return E_FAIL;
    // This runs inside the hold, so no other save comes between what prepare reads and this save.
    if (prepare) prepare();
    const HRESULT result = SaveLocked(registerBootComponents, saveComponents);
    if (!owned.release()) {
        FormatAndThrow("BootTasksControl::SaveTasks - Could not release mutex(%d)",
                       static_cast<int>(GetLastError()));
    }
    return result;
}

HRESULT BootTasksControlBase::SaveLocked(
    bool registerBootComponents,
    const std::function<HRESULT(const BootTaskList&)>& saveComponents) {
    if (tasks_.empty()) return S_OK;
    // On failure the list is kept for another try and nothing is registered.
    const HRESULT saved = saveComponents(tasks_);
    if (FAILED(saved)) return saved;
    // The list is emptied before registration, so a registration failure comes back with the tasks
    // already stored. driverTaskAdded_ stays set, so the next registering save configures the
    // driver again.
    tasks_.clear();
    if (registerBootComponents) {
        UpdateBootExecuteKey();
        HRESULT registered = InstallCleanupService();
        if (SUCCEEDED(registered) && driverTaskAdded_) registered = ConfigureBootDriver(true);
        if (FAILED(registered)) return registered;
    }
    // Also reached without registration, which clears the driver flag without configuring the
    // driver.
    driverTaskAdded_ = false;
    return S_OK;
}

}  // namespace veltrin
