#pragma once

#include "bench/pairs.h"
#include "bench/surroundings.h"

namespace UtilsLib::Bench {

// The writer beside the raw file calls that put the same lines into a file. Our writer is timed
// over one pass over a full queue (the switches loaded, the queue taken, the file opened, every
// record written); its thread's start is no part of writing. The raw sides open the file too and
// write straight from the lines in memory. Both sides run on one processor: the raw loop runs on
// the main thread and our writer on a thread of its own, and the processors of a shared machine
// need not be equally fast for a whole run.
struct WriterGoal {
    Paired buffered;         // records/s, ours / the lines handed to the file 64 KiB at a time: the goal
    Paired perLine;          // records/s, ours / one WriteFile per line: information
    double oneLineRate = 0;  // records/s of one WriteFile per line, the same line every time
};

// Thread safety: the main thread only; swaps the process-wide TimeService while a round runs.
WriterGoal MeasureWriter(Scratch& scratch);

}  // namespace UtilsLib::Bench
