// Reading values of config.xml.
#pragma once

#include <string>

namespace veltrin {

// A configuration boolean is true when it equals "1", "on", "yes" or "true" in any ASCII case;
// anything else, empty or missing included, is false.
bool ConfigBool(const char* value);

// The deepest nesting of elements in an XML text (up to its first NUL), read the way the
// configuration parser reads markup: comments, CDATA sections, declarations and other "<!" or "<?"
// constructs hold no elements, quoted attribute values are skipped, "/>" closes at once and "</"
// closes the innermost element. The parser recurses once per level, so a document is checked
// before it is parsed. Counting stops as soon as the depth passes limit.
int XmlNestingDepth(const char* text, int limit);

// The log file used when config.xml names none: "%TEMP%\Veltrin_" followed by the ASCII letters,
// digits and hyphens of the threat name ("cleaner" without a name), then ".log"; not expanded.
std::wstring DefaultLogPath(const char* threatName);

}  // namespace veltrin
