#pragma once
// The administrator's list of the web origins that may use the service, read once at start:
//   Windows: the multi-string value AllowedOrigins under HKLM\Software\Policies\quillane, which
//            Group Policy writes (packaging/windows/quillane.admx);
//   elsewhere: the file /etc/quillane/allowed-origins, one origin per line, "#" starting a comment.
// No list means every origin, as without this feature. A list that exists but cannot be read
// allows no origin.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "http/origin_policy.h"

namespace quillane::service {

// A list's entries as written, where they come from, and why the list could not be read (empty
// when it could).
struct OriginList {
    std::string source;
    std::vector<std::string> entries;
    std::string failure;
};

// The administrator's list of this platform; nothing when none is set.
std::optional<OriginList> administratorOriginList();

// A list file: its lines, without "#" comments, blanks around them and empty lines. Nothing when
// the file does not exist.
std::optional<OriginList> readOriginListFile(const std::string& path);

// The policy the service runs under: the administrator's list, or, for tests only and only where
// the administrator set none, the list file that QUILLANE_TEST_ALLOWED_ORIGINS names (any list is
// narrower than none, so the setting cannot widen what an administrator allowed). Logs the origins
// it allows and every malformed entry, which it ignores; logs nothing when there is no list.
http::OriginPolicy loadOriginPolicy(std::uint16_t port);

// The two halves of loadOriginPolicy: the list it runs under (nothing for none), read once, and the
// policy of that list.
std::optional<OriginList> originListInForce();
http::OriginPolicy originPolicyOf(const std::optional<OriginList>& list, std::uint16_t port);

}  // namespace quillane::service
