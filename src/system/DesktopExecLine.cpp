/*
 * Splits an Exec value into arguments in one pass over its characters, tracking quotes and whether
 * the current argument holds anything. Field codes are filled in from the entry. Each error
 * returns early with empty `arguments` and a message, so a partly built list is never returned.
 */
#include "system/DesktopExecLine.h"

namespace orvessa {
namespace {

DesktopExecLine failure(std::string error) { return {{}, std::move(error)}; }

bool isRemovedFieldCode(char code) {
  switch (code) {
    case 'f': case 'F': case 'u': case 'U':
    case 'd': case 'D': case 'n': case 'N': case 'v': case 'm':
      return true;
    default:
      return false;
  }
}

bool isQuotedEscape(char c) { return c == '"' || c == '`' || c == '$' || c == '\\'; }

}  // namespace

DesktopExecLine DesktopExecLine::parse(std::string_view exec, const DesktopEntry& entry) {
  std::vector<std::string> arguments;
  std::string current;
  bool inArgument = false;   // something (text or quotes) belongs to the current argument
  bool hasContent = false;   // the current argument is more than removed field codes
  bool inQuotes = false;

  // An argument made only of removed codes, such as "%U", is dropped rather than passed as "".
  auto finishArgument = [&] {
    if (inArgument && hasContent) arguments.push_back(current);
    current.clear();
    inArgument = hasContent = false;
  };

  for (std::size_t i = 0; i < exec.size(); ++i) {
    const char c = exec[i];
    // Only a space separates arguments; a tab stays inside one. A run of spaces adds no empty
    // arguments.
    if (!inQuotes && c == ' ') {
      finishArgument();
      continue;
    }
    inArgument = true;
    if (c == '"') {
      inQuotes = !inQuotes;
      // `""` gives an empty argument, and `"a b"` gives one argument that contains a space.
      hasContent = true;  // "" is an empty argument, not nothing
      continue;
    }
    // Inside quotes, `"a\"b"` gives a"b. A backslash before any other character, or outside
    // quotes, is kept as written.
    if (inQuotes && c == '\\' && i + 1 < exec.size() && isQuotedEscape(exec[i + 1])) {
      current += exec[++i];
      hasContent = true;
      continue;
    }
    if (c != '%') {
      current += c;
      hasContent = true;
      continue;
    }
    if (i + 1 == exec.size()) return failure("incomplete field code at the end of the Exec line");
    const char code = exec[++i];
    // A removed code adds no content: "%f" alone vanishes, while "x%f" stays "x".
    if (isRemovedFieldCode(code)) continue;
    switch (code) {
      case '%':
        current += '%';
        hasContent = true;
        break;
      case 'c':
        current += entry.name;
        hasContent = true;
        break;
      case 'k':
        current += entry.location.string();
        hasContent = true;
        break;
      case 'i': {
        // With no icon, %i adds nothing.
        if (entry.icon.empty()) break;
        // %i standing alone, as in "prog %i", gives "prog", "--icon", "<icon>". Inside other text
        // or quotes the icon is spliced in as text.
        const bool standalone = !inQuotes && current.empty() && !hasContent &&
                                (i + 1 == exec.size() || exec[i + 1] == ' ');
        if (standalone) {
          arguments.push_back("--icon");
          // The icon becomes the current argument, which the next space or the end of the line
          // pushes.
          current = entry.icon;
        } else {
          current += entry.icon;
        }
        hasContent = true;
        break;
      }
      default:
        // An unknown code such as "%z" rejects the whole Exec line.
        return failure(std::string("unknown field code %") + code + " in the Exec line");
    }
  }
  if (inQuotes) return failure("unterminated quote in the Exec line");
  finishArgument();
  // "%U" alone, or a blank value, names no program.
  if (arguments.empty()) return failure("the Exec line names no program");
  return {std::move(arguments), {}};
}

}  // namespace orvessa
