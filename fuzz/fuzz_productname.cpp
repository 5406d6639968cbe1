// Properties of product-name matching on ASCII names:
// - the driver is the one the ordered rule table gives, written here a second time in the
//   plain way: the first row whose keywords hold wins;
// - matching ignores the case of ASCII letters.
// Input bytes below 0x20 stand for the rules' keywords, so that short inputs combine them
// often; other bytes are characters (their low seven bits).
#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "zelvo/productname.hpp"

using namespace zelvo::core;

namespace {

const char *const kWords[] = {
    "rotary", "multi",  "val",     "xl",       "0.096",   "0.052", "peri",    "pump",
    "sol",    "t",      "p",       "3-roller", "3 roller", "piston", "100",   "5",
    "ul",     "gantry", "z",       "stage",    "process", "gasreg", "mfc",    "mass flow",
    " ",      "-",      "Val",     "XL",       "PERI",    "\x1c",  "50",    "100ul",
};
static_assert(sizeof kWords / sizeof kWords[0] == 32);

std::vector<std::string> split(const std::string &s) {
    std::vector<std::string> out;
    std::string cur;
    for (char c : s) {
        bool space = (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x1F) || c == ' ';
        if (!space) cur += c;
        else if (!cur.empty()) out.push_back(std::move(cur)), cur.clear();
    }
    if (!cur.empty()) out.push_back(cur);
    return out;
}

std::string replaced(std::string s, const std::string &from) {
    for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + 1))
        s.replace(at, from.size(), " ");
    return s;
}

std::optional<DriverCall> reference(std::string name) {
    std::string lo = name;
    for (char &c : lo) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    auto in = [&](const char *w) { return lo.find(w) != std::string::npos; };
    auto token = [](const std::vector<std::string> &ts, const char *w) {
        return std::find(ts.begin(), ts.end(), w) != ts.end();
    };
    using enum DriverClass;
    if ((in("rotary") || in("multi")) && in("val"))
        return DriverCall{in("0.096") ? Portwheel096 : (in("0.052") || in("xl")) ? Portwheel052 : Portwheel032};
    if (in("xl") && (in("peri") || in("pump"))) return DriverCall{RollerdriveXL};
    if (in("xl") && in("sol") && in("val")) return DriverCall{SolValXL};
    if (in("peri")) {
        std::vector<std::string> tokens = split(lo);
        if (token(tokens, "t")) return DriverCall{(in("3-roller") || in("3 roller")) ? PeriT3Roller : PeriT};
        return DriverCall{token(tokens, "p") ? PeriP : PeriS};
    }
    if (in("sol") && in("val")) return DriverCall{SolVal};
    if (in("piston")) {
        // ASCII text holds no micro sign: only "ul" is replaced.
        if (token(split(replaced(lo, "ul")), "100")) return DriverCall{Plungerdrive, 100.0};
        return DriverCall{Plungerdrive, in("5") ? 5000.0 : 1000.0};
    }
    if (in("gantry")) return DriverCall{Gantry};
    if (in("z") && in("stage")) return DriverCall{Liftrail};
    if (in("process")) return DriverCall{Process};
    if (in("gasreg") || in("mfc") || in("mass flow")) return DriverCall{Gasreg};
    return std::nullopt;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::string name;
    for (size_t i = 0; i < size && name.size() < 200; ++i) {
        if (data[i] < 0x20) name += kWords[data[i]];
        else name += static_cast<char>(data[i] & 0x7F);
    }
    bool ascii = std::none_of(name.begin(), name.end(), [](char c) { return c & 0x80; });
    if (!ascii) return 0;  // non-ASCII names go through the interpreter's own pieces

    std::optional<DriverCall> got = match_ascii_name(name);
    if (got != reference(name)) std::abort();

    std::string lower = name, upper = name;
    for (char &c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    for (char &c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    if (match_ascii_name(lower) != got || match_ascii_name(upper) != got) std::abort();
    return 0;
}
