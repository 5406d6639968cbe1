// Property: every line either is dropped or reaches exactly one flag queue of an instrument
// inside the group, and the choice agrees with the regular expressions it stands for (checked
// with std::regex, whose \b on ASCII text is the interpreter's; \s is spelled out, since the
// interpreter's ASCII white space also holds 0x1C-0x1F).
#include <cstdint>
#include <cstdlib>
#include <regex>
#include <string>

#include "zelvo/routing.hpp"
#include "zelvo/words.hpp"

using namespace zelvo::core;

namespace {

const std::regex kPrefix("^I([0-9]{1,3})[\\t\\n\\v\\f\\r \\x1c-\\x1f]");
const std::regex kM102("\\bM102\\b");
const std::regex kOk("\\bOK\\b");
const std::regex kBad("\\bBAD\\b");

bool has(const std::string &s, const char *what) { return s.find(what) != std::string::npos; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1) return 0;
    size_t group = data[0] % 16;
    std::string line;
    for (size_t i = 1; i < size; ++i)
        if (data[i] < 0x80 && data[i] != '\n') line.push_back(static_cast<char>(data[i]));

    std::smatch m;
    unsigned address = 0;
    std::string reply = line;
    if (std::regex_search(line, m, kPrefix, std::regex_constants::match_continuous)) {
        address = static_cast<unsigned>(std::stoul(m[1].str()));
        reply = m.suffix().str();
    }
    AddressedLine a = split_address(line);
    if (a.address != address || a.reply != reply) std::abort();

    auto r = route_line(line, group);
    if (address == 0 || address > group) {
        if (r) std::abort();
        return 0;
    }
    if (!r || r->index != address - 1) std::abort();
    Flag expected = Flag::other;
    std::string value = reply;
    if (has(reply, "NOTOK") || std::regex_search(reply, kM102)) {
        expected = Flag::notok;
        value = std::string(py_strip(reply));
    } else if (has(reply, "DONE")) {
        expected = Flag::done;
        value = "DONE";
    } else if (std::regex_search(reply, kOk) || std::regex_search(reply, kBad)) {
        expected = Flag::ok;
    } else if (has(reply, "POS") && has(reply, "$$$")) {
        expected = Flag::position;
    }
    if (r->flag != expected || r->value != value) std::abort();
    return 0;
}
