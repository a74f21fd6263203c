#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "config.pb.h"

// Helpers of the conversion tests: the asset directory of the test process, readable forms of the
// converted model, and domain-list fixtures.
namespace tarn::config::test {

// The ASSET_LOCATION of this process: a fresh temporary directory set before main (unless the
// environment already names one), removed at exit.
const std::string& asset_dir();

// Plain conf text through the parser and the conversion; a conversion error fails the test.
Config convert(std::string_view text);

// One line per outbound: "tag protocol { decoded settings }", or "tag protocol" without settings.
std::vector<std::string> outbound_lines(const Config& c);
// One line per inbound: "tag protocol address:port { decoded settings }".
std::vector<std::string> inbound_lines(const Config& c);
// One line per rule: "{ target_tag: ... }".
std::vector<std::string> rule_lines(const Config& c);
// The debug text of a message without its type name: "{ field: value ... }".
std::string body(const google::protobuf::Message& m);

// Writes the domain-list file at `path` from a SiteGroupList in protobuf text form (protoc --encode).
void write_site_dat(const std::string& path, const std::string& text_proto);

}  // namespace tarn::config::test
