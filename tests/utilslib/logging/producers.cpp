/*
 * Starts threads that wait for one event and then log numbered records into a shared logger, and
 * checks what comes out. Run counts the calls that have returned and sets its producer's event at
 * the thousandth, which is what AwaitGoing waits for. The check follows a separate sequence for
 * each producer, so it accepts any interleaving of threads.
 */
#include "tests/utilslib/logging/producers.h"

#include <gtest/gtest.h>

#include <regex>

#include "tests/support/record_pattern.h"

Producers::Producers(UtilsLib::Logger& target, unsigned records)
    : logger(target),
      recordsEach(records),
      go(::CreateEventA(nullptr, TRUE, FALSE, nullptr)),
      producers(new Producer[kCount]) {
    for (unsigned i = 0; i < kCount; ++i) {
        producers[i].owner = this;
        producers[i].index = i;
        producers[i].going = ::CreateEventA(nullptr, TRUE, FALSE, nullptr);
        HANDLE thread = ::CreateThread(nullptr, 0, &Producers::Run, &producers[i], CREATE_SUSPENDED,
                                       &producers[i].threadId);
        threads.push_back(thread);
        ::ResumeThread(thread);
    }
    ::SetEvent(go);
}

Producers::~Producers() {
    Join();
    ::CloseHandle(go);
    for (unsigned i = 0; i < kCount; ++i) ::CloseHandle(producers[i].going);
}

void Producers::AwaitGoing() {
    for (unsigned i = 0; i < kCount; ++i) ::WaitForSingleObject(producers[i].going, INFINITE);
}

void Producers::Join() {
    // Run looks at this flag only when recordsEach is 0, so a producer with a fixed count still
    // logs all its records.
    stop = true;
    for (HANDLE thread : threads) {
        ::WaitForSingleObject(thread, INFINITE);
        ::CloseHandle(thread);
    }
    // Lets the destructor call Join() again without waiting on closed handles.
    threads.clear();
}

DWORD WINAPI Producers::Run(LPVOID parameter) {
    Producer* self = static_cast<Producer*>(parameter);
    Producers* owner = self->owner;
    ::WaitForSingleObject(owner->go, INFINITE);
    const unsigned records = owner->recordsEach;
    for (unsigned sequence = 0; records == 0 ? !owner->stop : sequence < records; ++sequence) {
        owner->logger.Log(1, 4, "producer %u record %u", self->index, sequence);
        if (++self->logged == 1000) ::SetEvent(self->going);
    }
    return 0;
}

std::vector<unsigned> CheckProducerRecords(const std::vector<std::string>& records, const Producers& producers) {
    const std::regex shape(RecordPrefixPattern(1, 4) + R"(producer (\d+) record (\d+))");
    std::vector<unsigned> next(Producers::kCount, 0);
    for (const std::string& record : records) {
        std::smatch match;
        if (!std::regex_match(record, match, shape)) {
            ADD_FAILURE() << "not a whole record: " << record;
            continue;
        }
        // The prefix pattern supplies groups 1 to 4, the fourth being the thread id, so the
        // message's own numbers are groups 5 and 6.
        const unsigned producer = static_cast<unsigned>(std::stoul(match[5]));
        const unsigned sequence = static_cast<unsigned>(std::stoul(match[6]));
        if (producer >= Producers::kCount) {
            ADD_FAILURE() << "no such producer: " << record;
            continue;
        }
        EXPECT_EQ(producers.ThreadId(producer), std::stoul(match[4])) << record;
        EXPECT_EQ(next[producer], sequence) << "out of order or repeated: " << record;
        // Continues from the number just seen, so a gap is reported once: after 3 and then 5, the
        // next expected is 6.
        next[producer] = sequence + 1;
    }
    return next;
}
