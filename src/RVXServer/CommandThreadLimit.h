#ifndef RVXSERVER_COMMANDTHREADLIMIT_H
#define RVXSERVER_COMMANDTHREADLIMIT_H

// Caps the command threads one session may have running at once, so a client
// cannot start threads without bound. A command handler takes a Slot before
// it starts its thread and moves the Slot into the thread; the slot is given
// back when the thread's copy is destroyed. The counter is shared, so a
// thread that outlives its session still releases into a live object.

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>

class CommandThreadLimit {
public:
    explicit CommandThreadLimit(int maximum) : m_maximum(maximum) {}
    CommandThreadLimit(const CommandThreadLimit &) = delete;
    CommandThreadLimit &operator=(const CommandThreadLimit &) = delete;

    class Slot {
    public:
        Slot() = default;
        Slot(Slot &&other) noexcept : m_owner(std::move(other.m_owner)) {}
        Slot &operator=(Slot &&other) noexcept;
        ~Slot() { Release(); }
        explicit operator bool() const { return m_owner != nullptr; }
        void Release();

    private:
        friend class CommandThreadLimit;
        explicit Slot(std::shared_ptr<CommandThreadLimit> owner) : m_owner(std::move(owner)) {}
        std::shared_ptr<CommandThreadLimit> m_owner;
    };

    // An empty Slot when `limit` already has its maximum running.
    static Slot TryAcquire(const std::shared_ptr<CommandThreadLimit> &limit);

    int Running() const { return m_running.load(); }
    int Maximum() const { return m_maximum; }

private:
    const int m_maximum;
    std::atomic<int> m_running{0};
};

// One CommandThreadLimit per peer address, made when first asked for and
// dropped once no slot of it is held: the share of all command threads that
// the sessions of one address may have running together.
class PeerCommandLimits {
public:
    explicit PeerCommandLimits(int maximumPerPeer) : m_maximum(maximumPerPeer) {}
    PeerCommandLimits(const PeerCommandLimits &) = delete;
    PeerCommandLimits &operator=(const PeerCommandLimits &) = delete;

    // The limit of `peer`; the caller keeps it while it holds a slot of it.
    std::shared_ptr<CommandThreadLimit> ForPeer(const std::string &peer);
    // Peers with a limit alive at this moment.
    size_t Peers();

private:
    const int m_maximum;
    std::mutex m_mutex;   // guards m_limits
    std::map<std::string, std::weak_ptr<CommandThreadLimit>> m_limits;
};

#endif
