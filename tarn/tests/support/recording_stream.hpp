#pragma once

#include <memory>
#include <string>
#include <vector>

#include "common/io/stream.hpp"

// A stream that passes everything to the stream under it and records what each write call handed on,
// one string per call (a vectored call's slices joined): the calls are what a TCP segment, a TLS record
// or a WebSocket frame is made of, so a test can tell bytes that left together from bytes that did not.
namespace tarn::test {

using WriteCalls = std::shared_ptr<std::vector<std::string>>;

// `vectored`: what is_write_vectored answers (the writes themselves always pass on whole).
AnyStream recording_stream(AnyStream inner, WriteCalls calls, bool vectored = false);

}  // namespace tarn::test
