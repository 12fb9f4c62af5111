/*
 * Turns a line-based text into a Card, and writes bytes back in the notation it reads. Each line
 * is split into tokens, the first token picks a method of DescriptionParser, and that method
 * checks its arguments and changes the one Card being built. A method that fails leaves its
 * message in error_ and returns false; parse then puts the line number in front and stops at that
 * line. Faults go into tables keyed by call, qualifier and label, where a later line replaces an
 * earlier one with the same key. The card-key choice is applied last, when the objects are known.
 */
#include "description.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <filesystem>
#include <utility>
#include <vector>

#include "card/pkcs11_return_values.h"
#include "function_list.h"
#include "text/utf8.h"

namespace quillane::virtualcard {
namespace {

constexpr std::size_t maxRepeat = 100000;
constexpr std::chrono::milliseconds maxHang{60000};
// The limits are 64 MiB of print and 2 GiB of allocation. The shifts start from a size_t because 2
// << 30 does not fit a 32-bit int.
constexpr std::size_t maxPrint = std::size_t{64} << 20;
constexpr std::size_t maxAllocation = std::size_t{2} << 30;

// The calls a fault can name, with the qualifiers each accepts; a search's class qualifier may be
// followed by a label.
struct FaultableCall {
    std::string_view function;
    std::array<std::string_view, 3> qualifiers;
    bool takesLabel = false;
};

constexpr std::array<std::string_view, 3> searchedClasses{"data", "certificate", "key"};
constexpr std::array<std::string_view, 3> bufferQualifiers{"first", "second", {}};

constexpr FaultableCall faultableCalls[] = {
    {"C_Initialize", {}},
    {"C_Finalize", {}},
    {"C_GetInfo", {}},
    {"C_GetSlotList", bufferQualifiers},
    {"C_GetSlotInfo", {}},
    {"C_GetTokenInfo", {}},
    {"C_OpenSession", {}},
    {"C_CloseSession", {}},
    {"C_FindObjectsInit", searchedClasses, true},
    {"C_FindObjects", searchedClasses, true},
    {"C_FindObjectsFinal", searchedClasses, true},
    {"C_GetAttributeValue", bufferQualifiers},
    {"C_SignInit", {}},
    {"C_Sign", {}},
};

// The parser needs to know about the quotes because they take away a word's special meaning: a
// quoted "#x" starts no comment, a quoted "hex:41" is six characters rather than one byte, and a
// quoted "once=a" is no marker.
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
    // The prefix counts only when something follows it, so a lone 0x is read as decimal and
    // refused at the x. A leading zero does not mean octal: 010 is ten.
    if (word.size() > 2 && word[0] == '0' && (word[1] == 'x' || word[1] == 'X')) {
        word.remove_prefix(2);
        base = 16;
    }
    CK_ULONG number = 0;
    const auto [end, error] = std::from_chars(word.data(), word.data() + word.size(), number, base);
    // The whole word must be used up, so 12a is no number. A sign, an empty word and a value too
    // large for CK_ULONG are refused as well.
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
        // A backslash at the very end of the line has nothing to escape and ends in the
        // unterminated error below.
        if (pos >= line.size()) break;
        const char escaped = line[pos++];
        switch (escaped) {
            case '\\':
            case '"': text += escaped; break;
            case 'n': text += '\n'; break;
            case 'r': text += '\r'; break;
            case 't': text += '\t'; break;
            // Takes this one digit and no more: \012 is a zero byte followed by the characters 1
            // and 2.
            case '0': text += '\0'; break;
            case 'x': {
                const auto high = pos < line.size() ? hexDigit(line[pos]) : std::nullopt;
                const auto low = pos + 1 < line.size() ? hexDigit(line[pos + 1]) : std::nullopt;
                if (!high || !low) {
                    error = "\\x needs two hexadecimal digits";
                    return std::nullopt;
                }
                // For \x41 this is 4 * 16 + 1 = 65, the letter A. Exactly two digits are taken, so
                // a hexadecimal digit that follows is ordinary text.
                text += static_cast<char>(*high * 16 + *low);
                pos += 2;
                break;
            }
            default: error = std::string("unknown escape \\") + escaped; return std::nullopt;
        }
    }
    error = "unterminated quoted text";
    return std::nullopt;
}

// A closing quote ends its token even without a blank after it, so "a"b is two tokens, while a
// quote inside a bare word belongs to the word. An empty pair of quotes is a token with empty
// text; a blank line gives no tokens at all. When nothing is returned, error has been set.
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
    // A bare hex:0aff becomes two bytes, and hex: with no digits an empty value.
    if (token.quoted || !token.text.starts_with(hexPrefix)) return token.text;
    auto bytes = decodeHex(std::string_view(token.text).substr(hexPrefix.size()));
    if (!bytes) error = "bad hexadecimal bytes in " + token.text;
    return bytes;
}

// There is no word for a private key, so a description cannot write one as an object line; key
// objects enter the card with the sample directive. parseLine also uses the empty answer to go on
// to the other directives.
std::optional<ObjectClass> objectClassOf(std::string_view word) {
    if (word == "data") return ObjectClass::data;
    if (word == "certificate") return ObjectClass::certificate;
    return std::nullopt;
}

// Which key the sample's Card key object signs with, or none at all (an applet-1.7 card).
enum class CardKeyChoice { sample, forged, none };

class DescriptionParser {
public:
    // Moves card_ out at the end, so one parser serves one text.
    std::optional<Card> parse(std::string_view text) {
        while (!text.empty()) {
            ++lineNumber_;
            // Without a newline, find gives npos and min makes that the rest of the text. The
            // second min stops the skip over the newline from passing the end: for "a\nb", end is
            // 1, two characters go and "b" is left.
            const std::size_t end = std::min(text.find('\n'), text.size());
            std::string_view line = text.substr(0, end);
            text.remove_prefix(std::min(end + 1, text.size()));
            // With CR LF line ends the CR would otherwise become part of the last bare word.
            if (line.ends_with('\r')) line.remove_suffix(1);
            if (!parseLine(line)) return failAt(lineNumber_);
        }
        // The choice can fail only after the last line has been read, so the error is put on the
        // card-key line that asked for it.
        if (!applyCardKeyChoice()) return failAt(cardKeyLine_);
        return std::move(card_);
    }

    const std::string& error() const { return error_; }

private:
    // Returns false so that a directive can return the call itself. Methods that return an
    // optional call it for the message and then return nullopt.
    bool fail(std::string message) {
        error_ = std::move(message);
        return false;
    }

    // Expects error_ to hold the message already and puts the line number before it.
    std::nullopt_t failAt(std::size_t lineNumber) {
        error_ = "line " + std::to_string(lineNumber) + ": " + error_;
        return std::nullopt;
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
        if (directive == "print") return addPrint(args);
        if (directive == "fork") return addFork(args);
        if (directive == "allocate") return addAllocation(args);
        if (directive == "crash") return addTermination(Termination::Kind::crash, args);
        if (directive == "exit") return addTermination(Termination::Kind::exit, args);
        if (directive == "abort") return addTermination(Termination::Kind::abort, args);
        if (directive == "claim-count") return addClaimedCount(args);
        if (directive == "null-entry") return addNullEntry(args);
        if (directive == "card-key") return chooseCardKey(args);
        if (directive == "ignore-label-in-search") return ignoreLabelInSearch(args);
        return fail("unknown directive " + directive);
    }

    bool addSample(const Tokens& args) {
        if (!args.empty()) return fail("sample takes no arguments");
        const auto& sample = sampleCard().objects;
        // Objects keep the order of the description, and callers can see that order: the entry
        // points use position + 1 as the object handle.
        card_.objects.insert(card_.objects.end(), sample.begin(), sample.end());
        return true;
    }

    bool addRepeated(const Tokens& args) {
        const auto times = args.empty() ? std::nullopt : parseNumber(args[0].text);
        // A count of 0 is accepted: the object is still checked, but none is added.
        if (!times || *times > maxRepeat) return fail("repeat needs a count up to " + std::to_string(maxRepeat));
        const auto objectClass = args.size() > 1 ? objectClassOf(args[1].text) : std::nullopt;
        if (!objectClass) return fail("repeat needs data or certificate after the count");
        // objectClass was found in args[1], so there are at least two arguments and begin() + 2 is
        // within range.
        return addObjects(*times, *objectClass, Tokens(args.begin() + 2, args.end()));
    }

    bool addObjects(std::size_t times, ObjectClass objectClass, const Tokens& args) {
        if (args.size() < 2) return fail("an object needs a label and a value");
        CardObject object;
        object.objectClass = objectClass;
        auto label = bytesOf(args[0], error_);
        auto value = bytesOf(args[1], error_);
        // bytesOf has already set the message; if both are bad, it is the one about the value.
        if (!label || !value) return false;
        object.label = std::move(*label);
        object.value = std::move(*value);
        for (auto option = args.begin() + 2; option != args.end(); ++option) {
            if (!applyObjectOption(option->text, object)) return false;
        }
        // The object is complete before it is copied, so repeated objects are alike in their
        // options too, and a bad option adds nothing.
        card_.objects.insert(card_.objects.end(), times, object);
        return true;
    }

    bool applyObjectOption(std::string_view option, CardObject& object) {
        const std::size_t equals = option.find('=');
        const std::string_view key = option.substr(0, equals);
        // An option without = is all key, with an empty value. So a lone fill fails for want of a
        // number, not as an unknown option.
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
            // No upper limit is needed: the claimed length is only reported, and fillAttribute
            // never copies by it.
            const auto length = parseNumber(value);
            if (!length) return fail(std::string(key) + " needs a number");
            (key == "claim-length" ? object.claimedValueLength : object.claimedFirstValueLength) = *length;
            return true;
        }
        if (key == "fill") {
            constexpr std::size_t maxFill = std::size_t{16} << 20;
            const auto length = parseNumber(value);
            // An empty value is refused because filledValue appends it until the length is
            // reached, which would never end. A length of 0 passes and means no filling.
            if (!length || *length > maxFill || object.value.empty()) {
                return fail("fill needs a number up to " + std::to_string(maxFill) + " and a value to repeat");
            }
            object.filledValueLength = static_cast<std::size_t>(*length);
            return true;
        }
        return fail("unknown object option " + std::string(option));
    }

    void declareSlots() {
        // The first slot or no-slots line drops the slots a Card starts with; later ones leave the
        // list alone. A description with neither keeps the slots it started with.
        if (!slotsDeclared_) card_.slots.clear();
        slotsDeclared_ = true;
    }

    bool addSlot(const Tokens& args) {
        declareSlots();
        Slot slot;
        // Options apply from left to right, so of no-token and token-present-file= the later one
        // decides.
        for (const auto& arg : args) {
            if (arg.text == "no-token") {
                slot.hasToken = false;
            } else if (arg.text.starts_with("token-present-file=")) {
                // Looked at whenever the description is loaded, which each slot count does: the
                // card goes in and out as the file comes and goes.
                std::error_code ignored;
                // 19 is the length of "token-present-file=". This form of exists does not throw,
                // and a path that cannot be looked at counts as no token.
                slot.hasToken = std::filesystem::exists(arg.text.substr(19), ignored);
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

    // "<call> [qualifier [label]] <last>": the call's key in the fault tables, and the last word.
    std::optional<std::pair<std::string, std::string>> callAndArgument(const Tokens& args) {
        if (args.size() < 2 || args.size() > 4) {
            fail("expected a call, an optional qualifier and label, and one value");
            return std::nullopt;
        }
        // Everything before the last word names the call. In "fail C_FindObjects data photo 0x30"
        // callKey gets the first three words after fail, and 0x30 is the value.
        const auto key = callKey(Tokens(args.begin(), args.end() - 1));
        if (!key) return std::nullopt;
        return std::pair{*key, args.back().text};
    }

    // "<call> [qualifier [label]]": the call's key in the fault tables.
    std::optional<std::string> callKey(const Tokens& args) {
        if (args.empty() || args.size() > 3) {
            fail("expected a call, an optional qualifier and an optional label");
            return std::nullopt;
        }
        const auto known = std::find_if(std::begin(faultableCalls), std::end(faultableCalls),
                                        [&](const FaultableCall& call) { return call.function == args[0].text; });
        if (known == std::end(faultableCalls)) {
            fail("no fault can be set on " + args[0].text);
            return std::nullopt;
        }
        const std::string& function = args[0].text;
        if (args.size() == 1) return faultKey(function);
        const std::string& qualifier = args[1].text;
        const auto& accepted = known->qualifiers;
        // The empty qualifier is refused first, because unused places in the accepted list are
        // empty too and a quoted empty word would match them.
        if (qualifier.empty() || std::find(accepted.begin(), accepted.end(), qualifier) == accepted.end()) {
            fail(function + " takes no qualifier " + qualifier);
            return std::nullopt;
        }
        if (args.size() == 2) return faultKey(function, qualifier);
        if (!known->takesLabel) {
            fail(function + " takes no label after its qualifier");
            return std::nullopt;
        }
        // The label is read as in an object line, so one given there as hex: or quoted text can be
        // written the same way here.
        const auto label = bytesOf(args[2], error_);
        if (!label) return std::nullopt;
        return faultKey(function, qualifier, label);
    }

    // "crash|abort <call> [qualifier] [once=<marker>]", "exit <call> [qualifier] <status> [once=<marker>]"
    bool addTermination(Termination::Kind kind, Tokens args) {
        Termination termination{kind, 0, {}};
        // The marker comes off the end first, so that the rest reads as it would without one. From
        // "exit C_Sign 3 once=/tmp/m" first the marker is taken, then the 3, and callKey sees
        // C_Sign alone.
        if (!args.empty() && !args.back().quoted && args.back().text.starts_with("once=")) {
            termination.onceMarker = args.back().text.substr(5);
            args.pop_back();
            if (termination.onceMarker.empty()) return fail("once= needs a marker file path");
        }
        if (kind == Termination::Kind::exit) {
            // At least two words are needed, so that the call's own name is never taken for the
            // status. 255 is the limit because POSIX hands a parent only the low eight bits of an
            // exit status.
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

    bool addHang(Tokens args) {
        Hang hang;
        // while= does not replace the duration, which must still come before it: sleepThrough
        // stops at whichever ends first, the file or the time.
        if (!args.empty() && !args.back().quoted && args.back().text.starts_with("while=")) {
            hang.whileFile = args.back().text.substr(6);
            args.pop_back();
            if (hang.whileFile.empty()) return fail("while= needs a file path");
        }
        const auto call = callAndArgument(args);
        if (!call) return false;
        const std::string_view duration = call->second;
        // The unit is required: 500ms gives 500, a plain 500 is refused.
        const auto millis = duration.ends_with("ms") ? parseNumber(duration.substr(0, duration.size() - 2)) : std::nullopt;
        if (!millis || std::chrono::milliseconds(*millis) > maxHang) {
            return fail("hang needs a duration such as 500ms, at most " + std::to_string(maxHang.count()) + "ms");
        }
        hang.most = std::chrono::milliseconds(*millis);
        card_.callHangs[call->first] = std::move(hang);
        return true;
    }

    bool addFork(const Tokens& args) {
        const auto call = callAndArgument(args);
        if (!call) return false;
        const std::string_view duration = call->second;
        // 500ms ends in s as well, but what is left is 500m, which parseNumber refuses. Zero is
        // refused below because injectedResult takes a zero duration to mean no fork.
        const auto seconds = duration.ends_with("s") ? parseNumber(duration.substr(0, duration.size() - 1)) : std::nullopt;
        if (!seconds || *seconds == 0 || *seconds > 60) return fail("fork needs a sleep such as 30s, at most 60s");
        card_.callForks[call->first] = std::chrono::seconds(*seconds);
        return true;
    }

    bool addPrint(const Tokens& args) {
        const auto call = callAndArgument(args);
        if (!call) return false;
        const auto bytes = parseNumber(call->second);
        if (!bytes || *bytes > maxPrint) return fail("print needs a byte count, at most " + std::to_string(maxPrint));
        card_.callPrints[call->first] = static_cast<std::size_t>(*bytes);
        return true;
    }

    bool addAllocation(const Tokens& args) {
        const auto call = callAndArgument(args);
        if (!call) return false;
        const auto bytes = parseNumber(call->second);
        // Zero is refused because injectedResult reads a size of zero as no allocation asked for.
        if (!bytes || *bytes == 0 || *bytes > maxAllocation) {
            return fail("allocate needs a byte count, at most " + std::to_string(maxAllocation));
        }
        card_.callAllocations[call->first] = static_cast<std::size_t>(*bytes);
        return true;
    }

    bool addClaimedCount(const Tokens& args) {
        constexpr const char* usage = "claim-count needs slots, data, certificate or key and a number";
        // The number has no limit because it is only told to the caller, never used as a size.
        const auto count = args.size() == 2 ? parseNumber(args[1].text) : std::nullopt;
        if (!count) return fail(usage);
        if (args[0].text == "slots") {
            card_.claimedSlotCount = *count;
            return true;
        }
        // key is tested here because objectClassOf knows only data and certificate.
        const auto objectClass = args[0].text == "key" ? ObjectClass::privateKey : objectClassOf(args[0].text);
        if (!objectClass) return fail(usage);
        card_.claimedFindCounts[*objectClass] = *count;
        return true;
    }

    bool chooseCardKey(const Tokens& args) {
        // A missing or surplus argument becomes an empty choice and so ends in the same error as
        // an unknown word. With several card-key lines the last one counts.
        const std::string choice = args.size() == 1 ? args[0].text : "";
        if (choice == "sample")
            cardKey_ = CardKeyChoice::sample;
        else if (choice == "forged")
            cardKey_ = CardKeyChoice::forged;
        else if (choice == "none")
            cardKey_ = CardKeyChoice::none;
        else
            return fail("card-key needs sample, forged or none");
        cardKeyLine_ = lineNumber_;
        return true;
    }

    bool ignoreLabelInSearch(const Tokens& args) {
        if (!args.empty()) return fail("ignore-label-in-search takes no arguments");
        card_.ignoreLabelInSearch = true;
        return true;
    }

    // Once the whole description is read, so that the card-key line may stand before or after sample.
    // A forged key is made at every load: one card, one key, as a clone's chip has.
    bool applyCardKeyChoice() {
        auto& objects = card_.objects;
        const auto isKey = [](const CardObject& object) { return object.objectClass == ObjectClass::privateKey; };
        if (cardKey_ == CardKeyChoice::none) {
            // The other objects keep their order, but those behind a removed key move down and so
            // get lower handles.
            objects.erase(std::remove_if(objects.begin(), objects.end(), isKey), objects.end());
        } else if (cardKey_ == CardKeyChoice::forged && std::any_of(objects.begin(), objects.end(), isKey)) {
            const CardKeyPtr forged = freshCardKey();
            if (!forged) return fail("card-key forged: no key could be made");
            for (auto& object : objects) {
                if (isKey(object)) object.key = forged;
            }
        }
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
    CardKeyChoice cardKey_ = CardKeyChoice::sample;
    std::size_t cardKeyLine_ = 0;
    std::size_t lineNumber_ = 0;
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
    // An even length lets the loop read the digit at i + 1 without a check of its own.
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

// Builds the quoted form and finds out along the way whether the bytes could stand bare; the
// quoted form is dropped if they can.
std::string writtenValue(std::string_view bytes) {
    std::string quoted = "\"";
    // An empty value without quotes would be no token at all, and one that starts with hex: would
    // be decoded when read back.
    bool bare = !bytes.empty() && !bytes.starts_with("hex:");
    for (std::size_t pos = 0; pos < bytes.size();) {
        const auto decoded = text::decodeRune(bytes, pos);
        // Characters beyond ASCII stay as they are, but for the C1 controls.
        if (decoded.valid && decoded.rune >= 0xA0) {
            quoted.append(bytes.substr(pos, decoded.length));
            pos += decoded.length;
            continue;
        }
        const unsigned char c = bytes[pos++];
        // Once false, bare stays false. Bytes from 0x7F up that come this far clear it, as blanks
        // and control characters do.
        bare = bare && c > ' ' && c < 0x7F && c != '"' && c != '\\';
        switch (c) {
            case '\\': quoted += "\\\\"; break;
            case '"': quoted += "\\\""; break;
            case '\n': quoted += "\\n"; break;
            case '\r': quoted += "\\r"; break;
            case '\t': quoted += "\\t"; break;
            case '\0': quoted += "\\0"; break;
            default:
                if (c >= ' ' && c < 0x7F) {
                    quoted += static_cast<char>(c);
                } else {
                    constexpr char digits[] = "0123456789abcdef";
                    quoted += "\\x";
                    // The high half comes first: 0x1B gives digits[1] and digits[11], written
                    // \x1b.
                    quoted += digits[c >> 4];
                    quoted += digits[c & 0xF];
                }
        }
    }
    return bare ? std::string(bytes) : quoted + '"';
}

std::optional<CK_RV> parseReturnValue(std::string_view word) {
    // Names are tried first and anything else must be a number, so a code without a name, such as
    // 0x80000001, can still be given.
    for (const auto& named : pkcs11::returnValueNames) {
        if (named.name == word) return named.value;
    }
    return parseNumber(word);
}

}  // namespace quillane::virtualcard
