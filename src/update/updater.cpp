/*
 * Checks for, downloads and hands over a launcher update. _check_and_apply_update fetches the
 * release document and reads version, url and sha256 from it, going on only when the url has the
 * expected prefix and the version is newer. It then downloads into a fresh temporary folder,
 * checks the digest, extracts into a stage folder, writes the batch script and starts it through
 * cmd.exe. A missing release, a foreign url, an older version, a digest mismatch, an escaping
 * archive or a missing executable ends the check silently. Exceptions are logged through diag, and
 * every failure path removes the temporary folder. Updater fills each setup hook the caller left
 * empty with the system one.
 */
#include "update/updater.h"

#include <random>
#include <system_error>

#include "common/text.h"
#include "platform/error.h"
#include "platform/files.h"
#include "platform/hash.h"
#include "update/version.h"

namespace velmora::update {
namespace {

namespace fs = std::filesystem;

// Failures of the updater's own that are neither network nor disk: they name their own kind in
// netdiag.log.
class UpdateError : public std::runtime_error {
 public:
  // kind_ is passed to _diag_log as the failure's kind, for example "manifest" for a sha256 that
  // is not text.
  UpdateError(std::string kind, const std::string& text) : std::runtime_error(text), kind_(std::move(kind)) {}
  const std::string& kind() const { return kind_; }

 private:
  std::string kind_;
};

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// Removes the six ASCII blank characters from both ends, so "  ABcd\n" becomes "ABcd".
std::string trimmed(std::string_view s) {
  while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_blank(s.back())) s.remove_suffix(1);
  return std::string(s);
}

struct Release {
  std::string version;  // exactly as received
  std::string url;
  std::string sha256;   // trimmed, lower-case
};

// The body is checked in order: its size while it streams in, then UTF-8, then JSON syntax, then
// an object at the top level; each failure is a TransportError of kind Json.
Json fetch_manifest(net::Transport& transport, const std::string& url) {
  net::Request request;
  request.url = url;
  request.headers = {{"Cache-Control", "no-cache"}};
  std::string body;
  net::ReplySink sink;
  using net::FailureKind;
  using net::TransportError;
  // A document beyond the size the reader accepts is not JSON; it is not waited for to its end.
  sink.on_data = [&body](std::string_view piece) {
    // Written as a subtraction so the comparison cannot overflow; body.size() never exceeds
    // max_bytes, because a piece is appended only after this check passes. With 100 bytes left, a
    // 101-byte piece throws even if it would be the last.
    if (piece.size() > json_limits::kUpdateManifest.max_bytes - body.size())
      throw TransportError(FailureKind::Json, "the release document is larger than " +
                                                  std::to_string(json_limits::kUpdateManifest.max_bytes) + " bytes");
    body.append(piece);
  };
  transport._urlopen(request, UPDATE_CHECK_TIMEOUT, sink);
  if (!is_valid_utf8(body))
    throw TransportError(FailureKind::Json, "the release document is not UTF-8 (" + std::to_string(body.size()) + " bytes)");
  auto parsed = parse_json(body, json_limits::kUpdateManifest);
  if (!parsed) throw TransportError(FailureKind::Json, "the release document is not JSON (" + std::to_string(body.size()) + " bytes)");
  if (!parsed->is_object()) throw TransportError(FailureKind::Json, "the release document is not a JSON object");
  return std::move(*parsed);
}

// Nothing when the document names no release: a field missing, null or empty.
std::optional<Release> read_release(const Json& manifest) {
  // A null value counts as a missing field, so {"url": null} yields no release.
  const auto field = [&manifest](const char* name) -> const Json* {
    auto it = manifest.find(name);
    return it == manifest.end() || it->is_null() ? nullptr : &*it;
  };
  Release release;
  // version and url are turned into text by text_form whatever their JSON type, while sha256 must
  // be a JSON string or the check fails with kind "manifest".
  if (const Json* v = field("version")) release.version = text_form(*v);
  if (const Json* u = field("url")) release.url = text_form(*u);
  if (const Json* s = field("sha256")) {
    if (!s->is_string()) throw UpdateError("manifest", "sha256 is not text but " + std::string(s->type_name()));
    release.sha256 = ascii_lower(trimmed(s->get<std::string>()));
  }
  // Any of the three empty (sha256 after trimming) means no release, not an error.
  if (release.version.empty() || release.url.empty() || release.sha256.empty()) return std::nullopt;
  return release;
}

// Tries up to 100 names made of TEMP_FOLDER_PREFIX and 8 characters from a 37-character alphabet;
// the top index is sizeof kChars - 2 because sizeof counts the terminating NUL.
fs::path make_temp_folder(const fs::path& root) {
  static constexpr char kChars[] = "abcdefghijklmnopqrstuvwxyz0123456789_";
  std::random_device device;
  std::mt19937 random(device());
  std::uniform_int_distribution<std::size_t> pick(0, sizeof kChars - 2);
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string name(TEMP_FOLDER_PREFIX);
    for (int i = 0; i < 8; ++i) name += kChars[pick(random)];
    const fs::path folder = root / path_from_utf8(name);
    // create_directory is false for a folder that exists already: someone else's attempt.
    if (fs::create_directory(folder)) return folder;
  }
  throw UpdateError("os", "no unique temporary folder in " + path_to_utf8(root));
}

// The file is opened and truncated before the request, so a failed download leaves a partial file
// inside the temporary folder, which the caller's cleanup removes.
void download(net::Transport& transport, const std::string& url, const fs::path& file) {
  auto out = platform::File::open(file, platform::File::Mode::WriteTruncate);
  net::ReplySink sink;
  sink.on_data = [&out](std::string_view piece) { out->write(piece); };
  transport._urlopen(url, UPDATE_DOWNLOAD_TIMEOUT, sink);
  out->close();
}

std::string file_sha256(const fs::path& file) {
  auto in = platform::File::open(file, platform::File::Mode::Read);
  platform::Hasher hasher(platform::HashAlgorithm::Sha256);
  std::string buffer(std::size_t{1} << 16, '\0');
  while (const std::size_t n = in->read(buffer.data(), buffer.size())) hasher.update(std::string_view(buffer.data(), n));
  return hasher.hex_digest();
}

// Errors are ignored because this runs on the failure paths, where a second exception would escape
// the handlers.
void remove_quietly(const std::optional<fs::path>& folder) {
  if (!folder) return;
  std::error_code ignored;
  fs::remove_all(*folder, ignored);
}

}  // namespace

platform::ProcessOptions script_process(const fs::path& script, const platform::Environment& environment) {
  platform::ProcessOptions options;
  options.program = platform::system_program("cmd.exe");
  // The script is named relative to its own folder, the working folder: cmd.exe would expand a
  // "%" and split at a "&" or "(" in a full path on its command line, where nothing escapes them.
  options.args = {"/c", ".\\" + path_to_utf8(script.filename())};
  options.working_dir = script.parent_path();
  options.environment = environment;
  // No output and no console window, so the script runs unseen after the launcher has exited.
  options.output = platform::Output::Null;
  options.creation_flags = CREATE_NO_WINDOW;
  return options;
}

Updater::Updater(UpdaterSetup setup) : setup_(std::move(setup)) {
  if (setup_.install_dir.empty()) setup_.install_dir = executable_dir();
  if (!setup_.code_page.encode) setup_.code_page = system_script_code_page();
  if (!setup_.start_script)
    setup_.start_script = [](const platform::ProcessOptions& options) { platform::Process::start(options); };
  if (!setup_.end_process) setup_.end_process = [] { platform::exit_process_now(0); };
}

// Splash updates are best effort: any exception from splash_stage is dropped, so a broken window
// cannot stop the update.
void Updater::stage(Window* window, std::string_view text, bool bar) {
  if (!setup_.splash_stage) return;
  try {
    setup_.splash_stage(window, Json(std::string(text)), bar);
  } catch (...) {
  }
}

void Updater::_check_and_apply_update(Window* window) {
  // Nothing happens unless layout.FROZEN is set.
  if (!setup_.layout.FROZEN) return;
  // temp stays empty until the folder exists, so the handlers below remove only a folder this call
  // created.
  std::optional<fs::path> temp;
  try {
    stage(window, STATUS_CHECKING, false);
    const Json manifest = fetch_manifest(*setup_.transport, UPDATE_MANIFEST_URL(setup_.api_base));
    const std::optional<Release> release = read_release(manifest);
    if (!release) return;
    // A url outside the prefix derived from api_base is ignored without a log entry.
    if (!release->url.starts_with(UPDATE_URL_PREFIX(setup_.api_base))) return;
    if (!is_newer(_parse_version(release->version), _parse_version(setup_.version))) return;

    stage(window, "Загружаем обновление " + release->version + "…", true);
    const fs::path install_dir = setup_.install_dir;
    // A non-empty temp_root replaces the system temporary folder.
    temp = make_temp_folder(setup_.temp_root.empty() ? fs::temp_directory_path() : setup_.temp_root);
    const fs::path zip = *temp / ARCHIVE_NAME;
    download(*setup_.transport, release->url, zip);
    // On a digest mismatch the archive is never opened; the folder is removed and the check ends
    // quietly.
    if (file_sha256(zip) != release->sha256) return remove_quietly(temp);

    stage(window, STATUS_INSTALLING, true);
    const fs::path stage_dir = *temp / STAGE_NAME;
    // The stage folder sits beside the zip inside temp, so removing temp removes both.
    fs::create_directory(stage_dir);
    if (extract_archive(zip, stage_dir, setup_.confine, setup_.limits) == ExtractOutcome::Escaping)
      return remove_quietly(temp);
    const fs::path new_exe = stage_dir / LAUNCHER_EXE;
    // The archive must hold LAUNCHER_EXE at its top level as a regular file; otherwise nothing is
    // installed.
    if (!fs::is_regular_file(new_exe)) return remove_quietly(temp);

    std::error_code ignored;
    // A log folder that cannot be created does not stop the update.
    fs::create_directories(setup_.layout.LOG_DIR, ignored);
    ScriptPaths paths;
    paths.log = setup_.layout.LOG_DIR / UPDATE_LOG_NAME;
    paths.new_exe = new_exe;
    paths.dst_exe = install_dir / LAUNCHER_EXE;
    paths.stage = stage_dir;
    paths.zip = zip;
    const fs::path script = *temp / SCRIPT_NAME;
    // Throws UnnamablePath when a path cannot be named in the code page, which the handler below
    // logs with kind "script".
    platform::write_file(script, update_script_bytes(paths, setup_.code_page));
    // Our packaged build sets no variables of its own, so the script gets the environment as it is.
    const platform::Environment environment = platform::Environment::current();
    // Starting the script is the last step that can throw; once it returns, control leaves the try
    // block and reaches end_process.
    setup_.start_script(script_process(script, environment));
  } catch (const UpdateError& e) {
    setup_.diag->_diag_log("update", e.kind(), e.what());
    remove_quietly(temp);
    return;
  } catch (const ArchiveError& e) {
    setup_.diag->_diag_log("update", "archive", e.what());
    remove_quietly(temp);
    return;
  } catch (const UnnamablePath& e) {
    setup_.diag->_diag_log("update", "script", e.what());
    remove_quietly(temp);
    return;
  } catch (const std::exception& e) {
    // This overload takes the exception itself, for failures not matched above, such as
    // filesystem_error.
    setup_.diag->_diag_log("update", e);
    remove_quietly(temp);
    return;
  } catch (...) {
    // An exception not derived from std::exception is logged with kind "error" and no text.
    setup_.diag->_diag_log("update", "error", "");
    remove_quietly(temp);
    return;
  }
  // Nothing of the launcher may run after this: the script waits for this process to be gone.
  setup_.end_process();
}

}  // namespace velmora::update
