#pragma once

// Controls of the stand-in core (libtarn_ffi_fake.so). The stand-in implements the eight C entry points
// of tarn.h: a run registers its runtime id and blocks until tarn_shutdown for that id, then returns 0;
// a run for an id that is registered already is refused with 7; a configuration text that begins with
// "fail:" ends the run at once with 2, as a core that cannot read it; one that begins with "slowstop:<ms>"
// takes that many milliseconds after its shutdown before it ends. Every call is written to a journal,
// kept in memory and, when TARN_FAKE_LOG names a file, appended there one line each:
//   run <id> <text as a JSON string>
//   env TUN_AUTO=<v> DEFAULT_TUN_NAME=<v> SSL_CERT_DIR=<v> SSL_CERT_FILE=<v>
//   holding <id> | registered <id> | refused <id> 7 | fail <id> 2 | ended <id> <code>
//   shutdown <id> true|false

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace tarn::fake {

std::vector<std::string> journal();
void clear_journal();

// While on, every run waits before it registers its runtime (after writing "holding <id>") until
// hold_starts(false).
void hold_starts(bool on);

// Lines of the journal that begin with the prefix.
std::size_t count_lines(std::string_view prefix);
// Waits until at least `count` journal lines begin with the prefix; false when `limit` passes first.
bool wait_for_lines(std::string_view prefix, std::size_t count = 1,
                    std::chrono::milliseconds limit = std::chrono::seconds(30));

}  // namespace tarn::fake
