#include "delivery/installation.h"

#include <algorithm>
#include <atomic>
#include <map>
#include <set>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <unordered_set>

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
    const auto& resolved = resolved_folder(folder);
    if (!resolved) return std::nullopt;
    return confined(*base_, platform::resolve_below(*resolved, rel->filename()));
#endif
  }

  const std::optional<fs::path>& base() const { return base_; }

  // A folder of the list (relative, as written) resolved below the base, once per list.
  const std::optional<fs::path>& resolved_folder(const fs::path& folder) {
    auto [slot, fresh] = folders_.try_emplace(folder.native());
    if (fresh) slot->second = platform::resolve_below(*base_, folder);
    return slot->second;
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

// The full way for one confined place: whatever is in the way is looked at first, and a link
// that fails becomes a copy. `folder_ready` makes sure of the place's folder. True when it came as
// far as that folder, which then stays whether or not the file could be placed.
template <typename FolderReady>
bool place_fully(const fs::path& cache_dir, const fs::path& source, const fs::path& target, std::string_view rel_path,
                 const std::string& blob, FolderReady&& folder_ready) {
  if (!blob_present(cache_dir, blob)) return false;
  std::error_code ec;
  const auto st = fs::symlink_status(target, ec);
  if (st.type() == fs::file_type::none) return false;
  if (st.type() != fs::file_type::not_found) {
    if (ends_with(rel_path, kKeptSuffix)) return false;
    try {
      platform::remove_file(target);
    } catch (const std::exception&) {
      return false;  // a folder, or a file a running program holds open: it keeps its old content
    }
  }
  if (!folder_ready(target.parent_path())) return false;
  try {
    platform::create_hard_link(source, target);
  } catch (const std::exception&) {
    try {
      platform::copy_file_with_metadata(source, target);
    } catch (const std::exception&) {
      return true;
    }
  }
  mark_if_program(rel_path, target);
  return true;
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
  // The usual case first: nothing at the place yet, its folder there. A link only succeeds then,
  // so the result is the one the full way would give; anything else takes that way.
  if (targets.folder_made(target->parent_path())) {
    try {
      platform::create_hard_link(source, *target);
      mark_if_program(rel_path, *target);
      return;
    } catch (const std::exception&) {
    }
  }
  place_fully(layout_.BLOB_CACHE_DIR, source, *target, rel_path, blob,
              [&](const fs::path& folder) { return targets.ensure_folder(folder); });
}

#ifndef _WIN32
namespace {

// From this many files bound for folders that do not exist yet, spread over more than one of
// them, the folders are made first and filled side by side.
constexpr std::size_t kSideBySideFrom = 64;
constexpr std::size_t kLinkThreads = 4;

// A name that stands for itself inside its folder; "." and ".." resolve to other places.
bool plain_component(const fs::path& name) {
  const std::string& n = name.native();
  return !n.empty() && n != "." && n != "..";
}

}  // namespace

// A first install spends nearly all its time in one link after another, and links into different
// folders hardly wait for each other in the file system: the new folders are all made first, then
// filled side by side, each by one thread and in list order. Only a list whose result cannot depend
// on which folder is filled first goes this way: every entry a plain path without "." or "..", no
// place that another entry needs as a folder, no place that two folders share. Letter case is
// folded for these comparisons, since the folders may lie on a volume that ignores it. Files of
// folders that exist already take the one-by-one way afterwards (their places are none of the
// others'), and so do those of a folder that could not be made. False, with nothing done, when
// the list does not qualify.
bool Installation::install_in_new_folders(Targets& targets, const platform::LinkFolder& cache, const Json& files) const {
  if (files.size() < kSideBySideFrom || !targets.base()) return false;
  const fs::path& base = *targets.base();
  struct Entry {
    const std::string* rel;
    const std::string* blob;
    fs::path name;
  };
  struct Folder {
    fs::path path;
    std::vector<Entry> entries;
    bool made = false;
    bool reached = false;  // the one-by-one way would have made it too
  };
  constexpr std::size_t kElsewhere = static_cast<std::size_t>(-1);  // an existing folder, or one outside
  std::vector<Folder> folders;
  std::unordered_map<std::string, std::size_t> folder_index;  // resolved folder → its index, or kElsewhere
  std::vector<std::pair<const std::string*, const std::string*>> one_by_one;
  std::size_t in_new = 0;
  for (auto it = files.begin(); it != files.end(); ++it) {
    if (!it->is_string()) continue;
    const std::string& blob = it->get_ref<const std::string&>();
    if (!is_lower_blob_name(blob)) continue;
    const auto rel = manifest_path(it.key());
    if (!rel) continue;  // skipped either way
    for (const auto& part : *rel)
      if (!plain_component(part)) return false;
    const fs::path folder = rel->parent_path();
    if (folder.empty()) {
      one_by_one.emplace_back(&it.key(), &blob);
      continue;
    }
    const auto& resolved = targets.resolved_folder(folder);
    if (!resolved) continue;  // skipped either way
    auto [slot, fresh] = folder_index.try_emplace(resolved->native(), kElsewhere);
    if (fresh && platform::is_same_or_inside(*resolved, base) && *resolved != base) {
      std::error_code ec;
      if (fs::symlink_status(*resolved, ec).type() == fs::file_type::not_found) {
        slot->second = folders.size();
        folders.push_back({*resolved, {}});
      }
    }
    if (slot->second == kElsewhere) {
      one_by_one.emplace_back(&it.key(), &blob);
      continue;
    }
    folders[slot->second].entries.push_back({&it.key(), &blob, rel->filename()});
    ++in_new;
  }
  if (in_new < kSideBySideFrom || folders.size() < 2) return false;

  // Every folder that gets made, and those above it up to the base: no entry may be one of them,
  // nor may one folder be needed under two spellings. Those this list makes are remembered, to be
  // taken away again where nothing needed them.
  std::unordered_map<std::string, fs::path::string_type> needed;  // folded → as spelled
  const auto need = [&](const fs::path& p) {  // 1: first seen, 0: seen before, -1: another spelling
    const auto [slot, fresh] = needed.try_emplace(ascii_lower(p.native()), p.native());
    return fresh ? 1 : slot->second == p.native() ? 0 : -1;
  };
  std::unordered_map<fs::path::string_type, const Folder*> made_here;  // an ancestor: no folder of its own
  need(base);
  for (const auto& f : folders) {
    if (need(f.path) < 0) return false;
    made_here[f.path.native()] = &f;
    bool absent = true;
    for (fs::path p = f.path.parent_path(); p.native().size() > base.native().size(); p = p.parent_path()) {
      const int seen = need(p);
      if (seen < 0) return false;
      if (seen == 0) break;  // reached from an earlier folder, and everything above it with it
      std::error_code ec;
      if (absent && fs::symlink_status(p, ec).type() == fs::file_type::not_found)
        made_here.try_emplace(p.native(), nullptr);
      else
        absent = false;
    }
  }
  std::unordered_map<std::string, std::size_t> owner;  // place → the folder filling it (kElsewhere: one by one)
  const auto claim = [&](const fs::path& place, std::size_t by) {
    std::string key = ascii_lower(place.native());
    if (needed.count(key)) return false;
    const auto [slot, fresh] = owner.try_emplace(std::move(key), by);
    return fresh || slot->second == by;
  };
  for (std::size_t i = 0; i < folders.size(); ++i)
    for (const auto& e : folders[i].entries)
      if (!claim(folders[i].path / e.name, i)) return false;
  for (const auto& [rel, blob] : one_by_one)
    if (const auto place = targets(*rel); place && !claim(*place, kElsewhere)) return false;

  for (auto& f : folders) {
    std::error_code ec;
    fs::create_directories(f.path, ec);
    f.made = !ec;
  }

  const fs::path& cache_dir = layout_.BLOB_CACHE_DIR;
  const auto fill_one = [&](Folder& f) {
    std::unique_ptr<platform::LinkFolder> into;
    try {
      into = platform::LinkFolder::open(f.path);
    } catch (const std::exception&) {
    }
    for (const auto& e : f.entries) {
      try {
        const fs::path blob = path_from_utf8(*e.blob);
        const fs::path place = f.path / e.name;
        bool linked = false;
        if (into) {
          linked = platform::link_by_name(cache, blob.c_str(), *into, e.name.c_str());
        } else {
          try {
            platform::create_hard_link(cache_dir / blob, place);
            linked = true;
          } catch (const std::exception&) {
          }
        }
        if (linked) {
          f.reached = true;
          mark_if_program(*e.rel, place);
          continue;
        }
        // As the one-by-one way goes on after a failed link: the place looked up, then the full way.
        const auto target = confined(base, platform::resolve_below(f.path, e.name));
        if (!target) continue;
        if (place_fully(cache_dir, cache_dir / blob, *target, *e.rel, *e.blob, [](const fs::path& folder) {
              std::error_code ec;
              fs::create_directories(folder, ec);
              return !ec;
            }))
          f.reached = true;
      } catch (const std::exception&) {
      }
    }
  };
  std::atomic<std::size_t> next{0};
  const auto fill = [&]() noexcept {
    for (std::size_t i = next.fetch_add(1); i < folders.size(); i = next.fetch_add(1))
      if (folders[i].made) fill_one(folders[i]);
  };
  std::vector<std::thread> helpers;
  for (std::size_t t = 1; t < kLinkThreads && t < folders.size(); ++t) {
    try {
      helpers.emplace_back(fill);
    } catch (const std::exception&) {
      break;  // fewer threads; this one fills the rest
    }
  }
  fill();
  for (auto& t : helpers) t.join();

  // A folder none of whose files got as far as it (their blobs missing) is not left behind, nor
  // are the folders above it that this list made for it alone. A folder that could not be made is
  // taken back as far as it came, and its files go the one-by-one way, which makes what it makes.
  for (const auto& f : folders) {
    if (f.reached) continue;
    for (fs::path p = f.path;; p = p.parent_path()) {
      const auto it = made_here.find(p.native());
      if (it == made_here.end() || (it->second && it->second->reached)) break;
      std::error_code ec;
      if (!fs::remove(p, ec) && ec) break;  // not empty: something else is in it
    }
    if (!f.made)
      for (const auto& e : f.entries) one_by_one.emplace_back(e.rel, e.blob);
  }
  for (const auto& [rel, blob] : one_by_one) {
    try {
      install_one(targets, &cache, *rel, *blob);
    } catch (const std::exception&) {
    }
  }
  return true;
}
#endif

void Installation::_materialize_from_cache(const Json& files) noexcept {
  try {
    if (!files.is_object()) return;
    Targets targets(layout_.APP_DIR);
    const auto cache = platform::LinkFolder::open(layout_.BLOB_CACHE_DIR);
#ifndef _WIN32
    if (cache && install_in_new_folders(targets, *cache, files)) return;
#endif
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
