#pragma once

#include "foundation/Buffer.h"
#include "foundation/IPAddress.h"
#include "foundation/Socket.h"
#include "management/Icon.h"
#include "management/MessageID.h"
#include "management/Receive.h"
#include "management/Send.h"
#include "management/SendBuffer.h"

#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <string>
#include <vector>

namespace SORVANI {

// The client of the management protocol: finds responders on the local links by multicast,
// asks them for their receivers and status entries, and manages one machine (settings,
// information, firmware texts, reboot, icons, data transfer). Every call blocks until its
// answers or time-outs are in. One UDP socket, no lock: one thread at a time per object.
class Find {
public:
    static constexpr uint16_t TARGET_PORT = 19642; // where responders listen
    static constexpr unsigned RELEASE_NO = 143;

    struct Setting {
        uint64_t wantedID = 0xFFFFFFFFFFFFFFFF; // accepted target identifier; 0 accepts all
        uint16_t much = 1;                      // highest accepted protocol version; 0 = any
        std::string name;                       // announced with SYNCNAME_SET
        bool probe = false;             // getPort/getStatus first probe the address with BREAK_REQ
        bool loopback = false;          // the interface enumeration also yields ::1
        std::vector<uint64_t> extraIDs; // further accepted target identifiers
        uint64_t ownID = 0xFFFFFFFFFFFFFFFF; // sent as the 64-bit option of SYNCNAME_SET
    };

    // Outcomes of sendAck.
    enum AckResult : int {
        ACK_POSITIVE = 0, // the expected answer with status bit 0 set, from the address asked
        ACK_FAILED = 1,   // the send, the wait or a receive failed
        ACK_TIMEOUT = 2,  // no answer within 100 ms of the send
        ACK_NEGATIVE = 3, // the expected answer with status bit 0 clear (a refusal)
        ACK_ECHO = 4,     // the request came back with its own MessageID (a busy peer)
    };

    // Bit set choosing the receiver kind and the number space of getPort and findTarget.
    enum MODE : uint16_t {
        MODE_KIND1 = 0x01,
        MODE_KIND2 = 0x02,   // used when MODE_KIND1 is clear
        MODE_KIND4 = 0x04,   // used when MODE_KIND1 and MODE_KIND2 are clear
        MODE_NUMBER0 = 0x08, // the receiver number travels in option0
        MODE_NUMBER1 = 0x10, // the receiver number travels in option1
    };

    // Name of an icon: bits 0-15 its number, bits 16-31 its family.
    using ICON = uint32_t;
    static constexpr ICON ICON_TARGET = 0x00000; // ICON_REQ: a responder's icons 1 to 8
    static constexpr ICON ICON_SINK = 0x10000;   // SINKQUERY_REQ: a receiver's icons 1 to 4
    static constexpr ICON ICON_EXT = 0x20000;    // ICONEXT_REQ
    static constexpr ICON ICON_MAX = 0x2FFFF;
    // Largest icon (width x height) that a download accepts from a source.
    static constexpr uint32_t ICON_MAX_PIXELS = 1u << 20;

    // One answer to DISCOVER. Key: the responder's address, port 19642, interface number.
    struct FindTargetSt {
        uint64_t id = 0; // 64-bit option of DISCOVER_ANS
        std::string name;
    };

    // Options 0 to 3 of SYNCHRONODE_ANS, passed through uninterpreted.
    struct SynchroNodeInfo {
        uint16_t option0 = 0;
        uint16_t option1 = 0;
        uint16_t option2 = 0;
        uint16_t option3 = 0;
    };

    // One receiver of a target. Key: the target's address with the receiver's port.
    struct TargetConnectInfo {
        uint64_t id = 0;
        uint16_t reserved = 0; // always 0
        uint16_t number = 0;   // receiver number
        uint16_t version = 0;  // receiver protocol version
        std::string targetName;
        std::string output;      // output description, "[myaddress]" replaced
        NUVEL::IPAddress target; // port 19642 and interface number
        std::string name;        // receiver name
        bool multiport = false;  // the target has more than one receiver
        SynchroNodeInfo node;
    };

    // One status entry of a target. Key: the target's address with the entry's port.
    struct TargetStatusInfo {
        uint64_t id = 0;
        uint16_t number = 0;
        uint16_t version = 0;
        std::string targetName;
        uint16_t kind = 0; // 0: a controller entry, else a receiver entry
        NUVEL::IPAddress peer;
        std::string name;
    };

    struct StatusSortSt {
        TargetStatusInfo info;
        NUVEL::IPAddress key;
        bool end = false;   // last element of its chain
        bool start = false; // first element of its chain
    };

    // Status entries ordered into chains by SortStatus.
    class StatusSort : public std::list<StatusSortSt> {
    public:
        // First element whose key equals a in address, port and interface; end() if none.
        iterator find(const NUVEL::IPAddress& a);
        const_iterator find(const NUVEL::IPAddress& a) const;
        // Compares the element counts only.
        bool operator==(const StatusSort& other) const { return size() == other.size(); }
    };

    // One setting unit of a responder or a receiver.
    struct TargetSettingInfo {
        int32_t kind = 0; // 1 text, 2 number, 3 switch, 4 choice, 5 read-only choice, 6 number
        std::string name;
        std::string value;                // current value as text: kinds 1 and 5
        std::vector<std::string> choices; // texts of minimum .. maximum: kinds 3, 4 and 5
        int32_t current = 0;
        int32_t minimum = 0;
        int32_t maximum = 0;
        int32_t defaultValue = 0;
    };

    using Progress = std::function<void(uint16_t block, uint16_t blocks)>;

    explicit Find(const Setting& setting);

    // Sets the interface list (entries with interface number 0 dropped; empty = every
    // link-local interface), opens the socket and binds it to [::]:0. False on a socket error.
    [[nodiscard]] bool open(const std::list<NUVEL::IPAddress>& interfaces);
    [[nodiscard]] bool open();
    // open({a}); open({}) when a is all zero (address and port).
    [[nodiscard]] bool open(const NUVEL::IPAddress& a);
    // The link-local addresses of interface ifno (and ::1 with the loopback flag); 0 = open().
    // False when no address matches.
    [[nodiscard]] bool open(uint16_t ifno);
    // The link-local address of each named interface; false, socket closed, if one is unknown.
    [[nodiscard]] bool open(const std::list<std::string>& names);
    void close();
    // The configured list, or every link-local address (with ::1, interface 0, when the
    // loopback flag is set). Empty when the enumeration fails.
    std::list<NUVEL::IPAddress> getIfList() const;

    // One request to `to` and its answer, within 100 ms of the send. `ans` holds the answer
    // for ACK_POSITIVE and ACK_NEGATIVE. Only datagrams from `to` (address, port and
    // interface) count.
    [[nodiscard]] AckResult sendAck(const NUVEL::IPAddress& to, const Send& req, MessageID expected,
                                    Receive& ans, bool retry);
    // Multicasts req to ff02::1 port 19642 on every interface (::1 directly) and collects the
    // positive answers for 30 ms each, keyed by sender. False on a wait or receive error.
    [[nodiscard]] bool sendMulti(const Send& req, MessageID expected,
                                 std::map<NUVEL::IPAddress, Receive>& answers);

    // Discovery: three multicast passes, the finder's name told to each accepted target.
    [[nodiscard]] bool findTarget(std::map<NUVEL::IPAddress, FindTargetSt>& out);
    // The receivers of the given targets (mode: receiver kind, number in option0).
    [[nodiscard]] bool findTarget(const std::map<NUVEL::IPAddress, FindTargetSt>& targets,
                                  std::map<NUVEL::IPAddress, TargetConnectInfo>& out, MODE mode);
    // The status entries of the given targets.
    [[nodiscard]] bool findTarget(const std::map<NUVEL::IPAddress, FindTargetSt>& targets,
                                  std::map<NUVEL::IPAddress, TargetStatusInfo>& out);
    // Unicast discovery of a; id 0xFFFFFFFFFFFFFFFF when it did not answer or is not accepted.
    [[nodiscard]] bool getTarget(const NUVEL::IPAddress& a, uint64_t& id, std::string& name);
    [[nodiscard]] bool pingTarget(NUVEL::IPAddress a);
    // Sends SYNCNAME_SET; false only when the exchange failed locally.
    [[nodiscard]] bool NotisName(const NUVEL::IPAddress& a);
    // id when it is accepted, else 0xFFFFFFFFFFFFFFFF.
    uint64_t muchID(uint64_t id) const;

    // One receiver's port: `receiver` stays zero when a has no such receiver (or is silent).
    [[nodiscard]] bool getPort(const NUVEL::IPAddress& a, MODE mode, uint16_t number,
                               NUVEL::IPAddress& receiver, uint16_t& version, std::string& name,
                               SynchroNodeInfo& info);
    // The highest receiver numbers and, when not null, the two 512-byte bit maps in use.
    [[nodiscard]] bool getPort(const NUVEL::IPAddress& a, MODE mode, uint16_t& count0,
                               uint16_t& count1, uint8_t* map0, uint8_t* map1);
    // One status entry: `entry` stays zero when there is none.
    [[nodiscard]] bool getStatus(const NUVEL::IPAddress& a, uint16_t number,
                                 NUVEL::IPAddress& entry, uint16_t& version, std::string& name,
                                 NUVEL::IPAddress& peer, uint16_t& kind);
    // The highest status number.
    [[nodiscard]] bool getStatus(const NUVEL::IPAddress& a, uint16_t& count);
    // Receiver `number` of target a, tried on each interface; `receiver` zero when none.
    [[nodiscard]] bool getOutput(const NUVEL::IPAddress& a, uint16_t number,
                                 NUVEL::IPAddress& receiver, TargetConnectInfo& info);
    static bool is_multiport(const std::map<NUVEL::IPAddress, TargetConnectInfo>& m,
                             const NUVEL::IPAddress& a);
    // Orders the entries of m into chains that start at a local receiver of a at `port`.
    static void SortStatus(NUVEL::IPAddress a, uint16_t port, bool flag,
                           const std::map<NUVEL::IPAddress, TargetStatusInfo>& m, StatusSort& out);

    // Settings units of a responder (at port 19642) or a receiver (at its control port);
    // reset first sets each unit but read-only choices back to its default. On false the
    // units read before the failure stay in the list.
    [[nodiscard]] bool TargetSetting(const NUVEL::IPAddress& a, std::list<TargetSettingInfo>& list,
                                     bool reset);
    [[nodiscard]] bool SinkSetting(const NUVEL::IPAddress& a, std::list<TargetSettingInfo>& list,
                                   bool reset);
    [[nodiscard]] bool _TargetSetting(MessageID base, const NUVEL::IPAddress& a,
                                      std::list<TargetSettingInfo>& list, bool reset);
    // Sets one unit (numbered from 1); true when the peer accepted it.
    [[nodiscard]] bool setTargetSetting(const NUVEL::IPAddress& a, uint16_t unit,
                                        const std::string& text, uint16_t value);
    [[nodiscard]] bool setTargetSetting(const NUVEL::IPAddress& a, uint16_t unit,
                                        const std::string& text);
    [[nodiscard]] bool setTargetSetting(const NUVEL::IPAddress& a, uint16_t unit, uint16_t value);
    [[nodiscard]] bool setSinkSetting(const NUVEL::IPAddress& a, uint16_t unit,
                                      const std::string& text, uint16_t value);
    [[nodiscard]] bool setSinkSetting(const NUVEL::IPAddress& a, uint16_t unit,
                                      const std::string& text);
    [[nodiscard]] bool setSinkSetting(const NUVEL::IPAddress& a, uint16_t unit, uint16_t value);
    [[nodiscard]] bool _setTargetSetting(MessageID base, const NUVEL::IPAddress& a, uint16_t unit,
                                         const std::string& text, uint16_t value);
    [[nodiscard]] bool _setTargetSetting(MessageID base, const NUVEL::IPAddress& a, uint16_t unit,
                                         const std::string& text);
    [[nodiscard]] bool _setTargetSetting(MessageID base, const NUVEL::IPAddress& a, uint16_t unit,
                                         uint16_t value);
    // Ends a batch of changes: apply or discard. An accepting responder then restarts.
    [[nodiscard]] bool TargetSettingFinale(const NUVEL::IPAddress& a, bool apply);
    [[nodiscard]] bool SinkSettingFinale(const NUVEL::IPAddress& a, bool apply);
    [[nodiscard]] bool _TargetSettingFinale(MessageID base, const NUVEL::IPAddress& a, bool apply);

    // Information item `item`; on false the result is empty.
    [[nodiscard]] bool Infomation(const NUVEL::IPAddress& a, uint16_t item, std::string& text);
    [[nodiscard]] bool Infomation(const NUVEL::IPAddress& a, uint16_t item, NUVEL::Buffer& bytes);
    [[nodiscard]] bool Infomation(const NUVEL::IPAddress& a, uint16_t item,
                                  std::vector<std::string>& lines);
    [[nodiscard]] bool FwVersion(const NUVEL::IPAddress& a, std::string& text);
    [[nodiscard]] bool FwURL(const NUVEL::IPAddress& a, std::string& text);
    // Asks for a reboot with `code`, or (reboot false) only whether rebooting is allowed.
    [[nodiscard]] bool Reboot(const NUVEL::IPAddress& a, bool reboot, uint16_t code);

    // One icon; true with an empty icon when the source has none. On false `out` is empty
    // (left alone for a name above ICON_MAX).
    [[nodiscard]] bool downloadIcon(const NUVEL::IPAddress& a, ICON icon, Icon& out);
    // Icons 0 to 8 with the fallback between sizes towards wantedWidth; others as above.
    [[nodiscard]] bool downloadIcon(const NUVEL::IPAddress& a, ICON icon, Icon& out,
                                    uint16_t wantedWidth);

    // Sends data of transfer kind `kind` (from 0) in acknowledged bursts of up to `window`
    // bytes (0: the peer's limit) and checks its CRC-16 at the end. progress(block, blocks)
    // is called at the start of each block. False on any failure; logs its own lines.
    [[nodiscard]] bool Transfer(const NUVEL::IPAddress& a, int kind, NUVEL::BufferCS_const data,
                                unsigned long window, const Progress& progress);
    [[nodiscard]] bool Transfer(const NUVEL::IPAddress& a, int kind, NUVEL::BufferCS_const data,
                                unsigned long window);
    // The closing exchange: true when the peer confirmed kind and crc; flag then holds its
    // answer (0xFFFF = accepted).
    [[nodiscard]] bool TransferFinish(const NUVEL::IPAddress& a, int kind, uint16_t& crc,
                                      uint16_t& flag);

private:
    enum class Wait { READY, TIMEOUT, FAILED };

    // With the probe flag: true when a answers BREAK_REQ with a positive FORMAT_ANS.
    bool probeRefuses(const NUVEL::IPAddress& a);
    // Waits up to 100 ms for a valid TRANSFERDATA_ANS from a.
    Wait waitTransferAck(const NUVEL::IPAddress& a, Receive& ans);
    // Reads and discards until a 10 ms wait ends without a datagram.
    bool drainSocket();
    // Sends one burst and waits for its acknowledgement, resending as needed.
    bool transferBurst(const NUVEL::IPAddress& a, std::vector<SendBuffer>& burst, uint16_t wireKind,
                       unsigned long& window, uint16_t& lastAck);

    Setting setting_;
    std::list<NUVEL::IPAddress> interfaces_;
    NUVEL::Socket socket_;
    uint16_t localPort_ = 0;
};

inline Find::MODE operator|(Find::MODE a, Find::MODE b) {
    return static_cast<Find::MODE>(static_cast<uint16_t>(a) | static_cast<uint16_t>(b));
}

} // namespace SORVANI
