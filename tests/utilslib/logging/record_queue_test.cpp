#include "utilslib/logging/record_queue.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/allocation_failure.h"

using UtilsLib::RecordQueue;

namespace UtilsLib {

// Leaves a queue as a thread that the system ended in the middle of an operation leaves it: the
// operation's stores up to that point made, the rest not.
struct RecordQueueTestAccess {
    // Push of a record that needed a new block, ended once the block was linked: the tail and the
    // count are the old ones.
    static void PushEndedAfterLinking(RecordQueue& queue, const std::string& record) {
        RecordQueue::Block* const oldTail = queue.tail;
        const size_t oldCount = queue.count;
        queue.Push(record.data(), record.size());
        ASSERT_NE(oldTail, queue.tail) << "the record did not need a new block";
        queue.tail = oldTail;
        queue.count = oldCount;
    }
    // Push ended before its line was counted: the bytes are there, the line is not.
    static void PushEndedBeforeCounting(RecordQueue& queue, const std::string& record) {
        queue.Push(record.data(), record.size());
        --queue.tail->lines;
    }
    // Splice ended once `from`'s blocks were linked behind `to`'s, before `from` let them go.
    static void SpliceEndedAfterLinking(RecordQueue& to, RecordQueue& from) {
        RecordQueue::Block* const head = from.head;
        RecordQueue::Block* const tail = from.tail;
        const size_t count = from.count;
        to.Splice(from);
        from.head = head;
        from.tail = tail;
        from.count = count;
    }
    // Pops the head block's lines, the last of them ended before the block was let go; returns
    // how many records that took.
    static size_t PopEndedBeforeRelease(RecordQueue& queue) {
        RecordQueue::Block* const head = queue.head;
        const size_t lines = head->lines;
        while (head->first + 1 < head->lines) queue.Pop();
        ++head->first;
        return lines;
    }
    // The counts and offsets that follow from the blocks' records, made wrong.
    static void SpoilDerivedFields(RecordQueue& queue) {
        queue.count = 12345;
        for (RecordQueue::Block* block = queue.head; block != nullptr; block = block->next) {
            block->used = 1;
            block->begin = 7;
        }
        queue.spares = reinterpret_cast<RecordQueue::Block*>(0x10);  // a list cut short
        queue.spareCount = 3;
    }
};

}  // namespace UtilsLib

using UtilsLib::RecordQueueTestAccess;

namespace {

const size_t kBlockBytes = 1024 * 1024;

// Records of many lengths, the empty one and the longest among them, enough to fill a few blocks.
std::vector<std::string> ManyRecords() {
    std::vector<std::string> records;
    for (size_t i = 0; records.size() < 3000; ++i) {
        const size_t length = i % 7 == 0 ? 0 : (i * 131) % 5000;
        records.push_back(std::string(length, static_cast<char>('a' + i % 26)) + std::to_string(i));
    }
    records.push_back(std::string(RecordQueue::kMaxRecordBytes, 'M'));
    return records;
}

void PushAll(RecordQueue& queue, const std::vector<std::string>& records) {
    for (const std::string& record : records) queue.Push(record.data(), record.size());
}

// The records as the queue keeps them: each as its line.
std::vector<std::string> Lines(const std::vector<std::string>& records) {
    std::vector<std::string> lines;
    for (const std::string& record : records) lines.push_back(record + "\r\n");
    return lines;
}

// Reads every line from the oldest on. `breaks` counts the lines that do not start where the
// line before them ends: only a new block may do that.
std::vector<std::string> ReadAll(const RecordQueue& queue, size_t* breaks = nullptr) {
    std::vector<std::string> read;
    const char* end = nullptr;
    if (breaks != nullptr) *breaks = 0;
    for (RecordQueue::Position at = queue.Begin(); at != queue.End(); at = queue.Next(at)) {
        const std::string_view line = queue.LineAt(at);
        if (breaks != nullptr && end != nullptr && line.data() != end) ++*breaks;
        end = line.data() + line.size();
        read.emplace_back(line);
    }
    return read;
}

std::vector<std::string> PopAll(RecordQueue& queue) {
    std::vector<std::string> popped;
    while (!queue.Empty()) {
        popped.emplace_back(queue.FrontLine());
        queue.Pop();
    }
    return popped;
}

TEST(RecordQueueTest, KeepsEveryRecordByteForByteInOrderAcrossBlocks) {
    const std::vector<std::string> records = ManyRecords();
    RecordQueue queue;
    PushAll(queue, records);

    EXPECT_EQ(records.size(), queue.Size());
    size_t breaks = 0;
    EXPECT_EQ(Lines(records), ReadAll(queue, &breaks)) << "reading leaves the records in place";
    size_t bytes = 0;
    for (const std::string& record : records) bytes += record.size() + 2;
    // Each block holds more than half a MiB of these lines, back to back.
    EXPECT_LE(breaks, bytes / (512 * 1024)) << "lines of one block lie back to back";
    EXPECT_EQ(Lines(records), PopAll(queue));
    EXPECT_TRUE(queue.Begin() == queue.End());
}

TEST(RecordQueueTest, PopLinesDropsTheWholeLinesThatFitAndAnswersTheRest) {
    // Lines of 3, 4 and 5 bytes.
    const struct {
        size_t bytes;
        size_t leftOver;
        std::vector<std::string> remaining;
    } kCases[] = {
        {0, 0, {"a\r\n", "bb\r\n", "ccc\r\n"}},
        {2, 2, {"a\r\n", "bb\r\n", "ccc\r\n"}},
        {3, 0, {"bb\r\n", "ccc\r\n"}},
        {8, 1, {"ccc\r\n"}},
        {12, 0, {}},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.bytes);
        RecordQueue queue;
        PushAll(queue, {"a", "bb", "ccc"});
        EXPECT_EQ(c.leftOver, queue.PopLines(c.bytes));
        EXPECT_EQ(c.remaining, PopAll(queue));
    }
}

TEST(RecordQueueTest, PopLinesAcrossBlocksDropsWholeBlocksAndThenTheLinesThatFit) {
    const std::vector<std::string> records = ManyRecords();
    const std::vector<std::string> lines = Lines(records);
    for (const size_t popped : {size_t{0}, size_t{1}, size_t{700}, size_t{1500}, lines.size() - 1}) {
        SCOPED_TRACE(popped);
        RecordQueue queue;
        PushAll(queue, records);
        size_t bytes = 0;
        for (size_t i = 0; i < popped; ++i) bytes += lines[i].size();
        // One byte short of the next line, the shortest being 3: it stays, and the byte is answered.
        EXPECT_EQ(1u, queue.PopLines(bytes + 1));
        EXPECT_EQ(lines.size() - popped, queue.Size());
        EXPECT_EQ(std::vector<std::string>(lines.begin() + static_cast<std::ptrdiff_t>(popped), lines.end()),
                  PopAll(queue));
    }
}

TEST(RecordQueueTest, LinesFromGathersTheLinesOfOneBlockThatFitTheBytesAsked) {
    const std::vector<std::string> records = ManyRecords();
    RecordQueue queue;
    PushAll(queue, records);
    for (const size_t maxBytes : {size_t{1}, size_t{64 * 1024}, kBlockBytes}) {
        SCOPED_TRACE(maxBytes);
        std::string all;
        for (RecordQueue::Position at = queue.Begin(); at != queue.End();) {
            RecordQueue::Position after;
            const std::string_view run = queue.LinesFrom(at, maxBytes, &after);
            // Whole lines, back to back where they lie, from `at` up to `after`.
            std::string expected;
            size_t count = 0;
            for (RecordQueue::Position line = at; line != after; line = queue.Next(line), ++count) {
                ASSERT_TRUE(line != queue.End()) << "after lies beyond the queue's end";
                ASSERT_EQ(run.data() + expected.size(), queue.LineAt(line).data()) << "not where the line lies";
                expected += queue.LineAt(line);
            }
            ASSERT_EQ(expected, run);
            EXPECT_TRUE(count == 1 || run.size() <= maxBytes) << count << " lines, " << run.size() << " bytes";
            // As many as fit: the next line starts another block, or would not fit.
            if (after != queue.End()) {
                const std::string_view next = queue.LineAt(after);
                EXPECT_TRUE(next.data() != run.data() + run.size() || run.size() + next.size() > maxBytes);
            }
            all += run;
            at = after;
        }
        std::string joined;
        for (const std::string& line : Lines(records)) joined += line;
        EXPECT_EQ(joined, all);
    }
}

TEST(RecordQueueTest, SpliceMovesEveryRecordBehindWhatIsLeft) {
    const std::vector<std::string> records = ManyRecords();
    RecordQueue batch;
    RecordQueue queued;
    PushAll(batch, std::vector<std::string>(records.begin(), records.begin() + 1500));
    for (int i = 0; i < 700; ++i) batch.Pop();  // a batch written in part
    PushAll(queued, std::vector<std::string>(records.begin() + 1500, records.end()));

    batch.Splice(queued);

    EXPECT_TRUE(queued.Empty());
    EXPECT_EQ(Lines(std::vector<std::string>(records.begin() + 700, records.end())), PopAll(batch));
    queued.Push("after", 5);  // the emptied queue takes records again
    EXPECT_EQ(std::vector<std::string>{"after\r\n"}, PopAll(queued));
}

TEST(RecordQueueTest, AQueueEmptiedAndPushedAgainServesTheNewRecordFromItsKeptBlock) {
    // However it was emptied, the queue keeps its blocks as spares and starts again from one: the
    // record pushed next is its front, alone, with nothing of what the block held before.
    const std::string longest(RecordQueue::kMaxRecordBytes, 'L');
    const struct {
        const char* name;
        std::vector<std::string> before;  // pushed, then every one of them taken out
        void (*empty)(RecordQueue& queue);
    } kCases[] = {
        {"popped one by one", {"a", "bb"}, [](RecordQueue& queue) { PopAll(queue); }},
        {"popped as lines", {"a", "bb"}, [](RecordQueue& queue) { EXPECT_EQ(0u, queue.PopLines(3 + 4)); }},
        {"cleared", {"a", "bb"}, [](RecordQueue& queue) { queue.Clear(); }},
        // The newest block is emptied after the oldest: both become spares.
        {"popped across two blocks", std::vector<std::string>(20, longest), [](RecordQueue& queue) { PopAll(queue); }},
        {"popped as lines across two blocks", std::vector<std::string>(20, longest),
         [](RecordQueue& queue) { EXPECT_EQ(0u, queue.PopLines(20 * (RecordQueue::kMaxRecordBytes + 2))); }},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        AllocationFailure::Scope scope;
        RecordQueue queue;
        for (int round = 1; round <= 2; ++round) {
            SCOPED_TRACE(round);
            PushAll(queue, c.before);
            c.empty(queue);
            ASSERT_TRUE(queue.Empty());
            ASSERT_TRUE(queue.Begin() == queue.End()) << "an empty queue still has a front";
            ASSERT_GE(queue.SpareCount(), 1u) << "the emptied block was not kept";

            // From here on only a kept block can take a record.
            AllocationFailure::FailAllocationsOfAtLeast(kBlockBytes / 2);
            ASSERT_NO_THROW(queue.Push("new", 3)) << "the emptied block did not take the record";
            ASSERT_EQ(1u, queue.Size());
            ASSERT_TRUE(queue.Begin() != queue.End()) << "the record pushed is not at the front";
            EXPECT_EQ("new\r\n", queue.FrontLine());
            EXPECT_EQ(std::vector<std::string>{"new\r\n"}, ReadAll(queue)) << "nothing left of the records before";
            queue.Push("next", 4);
            EXPECT_EQ((std::vector<std::string>{"new\r\n", "next\r\n"}), PopAll(queue));
            AllocationFailure::Disarm();
        }
    }
}

TEST(RecordQueueTest, EmptiedBlocksAreKeptForReuseUntilTheyAreTakenOut) {
    AllocationFailure::Scope scope;
    RecordQueue batch;
    RecordQueue queued;
    const std::string record(1000, 'r');
    while (batch.Size() < 3000) batch.Push(record.data(), record.size());  // three blocks
    PopAll(batch);
    EXPECT_EQ(3u, batch.SpareCount());

    // From here on no block can be allocated: only a spare can take a record.
    AllocationFailure::FailAllocationsOfAtLeast(kBlockBytes / 2);
    EXPECT_THROW(queued.Push("x", 1), std::bad_alloc);
    batch.MoveSparesTo(queued);
    EXPECT_EQ(0u, batch.SpareCount());
    EXPECT_NO_THROW(queued.Push("x", 1)) << "the batch's emptied blocks went to the queue";
    EXPECT_EQ(2u, queued.SpareCount());

    queued.TakeSpares(1).Free();
    EXPECT_EQ(1u, queued.SpareCount()) << "one kept";
    queued.Clear();
    EXPECT_EQ(2u, queued.SpareCount()) << "a cleared queue keeps its block too";
}

TEST(RecordQueueTest, ANewBlockAddedAsASpareTakesTheRecordsThatNeedABlockUntilItIsFull) {
    AllocationFailure::Scope scope;
    RecordQueue queue;
    EXPECT_TRUE(queue.NeedsBlockFor(0)) << "an empty queue without spares";
    queue.AddSpares(RecordQueue::NewBlock());
    EXPECT_EQ(1u, queue.SpareCount());

    // No block can be had from here on: each Push succeeds exactly while NeedsBlockFor says none
    // is needed, at every length up to the longest record, across the block's last bytes.
    AllocationFailure::FailAllocationsOfAtLeast(kBlockBytes / 2);
    std::vector<std::string> pushed;
    for (size_t i = 0;; ++i) {
        const std::string record((i * 997) % (RecordQueue::kMaxRecordBytes + 1), static_cast<char>('a' + i % 26));
        const bool needsBlock = queue.NeedsBlockFor(record.size());
        bool refused = false;
        try {
            queue.Push(record.data(), record.size());
            pushed.push_back(record);
        } catch (const std::bad_alloc&) {
            refused = true;
        }
        ASSERT_EQ(needsBlock, refused) << "record " << i << " of " << record.size() << " bytes";
        if (refused) break;
    }
    EXPECT_EQ(0u, queue.SpareCount()) << "the spare took the records";
    AllocationFailure::Disarm();
    EXPECT_EQ(Lines(pushed), PopAll(queue));
}

TEST(RecordQueueTest, ARecordThatFindsNoBlockLeavesTheQueueAsItWas) {
    AllocationFailure::Scope scope;
    RecordQueue queue;
    const std::string record(RecordQueue::kMaxRecordBytes, 'f');
    std::vector<std::string> pushed;
    // Fill the first block, then make the next block impossible to get.
    while (queue.Size() < kBlockBytes / record.size() - 1) {
        queue.Push(record.data(), record.size());
        pushed.push_back(record);
    }
    AllocationFailure::FailAllocationsOfAtLeast(kBlockBytes / 2);
    bool refused = false;
    for (int i = 0; i < 3 && !refused; ++i) {
        try {
            queue.Push(record.data(), record.size());
            pushed.push_back(record);
        } catch (const std::bad_alloc&) {
            refused = true;
        }
    }
    ASSERT_TRUE(refused) << "a full block must ask for a new one";
    AllocationFailure::Disarm();

    queue.Push("next", 4);
    pushed.push_back("next");
    EXPECT_EQ(Lines(pushed), PopAll(queue)) << "the refused record left nothing behind";
}

}  // namespace

namespace {

// Fills two blocks nearly full (a block holds 262 lines of 4 000 bytes and their lengths), so that
// the states below span blocks and the longest record needs a new one.
std::vector<std::string> TwoBlocksOfRecords(const char* tag) {
    std::vector<std::string> records;
    for (int i = 0; i < 2 * 261; ++i) {
        const std::string number = std::to_string(i);
        records.push_back(std::string(3998 - number.size(), tag[0]) + number);
    }
    return records;
}

// How many lines the oldest block holds: they lie back to back, the next block's lie elsewhere.
size_t LinesOfOldestBlock(const RecordQueue& queue) {
    size_t lines = 0;
    const char* end = nullptr;
    for (RecordQueue::Position at = queue.Begin(); at != queue.End(); at = queue.Next(at), ++lines) {
        const std::string_view line = queue.LineAt(at);
        if (end != nullptr && line.data() != end) break;
        end = line.data() + line.size();
    }
    return lines;
}

TEST(RecordQueueTest, PopLinesAfterPartOfTheOldestBlockWasTakenDropsExactlyTheRest) {
    // The writer's batch is popped a turn's lines at a time: the oldest block may have given up
    // lines already when the next step takes the rest of it, and perhaps lines of the next.
    const std::vector<std::string> records = TwoBlocksOfRecords("p");
    const std::vector<std::string> lines = Lines(records);
    const auto bytesOf = [&lines](size_t from, size_t to) { return (to - from) * lines[0].size(); };
    RecordQueue full;
    PushAll(full, records);
    const size_t firstBlock = LinesOfOldestBlock(full);
    ASSERT_LT(firstBlock, lines.size()) << "the records fill one block";
    const struct {
        const char* name;
        size_t records;      // the first of the records pushed
        size_t poppedFirst;  // by Pop() with popOneByOne, else by PopLines()
        bool popOneByOne;
        size_t poppedThen;  // the lines that the second step's bytes hold, from the first on
    } kCases[] = {
        {"the rest of the only block, after one line popped alone", 10, 1, true, 10},
        {"the rest of the only block, after lines popped", 10, 3, false, 10},
        {"the rest of the oldest block, after one line popped alone", lines.size(), 1, true, firstBlock},
        {"the rest of the oldest block, after lines popped", lines.size(), 100, false, firstBlock},
        {"the rest of the oldest block and part of the next", lines.size(), 100, false, firstBlock + 40},
        {"every line left", lines.size(), 100, false, lines.size()},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        RecordQueue queue;
        PushAll(queue,
                std::vector<std::string>(records.begin(), records.begin() + static_cast<std::ptrdiff_t>(c.records)));
        if (c.popOneByOne) {
            for (size_t i = 0; i < c.poppedFirst; ++i) queue.Pop();
        } else {
            ASSERT_EQ(0u, queue.PopLines(bytesOf(0, c.poppedFirst)));
        }

        const size_t leftOver = queue.PopLines(bytesOf(c.poppedFirst, c.poppedThen));

        // Checked before the queue is read: a wrong front would be read past its block's lines.
        const size_t left = c.records - c.poppedThen;
        EXPECT_EQ(0u, leftOver) << "a line left in part";
        ASSERT_EQ(left, queue.Size()) << "the count is off by " << static_cast<std::ptrdiff_t>(queue.Size() - left);
        ASSERT_EQ(left == 0, queue.Empty());
        ASSERT_EQ(left == 0, queue.Begin() == queue.End()) << "the front is not the first line left";
        EXPECT_EQ(std::vector<std::string>(lines.begin() + static_cast<std::ptrdiff_t>(c.poppedThen),
                                           lines.begin() + static_cast<std::ptrdiff_t>(c.records)),
                  ReadAll(queue));
        queue.Push("after", 5);
        EXPECT_EQ(left + 1, queue.Size());
        EXPECT_EQ("after\r\n", ReadAll(queue).back()) << "a record pushed now is not the newest";
    }
}

TEST(RecordQueueTest, AfterTheThreadsEndedTheQueueIsRebuiltFromItsBlocksWithEveryRecordOnce) {
    const std::vector<std::string> records = TwoBlocksOfRecords("q");
    const std::string lastRecord(RecordQueue::kMaxRecordBytes, 'z');
    const struct {
        const char* name;
        void (*endHalfWay)(RecordQueue& queue, const std::string& record);
        bool lastRecordKept;
    } kCases[] = {
        {"a push ended after it linked its block", &RecordQueueTestAccess::PushEndedAfterLinking, true},
        {"a push ended before it counted its line", &RecordQueueTestAccess::PushEndedBeforeCounting, false},
        {"counts and offsets wrong, spares cut short",
         [](RecordQueue& queue, const std::string& record) {
             queue.Push(record.data(), record.size());
             RecordQueueTestAccess::SpoilDerivedFields(queue);
         },
         true},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        RecordQueue queue;
        PushAll(queue, records);
        c.endHalfWay(queue, lastRecord);
        queue.RebuildAfterThreadsEnded();

        std::vector<std::string> expected = Lines(records);
        if (c.lastRecordKept) expected.push_back(lastRecord + "\r\n");
        EXPECT_EQ(expected.size(), queue.Size());
        EXPECT_EQ(expected, ReadAll(queue));
        // Whole again: it takes records and gives them back in order.
        queue.Push("after", 5);
        expected.push_back("after\r\n");
        EXPECT_EQ(expected, PopAll(queue));
        EXPECT_TRUE(queue.Empty());
    }
}

TEST(RecordQueueTest, AfterTheThreadsEndedAHalfDoneSpliceOrPopHandsOverEachRecordOnce) {
    const std::vector<std::string> written = TwoBlocksOfRecords("b");
    const std::vector<std::string> queued = TwoBlocksOfRecords("q");
    const struct {
        const char* name;
        size_t batchRecords;  // what the batch holds before the queue is taken
        bool spliceEndedHalfWay;
        bool popEndedHalfWay;
    } kCases[] = {
        {"a splice into an empty batch ended before the queue let go", 0, true, false},
        {"a splice behind a batch ended before the queue let go", written.size(), true, false},
        {"a splice that never began", written.size(), false, false},
        {"a pop ended before it let its emptied block go", written.size(), false, true},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        RecordQueue batch;
        RecordQueue queue;
        const std::vector<std::string> batchRecords(written.begin(),
                                                    written.begin() + static_cast<std::ptrdiff_t>(c.batchRecords));
        PushAll(batch, batchRecords);
        PushAll(queue, queued);
        std::vector<std::string> expected = Lines(batchRecords);
        if (c.popEndedHalfWay) {
            const size_t popped = RecordQueueTestAccess::PopEndedBeforeRelease(batch);
            expected.erase(expected.begin(), expected.begin() + static_cast<std::ptrdiff_t>(popped));
        }
        if (c.spliceEndedHalfWay) RecordQueueTestAccess::SpliceEndedAfterLinking(batch, queue);

        batch.JoinAfterThreadsEnded(queue);
        for (const std::string& line : Lines(queued)) expected.push_back(line);
        EXPECT_EQ(expected, ReadAll(batch));
        EXPECT_EQ(expected.size(), batch.Size());
        EXPECT_TRUE(queue.Empty());
        EXPECT_EQ(RecordQueue::Position(), queue.Begin()) << "the queue still names blocks";
    }
}

}  // namespace
