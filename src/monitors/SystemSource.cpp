/*
 * Keeps the process-wide SystemSource behind a mutex. Readers get a shared_ptr copy, which stays
 * valid after the source is replaced.
 */
#include "monitors/SystemSource.hpp"

#include <mutex>

namespace skelv {
namespace {
std::mutex gMutex;
std::shared_ptr<const SystemSource> gSource;
}  // namespace

void setSystemSource(std::shared_ptr<const SystemSource> source) {
    std::lock_guard lock(gMutex);
    gSource = std::move(source);
}

std::shared_ptr<const SystemSource> systemSource() {
    std::lock_guard lock(gMutex);
    return gSource;
}

}  // namespace skelv
