// Properties of the reply grammar of the instrument waits and queries, each against the regular
// expression it stands for (std::regex, with the interpreter's ASCII \s spelled out):
// - the refusal code is the capture of BAD\s+(0[xX][0-9a-fA-F]+), lower-cased;
// - the first integer is the leftmost match of -?\d+, as a view into the line;
// - the homed flags are every match of ([A-Z])\s*HOMED:\s*([01]), ignoring case, in order;
// - the advice text exists exactly when a code or phrase is a leadership refusal.
// The byte 0xFD stands for the word BAD and 0xFE for " 0x", so short inputs reach a code often.
#include <cstdint>
#include <cstdlib>
#include <regex>
#include <string>
#include <string_view>
#include <vector>

#include "zelvo/leadership.hpp"
#include "zelvo/queries.hpp"
#include "zelvo/reply.hpp"

namespace {

void check(bool property) {
    if (!property) std::abort();
}

#define ZELVO_PY_SPACE "[\\t\\n\\v\\f\\r\\x1c-\\x1f ]"
const std::regex kRefusal("BAD" ZELVO_PY_SPACE "+(0[xX][0-9a-fA-F]+)");
const std::regex kInteger("-?[0-9]+");
const std::regex kHomed("([A-Z])" ZELVO_PY_SPACE "*HOMED:" ZELVO_PY_SPACE "*([01])", std::regex::icase);

std::string lower(std::string s) {
    for (char &c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > 256) size = 256;  // the reference engine backtracks
    std::string text;
    for (size_t i = 0; i < size; ++i) {
        if (data[i] == 0xFD) text += "BAD";
        else if (data[i] == 0xFE) text += " 0x";
        else text += static_cast<char>(data[i]);
    }
    std::string_view line(text);
    using namespace zelvo::core;

    std::smatch m;
    std::optional<std::string> code = refusal_code(line);
    if (std::regex_search(text, m, kRefusal)) check(code == lower(m[1].str()));
    else check(!code);

    std::optional<std::string_view> number = first_integer(line);
    if (std::regex_search(text, m, kInteger)) {
        check(number && *number == m[0].str());
        check(number->data() == line.data() + m.position(0));
    } else {
        check(!number);
    }

    std::vector<HomedFlag> flags = homed_flags(line);
    size_t k = 0;
    for (std::sregex_iterator it(text.begin(), text.end(), kHomed), end; it != end; ++it, ++k) {
        char axis = (*it)[1].str()[0];
        if (axis >= 'a' && axis <= 'z') axis = static_cast<char>(axis - 'a' + 'A');
        check(k < flags.size() && flags[k].axis == axis && flags[k].homed == ((*it)[2] == "1"));
    }
    check(k == flags.size());

    // Split the input into a code and a reply at the first NUL, if any.
    size_t cut = line.find('\0');
    std::string_view code_text = cut == std::string_view::npos ? std::string_view() : line.substr(0, cut);
    std::string_view reply = cut == std::string_view::npos ? line : line.substr(cut + 1);
    bool leadership = leadership_code_reason(code_text).has_value() ||
                      (!reply.empty() && leadership_prose_reason(reply).has_value());
    check(leadership_fault(reply, code_text).has_value() == leadership);

    (void)has_version(line);
    (void)is_position_report(line);
    return 0;
}
