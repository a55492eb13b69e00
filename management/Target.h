#pragma once

#include "foundation/Buffer.h"
#include "foundation/CRC16.h"
#include "foundation/Clock.h"
#include "foundation/IPAddress.h"
#include "foundation/Socket.h"
#include "management/TargetSetting.h"

#include <atomic>
#include <cstdint>
#include <list>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace SORVANI {

class Receive;
class Send;

// The discovery responder: owns UDP port 19642, joins ff02::1 on each link and answers the
// management requests of the clients, the registrations of the local receivers and, with the
// syslog listener, relays local log datagrams. One worker thread runs the whole protocol; the
// owner's thread only opens, polls and closes. A subclass that overrides the hooks must call
// close() in its own destructor, before its part of the object goes away.
class Target {
public:
    using Setting = TargetSetting;

    static constexpr uint16_t PORT = 19642;        // the responder's well-known port
    static constexpr uint16_t SYSLOG_PORT = 19641; // the log listener, on ::1
    static constexpr uint16_t PLAY_PORT = 19639;   // the local play listener, on ::1

    // A client that announced its name (SYNCNAME_SET).
    struct FindInfo {
        std::string name;
        uint64_t identifier = 0xFFFFFFFFFFFFFFFFULL;
    };
    // One source port of a remote sender that sends SYNCHRO_SET.
    struct Cient {
        uint16_t sequence = 0; // last sequence number
        NUVEL::Clock time;     // when it was last heard
    };
    // A remote sender's clock offset estimate (picoseconds, sender clock - local clock).
    struct YouInfo {
        int64_t published = 0;
        int64_t candidate = 0;
        bool reset = true;
        int32_t count = 0;
        std::map<uint16_t, Cient> ports;
    };

    // Copies the setting; state 1, reboot code 0.
    explicit Target(const Setting& setting);
    virtual ~Target();
    Target(const Target&) = delete;
    Target& operator=(const Target&) = delete;

    // Binds [::]:19642, joins ff02::1 on the interface of every listed address (an empty list
    // lets the worker join every link-local address by itself), with `syslog` opens the log
    // listener on [::1]:19641, then starts the worker. False (nothing left open) when a step
    // fails or a worker is still attached.
    [[nodiscard]] bool open(const std::list<NUVEL::IPAddress>& interfaces, bool syslog);
    [[nodiscard]] bool open(bool syslog); // automatic joins
    // One interface; an all-zero address gives automatic joins with the log listener.
    [[nodiscard]] bool open(const NUVEL::IPAddress& a, bool syslog);
    // The link-local addresses of interface ifno (0: automatic; -1: ::1 only, and only with
    // loopback discovery). False when none is found.
    [[nodiscard]] bool open(int ifno, bool syslog);
    // Stops and joins the worker, then closes both sockets. Safe twice. The final state.
    int close();

    // 1 constructed, 0 running, 2 ended by a socket error or close(), 3 ended by an accepted
    // reboot request or settings finale. Any thread.
    int getState() const { return state_.load(); }
    // Code of the last accepted reboot request (1 after a settings finale). Any thread.
    uint16_t getRebootCode() const { return rebootCode_.load(); }
    // True while any registered local service reports playing. Any thread.
    bool isPlay() const { return playing_.load(); }

    // Play and stop notices to the local play listener [::1]:19639, from a socket of their
    // own; any thread. With `wait` each message is repeated every 300 ms until answered, for
    // at most 10 s from the call. False on a socket failure or, with `wait`, no answer.
    static bool PlayThreadNotify(uint64_t id, uint16_t a, uint16_t b, uint16_t c, uint16_t d,
                                 bool wait);
    static bool StopThreadNotify(uint64_t id, bool wait);

protected:
    // Hooks, called on the worker thread. kind and unit count from 0.
    // Stores one chunk: index 0 of block 0 starts again with an empty buffer and CRC.
    virtual void SetTrancefer(NUVEL::BufferCS_const data, int kind, uint16_t index, uint16_t block);
    // True when flag is 0xFFFF and crc equals the running CRC; otherwise crc = running CRC
    // (when only the CRC differs) and false.
    virtual bool FinishTrancefer(int kind, uint16_t& crc, uint16_t& flag);
    // Settings storage; the base has none and answers false.
    virtual bool ConfigGet(uint16_t unit, std::string& text, uint16_t& value);
    virtual bool ConfigSet(uint16_t unit, const std::string& text, const uint16_t& value,
                           bool reset);
    virtual bool ConfigFinale(bool apply);

    // The received bytes and their running CRC; for the hooks, on the worker thread.
    const std::vector<uint8_t>& getTranceferBuffer() const { return trancefer_; }
    uint16_t getTranceferCRC() const { return crc_.get(); }

    // Why the worker loop ends after a message.
    enum class After { Continue, Reboot };
    // Handles one received datagram as the worker does after receiving it from `from`. Only
    // while no worker runs may another thread call it (a subclass feeding recorded packets).
    After dispatch(const Receive& rx, const NUVEL::IPAddress& from);

private:
    struct ClientTime {
        NUVEL::Clock last;    // time of the last notice
        NUVEL::Clock timeout; // how long the notice holds
    };
    struct RegistPortInfo {
        NUVEL::Clock refresh;
        bool isStatic = false;
        uint16_t port = 0; // host order
        bool playing = false;
        std::string name;
        std::map<NUVEL::IPAddress, ClientTime> clients; // address, port 0, interface 0
    };
    struct RegistStatusInfo {
        NUVEL::Clock refresh;
        uint16_t version = 0;
        uint16_t port = 0;
        bool playing = false;
        std::string name;
        uint16_t kind = 0;
        NUVEL::IPAddress peer;
    };
    using PortMap = std::map<uint16_t, RegistPortInfo>;

    void stopWorker();
    int udp_worker();
    void housekeeping(NUVEL::Clock now);
    void autoJoin(NUVEL::Clock now, bool timedOut);
    // One datagram of the log listener: relayed and forwarded. False on a receive failure.
    [[nodiscard]] bool serveSyslog(NUVEL::Buffer& line);
    bool reply(Send& answer, const NUVEL::IPAddress& to, unsigned site);
    PortMap* portMap(uint16_t kind, bool option0Space);

    void onDiscover(const Receive& rx, const NUVEL::IPAddress& from);
    void onPortReq(const Receive& rx, const NUVEL::IPAddress& from);
    void onSyncName(const Receive& rx, const NUVEL::IPAddress& from);
    After onReboot(const Receive& rx, const NUVEL::IPAddress& from);
    void onHostDebug(const Receive& rx, const NUVEL::IPAddress& from);
    void onBreak(const NUVEL::IPAddress& from);
    void onInfomation(const Receive& rx, const NUVEL::IPAddress& from);
    void onStatusReq(const Receive& rx, const NUVEL::IPAddress& from);
    void onIconReq(const Receive& rx, const NUVEL::IPAddress& from);
    void onSynchroSet(const Receive& rx, const NUVEL::IPAddress& from);
    void onPortRegist(const Receive& rx, const NUVEL::IPAddress& from);
    void onStatusRegist(const Receive& rx, const NUVEL::IPAddress& from);
    void onNopNotify(const Receive& rx);
    // One SYNCHRO_NOTIFY holding the given 26-byte records, to [::1]:port.
    void sendSynchro(const std::vector<uint8_t>& records, uint16_t port);
    // Settings and transfer, in TargetTransfer.cpp.
    void onTransferStart(const Receive& rx, const NUVEL::IPAddress& from);
    void onTransferData(const Receive& rx, const NUVEL::IPAddress& from);
    void onTransferEnd(const Receive& rx, const NUVEL::IPAddress& from);
    void onSettingReq(const Receive& rx, const NUVEL::IPAddress& from);
    After onSettingSet(const Receive& rx, const NUVEL::IPAddress& from);
    uint16_t transferKindCount() const;

    const Setting setting_;
    NUVEL::Socket socket_; // [::]:19642
    NUVEL::Socket syslog_; // [::1]:19641, open only with the log listener
    std::thread worker_;
    std::atomic<bool> running_{false}; // cleared by close() to end the worker
    std::atomic<int> state_{1};
    std::atomic<uint16_t> rebootCode_{0};
    std::atomic<bool> playing_{false};

    // Worker-only state; the owner touches it only while no worker runs.
    std::list<NUVEL::IPAddress> interfaces_;
    std::list<NUVEL::IPAddress> joined_;
    std::list<NUVEL::IPAddress> failed_;
    bool autoJoin_ = false;
    NUVEL::Clock lastJoin_;
    PortMap ports_[3][2]; // kind 1, 2, 4 x (option1 space, option0 space)
    std::map<uint16_t, RegistStatusInfo> statuses_;
    std::map<NUVEL::IPAddress, FindInfo> finders_;
    std::map<NUVEL::IPAddress, YouInfo> senders_;
    NUVEL::IPAddress debugHost_; // all zero: none
    std::vector<uint8_t> trancefer_;
    NUVEL::CRC16 crc_;
    uint16_t expected_ = 0; // next transfer sequence number
    int currentKind_ = -1;  // kind of the transfer in progress, -1 none
};

} // namespace SORVANI
