#pragma once
// A diagnostics report: a tree of named members, written as JSON for the route, as indented text
// for the command line, and as lines on the reader child's channel (the child makes the module's
// part; the service puts it in its place).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillane::service {

class Report {
public:
    enum class Kind : char { text = 's', number = 'n', boolean = 'b', null = 'z', object = 'o', list = 'l' };
    struct Member;

    static Report text(std::string value);
    static Report number(std::int64_t value);
    static Report boolean(bool value);
    static Report null();
    static Report object();
    static Report list();

    // Adds a member to an object (key) or an item to a list (key ignored); returns *this.
    Report& add(std::string key, Report value);
    Report& append(Report value);

    Kind kind() const { return kind_; }
    const std::string& value() const { return value_; }
    const std::vector<Member>& members() const { return members_; }

private:
    Report(Kind kind, std::string value);
    Kind kind_;
    std::string value_;  // a text, or a number's or a boolean's JSON spelling
    std::vector<Member> members_;
};

struct Report::Member {
    std::string key;  // empty for a list's items
    Report value;
};

// Defined once Member is whole: a vector of an incomplete type cannot be moved or built.
inline Report::Report(Kind kind, std::string value) : kind_(kind), value_(std::move(value)) {}
inline Report& Report::append(Report value) { return add({}, std::move(value)); }

// The JSON document, with a line feed at the end.
std::string toJson(const Report& report);
// Readable text: one member per line, "key: value", nested members indented by two blanks, a list's
// items numbered from 1.
std::string toText(const Report& report);

// The channel's form: one line per member, in order, "<depth> <kind> <key>\t<value>", with
// backslash, tab and line feed escaped. Nothing for text of another form.
std::string encodeReport(const Report& report);
std::optional<Report> decodeReport(std::string_view encoded);

}  // namespace quillane::service
