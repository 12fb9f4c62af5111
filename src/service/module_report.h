#pragma once
// The module's part of the diagnostics report, made in the reader child (card/module_info.h): its
// members "module" (loads, C_Initialize's result, C_GetInfo) and "readers" (each slot and its token).
#include "reader/frames.h"
#include "service/report.h"

namespace quillane::service {

Report moduleReport();

// The child's work: moduleReport() as its channel form (report.h).
reader::Outcome encodedModuleReport();

}  // namespace quillane::service
