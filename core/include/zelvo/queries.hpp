// The data replies of the instrument queries: the type code of M116, the homed flags of M304
// and the version line of M115. Exact for ASCII text; callers holding non-ASCII text use the
// interpreter's patterns (\d, \s, \b and case-folding are wider there).
#pragma once

#include <optional>
#include <string_view>
#include <vector>

namespace zelvo::core {

// re.search(r"-?\d+", text): the leftmost optionally signed run of digits, as a view into
// `text`; nullopt when the text holds no digit.
std::optional<std::string_view> first_integer(std::string_view text) noexcept;

struct HomedFlag {
    char axis;  // upper case
    bool homed;
};

// re.finditer(r"([A-Z])\s*HOMED:\s*([01])", text, re.IGNORECASE): every non-overlapping
// "<letter> HOMED:<0|1>" field, left to right, the letter upper-cased. A letter may come more
// than once; the caller decides which one counts.
std::vector<HomedFlag> homed_flags(std::string_view text);

// re.search(r"\bv\d+\.\d+\.\d+", text): a version such as v2.3.117 anywhere in the text, the v
// in lower case and not glued to a preceding word character.
bool has_version(std::string_view text) noexcept;

}  // namespace zelvo::core
