// Properties of the roll-call grammar on arbitrary received text:
// - the type codes are those of a plain second parser written with the interpreter's text
//   rules (lines up to the last line feed, commas as blanks, the integer tokens after the
//   first I0 token of the first line that yields any, without the sentinel);
// - a parsed list is never empty and never holds the probe sentinel;
// - text after the last line feed never changes the result (a line still arriving is ignored);
// - reading the same stream in pieces never yields a different list: every prefix parses to
//   nothing or to the list of the whole text (a partial "I0 4 1" never passes for "I0 4 12");
// - commas are blanks;
// - the not-head test ignores letter case, and a refusal once received stays found as more text
//   arrives.
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <regex>
#include <string>
#include <string_view>
#include <vector>

#include "zelvo/rollcall.hpp"

using namespace zelvo::core;

namespace {

bool same(const RollcallParse &a, const RollcallParse &b) {
    return a.status == b.status && a.codes == b.codes;
}

void check(bool ok) {
    if (!ok) std::abort();
}

bool py_space(char c) { return (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x1F) || c == ' '; }
bool line_break(char c) { return (c >= 0x0A && c <= 0x0D) || (c >= 0x1C && c <= 0x1E); }

// int(token) on ASCII: sign, digits, single underscores between digits. Sets `overflow` when
// the value does not fit in 64 bits (only the interpreter can judge then).
std::optional<long long> py_int(const std::string &token, bool &overflow) {
    static const std::regex kInt("[+-]?[0-9](_?[0-9])*");
    if (!std::regex_match(token, kInt)) return std::nullopt;
    std::string digits;
    for (char c : token)
        if (c != '_') digits += c;
    errno = 0;
    long long v = std::strtoll(digits.c_str(), nullptr, 10);
    if (errno == ERANGE) overflow = true;
    return v;
}

// The answer's type codes, or nullopt; `undecided` when ASCII rules cannot tell.
std::optional<std::vector<long long>> reference(std::string_view readout, bool &undecided) {
    for (char c : readout)
        if (static_cast<unsigned char>(c) > 0x7F) undecided = true;
    size_t end = readout.rfind('\n');
    std::string_view text = end == std::string_view::npos ? "" : readout.substr(0, end + 1);
    size_t start = 0;
    while (start < text.size()) {
        size_t stop = start;
        while (stop < text.size() && !line_break(text[stop])) ++stop;
        std::string line(text.substr(start, stop - start));
        start = stop + 1;
        for (char &c : line)
            if (c == ',') c = ' ';
        std::vector<std::string> tokens;
        for (size_t i = 0; i < line.size();) {
            while (i < line.size() && py_space(line[i])) ++i;
            size_t from = i;
            while (i < line.size() && !py_space(line[i])) ++i;
            if (i > from) tokens.push_back(line.substr(from, i - from));
        }
        size_t k = 0;
        while (k < tokens.size() && tokens[k] != "I0") ++k;
        std::vector<long long> codes;
        for (++k; k < tokens.size(); ++k) {
            bool overflow = false;
            std::optional<long long> v = py_int(tokens[k], overflow);
            if (overflow) undecided = true;
            if (v && !overflow && *v != kProbeSentinel) codes.push_back(*v);
        }
        if (!codes.empty()) return codes;
    }
    return std::nullopt;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > 512) size = 512;   // the prefix property is quadratic
    std::string text(reinterpret_cast<const char *>(data), size);

    RollcallParse whole = parse_rollcall(text);
    bool undecided = false;
    std::optional<std::vector<long long>> expected = reference(text, undecided);
    if (!undecided && whole.status != RollcallStatus::needs_interpreter) {
        check(expected ? whole.status == RollcallStatus::codes && whole.codes == *expected
                       : whole.status == RollcallStatus::no_list);
    }
    if (whole.status == RollcallStatus::codes) {
        check(!whole.codes.empty());
        for (long long v : whole.codes) check(v != kProbeSentinel);
    } else {
        check(whole.codes.empty());
    }

    size_t last_lf = text.rfind('\n');
    std::string complete = last_lf == std::string::npos ? "" : text.substr(0, last_lf + 1);
    check(same(parse_rollcall(complete), whole));

    if (whole.status != RollcallStatus::needs_interpreter) {
        for (size_t cut = 0; cut <= text.size(); ++cut) {
            RollcallParse part = parse_rollcall(std::string_view(text).substr(0, cut));
            check(part.status == RollcallStatus::no_list || same(part, whole));
        }
    }

    std::string blanks = text;
    for (char &c : blanks)
        if (c == ',') c = ' ';
    check(same(parse_rollcall(blanks), whole));

    bool refused = is_not_chain_head(text);
    std::string upper = text;
    for (char &c : upper)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    check(is_not_chain_head(upper) == refused);
    if (refused) check(is_not_chain_head(text + "\r\nDONE\r\n"));
    return 0;
}
