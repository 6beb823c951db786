// Expansion of %VARIABLE% references, shared by the registry helpers and the control library.
#pragma once

#include <string>

namespace veltrin {

// Expands %VARIABLE% references; false (and the text untouched) when the expansion fails.
bool ExpandEnvironment(const std::wstring& text, std::wstring& expanded);

}  // namespace veltrin
