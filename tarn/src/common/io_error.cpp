/*
 * Turns Boost and Asio error codes and errno values into an IoErrorKind plus the system's text,
 * and names each kind for logs. to_string, kind_of and the IoError factories form one path: a code
 * goes through kind_of for its kind and through the code's category for its message.
 * is_cancellation and exception_text look into caught exceptions, and rethrow an exception_ptr to
 * reach its dynamic type.
 */
#include "common/io_error.hpp"

#include <boost/asio/error.hpp>
#include <boost/system/error_code.hpp>
#include <boost/system/system_error.hpp>
#include <cerrno>
#include <cstring>

namespace tarn {

std::string_view to_string(IoErrorKind kind) {
    switch (kind) {
        case IoErrorKind::Other: return "other";
        case IoErrorKind::NotFound: return "not found";
        case IoErrorKind::PermissionDenied: return "permission denied";
        case IoErrorKind::ConnectionRefused: return "connection refused";
        case IoErrorKind::ConnectionReset: return "connection reset";
        case IoErrorKind::ConnectionAborted: return "connection aborted";
        case IoErrorKind::NotConnected: return "not connected";
        case IoErrorKind::AddrInUse: return "address in use";
        case IoErrorKind::AddrNotAvailable: return "address not available";
        case IoErrorKind::BrokenPipe: return "broken pipe";
        case IoErrorKind::AlreadyExists: return "entity already exists";
        case IoErrorKind::WouldBlock: return "operation would block";
        case IoErrorKind::InvalidInput: return "invalid input parameter";
        case IoErrorKind::InvalidData: return "invalid data";
        case IoErrorKind::TimedOut: return "timed out";
        case IoErrorKind::WriteZero: return "write zero";
        case IoErrorKind::Interrupted: return "operation interrupted";
        case IoErrorKind::Unsupported: return "unsupported";
        case IoErrorKind::UnexpectedEof: return "unexpected end of file";
        case IoErrorKind::OutOfMemory: return "out of memory";
        case IoErrorKind::NetworkUnreachable: return "network unreachable";
        case IoErrorKind::HostUnreachable: return "host unreachable";
        case IoErrorKind::Cancelled: return "operation cancelled";
    }
    // Reached only for a value outside the enumerators, such as an integer cast to IoErrorKind.
    return "other";
}

std::string os_error_text(int err) {
    return std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")";
}

IoErrorKind kind_of(const boost::system::error_code& ec) {
    // eof belongs to Asio's own category rather than the system one, so it has to be matched
    // before the category test below, which would turn it into Other.
    if (ec == boost::asio::error::eof) return IoErrorKind::UnexpectedEof;
    if (ec == boost::asio::error::operation_aborted) return IoErrorKind::Cancelled;
    // Values from other categories are not errno numbers, so matching them against the switch
    // would give wrong kinds.
    if (ec.category() != boost::system::system_category() && ec.category() != boost::system::generic_category()) {
        return IoErrorKind::Other;
    }
    switch (ec.value()) {
        case ENOENT: return IoErrorKind::NotFound;
        case EACCES:
        case EPERM: return IoErrorKind::PermissionDenied;
        case ECONNREFUSED: return IoErrorKind::ConnectionRefused;
        case ECONNRESET: return IoErrorKind::ConnectionReset;
        case ECONNABORTED: return IoErrorKind::ConnectionAborted;
        case ENOTCONN: return IoErrorKind::NotConnected;
        case EADDRINUSE: return IoErrorKind::AddrInUse;
        case EADDRNOTAVAIL: return IoErrorKind::AddrNotAvailable;
        case EPIPE: return IoErrorKind::BrokenPipe;
        case EEXIST: return IoErrorKind::AlreadyExists;
        case EAGAIN: return IoErrorKind::WouldBlock;
        case EINVAL: return IoErrorKind::InvalidInput;
        case ETIMEDOUT: return IoErrorKind::TimedOut;
        case EINTR: return IoErrorKind::Interrupted;
        case EOPNOTSUPP: return IoErrorKind::Unsupported;
        case ENOMEM: return IoErrorKind::OutOfMemory;
        case ENETUNREACH: return IoErrorKind::NetworkUnreachable;
        case EHOSTUNREACH: return IoErrorKind::HostUnreachable;
        // Goes with operation_aborted above, so either form of cancellation gives the same kind.
        case ECANCELED: return IoErrorKind::Cancelled;
        default: return IoErrorKind::Other;
    }
}

IoError IoError::from(const boost::system::error_code& ec) {
    // The message comes from the code's category, so it is the system's own wording.
    return {kind_of(ec), ec.message()};
}

IoError IoError::from_errno(int err) {
    // Wrapping the errno value in the system category lets kind_of's switch classify it.
    return from(boost::system::error_code(err, boost::system::system_category()));
}

IoError IoError::from(const boost::system::error_code& ec, std::string_view prefix) {
    std::string text(prefix);
    text += ec.message();
    // Only the text gets the prefix; the kind is taken from the code alone.
    return {kind_of(ec), std::move(text)};
}

bool is_cancellation(const std::exception& e) noexcept {
    // IoError is tested first. For it, only the kind counts, whatever its text.
    if (const auto* io = dynamic_cast<const IoError*>(&e)) return io->kind() == IoErrorKind::Cancelled;
    if (const auto* sys = dynamic_cast<const boost::system::system_error*>(&e)) {
        // Any other system_error code counts as a failure, not a cancellation.
        return sys->code() == boost::asio::error::operation_aborted;
    }
    return false;
}

bool is_cancellation(const std::exception_ptr& e) noexcept {
    // A null pointer is answered without rethrowing, since rethrowing a null exception_ptr is
    // undefined.
    if (!e) return false;
    try {
        // Rethrowing inside the try is the only way to get at the typed object behind an
        // exception_ptr.
        std::rethrow_exception(e);
    } catch (const std::exception& err) {
        return is_cancellation(err);
    } catch (...) {
        // Thrown objects that do not derive from std::exception are never cancellations.
        return false;
    }
}

std::string exception_text(const std::exception_ptr& e) {
    // A null pointer gets a fixed text instead of being rethrown.
    if (!e) return "no error";
    try {
        std::rethrow_exception(e);
    } catch (const IoError& err) {
        return err.message();
    } catch (const std::exception& err) {
        return err.what();
    } catch (...) {
        return "unknown error";
    }
}

}  // namespace tarn
