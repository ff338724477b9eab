/*
 * Turns a command line into a call of one verb's function, driven by a table of verbs and their
 * options. ViewMain finds the verb, parses the remaining arguments against that verb's entry into
 * a ViewArgs, checks the number of operands and then calls the entry's run function. Each run
 * function copies the parsed arguments into the options of its own subsystem and returns that
 * subsystem's exit status. The help texts are built from the same table, so a new verb or option
 * appears in them without further work.
 */
#include "view/view.h"

#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <string_view>

#include "base/version.h"
#include "redact/redact.h"
#include "report/report.h"
#include "serve/serve.h"

namespace meshgather {
namespace {

struct OptionSpec {
  const char* name;   // long name, without dashes
  char short_name;    // 0 for none
  const char* value;  // the value's name in the help; nullptr for a switch
  const char* help;
};

// The operand limits are checked before `run` is called, so a run function may index operands
// below min_operands without looking.
struct VerbSpec {
  const char* name;
  const char* operands;  // e.g. "BUNDLE"
  const char* summary;
  std::vector<OptionSpec> options;
  size_t min_operands;
  size_t max_operands;
  std::function<int(const ViewArgs&, Writer&, Writer&)> run;
};

void Say(Writer& w, const std::string& text) {
  IgnoreError(w.Write(text), "nowhere else to tell the user");
}

int RunServe(const ViewArgs& args, Writer& out, Writer& err) {
  ServeOptions o;
  o.bundle = args.operands[0];
  if (args.Has("port")) {
    const std::string& p = args.Get("port");
    char* end = nullptr;
    // strtol stops at the first character it can't use, so "80x" leaves `end` on the x and is
    // refused. An empty value needs its own test, as `end` then already points at the terminator.
    // A number too large for long comes back as LONG_MAX and fails the range check.
    long n = std::strtol(p.c_str(), &end, 10);
    if (p.empty() || *end != '\0' || n < 0 || n > 65535) {
      Say(err, "meshgather-view serve: invalid port \"" + p + "\"\n");
      return 2;
    }
    o.port = static_cast<int>(n);
  }
  // Passing the current value as the fallback keeps the default of ServeOptions when --address is
  // absent.
  o.address = args.Get("address", o.address);
  return ServeMain(o, out, err);
}

int RunReport(const ViewArgs& args, Writer& out, Writer& err) {
  ReportOptions o;
  o.bundle = args.operands[0];
  // An absent --output arrives as "", the same as --output= with nothing after it.
  o.output = args.Get("output");
  return ReportMain(o, out, err);
}

int RunSummary(const ViewArgs& args, Writer& out, Writer& err) {
  SummaryOptions o;
  o.bundle = args.operands[0];
  o.json = args.Has("json");
  // The terminal test asks about the process's standard output, not about `out`, so a caller
  // passing another Writer still gets the answer for descriptor 1.
  return SummaryMain(o, out, err, ::isatty(STDOUT_FILENO) == 1);
}

int RunRedact(const ViewArgs& args, Writer& out, Writer& err) {
  RedactOptions o;
  o.bundle = args.operands[0];
  o.output = args.Get("output");
  o.report = args.Get("report");
  o.ip = args.Has("ip");
  o.email = args.Has("email");
  auto it = args.repeated.find("pattern");
  if (it != args.repeated.end()) o.patterns = it->second;
  return RedactMain(o, out, err);
}

// The verbs, in the order the help lists them. Each verb's options and its
// function sit in its own entry.
const std::vector<VerbSpec>& Verbs() {
  // Built once and kept, because ViewMain holds pointers to entries and their options while it
  // parses.
  static const std::vector<VerbSpec> verbs = {
      {"serve",
       "BUNDLE",
       "serve the bundle to kubectl over HTTPS on loopback, until interrupted",
       {{"port", 0, "PORT", "listen on PORT (default: a free port)"},
        {"address", 0, "ADDRESS",
         "listen on ADDRESS instead of 127.0.0.1 (anyone who can reach it may try the token)"},
        {"help", 'h', nullptr, "show this help"}},
       1,
       1,
       RunServe},
      {"report",
       "BUNDLE",
       "write an overview of the bundle as one self-contained HTML page",
       {{"output", 'o', "FILE",
         "write the page to FILE (default: beside the bundle, named after it with .html; - for "
         "standard output)"},
        {"help", 'h', nullptr, "show this help"}},
       1,
       1,
       RunReport},
      {"summary",
       "BUNDLE",
       "print the overview for a terminal, problems first",
       {{"json", 0, nullptr, "print the same facts as one JSON document"},
        {"help", 'h', nullptr, "show this help"}},
       1,
       1,
       RunSummary},
      {"redact",
       "BUNDLE",
       "write a copy of the bundle with its secrets replaced, and report what was replaced",
       {{"output", 'o', "OUT",
         "write the copy to OUT (default: beside BUNDLE, .tar.gz replaced by .redacted.tar.gz)"},
        {"report", 0, "FILE", "also write the report as JSON to FILE"},
        {"ip", 0, nullptr, "also replace IP addresses"},
        {"email", 0, nullptr, "also replace e-mail addresses"},
        {"pattern", 0, "REGEX",
         "also replace what REGEX matches (its first group if it has one); repeatable"},
        {"help", 'h', nullptr, "show this help"}},
       1,
       1,
       RunRedact},
  };
  return verbs;
}

std::string VerbHelp(const VerbSpec& v) {
  // The table keeps summaries in lower case and without a full stop, as the verb list prints them;
  // here the first letter is raised and the stop added.
  std::string s = "Usage: meshgather-view " + std::string(v.name) + " [OPTIONS] " + v.operands +
                  "\n\n" + std::string(1, static_cast<char>(std::toupper(v.summary[0]))) +
                  (v.summary + 1) + ".\n\nOptions:\n";
  for (const OptionSpec& o : v.options) {
    std::string left = "  ";
    // Four spaces stand in for "-o, ", so long names line up with or without a short one.
    left += o.short_name != 0 ? std::string("-") + o.short_name + ", " : "    ";
    left += "--" + std::string(o.name);
    if (o.value != nullptr) left += " " + std::string(o.value);
    // Help texts start at column 28: "  -o, --output OUT" is 18 characters and gets 10 spaces. A
    // longer left side keeps two spaces as a gap instead.
    if (left.size() < 28)
      left.resize(28, ' ');
    else
      left += "  ";
    s += left + o.help + "\n";
  }
  return s;
}

std::string MainHelp() {
  std::string s =
      "Usage: meshgather-view [--help] [--version] VERB [OPTIONS] ARGS\n\n"
      "Reads bundles made by meshgather.\n\nVerbs:\n";
  for (const VerbSpec& v : Verbs()) {
    std::string left = "  " + std::string(v.name) + " " + v.operands;
    if (left.size() < 28)
      left.resize(28, ' ');
    else
      left += "  ";
    s += left + v.summary + "\n";
  }
  // These lines are padded by hand to the same 28 columns as the verbs above, so a change of width
  // has to be made here too.
  s += "\nOptions:\n"
       "  -h, --help                show this help\n"
       "      --version             print the version\n\n"
       "\"meshgather-view VERB --help\" describes a verb; man meshgather-view(1) says more.\n";
  return s;
}

// Returns the status 2 itself, so that a caller can report and leave in one statement. With an
// empty `verb` the hint names the main help, otherwise the help of that verb.
int Usage(Writer& err, const std::string& problem, const std::string& verb) {
  Say(err, "meshgather-view" + (verb.empty() ? "" : " " + verb) + ": " + problem + "\n" +
               "Try \"meshgather-view " + (verb.empty() ? "" : verb + " ") + "--help\".\n");
  return 2;
}

}  // namespace

int ViewMain(int argc, const char* const* argv, Writer& out, Writer& err) {
  int i = 1;
  for (; i < argc; ++i) {
    std::string_view a = argv[i];
    if (a == "-h" || a == "--help") {
      Say(out, MainHelp());
      return 0;
    }
    if (a == "--version") {
      // Appended in place: g++ 12 takes the chain of temporaries of
      // string + char* + char* for a write past the first one's end.
      std::string line = "meshgather-view ";
      line += kVersion;
      line += '\n';
      Say(out, line);
      return 0;
    }
    // A lone "-" is not an option; it goes on to be looked up as a verb.
    if (a.size() > 1 && a[0] == '-') return Usage(err, "unknown option " + std::string(a), "");
    break;
  }
  if (i >= argc) return Usage(err, "no verb given", "");
  std::string verb_name = argv[i++];
  const VerbSpec* verb = nullptr;
  for (const VerbSpec& v : Verbs()) {
    if (verb_name == v.name) verb = &v;
  }
  if (verb == nullptr) return Usage(err, "unknown verb \"" + verb_name + "\"", "");

  ViewArgs args;
  bool options_done = false;
  for (; i < argc; ++i) {
    std::string a = argv[i];
    // Operands and options may be mixed in any order. An empty argument and a lone "-" count as
    // operands, and so does everything after "--".
    if (options_done || a.size() < 2 || a[0] != '-') {
      args.operands.push_back(a);
      continue;
    }
    if (a == "--") {
      options_done = true;
      continue;
    }
    const OptionSpec* spec = nullptr;
    std::string value;
    bool has_value = false;
    if (a[1] == '-') {
      std::string name = a.substr(2);
      // Splits at the first "=", so --pattern=a=b has the value "a=b". With --output= the value is
      // present but empty, and the next argument is not taken for it.
      if (size_t eq = name.find('='); eq != std::string::npos) {
        value = name.substr(eq + 1);
        name.resize(eq);
        has_value = true;
      }
      for (const OptionSpec& o : verb->options) {
        if (name == o.name) spec = &o;
      }
    } else {
      for (const OptionSpec& o : verb->options) {
        if (o.short_name == a[1]) spec = &o;
      }
      // The rest of a short option is its value, as in -oFILE; short switches can't be bundled.
      if (spec != nullptr && a.size() > 2) {
        value = a.substr(2);
        has_value = true;
      }
    }
    if (spec == nullptr) return Usage(err, "unknown option " + a, verb->name);
    // Handled before the value and operand checks, so "serve --help" works without a BUNDLE.
    if (std::string_view(spec->name) == "help") {
      Say(out, VerbHelp(*verb));
      return 0;
    }
    if (spec->value == nullptr) {
      if (has_value)
        return Usage(err, "option --" + std::string(spec->name) + " takes no value", verb->name);
    } else if (!has_value) {
      if (i + 1 >= argc) {
        return Usage(err, "option --" + std::string(spec->name) + " needs a value", verb->name);
      }
      // Takes the next argument whatever it looks like, which lets "-o -" through.
      value = argv[++i];
    }
    // Stored under the long name even when the short one was given, since the run functions look
    // up long names. A later occurrence replaces an earlier one.
    args.values[spec->name] = value;
    args.repeated[spec->name].push_back(value);
  }
  if (args.operands.size() < verb->min_operands) {
    return Usage(err, std::string("missing ") + verb->operands, verb->name);
  }
  if (args.operands.size() > verb->max_operands) {
    // The index max_operands is the first operand too many: with a limit of 1, "a b" names "b".
    return Usage(err, "unexpected argument \"" + args.operands[verb->max_operands] + "\"",
                 verb->name);
  }
  return verb->run(args, out, err);
}

}  // namespace meshgather
