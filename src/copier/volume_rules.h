// How a master's volume becomes the volume of a copy, and how volumes are kept free of
// floating-point residue. Pure functions, thread-safe.
#pragma once

#include <optional>
#include <string>

namespace kestrune::copier {

// What the slave terminal accepts for one symbol, with the terminal's meaning: orders of
// volume_min .. volume_max lots in whole multiples of volume_step.
struct SymbolSpec {
    double volume_min = 0.01;
    double volume_max = 100.0;
    double volume_step = 0.01;

    friend bool operator==(const SymbolSpec&, const SymbolSpec&) = default;
};

// Limits with every value that cannot be used (not finite, zero or negative, a maximum below
// the minimum) replaced by its default.
SymbolSpec sane_spec(SymbolSpec limits);

// `volume` as a whole number of steps (rounded down; a value within a millionth of a step
// below a multiple counts as that multiple) written as the nearest double to its decimal
// form: 3 steps of 0.1 give 0.3, never 0.30000000000000004. Negative or NaN gives 0.
double floor_to_step(double volume, double step);

// The result of sizing one copy: a volume to send, or why none is sent.
struct VolumeDecision {
    double volume = 0.0;         // lots to send; 0 when skipped
    std::string skip_reason;     // empty unless skipped
    bool raised_to_min = false;  // below the minimum and "use the minimum" chose to send it
    bool capped = false;         // above the maximum and cut to it
};

// master_volume x multiplier, rounded down to the step, within min .. max. Below the minimum:
// skipped, or the minimum when `below_min_use_min`. A master volume or multiplier that is not
// a positive finite number is skipped.
VolumeDecision copy_volume(double master_volume, double multiplier, const SymbolSpec& limits,
                           bool below_min_use_min);

// The volume a copy should hold after the master went from `master_original` to `master_now`:
// the same fraction of `copy_original`, rounded down to the step; 0 when that leaves less than
// the minimum (the copy is then closed as a whole).
double target_copy_volume(double copy_original, double master_original, double master_now,
                          const SymbolSpec& limits);

}  // namespace kestrune::copier
