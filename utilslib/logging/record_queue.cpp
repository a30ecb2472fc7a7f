#include "utilslib/logging/record_queue.h"

#include <atomic>

namespace UtilsLib {
namespace {

const size_t kLengthBytes = sizeof(std::uint16_t);

}  // namespace

RecordQueue::~RecordQueue() {
    Clear();
    TakeSpares();
}

void RecordQueue::Push(const char* record, size_t length) {
    static_assert(sizeof(Block) == kBlockBytes, "a block is exactly its size");
    static_assert(sizeof(Block::bytes) >= kMaxRecordBytes + 2 + kLengthBytes,
                  "a fresh block must hold the longest line");
    UTILSLIB_DCHECK(length <= kMaxRecordBytes);
    const size_t lineBytes = length + 2;
    Block* const block = FitsTail(length) ? tail : TakeBlock();  // the only step that can throw
    char* out = block->bytes + block->used;
    std::memcpy(out, record, length);
    out[length] = '\r';
    out[length + 1] = '\n';
    const std::uint16_t storedLength = static_cast<std::uint16_t>(lineBytes);
    std::memcpy(block->bytes + sizeof(block->bytes) - kLengthBytes * (block->lines + 1), &storedLength, kLengthBytes);
    block->used += static_cast<std::uint32_t>(lineBytes);
    // The line is whole before it is counted, and a new block holds it before the block is
    // linked: a thread ended anywhere in here leaves the records before it whole and findable.
    std::atomic_signal_fence(std::memory_order_seq_cst);
    ++block->lines;
    if (block != tail) {
        std::atomic_signal_fence(std::memory_order_seq_cst);
        if (tail == nullptr) head = block;
        else tail->next = block;
        std::atomic_signal_fence(std::memory_order_seq_cst);
        tail = block;
    }
    ++count;
}

void RecordQueue::Splice(RecordQueue& from) {
    if (from.head == nullptr) return;
    if (head == nullptr) head = from.head;
    else tail->next = from.head;
    // Linked here before `from` lets go of them: a thread ended in between leaves the records in
    // both, which JoinAfterThreadsEnded() tells apart, never in neither.
    std::atomic_signal_fence(std::memory_order_seq_cst);
    tail = from.tail;
    count += from.count;
    from.head = from.tail = nullptr;
    from.count = 0;
}

void RecordQueue::MoveSparesTo(RecordQueue& to) { to.AddSpares(TakeSpares()); }

RecordQueue::Spares RecordQueue::TakeSpares(size_t keep) {
    Spares taken;
    while (spareCount > keep) {
        Block* block = spares;
        spares = block->next;
        --spareCount;
        block->next = taken.first;
        taken.first = block;
    }
    return taken;
}

void RecordQueue::AddSpares(Spares&& added) {
    while (added.first != nullptr) {
        Block* block = added.first;
        added.first = block->next;
        AddSpare(block);
    }
}

RecordQueue::Spares RecordQueue::NewBlock() {
    // The system's pages are 4 KiB or larger: one write in every 4 KiB reaches each of them.
    const size_t kPageBytes = 4096;
    Spares fresh;
    fresh.first = new Block;
    volatile char* const bytes = fresh.first->bytes;
    for (size_t at = 0; at < sizeof(fresh.first->bytes); at += kPageBytes) bytes[at] = 0;
    bytes[sizeof(fresh.first->bytes) - 1] = 0;
    return fresh;
}

void RecordQueue::Spares::Free() {
    while (first != nullptr) {
        Block* block = first;
        first = block->next;
        delete block;
    }
}

size_t RecordQueue::PopLines(size_t bytes) {
    // Blocks whose every line was written go without a walk through their lengths.
    while (head != nullptr && bytes >= head->used - head->begin) {
        bytes -= head->used - head->begin;
        count -= head->lines - head->first;
        ReleaseHead();
    }
    if (head == nullptr) return bytes;
    std::uint32_t begin = head->begin;
    std::uint32_t index = head->first;
    for (std::uint16_t length = LineLength(*head, index); length <= bytes; length = LineLength(*head, index)) {
        bytes -= length;
        begin += length;
        ++index;
        --count;
    }
    head->begin = begin;
    head->first = index;
    return bytes;
}

std::string_view RecordQueue::LinesFrom(Position from, size_t maxBytes, Position* after) const {
    const Block& block = *from.block;
    std::uint32_t index = from.index;
    size_t bytes = LineLength(block, index++);
    for (; index < block.lines; ++index) {
        const size_t length = LineLength(block, index);
        if (bytes + length > maxBytes) break;
        bytes += length;
    }
    Position end = from;
    end.offset += static_cast<std::uint32_t>(bytes);
    end.index = index;
    *after = index < block.lines ? end : NextBlock(end);
    return std::string_view(block.bytes + from.offset, bytes);
}

void RecordQueue::Clear() {
    while (head != nullptr) ReleaseHead();
    count = 0;
}

void RecordQueue::RebuildAfterThreadsEnded() {
    spares = nullptr;
    spareCount = 0;
    count = 0;
    tail = nullptr;
    Block** link = &head;
    while (Block* block = *link) {
        if (block->first >= block->lines) {
            *link = block->next;  // emptied, and ended before it was let go
            continue;
        }
        std::uint32_t offset = 0;
        for (std::uint32_t index = 0; index < block->lines; ++index) {
            if (index == block->first) block->begin = offset;
            offset += LineLength(*block, index);
        }
        block->used = offset;
        count += block->lines - block->first;
        tail = block;
        link = &block->next;
    }
}

void RecordQueue::JoinAfterThreadsEnded(RecordQueue& from) {
    RebuildAfterThreadsEnded();
    for (const Block* block = head; block != nullptr; block = block->next) {
        if (block != from.head) continue;
        // A Splice() was ended after it linked them: they are this queue's already.
        from.head = from.tail = nullptr;
        from.count = 0;
        from.spares = nullptr;
        from.spareCount = 0;
        return;
    }
    from.RebuildAfterThreadsEnded();
    Splice(from);
}

RecordQueue::Block* RecordQueue::TakeBlock() {
    if (spares == nullptr) return new Block;
    Block* block = spares;
    spares = block->next;
    --spareCount;
    block->next = nullptr;
    return block;
}

void RecordQueue::ReleaseHead() {
    Block* emptied = head;
    head = head->next;
    if (head == nullptr) tail = nullptr;
    // Unlinked before it is reset and reused: a thread ended in between leaves no spare in the chain.
    std::atomic_signal_fence(std::memory_order_seq_cst);
    AddSpare(emptied);
}

void RecordQueue::AddSpare(Block* block) {
    block->begin = block->first = block->used = block->lines = 0;
    block->next = spares;
    spares = block;
    ++spareCount;
}

}  // namespace UtilsLib
