/*
 * Routes one addressed reply line to a group member. split_address peels an "I<n> " prefix,
 * choose_flag classifies the rest, flag_value picks the text kept for that class, and route_line
 * turns the 1-based address into an index.
 */
#include "zelvo/routing.hpp"

#include "zelvo/words.hpp"

namespace zelvo::core {

namespace {
bool contains(std::string_view text, std::string_view what) {
    return text.find(what) != std::string_view::npos;
}
}  // namespace

AddressedLine split_address(std::string_view line) noexcept {
    if (line.empty() || line[0] != 'I') return {0, line};
    size_t i = 1;
    unsigned value = 0;
    while (i < line.size() && i <= 3 && is_digit(line[i])) value = value * 10 + (line[i++] - '0');
    // One to three digits, then exactly one white-space character; a fourth digit where the
    // white space should be means no prefix.
    if (i == 1 || i >= line.size() || !is_py_space(static_cast<unsigned char>(line[i])))
        return {0, line};
    // The reply starts after that single white-space character, so "I12 OK" gives {12, "OK"}.
    return {value, line.substr(i + 1)};
}

std::string_view flag_attribute(Flag flag) noexcept {
    switch (flag) {
        case Flag::notok: return "flag_NOTOK";
        case Flag::done: return "flag_DONE";
        case Flag::ok: return "flag_OK";
        case Flag::position: return "flag_POSITION";
        case Flag::other: break;
    }
    return "flag_OTHER";
}

Flag choose_flag(std::string_view reply) noexcept {
    // The order of these tests sets priority: a reply holding both DONE and OK is done, and BAD
    // counts as ok.
    if (contains(reply, "NOTOK") || contains_word(reply, "M102")) return Flag::notok;
    if (contains(reply, "DONE")) return Flag::done;
    if (contains_word(reply, "OK") || contains_word(reply, "BAD")) return Flag::ok;
    if (contains(reply, "POS") && contains(reply, "$$$")) return Flag::position;
    return Flag::other;
}

std::string_view flag_value(Flag flag, std::string_view reply) noexcept {
    switch (flag) {
        case Flag::notok: return py_strip(reply);
        case Flag::done: return "DONE";
        default: return reply;
    }
}

std::optional<Route> route_line(std::string_view line, std::size_t group_size) noexcept {
    AddressedLine a = split_address(line);
    // An unprefixed line also yields address 0, so it is dropped too. With group_size 4, "I4 DONE"
    // routes to index 3, and "I5 OK" routes nowhere.
    if (a.address == 0 || a.address > group_size) return std::nullopt;
    Flag flag = choose_flag(a.reply);
    return Route{a.address - 1, flag, flag_value(flag, a.reply)};
}

}  // namespace zelvo::core
