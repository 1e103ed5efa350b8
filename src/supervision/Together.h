#ifndef SUPERVISION_TOGETHER_H
#define SUPERVISION_TOGETHER_H

// Runs one piece of work per child side by side and waits for all of them:
// stops and start probes of many children then take as long as the slowest
// one instead of the sum of all.

#include <QList>
#include <exception>
#include <thread>
#include <vector>

namespace together {

// Calls fn(item) for every item, each on a thread of its own, and returns
// when all have returned. An item whose thread cannot be made is served on
// the calling thread, so nothing is skipped. `fn` must not throw, and the
// caller must hold no lock that `fn` takes (g_ModelMutex among them).
template <class T, class Fn>
void forEach(const QList<T *> &items, Fn fn)
{
    if (items.size() == 1) {
        fn(items.first());
        return;
    }
    std::vector<std::thread> threads;
    threads.reserve(static_cast<size_t>(items.size()));
    for (T *item : items) {
        try {
            threads.emplace_back([item, &fn]() { fn(item); });
        } catch (const std::exception &) {
            fn(item);
        }
    }
    for (std::thread &t : threads)
        t.join();
}

}  // namespace together

#endif
