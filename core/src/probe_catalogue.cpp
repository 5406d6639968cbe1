#include "zelvo/probe_catalogue.hpp"

namespace zelvo::core {

namespace {

// The invariants the lookups rely on, checked when the catalogue is compiled: every sensor code
// has a display text, no REF# is a prefix of another (so the longest match is the only one),
// and no article number names two sensor families.
constexpr bool every_sensor_has_family() {
    for (const ProbeEntry &e : kProbeCatalogue) {
        bool found = false;
        for (const SensorFamily &f : kSensorFamilies) found = found || f.code == e.sensor;
        if (!found) return false;
    }
    return true;
}

constexpr bool no_ref_prefixes_another() {
    for (size_t i = 0; i < kProbeCatalogue.size(); ++i)
        for (size_t j = 0; j < kProbeCatalogue.size(); ++j)
            if (i != j && kProbeCatalogue[j].ref.starts_with(kProbeCatalogue[i].ref)) return false;
    return true;
}

constexpr bool one_sensor_per_article() {
    for (const ProbeEntry &a : kProbeCatalogue)
        for (const ProbeEntry &b : kProbeCatalogue)
            if (article_of(a.ref) == article_of(b.ref) && a.sensor != b.sensor) return false;
    return true;
}

static_assert(every_sensor_has_family());
static_assert(no_ref_prefixes_another());
static_assert(one_sensor_per_article());

}  // namespace

std::size_t longest_prefix(std::span<const std::string_view> refs, std::string_view id) noexcept {
    std::size_t best = std::string_view::npos;
    for (std::size_t i = 0; i < refs.size(); ++i) {
        // No early exit: a later, longer REF# still wins.
        if (id.starts_with(refs[i]) && (best == std::string_view::npos || refs[i].size() > refs[best].size()))
            best = i;
    }
    return best;
}

}  // namespace zelvo::core
