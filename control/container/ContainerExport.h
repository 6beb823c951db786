// Calling convention and export decoration of the container, checksum and cipher functions.
// The format code builds for Windows (exported from control.dll, stdcall on i686) and natively on
// Linux for the sanitizer and fuzz runs, where there is no calling convention to pick.
#pragma once

#include "ControlApi.h"

#if defined(_WIN32)
#include <windows.h>
#else
#ifndef WINAPI
#define WINAPI
#endif
#endif
