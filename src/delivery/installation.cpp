#include "delivery/installation.h"

#include <algorithm>
#include <map>
#include <set>
#include <system_error>

#include "common/text.h"
#include "delivery/blob_name.h"
#include "platform/files.h"
#include "platform/links.h"
#include "platform/paths.h"
#include "runtime/modes.h"

namespace velmora::delivery {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kKeptSuffix = "_targets.json";
constexpr std::string_view kPartSuffix = ".part";
constexpr std::string_view kProgramSuffix = ".exe";

bool ends_with(std::string_view text, std::string_view tail) {
  return text.size() >= tail.size() && text.substr(text.size() - tail.size()) == tail;
}

}  // namespace

namespace {

// A manifest path as a path of this system; nothing for text that can never be a path here.
std::optional<fs::path> manifest_path(std::string_view rel_path) {
  if (!is_valid_utf8(rel_path)) return std::nullopt;
  std::string rel(rel_path);
#ifdef _WIN32
  const auto separator = [](char c) { return c == '/' || c == '\\'; };
  if (rel.size() >= 2 && separator(rel[0]) && separator(rel[1])) return std::nullopt;
#else
  // Manifests are written for Windows; a backslash there is a separator, never part of a name.
  std::replace(rel.begin(), rel.end(), '\\', '/');
#endif
  return path_from_utf8(rel);
}

std::optional<fs::path> confined(const fs::path& resolved_base, const std::optional<fs::path>& resolved) {
  if (!resolved || !platform::is_same_or_inside(*resolved, resolved_base)) return std::nullopt;
  return resolved;
}

}  // namespace

std::optional<fs::path> _safe_target(const fs::path& base, std::string_view rel_path) {
  const auto rel = manifest_path(rel_path);
  if (!rel) return std::nullopt;
  const auto resolved_base = platform::resolve_path(base);
  if (!resolved_base) return std::nullopt;
  return confined(*resolved_base, platform::resolve_below(*resolved_base, *rel));
}

// _safe_target for many paths below one base: the base is resolved once, and each folder of the
// list once, which is what makes laying out thousands of files cheap. The result is the same.
class Installation::Targets {
 public:
  explicit Targets(const fs::path& base) : base_(platform::resolve_path(base)) {}

  std::optional<fs::path> operator()(std::string_view rel_path) {
    if (!base_) return std::nullopt;
    const auto rel = manifest_path(rel_path);
    if (!rel) return std::nullopt;
#ifdef _WIN32
    return confined(*base_, platform::resolve_below(*base_, *rel));
#else
    const fs::path folder = rel->parent_path();
    if (folder.empty()) return confined(*base_, platform::resolve_below(*base_, *rel));
    auto [slot, fresh] = folders_.try_emplace(folder.native());
    if (fresh) slot->second = platform::resolve_below(*base_, folder);
    if (!slot->second) return std::nullopt;
    return confined(*base_, platform::resolve_below(*slot->second, rel->filename()));
#endif
  }

  // The place a link goes when its folder is one this list made and its name is a plain one: no
  // look-up of the name first, since a link is only made where nothing is, and there the name
  // resolves to itself. Anything already at the place fails the link and takes the full way.
  std::optional<fs::path> fresh_place(std::string_view rel_path, const fs::path** folder_out = nullptr) {
#ifdef _WIN32
    (void)rel_path;
    (void)folder_out;
    return std::nullopt;
#else
    if (!base_) return std::nullopt;
    const auto rel = manifest_path(rel_path);
    if (!rel) return std::nullopt;
    const fs::path folder = rel->parent_path();
    const fs::path name = rel->filename();
    const std::string& leaf = name.native();
    if (folder.empty() || leaf.empty() || leaf == "." || leaf == ".." || leaf.find('\0') != std::string::npos)
      return std::nullopt;
    // Only folders of places that passed confinement are ever made, so one made is inside.
    const auto slot = folders_.find(folder.native());
    if (slot == folders_.end() || !slot->second || !folder_made(*slot->second)) return std::nullopt;
    if (folder_out) *folder_out = &*slot->second;
    return *slot->second / name;
#endif
  }

  // The shortest way, for the files after the first few of a folder: the folder as written in
  // the list (everything before the last separator) leads straight to the open folder a link by
  // fresh_place already went into, and the plain name is linked there with nothing built or
  // walked. Nothing when the entry does not qualify; the caller then takes fresh_place.
  struct Quick {
    platform::LinkFolder* folder;
    std::string_view written_folder, name;
  };
  std::optional<Quick> quick_place(std::string_view rel_path) {
#ifdef _WIN32
    (void)rel_path;
    return std::nullopt;
#else
    const auto cut = rel_path.find_last_of("/\\");
    if (cut == std::string_view::npos) return std::nullopt;
    const std::string_view written = rel_path.substr(0, cut), name = rel_path.substr(cut + 1);
    if (name.empty() || name == "." || name == ".." || name.find('\0') != std::string_view::npos) return std::nullopt;
    const auto it = quick_.find(written);
    if (it == quick_.end() || !it->second || !is_valid_utf8(name)) return std::nullopt;
    return Quick{it->second.get(), written, name};
#endif
  }

  // Remembers the open folder behind a folder as written, once a link went into it the
  // fresh_place way. A folder that cannot be opened, or one past the limit of open folders, is
  // remembered as having none, so it is not tried again.
  void remember_quick(std::string_view rel_path, const fs::path& folder) {
#ifdef _WIN32
    (void)rel_path;
    (void)folder;
#else
    const auto cut = rel_path.find_last_of("/\\");
    if (cut == std::string_view::npos) return;
    const std::string written(rel_path.substr(0, cut));
    if (quick_.count(written)) return;
    std::unique_ptr<platform::LinkFolder> open;
    if (open_folders_ < kOpenFolders) open = platform::LinkFolder::open(folder);
    if (open) ++open_folders_;
    quick_.emplace(written, std::move(open));
#endif
  }

  // True when this list already made (or found) the folder.
  bool folder_made(const fs::path& folder) const { return made_.count(folder.native()) != 0; }

  // Creates the folder once per list; false when it cannot be made.
  bool ensure_folder(const fs::path& folder) {
    if (made_.count(folder.native())) return true;
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) return false;
    made_.insert(folder.native());
    return true;
  }

 private:
  std::optional<fs::path> base_;
  std::map<fs::path::string_type, std::optional<fs::path>> folders_;
  std::set<fs::path::string_type> made_;
  // Open folders cost a descriptor each; past this many, links take the way with paths.
  static constexpr std::size_t kOpenFolders = 256;
  std::size_t open_folders_ = 0;
  std::map<std::string, std::unique_ptr<platform::LinkFolder>, std::less<>> quick_;
};

Installation::Installation(const Layout& layout) : layout_(layout) {}

namespace {

// A bot program arrives as "<name>.exe"; where a file's mode decides what may run (the Linux
// build of the packaged layout), it needs its execute bits.
void mark_if_program(std::string_view rel_path, const fs::path& target) {
  if (!ends_with(rel_path, kProgramSuffix)) return;
  try {
    platform::mark_executable(target);
  } catch (const std::exception&) {
  }
}

}  // namespace

void Installation::install_one(Targets& targets, const platform::LinkFolder* cache, const std::string& rel_path,
                               const std::string& blob) const {
  if (!is_lower_blob_name(blob)) return;
  // A blob name is plain ASCII, the same in every encoding of a path.
  if (cache) {
    if (const auto quick = targets.quick_place(rel_path)) {
      const fs::path name = path_from_utf8(quick->name);
      if (platform::link_by_name(*cache, fs::path(blob).c_str(), *quick->folder, name.c_str())) {
        if (ends_with(rel_path, kProgramSuffix)) mark_if_program(rel_path, quick->folder->path() / name);
        return;
      }
    }
  }
  const fs::path source = layout_.BLOB_CACHE_DIR / path_from_utf8(blob);
  const fs::path* folder = nullptr;
  if (const auto place = targets.fresh_place(rel_path, &folder)) {
    try {
      platform::create_hard_link(source, *place);
      mark_if_program(rel_path, *place);
      if (cache && folder) targets.remember_quick(rel_path, *folder);
      return;
    } catch (const std::exception&) {
    }
  }
  const auto target = targets(rel_path);
  if (!target) return;
  bool placed = false;
  // The usual case first: nothing at the place yet, its folder there. A link only succeeds then,
  // so the result is the one the steps below would give; anything else takes those steps.
  if (targets.folder_made(target->parent_path())) {
    try {
      platform::create_hard_link(source, *target);
      placed = true;
    } catch (const std::exception&) {
    }
  }
  if (!placed) {
    if (!blob_present(layout_.BLOB_CACHE_DIR, blob)) return;
    std::error_code ec;
    const auto st = fs::symlink_status(*target, ec);
    if (st.type() == fs::file_type::none) return;
    if (st.type() != fs::file_type::not_found) {
      if (ends_with(rel_path, kKeptSuffix)) return;
      try {
        platform::remove_file(*target);
      } catch (const std::exception&) {
        return;  // a folder, or a file a running program holds open: it keeps its old content
      }
    }
    if (!targets.ensure_folder(target->parent_path())) return;
    try {
      platform::create_hard_link(source, *target);
      placed = true;
    } catch (const std::exception&) {
    }
  }
  if (!placed) {
    try {
      platform::copy_file_with_metadata(source, *target);
      placed = true;
    } catch (const std::exception&) {
    }
  }
  if (placed) mark_if_program(rel_path, *target);
}

void Installation::_materialize_from_cache(const Json& files) noexcept {
  try {
    if (!files.is_object()) return;
    Targets targets(layout_.APP_DIR);
    const auto cache = platform::LinkFolder::open(layout_.BLOB_CACHE_DIR);
    for (const auto& [path, blob] : files.items()) {
      if (!blob.is_string()) continue;
      try {
        install_one(targets, cache.get(), path, blob.get_ref<const std::string&>());
      } catch (const std::exception&) {
      }
    }
  } catch (...) {
  }
}

void Installation::_mark_installed(std::string_view mode, const std::string& revision,
                                   const std::vector<std::string>& hashes) noexcept {
  try {
    std::lock_guard lock(installed_lock_);
    Json map = _installed_map();
    std::vector<std::string> names = hashes;
    std::sort(names.begin(), names.end());
    names.erase(std::unique(names.begin(), names.end()), names.end());
    Json record = Json::object();
    record["revision"] = revision;
    record["hashes"] = names;
    map[std::string(mode)] = std::move(record);
    fs::create_directories(layout_.APP_DIR);
    platform::write_file_atomic(layout_.INSTALLED_FILE, dump_json(map));
  } catch (...) {
  }
}

Json Installation::_installed_map() const {
  const auto text = platform::read_file(layout_.INSTALLED_FILE, json_limits::kInstalledFile.max_bytes + 1);
  if (!text) return Json::object();
  auto map = parse_json(*text, json_limits::kInstalledFile);
  if (!map || !map->is_object()) return Json::object();
  return std::move(*map);
}

std::optional<std::string> Installation::_installed_revision(std::string_view mode) const {
  const Json map = _installed_map();
  const auto it = map.find(std::string(mode));
  if (it == map.end() || !it->is_object() || it->empty()) return std::nullopt;
  const auto rev = it->find("revision");
  if (rev == it->end() || rev->is_null()) return std::nullopt;
  return rev->is_string() ? rev->get<std::string>() : text_form(*rev);
}

bool Installation::_bot_ready(std::string_view mode) const {
  const auto program = bot_script(mode);
  if (!program) return false;
  std::error_code ec;
  const bool program_there = fs::exists(layout_._bot_path(*program), ec);
  if (!layout_.FROZEN) return program_there;
  if (!program_there) return false;
  const Json map = _installed_map();
  const auto it = map.find(std::string(mode));
  return it != map.end() && it->is_object() && !it->empty();
}

void Installation::_gc_cache() noexcept {
  try {
    std::error_code ec;
    if (!fs::exists(layout_.BLOB_CACHE_DIR, ec)) return;
    std::set<std::string> keep;
    const Json map = _installed_map();
    for (const auto& [mode, record] : map.items()) {
      if (!record.is_object()) continue;
      const auto hashes = record.find("hashes");
      if (hashes == record.end() || !hashes->is_array()) continue;
      for (const auto& h : *hashes)
        if (h.is_string()) keep.insert(h.get<std::string>());
    }
    for (const auto& entry : fs::directory_iterator(layout_.BLOB_CACHE_DIR)) {
      const auto st = entry.symlink_status(ec);
      if (ec || st.type() != fs::file_type::regular) continue;
      std::string name = path_to_utf8(entry.path().filename());
      if (ends_with(name, kPartSuffix)) name.resize(name.size() - kPartSuffix.size());
      if (keep.count(name)) continue;
      try {
        platform::remove_file(entry.path());
      } catch (const std::exception&) {
      }
    }
  } catch (...) {
  }
}

}  // namespace velmora::delivery
