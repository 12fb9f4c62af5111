// GET /events: the snapshot, then reader and card events in order as the virtual card's files come
// and go; ids and reconnecting; at most four streams; no look at the slots without a stream; a
// module fault while watching; the other routes served beside a stream.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>

#include "harness.h"

namespace quillane::test {
namespace {

namespace fs = std::filesystem;

struct Event {
    long id = 0;
    std::string name;
    std::string data;
};

// One event stream read as a browser's EventSource reads it: the answer's header, then the body
// (de-chunked), split into messages; comments and the retry field are kept apart.
class EventStream {
public:
    explicit EventStream(std::string_view extraFields = "") {
        connection_.send("GET /events HTTP/1.1\r\nHost: localhost:4001\r\nAccept: text/event-stream\r\n" +
                         std::string(extraFields) + "\r\n");
    }

    // The answer's status line and fields; the body is left for next().
    const Response& header() {
        if (!header_) header_ = readHeader();
        return *header_;
    }

    // The next event within the limit; nothing once the stream ended or the limit passed.
    std::optional<Event> next(std::chrono::milliseconds limit = 20s) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        if (header().status != 200) return std::nullopt;
        for (;;) {
            const std::size_t end = body_.find("\n\n");
            if (end != std::string::npos) {
                const std::string message = body_.substr(0, end);
                body_.erase(0, end + 2);
                if (auto event = parse(message)) return event;
                continue;
            }
            if (!fill(deadline)) return std::nullopt;
        }
    }

    std::size_t comments() const { return comments_; }
    std::optional<long> retry() const { return retry_; }
    void close() { connection_.close(); }
    bool closedByServer(std::chrono::milliseconds limit) { return connection_.closedByServer(limit); }

private:
    Response readHeader() {
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        while (raw_.find("\r\n\r\n") == std::string::npos) {
            if (!receive(deadline)) return {};
        }
        const std::size_t end = raw_.find("\r\n\r\n") + 4;
        Response response;
        response.raw = raw_.substr(0, end);
        raw_.erase(0, end);
        response.statusLine = response.raw.substr(0, response.raw.find("\r\n"));
        response.status = std::atoi(response.statusLine.substr(9, 3).c_str());
        for (std::size_t at = response.statusLine.size() + 2; at + 2 < end;) {
            const std::size_t lineEnd = response.raw.find("\r\n", at);
            const std::string line = response.raw.substr(at, lineEnd - at);
            const std::size_t colon = line.find(':');
            response.headers.emplace_back(line.substr(0, colon), line.substr(colon + 2));
            at = lineEnd + 2;
        }
        chunked_ = response.header("Transfer-Encoding") == "chunked";
        return response;
    }

    // Moves whole chunks of the raw bytes into the body; reads more when none is whole.
    bool fill(std::chrono::steady_clock::time_point deadline) {
        for (;;) {
            if (!chunked_) {
                body_ += raw_;
                const bool moved = !raw_.empty();
                raw_.clear();
                if (moved) return true;
            } else if (const std::size_t sizeEnd = raw_.find("\r\n"); sizeEnd != std::string::npos) {
                const std::size_t size = std::stoul(raw_.substr(0, sizeEnd), nullptr, 16);
                if (size == 0) return false;  // the last chunk: the stream ended
                if (raw_.size() >= sizeEnd + 2 + size + 2) {
                    body_ += raw_.substr(sizeEnd + 2, size);
                    raw_.erase(0, sizeEnd + 2 + size + 2);
                    return true;
                }
            }
            if (!receive(deadline)) return false;
        }
    }

    bool receive(std::chrono::steady_clock::time_point deadline) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0 || connection_.fd() < 0) return false;
        pollfd waiting{connection_.fd(), POLLIN, 0};
        if (poll(&waiting, 1, static_cast<int>(left.count())) <= 0) return false;
        char chunk[8192];
        const ssize_t received = recv(connection_.fd(), chunk, sizeof chunk, 0);
        if (received <= 0) return false;
        raw_.append(chunk, static_cast<std::size_t>(received));
        return true;
    }

    std::optional<Event> parse(const std::string& message) {
        Event event;
        bool any = false;
        std::size_t at = 0;
        while (at <= message.size()) {
            const std::size_t end = std::min(message.find('\n', at), message.size());
            const std::string line = message.substr(at, end - at);
            at = end + 1;
            if (line.starts_with(":")) {
                ++comments_;
            } else if (line.starts_with("retry: ")) {
                retry_ = std::stol(line.substr(7));
            } else if (line.starts_with("id: ")) {
                event.id = std::stol(line.substr(4));
            } else if (line.starts_with("event: ")) {
                event.name = line.substr(7);
                any = true;
            } else if (line.starts_with("data: ")) {
                event.data = line.substr(6);
            } else {
                ADD_FAILURE() << "unexpected line in the stream: " << line;
            }
        }
        return any ? std::optional(event) : std::nullopt;
    }

    Connection connection_;
    std::optional<Response> header_;
    std::string raw_;   // received, not yet de-chunked
    std::string body_;  // de-chunked, not yet split into messages
    bool chunked_ = false;
    std::size_t comments_ = 0;
    std::optional<long> retry_;
};

class CardFolder {
public:
    CardFolder() : path_(fs::temp_directory_path() / ("quillane-events-" + std::to_string(getpid()))) {
        fs::remove_all(path_);
        fs::create_directories(path_);
    }
    ~CardFolder() {
        std::error_code ignored;
        fs::remove_all(path_, ignored);
    }
    // A description is written whole and then renamed into place, so that no look sees half of it.
    void describe(const std::string& text) const {
        std::ofstream(file("card.tmp")) << text;
        fs::rename(file("card.tmp"), description());
    }
    std::string description() const { return file("card.txt"); }
    std::string file(const std::string& name) const { return (path_ / name).string(); }
    void insert() const { std::ofstream(file("present")) << ""; }
    void remove() const { fs::remove(file("present")); }
    // The slot whose card comes and goes with insert() and remove().
    std::string cardSlot() const { return "slot token-present-file=" + file("present") + "\n"; }
    std::size_t slotLooks() const {
        std::ifstream log(file("calls.log"));
        std::size_t count = 0;
        for (std::string line; std::getline(log, line);) count += line.find("C_GetSlotList") != std::string::npos;
        return count;
    }

private:
    fs::path path_;
};

ServiceOptions onCard(const CardFolder& card) {
    ServiceOptions options;
    options.environment["PYKCS11LIB"] = virtualCardModule();
    options.environment["QUILLANE_VIRTUAL_CARD"] = card.description();
    options.environment["QUILLANE_VIRTUAL_CARD_LOG"] = card.file("calls.log");
    return options;
}

const std::string emptyReader = R"({"slot":0,"card":false})";
const std::string readerWithCard = R"({"slot":0,"card":true})";

// Expects the next event, by name and data.
void expectEvent(EventStream& stream, std::string_view name, std::string_view data, long* lastId = nullptr) {
    const auto event = stream.next();
    ASSERT_TRUE(event) << "no " << name << " event";
    EXPECT_EQ(event->name, name);
    EXPECT_EQ(event->data, data);
    if (lastId) {
        EXPECT_GT(event->id, *lastId);
        *lastId = event->id;
    }
}

// Whether the service logs a line with this message within 20 s (lines reach the log after the
// answers and events they go with).
bool logged(const Service& service, const std::string& message) {
    const auto has = [&] {
        const auto lines = service.logLines();
        return std::any_of(lines.begin(), lines.end(),
                           [&](const std::string& line) { return line.find("msg=\"" + message + "\"") != std::string::npos; });
    };
    for (int i = 0; i < 400 && !has(); ++i) std::this_thread::sleep_for(50ms);
    return has();
}

class EventsTest : public testing::Test {
protected:
    static void SetUpTestSuite() { enterPrivateNetwork(); }
    CardFolder card;
};

TEST_F(EventsTest, SnapshotThenEveryChangeInOrder) {
    card.describe(card.cardSlot() + "slot no-token\nsample\n");
    Service service(onCard(card));
    EventStream stream;
    const Response& header = stream.header();
    EXPECT_EQ(header.status, 200);
    EXPECT_EQ(header.header("Content-Type"), "text/event-stream");
    EXPECT_EQ(header.header("Cache-Control"), "no-cache");
    EXPECT_EQ(header.header("Access-Control-Allow-Origin"), "*");
    EXPECT_EQ(header.header("Transfer-Encoding"), "chunked");
    EXPECT_FALSE(header.hasHeader("Content-Length"));

    long id = 0;
    expectEvent(stream, "snapshot", R"({"readers":[{"slot":0,"card":false},{"slot":1,"card":false}]})", &id);
    EXPECT_EQ(stream.retry(), 2000);
    card.insert();
    expectEvent(stream, "card-inserted", readerWithCard, &id);
    card.remove();
    expectEvent(stream, "card-removed", emptyReader, &id);
    card.insert();
    expectEvent(stream, "card-inserted", readerWithCard, &id);

    // Readers plugged in, with and without a card, and pulled out again.
    card.describe(card.cardSlot() + "slot no-token\nslot no-token\nslot\nsample\n");
    expectEvent(stream, "reader-added", R"({"slot":2,"card":false})", &id);
    expectEvent(stream, "reader-added", R"({"slot":3,"card":false})", &id);
    expectEvent(stream, "card-inserted", R"({"slot":3,"card":true})", &id);
    card.describe(card.cardSlot() + "slot no-token\nsample\n");
    expectEvent(stream, "reader-removed", R"({"slot":2,"card":false})", &id);
    expectEvent(stream, "card-removed", R"({"slot":3,"card":false})", &id);
    expectEvent(stream, "reader-removed", R"({"slot":3,"card":false})", &id);
    card.describe("no-slots\n");
    expectEvent(stream, "card-removed", emptyReader, &id);
    expectEvent(stream, "reader-removed", emptyReader, &id);
    expectEvent(stream, "reader-removed", R"({"slot":1,"card":false})", &id);
}

TEST_F(EventsTest, ReconnectingWithLastEventIdGetsAFreshSnapshot) {
    card.describe(card.cardSlot() + "sample\n");
    Service service(onCard(card));
    long id = 0;
    {
        EventStream stream;
        expectEvent(stream, "snapshot", R"({"readers":[)" + emptyReader + "]}", &id);
        card.insert();
        expectEvent(stream, "card-inserted", readerWithCard, &id);
    }
    // Another page's stream in between takes ids too: they count over the whole service.
    EventStream other("Origin: https://other.example\r\n");
    expectEvent(other, "snapshot", R"({"readers":[)" + readerWithCard + "]}", &id);
    EventStream again("Last-Event-ID: " + std::to_string(id - 1) + "\r\n");
    expectEvent(again, "snapshot", R"({"readers":[)" + readerWithCard + "]}", &id);
    card.remove();
    long otherId = id;
    expectEvent(again, "card-removed", emptyReader, &id);
    expectEvent(other, "card-removed", emptyReader, &otherId);
    EXPECT_EQ(otherId, id) << "one change, one id, whichever stream carries it";

    // A stream that comes while others watch gets its snapshot from a look after it came.
    card.insert();
    EventStream fresh("Origin: https://fresh.example\r\n");
    expectEvent(fresh, "snapshot", R"({"readers":[)" + readerWithCard + "]}");
    expectEvent(again, "card-inserted", readerWithCard);
}

// At most four streams, and two of them from one origin (requests without one count as one), so
// that one page cannot take every place.
TEST_F(EventsTest, AtMostFourStreamsAndTwoPerOrigin) {
    card.describe("sample\n");
    Service service(onCard(card));
    const auto fromOrigin = [](std::string_view origin) {
        return origin.empty() ? std::string() : "Origin: " + std::string(origin) + "\r\n";
    };
    const std::string perOrigin = "Too many event streams from this origin: at most 2 may be open at once; close one first";
    const std::string overall = "Too many event streams: at most 4 may be open at once; close one first";
    struct Case {
        std::string_view origin;
        std::string refusal;  // empty: admitted
    };
    std::vector<std::unique_ptr<EventStream>> streams;
    for (const auto& [origin, refusal] : std::initializer_list<Case>{
             {"https://page.example", ""},
             {"https://page.example", ""},
             {"https://page.example", perOrigin},
             {"", ""},
             {"", ""},
             {"", perOrigin},
             {"https://other.example", overall},
         }) {
        if (refusal.empty()) {
            streams.push_back(std::make_unique<EventStream>(fromOrigin(origin)));
            EXPECT_EQ(streams.back()->header().status, 200) << origin;
            expectEvent(*streams.back(), "snapshot", R"({"readers":[)" + readerWithCard + "]}");
            continue;
        }
        const auto refused = exchange("GET /events HTTP/1.1\r\nHost: localhost:4001\r\n" + fromOrigin(origin) + "\r\n");
        ASSERT_TRUE(refused) << origin;
        EXPECT_EQ(refused->status, 503) << origin;
        EXPECT_EQ(refused->header("Content-Type"), "application/json");
        if (!origin.empty()) EXPECT_EQ(refused->header("Access-Control-Allow-Origin"), "*");
        EXPECT_EQ(refused->body, R"({"eidreader_version":"1.0.9","success":false,"message":")" + refusal + "\"}") << origin;
    }
    // The refused requests' connections serve on.
    EXPECT_EQ(exchange(get("/status"))->status, 200);

    // A stream that closes gives its place, and its origin's, to the next one once the service has seen it go.
    streams.front()->close();
    bool admitted = false;
    for (int attempt = 0; attempt < 200 && !admitted; ++attempt) {
        EventStream next(fromOrigin("https://page.example"));
        admitted = next.header().status == 200;
        if (admitted) expectEvent(next, "snapshot", R"({"readers":[)" + readerWithCard + "]}");
        if (!admitted) std::this_thread::sleep_for(50ms);
    }
    EXPECT_TRUE(admitted);
}

TEST_F(EventsTest, NoLookAtTheSlotsWithoutAStream) {
    card.describe(card.cardSlot() + "sample\n");
    Service service(onCard(card));
    for (int i = 0; i < 3; ++i) ASSERT_EQ(exchange(get("/status"))->status, 200);
    const auto head = exchange(get("/events", "HEAD"), "127.0.0.1", true);
    ASSERT_TRUE(head);
    EXPECT_EQ(head->header("Content-Type"), "text/event-stream");
    EXPECT_FALSE(head->hasHeader("Content-Length")) << "a GET's stream has no length either";
    EXPECT_EQ(card.slotLooks(), 0u) << "nothing looks at the slots before a stream opens";
    {
        EventStream stream;
        expectEvent(stream, "snapshot", R"({"readers":[)" + emptyReader + "]}");
        card.insert();
        expectEvent(stream, "card-inserted", readerWithCard);  // a look after the first
    }
    ASSERT_TRUE(logged(service, "Stopped watching the card readers"));
    const std::size_t looks = card.slotLooks();
    EXPECT_GE(looks, 8u);  // two looks at least, of four calls each
    // Three look periods without a stream: not one call more.
    std::this_thread::sleep_for(3s);
    EXPECT_EQ(card.slotLooks(), looks);
}

// A module fault while watching: one watch-error event, the stream stays open, and the watch goes
// on (in a fresh child after a crash) with a new snapshot.
TEST_F(EventsTest, ModuleFaultWhileWatching) {
    struct Case {
        std::string fault;
        std::string message;
        std::string logged;  // how the child that met the fault went
    };
    std::string moreReadersThanWatched;  // with the card's slot, one more than a look follows
    for (int i = 0; i < 1024; ++i) moreReadersThanWatched += "slot no-token\n";
    moreReadersThanWatched.pop_back();
    const std::vector<Case> cases = {
        {moreReadersThanWatched, "Too many card readers to watch: the middleware lists more than 1024",
         "Card reading process retired after a failed look at the slots"},
        {"crash C_GetSlotList first once=" + card.file("crashed"),
         "Card reading process ended unexpectedly: pkcs11: 0x30: CKR_DEVICE_ERROR", "Card reading process failed"},
        {"fail C_GetSlotList second CKR_DEVICE_ERROR", "Error getting slot list: pkcs11: 0x30: CKR_DEVICE_ERROR",
         "Card reading process retired after a failed look at the slots"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fault);
        card.describe(card.cardSlot() + "sample\n");
        card.remove();
        Service service(onCard(card));
        EventStream stream;
        long id = 0;
        expectEvent(stream, "snapshot", R"({"readers":[)" + emptyReader + "]}", &id);
        card.describe(card.cardSlot() + "sample\n" + c.fault + "\n");
        expectEvent(stream, "watch-error", R"({"message":")" + c.message + "\"}", &id);
        card.insert();
        card.describe(card.cardSlot() + "sample\n");
        expectEvent(stream, "snapshot", R"({"readers":[)" + readerWithCard + "]}", &id);
        card.remove();
        expectEvent(stream, "card-removed", emptyReader, &id);
        EXPECT_EQ(exchange(get("/status"))->status, 200);
        EXPECT_TRUE(logged(service, c.logged)) << "the watch went on in a fresh child";
    }
}

// A look follows up to 1,024 readers, and a change among many is found like one among few.
TEST_F(EventsTest, ManyReadersUpToTheCap) {
    std::string readers;
    for (int i = 0; i < 1023; ++i) readers += "slot no-token\n";
    card.describe(readers + card.cardSlot() + "sample\n");
    card.remove();
    Service service(onCard(card));
    EventStream stream;
    const auto snapshot = stream.next();
    ASSERT_TRUE(snapshot);
    EXPECT_EQ(snapshot->name, "snapshot");
    const auto count = [&](std::string_view text) {
        std::size_t found = 0;
        for (std::size_t at = snapshot->data.find(text); at != std::string::npos; at = snapshot->data.find(text, at + 1)) ++found;
        return found;
    };
    EXPECT_EQ(count("\"slot\":"), 1024u);
    EXPECT_EQ(count("\"card\":true"), 0u);
    card.insert();
    expectEvent(stream, "card-inserted", R"({"slot":1023,"card":true})");
}

// More changes at once than a stream holds for its client come as one snapshot of where they led.
TEST_F(EventsTest, ChangesPastTheBoundComeAsOneSnapshot) {
    std::string readers;
    for (int i = 0; i < 100; ++i) readers += card.cardSlot();
    card.describe(readers + "sample\n");
    card.remove();
    Service service(onCard(card));
    EventStream stream;
    long id = 0;
    const auto first = stream.next();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->name, "snapshot");
    card.insert();  // 100 cards at once: 100 events, past the 64 a stream holds
    const auto after = stream.next();
    ASSERT_TRUE(after);
    EXPECT_EQ(after->name, "snapshot");
    std::size_t cards = 0;
    for (std::size_t at = after->data.find("\"card\":true"); at != std::string::npos;
         at = after->data.find("\"card\":true", at + 1)) {
        ++cards;
    }
    EXPECT_EQ(cards, 100u);
    // 25 readers pulled out with their cards: 50 events, within the bound, each on its own.
    card.describe(readers.substr(0, readers.size() / 4 * 3) + "sample\n");
    id = after->id;
    for (int slot = 75; slot < 100; ++slot) {
        const std::string reader = R"({"slot":)" + std::to_string(slot) + R"(,"card":false})";
        expectEvent(stream, "card-removed", reader, &id);
        expectEvent(stream, "reader-removed", reader, &id);
    }
}

// However streams come and go, the readers are looked at about once a second, and a module whose
// looks fail is started no more often than that.
TEST_F(EventsTest, StreamChurnIsPacedToOneLookASecond) {
    struct Case {
        std::string description;
        std::string_view call;  // counted in the module's call log: one per look, or one per child
        std::size_t callsPerLook;
    };
    const std::vector<Case> cases = {
        {card.cardSlot() + "sample\n", "C_GetSlotList", 4},
        {card.cardSlot() + "sample\nfail C_GetSlotList second CKR_DEVICE_ERROR\n", "C_Initialize", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.description);
        card.describe(c.description);
        std::filesystem::remove(card.file("calls.log"));
        Service service(onCard(card));
        const auto began = std::chrono::steady_clock::now();
        for (int i = 0; i < 100; ++i) {
            EventStream stream;
            ASSERT_EQ(stream.header().status, 200);
            stream.next(100ms);  // the snapshot or the watch-error, when it comes this soon
        }
        const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - began).count();
        std::ifstream log(card.file("calls.log"));
        std::size_t calls = 0;
        for (std::string line; std::getline(log, line);) calls += line.find(c.call) != std::string::npos;
        EXPECT_LE(calls, static_cast<std::size_t>(seconds + 2) * c.callsPerLook) << "over " << seconds << " s";
        EXPECT_GE(calls, c.callsPerLook) << "at least one look";
    }
}

TEST_F(EventsTest, OtherRoutesServedBesideStreamsPastTheIdleLimit) {
    card.describe(card.cardSlot() + "sample\n");
    ServiceOptions options = onCard(card);
    options.environment["QUILLANE_TEST_TIME_LIMITS"] = "5000,300,5000,1000";  // idle: 0.3 s
    Service service(options);
    EventStream stream;
    long id = 0;
    expectEvent(stream, "snapshot", R"({"readers":[)" + emptyReader + "]}", &id);
    const auto read = exchange(get("/readeid"));
    ASSERT_TRUE(read);
    EXPECT_NE(read->body.find("Could not find any reader with a card inserted"), std::string::npos) << read->body;
    card.insert();
    expectEvent(stream, "card-inserted", readerWithCard, &id);  // a second or more later: past the idle limit
    const auto document = exchange(get("/readeid"));
    ASSERT_TRUE(document);
    EXPECT_EQ(document->body, readFile(fixture("sample-card-document.json")));
    EXPECT_EQ(exchange(get("/status"))->body, "{\"success\":true}\n");
    EXPECT_FALSE(stream.closedByServer(1s));
}

// Under the administrator's origin list a stream answers like every other route: a listed page
// gets its own origin back, any other page a 403 and no look at the slots. (The Windows policy is
// set in the registry: the origin policy test covers it under Wine.)
TEST_F(EventsTest, StreamsFollowTheOriginList) {
    if (underWine()) GTEST_SKIP() << "the list is a registry policy under Wine";
    card.describe("sample\n");
    std::ofstream(card.file("allowed-origins")) << "https://listed.example\n";
    ServiceOptions options = onCard(card);
    options.environment["QUILLANE_TEST_ALLOWED_ORIGINS"] = card.file("allowed-origins");
    Service service(options);

    const auto refused = exchange("GET /events HTTP/1.1\r\nHost: localhost:4001\r\nOrigin: https://other.example\r\n\r\n");
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 403);
    EXPECT_FALSE(refused->hasHeader("Access-Control-Allow-Origin"));
    EXPECT_EQ(card.slotLooks(), 0u);

    EventStream listed("Origin: https://listed.example\r\n");
    EXPECT_EQ(listed.header().status, 200);
    EXPECT_EQ(listed.header().header("Access-Control-Allow-Origin"), "https://listed.example");
    EXPECT_EQ(listed.header().header("Vary"), "Origin");
    expectEvent(listed, "snapshot", R"({"readers":[)" + readerWithCard + "]}");
}

}  // namespace
}  // namespace quillane::test
