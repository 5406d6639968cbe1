// Properties of the microstep count read from a stage's position line, on arbitrary bytes:
// - it is the capture of the leftmost match of POS[:\s]+(-?\d+) with the interpreter's ASCII
//   \s, as an independent regular-expression engine finds it (nothing when there is none);
// - the count is a view into the line itself, an optional minus and digits, never followed
//   by another digit.
// Every byte 'P' of the input stands for the whole word POS and every comma for a colon, so
// that short random inputs reach the count often.
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <regex>
#include <string>
#include <string_view>

#include "zelvo/stage.hpp"

namespace {

void check(bool ok) {
    if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > 200) size = 200;  // the reference engine backtracks
    std::string line;
    for (size_t i = 0; i < size; ++i) {
        if (data[i] == 'P') line += "POS";
        else if (data[i] == ',') line += ':';
        else line += static_cast<char>(data[i]);
    }

    std::optional<std::string_view> count = zelvo::core::position_count(line);

    static const std::regex reference("POS[:\\t\\n\\v\\f\\r\\x1c-\\x1f ]+(-?[0-9]+)");
    std::smatch m;
    bool found = std::regex_search(line, m, reference);
    check(found == count.has_value());
    if (!count) return 0;

    check(m[1].str() == *count);
    size_t at = static_cast<size_t>(count->data() - line.data());
    check(at + count->size() <= line.size());
    check(static_cast<size_t>(m.position(1)) == at);
    size_t end = at + count->size();
    check(end == line.size() || line[end] < '0' || line[end] > '9');
    return 0;
}
