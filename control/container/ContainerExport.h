// Calling convention and export decoration of the container, checksum and cipher functions.
// The format code builds for Windows (stdcall on i686) and natively on Linux for the sanitizer and
// fuzz runs, where there is no calling convention to pick. Only control.dll exports the functions
// by name: its copy of the objects is compiled with CONTAINER_EXPORTS; every other user (the
// engine, the writer tool, the tests) links a copy without export decoration.
#pragma once

#if defined(_WIN32)
#include <windows.h>
#if defined(CONTAINER_EXPORTS)
#define CONTAINER_API __declspec(dllexport)
#else
#define CONTAINER_API
#endif
#else
#define CONTAINER_API __attribute__((visibility("default")))
#ifndef WINAPI
#define WINAPI
#endif
#endif
