/*
 * Maps numeric instrument type codes to driver classes and holds each driver's import module path
 * and class name. driver_for_code looks a code up in the dense table kTypeCodes. reserved_codes
 * gives the two codes that never name an instrument, each with a text saying what seeing it means.
 */
#include "zelvo/typecodes.hpp"

#include <array>

namespace zelvo::core {

namespace {

using enum DriverClass;

constexpr std::string_view kRollerdrive = "zelvokit.instruments.rollerdrive";
constexpr std::string_view kPortwheel = "zelvokit.instruments.portwheel";
constexpr std::string_view kCoilgate = "zelvokit.instruments.coilgate";
constexpr std::string_view kPlungerdrive = "zelvokit.instruments.plungerdrive";
constexpr std::string_view kGantry = "zelvokit.instruments.gantry";
constexpr std::string_view kLiftrail = "zelvokit.instruments.liftrail";
constexpr std::string_view kProcess = "zelvokit.instruments.process";
constexpr std::string_view kGasreg = "zelvokit.instruments.gasreg";

// Each entry ties a module path and class name to its DriverClass value, so one enum value leads
// to the import needed to build that driver.
constexpr std::array<DriverImport, kDriverClassCount> kImports{{
    {kRollerdrive, "ZelvoPeriS", PeriS},
    {kRollerdrive, "ZelvoPeriT", PeriT},
    {kRollerdrive, "ZelvoPeriT3Roller", PeriT3Roller},
    {kRollerdrive, "ZelvoPeriP", PeriP},
    {kRollerdrive, "ZelvoRollerdriveXL", RollerdriveXL},
    {kPortwheel, "ZelvoPortwheel032", Portwheel032},
    {kPortwheel, "ZelvoPortwheel052", Portwheel052},
    {kPortwheel, "ZelvoPortwheel096", Portwheel096},
    {kCoilgate, "ZelvoSolVal", SolVal},
    {kCoilgate, "ZelvoSolValXL", SolValXL},
    {kPlungerdrive, "ZelvoPlungerdrive", Plungerdrive},
    {kGantry, "ZelvoGantry", Gantry},
    {kLiftrail, "ZelvoLiftrail", Liftrail},
    {kProcess, "ZelvoProcess", Process},
    {kGasreg, "ZelvoGasreg", Gasreg},
}};

// Row k sits at index k-1, which driver_for_code relies on. Codes 4, 12 and 16 all pick
// Plungerdrive and differ only in the number carried with it.
constexpr std::array<TypeCode, 17> kTypeCodes{{
    {1, {PeriS}},
    {2, {Portwheel032}},
    {3, {SolVal}},
    {4, {Plungerdrive, 1000.0}},
    {5, {RollerdriveXL}},
    {6, {Portwheel052}},
    {7, {SolValXL}},
    {8, {Gantry}},
    {9, {Liftrail}},
    {10, {PeriT}},
    {11, {PeriP}},
    {12, {Plungerdrive, 5000.0}},
    {13, {Process}},
    {14, {Gasreg}},
    {15, {PeriT3Roller}},
    {16, {Plungerdrive, 100.0}},
    {17, {Portwheel096}},
}};

// Neither code appears in kTypeCodes, so driver_for_code returns nullopt for both; these texts
// tell a caller which case it met.
constexpr std::array<ReservedCode, 2> kReserved{{
    {0,
     "Instrument ID 0 is reserved and never assigned \u2014 a board reporting it failed to parse "
     "its own ID, or a leader could not read it"},
    {65535,
     "Instrument ID 65535 means unconfigured / safe mode \u2014 the unit enumerates but refuses "
     "motion until it is provisioned, so this is a commissioning problem, not an unsupported "
     "instrument"},
}};

}  // namespace

std::span<const DriverImport> driver_imports() { return kImports; }

std::span<const TypeCode> type_code_table() { return kTypeCodes; }

std::optional<DriverCall> driver_for_code(long long code) {
    // The table is dense from 1, so the code is its own index.
    if (code < 1 || code > static_cast<long long>(kTypeCodes.size())) return std::nullopt;
    return kTypeCodes[static_cast<std::size_t>(code - 1)].call;
}

std::span<const ReservedCode> reserved_codes() { return kReserved; }

}  // namespace zelvo::core
