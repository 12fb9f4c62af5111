#pragma once
// The diagnostics report: what a support desk asks first when a read fails, in one document, with
// nothing that identifies the card holder (no card field, no token serial number or label).
// Its members: "service" (version, build, system, uptime, address, log, origin policy), "module"
// (the path chosen and why, whether it exists and loads, C_Initialize, C_GetInfo), "readers" (each
// slot and its token), "readerProcess" (running, starts, the last ways it ended), "reads" (the
// counts since start, the last failure) and, on Linux, "pcsc" (whether the PC/SC service answers).
#include <chrono>
#include <optional>
#include <string>
#include <utility>  // before Asio's awaitable.hpp, which uses std::exchange without including it

#include <boost/asio/awaitable.hpp>

#include "reader/card_reader.h"
#include "service/allowed_origins.h"
#include "service/report.h"

namespace quillane::service {

// What the platform tells (diagnostics_posix.cpp, diagnostics_windows.cpp).
struct PlatformFacts {
    std::string system;         // "Linux", "Windows"
    std::string systemVersion;  // the kernel's release, or Windows's version and build
    std::string distribution;   // the distribution's name where there is one ("Debian GNU/Linux 12 (bookworm)")
    std::string log;            // where standard error goes
};
PlatformFacts platformFacts();

// Whether the PC/SC service answers: its socket, and the system's error text when it does not.
struct PcscState {
    std::string socket;
    std::optional<std::string> failure;
};
// Nothing where the platform's PC/SC service is not one this looks at (only Linux's pcscd is).
std::optional<PcscState> pcscState();

// Where the report is made: in the running service, or by "quillane --diagnose" beside it.
enum class ReportPlace { service, commandLine };

class Diagnostics {
public:
    Diagnostics(reader::CardReader& reader, std::optional<OriginList> origins, ReportPlace place);

    // The whole report; asks the reader child for the module's part.
    boost::asio::awaitable<Report> report();

private:
    Report serviceReport() const;
    Report moduleReport(const std::optional<Report>& fromChild, const std::optional<std::string>& failure) const;
    Report readerProcessReport() const;

    reader::CardReader& reader_;
    std::optional<OriginList> origins_;
    ReportPlace place_;
    std::chrono::steady_clock::time_point started_;
};

// The option that prints the report as text and exits.
inline constexpr const char* diagnoseArgument = "--diagnose";

// "quillane --diagnose": makes the report with a reader child of its own, writes it as text to
// standard output and returns the exit status (0; 1 when the text could not be written).
int runDiagnose();

// The platform's standard output for the text: on Windows, a program without a console of its own
// writes to the handle it was given, or else to the console of the command prompt that started it.
bool writeStandardOutput(std::string_view text);

}  // namespace quillane::service
