// The roll call's wire grammar: the probe the host writes, what counts as a board making itself
// known during a scan, the answer line with one type code per instrument, and the refusal of a
// board that carries the USB cable but is not the head of its chain.
//
// Text here is what the host decoded from the port as ASCII (bytes above 0x7F dropped, as
// append_ascii in lines.hpp does). The
// rules follow the interpreter's text semantics on ASCII: line boundaries of str.splitlines()
// (0A-0D, 1C-1E, CR LF as one), white space of str.split() and re's \s (09-0D, 1C-1F, 20), and
// int() of a token. Where ASCII rules cannot decide (a byte above 0x7F, or an integer token too
// long for 64 bits) the parser says so and the caller asks the interpreter.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace zelvo::core {

// "<I-99>" and a line feed, written as fixed bytes. -99 is the probe sentinel, which some
// firmware echoes back inside its answer.
inline constexpr std::string_view kRollcallProbe = "<I-99>\n";
inline constexpr long long kProbeSentinel = -99;

// "zelvo" in any letter case: the brand word of a board's banner.
bool mentions_brand(std::string_view text);

// Whether the text read after writing the probe shows a board: "DONE" or "I0" anywhere (case
// counts), or the brand word in any case.
bool probe_answered(std::string_view text);

// re.search(r"(?:^|\s)I\d{1,3}\s+BAD\s+0x10[CD]\b", text, re.IGNORECASE) on ASCII text: a board
// that is not the head of its chain refusing the probe. Non-ASCII bytes never match here.
bool is_not_chain_head(std::string_view text);

// int(token) for a token without white space: an optional sign, then decimal digits with single
// underscores between digits (leading zeros allowed).
enum class IntToken {
    value,        // converted into `value`
    invalid,      // int() refuses it
    too_long,     // more digits than 64 bits always hold: only the interpreter can say
};
IntToken parse_int_token(std::string_view token, long long &value);

enum class RollcallStatus {
    codes,               // `codes` holds the type codes of the first usable answer line
    no_list,             // no complete line yields a type code
    needs_interpreter,   // a byte above 0x7F or an over-long integer: parse with the interpreter
};

struct RollcallParse {
    RollcallStatus status = RollcallStatus::no_list;
    std::vector<long long> codes;
};

// The type codes announced by the first complete answer line of `readout`. Only text up to the
// last line feed counts (a line still arriving is ignored); in each line commas count as blanks;
// the line must hold the token I0; every integer token after the first I0 is a type code except
// the sentinel -99; other tokens are skipped. A line that yields no code is passed over.
RollcallParse parse_rollcall(std::string_view readout);

}  // namespace zelvo::core
