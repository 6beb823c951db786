// Export decoration of control.dll. Code compiled into the DLL (and into the tests that link the
// same objects) sees CONTROL_API as an export; the programs that link the DLL see an import.
#pragma once

#if defined(_WIN32)
#if defined(CONTROL_BUILD)
#define CONTROL_API __declspec(dllexport)
#else
#define CONTROL_API __declspec(dllimport)
#endif
#else
#define CONTROL_API __attribute__((visibility("default")))
#endif
