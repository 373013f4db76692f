// The small operations the page uses around the bots: allowed external links in the default
// browser, notification sounds, the tail of a log.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "runtime/layout.h"

namespace velmora {

// A URL split the way the common URL splitters do (scheme://netloc/path?query#fragment), without
// any judgement about the parts.
struct UrlParts {
  std::string scheme;  // lower case; empty when the text has none
  std::string netloc;  // user information, host and port, as written
  std::string path;
  std::string query;
  std::string fragment;
};

// Nothing when the text cannot be split: an unbalanced bracket in the network location, a bracketed
// host that is no IPv6 address, or a network location outside ASCII (which browsers would first
// normalise into something else).
std::optional<UrlParts> split_url(std::string_view text);

// The host of a network location: user information and port dropped, IPv6 brackets removed, lower
// case. Empty when there is none.
std::string url_host(std::string_view netloc);

// The domain under which a host lies: its last two labels; an address or a one-label name as it is.
std::string registrable_domain(std::string_view host);

// The five domains that external links may go to: Telegram's two link domains, the service's own
// domain (that of the host in `api_base`), YooMoney and Google's account sign-in.
std::vector<std::string> default_external_hosts(std::string_view api_base);

// The MessageBeep type of a notification kind.
unsigned notification_beep_type(const Json& kind);

struct PageUtilsHooks {
  std::function<bool(const std::string& url)> open_url;  // default: the desktop's browser
  std::function<void(unsigned type)> beep;                // default: MessageBeep
};

class PageUtils {
 public:
  PageUtils(const Layout& layout, std::vector<std::string> allowed_hosts, PageUtilsHooks hooks = {});

  Json open_external(const Json& url);
  Json play_notification(const Json& kind);
  Json read_log(const Json& mode, const Json& max_chars);

  bool _external_url_allowed(const Json& url) const;
  const std::vector<std::string>& allowed_hosts() const { return _ALLOWED_EXTERNAL_HOSTS; }

 private:
  Layout layout_;
  std::vector<std::string> _ALLOWED_EXTERNAL_HOSTS;
  PageUtilsHooks hooks_;
};

}  // namespace velmora
