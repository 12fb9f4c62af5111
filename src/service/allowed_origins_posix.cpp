#include "service/allowed_origins.h"

namespace quillane {

std::optional<OriginList> administratorOriginList() { return readOriginListFile("/etc/quillane/allowed-origins"); }

}  // namespace quillane
