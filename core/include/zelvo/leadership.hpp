// Leadership refusals: only the head of a chain (the leader) takes host traffic over USB, and
// leadership moves only by re-cabling. A host cabled to a follower is refused with one of four
// codes (current firmware) or with prose (older firmware); both become one operator-facing
// advice text.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace zelvo::core {

struct LeadershipCode {
    std::string_view code;  // lower case
    std::string_view reason;
};

// In the order callers see them listed.
inline constexpr std::array<LeadershipCode, 4> kLeadershipCodes{{
    {"0x10a", "a command for the LEADER arrived on a FOLLOWER's USB port"},
    {"0x10b", "a forward-to-follower was requested on a FOLLOWER's USB port"},
    {"0x10c", "this unit already holds a FOLLOWER address"},
    {"0x10d", "this unit has a live upstream neighbour, so it is not the head of the chain"},
}};

// Older firmware's wording, tested in this order, case-sensitive. The last one is matched
// against firmware text and so keeps the firmware's spelling "neighbor".
inline constexpr std::array<std::string_view, 4> kLeadershipProse{{
    "not the LEADER",
    "Unauthorized USB connection",
    "already assigned a FOLLOWER role",
    "upstream neighbor on its IN port",
}};

// The one reason every prose refusal gets.
inline constexpr std::string_view kLeadershipProseReason = "this unit is not the LEADER";

// The reason for a refusal code, compared after lower-casing its ASCII letters and nothing
// else (no strip: " 0x10a" and "0x10a0" find nothing). Exact for any UTF-8 code: no non-ASCII
// character lower-cases to a character of these codes.
std::optional<std::string_view> leadership_code_reason(std::string_view code) noexcept;

// The reason for a reply holding one of the prose phrases (first found in table order).
std::optional<std::string_view> leadership_prose_reason(std::string_view reply) noexcept;

// The advice text for a reason: what happened, then what to do.
std::string leadership_advice(std::string_view reason);

// The coded form first, then the prose: the advice for a leadership refusal, else nullopt. An
// empty code is no code; the prose is only looked for in a non-empty reply.
std::optional<std::string> leadership_fault(std::string_view reply, std::string_view code);

}  // namespace zelvo::core
