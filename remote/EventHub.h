#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <set>
#include <string>

namespace VantorelleRemote {

// Fans the owner's events out to the event streams of the page. Each subscriber has a queue
// of its own with a cap: one that does not keep up is dropped (its stream ends and the page's
// EventSource connects again) rather than holding memory. Any thread.
class EventHub {
public:
    static constexpr size_t QUEUE_CAP = 512;

    class Subscriber {
    public:
        // The next message ("event: kind\ndata: ...\n\n"); empty after `ms` without one (the
        // stream then sends a keep-alive). False when the hub closed or dropped this one.
        [[nodiscard]] bool next(std::string& message, int ms);

    private:
        friend class EventHub;
        std::mutex mutex_;
        std::condition_variable cv_;
        std::deque<std::string> queue_;
        bool open_ = true;
    };

    // A new subscriber, or null when the hub is closed or already has `MAX_SUBSCRIBERS`.
    static constexpr size_t MAX_SUBSCRIBERS = 64;
    std::shared_ptr<Subscriber> subscribe();
    void unsubscribe(const std::shared_ptr<Subscriber>& s);
    // Queues one Server-Sent Event for every subscriber.
    void publish(const std::string& kind, const std::string& data);
    // Ends every stream and refuses new subscribers.
    void close();
    size_t count();

private:
    std::mutex mutex_;
    std::set<std::shared_ptr<Subscriber>> subscribers_;
    bool closed_ = false;
};

} // namespace VantorelleRemote
