#pragma once

#include <boost/system/error_code.hpp>
#include <exception>
#include <string>
#include <string_view>
#include <system_error>

namespace tarn {

// The kind of an I/O failure. Sessions fail with one of these plus a text; callers that need to tell
// failures apart (time-outs, refusals, end of stream) look at the kind, never at the text.
enum class IoErrorKind {
    Other,
    NotFound,
    PermissionDenied,
    ConnectionRefused,
    ConnectionReset,
    ConnectionAborted,
    NotConnected,
    AddrInUse,
    AddrNotAvailable,
    BrokenPipe,
    AlreadyExists,
    WouldBlock,
    InvalidInput,
    InvalidData,
    TimedOut,
    WriteZero,
    Interrupted,
    Unsupported,
    UnexpectedEof,
    OutOfMemory,
    NetworkUnreachable,
    HostUnreachable,
    Cancelled,
};

std::string_view to_string(IoErrorKind kind);

// The one exception type that network coroutines throw. The task that owns a session catches it once,
// logs it and ends only that session.
class IoError : public std::exception {
public:
    IoError(IoErrorKind kind, std::string message) : kind_(kind), message_(std::move(message)) {}

    static IoError other(std::string message) { return {IoErrorKind::Other, std::move(message)}; }
    static IoError from(const boost::system::error_code& ec);
    // Same as from(ec), with a prefix ("connect 1.2.3.4:80 failed: ") before the system's text.
    static IoError from(const boost::system::error_code& ec, std::string_view prefix);
    // Same as from(ec) for an errno value of a system call.
    static IoError from_errno(int err);

    IoErrorKind kind() const noexcept { return kind_; }
    const std::string& message() const noexcept { return message_; }
    const char* what() const noexcept override { return message_.c_str(); }

private:
    IoErrorKind kind_;
    std::string message_;
};

// The system's text of errno value `err`: "No such file or directory (os error 2)".
std::string os_error_text(int err);

// Maps a system or Asio error code to its kind.
IoErrorKind kind_of(const boost::system::error_code& ec);

// Whether a caught exception is a cancellation (a runtime's tear-down or a time-out cancelling the
// task): an IoError of kind Cancelled, or Asio's own operation_aborted.
bool is_cancellation(const std::exception& e) noexcept;
// The same for an exception that travels as exception_ptr (the results of parallel groups).
bool is_cancellation(const std::exception_ptr& e) noexcept;

// The text of a caught exception (an IoError's message, another exception's what()), for errors that
// travel as exception_ptr (the results of parallel groups).
std::string exception_text(const std::exception_ptr& e);

}  // namespace tarn
