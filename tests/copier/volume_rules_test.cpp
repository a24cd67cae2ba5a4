/*
 * Tests how a copied trade's volume is derived. copy_volume scales a master volume by a
 * multiplier, floors it to the symbol's step and applies its minimum and maximum.
 * target_copy_volume scales a copy down to the master's remaining volume after a partial close.
 * floor_to_step does the flooring for both. Results are compared as exact doubles and, in the
 * table, as printed text, so binary residue counts as a failure.
 */
#include "copier/volume_rules.h"

#include "core/json.h"

#include <gtest/gtest.h>

#include <limits>

namespace kestrune::copier {
namespace {

TEST(VolumeRules, CopyVolumeTable) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const SymbolSpec fx{};  // 0.01 .. 100, step 0.01
    const SymbolSpec gold{0.1, 5.0, 0.1};
    struct Case {
        double master, multiplier;
        SymbolSpec limits;
        // When use_min is set, a result under the minimum is raised to it instead of skipped. For
        // example, 0.05 x 0.1 = 0.005 becomes 0.01 for fx, and without the flag it is skipped.
        bool use_min;
        double expected;   // 0: skipped
        const char* text;  // the volume as the request writes it
    } cases[] = {
        {0.1, 3.0, gold, false, 0.3, "0.3"},  // 0.30000000000000004 never reaches the terminal
        {0.3, 1.0, fx, false, 0.3, "0.3"},
        {0.07, 0.5, fx, false, 0.03, "0.03"},  // 0.035 rounded down
        {1.0, 0.7, fx, false, 0.7, "0.7"},
        {0.29, 1.0, gold, false, 0.2, "0.2"},
        {0.05, 0.1, fx, false, 0.0, "0.0"},  // 0.005: below the minimum
        {0.05, 0.1, fx, true, 0.01, "0.01"},
        {0.05, 1.0, gold, true, 0.1, "0.1"},
        {80.0, 1.0, gold, false, 5.0, "5.0"},  // capped at the maximum
        {nan, 1.0, fx, false, 0.0, "0.0"},
        {-0.1, 1.0, fx, true, 0.0, "0.0"},
        {0.1, nan, fx, true, 0.0, "0.0"},
        {0.1, 0.0, fx, true, 0.0, "0.0"},
        {0.1, 1.0, SymbolSpec{nan, -1.0, 0.0}, false, 0.1, "0.1"},  // unusable limits: defaults
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(format_double(c.master) + " x " + format_double(c.multiplier));
        const VolumeDecision d = copy_volume(c.master, c.multiplier, c.limits, c.use_min);
        EXPECT_EQ(d.volume, c.expected);
        EXPECT_EQ(format_double(d.volume), c.text);
        // A zero volume and a non-empty skip reason must always come together.
        EXPECT_EQ(d.volume == 0.0, !d.skip_reason.empty()) << d.skip_reason;
    }
}

TEST(VolumeRules, TargetOfRepeatedPartialClosesEndsAtZero) {
    const SymbolSpec fx{};
    // Here 0.5 x 0.7 / 1.0 = 0.35.
    EXPECT_EQ(target_copy_volume(0.5, 1.0, 0.7, fx), 0.35);
    EXPECT_EQ(target_copy_volume(0.5, 1.0, 1.3, fx), 0.5);  // never above the original
    EXPECT_EQ(target_copy_volume(0.03, 0.3, 0.2, fx), 0.02);
    EXPECT_EQ(target_copy_volume(0.03, 0.3, 0.1, fx), 0.01);
    // Here 0.03 x 0.05 / 0.3 = 0.005, which is under the 0.01 minimum and is not raised, so the
    // target is 0.
    EXPECT_EQ(target_copy_volume(0.03, 0.3, 0.05, fx), 0.0);  // below the minimum
    EXPECT_EQ(target_copy_volume(0.03, 0.3, 0.0, fx), 0.0);
    // Ten tenths off a whole lot, each target computed afresh, land on exactly 0.
    double copy = 1.0;
    for (int i = 9; i >= 0; --i) {
        copy = target_copy_volume(1.0, 1.0, i / 10.0, fx);
        // At most four characters, such as 0.9, means no step left residue like
        // 0.30000000000000004.
        EXPECT_EQ(format_double(copy).size() <= 4, true) << format_double(copy);
    }
    EXPECT_EQ(copy, 0.0);
}

TEST(VolumeRules, FloorToStepDropsBinaryResidue) {
    // In doubles, 0.1 + 0.2 is 0.30000000000000004, and it must floor to exactly 0.3, while a true
    // 0.299999 still drops to 0.29.
    EXPECT_EQ(floor_to_step(0.1 + 0.2, 0.1), 0.3);
    EXPECT_EQ(floor_to_step(0.30000000000000004, 0.01), 0.3);
    EXPECT_EQ(floor_to_step(0.299999, 0.01), 0.29);
    // The step need not divide 1: 7.0 holds two whole steps of 2.5, giving 5.0, and a negative
    // volume floors to 0.
    EXPECT_EQ(floor_to_step(7.0, 2.5), 5.0);
    EXPECT_EQ(floor_to_step(-1.0, 0.01), 0.0);
}

}  // namespace
}  // namespace kestrune::copier
