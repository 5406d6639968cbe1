/*
 * Detects a leadership fault in an instrument's reply and turns it into advice: the reply code is
 * looked up case-insensitively in a table, otherwise the reply text is searched for known phrases,
 * and the reason found gets a fixed instruction appended.
 */
#include "zelvo/leadership.hpp"

namespace zelvo::core {

std::optional<std::string_view> leadership_code_reason(std::string_view code) noexcept {
    for (const LeadershipCode &entry : kLeadershipCodes) {
        if (entry.code.size() != code.size()) continue;
        bool same = true;
        for (size_t i = 0; same && i < code.size(); ++i) {
            char c = code[i];
            // Only ASCII capitals in the reply code are lowered; the table entry is compared as
            // stored.
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
            same = c == entry.code[i];
        }
        if (same) return entry.reason;
    }
    return std::nullopt;
}

std::optional<std::string_view> leadership_prose_reason(std::string_view reply) noexcept {
    for (std::string_view phrase : kLeadershipProse)
        if (reply.find(phrase) != std::string_view::npos) return kLeadershipProseReason;
    return std::nullopt;
}

std::string leadership_advice(std::string_view reason) {
    std::string out(reason);
    out += " \u2014 move the USB cable to the FIRST instrument in the chain (the LEADER) and "
           "reconnect. Leadership is not reassignable over the wire: it moves only by re-cabling "
           "and connecting USB to the intended head.";
    return out;
}

std::optional<std::string> leadership_fault(std::string_view reply, std::string_view code) {
    std::optional<std::string_view> reason = leadership_code_reason(code);
    // The prose is searched only when the code gives no reason, so a known code wins over the
    // reply text.
    if (!reason && !reply.empty()) reason = leadership_prose_reason(reply);
    if (!reason) return std::nullopt;
    return leadership_advice(*reason);
}

}  // namespace zelvo::core
