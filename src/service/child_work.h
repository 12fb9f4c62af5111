#pragma once
// What the reader child does for the service (reader/child.h): reads, reads with a proof, and looks
// at the slots, each as the answer's payload or the failure's message.
#include "reader/child.h"

namespace quillane::service {

reader::ChildWork childWork();

}  // namespace quillane::service
