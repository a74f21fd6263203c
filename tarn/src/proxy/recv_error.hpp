#pragma once

#include <string>
#include <utility>

#include "common/io_error.hpp"

namespace tarn::proxy {

// The failure of one receive on a datagram half, thrown by recv_from. It tells a lost datagram from a
// socket that is gone:
// - Warning: this one datagram is dropped (malformed, undecryptable, larger than the buffer); the half
//   is still usable and the caller receives again.
// - Fatal: the half cannot be used any more; the caller ends the flow.
// Any other IoError thrown by a receive counts as Fatal. A datagram is delivered whole or not at all:
// a half never hands out a datagram cut short.
class DatagramRecvError : public IoError {
public:
    enum class Severity { Warning, Fatal };

    DatagramRecvError(Severity severity, IoError error) : IoError(std::move(error)), severity_(severity) {}

    static DatagramRecvError warning(IoError error) { return {Severity::Warning, std::move(error)}; }
    static DatagramRecvError fatal(IoError error) { return {Severity::Fatal, std::move(error)}; }

    Severity severity() const noexcept { return severity_; }
    bool is_warning() const noexcept { return severity_ == Severity::Warning; }
    bool is_fatal() const noexcept { return severity_ == Severity::Fatal; }

private:
    Severity severity_;
};

}  // namespace tarn::proxy
