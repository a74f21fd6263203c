#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>

// The one way this process runs another program. A child gets an absolute program path and an
// argument vector (no shell ever sees the words), a fixed minimal environment (nothing the process
// environment or a configuration's [Env] section holds reaches it, so neither PATH nor LD_PRELOAD can
// change which program runs or what it loads), standard input from /dev/null, no other inherited
// descriptor, default signal dispositions and an empty signal mask, in a process group of its own (past
// the time limit the whole group is killed). Its standard output and error are captured; its exit status
// is checked.
namespace tarn::cmd {

// The environment every child gets, one "NAME=value" text per entry.
inline constexpr std::string_view kChildEnvironment[] = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin", "LC_ALL=C"};

struct Output {
    std::string out;  // captured standard output
    std::string err;  // captured standard error (a successful tool may still warn)
};

enum class ErrorKind {
    BadArgument,  // the program path is not absolute, or a word holds a NUL byte
    Spawn,        // the program could not be started (missing, not executable, no resources)
    Status,       // it ended with a non-zero exit status
    Signal,       // it was ended by a signal
    Timeout,      // it ran past the time limit and was killed
    Io,           // reading its output or waiting for it failed
};

struct Error {
    ErrorKind kind = ErrorKind::Io;
    int exit_status = -1;  // the exit status (Status) or the signal number (Signal), else -1
    std::string err;       // captured standard error, possibly empty
    std::string message;   // one line for the log: the command, what went wrong, the tool's message
};

struct RunOptions {
    std::chrono::milliseconds timeout{10'000};
    std::size_t max_output = 256 * 1024;  // bytes kept of each stream; the rest is read and dropped
};

// Runs `program` with `args` (the words after the program name) and waits for it to end.
[[nodiscard]] std::expected<Output, Error> run(std::string_view program, std::span<const std::string> args,
                                               const RunOptions& opts = {});
[[nodiscard]] std::expected<Output, Error> run(std::string_view program, std::initializer_list<std::string> args,
                                               const RunOptions& opts = {});

// The command as one line for log messages: the program and its words separated by blanks.
std::string command_line(std::string_view program, std::span<const std::string> args);

// The first candidate that is an executable regular file (symbolic links followed), or empty.
// Candidates are fixed absolute paths chosen by the caller, never a search through PATH.
std::string find_program(std::span<const std::string_view> candidates);

}  // namespace tarn::cmd
