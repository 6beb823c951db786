#include "Config.h"

#include <cstring>

namespace veltrin {

namespace {
bool EqualsIgnoringAsciiCase(const char* a, const char* b) {
    for (; *a != '\0' && *b != '\0'; ++a, ++b) {
        char x = *a, y = *b;
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return *a == *b;
}
}  // namespace

bool ConfigBool(const char* value) {
    if (value == nullptr) return false;
    for (const char* word : {"1", "on", "yes", "true"}) {
        if (EqualsIgnoringAsciiCase(value, word)) return true;
    }
    return false;
}

}  // namespace veltrin
