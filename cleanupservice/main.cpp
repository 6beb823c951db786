// PXRCleanupService.exe: the reboot clean-up service. Its command line is not looked at.
#include "CleanupServiceModule.h"

int wmain() { return veltrin::RunCleanupServiceProgram(); }
