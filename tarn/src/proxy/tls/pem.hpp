#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

// Certificates from PEM text (RFC 7468), for the trust anchors of a TLS outbound.
namespace tarn::proxy::tls {

// The DER bytes of every CERTIFICATE section of `text`, in order. The text is read line by line:
// "-----BEGIN LABEL-----" opens a section, "-----END LABEL-----" closes it, the lines between (white
// space trimmed) are joined and decoded as standard base64. Sections with any other label (private
// keys among them) are skipped; lines outside sections are ignored. Errors: a line that is not UTF-8, a
// BEGIN line without its closing dashes, a body that is not base64, the end of the text inside a
// section. The bytes are not checked to be certificates here.
[[nodiscard]] std::expected<std::vector<std::vector<std::uint8_t>>, std::string> pem_certificates(
    std::string_view text);

// `name` as a DNS name for the server name indication and the certificate check, in lower case; empty
// when it is none: at most 253 characters (one trailing dot allowed and not counted), labels of 1 to
// 63 letters, digits, hyphens and underscores that neither begin nor end with a hyphen, the last label
// not all digits. IP address texts are never DNS names.
std::string checked_dns_name(std::string_view name);

}  // namespace tarn::proxy::tls
