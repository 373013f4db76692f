// What the desktop offers every program: the user's default browser and the system's sounds.
#pragma once

#include <filesystem>
#include <string>

namespace velmora::platform {

// Hands the URL, exactly as given, to the desktop's open action for it (the default browser).
// True when the hand-over reports success, false when it reports failure; throws OsError when it
// cannot be attempted at all.
bool open_in_browser(const std::string& url);

// Plays the system sound assigned to a MessageBeep type (0x10, 0x30, 0x40, ...). Best effort: the
// system may play nothing, and no failure is reported.
void message_beep(unsigned type);

// A modal message box with no owner window (MessageBoxW with the given type). Where there is no
// such facility the text goes to standard error. Returns once the box is closed.
void show_message_box(const std::string& caption, const std::string& text, unsigned type);

// The user's desktop folder: on Windows the Desktop known folder; elsewhere the XDG desktop
// folder (user-dirs.dirs, then XDG_DESKTOP_DIR) when it exists, else the home folder. Throws
// OsError when Windows cannot name it.
std::filesystem::path desktop_folder();

// Opens the folder of `file` in the file manager with the file selected where the desktop can
// (Windows: SHOpenFolderAndSelectItems; elsewhere the desktop's handler for the folder, xdg-open).
// Best effort: false when it could not be handed over.
bool show_in_folder(const std::filesystem::path& file);

// The system's name and version as it reports them ("Windows 10.0.19045", "Linux 6.1.0 x86_64").
std::string system_version();

}  // namespace velmora::platform
