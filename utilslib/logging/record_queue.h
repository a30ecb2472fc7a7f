#pragma once

#include <cstddef>
#include <string_view>

namespace UtilsLib {

// Records waiting for the logger's writer, oldest first, packed back to back into large blocks:
// each record's bytes behind a two-byte length. A queued record costs its own bytes and two more,
// and a million records take a hundred-odd allocations, not a million.
//
// Blocks are 1 MiB: so large that the heap takes each one from the system on its own and gives
// it back as soon as it is freed (Windows and Wine alike), so the memory a burst took returns
// once the burst is written. A queue keeps at most one emptied block for reuse.
//
// Thread safety: none. The logger guards its queue with queueLock; the writer's batch is its own.
class RecordQueue {
public:
    // The longest record a queue takes; a fresh block always has room for one.
    static const size_t kMaxRecordBytes = 0xFFFF;

    RecordQueue() = default;
    ~RecordQueue();
    RecordQueue(const RecordQueue&) = delete;
    RecordQueue& operator=(const RecordQueue&) = delete;

    // Appends a copy of the record (at most kMaxRecordBytes). Throws std::bad_alloc, queueing
    // nothing, when it needs a new block and none can be had.
    void Push(const char* text, size_t length);
    // Moves every record of `from` behind this queue's own, blocks and all: no copy, no
    // allocation. `from` is left empty and keeps its spare block.
    void Splice(RecordQueue& from);
    // Hands this queue's spare block to `to`, or frees it when `to` has one already.
    void HandSpareTo(RecordQueue& to);
    // Frees the spare block.
    void FreeSpare();

    bool Empty() const { return count == 0; }
    size_t Size() const { return count; }
    // The oldest record; the queue must not be empty.
    std::string_view Front() const;
    // Drops the oldest record; the queue must not be empty. A block left without records is
    // kept as the spare, or freed when there is one already.
    void Pop();
    // Drops every record.
    void Clear();

    // Where a record stands, for reading the queue from the oldest record on without taking any.
    // Valid until the record it names, or one before it, is popped.
    class Position {
    public:
        bool operator==(const Position& other) const { return block == other.block && offset == other.offset; }
        bool operator!=(const Position& other) const { return !(*this == other); }

    private:
        friend class RecordQueue;
        const void* block = nullptr;
        size_t offset = 0;
    };
    Position Begin() const;
    // The position after the newest record.
    Position End() const { return Position(); }
    std::string_view RecordAt(Position position) const;
    Position Next(Position position) const;

private:
    struct Block;

    Block* TakeBlock();
    void ReleaseBlock(Block* block);

    Block* head = nullptr;     // the oldest records
    Block* tail = nullptr;     // where the next record goes
    size_t count = 0;
    Block* spare = nullptr;    // emptied, kept for reuse
};

}  // namespace UtilsLib
