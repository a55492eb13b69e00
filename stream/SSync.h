#pragma once

#include "foundation/Clock.h"
#include "foundation/IPAddress.h"
#include "foundation/Socket.h"
#include "format/FormatConfigure.h"
#include "format/FormatSupport.h"
#include "stream/Connection.h"
#include "stream/Profile.h"
#include "stream/ProfileMaker.h"
#include "stream/Stream.h"

#include <array>
#include <cassert>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

namespace SORVANI {

// The sending end of the synchronous streaming protocol: negotiates with one receiver, then a
// worker thread streams one burst per cycle (SSyncWorker.cpp). Calling order: open, setSink,
// setSinkConfigure, one configTransfer..., connectPrepare, connect, connectWait, play/stop,
// disconnect or close. Every operation is called by the owner's thread unless stated; none
// throws. The negotiation and the profile calls are made while no worker runs; is_active and
// mtuTest may also be made while one streams. disconnect and close join threads and must not
// be called from them.
class SSync : public Connection {
public:
    // The thread-mode word: bits read by the worker every cycle.
    enum THRED_MODE : unsigned {
        CRITICAL = 0x001,       // worker at HIGHEST instead of HIGH
        NOSHORTSLEEP = 0x002,   // spin when 100 µs or less remain before the deadline
        NOSLEEP4CORE = 0x004,   // never wait between cycles: spin
        SOCKETNOBLOCK = 0x008,  // sockets non-blocking for good; no switching per burst
        OCCUPIED = 0x010,       // pin the worker, debug and buffer threads to CPUs
        FEEDBACK = 0x0E0,       // feedback values averaged, minus 1 (1 to 8)
        NOFASTFEEDBACK = 0x100, // a late cycle is not caught up by a double burst
        IDLEONCE = 0x200,       // yield once in each waiting phase
        IDLEALWAYS = 0x400,     // yield on every pass of the waiting phase
        NOSLEEPFORCE = 0x800,   // as NOSLEEP4CORE
    };
    // Number of feedback values that the worker averages (1 to 8).
    static constexpr unsigned feedbackCount(unsigned mode) { return ((mode & FEEDBACK) >> 5) + 1; }

    // Copies n bytes from src to dst, converting on the way (the memcpySync family).
    using CopyFunction = void (*)(uint8_t* dst, const uint8_t* src, unsigned long n);

    static constexpr int PROFILE_SLOTS = 10;
    // The tag the host announces: the little-endian bytes of "Sorvani" and one zero byte.
    static constexpr uint64_t SORVANI_TAG = 0x00696E6176726F53ULL;

    SSync();
    // Stops the threads and closes the sockets (as close()). A subclass whose hooks the worker
    // calls must call close() in its own destructor.
    virtual ~SSync();

    // Stores the options, opens the control, compact and debug sockets on [::] with system
    // ports. `interface` only goes to the log. Closes a previous session first. False on any
    // socket failure.
    [[nodiscard]] bool open(THRED_MODE mode, NUVEL::Clock info, unsigned short interface,
                            const std::string& name, unsigned long tag, int workerCpu, int debugCpu,
                            int cpuCount);
    // Negotiates with the receiver whose control port is `target`: support formats,
    // parameters, latency (`latency` wanted, 0 to only ask) and data size. False on a local
    // failure or when the receiver does not answer the format, parameter or latency requests.
    [[nodiscard]] bool setSink(const NUVEL::IPAddress& target, NUVEL::Clock latency,
                               bool breakFirst);
    // Fills the three support masks; false when no mask could be learnt.
    [[nodiscard]] bool inquirySupportFormat(const NUVEL::IPAddress& target);
    // Asks the receiver's profile parameters and hands them to the profile maker.
    [[nodiscard]] bool inquiryParameter(const NUVEL::IPAddress& target, unsigned baseMin,
                                        unsigned frameMax);
    // Whether a packet of `size` bytes gets through: `size` becomes the size confirmed by the
    // receiver, 0 when unconfirmed. False only for a local failure.
    [[nodiscard]] bool mtuTest(const NUVEL::IPAddress& target, unsigned short& size);
    [[nodiscard]] bool mtuTest(unsigned short& size); // to the target of setSink
    // True when the receiver's matching support mask admits f.
    bool checkSinkSupport(FormatConfigure f) const;
    // Fixes source and wire format and the copy function (DSD order conversion when needed).
    [[nodiscard]] bool setSinkConfigure(FormatConfigure f);
    // Inputs of inquiryParameter derived from the support masks.
    unsigned getNoneBaseMin() const;
    unsigned getFrameMax() const;

    // Transfer profiles: each entry point sets slot 0 (configTransferAuto slots 0 and 1).
    [[nodiscard]] bool configTransferAuto(NUVEL::Clock limit, NUVEL::Clock cycle,
                                          NUVEL::Clock limit2);
    [[nodiscard]] bool configTransferFix(NUVEL::Clock cycle, int count);
    [[nodiscard]] bool configTransferFixAuto(NUVEL::Clock cycle);
    [[nodiscard]] bool configTransferVar(NUVEL::Clock cycle, int count);
    [[nodiscard]] bool configTransferVarAuto(NUVEL::Clock cycle);
    [[nodiscard]] bool configTransferRandom(NUVEL::Clock minimum, NUVEL::Clock cycle, int count);
    [[nodiscard]] bool setConfigTransfer(const Profile& p);
    // A copy of the profile maker after setConfig with the 400 µs limit.
    ProfileMaker getProfileMaker();

    // Announces format, latency, name and tag. False on a local failure (state becomes 0).
    [[nodiscard]] bool connectPrepare();
    // Starts the worker (workerCpu >= 0 replaces the stored CPU); false when the wire format
    // is invalid or the worker cannot start.
    [[nodiscard]] bool connect(int workerCpu);
    // Waits (at most 50 s) until the worker has connected or given up; false when no worker
    // is connecting or connected. The caller then reads getState().
    [[nodiscard]] bool connectWait();
    // True when the receiver answers a FORMAT_REQ within 10 ms (three tries).
    [[nodiscard]] bool is_active();
    // The play flag: audio from the source while set, silence while clear.
    void play();
    void stop();
    // From state 2: requests the orderly end and joins the worker. Otherwise nothing.
    void disconnect();
    // From state 2: requests the orderly end; never waits. Any thread.
    void disconnect_flgset();
    // Stops and joins the worker and debug threads, then closes the sockets. Any state.
    void close();

    // (granted + hardware latency) × 100 µs.
    NUVEL::Clock getLatency() const;
    // Takes effect at the worker's next cycle. Any thread.
    void changeWorkMode(THRED_MODE mode);
    void setHostInvertPhase(bool invert);
    NUVEL::Clock getCycleTime() const;
    NUVEL::Clock getMinCycleTime() const;
    unsigned long getCycleSize() const;
    int getMode() const;
    void memcpySync(uint8_t* dst, const uint8_t* src, unsigned long n) const;
    // Maximum payload = (mtu AND 0xFFF8) - 64; packets per cycle = maxPerCycle / mtu
    // (0xFFFF: no limit).
    void setPackSize(unsigned short mtu, unsigned short maxPerCycle);

    // Connection state: 0 idle, 1 connecting, 2 connected, 3 disconnect requested. Any thread.
    int getState() const { return state_.load(); }
    bool isPlay() const { return play_.load(); }
    FormatConfigure getSourceFormat() const { return source_; }
    FormatConfigure getWireFormat() const { return wire_; }
    FormatSupport getSupportPCM() const { return supportPCM_; }
    FormatSupport getSupportDSDlsb() const { return supportLSB_; }
    FormatSupport getSupportDSDmsb() const { return supportMSB_; }
    unsigned short getMaxPacketSize() const { return maxPayload_; }
    unsigned short getMaxPacketCount() const { return maxPackets_; }
    int getProfileCount() const { return profileCount_; }
    Profile getProfile(int slot) const {
        assert(slot >= 0 && slot < PROFILE_SLOTS);
        return profiles_[slot];
    }

    // The data source, called on the worker thread. Base: logs and reports no data.
    virtual bool getNewStream(Stream& unit);
    // Called on the worker thread after a cycle that took a new unit. Base: true.
    virtual bool getNewStreamCmp();
    // Starts the worker thread; false when it cannot be started.
    virtual bool startSyncWorker();

    // The copy functions (trailing bytes of an incomplete 4-byte group are left unwritten).
    // src and dst must not overlap. Vectorised where the CPU allows (foundation/ByteShuffle).
    static void memcpySyncOrg(uint8_t* dst, const uint8_t* src, unsigned long n);
    static void memcpySyncAntiPhase(uint8_t* dst, const uint8_t* src, unsigned long n);
    static void memcpySyncByteSwap32(uint8_t* dst, const uint8_t* src, unsigned long n);
    static void memcpySyncByteSwap32AntiPhase(uint8_t* dst, const uint8_t* src, unsigned long n);
    static void memcpySyncBitSwap32(uint8_t* dst, const uint8_t* src, unsigned long n);
    static void memcpySyncBitSwap32AntiPhase(uint8_t* dst, const uint8_t* src, unsigned long n);
    static void memcpySyncBitByteSwap32(uint8_t* dst, const uint8_t* src, unsigned long n);
    static void memcpySyncBitByteSwap32AntiPhase(uint8_t* dst, const uint8_t* src, unsigned long n);
    static const std::array<uint8_t, 256> swapBitsTable;          // i with its bits reversed
    static const std::array<uint8_t, 256> swapBitsTableAntiPhase; // NOT swapBitsTable[i]

protected:
    void thread_sync_func();
    [[nodiscard]] bool syncWorker();
    void thread_debug_func();
    // Sets the connection state and wakes everyone waiting for a change.
    void setState(int s);
    // Joins the worker thread when it is joinable (not from the worker itself).
    void joinWorker();
    int getDebugCpu() const { return debugCpu_; }
    int getCpuCount() const { return cpuCount_; }
    unsigned getWorkMode() const { return mode_.load(); }

    std::thread worker_;

private:
    struct WorkerContext;
    struct CopyPair {
        CopyFunction plain;
        CopyFunction inverted;
    };

    [[nodiscard]] bool inquiry(const NUVEL::IPAddress& target, uint64_t option,
                               FormatSupport& mask);
    // One 10 ms exchange on the control socket, or on a socket of its own while a worker runs.
    [[nodiscard]] bool probe(const NUVEL::IPAddress& target, const Send& request,
                             MessageID answerId, Receive& answer);
    void configProfileMaker(NUVEL::Clock limit);
    [[nodiscard]] bool storeProfile(bool ok);
    void stopDebugThread();
    void logMask(const char* name, FormatSupport mask, unsigned value) const;

    NUVEL::UDPV6 compact_; // the compact-stream socket (MS mode)
    NUVEL::UDPV6 debug_;   // sends HOSTDEBUG_REQ, receives the target's log lines
    std::thread debugThread_;
    std::atomic<bool> debugStop_{false};
    std::mutex stateMutex_;
    std::condition_variable stateCv_;
    std::atomic<int> state_{0};
    std::atomic<bool> play_{false};

    NUVEL::IPAddress target_;
    std::mutex debugMutex_;        // guards debugTarget_
    NUVEL::IPAddress debugTarget_; // target_ with port 19642
    std::atomic<bool> debugChanged_{false};

    FormatConfigure source_;
    FormatConfigure wire_;
    FormatSupport supportPCM_;
    FormatSupport supportLSB_;
    FormatSupport supportMSB_;
    uint16_t latency_ = 0;   // granted, 100 µs units
    uint16_t hwLatency_ = 0; // hardware, 100 µs units

    std::atomic<unsigned> mode_{0};
    int workerCpu_ = -1;
    int debugCpu_ = -1;
    int cpuCount_ = 0;
    std::atomic<bool> hostInvert_{false};
    NUVEL::Clock info_;
    uint16_t maxPayload_ = 1432;
    uint16_t maxPackets_ = 10;

    Profile profiles_[PROFILE_SLOTS];
    int profileCount_ = 0;
    ProfileMaker maker_;

    CopyPair copy_{memcpySyncOrg, memcpySyncAntiPhase}; // chosen by setSinkConfigure
    std::atomic<CopyFunction> copyFunction_{memcpySyncOrg};

    std::string name_;
    uint64_t tag_ = 0;
};

} // namespace SORVANI
