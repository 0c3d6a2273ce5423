#include "io/stream_response_header.hpp"

#include <boost/beast/http/status.hpp>

#include "core/utf8.hpp"

namespace velmora {

std::string status_text(unsigned code) {
    namespace http = boost::beast::http;
    const auto status = http::int_to_status(code);
    if (status == http::status::unknown) return fmt::format("HTTP status {}", code);
    const auto reason = http::obsolete_reason(status);
    return fmt::format("HTTP status {} {}", code, std::string_view(reason.data(), reason.size()));
}

std::string header_text(boost::beast::string_view value) {
    return utf8::decode_lossy(std::string_view(value.data(), value.size()));
}

}  // namespace velmora
