// Figures for the extension lists that the "ext" and "next" settings fill and empty: the time to
// add N distinct entries, to look each up, and to remove them all again. Run under Wine:
// bin/extension_list_bench.exe
#include "ScanContext.h"

#include <windows.h>

#include <cstdio>
#include <string>
#include <vector>

using namespace veltrin;

namespace {
double Seconds(LARGE_INTEGER from, LARGE_INTEGER to) {
    LARGE_INTEGER frequency;
    QueryPerformanceFrequency(&frequency);
    return double(to.QuadPart - from.QuadPart) / double(frequency.QuadPart);
}
}  // namespace

int main() {
    for (const size_t count : {size_t(20000), size_t(100000), size_t(1000000)}) {
        std::vector<std::wstring> entries;
        for (size_t i = 0; i < count; ++i) entries.push_back(L"X" + std::to_wstring(i));
        ExtensionList list;
        for (const wchar_t* builtIn : {L"EXE", L"OV?", L"XL?", L"."}) list.Add(builtIn);
        LARGE_INTEGER start, added, found, removed;
        QueryPerformanceCounter(&start);
        for (const std::wstring& entry : entries) list.Add(entry);
        QueryPerformanceCounter(&added);
        size_t hits = 0;
        for (const std::wstring& entry : entries) hits += list.Find(entry) != nullptr;
        QueryPerformanceCounter(&found);
        for (const std::wstring& entry : entries) list.Remove(entry);
        QueryPerformanceCounter(&removed);
        std::printf("%8zu entries: add %.3f s, find %.3f s (%zu found), remove %.3f s, %zu left\n",
                    count, Seconds(start, added), Seconds(added, found), hits,
                    Seconds(found, removed), list.Count());
    }
    return 0;
}
