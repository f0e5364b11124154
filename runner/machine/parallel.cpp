#include "machine/parallel.h"

#include <algorithm>
#include <atomic>
#include <pthread.h>
#include <vector>

#include "machine/affinity.h"

namespace {
struct lane {
    size_t n;
    const std::function<void(size_t)> *work;
    std::atomic<size_t> next{0};
};
}

static void *takeall(void *arg)
{
    lane &l = *static_cast<lane *>(arg);
    for (size_t i; (i = l.next.fetch_add(1, std::memory_order_relaxed)) < l.n;)
        (*l.work)(i);
    return nullptr;
}

void eachindex(size_t n, const std::function<void(size_t)> &work)
{
    lane l;
    l.n = n;
    l.work = &work;
    size_t lanes = std::min(n, std::max<size_t>(1, allowedcpus().size()));
    // A stack of 1 MiB, not the default 8: the work recurses little, and
    // sixteen default stacks are 128 MB of what a memory limit counts.
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, 1 << 20);
    std::vector<pthread_t> started;
    for (size_t k = 1; k < lanes; k++) {
        pthread_t t;
        if (pthread_create(&t, &attr, takeall, &l) == 0)
            started.push_back(t);
    }
    pthread_attr_destroy(&attr);
    takeall(&l);
    for (pthread_t t : started)
        pthread_join(t, nullptr);
}
