#include "document/eid_data.h"

#include <utility>
#include <array>
#include <string_view>
#include <variant>

#include "json/json_string.h"

namespace quillane::document {

namespace {

constexpr std::string_view versionKey = "eidreader_version";
constexpr std::string_view successKey = "success";
constexpr std::string_view messageKey = "message";
constexpr std::string_view countryKey = "eidreader_country";

// A member value that is JSON text already.
struct RawJson {
    std::string_view text;
};

using FixedValue = std::variant<std::string_view, bool, RawJson>;

struct FixedMember {
    std::string_view key;
    FixedValue value;
};

// The members that come from the record's own fields, at most four, and at most one more.
class FixedMembers {
public:
    void add(std::string_view key, FixedValue value) { members_[count_++] = {key, value}; }
    FixedMember* begin() { return members_.data(); }
    FixedMember* end() { return members_.data() + count_; }
    const FixedMember* begin() const { return members_.data(); }
    const FixedMember* end() const { return members_.data() + count_; }

private:
    std::array<FixedMember, 5> members_;
    std::size_t count_ = 0;
};

// In record order, as the plain form writes them; the country only when it is set; the extra member
// last.
FixedMembers fixedMembersInRecordOrder(const EIDData& record, const FixedMember* extra) {
    FixedMembers fixed;
    fixed.add(versionKey, std::string_view(record.EidreaderVersion));
    fixed.add(successKey, record.Success);
    fixed.add(messageKey, std::string_view(record.Message));
    if (!record.EidreaderCountry.empty()) fixed.add(countryKey, std::string_view(record.EidreaderCountry));
    if (extra != nullptr) fixed.add(extra->key, extra->value);
    return fixed;
}

// The same members in bytewise key order, as the merged form writes them.
FixedMembers fixedMembersByKey(const EIDData& record, const FixedMember* extra) {
    FixedMembers fixed = fixedMembersInRecordOrder(record, extra);
    for (FixedMember* next = fixed.begin(); next != fixed.end(); ++next)  // five at most: insertion sort
        for (FixedMember* at = next; at != fixed.begin() && at[-1].key > at->key; --at) std::swap(at[-1], *at);
    return fixed;
}

// Writes one flat object member by member.
class ObjectWriter {
public:
    explicit ObjectWriter(std::string& out) : out_(out) { out_.push_back('{'); }

    void text(std::string_view key, std::string_view value) {
        appendKey(key);
        json::appendString(out_, value);
    }
    void boolean(std::string_view key, bool value) {
        appendKey(key);
        out_ += value ? "true" : "false";
    }
    void member(const FixedMember& fixed) {
        if (const bool* flag = std::get_if<bool>(&fixed.value)) {
            boolean(fixed.key, *flag);
        } else if (const RawJson* raw = std::get_if<RawJson>(&fixed.value)) {
            appendKey(fixed.key);
            out_ += raw->text;
        } else {
            text(fixed.key, std::get<std::string_view>(fixed.value));
        }
    }
    void close() { out_.push_back('}'); }

private:
    void appendKey(std::string_view key) {
        if (!first_) out_.push_back(',');
        first_ = false;
        json::appendString(out_, key);
        out_.push_back(':');
    }

    std::string& out_;
    bool first_ = true;
};

// Room for the document when few bytes need escaping, as in every read (the photo's base64 needs
// none), so that it is built in one allocation.
std::size_t estimatedSize(const EIDData& record, const FixedMember* extra) {
    constexpr std::size_t perMember = 6;  // four quotation marks, colon, comma
    std::size_t size = 128 + record.EidreaderVersion.size() + record.Message.size() + record.EidreaderCountry.size();
    if (extra != nullptr) size += std::get<RawJson>(extra->value).text.size() + extra->key.size() + perMember;
    for (const auto& [label, value] : record.ExtraFields) size += label.size() + value.size() + perMember;
    return size + size / 16;
}

void writePlain(std::string& out, const EIDData& record, const FixedMember* extra) {
    ObjectWriter object(out);
    for (const FixedMember& fixed : fixedMembersInRecordOrder(record, extra)) object.member(fixed);
    object.close();
}

// Merges the fixed members into the card fields, which the map already yields in bytewise key order.
// A card field whose label equals a fixed key replaces that member.
void writeMerged(std::string& out, const EIDData& record, const FixedMember* extra) {
    const FixedMembers fixed = fixedMembersByKey(record, extra);
    const FixedMember* nextFixed = fixed.begin();

    ObjectWriter object(out);
    for (const auto& [label, value] : record.ExtraFields) {
        for (; nextFixed != fixed.end() && nextFixed->key <= label; ++nextFixed)
            if (nextFixed->key != label) object.member(*nextFixed);
        object.text(label, value);
    }
    for (; nextFixed != fixed.end(); ++nextFixed) object.member(*nextFixed);
    object.close();
}

std::string marshal(const EIDData& record, const FixedMember* extra) {
    std::string document;
    document.reserve(estimatedSize(record, extra));
    if (record.ExtraFields.empty())
        writePlain(document, record, extra);
    else
        writeMerged(document, record, extra);
    return document;
}

}  // namespace

std::string EIDData::MarshalJSON() const { return marshal(*this, nullptr); }

std::string marshalWithMember(const EIDData& record, std::string_view key, std::string_view json) {
    const FixedMember extra{key, RawJson{json}};
    return marshal(record, &extra);
}

}  // namespace quillane::document
