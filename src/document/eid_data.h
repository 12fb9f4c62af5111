#pragma once
// The record of one card read and its JSON form, the result document.
#include <map>
#include <string>
#include <string_view>

namespace quillane::document {

// Card label to encoded value. std::string compares bytes as unsigned, so iteration is bytewise order.
using CardFields = std::map<std::string, std::string>;

struct EIDData {
    std::string EidreaderVersion;
    bool Success = false;
    std::string Message;
    std::string EidreaderCountry;  // left out of the document when empty
    CardFields ExtraFields;        // never a member of its own: merged with the fixed members

    // The result document, no line feed after it: the plain form (record order) when ExtraFields is
    // empty, otherwise the merged form with every key sorted bytewise. Changes nothing, and cannot fail
    // on any record: every text is written by the escaping rules, whatever its bytes.
    std::string MarshalJSON() const;
};

// The result document with one more member, whose value is JSON text already (an object, say):
// last in the plain form, among the keys in bytewise order in the merged form.
std::string marshalWithMember(const EIDData& record, std::string_view key, std::string_view json);

}  // namespace quillane::document
