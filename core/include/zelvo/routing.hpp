// Routing of one reply line: the address prefix "I<1-3 digits><one white space>" at the start
// of the line, and the choice of the flag queue by keyword. Exact for ASCII text; callers with
// non-ASCII text use the interpreter's patterns (\d, \s and \b are wider there).
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

namespace zelvo::core {

// A line split into its address and the reply text after the prefix. A line without the
// prefix has address 0 and the whole line as its reply.
struct AddressedLine {
    unsigned address;
    std::string_view reply;  // points into the line
};

// re.match(r"I(\d{1,3})\s", line): the address is the value of the digits (I007 is 7), the
// reply everything after the one white-space character, unchanged.
AddressedLine split_address(std::string_view line) noexcept;

// The five flag queues of an instrument, in the order their tests are made.
enum class Flag { notok, done, ok, position, other };

// The name of the flag queue attribute ("flag_NOTOK", ...).
std::string_view flag_attribute(Flag flag) noexcept;

// The first test that holds decides: NOTOK or the word M102; DONE; the word OK or BAD; POS
// together with $$$; anything else is data.
Flag choose_flag(std::string_view reply) noexcept;

// What the flag queue receives: the stripped reply for a fault, the literal "DONE" for a
// completion, the reply unchanged otherwise. Points into `reply` or into static text.
std::string_view flag_value(Flag flag, std::string_view reply) noexcept;

// Where a line goes in a group of `group_size` instruments: the 0-based index of the
// instrument, its flag queue and the value put there; nullopt for a line that is dropped (no
// prefix, address 0, or an address beyond the group).
struct Route {
    std::size_t index;
    Flag flag;
    std::string_view value;
};
std::optional<Route> route_line(std::string_view line, std::size_t group_size) noexcept;

}  // namespace zelvo::core
