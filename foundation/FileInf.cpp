/*
 * Reads settings text into a map of groups, each a map of keys to Units that hold a value and an
 * order number. File loading and set_string both feed lines to parse, which merges them into what
 * is held. A repeated key overwrites its value and takes a new order number. Look-ups go through
 * the current group, with a dotted name falling back to its prefix. get_string and save write the
 * groups back out in sorted order.
 */
#include "foundation/FileInf.h"

#include "foundation/FileBuffer.h"

#include <cstdlib>

namespace NUVEL {

namespace {

const std::string GLOBAL = "global";

// Only the byte 0x20 counts as a space in settings files.
std::string trimRight(const std::string& s) {
    const size_t last = s.find_last_not_of(' ');
    return last == std::string::npos ? std::string() : s.substr(0, last + 1);
}

std::string trim(const std::string& s) {
    const size_t first = s.find_first_not_of(' ');
    if (first == std::string::npos) {
        return {};
    }
    return trimRight(s.substr(first));
}

bool startsWith(const std::string& s, const char* prefix) {
    return s.rfind(prefix, 0) == 0;
}

} // namespace

// An empty group name selects "global", as set_current_group does.
FileInf::FileInf(const std::string& group) : current_(group.empty() ? GLOBAL : group) {}

bool FileInf::load(const std::string& path, char join) {
    FileBuffer file;
    if (!file.load(path)) {
        return false;
    }
    std::list<std::string> lines;
    if (!file.get_string_list(lines, join != 0)) {
        return false;
    }
    parse(lines, join);
    fileName_ = path;
    return true;
}

void FileInf::parse(const std::list<std::string>& lines, char join) {
    std::string group = GLOBAL;
    Unit* open = nullptr;
    for (const std::string& raw : lines) {
        const std::string line = trim(raw);
        // The line is trimmed first, so indented comment lines are skipped too.
        if (line.empty() || line[0] == '#' || line[0] == ';' || startsWith(line, "//")) {
            continue;
        }
        // A header ends any continuation. "[abc" without "]" keeps the previous group, and "[]"
        // selects "global".
        if (line[0] == '[') {
            open = nullptr;
            if (line.back() == ']' && line.size() >= 2) {
                const std::string name = trim(line.substr(1, line.size() - 2));
                group = name.empty() ? GLOBAL : name;
            }
            continue;
        }
        const size_t eq = line.find('=');
        if (eq != std::string::npos) {
            // The line is already trimmed on the left, so only the right side of the key needs
            // trimming.
            const std::string key = trimRight(line.substr(0, eq));
            if (key.empty()) {
                continue;
            }
            Unit& unit = groups_[group][key];
            unit.value = trim(line.substr(eq + 1));
            unit.order = ++order_;
            open = &unit;
            continue;
        }
        // A line without "=" is dropped unless a join character is given and a key=value line came
        // earlier in the same group.
        if (join == 0 || open == nullptr) {
            continue;
        }
        std::string& value = open->value;
        const bool valueEnds = !value.empty() && value.back() == join;
        const bool lineStarts = line[0] == join;
        // The join character appears exactly once between the parts. With ',' each of "a," + "b",
        // "a" + ",b" and "a," + ",b" gives "a,b", and "a" + "b" gives "a,b" as well. With ' ' the
        // trimmed line is appended with no space, so "a" + "b" gives "ab".
        if (join == ' ' || valueEnds != lineStarts) {
            value += line;
        } else if (value.empty()) {
            value = line;
        } else if (valueEnds) {
            value += line.substr(1);
        } else {
            value.push_back(join);
            value += line;
        }
    }
}

const FileInf::Group* FileInf::findGroup(const std::string& name) const {
    const auto it = groups_.find(name);
    return it == groups_.end() ? nullptr : &it->second;
}

std::string FileInf::get(const std::string& key) const {
    const Group* g = nullptr;
    // A current group of "net.eth0" is looked up as "net.eth0" first and then as "net".
    const size_t dot = current_.find('.');
    if (dot != std::string::npos) {
        g = findGroup(current_); // the subgroup
        if (g == nullptr) {
            g = findGroup(current_.substr(0, dot));
        }
    } else {
        g = findGroup(current_);
    }
    if (g == nullptr) {
        return {};
    }
    const auto it = g->find(key);
    return it == g->end() ? std::string() : it->second.value;
}

long FileInf::get64(const std::string& key) const {
    // Base 10 is fixed, so a leading "0" or "0x" is not read as octal or hex.
    return std::strtol(get(key).c_str(), nullptr, 10);
}

void FileInf::set_current_group(const std::string& name) {
    current_ = name.empty() ? GLOBAL : name;
}

void FileInf::set(const std::string& key, const std::string& value) {
    Unit& unit = groups_[current_][key];
    unit.value = value;
    unit.order = ++order_;
}

void FileInf::set64(const std::string& key, unsigned long value) {
    set(key, std::to_string(value));
}

void FileInf::get_string(std::string& text) const {
    text.clear();
    // Groups and keys come out in byte-wise name order, not in order-number order. Keys with empty
    // values are left out, so they do not survive a save and reload.
    for (const auto& [name, group] : groups_) {
        text += "[" + name + "]\r\n";
        for (const auto& [key, unit] : group) {
            if (!unit.value.empty()) {
                text += key + "=" + unit.value + "\r\n";
            }
        }
        text += "\r\n";
    }
}

void FileInf::set_string(const std::string& text) {
    std::list<std::string> lines;
    std::string line;
    for (const char c : text) {
        // CR and LF each end a line, and empty lines are dropped. Lines are parsed with join 0, so
        // a line without "=" is ignored.
        if (c == '\r' || c == '\n') {
            if (!line.empty()) {
                lines.push_back(std::move(line));
                line.clear();
            }
        } else {
            line.push_back(c);
        }
    }
    if (!line.empty()) {
        lines.push_back(std::move(line));
    }
    parse(lines, 0);
}

std::string FileInf::get_group_string(const std::string& group) const {
    const Group* g = findGroup(group);
    std::string out;
    if (g == nullptr) {
        return out;
    }
    for (const auto& [key, unit] : *g) {
        // Lines are separated by LF, with no LF after the last line.
        if (!out.empty()) {
            out.push_back('\n');
        }
        out += key + "=" + unit.value;
    }
    return out;
}

bool FileInf::save(const std::string& path) const {
    std::string text;
    get_string(text);
    FileBuffer file{BufferCS_const(text)};
    return file.save(path);
}

void FileInf::clear_data() {
    groups_.clear();
    // Resetting the counter means the next stored value gets order number 1.
    order_ = 0;
}

} // namespace NUVEL
