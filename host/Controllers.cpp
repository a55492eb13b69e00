#include "host/Controllers.h"

#include "control/Frame.h"
#include "control/ReceiveMessageFrames.h"
#include "control/SnedMessage.h"
#include "foundation/Clock.h"
#include "foundation/IPAddress.h"
#include "foundation/SysLog.h"
#include "host/HostSetting.h"
#include "host/MemoryStore.h"
#include "management/Find.h"
#include "stream/SSyncBuffer.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <map>
#include <utility>

namespace VantorelleHost {

namespace {

using NUVEL::SysLog::LEVEL_ERROR;
using NUVEL::SysLog::LEVEL_INFO;
using NUVEL::SysLog::LEVEL_NOTICE;
using NUVEL::SysLog::LEVEL_WARNING;
using VantorelleControll::FRAME_HEADER_SIZE;

constexpr uint64_t CLIENT_RECEIVE_SIZE = 1048576;
// A data frame's head: the frame header, its reserved byte and its format word.
constexpr uint64_t DATA_HEAD =
    FRAME_HEADER_SIZE + VantorelleControll::DATA_FRAME_SUB + VantorelleControll::DATA_FORMAT_SIZE;
const NUVEL::Clock PAUSE_SETTLE = NUVEL::Clock::fromMilli(100);
// Bits the automatic profile clears when its cycle is 1 ms or longer: with such cycles the
// worker has time to sleep between bursts.
constexpr unsigned NO_SLEEP_BITS = SORVANI::SSync::NOSLEEP4CORE | SORVANI::SSync::NOSLEEPFORCE;

void logNumber(NUVEL::SysLog::SysLogLevel level, const char* text, long value) {
    if (auto n = (level << text)) {
        n->putSInt64(value);
    }
}

// "address,port interface": the address with its port, the interface number as its scope.
bool parseTarget(const std::string& value, NUVEL::IPAddress& target) {
    const size_t space = value.find(' ');
    if (space == std::string::npos) {
        return false;
    }
    const std::string number = value.substr(space + 1);
    if (number.empty() || number.size() > 5 ||
        number.find_first_not_of("0123456789") != std::string::npos) {
        return false;
    }
    const unsigned long ifno = std::stoul(number);
    if (ifno > 0xFFFF || !target.set_str(value.substr(0, space))) {
        return false;
    }
    target.ifn = static_cast<uint32_t>(ifno);
    return true;
}

// Receive room for the pending bytes: what the frame at their front still needs, as far as
// its head tells (a data frame's audio only once its head is known), within `most`. A frame
// that is complete already (a header frame shorter than its fixed part) gets `most`.
uint64_t receiveRoom(const NUVEL::Buffer& pending, uint64_t most) {
    const uint64_t have = pending.size();
    uint64_t until = DATA_HEAD;
    if (have >= FRAME_HEADER_SIZE) {
        until = FRAME_HEADER_SIZE + VantorelleControll::frameLength(pending.data());
        if (VantorelleControll::frameType(pending.data()) == VantorelleControll::FRAME_DATA &&
            have < DATA_HEAD) {
            until = std::min(until, DATA_HEAD);
        }
    }
    return until > have ? std::min(until - have, most) : most;
}

} // namespace

Controllers::Controllers(const HostSetting& setting, SORVANI::SSyncBuffer& sender,
                         MemoryStore& store, ClientMap& clients)
    : setting_(setting), sender_(sender), store_(store), clients_(clients) {}

bool Controllers::onAccept(NUVEL::TCPV6Server::Client& client) {
    LEVEL_INFO << "New Controller";
    client.socket->receiveSize = CLIENT_RECEIVE_SIZE;
    return true;
}

bool Controllers::onReceive(NUVEL::TCPV6Server::Client& client) {
    ClientST& record = clients_[&client];
    // The new bytes go straight behind the kept ones, so a frame that takes many receives is
    // not copied again at each of them. The frame loop borrows the connection's one buffer.
    // A controller that stopped reading is not heard any more: its connection ends here.
    bool open = !record.notReading && client.socket != nullptr;
    if (open && record.unit.size != 0) {
        // The audio goes into its unit as it arrives: no copy, no room made first.
        unsigned long length = 0;
        open = client.socket->receiveOff(NUVEL::BufferCS(record.unit.data, record.unit.size),
                                         record.unitFilled, length);
        if (open) {
            record.unitFilled += length;
            static_cast<void>(fillUnit(client, record, nullptr, 0));
            open = !record.notReading;
        }
    } else if (open) {
        // Room only for what the front frame still needs, so that little is zero-filled
        // before each receive and a data frame's audio is left for its unit.
        NUVEL::Buffer& pending = client.socket->pending;
        const uint64_t have = pending.size();
        pending.resize(have + receiveRoom(pending, client.socket->receiveSize));
        unsigned long length = 0;
        open = client.socket->receiveOff(NUVEL::BufferCS(pending.data(), pending.size()), have,
                                         length);
        pending.resize(open ? have + length : 0);
        if (open) {
            record.message.buffer.swap(pending);
            open = frameLoop(client, record) && !record.notReading;
        }
    }
    if (open) {
        return true;
    }
    LEVEL_INFO << "Disconnect Controller";
    clients_.erase(&client);
    return false;
}

bool Controllers::frameLoop(NUVEL::TCPV6Server::Client& client, ClientST& record) {
    VantorelleControll::ReceiveMessage& message = record.message;
    NUVEL::Buffer& bytes = message.buffer;
    logNumber(LEVEL_INFO, "Rcv : ", static_cast<long>(bytes.size()));
    size_t at = fillUnit(client, record, bytes.data(), bytes.size());
    bool keep = true;
    while (keep && !record.notReading && bytes.size() - at >= FRAME_HEADER_SIZE) {
        const uint8_t* frame = bytes.data() + at;
        const size_t available = bytes.size() - at;
        message.length = VantorelleControll::frameLength(frame);
        message.type = VantorelleControll::frameType(frame);
        if (message.type > VantorelleControll::FRAME_TAG) {
            // Nothing after a frame of unknown type could ever be handled, and waiting for it
            // would let the connection's bytes grow without bound.
            logNumber(LEVEL_WARNING, "Unknown FrameType : ", message.type);
            return false;
        }
        const size_t total = FRAME_HEADER_SIZE + message.length;
        if (message.type == VantorelleControll::FRAME_DATA && available < total &&
            available >= DATA_HEAD && total > DATA_HEAD &&
            store_.takesAudio(MemoryStore::dataFormat(frame)) &&
            startUnit(record, MemoryStore::dataFormat(frame), total - DATA_HEAD)) {
            // The audio has become a unit of its own; the bytes that follow are received
            // straight into it.
            at += DATA_HEAD;
            at += fillUnit(client, record, bytes.data() + at, bytes.size() - at);
            break;
        }
        if (available < total ||
            (message.type == VantorelleControll::FRAME_HEADER &&
             available < FRAME_HEADER_SIZE + VantorelleControll::HEADER_FRAME_SUB)) {
            break;
        }
        logNumber(LEVEL_INFO, "FrameType : ", message.type);
        const NUVEL::BufferCS_const view(frame, total);
        switch (message.type) {
        case VantorelleControll::FRAME_DATA:
            store_.dataFrame(client, view);
            break;
        case VantorelleControll::FRAME_HEADER:
            keep = headerFrame(client, record, view);
            break;
        default:
            store_.tagFrame(client, view);
            break;
        }
        at += total;
    }
    // The start of an unfinished frame moves to the front and the buffer goes back to the
    // connection, the next receive behind it: one buffer per connection, at most a frame of
    // the largest length (16 MiB) plus one receive.
    if (at != 0) {
        const size_t rest = bytes.size() - at;
        if (rest != 0) {
            std::memmove(bytes.data(), bytes.data() + at, rest);
        }
        bytes.resize(rest);
    }
    client.socket->pending.swap(bytes);
    bytes.clear();
    return keep;
}

bool Controllers::startUnit(ClientST& record, SORVANI::FormatConfigure format, uint64_t size) {
    try {
        record.unit.resize(size);
    } catch (const std::exception&) {
        // Without the memory the frame is gathered in the pending bytes, as any other.
        SORVANI::Stream().swap(record.unit);
        return false;
    }
    record.unitFormat = format;
    record.unitFilled = 0;
    return true;
}

size_t Controllers::fillUnit(NUVEL::TCPV6Server::Client& client, ClientST& record,
                             const uint8_t* from, size_t n) {
    SORVANI::Stream& unit = record.unit;
    if (unit.size == 0) {
        return 0;
    }
    const size_t take = static_cast<size_t>(std::min<uint64_t>(n, unit.size - record.unitFilled));
    if (take != 0) {
        std::memcpy(unit.data + record.unitFilled, from, take);
        record.unitFilled += take;
    }
    if (record.unitFilled == unit.size) {
        logNumber(LEVEL_INFO, "FrameType : ", VantorelleControll::FRAME_DATA);
        store_.dataUnit(client, record.unitFormat, unit);
        record.unitFilled = 0;
    }
    return take;
}

bool Controllers::headerFrame(NUVEL::TCPV6Server::Client& client, ClientST& record,
                              NUVEL::BufferCS_const frame) {
    const VantorelleControll::ReceiveMessageFrames lines(frame);
    for (const auto& [name, value] : lines) {
        if (auto n = (LEVEL_INFO << "GetMessage ")) {
            n->putString(name);
            n->putStr("=");
            n->putString(value);
        }
        if (name == "Request" && value == "Status") {
            statusReport(client, record);
        } else if (name == "Request" && value == "TargetList") {
            if (!targetList(client)) {
                return false;
            }
        } else if (name == "Connect") {
            if (!connect(value)) {
                return false;
            }
        } else if (name == "Play") {
            sender_.SSync::play();
            store_.clearSeekPending();
        } else if (name == "Pause") {
            sender_.SSync::stop();
            NUVEL::Clock::sleep(PAUSE_SETTLE);
        } else if (name == "Seek") {
            store_.seek(value);
        }
    }
    return true;
}

void Controllers::statusReport(NUVEL::TCPV6Server::Client& client, ClientST& record) {
    record.status = true;
    store_.sendLine(client, "Tag", "0:0:reset");
    const TagList& tags = store_.tags();
    for (size_t i = 0; i < tags.size(); ++i) {
        store_.sendLine(client, "Tag",
                        std::to_string(i + 1) + ":" + std::to_string(tags[i].position) + ":" +
                            tags[i].text);
    }
    store_.sendLine(client, "Status", store_.statusText());
}

bool Controllers::targetList(NUVEL::TCPV6Server::Client& client) {
    LEVEL_NOTICE << "Target List";
    SORVANI::Find::Setting s;
    s.wantedID = 0;
    s.name = "syncTest";
    SORVANI::Find find(s);
    static_cast<void>(find.open(setting_.interfaceNo));
    std::map<NUVEL::IPAddress, SORVANI::Find::FindTargetSt> targets;
    std::map<NUVEL::IPAddress, SORVANI::Find::TargetConnectInfo> receivers;
    if (!find.findTarget(targets) ||
        !find.findTarget(targets, receivers,
                         SORVANI::Find::MODE_KIND1 | SORVANI::Find::MODE_NUMBER0)) {
        LEVEL_ERROR << "Socket Err";
        return false;
    }
    VantorelleControll::SnedMessageFrames list;
    for (const auto& [address, info] : receivers) {
        std::string line;
        address.get_str(line);
        line += " " + std::to_string(address.ifn) + " " + info.targetName;
        if (!info.name.empty()) {
            line += "(" + info.name + ")";
        }
        list.addHeader("TargetList", line);
    }
    store_.sendFrame(client, list);
    find.close();
    return true;
}

void Controllers::autoProfile() {
    static_cast<void>(sender_.configTransferAuto(setting_.targetProfileLimitTime, NUVEL::Clock(0),
                                                 setting_.cycleTime));
    if (sender_.getCycleTime().get() >= NUVEL::Clock::MILLISECOND) {
        sender_.changeWorkMode(
            static_cast<SORVANI::SSync::THRED_MODE>(setting_.thredMode & ~NO_SLEEP_BITS));
    }
}

void Controllers::chooseProfile() {
    const NUVEL::Clock cycle = setting_.cycleTime;
    if (setting_.targetProfileLimitTime.get() != 0) {
        LEVEL_INFO << "configTransfer profile";
        autoProfile();
        return;
    }
    bool ok = false;
    const char* failure = "error configTransfer Var";
    if (!setting_.flexCycle) {
        LEVEL_INFO << "configTransfer Fix";
        ok = sender_.configTransferFix(cycle, 0);
        failure = "error configTransfer Fix";
    } else if (!setting_.flexRandom) {
        LEVEL_INFO << "configTransfer Var";
        ok = sender_.configTransferVar(cycle, 0);
    } else {
        LEVEL_INFO << "configTransfer Random";
        ok = setting_.cycleMinTime.get() > 999999 &&
             sender_.configTransferRandom(setting_.cycleMinTime, cycle, 0);
    }
    if (!ok) {
        LEVEL_ERROR << failure;
        autoProfile();
    }
}

bool Controllers::connect(const std::string& value) {
    NUVEL::IPAddress target;
    if (!parseTarget(value, target)) {
        return true;
    }
    sender_.close();
    sender_.seek_front();
    if (!sender_.open(static_cast<SORVANI::SSync::THRED_MODE>(setting_.thredMode),
                      setting_.infoCycle, static_cast<unsigned short>(target.ifn), "VantorelleHost",
                      SORVANI::SSync::SORVANI_TAG, setting_.cpuSend, setting_.cpuOtherFirst,
                      setting_.cpuOtherCount)) {
        LEVEL_ERROR << "Socket Open Err";
        return false;
    }
    if (!sender_.setSink(target, setting_.latencyBuffer, false)) {
        return true;
    }
    LEVEL_INFO << "Conect Sink";
    if (auto n = (LEVEL_NOTICE << "latency:")) {
        n->putUInt64(sender_.getLatency().get() / NUVEL::Clock::MILLISECOND);
        n->putStr("msec");
    }
    if (!sender_.setSinkConfigure(store_.currentFormat())) {
        return true;
    }
    chooseProfile();
    if (!sender_.connectPrepare()) {
        return true;
    }
    LEVEL_INFO << "connectPrepare";
    if (!sender_.connect(false, -1)) {
        return true;
    }
    LEVEL_INFO << "connect";
    if (!sender_.connectWait()) {
        return true;
    }
    LEVEL_INFO << "connectWait";
    if (store_.senderConnected()) {
        LEVEL_INFO << "is_connect";
        store_.startReports();
        sender_.play();
        sender_.pre_disconnect(true);
    }
    return true;
}

} // namespace VantorelleHost
