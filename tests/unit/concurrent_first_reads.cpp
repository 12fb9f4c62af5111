// Sixteen card reads released at one moment as the very first reads of this process, against the
// module that PYKCS11LIB names: the start-up that crashes modules when two threads initialise them
// together. Prints what the reads returned; exit status 0 only when every read succeeded with the
// same record.
#include <cstdio>
#include <latch>
#include <thread>
#include <vector>

#include "service/card_read.h"

namespace {

constexpr int readerCount = 16;

bool sameRecord(const quillane::document::EIDData& a, const quillane::document::EIDData& b) {
    return a.EidreaderVersion == b.EidreaderVersion && a.Success == b.Success && a.Message == b.Message &&
           a.EidreaderCountry == b.EidreaderCountry && a.ExtraFields == b.ExtraFields;
}

}  // namespace

int main() {
    std::vector<quillane::document::EIDData> records(readerCount);
    std::latch start(readerCount);
    std::vector<std::thread> readers;
    for (int i = 0; i < readerCount; ++i) {
        readers.emplace_back([&records, &start, i] {
            start.arrive_and_wait();
            records[i] = quillane::service::eid2dict();
        });
    }
    for (std::thread& reader : readers) reader.join();

    int failed = 0;
    int differing = 0;
    for (const quillane::document::EIDData& record : records) {
        if (!record.Success) {
            ++failed;
            std::printf("failed read: %s\n", record.Message.c_str());
        }
        if (!sameRecord(record, records.front())) ++differing;
    }
    std::printf("%d reads at once: %d failed, %d differ from the first, %zu card fields each\n", readerCount, failed, differing,
                records.front().ExtraFields.size());
    return failed == 0 && differing == 0 ? 0 : 1;
}
