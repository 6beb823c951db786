// The fixture of the tests that run the front end as an administrator would: a tool folder of its
// own with programs of the build and an engine, %TEMP% (where the front end's log goes) in a
// scratch folder, and a folder of files to scan.
#pragma once

#include "TestSupport.h"

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>

namespace veltrin::test {

class ToolFolderTest : public ::testing::Test {
protected:
    ScratchFolder tool;
    ScratchFolder temp;
    ScratchFolder files;
    ScopedEnvironment tempVariable{L"TEMP", temp.path().substr(0, temp.path().size() - 1)};

    // Copies the programs from the build, then the engine: the test engine (whose definitions
    // make it answer what a test needs) or the shipped one.
    void Install(std::initializer_list<const wchar_t*> programs, bool testEngine) {
        for (const wchar_t* file : programs) {
            ASSERT_TRUE(CopyFileW((BinFolder() + file).c_str(), (tool / file).c_str(), FALSE))
                << Narrow(file);
        }
        const std::wstring engine = testEngine ? BinFolder() + L"qmxi-test\\" : BinFolder();
        for (const wchar_t* file : {L"qmxi.dll", L"qmxi.dat"}) {
            ASSERT_TRUE(CopyFileW((engine + file).c_str(), (tool / file).c_str(), FALSE))
                << Narrow(file);
        }
    }
    std::string FilesArea() const {
        return "<scan area=\"file\">" + Narrow(files.path()) + "</scan>";
    }
    ProcessResult Run(const std::wstring& arguments = L"") {
        return RunProcess(L"\"" + (tool / L"cli.exe") + L"\" " + arguments, tool.path());
    }
    std::string Log() { return ReadFileBytes(temp / L"Veltrin_Test.log"); }
    // The report line of a detection in one of the files.
    std::string Found(const char* kind, const char* threat, const std::wstring& file) {
        return std::string(">>> ") + kind + " '" + threat + "' found in file " +
               Narrow(files / file) + "\r\n";
    }
};

}  // namespace veltrin::test
