// The engine's threat definitions: what each threat looks like (byte patterns, whole-object
// hashes), how it is disinfected, and which parts of the system belong to it. They are written as
// readable text (see data/qmxi.defs for the language) and parsed when the engine loads its data.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "Sha256.h"

namespace qmxi {

// A byte pattern; bytes whose mask is 0 match anything. Its first byte must lie at an offset in
// [minStart, maxStart] of the object.
struct Pattern {
    std::vector<uint8_t> bytes;
    std::vector<uint8_t> mask;
    uint64_t minStart = 0;
    uint64_t maxStart = UINT64_MAX;
};

struct HashSignature {
    Sha256Digest digest{};
    bool hasSize = false;
    uint64_t size = 0;
};

// One step of a disinfection recipe. Offsets of the "match" kinds count from the first byte of
// the threat's first pattern match.
struct DisinfectStep {
    enum Kind {
        TruncateAtMatch,  // cut the object at the match: an appended body goes
        TruncateStored,   // cut it to the 32-bit little-endian length stored at match + delta
        Restore,          // write the given bytes at a fixed offset
        RestoreFrom,      // copy `length` bytes kept at match + delta back to a fixed offset
    };
    Kind kind = TruncateAtMatch;
    uint64_t offset = 0;
    int64_t delta = 0;
    uint32_t length = 0;
    std::vector<uint8_t> bytes;
};

// A part of the system that belongs to a threat and goes when the threat is cleaned up.
struct Part {
    enum Kind {
        Object,  // the object the threat was found in (for an archive member: the archive)
        File,
        Folder,
        RegKey,    // "HKLM\...": the key and everything below it
        RegValue,  // "HKLM\...\name": the value
        SetValue,  // "HKLM\...\name" set to `text` (a hijacked setting put back)
        Process,   // running programs of this image file name
    };
    Kind kind = Object;
    std::string path;  // UTF-8; may hold %environment% references
    std::string text;
    bool atRestart = false;  // can only go while Windows is not running (a loaded driver's key)
};

struct PuaInfo {
    uint32_t kind = 0;  // 0: not a PUA
    uint32_t locationType = 1;
    uint32_t categoryCode = 0;
    std::string categoryName;
    bool fullScanAdvised = false;
    bool countsAsPua = true;
    bool secondary = false;
};

struct Threat {
    std::string name;
    int32_t type = 1;
    std::vector<Pattern> patterns;
    std::vector<HashSignature> hashes;
    uint64_t minSize = 0;
    uint64_t maxSize = UINT64_MAX;
    std::vector<DisinfectStep> recipe;  // empty: cannot be disinfected
    bool removable = true;
    std::vector<Part> parts;
    PuaInfo pua;
};

// An object whose file name matches `namePattern` ('?' and '*', any case) is not scanned: the
// engine reports `code` for it instead. Lets a data set make the engine answer a given error.
struct ErrorRule {
    std::string namePattern;
    uint32_t code = 0;
};

struct Definitions {
    std::string version;
    uint32_t date = 0;
    std::vector<Threat> threats;
    std::vector<ErrorRule> errorRules;
};

// Limits that keep a hostile source from costing unbounded time or memory.
constexpr size_t kMaxPatternBytes = 1024;
constexpr size_t kMinPatternRun = 3;  // literal bytes in a row that every pattern must hold
constexpr size_t kMaxNameBytes = 255;

// Parses definition source text a line at a time, so that a large source never has to be held
// whole. The first error stops the parse; later lines are ignored.
class DefinitionsParser {
public:
    DefinitionsParser();
    ~DefinitionsParser();
    // One line, without its line feed. False once an error was met.
    bool AddLine(const char* text, size_t length);
    // Ends the source. On failure answers false with "line N: reason" in `error`, and `out` is
    // left empty.
    bool Finish(Definitions& out, std::string& error);

private:
    struct State;
    void Line();

    std::unique_ptr<State> state_;
    size_t lineNumber_ = 0;
    std::string error_;
};

// Parses definition source text. On failure answers false with "line N: reason" in `error`, and
// `out` is left empty.
bool ParseDefinitions(const char* text, size_t length, Definitions& out, std::string& error);

// '?' matches one character, '*' any run; ASCII letters compare without regard to case.
bool WildcardMatch(const std::string& pattern, const std::string& text);

}  // namespace qmxi
