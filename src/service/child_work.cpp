#include "service/child_work.h"

#include <algorithm>
#include <string>

#include "card/card_session.h"
#include "document/read_record.h"
#include "reader/slot_list.h"
#include "service/module_report.h"
#include "service/card_read.h"
#include "service/proof_read.h"

namespace quillane::service {
namespace {

// One read as the read endpoint answers it: the result document, or the failure's message.
reader::Outcome readDocument() {
    document::EIDData record = readRecord();
    if (!record.Success) return reader::Outcome::failed(std::move(record.Message));
    std::string document = record.MarshalJSON();
    if (auto oversized = document::oversizedDocumentFailure(document)) return reader::Outcome::failed(std::move(*oversized));
    return {std::move(document), {}};
}

// One look at the slots: the readers and whether each holds a card.
reader::Outcome lookAtSlots() {
    const card::SlotScan scan = card::scanSlots();
    if (scan.failure) return reader::Outcome::failed(document::failureMessage(*scan.failure));
    std::vector<unsigned long> withToken = scan.withToken;
    std::sort(withToken.begin(), withToken.end());
    std::vector<reader::ReaderState> readers;
    for (const unsigned long slot : scan.slots) {
        readers.push_back({slot, std::binary_search(withToken.begin(), withToken.end(), slot)});
    }
    return {reader::encodeSlotList(readers), {}};
}

}  // namespace

reader::ChildWork childWork() { return {readDocument, lookAtSlots, readWithProof, encodedModuleReport}; }

}  // namespace quillane::service
