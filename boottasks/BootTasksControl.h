// The boot task controller: the object through which the scan, the clean-up service and the
// restart follow-up work with boot tasks. It owns a task store and a task list, lets the task
// factories add to the list, and saves it under a named mutex shared by every process of the
// session; a save also registers what makes the tasks run after the restart (the boot-time program
// in "BootExecute", the clean-up service, the boot driver).
//
//   ReadWriteBootTasks<FileTaskStore> control;       // create and save tasks
//   BootTaskList earlier = control.GetTasks();
//   control.SetTasks(earlier);                       // keep the pending ones
//   AddDeleteFileTask(L"Threat", L"C:\\x.exe", control);
//   control.SaveTasks(true);
//
// Writers do not overwrite each other: a save reads the store again under the mutex and applies
// only this controller's changes against what it last read (GetTasks): the tasks it added and the
// statuses it set (TaskMerge.h).
//
//   ReadBootTaskResults<FileTaskStore> results;      // after the restart
//   for (const BootTaskComponentResult& r : results.ReadResults()) ...
#pragma once

#include "BootTaskComponent.h"
#include "ScopedHandles.h"
#include "TaskStore.h"

#include <windows.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

namespace veltrin {

inline constexpr wchar_t kSaveMutexName[] =
    L"BootTasksControlSave{B6AF06AD-A508-40d1-AC46-35D32CE14D0A}";
inline constexpr wchar_t kBootExecuteEntry[] = L"PXRBootTasks";
// Under HKEY_LOCAL_MACHINE.
inline constexpr wchar_t kSessionManagerKey[] =
    L"SYSTEM\\CurrentControlSet\\Control\\Session Manager";

// The DACL of the save mutex: full access for BUILTIN\Administrators and, when asked (Windows XP
// and later), for LOCAL SERVICE. Throws "Could not add administators group(%d)" or "Could not add
// local service user(%d)".
std::vector<BYTE> BuildSaveMutexDacl(bool withLocalService);

// The part of the controller that does not depend on the store: the save mutex, the task list,
// the driver flag and the save protocol.
class BootTasksControlBase {
public:
    BootTasksControlBase(const BootTasksControlBase&) = delete;
    BootTasksControlBase& operator=(const BootTasksControlBase&) = delete;
    virtual ~BootTasksControlBase();

    BootTaskList& Tasks() { return tasks_; }
    const BootTaskList& Tasks() const { return tasks_; }
    // The controller's list takes over every task of the given one, which is left empty.
    void SetTasks(BootTaskList& tasks);

    // Set by the "DriverDeleteDriverKey" factory; cleared by a save that stored tasks and whose
    // registration succeeded (or that did not register).
    bool DriverTaskAdded() const { return driverTaskAdded_; }
    void MarkDriverTaskAdded() { driverTaskAdded_ = true; }

    // Appends "PXRBootTasks" to the Session Manager's "BootExecute" unless an entry equals it
    // exactly. Throws "BootTasksControl::UpdateBootExecuteKey - could open the session manager
    // key(%d)", the MultiString Query message for a malformed value and
    // "BootTasksControl::UpdateBootExecuteKey - could not store the value(0x%x)".
    static void UpdateBootExecuteKey();
    // Takes every entry equal to "PXRBootTasks" out of "BootExecute", keeping the others in their
    // order; a value without one is left as it is. For the tool's uninstall. Throws
    // "BootTasksControl::RemoveBootExecuteEntry - could not open the session manager key(%d)" or
    // "... - could not store the value(0x%x)", and the MultiString Query message for a malformed
    // value.
    static void RemoveBootExecuteEntry();

protected:
    // Creates or opens the save mutex; throws the messages of BuildSaveMutexDacl and "Mutex could
    // not be created (%d)".
    BootTasksControlBase();

    // The save protocol around the store's own save: under the mutex (where `prepare`, when
    // given, runs first); an empty list changes nothing; after a stored list, registration when
    // asked. E_FAIL when the mutex cannot be waited for; throws "BootTasksControl::SaveTasks -
    // Could not release mutex(%d)".
    [[nodiscard]] HRESULT SaveUnderMutex(
        bool registerBootComponents,
        const std::function<HRESULT(const BootTaskList&)>& saveComponents,
        const std::function<void()>& prepare = nullptr);

private:
    [[nodiscard]] HRESULT SaveLocked(
        bool registerBootComponents,
        const std::function<HRESULT(const BootTaskList&)>& saveComponents);

    UniqueHandle saveMutex_;
    BootTaskList tasks_;
    bool driverTaskAdded_ = false;
};

template <class Persistence>
class BootTasksControl : public BootTasksControlBase {
public:
    BootTasksControl() = default;
    // A controller over a store built with arguments (a task file at another path).
    explicit BootTasksControl(Persistence persistence) : persistence_(std::move(persistence)) {}

    Persistence& GetPersistence() { return persistence_; }

    // Every task of the store; a missing or unreadable store gives an empty or shorter list.
    BootTaskList GetTasks() {
        BootTaskList list;
        static_cast<void>(ReadTasks(list));
        return list;
    }
    // The same with the result of the load. What is read is remembered as the state this
    // controller's changes are made against.
    [[nodiscard]] HRESULT ReadTasks(BootTaskList& list) {
        const HRESULT loaded = persistence_.LoadComponents(list);
        asRead_ = list;
        return loaded;
    }

    // Saves the controller's list (see SaveUnderMutex), merged into the store as it is now; the
    // list is emptied once it is stored. The control library registers the boot components
    // (true), the clean-up service and the boot-time program do not.
    HRESULT SaveTasks(bool registerBootComponents) {
        return SaveUnderMutex(registerBootComponents, SaveMerged());
    }

    // Takes the list that `read` gives and saves it, both in one hold of the save mutex: for a
    // store that copies another (the registry store keeps the task file's driver tasks), so that
    // no save of the other store comes between the read and this save.
    [[nodiscard]] HRESULT SaveTasksOf(const std::function<BootTaskList()>& read,
                                      bool registerBootComponents) {
        return SaveUnderMutex(registerBootComponents, SaveMerged(), [this, &read] {
            BootTaskList list = read();
            SetTasks(list);
        });
    }

private:
    std::function<HRESULT(const BootTaskList&)> SaveMerged() {
        return [this](const BootTaskList& list) {
            const HRESULT saved = persistence_.SaveMerged(list, asRead_);
            if (SUCCEEDED(saved)) asRead_.clear();
            return saved;
        };
    }

    Persistence persistence_;
    BootTaskList asRead_;
};

// A controller that creates and saves tasks.
template <class Persistence>
class ReadWriteBootTasks : public BootTasksControl<Persistence> {
public:
    using BootTasksControl<Persistence>::BootTasksControl;
};

// A controller that reads the outcome of the tasks after a restart.
template <class Persistence>
class ReadBootTaskResults : public BootTasksControl<Persistence> {
public:
    using BootTasksControl<Persistence>::BootTasksControl;

    // The tasks of the store as result records, sorted by threat name (UTF-16 code units,
    // case-sensitive; equal names keep their store order). Read without the mutex; `loaded`, when
    // given, receives the result of the load (a store that exists but cannot be read is not "no
    // tasks").
    BootTaskResultList ReadResults(HRESULT* loaded = nullptr) {
        BootTaskList tasks;
        const HRESULT read = this->ReadTasks(tasks);
        if (loaded != nullptr) *loaded = read;
        BootTaskResultList results;
        for (const BootTaskComponent& task : tasks) results.emplace_back(task);
        std::stable_sort(results.begin(), results.end(),
                         [](const BootTaskComponentResult& a, const BootTaskComponentResult& b) {
                             return LessByCodeUnits(a.GetThreatName(), b.GetThreatName());
                         });
        return results;
    }

private:
    static bool LessByCodeUnits(const std::wstring& a, const std::wstring& b) {
        return std::lexicographical_compare(
            a.begin(), a.end(), b.begin(), b.end(), [](wchar_t x, wchar_t y) {
                return static_cast<std::uint16_t>(x) < static_cast<std::uint16_t>(y);
            });
    }
};

// The task factories: each builds a task (id "-1", status -1) from a scan finding and appends it
// to the controller's list; 0 for success, nothing appended on failure. A location or text that
// holds a NUL (HasEmbeddedNul) gives 0x80070057.
//
// Files and drivers: the parameter is the device path of the location (ToDevicePath, whose
// HRESULT a failure returns); an empty location (or new name) gives 0x80070002.
HRESULT AddDeleteFileTask(const std::wstring& threatName, const std::wstring& location,
                          BootTasksControlBase& control);
// A protected folder (IsProtectedPath) gives 0x80070005 and no task.
HRESULT AddDeleteDirTask(const std::wstring& threatName, const std::wstring& location,
                         BootTasksControlBase& control);
// The new name is a file name for the file's own folder (IsBareFileName), else 0x8007007B.
HRESULT AddRenameFileTask(const std::wstring& threatName, const std::wstring& location,
                          const std::wstring& newName, BootTasksControlBase& control);
// Also marks the controller: its save enables the boot driver.
HRESULT AddDriverDeleteDriverKeyTask(const std::wstring& threatName, const std::wstring& location,
                                     BootTasksControlBase& control);
// Registry: the parameters are the NT key (and value name); a malformed location throws the
// registry path messages, a location outside HKLM\SYSTEM gives "UNKNOWN" parameters. A protected
// key (IsProtectedRegistryKey) gives 0x80070005 and no "DeleteKey" task.
HRESULT AddDeleteKeyTask(const std::wstring& threatName, const std::wstring& location,
                         BootTasksControlBase& control);
HRESULT AddDeleteKeyValueTask(const std::wstring& threatName, const std::wstring& location,
                              BootTasksControlBase& control);
HRESULT AddSetKeyValueStringTask(const std::wstring& threatName, const std::wstring& location,
                                 const std::wstring& valueText, BootTasksControlBase& control);

}  // namespace veltrin
