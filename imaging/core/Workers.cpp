#include "imaging/core/Workers.h"

#include <algorithm>

namespace imaging {

unsigned workerThreads()
{
    return std::min(std::max(1u, std::thread::hardware_concurrency()), kMaxWorkerThreads);
}

unsigned WorkerGroup::start(unsigned count, const std::function<void()>& work) noexcept
{
    unsigned started = 0;
    try {
        threads_.reserve(threads_.size() + count);
        for (; started < count; ++started)
            threads_.emplace_back(work);
    } catch (...) {
        // std::system_error when there is no thread to be had, bad_alloc
        // when there is no memory for one: fewer helpers.
    }
    return started;
}

void WorkerGroup::join() noexcept
{
    for (std::thread& thread : threads_)
        thread.join();
    threads_.clear();
}

}  // namespace imaging
