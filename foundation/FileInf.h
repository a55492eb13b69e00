#pragma once

#include <list>
#include <map>
#include <string>

namespace NUVEL {

// A settings file of [group] headers and key=value lines, answering look-ups by key in the
// current group. Groups and keys are kept sorted by byte-wise name.
class FileInf {
public:
    // One value and its order number (1 for the first value stored).
    struct Unit {
        std::string value;
        long order = 0;
    };

    FileInf() = default;
    explicit FileInf(const std::string& group);

    // Reads and parses a file; values merge into what is held. `join` continues values on
    // lines without "=" (0 = no continuation; then a tab rejects the file). False, with
    // nothing changed, when the file cannot be read or holds a control byte.
    [[nodiscard]] bool load(const std::string& path, char join);
    // Value of key in the current group (its dotted subgroup when that exists); "" if none.
    std::string get(const std::string& key) const;
    // get() read as signed decimal; 0 when empty or not a number.
    long get64(const std::string& key) const;
    // Sets the current group ("" means "global").
    void set_current_group(const std::string& name);
    const std::string& get_current_group() const { return current_; }
    // Stores under the current group name, creating group and key as needed.
    void set(const std::string& key, const std::string& value);
    void set64(const std::string& key, unsigned long value);
    // Every group as "[name]" CR LF, its non-empty key=value CR LF lines, then CR LF.
    void get_string(std::string& text) const;
    // Parses the CR/LF separated lines of `text` as load() does with join 0.
    void set_string(const std::string& text);
    // The group's key=value lines joined by LF; "" when the group does not exist.
    std::string get_group_string(const std::string& group) const;
    // Writes get_string() to the file; false when it cannot be written.
    [[nodiscard]] bool save(const std::string& path) const;
    // Removes every group and value and resets the order counter.
    void clear_data();

    // Path of the last file loaded successfully.
    const std::string& get_file_name() const { return fileName_; }

private:
    using Group = std::map<std::string, Unit>;

    void parse(const std::list<std::string>& lines, char join);
    const Group* findGroup(const std::string& name) const;

    std::map<std::string, Group> groups_;
    std::string current_ = "global";
    long order_ = 0;
    std::string fileName_;
};

} // namespace NUVEL
