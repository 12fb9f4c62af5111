#include "description.h"

#include <algorithm>
#include <charconv>
#include <utility>
#include <vector>

#include "card/pkcs11_return_values.h"
#include "function_list.h"

namespace quillane::virtualcard {
namespace {

constexpr std::size_t maxRepeat = 100000;
constexpr std::chrono::milliseconds maxHang{60000};


// The calls a fault can name, with the qualifiers each accepts.
struct FaultableCall {
    std::string_view function;
    std::string_view qualifierA;
    std::string_view qualifierB;
};

constexpr FaultableCall faultableCalls[] = {
    {"C_Initialize", {}, {}},
    {"C_Finalize", {}, {}},
    {"C_GetInfo", {}, {}},
    {"C_GetSlotList", "first", "second"},
    {"C_OpenSession", {}, {}},
    {"C_CloseSession", {}, {}},
    {"C_FindObjectsInit", "data", "certificate"},
    {"C_FindObjects", "data", "certificate"},
    {"C_FindObjectsFinal", "data", "certificate"},
    {"C_GetAttributeValue", "first", "second"},
};

struct Token {
    std::string text;
    bool quoted = false;
};

using Tokens = std::vector<Token>;

std::optional<unsigned> hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return std::nullopt;
}

std::optional<CK_ULONG> parseNumber(std::string_view word) {
    int base = 10;
    if (word.size() > 2 && word[0] == '0' && (word[1] == 'x' || word[1] == 'X')) {
        word.remove_prefix(2);
        base = 16;
    }
    CK_ULONG number = 0;
    const auto [end, error] = std::from_chars(word.data(), word.data() + word.size(), number, base);
    if (error != std::errc{} || end != word.data() + word.size() || word.empty()) return std::nullopt;
    return number;
}

// Reads a quoted token starting after its opening quote; escapes: \\ \" \n \r \t \0 \xHH.
std::optional<std::string> readQuoted(std::string_view line, std::size_t& pos, std::string& error) {
    std::string text;
    while (pos < line.size()) {
        const char c = line[pos++];
        if (c == '"') return text;
        if (c != '\\') {
            text += c;
            continue;
        }
        if (pos >= line.size()) break;
        const char escaped = line[pos++];
        switch (escaped) {
            case '\\': case '"': text += escaped; break;
            case 'n': text += '\n'; break;
            case 'r': text += '\r'; break;
            case 't': text += '\t'; break;
            case '0': text += '\0'; break;
            case 'x': {
                const auto high = pos < line.size() ? hexDigit(line[pos]) : std::nullopt;
                const auto low = pos + 1 < line.size() ? hexDigit(line[pos + 1]) : std::nullopt;
                if (!high || !low) {
                    error = "\\x needs two hexadecimal digits";
                    return std::nullopt;
                }
                text += static_cast<char>(*high * 16 + *low);
                pos += 2;
                break;
            }
            default:
                error = std::string("unknown escape \\") + escaped;
                return std::nullopt;
        }
    }
    error = "unterminated quoted text";
    return std::nullopt;
}

std::optional<Tokens> tokenize(std::string_view line, std::string& error) {
    Tokens tokens;
    std::size_t pos = 0;
    const auto isBlank = [](char c) { return c == ' ' || c == '\t'; };
    while (true) {
        while (pos < line.size() && isBlank(line[pos])) ++pos;
        if (pos >= line.size()) return tokens;
        if (line[pos] == '"') {
            ++pos;
            auto text = readQuoted(line, pos, error);
            if (!text) return std::nullopt;
            tokens.push_back({std::move(*text), true});
            continue;
        }
        const std::size_t start = pos;
        while (pos < line.size() && !isBlank(line[pos])) ++pos;
        tokens.push_back({std::string(line.substr(start, pos - start)), false});
    }
}

// A label or value: quoted text, hex:<digits>, or a bare word taken as it stands.
std::optional<std::string> bytesOf(const Token& token, std::string& error) {
    constexpr std::string_view hexPrefix = "hex:";
    if (token.quoted || !token.text.starts_with(hexPrefix)) return token.text;
    auto bytes = decodeHex(std::string_view(token.text).substr(hexPrefix.size()));
    if (!bytes) error = "bad hexadecimal bytes in " + token.text;
    return bytes;
}

std::optional<ObjectClass> objectClassOf(std::string_view word) {
    if (word == "data") return ObjectClass::data;
    if (word == "certificate") return ObjectClass::certificate;
    return std::nullopt;
}

class DescriptionParser {
public:
    std::optional<Card> parse(std::string_view text) {
        std::size_t lineNumber = 0;
        while (!text.empty()) {
            ++lineNumber;
            const std::size_t end = std::min(text.find('\n'), text.size());
            std::string_view line = text.substr(0, end);
            text.remove_prefix(std::min(end + 1, text.size()));
            if (line.ends_with('\r')) line.remove_suffix(1);
            if (!parseLine(line)) {
                error_ = "line " + std::to_string(lineNumber) + ": " + error_;
                return std::nullopt;
            }
        }
        return std::move(card_);
    }

    const std::string& error() const { return error_; }

private:
    bool fail(std::string message) {
        error_ = std::move(message);
        return false;
    }

    bool parseLine(std::string_view line) {
        auto tokens = tokenize(line, error_);
        if (!tokens) return false;
        if (tokens->empty() || (!(*tokens)[0].quoted && (*tokens)[0].text.starts_with('#'))) return true;
        const std::string directive = (*tokens)[0].text;
        const Tokens args(tokens->begin() + 1, tokens->end());
        if (directive == "sample") return addSample(args);
        if (objectClassOf(directive)) return addObjects(1, *objectClassOf(directive), args);
        if (directive == "repeat") return addRepeated(args);
        if (directive == "slot") return addSlot(args);
        if (directive == "no-slots") return removeSlots(args);
        if (directive == "fail") return addFailure(args);
        if (directive == "hang") return addHang(args);
        if (directive == "crash") return addTermination(Termination::Kind::crash, args);
        if (directive == "exit") return addTermination(Termination::Kind::exit, args);
        if (directive == "abort") return addTermination(Termination::Kind::abort, args);
        if (directive == "claim-count") return addClaimedCount(args);
        if (directive == "null-entry") return addNullEntry(args);
        return fail("unknown directive " + directive);
    }

    bool addSample(const Tokens& args) {
        if (!args.empty()) return fail("sample takes no arguments");
        const auto& sample = sampleCard().objects;
        card_.objects.insert(card_.objects.end(), sample.begin(), sample.end());
        return true;
    }

    bool addRepeated(const Tokens& args) {
        const auto times = args.empty() ? std::nullopt : parseNumber(args[0].text);
        if (!times || *times > maxRepeat) return fail("repeat needs a count up to " + std::to_string(maxRepeat));
        const auto objectClass = args.size() > 1 ? objectClassOf(args[1].text) : std::nullopt;
        if (!objectClass) return fail("repeat needs data or certificate after the count");
        return addObjects(*times, *objectClass, Tokens(args.begin() + 2, args.end()));
    }

    bool addObjects(std::size_t times, ObjectClass objectClass, const Tokens& args) {
        if (args.size() < 2) return fail("an object needs a label and a value");
        CardObject object;
        object.objectClass = objectClass;
        auto label = bytesOf(args[0], error_);
        auto value = bytesOf(args[1], error_);
        if (!label || !value) return false;
        object.label = std::move(*label);
        object.value = std::move(*value);
        for (auto option = args.begin() + 2; option != args.end(); ++option) {
            if (!applyObjectOption(option->text, object)) return false;
        }
        card_.objects.insert(card_.objects.end(), times, object);
        return true;
    }

    bool applyObjectOption(std::string_view option, CardObject& object) {
        const std::size_t equals = option.find('=');
        const std::string_view key = option.substr(0, equals);
        const std::string_view value = equals == std::string_view::npos ? "" : option.substr(equals + 1);
        if (key == "fail-first" || key == "fail-second") {
            const auto result = parseReturnValue(value);
            if (!result) return fail("unknown return value " + std::string(value));
            (key == "fail-first" ? object.firstReadResult : object.secondReadResult) = *result;
            return true;
        }
        if (key == "unavailable" && (value == "label" || value == "value")) {
            (value == "label" ? object.labelUnavailable : object.valueUnavailable) = true;
            return true;
        }
        if (key == "claim-length" || key == "claim-length-first") {
            const auto length = parseNumber(value);
            if (!length) return fail(std::string(key) + " needs a number");
            (key == "claim-length" ? object.claimedValueLength : object.claimedFirstValueLength) = *length;
            return true;
        }
        if (key == "fill") {
            constexpr std::size_t maxFill = std::size_t{16} << 20;
            const auto length = parseNumber(value);
            if (!length || *length > maxFill || object.value.empty()) {
                return fail("fill needs a number up to " + std::to_string(maxFill) + " and a value to repeat");
            }
            object.filledValueLength = static_cast<std::size_t>(*length);
            return true;
        }
        return fail("unknown object option " + std::string(option));
    }

    void declareSlots() {
        if (!slotsDeclared_) card_.slots.clear();
        slotsDeclared_ = true;
    }

    bool addSlot(const Tokens& args) {
        declareSlots();
        Slot slot;
        for (const auto& arg : args) {
            if (arg.text == "no-token") {
                slot.hasToken = false;
            } else if (arg.text.starts_with("refuse=")) {
                const auto result = parseReturnValue(std::string_view(arg.text).substr(7));
                if (!result) return fail("unknown return value in " + arg.text);
                slot.openSessionResult = *result;
            } else {
                return fail("unknown slot option " + arg.text);
            }
        }
        card_.slots.push_back(slot);
        return true;
    }

    bool removeSlots(const Tokens& args) {
        if (!args.empty()) return fail("no-slots takes no arguments");
        declareSlots();
        return true;
    }

    // "<call> [qualifier] <last>": the call's key in the fault tables, and the last word.
    std::optional<std::pair<std::string, std::string>> callAndArgument(const Tokens& args) {
        if (args.size() != 2 && args.size() != 3) {
            fail("expected a call, an optional qualifier and one value");
            return std::nullopt;
        }
        const auto key = callKey(Tokens(args.begin(), args.end() - 1));
        if (!key) return std::nullopt;
        return std::pair{*key, args.back().text};
    }

    // "<call> [qualifier]": the call's key in the fault tables.
    std::optional<std::string> callKey(const Tokens& args) {
        if (args.size() != 1 && args.size() != 2) {
            fail("expected a call and an optional qualifier");
            return std::nullopt;
        }
        const auto known = std::find_if(std::begin(faultableCalls), std::end(faultableCalls),
                                        [&](const FaultableCall& call) { return call.function == args[0].text; });
        if (known == std::end(faultableCalls)) {
            fail("no fault can be set on " + args[0].text);
            return std::nullopt;
        }
        std::string key = args[0].text;
        if (args.size() == 2) {
            const std::string& qualifier = args[1].text;
            if (qualifier.empty() || (qualifier != known->qualifierA && qualifier != known->qualifierB)) {
                fail(key + " takes no qualifier " + qualifier);
                return std::nullopt;
            }
            key += ' ' + qualifier;
        }
        return key;
    }

    // "crash|abort <call> [qualifier] [once=<marker>]", "exit <call> [qualifier] <status> [once=<marker>]"
    bool addTermination(Termination::Kind kind, Tokens args) {
        Termination termination{kind, 0, {}};
        if (!args.empty() && !args.back().quoted && args.back().text.starts_with("once=")) {
            termination.onceMarker = args.back().text.substr(5);
            args.pop_back();
            if (termination.onceMarker.empty()) return fail("once= needs a marker file path");
        }
        if (kind == Termination::Kind::exit) {
            const auto code = args.size() >= 2 ? parseNumber(args.back().text) : std::nullopt;
            if (!code || *code > 255) return fail("exit needs a call, an optional qualifier and a status up to 255");
            termination.code = static_cast<int>(*code);
            args.pop_back();
        }
        const auto key = callKey(args);
        if (!key) return false;
        card_.callTerminations[*key] = std::move(termination);
        return true;
    }

    bool addFailure(const Tokens& args) {
        const auto call = callAndArgument(args);
        if (!call) return false;
        const auto result = parseReturnValue(call->second);
        if (!result) return fail("unknown return value " + call->second);
        card_.callResults[call->first] = *result;
        return true;
    }

    bool addHang(const Tokens& args) {
        const auto call = callAndArgument(args);
        if (!call) return false;
        const std::string_view duration = call->second;
        const auto millis = duration.ends_with("ms") ? parseNumber(duration.substr(0, duration.size() - 2))
                                                     : std::nullopt;
        if (!millis || std::chrono::milliseconds(*millis) > maxHang) {
            return fail("hang needs a duration such as 500ms, at most " + std::to_string(maxHang.count()) + "ms");
        }
        card_.callHangs[call->first] = std::chrono::milliseconds(*millis);
        return true;
    }

    bool addClaimedCount(const Tokens& args) {
        const auto count = args.size() == 2 ? parseNumber(args[1].text) : std::nullopt;
        if (!count) return fail("claim-count needs slots, data or certificate and a number");
        if (args[0].text == "slots") {
            card_.claimedSlotCount = *count;
            return true;
        }
        const auto objectClass = objectClassOf(args[0].text);
        if (!objectClass) return fail("claim-count needs slots, data or certificate and a number");
        card_.claimedFindCounts[*objectClass] = *count;
        return true;
    }

    bool addNullEntry(const Tokens& args) {
        if (args.size() != 1 || !canBeLeftOut(args[0].text)) {
            return fail("null-entry needs one of the calls a fault can be set on");
        }
        card_.nullEntries.insert(args[0].text);
        return true;
    }

    Card card_;
    bool slotsDeclared_ = false;
    std::string error_;
};

}  // namespace

ParsedDescription parseDescription(std::string_view text) {
    DescriptionParser parser;
    auto card = parser.parse(text);
    if (!card) return {std::nullopt, parser.error()};
    return {std::move(card), {}};
}

std::optional<std::string> decodeHex(std::string_view hex) {
    if (hex.size() % 2 != 0) return std::nullopt;
    std::string bytes;
    bytes.reserve(hex.size() / 2);
    for (std::size_t i = 0; i < hex.size(); i += 2) {
        const auto high = hexDigit(hex[i]);
        const auto low = hexDigit(hex[i + 1]);
        if (!high || !low) return std::nullopt;
        bytes += static_cast<char>(*high * 16 + *low);
    }
    return bytes;
}

std::optional<CK_RV> parseReturnValue(std::string_view word) {
    for (const auto& named : pkcs11::returnValueNames) {
        if (named.name == word) return named.value;
    }
    return parseNumber(word);
}

}  // namespace quillane::virtualcard
