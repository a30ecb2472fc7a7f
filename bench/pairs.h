#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

namespace UtilsLib::Bench {

// How the benchmark reaches a verdict. Every goal is the ratio of two measurements taken in
// alternating rounds in this one process (ours, then the other's, the first place swapping from
// pair to pair, so that neither side always runs in the other's wake): the median of the pairs'
// ratios decides, printed with their spread, so that a slow spell of the shared machine falls on
// both sides of a pair and moves no verdict.
//
// Thread safety: the main thread only.

// The ratios of the pairs (or rounds) of one goal: their median decides, the spread shows how
// steady it is.
struct Ratios {
    std::vector<double> values;
    double Median() const;
    double Lowest() const;
    double Highest() const;
};

// Each side's value in every pair, and the pairs' ratios, ours / the other's.
struct Paired {
    std::vector<double> ours;
    std::vector<double> other;
    Ratios ratios;
};

// Measures `pairs` pairs of rounds, ours and the other's, taking turns at going first.
Paired RunPairs(int pairs, const std::function<double()>& oursRound, const std::function<double()>& otherRound);

// The bound a goal's median ratio is held to.
class Limit {
public:
    static Limit Below(double bound) { return Limit(Kind::kBelow, bound); }
    static Limit AtMost(double bound) { return Limit(Kind::kAtMost, bound); }
    static Limit AtLeast(double bound) { return Limit(Kind::kAtLeast, bound); }

    bool HeldBy(double ratio) const;
    // As printed in a verdict: "< 1", "<= 0.5", ">= 3".
    std::string Text() const;

private:
    enum class Kind { kBelow, kAtMost, kAtLeast };
    Limit(Kind limitKind, double limitBound) : kind(limitKind), bound(limitBound) {}

    Kind kind;
    double bound;
};

// One goal's verdict line: what is compared, the ratios with what they were taken over ("15
// pairs"), the limit, and the measured figures behind the ratio where the line should carry them.
struct Verdict {
    std::string goal;
    Ratios ratios;
    std::string takenOver;
    Limit limit;
    std::string figures;

    bool Holds() const { return limit.HeldBy(ratios.Median()); }
};

// "GOAL <goal>  median ratio <r> (<takenOver>: <lowest>-<highest>, limit <limit>): HOLDS|FAILS"
void PrintVerdict(const Verdict& verdict);

// A table's heading and its column titles.
void PrintTableHeading(const std::string& heading, const char* other);
// A row of a table: each side's figure and their ratio, or no ratio when it is NaN.
void PrintRow(const std::string& what, double ours, double other, double ratio);
// A goal's row: each side's median over the pairs times `scale`, and the median of the ratios.
void PrintPaired(const std::string& what, const Paired& paired, double scale);
// A row with one figure, in the other's column or in ours.
void PrintOther(const std::string& what, double other);
void PrintOurs(const std::string& what, double ours);

// "15 pairs"
std::string PairsText(size_t pairs);
// printf into a string, for a verdict's figures.
std::string Format(const char* format, ...)
#if defined(__GNUC__) && !defined(__clang__)
    // vsnprintf here is the C library's, with the standard's formats.
    __attribute__((format(gnu_printf, 1, 2)))
#endif
    ;

}  // namespace UtilsLib::Bench
