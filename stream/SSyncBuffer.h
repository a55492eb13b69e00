#pragma once

#include "foundation/Buffer.h"
#include "format/FormatConfigure.h"
#include "stream/SSync.h"
#include "stream/Stream.h"

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

namespace SORVANI {

// The sender that plays audio held in memory: a ring of stream units in playing order, with
// one slot always free (the slot at the write position is never played). The owner fills the
// ring (setupBuffer, addStream) before connecting; the worker takes one unit at a time
// (getNewStream). A producer (the optional buffer thread, or a subclass through setStream)
// may refill it while streaming. Read and write positions are each written by one side.
// A subclass that overrides notifyStreamDone must call close() in its own destructor.
class SSyncBuffer : public SSync {
public:
    SSyncBuffer() = default;
    ~SSyncBuffer() override;

    // Empties the ring and queues `count` silent units of `frames` frames of `format` (the
    // source format when format.id is 0). `started`: data will come, so an empty ring means
    // waiting rather than silence. False, ring empty, when the memory cannot be had.
    [[nodiscard]] bool setupBuffer(unsigned long frames, unsigned long count, bool started,
                                   FormatConfigure format);
    // Appends a unit (a copy of the bytes, or the given unit moved in) and rewinds to slot 1.
    // Not while a worker plays. False when the memory cannot be had.
    [[nodiscard]] bool addStream(NUVEL::BufferCS_const bytes);
    [[nodiscard]] bool addStream(Stream& unit);
    // Producer entry: waits for a free slot and exchanges `unit` with it (nothing happens when
    // the wait gave up).
    void setStream(Stream& unit);
    // Producer: the slot at the write position once the ring is not full, waiting in 10 ms
    // steps; nullptr with gaveUp set when no worker runs, the ring drains or a stop is asked.
    Stream* writeStreamStart(bool& gaveUp);
    bool checkStreamStart() const;     // the ring is not full
    void writeStreamDone(bool commit); // commit: the slot at write joins the ring
    bool buffer_empty() const;
    // Units between the read and the write position.
    unsigned long getLastBufferCount() const;
    // Moves the read position by n units (stops playing first, with a 100 ms pause); never
    // past the write position, never back beyond the slot after it.
    void seek(long n);
    // Rewinds to slot 1 (stops playing first, with a 100 ms pause).
    void seek_front();

    // SSync::connect, then (withBufferThread) the buffer thread. False on either failure.
    [[nodiscard]] bool connect(bool withBufferThread, int workerCpu);
    // Plays, clearing any stop request and drain end.
    void play();
    // Asks the worker to switch to silence and waits for its acknowledgement, checking every
    // 10 ms; gives up waiting when no worker runs (state 0) or the play flag is clear (a
    // paused worker asks for no data). Then SSync::stop().
    void stop();
    // From now on an empty ring ends the stream; with disconnectOnDrain it also requests the
    // disconnect (once).
    void pre_disconnect(bool disconnectOnDrain);
    // Drain end without a disconnect request, then SSync::disconnect(); joins the buffer
    // thread once no worker runs.
    void disconnect();
    // SSync::close(), then stops and joins the buffer thread.
    void close();

    // Worker thread: the next unit, a silent one, or false when the data has ended.
    bool getNewStream(Stream& unit) override;
    // Worker thread: a unit was consumed; wakes the producers.
    bool getNewStreamCmp() override;
    // Buffer thread: `unit` is the slot to fill; `consumed` when a unit was consumed since the
    // last call that reported one. Empty here.
    virtual void notifyStreamDone(Stream& unit, bool consumed);
    // Starts the buffer thread; false when it cannot be started.
    virtual bool startBufferWorker();

protected:
    void thread_buffer_func();
    void BufferWorker();

private:
    size_t next(size_t position) const { return (position + 1) % ring_.size(); }
    bool workerAlive() const;
    void wakeData();
    void wakeSpace();
    void joinBufferThread();

    std::vector<Stream> ring_;     // units in playing order
    std::atomic<size_t> read_{0};  // next unit for getNewStream
    std::atomic<size_t> write_{0}; // slot a producer fills next, never played
    std::thread bufferThread_;
    std::atomic<bool> bufferStop_{false}; // ends the buffer thread from close() and connect()
    std::mutex dataMutex_;
    std::condition_variable dataCv_; // producer to worker: data arrived
    std::mutex spaceMutex_;
    std::condition_variable spaceCv_; // worker (and play) to producers and stop(): room
    uint64_t muteSize_ = 0;
    std::atomic<bool> started_{false};
    std::atomic<bool> drainEnd_{false};
    std::atomic<bool> stopRequest_{false};
    std::atomic<bool> stopAcknowledged_{false};
    std::atomic<bool> unitConsumed_{false};
    std::atomic<bool> disconnectOnDrain_{false};
    Stream dmutedata; // the silent unit handed out by getNewStream, reused (worker thread)
};

} // namespace SORVANI
