// What an instrument's waits read in the reply lines the link routed to them: the words OK and
// BAD, the completion and position markers, and the refusal code after BAD. Exact for ASCII
// text; callers holding non-ASCII text use the interpreter's patterns (\b and \s are wider
// there). The substring tests are exact for any UTF-8 text.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace zelvo::core {

// re.search(r"\bBAD\b", reply): the firmware refused the command.
bool is_refusal(std::string_view reply) noexcept;

// re.search(r"\bOK\b", reply): the firmware took the command.
bool is_acknowledgement(std::string_view reply) noexcept;

// "DONE" anywhere in the line, case-sensitive.
bool is_completion(std::string_view reply) noexcept;

// "POS" and "$$$" anywhere in the line, in either order, case-sensitive.
bool is_position_report(std::string_view reply) noexcept;

// re.search(r"BAD\s+(0[xX][0-9a-fA-F]+)", reply).group(1).lower(): the first refusal code in
// the line, "0x" and the longest run of hex digits after it, in lower case. nullopt for a bare
// BAD, a code without its 0x, 0x without digits, BAD glued to the code, or a lower-case bad.
std::optional<std::string> refusal_code(std::string_view reply);

}  // namespace zelvo::core
