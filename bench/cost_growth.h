#pragma once

#include "bench/surroundings.h"

namespace UtilsLib::Bench {

// Prints how an accepted call's cost grows with the message's length and with the producers that
// log at once, ours beside spdlog's (its queue roomy enough that no call blocks): the median and
// the p99 of one round each. Information, no goal.
// Thread safety: the main thread only, with logging switched on.
void PrintCostGrowth(Scratch& scratch);

// Prints the costs that explain others: a settings refresh, and the two clocks a record's time
// could come from.
void PrintOtherFigures();

}  // namespace UtilsLib::Bench
