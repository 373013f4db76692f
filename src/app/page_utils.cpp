/*
 * Parses URLs the way a browser does and uses the result to decide which links the page may open.
 * split_url cuts the text into parts, and url_host takes the lower-case host from them.
 * _external_url_allowed accepts only https links whose host is an allowed domain or lies under
 * one, and default_external_hosts builds that list from the service origin. PageUtils also plays
 * notification beeps on a detached thread and returns the tail of a named log, answering the page
 * in JSON and catching its own failures.
 */
#include "app/page_utils.h"

#include <cmath>
#include <limits>
#include <thread>

#include "common/text.h"
#include "platform/desktop.h"
#include "platform/error.h"
#include "platform/files.h"
#include "platform/process.h"

namespace velmora {
namespace {

bool is_scheme_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '-' ||
         c == '.';
}

bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// What may stand between IPv6 brackets: an IPv6 address (hex groups, colons, an embedded IPv4
// tail) or an IPvFuture form ("v" then hex, a dot and more).
bool plausible_bracketed_host(std::string_view inside) {
  if (inside.empty()) return false;
  // IPvFuture needs at least one character between the v and the dot and at least one after it:
  // "v1.x" passes, while "v.x" and "v1." fail.
  if (inside.front() == 'v' || inside.front() == 'V') {
    const auto dot = inside.find('.');
    return dot != std::string_view::npos && dot > 1 && dot + 1 < inside.size();
  }
  // An IPv6 address has at least one colon; after that, only hex digits, colons, dots for an IPv4
  // tail and a percent sign are let through, and the groups themselves are not checked.
  if (inside.find(':') == std::string_view::npos) return false;
  for (char c : inside) {
    const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex && c != ':' && c != '.' && c != '%') return false;
  }
  return true;
}

}  // namespace

std::optional<UrlParts> split_url(std::string_view input) {
  // As browsers do: leading control characters and blanks go, and tabs and line breaks anywhere.
  std::string text;
  std::size_t start = 0;
  while (start < input.size() && static_cast<unsigned char>(input[start]) <= 0x20) ++start;
  for (std::size_t i = start; i < input.size(); ++i)
    if (input[i] != '\t' && input[i] != '\r' && input[i] != '\n') text += input[i];

  UrlParts parts;
  std::string_view rest = text;
  const auto colon = rest.find(':');
  // A scheme must start with a letter and hold only scheme characters up to the first colon;
  // otherwise the colon stays in the text, so "1a:b" has no scheme and becomes a path.
  if (colon != std::string_view::npos && colon > 0 && is_ascii_letter(rest[0])) {
    bool valid = true;
    for (std::size_t i = 0; i < colon; ++i) valid = valid && is_scheme_char(rest[i]);
    if (valid) {
      parts.scheme = ascii_lower(rest.substr(0, colon));
      rest.remove_prefix(colon + 1);
    }
  }
  // Only a "//" right after the scheme, or at the very start, opens a network location.
  if (rest.substr(0, 2) == "//") {
    rest.remove_prefix(2);
    // For http and https a browser ends the host at a backslash too, as at a slash: otherwise
    // "https://evil.example\@t.me" would count as a link to t.me and open evil.example.
    const bool web = parts.scheme == "https" || parts.scheme == "http";
    const auto end = rest.find_first_of(web ? std::string_view("/?#\\") : std::string_view("/?#"));
    parts.netloc = std::string(rest.substr(0, end));
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end);
    const bool open = parts.netloc.find('[') != std::string::npos;
    const bool close = parts.netloc.find(']') != std::string::npos;
    if (open != close) return std::nullopt;
    for (unsigned char c : parts.netloc)
      if (c >= 0x80) return std::nullopt;
    if (open) {
      // Brackets are judged in the part after the last "@", where the host stands, and there "["
      // must come before "]".
      const std::string_view hostinfo = std::string_view(parts.netloc).substr(parts.netloc.rfind('@') == std::string::npos ? 0 : parts.netloc.rfind('@') + 1);
      const auto lb = hostinfo.find('['), rb = hostinfo.find(']');
      if (lb == std::string_view::npos || rb == std::string_view::npos || rb < lb ||
          !plausible_bracketed_host(hostinfo.substr(lb + 1, rb - lb - 1)))
        return std::nullopt;
    }
  }
  // The fragment is cut off before the query, so "a?b#c?d" gives the query "b" and the fragment
  // "c?d".
  if (const auto hash = rest.find('#'); hash != std::string_view::npos) {
    parts.fragment = std::string(rest.substr(hash + 1));
    rest = rest.substr(0, hash);
  }
  if (const auto q = rest.find('?'); q != std::string_view::npos) {
    parts.query = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  parts.path = std::string(rest);
  return parts;
}

// The last "@" ends the user information, so "u@x@host:443" gives "host"; a "[" with no "]" after
// it takes the rest of the text as the host.
std::string url_host(std::string_view netloc) {
  const auto at = netloc.rfind('@');
  std::string_view hostinfo = at == std::string_view::npos ? netloc : netloc.substr(at + 1);
  std::string_view host;
  if (const auto lb = hostinfo.find('['); lb != std::string_view::npos) {
    const auto rb = hostinfo.find(']', lb);
    host = hostinfo.substr(lb + 1, rb == std::string_view::npos ? std::string_view::npos : rb - lb - 1);
  } else {
    host = hostinfo.substr(0, hostinfo.find(':'));
  }
  return ascii_lower(host);
}

// "A.B.c" becomes "b.c"; "localhost" and ".com" come back unchanged, because the last dot is
// either missing or at the very front.
std::string registrable_domain(std::string_view host) {
  std::string h = ascii_lower(host);
  const bool address = h.find(':') != std::string::npos ||
                       h.find_first_not_of("0123456789.") == std::string::npos;
  // Text with a colon (IPv6), or made only of digits and dots (IPv4), is kept whole, since its
  // last two parts name no domain.
  if (address) return h;
  const auto last = h.rfind('.');
  if (last == std::string::npos || last == 0) return h;
  const auto before = h.rfind('.', last - 1);
  return before == std::string::npos ? h : h.substr(before + 1);
}

std::vector<std::string> default_external_hosts(std::string_view api_base) {
  std::string service;
  // When api_base cannot be split or has no host, the service's own domain is left out and the
  // list has four entries.
  if (const auto parts = split_url(api_base)) service = registrable_domain(url_host(parts->netloc));
  std::vector<std::string> hosts{"t.me", "telegram.me"};
  if (!service.empty()) hosts.push_back(service);
  hosts.push_back("yoomoney.ru");
  hosts.push_back("accounts.google.com");
  return hosts;
}

unsigned notification_beep_type(const Json& kind) {
  const std::string k = text_form(kind);
  if (k == "warning") return 0x30;  // MB_ICONEXCLAMATION
  if (k == "error") return 0x10;    // MB_ICONHAND
  return 0x40;                      // MB_ICONASTERISK: "success", "info" and everything else
}

PageUtils::PageUtils(const Layout& layout, std::vector<std::string> allowed_hosts, PageUtilsHooks hooks)
    : layout_(layout), _ALLOWED_EXTERNAL_HOSTS(std::move(allowed_hosts)), hooks_(std::move(hooks)) {
  // Lower-casing here matches url_host's lower-case output, so comparisons need no case folding
  // later.
  for (auto& h : _ALLOWED_EXTERNAL_HOSTS) h = ascii_lower(h);
  if (!hooks_.open_url) hooks_.open_url = platform::open_in_browser;
  if (!hooks_.beep) hooks_.beep = platform::message_beep;
}

bool PageUtils::_external_url_allowed(const Json& url) const {
  const auto parts = split_url(text_form(url));
  if (!parts || parts->scheme != "https") return false;
  const std::string host = url_host(parts->netloc);
  if (host.empty()) return false;
  // A host matches exactly or as a subdomain: with "b.c" allowed, "a.b.c" passes because a dot
  // stands just before the suffix, while "ab.c" fails.
  for (const auto& domain : _ALLOWED_EXTERNAL_HOSTS) {
    if (host == domain) return true;
    if (host.size() > domain.size() + 1 && host.compare(host.size() - domain.size(), domain.size(), domain) == 0 &&
        host[host.size() - domain.size() - 1] == '.')
      return true;
  }
  return false;
}

Json PageUtils::open_external(const Json& url) {
  if (!_external_url_allowed(url)) return Json{{"ok", false}, {"error", "URL не разрешён"}};
  try {
    return Json{{"ok", hooks_.open_url(text_form(url))}};
  } catch (const std::exception& e) {
    return Json{{"ok", false}, {"error", platform::failure_text(e)}};
  } catch (...) {
    return Json{{"ok", false}, {"error", "не удалось открыть ссылку"}};
  }
}

Json PageUtils::play_notification(const Json& kind) {
  const unsigned type = notification_beep_type(kind);
  try {
    // The hook is copied into the thread, so the sound does not depend on this object living on;
    // the caller returns at once, and ok is true even when nothing sounds.
    std::thread([beep = hooks_.beep, type] {
      platform::set_thread_name("velmora-sound");
      try {
        beep(type);
      } catch (...) {
      }
    }).detach();
  } catch (...) {
    // No thread for the sound: the player simply hears nothing.
  }
  return Json{{"ok", true}};
}

Json PageUtils::read_log(const Json& mode, const Json& max_chars) {
  try {
    // A missing, non-numeric, non-finite or below-one size gives an empty text rather than an
    // error.
    if (!max_chars.is_number()) return "";
    const double wanted = max_chars.get<double>();
    if (!std::isfinite(wanted) || wanted < 1) return "";
    // A fraction is cut off; an absurd size is as good as "everything the file can hold".
    const std::uint64_t n = wanted >= 1e15 ? std::uint64_t{1} << 50 : static_cast<std::uint64_t>(wanted);
    // The name picks a log in the logs folder and nothing outside it.
    const std::string name = text_form(mode);
    if (name.empty() || name == "." || name == ".." || name.find_first_of("/\\:") != std::string::npos ||
        name.find('\0') != std::string::npos)
      return "";
    const auto path = layout_.LOG_DIR / path_from_utf8(name + ".log");
    std::error_code ec;
    if (!std::filesystem::is_regular_file(path, ec)) return "";
    // UTF-8 uses at most four bytes per character, so the last 4n bytes hold the last n characters
    // if the file has that many; max_chars 2.7 gives n 2 and reads 8 bytes.
    const auto bytes = platform::read_tail(path, n * 4);
    if (!bytes) return "";
    return last_chars(repair_utf8(*bytes), static_cast<std::size_t>(n));
  } catch (...) {
    return "";
  }
}

}  // namespace velmora
