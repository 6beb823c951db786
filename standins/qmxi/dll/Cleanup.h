// Removing the parts of the system that belong to a threat that was found: the objects it was
// found in, and the files, folders, registry keys and values and processes its definition names.
// What cannot go while Windows runs (a file in use, a part marked for the restart) is reported
// for the restart instead.
#pragma once

#include <string>
#include <vector>

#include "Definitions.h"
#include "Objects.h"

namespace qmxi {

// An object a threat was found in, as the cleanup needs it.
struct FoundObject {
    std::wstring path;  // the file (for an archive member: the archive)
    ObjectKind kind = ObjectKind::File;
    bool disinfected = false;
    // An archive written again without these members (their names below the archive).
    std::vector<std::wstring> removedMembers;
    // Why an archive could not be written again without its infected members.
    std::wstring notRewritten;
};

std::vector<ComponentResult> RemoveThreatParts(const Threat& threat,
                                               const std::vector<FoundObject>& objects);

// Whether a registry key or value that a part names is present now.
bool RegistryPartPresent(const Part& part);

// Parts' paths may hold environment references.
std::wstring ExpandPath(const std::string& utf8);

}  // namespace qmxi
