#include "RestartActions.h"

#include "BootConfig.h"
#include "BootComponents.h"
#include "BootTaskParts.h"
#include "RegistryValues.h"
#include "ScanReport.h"
#include "ScopedHandles.h"
#include "SystemInfo.h"
#include "Text.h"

#include <shlobj.h>

#include <exception>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

namespace veltrin {

namespace {

const wchar_t kDirectoriesFailed[] = L"Error: failed to create startup task directories";

// A file-store controller holding the pending tasks of earlier runs, so that a save keeps them.
// Null, with the reason reported, when the controller cannot be made (its save mutex).
std::unique_ptr<FileTaskControl> ControllerWithPendingTasks(ScanContext& context) {
    try {
        auto controller = std::make_unique<FileTaskControl>();
        BootTaskList pending = controller->GetTasks();
        controller->SetTasks(pending);
        return controller;
    } catch (const std::exception& error) {
        context.output.Print(OutputSink::printf_error, L"Error: %S\n", error.what());
        context.outcome.RaiseResult(kRunSetupFailure);
        return nullptr;
    }
}

// After a failed install or save: the boot components and the clean-up service go again unless
// the store holds pending tasks (of earlier runs) that still need them, so that nothing is left
// half-installed.
void WithdrawBootComponents() {
    BootTaskList stored;
    const HRESULT loaded = FileTaskStore().LoadComponents(stored);
    if (FAILED(loaded) && loaded != HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND) &&
        loaded != HRESULT_FROM_WIN32(ERROR_PATH_NOT_FOUND)) {
        return;
    }
    for (const BootTaskComponent& task : stored) {
        if (task.GetStatus() == kTaskPending) return;
    }
    RemoveCleanupService();
    UninstallBTComponents();
}

// Installs the boot components and saves the tasks; the run then needs a restart. When either
// fails, the restart that the tasks of this step asked for is withdrawn again (restartBefore is
// the flag as the step found it): a restart would not finish a clean-up that was never stored,
// and the run after it would report an outcome for tasks that never ran. A tool folder from which
// the components could not start is refused before anything is installed.
void InstallAndSave(ScanContext& context, FileTaskControl& controller, bool withDriver,
                    bool restartBefore) {
    const std::wstring problem = ToolFolderProblem(GetModuleFolder());
    if (!problem.empty()) {
        context.output.Print(OutputSink::printf_error,
                             L"Failed to install boot task components: %s.\n\n", problem.c_str());
        context.outcome.RaiseResult(kRunSetupFailure);
        context.outcome.restartRequired = restartBefore;
        return;
    }
    const DWORD installed = InstallBTComponents(withDriver);
    if (installed != ERROR_SUCCESS) {
        context.output.PrintFailure(installed, L"Failed to install boot task components",
                                    OutputSink::printf_error, L".\n\n");
        context.outcome.restartRequired = restartBefore;
        WithdrawBootComponents();
        return;
    }
    if (SaveRestartActions(context, controller)) {
        context.outcome.restartRequired = true;
        context.output.Print(OutputSink::printf_error, L"Installed boot task components.\n\n");
    } else {
        context.outcome.restartRequired = restartBefore;
        WithdrawBootComponents();
    }
}

// A failed step of the save, reported with its error; the run's result becomes a setup failure.
bool Fail(ScanContext& context, const std::wstring& what, DWORD error) {
    context.output.PrintFailure(error, what);
    context.outcome.RaiseResult(kRunSetupFailure);
    return false;
}

// Runs a factory; the registry factories throw on a malformed location, which is reported like a
// failed factory.
template <typename Factory>
HRESULT AddTask(ScanContext& context, Factory factory, const wchar_t* errorFormat) {
    HRESULT result;
    try {
        result = factory();
    } catch (const std::exception& error) {
        context.output.Print(OutputSink::printf_error,
                             L"Error: failed to add restart action (%S)\n", error.what());
        return E_FAIL;
    }
    if (result != S_OK)
        context.output.Print(OutputSink::printf_error, errorFormat, unsigned(result));
    return result;
}

std::wstring FileNamePart(const std::wstring& path) {
    const size_t cut = path.find_last_of(L"\\/");
    return cut == std::wstring::npos ? path : path.substr(cut + 1);
}

}  // namespace

HRESULT AddRestartAction(BootTasksControlBase& controller, ScanContext& context,
                         IQmxiComponent* component) {
    ULONG type = 0, mechanism = 0;
    std::wstring mechanismText, threatName, location;
    const struct {
        const wchar_t* what;
        std::function<HRESULT()> read;
    } reads[] = {
        {L"component type", [&] { return component->GetComponentType(&type); }},
        {L"disinfection mechanism",
         [&] {
             return ReadEngineText(
                 [&](ULONG c, wchar_t* b, ULONG* n) {
                     return component->GetMechanism(&mechanism, c, b, n);
                 },
                 mechanismText);
         }},
        {L"threat name",
         [&] {
             return ReadEngineText(
                 [&](ULONG c, wchar_t* b, ULONG* n) { return component->GetThreatName(c, b, n); },
                 threatName);
         }},
        {L"location",
         [&] {
             return ReadEngineText(
                 [&](ULONG c, wchar_t* b, ULONG* n) { return component->GetLocation(c, b, n); },
                 location);
         }},
    };
    for (const auto& read : reads) {
        const HRESULT result = read.read();
        if (FAILED(result)) {
            context.output.Print(
                OutputSink::printf_error,
                L"Error: failed to get %s when adding restart action (error 0x%x)\n", read.what,
                unsigned(result));
            return result;
        }
    }
    if (type == qmxi::kComponentFile || type == qmxi::kComponentFolder)
        location = LongForm(location);

    const ULONG action = mechanism & qmxi::kActionMask;
    if (!(mechanism & qmxi::kActionAtRestart) || action == qmxi::kActionNone) return S_OK;

    const wchar_t* failed = L"Error: failed to add restart action (error 0x%x)\n";
    HRESULT result = S_OK;
    if (action == qmxi::kActionRemove) {
        switch (type) {
            case qmxi::kComponentFile:
                result = AddTask(
                    context, [&] { return AddDeleteFileTask(threatName, location, controller); },
                    failed);
                break;
            case qmxi::kComponentRegistryKey:
                result = AddTask(
                    context, [&] { return AddDeleteKeyTask(threatName, location, controller); },
                    failed);
                break;
            case qmxi::kComponentRegistryValue:
                result = AddTask(
                    context,
                    [&] { return AddDeleteKeyValueTask(threatName, location, controller); },
                    failed);
                break;
            case qmxi::kComponentFolder:
                result = AddTask(
                    context, [&] { return AddDeleteDirTask(threatName, location, controller); },
                    failed);
                break;
            default: break;
        }
    } else if (action == qmxi::kActionSetText && type == qmxi::kComponentRegistryValue) {
        result = AddTask(
            context,
            [&] {
                return AddSetKeyValueStringTask(threatName, location, mechanismText, controller);
            },
            failed);
    }
    if (result != S_OK) return result;
    context.outcome.restartRequired = true;
    return S_OK;
}

namespace {

// The line that names what a cleaned component did to a file, after the item's outcome: a file or
// folder the engine removed ("Removed file C:\x.exe"), a member taken out of an archive that was
// written again with the others, or an archive that could not be so written, with the reason (it
// is then dealt with whole, as the next line says). Empty for anything else (a disinfected file,
// a registry entry).
std::wstring CleanedLine(IQmxiComponent* component) {
    ULONG type = 0, mechanism = 0;
    std::wstring mechanismText, location;
    if (FAILED(component->GetComponentType(&type)) ||
        (type != qmxi::kComponentFile && type != qmxi::kComponentFolder) ||
        FAILED(
            ReadEngineText([&](ULONG c, wchar_t* b,
                               ULONG* n) { return component->GetMechanism(&mechanism, c, b, n); },
                           mechanismText)) ||
        FAILED(ReadEngineText(
            [&](ULONG c, wchar_t* b, ULONG* n) { return component->GetLocation(c, b, n); },
            location))) {
        return std::wstring();
    }
    location = ShownName(location);
    switch (mechanism & qmxi::kActionMask) {
        case qmxi::kActionRemove:
            return std::wstring(L"Removed ") +
                   (type == qmxi::kComponentFile ? L"file " : L"folder ") + location;
        case qmxi::kActionRemoveMember:
            if (type != qmxi::kComponentFile) break;
            return L"Removed " + ShownName(mechanismText) + L" from archive " + location +
                   L", kept the other members";
        case qmxi::kActionNotRewritten:
            if (type != qmxi::kComponentFile) break;
            return L"Could not rewrite archive " + location + L" without its infected members (" +
                   ShownName(mechanismText) + L")";
        default: break;
    }
    return std::wstring();
}

}  // namespace

void ProcessCleanupItem(ScanContext& context, IQmxiCleanupItem* item, const std::wstring& name,
                        FileTaskControl& controller, bool& anyAction) {
    BOOL reboot = FALSE;
    if (FAILED(item->GetRebootRequired(&reboot))) reboot = FALSE;
    if (reboot) context.outcome.restartRequired = true;

    // The name first and the outcome once the parts are dealt with: what goes wrong with a part
    // is reported between the two.
    context.output.Print(OutputSink::printf_output, L"%s ", ShownName(name).c_str());

    // Whether this item's own parts were queued: an earlier item's actions say nothing about it.
    bool itemAction = false;
    enum { none, succeeded, failed } outcome = none;
    // Every file and folder the engine removed, and every member it took out of an archive, named
    // after the outcome: the user must learn which files are gone, or what of them.
    std::vector<std::wstring> removed;
    ComPtr<IQmxiEnum> components;
    if (FAILED(item->GetComponents(IID_IQmxiEnumEx, components.put())) || !components) {
        outcome = failed;
    } else {
        components->Reset();
        for (;;) {
            ComPtr<IQmxiComponent> component;
            ULONG fetched = 0;
            if (components->Next(1, reinterpret_cast<void**>(component.put()), &fetched) != S_OK ||
                !component) {
                break;
            }
            ULONG result = 0;
            if (FAILED(component->GetDisinfectionResult(&result))) {
                context.output.Print(OutputSink::printf_error,
                                     L"Error: GetDisinfectionResult failed\n");
                continue;
            }
            if (result == qmxi::kDisinfectionCleaned) {
                if (outcome != failed) outcome = succeeded;
                std::wstring line = CleanedLine(component.get());
                if (!line.empty()) removed.push_back(std::move(line));
                continue;
            }
            outcome = failed;
            if (reboot && result == qmxi::kDisinfectionAtRestart &&
                AddRestartAction(controller, context, component.get()) == S_OK) {
                itemAction = true;
            }
        }
    }
    if (itemAction) anyAction = true;

    if (outcome == succeeded) {
        context.output.Print(OutputSink::printf_output, L"Removal successful\n");
        context.outcome.RaiseResult(kRunDisinfected);
    } else {
        context.output.Print(OutputSink::printf_output, itemAction ? L"\n" : L"Removal failed\n");
        context.outcome.RaiseResult(kRunFoundNotCleaned);
    }
    for (const std::wstring& line : removed)
        context.output.Print(OutputSink::printf_output, L"%s\n", line.c_str());
}

bool SaveRestartActions(ScanContext& context, FileTaskControl& fileController) {
    std::wstring failedStep;
    const LONG status = RecordToolFolder(failedStep);
    if (status != ERROR_SUCCESS) {
        return Fail(context, L"Error: failed to " + failedStep, DWORD(status));
    }

    wchar_t appData[MAX_PATH];
    if (!SHGetSpecialFolderPathW(nullptr, appData, CSIDL_COMMON_APPDATA, TRUE)) {
        return Fail(context, kDirectoriesFailed, GetLastError());
    }
    for (const wchar_t* relative :
         {L"\\Veltrin\\Veltrin Remedy Tool\\Config", L"\\Veltrin\\Veltrin Remedy Tool\\Logs"}) {
        const int created =
            SHCreateDirectoryExW(nullptr, (std::wstring(appData) + relative).c_str(), nullptr);
        if (created != ERROR_SUCCESS && created != ERROR_ALREADY_EXISTS &&
            created != ERROR_FILE_EXISTS) {
            return Fail(context, kDirectoriesFailed, DWORD(created));
        }
    }

    // What will carry the tasks out is registered before the store takes them: a store with
    // pending tasks that nothing runs at the restart would ask for restarts for ever.
    std::wstring failedPart, detail;
    const HRESULT registered =
        RegisterBootComponents(fileController.DriverTaskAdded(), failedPart, detail);
    if (FAILED(registered)) {
        context.output.Print(
            OutputSink::printf_error, L"Error: failed to register %s (%s)\n", failedPart.c_str(),
            detail.empty() ? ErrorText(DWORD(registered)).c_str() : detail.c_str());
        context.outcome.RaiseResult(kRunSetupFailure);
        return false;
    }

    try {
        const HRESULT result = fileController.SaveTasks(true);
        if (result != S_OK) {
            context.output.Print(OutputSink::printf_error,
                                 L"Error: failed to save restart actions to file (error 0x%x)\n",
                                 unsigned(result));
            context.outcome.RaiseResult(kRunSetupFailure);
            return false;
        }
    } catch (const std::exception& error) {
        context.output.Print(OutputSink::printf_error,
                             L"Error: failed to save restart actions to file (%S)\n", error.what());
        context.outcome.RaiseResult(kRunSetupFailure);
        return false;
    }

    // The registry store takes the tasks as the file holds them (ids are their positions), read
    // under the save mutex so that no other scan's save comes in between, and keeps the driver
    // tasks. Its failure leaves the file save in force.
    try {
        ReadWriteBootTasks<RegistryTaskStore> registryController;
        const HRESULT result =
            registryController.SaveTasksOf([&] { return fileController.GetTasks(); }, true);
        if (result != S_OK) {
            context.output.Print(
                OutputSink::printf_error,
                L"Error: failed to save restart actions to registry (error 0x%x)\n",
                unsigned(result));
            context.outcome.RaiseResult(kRunSetupFailure);
        }
    } catch (const std::exception& error) {
        context.output.Print(OutputSink::printf_error,
                             L"Error: failed to save restart actions to registry (%S)\n",
                             error.what());
        context.outcome.RaiseResult(kRunSetupFailure);
    }
    return true;
}

DWORD ProcessCleanupList(ScanContext& context) {
    std::unique_ptr<FileTaskControl> controller = ControllerWithPendingTasks(context);
    if (!controller) return context.outcome.resultCode;
    context.session.cleanupPhase = true;
    const bool restartBefore = context.outcome.restartRequired;

    ComPtr<IQmxiEngine> engine;
    if (!context.session.engine ||
        FAILED(QueryTo(context.session.engine, IID_IQmxiEngine, engine))) {
        context.outcome.RaiseResult(kRunSetupFailure);
        return context.outcome.resultCode;
    }

    ComPtr<IQmxiEnum> items;
    if (SUCCEEDED(engine->GetCleanupList(IID_IQmxiCleanupEnum, items.put())) && items) {
        items->Reset();
        bool anyAction = false;
        for (;;) {
            ComPtr<IQmxiCleanupItem> item;
            ULONG fetched = 0;
            if (items->Next(1, reinterpret_cast<void**>(item.put()), &fetched) != S_OK || !item)
                break;
            BOOL removable = FALSE;
            std::wstring name;
            if (FAILED(item->GetRemovable(&removable)) ||
                FAILED(ReadEngineText(
                    [&](ULONG c, wchar_t* b, ULONG* n) { return item->GetName(c, b, n); }, name))) {
                // Nothing of this list is installed or saved, and the engine keeps its findings.
                context.outcome.RaiseResult(kRunSetupFailure);
                context.outcome.restartRequired = restartBefore;
                return context.outcome.resultCode;
            }
            if (removable) {
                ProcessCleanupItem(context, item.get(), name, *controller, anyAction);
            } else {
                context.output.Print(OutputSink::printf_output, L"Removal not possible\n");
                context.outcome.RaiseResult(kRunFoundNotCleaned);
            }
        }
        items.reset();
        if (anyAction) InstallAndSave(context, *controller, false, restartBefore);
    }
    engine->EndCleanup();
    return context.outcome.resultCode;
}

bool AddRawResultActions(ScanContext& context, BootTasksControlBase& controller) {
    bool anyAction = false;
    if (!context.session.rawResults) return false;
    const wchar_t* failed = L"Error: failed to add restart action (error 0x%x)";
    for (const RawResult& found : *context.session.rawResults) {
        const std::wstring location = LongForm(found.location);
        const std::wstring renamed = location + L".SHS";
        const std::wstring& threat = found.threatName;
        HRESULT result = AddTask(
            context,
            [&] { return AddRenameFileTask(threat, location, FileNamePart(renamed), controller); },
            failed);
        if (result == S_OK)
            result = AddTask(
                context, [&] { return AddDriverDeleteDriverKeyTask(threat, location, controller); },
                failed);
        if (result == S_OK)
            result = AddTask(
                context, [&] { return AddDeleteFileTask(threat, renamed, controller); }, failed);
        if (result == S_OK)
            result = AddTask(
                context, [&] { return AddDeleteFileTask(threat, location, controller); }, failed);
        if (result != S_OK) {
            context.outcome.RaiseResult(kRunSetupFailure);
            break;
        }
        anyAction = true;
    }
    return anyAction;
}

DWORD ProcessRawResults(ScanContext& context) {
    std::unique_ptr<FileTaskControl> controller = ControllerWithPendingTasks(context);
    if (!controller) return context.outcome.resultCode;
    const bool restartBefore = context.outcome.restartRequired;
    if (AddRawResultActions(context, *controller))
        InstallAndSave(context, *controller, true, restartBefore);
    return context.outcome.resultCode;
}

}  // namespace veltrin
