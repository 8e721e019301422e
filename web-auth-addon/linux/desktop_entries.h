#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The user's desktop settings the Linux sign-in reads and writes: the XDG folders, desktop
// entries and mimeapps.list.
namespace norvi::webauth::linux_desktop {

// $XDG_DATA_HOME, else ~/.local/share; $XDG_CONFIG_HOME, else ~/.config. Empty when neither the
// variable nor HOME is set (or they are not absolute paths).
std::string dataHome();
std::string configHome();
// $XDG_DATA_DIRS (absolute entries only), else /usr/local/share and /usr/share.
std::vector<std::string> dataDirs();

// The id of our desktop entry for `scheme`, and the file that remembers the handler that was
// default before ours.
std::string ourDesktopId(std::string_view scheme);
std::string previousHandlerFile(std::string_view scheme);

// The value of `key` in the [Desktop Entry] group of a desktop file's text, unescaped as a
// string value (\s, \n, \t, \r, \\).
std::optional<std::string> desktopEntryValue(std::string_view fileText, std::string_view key);

// The command of a desktop entry's Exec value run for `url`: quoted arguments split, %u %U %f
// %F replaced by the URL (appended when the command has none), %% made %, other field codes
// dropped. Nothing for an empty command or unbalanced quotes.
std::optional<std::vector<std::string>> execCommand(std::string_view execValue,
                                                    std::string_view url);

// The file of desktop id `id` in dataHome()/applications, then each of dataDirs(); a "-" in the
// id also stands for a subfolder separator, as the id is formed from the file's path.
std::optional<std::string> findDesktopFile(std::string_view id);

// The desktop id remembered as default before ours for `scheme`, if any.
std::optional<std::string> rememberedPreviousHandler(std::string_view scheme);

// Makes our desktop entry, whose command is `handlerProgram <scheme> %u`, the user's default
// handler of x-scheme-handler/<scheme>: writes the entry to dataHome()/applications and the
// default to configHome()/mimeapps.list (other lines and groups kept), and remembers the
// handler that was default before ours (or, without one, another entry naming the scheme) in
// previousHandlerFile(). When ours is already default the remembered handler stays. False when
// a folder or file could not be written.
bool registerHandler(std::string_view scheme, const std::string& handlerProgram);

}  // namespace norvi::webauth::linux_desktop
