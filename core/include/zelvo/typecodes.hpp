// The instrument models a group can build: the driver classes and the modules they are
// imported from, the type-code table that names a model on a chain, and the two reserved codes.
// Pure data and lookups; nothing here throws.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace zelvo::core {

// One driver class of the package. The syringe pump is a single class: its model follows from
// the syringe volume given to its constructor.
enum class DriverClass : std::uint8_t {
    PeriS,
    PeriT,
    PeriT3Roller,
    PeriP,
    RollerdriveXL,
    Portwheel032,
    Portwheel052,
    Portwheel096,
    SolVal,
    SolValXL,
    Plungerdrive,
    Gantry,
    Liftrail,
    Process,
    Gasreg,
};
inline constexpr std::size_t kDriverClassCount = 15;

// How one instrument is constructed: its class and, for the syringe pump only, the syringe
// volume in microlitres, which goes between the position and the group.
struct DriverCall {
    DriverClass cls;
    double pump_volume = 0.0;  // 0 for every class but Plungerdrive

    bool operator==(const DriverCall &) const = default;
};

// One class to import: the module's full dotted name and the class's name in it.
struct DriverImport {
    std::string_view module;
    std::string_view class_name;
    DriverClass cls;
};

// Every driver class, in import order: consecutive entries of one module form one import, and
// each class appears exactly once.
std::span<const DriverImport> driver_imports();

// A type code as the roll call reports it, and how its instrument is constructed.
struct TypeCode {
    int code;
    DriverCall call;
};

// The type codes in use, 1 to 17 in ascending order.
std::span<const TypeCode> type_code_table();

// The constructor call for a type code; nullopt for a code that is not in the table (the
// reserved ones included).
std::optional<DriverCall> driver_for_code(long long code);

// Codes that a board may report but that name no model, each with the explanation a caller
// gets instead of the plain "unknown code" message.
struct ReservedCode {
    int code;
    std::string_view message;
};

// 0 and 65535, in that order.
std::span<const ReservedCode> reserved_codes();

// Message for an integer that is neither in the table nor reserved; "{}" takes the code.
inline constexpr std::string_view kUnknownCodeFormat = "Unknown instrument type code: {}";

}  // namespace zelvo::core
