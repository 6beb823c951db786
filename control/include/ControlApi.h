// Export decoration of control.dll. Code compiled into the DLL (control_core and control_scan,
// which define CONTROL_BUILD for themselves) sees CONTROL_API as an export; code that links those
// static libraries directly (the control's tests and helper programs, which get CONTROL_STATIC
// from them) sees no decoration; the programs that link the DLL see an import.
#pragma once

#if defined(CONTROL_BUILD)
#define CONTROL_API __declspec(dllexport)
#elif defined(CONTROL_STATIC)
#define CONTROL_API
#else
#define CONTROL_API __declspec(dllimport)
#endif
