/*
 * Turns a program's arguments into options and operands by the table in its Spec, or into an exit
 * status once the answer or error is printed. The whole list is scanned for help and version
 * first, then walked once from left to right, and the first error ends the walk. Options are
 * stored under their long name whichever spelling was used, so lookups need only that name.
 */
#include "cli/args.h"

#include <algorithm>

namespace cli {

namespace {

// The dash form must match too: an option declared as "-ngl" is not found as "--ngl". The pointer
// leads into spec.options, so it lasts only as long as that vector is left alone.
const Option* find_long(const Spec& spec, std::string_view name, bool single_dash) {
  for (const auto& o : spec.options)
    if (o.name == name && o.single_dash == single_dash) return &o;
  return nullptr;
}

const Option* find_short(const Spec& spec, char c) {
  for (const auto& o : spec.options)
    if (o.short_name != 0 && o.short_name == c) return &o;
  return nullptr;
}

}  // namespace

bool Args::has(std::string_view name) const {
  return std::any_of(options.begin(), options.end(), [&](const auto& o) { return o.first == name; });
}

std::optional<std::string> Args::value(std::string_view name) const {
  // Searched from the back so that a later option overrides an earlier one. A flag that was given
  // yields an empty string, not nullopt.
  for (auto it = options.rbegin(); it != options.rend(); ++it)
    if (it->first == name) return it->second;
  return std::nullopt;
}

std::string version_line(std::string_view program) {
  return std::string(program) + " " + QUORVANE_VERSION_TEXT;
}

int usage_error(const Spec& spec, std::string_view message, std::FILE* err) {
  std::fprintf(err, "%s: %.*s\n%s", spec.program.c_str(), static_cast<int>(message.size()), message.data(),
               spec.usage.c_str());
  return 2;
}

std::optional<int> help_or_version(const Spec& spec, std::span<const std::string_view> args, std::FILE* out) {
  for (const std::string_view a : args) {
    // This scan does not know which options take values, so "--port --help" prints the usage
    // instead of taking "--help" as the port.
    if (a == "--") break;
    if (a == "--help" || a == "-h") {
      std::fputs(spec.usage.c_str(), out);
      return 0;
    }
    if (a == "--version") {
      std::fprintf(out, "%s\n", version_line(spec.program).c_str());
      return 0;
    }
  }
  return std::nullopt;
}

std::expected<Args, int> parse(const Spec& spec, std::span<const std::string_view> args, std::FILE* out,
                               std::FILE* err) {
  // Help and version first, wherever they stand, so that asking never does any of the work.
  if (const auto answered = help_or_version(spec, args, out)) return std::unexpected(*answered);
  Args parsed;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string_view a = args[i];
    if (a == "--") {
      for (++i; i < args.size(); ++i) parsed.operands.emplace_back(args[i]);
      break;
    }
    const bool is_option = a.size() > 1 && a[0] == '-';
    if (!is_option) {  // an operand ("-" alone is one: standard input)
      if (spec.operands_end_options) {
        for (; i < args.size(); ++i) parsed.operands.emplace_back(args[i]);
        break;
      }
      parsed.operands.emplace_back(a);
      continue;
    }
    const Option* o = nullptr;
    std::optional<std::string_view> inline_value;
    if (a.starts_with("--")) {
      std::string_view name = a.substr(2);
      // Only the first '=' splits: "--name=a=b" gives "a=b", and "--name=" gives an empty value
      // that still counts as given.
      if (const auto eq = name.find('='); eq != std::string_view::npos) {
        inline_value = name.substr(eq + 1);
        name = name.substr(0, eq);
      }
      o = find_long(spec, name, false);
    } else if (a.size() == 2) {
      o = find_short(spec, a[1]);
    }
    // Reached when no short name matched. The whole word is looked up, so "-vp" is not split into
    // "-v" and "-p".
    if (!o && !a.starts_with("--")) o = find_long(spec, a.substr(1), true);
    if (!o) return std::unexpected(usage_error(spec, "unknown option: " + std::string(a), err));
    const std::string shown = (o->single_dash ? "-" : "--") + o->name;
    if (!o->takes_value) {
      if (inline_value) return std::unexpected(usage_error(spec, "option " + shown + " takes no value", err));
      parsed.options.emplace_back(o->name, std::string());
      continue;
    }
    if (inline_value) {
      parsed.options.emplace_back(o->name, std::string(*inline_value));
    } else if (i + 1 < args.size()) {
      // The next word is taken whatever it looks like, so "--port -v" makes "-v" the port; the
      // increment keeps it from being read again as an option.
      parsed.options.emplace_back(o->name, std::string(args[++i]));
    } else {
      return std::unexpected(usage_error(spec, "option " + shown + " needs a value", err));
    }
  }
  return parsed;
}

std::expected<Args, int> parse(const Spec& spec, int argc, char** argv, std::FILE* out, std::FILE* err) {
  std::vector<std::string_view> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  return parse(spec, args, out, err);
}

}  // namespace cli
