#include "bench/loggers.h"

#include <stdexcept>

#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/spdlog.h>

namespace UtilsLib::Bench {

OursRunning::OursRunning(const std::string& path) {
    logger.SetLogFilePath(path);
    if (!logger.Start()) throw std::runtime_error("our logger's writer did not start");
}

SpdlogRunning::SpdlogRunning(const std::string& path, size_t queueSlots)
    : pool(std::make_shared<spdlog::details::thread_pool>(queueSlots, 1)) {
    auto sink = std::make_shared<spdlog::sinks::basic_file_sink_mt>(path, true);
    logger = std::make_shared<spdlog::async_logger>("bench", sink, pool, spdlog::async_overflow_policy::block);
    logger->set_pattern("%d/%m/%Y %H:%M:%S.%e, tid: %t, %v");
}

void SpdlogRunning::Finish() {
    // The logger goes first; the pool's destruction then writes what is queued and joins its
    // worker, the last owner of the sink, which closes the file.
    logger.reset();
    pool.reset();
}

}  // namespace UtilsLib::Bench
