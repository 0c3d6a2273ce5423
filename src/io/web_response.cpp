/*
 * Builds a response's header as text in one string, which the server sends just ahead of the body.
 */
#include "io/web_response.hpp"

#include <boost/beast/http/status.hpp>
#include <fmt/format.h>

namespace velmora {

void write_response_head(std::string& head, const WebResponse& response, unsigned version, bool keep_alive,
                         std::string_view date) {
    namespace http = boost::beast::http;
    head.clear();
    head += "HTTP/";
    // The parser reads a version as one digit each side of the dot.
    head += static_cast<char>('0' + version / 10 % 10);
    head += '.';
    // Version 11 gives 11 / 10 % 10 = 1, then 11 % 10 = 1: "HTTP/1.1".
    head += static_cast<char>('0' + version % 10);
    head += ' ';
    head += fmt::format_int(response.status).c_str();
    head += ' ';
    const auto reason = http::obsolete_reason(static_cast<http::status>(response.status));
    head.append(reason.data(), reason.size());
    head += "\r\nDate: ";
    head += date;
    head += "\r\n";
    // Copied as they stand: a route that set Date or Content-Length itself would send it twice.
    for (const auto& [name, value] : response.headers) {
        head += name;
        head += ": ";
        head += value;
        head += "\r\n";
    }
    // Only a departure from the version's default is spelled out.
    if (version >= 11 && !keep_alive) head += "Connection: close\r\n";
    if (version < 11 && keep_alive) head += "Connection: keep-alive\r\n";
    head += "Content-Length: ";
    head += fmt::format_int(response.body_text().size()).c_str();
    // The empty line ends the header, so nothing may be appended after it.
    head += "\r\n\r\n";
}

}  // namespace velmora
