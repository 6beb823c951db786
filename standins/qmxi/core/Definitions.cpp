/*
 * Turns definition source text into Definitions, one line at a time. Tokenise splits each line
 * into words and decoded quoted strings, DefinitionsParser::Line dispatches on the first word, and
 * the Parse helpers turn the remaining tokens into patterns, hashes, recipe steps, parts and PUA
 * fields, throwing ParseError at the first fault. AddLine catches that error, prefixes the line
 * number and refuses every later line, so Finish hands over either the whole set or an empty one.
 * Lines between 'threat' and 'end' build the current threat in the parser's State; all other lines
 * set file-wide fields or error rules, whose name patterns WildcardMatch tests.
 */
#include "Definitions.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <string_view>
#include <utility>

namespace qmxi {
namespace {

// A word of a line, or the text of a quoted string with its escapes undone (then it lies in the
// parser's buffer of decoded strings, not in the line).
struct Token {
    // Points either into the line given to Tokenise or into the decoded buffer, so it stays valid
    // only until the next Tokenise call.
    std::string_view text;
    bool quoted = false;
};

std::string Quote(std::string_view text) { return "'" + std::string(text) + "'"; }

// Thrown by every parse helper and caught only in AddLine, which turns it into the "line N:
// reason" text.
class ParseError {
public:
    explicit ParseError(std::string reason) : reason_(std::move(reason)) {}
    const std::string& reason() const { return reason_; }

private:
    std::string reason_;
};

// A table rather than comparisons: digits and letters come in no predictable order (a million
// digests are read at every load), which would make each comparison a mispredicted branch.
const std::array<int8_t, 256> kHexValues = [] {
    std::array<int8_t, 256> values{};
    // Every byte starts at -1, so any character other than 0-9, a-f and A-F reads as not hex.
    values.fill(-1);
    for (int d = 0; d < 10; ++d) values['0' + d] = int8_t(d);
    for (int d = 0; d < 6; ++d) values['a' + d] = values['A' + d] = int8_t(10 + d);
    return values;
}();

// Casts through unsigned char so that bytes above 127 index the table instead of a negative
// position.
int HexValue(char c) { return kHexValues[static_cast<unsigned char>(c)]; }

// Splits one line into words and quoted strings; '#' outside quotes starts a comment. Decoded
// strings go to `decoded`, which holds room for the whole line so that no view into it moves.
void Tokenise(std::string_view line, std::vector<Token>& tokens, std::string& decoded) {
    tokens.clear();
    decoded.clear();
    // A decoded string is never longer than the quoted text it comes from, since each decoded byte
    // uses at least one line character, so this reservation means no push_back reallocates and
    // earlier views stay valid.
    decoded.reserve(line.size());
    size_t i = 0;
    while (i < line.size()) {
        const char c = line[i];
        if (c == ' ' || c == '\t' || c == '\r') {
            ++i;
        } else if (c == '#') {
            break;
        } else if (c == '"') {
            // Where this string's bytes begin in `decoded`; the token views only what is added
            // from here on.
            const size_t from = decoded.size();
            ++i;
            bool closed = false;
            while (i < line.size()) {
                char d = line[i++];
                if (d == '"') {
                    closed = true;
                    break;
                }
                // Only \\, \" and \xNN are escapes: every other backslash stands for itself,
                // so that paths read as they are written.
                if (d == '\\' && i < line.size()) {
                    const char e = line[i];
                    // hi and lo are set only for \xNN with two more characters on the line: \x41
                    // gives 4 and 1 and so the byte 0x41, while a short or non-hex form such as
                    // \x4 at the line's end leaves lo at -1.
                    const int hi = e == 'x' && i + 1 < line.size() ? HexValue(line[i + 1]) : -1;
                    const int lo = hi >= 0 && i + 2 < line.size() ? HexValue(line[i + 2]) : -1;
                    if (e == '\\' || e == '"') {
                        d = e;
                        ++i;
                    } else if (lo >= 0) {
                        d = char(hi * 16 + lo);
                        i += 3;
                    }
                }
                decoded.push_back(d);
            }
            // Reached when the line ends inside the string; an escaped quote does not close it.
            if (!closed) throw ParseError("unterminated string");
            tokens.push_back(Token{std::string_view(decoded).substr(from), true});
        } else {
            // A bare word runs up to whitespace, a quote or '#', so ab"cd" yields the word ab and
            // then a quoted string.
            const size_t from = i;
            while (i < line.size() && line[i] != ' ' && line[i] != '\t' && line[i] != '\r' &&
                   line[i] != '"' && line[i] != '#') {
                ++i;
            }
            tokens.push_back(Token{line.substr(from, i - from), false});
        }
    }
}

// Parses an unquoted unsigned number no greater than max. A leading sign is refused first because
// strtoull would accept '-1' and wrap it. Base 0 lets strtoull read 0x hex and leading-zero octal,
// so 0x10 and 020 both give 16; trailing characters, overflow (errno) and values above max each
// throw.
uint64_t ParseNumber(const Token& token, uint64_t max = UINT64_MAX) {
    const std::string_view s = token.text;
    if (token.quoted || s.empty() || s[0] == '-' || s[0] == '+') {
        throw ParseError(Quote(s) + " is not a number");
    }
    // strtoull needs a terminated string, which a view into the line is not.
    const std::string digits(s);
    errno = 0;
    char* end = nullptr;
    const unsigned long long value = std::strtoull(digits.c_str(), &end, 0);
    if (errno != 0 || end == nullptr || *end != '\0' || value > max) {
        throw ParseError(Quote(s) + " is not a number in range");
    }
    return value;
}

// Takes an optional '-' and a magnitude up to INT64_MAX, so -8 becomes 8 negated; '--8' fails
// because the magnitude then starts with a sign.
int64_t ParseSigned(const Token& token) {
    const std::string_view s = token.text;
    if (!s.empty() && s[0] == '-') {
        Token magnitude{s.substr(1), false};
        return -static_cast<int64_t>(ParseNumber(magnitude, uint64_t(INT64_MAX)));
    }
    return static_cast<int64_t>(ParseNumber(token, uint64_t(INT64_MAX)));
}

bool ParseBool(const Token& token) {
    if (token.text == "yes" || token.text == "1" || token.text == "true") return true;
    if (token.text == "no" || token.text == "0" || token.text == "false") return false;
    throw ParseError(Quote(token.text) + " is not yes or no");
}

// Only quoted strings carry text; maxBytes counts decoded bytes, and a zero byte (reachable
// through \x00) is refused.
std::string ParseText(const Token& token, size_t maxBytes) {
    if (!token.quoted) throw ParseError(Quote(token.text) + " must be a quoted string");
    if (token.text.size() > maxBytes) throw ParseError("string too long");
    if (token.text.find('\0') != std::string_view::npos)
        throw ParseError("string holds a zero byte");
    return std::string(token.text);
}

// Hex digits (any even number of them in one word) as bytes.
void AppendHex(std::string_view word, std::vector<uint8_t>& bytes) {
    // Each pair of characters becomes one byte, so 'cafe' gives 0xCA 0xFE; both digits are checked
    // before the byte is added.
    if (word.size() % 2 != 0) throw ParseError("odd number of hex digits in " + Quote(word));
    for (size_t i = 0; i < word.size(); i += 2) {
        const int hi = HexValue(word[i]);
        const int lo = HexValue(word[i + 1]);
        if (hi < 0 || lo < 0) throw ParseError(Quote(word) + " is not hex");
        bytes.push_back(uint8_t(hi * 16 + lo));
    }
}

// "@N", "@N-M" or "@N-*": where the pattern's first byte may lie.
void ParsePlacement(std::string_view word, Pattern& pattern) {
    // Drops the '@'; with no dash the whole rest is the start. '@0-64' gives minStart 0 and
    // maxStart 64, '@7' gives 7 and 7, '@3-*' gives 3 and no upper bound; an empty number, as in
    // '@' or '@-5', throws.
    const std::string_view body = word.substr(1);
    const size_t dash = body.find('-');
    pattern.minStart = ParseNumber(Token{body.substr(0, dash), false});
    if (dash == std::string_view::npos) {
        pattern.maxStart = pattern.minStart;
    } else if (body.substr(dash + 1) == "*") {
        pattern.maxStart = UINT64_MAX;
    } else {
        pattern.maxStart = ParseNumber(Token{body.substr(dash + 1), false});
        if (pattern.maxStart < pattern.minStart) throw ParseError("placement range is reversed");
    }
}

Pattern ParsePattern(const std::vector<Token>& tokens) {
    Pattern pattern;
    size_t i = 1;
    if (i < tokens.size() && !tokens[i].quoted && !tokens[i].text.empty() &&
        tokens[i].text[0] == '@') {
        ParsePlacement(tokens[i].text, pattern);
        ++i;
    }
    // Room for every byte the words give, so that the pattern is not grown a byte at a time.
    size_t expected = 0;
    for (size_t k = i; k < tokens.size(); ++k) {
        expected += tokens[k].quoted ? tokens[k].text.size() : (tokens[k].text.size() + 1) / 2;
    }
    // Capped so that a very long line reserves at most one byte past the limit checked in the
    // loop.
    expected = std::min(expected, kMaxPatternBytes + 1);
    pattern.bytes.reserve(expected);
    pattern.mask.reserve(expected);
    for (; i < tokens.size(); ++i) {
        const Token& t = tokens[i];
        if (t.quoted) {
            pattern.bytes.insert(pattern.bytes.end(), t.text.begin(), t.text.end());
        } else if (t.text == "??") {
            pattern.bytes.push_back(0);
        } else {
            AppendHex(t.text, pattern.bytes);
        }
        pattern.mask.resize(pattern.bytes.size(), !t.quoted && t.text == "??" ? 0 : 1);
        if (pattern.bytes.size() > kMaxPatternBytes) throw ParseError("pattern too long");
    }
    if (pattern.bytes.empty()) throw ParseError("empty pattern");
    size_t run = 0, best = 0;
    for (uint8_t m : pattern.mask) {
        run = m ? run + 1 : 0;
        if (run > best) best = run;
    }
    if (best < kMinPatternRun) throw ParseError("pattern needs 3 literal bytes in a row");
    return pattern;
}

// t[0] is 'disinfect' and t[1] the step kind, which the caller guarantees exists; each kind checks
// its exact token count, so an extra or missing value falls through to the unknown-step error.
DisinfectStep ParseStep(const std::vector<Token>& t) {
    DisinfectStep step;
    const std::string_view kind = t[1].text;
    if (kind == "truncate-at-match" && t.size() == 2) {
        step.kind = DisinfectStep::TruncateAtMatch;
    } else if (kind == "truncate-stored" && t.size() == 3) {
        step.kind = DisinfectStep::TruncateStored;
        step.delta = ParseSigned(t[2]);
    } else if (kind == "restore" && t.size() >= 4) {
        step.kind = DisinfectStep::Restore;
        step.offset = ParseNumber(t[2]);
        for (size_t i = 3; i < t.size(); ++i) {
            if (t[i].quoted) {
                step.bytes.insert(step.bytes.end(), t[i].text.begin(), t[i].text.end());
            } else {
                AppendHex(t[i].text, step.bytes);
            }
            if (step.bytes.size() > kMaxPatternBytes) throw ParseError("restore bytes too long");
        }
    } else if (kind == "restore-from" && t.size() == 5) {
        step.kind = DisinfectStep::RestoreFrom;
        step.offset = ParseNumber(t[2]);
        step.delta = ParseSigned(t[3]);
        // A copy length is bounded by kMaxPatternBytes, the same limit as restore bytes.
        step.length = uint32_t(ParseNumber(t[4], kMaxPatternBytes));
    } else {
        throw ParseError("unknown disinfect step " + Quote(kind) + " or wrong arguments");
    }
    return step;
}

// The `text` lambda consumes the next token as a quoted string of at most 1024 bytes, so setvalue
// reads its path and then its value in that order. After the path only a bare 'at-restart' may
// follow; anything else throws.
Part ParsePart(const std::vector<Token>& t) {
    Part part;
    const std::string_view kind = t[1].text;
    size_t next = 2;
    auto text = [&]() {
        if (next >= t.size()) throw ParseError("part " + Quote(kind) + " needs a quoted path");
        return ParseText(t[next++], 1024);
    };
    if (kind == "object") {
        part.kind = Part::Object;
    } else if (kind == "file") {
        part.kind = Part::File;
        part.path = text();
    } else if (kind == "folder") {
        part.kind = Part::Folder;
        part.path = text();
    } else if (kind == "regkey") {
        part.kind = Part::RegKey;
        part.path = text();
    } else if (kind == "regvalue") {
        part.kind = Part::RegValue;
        part.path = text();
    } else if (kind == "setvalue") {
        part.kind = Part::SetValue;
        part.path = text();
        part.text = text();
    } else if (kind == "process") {
        part.kind = Part::Process;
        part.path = text();
    } else {
        throw ParseError("unknown part " + Quote(kind));
    }
    if (part.kind != Part::Object && part.path.empty()) throw ParseError("empty part path");
    if (next < t.size() && !t[next].quoted && t[next].text == "at-restart") {
        part.atRestart = true;
        ++next;
    }
    if (next != t.size()) throw ParseError("unexpected " + Quote(t[next].text) + " after part");
    return part;
}

// 'category' takes a code and a name; every other field takes exactly one value, and that count is
// checked before the field name is looked at.
void ParsePua(const std::vector<Token>& t, PuaInfo& pua) {
    const std::string_view field = t[1].text;
    if (field == "category" && t.size() == 4) {
        pua.categoryCode = uint32_t(ParseNumber(t[2], UINT32_MAX));
        pua.categoryName = ParseText(t[3], kMaxNameBytes);
        return;
    }
    if (t.size() != 3) throw ParseError("pua " + std::string(field) + " takes one value");
    if (field == "kind") {
        pua.kind = uint32_t(ParseNumber(t[2], UINT32_MAX));
    } else if (field == "location") {
        pua.locationType = uint32_t(ParseNumber(t[2], UINT32_MAX));
    } else if (field == "fullscan") {
        pua.fullScanAdvised = ParseBool(t[2]);
    } else if (field == "counts") {
        pua.countsAsPua = ParseBool(t[2]);
    } else if (field == "secondary") {
        pua.secondary = ParseBool(t[2]);
    } else {
        throw ParseError("unknown pua field " + Quote(field));
    }
}

// Handles one line inside a threat block. Hash signatures go to `hashes`, the parser's reusable
// buffer, rather than to the threat; every other keyword writes straight into `threat`.
void ParseThreatLine(const std::vector<Token>& t, Threat& threat,
                     std::vector<HashSignature>& hashes) {
    const std::string_view key = t[0].text;
    auto one = [&]() -> const Token& {
        if (t.size() != 2) throw ParseError(Quote(key) + " takes one value");
        return t[1];
    };
    if (key == "type") {
        const int64_t type = ParseSigned(one());
        // Read as a signed 64-bit value and then narrowed, so values outside int32 are refused
        // instead of wrapped.
        if (type < INT32_MIN || type > INT32_MAX) throw ParseError("type out of range");
        threat.type = int32_t(type);
    } else if (key == "pattern") {
        threat.patterns.push_back(ParsePattern(t));
    } else if (key == "sha256") {
        if (t.size() != 2 && t.size() != 3) throw ParseError("sha256 takes a digest and a size");
        if (t[1].text.size() != 64) {
            // The same checks as any hex word, so that a malformed digest says what is wrong.
            std::vector<uint8_t> digest;
            AppendHex(t[1].text, digest);
            throw ParseError("a sha256 digest has 64 hex digits");
        }
        HashSignature hash;
        int bad = 0;  // negative once any digit is not hex: one test for all 64
        for (size_t i = 0; i < 32; ++i) {
            const int hi = HexValue(t[1].text[2 * i]);
            const int lo = HexValue(t[1].text[2 * i + 1]);
            // -1 has every bit set, so OR-ing in any -1 leaves bad negative, while valid digits
            // 0-15 keep it nonnegative.
            bad |= hi | lo;
            hash.digest[i] = uint8_t(hi * 16 + lo);
        }
        if (bad < 0) throw ParseError(Quote(t[1].text) + " is not hex");
        if (t.size() == 3) {
            hash.hasSize = true;
            hash.size = ParseNumber(t[2]);
        }
        hashes.push_back(hash);
    } else if (key == "minsize") {
        threat.minSize = ParseNumber(one());
    } else if (key == "maxsize") {
        threat.maxSize = ParseNumber(one());
    } else if (key == "disinfect") {
        if (t.size() < 2) throw ParseError("disinfect needs a step");
        // 'disinfect none' empties the recipe built so far; steps on later lines are still added,
        // so the lines apply in order.
        if (t[1].text == "none" && t.size() == 2) {
            threat.recipe.clear();
        } else {
            threat.recipe.push_back(ParseStep(t));
        }
    } else if (key == "removable") {
        threat.removable = ParseBool(one());
    } else if (key == "part") {
        if (t.size() < 2) throw ParseError("part needs a kind");
        threat.parts.push_back(ParsePart(t));
    } else if (key == "pua") {
        if (t.size() < 3) throw ParseError("pua needs a field and a value");
        ParsePua(t, threat.pua);
    } else {
        throw ParseError("unknown keyword " + Quote(key) + " in a threat");
    }
}

}  // namespace

// Parse state kept between lines; the tokens and decoded buffers are reused for every line so they
// keep their capacity.
struct DefinitionsParser::State {
    Definitions defs;
    Threat current;
    // The current threat's hash signatures, in a buffer kept from threat to threat: each threat
    // then gets them in one allocation of the right size rather than by repeated growth.
    std::vector<HashSignature> hashes;
    // True between a 'threat' line and its 'end'; decides whether Line treats a keyword as a
    // threat field or a file-wide one.
    bool inThreat = false;
    std::vector<Token> tokens;
    std::string decoded;
};

DefinitionsParser::DefinitionsParser() : state_(new State) {}
DefinitionsParser::~DefinitionsParser() = default;

void DefinitionsParser::Line() {
    State& s = *state_;
    const std::vector<Token>& t = s.tokens;
    // AddLine calls Line only for a line with at least one token, so t[0] exists.
    if (t[0].quoted) throw ParseError("a line starts with a keyword");
    const std::string_view key = t[0].text;
    if (s.inThreat) {
        // Inside a block only 'end' closes it; 'threat', 'version' and the other file-wide
        // keywords reach ParseThreatLine there and fail as unknown keywords.
        if (key == "end" && t.size() == 1) {
            if (s.current.patterns.empty() && s.hashes.empty()) {
                throw ParseError("threat '" + s.current.name + "' has no pattern or hash");
            }
            if (s.current.minSize > s.current.maxSize) throw ParseError("minsize > maxsize");
            // Copies the collected hashes in one assignment of the exact size, then clears the
            // buffer, which keeps its capacity for the next threat.
            s.current.hashes.assign(s.hashes.begin(), s.hashes.end());
            s.hashes.clear();
            s.defs.threats.push_back(std::move(s.current));
            // The moved-from threat is reset so that no field of this one carries into a later
            // block.
            s.current = Threat();
            s.inThreat = false;
        } else {
            ParseThreatLine(t, s.current, s.hashes);
        }
    } else if (key == "threat" && t.size() == 2) {
        s.current = Threat();
        s.current.name = ParseText(t[1], kMaxNameBytes);
        if (s.current.name.empty()) throw ParseError("empty threat name");
        s.inThreat = true;
    } else if (key == "version" && t.size() == 2) {
        s.defs.version = ParseText(t[1], 99);
    } else if (key == "date" && t.size() == 2) {
        s.defs.date = uint32_t(ParseNumber(t[1], UINT32_MAX));
    } else if (key == "error" && t.size() == 3) {
        ErrorRule rule;
        rule.namePattern = ParseText(t[1], kMaxNameBytes);
        rule.code = uint32_t(ParseNumber(t[2], UINT32_MAX));
        s.defs.errorRules.push_back(std::move(rule));
    } else {
        throw ParseError("unknown or malformed line " + Quote(key));
    }
}

// Blank and comment-only lines still count toward lineNumber_, so reported numbers are the
// source's own 1-based lines.
bool DefinitionsParser::AddLine(const char* text, size_t length) {
    // Once an error is recorded it is final: later lines are neither counted nor parsed.
    if (!error_.empty()) return false;
    ++lineNumber_;
    try {
        Tokenise(std::string_view(text, length), state_->tokens, state_->decoded);
        if (!state_->tokens.empty()) Line();
    } catch (const ParseError& e) {
        error_ = "line " + std::to_string(lineNumber_) + ": " + e.reason();
    }
    return error_.empty();
}

bool DefinitionsParser::Finish(Definitions& out, std::string& error) {
    // Cleared first so that a failed parse leaves `out` empty even if it held data.
    out = Definitions();
    if (error_.empty() && state_->inThreat) {
        error_ = "line " + std::to_string(lineNumber_ + 1) + ": threat '" + state_->current.name +
                 "' has no 'end'";
    }
    if (!error_.empty()) {
        error = error_;
        return false;
    }
    out = std::move(state_->defs);
    return true;
}

// Splits on '\n' only; a '\r' left at a line's end is skipped by Tokenise as whitespace. A last
// line with no line feed is still parsed, and a trailing line feed adds no empty line.
bool ParseDefinitions(const char* text, size_t length, Definitions& out, std::string& error) {
    DefinitionsParser parser;
    for (size_t pos = 0; pos < length;) {
        size_t end = pos;
        while (end < length && text[end] != '\n') ++end;
        if (!parser.AddLine(text + pos, end - pos)) break;
        // Steps past the line feed; after the last line pos reaches length or length + 1 and the
        // loop ends.
        pos = end + 1;
    }
    return parser.Finish(out, error);
}

// Greedy matching with one backtrack point: star holds the last '*' seen in the pattern and mark
// the text position it was last tried at. On a mismatch the '*' absorbs one more character and
// matching resumes just after it. With 'lock*.bin' on 'locked-1.bin', after 'lock' the star takes
// 'e', 'd', '-' and '1' one at a time until '.bin' matches the rest.
bool WildcardMatch(const std::string& pattern, const std::string& text) {
    size_t p = 0, s = 0, star = std::string::npos, mark = 0;
    auto lower = [](char c) { return char(std::tolower(static_cast<unsigned char>(c))); };
    while (s < text.size()) {
        // '?' takes any one character; other pattern characters compare after tolower.
        if (p < pattern.size() && (pattern[p] == '?' || lower(pattern[p]) == lower(text[s]))) {
            ++p;
            ++s;
        } else if (p < pattern.size() && pattern[p] == '*') {
            star = p++;
            mark = s;
        } else if (star != std::string::npos) {
            p = star + 1;
            s = ++mark;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == '*') ++p;
    // Once the text is used up, stars left at the pattern's end match the empty rest, so '*'
    // matches an empty name; any other pattern character left means no match.
    return p == pattern.size();
}

}  // namespace qmxi
