// The sensor probes the process/sensor board recognises, and the prefix rules that name a probe
// from its identity string.
//
// A probe reports an identity string that starts with its catalogue number (REF#) and goes on
// with the unit's serial digits. The REF# before its first dash is the article number, which
// names the sensor family; the rest names the variant. The tables below are the registry in its
// fixed order; the Python module builds its dictionaries from them once, at import.
#pragma once

#include <array>
#include <cstddef>
#include <span>
#include <string_view>

namespace zelvo::core {

// A sensor family: its short code and its display text.
struct SensorFamily {
    std::string_view code;
    std::string_view display;
};

// In display order. The CO2 text carries the subscript two U+2082 (three bytes in UTF-8).
inline constexpr std::array<SensorFamily, 7> kSensorFamilies{{
    {"pH", "pH Probe"},
    {"ORP", "ORP Probe"},
    {"DO", "Dissolved-oxygen Probe"},
    {"COND", "Conductivity Probe"},
    {"DCO2", "Dissolved-CO\xE2\x82\x82 Probe"},
    {"TCD", "Total Cell Density Probe"},
    {"VCD", "Viable Cell Density Probe"},
}};

// One catalogued probe. `detail_key` is "glass" (pH), "electrode" (ORP) or "cap" (DO) and
// empty for the families without a detail; `detail` is its value.
struct ProbeEntry {
    std::string_view ref;
    std::string_view sensor;
    std::string_view detail_key;
    std::string_view detail;
    int length_mm;
};

// The registry, grouped by family in this order: pH, ORP, DCO2, DO, TCD, VCD, COND. No REF# is
// a prefix of another, so at most one of them can start a given identity string.
inline constexpr std::array<ProbeEntry, 50> kProbeCatalogue{{
    // pH: "242428-" + glass digit + "3" + length digit + "3"; rows by glass, columns by length.
    {"242428-1313", "pH", "glass", "H", 120},
    {"242428-1323", "pH", "glass", "H", 225},
    {"242428-1333", "pH", "glass", "H", 325},
    {"242428-1353", "pH", "glass", "H", 425},
    {"242428-2313", "pH", "glass", "HB", 120},
    {"242428-2323", "pH", "glass", "HB", 225},
    {"242428-2333", "pH", "glass", "HB", 325},
    {"242428-2353", "pH", "glass", "HB", 425},
    {"242428-3313", "pH", "glass", "HF", 120},
    {"242428-3323", "pH", "glass", "HF", 225},
    {"242428-3333", "pH", "glass", "HF", 325},
    {"242428-3353", "pH", "glass", "HF", 425},
    {"242428-4313", "pH", "glass", "PHI", 120},
    {"242428-4323", "pH", "glass", "PHI", 225},
    {"242428-4333", "pH", "glass", "PHI", 325},
    {"242428-4353", "pH", "glass", "PHI", 425},
    // ORP: no dash, so each REF# is an article number of its own.
    {"243060", "ORP", "electrode", "Pt", 120},
    {"243061", "ORP", "electrode", "Pt", 225},
    {"243062", "ORP", "electrode", "Pt", 325},
    {"243063", "ORP", "electrode", "Pt", 425},
    {"10087810-11", "DCO2", "", "", 120},
    {"10087810-12", "DCO2", "", "", 160},
    {"10087810-13", "DCO2", "", "", 225},
    {"10087810-14", "DCO2", "", "", 325},
    {"10087810-15", "DCO2", "", "", 425},
    // DO: "243666-1" + length digit + cap digit; the H0 cap before the H2 cap at each length.
    {"243666-111", "DO", "cap", "H0", 120},
    {"243666-112", "DO", "cap", "H2", 120},
    {"243666-121", "DO", "cap", "H0", 160},
    {"243666-122", "DO", "cap", "H2", 160},
    {"243666-131", "DO", "cap", "H0", 225},
    {"243666-132", "DO", "cap", "H2", 225},
    {"243666-141", "DO", "cap", "H0", 325},
    {"243666-142", "DO", "cap", "H2", 325},
    {"243666-151", "DO", "cap", "H0", 425},
    {"243666-152", "DO", "cap", "H2", 425},
    {"10064919-11", "TCD", "", "", 120},
    {"10064919-12", "TCD", "", "", 225},
    {"10064919-13", "TCD", "", "", 325},
    {"10064919-14", "TCD", "", "", 425},
    // VCD lengths are 220, 320 and 420 mm, not 225, 325 and 425.
    {"243950-0211", "VCD", "", "", 120},
    {"243950-0212", "VCD", "", "", 220},
    {"243950-0213", "VCD", "", "", 320},
    {"243950-0214", "VCD", "", "", 420},
    // COND keeps the registry's order, which is not sorted by REF#.
    {"243590-1151", "COND", "", "", 30},
    {"243590-1161", "COND", "", "", 60},
    {"243590-1111", "COND", "", "", 120},
    {"243590-1121", "COND", "", "", 225},
    {"243590-1131", "COND", "", "", 325},
    {"243590-1141", "COND", "", "", 425},
    {"243590-1171", "COND", "", "", 21},
}};

// The article number of a REF# or identity string: the text before its first dash, or the
// whole text when it has none. Cutting at an ASCII byte keeps UTF-8 text whole.
constexpr std::string_view article_of(std::string_view ref) noexcept {
    return ref.substr(0, ref.find('-'));
}

// The index in `refs` of the longest REF# that `id` starts with, compared byte for byte (case-
// sensitive, nothing trimmed); among equally long ones the first stays. npos when none does.
// On UTF-8 text a byte prefix is a character prefix, and of two prefixes of one text the longer
// in bytes is the longer in characters, so the answer is the same as on characters.
std::size_t longest_prefix(std::span<const std::string_view> refs, std::string_view id) noexcept;

}  // namespace zelvo::core
