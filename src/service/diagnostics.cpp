#include "service/diagnostics.h"

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string_view>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "card/card_session.h"
#include "card/module_file.h"
#include "document/version.h"
#include "http/origin_policy.h"
#include "http/utc_time.h"
#include "service/startup.h"

namespace quillane::service {
namespace {

constexpr const char* architecture =
#if defined(__x86_64__) || defined(_M_X64)
    "x86_64";
#elif defined(__aarch64__) || defined(_M_ARM64)
    "aarch64";
#elif defined(__i386__) || defined(_M_IX86)
    "x86";
#elif defined(__arm__)
    "arm";
#else
    "unknown";
#endif

std::string build() {
    std::string text;
#if defined(__clang__)
    text = "Clang " __clang_version__;
#elif defined(__GNUC__)
    text = "GCC " __VERSION__;
#endif
#ifdef QUILLANE_BUILD_TYPE
    if (std::string_view(QUILLANE_BUILD_TYPE).size() > 0) text += std::string(", ") + QUILLANE_BUILD_TYPE;
#endif
    return text;
}

// RFC 3339 in UTC, to the second.
std::string utcTime(std::time_t when) {
    const std::tm fields = http::toUtcTime(when);
    char text[80];  // room for any int fields, which the compiler cannot rule out
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02dZ", fields.tm_year + 1900, fields.tm_mon + 1, fields.tm_mday,
                  fields.tm_hour, fields.tm_min, fields.tm_sec);
    return text;
}

Report textOrNull(const std::optional<std::string>& text) { return text ? Report::text(*text) : Report::null(); }

Report originPolicyReport(const std::optional<OriginList>& list) {
    Report policy = Report::object();
    if (!list) {
        return policy.add("allows", Report::text("every origin"))
            .add("source", Report::text("no list set"))
            .add("origins", Report::list())
            .add("ignored", Report::list())
            .add("failure", Report::null());
    }
    Report origins = Report::list();
    Report ignored = Report::list();
    for (const std::string& entry : list->entries) {
        if (auto origin = http::originOfEntry(entry)) {
            origins.append(Report::text(std::move(*origin)));
        } else {
            ignored.append(Report::text(entry));
        }
    }
    return policy.add("allows", Report::text("the listed origins"))
        .add("source", Report::text(list->source))
        .add("origins", std::move(origins))
        .add("ignored", std::move(ignored))
        .add("failure", list->failure.empty() ? Report::null() : Report::text(list->failure));
}

// Whether a path names a file directly, rather than a library name the loader looks up.
bool namesAFile(std::string_view path) {
    return path.find('/') != std::string_view::npos || path.find('\\') != std::string_view::npos;
}

// The child's members of the module object, null when it gave none.
constexpr std::string_view childModuleMembers[] = {"loads", "initializeResult", "getInfoResult", "library", "slotListResult"};

const Report* memberOf(const Report& report, std::string_view key) {
    for (const Report::Member& member : report.members()) {
        if (member.key == key) return &member.value;
    }
    return nullptr;
}

Report readsReport(const reader::ReaderTally& tally) {
    std::uint64_t failed = 0;
    Report failures = Report::list();
    for (const auto& [message, count] : tally.failures) {
        failed += count;
        failures.append(Report::object()
                            .add("message", Report::text(message))
                            .add("count", Report::number(static_cast<std::int64_t>(count))));
    }
    Report last = Report::null();
    if (tally.lastFailure) {
        last = Report::object()
                   .add("message", Report::text(tally.lastFailure->message))
                   .add("when", Report::text(utcTime(tally.lastFailure->when)));
    }
    return Report::object()
        .add("succeeded", Report::number(static_cast<std::int64_t>(tally.readsSucceeded)))
        .add("failed", Report::number(static_cast<std::int64_t>(failed)))
        .add("failures", std::move(failures))
        .add("lastFailure", std::move(last));
}

Report pcscReport() {
    const std::optional<PcscState> state = pcscState();
    if (!state) return Report::null();
    return Report::object()
        .add("socket", Report::text(state->socket))
        .add("answers", Report::boolean(!state->failure))
        .add("failure", textOrNull(state->failure));
}

}  // namespace

Diagnostics::Diagnostics(reader::CardReader& reader, std::optional<OriginList> origins, ReportPlace place)
    : reader_(reader), origins_(std::move(origins)), place_(place), started_(std::chrono::steady_clock::now()) {}

Report Diagnostics::serviceReport() const {
    const PlatformFacts facts = platformFacts();
    const bool inService = place_ == ReportPlace::service;
    const auto uptime = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started_);
    return Report::object()
        .add("reportedBy", Report::text(inService ? "the service" : "quillane --diagnose"))
        .add("running", Report::boolean(inService || isPortInUse(port)))
        .add("version", Report::text(document::projectVersion))
        .add("build", Report::text(build()))
        .add("system", Report::text(facts.system))
        .add("systemVersion", Report::text(facts.systemVersion))
        .add("distribution", Report::text(facts.distribution))
        .add("architecture", Report::text(architecture))
        .add("uptimeSeconds", inService ? Report::number(uptime.count()) : Report::null())
        .add("addresses", Report::list().append(Report::text("127.0.0.1")).append(Report::text("::1")))
        .add("port", Report::number(portNumber(port)))
        .add("log", Report::text(inService ? facts.log : "standard error of the service"))
        .add("originPolicy", originPolicyReport(origins_));
}

Report Diagnostics::moduleReport(const std::optional<Report>& fromChild, const std::optional<std::string>& failure) const {
    const std::string path = card::modulePath();
    const bool configured = std::getenv("PYKCS11LIB") != nullptr;
    Report module = Report::object();
    module.add("path", Report::text(path));
    module.add("pathFrom", Report::text(configured ? "PYKCS11LIB" : "default"));
    module.add("fileExists", namesAFile(path) ? Report::boolean(!card::missingFileError(path)) : Report::null());
    module.add("answered", Report::boolean(fromChild.has_value()));
    module.add("failure", textOrNull(failure));
    const Report* childModule = fromChild ? memberOf(*fromChild, "module") : nullptr;
    for (const std::string_view key : childModuleMembers) {
        const Report* value = childModule ? memberOf(*childModule, key) : nullptr;
        module.add(std::string(key), value ? *value : Report::null());
    }
    return module;
}

Report Diagnostics::readerProcessReport() const {
    const reader::ReaderTally tally = reader_.tally();
    Report endings = Report::list();
    for (const reader::ChildEnd& ending : tally.endings) {
        endings.append(Report::object().add("how", Report::text(ending.how)).add("when", Report::text(utcTime(ending.when))));
    }
    return Report::object()
        .add("running", Report::boolean(tally.running))
        .add("starts", Report::number(static_cast<std::int64_t>(tally.starts)))
        .add("endings", std::move(endings));
}

boost::asio::awaitable<Report> Diagnostics::report() {
    reader::Outcome outcome = co_await reader_.moduleReport();
    std::optional<Report> fromChild;
    std::optional<std::string> failure = std::move(outcome.failure);
    if (!failure) {
        fromChild = decodeReport(outcome.payload);
        if (!fromChild) failure = reader::childGarbledMessage();
    }
    const Report* readers = fromChild ? memberOf(*fromChild, "readers") : nullptr;
    co_return Report::object()
        .add("service", serviceReport())
        .add("module", moduleReport(fromChild, failure))
        .add("readers", readers ? *readers : Report::null())
        .add("readerProcess", readerProcessReport())
        .add("reads", readsReport(reader_.tally()))
        .add("pcsc", pcscReport());
}

int runDiagnose() {
    std::optional<Report> made;
    {
        boost::asio::io_context loop{1};
        reader::CardReader reader(loop.get_executor(), reader::readLimits());
        Diagnostics diagnostics(reader, originListInForce(), ReportPlace::commandLine);
        // The reader's timers would keep the loop going: it stops once the report is there (the
        // report's own deadline bounds the wait).
        boost::asio::co_spawn(
            loop,
            [&]() -> boost::asio::awaitable<void> {
                made = co_await diagnostics.report();
                loop.stop();
            },
            boost::asio::detached);
        loop.run();
    }
    if (!made) {
        writeStandardOutput("quillane --diagnose: no report was made\n");
        return 1;
    }
    return writeStandardOutput("quillane diagnostics\n" + toText(*made)) ? 0 : 1;
}

}  // namespace quillane::service
