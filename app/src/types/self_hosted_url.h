// The URL of a self-hosted language-model server, checked before a key is sent to it: no
// credentials inside the URL, and plain HTTP only to this machine or a private network. The URL's
// host is read the way browsers read it (short and hex IPv4 forms, bracketed IPv6), so a public
// address written oddly is still seen as public.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace self_hosted_url {

struct SelfHostedUrlError {
  std::string code;     // "invalid_url", "credentials_not_allowed" or "insecure_url"
  std::string message;  // the fixed text shown to the user
};

// Valid: no URL, an empty one, any https URL with a host, an http URL to a local host.
std::expected<void, SelfHostedUrlError> validate(const std::optional<std::string>& url);

// True when plain HTTP may go to `host` (a host as the URL parser gives it).
bool is_local_host(std::string_view host);

// The host of an http(s) URL as the URL parser gives it (IPv4 in dotted decimal, IPv6 in
// brackets, names lower-cased), or none when the URL does not parse or has no host.
std::optional<std::string> parsed_host(std::string_view url);

}  // namespace self_hosted_url
