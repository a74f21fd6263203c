#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "session/session.hpp"

namespace tarn::sniff {

// Reads the first bytes of a connection as an HTTP/1 request (RFC 9112 section 3, headers as
// "name: value" lines) and returns the value of its "Host:" line.
//
// Lines end at "\n" (a "\r" before it stays on the line); an empty line or "\r" ends the parse; the
// bytes after the last "\n" are a last line. Until sess.protocol is http, a line must start with one of
// GET, POST, HEAD, PUT, DELETE, OPTIONS, CONNECT: protocol other becomes http, and "method" and "path"
// (the text after the method and one character, up to the first space; empty when the line ends after
// the method or the next character is not ASCII) go into sess.attrs. A line starting with "Host:" gives
// the host (a later one replaces it): the text after the colon, cut before its next ':' or, for a
// bracketed IPv6 literal ("[::1]:8080"), the address inside the brackets. Any other line with a ':'
// adds (name, value) in lower case (the Unicode mapping) without surrounding white space, where value
// is the text up to the line's second ':'. Returns the host without surrounding white space; none when no request line
// starts the bytes, no host line came, or the host is empty.
std::optional<std::string> parse_http_request(std::span<const std::uint8_t> buf, Session& sess);

// Whether `buf` holds the start of a request head that has not arrived whole: a part of one of the
// methods above ("GE"), or a text that starts with one of them and has no empty line yet.
bool is_partial_request_head(std::span<const std::uint8_t> buf);

}  // namespace tarn::sniff
