// The control object's boot component operations: the library's own copies of the shared code
// that the front end compiles in as well.
#include "TamberControl.h"

#include "BootComponents.h"

DWORD TamberControl::RunCommand(const wchar_t* commandLine) {
    return veltrin::RunCommand(commandLine);
}

DWORD TamberControl::InstallBTComponents(bool withDriver) {
    return veltrin::InstallBTComponents(withDriver);
}

DWORD TamberControl::UninstallBTComponents() { return veltrin::UninstallBTComponents(); }
