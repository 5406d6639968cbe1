// Properties of the roll-call grammar on arbitrary received text:
// - a parsed list is never empty and never holds the probe sentinel;
// - text after the last line feed never changes the result (a line still arriving is ignored);
// - reading the same stream in pieces never yields a different list: every prefix parses to
//   nothing or to the list of the whole text (a partial "I0 4 1" never passes for "I0 4 12");
// - commas are blanks;
// - the not-head test ignores letter case, and a refusal once received stays found as more text
//   arrives.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "zelvo/rollcall.hpp"

using namespace zelvo::core;

namespace {

bool same(const RollcallParse &a, const RollcallParse &b) {
    return a.status == b.status && a.codes == b.codes;
}

void check(bool ok) {
    if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > 512) size = 512;   // the prefix property is quadratic
    std::string text(reinterpret_cast<const char *>(data), size);

    RollcallParse whole = parse_rollcall(text);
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
