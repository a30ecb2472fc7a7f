#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "utilslib/runtime/dcheck.h"

namespace UtilsLib {

// Records waiting for the logger's writer, oldest first, each kept as its line (the record's
// bytes and "\r\n"), back to back in large blocks. The lines of a block follow each other with
// nothing between them, so that the writer hands the file a run of hundreds of lines with one
// write, taken from the block with one copy; each line's length is kept apart, at the block's
// far end. A queued record costs its own bytes and four more, and a million records take a
// hundred-odd allocations, not a million.
//
// Blocks are 1 MiB: so large that the heap takes each one from the system on its own and gives
// it back as soon as it is freed (Windows and Wine alike). A block emptied by popping is kept as a
// spare for reuse, since a fresh block costs a page fault per page to fill and a freed one its
// unmapping (docs/logging.md has the figures); the owner decides when spares go
// (TakeSpares), so that the memory a burst took returns once it is not needed. A caller that
// guards its queue with a lock makes a fresh block with NewBlock() outside it, so that the page
// faults hold up nobody else, and adds it as a spare (AddSpares) when NeedsBlockFor() says so.
//
// A thread that the system ends anywhere inside Push, Splice, Pop, PopLines or Clear (the process
// ends with ExitProcess, whoever holds the queue's lock) leaves every record whose Push had
// returned in the queue, whole and in order: a line is written before it is counted, a block is
// filled before it is linked and unlinked before it is reused. RebuildAfterThreadsEnded() then
// makes the queue whole again without the lock, and JoinAfterThreadsEnded() finishes a Splice.
//
// Thread safety: none. The logger guards its queue with queueLock; the writer's batch is its own.
class RecordQueue {
    struct Block;

public:
    // The longest record a queue takes; a fresh block always has room for its line.
    static const size_t kMaxRecordBytes = 0xFFFF - 2;

    RecordQueue() = default;
    ~RecordQueue();
    RecordQueue(const RecordQueue&) = delete;
    RecordQueue& operator=(const RecordQueue&) = delete;

    // Appends the record's line: a copy of the record (at most kMaxRecordBytes) and "\r\n", in a
    // spare block when the newest one is full. Throws std::bad_alloc, queueing nothing, when it
    // needs a new block and none can be had.
    void Push(const char* record, size_t length);
    // Moves every record of `from` behind this queue's own, blocks and all: no copy, no
    // allocation. `from` is left empty and keeps its spares.
    void Splice(RecordQueue& from);

    // Moves every spare of this queue to `to`'s.
    void MoveSparesTo(RecordQueue& to);
    // Spares, taken out of a queue to be freed elsewhere (outside a lock, say).
    class Spares {
    public:
        Spares() = default;
        ~Spares() { Free(); }
        Spares(Spares&& other) noexcept : first(other.first) { other.first = nullptr; }
        Spares& operator=(Spares&& other) noexcept {
            Free();
            first = other.first;
            other.first = nullptr;
            return *this;
        }
        Spares(const Spares&) = delete;
        Spares& operator=(const Spares&) = delete;
        void Free();

    private:
        friend class RecordQueue;
        Block* first = nullptr;
    };
    // Takes every spare out of this queue, but `keep`.
    Spares TakeSpares(size_t keep = 0);
    // Adds the blocks of `spares` to this queue's spares.
    void AddSpares(Spares&& spares);
    // A new block, every page of it written once, as a spare to add: the page faults are taken
    // here rather than by the Push that fills it. Throws std::bad_alloc when none can be had.
    static Spares NewBlock();
    // Whether a record of `length` bytes needs a new block: it fits neither the newest block nor
    // a spare. A Push then allocates one.
    bool NeedsBlockFor(size_t length) const { return !FitsTail(length) && spares == nullptr; }
    size_t SpareCount() const { return spareCount; }

    bool Empty() const { return count == 0; }
    size_t Size() const { return count; }
    // The oldest record's line; the queue must not be empty.
    std::string_view FrontLine() const {
        UTILSLIB_DCHECK(!Empty());
        return LineAt(Begin());
    }
    // Drops the oldest record; the queue must not be empty. A block left without records becomes
    // a spare.
    void Pop() {
        UTILSLIB_DCHECK(!Empty());
        head->begin += LineLength(*head, head->first);
        ++head->first;  // the one store that pops it: `begin` and `count` follow from it
        --count;
        if (head->first == head->lines) ReleaseHead();
    }
    // Drops the oldest records whose lines fit wholly in `bytes`, in order, and returns what is
    // left over: 0, or the start of a line that is not whole.
    size_t PopLines(size_t bytes);
    // Drops every record; their blocks become spares.
    void Clear();

    // Once the system has ended every other thread (ExitProcess), wherever they were in this
    // queue: derives the counts and the newest block again from the blocks' own records, unlinks
    // a block that was emptied but not yet let go, and gives the spares up (a list cut short in the
    // middle is not walked; their memory is left to the process's end). Allocates and frees
    // nothing.
    void RebuildAfterThreadsEnded();
    // The same for this queue and `from`, then moves every record of `from` behind this queue's,
    // unless a Splice() that was ended in the middle had linked them already: each record once.
    void JoinAfterThreadsEnded(RecordQueue& from);

    // Where a record stands, for reading the queue from the oldest record on without taking any.
    // Valid until the record it names, or one before it, is popped.
    class Position {
    public:
        bool operator==(const Position& other) const { return block == other.block && index == other.index; }
        bool operator!=(const Position& other) const { return !(*this == other); }

    private:
        friend class RecordQueue;
        const Block* block = nullptr;
        std::uint32_t offset = 0;  // where the line starts in the block
        std::uint32_t index = 0;   // which of the block's lines it is
    };
    Position Begin() const {
        Position position;
        if (head != nullptr) {
            position.block = head;
            position.offset = head->begin;
            position.index = head->first;
        }
        return position;
    }
    // The position after the newest record.
    Position End() const { return Position(); }
    // The line of the record at a position, "\r\n" included. Lines of one block that follow each
    // other lie back to back in memory.
    std::string_view LineAt(Position position) const {
        return std::string_view(position.block->bytes + position.offset, LineLength(*position.block, position.index));
    }
    Position Next(Position position) const {
        position.offset += LineLength(*position.block, position.index);
        if (++position.index < position.block->lines) return position;
        return NextBlock(position);
    }
    // The lines from the record at a position on that lie back to back in its block, as many as
    // fit in maxBytes (the first in any case), "\r\n" and all; `after` is the position behind
    // the last of them.
    std::string_view LinesFrom(Position from, size_t maxBytes, Position* after) const;

private:
    friend struct RecordQueueTestAccess;

    static const size_t kBlockBytes = 1024 * 1024;
    static const size_t kHeaderBytes = sizeof(void*) + 4 * sizeof(std::uint32_t);

    struct Block {
        // Leaves the lines' bytes uninitialised: a block's pages are touched only as records fill
        // them.
        Block() {}

        Block* next = nullptr;
        // `first` and `lines` say which records the block holds; `begin` and `used` follow from them
        // and the lengths, and are derived again after the system ended the threads.
        std::uint32_t begin = 0;  // where the oldest line not yet popped starts
        std::uint32_t first = 0;  // its index
        std::uint32_t used = 0;   // bytes of lines, from the start
        std::uint32_t lines = 0;  // lines stored; their lengths fill the block from its end
        char bytes[kBlockBytes - kHeaderBytes];
    };

    static std::uint16_t LineLength(const Block& block, std::uint32_t index) {
        std::uint16_t length = 0;
        std::memcpy(&length, block.bytes + sizeof(block.bytes) - sizeof(length) * (index + 1), sizeof(length));
        return length;
    }

    // The first position of the block after the one `position` is in, or End().
    Position NextBlock(Position position) const {
        const Block* next = position.block->next;
        if (next == nullptr) return End();
        position.block = next;
        position.offset = next->begin;
        position.index = next->first;
        return position;
    }

    // Whether the record's line and its length fit behind the newest block's lines.
    bool FitsTail(size_t length) const {
        return tail != nullptr &&
               tail->used + length + 2 + sizeof(std::uint16_t) * (tail->lines + 1) <= sizeof(tail->bytes);
    }
    Block* TakeBlock();
    void ReleaseHead();
    void AddSpare(Block* block);

    Block* head = nullptr;  // the oldest records
    Block* tail = nullptr;  // where the next record goes
    size_t count = 0;
    Block* spares = nullptr;  // emptied blocks kept for reuse, linked through next
    size_t spareCount = 0;
};

}  // namespace UtilsLib
