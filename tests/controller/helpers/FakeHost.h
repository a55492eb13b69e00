#pragma once

// A host for the controller's tests: a TCP server on ::1 that takes one controller at a time,
// stores nothing but acknowledges like the real host (a format-only data frame resets the
// count and is answered "DataStack" = 0, every further data frame "DataStack" = blocks
// stored, every tag "DataTag" = blocks stored), records every frame, and answers scripted
// header lines with scripted frames. Runs on its own thread; start it inside a namespace's
// thread to have its socket live there.

#include "foundation/Buffer.h"
#include "foundation/IPAddress.h"
#include "foundation/Socket.h"
#include "management/TargetSetting.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace testhelpers {

using Lines = std::vector<std::pair<std::string, std::string>>;

// One frame as the fake host received it.
struct FrameSt {
    uint8_t type = 0;
    NUVEL::Buffer body; // everything after the 9-byte frame header
    Lines lines;        // header frames: their name=value lines
    // Data frames: the audio after the reserved byte and the format; tags: the text.
    NUVEL::Buffer payload() const;
    uint64_t format() const; // data frames: the 8-byte format
};

class FakeHost {
public:
    struct Options {
        bool acknowledge = true; // answer data and tag frames
        bool splitAcks = false;  // send each acknowledgement in two segments, 30 ms apart
        int64_t holdAck = 0;     // this stored data block's acknowledgement waits for push()
    };

    FakeHost() : FakeHost(Options{}) {}
    explicit FakeHost(Options options);
    ~FakeHost();
    FakeHost(const FakeHost&) = delete;
    FakeHost& operator=(const FakeHost&) = delete;

    // Listens on [::1] (or [::] with `any`), a system-chosen port, and starts the thread.
    bool start(bool any = false);
    void stop();
    // ::1 with the listening port.
    NUVEL::IPAddress address() const;
    uint16_t port() const { return port_; }

    // When a header line name=value arrives, each of `frames` is sent as one header frame.
    // With `close` the connection is closed after them.
    void on(const std::string& name, const std::string& value, std::vector<Lines> frames,
            bool close = false);
    // Sends one header frame to the current controller now.
    void push(const Lines& lines);
    // Closes the current controller's connection.
    void drop();

    std::vector<FrameSt> frames() const;
    // Every header line received, "name=value", in order.
    std::vector<std::string> lines() const;
    int connections() const { return connections_.load(); }
    // Waits up to `ms` until `done` holds (checked under no lock).
    static bool eventually(const std::function<bool()>& done, int ms = 10000);
    // Waits until a header line "name=value" has arrived.
    bool waitLine(const std::string& line, int ms = 10000) const;

private:
    void run();
    void serve(NUVEL::Socket& client);
    void handle(NUVEL::Socket& client, const FrameSt& frame);
    void sendLines(NUVEL::Socket& client, const Lines& lines, bool split);

    Options options_;
    NUVEL::Socket server_;
    uint16_t port_ = 0;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::atomic<int> connections_{0};
    std::atomic<bool> drop_{false};

    mutable std::mutex mutex_;
    std::vector<FrameSt> frames_;
    std::map<std::string, std::pair<std::vector<Lines>, bool>> script_;
    std::vector<Lines> outbox_;
    int64_t stored_ = 0;
};

// A discovery responder's setting that announces a host called `name` with its control port
// under "VL1", as the host program does.
SORVANI::TargetSetting announcing(const std::string& name, uint16_t port);

// "address,port" with an interface number.
NUVEL::IPAddress ipAddress(const std::string& text, uint32_t ifn);

} // namespace testhelpers
