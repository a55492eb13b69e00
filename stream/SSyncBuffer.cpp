/*
 * Runs the in-memory sender's ring. The worker thread takes units through getNewStream, and a
 * producer (the buffer thread or a setStream caller) fills the free slot at write_ through
 * writeStreamStart and writeStreamDone. dataCv_ carries "data arrived" to the worker; spaceCv_
 * carries "room", "stop acknowledged" and "end" to producers and stop(). A stop is a handshake:
 * stop() sets stopRequest_, the worker acknowledges once the ring is empty and then hands out
 * silence. Every wait runs in 10 ms steps, so a change of worker state, drain or close is seen
 * even when no notification comes.
 */
#include "stream/SSyncBuffer.h"

#include "foundation/Clock.h"
#include "foundation/SysLogSorvani.h"
#include "foundation/ThreadPriority.h"

#include <chrono>
#include <cstring>
#include <list>
#include <new>
#include <stdexcept>
#include <system_error>
#include <utility>

namespace SORVANI {

namespace {

using NUVEL::Clock;
using NUVEL::ThreadPriority;
using NUVEL::SysLog::LEVEL_ERROR;
using NUVEL::SysLog::LEVEL_INFO;
using NUVEL::SysLog::LEVEL_WARNING;

// The polling step of every wait, which bounds how late a state change is noticed.
constexpr auto STEP = std::chrono::milliseconds(10);
constexpr Clock SEEK_PAUSE = Clock::fromMilli(100);

// Logs a fixed message; the entry handle that << returns is dropped because nothing is appended to
// it.
void note(NUVEL::SysLog::SysLogLevel level, const char* text) {
    static_cast<void>(level << text);
}

} // namespace

SSyncBuffer::~SSyncBuffer() {
    close();
}

// Example: frames 480, width 4, 2 channels gives 3840-byte units, and count 3 gives 4 slots.
bool SSyncBuffer::setupBuffer(unsigned long frames, unsigned long count, bool started,
                              FormatConfigure format) {
    const FormatConfigure f = format.id != 0 ? format : getSourceFormat();
    muteSize_ = static_cast<uint64_t>(frames) * f.getWid() * f.getChannel();
    try {
        // count + 1 would wrap to 0, leaving an empty ring on which next() would take a modulo by
        // zero.
        if (count == static_cast<unsigned long>(-1)) {
            throw std::length_error("ring");
        }
        ring_.resize(count + 1);
        for (Stream& unit : ring_) {
            unit.resize(muteSize_, f.getMuteByte());
        }
    } catch (const std::exception&) {
        // An empty ring with both positions at 0 reads as empty and not full, so producers give up
        // and seek does nothing.
        ring_.clear();
        write_.store(0);
        read_.store(0);
        return false;
    }
    write_.store(0);
    // Read one past write queues every unit but slot 0. With 4 slots, r=1 and w=0 give
    // getLastBufferCount 4-1+0 = 3.
    read_.store(next(0));
    started_.store(started);
    unitConsumed_.store(false);
    return true;
}

bool SSyncBuffer::addStream(NUVEL::BufferCS_const bytes) {
    Stream unit;
    try {
        unit.resize(bytes.size);
    } catch (const std::exception&) {
        return false;
    }
    // memcpy is skipped for an empty buffer, whose data pointer need not be valid.
    if (bytes.size != 0) {
        std::memcpy(unit.data, bytes.data, bytes.size);
    }
    return addStream(unit);
}

bool SSyncBuffer::addStream(Stream& unit) {
    try {
        ring_.emplace_back();
    } catch (const std::exception&) {
        return false;
    }
    // The caller's unit receives the freshly made empty element.
    ring_.back().swap(unit);
    // The whole ring except slot 0 becomes queued again. After setupBuffer with count 3 and one
    // addStream there are 5 slots, read 1 and write 0: 4 units, slot 0 unplayed.
    write_.store(0);
    read_.store(next(0));
    return true;
}

void SSyncBuffer::setStream(Stream& unit) {
    bool gaveUp = false;
    Stream* slot = writeStreamStart(gaveUp);
    if (gaveUp) {
        return;
    }
    // The caller gets back the slot's old contents.
    slot->swap(unit);
    writeStreamDone(true);
}

Stream* SSyncBuffer::writeStreamStart(bool& gaveUp) {
    gaveUp = false;
    std::unique_lock<std::mutex> lock(spaceMutex_);
    while (!checkStreamStart()) {
        if (ring_.empty() || !workerAlive() || drainEnd_.load() || stopRequest_.load() ||
            bufferStop_.load()) {
            gaveUp = true;
            return nullptr;
        }
        // Wakes on a notification or after 10 ms, so the give-up conditions above are rechecked at
        // least every step.
        spaceCv_.wait_for(lock, STEP, [this] { return checkStreamStart(); });
    }
    return &ring_[write_.load()];
}

bool SSyncBuffer::checkStreamStart() const {
    // Full when advancing write would reach read. With 4 slots, w=3 and r=0, next(3)=0 means full.
    return !ring_.empty() && next(write_.load()) != read_.load();
}

void SSyncBuffer::writeStreamDone(bool commit) {
    if (!commit || ring_.empty()) {
        return;
    }
    write_.store(next(write_.load()));
    // Only a started ring has a worker waiting on dataCv_; an unstarted one gets silence instead.
    if (started_.load()) {
        wakeData();
    }
}

bool SSyncBuffer::buffer_empty() const {
    return read_.load() == write_.load();
}

unsigned long SSyncBuffer::getLastBufferCount() const {
    const size_t r = read_.load();
    const size_t w = write_.load();
    // With wrap: 4 slots, r=3, w=1 gives 4-3+1 = 2.
    return r <= w ? w - r : ring_.size() - r + w;
}

void SSyncBuffer::seek(long n) {
    if (isPlay()) {
        SSync::stop();
        Clock::sleep(SEEK_PAUSE); // lets the worker finish the packet it is filling
    }
    if (ring_.empty()) {
        return;
    }
    size_t r = read_.load();
    const size_t w = write_.load();
    if (n > 0) {
        for (unsigned long i = 0; i < static_cast<unsigned long>(n) && r != w; ++i) {
            r = next(r);
        }
    } else if (n < 0) {
        // Negating in unsigned arithmetic stays defined for the most negative long.
        const unsigned long steps = 0ul - static_cast<unsigned long>(n);
        // The slot after write is the oldest that still holds data. With 4 slots, w=0 and r=2,
        // seek(-5) stops at r=1.
        const size_t oldest = next(w);
        for (unsigned long i = 0; i < steps && r != oldest; ++i) {
            r = (r + ring_.size() - 1) % ring_.size();
        }
    }
    read_.store(r);
}

void SSyncBuffer::seek_front() {
    if (isPlay()) {
        SSync::stop();
        Clock::sleep(SEEK_PAUSE);
    }
    if (ring_.empty()) {
        return;
    }
    write_.store(0);
    read_.store(next(0));
}

bool SSyncBuffer::connect(bool withBufferThread, int workerCpu) {
    // A buffer thread of an earlier connection ends first: it must not see the new one.
    joinBufferThread();
    // Cleared before SSync::connect starts the worker, which reads these flags in getNewStream.
    stopRequest_.store(false);
    stopAcknowledged_.store(false);
    drainEnd_.store(false);
    disconnectOnDrain_.store(false);
    if (!SSync::connect(workerCpu)) {
        return false;
    }
    if (withBufferThread && !startBufferWorker()) {
        note(LEVEL_ERROR, "Buffer Worker Start Error");
        // The worker is already running here, so it is stopped before the buffer thread is joined.
        SSync::close();
        joinBufferThread();
        return false;
    }
    return true;
}

void SSyncBuffer::play() {
    note(LEVEL_INFO, "SSyncBuffer::play");
    stopRequest_.store(false);
    stopAcknowledged_.store(false);
    drainEnd_.store(false);
    SSync::play();
    // Lets a buffer thread parked on a stop request see it cleared at once.
    wakeSpace();
}

void SSyncBuffer::stop() {
    note(LEVEL_INFO, "SSyncBuffer::stop");
    stopRequest_.store(true);
    {
        std::unique_lock<std::mutex> lock(spaceMutex_);
        // Only a worker that plays asks for data and so can acknowledge; without one the
        // wait would never end.
        while (!stopAcknowledged_.load() && workerAlive() && isPlay()) {
            spaceCv_.wait_for(lock, STEP, [this] { return stopAcknowledged_.load(); });
        }
    }
    SSync::stop();
}

void SSyncBuffer::pre_disconnect(bool disconnectOnDrain) {
    note(LEVEL_INFO, "SSyncBuffer::pre_disconnect");
    drainEnd_.store(true);
    disconnectOnDrain_.store(disconnectOnDrain);
}

void SSyncBuffer::disconnect() {
    note(LEVEL_INFO, "SSyncBuffer::pre_disconnect");
    note(LEVEL_INFO, "SSyncBuffer::disconnect");
    drainEnd_.store(true);
    disconnectOnDrain_.store(false);
    SSync::disconnect();
    // The buffer thread is told to end even when the worker goes on (SSync::disconnect does
    // nothing while it connects): it would otherwise wait for the worker without limit.
    joinBufferThread();
}

void SSyncBuffer::close() {
    SSync::close();
    joinBufferThread();
}

// Priority order: queued data, drain end, stop request, unstarted ring, then one 10 ms wait for
// data. Queued units therefore play before a stop request is acknowledged.
bool SSyncBuffer::getNewStream(Stream& unit) {
    for (;;) {
        if (!buffer_empty()) {
            const size_t r = read_.load();
            // Copied, not moved, so the unit stays in the ring and a backward seek can replay it.
            unit = ring_[r];
            read_.store(next(r));
            return true;
        }
        if (drainEnd_.load()) {
            unit.clear();
            // exchange makes the disconnect request happen only once per pre_disconnect.
            if (disconnectOnDrain_.exchange(false)) {
                disconnect_flgset();
            }
            return false;
        }
        const FormatConfigure source = getSourceFormat();
        if (stopRequest_.load()) {
            if (!stopAcknowledged_.load()) {
                {
                    // Setting the flag under spaceMutex_ keeps stop() from checking it just before
                    // it changes and then sleeping a full step.
                    const std::lock_guard<std::mutex> lock(spaceMutex_);
                    stopAcknowledged_.store(true);
                }
                spaceCv_.notify_all();
            }
            dmutedata.resize(muteSize_, source.getMuteByte());
            unit = dmutedata;
            return true;
        }
        if (!started_.load()) {
            wakeSpace();
            // Example: speed 48000, 32 bits, 2 channels gives 48000×32×2/800 = 3840 bytes of
            // silence.
            const uint64_t size = static_cast<uint64_t>(source.getSpeed()) * source.getBits() *
                                  source.getChannel() / 800;
            dmutedata.resize(size, source.getMuteByte());
            unit = dmutedata;
            if (auto n = (LEVEL_WARNING << "SyncBuffer not enough mute data return ")) {
                n->putUInt64(size);
            }
            return true;
        }
        const auto begin = std::chrono::steady_clock::now();
        bool arrived = false;
        {
            std::unique_lock<std::mutex> lock(dataMutex_);
            // On arrival the loop goes round and takes the unit from the top branch.
            arrived = dataCv_.wait_until(lock, begin + STEP, [this] { return !buffer_empty(); });
        }
        if (!arrived) {
            note(LEVEL_WARNING, "SyncBuffer not enough Timeout");
            return false;
        }
        if (auto n = (LEVEL_WARNING << "SyncBuffer not enough ")) {
            const auto waited = std::chrono::steady_clock::now() - begin;
            n->putSInt64(static_cast<long>(
                std::chrono::duration_cast<std::chrono::milliseconds>(waited).count()));
        }
    }
}

bool SSyncBuffer::getNewStreamCmp() {
    // BufferWorker reads and clears this flag to fill notifyStreamDone's `consumed`.
    unitConsumed_.store(true);
    wakeSpace();
    return true;
}

void SSyncBuffer::notifyStreamDone(Stream&, bool) {}

bool SSyncBuffer::startBufferWorker() {
    bufferStop_.store(false);
    try {
        // std::thread reports a failed start by throwing std::system_error.
        bufferThread_ = std::thread([this] { thread_buffer_func(); });
    } catch (const std::system_error&) {
        return false;
    }
    return true;
}

void SSyncBuffer::thread_buffer_func() {
    const unsigned long self = ThreadPriority::getSelfThreadID();
    // The buffer thread shares the debug thread's CPU setting.
    if ((getWorkMode() & OCCUPIED) != 0 && getDebugCpu() != -1 && getCpuCount() > 0) {
        const std::list<ThreadPriority::Cpus> cpus{
            {static_cast<uint16_t>(getDebugCpu()), static_cast<uint16_t>(getCpuCount())}};
        const bool pinned = ThreadPriority::setCpuThread(self, cpus);
        if (auto n = pinned ? (LEVEL_INFO << "Buffer Thread CPU set ")
                            : (LEVEL_WARNING << "Buffer Thread CPU set error ")) {
            n->putSInt32(getDebugCpu());
            n->putStr(",");
            n->putSInt32(getCpuCount());
        }
    }
    if (ThreadPriority::setPriority(self, ThreadPriority::HIGH)) {
        note(LEVEL_INFO, "Buffer Thread Priority set HIGH");
    } else {
        note(LEVEL_WARNING, "Buffer Thread Priority set Error");
    }
    BufferWorker();
}

void SSyncBuffer::BufferWorker() {
    // passedOn is cleared whenever the ring is full. After that, only the first fill that follows
    // a consumption reports consumed = true.
    bool passedOn = false; // a consumption was reported since the ring was last full
    while (workerAlive() && !drainEnd_.load() && !bufferStop_.load()) {
        if (stopRequest_.load()) {
            // One step at a time, so that the end of the worker, a drain or close() is seen
            // while a stop request stays set.
            std::unique_lock<std::mutex> lock(spaceMutex_);
            spaceCv_.wait_for(lock, STEP, [this] { return !stopRequest_.load(); });
            continue;
        }
        if (!checkStreamStart()) {
            passedOn = false;
        }
        bool gaveUp = false;
        Stream* slot = writeStreamStart(gaveUp);
        if (gaveUp) {
            // The loop condition then decides whether to end or retry.
            continue;
        }
        const bool consumed = unitConsumed_.exchange(false);
        const bool report = consumed && !passedOn;
        if (report) {
            passedOn = true;
        }
        notifyStreamDone(*slot, report);
        writeStreamDone(true);
    }
    {
        const std::lock_guard<std::mutex> lock(spaceMutex_);
        // Leaves a stop request acknowledged, so a waiting stop() returns and later
        // writeStreamStart calls give up.
        stopRequest_.store(true);
        stopAcknowledged_.store(true);
    }
    spaceCv_.notify_all();
    note(LEVEL_INFO, "finish BufferWorker");
    // Parks until the worker ends or joinBufferThread asks, so the thread is joinable without
    // blocking forever.
    while (workerAlive() && !bufferStop_.load()) {
        std::unique_lock<std::mutex> lock(spaceMutex_);
        spaceCv_.wait_for(lock, STEP, [this] { return bufferStop_.load(); });
    }
    note(LEVEL_INFO, "done BufferWorker");
}

bool SSyncBuffer::workerAlive() const {
    const int s = getState();
    // States 1 to 3 all have a worker thread running.
    return s == 1 || s == 2 || s == 3;
}

void SSyncBuffer::wakeData() {
    { const std::lock_guard<std::mutex> lock(dataMutex_); }
    dataCv_.notify_all();
}

void SSyncBuffer::wakeSpace() {
    { const std::lock_guard<std::mutex> lock(spaceMutex_); }
    spaceCv_.notify_all();
}

void SSyncBuffer::joinBufferThread() {
    if (!bufferThread_.joinable()) {
        return;
    }
    {
        const std::lock_guard<std::mutex> lock(spaceMutex_);
        // Set under spaceMutex_ for the same reason: no waiter misses the notification.
        bufferStop_.store(true);
    }
    spaceCv_.notify_all();
    bufferThread_.join();
    // Cleared after the join so that setStream's producer waits work again.
    bufferStop_.store(false);
}

} // namespace SORVANI
