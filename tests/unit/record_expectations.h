#pragma once
// What every failed read's record holds, for the card session tests.
#include <gtest/gtest.h>

#include <string>

#include "document/eid_data.h"

namespace quillane {

inline void expectFailure(const document::EIDData& record, const std::string& message) {
    EXPECT_EQ(record.EidreaderVersion, "1.0.9");
    EXPECT_FALSE(record.Success);
    EXPECT_EQ(record.Message, message);
    EXPECT_EQ(record.EidreaderCountry, "");
    EXPECT_TRUE(record.ExtraFields.empty());
}

}  // namespace quillane
