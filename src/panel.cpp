/*
 * Sends a page's lines to the panel through an external program, awaiting each run before starting
 * the next, and turns a failed run into an error naming the line.
 */
#include "panel.hpp"

#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "platform/process.hpp"
#include "platform/text.hpp"
#include "utf8.hpp"

namespace velmora {
namespace {

std::string diagnostic(std::string_view stderr_bytes) {
    return std::string(utf8::trim_white_space(utf8::decode_lossy(stderr_bytes)));
}

// The order matters: outcome has a value to inspect only after the first test, and a timeout gets
// its own message before the exit status is considered.
Status check_line(const Result<platform::ProcessOutcome>& outcome, const std::filesystem::path& sender,
                  std::size_t line, const std::string& var) {
    if (!outcome) {
        return Error(outcome.error()).context(fmt::format("failed to spawn {}", platform::path_to_utf8(sender)));
    }
    if (outcome->kind == platform::ProcessOutcome::Kind::TimedOut) {
        return Error(fmt::format("zentavo line {} (var {}) timed out after {}s", line, var, SENDER_TIMEOUT.count()));
    }
    if (outcome->succeeded()) return {};
    return Error(fmt::format("zentavo line {} (var {}) failed: {}: {}", line, var, platform::describe_status(*outcome),
                             diagnostic(outcome->stderr_bytes)));
}

}  // namespace

// Parameters are taken by value so the coroutine owns them across each suspension.
awaitable<Status> push_page(std::filesystem::path sender, std::string host, Page page) {
    for (std::size_t i = 0; i < page.size(); ++i) {
        // Lines are numbered from 1 for the sender: page[0] goes out as "1".
        const std::string var = std::to_string(i + 1);
        std::vector<std::string> args{host, var, page[i]};
        auto outcome = co_await platform::run_process(sender, std::move(args), SENDER_TIMEOUT);
        if (auto status = check_line(outcome, sender, i + 1, var); !status) co_return status;
    }
    co_return Status();
}

}  // namespace velmora
