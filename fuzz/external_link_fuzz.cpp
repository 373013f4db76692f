// The external-link check: a URL it allows goes, in a browser, to a host on the list or below
// one. The browser's view is worked out here on its own, after the URL standard's rules for
// https: tabs and line breaks dropped, backslashes as slashes, the host up to the first of
// "/\?#", user information up to the last "@", percent escapes in the host decoded.
#include "app/page_utils.h"
#include "fuzz_support.h"

using namespace velmora;

namespace {

std::optional<std::string> browser_host(std::string_view input) {
  std::string text;
  std::size_t start = 0, end = input.size();
  while (start < end && static_cast<unsigned char>(input[start]) <= 0x20) ++start;
  while (end > start && static_cast<unsigned char>(input[end - 1]) <= 0x20) --end;
  for (std::size_t i = start; i < end; ++i)
    if (input[i] != '\t' && input[i] != '\r' && input[i] != '\n') text += input[i];
  const auto colon = text.find(':');
  if (colon == std::string::npos) return std::nullopt;
  std::string scheme = text.substr(0, colon);
  for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (scheme != "https") return std::nullopt;
  std::size_t i = colon + 1;
  while (i < text.size() && (text[i] == '/' || text[i] == '\\')) ++i;
  const std::string authority = text.substr(i, text.find_first_of("/\\?#", i) - i);
  std::string hostport = authority.substr(authority.rfind('@') == std::string::npos ? 0 : authority.rfind('@') + 1);
  std::string host = hostport[0] == '[' ? hostport.substr(0, hostport.find(']') + 1) : hostport.substr(0, hostport.find(':'));
  std::string decoded;
  for (std::size_t k = 0; k < host.size(); ++k) {
    if (host[k] == '%' && k + 2 < host.size() && std::isxdigit(static_cast<unsigned char>(host[k + 1])) &&
        std::isxdigit(static_cast<unsigned char>(host[k + 2]))) {
      decoded += static_cast<char>(std::stoi(host.substr(k + 1, 2), nullptr, 16));
      k += 2;
    } else {
      decoded += host[k];
    }
  }
  for (char& c : decoded) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return decoded;
}

bool on_list(const std::string& host, const std::vector<std::string>& list) {
  for (const auto& d : list)
    if (host == d || (host.size() > d.size() && host.ends_with("." + d))) return true;
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const Layout layout = [] {
    Layout::Options o;
    o.kind = LayoutKind::Packaged;
    o.here = fuzz::scratch();
    o.app_dir = fuzz::scratch() / "app";
    return Layout::make(o);
  }();
  static const std::vector<std::string> hosts = default_external_hosts("https://api.velmora.app");
  static const PageUtils utils(layout, hosts, PageUtilsHooks{.open_url = [](const std::string&) { return false; },
                                                             .beep = [](unsigned) {}});
  const std::string url(fuzz::text_of(data, size));
  if (!utils._external_url_allowed(url)) return 0;
  const auto host = browser_host(url);
  fuzz::check(host && on_list(*host, hosts), "an allowed URL whose host a browser finds elsewhere", url);
  return 0;
}
