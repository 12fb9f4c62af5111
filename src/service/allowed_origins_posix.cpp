#include "service/allowed_origins.h"

namespace quillane::service {

std::optional<OriginList> administratorOriginList() { return readOriginListFile("/etc/quillane/allowed-origins"); }

}  // namespace quillane::service
