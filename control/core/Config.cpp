#include "Config.h"

#include "Text.h"

#include <cctype>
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

bool IsXmlSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
bool IsXmlNameChar(char c) {
    const unsigned char u = static_cast<unsigned char>(c);
    return std::isalnum(u) || u >= 127 || c == '_' || c == '-' || c == '.' || c == ':';
}

// Past the first occurrence of end at or after p; null when there is none.
const char* SkipPast(const char* p, const char* end) {
    const char* found = std::strstr(p, end);
    return found ? found + std::strlen(end) : nullptr;
}

// Past the closing quote of a value that starts at p; null when it is never closed.
const char* SkipQuoted(const char* p) {
    const char* end = std::strchr(p + 1, *p);
    return end ? end + 1 : nullptr;
}

bool StartsWithNoCase(const char* p, const char* word) {
    for (; *word != '\0'; ++p, ++word) {
        if (std::tolower(static_cast<unsigned char>(*p)) != *word) return false;
    }
    return true;
}

// Past an XML declaration that starts at p ("<?xml"). Only the values of version, encoding and
// standalone are read as quoted; anything else runs to white space or '>'.
const char* SkipDeclaration(const char* p) {
    p += 5;
    while (*p != '\0') {
        if (*p == '>') return p + 1;
        while (IsXmlSpace(*p)) ++p;
        if (StartsWithNoCase(p, "version") || StartsWithNoCase(p, "encoding") ||
            StartsWithNoCase(p, "standalone")) {
            while (IsXmlNameChar(*p)) ++p;
            while (IsXmlSpace(*p)) ++p;
            if (*p != '=') continue;
            ++p;
            while (IsXmlSpace(*p)) ++p;
            if (*p == '"' || *p == '\'') {
                p = SkipQuoted(p);
                if (p == nullptr) return nullptr;
            }
        } else {
            while (*p != '\0' && *p != '>' && !IsXmlSpace(*p)) ++p;
        }
    }
    return nullptr;
}

}  // namespace

int XmlNestingDepth(const char* text, int limit) {
    int depth = 0, deepest = 0;
    const char* p = text;
    while (p != nullptr && (p = std::strchr(p, '<')) != nullptr) {
        const unsigned char next = static_cast<unsigned char>(p[1]);
        if (next == '/') {
            if (depth > 0) --depth;
            p = SkipPast(p, ">");
        } else if (std::strncmp(p, "<!--", 4) == 0) {
            p = SkipPast(p + 4, "-->");
        } else if (std::strncmp(p, "<![CDATA[", 9) == 0) {
            p = SkipPast(p + 9, "]]>");
        } else if (StartsWithNoCase(p, "<?xml")) {
            p = SkipDeclaration(p);
        } else if (!(std::isalpha(next) || next == '_' || next >= 127)) {
            p = SkipPast(p + 1, ">");
        } else {
            if (++depth > deepest) deepest = depth;
            if (deepest > limit) return deepest;
            // To the end of the start tag; a '>' inside a quoted value does not end it.
            ++p;
            while (p != nullptr && *p != '\0' && *p != '>') {
                p = (*p == '"' || *p == '\'') ? SkipQuoted(p) : p + 1;
            }
            if (p == nullptr || *p == '\0') break;
            if (p[-1] == '/') --depth;
            ++p;
        }
    }
    return deepest;
}

bool ConfigBool(const char* value) {
    if (value == nullptr) return false;
    for (const char* word : {"1", "on", "yes", "true"}) {
        if (EqualsIgnoringAsciiCase(value, word)) return true;
    }
    return false;
}

std::wstring DefaultLogPath(const char* threatName) {
    const std::wstring wideName = threatName ? Utf8ToWideOrBytes(threatName) : L"cleaner";
    std::wstring path = L"%TEMP%\\Veltrin_";
    for (wchar_t c : wideName) {
        if ((c >= L'a' && c <= L'z') || (c >= L'A' && c <= L'Z') || (c >= L'0' && c <= L'9') ||
            c == L'-') {
            path.push_back(c);
        }
    }
    return path + L".log";
}

}  // namespace veltrin
