// The events that tell a stream what changed between two looks at the slots.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "service/card_events.h"

using namespace quillane::service;

namespace quillane {
namespace {

using reader::ReaderState;
using Readers = std::vector<ReaderState>;

// One change as "<event> <slot> <card>", for tables that read at a glance.
std::vector<std::string> described(const std::vector<ReaderChange>& changes) {
    std::vector<std::string> lines;
    // Name, one space, then the data unchanged: a card put into slot 0 reads card-inserted
    // {"slot":0,"card":true}.
    for (const ReaderChange& change : changes) lines.push_back(std::string(change.name) + " " + change.data);
    return lines;
}

// A reader that goes with its card gives card-removed before reader-removed; one that comes with a
// card gives reader-added before card-inserted.
TEST(ReaderChanges, SnapshotAgainstSnapshotGivesRemovalsThenAdditions) {
    // Compared as exact text, so key order and spacing count. The card flag tells the state right
    // after that event, which is why reader-added carries false even when a card-inserted follows.
    const std::string empty0 = R"({"slot":0,"card":false})";
    const std::string card0 = R"({"slot":0,"card":true})";
    const std::string empty1 = R"({"slot":1,"card":false})";
    const std::string card1 = R"({"slot":1,"card":true})";
    struct Case {
        const char* what;
        Readers before, after;
        // Compared element by element, so order and number count too; an empty list demands no
        // event.
        std::vector<std::string> events;
    };
    // In the last row slot 1 is gone, slot 0 lost its card and slot 2 is new. The two removals are
    // expected in the order of the before list, 1 then 0, not by slot number.
    const Case cases[] = {
        {"nothing changed", {{0, true}, {1, false}}, {{0, true}, {1, false}}, {}},
        {"none before or after", {}, {}, {}},
        {"card inserted", {{0, false}}, {{0, true}}, {"card-inserted " + card0}},
        {"card removed", {{0, true}}, {{0, false}}, {"card-removed " + empty0}},
        {"reader added empty", {}, {{1, false}}, {"reader-added " + empty1}},
        {"reader added with a card", {}, {{1, true}}, {"reader-added " + empty1, "card-inserted " + card1}},
        {"reader removed empty", {{1, false}}, {}, {"reader-removed " + empty1}},
        {"reader removed with its card", {{1, true}}, {}, {"card-removed " + empty1, "reader-removed " + empty1}},
        {"one goes, another comes",
         {{0, true}},
         {{1, true}},
         {"card-removed " + empty0, "reader-removed " + empty0, "reader-added " + empty1, "card-inserted " + card1}},
        {"order of the lists does not matter", {{0, true}, {1, false}}, {{1, false}, {0, true}}, {}},
        {"removals first, whatever the slots' order",
         {{1, false}, {0, true}},
         {{0, false}, {2, false}},
         {"reader-removed " + empty1, "card-removed " + empty0, R"(reader-added {"slot":2,"card":false})"}},
    };
    // EXPECT_EQ lets the later rows run after a mismatch.
    for (const Case& c : cases) {
        EXPECT_EQ(described(readerChanges(c.before, c.after)), c.events) << c.what;
    }
}

}  // namespace
}  // namespace quillane
