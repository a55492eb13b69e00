/*
 * Tests the event hub's fan-out to subscriber streams, driven from one or two threads. The hub
 * formats each published event as a server-sent-event block ("event: NAME\ndata: BODY\n\n") and
 * queues it for every subscriber. `next` waits up to the given milliseconds: it returns true with
 * a block, true with an empty string when the wait ends with nothing queued, and false once the
 * stream has ended. `subscribe` returns null when the hub is closed or full.
 */
#include "remote/EventHub.h"

#include <gtest/gtest.h>

#include <thread>

namespace {

using VantorelleRemote::EventHub;

TEST(EventHubTest, EverySubscriberGetsEveryEventInOrder) {
    EventHub hub;
    auto a = hub.subscribe();
    auto b = hub.subscribe();
    ASSERT_TRUE(a && b);
    hub.publish("state", "{\"n\":1}");
    hub.publish("position", "{\"n\":2}");
    for (const auto& s : {a, b}) {
        std::string m;
        // A wait of 0 returns at once.
        ASSERT_TRUE(s->next(m, 0));
        EXPECT_EQ(m, "event: state\ndata: {\"n\":1}\n\n");
        ASSERT_TRUE(s->next(m, 0));
        EXPECT_EQ(m, "event: position\ndata: {\"n\":2}\n\n");
        ASSERT_TRUE(s->next(m, 0));
        EXPECT_TRUE(m.empty()) << "nothing more: the stream sends a keep-alive";
    }
}

TEST(EventHubTest, AWaitingStreamWakesForAnEventAndForClose) {
    EventHub hub;
    auto s = hub.subscribe();
    std::string got;
    std::thread reader([&] { static_cast<void>(s->next(got, 60000)); });
    hub.publish("scan", "{}");
    reader.join(); // would take a minute without the wake-up
    EXPECT_EQ(got, "event: scan\ndata: {}\n\n");

    bool open = true;
    std::thread closer([&] { open = s->next(got, 60000); });
    hub.close();
    closer.join();
    EXPECT_FALSE(open);
    EXPECT_EQ(hub.subscribe(), nullptr) << "a closed hub takes no new streams";
}

TEST(EventHubTest, ASubscriberThatDoesNotReadIsDroppedAtItsCap) {
    EventHub hub;
    auto slow = hub.subscribe();
    auto fast = hub.subscribe();
    std::string m;
    // QUEUE_CAP + 1 events: fast empties its queue after each one, while slow overflows on the
    // last.
    for (size_t i = 0; i <= EventHub::QUEUE_CAP; ++i) {
        hub.publish("position", std::to_string(i));
        ASSERT_TRUE(fast->next(m, 0));
    }
    EXPECT_EQ(hub.count(), 1U);
    // What it had queued is still handed out, then its stream ends.
    size_t delivered = 0;
    while (slow->next(m, 0) && !m.empty()) {
        ++delivered;
    }
    // The event that overflowed was not queued, so slow gets QUEUE_CAP of the QUEUE_CAP + 1.
    EXPECT_EQ(delivered, EventHub::QUEUE_CAP);
    EXPECT_FALSE(slow->next(m, 0));
}

TEST(EventHubTest, RefusesStreamsBeyondItsLimit) {
    EventHub hub;
    std::vector<std::shared_ptr<EventHub::Subscriber>> all;
    for (size_t i = 0; i < EventHub::MAX_SUBSCRIBERS; ++i) {
        all.push_back(hub.subscribe());
        ASSERT_NE(all.back(), nullptr);
    }
    EXPECT_EQ(hub.subscribe(), nullptr);
    // Unsubscribing frees a slot for a new stream.
    hub.unsubscribe(all.front());
    EXPECT_NE(hub.subscribe(), nullptr);
}

} // namespace
