/*
 * Times two sides in alternating rounds, divides each pair's values into a ratio, and prints the
 * outcome to stdout as table rows and verdict lines. RunPairs gathers the values, PrintPaired
 * condenses them into a row, and PrintVerdict holds a median ratio against its Limit. The heading
 * and the row printers share the column widths 52, 14, 14 and 8, so a width changed in one must
 * change in all.
 */
#include "bench/pairs.h"

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdio>

#include "bench/timing.h"

namespace UtilsLib::Bench {

// The qualifier is needed: inside the struct, plain Median names this member and hides the free
// function.
double Ratios::Median() const { return Bench::Median(values); }
// Needs at least one value: on an empty vector min_element returns end(), which must not be
// dereferenced.
double Ratios::Lowest() const { return *std::min_element(values.begin(), values.end()); }
double Ratios::Highest() const { return *std::max_element(values.begin(), values.end()); }

Paired RunPairs(int pairs, const std::function<double()>& oursRound, const std::function<double()>& otherRound) {
    Paired paired;
    for (int pair = 0; pair < pairs; ++pair) {
        double ours = 0;
        double other = 0;
        if (pair % 2 == 0) {
            ours = oursRound();
            other = otherRound();
        } else {
            other = otherRound();
            ours = oursRound();
        }
        paired.ours.push_back(ours);
        paired.other.push_back(other);
        // Floating-point division, so a zero other side gives infinity, or NaN when ours is zero
        // too, instead of trapping.
        paired.ratios.values.push_back(ours / other);
    }
    return paired;
}

bool Limit::HeldBy(double ratio) const {
    // A NaN ratio (a side that measured nothing) holds no limit.
    switch (kind) {
        case Kind::kBelow:
            return ratio < bound;
        case Kind::kAtMost:
            return ratio <= bound;
        case Kind::kAtLeast:
            return ratio >= bound;
    }
    return false;
}

std::string Limit::Text() const {
    // Ample room: a relation, a space and %g's six significant digits take at most 16 characters.
    char text[32];
    const char* relation = kind == Kind::kBelow ? "<" : kind == Kind::kAtMost ? "<=" : ">=";
    std::snprintf(text, sizeof(text), "%s %g", relation, bound);
    return text;
}

void PrintVerdict(const Verdict& verdict) {
    std::printf("GOAL %-52s median ratio %5.2f (%s: %.2f-%.2f, limit %s): %s", verdict.goal.c_str(),
                verdict.ratios.Median(), verdict.takenOver.c_str(), verdict.ratios.Lowest(), verdict.ratios.Highest(),
                verdict.limit.Text().c_str(), verdict.Holds() ? "HOLDS" : "FAILS");
    if (!verdict.figures.empty()) std::printf("; %s", verdict.figures.c_str());
    std::printf("\n");
}

void PrintTableHeading(const std::string& heading, const char* other) {
    std::printf("\n%s\n", heading.c_str());
    std::printf("  %-52s %14s %14s %8s\n", "", "ours", other, "ratio");
}

namespace {

// A figure rounded to a whole number, with no sign on zero: a growth of -0.3 MiB prints as 0.
double Whole(double figure) {
    const double rounded = std::round(figure);
    // Rounding -0.3 gives -0.0, which compares equal to 0 and is replaced by a plain 0.0.
    return rounded == 0 ? 0.0 : rounded;
}

}  // namespace

void PrintRow(const std::string& what, double ours, double other, double ratio) {
    ours = Whole(ours);
    other = Whole(other);
    if (std::isnan(ratio)) {
        std::printf("  %-52s %14.0f %14.0f\n", what.c_str(), ours, other);
    } else {
        std::printf("  %-52s %14.0f %14.0f %8.2f\n", what.c_str(), ours, other, ratio);
    }
}

void PrintPaired(const std::string& what, const Paired& paired, double scale) {
    // The median of the ratios can differ from the ratio of the medians: ours 1, 4, 9 against 2,
    // 2, 10 gives 0.9, not 4 / 2.
    PrintRow(what, Median(paired.ours) * scale, Median(paired.other) * scale, paired.ratios.Median());
}

void PrintOther(const std::string& what, double other) {
    std::printf("  %-52s %14s %14.0f\n", what.c_str(), "", Whole(other));
}

void PrintOurs(const std::string& what, double ours) { std::printf("  %-52s %14.0f\n", what.c_str(), Whole(ours)); }

std::string PairsText(size_t pairs) { return std::to_string(pairs) + " pairs"; }

std::string Format(const char* format, ...) {
    char text[256];
    va_list arguments;
    va_start(arguments, format);
    // Text beyond 255 characters is cut off, still terminated.
    std::vsnprintf(text, sizeof(text), format, arguments);
    va_end(arguments);
    return text;
}

}  // namespace UtilsLib::Bench
