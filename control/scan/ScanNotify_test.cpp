/*
 * Unit tests for the scan notification object and its helpers, each driving a real ScanNotify
 * against a ScanContext whose output is captured as text. NotifyRun builds a fresh context, sink
 * and notify object per test, so nothing carries over between tests. The cases cover the wildcard
 * matcher, the ShouldScan decision, progress lines, the stop event seen through OnPoll, the error
 * lines chosen by engine code, and the reference count.
 */
#include "ScanNotify.h"

#include "ScanReport.h"
#include "ScopedHandles.h"
#include "CapturedOutput.h"

#include <gtest/gtest.h>

using namespace veltrin;

namespace {

// Member order matters: the context holds the sink declared before it, and the sink's callback
// writes into the captured text, which is read back with text().
struct NotifyRun {
    veltrin::test::CapturedOutput captured;
    OutputSink output;
    ScanContext context{output};
    ComPtr<ScanNotify> notify = ScanNotify::Create();
    NotifyRun() {
        output.SetCallback(&veltrin::test::CapturedOutput::Callback, &captured);
        // "OV?" shows that extension entries are wildcard patterns: the cases below expect a.ovl
        // to be scanned and a.ov to be skipped.
        for (const wchar_t* extension : {L"EXE", L"COM", L"OV?", L"."})
            context.settings.executableExtensions.Add(extension);
        context.settings.archiveExtensions.Add(L"ZIP");
    }
};

// An engine error report with a given object name and code.
class FakeError : public IQmxiError {
public:
    FakeError(std::wstring name, HRESULT code) : name_(std::move(name)), code_(code) {}
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID id, void** object) override {
        if (!IsEqualIID(id, IID_IQmxiError) && !IsEqualIID(id, IID_IUnknown)) return E_NOINTERFACE;
        *object = this;
        return S_OK;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return 1; }
    ULONG STDMETHODCALLTYPE Release() override { return 1; }
    HRESULT STDMETHODCALLTYPE GetObjectName(ULONG capacity, wchar_t* buffer,
                                            ULONG* needed) override {
        *needed = ULONG(name_.size() + 1);
        // Reports the length with its terminator and refuses a short buffer, which makes
        // ReadEngineText read a second time. The 600-character name below asks for 601 against a
        // first capacity of 260.
        if (capacity < *needed) return HRESULT(qmxi::kBufferTooSmall);
        wcscpy(buffer, name_.c_str());
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetErrorCode(HRESULT* code) override {
        *code = code_;
        return S_OK;
    }

private:
    std::wstring name_;
    HRESULT code_;
};

}  // namespace

// "*a*b" fails on "xxaxxbxa" because the name must end in b; "**.*" needs a dot somewhere, so
// "noext" fails; an empty pattern matches only an empty name.
TEST(WildcardMatch, QuestionMarkStarAndCase) {
    struct Case {
        const wchar_t* pattern;
        const wchar_t* name;
        bool matches;
    } cases[] = {
        {L"*.doc", L"Letter.DOC", true},
        {L"*.doc", L"letter.docx", false},
        {L"a?c", L"abc", true},
        {L"a?c", L"ac", false},
        {L"*", L"", true},
        {L"*a*b*", L"xxaxxbxx", true},
        {L"*a*b", L"xxaxxbxa", false},
        {L"", L"x", false},
        {L"**.*", L"noext", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(WildcardMatch(c.pattern, c.name), c.matches) << c.pattern << " " << c.name;
}

TEST(ScanNotify, ShouldScanByExtensionPatternAndSystemFiles) {
    NotifyRun run;
    // A full path matches only that path, case-insensitively, while a bare name matches in any
    // directory. So D:\any\SAM is scanned but D:\any\sentrixc.chk is not, even when named
    // explicitly.
    run.context.settings.systemFiles.Add(L"C:\\WINDOWS\\SYSTEM32\\CONFIG\\SAM");
    run.context.settings.systemFiles.Add(L"SENTRIXC.CHK");
    struct Case {
        const wchar_t* name;
        const wchar_t* pattern;
        bool explicitName;
        bool scan;
    } cases[] = {
        {L"C:\\t\\a.exe", L"", false, true},
        {L"C:\\t\\a.xyz", L"", false, false},
        {L"C:\\t\\noext", L"", false, true},
        {L"C:\\t\\dot.", L"", false, true},
        {L"C:\\t\\a.ovl", L"", false, true},
        {L"C:\\t\\a.ov", L"", false, false},
        {L"C:\\t\\a.zip", L"", false, true},
        {L"C:\\t\\a.xyz", L"", true, true},
        {L"C:\\t\\a.xyz", L"*.XYZ", false, true},
        {L"C:\\t\\a.exe", L"*.doc", false, false},
        {L"c:\\windows\\system32\\config\\sam", L"", true, false},
        {L"D:\\any\\sentrixc.chk", L"", true, false},
        {L"D:\\any\\SAM", L"", true, true},
        // Members of archives: the extension is the member's own.
        {L"C:\\t\\payload.gz->payload", L"", false, true},
        {L"C:\\t\\a.zip->dir/eicar", L"", false, true},
        {L"C:\\t\\a.zip->dir/notes.txt", L"", false, false},
        {L"C:\\t\\a.tar.gz->a.tar->x.com", L"", false, true},
        {L"C:\\t\\x.com.d\\a.zip->readme.txt", L"", false, false},
        // Names an extractor writes out as Windows names files.
        {L"C:\\t\\a.zip->eicar.com ", L"", false, true},
        {L"C:\\t\\a.zip->eicar.com::$DATA", L"", false, true},
        {L"C:\\t\\a.zip->eicar.com. . ", L"", false, true},
        {L"C:\\t\\a.zip->notes.txt::$DATA", L"", false, false},
    };
    // Cases rely on rules the test shows. An explicit name or a matching pattern overrides the
    // extension list, and a pattern that does not match skips the file. For an archive member only
    // the text after the last "->" counts. Trailing spaces, dots and "::$DATA" are dropped before
    // the extension is taken.
    for (const Case& c : cases) {
        run.context.object.pattern = c.pattern;
        run.context.object.explicitName = c.explicitName;
        EXPECT_EQ(run.notify->ShouldScan(&run.context, c.name),
                  HRESULT(c.scan ? qmxi::kNotifyContinue : qmxi::kNotifySkip))
            << c.name << " " << c.pattern;
        // ShouldScan consumes the pattern and the explicit flag, so the context is clean for the
        // next case.
        EXPECT_TRUE(run.context.object.pattern.empty())
            << "objects inside the file need the extension test";
        EXPECT_FALSE(run.context.object.explicitName);
    }
    // allFiles scans any extension; the memory scan flag also lets any name through, as set by
    // ScanMemoryArea.
    run.context.settings.allFiles = true;
    EXPECT_EQ(run.notify->ShouldScan(&run.context, L"C:\\t\\a.xyz"),
              HRESULT(qmxi::kNotifyContinue));
    run.context.settings.allFiles = false;
    run.context.state.memoryScanInProgress = true;
    EXPECT_EQ(run.notify->ShouldScan(&run.context, L"process.xyz"), HRESULT(qmxi::kNotifyContinue));
}

// With verbosity everyObject, only objects that will be scanned and whose progress is not yet
// shown get a line, so the skipped file and the second exe leave nothing.
TEST(ScanNotify, ProgressLinesInPipeOrDebugMode) {
    NotifyRun run;
    run.context.settings.verbosity = Verbosity::everyObject;
    run.notify->ShouldScan(&run.context, L"C:\\t\\a.exe");
    run.notify->ShouldScan(&run.context, L"C:\\t\\skipped.xyz");
    run.context.object.progressShown = true;
    run.notify->ShouldScan(&run.context, L"C:\\t\\again.exe");
    EXPECT_EQ(run.captured.text(), L"\tC:\\t\\a.exe\n");
}

// The answer of the polls once it is `wanted`, or the last answer after five seconds of them. The
// event is looked for once per probe interval of the system's tick count, which Wine's server
// moves on: under load it may lag behind the time slept, so the poll is repeated.
HRESULT PollUntil(NotifyRun& run, HRESULT wanted) {
    HRESULT answer = run.notify->OnPoll(&run.context);
    for (int i = 0; i < 500 && answer != wanted; ++i) {
        Sleep(10);
        answer = run.notify->OnPoll(&run.context);
    }
    return answer;
}

// The stop event is global by name: the first poll continues because it does not exist yet, and
// once it exists ShouldScan answers stop as well as OnPoll.
TEST(ScanNotify, StopEventStopsTheScanAtAProbe) {
    NotifyRun run;
    EXPECT_EQ(run.notify->OnPoll(&run.context), HRESULT(qmxi::kNotifyContinue));
    UniqueHandle event(CreateEventW(nullptr, TRUE, FALSE, StopEventName().c_str()));
    ASSERT_TRUE(event);
    EXPECT_EQ(PollUntil(run, HRESULT(qmxi::kNotifyStop)), HRESULT(qmxi::kNotifyStop));
    EXPECT_EQ(run.notify->ShouldScan(&run.context, L"C:\\a.exe"), HRESULT(qmxi::kNotifyStop));
    // Closing the test's only handle lets the named event go away, after which the polls go back
    // to continue.
    event.reset();
    EXPECT_EQ(PollUntil(run, HRESULT(qmxi::kNotifyContinue)), HRESULT(qmxi::kNotifyContinue));
}

// Each case gets its own NotifyRun, so the captured text holds that case's line alone; an unknown
// code is shown in lower-case hex inside the message.
TEST(ScanNotify, ErrorLinesByCode) {
    struct Case {
        DWORD code;
        std::wstring line;
    } cases[] = {
        {0xA0040202, L"Could not check X (virus scan failed)\n"},
        {0x8007000E, L"Could not check X (out of memory)\n"},
        {0x80030070, L"Out of disk space checking X\n"},
        {0xA004020F, L"Could not check X (format not supported)\n"},
        {0xA0040210, L"Could not open X\n"},
        {0xA0040211, L"X is compressed\n"},
        {0xA0040212, L"Password protected file X\n"},
        {0xA004021A, L"Could not check X (corrupt)\n"},
        {0xA0040225, L"Could not check X (part of multi volume archive)\n"},
        {0xA0040231, L"Aborted checking X - appears to be a 'zip bomb'\n"},
        {0xA0040237, L"Could not check X (archive files nested too deeply)\n"},
        {0x2004021F, L"Could not check X - invalid temporary directory\n"},
        {0xA0049999, L"Could not check X (unexpected error [0xa0049999])\n"},
    };
    for (const Case& c : cases) {
        NotifyRun run;
        FakeError error(L"X", HRESULT(c.code));
        EXPECT_EQ(run.notify->OnError(&run.context, IID_IQmxiError, &error),
                  HRESULT(qmxi::kNotifySkip));
        EXPECT_EQ(run.captured.text(), c.line);
    }
    NotifyRun run;
    const std::wstring longName(600, L'n');
    FakeError error(longName, HRESULT(qmxi::kOpenFailed));
    run.notify->OnError(&run.context, IID_IQmxiError, &error);
    EXPECT_EQ(run.captured.text(), L"Could not open " + longName + L"\n")
        << "long names are read whole";
    // An error reported under any other interface id is refused, and OnError answers E_INVALIDARG
    // for it.
    EXPECT_EQ(run.notify->OnError(&run.context, IID_IQmxiDetection, &error), E_INVALIDARG);
}

TEST(ScanNotify, ReferenceCountAndInterfaces) {
    ScanNotify* notify = new ScanNotify;  // made with one reference, its maker's
    void* object = nullptr;
    EXPECT_EQ(notify->QueryInterface(IID_IQmxiNotify, &object), S_OK);
    EXPECT_EQ(object, notify);
    EXPECT_EQ(notify->QueryInterface(IID_IUnknown, &object), S_OK);
    EXPECT_EQ(notify->QueryInterface(IID_IQmxiEngine, &object), E_NOINTERFACE);
    // A null out-pointer is refused with E_INVALIDARG. The failed queries add no reference, so the
    // count is 1 from construction plus 2 from the successful queries: AddRef answers 4 and four
    // releases reach 0.
    EXPECT_EQ(notify->QueryInterface(IID_IQmxiNotify, nullptr), E_INVALIDARG);
    // The counts themselves are what this test checks, so the calls are made by hand.
    EXPECT_EQ(notify->AddRef(), 4u);
    EXPECT_EQ(notify->Release(), 3u);
    EXPECT_EQ(notify->Release(), 2u);
    EXPECT_EQ(notify->Release(), 1u);
    EXPECT_EQ(notify->Release(), 0u);
}
