#pragma once

#include "bench/pairs.h"
#include "bench/surroundings.h"

namespace UtilsLib::Bench {

// The writer beside the raw file calls that put the same lines into a file. Our writer is timed
// over one pass over a full queue (the switches loaded, the queue taken, the turn taken, every
// record written) of a writer whose file is open already, as it is at every pass but a writer's
// first; its thread's start is no part of writing. The raw sides write straight from the lines in
// memory to a file open already. A fresh writer's first pass, which opens and checks the file
// (once in a writer's life), is timed beside a raw round that opens its file too: information. Both sides run on one
// processor: the raw loop runs on the main thread and our writer on a thread of its own, and the processors of a shared
// machine need not be equally fast for a whole run.
struct WriterGoal {
    Paired buffered;         // records/s, ours / the lines handed to the file 64 KiB at a time: the goal
    Paired firstPass;        // the same, a fresh writer's first pass / with the raw side's CreateFile
    Paired perLine;          // records/s, ours / one WriteFile per line: information
    double oneLineRate = 0;  // records/s of one WriteFile per line, the same line every time
};

// Thread safety: the main thread only; swaps the process-wide TimeService while a round runs.
WriterGoal MeasureWriter(Scratch& scratch);

}  // namespace UtilsLib::Bench
