#include "web-auth-addon/linux/desktop_entries.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <sys/stat.h>

namespace norvi::webauth::linux_desktop {
namespace {

std::string absoluteVariable(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr || value[0] != '/')
        return {};
    return value;
}

std::string underHome(const char* variable, std::string_view fallback) {
    std::string value = absoluteVariable(variable);
    if (!value.empty())
        return value;
    const std::string home = absoluteVariable("HOME");
    if (home.empty())
        return {};
    return home + "/" + std::string(fallback);
}

bool isRegularFile(const std::string& path) {
    struct stat status {};
    return ::stat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode);
}

// The absolute folders of a colon-separated list in the environment variable `name`, else
// `fallback`.
std::vector<std::string> absoluteFolders(const char* name, std::vector<std::string> fallback) {
    std::vector<std::string> folders;
    const char* value = std::getenv(name);
    std::string_view rest = value == nullptr ? std::string_view() : std::string_view(value);
    while (!rest.empty()) {
        const std::size_t colon = rest.find(':');
        const std::string_view folder = rest.substr(0, colon);
        rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
        if (!folder.empty() && folder.front() == '/')
            folders.emplace_back(folder);
    }
    return folders.empty() ? fallback : folders;
}

std::optional<std::string> readText(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    if (!file)
        return std::nullopt;
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

std::string_view trimmed(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
        text.remove_prefix(1);
    while (!text.empty() &&
           (text.back() == ' ' || text.back() == '\t' || text.back() == '\r'))
        text.remove_suffix(1);
    return text;
}

std::string unescapedString(std::string_view value) {
    std::string out;
    for (std::size_t i = 0; i < value.size(); ++i) {
        if (value[i] != '\\' || i + 1 == value.size()) {
            out += value[i];
            continue;
        }
        switch (value[++i]) {
            case 's': out += ' '; break;
            case 'n': out += '\n'; break;
            case 't': out += '\t'; break;
            case 'r': out += '\r'; break;
            case '\\': out += '\\'; break;
            default:
                // Not a string escape: left for the Exec quoting rules to read.
                out += '\\';
                out += value[i];
        }
    }
    return out;
}

// Writes `text` to `path` through a file beside it, so a reader never sees half of it.
bool writeReplacing(const std::string& path, const std::string& text) {
    const std::string temporary = path + ".norvi-new";
    {
        std::ofstream file(temporary, std::ios::binary | std::ios::trunc);
        if (!(file << text) || !file.flush())
            return false;
    }
    std::error_code error;
    std::filesystem::rename(temporary, path, error);
    return !error;
}

bool makeFolders(const std::string& path) {
    std::error_code error;
    std::filesystem::create_directories(path, error);
    return !error;
}

// The Exec argument that runs `program`: as it is when it holds nothing the Exec rules
// reserve, as xdg-open without a desktop environment reads only such a command; else quoted,
// with the quoting's and the string's escapes.
std::string execQuoted(std::string_view program) {
    const bool plain = std::all_of(program.begin(), program.end(), [](char byte) {
        return (byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') ||
               (byte >= '0' && byte <= '9') || std::string_view("/._+-,@").find(byte) !=
                                                   std::string_view::npos;
    });
    if (plain && !program.empty())
        return std::string(program);
    std::string quoted = "\"";
    for (const char byte : program) {
        // The quoting's backslash, escaped as a string: two backslashes before " ` $, four
        // for a backslash.
        if (byte == '"' || byte == '`' || byte == '$')
            quoted += "\\\\";
        else if (byte == '\\')
            quoted += "\\\\\\";
        quoted += byte;
    }
    return quoted + "\"";
}

std::vector<std::string_view> listEntries(std::string_view value) {
    std::vector<std::string_view> entries;
    while (!value.empty()) {
        const std::size_t semicolon = value.find(';');
        const std::string_view entry = trimmed(value.substr(0, semicolon));
        if (!entry.empty())
            entries.push_back(entry);
        if (semicolon == std::string_view::npos)
            break;
        value.remove_prefix(semicolon + 1);
    }
    return entries;
}

// The folders that hold desktop entries under applications/: the user's, then the system's.
std::vector<std::string> dataRoots() {
    std::vector<std::string> roots;
    if (const std::string home = dataHome(); !home.empty())
        roots.push_back(home);
    for (const std::string& dir : dataDirs())
        roots.push_back(dir);
    return roots;
}

// The first desktop entry other than ours whose MimeType names the scheme's type, in the
// user's applications first, then the system's, each folder in the order of its ids.
std::optional<std::string> otherEntryForType(const std::string& type, const std::string& ours) {
    for (const std::string& root : dataRoots()) {
        const std::filesystem::path folder = root + "/applications";
        std::vector<std::pair<std::string, std::string>> found;  // id, file
        std::error_code error;
        for (std::filesystem::recursive_directory_iterator it(folder, error), end;
             !error && it != end; it.increment(error)) {
            if (!it->is_regular_file(error) || it->path().extension() != ".desktop")
                continue;
            std::string id = it->path().lexically_relative(folder).string();
            std::replace(id.begin(), id.end(), '/', '-');
            found.emplace_back(std::move(id), it->path().string());
        }
        std::sort(found.begin(), found.end());
        for (const auto& [id, file] : found) {
            if (id == ours)
                continue;
            const std::optional<std::string> text = readText(file);
            const std::optional<std::string> types =
                text ? desktopEntryValue(*text, "MimeType") : std::nullopt;
            if (!types)
                continue;
            const std::vector<std::string_view> listed = listEntries(*types);
            if (std::find(listed.begin(), listed.end(), type) != listed.end())
                return id;
        }
    }
    return std::nullopt;
}

}  // namespace

std::string dataHome() { return underHome("XDG_DATA_HOME", ".local/share"); }
std::string configHome() { return underHome("XDG_CONFIG_HOME", ".config"); }

std::vector<std::string> dataDirs() {
    return absoluteFolders("XDG_DATA_DIRS", {"/usr/local/share", "/usr/share"});
}

std::string ourDesktopId(std::string_view scheme) {
    return "norvi-url-handler-" + std::string(scheme) + ".desktop";
}

std::string previousHandlerFile(std::string_view scheme) {
    const std::string config = configHome();
    if (config.empty())
        return {};
    return config + "/norvi/url-handlers/" + std::string(scheme) + ".previous";
}

std::optional<std::string> desktopEntryValue(std::string_view fileText, std::string_view key) {
    bool inEntryGroup = false;
    std::string_view rest = fileText;
    while (!rest.empty()) {
        const std::size_t end = rest.find('\n');
        const std::string_view line = trimmed(rest.substr(0, end));
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
        if (line.empty() || line.front() == '#')
            continue;
        if (line.front() == '[') {
            inEntryGroup = line == "[Desktop Entry]";
            continue;
        }
        if (!inEntryGroup)
            continue;
        const std::size_t equals = line.find('=');
        if (equals == std::string_view::npos || trimmed(line.substr(0, equals)) != key)
            continue;
        return unescapedString(trimmed(line.substr(equals + 1)));
    }
    return std::nullopt;
}

std::optional<std::vector<std::string>> execCommand(std::string_view execValue,
                                                    std::string_view url) {
    // Split into arguments: double quotes group, and inside them a backslash escapes " ` $ \.
    struct Argument {
        std::string text;
        bool quoted = false;
    };
    std::vector<Argument> arguments;
    std::optional<Argument> current;
    bool inQuotes = false;
    for (std::size_t i = 0; i < execValue.size(); ++i) {
        const char byte = execValue[i];
        if (inQuotes) {
            if (byte == '"') {
                inQuotes = false;
            } else if (byte == '\\' && i + 1 < execValue.size() &&
                       std::string_view("\"`$\\").find(execValue[i + 1]) != std::string_view::npos) {
                current->text += execValue[++i];
            } else {
                current->text += byte;
            }
            continue;
        }
        if (byte == ' ' || byte == '\t') {
            if (current)
                arguments.push_back(std::move(*current));
            current.reset();
            continue;
        }
        if (!current)
            current.emplace();
        if (byte == '"') {
            inQuotes = true;
            current->quoted = true;
        } else {
            current->text += byte;
        }
    }
    if (inQuotes)
        return std::nullopt;
    if (current)
        arguments.push_back(std::move(*current));

    std::vector<std::string> command;
    bool urlPlaced = false;
    for (const Argument& argument : arguments) {
        if (argument.quoted) {
            command.push_back(argument.text);
            continue;
        }
        const std::string& text = argument.text;
        if (text == "%u" || text == "%U" || text == "%f" || text == "%F") {
            // A field code cannot be the program.
            if (command.empty())
                return std::nullopt;
            if (!urlPlaced)
                command.emplace_back(url);
            urlPlaced = true;
            continue;
        }
        std::string expanded;
        for (std::size_t i = 0; i < text.size(); ++i) {
            if (text[i] != '%' || i + 1 == text.size()) {
                expanded += text[i];
            } else if (text[++i] == '%') {
                expanded += '%';
            } else if (std::string_view("uUfF").find(text[i]) != std::string_view::npos) {
                // Inside an argument (--url=%u) the URL takes the code's place.
                expanded += url;
                urlPlaced = true;
            }
            // Any other field code (%i %c %k and the old ones) stands for nothing here.
        }
        if (!expanded.empty())
            command.push_back(std::move(expanded));
    }
    if (command.empty())
        return std::nullopt;
    if (!urlPlaced)
        command.emplace_back(url);
    return command;
}

std::optional<std::string> findDesktopFile(std::string_view id) {
    if (id.empty() || id.find('/') != std::string_view::npos || id.starts_with("."))
        return std::nullopt;
    for (const std::string& root : dataRoots()) {
        const std::string folder = root + "/applications/";
        if (isRegularFile(folder + std::string(id)))
            return folder + std::string(id);
        // "vendor-app.desktop" may be applications/vendor/app.desktop.
        std::string nested(id);
        for (std::size_t dash = nested.find('-'); dash != std::string::npos;
             dash = nested.find('-', dash + 1)) {
            std::string candidate = nested;
            candidate[dash] = '/';
            if (isRegularFile(folder + candidate))
                return folder + candidate;
        }
    }
    return std::nullopt;
}

std::optional<std::string> rememberedPreviousHandler(std::string_view scheme) {
    const std::string file = previousHandlerFile(scheme);
    if (file.empty())
        return std::nullopt;
    const std::optional<std::string> text = readText(file);
    if (!text)
        return std::nullopt;
    const std::string id(trimmed(std::string_view(*text).substr(0, text->find('\n'))));
    if (id.empty() || id == ourDesktopId(scheme))
        return std::nullopt;
    return id;
}

namespace {

enum class ListEdit { always, ifListed, never };

// Makes `ours` the first default of `type` in the [Default Applications] group of the
// mimeapps.list at `path`, keeping the entries listed after it and every other line: `always`,
// or `ifListed` (a file without a default for the type is left as it is), or `never` (the file
// is only read). The entries listed before, in order, through `previouslyListed`; false when
// the file could not be written.
bool setDefault(const std::string& path, const std::string& type, const std::string& ours,
                ListEdit edit, std::vector<std::string>& previouslyListed) {
    const std::string listText = readText(path).value_or("");
    std::vector<std::string> lines;
    {
        std::string_view rest = listText;
        while (!rest.empty()) {
            const std::size_t end = rest.find('\n');
            lines.emplace_back(rest.substr(0, end));
            rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
        }
    }
    std::optional<std::size_t> groupLine;
    std::optional<std::size_t> typeLine;
    std::vector<std::string> listedHere;
    bool inGroup = false;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const std::string_view line = trimmed(lines[i]);
        if (!line.empty() && line.front() == '[') {
            inGroup = line == "[Default Applications]";
            if (inGroup && !groupLine)
                groupLine = i;
            continue;
        }
        const std::size_t equals = line.find('=');
        if (!inGroup || typeLine || equals == std::string_view::npos ||
            trimmed(line.substr(0, equals)) != type) {
            continue;
        }
        typeLine = i;
        for (const std::string_view listed : listEntries(line.substr(equals + 1)))
            listedHere.emplace_back(listed);
    }
    previouslyListed.insert(previouslyListed.end(), listedHere.begin(), listedHere.end());
    if ((!typeLine && edit == ListEdit::ifListed) || edit == ListEdit::never)
        return true;
    std::string ourLine = type + "=" + ours + ";";
    for (const std::string& listed : listedHere) {
        if (listed != ours)
            ourLine += listed + ";";
    }
    if (typeLine) {
        lines[*typeLine] = ourLine;
    } else if (groupLine) {
        lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(*groupLine) + 1, ourLine);
    } else {
        if (!lines.empty() && !trimmed(lines.back()).empty())
            lines.emplace_back();
        lines.emplace_back("[Default Applications]");
        lines.push_back(ourLine);
    }
    std::string newText;
    for (const std::string& line : lines)
        newText += line + "\n";
    return makeFolders(std::filesystem::path(path).parent_path().string()) &&
           writeReplacing(path, newText);
}

// The desktops of XDG_CURRENT_DESKTOP, lowercased, in order.
std::vector<std::string> currentDesktops() {
    std::vector<std::string> desktops;
    const char* value = std::getenv("XDG_CURRENT_DESKTOP");
    std::string_view rest = value == nullptr ? std::string_view() : std::string_view(value);
    while (!rest.empty()) {
        const std::size_t colon = rest.find(':');
        std::string name(rest.substr(0, colon));
        rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
        std::transform(name.begin(), name.end(), name.begin(), [](char byte) {
            return byte >= 'A' && byte <= 'Z' ? char(byte - 'A' + 'a') : byte;
        });
        if (!name.empty() && name.find('/') == std::string::npos)
            desktops.push_back(std::move(name));
    }
    return desktops;
}

// The Exec argument that runs `program`. A path that needs quoting is reached through a link
// of ours whose path needs none where the data folder allows, as xdg-open without a desktop
// environment cannot run a quoted command.
std::string execProgram(const std::string& data, std::string_view scheme,
                        const std::string& program) {
    std::string quoted = execQuoted(program);
    if (quoted == program)
        return quoted;
    const std::string link = data + "/norvi/url-handlers/" + std::string(scheme);
    if (execQuoted(link) != link || !makeFolders(data + "/norvi/url-handlers"))
        return quoted;
    const std::string fresh = link + ".new";
    std::error_code error;
    std::filesystem::remove(fresh, error);
    std::filesystem::create_symlink(program, fresh, error);
    if (error)
        return quoted;
    std::filesystem::rename(fresh, link, error);
    if (error) {  // something else is in the link's place (a folder)
        std::filesystem::remove(fresh, error);
        return quoted;
    }
    return link;
}

}  // namespace

bool registerHandler(std::string_view scheme, const std::string& handlerProgram) {
    const std::string data = dataHome();
    const std::string config = configHome();
    if (data.empty() || config.empty())
        return false;
    const std::string ours = ourDesktopId(scheme);
    const std::string type = "x-scheme-handler/" + std::string(scheme);

    const std::string applications = data + "/applications";
    const std::string entry = "[Desktop Entry]\nType=Application\nName=Norvi sign-in (" +
                              std::string(scheme) + ")\nNoDisplay=true\nExec=" +
                              execProgram(data, scheme, handlerProgram) + " " +
                              std::string(scheme) + " %u\nMimeType=" + type + ";\n";
    if (!makeFolders(applications) || !writeReplacing(applications + "/" + ours, entry))
        return false;

    // The desktop's own lists come before mimeapps.list: a default for the type in one of them
    // becomes ours too. The entries listed before ours, in the order they counted.
    std::vector<std::string> listed;
    for (const std::string& desktop : currentDesktops()) {
        if (!setDefault(config + "/" + desktop + "-mimeapps.list", type, ours, ListEdit::ifListed,
                        listed)) {
            return false;
        }
    }
    if (!setDefault(config + "/mimeapps.list", type, ours, ListEdit::always, listed))
        return false;
    // The system's defaults (XDG_CONFIG_DIRS) count after the user's; they are only read.
    for (const std::string& folder : absoluteFolders("XDG_CONFIG_DIRS", {"/etc/xdg"})) {
        for (const std::string& desktop : currentDesktops())
            setDefault(folder + "/" + desktop + "-mimeapps.list", type, ours, ListEdit::never, listed);
        setDefault(folder + "/mimeapps.list", type, ours, ListEdit::never, listed);
    }

    // Ours already default: the handler remembered before stays. Else the first entry listed
    // that is installed (or the first listed), else another entry for the type.
    if (!listed.empty() && listed.front() == ours)
        return true;
    std::optional<std::string> previous;
    for (const std::string& id : listed) {
        if (id != ours && findDesktopFile(id)) {
            previous = id;
            break;
        }
    }
    if (!previous && !listed.empty())
        previous = listed.front();
    if (!previous)
        previous = otherEntryForType(type, ours);
    const std::string previousFile = previousHandlerFile(scheme);
    if (previous) {
        return makeFolders(std::filesystem::path(previousFile).parent_path().string()) &&
               writeReplacing(previousFile, *previous + "\n");
    }
    std::error_code error;
    std::filesystem::remove(previousFile, error);
    return true;
}

}  // namespace norvi::webauth::linux_desktop
