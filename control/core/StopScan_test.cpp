// The stop request is process-wide and never cleared, so it has a test program of its own.
#include "TamberControl.h"

#include "CapturedOutput.h"

#include <gtest/gtest.h>

#include <thread>

TEST(StopScan, SetsBothFlagsFromAnyThreadAndCloseLogReportsIt) {
    veltrin::test::CapturedOutput captured;
    TamberControl control;
    TamberControl other;
    EXPECT_FALSE(control.ShouldWeStop());
    DWORD result = 1;
    std::thread([&] { result = control.StopScan(123456); }).join();
    EXPECT_EQ(result, 0u);
    EXPECT_TRUE(control.ShouldWeStop());
    EXPECT_FALSE(other.ShouldWeStop());  // the object flag is per object

    // The process-wide flag reaches every object's closing lines.
    other.SetPrintfCallback(&veltrin::test::CapturedOutput::Callback, &captured);
    other.CloseLog();
    EXPECT_EQ(captured.text(), L"\nScan stopped by user.\nScan completed.\n");
}
