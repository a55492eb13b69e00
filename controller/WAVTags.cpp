// WAV: ID3v2 tags (leading and in chunks), RIFF LIST/INFO and M4A metadata.
#include "controller/WAV.h"

#include "controller/WAVCommon.h"
#include "foundation/SysLog.h"

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <iostream>

namespace VantorelleController {

using NUVEL::SysLog::LEVEL_ERROR;

namespace {

// Nesting deeper than this in M4A is skipped: real files nest about eight atoms deep.
constexpr int M4A_DEPTH_CAP = 16;

// Uses strtol, which skips leading spaces, takes an optional sign and stops at the first
// non-digit, so "7/12" gives 7 and text with no digits gives 0. The result is clamped because long
// may be wider than int.
int numberAtStart(const std::string& text) {
    const long v = std::strtol(text.c_str(), nullptr, 10);
    return static_cast<int>(std::clamp<long>(v, INT_MIN, INT_MAX));
}

// These are the atoms whose bodies hold only further atoms; readChildM4A recurses into them. name
// must point to at least four bytes.
bool isM4AContainer(const uint8_t* name) {
    static const char* const containers[] = {"trak", "mdia", "minf", "stbl", "udta", "ilst"};
    for (const char* c : containers) {
        if (std::memcmp(name, c, 4) == 0) {
            return true;
        }
    }
    return false;
}

} // namespace

// Each UTF-16 unit becomes one to three UTF-8 bytes on its own, so reserving three bytes per unit
// is enough. Example: 0xE9 becomes 0xC3 0xA9. Zero units, the terminators, are dropped.
std::string utf16utf8(const std::u16string& text) {
    std::string out;
    out.reserve(text.size() * 3);
    for (const char16_t unit : text) {
        const unsigned u = unit;
        if (u == 0) {
            continue;
        }
        if (u < 0x80) {
            out.push_back(static_cast<char>(u));
        } else if (u < 0x800) {
            out.push_back(static_cast<char>(0xC0 | (u >> 6)));
            out.push_back(static_cast<char>(0x80 | (u & 0x3F)));
        } else {
            out.push_back(static_cast<char>(0xE0 | (u >> 12)));
            out.push_back(static_cast<char>(0x80 | ((u >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (u & 0x3F)));
        }
    }
    return out;
}

// Expects the stream to stand just after the "ID3" magic and its version byte. It walks the
// frames, logs why the walk stopped, then skips whatever part of the tag the walk left unread, so
// the stream ends at the container's own magic. It returns false only for a refused version, an
// extended header or a failed header read.
bool WAV::readLeadingID3(uint8_t version) {
    if (version != 3 && version != 4) {
        logLine(LEVEL_ERROR, "ID3v2.3 4?? / anotherunsupport");
        return false;
    }
    uint8_t header[6]; // revision, flags, 4-byte synchronisation-safe tag size
    if (!readExact(header, sizeof header)) {
        logLine(LEVEL_ERROR, "Read error");
        return false;
    }
    if ((header[1] & 0x40) != 0) {
        logLine(LEVEL_ERROR, "ID3 ext hed unsupport");
        return false;
    }
    const uint64_t size = syncSafe(header + 2);
    uint64_t used = 0;
    switch (walkID3Frames(size, version, Id3Form::LEADING, used)) {
    case FrameWalk::PADDING:
        logLine(LEVEL_ERROR, "ID3v2.TAG errtr 1");
        break;
    case FrameWalk::TOO_BIG:
        logLine(LEVEL_ERROR, "ID3v2.TAG errtr 2");
        break;
    case FrameWalk::BAD_ID:
        logLine(LEVEL_ERROR, "ID3v2.TAG errtr 3");
        break;
    case FrameWalk::DONE:
    case FrameWalk::READ_FAILED: // the magic read behind the tag fails and says so
        break;
    }
    // Version 4 may close the tag with a 10-byte footer ("3DI"); the container starts after it.
    const uint64_t footer = (version == 4 && (header[1] & 0x10) != 0) ? 10 : 0;
    // walkID3Frames never lets used exceed size, so this subtraction cannot wrap. A walk that
    // stops early on padding or a bad frame leaves the remainder for this skip.
    skip(size - used + footer);
    return true;
}

// For a tag stored inside a container chunk, such as AIFF's "ID3 " chunk. available is what the
// chunk holds after the magic and version. Only version 3 without an extended header is read. The
// size is capped so the walk stays inside the chunk. Failures are silent because the caller seeks
// to the chunk end anyway.
void WAV::readTagID3(uint8_t version, uint64_t available) {
    uint8_t header[6]; // revision, flags, 4-byte synchronisation-safe tag size
    if (available < sizeof header || !readExact(header, sizeof header)) {
        return;
    }
    if (version != 3 || (header[1] & 0x40) != 0) {
        return;
    }
    const uint64_t size = std::min<uint64_t>(syncSafe(header + 2), available - sizeof header);
    uint64_t used = 0;
    static_cast<void>(walkID3Frames(size, version, Id3Form::CHUNK, used));
}

// Reads frames until size bytes are consumed. used counts header and body bytes, and the return
// value says why the walk stopped. When fewer than ten bytes remain, only those bytes are read so
// the identifier can still be judged: a zero first byte gives PADDING, a byte of 0x80 or more
// gives BAD_ID (except for DFF), and anything else gives TOO_BIG.
WAV::FrameWalk WAV::walkID3Frames(uint64_t size, int version, Id3Form form, uint64_t& used) {
    used = 0;
    while (used < size) {
        const uint64_t remaining = size - used;
        // Frame header: 4-byte identifier, 4-byte size, 2 flag bytes.
        uint8_t header[10];
        const uint64_t got = std::min<uint64_t>(remaining, sizeof header);
        if (!readExact(header, got)) {
            return FrameWalk::READ_FAILED;
        }
        used += got;
        if (header[0] == 0) {
            return FrameWalk::PADDING;
        }
        for (uint64_t i = 0; i < std::min<uint64_t>(got, 4); ++i) {
            if (header[i] >= 0x80 && form != Id3Form::DFF) {
                return FrameWalk::BAD_ID;
            }
        }
        if (got < sizeof header) {
            return FrameWalk::TOO_BIG;
        }
        // Only a leading version-4 tag stores frame sizes synchronisation-safe; chunk and DFF tags
        // are read as plain big-endian.
        const uint64_t frameSize =
            (version == 4 && form == Id3Form::LEADING) ? syncSafe(header + 4) : getBE32(header + 4);
        // Refusing a frame larger than the rest of the tag keeps used at or below size.
        if (frameSize > size - used) {
            return FrameWalk::TOO_BIG;
        }
        const char* id = reinterpret_cast<const char*>(header);
        const bool wanted = std::memcmp(id, "TIT2", 4) == 0 || std::memcmp(id, "TRCK", 4) == 0;
        // A frame of 0 or 1 bytes (no encoding byte, or no text behind it) carries no text.
        if (wanted && frameSize >= 2) {
            uint8_t encoding = 0;
            std::string raw;
            if (!readExact(&encoding, 1)) {
                return FrameWalk::READ_FAILED;
            }
            // The text is applied only when it was read whole. used still advances by frameSize,
            // and the fail() check below ends the walk on a stream error.
            if (readText(raw, frameSize - 1)) {
                applyID3Text(id, encoding, raw, form);
            }
        } else {
            skip(frameSize);
        }
        used += frameSize;
        if (fail()) {
            return FrameWalk::READ_FAILED;
        }
    }
    return FrameWalk::DONE;
}

// Encodings 0 and 3 are single-byte and UTF-8 text. UTF-16 is decoded only for the CHUNK form;
// every other combination is dropped. TIT2 sets title, and the only other wanted frame, TRCK, sets
// index.
void WAV::applyID3Text(const char* id, uint8_t encoding, const std::string& raw, Id3Form form) {
    std::string text;
    if (encoding == 0 || encoding == 3) {
        if (form == Id3Form::LEADING) {
            // Taken as it is, without the terminating zero bytes.
            text = raw.substr(0, raw.find_last_not_of('\0') + 1);
        } else {
            const auto* b = reinterpret_cast<const uint8_t*>(raw.data());
            text = NUVEL::BufferCS_const::get_string(b, b + raw.size());
        }
    } else if ((encoding == 1 || encoding == 2) && form == Id3Form::CHUNK) {
        // Encoding 1 is UTF-16 with a byte-order mark (little-endian unless it is FE FF),
        // encoding 2 UTF-16 big-endian. The mark is converted like any other unit.
        bool big = encoding == 2;
        if (encoding == 1 && raw.size() >= 2 && static_cast<uint8_t>(raw[0]) == 0xFE &&
            static_cast<uint8_t>(raw[1]) == 0xFF) {
            big = true;
        }
        std::u16string units;
        units.reserve(raw.size() / 2);
        for (size_t i = 0; i + 1 < raw.size(); i += 2) {
            const auto b0 = static_cast<uint8_t>(raw[i]);
            const auto b1 = static_cast<uint8_t>(raw[i + 1]);
            // A trailing odd byte is dropped. A mark stored FF FE reads as 0xFEFF and becomes EF
            // BB BF at the front of the text.
            units.push_back(static_cast<char16_t>(big ? (b0 << 8 | b1) : (b1 << 8 | b0)));
        }
        text = utf16utf8(units);
    } else {
        return;
    }
    if (std::memcmp(id, "TIT2", 4) == 0) {
        title = text;
    } else {
        // A track such as "3/10" gives 3.
        index = numberAtStart(text);
    }
}

// Scans every chunk from the current position to the end of the file for LIST/INFO, taking INAM as
// the title and ITRK as the index. It then clears the stream state and returns to the starting
// position, so the later search for "data" begins where it would have without this scan.
void WAV::readRiffList() {
    const std::streamoff back = tellg();
    for (;;) {
        uint8_t header[8]; // 4-byte identifier, 4-byte little-endian size
        if (!readExact(header, sizeof header)) {
            break;
        }
        // The little-endian size is held in 64 bits so that start + size + pad cannot overflow.
        const uint64_t size = uint64_t{header[4]} | uint64_t{header[5]} << 8 |
                              uint64_t{header[6]} << 16 | uint64_t{header[7]} << 24;
        const uint64_t start = static_cast<uint64_t>(tellg());
        const uint64_t chunkEnd = start + size + (size & 1);
        uint8_t type[4];
        if (std::memcmp(header, "LIST", 4) == 0 && size >= 4 && readExact(type, 4) &&
            std::memcmp(type, "INFO", 4) == 0) {
            uint64_t remaining = size - 4;
            while (remaining >= 8) {
                uint8_t sub[8];
                if (!readExact(sub, sizeof sub)) {
                    break;
                }
                remaining -= 8;
                const uint64_t subSize = uint64_t{sub[4]} | uint64_t{sub[5]} << 8 |
                                         uint64_t{sub[6]} << 16 | uint64_t{sub[7]} << 24;
                // A sub-chunk claiming more than the LIST holds ends the INFO walk. The outer loop
                // still seeks to the LIST's end.
                if (subSize > remaining) {
                    break;
                }
                const char* id = reinterpret_cast<const char*>(sub);
                if (std::memcmp(id, "INAM", 4) == 0) {
                    std::string text;
                    if (readText(text, subSize)) {
                        const auto* b = reinterpret_cast<const uint8_t*>(text.data());
                        title = NUVEL::BufferCS_const::get_string(b, b + text.size());
                    }
                } else if (std::memcmp(id, "ITRK", 4) == 0 && subSize == 2) {
                    index = static_cast<int>(read2bytes());
                } else if (std::memcmp(id, "ITRK", 4) == 0 || std::memcmp(id, "IART", 4) == 0 ||
                           std::memcmp(id, "IPRD", 4) == 0 || std::memcmp(id, "IGNR", 4) == 0 ||
                           std::memcmp(id, "ICMT", 4) == 0 || std::memcmp(id, "ICRD", 4) == 0 ||
                           std::memcmp(id, "ISFT", 4) == 0) {
                    skip(subSize);
                } else {
                    break;
                }
                // Sub-chunks of odd size are followed by a pad byte.
                const uint64_t pad = std::min<uint64_t>(subSize & 1, remaining - subSize);
                skip(pad);
                remaining -= subSize + pad;
            }
        }
        // A chunk that claims to end past the file ends the scan, as does a stream failure.
        if (fail() || chunkEnd > fileSize_) {
            break;
        }
        seekg(static_cast<std::streamoff>(chunkEnd));
    }
    clear();
    seekg(back);
}

// first holds the four size bytes already read; the next four must be "ftyp". Top-level atoms are
// walked and only "moov" is descended. Size 1 means a 64-bit size follows the name, and size 0
// means the atom runs to the end of the file. The function returns true once ftyp matches, whether
// or not any metadata is found.
bool WAV::openM4A(const uint8_t* first) {
    uint8_t type[4];
    if (!readExact(type, 4) || std::memcmp(type, "ftyp", 4) != 0) {
        if (auto n = (LEVEL_ERROR << "Not a RIFF format ")) {
            n->putString(path.string());
        }
        return false;
    }
    const uint64_t ftypSize = getBE32(first);
    skip(ftypSize >= 8 ? ftypSize - 8 : 0);
    for (;;) {
        uint8_t header[8]; // 4-byte big-endian size, 4-byte name
        if (!readExact(header, sizeof header)) {
            break;
        }
        uint64_t size = getBE32(header);
        uint64_t headerSize = 8;
        if (size == 1) {
            uint8_t big[8];
            if (!readExact(big, sizeof big)) {
                break;
            }
            size = uint64_t{getBE32(big)} << 32 | getBE32(big + 4);
            headerSize = 16;
        } else if (size == 0) {
            size = bytesLeft() + headerSize; // the last atom runs to the end of the file
        }
        if (size < headerSize) {
            break;
        }
        const uint64_t body = size - headerSize;
        if (std::memcmp(header + 4, "moov", 4) == 0) {
            // The body is capped to fit the long parameter. Skipping the part the child walk left
            // unread puts the stream at the next top-level atom.
            const long used = readChildM4A(static_cast<long>(std::min<uint64_t>(body, LONG_MAX)));
            skip(body - static_cast<uint64_t>(used));
        } else {
            skip(body);
        }
    }
    return true;
}

// Reads atoms within size bytes of the current position and returns the bytes it consumed,
// counting the header of a malformed atom. The depth counter rises on entry and falls on exit.
// Past M4A_DEPTH_CAP the function returns 0, so the parent skips the whole body.
long WAV::readChildM4A(long size) {
    if (size <= 0 || m4aDepth_ >= M4A_DEPTH_CAP) {
        return 0;
    }
    ++m4aDepth_;
    const uint64_t total = static_cast<uint64_t>(size);
    uint64_t used = 0;
    // Fewer than eight bytes cannot hold a header; the caller skips them.
    while (total - used >= 8) {
        uint8_t header[8]; // 4-byte big-endian size, 4-byte name
        if (!readExact(header, sizeof header)) {
            break;
        }
        used += 8;
        uint64_t atom = getBE32(header);
        uint64_t headerSize = 8;
        if (atom == 1) {
            uint8_t big[8];
            if (total - used < 8 || !readExact(big, sizeof big)) {
                break;
            }
            used += 8;
            atom = uint64_t{getBE32(big)} << 32 | getBE32(big + 4);
            headerSize = 16;
        } else if (atom == 0) {
            atom = total - used + headerSize; // runs to the end of the parent
        }
        // An atom smaller than its own header, or larger than its parent's remainder, ends this
        // level.
        if (atom < headerSize || atom - headerSize > total - used) {
            break; // malformed: the caller skips the rest of its atom
        }
        const uint64_t body = atom - headerSize;
        const uint8_t* name = header + 4;
        if (isM4AContainer(name)) {
            const long inner = readChildM4A(static_cast<long>(body));
            skip(body - static_cast<uint64_t>(inner));
        } else if (std::memcmp(name, "meta", 4) == 0 && body >= 4) {
            skip(4); // version and flags
            const long inner = readChildM4A(static_cast<long>(body - 4));
            skip(body - 4 - static_cast<uint64_t>(inner));
        } else if (std::memcmp(name, "\xA9nam", 4) == 0 || std::memcmp(name, "trkn", 4) == 0) {
            readM4AData(body, name[0] == 0xA9);
        } else {
            // Atoms of any other name are printed with their size and then skipped.
            std::cout << "unk " << std::string(reinterpret_cast<const char*>(name), 4) << ' '
                      << atom << std::endl;
            skip(body);
        }
        used += body;
    }
    --m4aDepth_;
    return static_cast<long>(used);
}

// Walks the atoms inside a title or track atom. The final skip makes the stream end exactly body
// bytes on unless a header read fails.
void WAV::readM4AData(uint64_t body, bool isTitle) {
    uint64_t used = 0;
    while (body - used >= 8) {
        uint8_t header[8]; // 4-byte big-endian size, 4-byte name
        if (!readExact(header, sizeof header)) {
            return;
        }
        used += 8;
        const uint64_t atom = getBE32(header);
        // An atom smaller than its header or larger than the rest of the body ends the walk; the
        // leftover is skipped below.
        if (atom < 8 || atom - 8 > body - used) {
            break;
        }
        uint64_t rest = atom - 8;
        // A "data" atom: 4-byte type, 4-byte locale, then the payload.
        if (std::memcmp(header + 4, "data", 4) == 0 && rest >= 8) {
            skip(8);
            const uint64_t payload = rest - 8;
            std::string text;
            if (isTitle) {
                if (readText(text, payload)) {
                    const auto* b = reinterpret_cast<const uint8_t*>(text.data());
                    title = NUVEL::BufferCS_const::get_string(b, b + text.size());
                }
            } else if (payload >= 4) {
                uint8_t number[4];
                if (readExact(number, 4)) {
                    // The first four payload bytes are read big-endian, so 00 00 00 05 gives 5.
                    // Values above INT_MAX are clamped.
                    index = static_cast<int>(std::min<uint32_t>(getBE32(number), INT_MAX));
                }
                skip(payload - 4);
            } else {
                skip(payload);
            }
        } else {
            skip(rest);
        }
        used += rest;
    }
    skip(body - used);
}

} // namespace VantorelleController
