// The stop request is process-wide and never cleared, so it has a test program of its own.
#include "TamberControl.h"

#include "Text.h"

#include <gtest/gtest.h>

#include <thread>

namespace {
struct Captured {
    std::wstring text;
    static void Callback(void* context, const wchar_t* format, va_list args) {
        static_cast<Captured*>(context)->text += veltrin::FormatWideV(format, args);
    }
};
}  // namespace

TEST(StopScan, SetsBothFlagsFromAnyThreadAndCloseLogReportsIt) {
    Captured captured;
    TamberControl control;
    TamberControl other;
    EXPECT_FALSE(control.ShouldWeStop());
    DWORD result = 1;
    std::thread([&] { result = control.StopScan(123456); }).join();
    EXPECT_EQ(result, 0u);
    EXPECT_TRUE(control.ShouldWeStop());
    EXPECT_FALSE(other.ShouldWeStop());  // the object flag is per object

    // The process-wide flag reaches every object's closing lines.
    other.SetPrintfCallback(&Captured::Callback, &captured);
    other.CloseLog();
    EXPECT_EQ(captured.text, L"\nScan stopped by user.\nScan completed.\n");
}
