// Property: the reply grammar of the instrument waits and queries never reads past its input
// and answers consistently: a refusal code is "0x" plus lower-case hex digits that stand after
// BAD and white space in the line; a first integer and the homed flags are taken from the
// line itself; the advice text exists exactly when a code or phrase is a leadership refusal.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "zelvo/leadership.hpp"
#include "zelvo/queries.hpp"
#include "zelvo/reply.hpp"

namespace {

void check(bool property) {
    if (!property) std::abort();
}

bool lower_hex(std::string_view s) {
    for (char c : s)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return !s.empty();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::string_view line(reinterpret_cast<const char *>(data), size);
    using namespace zelvo::core;

    if (std::optional<std::string> code = refusal_code(line)) {
        check(code->size() >= 3 && code->compare(0, 2, "0x") == 0);
        check(lower_hex(std::string_view(*code).substr(2)));
        check(line.find("BAD") != std::string_view::npos);
    }

    if (std::optional<std::string_view> number = first_integer(line)) {
        check(number->data() >= line.data() && number->data() + number->size() <= line.data() + size);
        check(!number->empty() && number->back() >= '0' && number->back() <= '9');
    }

    for (const HomedFlag &flag : homed_flags(line)) check(flag.axis >= 'A' && flag.axis <= 'Z');

    // Split the input into a code and a reply at the first NUL, if any.
    size_t cut = line.find('\0');
    std::string_view code = cut == std::string_view::npos ? std::string_view() : line.substr(0, cut);
    std::string_view reply = cut == std::string_view::npos ? line : line.substr(cut + 1);
    bool leadership = leadership_code_reason(code).has_value() ||
                      (!reply.empty() && leadership_prose_reason(reply).has_value());
    check(leadership_fault(reply, code).has_value() == leadership);

    (void)has_version(line);
    (void)is_position_report(line);
    return 0;
}
