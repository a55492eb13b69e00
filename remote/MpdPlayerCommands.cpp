// The player's commands: play, pause, seek, the options, status and the current song.
#include "remote/MpdCommands.h"

#include <cmath>

namespace VantorelleRemote::Mpd::Handlers {

namespace {

using K = Action::Kind;

// Shared tail of every refusal for a feature that would alter the sound (random order, crossfade,
// volume); each refusal appends it to the feature's name.
constexpr const char* UNCHANGED_AUDIO =
    "not supported: the audio reaches the target bit for bit, unchanged";

// Sends an action that carries only its kind. The result is whatever c.act reports, so a failure
// keeps the ack and message that c.act set.
bool simple(Context& c, K kind) {
    Action a;
    a.kind = kind;
    return c.act(a);
}

// Plays the song at queue position `at` (or the song `id`), `seconds` into it.
bool playAt(Context& c, long at, uint32_t id, double seconds) {
    Action a;
    a.kind = K::PLAY_AT;
    a.position = at;
    a.id = id;
    // The cast drops the fraction, so 12.9 becomes 12. toSeconds only yields values from 0 to 1e9,
    // so the value fits in int64_t.
    a.seconds = static_cast<int64_t>(seconds);
    return c.act(a);
}

// "0" or "1"; false (ACK) otherwise.
bool flag(Context& c, const std::string& text, bool& on) {
    // Only these exact texts pass, so "true", "01" and " 1" are refused. On failure `on` keeps the
    // value it had.
    if (text != "0" && text != "1") {
        return c.fail(Ack::ARG, "Boolean (0/1) expected: " + text);
    }
    on = text == "1";
    return true;
}

// Accepts a numeric setting only when it is 0. A non-number or a negative value fails as "Integer
// expected". Any other value fails with the feature's name, as in "crossfading is not supported:
// ...".
bool onlyOff(Context& c, const std::string& text, const char* what) {
    long v = 0;
    if (!toInteger(text, 0, 0x7fffffffL, v)) {
        return c.fail(Ack::ARG, std::string("Integer expected: ") + text);
    }
    if (v != 0) {
        return c.fail(Ack::ARG, std::string(what) + " is " + UNCHANGED_AUDIO);
    }
    return true;
}

} // namespace

// With no argument the state decides: paused resumes, playing is left alone, stopped starts the
// current song or position 0. An argument of -1 takes that same path. A position past the queue's
// end fails before any action is sent.
bool play(Context& c, const Args& args) {
    const Snapshot& s = *c.state;
    if (args.empty()) {
        if (s.state == "pause") {
            return simple(c, K::RESUME);
        }
        if (s.state == "play") {
            return true;
        }
        if (s.queue.empty()) {
            return true; // nothing to play: MPD answers OK too
        }
        // Id 0 means the song is chosen by position. Stopped with current 3 plays position 3; with
        // current -1 (no current song) it starts at 0.
        return playAt(c, s.current >= 0 ? s.current : 0, 0, 0);
    }
    long at = 0;
    if (!toInteger(args[0], -1, 0x7fffffffL, at)) {
        return c.fail(Ack::ARG, "Integer expected: " + args[0]);
    }
    if (at == -1) {
        return play(c, {});
    }
    if (at >= static_cast<long>(s.queue.size())) {
        return c.fail(Ack::ARG, "Bad song index");
    }
    return playAt(c, at, 0, 0);
}

// -1 or no argument falls back to play. Otherwise position -1 makes playAt go by id. When the core
// reports NO_EXIST, the ack is kept but the text becomes the protocol's "No such song".
bool playid(Context& c, const Args& args) {
    if (args.empty()) {
        return play(c, {});
    }
    long id = 0;
    if (!toInteger(args[0], -1, 0x7fffffffL, id)) {
        return c.fail(Ack::ARG, "Integer expected: " + args[0]);
    }
    if (id == -1) {
        return play(c, {});
    }
    if (!playAt(c, -1, static_cast<uint32_t>(id), 0)) {
        if (c.ack == Ack::NO_EXIST) {
            c.message = "No such song";
        }
        return false;
    }
    return true;
}

// With no argument this toggles: `on` starts as "is playing", so playing sends PAUSE and paused
// sends RESUME. "0" or "1" sets it explicitly. The argument is checked before the stopped case, so
// a bad flag fails even when stopped.
bool pause(Context& c, const Args& args) {
    const Snapshot& s = *c.state;
    bool on = s.state == "play";
    if (!args.empty() && !flag(c, args[0], on)) {
        return false;
    }
    if (s.state == "stop") {
        return true; // pausing nothing changes nothing
    }
    return simple(c, on ? K::PAUSE : K::RESUME);
}

bool stop(Context& c, const Args& /*args*/) {
    if (c.state->state == "stop") {
        return true;
    }
    return simple(c, K::STOP);
}

bool next(Context& c, const Args& /*args*/) {
    if (c.state->state == "stop") {
        return true;
    }
    Action a;
    a.kind = K::NEXT;
    // Goes to the core directly instead of through c.act so the outcome's status can be inspected.
    // The snapshot is refreshed so the check sees the queue after the attempt. For example, with a
    // queue of 4 and current 3, 3+1 >= 4 gives STOP instead of an error.
    const Outcome o = c.core().act(a);
    c.state = c.core().snapshot();
    if (o.status == 409 && c.state->current >= 0 &&
        c.state->current + 1 >= static_cast<long>(c.state->queue.size())) {
        // After the last song MPD stops.
        return simple(c, K::STOP);
    }
    return c.outcome(o);
}

bool previous(Context& c, const Args& /*args*/) {
    if (c.state->state == "stop") {
        return true;
    }
    return simple(c, K::PREVIOUS);
}

// Reads args[0] and args[1] without checking their count, so callers must supply two arguments.
// The position is checked against the queue before the action is sent.
bool seek(Context& c, const Args& args) {
    long at = 0;
    double seconds = 0;
    if (!toInteger(args[0], 0, 0x7fffffffL, at)) {
        return c.fail(Ack::ARG, "Integer expected: " + args[0]);
    }
    if (!toSeconds(args[1], seconds)) {
        return c.fail(Ack::ARG, "Number expected: " + args[1]);
    }
    if (at >= static_cast<long>(c.state->queue.size())) {
        return c.fail(Ack::ARG, "Bad song index");
    }
    return playAt(c, at, 0, seconds);
}

bool seekid(Context& c, const Args& args) {
    long id = 0;
    double seconds = 0;
    if (!toInteger(args[0], 0, 0x7fffffffL, id)) {
        return c.fail(Ack::ARG, "Integer expected: " + args[0]);
    }
    if (!toSeconds(args[1], seconds)) {
        return c.fail(Ack::ARG, "Number expected: " + args[1]);
    }
    if (!playAt(c, -1, static_cast<uint32_t>(id), seconds)) {
        if (c.ack == Ack::NO_EXIST) {
            c.message = "No such song";
        }
        return false;
    }
    return true;
}

// "+n" and "-n" are relative to the elapsed time; a bare number is absolute. The sign is removed
// before toSeconds, which refuses signs.
bool seekcur(Context& c, const Args& args) {
    const Snapshot& s = *c.state;
    std::string text = args[0];
    const bool relative = !text.empty() && (text[0] == '+' || text[0] == '-');
    const bool back = !text.empty() && text[0] == '-';
    double seconds = 0;
    if (!toSeconds(relative ? text.substr(1) : text, seconds)) {
        return c.fail(Ack::ARG, "Number expected: " + text);
    }
    // The number is parsed first, so a malformed argument fails with ARG even when stopped.
    if (s.state == "stop" || s.current < 0) {
        return c.fail(Ack::PLAYER_SYNC, "Not playing");
    }
    double target = seconds;
    if (relative) {
        target = static_cast<double>(s.elapsed) + (back ? -seconds : seconds);
    }
    // The target is clamped to [0, duration-1] when the duration is known. With elapsed 100,
    // "-30.5" gives 69.5, which floors to 69. With duration 180, "+200" gives 300, which becomes
    // 179.
    target = std::max(0.0, target);
    if (s.duration > 0 && target >= static_cast<double>(s.duration)) {
        target = static_cast<double>(s.duration - 1);
    }
    Action a;
    a.kind = K::SEEK;
    a.seconds = static_cast<int64_t>(std::floor(target));
    return c.act(a);
}

bool repeat(Context& c, const Args& args) {
    bool on = false;
    if (!flag(c, args[0], on)) {
        return false;
    }
    Action a;
    a.kind = K::LOOP;
    a.on = on;
    return c.act(a);
}

bool random(Context& c, const Args& args) {
    bool on = false;
    if (!flag(c, args[0], on)) {
        return false;
    }
    // "0" succeeds without any action. "1" is always refused, because playback follows the queue's
    // order.
    return !on || c.fail(Ack::ARG, std::string("random play is ") + UNCHANGED_AUDIO +
                                       ", in the order of the queue");
}

bool single(Context& c, const Args& args) {
    // "0" is accepted as a no-op. "1" and "oneshot" are refused as unsupported, and any other text
    // fails with the parse message.
    if (args[0] == "0") {
        return true;
    }
    if (args[0] != "1" && args[0] != "oneshot") {
        return c.fail(Ack::ARG, "Boolean (0/1) or \"oneshot\" expected: " + args[0]);
    }
    return c.fail(Ack::ARG, "single mode is not supported: the queue plays through");
}

bool consume(Context& c, const Args& args) {
    if (args[0] == "0") {
        return true;
    }
    if (args[0] != "1" && args[0] != "oneshot") {
        return c.fail(Ack::ARG, "Boolean (0/1) or \"oneshot\" expected: " + args[0]);
    }
    return c.fail(Ack::ARG, "consume mode is not supported: the queue keeps its songs");
}

bool crossfade(Context& c, const Args& args) {
    return onlyOff(c, args[0], "crossfading");
}

bool setvol(Context& c, const Args& /*args*/) {
    // Refused with SYSTEM for every argument, valid or not.
    return c.fail(Ack::SYSTEM, std::string("volume is ") + UNCHANGED_AUDIO +
                                   "; set the volume at the amplifier");
}

bool getvol(Context& /*c*/, const Args& /*args*/) {
    return true; // no mixer: an empty answer
}

bool clearerror(Context& /*c*/, const Args& /*args*/) {
    return true;
}

bool replayGainStatus(Context& c, const Args& /*args*/) {
    c.response.line("replay_gain_mode", "off");
    return true;
}

bool status(Context& c, const Args& /*args*/) {
    const Snapshot& s = *c.state;
    Response& r = c.response;
    // Options without support are reported as fixed "off" values (volume -1, random, single,
    // consume, xfade). Repeat reflects the core's loop flag.
    r.line("volume", int64_t{-1});
    r.line("repeat", int64_t{s.loop ? 1 : 0});
    r.line("random", int64_t{0});
    r.line("single", int64_t{0});
    r.line("consume", int64_t{0});
    r.line("partition", "default");
    r.line("playlist", static_cast<int64_t>(s.queueVersion));
    r.line("playlistlength", static_cast<int64_t>(s.queue.size()));
    r.line("mixrampdb", "0.000000");
    r.line("state", s.state);
    r.line("xfade", int64_t{0});
    // song and songid appear whenever there is a current song, even when stopped. Time, bitrate
    // and format appear only while playing or paused.
    if (s.current >= 0) {
        r.line("song", static_cast<int64_t>(s.current));
        r.line("songid", static_cast<int64_t>(s.queue[static_cast<size_t>(s.current)].id));
    }
    if (s.state != "stop" && s.current >= 0) {
        const FileInfo& f = s.queue[static_cast<size_t>(s.current)].file;
        r.line("time", std::to_string(s.elapsed) + ":" + std::to_string(s.duration));
        r.line("elapsed", fixed3(static_cast<double>(s.elapsed)));
        // The file's average rate: what the file holds, the stream carries it unpacked.
        const int64_t kbps = f.seconds > 0 ? f.size * 8 / f.seconds / 1000 : 0;
        // Integer arithmetic in this order: 40,000,000 bytes over 200 s gives 320,000,000 bits,
        // then 1,600,000 bits per second, then 1600 kbps. A file with zero seconds reports 0.
        r.line("bitrate", kbps);
        r.line("duration", fixed3(static_cast<double>(s.duration)));
        const std::string audio = audioFormat(f.formatId);
        // The audio line is left out when audioFormat has no text for the file's format id.
        if (!audio.empty()) {
            r.line("audio", audio);
        }
    }
    if (s.updating) {
        r.line("updating_db", static_cast<int64_t>(s.scanJob));
    }
    if (!s.error.empty()) {
        r.line("error", s.error);
    }
    // The next song is the position after the current one. At the end it wraps to 0 with loop on
    // and is omitted otherwise: with a queue of 3 and current 2, following becomes 0 or -1.
    if (s.current >= 0) {
        long following = s.current + 1;
        if (following >= static_cast<long>(s.queue.size())) {
            following = s.loop && !s.queue.empty() ? 0 : -1;
        }
        if (following >= 0) {
            r.line("nextsong", static_cast<int64_t>(following));
            r.line("nextsongid", static_cast<int64_t>(s.queue[static_cast<size_t>(following)].id));
        }
    }
    return true;
}

bool currentsong(Context& c, const Args& /*args*/) {
    const Snapshot& s = *c.state;
    // With no current song the answer is empty; otherwise it is one entry printed with its queue
    // position.
    if (s.current >= 0) {
        c.queued(s.queue[static_cast<size_t>(s.current)], static_cast<size_t>(s.current));
    }
    return true;
}

} // namespace VantorelleRemote::Mpd::Handlers
