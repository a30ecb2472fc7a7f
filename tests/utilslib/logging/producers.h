#pragma once

#include <windows.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "utilslib/logging/logger.h"

// Threads that log "producer <index> record <sequence>" (category 1, level 4) into one logger,
// started together.
class Producers {
public:
    static const unsigned kCount = 8;

    // Each producer logs `records` records, or, with 0, goes on until Join().
    Producers(UtilsLib::Logger& logger, unsigned records);
    ~Producers();
    Producers(const Producers&) = delete;
    Producers& operator=(const Producers&) = delete;

    // Waits until every producer has logged its first 1000 records.
    void AwaitGoing();
    // Tells endless producers to end, and waits for every producer.
    void Join();

    // How many Log calls of producer `index` have returned.
    unsigned Logged(unsigned index) const { return producers[index].logged; }
    DWORD ThreadId(unsigned index) const { return producers[index].threadId; }

private:
    struct Producer {
        Producers* owner = nullptr;
        unsigned index = 0;
        DWORD threadId = 0;
        HANDLE going = nullptr;  // set once 1000 records are logged
        std::atomic<unsigned> logged{0};
    };
    static DWORD WINAPI Run(LPVOID parameter);

    UtilsLib::Logger& logger;
    const unsigned recordsEach;
    HANDLE go;
    std::atomic<bool> stop{false};
    std::unique_ptr<Producer[]> producers;
    std::vector<HANDLE> threads;
};

// Checks records that Producers logged, in the order they were queued or written: each has the
// record shape and its producer's thread id, and each producer's come in order from 0, none
// twice. Answers how many records of each producer there are.
std::vector<unsigned> CheckProducerRecords(const std::vector<std::string>& records, const Producers& producers);
