/*
 * Drives the command runner through /bin/sh and a few system tools to pin down its contract.
 * Standard output and error are captured and capped, and a failure comes back as a typed error
 * whose message names the command and its outcome. Arguments reach the program as separate words,
 * and the child starts with a fixed environment, no extra descriptors, no ignored or blocked
 * signals and an empty standard input. Time limits kill the child and what it started, and program
 * lookup takes the first executable candidate. Tests that change process-wide state restore it
 * before their first assertion.
 */
#include "common/cmd/cmd.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "support/test_support.hpp"

namespace tarn::cmd {
namespace {

using namespace std::chrono_literals;

// Runs a script as `/bin/sh -c script`, so tests reach exit codes, stderr and signals through
// plain shell text; every error message therefore starts with "/bin/sh -c " and the script.
std::expected<Output, Error> sh(const std::string& script, const RunOptions& opts = {}) {
    return run("/bin/sh", {"-c", script}, opts);
}

TEST(Cmd, CapturesOutputAndChecksExitStatus) {
    struct Case {
        std::string script;
        bool ok;
        ErrorKind kind;
        int status;
        std::string out;
        std::string err;
        std::string message_tail;
    };
    const Case cases[] = {
        {"echo hello", true, {}, 0, "hello\n", "", ""},
        {"echo warn >&2", true, {}, 0, "", "warn\n", ""},
        {"echo out; echo 'RTNETLINK answers: File exists' >&2; exit 2", false, ErrorKind::Status, 2, "out\n",
         "RTNETLINK answers: File exists\n", ": exit status 2: RTNETLINK answers: File exists"},
        {"printf 'a\\nb\\n' >&2; exit 1", false, ErrorKind::Status, 1, "", "a\nb\n", ": exit status 1: a; b"},
        {"exit 7", false, ErrorKind::Status, 7, "", "", ": exit status 7"},
        {"kill -TERM $$", false, ErrorKind::Signal, SIGTERM, "", "", ": ended by signal 15"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.script);
        auto r = sh(c.script);
        ASSERT_EQ(r.has_value(), c.ok) << (r ? "" : r.error().message);
        if (c.ok) {
            EXPECT_EQ(r->out, c.out);
            EXPECT_EQ(r->err, c.err);
            continue;
        }
        EXPECT_EQ(r.error().kind, c.kind);
        // For a Status error exit_status is the exit code; for a Signal error it holds the signal
        // number, here SIGTERM.
        EXPECT_EQ(r.error().exit_status, c.status);
        EXPECT_EQ(r.error().err, c.err);
        // The message is the command line, then ": exit status N" or ": ended by signal N", then,
        // if stderr is not empty, its lines joined by "; " without the final newline, so "a\nb\n"
        // becomes "a; b"; for exit 7 nothing follows the status.
        EXPECT_EQ(r.error().message, "/bin/sh -c " + c.script + c.message_tail);
    }
}

TEST(Cmd, ArgumentsAreSeparateWordsNeverShellText) {
    // Each word reaches the program unchanged, whatever shell syntax it holds.
    std::vector<std::string> args{"-c", "printf '[%s]' \"$@\"", "sh", "a b", "$(touch /nonexistent)", ";", "*", ""};
    // After -c and the script, "sh" becomes $0 and the rest become "$@", so printf brackets each
    // remaining word; the empty last word still gives "[]", and the command substitution is
    // printed, not run.
    auto r = run("/bin/sh", args);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->out, "[a b][$(touch /nonexistent)][;][*][]");
}

TEST(Cmd, RefusesRelativeProgramsAndNulBytes) {
    struct Case {
        std::string program;
        std::vector<std::string> args;
    };
    const Case cases[] = {
        {"sh", {"-c", "true"}},
        {"./sh", {}},
        {"", {}},
        {"/bin/echo", {std::string("a\0b", 3)}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.program);
        // A program path without a leading slash, the empty path included, and an argument holding
        // a NUL byte all give BadArgument, a different kind from the Spawn error a missing
        // absolute path gets.
        auto r = run(c.program, c.args);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind, ErrorKind::BadArgument);
    }
}

TEST(Cmd, MissingProgramIsASpawnError) {
    auto r = run("/nonexistent/tool", {"x"});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, ErrorKind::Spawn);
    // Only the command line followed by ": cannot start" is looked for, so the runner may add more
    // text after it.
    EXPECT_NE(r.error().message.find("/nonexistent/tool x: cannot start"), std::string::npos) << r.error().message;
}

TEST(Cmd, ChildGetsOnlyTheFixedEnvironment) {
    // Whatever the process environment says (a configuration's [Env] lines end up there), the child
    // sees the fixed set only, so a PATH or LD_PRELOAD from outside cannot reach it.
    const char* path = std::getenv("PATH");
    // If PATH was unset, a common default is put back afterwards instead.
    const std::string saved_path = path != nullptr ? path : "/usr/bin:/bin";
    ::setenv("PATH", "/tmp/not-a-bin-dir", 1);
    ::setenv("LD_PRELOAD", "/tmp/not-a-library.so", 1);
    ::setenv("TARN_CMD_TEST_SECRET", "x", 1);
    // env prints one NAME=value per line, so its output must equal kChildEnvironment joined by
    // newlines, with none of the three variables set just above.
    auto r = run("/usr/bin/env", std::vector<std::string>{});
    ::unsetenv("LD_PRELOAD");
    ::unsetenv("TARN_CMD_TEST_SECRET");
    ::setenv("PATH", saved_path.c_str(), 1);
    // The variables are put back before this assertion, since a failing ASSERT returns at once and
    // would leave them changed for the tests that follow.
    ASSERT_TRUE(r) << r.error().message;
    std::string expected;
    for (auto e : kChildEnvironment) {
        expected += e;
        expected += '\n';
    }
    EXPECT_EQ(r->out, expected);
}

TEST(Cmd, ChildInheritsNoDescriptorAndNoIgnoredSignal) {
    // A descriptor this process opened without close-on-exec (as a TUN device or socket may be).
    int leaky = ::open("/dev/null", O_RDONLY);
    ASSERT_GE(leaky, 0);
    // An ignored signal stays ignored across exec, so the runner has to reset it in the child;
    // SIGPIPE is ignored here only for the length of the run.
    auto old = std::signal(SIGPIPE, SIG_IGN);
    // tr turns the sorted descriptor list into one space-separated run with no newline, so the
    // first output line is that list followed by grep's SigIgn line; grep reads its own status and
    // shows what was handed down to it.
    auto r = sh("ls /proc/self/fd/ | sort -n | tr '\\n' ' '; grep -E '^Sig(Ign|Blk):' /proc/self/status");
    std::signal(SIGPIPE, old);
    ::close(leaky);
    ASSERT_TRUE(r) << r.error().message;
    // ls itself holds one descriptor for the directory it reads; the shell's pipe ends sit on 0 and 1.
    auto first_line = r->out.substr(0, r->out.find('\n'));
    // Descriptors 0, 1 and 2 and the one ls opens must be there; a " 4 " would mean one more
    // descriptor, such as `leaky`, came through.
    EXPECT_NE(first_line.find("0 1 2 3 "), std::string::npos) << first_line;
    EXPECT_EQ(first_line.find(" 4 "), std::string::npos) << first_line;
    auto ign = r->out.find("SigIgn:\t");
    ASSERT_NE(ign, std::string::npos) << r->out;
    // SigIgn is a 16-digit hex mask in which bit n-1 is set when signal n is ignored; SigBlk must
    // be all zeros, so no signal is blocked either.
    unsigned long long ignored = std::stoull(r->out.substr(ign + 8, 16), nullptr, 16);
    EXPECT_EQ(ignored & (1ull << (SIGPIPE - 1)), 0u) << r->out;
    EXPECT_NE(r->out.find("SigBlk:\t0000000000000000"), std::string::npos) << r->out;
}

TEST(Cmd, StandardInputIsEmpty) {
    // cat copies standard input to its end; it finishes with empty output only because its input
    // reads as empty at once.
    auto r = run("/bin/cat", std::vector<std::string>{});
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->out, "");
}

TEST(Cmd, LargeOutputOnBothStreamsIsDrainedAndCapped) {
    // Both pipes fill far beyond their buffers; reading only one of them would hang the child.
    RunOptions opts;
    opts.max_output = 1000;
    // `echo done` is written only after 300000 bytes went to each stream, so the run succeeds only
    // if the runner keeps draining both pipes past the 1000-byte cap.
    auto r = sh("head -c 300000 /dev/zero >&2; head -c 300000 /dev/zero; echo done >&2", opts);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->out.size(), 1000u);
    // Each stream is cut to max_output on its own; the cap is not shared between them.
    EXPECT_EQ(r->err.size(), 1000u);
}

TEST(Cmd, HangingChildIsKilledAtTheTimeLimit) {
    RunOptions opts;
    opts.timeout = 200ms;
    // sleep 1000 would outlast the test; the 200 ms limit must end it and report Timeout instead
    // of an exit status.
    auto r = run("/bin/sleep", {"1000"}, opts);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, ErrorKind::Timeout);
}

TEST(Cmd, TheTimeLimitEndsWhatTheChildStarted) {
    // A script whose command hangs: at the limit the script and the command both go.
    test::TempDir dir;
    const std::string pid_file = dir.file("pid");
    RunOptions opts;
    opts.timeout = 300ms;
    // The background sleep's pid goes to a file before `wait`, so the test can still find that
    // process after the shell has been killed.
    auto r = sh("sleep 1000 & echo $! >" + pid_file + "; wait", opts);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, ErrorKind::Timeout);
    const std::string pid = test::read_file(pid_file);
    ASSERT_FALSE(pid.empty());
    // Killed at once; the system reaps it in its own time: gone or a zombie.
    const std::string stat = "/proc/" + pid.substr(0, pid.find('\n')) + "/stat";
    // Polls for up to 500 rounds of 10 ms, about five seconds.
    bool ended = false;
    for (int i = 0; i < 500 && !ended; ++i) {
        std::string text;
        try {
            text = test::read_file(stat);
        } catch (const std::exception&) {
        }
        // The state letter sits two characters after the last ')', since the command name in
        // parentheses may itself hold parentheses or spaces; 'Z' means killed but not yet reaped,
        // and empty or unreadable text means the process is gone.
        const auto close = text.rfind(')');
        ended = text.empty() || (close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'Z');
        if (!ended) std::this_thread::sleep_for(10ms);
    }
    EXPECT_TRUE(ended) << "the command of the script still runs";
}

TEST(Cmd, FindProgramTakesTheFirstExecutableFile) {
    const std::string_view candidates[] = {"relative/ip", "/nonexistent/ip", "/proc/self/status",
                                           "/bin",        "/bin/sh",         "/bin/true"};
    // The relative path, the missing file, the non-executable /proc file and the directory are all
    // passed over, and /bin/sh wins because it comes before /bin/true.
    EXPECT_EQ(find_program(candidates), "/bin/sh");
    const std::string_view none[] = {"/nonexistent/ip"};
    // With no usable candidate the result is an empty string, not an error.
    EXPECT_EQ(find_program(none), "");
}

}  // namespace
}  // namespace tarn::cmd
