/*
 * Fans events out to page streams. publish formats one message and appends it to each subscriber's
 * own queue, taking the hub lock and then that subscriber's lock. next() waits on the subscriber's
 * condition variable. A subscriber whose queue is full, or every subscriber on close, is marked
 * closed, woken and removed from the set; the stream's shared_ptr keeps it alive until it reads
 * false.
 */
#include "remote/EventHub.h"

#include <chrono>

namespace VantorelleRemote {

bool EventHub::Subscriber::next(std::string& message, int ms) {
    std::unique_lock<std::mutex> lock(mutex_);
    // Wakes early on a message or a closure, otherwise after `ms`.
    cv_.wait_for(lock, std::chrono::milliseconds(ms), [this] { return !open_ || !queue_.empty(); });
    message.clear();
    if (!queue_.empty()) {
        message = std::move(queue_.front());
        queue_.pop_front();
        return true;
    }
    // Messages queued before closing are still handed out; false comes only once the queue is
    // empty.
    return open_;
}

std::shared_ptr<EventHub::Subscriber> EventHub::subscribe() {
    const std::lock_guard<std::mutex> lock(mutex_);
    if (closed_ || subscribers_.size() >= MAX_SUBSCRIBERS) {
        return nullptr;
    }
    auto s = std::make_shared<Subscriber>();
    subscribers_.insert(s);
    return s;
}

void EventHub::unsubscribe(const std::shared_ptr<Subscriber>& s) {
    const std::lock_guard<std::mutex> lock(mutex_);
    subscribers_.erase(s);
}

void EventHub::publish(const std::string& kind, const std::string& data) {
    const std::string message = "event: " + kind + "\ndata: " + data + "\n\n";
    const std::lock_guard<std::mutex> lock(mutex_);
    for (auto it = subscribers_.begin(); it != subscribers_.end();) {
        Subscriber& s = **it;
        bool keep = true;
        {
            const std::lock_guard<std::mutex> sl(s.mutex_);
            // A subscriber with 512 unread messages gets no more and is dropped.
            if (s.queue_.size() >= QUEUE_CAP) {
                s.open_ = false;
                keep = false;
            } else {
                s.queue_.push_back(message);
            }
        }
        s.cv_.notify_one();
        it = keep ? std::next(it) : subscribers_.erase(it);
    }
}

void EventHub::close() {
    const std::lock_guard<std::mutex> lock(mutex_);
    closed_ = true;
    for (const auto& s : subscribers_) {
        {
            const std::lock_guard<std::mutex> sl(s->mutex_);
            s->open_ = false;
        }
        s->cv_.notify_one();
    }
    subscribers_.clear();
}

size_t EventHub::count() {
    const std::lock_guard<std::mutex> lock(mutex_);
    return subscribers_.size();
}

} // namespace VantorelleRemote
