// Reading values of config.xml.
#pragma once

namespace veltrin {

// A configuration boolean is true when it equals "1", "on", "yes" or "true" in any ASCII case;
// anything else, empty or missing included, is false.
bool ConfigBool(const char* value);

}  // namespace veltrin

#include <string>

namespace veltrin {

// The log file used when config.xml names none: "%TEMP%\Veltrin_" followed by the ASCII letters,
// digits and hyphens of the threat name ("cleaner" without a name), then ".log"; not expanded.
std::wstring DefaultLogPath(const char* threatName);

}  // namespace veltrin
