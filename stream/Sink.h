#pragma once

#include "foundation/Buffer.h"
#include "foundation/Clock.h"
#include "foundation/IPAddress.h"
#include "foundation/Socket.h"
#include "format/FormatConfigure.h"
#include "format/FormatID.h"
#include "format/FormatPreConfigure.h"
#include "management/MessageID.h"
#include "stream/SinkSetting.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>

namespace SORVANI {

class Receive;
class Send;

// The receiving end of the synchronous streaming protocol. The owner's thread calls open,
// controlLoop (after every wait of the waiter given to the constructor), stop, nop and close;
// a stream thread (SinkWorker.cpp) receives the stream and, for compact streams, a compact
// thread reads the compact socket. Decisions about formats and data are the subclass's hooks.
// A subclass must call close() in its own destructor, before its hooks go away.
class Sink {
public:
    using Setting = SinkSetting;

    // The packets of one connection are received into this; the subclass reads the payload
    // as bytes[offset] .. bytes[offset + length - 1] during doneStream.
    struct StreamBuffer {
        NUVEL::Buffer bytes; // the datagram (leading compact form: 6 bytes kept in front)
        uint64_t offset = 0; // payload position within bytes
        uint64_t length = 0; // payload length in bytes
    };

    static constexpr uint16_t RESPONDER_PORT = 19642;       // local responder, on ::1
    static constexpr uint16_t DEFAULT_CONTROL_PORT = 19642; // + 2 × instance
    static constexpr uint16_t DEFAULT_STREAM_PORT = 19643;  // + 2 × instance

    // Copies s (appending the three synchronisation units when s.synchro is set) and keeps w,
    // which must outlive the receiver. Opens nothing.
    Sink(const Setting& s, NUVEL::Socket::Waiter& w);
    Sink(const Sink&) = delete;
    Sink& operator=(const Sink&) = delete;

    // The hooks, in slot order. Pure ones must be supplied by the subclass.
    // Starts the stream thread; false when it cannot be started. Called by open.
    virtual bool startStreamWorker();
    // LATENCY_REQ: called with c = wanted latency, b = option1, a = option2; answered c, b, a.
    virtual void getLatency(unsigned short& a, unsigned short& b, unsigned short& c) = 0;
    // Replaces f by the supported formats that match it; false = cannot.
    virtual bool checkFormat(FormatID& f) = 0;
    // May adjust p; false = failure (the request is not answered).
    virtual bool prepareFormat(FormatPreConfigure& p) = 0;
    // Switches the output to f (a changed f refuses the connection); false = failure.
    virtual bool changeFormat(FormatConfigure& f) = 0;
    // False refuses the sender. Control thread. The stream thread calls startStream and
    // doneStream only after this returned true, and never for a refused sender.
    virtual bool connectStream(const std::string& senderName) = 0;
    // Once per connection when the stream begins (start = 0: none). Stream thread.
    virtual void startStream(NUVEL::Clock start) = 0;
    // The stream ended; false = failure, which stops the receiver. Either thread.
    virtual bool disconnectStream() = 0;
    // True replaces disconnectStream for this end. Base: false.
    virtual bool preDisconnectSecond();
    // One accepted packet, read through getStream(); false ends the stream and the receiver.
    // Stream or compact thread.
    virtual bool doneStream(bool feedbackRequested) = 0;
    // The buffer level and its target for updateStreamRate; false = no rate.
    virtual bool getStreamRate(unsigned short& level, unsigned short& target) = 0;
    // A state change or the end of a burst. Base: wakes the waiters of the event signal.
    virtual void eventUpdate();
    // The buffer to receive into. Base: the receiver's own.
    virtual StreamBuffer& getStream();
    // Remote settings of the subclass's units (index from 0); base: false.
    virtual bool ConfigGet(unsigned short index, std::string& text, unsigned short& value);
    virtual bool ConfigSet(unsigned short index, const std::string& text,
                           const unsigned short& value, bool reset);
    virtual bool ConfigFinale(bool apply, bool& restart);

    // Stops the threads and closes the sockets, as close().
    virtual ~Sink();

    // Binds the control socket (controlPort, or 19642 + 2n when 0) and the stream socket
    // (streamPort, or 19643 + 2n when 0; a taken stream port falls back to a system port),
    // registers the control socket with the waiter and starts the stream thread. Both
    // arguments receive the bound ports. False (everything closed again) on any failure,
    // also when the control port is taken, or when a stream thread is still attached.
    [[nodiscard]] bool open(unsigned short& controlPort, unsigned short& streamPort);
    // Registration, bar expiry and at most one control message. False when the receiver no
    // longer runs or a step failed (the owner then closes it).
    [[nodiscard]] bool controlLoop();
    // Stops and joins the threads, then closes the sockets. Safe twice.
    void close();
    // Marks the receiver as no longer running.
    void errDisconnect();
    // While a stream runs: ends it from this side and bars its sender for `seconds`; returns
    // when the stream thread has ended the stream. Owner's thread.
    void stop(unsigned short seconds, bool notify);
    // Bars `sender` (port and interface ignored) for `seconds`, or, with an all-zero sender
    // or 0 seconds, clears the bar list; with notify tells the responder. Owner's thread.
    void nop(const NUVEL::IPAddress& sender, unsigned short seconds, bool notify);
    // When the receiver reports phase: status bit 7 = NOT invert. Any thread.
    void setPhaseInvert(bool invert);
    // A time of the sender's clock in this machine's clock (1 when that is 0); 0 when no
    // clock offset is known for the sender. Any thread.
    NUVEL::Clock YouToMy(NUVEL::IPAddress sender, NUVEL::Clock t);
    // Stores the rate feedback that goes with the next accepted packet: the subclass's level
    // plus pendingBytes in 100-µs steps of the wire format, against its target. False when
    // getStreamRate has no rate. Normally called from within doneStream.
    [[nodiscard]] bool updateStreamRate(unsigned long pendingBytes);

    // State, readable from any thread.
    uint16_t getStatus() const { return status_.load(); }
    int getConnectionState() const { return connection_.load(); }
    bool isRunning() const { return running_.load(); }
    bool isStreaming() const { return streaming_.load(); }
    uint16_t getControlPort() const { return controlPort_.load(); }
    uint16_t getStreamPort() const { return streamPort_.load(); }
    uint16_t getCompactPort() const { return compactPort_.load(); }
    FormatConfigure getWireFormat() const { return FormatConfigure{wireFormat_.load()}; }
    // The pending rate feedback (code 0xFFFF: nothing pending).
    uint16_t getRateCode() const { return rateCode_.load(); }
    uint16_t getRateLevel() const { return rateLevel_.load(); }
    uint16_t getRateTarget() const { return rateTarget_.load(); }
    // Resend requests sent since construction (a count that only grows). Any thread.
    uint64_t getResendRequests() const { return resendRequests_.load(); }
    // From CONNECTNAME_SET; owner's thread (or a hook of the control loop).
    const std::string& getSenderName() const { return senderName_; }
    uint64_t getSenderTag() const { return senderTag_; }
    // The copied settings, with the synchronisation units appended.
    const Setting& getSetting() const { return setting_; }

protected:
    // Body of the stream thread: passes until one fails or the receiver stops.
    void thread_stream_func();
    // One pass: wait for a connection, receive its stream, end it; false stops the receiver.
    bool streamWorker();
    // One valid control message from a sender that is not barred, as controlLoop hands it on.
    // False when answering failed or the subclass refused. Owner's thread.
    bool dispatch(const Receive& rx, const NUVEL::IPAddress& from);

private:
    struct PassSt; // one connection's receive state (SinkWorker.cpp)
    struct BarSt {
        NUVEL::Clock added;
        NUVEL::Clock duration;
    };

    // Control loop (Sink.cpp).
    bool registerPort();
    void expireBars();
    bool answer(Send& packet, const NUVEL::IPAddress& to, unsigned place);
    bool handleConnectPre(const Receive& rx, const NUVEL::IPAddress& from);
    bool handleConnect(const Receive& rx, const NUVEL::IPAddress& from);
    bool refuse(MessageID answerId, const NUVEL::IPAddress& from, unsigned place);
    bool waitWhileDisconnecting(bool untilPassEnded);
    void storeClockOffsets(const Receive& rx, const NUVEL::IPAddress& from);
    // Settings and icons (SinkConfig.cpp).
    bool handleSettingReq(const Receive& rx, const NUVEL::IPAddress& from);
    bool handleSettingSet(const Receive& rx, const NUVEL::IPAddress& from);
    bool handleIconQuery(const Receive& rx, const NUVEL::IPAddress& from);
    bool setUnit(unsigned short index, const std::string& text, unsigned short value, bool reset);
    bool getUnit(unsigned short index, std::string& text, unsigned short& value);
    // Stream thread (SinkWorker.cpp).
    enum WaitOutcome { WAIT_CONNECTED, WAIT_STOPPED, WAIT_FAILED };
    bool isConnecting() const;
    int waitForConnection(NUVEL::Socket::Waiter& w);
    bool receiveStream(NUVEL::Socket::Waiter& w);
    // 0: go on; 1: leave the pass with `result`.
    int receiveOne(PassSt& pass, Receive& holder, bool compact, NUVEL::Clock t, bool& result);
    int acceptPacket(PassSt& pass, StreamBuffer& b, uint16_t st, uint16_t sequence, uint16_t length,
                     NUVEL::Clock t, bool& result);
    bool sendResendRequest(uint16_t expected, uint16_t received, unsigned place);
    bool sendFeedback(PassSt& pass, unsigned place);
    bool sendStreamPacket(const Send& packet, int& error);
    int streamError();
    void dropConnection();
    bool endStream(int way);
    void compactWorker(PassSt& pass);
    void compactLoop(PassSt& pass);
    void notifyEvent();

    Setting setting_;
    NUVEL::Socket::Waiter& waiter_;
    NUVEL::Socket control_; // owner's thread only
    NUVEL::Socket stream_;  // destination and sends under streamMutex_
    NUVEL::Socket compact_; // opened and closed under compactMutex_
    std::mutex streamMutex_;
    std::mutex compactMutex_;

    std::atomic<uint16_t> controlPort_{0};
    std::atomic<uint16_t> streamPort_{0};
    std::atomic<uint16_t> compactPort_{0};
    std::atomic<bool> leading_{false}; // compact frames carry a two-byte head
    std::atomic<uint16_t> status_{0};
    std::atomic<int> connection_{0}; // 0 idle, 1 connecting, 2 connected, 3 disconnecting
    std::atomic<bool> running_{false};
    std::atomic<bool> stopRequest_{false};
    std::atomic<bool> streaming_{false};
    std::atomic<uint64_t> wireFormat_{0};
    std::atomic<uint64_t> startTime_{0};
    std::atomic<uint16_t> rateTarget_{0};
    std::atomic<uint16_t> rateLevel_{0};
    std::atomic<uint16_t> rateCode_{0xFFFF};
    std::atomic<uint64_t> lastRegist_{0};
    std::atomic<uint64_t> resendRequests_{0};

    // Owner's thread.
    std::string senderName_;
    uint64_t senderTag_ = 0;
    NUVEL::IPAddress nameAddress_;
    std::map<NUVEL::IPAddress, BarSt> bars_;
    std::string synchroName_;
    uint16_t synchroCheck_ = 0;
    uint16_t synchroSelf_ = 0;
    uint16_t synchroTotal_ = 0;
    unsigned baseUnits_ = 0; // units before the synchronisation units

    std::mutex offsetsMutex_;
    std::map<NUVEL::IPAddress, NUVEL::Clock> offsets_; // sender clock - local clock

    std::mutex eventMutex_;
    std::condition_variable eventSignal_;

    StreamBuffer buffer_;
    std::thread streamThread_;
};

} // namespace SORVANI
