#include "ReadyWatch.h"

#include <asio/error.hpp>

#include <fcntl.h>
#include <sys/epoll.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace trkrvx {

// The epoll set and the entries it knows, shared by the watch and every entry
// so that either may go first.
struct ReadyWatch::Entry::Set {
    explicit Set(int fd) : epfd(fd) {}
    ~Set() {
        if (epfd >= 0)
            ::close(epfd);
    }
    const int epfd;
    std::mutex mutex;   // guards entries, nextKey
    std::unordered_map<uint64_t, std::weak_ptr<Entry>> entries;
    uint64_t nextKey = 1;   // never reused: a stale event finds no entry
};

asio::io_context::id ReadyWatch::id;

ReadyWatch::ReadyWatch(asio::io_context &io) : asio::io_context::service(io) {
    set_ = std::make_shared<Entry::Set>(::epoll_create1(EPOLL_CLOEXEC));
    if (set_->epfd < 0)
        return;
    // The reactor owns (and closes) a duplicate, so entries may still use
    // the set's own descriptor after the io_context is gone.
    const int outer = ::fcntl(set_->epfd, F_DUPFD_CLOEXEC, 0);
    if (outer < 0)
        return;
    std::error_code ec;
    outer_.emplace(io);
    outer_->assign(outer, ec);
    if (ec) {
        ::close(outer);
        outer_.reset();
        return;
    }
    watching_ = true;
    awaitEvents();
}

ReadyWatch::~ReadyWatch() = default;

void ReadyWatch::shutdown() { stop(); }

void ReadyWatch::stop() {
    watching_ = false;
    outer_.reset();   // the wait completes with operation_aborted and is not renewed
}

std::shared_ptr<ReadyWatch::Entry> ReadyWatch::watch(int fd, std::error_code &ec) {
    if (!watching_.load()) {
        ec = std::make_error_code(std::errc::not_supported);
        return nullptr;
    }
    try {
        std::lock_guard<std::mutex> lock(set_->mutex);
        const uint64_t key = set_->nextKey++;
        std::shared_ptr<Entry> entry(new Entry(set_, fd, key));
        set_->entries.emplace(key, entry);
        ec.clear();
        return entry;
    } catch (...) {
        ec = std::make_error_code(std::errc::not_enough_memory);
        return nullptr;
    }
}

void ReadyWatch::awaitEvents() {
    outer_->async_wait(asio::posix::stream_descriptor::wait_read,
                       [this](const std::error_code &ec) { takeEvents(ec); });
}

// The library thread: everything the set holds now, then wait again. The set
// is emptied before the next wait, so the reactor's edge for it is never
// spent while events remain.
void ReadyWatch::takeEvents(const std::error_code &ec) {
    if (ec || !outer_)
        return;
    constexpr int kBatch = 32;
    epoll_event events[kBatch];
    std::vector<std::pair<std::shared_ptr<Entry>, uint32_t>> ready;
    for (;;) {
        const int n = ::epoll_wait(set_->epfd, events, kBatch, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        {
            std::lock_guard<std::mutex> lock(set_->mutex);
            for (int i = 0; i < n; ++i) {
                const auto found = set_->entries.find(uint64_t{events[i].data.u64});
                if (found == set_->entries.end())
                    continue;
                if (std::shared_ptr<Entry> entry = found->second.lock())
                    ready.emplace_back(std::move(entry), uint32_t{events[i].events});
            }
        }
        for (auto &item : ready)
            item.first->fire(item.second);
        ready.clear();   // outside the set's lock: a last reference may end an entry
        if (n < kBatch)
            break;
    }
    awaitEvents();
}

// ---- Entry -------------------------------------------------------------------

ReadyWatch::Entry::Entry(std::shared_ptr<Set> set, int fd, uint64_t key) : set_(std::move(set)), fd_(fd), key_(key) {}

ReadyWatch::Entry::~Entry() {
    close();
    std::lock_guard<std::mutex> lock(set_->mutex);
    set_->entries.erase(key_);
}

void ReadyWatch::Entry::updateLocked(Failed &failed) {
    uint32_t want = 0;
    if (read_ && !paused_)
        want |= EPOLLIN | EPOLLRDHUP;
    if (write_)
        want |= EPOLLOUT;
    if (want == 0 && kernel_ != Kernel::Armed)
        return;   // a fired one-shot registration stays silent by itself
    // Nothing wanted: the registration is kept (cheaper to arm again than to
    // add) but asks for nothing; a hang-up, which epoll always reports, then
    // fires it once and finds no callback.
    epoll_event ev{};
    ev.events = want | EPOLLONESHOT;
    ev.data.u64 = key_;
    int result = ::epoll_ctl(set_->epfd, kernel_ == Kernel::Absent ? EPOLL_CTL_ADD : EPOLL_CTL_MOD, fd_, &ev);
    // The belief about the kernel can lag behind an event taken meanwhile.
    if (result < 0 && errno == EEXIST)
        result = ::epoll_ctl(set_->epfd, EPOLL_CTL_MOD, fd_, &ev);
    else if (result < 0 && errno == ENOENT)
        result = ::epoll_ctl(set_->epfd, EPOLL_CTL_ADD, fd_, &ev);
    if (result == 0) {
        kernel_ = Kernel::Armed;
        return;
    }
    failed.error = std::error_code(errno, std::system_category());
    kernel_ = Kernel::Absent;
    if (want & EPOLLIN)
        failed.read = std::move(read_);
    failed.write = std::move(write_);
}

void ReadyWatch::Entry::Failed::run() {
    if (read)
        read(error);
    if (write)
        write(error);
}

bool ReadyWatch::Entry::arm(Ready Entry::*slot, Ready ready) {
    Failed failed;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (closed_ || this->*slot)
            return false;
        this->*slot = std::move(ready);
        updateLocked(failed);
    }
    failed.run();
    return true;
}

bool ReadyWatch::Entry::armRead(Ready ready) { return arm(&Entry::read_, std::move(ready)); }

bool ReadyWatch::Entry::armWrite(Ready ready) { return arm(&Entry::write_, std::move(ready)); }

void ReadyWatch::Entry::pauseRead(bool paused) {
    Failed failed;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (closed_ || paused_ == paused)
            return;
        paused_ = paused;
        updateLocked(failed);
    }
    failed.run();
}

void ReadyWatch::Entry::close() {
    Ready read, write;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (closed_)
            return;
        closed_ = true;
        if (kernel_ != Kernel::Absent)
            ::epoll_ctl(set_->epfd, EPOLL_CTL_DEL, fd_, nullptr);
        kernel_ = Kernel::Absent;
        read = std::move(read_);
        write = std::move(write_);
    }
    const std::error_code aborted = asio::error::operation_aborted;
    if (read)
        read(aborted);
    if (write)
        write(aborted);
}

void ReadyWatch::Entry::fire(uint32_t events) {
    Ready read, write;
    Failed failed;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (closed_)
            return;
        if (kernel_ == Kernel::Armed)
            kernel_ = Kernel::Disabled;   // one-shot: silent until armed again
        const bool broken = (events & (EPOLLERR | EPOLLHUP)) != 0;
        if (read_ && !paused_ && (broken || (events & (EPOLLIN | EPOLLRDHUP))))
            read = std::move(read_);
        if (write_ && (broken || (events & EPOLLOUT)))
            write = std::move(write_);
        updateLocked(failed);
    }
    // The callbacks look at the descriptor again: a stale event costs a retry.
    const std::error_code none;
    if (read)
        read(none);
    if (write)
        write(none);
    failed.run();
}

}  // namespace trkrvx
