#include "imaging/core/Workers.h"

#include <algorithm>
#include <atomic>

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

void forEachJob(std::size_t count, unsigned threads,
                const std::function<void(unsigned worker, std::size_t job)>& job) noexcept
{
    std::atomic<std::size_t> next{0};
    std::atomic<unsigned> names{1};  // the calling thread is worker 0
    auto work = [&](unsigned worker) {
        for (std::size_t i = next.fetch_add(1); i < count; i = next.fetch_add(1))
            job(worker, i);
    };
    const std::size_t helpers = std::min<std::size_t>(std::max(threads, 1u) - 1, count > 0 ? count - 1 : 0);
    WorkerGroup group;
    group.start(unsigned(helpers), [&] { work(names.fetch_add(1)); });
    work(0);
    group.join();
}

}  // namespace imaging
