#include "imaging/core/Workers.h"

#include <algorithm>
#include <atomic>

#include <sched.h>

namespace imaging {

namespace {

// The cores this process may run on: fewer than the machine has under
// taskset, a container's CPU set or a job scheduler, which
// hardware_concurrency does not see.
unsigned usableCores()
{
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0) {
        const int count = CPU_COUNT(&set);
        if (count > 0)
            return unsigned(count);
    }
    return std::thread::hardware_concurrency();
}

}  // namespace

unsigned workerThreads()
{
    return std::min(std::max(1u, usableCores()), kMaxWorkerThreads);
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
