// Product-name matching: free text such as "Zelvo Peri T 3-roller" or "syringe piston 5 mL"
// turned into the driver that a group constructs for it. The rules are ordered keyword tests on
// the lower-cased text, the first rule that holds wins; the order is what makes names holding
// several keywords come out right ("rotary val xl" is a selector valve, not an XL pump).
#pragma once

#include <optional>
#include <span>
#include <string_view>

#include "zelvo/typecodes.hpp"

namespace zelvo::core {

// The pieces of one name that the rules test, all made from the lower-cased name.
struct NameText {
    std::string_view lowered;                       // the whole name, lower-cased
    std::span<const std::string_view> tokens;       // lowered.split()
    std::span<const std::string_view> size_tokens;  // lowered with each "\u00b5l" and then each
                                                    // "ul" replaced by one blank, split()
};

// The driver for a prepared name; nullopt when no rule accepts it. Exact for any text, given
// pieces made with the interpreter's lower() and split(). Keyword tests are plain substring
// tests on UTF-8, which cannot match inside a multi-byte character.
std::optional<DriverCall> match_name_text(const NameText &text);

// The same for an ASCII name, lower-cased and split here as the interpreter would. Text with
// non-ASCII characters must go through match_name_text with the interpreter's own pieces.
std::optional<DriverCall> match_ascii_name(std::string_view name);

// Message when no rule accepts a name; "{!r}" takes the name as the caller wrote it.
inline constexpr std::string_view kUnrecognisedNameFormat = "Unrecognised instrument name: {!r}";

}  // namespace zelvo::core
