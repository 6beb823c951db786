/*
 * Tests the restart-action code: the path helpers LongForm and LiteralName, AddRestartAction
 * turning one engine component into a boot task, ProcessCleanupItem's output lines, result code
 * and queued tasks, and AddRawResultActions' four tasks per raw finding. Fake engine objects
 * answer from fixed fields and live on the test's stack. The Actions fixture routes every Print
 * into captured lines and owns a file-task controller whose tasks the tests read and clear through
 * Tasks(). Each loop resets the tasks, output or result code it checks before running a case, so
 * that one case's leftovers cannot satisfy the next.
 */
#include "RestartActions.h"

#include "CapturedOutput.h"

#include <gtest/gtest.h>

#include <vector>

using namespace veltrin;

namespace {

// Mirrors an engine text getter: needed is always the text length plus its NUL, and when capacity
// is short nothing is written and kBufferTooSmall is returned, so the reader must retry with a
// larger buffer; "Test.Threat" (11 characters) needs 12.
HRESULT CopyOut(const std::wstring& text, ULONG capacity, wchar_t* buffer, ULONG* needed) {
    *needed = ULONG(text.size() + 1);
    if (capacity < *needed) return HRESULT(qmxi::kBufferTooSmall);
    // Every character, a NUL inside the text too, as the engine copies it.
    text.copy(buffer, text.size());
    // The terminator goes after text.size() characters rather than at the first NUL, so a location
    // holding an embedded NUL reaches the code under test with its full length.
    buffer[text.size()] = L'\0';
    return S_OK;
}

// Engine objects that answer from fixed values; they live on the test's stack. As the engine's
// objects, they answer QueryInterface for IUnknown and their own interface only.
template <typename Interface, const IID& kInterfaceId>
class Fixed : public Interface {
public:
    // The requested id is checked against this object's own interface and IUnknown only; any other
    // id nulls the out pointer and fails, so code that queries for a different interface fails
    // here as it would against the engine.
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID id, void** object) override {
        if (!IsEqualIID(id, kInterfaceId) && !IsEqualIID(id, IID_IUnknown)) {
            *object = nullptr;
            return E_NOINTERFACE;
        }
        *object = this;
        return S_OK;
    }
    // Both counts are constant and nothing is freed, so ComPtr releases in the code under test
    // leave these stack objects alone; their lifetime is the test's scope.
    ULONG STDMETHODCALLTYPE AddRef() override { return 1; }
    ULONG STDMETHODCALLTYPE Release() override { return 1; }
};

// One engine component; the threat name is always "Test.Threat", result defaults to 3, and
// resultAnswer and typeAnswer let a test make the result or type getter fail while still writing
// the value.
struct FakeComponent : Fixed<IQmxiComponent, IID_IQmxiComponent> {
    FakeComponent(ULONG type_, ULONG mechanism_, std::wstring location_,
                  std::wstring text_ = L"remove", ULONG result_ = 3)
        : type(type_),
          mechanism(mechanism_),
          location(std::move(location_)),
          text(std::move(text_)),
          result(result_) {}
    // The value is written even when resultAnswer is a failure, so the code under test must go by
    // the HRESULT, not by the value.
    HRESULT STDMETHODCALLTYPE GetDisinfectionResult(ULONG* value) override {
        *value = result;
        return resultAnswer;
    }
    HRESULT STDMETHODCALLTYPE GetThreatName(ULONG c, wchar_t* b, ULONG* n) override {
        return CopyOut(L"Test.Threat", c, b, n);
    }
    HRESULT STDMETHODCALLTYPE GetLocation(ULONG c, wchar_t* b, ULONG* n) override {
        return CopyOut(location, c, b, n);
    }
    HRESULT STDMETHODCALLTYPE GetComponentType(ULONG* value) override {
        *value = type;
        return typeAnswer;
    }
    // Both halves come back from one call: the mechanism number through the pointer and the
    // mechanism text through CopyOut, which is the string set for a set-text case and the member
    // or reason for the archive cases.
    HRESULT STDMETHODCALLTYPE GetMechanism(ULONG* number, ULONG c, wchar_t* b, ULONG* n) override {
        *number = mechanism;
        return CopyOut(text, c, b, n);
    }
    ULONG type, mechanism;
    std::wstring location, text;
    ULONG result;
    HRESULT resultAnswer = S_OK;
    HRESULT typeAnswer = S_OK;
};

// Hands out its items one per Next call in order, ignoring the requested count and taking no
// reference; past the end it reports zero fetched and S_FALSE, which ends the enumeration loop,
// and Reset rewinds to the first item.
struct FakeList : Fixed<IQmxiEnum, IID_IQmxiEnum> {
    std::vector<IUnknown*> items;
    size_t next = 0;
    HRESULT STDMETHODCALLTYPE Next(ULONG, void** item, ULONG* fetched) override {
        *fetched = next < items.size() ? 1 : 0;
        if (*fetched == 0) return S_FALSE;
        *item = items[next++];
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE Reset() override {
        next = 0;
        return S_OK;
    }
};

// A cleanup item that is always removable and named "Test.Threat"; reboot feeds GetRebootRequired,
// and hasComponents false makes GetComponents fail with a null list.
struct FakeItem : Fixed<IQmxiCleanupItem, IID_IQmxiCleanupItem> {
    FakeList components;
    bool reboot = false;
    bool hasComponents = true;
    HRESULT STDMETHODCALLTYPE GetRemovable(BOOL* value) override {
        *value = TRUE;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetName(ULONG c, wchar_t* b, ULONG* n) override {
        return CopyOut(L"Test.Threat", c, b, n);
    }
    HRESULT STDMETHODCALLTYPE GetRebootRequired(BOOL* value) override {
        *value = reboot;
        return S_OK;
    }
    // The list comes in the extended form of the enumerator only.
    HRESULT STDMETHODCALLTYPE GetComponents(REFIID id, IQmxiEnum** list) override {
        *list = nullptr;
        // Only IID_IQmxiEnumEx is answered, so code asking for the plain enumerator id gets no
        // list and the item reports "Removal failed".
        if (!IsEqualIID(id, IID_IQmxiEnumEx)) return E_NOINTERFACE;
        if (hasComponents) *list = &components;
        return hasComponents ? S_OK : E_FAIL;
    }
};

// The two mechanisms the table below expects to queue a delete and a string set at the restart.
constexpr ULONG kRemoveAtRestart = 0x8003, kSetAtRestart = 0x800C;

// A context whose output is captured, and a controller over a task file that no test saves.
struct Actions : ::testing::Test {
    test::CapturedOutput captured;
    OutputSink output;
    ScanContext context{output};
    // The controller starts from an empty task list; the tests inspect Tasks() directly and never
    // call a save.
    FileTaskControl controller{FileTaskStore(L"C:\\veltrin-unsaved-tasks.cfg")};
    // The callback is set before any test body runs, so each Print becomes one entry of
    // captured.lines.
    Actions() { output.SetCallback(&test::CapturedOutput::Callback, &captured); }
    // Expected file and folder parameters are computed through ToDevicePath here instead of
    // written out, and a failed conversion fails the test.
    std::wstring DevicePath(const std::wstring& path) {
        std::wstring device;
        EXPECT_EQ(ToDevicePath(path, device), S_OK);
        return device;
    }
};

}  // namespace

TEST(LongForm, PrefixesEveryKindOfPathOnce) {
    const struct {
        const wchar_t* location;
        const wchar_t* longForm;
    } cases[] = {
        {L"C:\\dir\\a.exe", L"\\\\?\\C:\\dir\\a.exe"},
        {L"\\\\?\\C:\\dir\\a.exe", L"\\\\?\\C:\\dir\\a.exe"},
        {L"\\\\.\\C:\\dir\\a.exe", L"\\\\?\\C:\\dir\\a.exe"},
        {L"\\\\server\\share\\a.exe", L"\\\\?\\UNC\\server\\share\\a.exe"},
        {L"\\\\?\\UNC\\server\\share", L"\\\\?\\UNC\\server\\share"},
        {L"relative.exe", L"\\\\?\\relative.exe"},
        {L"\\dir\\a.exe", L"\\\\?\\\\dir\\a.exe"},
        {L"", L"\\\\?\\"},
    };
    for (const auto& c : cases) EXPECT_EQ(LongForm(c.location), c.longForm) << c.location;
}

// Only a full name that Windows' usual reading would change by nothing but its trailing dots and
// blanks gets the long form; relative names, devices and names that need that reading stay.
TEST(LiteralName, LongFormOnlyForFullNamesSpeltOut) {
    const struct {
        const wchar_t* name;
        const wchar_t* literal;
    } cases[] = {
        {L"C:\\dir\\a.exe.", L"\\\\?\\C:\\dir\\a.exe."},
        {L"c:\\dir\\a.exe ", L"\\\\?\\c:\\dir\\a.exe "},
        {L"C:\\", L"\\\\?\\C:\\"},
        {L"C:\\dir.\\*.*", L"\\\\?\\C:\\dir.\\*.*"},
        {L"\\\\server\\share\\a.exe.", L"\\\\?\\UNC\\server\\share\\a.exe."},
        {L"\\\\?\\C:\\dir\\a.exe.", L"\\\\?\\C:\\dir\\a.exe."},
        {L"\\\\.\\PHYSICALDRIVE0", L"\\\\.\\PHYSICALDRIVE0"},
        {L"\\\\.\\C:", L"\\\\.\\C:"},
        {L"a.exe.", L"a.exe."},
        {L"dir\\a.exe", L"dir\\a.exe"},
        {L"C:a.exe", L"C:a.exe"},
        {L"\\dir\\a.exe", L"\\dir\\a.exe"},
        {L"C:\\dir/a.exe", L"C:\\dir/a.exe"},
        {L"C:\\dir\\..\\a.exe", L"C:\\dir\\..\\a.exe"},
        {L"C:\\dir\\.\\a.exe", L"C:\\dir\\.\\a.exe"},
        {L"C:\\dir\\\\a.exe", L"C:\\dir\\\\a.exe"},
        {L"C:\\dir\\...\\a.exe", L"\\\\?\\C:\\dir\\...\\a.exe"},
        {L"", L""},
    };
    // Three dots as a folder name are kept literally and get the long form, while "." and ".."
    // segments, doubled separators and forward slashes would be resolved by Windows and so keep
    // the short form.
    for (const auto& c : cases) EXPECT_EQ(LiteralName(c.name), c.literal) << c.name;
}

// Each case expects S_OK even when no task results; registry tasks carry a \REGISTRY\Machine path,
// a value delete splits off the value name, and the set-string task carries UNKNOWN twice before
// the text.
TEST_F(Actions, ComponentsAtTheRestartBecomeTheirTasks) {
    const struct {
        ULONG type, mechanism;
        const wchar_t* location;
        const wchar_t* text;
        const wchar_t* command;  // null: no task
        const wchar_t* taskLocation;
        std::vector<std::wstring> parameters;
        bool restartRequired;
    } cases[] = {
        {1,
         kRemoveAtRestart,
         L"C:\\dir\\a.exe",
         L"remove",
         L"DeleteFile",
         L"\\\\?\\C:\\dir\\a.exe",
         {},
         true},
        {8,
         kRemoveAtRestart,
         L"C:\\dir\\sub",
         L"remove",
         L"DeleteDir",
         L"\\\\?\\C:\\dir\\sub",
         {},
         true},
        {3,
         kRemoveAtRestart,
         L"HKLM\\SYSTEM\\CurrentControlSet\\Services\\bad",
         L"remove",
         L"DeleteKey",
         L"HKLM\\SYSTEM\\CurrentControlSet\\Services\\bad",
         {L"\\REGISTRY\\Machine\\SYSTEM\\CurrentControlSet\\Services\\bad"},
         true},
        {4,
         kRemoveAtRestart,
         L"HKLM\\SYSTEM\\Setup\\Upgrade",
         L"remove",
         L"DeleteKeyValue",
         L"HKLM\\SYSTEM\\Setup\\Upgrade",
         {L"\\REGISTRY\\Machine\\SYSTEM\\Setup", L"Upgrade"},
         true},
        {4,
         kSetAtRestart,
         L"HKCU\\Software\\X\\Start Page",
         L"about:blank",
         L"SetKeyValueString",
         L"HKCU\\Software\\X\\Start Page",
         {L"UNKNOWN", L"UNKNOWN", L"about:blank"},
         true},
        // Not at the restart, or no action: no task and no restart. No task for the type or
        // action, but a restart mechanism with an action: the restart is still needed.
        {1, 0x0003, L"C:\\dir\\a.exe", L"remove", nullptr, nullptr, {}, false},
        {1, 0x8000, L"C:\\dir\\a.exe", L"remove", nullptr, nullptr, {}, false},
        {2, kRemoveAtRestart, L"evil.exe", L"remove", nullptr, nullptr, {}, true},
        {1, kSetAtRestart, L"C:\\dir\\a.exe", L"text", nullptr, nullptr, {}, true},
        {4, 0x8005, L"HKLM\\SYSTEM\\Setup\\Upgrade", L"other", nullptr, nullptr, {}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::wstring(c.location) + L" " + c.text);
        // Cleared per case so that a case expecting no task or no restart is not satisfied or
        // broken by the previous case.
        controller.Tasks().clear();
        context.outcome.restartRequired = false;
        FakeComponent component(c.type, c.mechanism, c.location, c.text);
        EXPECT_EQ(AddRestartAction(controller, context, &component), S_OK);
        if (c.command == nullptr) {
            EXPECT_TRUE(controller.Tasks().empty());
            EXPECT_EQ(context.outcome.restartRequired, c.restartRequired);
            continue;
        }
        ASSERT_EQ(controller.Tasks().size(), 1u);
        const BootTaskComponent& task = controller.Tasks()[0];
        EXPECT_EQ(task.GetCommand(), c.command);
        EXPECT_EQ(task.GetThreatName(), L"Test.Threat");
        EXPECT_EQ(task.GetLocation(), c.taskLocation);
        EXPECT_EQ(task.GetStatus(), kTaskPending);
        // File and folder tasks keep the long-form location but carry the device form of the
        // original path as their only parameter.
        if (c.type == 1 || c.type == 8) {
            EXPECT_EQ(task.GetParameters(), std::vector<std::wstring>{DevicePath(c.location)});
        } else {
            EXPECT_EQ(task.GetParameters(), c.parameters);
        }
        EXPECT_EQ(context.outcome.restartRequired, c.restartRequired);
    }
    // A successful add prints nothing, so every line in the failure test comes from a failing
    // case.
    EXPECT_EQ(captured.text(), L"");
}

TEST_F(Actions, FailuresAreReportedAndAddNoTask) {
    // A location longer than the first buffer is read in full.
    const std::wstring deep = L"C:\\" + std::wstring(300, L'd') + L"\\a.exe";
    FakeComponent longPath(1, kRemoveAtRestart, deep);
    EXPECT_EQ(AddRestartAction(controller, context, &longPath), S_OK);
    ASSERT_EQ(controller.Tasks().size(), 1u);
    EXPECT_EQ(controller.Tasks()[0].GetLocation(), L"\\\\?\\" + deep);
    controller.Tasks().clear();

    FakeComponent noType(1, kRemoveAtRestart, L"C:\\a.exe");
    noType.typeAnswer = E_UNEXPECTED;
    // A failing getter's HRESULT is returned unchanged and named in the message, here 0x8000ffff
    // for the component type.
    EXPECT_EQ(AddRestartAction(controller, context, &noType), E_UNEXPECTED);
    // A drive the system does not know, and a registry path in a form the tasks do not take.
    FakeComponent noDrive(1, kRemoveAtRestart, L"Q:\\a.exe");
    // The unknown drive fails inside the task factory; only the Win32-facility prefix of its code
    // is checked below.
    EXPECT_NE(AddRestartAction(controller, context, &noDrive), S_OK);
    FakeComponent badKey(3, kRemoveAtRestart, L"HKEY_LOCAL_MACHINE\\SYSTEM\\abc");
    // The long hive name makes the registry factory throw, which AddTask reports with the
    // exception's text and turns into E_FAIL.
    EXPECT_EQ(AddRestartAction(controller, context, &badKey), E_FAIL);
    // A key Windows needs, whatever the engine says, and a name cut by a NUL.
    FakeComponent services(3, kRemoveAtRestart, L"HKLM\\SYSTEM\\CurrentControlSet\\Services");
    EXPECT_EQ(AddRestartAction(controller, context, &services),
              HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED));
    FakeComponent cut(3, kRemoveAtRestart, std::wstring(L"HKLM\\SOFTWARE\\X") + L'\0' + L"\\y");
    EXPECT_EQ(AddRestartAction(controller, context, &cut),
              HRESULT_FROM_WIN32(ERROR_INVALID_PARAMETER));
    // None of the five failures left a task behind.
    EXPECT_TRUE(controller.Tasks().empty());
    const std::vector<std::wstring> lines = captured.lines;
    // One error line per failure, none for the long path.
    ASSERT_EQ(lines.size(), 5u) << captured.text();
    EXPECT_EQ(
        lines[0],
        L"Error: failed to get component type when adding restart action (error 0x8000ffff)\n");
    EXPECT_EQ(lines[1].rfind(L"Error: failed to add restart action (error 0x8007", 0), 0u)
        << lines[1];
    EXPECT_EQ(lines[2], L"Error: failed to add restart action (RegKey format is not supported)\n");
    EXPECT_EQ(lines[3], L"Error: failed to add restart action (error 0x80070005)\n");
    EXPECT_EQ(lines[4], L"Error: failed to add restart action (error 0x80070057)\n");
}

TEST_F(Actions, ItemOutcomeLines) {
    FakeComponent cleaned(1, 3, L"C:\\gone.exe", L"remove", 0);
    FakeComponent failed(1, 3, L"C:\\stuck.exe", L"remove", 5);
    FakeComponent unreadable(1, 3, L"C:\\x.exe", L"remove", 0);
    unreadable.resultAnswer = E_FAIL;
    FakeComponent atRestart(1, kRemoveAtRestart, L"C:\\held.exe", L"remove", 3);
    // Cleaned, but not by removing a file: no "Removed" line.
    FakeComponent disinfected(1, 0, L"C:\\mended.exe", L"disinfected", 0);
    FakeComponent folder(8, 3, L"C:\\dropped", L"remove", 0);
    FakeComponent value(4, 3, L"HKCU\\Software\\X\\Run\\bad", L"remove", 0);
    FakeComponent member(1, 13, L"C:\\D\\d.zip", L"inner.zip->eicar.com", 0);
    FakeComponent notRewritten(1, 14, L"C:\\D\\e.zip", L"it holds encrypted members", 0);
    FakeComponent wholeArchive(1, 3, L"C:\\D\\e.zip", L"remove", 0);

    // The item's name and trailing space are printed as a message of their own before anything
    // else.
    const std::wstring name = L"Test.Threat ";
    const std::wstring gone = L"Removed file C:\\gone.exe\n";
    const struct {
        const char* name;
        std::vector<IUnknown*> components;
        bool hasList, reboot, anyActionBefore;
        std::vector<std::wstring> lines;  // after the name
        DWORD resultCode;
        bool anyActionAfter;
    } cases[] = {
        {"all cleaned",
         {&cleaned, &folder, &value},
         true,
         false,
         false,
         {L"Removal successful\n", gone, L"Removed folder C:\\dropped\n"},
         788,
         false},
        {"a failure is not undone by a later success",
         {&cleaned, &failed, &cleaned},
         true,
         false,
         false,
         {L"Removal failed\n", gone, gone},
         792,
         false},
        {"an unreadable result is reported between name and outcome",
         {&unreadable, &disinfected},
         true,
         false,
         false,
         {L"Error: GetDisinfectionResult failed\n", L"Removal successful\n"},
         788,
         false},
        {"members taken out of an archive, and an archive that had to go whole",
         {&member, &notRewritten, &wholeArchive},
         true,
         false,
         false,
         {L"Removal successful\n",
          L"Removed inner.zip->eicar.com from archive C:\\D\\d.zip, kept the other members\n",
          L"Could not rewrite archive C:\\D\\e.zip without its infected members (it holds "
          L"encrypted members)\n",
          L"Removed file C:\\D\\e.zip\n"},
         788,
         false},
        {"no components", {}, true, false, false, {L"Removal failed\n"}, 792, false},
        {"no component list", {}, false, false, false, {L"Removal failed\n"}, 792, false},
        {"queued for the restart",
         {&cleaned, &atRestart},
         true,
         true,
         false,
         {L"\n", gone},
         792,
         true},
        {"without the reboot flag nothing is queued",
         {&atRestart},
         true,
         false,
         false,
         {L"Removal failed\n"},
         792,
         false},
        {"an earlier item's actions do not hide this one's failure",
         {&failed},
         true,
         true,
         true,
         {L"Removal failed\n"},
         792,
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        captured.lines.clear();
        controller.Tasks().clear();
        // Zeroed per case because the result is only ever raised, and a higher code left by an
        // earlier case would hide this one's.
        context.outcome.resultCode = 0;
        FakeItem item;
        item.components.items = c.components;
        item.hasComponents = c.hasList;
        item.reboot = c.reboot;
        // anyAction is seeded from the case so that an earlier item's action can be shown to stay
        // set without making this item's failure look queued.
        bool anyAction = c.anyActionBefore;
        ProcessCleanupItem(context, &item, L"Test.Threat", controller, anyAction);
        // The name and its space are a message of their own, and so is the outcome.
        std::vector<std::wstring> expected = {name};
        expected.insert(expected.end(), c.lines.begin(), c.lines.end());
        EXPECT_EQ(captured.lines, expected);
        EXPECT_EQ(context.outcome.resultCode, c.resultCode);
        EXPECT_EQ(anyAction, c.anyActionAfter);
        // One task only when this item itself queued one: reboot set, an action after, and none
        // before; the last case has an earlier action but its failed component queues nothing.
        EXPECT_EQ(controller.Tasks().size(),
                  c.reboot && c.anyActionAfter && !c.anyActionBefore ? 1u : 0u);
    }
}

// One raw finding becomes, in order, a rename to the .SHS name, a driver-key delete, a delete of
// the renamed file and a delete of the original, all under the finding's threat name.
TEST_F(Actions, ARawFindingBecomesRenameDriverKeyAndTwoDeletes) {
    context.session.rawResults = std::make_unique<ScanList<RawResult>>(
        [](const RawResult& a, const RawResult& b) { return a.location == b.location; });
    context.session.rawResults->Add({L"Test.Rootkit", L"C:\\windows\\system32\\drivers\\drv.sys"});
    EXPECT_TRUE(AddRawResultActions(context, controller));
    const std::wstring location = L"\\\\?\\C:\\windows\\system32\\drivers\\drv.sys";
    const std::wstring device = DevicePath(L"C:\\windows\\system32\\drivers\\drv.sys");
    const struct {
        const wchar_t* command;
        std::wstring location;
        std::vector<std::wstring> parameters;
    } expected[] = {
        {L"RenameFile", location, {device, L"drv.sys.SHS"}},
        {L"DriverDeleteDriverKey", location, {device}},
        {L"DeleteFile", location + L".SHS", {device + L".SHS"}},
        {L"DeleteFile", location, {device}},
    };
    ASSERT_EQ(controller.Tasks().size(), 4u);
    for (size_t i = 0; i < 4; ++i) {
        const BootTaskComponent& task = controller.Tasks()[i];
        EXPECT_EQ(task.GetCommand(), expected[i].command) << i;
        EXPECT_EQ(task.GetLocation(), expected[i].location) << i;
        EXPECT_EQ(task.GetParameters(), expected[i].parameters) << i;
        EXPECT_EQ(task.GetThreatName(), L"Test.Rootkit") << i;
    }
    // The driver-key task marks the controller, which SaveRestartActions passes on when
    // registering the boot components.
    EXPECT_TRUE(controller.DriverTaskAdded());

    // A finding on a drive the system does not know ends the list with a cleanup failure.
    controller.Tasks().clear();
    context.session.rawResults->Clear();
    context.session.rawResults->Add({L"Test.Rootkit", L"Q:\\drv.sys"});
    context.session.rawResults->Add({L"Test.Rootkit", L"C:\\drv.sys"});
    EXPECT_FALSE(AddRawResultActions(context, controller));
    EXPECT_TRUE(controller.Tasks().empty());
    EXPECT_EQ(context.outcome.resultCode, 548u);
    // The captured output starts with the failed-add message; with the output not cleared, this
    // also shows the first part printed nothing.
    EXPECT_EQ(captured.text().rfind(L"Error: failed to add restart action (error 0x8007", 0), 0u)
        << captured.text();
}
