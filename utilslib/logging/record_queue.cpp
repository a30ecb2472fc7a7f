#include "utilslib/logging/record_queue.h"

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
    if (!FitsTail(length)) {
        Block* block = TakeBlock();  // the only step that can throw
        if (tail == nullptr) head = block;
        else tail->next = block;
        tail = block;
    }
    char* out = tail->bytes + tail->used;
    std::memcpy(out, record, length);
    out[length] = '\r';
    out[length + 1] = '\n';
    const std::uint16_t storedLength = static_cast<std::uint16_t>(lineBytes);
    std::memcpy(tail->bytes + sizeof(tail->bytes) - kLengthBytes * (tail->lines + 1), &storedLength, kLengthBytes);
    tail->used += static_cast<std::uint32_t>(lineBytes);
    ++tail->lines;
    ++count;
}

void RecordQueue::Splice(RecordQueue& from) {
    if (from.head == nullptr) return;
    if (head == nullptr) head = from.head;
    else tail->next = from.head;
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
    while (head != nullptr) {
        Block* emptied = head;
        head = head->next;
        AddSpare(emptied);
    }
    tail = nullptr;
    count = 0;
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
    AddSpare(emptied);
}

void RecordQueue::AddSpare(Block* block) {
    block->begin = block->first = block->used = block->lines = 0;
    block->next = spares;
    spares = block;
    ++spareCount;
}

}  // namespace UtilsLib
