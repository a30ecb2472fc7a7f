#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include <spdlog/async.h>

#include "utilslib/logging/logger.h"

namespace UtilsLib::Bench {

// The two loggers, each as a user sets it up, logging the tool's own record.
//
// Thread safety: Log from any number of threads; construction and Finish on the owning thread.

// The message of the tool's failure record, in each logger's own format language.
inline constexpr char kMessage[] = "GrantDirectoryAccessToLocalSystem Failed with error code %d";
inline constexpr char kSpdlogMessage[] = "({}:{}), GrantDirectoryAccessToLocalSystem Failed with error code {}";

// spdlog's own default queue: 8192 slots, producers blocking while it is full.
const size_t kDefaultQueueSlots = 8192;
// Slots for spdlog when a round must not block on a full queue: room for every call of a round.
const size_t kRoomyQueueSlots = 200000;

// Ours, writing to its file from its writer thread.
struct OursRunning {
    explicit OursRunning(const std::string& path);
    void Log(int i) { logger.Log(1, 4, kMessage, i); }
    // Every record is in the file once this returns.
    void Finish() { logger.Stop(); }

    Logger logger;
};

// spdlog's async logger with a basic file sink; the same line: time, thread id, (category:level),
// message.
struct SpdlogRunning {
    SpdlogRunning(const std::string& path, size_t queueSlots);
    ~SpdlogRunning() { Finish(); }
    SpdlogRunning(const SpdlogRunning&) = delete;
    SpdlogRunning& operator=(const SpdlogRunning&) = delete;

    void Log(int i) { logger->info(kSpdlogMessage, 1, 4, i); }
    // Drains the queue into the file, flushes and joins the worker.
    void Finish();

    std::shared_ptr<spdlog::details::thread_pool> pool;
    std::shared_ptr<spdlog::async_logger> logger;
};

}  // namespace UtilsLib::Bench
