/*
 * Turns a master's lot size into an order size the slave terminal accepts. Every volume passes
 * through floor_to_step, which rounds down to whole steps and then strips binary residue through
 * the step's decimal places. Before that, sane_spec replaces unusable limits with the SymbolSpec
 * defaults. copy_volume sizes a new copy, and target_copy_volume shrinks an existing copy when the
 * master's volume falls.
 */
#include "copier/volume_rules.h"

#include "core/json.h"

#include <cmath>

namespace kestrune::copier {
namespace {

// NaN and infinities fail isfinite, so they count as unusable just like zero and negative values.
bool usable(double v) {
    return std::isfinite(v) && v > 0.0;
}

// Decimal places of a step (0.01 -> 2, 0.5 -> 1, 1 -> 0), at most 8.
int step_decimals(double step) {
    for (int d = 0; d <= 8; ++d) {
        const double scaled = step * std::pow(10.0, d);
        if (std::fabs(scaled - std::round(scaled)) < 1e-9 * std::max(1.0, scaled)) return d;
    }
    return 8;
}

}  // namespace

SymbolSpec sane_spec(SymbolSpec limits) {
    const SymbolSpec defaults;
    if (!usable(limits.volume_step)) limits.volume_step = defaults.volume_step;
    if (!usable(limits.volume_min)) limits.volume_min = defaults.volume_min;
    if (!usable(limits.volume_max)) limits.volume_max = defaults.volume_max;
    // This check runs after the single replacements; a pair that is still inverted (min 5, max 2)
    // goes back to both defaults, 0.01 .. 100.
    if (limits.volume_max < limits.volume_min) {
        limits.volume_min = defaults.volume_min;
        limits.volume_max = defaults.volume_max;
    }
    return limits;
}

double floor_to_step(double volume, double step) {
    if (!(volume > 0.0) || !usable(step)) return 0.0;
    if (!std::isfinite(volume)) return 0.0;
    // Example: 0.3 / 0.1 is 2.9999999999999996 in doubles, and the added millionth lifts it to 3
    // steps; with scale 10 the result is round(3 x 0.1 x 10) / 10 = 0.3.
    const double steps = std::floor(volume / step + 1e-6);
    // Written through its decimal form so that the request carries the value a person would
    // type: steps x step picks up binary residue, the decimal rounding drops it again.
    const double scale = std::pow(10.0, step_decimals(step));
    return std::round(steps * step * scale) / scale;
}

VolumeDecision copy_volume(double master_volume, double multiplier, const SymbolSpec& raw_spec,
                           bool below_min_use_min) {
    VolumeDecision d;
    if (!usable(master_volume)) {
        d.skip_reason =
            "master volume " + format_double(master_volume) + " is not a positive number";
        return d;
    }
    if (!usable(multiplier)) {
        d.skip_reason = "multiplier " + format_double(multiplier) + " is not a positive number";
        return d;
    }
    const SymbolSpec limits = sane_spec(raw_spec);
    const double wanted = master_volume * multiplier;
    double v = floor_to_step(wanted, limits.volume_step);
    // Example with the defaults: 150 lots wanted is cut to floor_to_step(100, 0.01) = 100 and
    // marked capped, and the minimum check below still runs.
    if (v > limits.volume_max) {
        v = floor_to_step(limits.volume_max, limits.volume_step);
        d.capped = true;
    }
    // The 1e-9 slack keeps a volume equal to the minimum up to rounding from counting as below it.
    // Example: 0.37 x 0.01 = 0.0037 floors to 0, which is below 0.01, so the copy is skipped or
    // sent as 0.01.
    if (v < limits.volume_min - 1e-9) {
        if (!below_min_use_min) {
            d.skip_reason = "volume " + format_double(wanted) + " is below the symbol's minimum " +
                            format_double(limits.volume_min);
            return d;
        }
        // The minimum is taken as given and is not floored to the step.
        v = limits.volume_min;
        d.raised_to_min = true;
    }
    d.volume = v;
    return d;
}

double target_copy_volume(double copy_original, double master_original, double master_now,
                          const SymbolSpec& raw_spec) {
    // A master_now of zero or below means the master is fully closed, so the target is 0.
    if (!usable(copy_original) || !usable(master_original) || !(master_now > 0.0)) return 0.0;
    const SymbolSpec limits = sane_spec(raw_spec);
    // The fraction is capped at 1, so a master that grew never enlarges the copy. Example: a copy
    // of 1.0 with the master going from 2.0 to 0.5 gives 0.25.
    const double fraction = std::min(1.0, master_now / master_original);
    const double target = floor_to_step(copy_original * fraction, limits.volume_step);
    if (target < limits.volume_min - 1e-9) return 0.0;
    return target;
}

}  // namespace kestrune::copier
