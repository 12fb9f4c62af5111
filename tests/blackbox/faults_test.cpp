// Faults from clients, from the module and from standard error: each costs at most the request it
// touches, and the service goes on serving everybody else.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <memory>
#include <thread>

#include "harness.h"
#include "process_status.h"

namespace quillane::test {
namespace {

const std::string liveness = "{\"success\":true}\n";

// Whether text is the sample card's document; a failure shows the start of text only.
testing::AssertionResult isSampleDocument(const std::optional<std::string>& text) {
    static const std::string sample = readFile(fixture("sample-card-document.json"));
    if (text == sample) return testing::AssertionSuccess();
    return testing::AssertionFailure() << "not the sample document: " << text.value_or("(nothing)").substr(0, 200);
}

void expectStatusServed() {
    const auto response = exchange(get("/status"));
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, 200);
    EXPECT_EQ(response->body, liveness);
}

void expectSampleRead() {
    const auto response = exchange(get("/readeid"));
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, 200);
    EXPECT_TRUE(isSampleDocument(response->body));
}

// The messages of the log lines from index mark on.
std::vector<std::string> messagesSince(const std::vector<std::string>& lines, std::size_t mark) {
    std::vector<std::string> messages;
    for (std::size_t i = mark; i < lines.size(); ++i) messages.push_back(logField(lines[i], "msg").value_or(""));
    return messages;
}

// Waits until count lines after mark carry the message; the index of the last of them, or nothing.
std::optional<std::size_t> waitForMessage(const Service& service, std::size_t mark, std::string_view message,
                                          std::size_t count = 1) {
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    do {
        const auto lines = service.logLines();
        std::size_t seen = 0;
        for (std::size_t i = mark; i < lines.size(); ++i) {
            if (logField(lines[i], "msg") == message && ++seen == count) return i;
        }
        std::this_thread::sleep_for(10ms);
    } while (std::chrono::steady_clock::now() < deadline);
    return std::nullopt;
}

// ---- Clients

TEST(ClientFaults, DisconnectDuringAReadLetsTheReadFinish) {
    Service service(onVirtualCard(fixture("virtual-card/search-hangs.txt")));
    const std::size_t mark = service.logLines().size();
    {
        Connection leaving;
        ASSERT_TRUE(leaving.send(get("/readeid")));
        ASSERT_TRUE(waitForMessage(service, mark, "Reading data..."));
    }  // gone while the module hangs in the data search
    const auto found = waitForMessage(service, mark, "JSON data found");
    ASSERT_TRUE(found);
    const auto document = logField(service.logLines()[*found], "jsonData");
    EXPECT_TRUE(isSampleDocument(document));
    expectStatusServed();
    EXPECT_FALSE(service.waitForExit(0ms));  // answering the gone client cost nothing more
}

// A page closed or reloaded during a read: its connection is reset while the read runs. On Windows
// (and under Wine) the next accept may then fail with ERROR_UNEXP_NET_ERR: accepting must go on.
TEST(ClientFaults, ClientsResettingDuringReadsNeverEndServing) {
    Service service(onVirtualCard(fixture("virtual-card/search-hangs.txt")));
    for (int round = 0; round < 10; ++round) {
        {
            Connection leaving;
            ASSERT_TRUE(leaving.send(get("/readeid")));
            const linger reset{1, 0};  // closing sends RST, not FIN
            setsockopt(leaving.fd(), SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
        }
        expectStatusServed();
    }
    const auto response = exchange(get("/readeid"));  // waits its turn behind the abandoned reads
    ASSERT_TRUE(response);
    EXPECT_TRUE(isSampleDocument(response->body));
    EXPECT_FALSE(service.waitForExit(0ms));
    for (const auto& line : service.logLines()) EXPECT_EQ(line.find("Server failed"), std::string::npos) << line;
}

TEST(ClientFaults, IdleKeepAliveConnectionsDoNotHoldOthersBack) {
    Service service(onVirtualCard());
    constexpr int idleCount = 200;
    std::vector<std::unique_ptr<Connection>> idle;
    for (int i = 0; i < idleCount; ++i) {
        idle.push_back(std::make_unique<Connection>());
        ASSERT_TRUE(idle.back()->send(get("/status"))) << i;
        const auto response = idle.back()->read();
        ASSERT_TRUE(response) << i;
        EXPECT_EQ(response->body, liveness);
    }
    for (int i = 0; i < 5; ++i) expectStatusServed();
    expectSampleRead();
    // The idle connections were kept open all along, and each still carries a request.
    for (int i = 0; i < idleCount; ++i) {
        ASSERT_TRUE(idle[i]->send(get("/status"))) << i;
        const auto response = idle[i]->read();
        ASSERT_TRUE(response) << i;
        EXPECT_EQ(response->body, liveness);
    }
}

TEST(ClientFaults, SlowClientSendingAByteAtATime) {
    Service service(onVirtualCard());
    const std::string request = get("/readeid");
    Connection slow;
    for (std::size_t i = 0; i < request.size(); ++i) {
        ASSERT_TRUE(slow.send(request.substr(i, 1)));
        std::this_thread::sleep_for(5ms);
        if (i == request.size() / 2) expectStatusServed();  // nobody waits for the slow one
    }
    const auto response = slow.read();
    ASSERT_TRUE(response);
    EXPECT_TRUE(isSampleDocument(response->body));
}

TEST(ClientFaults, TenMegabyteBodiesAreDiscardedWithoutGrowth) {
    if (underWine()) GTEST_SKIP() << "memory of the service process";
    Service service;
    Connection connection;
    const auto post = [&](const std::string& request, std::string_view body) {
        ASSERT_TRUE(connection.send(request));
        for (std::size_t sent = 0; sent < body.size(); sent += 65536) {
            ASSERT_TRUE(connection.send(body.substr(sent, 65536)));
        }
        const auto response = connection.read();
        ASSERT_TRUE(response);
        EXPECT_EQ(response->body, liveness);
    };
    const std::string length = "POST /status HTTP/1.1\r\nHost: x\r\nContent-Length: ";
    post(length + "5\r\n\r\n", "hello");  // the connection's buffers exist before measuring
    const long before = residentKilobytes(service.pid());

    const std::string body(10 << 20, 'x');
    post(length + std::to_string(body.size()) + "\r\n\r\n", body);
    std::string chunked;
    for (std::size_t at = 0; at < body.size(); at += 100000) {
        const std::string_view chunk = std::string_view(body).substr(at, 100000);
        char size[16];
        std::snprintf(size, sizeof size, "%zx\r\n", chunk.size());
        chunked.append(size).append(chunk).append("\r\n");
    }
    chunked += "0\r\n\r\n";
    post("POST /status HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n", chunked);

    const long after = residentKilobytes(service.pid());
    std::printf("resident memory: %ld kB before, %ld kB after two 10 MiB bodies\n", before, after);
    EXPECT_LT(after - before, 4096) << "a body was kept, not discarded";
    expectStatusServed();
}

TEST(ClientFaults, HeaderBlockOverTheLimitOfManyFields) {
    Service service;
    std::string request = "GET /status HTTP/1.1\r\nHost: x\r\n";
    for (int i = 0; request.size() <= (1u << 20); ++i) {
        request += "X-Field-" + std::to_string(i) + ": " + std::string(500, 'v') + "\r\n";
    }
    request += "\r\n";
    Connection connection;
    ASSERT_TRUE(connection.send(request));
    const auto response = connection.read();
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, 431);
    EXPECT_TRUE(connection.closedByServer());
    expectStatusServed();
}

// After refusing a request the server drains for a moment, then closes its socket, also when the
// client neither sends nor closes.
TEST(ClientFaults, RefusedClientThatStaysSilentIsClosedAnyway) {
    if (underWine()) GTEST_SKIP() << "descriptors of the service process";
    Service service;
    expectStatusServed();
    std::this_thread::sleep_for(300ms);  // the server has seen that connection end
    const long idle = openDescriptors(service.pid());
    const std::string overLimit = "GET /status HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(1100000, 'a') + "\r\n\r\n";
    for (const std::string& request : {std::string("GARBAGE\r\n\r\n"), overLimit}) {
        Connection silent;
        ASSERT_TRUE(silent.send(request));
        const auto response = silent.read();
        ASSERT_TRUE(response);
        EXPECT_GE(response->status, 400);
        const auto descriptors = [&] { return openDescriptors(service.pid()); };
        const long open = settle(
            descriptors, [&](long n) { return n <= idle; }, 10s);
        EXPECT_EQ(open, idle) << "the server still holds the refused connection, status " << response->status;
    }
}

// ---- The module

TEST(ModuleFaults, ReadHangingInOneCallLeavesEveryoneElseServed) {
    Service service(onVirtualCard(fixture("virtual-card/search-hangs.txt")));
    const std::size_t mark = service.logLines().size();
    Connection first, second;
    ASSERT_TRUE(first.send(get("/readeid")));
    ASSERT_TRUE(waitForMessage(service, mark, "Reading data..."));
    ASSERT_TRUE(second.send(get("/readeid")));
    ASSERT_TRUE(waitForMessage(service, mark, "Reading data...", 2));
    Connection keepAlive;
    for (int i = 0; i < 3; ++i) {
        expectStatusServed();
        ASSERT_TRUE(keepAlive.send(get("/")));
        const auto response = keepAlive.read();
        ASSERT_TRUE(response);
        EXPECT_EQ(response->body, liveness);
    }
    for (Connection* reader : {&first, &second}) {
        const auto response = reader->read();
        ASSERT_TRUE(response);
        EXPECT_TRUE(isSampleDocument(response->body));
    }
    // Both reads were under way together and every status answer came while they hung.
    ASSERT_TRUE(waitForMessage(service, mark, "JSON data found", 2));  // lines reach the log after the answer
    const auto messages = messagesSince(service.logLines(), mark);
    const std::vector<std::string> expected = {"Reading data...",  "Reading data...",  "Status requested", "Status requested",
                                               "Status requested", "Status requested", "Status requested", "Status requested",
                                               "JSON data found",  "JSON data found"};
    EXPECT_EQ(messages, expected);
}

TEST(ModuleFaults, AbsurdCountsAndLengthsCostOneObjectAtMost) {
    struct Case {
        const char* description;
        const char* surname;  // the field the faulty objects try to take
    };
    for (const auto& [description, surname] : std::initializer_list<Case>{
             {"absurd-counts.txt", "Overlong"},
             {"absurd-lengths.txt", "Dubois-Lefèvre"},
         }) {
        Service service(onVirtualCard(fixture(std::string("virtual-card/") + description)));
        const auto response = exchange(get("/readeid"));
        ASSERT_TRUE(response) << description;
        EXPECT_EQ(response->status, 200);
        EXPECT_NE(response->body.find("\"success\":true"), std::string::npos) << description;
        const std::string surnameMember = "\"surname\":\"" + std::string(surname) + "\"";
        EXPECT_NE(response->body.find(surnameMember), std::string::npos) << description;
        EXPECT_NE(response->body.find("\"firstnames\":\"Émilie Zoë\""), std::string::npos) << description;
        expectStatusServed();
        EXPECT_FALSE(service.waitForExit(0ms)) << description;
        if (!underWine() && !underSanitizer()) {
            // No buffer of a claimed length was ever made: the peak stays far below a gigabyte.
            EXPECT_LT(peakResidentKilobytes(service.pid()), 256 * 1024) << description;
        }
    }
}

// A slot count no array is made for, and a function list with a gap: the read fails with a message,
// the process stays, and no memory went to the count.
TEST(ModuleFaults, AnswersTheReadCannotHoldFailThatReadOnly) {
    struct Case {
        const char* description;
        std::string message;
    };
    for (const auto& [description, message] : std::initializer_list<Case>{
             {"slot-count-too-large.txt", "Error getting slot list: pkcs11: 0x2: CKR_HOST_MEMORY"},
             {"slot-list-entry-null.txt", "Failed to load middleware library: " + virtualCardModule()},
         }) {
        Service service(onVirtualCard(fixture(std::string("virtual-card/") + description)));
        const auto response = exchange(get("/readeid"));
        ASSERT_TRUE(response) << description;
        EXPECT_EQ(response->body, R"({"eidreader_version":"1.0.9","success":false,"message":")" + message + "\"}");
        expectStatusServed();
        EXPECT_FALSE(service.waitForExit(0ms)) << description;
        if (!underWine() && !underSanitizer()) {
            EXPECT_LT(peakResidentKilobytes(service.pid()), 256 * 1024) << description;
        }
    }
}

// A module that answers more than a card holds: a megabyte for every label the document keeps, or
// under a megabyte that escaping makes six. The read fails with its own message, and holds a few
// megabytes at most, where the whole answer would take hundreds.
TEST(ModuleFaults, AnAnswerBeyondWhatACardHoldsFailsTheRead) {
    for (const char* description : {"megabyte-values.txt", "escaped-values.txt"}) {
        Service service(onVirtualCard(fixture(std::string("virtual-card/") + description)));
        const bool measure = !underWine() && !underSanitizer();
        const long before = measure ? peakResidentKilobytes(service.pid()) : 0;
        for (int i = 0; i < 2; ++i) {
            const auto response = exchange(get("/readeid"));
            ASSERT_TRUE(response) << description;
            EXPECT_EQ(response->body.substr(0, 200),
                      R"({"eidreader_version":"1.0.9","success":false,"message":"Error reading card data: )"
                      R"(the middleware answered more than a card holds"})")
                << description;
        }
        expectStatusServed();
        if (measure) {
            const long after = peakResidentKilobytes(service.pid());
            std::printf("%s: peak resident memory: %ld kB before, %ld kB after the reads\n", description, before, after);
            EXPECT_LE(after - before, 8 * 1024) << description << ": kilobytes more at the peak";
        }
    }
}

// Clients that ask for reads and never take the answers: the first few fill what the sockets take
// (about 3 MB each on loopback), and the next one waits for its client within one budget for the
// whole service (64 MiB), past which answers are dropped and the log says so. The budget comes back
// as the clients go, and everybody else is served meanwhile.
TEST(ModuleFaults, AnswersWaitingForClientsThatDoNotReadStayWithinOneBudget) {
    if (underWine()) GTEST_SKIP() << "memory of the service process";
    Service service(onVirtualCard(fixture("virtual-card/escaped-document-within-ceiling.txt")));
    const std::string proof = get("/readeid/proof?nonce=AAECAwQFBgcICQoLDA0ODw");
    const auto whole = exchange(proof);
    ASSERT_TRUE(whole);
    ASSERT_EQ(whole->status, 200);
    ASSERT_GT(whole->body.size(), 1'000'000u) << "a document near what a read may answer";
    const long before = peakResidentKilobytes(service.pid());

    constexpr long clients = 100, budget = 64l << 20;
    // Each client has one answer that its socket cannot take: held while the budget has room for it
    // (its body and fields), dropped beyond.
    const long size = static_cast<long>(whole->body.size());
    const long fewestDrops = clients - budget / size, mostDrops = clients - budget / (size + 1024);
    const auto flood = [&] {
        std::vector<std::unique_ptr<Connection>> stalled;
        for (long i = 0; i < clients; ++i) {
            stalled.push_back(std::make_unique<Connection>());
            EXPECT_TRUE(stalled.back()->send(proof + proof + proof + proof + proof + proof + proof + proof));
        }
        return stalled;
    };
    const auto dropped = [&] {
        const auto lines = service.logLines();
        return static_cast<long>(std::count_if(lines.begin(), lines.end(), [](const std::string& line) {
            return logField(line, "msg") == "Answer dropped: answers waiting for their clients hold the whole budget";
        }));
    };
    const auto dropsReach = [&](long goal) {
        return settle(
            dropped, [goal](long n) { return n >= goal; }, 60s);
    };
    {
        const auto stalled = flood();
        const long drops = dropsReach(fewestDrops);
        std::printf("%ld stalled clients of %ld-byte answers: %ld dropped\n", clients, size, drops);
        EXPECT_GE(drops, fewestDrops);
        EXPECT_LE(drops, mostDrops);
        expectStatusServed();
        if (!underSanitizer()) {
            const long after = peakResidentKilobytes(service.pid());
            std::printf("peak resident memory %ld kB before, %ld kB after\n", before, after);
            EXPECT_LE(after - before, 96 * 1024) << "kilobytes more at the peak";
        }
    }  // the clients go, and with them what was held for them
    {
        const long mark = dropped();
        const auto stalled = flood();
        EXPECT_GE(dropsReach(mark + fewestDrops) - mark, fewestDrops);
        EXPECT_LE(dropped() - mark, mostDrops) << "the budget came back as the first clients went";
        expectStatusServed();
    }
    const auto again = exchange(proof);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->body.size(), whole->body.size());
}

// With every descriptor taken by connections, a read cannot start the reader child (which has
// descriptors of its own for the module): its message says so, and the next read, with descriptors
// back, reads the card.
TEST(ModuleFaults, AReadWithoutADescriptorLeftSaysSo) {
    if (underWine()) GTEST_SKIP() << "descriptor limit of the service process";
    // The sanitizers' runtime tests memory through a pipe of its own, which it cannot make here.
    if (underSanitizer()) GTEST_SKIP() << "a sanitizer's runtime without descriptors";
    ServiceOptions options = onVirtualCard();
    options.descriptorLimit = 48;
    Service service(options);
    Connection reader;
    ASSERT_TRUE(reader.send("GET /readeid HTTP/1.1\r\nHost: x\r\n"));  // all but the blank line
    std::vector<std::unique_ptr<Connection>> flood;
    for (int i = 0; i < 80; ++i) flood.push_back(std::make_unique<Connection>());
    const long open = settle([&] { return openDescriptors(service.pid()); }, [](long n) { return n >= 48; }, 20s);
    ASSERT_GE(open, 48) << "the connections did not take every descriptor";
    ASSERT_TRUE(reader.send("\r\n"));
    const auto response = reader.read();
    ASSERT_TRUE(response) << "log: " << testing::PrintToString(service.logLines());
    EXPECT_EQ(response->body, R"({"eidreader_version":"1.0.9","success":false,"message":"Could not start the card )"
                              R"(reading process: pkcs11: 0x5: CKR_GENERAL_ERROR"})");
    flood.clear();
    expectSampleRead();
}

// ---- Standard error

// A standard error that nobody reads: serving goes on, lines are dropped, and once the log moves
// again one line gives their count, which accounts for every line not written.
TEST(StandardErrorFaults, AStalledLogDropsLinesAndCountsThem) {
    int ends[2];
    ASSERT_EQ(pipe2(ends, O_CLOEXEC), 0);
    ServiceOptions options = onVirtualCard();
    options.standardError = ends[1];
    Service service(options);
    close(ends[1]);
    constexpr int reads = 50;
    for (int i = 0; i < reads; ++i) expectSampleRead();
    expectStatusServed();
    int statusRequests = 1;

    fcntl(ends[0], F_SETFL, O_NONBLOCK);
    std::string text;
    const auto readAvailable = [&] {
        char buffer[65536];
        for (ssize_t n; (n = read(ends[0], buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<std::size_t>(n));
    };
    const auto linesWith = [&](std::string_view part) {
        std::vector<std::string> found;
        for (std::size_t at = 0, end; (end = text.find('\n', at)) != std::string::npos; at = end + 1) {
            const std::string line = text.substr(at, end - at);
            if (line.find(part) != std::string::npos) found.push_back(line);
        }
        return found;
    };
    // Lines: two at start-up, two per read, one per status request; each written or counted.
    const auto accounted = [&] {
        std::size_t dropped = 0;
        for (const auto& line : linesWith(R"(msg="Log lines dropped")")) {
            dropped += std::stoul(logField(line, "count").value_or("0"));
        }
        return linesWith(" level=info ").size() + dropped;
    };
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < deadline) {
        readAvailable();
        if (accounted() == 2u + 2 * reads + statusRequests && !linesWith("Log lines dropped").empty()) break;
        expectStatusServed();  // a line that finds room once the log moves
        ++statusRequests;
        std::this_thread::sleep_for(20ms);
    }
    close(ends[0]);
    EXPECT_EQ(linesWith("Log lines dropped").size(), 1u) << "lines were dropped, and counted once";
    EXPECT_EQ(accounted(), 2u + 2 * reads + statusRequests);
}

// A module that prints megabytes, with a log that nobody reads: its output goes nowhere, so the
// reads succeed (a module blocked on a full pipe would hold every read until its deadline).
TEST(StandardErrorFaults, ModuleOutputNeverStallsARead) {
    if (underWine()) GTEST_SKIP() << "Wine writes messages of its own to a standard error that nobody reads";
    int ends[2];
    ASSERT_EQ(pipe2(ends, O_CLOEXEC), 0);
    ServiceOptions options = onVirtualCard(fixture("virtual-card/chatty-module.txt"));
    options.environment["QUILLANE_TEST_READ_LIMITS"] = "10000,60000";
    options.standardError = ends[1];
    Service service(options);
    close(ends[1]);
    for (int read = 0; read < 3; ++read) expectSampleRead();
    close(ends[0]);
}

TEST(StandardErrorFaults, ServiceServesWhateverBecameOfItsLog) {
    enum class Log { closed, pipeWithoutReader, readerLeavesAfterStart };
    for (const Log log : {Log::closed, Log::pipeWithoutReader, Log::readerLeavesAfterStart}) {
        ServiceOptions options = onVirtualCard();
        int pipeEnds[2] = {-1, -1};
        if (log == Log::closed) {
            options.closeStandardError = true;
        } else {
            ASSERT_EQ(pipe2(pipeEnds, O_CLOEXEC), 0);
            options.standardError = pipeEnds[1];
            if (log == Log::pipeWithoutReader) close(pipeEnds[0]);
        }
        Service service(options);
        if (pipeEnds[1] >= 0) close(pipeEnds[1]);
        if (log == Log::readerLeavesAfterStart) {
            char start[256];
            EXPECT_GT(read(pipeEnds[0], start, sizeof start), 0);  // the start-up lines arrived
            close(pipeEnds[0]);
        }
        for (int round = 0; round < 2; ++round) {
            expectStatusServed();
            expectSampleRead();
        }
        EXPECT_FALSE(service.waitForExit(0ms)) << static_cast<int>(log);
    }
}

}  // namespace
}  // namespace quillane::test
