#include "utilslib/logging/record_queue.h"

#include <cstdint>
#include <cstring>

namespace UtilsLib {
namespace {

const size_t kBlockBytes = 1024 * 1024;
const size_t kLengthBytes = sizeof(std::uint16_t);

}  // namespace

struct RecordQueue::Block {
    // Leaves the records' bytes uninitialised: a block's pages are touched only as records fill
    // them.
    Block() {}

    Block* next = nullptr;
    size_t begin = 0;   // where the oldest record not yet popped stands
    size_t used = 0;    // bytes of records, their lengths included
    char bytes[kBlockBytes - sizeof(Block*) - 2 * sizeof(size_t)];

    static_assert(sizeof(bytes) >= kLengthBytes + kMaxRecordBytes, "a fresh block must hold the longest record");
};

RecordQueue::~RecordQueue() {
    Clear();
    FreeSpare();
}

void RecordQueue::Push(const char* text, size_t length) {
    if (tail == nullptr || tail->used + kLengthBytes + length > sizeof(tail->bytes)) {
        Block* block = TakeBlock();  // the only step that can throw
        if (tail == nullptr) head = block;
        else tail->next = block;
        tail = block;
    }
    const std::uint16_t recordLength = static_cast<std::uint16_t>(length);
    char* out = tail->bytes + tail->used;
    std::memcpy(out, &recordLength, kLengthBytes);
    std::memcpy(out + kLengthBytes, text, length);
    tail->used += kLengthBytes + length;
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

void RecordQueue::HandSpareTo(RecordQueue& to) {
    if (to.spare == nullptr) {
        to.spare = spare;
        spare = nullptr;
        return;
    }
    FreeSpare();
}

void RecordQueue::FreeSpare() {
    delete spare;
    spare = nullptr;
}

std::string_view RecordQueue::Front() const { return RecordAt(Begin()); }

void RecordQueue::Pop() {
    head->begin += kLengthBytes + RecordAt(Begin()).size();
    --count;
    if (head->begin < head->used) return;
    Block* emptied = head;
    head = head->next;
    if (head == nullptr) tail = nullptr;
    ReleaseBlock(emptied);
}

void RecordQueue::Clear() {
    while (head != nullptr) {
        Block* emptied = head;
        head = head->next;
        ReleaseBlock(emptied);
    }
    tail = nullptr;
    count = 0;
}

RecordQueue::Position RecordQueue::Begin() const {
    Position position;
    if (head != nullptr) {
        position.block = head;
        position.offset = head->begin;
    }
    return position;
}

std::string_view RecordQueue::RecordAt(Position position) const {
    const Block* block = static_cast<const Block*>(position.block);
    std::uint16_t length = 0;
    std::memcpy(&length, block->bytes + position.offset, kLengthBytes);
    return std::string_view(block->bytes + position.offset + kLengthBytes, length);
}

RecordQueue::Position RecordQueue::Next(Position position) const {
    const Block* block = static_cast<const Block*>(position.block);
    position.offset += kLengthBytes + RecordAt(position).size();
    if (position.offset < block->used) return position;
    const Block* next = block->next;
    if (next == nullptr) return End();
    position.block = next;
    position.offset = next->begin;
    return position;
}

RecordQueue::Block* RecordQueue::TakeBlock() {
    if (spare == nullptr) return new Block;
    Block* block = spare;
    spare = nullptr;
    return block;
}

void RecordQueue::ReleaseBlock(Block* block) {
    if (spare != nullptr) {
        delete block;
        return;
    }
    block->next = nullptr;
    block->begin = 0;
    block->used = 0;
    spare = block;
}

}  // namespace UtilsLib
